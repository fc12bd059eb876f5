/*
 * Builds an extra frame between two renders in three stages. match_frames groups the strips of
 * each list by strip_key, confirms candidates with same and pairs the nearest ones, each strip at
 * most once. blend_frames then takes the median movement of the pairs to detect a camera cut, and
 * otherwise interpolates each acceptable pair into a copy of the current frame. Last, untouched
 * vertices that share a position with a moved one are carried along. Positions are always read
 * from the two inputs while blending, so whatever is not written keeps its current value.
 */
#include "runtime/render/interpolate.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <unordered_map>

namespace velt::render {

namespace {

// Vertices of a polygon that lie inside the frame's vertex array.
uint32_t vertex_count(const Frame& frame, const Polygon& p) {
  // This test keeps the subtraction below from wrapping. A strip with first 90 and count 20 in an
  // array of 100 yields 10 vertices.
  if (p.first >= frame.vertices.size()) return 0;
  return static_cast<uint32_t>(std::min<size_t>(p.count, frame.vertices.size() - p.first));
}

inline uint32_t bits(float f) { return std::bit_cast<uint32_t>(f); }

// Mean distance (|dx| + |dy|) between corresponding vertices.
float cost(const Frame& pf, const Polygon& p, const Frame& cf, const Polygon& c) {
  // Depth is ignored. A NaN coordinate makes the whole cost NaN, which cheaper ranks last.
  const uint32_t n = std::min(vertex_count(pf, p), vertex_count(cf, c));
  if (n == 0) return 0.0f;
  float sum = 0;
  for (uint32_t i = 0; i < n; ++i) {
    const Vertex& a = pf.vertices[p.first + i];
    const Vertex& b = cf.vertices[c.first + i];
    sum += std::fabs(b.x - a.x) + std::fabs(b.y - a.y);
  }
  return sum / static_cast<float>(n);
}

// a ranks before b: lower costs first, NaN after every number.
inline bool cheaper(float a, float b) {
  // Plain < on NaN would break the strict ordering that the sort requires; here two NaN costs
  // count as equal.
  if (std::isnan(a)) return false;
  if (std::isnan(b)) return true;
  return a < b;
}

struct Cand {
  float cost;
  uint32_t prev;
  uint32_t curr;
};

struct Seen {
  float x, y, z;     // current position
  float bx, by, bz;  // blended position
};

inline uint64_t position_key(float x, float y, float z) {
  // Built from bit patterns, so only a candidate: users must still compare the coordinates
  // themselves.
  return uint64_t{bits(x)} * 0x9E3779B97F4A7C15ull ^ uint64_t{bits(y)} * 0xC2B2AE3D27D4EB4Full ^ uint64_t{bits(z)};
}

}  // namespace

uint64_t strip_key(const Frame& frame, const Polygon& polygon) {
  uint64_t h = 0x14650FB0739D0383ull;
  // Order-dependent mixing, one 32-bit word at a time. Positions are left out on purpose of the
  // key, so a strip that merely moved keeps it.
  auto step = [&h](uint32_t v) { h = (h ^ v) * 0x100000001B3ull; };
  step(polygon.count);
  step(polygon.pcw);
  step(polygon.isp);
  step(polygon.tsp);
  step(polygon.tcw);
  step(polygon.tsp1);
  step(polygon.tcw1);
  const uint32_t n = vertex_count(frame, polygon);
  for (uint32_t i = 0; i < n; ++i) {
    const Vertex& v = frame.vertices[polygon.first + i];
    step(bits(v.u));
    step(bits(v.v));
  }
  return h;
}

// Guards against two different strips sharing a hash. A NaN texture coordinate makes the strips
// unequal, even when both hold the same bits.
bool same(const Frame& a_frame, const Polygon& a, const Frame& b_frame, const Polygon& b) {
  if (a.count != b.count || a.pcw != b.pcw || a.isp != b.isp || a.tsp != b.tsp || a.tcw != b.tcw ||
      a.tsp1 != b.tsp1 || a.tcw1 != b.tcw1) {
    return false;
  }
  const uint32_t n = vertex_count(a_frame, a);
  if (n != vertex_count(b_frame, b)) return false;
  for (uint32_t i = 0; i < n; ++i) {
    const Vertex& va = a_frame.vertices[a.first + i];
    const Vertex& vb = b_frame.vertices[b.first + i];
    if (!(va.u == vb.u) || !(va.v == vb.v)) return false;
  }
  return true;
}

MatchCounts match_frames(const Frame& prev, const Frame& curr, uint32_t /*match_param*/,
                         std::vector<StripPair>& pairs) {
  MatchCounts counts;
  pairs.clear();
  std::unordered_map<uint64_t, std::vector<uint32_t>> prev_groups, curr_groups;
  std::vector<Cand> cands;
  for (uint32_t list = 0; list < kListTypes; ++list) {
    const std::vector<Polygon>& pl = prev.lists[list];
    const std::vector<Polygon>& cl = curr.lists[list];
    // Totals are taken before the skip below, so lists that are empty in one frame still count.
    counts.prev_strips += static_cast<uint32_t>(pl.size());
    counts.curr_strips += static_cast<uint32_t>(cl.size());
    for (const Polygon& p : cl) counts.curr_vertices += p.count;
    if (pl.empty() || cl.empty()) continue;
    prev_groups.clear();
    curr_groups.clear();
    for (uint32_t i = 0; i < pl.size(); ++i) prev_groups[strip_key(prev, pl[i])].push_back(i);
    for (uint32_t i = 0; i < cl.size(); ++i) curr_groups[strip_key(curr, cl[i])].push_back(i);
    std::vector<bool> prev_used(pl.size(), false), curr_used(cl.size(), false);
    auto accept = [&](uint32_t p, uint32_t c) {
      prev_used[p] = true;
      curr_used[c] = true;
      pairs.push_back({list, p, c});
      counts.pairs++;
      counts.paired_vertices += cl[c].count;
    };
    for (const auto& [key, group_c] : curr_groups) {
      const auto found = prev_groups.find(key);
      if (found == prev_groups.end()) continue;
      const std::vector<uint32_t>& group_p = found->second;
      // Up to 65536 combinations, such as 256 by 256, are all listed and sorted; larger groups use
      // the search below, which stores no candidates.
      if (uint64_t{group_p.size()} * group_c.size() <= 65536) {
        cands.clear();
        for (uint32_t c : group_c) {
          for (uint32_t p : group_p) {
            if (same(prev, pl[p], curr, cl[c])) cands.push_back({cost(prev, pl[p], curr, cl[c]), p, c});
          }
        }
        // Cheapest pair first across the whole group. Being stable, it settles equal costs by
        // current index, then previous index, so the outcome is repeatable.
        std::stable_sort(cands.begin(), cands.end(), [](const Cand& a, const Cand& b) { return cheaper(a.cost, b.cost); });
        for (const Cand& cand : cands) {
          if (!prev_used[cand.prev] && !curr_used[cand.curr]) accept(cand.prev, cand.curr);
        }
      } else {
        // Each current strip in turn takes its nearest free partner, so earlier strips choose
        // first. With previous strips at x = 0 and 10 and current ones at 9 and 10, the first
        // takes 10 and leaves 0 to the second; the sorted path would pair 10 with 10.
        for (uint32_t c : group_c) {
          bool found_one = false;
          uint32_t best = 0;
          float best_cost = 0;
          for (uint32_t p : group_p) {
            if (prev_used[p] || !same(prev, pl[p], curr, cl[c])) continue;
            const float k = cost(prev, pl[p], curr, cl[c]);
            // found_one lets the first candidate in whatever its cost, even NaN.
            if (!found_one || cheaper(k, best_cost)) {
              found_one = true;
              best = p;
              best_cost = k;
            }
          }
          if (found_one) accept(best, c);
        }
      }
    }
  }
  return counts;
}

bool blend_frames(const Frame& prev, const Frame& curr, const BlendOptions& options, std::vector<StripPair>& pairs,
                  Frame& out, BlendStats& stats) {
  // Must come first: the cut return, rejected strips and the weld all rely on `out` starting as
  // the current frame.
  out = curr;
  stats = BlendStats{};
  static_cast<MatchCounts&>(stats) = match_frames(prev, curr, options.match_param, pairs);

  std::vector<float> shifts;
  shifts.reserve(pairs.size());
  for (const StripPair& pair : pairs) {
    const Polygon& p = prev.lists[pair.list][pair.prev];
    const Polygon& c = curr.lists[pair.list][pair.curr];
    if (vertex_count(prev, p) == 0 || vertex_count(curr, c) == 0) continue;
    const Vertex& a = prev.vertices[p.first];
    const Vertex& b = curr.vertices[c.first];
    // Only strips whose first vertex is now inside 640x480 vote on the cut. Written as a negation
    // so that NaN is rejected too.
    if (!(b.x >= 0 && b.x <= 640 && b.y >= 0 && b.y <= 480)) continue;
    const float d = std::hypot(b.x - a.x, b.y - a.y);
    if (!std::isnan(d)) shifts.push_back(d);
  }
  if (!shifts.empty()) {
    // The upper median for an even count: shifts 1, 2, 50 and 60 give 50, which exceeds the
    // default limit of 40 and counts as a cut.
    auto mid = shifts.begin() + static_cast<std::ptrdiff_t>(shifts.size() / 2);
    std::nth_element(shifts.begin(), mid, shifts.end());
    stats.median_shift = *mid;
  }
  // With no usable shifts the median is still 0 from the reset above.
  if (stats.median_shift > options.cut_median) {
    stats.camera_cut = true;
    return false;
  }

  std::vector<bool> blended(out.vertices.size(), false);
  const float w = options.weight;
  for (const StripPair& pair : pairs) {
    const Polygon& p = prev.lists[pair.list][pair.prev];
    const Polygon& c = curr.lists[pair.list][pair.curr];
    const uint32_t n = std::min(vertex_count(prev, p), vertex_count(curr, c));
    // The whole strip is checked before anything is written, because moving only some of its
    // vertices would distort it. Depth must be finite but has no movement limit.
    bool ok = true;
    for (uint32_t i = 0; i < n && ok; ++i) {
      const Vertex& a = prev.vertices[p.first + i];
      const Vertex& b = curr.vertices[c.first + i];
      if (!std::isfinite(a.x) || !std::isfinite(a.y) || !std::isfinite(a.z) || !std::isfinite(b.x) ||
          !std::isfinite(b.y) || !std::isfinite(b.z) || std::fabs(b.x - a.x) > options.jump_limit ||
          std::fabs(b.y - a.y) > options.jump_limit) {
        ok = false;
      }
    }
    if (!ok) {
      stats.jump_strips++;
      continue;
    }
    for (uint32_t i = 0; i < n; ++i) {
      const Vertex& a = prev.vertices[p.first + i];
      const Vertex& b = curr.vertices[c.first + i];
      Vertex& o = out.vertices[c.first + i];
      // With weight 0.25, a step from 10 to 30 lands on 15.
      o.x = a.x + (b.x - a.x) * w;
      o.y = a.y + (b.y - a.y) * w;
      o.z = a.z + (b.z - a.z) * w;
      blended[c.first + i] = true;
    }
    stats.blended_strips++;
  }

  // Weld unblended vertices that sit exactly on a moved vertex's current position.
  std::unordered_map<uint64_t, Seen> seen;
  for (size_t i = 0; i < out.vertices.size(); ++i) {
    if (!blended[i]) continue;
    const Vertex& b = curr.vertices[i];
    const Vertex& o = out.vertices[i];
    // Keyed by the current position, since that is where the unblended neighbours still are.
    // emplace keeps the first entry, so of several moved vertices at one position the lowest index
    // decides.
    seen.emplace(position_key(b.x, b.y, b.z), Seen{b.x, b.y, b.z, o.x, o.y, o.z});
  }
  if (!seen.empty()) {
    for (size_t i = 0; i < out.vertices.size(); ++i) {
      if (blended[i]) continue;
      Vertex& v = out.vertices[i];
      const auto found = seen.find(position_key(v.x, v.y, v.z));
      if (found == seen.end()) continue;
      const Seen& s = found->second;
      // Confirms the hash match by exact comparison; near misses stay where they are.
      if (s.x == v.x && s.y == v.y && s.z == v.z) {
        v.x = s.bx;
        v.y = s.by;
        v.z = s.bz;
        stats.welded_vertices++;
      }
    }
  }
  // The union of both ranges, because for weights from 0 to 1 a blended depth lies between its two
  // source depths.
  out.z_min = std::min(prev.z_min, curr.z_min);
  out.z_max = std::max(prev.z_max, curr.z_max);
  return true;
}

}  // namespace velt::render
