// Blended in-between frames: the strips that are the same object in two consecutive
// renders (same header words, same texture coordinates) are paired, and an extra
// frame places each pair between its two positions. Camera cuts give no frame;
// strips that jump implausibly far keep their current position, and vertices of
// unblended strips that sit on a moved vertex move with it so shared edges hold.
#pragma once

#include <cstdint>
#include <vector>

#include "runtime/render/display_list.h"

namespace velt::render {

struct BlendOptions {
  float weight = 0.5f;       // 0 the previous frame, 1 the current one
  uint32_t match_param = 8;  // handed to match_frames, which does not use it
  float jump_limit = 64.0f;  // largest per-vertex movement in x or y that is blended
  float cut_median = 40.0f;  // median movement above which the pair is a camera cut
};

// Strip `prev` of the previous frame's list `list` is strip `curr` of the current one.
struct StripPair {
  uint32_t list = 0;
  uint32_t prev = 0;
  uint32_t curr = 0;
};

struct MatchCounts {
  uint32_t prev_strips = 0;
  uint32_t curr_strips = 0;
  uint32_t pairs = 0;
  uint32_t curr_vertices = 0;
  uint32_t paired_vertices = 0;
};

// The match's counts and what the blend did with the pairs.
struct BlendStats : MatchCounts {
  uint32_t blended_strips = 0;
  uint32_t jump_strips = 0;      // left unblended: moved too far or not finite
  uint32_t welded_vertices = 0;  // unblended vertices moved onto a blended one
  float median_shift = 0;
  bool camera_cut = false;
};

// Pairs the strips of the two frames, list by list (pairs is cleared first).
MatchCounts match_frames(const Frame& prev, const Frame& curr, uint32_t match_param, std::vector<StripPair>& pairs);

// Writes the in-between frame into `out`; false for a camera cut (out then holds a copy
// of the current frame). `pairs` is working storage.
bool blend_frames(const Frame& prev, const Frame& curr, const BlendOptions& options, std::vector<StripPair>& pairs,
                  Frame& out, BlendStats& stats);

// What a strip looks like, independent of where it is: a hash of its count, header
// words and texture coordinates.
uint64_t strip_key(const Frame& frame, const Polygon& polygon);
// The two strips are the same object (equal header words and texture coordinates).
bool same(const Frame& a_frame, const Polygon& a, const Frame& b_frame, const Polygon& b);

}  // namespace velt::render
