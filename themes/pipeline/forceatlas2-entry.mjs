// The ForceAtlas2 layout as the graph view loads it: the library's
// synchronous layout (assign, inferSettings), plus `inSlices`, which runs
// the same iterations a few milliseconds at a time, so that the page keeps
// answering while a large graph settles, and stops early once it has.
import layout from "graphology-layout-forceatlas2";
import iterate from "graphology-layout-forceatlas2/iterate.js";
import helpers from "graphology-layout-forceatlas2/helpers.js";
import defaults from "graphology-layout-forceatlas2/defaults.js";
import { createEdgeWeightGetter } from "graphology-utils/getters.js";

const PPN = 10; // numbers per node in the layout's node matrix
// The first steps are still finding their speed, and can be short.
const WARM_UP = 5;

// The next turn of the event loop, without the clamping of nested timers.
function soon(f) {
  if (typeof MessageChannel === "function") {
    const ch = new MessageChannel();
    ch.port1.onmessage = () => { ch.port1.close(); f(); };
    ch.port2.postMessage(0);
  } else setTimeout(f, 0);
}

// Lays out `graph` with up to params.iterations steps, stopping once the
// nodes' mean step, relative to their mean distance from the centre, falls
// under params.tolerance; writes the positions back, then calls
// done(error, {iterations, settled}) once. Returns a handle with stop().
layout.inSlices = function (graph, params, done) {
  params = params || {};
  const settings = Object.assign({}, defaults, params.settings);
  const error = helpers.validateSettings(settings);
  if (error) throw new Error("graphology-layout-forceatlas2: " + error.message);
  const matrices = helpers.graphToByteArrays(graph, createEdgeWeightGetter("weight").fromEntry);
  const nodes = matrices.nodes, edges = matrices.edges, n = graph.order;
  const iterations = params.iterations > 0 ? params.iterations : 100;
  const tolerance = params.tolerance > 0 ? params.tolerance : 0;
  const slice = params.slice > 0 ? params.slice : 12;
  const px = new Float32Array(n), py = new Float32Array(n);
  let count = 0, settled = n === 0, over = false;
  const finish = (err, info) => { if (!over) { over = true; done(err, info); } };
  const step = () => {
    if (over) return;
    const until = performance.now() + slice;
    try {
      while (count < iterations && !settled) {
        for (let i = 0; i < n; i++) { px[i] = nodes[i * PPN]; py[i] = nodes[i * PPN + 1]; }
        iterate(settings, nodes, edges);
        count++;
        let moved = 0, radius = 0;
        for (let i = 0; i < n; i++) {
          const x = nodes[i * PPN], y = nodes[i * PPN + 1];
          moved += Math.hypot(x - px[i], y - py[i]);
          radius += Math.hypot(x, y);
        }
        settled = !(radius > 0) || (count >= WARM_UP && moved / radius < tolerance);
        if (performance.now() >= until) break;
      }
      if (count < iterations && !settled) { soon(step); return; }
      helpers.assignLayoutChanges(graph, nodes, null);
    } catch (e) {
      finish(e);
      return;
    }
    finish(null, { iterations: count, settled });
  };
  soon(step);
  return { stop: () => finish(new Error("stopped")) };
};

export default layout;
