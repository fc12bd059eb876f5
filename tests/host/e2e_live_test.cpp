// Windowed runs of the real program end to end, under an X server of their own
// (xvfb-run), on lavapipe with validation on: the windowed demo program's
// picture in screenshots and in an X grab, the hot keys, the pad through
// Maple DMA, and each way a windowed run ends. The checks are in
// live_window_driver.py, which drives the window from outside (xdotool,
// ImageMagick, python3-xlib) and reads the pictures with Pillow and numpy.
#include <dlfcn.h>
#include <sys/stat.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "runtime/render/input.h"
#include "tests/support/e2e_fixture.h"
#include "tests/support/live_demo.h"
#include "tests/support/temp_dir.h"
#include "tests/support/vk_fixture.h"

namespace velt::test::e2e {
namespace {

// In the sanitizer tree: the sanitizer's runtime first, then a small library that
// keeps the Vulkan driver and layer mapped after the loader closes them, so that
// the leak checker can name (and suppress) what they keep until exit.
std::string sanitizer_preload() {
#ifdef __SANITIZE_ADDRESS__
  Dl_info info{};
  void* symbol = dlsym(RTLD_DEFAULT, "__asan_init");
  if (!symbol || !dladdr(symbol, &info) || !info.dli_fname) return "";
  return std::string(info.dli_fname) + " " + KEEP_VK_LIBRARIES;
#else
  return "";
#endif
}

std::string quad_json(const live_demo::Quad& q, int r, int g, int b) {
  std::ostringstream s;
  s << "{\"x0\":" << q.x0 << ",\"y0\":" << q.y0 << ",\"x1\":" << q.x1 << ",\"y1\":" << q.y1 << ",\"rgb\":[" << r << ","
    << g << "," << b << "]}";
  return s.str();
}

std::string block_json(const live_demo::Block& k) {
  std::ostringstream s;
  s << "{\"x\":" << k.x << ",\"y\":" << k.y << ",\"w\":" << k.w << ",\"h\":" << k.h << ",\"colour\":" << k.colour
    << "}";
  return s.str();
}

// What the driver compares against, from the demo program's definition.
std::string spec_json() {
  namespace d = live_demo;
  std::ostringstream s;
  s << "{\"width\":" << d::kWidth << ",\"height\":" << d::kHeight << ",\"cpu_rows\":" << d::kCpuRows
    << ",\"frame_cycles\":" << d::kFrameCycles << ",\"blocks\":[";
  for (size_t i = 0; i < sizeof d::kBlocks / sizeof d::kBlocks[0]; ++i)
    s << (i ? "," : "") << block_json(d::kBlocks[i]);
  s << "],\"buttons_block\":" << block_json(d::kButtonsBlock);
  // The opaque quad's packed colour; the texture's texel, RGB565 widened as the texture decoder does.
  s << ",\"opaque\":"
    << quad_json(d::kOpaqueQuad, (d::kOpaqueColour >> 16) & 0xFF, (d::kOpaqueColour >> 8) & 0xFF,
                 d::kOpaqueColour & 0xFF);
  const int r5 = (d::kTexel >> 11) & 31, g6 = (d::kTexel >> 5) & 63, b5 = d::kTexel & 31;
  s << ",\"textured\":"
    << quad_json(d::kTexturedQuad, (r5 << 3) | (r5 >> 2), (g6 << 2) | (g6 >> 4), (b5 << 3) | (b5 >> 2));
  s << ",\"words\":[";
  const std::vector<uint32_t> words = d::display_list().words();
  for (size_t i = 0; i < words.size(); ++i) s << (i ? "," : "") << words[i];
  s << "]}";
  return s.str();
}

class LiveWindow : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string why;
    ASSERT_TRUE(use_lavapipe(&why)) << why;
    ASSERT_TRUE(validation_layer_installed()) << "VK_LAYER_KHRONOS_validation is not installed";
    for (const char* tool : {"/usr/bin/xvfb-run", "/usr/bin/xdotool", "/usr/bin/import"})
      ASSERT_TRUE(fs::exists(tool)) << tool << " is not installed (scripts/setup)";
    const Result made = run(LIVE_DEMO_BOOT, {(dir_ / "demo.bin").string()});
    if (made.exit_code == 77) GTEST_SKIP() << made.err;
    ASSERT_EQ(made.exit_code, 0) << made.err;
    write_text(dir_ / "game.toml", "[game]\nid = \"demo-window\"\ntitle = \"Veltworks windowed demo\"\n\n"
                                   "[binary]\npath = \"" + (dir_ / "demo.bin").string() +
                                       "\"\nload_address = 0x8c010000\nentry = 0x8c010000\n");
    write_text(dir_ / "spec.json", spec_json());
  }

  // One driven run in a fresh folder; the driver's verdict.
  void drive(const std::string& scenario, std::vector<std::string> args, std::vector<std::string> env = {}) {
    const fs::path work = dir_ / scenario;
    fs::create_directories(work / "data");
    fs::create_directories(work / "xdg");
    fs::permissions(work / "xdg", fs::perms::owner_all);
    // A display number of its own range: other X servers on the machine (other
    // test runs) mostly start at 99.
    std::random_device random;
    const std::string server = std::to_string(200 + random() % 700);
    std::vector<std::string> words = {"-a", "-n", server, "-s", "-screen 0 1280x1024x24", "/usr/bin/python3", LIVE_DRIVER,
                                      scenario, (dir_ / "spec.json").string(), work.string(), "--", QUORREL2_BIN,
                                      "--config", (dir_ / "game.toml").string(), "--window", "--interpret",
                                      "--validation", "--no-audio"};
    words.insert(words.end(), args.begin(), args.end());
    env.push_back("XDG_DATA_HOME=" + (work / "data").string());
    env.push_back("XDG_RUNTIME_DIR=" + (work / "xdg").string());
    env.push_back("SDL_AUDIODRIVER=dummy");
    env.push_back(std::string("LSAN_OPTIONS=suppressions=") + LSAN_SUPPRESSIONS);
    if (const std::string preload = sanitizer_preload(); !preload.empty()) env.push_back("LIVE_PROGRAM_PRELOAD=" + preload);
    Result r = run("/usr/bin/xvfb-run", words, env, 180);
    // xvfb-run -a picks its display number racily against other X servers on
    // the machine; a run that lost the race never reached X: once more.
    if (r.exit_code != 0 && (r.out.find("video driver (offscreen)") != std::string::npos ||
                             r.err.find("xvfb-run: error") != std::string::npos)) {
      fs::remove_all(work);
      fs::create_directories(work / "data");
      fs::create_directories(work / "xdg");
      fs::permissions(work / "xdg", fs::perms::owner_all);
      r = run("/usr/bin/xvfb-run", words, env, 180);
    }
    EXPECT_EQ(r.exit_code, 0) << r.out << r.err;
  }

  TempDir dir_{"e2e-live"};
};

TEST_F(LiveWindow, ScreenshotsCapturesAndThePadThenEsc) { drive("shots", {"--screenshot-at", "30"}); }

// Without the guest framebuffer watch the render is shown straight from the GPU
// image (the direct path), under validation like the rest.
TEST_F(LiveWindow, ACloseRequestEndsTheRun) {
  drive("close", {"--screenshot-at", "10"}, {"VELT_NO_GUEST_FRAMEBUFFER=1"});
}

// The guest on the main thread; a bindings file of the player's is read, its
// path named.
TEST_F(LiveWindow, EscOnTheMainThreadEndsTheRun) {
  render::Bindings bindings = render::Bindings::defaults();
  bindings.deadzone = 30;
  const std::string path = (dir_ / "bindings.txt").string();
  write_text(path, bindings.to_text());
  drive("esc", {"--screenshot-at", "10", "--bindings", path},
        {"VELT_SINGLE_THREAD=1", "LIVE_EXPECT_OUT=bindings: " + path + "\n"});
}

// Esc inside the menu closes the menu, not the window; with a bindings file that
// does not exist the defaults are used silently and no file is made.
TEST_F(LiveWindow, EscClosesTheMenuBeforeTheWindow) {
  const fs::path missing = dir_ / "none" / "bindings.txt";
  drive("menu", {"--screenshot-at", "10", "--bindings", missing.string()});
  EXPECT_FALSE(fs::exists(missing));
}

// RESOLUTION changed in the menu rebuilds the render target while the guest is
// paused behind the menu: the last display list is drawn into the new target, so
// the rendered picture stays. The keys are short taps, each shorter than a poll.
TEST_F(LiveWindow, ARebuiltTargetKeepsThePictureBehindTheMenu) {
  drive("rescale", {"--screenshot-at", "10"}, {"LIVE_EXPECT_OUT=window: render target now 2560x1440 (aspect "});
}

// A screenshot that cannot be written (a folder stands where the file goes) says
// so and claims nothing; the run goes on.
TEST_F(LiveWindow, AScreenshotThatCannotBeWrittenSaysSo) {
  fs::create_directories(dir_ / "esc" / "screenshot-000.ppm" / "taken");
  drive("esc", {"--screenshot-at", "10"},
        {"LIVE_EXPECT_ERR=could not write screenshot-000.ppm\n", "LIVE_REFUSE_OUT=wrote screenshot-000.ppm"});
  EXPECT_TRUE(fs::is_directory(dir_ / "esc" / "screenshot-000.ppm" / "taken"));
}

// --screenshot-presented: the picture as the window presented it (1280x720: the
// port layer widens the window), read back from the swap chain's copy.
TEST_F(LiveWindow, PresentedScreenshotsAreTheWindowsPicture) {
  drive("esc", {"--screenshot-at", "10", "--screenshot-presented"},
        {"LIVE_EXPECT_OUT=wrote screenshot-000.ppm: presented frame 10"});
  std::ifstream shot(dir_ / "esc" / "screenshot-000.ppm", std::ios::binary);
  std::string header(16, '\0');
  shot.read(header.data(), 16);
  EXPECT_EQ(header, "P6\n1280 720\n255\n");
  EXPECT_EQ(fs::file_size(dir_ / "esc" / "screenshot-000.ppm"), 16u + 1280u * 720u * 3u);
}

// --framebuffer-writeback: every render goes back into the guest's framebuffer.
// A bindings file named by --bindings that is there but cannot be read ends the
// start with its one line and exit code 2: a device is not read whole, a pipe
// is not waited on.
TEST_F(LiveWindow, ANamedBindingsFileThatCannotBeReadEndsTheStart) {
  ASSERT_EQ(::mkfifo((dir_ / "pipe.txt").c_str(), 0600), 0);
  for (const std::string path : {std::string("/dev/zero"), (dir_ / "pipe.txt").string()}) {
    SCOPED_TRACE(path);
    std::vector<std::string> words = {"-a", "-s", "-screen 0 1280x1024x24", "/usr/bin/env"};
    if (const std::string preload = sanitizer_preload(); !preload.empty()) words.push_back("LD_PRELOAD=" + preload);
    for (const std::string& w : {std::string(QUORREL2_BIN), std::string("--config"), (dir_ / "game.toml").string(),
                                 std::string("--window"), std::string("--interpret"), std::string("--no-audio"),
                                 std::string("--max-frames"), std::string("1"), std::string("--bindings"), path})
      words.push_back(w);
    const std::vector<std::string> env = {"XDG_DATA_HOME=" + (dir_ / "data").string(), "SDL_AUDIODRIVER=dummy",
                                          std::string("LSAN_OPTIONS=suppressions=") + LSAN_SUPPRESSIONS};
    Result r = run("/usr/bin/xvfb-run", words, env, 120);
    if (r.err.find("xvfb-run: error") != std::string::npos) r = run("/usr/bin/xvfb-run", words, env, 120);
    EXPECT_EQ(r.exit_code, 2) << r.out << r.err;
    EXPECT_NE(r.err.find("cannot read the bindings from " + path + ": not a regular file\n"), std::string::npos)
        << r.err;
    EXPECT_EQ(r.out.find("stop: "), std::string::npos) << r.out;
  }
}

TEST_F(LiveWindow, RendersAreWrittenBack) {
  drive("frames", {"--max-frames", "20", "--framebuffer-writeback"}, {"LIVE_REFUSE_OUT= 0 written back"});
}

// With in-between frames drawn from each pair of renders, under validation too,
// and the hook's two diagnostics: the RAM dump and the pc trace.
TEST_F(LiveWindow, AFrameLimitTearsTheWindowDown) {
  drive("frames", {"--max-frames", "40", "--interpolate"}, {"VELT_DUMP_RAM_AT=5", "VELT_TRACE_PC=1"});
  const fs::path work = dir_ / "frames";
  ASSERT_TRUE(fs::exists(work / "ram.bin"));
  EXPECT_EQ(fs::file_size(work / "ram.bin"), 8388608u);
  std::ifstream trace(work / "pc-trace.txt");
  std::string line;
  ASSERT_TRUE(std::getline(trace, line));
  unsigned long long frame = 0, renders = 0;
  unsigned pc = 0;
  ASSERT_EQ(std::sscanf(line.c_str(), "%llu %x %llu", &frame, &pc, &renders), 3) << line;
  EXPECT_GE(frame, 10u);
  EXPECT_EQ(pc & 0xFF000000u, 0x8C000000u);
}

}  // namespace
}  // namespace velt::test::e2e
