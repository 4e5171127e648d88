#include "graph/layout.hpp"

#include <algorithm>
#include <cmath>
#include <numbers>

#include <fmt/format.h>

#include "base/parallel.hpp"

namespace skav::graph {

namespace {

// The graph view's ForceAtlas2 settings for a graph of n nodes: strong
// gravity, linear attraction, no size adjustment.
struct Settings {
  double scaling = 10;
  double gravity = 0.05;
  double slow_down = 1;
  double theta_squared = 0.25;
};

const double kTurn = std::numbers::pi * (3 - std::sqrt(5.0));
constexpr unsigned kWarmUp = 5;  // steps still finding their speed
constexpr unsigned kTreeDepth = 24;

struct Adjacency {
  std::vector<std::uint32_t> start;  // node i's neighbours are at [start[i], start[i+1])
  std::vector<std::uint32_t> list;
};

// Neighbours in edge order, once for each end of each edge; loops left out.
Adjacency adjacency(std::size_t n, std::span<const LayoutEdge> edges) {
  Adjacency a;
  a.start.assign(n + 1, 0);
  for (const auto& e : edges)
    if (e.source != e.target) {
      ++a.start[e.source + 1];
      ++a.start[e.target + 1];
    }
  for (std::size_t i = 0; i < n; ++i) a.start[i + 1] += a.start[i];
  a.list.resize(a.start[n]);
  std::vector<std::uint32_t> fill(a.start.begin(), a.start.end() - 1);
  for (const auto& e : edges)
    if (e.source != e.target) {
      a.list[fill[e.source]++] = e.target;
      a.list[fill[e.target]++] = e.source;
    }
  return a;
}

// The start: from the most linked node outwards, each node's unplaced
// neighbours fan out around it, and each unconnected part starts on its own
// turn of a sunflower spiral; then all is spread to about the size the
// layout settles at.
void seed(const Adjacency& adj, std::vector<double>& x, std::vector<double>& y) {
  const std::size_t n = x.size();
  auto degree = [&](std::size_t i) { return adj.start[i + 1] - adj.start[i]; };
  std::vector<std::uint32_t> order(n);
  for (std::uint32_t i = 0; i < n; ++i) order[i] = i;
  std::stable_sort(order.begin(), order.end(), [&](std::uint32_t a, std::uint32_t b) { return degree(a) > degree(b); });
  std::vector<double> heading(n, 0);
  std::vector<char> placed(n, 0);
  std::vector<std::uint32_t> queue(n), kids;
  double slot = 0;
  for (const std::uint32_t root : order) {
    if (placed[root]) continue;
    placed[root] = 1;
    const double r0 = std::sqrt(slot) * 20;
    x[root] = r0 * std::cos(slot * kTurn);
    y[root] = r0 * std::sin(slot * kTurn);
    slot += 1;
    std::size_t head = 0, tail = 0;
    queue[tail++] = root;
    while (head < tail) {
      const std::uint32_t p = queue[head];
      kids.clear();
      for (std::uint32_t k = adj.start[p]; k < adj.start[p + 1]; ++k) {
        const std::uint32_t c = adj.list[k];
        if (!placed[c]) {
          placed[c] = 1;
          kids.push_back(c);
        }
      }
      // The root's neighbours fill a disc round it; a later node's fan out
      // in the half facing away from its parent.
      const double count = static_cast<double>(kids.size());
      const double reach = 2 + std::sqrt(count) * 1.5;
      for (std::size_t k = 0; k < kids.size(); ++k) {
        const std::uint32_t c = kids[k];
        const double kd = static_cast<double>(k);
        double angle = 0, r = 0;
        if (head == 0) {
          angle = kd * kTurn;
          r = reach * std::sqrt((kd + 0.5) / count);
        } else {
          angle = heading[p] - std::numbers::pi / 2 + std::numbers::pi * (kd + 0.5) / count;
          r = reach * (0.6 + 0.4 * std::fmod(kd * kTurn, 1.0));
        }
        heading[c] = angle;
        x[c] = x[p] + r * std::cos(angle);
        y[c] = y[p] + r * std::sin(angle);
        queue[tail++] = c;
      }
      ++head;
      slot += count;
    }
  }
  double mean = 0;
  for (std::size_t i = 0; i < n; ++i) mean += std::sqrt(x[i] * x[i] + y[i] * y[i]);
  mean /= static_cast<double>(n);
  const double scale = mean > 0 ? 13 * std::sqrt(static_cast<double>(n)) / mean : 1;
  for (std::size_t i = 0; i < n; ++i) {
    x[i] *= scale;
    y[i] *= scale;
  }
}

// A quadtree over the nodes, in preorder: a region's first child follows
// it, and `skip` is the region after its whole subtree. A leaf holds a few
// nodes, whose places and weights are copied out in tree order so that a
// walk reads them in a row.
struct Region {
  double cx = 0, cy = 0;  // centre of mass
  double mass = 0;
  double size_squared = 0;  // of its width
  std::uint32_t skip = 0;
  std::uint32_t begin = 0;  // members in tree order; a branch has none
  std::uint32_t end = 0;
};

constexpr std::uint32_t kLeafNodes = 8;

class Tree {
 public:
  void build(const std::vector<double>& x, const std::vector<double>& y, const std::vector<double>& mass) {
    const std::size_t n = x.size();
    members_.resize(n);
    for (std::uint32_t i = 0; i < n; ++i) members_[i] = i;
    regions_.clear();
    double min_x = x[0], max_x = x[0], min_y = y[0], max_y = y[0];
    for (std::size_t i = 1; i < n; ++i) {
      min_x = std::min(min_x, x[i]);
      max_x = std::max(max_x, x[i]);
      min_y = std::min(min_y, y[i]);
      max_y = std::max(max_y, y[i]);
    }
    const double size = std::max(max_x - min_x, max_y - min_y);
    add(x, y, mass, 0, static_cast<std::uint32_t>(n), (min_x + max_x) / 2, (min_y + max_y) / 2, size, 0);
    px_.resize(n);
    py_.resize(n);
    pm_.resize(n);
    for (std::size_t k = 0; k < n; ++k) {
      px_[k] = x[members_[k]];
      py_[k] = y[members_[k]];
      pm_[k] = mass[members_[k]];
    }
  }

  // The repulsion on a node at (xi, yi) of weight mi from all the others
  // (a node on the very same spot pushes nothing, itself included).
  void push(double xi, double yi, double mi, const Settings& s, double& fx, double& fy) const {
    std::uint32_t r = 0;
    const auto count = static_cast<std::uint32_t>(regions_.size());
    double sum_x = 0, sum_y = 0;
    while (r < count) {
      const Region& g = regions_[r];
      if (g.begin == g.end) {
        const double dx = xi - g.cx, dy = yi - g.cy, d2 = dx * dx + dy * dy;
        if (g.size_squared < s.theta_squared * d2) {
          const double f = g.mass / d2;
          sum_x += dx * f;
          sum_y += dy * f;
          r = g.skip;
        } else {
          ++r;
        }
        continue;
      }
      for (std::uint32_t k = g.begin; k < g.end; ++k) {
        const double dx = xi - px_[k], dy = yi - py_[k], d2 = dx * dx + dy * dy;
        if (d2 > 0) {
          const double f = pm_[k] / d2;
          sum_x += dx * f;
          sum_y += dy * f;
        }
      }
      r = g.skip;
    }
    fx += s.scaling * mi * sum_x;
    fy += s.scaling * mi * sum_y;
  }

 private:
  void add(const std::vector<double>& x, const std::vector<double>& y, const std::vector<double>& mass,
           std::uint32_t begin, std::uint32_t end, double mid_x, double mid_y, double size, unsigned depth) {
    const auto at = static_cast<std::uint32_t>(regions_.size());
    regions_.push_back({});
    double m = 0, sx = 0, sy = 0;
    for (std::uint32_t k = begin; k < end; ++k) {
      const std::uint32_t j = members_[k];
      m += mass[j];
      sx += x[j] * mass[j];
      sy += y[j] * mass[j];
    }
    Region g;
    g.mass = m;
    g.cx = m > 0 ? sx / m : mid_x;
    g.cy = m > 0 ? sy / m : mid_y;
    g.size_squared = size * size;
    if (end - begin <= kLeafNodes || depth >= kTreeDepth || !(size > 0)) {
      g.begin = begin;
      g.end = end;
    } else {
      // Quadrants in a fixed order; each member goes where its side of the
      // middle puts it.
      auto first = members_.begin() + begin, last = members_.begin() + end;
      auto below = [&](std::uint32_t j) { return y[j] < mid_y; };
      auto left = [&](std::uint32_t j) { return x[j] < mid_x; };
      auto split_y = std::partition(first, last, below);
      auto split_a = std::partition(first, split_y, left);
      auto split_b = std::partition(split_y, last, left);
      const std::uint32_t cuts[5] = {begin, static_cast<std::uint32_t>(split_a - members_.begin()),
                                     static_cast<std::uint32_t>(split_y - members_.begin()),
                                     static_cast<std::uint32_t>(split_b - members_.begin()), end};
      const double half = size / 2, quarter = size / 4;
      const double mids[4][2] = {{mid_x - quarter, mid_y - quarter},
                                 {mid_x + quarter, mid_y - quarter},
                                 {mid_x - quarter, mid_y + quarter},
                                 {mid_x + quarter, mid_y + quarter}};
      for (int q = 0; q < 4; ++q)
        if (cuts[q + 1] > cuts[q]) add(x, y, mass, cuts[q], cuts[q + 1], mids[q][0], mids[q][1], half, depth + 1);
    }
    g.skip = static_cast<std::uint32_t>(regions_.size());
    regions_[at] = g;
  }

  std::vector<Region> regions_;
  std::vector<std::uint32_t> members_;
  std::vector<double> px_, py_, pm_;
};

// One ForceAtlas2 step; returns the sum of the nodes' moves.
class Stepper {
 public:
  Stepper(std::size_t n, std::span<const LayoutEdge> edges, const Settings& s, bool tree)
      : edges_(edges),
        s_(s),
        use_tree_(tree),
        mass_(n, 1),
        dx_(n, 0),
        dy_(n, 0),
        old_dx_(n, 0),
        old_dy_(n, 0),
        convergence_(n, 1) {
    for (const auto& e : edges) {
      mass_[e.source] += 1;
      mass_[e.target] += 1;
    }
  }

  double step(std::vector<double>& x, std::vector<double>& y) {
    const std::size_t n = x.size();
    old_dx_.swap(dx_);
    old_dy_.swap(dy_);
    if (use_tree_) tree_.build(x, y, mass_);
    // Each node's repulsion is summed on its own, in a fixed order, so the
    // threads cannot change the result.
    parallel_batches(n, 256, [&](std::size_t begin, std::size_t end) {
      for (std::size_t i = begin; i < end; ++i) {
        double fx = 0, fy = 0;
        if (use_tree_) {
          tree_.push(x[i], y[i], mass_[i], s_, fx, fy);
        } else {
          for (std::size_t j = 0; j < n; ++j) {
            if (j == i) continue;
            const double ddx = x[i] - x[j], ddy = y[i] - y[j], d2 = ddx * ddx + ddy * ddy;
            if (d2 > 0) {
              const double f = s_.scaling * mass_[i] * mass_[j] / d2;
              fx += ddx * f;
              fy += ddy * f;
            }
          }
        }
        // Strong gravity: pulls in proportion to the distance.
        if (x[i] != 0 || y[i] != 0) {
          const double g = mass_[i] * s_.gravity;
          fx -= x[i] * g;
          fy -= y[i] * g;
        }
        dx_[i] = fx;
        dy_[i] = fy;
      }
    });
    // Linear attraction along each edge.
    for (const auto& e : edges_) {
      const double ddx = x[e.source] - x[e.target], ddy = y[e.source] - y[e.target];
      dx_[e.source] -= ddx;
      dy_[e.source] -= ddy;
      dx_[e.target] += ddx;
      dy_[e.target] += ddy;
    }
    double moved = 0;
    for (std::size_t i = 0; i < n; ++i) {
      const double sdx = old_dx_[i] - dx_[i], sdy = old_dy_[i] - dy_[i];
      const double tdx = old_dx_[i] + dx_[i], tdy = old_dy_[i] + dy_[i];
      const double swinging = mass_[i] * std::sqrt(sdx * sdx + sdy * sdy);
      const double traction = std::sqrt(tdx * tdx + tdy * tdy) / 2;
      const double speed = convergence_[i] * std::log(1 + traction) / (1 + std::sqrt(swinging));
      convergence_[i] =
          std::min(1.0, std::sqrt(speed * (dx_[i] * dx_[i] + dy_[i] * dy_[i]) / (1 + std::sqrt(swinging))));
      const double mx = dx_[i] * (speed / s_.slow_down), my = dy_[i] * (speed / s_.slow_down);
      x[i] += mx;
      y[i] += my;
      moved += std::sqrt(mx * mx + my * my);
    }
    return moved;
  }

 private:
  std::span<const LayoutEdge> edges_;
  Settings s_;
  bool use_tree_;
  Tree tree_;
  std::vector<double> mass_, dx_, dy_, old_dx_, old_dy_, convergence_;
};

double tenth(double v) {
  const double r = std::round(v * 10) / 10;
  return r == 0 ? 0.0 : r;  // no "-0"
}

}  // namespace

Result<std::vector<LayoutPoint>> lay_out(std::size_t node_count, std::span<const LayoutEdge> edges,
                                         const LayoutOptions& options) {
  if (node_count > UINT32_MAX) return tl::unexpected(Error("graph layout: too many nodes"));
  for (const auto& e : edges)
    if (e.source >= node_count || e.target >= node_count)
      return tl::unexpected(Error(
          fmt::format("graph layout: edge {} -> {} names a node past the last ({})", e.source, e.target, node_count)));
  std::vector<LayoutPoint> out(node_count);
  if (node_count == 0) return out;
  std::vector<double> x(node_count, 0), y(node_count, 0);
  seed(adjacency(node_count, edges), x, y);

  Settings s;
  s.slow_down = 1 + std::log(static_cast<double>(node_count));
  Stepper stepper(node_count, edges, s, node_count > options.exact_up_to);
  std::vector<double> safe_x = x, safe_y = y;
  for (unsigned count = 1; count <= options.max_steps; ++count) {
    const double moved = stepper.step(x, y);
    double radius = 0;
    for (std::size_t i = 0; i < node_count; ++i) radius += std::sqrt(x[i] * x[i] + y[i] * y[i]);
    if (!std::isfinite(moved) || !std::isfinite(radius)) {
      // Never hand back a blown-up step: keep the last good one.
      x = safe_x;
      y = safe_y;
      break;
    }
    safe_x = x;
    safe_y = y;
    if (!(radius > 0) || (count >= kWarmUp && moved / radius < options.tolerance)) break;
  }
  for (std::size_t i = 0; i < node_count; ++i) out[i] = {tenth(x[i]), tenth(y[i])};
  return out;
}

}  // namespace skav::graph
