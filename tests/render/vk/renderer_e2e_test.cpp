// A display list that the real program captured with --dump-ta from the end-to-end boot
// program (which draws through the tile accelerator), parsed and rendered on lavapipe,
// against the CPU reference with textures from the video memory dumped with it.
#include "render/vk/render_support.h"
#include "render/vk/texel_source.h"
#include "runtime/render/display_list.h"
#include "runtime/render/texture.h"
#include "support/e2e_display_list.h"
#include "support/e2e_fixture.h"
#include "support/temp_dir.h"

#include <cstring>
#include <fstream>
#include <iterator>

namespace velt::test {
namespace {

// A file that cannot be opened gives an empty vector, not an error, so the caller checks the
// sizes.
std::vector<uint8_t> read_bytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

class RendererE2eTest : public RendererFixture {};

// Runs the program on a generated boot image, parses the list it dumps, draws that and compares
// the picture. Each stage asserts before the next, so a failure points at the stage that broke.
TEST_F(RendererE2eTest, DumpedDisplayListRendersAsItsReference) {
  TempDir dir("vk-e2e");
  std::vector<uint8_t> boot;
  std::string why;
  ASSERT_TRUE(e2e::boot_image(E2E_BOOT_MAKER, e2e::kTaStoreQueues, boot, why)) << why;
  {
    // The inner scope closes the stream, so the image is fully written before the program reads
    // it.
    std::ofstream out(dir.file("boot.bin"), std::ios::binary);
    out.write(reinterpret_cast<const char*>(boot.data()), static_cast<std::streamsize>(boot.size()));
  }
  e2e::write_text(dir / "game.toml", e2e::game_toml(dir.file("boot.bin")));
  const std::string dump = dir.file("list");
  const e2e::Result r = e2e::run(QUORREL2_BIN, {"--config", dir.file("game.toml"), "--interpret", "--dump-ta",
                                                dump, "--dump-ta-frame", "1", "--dump-vram",
                                                dir.file("vram")});
  ASSERT_EQ(r.exit_code, 0) << r.err;

  const std::vector<uint8_t> bytes = read_bytes(dump);
  // Whole words only: up to three trailing bytes are dropped. The copy keeps the host's byte
  // order.
  std::vector<uint32_t> words(bytes.size() / 4);
  if (!words.empty()) std::memcpy(words.data(), bytes.data(), words.size() * 4);
  std::vector<uint8_t> vram = read_bytes(dump + ".vram");
  ASSERT_FALSE(words.empty());
  // 8 MiB, 8388608 bytes.
  ASSERT_EQ(vram.size(), 8u << 20);

  render::DisplayList list;
  list.reset();
  list.feed_stream(words.data(), words.size());
  // The parsed frame must equal the one built in the test support code, so a parser difference
  // shows here and not as wrong pixels.
  ASSERT_TRUE(list.frame == e2e::ta_display_list().frame());

  std::vector<uint32_t> palette(1024, 0);
  renderer.set_memory(vram.data(), vram.size(), palette.data(), render::PaletteFormat::ARGB1555);
  renderer.texture_cache.begin_frame();
  render::vk::FrameGeometry g;
  g.shadow_scale = 0.5f;
  const uint32_t* px = draw(list.frame, g);
  ASSERT_NE(px, nullptr);
  TexelSource texels(vram, list.frame);
  // std::ref makes the reference call this very object and not a copy, so texels must outlive ref.
  RenderReference ref(list.frame, reference_geometry(g), std::ref(texels));
  // Grid 4 starts at 2 and visits 160 x 120 points, four times as many as the default.
  EXPECT_EQ(compare_with_reference(px, ref, 2, {{32, 32}, {132, 32}, {210, 10}, {332, 332}, {420, 320}, {20, 410}}, 4),
            0);
}

}  // namespace
}  // namespace velt::test
