// Seeded random and grammar-shaped TA streams (NaN, infinite, huge and tiny
// floats among them) through the TA follower, the display-list parser and the
// float-to-integer steps that follow them. Built with float-cast-overflow
// checks in the sanitizer tree, so an undefined conversion fails the run.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <bit>
#include <cstring>
#include <limits>
#include <random>
#include <vector>

#include "runtime/render/background.h"
#include "runtime/pvr/core.h"
#include "runtime/render/display_list.h"
#include "runtime/render/fog.h"
#include "runtime/render/framebuffer.h"
#include "tests/support/display_list_builder.h"

namespace velt::render {
namespace {

using test::DisplayListBuilder;

// Feeds seeded random data to the renderer's guest-facing code and checks that the results keep
// their bounds; many calls have their results dropped, because running them under the sanitizer is
// the test. Two tests build word streams and pass them both to pvr::Ta, through feed_ta, and to
// DisplayList, whose frame then goes through check_frame. The grammar test also has an expected
// frame from DisplayListBuilder, compared by same_bits. The other two cover fog and colour
// conversion, then background and framebuffer registers. Inputs depend on the order of rng draws,
// so an added or moved draw changes what every later step of that seed sees.
constexpr int kSeeds = 200;

// Half the draws are ordinary values in -2000 to 2000 (cases 2 and 3 both reach default), a
// quarter come from the table of edge values and a quarter are raw bits. The ordinary half lets
// some inputs get past early range checks and reach the later arithmetic.
float odd_float(std::mt19937& rng) {
  static const float kValues[] = {std::numeric_limits<float>::quiet_NaN(),
                                  -std::numeric_limits<float>::quiet_NaN(),
                                  std::numeric_limits<float>::infinity(),
                                  -std::numeric_limits<float>::infinity(),
                                  std::numeric_limits<float>::max(),
                                  -std::numeric_limits<float>::max(),
                                  std::numeric_limits<float>::denorm_min(),
                                  0.0f,
                                  -0.0f,
                                  1.0f,
                                  0.5f,
                                  255.0f,
                                  256.0f,
                                  4294967296.0f,
                                  -1.0f};
  switch (rng() % 4) {
    case 0: return kValues[rng() % std::size(kValues)];
    // Any bit pattern can come up, so this reaches exponents and NaN payloads the table lacks.
    // About one in 256 has all exponent bits set and is an infinity or a NaN.
    case 1: return std::bit_cast<float>(static_cast<uint32_t>(rng()));
    default: return std::uniform_real_distribution<float>(-2000.0f, 2000.0f)(rng);
  }
}

// Every polygon lies inside the vertex array and has the vertex count of its
// kind; the parser's counters agree with the lists (the background plane is
// added without counting).
void check_frame(const Frame& f, bool parsed = true) {
  size_t polygons = 0;
  for (uint32_t l = 0; l < kListTypes; ++l) {
    for (const Polygon& p : f.lists[l]) {
      // The sum is taken in 64 bits: in 32 bits, a first of 0xFFFFFFFF with a count of 3 would
      // wrap to 2 and pass. A failed ASSERT leaves only this helper, and the calling test goes on.
      ASSERT_LE(uint64_t{p.first} + p.count, f.vertices.size());
      ASSERT_GE(p.count, 3u);
    }
    polygons += f.lists[l].size();
  }
  // Lists 1 and 3 are the ones the grammar test opens with modifier_volume. Their triangles belong
  // in modvol_triangles, so no polygon may appear here.
  EXPECT_TRUE(f.lists[1].empty());
  EXPECT_TRUE(f.lists[3].empty());
  if (parsed) {
    EXPECT_LE(polygons, size_t{f.strip_count} + f.sprite_count);
  }
  // The tile range is thrown away. The call is made for its float-to-integer steps on whatever
  // coordinates the polygon holds.
  for (const Polygon& p : f.lists[0]) (void)polygon_tiles(f, p);
}

// Compares floats by their bits, since NaN never equals itself and -0.0 equals 0.0 under ==. The
// sizes are compared first, so the later memcmp and indexed loop stay inside both frames.
bool same_bits(const Frame& a, const Frame& b) {
  if (a.vertices.size() != b.vertices.size() || a.modvol_triangles.size() != b.modvol_triangles.size()) return false;
  // An empty vector may return a null data(), which memcmp must not be given even for zero bytes.
  if (!a.vertices.empty() && std::memcmp(a.vertices.data(), b.vertices.data(), a.vertices.size() * sizeof(Vertex)) != 0)
    return false;
  for (uint32_t l = 0; l < kListTypes; ++l)
    if (a.lists[l] != b.lists[l]) return false;
  for (size_t i = 0; i < a.modvol_triangles.size(); ++i) {
    const ModVolTriangle &x = a.modvol_triangles[i], &y = b.modvol_triangles[i];
    if (std::memcmp(x.x, y.x, sizeof x.x) || std::memcmp(x.y, y.y, sizeof x.y) || std::memcmp(x.z, y.z, sizeof x.z) ||
        x.isp != y.isp || x.volume_id != y.volume_id || x.volume_flag != y.volume_flag ||
        x.translucent != y.translucent)
      return false;
  }
  return std::bit_cast<uint32_t>(a.z_min) == std::bit_cast<uint32_t>(b.z_min) &&
         std::bit_cast<uint32_t>(a.z_max) == std::bit_cast<uint32_t>(b.z_max) && a.strip_count == b.strip_count &&
         a.sprite_count == b.sprite_count && a.stray_vertices == b.stray_vertices &&
         a.bad_parameters == b.bad_parameters;
}

// Passes on whole blocks of 8 words and drops the rest: with 19 words, blocks start at 0 and 8 and
// the last 3 words are not fed.
void feed_ta(pvr::Ta& ta, const std::vector<uint32_t>& words) {
  for (size_t i = 0; i + 8 <= words.size(); i += 8) ta.feed(words.data() + i);
}

TEST(RenderFuzz, RandomWords) {
  for (int seed = 1; seed <= kSeeds; ++seed) {
    SCOPED_TRACE(seed);
    std::mt19937 rng(seed);
    // Between 8 and 4103 words, usually not a multiple of 8, so the stream tends to end in the
    // middle of a block.
    std::vector<uint32_t> words(8 * (1 + rng() % 512) + rng() % 8);
    for (size_t i = 0; i < words.size(); ++i) {
      uint32_t w = static_cast<uint32_t>(rng());
      // Parameter words often: a plausible type and list in every block start.
      if (i % 8 == 0 && rng() % 2) w = (w & 0x1FFFFFFFu) | static_cast<uint32_t>(rng() % 8) << 29;
      if (i % 8 != 0 && rng() % 4 == 0) w = std::bit_cast<uint32_t>(odd_float(rng));
      words[i] = w;
    }
    pvr::Ta ta;
    uint32_t ends = 0;
    // Must be set before feeding, or list ends would be missed. This count is kept apart from the
    // TA's own statistics so that the two can be compared below.
    ta.on_list_done = [&](uint32_t list) {
      ASSERT_LT(list, 5u);
      ++ends;
    };
    feed_ta(ta, words);
    // The division drops the partial block just as feed_ta does: 19 words give 2 chunks and 16
    // stored words.
    EXPECT_EQ(ta.chunks, words.size() / 8);
    EXPECT_EQ(ta.words.size(), 8 * (words.size() / 8));
    EXPECT_TRUE(ta.list < 7 || ta.list == pvr::Ta::kListNone);
    EXPECT_LE(ta.state, 7u);
    uint32_t counted = 0;
    for (const pvr::ListStats& s : ta.stats) counted += s.ends;
    EXPECT_EQ(counted, ends);

    DisplayList list;
    // Unlike feed_ta, this gets the full length, partial block included. The frame is checked
    // while a list may still be open and again after close_list, which may finish pending work.
    list.feed_stream(words.data(), words.size());
    check_frame(list.frame);
    list.close_list();
    check_frame(list.frame);
  }
}

// Lists made of real parameters with random flags and odd floats: the parser
// makes the builder's frame bit for bit, and survives every cut of the stream.
TEST(RenderFuzz, GrammarShapedStreams) {
  for (int seed = 1; seed <= kSeeds; ++seed) {
    SCOPED_TRACE(seed);
    std::mt19937 rng(seed);
    // The builder records the words and, alongside them, the frame they should parse to.
    DisplayListBuilder b;
    const int lists = 1 + rng() % 4;
    for (int l = 0; l < lists; ++l) {
      const uint32_t kind = rng() % 3;
      const int items = 1 + rng() % 6;
      if (rng() % 4 == 0) b.user_clip(rng() % 64, rng() % 32, rng() % 64, rng() % 32);
      for (int i = 0; i < items; ++i) {
        if (kind == 0) {
          test::PolygonSpec spec;
          spec.list = std::array<uint32_t, 3>{0, 2, 4}[rng() % 3];
          spec.colour = static_cast<test::ColourType>(rng() % 4);
          spec.textured = rng() % 2;
          spec.offset = rng() % 2;
          spec.uv16 = rng() % 2;
          spec.two_volumes = rng() % 4 == 0;
          spec.isp = static_cast<uint32_t>(rng());
          spec.tsp = static_cast<uint32_t>(rng());
          spec.tcw = static_cast<uint32_t>(rng());
          spec.face = {odd_float(rng), odd_float(rng), odd_float(rng), odd_float(rng)};
          spec.face_offset = {odd_float(rng), odd_float(rng), odd_float(rng), odd_float(rng)};
          b.polygon(spec);
          // From 0 to 8 vertices, so some strips are too short for the three vertices check_frame
          // demands and must not become polygons.
          const int vertices = rng() % 9;
          for (int v = 0; v < vertices; ++v) {
            test::VertexSpec vs;
            vs.x = odd_float(rng), vs.y = odd_float(rng), vs.z = odd_float(rng);
            vs.u = odd_float(rng), vs.v = odd_float(rng);
            vs.base = static_cast<uint32_t>(rng()), vs.offset = static_cast<uint32_t>(rng());
            vs.base_argb = {odd_float(rng), odd_float(rng), odd_float(rng), odd_float(rng)};
            vs.offset_argb = {odd_float(rng), odd_float(rng), odd_float(rng), odd_float(rng)};
            vs.base_intensity = odd_float(rng), vs.offset_intensity = odd_float(rng);
            // The flag is drawn without regard to the vertex's place, so the last vertex before
            // the next header often goes without it.
            b.vertex(vs, rng() % 4 == 0);
          }
        } else if (kind == 1) {
          b.sprite_header({.list = std::array<uint32_t, 3>{0, 2, 4}[rng() % 3],
                           .textured = rng() % 2 == 0,
                           .isp = static_cast<uint32_t>(rng()),
                           .base = static_cast<uint32_t>(rng()),
                           .offset = static_cast<uint32_t>(rng())});
          const int sprites = rng() % 4;
          for (int s = 0; s < sprites; ++s) {
            test::SpriteQuad q;
            // Corner d has x and y but no z, and no texture coordinates; only a, b and c carry
            // those.
            float* f[] = {&q.ax, &q.ay, &q.az, &q.bx, &q.by, &q.bz, &q.cx, &q.cy, &q.cz, &q.dx, &q.dy,
                          &q.au, &q.av, &q.bu, &q.bv, &q.cu, &q.cv};
            // Two in three values are whole numbers from -4 to 4, so corners often coincide or
            // fall on one line, which exercises quads with no usable plane.
            for (float* p : f) *p = rng() % 3 ? std::uniform_int_distribution<int>(-4, 4)(rng) : odd_float(rng);
            b.sprite(q);
          }
        } else {
          b.modifier_volume(rng() % 2 ? 1 : 3, static_cast<uint32_t>(rng()), rng() % 2);
          const int triangles = rng() % 4;
          for (int t = 0; t < triangles; ++t) {
            test::TriangleSpec tri;
            for (int k = 0; k < 3; ++k) tri.x[k] = odd_float(rng), tri.y[k] = odd_float(rng), tri.z[k] = odd_float(rng);
            b.modifier_triangle(tri);
          }
        }
      }
      b.end_list();
    }
    const std::vector<uint32_t>& words = b.words();
    DisplayList list;
    list.feed_stream(words.data(), words.size());
    check_frame(list.frame);
    EXPECT_TRUE(same_bits(list.frame, b.frame()));

    pvr::Ta ta;
    feed_ta(ta, words);
    // The builder's stream is well formed however odd its floats are, so the TA must find nothing
    // bad. Every list was ended, so it must also finish idle with no list open.
    EXPECT_EQ(ta.bad, 0u);
    EXPECT_EQ(ta.state, pvr::Ta::kIdle);
    EXPECT_EQ(ta.list, pvr::Ta::kListNone);

    for (int cut = 0; cut < 8; ++cut) {
      // The cut can be anywhere from 0 to the full length, inside a block or a strip too. There is
      // no expected frame for a prefix, so only the general checks apply.
      const size_t n = rng() % (words.size() + 1);
      DisplayList part;
      part.feed_stream(words.data(), n);
      check_frame(part.frame);
      part.close_list();
      check_frame(part.frame);
      pvr::Ta t;
      feed_ta(t, std::vector<uint32_t>(words.begin(), words.begin() + static_cast<long>(n)));
    }
  }
}

TEST(RenderFuzz, FogAndColoursOfOddFloats) {
  std::mt19937 rng(7);
  FogSettings fog;
  for (int i = 0; i < 256; ++i) fog.table[i] = static_cast<uint8_t>(rng());
  for (int i = 0; i < 100000; ++i) {
    fog.density = odd_float(rng);
    const float value = fog_table_value(fog, odd_float(rng));
    // Written as two positive comparisons so that NaN fails: both are false for it, while a test
    // for being outside the range would let it through.
    ASSERT_TRUE(value >= 0.0f && value <= 1.0f) << value;
    const uint32_t words[4] = {static_cast<uint32_t>(rng()), static_cast<uint32_t>(rng()),
                               static_cast<uint32_t>(rng()), static_cast<uint32_t>(rng())};
    (void)DisplayList::pack_colour(words);
    (void)DisplayList::intensity_colour(static_cast<uint32_t>(rng()), odd_float(rng));
  }
}

// Random framebuffer and background registers over video memory of odd
// sizes: every access stays inside, or the call refuses.
TEST(RenderFuzz, GuestRegistersOverSmallVideoMemory) {
  std::mt19937 rng(11);
  std::vector<uint32_t> regs(2048);
  std::vector<uint32_t> pixels(64 * 64, 0x00FF8040u);
  // Kept across rounds, so decoding also meets a buffer already filled by an earlier, differently
  // sized picture.
  std::vector<uint32_t> out;
  for (int round = 0; round < 400; ++round) {
    for (uint32_t& r : regs) r = static_cast<uint32_t>(rng());
    // The sizes run from a single word to 8 MiB, with two just off 4 MiB: 8 bytes below and 4
    // bytes above. Accesses that assume a round size would run past the end.
    const uint64_t size = std::array<uint64_t, 5>{4, 4096, 0x3FFFF8, 0x400004, 0x800000}[rng() % 5];
    std::vector<uint8_t> vram(size, static_cast<uint8_t>(rng()));
    Frame frame;
    (void)add_background(frame, regs.data(), vram.data(), vram.size());
    check_frame(frame, false);
    FramebufferInfo info;
    (void)describe_framebuffer(regs.data(), info);
    info.height = std::min(info.height, 64u);  // keep the rounds short
    // In half the rounds the address is moved inside the memory so that decoding gets as far as
    // reading; the picture may still run past the end.
    if (rng() % 2) info.address = static_cast<uint32_t>(rng() % size);
    (void)decode_framebuffer(info, vram.data(), vram.size(), out);
    if (describe_write_framebuffer(regs.data(), 64, 64, info)) {
      // Half the addresses start inside the memory. The others go up to 0xFFFFFF, beyond even the
      // largest size used here.
      info.address = static_cast<uint32_t>(rng() % 2 ? rng() % size : rng() & 0xFFFFFFu);
      info.height = std::min(info.height, 64u);
      (void)encode_framebuffer(info, pixels.data(), 64, 64, vram.data(), vram.size());
    }
  }
}

}  // namespace
}  // namespace velt::render
