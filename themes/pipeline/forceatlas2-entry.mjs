// The ForceAtlas2 layout as the graph view loads it: the library's
// synchronous layout (assign, inferSettings), plus `inSlices`, which runs
// the same iterations a few milliseconds at a time, so that the page keeps
// answering while a large graph settles, and stops early once it has, and
// `inWorker`, which runs them in a web worker off the page's thread.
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

// Runs layout steps over the node and edge matrices until `iterations`
// steps are done, the nodes have settled (their mean step, relative to
// their mean distance from the centre, under `tolerance`) or until()
// says the time is up. `state` carries the count across calls.
function steps(settings, nodes, edges, iterations, tolerance, state, until) {
  const n = nodes.length / PPN;
  const px = state.px || (state.px = new Float32Array(n)), py = state.py || (state.py = new Float32Array(n));
  if (state.count === undefined) { state.count = 0; state.settled = n === 0; }
  while (state.count < iterations && !state.settled) {
    for (let i = 0; i < n; i++) { px[i] = nodes[i * PPN]; py[i] = nodes[i * PPN + 1]; }
    iterate(settings, nodes, edges);
    state.count++;
    let moved = 0, radius = 0;
    for (let i = 0; i < n; i++) {
      const x = nodes[i * PPN], y = nodes[i * PPN + 1];
      moved += Math.hypot(x - px[i], y - py[i]);
      radius += Math.hypot(x, y);
    }
    state.settled = !(radius > 0) || (state.count >= WARM_UP && moved / radius < tolerance);
    if (until()) break;
  }
  return state.count >= iterations || state.settled;
}

function prepare(graph, params) {
  params = params || {};
  const settings = Object.assign({}, defaults, params.settings);
  const error = helpers.validateSettings(settings);
  if (error) throw new Error("graphology-layout-forceatlas2: " + error.message);
  const matrices = helpers.graphToByteArrays(graph, createEdgeWeightGetter("weight").fromEntry);
  return {
    settings,
    nodes: matrices.nodes,
    edges: matrices.edges,
    iterations: params.iterations > 0 ? params.iterations : 100,
    tolerance: params.tolerance > 0 ? params.tolerance : 0,
  };
}

// Lays out `graph` with up to params.iterations steps, stopping once the
// nodes have settled (params.tolerance); writes the positions back, then
// calls done(error, {iterations, settled}) once. Returns a handle with
// stop().
layout.inSlices = function (graph, params, done) {
  const job = prepare(graph, params);
  const slice = params && params.slice > 0 ? params.slice : 12;
  const state = {};
  let over = false;
  const finish = (err, info) => { if (!over) { over = true; done(err, info); } };
  const step = () => {
    if (over) return;
    const until = performance.now() + slice;
    try {
      if (!steps(job.settings, job.nodes, job.edges, job.iterations, job.tolerance, state, () => performance.now() >= until)) {
        soon(step);
        return;
      }
      helpers.assignLayoutChanges(graph, job.nodes, null);
    } catch (e) {
      finish(e);
      return;
    }
    finish(null, { iterations: state.count, settled: state.settled });
  };
  soon(step);
  return { stop: () => finish(new Error("stopped")) };
};

// The same steps in a web worker, so that the page's own thread stays
// free while a large graph settles. `script` is the address of this very
// file, which the worker runs too. Positions are written back in one go
// at the end; done(error, info) as for inSlices. Returns a handle with
// stop(), or null when no worker can be started.
layout.inWorker = function (graph, params, script, done) {
  if (typeof Worker !== "function" || !script) return null;
  const job = prepare(graph, params);
  const size = job.nodes.length;  // the matrix itself goes to the worker
  let worker;
  try { worker = new Worker(script); } catch (e) { return null; }
  let over = false;
  const finish = (err, info) => {
    if (over) return;
    over = true;
    try { worker.terminate(); } catch (e) {}
    done(err, info);
  };
  worker.onmessage = (e) => {
    const d = e.data || {};
    if (d.error || !(d.nodes instanceof Float32Array) || d.nodes.length !== size) {
      finish(new Error(d.error || "bad layout answer"));
      return;
    }
    try { helpers.assignLayoutChanges(graph, d.nodes, null); } catch (err) { finish(err); return; }
    finish(null, { iterations: d.iterations, settled: d.settled });
  };
  worker.onerror = (e) => { if (e && e.preventDefault) e.preventDefault(); finish(new Error("layout worker failed")); };
  worker.postMessage({ settings: job.settings, nodes: job.nodes, edges: job.edges, iterations: job.iterations, tolerance: job.tolerance },
                     [job.nodes.buffer, job.edges.buffer]);
  return { stop: () => finish(new Error("stopped")) };
};

// Run as the worker of inWorker: one job, answered with the new positions.
if (typeof window === "undefined" && typeof self !== "undefined" && typeof importScripts === "function") {
  self.onmessage = (e) => {
    const d = e.data || {};
    try {
      const state = {};
      steps(d.settings, d.nodes, d.edges, d.iterations, d.tolerance, state, () => false);
      self.postMessage({ nodes: d.nodes, iterations: state.count, settled: state.settled }, [d.nodes.buffer]);
    } catch (err) {
      self.postMessage({ error: String((err && err.message) || err) });
    }
  };
}

export default layout;
