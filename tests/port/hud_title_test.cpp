// This title's port leaves the HUD correction off: a wide picture never moves
// a vertex, while sharp 2D still applies.
#include <gtest/gtest.h>

#include "port/core.h"
#include "tests/port/frame_words.h"
#include "tests/port/port_test_env.h"

namespace {

using velt::render::Frame;
using velt::render::kListTranslucent;
using namespace tandril::test;

TEST(TitleHud, WidePictureMovesNoVertex) {
  const tandril::PortInfo* p = tandril::port();
  ASSERT_NE(p, nullptr);
  EXPECT_STREQ(p->id, "quorrel2");
  EXPECT_FALSE(p->hud.enabled);

  velt::test::DisplayListBuilder b;
  // What the generic rule would take: flat sprites at near depth on both
  // sides, one of them a 1:1 textured image.
  textured_sprite(b, 0, 10, 64, 42, tsp_filter(1) | tex_size(64, 32), 0, 0, 1, 1, 0x10, kListTranslucent, 1000);
  flat_sprite(b, 540, 10, 640, 30, 1000);
  flat_sprite(b, 270, 400, 370, 420, 1000);
  b.end_list();
  Frame frame = parse(b.words());
  const Frame before = frame;

  tandril::Core core;
  core.overrides = {tandril::hud::Override{0, 0, 640, 480, {}, tandril::hud::Anchor::Left, true}};
  tandril::g_aspect_now = 21.0f / 9.0f;
  core.on_frame(frame);
  tandril::g_aspect_now = tandril::kAspect4x3;

  EXPECT_EQ(core.hud_corrected, 0u);
  EXPECT_EQ(core.sharp_quads, 1u);
  ASSERT_EQ(frame.vertices.size(), before.vertices.size());
  for (size_t i = 0; i < frame.vertices.size(); ++i) EXPECT_EQ(frame.vertices[i], before.vertices[i]) << i;
  EXPECT_EQ(frame.lists[kListTranslucent][0].tsp & (3u << 13), 0u);
}

}  // namespace
