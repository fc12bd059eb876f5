// The live window's arithmetic and files, without a display.
#include "host/live_rules.h"

#include <gtest/gtest.h>

#include <bitset>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <limits>
#include <random>
#include <sstream>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "runtime/render/vk/texture_cache.h"
#include "tests/support/temp_dir.h"

namespace velt::host {
namespace {

using std::chrono::milliseconds;
using std::chrono::nanoseconds;

using velt::test::slurp;

TEST(LiveDirtyPages, RunsOfPagesBecomeOneRangeEach) {
  struct Case {
    std::vector<int> pages;
    std::vector<std::pair<uint32_t, uint32_t>> ranges;
  } cases[] = {
      {{5, 6, 7, 2047}, {{20480, 32768}, {8384512, 8388608}}},
      {{}, {}},
      {{0}, {{0, 4096}}},
      {{0, 2, 3}, {{0, 4096}, {8192, 16384}}},
      {{2046, 2047}, {{2046u * 4096, 8388608}}},
  };
  for (const Case& c : cases) {
    std::bitset<2048> bits;
    for (int p : c.pages) bits.set(p);
    EXPECT_EQ(render::vk::dirty_page_ranges(bits), c.ranges);
  }
}

TEST(LiveSizes, TargetAndWindow) {
  struct Case {
    uint32_t scale;
    float aspect;
    Size2 target, window;
  } cases[] = {
      {2, 1.7778f, {1707, 960}, {1280, 720}},
      {1, 0, {640, 480}, {960, 720}},
      {3, 0, {1920, 1440}, {960, 720}},
      {1, -2, {640, 480}, {960, 720}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(render_target_size(c.scale, c.aspect), c.target) << c.scale << " " << c.aspect;
    EXPECT_EQ(window_size(c.aspect), c.window) << c.aspect;
  }
}

TEST(LiveSizes, RequestedAspectIsCheckedAndClamped) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const float inf = std::numeric_limits<float>::infinity();
  struct Case {
    float in;
    uint32_t scale, max_dim;
    float out;
  } cases[] = {
      {nan, 1, 16384, 0}, {inf, 1, 16384, 0}, {-inf, 1, 16384, 0}, {-1, 1, 16384, 0},  {0, 1, 16384, 0},
      {0.1f, 1, 16384, 0.5f}, {100, 1, 16384, 4.0f}, {1.7778f, 2, 16384, 1.7778f}, {1e30f, 1, 0, 4.0f},
  };
  for (const Case& c : cases) EXPECT_FLOAT_EQ(usable_render_aspect(c.in, c.scale, c.max_dim), c.out) << c.in;
  // The width at scale 8 and aspect 4 would be 20480: held within a 4096 device.
  const float a = usable_render_aspect(4.0f, 8, 4096);
  EXPECT_GT(a, 1.0f);
  EXPECT_LE(render_target_size(8, a).width, 4096u);
  EXPECT_GT(render_target_size(8, a).width, 4090u);
}

TEST(LiveSizes, RebuildRule) {
  struct Case {
    uint32_t scale;
    float aspect;
    uint32_t wanted_scale;
    float wanted_aspect;
    Size2 current;
    bool counted, rebuild;
    Size2 size;
  } cases[] = {
      // 1.3350 against 1.3333: under 0.005, nothing.
      {1, 1.3333f, 0, 1.3350f, {640, 480}, false, false, {}},
      // The same scale and no aspect: nothing; wanted scale 0 never changes it.
      {2, 0, 2, 0, {1280, 960}, false, false, {}},
      {2, 0, 0, 0, {1280, 960}, false, false, {}},
      // Scale 3, no aspect.
      {1, 0, 3, 0, {640, 480}, true, true, {1920, 1440}},
      // A 16:9 request at scale 2.
      {2, 0, 0, 1.7778f, {1280, 960}, true, true, {1707, 960}},
      // Counted, but the size is the one there already (4:3 asked of 0).
      {1, 0, 0, 1.3333f, {640, 480}, true, false, {640, 480}},
  };
  for (const Case& c : cases) {
    const RebuildPlan plan = plan_rebuild(c.scale, c.aspect, c.wanted_scale, c.wanted_aspect, c.current, 16384);
    EXPECT_EQ(plan.counted, c.counted);
    EXPECT_EQ(plan.rebuild, c.rebuild);
    if (c.counted) {
      EXPECT_EQ(plan.size, c.size);
    }
  }
  // A NaN request never counts.
  EXPECT_FALSE(plan_rebuild(1, 0, 0, std::numeric_limits<float>::quiet_NaN(), {640, 480}, 16384).counted);
}

TEST(LiveHostControls, SlotConversions) {
  EXPECT_EQ(scale_request(0), 1u);
  EXPECT_EQ(scale_request(12), 8u);
  EXPECT_EQ(scale_request(5), 5u);
  const float nan = std::numeric_limits<float>::quiet_NaN();
  struct Volume {
    float in;
    int out;
  } volumes[] = {{0.456f, 46}, {0.5f, 50}, {1.7f, 100}, {-1, 0}, {nan, 0}, {0, 0}, {1, 100}};
  for (const Volume& v : volumes) EXPECT_EQ(volume_percent(v.in), v.out) << v.in;
  EXPECT_FLOAT_EQ(rumble_strength(2.0f), 1.0f);
  EXPECT_FLOAT_EQ(rumble_strength(nan), 0.0f);
  EXPECT_FLOAT_EQ(rumble_strength(0.25f), 0.25f);
}

TEST(LiveHostControls, SyncMillisecondsFromTheEnvironment) {
  struct Case {
    const char* value;
    bool taken;
    int64_t ns;
  } cases[] = {
      {"2.5", true, 2500000}, {"0", true, 0},   {"1000", true, 1000000000}, {"1000.5", false, 7},
      {"-1", false, 7},       {"nan", false, 7}, {"inf", false, 7},         {"", false, 7},
      {"abc", false, 7},      {nullptr, false, 7},
  };
  for (const Case& c : cases) {
    int64_t ns = 7;
    EXPECT_EQ(sync_ms_from_env(c.value, ns), c.taken) << (c.value ? c.value : "(null)");
    EXPECT_EQ(ns, c.ns);
  }
}

TEST(LiveComposite, CpuPagesKeepTheirDrawingTheRestIsTheRender) {
  // 64 x 128 RGB565: 128 bytes a line, 32 lines a page, four pages.
  render::FramebufferInfo info;
  info.width = 64;
  info.height = 128;
  info.format = render::FramebufferFormat::RGB565;
  const uint32_t span = render::framebuffer_span_bytes(info);
  ASSERT_EQ(span_pages(span), 4u);
  EXPECT_EQ(span_pages(4097), 2u);
  std::vector<uint32_t> guest(64 * 128, 0xFF0000FFu);
  // The render at twice the size: the pixel's colour is its rendered row.
  std::vector<uint32_t> rendered(128 * 256);
  for (uint32_t y = 0; y < 256; ++y)
    for (uint32_t x = 0; x < 128; ++x) rendered[y * 128 + x] = 0xFF000000u | y;
  const std::vector<uint8_t> dirty = {0, 1, 0, 0};
  composite_over_render(guest, info, span, dirty, rendered.data(), 128, 256);
  EXPECT_EQ(guest[0], 0xFF000000u);                 // line 0: the render's line 0
  EXPECT_EQ(guest[10 * 64 + 5], 0xFF000000u | 20);  // line 10: rendered line 20
  EXPECT_EQ(guest[32 * 64], 0xFF0000FFu);           // page 1: the CPU's
  EXPECT_EQ(guest[63 * 64 + 63], 0xFF0000FFu);
  EXPECT_EQ(guest[64 * 64], 0xFF000000u | 128);     // page 2: the render again
  // No rendered pixels: nothing changes.
  std::vector<uint32_t> before = guest;
  composite_over_render(guest, info, span, {}, nullptr, 128, 256);
  EXPECT_EQ(guest, before);
  // A span shorter than the picture: pixels past it are the render's.
  std::vector<uint32_t> all_cpu(64 * 128, 1);
  composite_over_render(all_cpu, info, 4096, {1, 1, 1, 1}, rendered.data(), 128, 256);
  EXPECT_EQ(all_cpu[31 * 64], 1u);
  EXPECT_EQ(all_cpu[32 * 64], 0xFF000000u | 64);
}

// The composite, and decoding only the CPU's pages over a render, give the
// picture of a whole decode with the composite's rule applied pixel by
// pixel, for each pixel format, a line modulo,
// renders of the same and another size, and spans that end inside a page.
TEST(LiveComposite, DecodingOnlyTheCpuPagesGivesTheSamePicture) {
  struct Case {
    render::FramebufferFormat format;
    uint32_t width, height, modulo, address;
    uint32_t rendered_width, rendered_height;
    int span_cut;  // bytes taken off the span
  };
  const Case cases[] = {
      {render::FramebufferFormat::RGB565, 640, 480, 0, 0x200000, 640, 480, 0},
      {render::FramebufferFormat::RGB565, 640, 480, 0, 0x200000, 1280, 960, 0},
      {render::FramebufferFormat::RGB555, 320, 240, 3, 0x3FF000, 320, 240, 1000},
      {render::FramebufferFormat::ARGB4444, 100, 70, 1, 0x10, 150, 35, 0},
      {render::FramebufferFormat::ARGB8888, 640, 480, 0, 0x100000, 640, 480, 6000},
      {render::FramebufferFormat::ARGB8888, 33, 300, 7, 0x7000, 66, 600, 0},
  };
  std::mt19937 rng(7);
  std::vector<uint8_t> vram(0x800000);
  for (auto& b : vram) b = static_cast<uint8_t>(rng());
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "format " << static_cast<int>(c.format) << ", " << c.width << "x" << c.height);
    render::FramebufferInfo info;
    info.format = c.format;
    info.width = c.width;
    info.height = c.height;
    info.modulo = c.modulo;
    info.address = c.address;
    info.concat = 3;
    const uint32_t span = render::framebuffer_span_bytes(info) - c.span_cut;
    std::vector<uint8_t> dirty(span_pages(span));
    for (auto& d : dirty) d = rng() % 3 == 0;
    std::vector<uint32_t> rendered(size_t{c.rendered_width} * c.rendered_height);
    for (auto& p : rendered) p = rng();
    std::vector<uint32_t> want;
    ASSERT_TRUE(render::decode_framebuffer(info, vram.data(), vram.size(), want));
    // The composite's rule pixel by pixel.
    const uint64_t bpp = render::framebuffer_bytes_per_pixel(c.format);
    for (uint32_t y = 0; y < c.height; ++y)
      for (uint32_t x = 0; x < c.width; ++x) {
        const uint64_t offset = (uint64_t{y} * (c.width + c.modulo) + x) * bpp;
        if (offset < span && dirty[offset / 4096]) continue;
        want[size_t{y} * c.width + x] = rendered[size_t{y * c.rendered_height / c.height} * c.rendered_width +
                                                 x * c.rendered_width / c.width];
      }
    std::vector<uint32_t> composited;
    ASSERT_TRUE(render::decode_framebuffer(info, vram.data(), vram.size(), composited));
    composite_over_render(composited, info, span, dirty, rendered.data(), c.rendered_width, c.rendered_height);
    EXPECT_EQ(composited, want);
    std::vector<uint32_t> got(5, 1);  // stale contents from an earlier frame
    ASSERT_TRUE(decode_over_render(got, info, vram.data(), vram.size(), span, dirty, rendered.data(),
                                   c.rendered_width, c.rendered_height));
    EXPECT_EQ(got, want);
  }
  // No render, or a framebuffer past the end of video memory: nothing changes.
  render::FramebufferInfo info;
  std::vector<uint32_t> guest(3, 9), rendered(640 * 480);
  EXPECT_FALSE(decode_over_render(guest, info, vram.data(), vram.size(), 0, {}, nullptr, 640, 480));
  info.address = 0x7FF000;
  EXPECT_FALSE(decode_over_render(guest, info, vram.data(), vram.size(), 0, {}, rendered.data(), 640, 480));
  EXPECT_EQ(guest, (std::vector<uint32_t>{9, 9, 9}));
}

TEST(LivePacing, ClockFactorAndSmoothing) {
  double factor = 0;
  EXPECT_TRUE(display_clock_factor(60.0, 59.94, factor));
  EXPECT_NEAR(factor, 1.0009, 0.00005);
  EXPECT_FALSE(display_clock_factor(75.0, 59.94, factor));
  EXPECT_EQ(factor, 1.0);
  EXPECT_FALSE(display_clock_factor(0, 59.94, factor));
  EXPECT_FALSE(display_clock_factor(60.0, 0, factor));
  EXPECT_DOUBLE_EQ(smooth_period(0, 0.0167), 0.0167);
  EXPECT_DOUBLE_EQ(smooth_period(0.02, 0.01), 0.05 * 0.01 + 0.95 * 0.02);
}

TEST(LivePacing, PlainThrottle) {
  const LiveTime t0{nanoseconds(1000000000000)};
  const double period = 1.0 / 59.94;
  // No previous due time: now.
  EXPECT_EQ(next_due_time(std::nullopt, t0, period, 1.0), t0);
  // On time: one period on.
  const LiveTime due = next_due_time(t0, t0 + milliseconds(5), period, 1.0);
  EXPECT_EQ((due - t0).count(), static_cast<int64_t>(period * 1e9));
  // Faster clock: shorter step.
  EXPECT_LT(next_due_time(t0, t0, period, 1.0009), due);
  // A 10 s pause in the menu: no catching up, the next frame is due now.
  EXPECT_EQ(next_due_time(t0, t0 + std::chrono::seconds(10), period, 1.0), t0 + std::chrono::seconds(10));
  // 40 ms late: still within the 50 ms allowance.
  EXPECT_EQ(next_due_time(t0, t0 + milliseconds(57), period, 1.0), due);
}

TEST(LivePacing, PhaseLockAim) {
  // A 60 Hz display grid starting at `phase`; no work samples: 10 ms of work.
  const int64_t period = 16666667;
  const LiveTime phase{nanoseconds(5000000000)};
  const int64_t margin = 3000000, pad = 1000000;
  const LiveTime now = phase + nanoseconds(100 * period + 2000000);
  const PhaseAim first = phase_lock_aim(std::nullopt, now, phase, period, {}, margin, pad);
  const int64_t lead = 10000000 + pad + margin;
  EXPECT_FALSE(first.re_aimed);
  EXPECT_EQ((first.aim - phase).count() % period, 0);
  EXPECT_GE(first.aim, now + nanoseconds(lead));             // far enough ahead to do the work
  EXPECT_LT(first.aim, now + nanoseconds(lead + period + 1));  // and no further than one frame more
  EXPECT_EQ(first.aim - first.wake, nanoseconds(lead));
  // The next frame aims at the next grid point.
  const PhaseAim next = phase_lock_aim(first.aim, now + nanoseconds(period), phase, period, {}, margin, pad);
  EXPECT_FALSE(next.re_aimed);
  EXPECT_EQ(next.aim - first.aim, nanoseconds(period));
  // After a long stall the old aim is hopeless: re-aimed from now.
  const LiveTime later = now + std::chrono::seconds(2);
  const PhaseAim stale = phase_lock_aim(first.aim, later, phase, period, {}, margin, pad);
  EXPECT_TRUE(stale.re_aimed);
  EXPECT_EQ(stale.aim, phase_lock_aim(std::nullopt, later, phase, period, {}, margin, pad).aim);
  // The largest of the last 60 work samples sets the lead, capped below a period.
  std::vector<float> work(100, 1.0f);
  work[10] = 50.0f;  // too old to count
  work[90] = 4.0f;
  const PhaseAim w = phase_lock_aim(std::nullopt, now, phase, period, work, margin, pad);
  EXPECT_EQ(w.aim - w.wake, nanoseconds(4000000 + pad + margin));
  work[95] = 30.0f;
  const PhaseAim capped = phase_lock_aim(std::nullopt, now, phase, period, work, margin, pad);
  EXPECT_EQ(capped.aim - capped.wake, nanoseconds(period - 1000000));
}

TEST(LivePacing, LateFramesAreRecordedUpTo64) {
  Pacing pacing;
  LiveTime t{nanoseconds(1000000000)};
  RenderTotals totals;
  note_frame_end(pacing, t, 0, totals);  // the first input step: nothing to measure yet
  EXPECT_TRUE(pacing.frame_ms.empty());
  for (uint64_t frame = 1; frame <= 70; ++frame) {
    t += milliseconds(25);
    totals.decoded += 2;
    totals.render_ns += 3000000;
    note_frame_end(pacing, t, frame, totals);
  }
  EXPECT_EQ(pacing.frame_ms.size(), 70u);
  ASSERT_EQ(pacing.late_frames.size(), 64u);  // the 65th is not recorded
  EXPECT_EQ(pacing.late_frames[0].guest_frame, 1u);
  EXPECT_EQ(pacing.late_frames[63].guest_frame, 64u);
  EXPECT_FLOAT_EQ(pacing.late_frames[0].frame_ms, 25.0f);
  EXPECT_EQ(pacing.late_frames[0].textures_decoded, 2u);
  EXPECT_FLOAT_EQ(pacing.late_frames[0].render_ms, 3.0f);
  // A 16 ms frame is not late.
  Pacing calm;
  note_frame_end(calm, t, 0, totals);
  note_frame_end(calm, t + milliseconds(16), 1, totals);
  EXPECT_TRUE(calm.late_frames.empty());
}

TEST(LiveHotplug, PortsFollowThePadsExceptCardPorts) {
  struct Case {
    uint32_t port;
    size_t pads;
    bool has_controller, has_card;
    PortChange change;
  } cases[] = {
      {1, 2, false, false, PortChange::connect},  // a second pad: port B
      {1, 1, true, false, PortChange::remove},    // unplugged again
      {1, 0, true, false, PortChange::remove},    // no pad at all: only A counts
      {2, 2, false, false, PortChange::none},
      {3, 9, false, false, PortChange::connect},  // more than four pads: up to D
      {1, 2, true, false, PortChange::none},
      // A port given a card at start keeps its controller, pad or not.
      {1, 0, true, true, PortChange::none},
      {2, 1, true, true, PortChange::none},
      {0, 0, true, false, PortChange::none},      // port A is never touched
  };
  for (const Case& c : cases)
    EXPECT_EQ(hotplug_change(c.port, c.pads, c.has_controller, c.has_card), c.change) << c.port << " " << c.pads;
}

TEST(LiveFiles, PictureFiles) {
  test::TempDir dir("live_ppm");
  // A 640 x 480 picture is 15 header bytes and 921,600 pixel bytes.
  std::vector<uint32_t> pixels(640 * 480, 0xFF332211u);
  pixels[1] = 0x00CCBBAAu;
  const std::string path = dir.file("screenshot-000.ppm");
  ASSERT_TRUE(write_ppm(path, pixels.data(), 640, 480));
  const std::string bytes = slurp(path);
  ASSERT_EQ(bytes.size(), 15u + 921600u);
  EXPECT_EQ(bytes.substr(0, 15), "P6\n640 480\n255\n");
  EXPECT_EQ(bytes.substr(15, 6), std::string("\x11\x22\x33\xAA\xBB\xCC", 6));
  // No pixels: no file, and an old file stays as it was.
  EXPECT_FALSE(write_ppm(path, nullptr, 640, 480));
  EXPECT_EQ(slurp(path).size(), 15u + 921600u);
  EXPECT_FALSE(write_ppm(dir.file("none.ppm"), nullptr, 4, 4));
  EXPECT_FALSE(std::filesystem::exists(dir.file("none.ppm")));
  // A folder that cannot hold files (a path under a regular file): false, nothing left.
  EXPECT_FALSE(write_ppm(path + "/x.ppm", pixels.data(), 640, 480));
  // Read back RGB bytes.
  const std::vector<uint8_t> rgb = {1, 2, 3, 4, 5, 6};
  ASSERT_TRUE(write_ppm_rgb(dir.file("rgb.ppm"), rgb, 2, 1));
  EXPECT_EQ(slurp(dir.file("rgb.ppm")), std::string("P6\n2 1\n255\n\x01\x02\x03\x04\x05\x06", 17));
  EXPECT_FALSE(write_ppm_rgb(dir.file("short.ppm"), rgb, 3, 1));
  EXPECT_FALSE(std::filesystem::exists(dir.file("short.ppm")));
  // Nothing but the files themselves is left in the folder.
  size_t files = 0;
  for (const auto& entry : std::filesystem::directory_iterator(dir.path())) {
    (void)entry;
    ++files;
  }
  EXPECT_EQ(files, 2u);
}

TEST(LiveFiles, CaptureTextAndLine) {
  CaptureFacts facts;
  facts.guest_frame = 31;
  facts.presented = 30;
  facts.renders = 29;
  facts.backgrounds = 1;
  facts.written_back = 0;
  facts.decoded = 4;
  facts.failed = 0;
  facts.overwritten = 2;
  facts.display = "640x480 RGB565 at 0x200000, stride +0";
  facts.from_render = true;
  facts.words = 123;
  EXPECT_EQ(capture_text(facts),
            "guest frame 31, presented frame 30\nrenders 29, backgrounds 1, written back 0\n"
            "textures: 4 decoded, 0 failed, 2 overwritten\ndisplay: 640x480 RGB565 at 0x200000, stride +0\n"
            "source: the renderer\nparameter words: 123\n");
  facts.from_render = false;
  EXPECT_NE(capture_text(facts).find("source: video memory\n"), std::string::npos);
  EXPECT_EQ(capture_line("capture-000", {"ppm", "ta", "vram", "vram.regs", "txt"}, 31),
            "captured capture-000.{ppm,ta,vram,vram.regs,txt} at guest frame 31\n");
  EXPECT_EQ(capture_line("capture-001", {"ppm", "vram", "vram.regs", "txt"}, 5),
            "captured capture-001.{ppm,vram,vram.regs,txt} at guest frame 5\n");
  EXPECT_EQ(capture_line("capture-002", {"txt"}, 5), "captured capture-002.txt at guest frame 5\n");
}

TEST(LiveFiles, BindingsFile) {
  test::TempDir dir("live_bindings");
  const std::string path = dir.file("bindings.txt");
  char out_buf[4096] = {}, err_buf[4096] = {};
  FILE* out = fmemopen(out_buf, sizeof out_buf, "w");
  FILE* err = fmemopen(err_buf, sizeof err_buf, "w");
  // Missing file or no path: the defaults, silently.
  EXPECT_EQ(read_bindings_file(path, out, err).to_text(), render::Bindings::defaults().to_text());
  EXPECT_EQ(read_bindings_file("", out, err).to_text(), render::Bindings::defaults().to_text());
  std::fflush(out);
  EXPECT_STREQ(out_buf, "");
  // Saved, then read back as saved.
  render::Bindings changed = render::Bindings::defaults();
  changed.deadzone = 35;
  changed.trigger_ramp = false;
  ASSERT_TRUE(write_bindings_file(path, changed));
  EXPECT_EQ(read_bindings_file(path, out, err).to_text(), changed.to_text());
  std::fflush(out);
  EXPECT_EQ(std::string(out_buf), "bindings: " + path + "\n");
  // A save that cannot be made leaves the old file whole.
  EXPECT_FALSE(write_bindings_file(path + "/under-a-file.txt", render::Bindings::defaults()));
  EXPECT_EQ(slurp(path), changed.to_text());
  // A file with a bad line: the parser's bindings, the error after the path.
  {
    std::ofstream bad(dir.file("bad.txt"));
    bad << "this is not a binding line\n";
  }
  read_bindings_file(dir.file("bad.txt"), out, err);
  std::fflush(err);
  EXPECT_EQ(std::string(err_buf).rfind(dir.file("bad.txt") + ":\n", 0), 0u) << err_buf;
  // Present but unreadable (a folder; a path under a regular file; a device that never
  // ends; a pipe, which must not block; a file past the bound): the defaults, said in
  // one line, never "bindings: PATH" as if it had been read, and marked unread.
  { std::ofstream(dir.file("huge.txt")) << std::string(kMaxBindingsBytes + 1, '#'); }
  ASSERT_EQ(::mkfifo(dir.file("pipe.txt").c_str(), 0600), 0);
  const std::pair<std::string, std::string> refused[] = {
      {dir.path().string(), "a folder, not a file"},
      {path + "/bindings.txt", "Not a directory"},
      {"/dev/zero", "not a regular file"},
      {dir.file("pipe.txt"), "not a regular file"},
      {dir.file("huge.txt"), "larger than 1 MiB"},
  };
  for (const auto& [unreadable, reason] : refused) {
    std::memset(out_buf, 0, sizeof out_buf);
    std::memset(err_buf, 0, sizeof err_buf);
    std::rewind(out);
    std::rewind(err);
    bool unread = false;
    EXPECT_EQ(read_bindings_file(unreadable, out, err, &unread).to_text(), render::Bindings::defaults().to_text());
    std::fflush(out);
    std::fflush(err);
    EXPECT_STREQ(out_buf, "") << unreadable;
    EXPECT_EQ(std::string(err_buf), "cannot read the bindings from " + unreadable + ": " + reason + "\n");
    EXPECT_TRUE(unread) << unreadable;
  }
  bool unread = true;
  read_bindings_file(path, out, err, &unread);
  EXPECT_FALSE(unread);
  read_bindings_file(dir.file("missing.txt"), out, err, &unread);
  EXPECT_FALSE(unread);
  std::fclose(out);
  std::fclose(err);
}

// A leading byte-order mark is skipped; raw control bytes of bad lines never
// reach the terminal.
TEST(LiveFiles, BindingsFileMarkAndRawBytes) {
  test::TempDir dir("live_bindings");
  const std::string path = dir.file("bindings.txt");
  { std::ofstream(path, std::ios::binary) << "\xEF\xBB\xBF[keyboard]\na = key:J\nx = \x1b[31mred\r\nb\x7f\xff = key:Q\n"; }
  char out_buf[4096] = {}, err_buf[4096] = {};
  FILE* out = fmemopen(out_buf, sizeof out_buf, "w");
  FILE* err = fmemopen(err_buf, sizeof err_buf, "w");
  const render::Bindings b = read_bindings_file(path, out, err);
  std::fclose(out);
  std::fclose(err);
  EXPECT_EQ(b.keyboard.primary[0], (render::Binding{render::Binding::Kind::key, "J", 1}));
  EXPECT_EQ(std::string(err_buf), path + ":\nline 3: cannot read binding \\x1b[31mred\nline 4: unknown control b\\x7f\\xff\n");
  EXPECT_EQ(render::shown_bytes("a\tb\x1f \x7e\x80"), "a\\x09b\\x1f ~\\x80");
}

// Changed bindings are saved when the menu closes, except over a file that is
// there but could not be read: that file stays as the player left it.
TEST(LiveFiles, ChangedBindingsNeverOverwriteAnUnreadFile) {
  test::TempDir dir("live_bindings");
  render::Bindings changed = render::Bindings::defaults();
  changed.keyboard.primary[0] = render::Binding{render::Binding::Kind::key, "Z", 1};
  const auto close = [&](const std::string& path, bool unread, std::string& said) {
    char out_buf[1024] = {}, err_buf[1024] = {};
    FILE* out = fmemopen(out_buf, sizeof out_buf, "w");
    FILE* err = fmemopen(err_buf, sizeof err_buf, "w");
    const bool saved = keep_changed_bindings(path, unread, changed, out, err);
    std::fclose(out);
    std::fclose(err);
    said = std::string(out_buf) + err_buf;
    return saved;
  };
  std::string said;
  // Past the bound, as root would see it; a pipe.
  const std::string huge = dir.file("huge.txt");
  const std::string player = std::string(kMaxBindingsBytes, '#') + "\n[keyboard]\na = key:J\n";
  { std::ofstream(huge) << player; }
  bool unread = false;
  FILE* null = std::fopen("/dev/null", "w");
  read_bindings_file(huge, null, null, &unread);
  EXPECT_FALSE(close(huge, unread, said));
  EXPECT_EQ(said, "bindings changed for this run only: " + huge + " could not be read, so it is not written over\n");
  EXPECT_EQ(slurp(huge), player);

  // No read permission, as an ordinary user (the tests run as root, who may read it).
  const std::string locked = dir.file("locked.txt");
  { std::ofstream(locked) << "[keyboard]\na = key:J\n"; }
  ::chmod(locked.c_str(), 0200);
  ::chmod(dir.path().c_str(), 0777);
  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    if (::getuid() == 0 && (::setgid(65534) != 0 || ::setuid(65534) != 0)) _exit(3);
    ::chmod(locked.c_str(), 0222);  // as its owner, when not root
    bool child_unread = false;
    read_bindings_file(locked, null, null, &child_unread);
    _exit(!child_unread ? 4 : keep_changed_bindings(locked, child_unread, changed, null, null) ? 5 : 0);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  ::chmod(locked.c_str(), 0600);
  EXPECT_EQ(slurp(locked), "[keyboard]\na = key:J\n");

  // A file that was read is saved; no file at all keeps the change for the run.
  const std::string plain = dir.file("bindings.txt");
  read_bindings_file(plain, null, null, &unread);
  EXPECT_TRUE(close(plain, unread, said));
  EXPECT_EQ(said, "bindings saved to " + plain + "\n");
  EXPECT_EQ(slurp(plain), changed.to_text());
  EXPECT_FALSE(close("", false, said));
  EXPECT_EQ(said, "bindings changed for this run only: no file to save them in\n");

  // A file the player made read-only (no write bit: read-only for root too) is
  // read, but never replaced; the line says why.
  const std::string kept = dir.file("kept.txt");
  { std::ofstream(kept) << "[keyboard]\na = key:J\n"; }
  ::chmod(kept.c_str(), 0444);
  read_bindings_file(kept, null, null, &unread);
  EXPECT_FALSE(unread);
  EXPECT_FALSE(close(kept, unread, said));
  EXPECT_EQ(said, "cannot write the bindings to " + kept + ": " + kept + " is read-only\n");
  EXPECT_EQ(slurp(kept), "[keyboard]\na = key:J\n");
  std::fclose(null);
}

}  // namespace
}  // namespace velt::host

namespace velt::host {
namespace {

// Options only a window acts on say so in a headless run, once each, when typed.
TEST(LiveOptions, WindowOnlyOptionsSayTheyHaveNoEffectHeadless) {
  const auto note = [](std::vector<std::string> words, const std::vector<std::string>& typed) {
    words.insert(words.begin(), "quorrel2");
    std::vector<char*> argv;
    for (std::string& w : words) argv.push_back(w.data());
    Options options;
    int code = 0;
    FILE* quiet = fopen("/dev/null", "w");
    EXPECT_TRUE(parse_args(static_cast<int>(argv.size()), argv.data(), options, code, quiet, quiet));
    std::fclose(quiet);
    char buffer[2048] = {};
    FILE* out = fmemopen(buffer, sizeof buffer, "w");
    note_window_only_options(options, typed, out);
    std::fclose(out);
    return std::string(buffer);
  };
  EXPECT_EQ(note({"--config", "g.toml", "--scale", "2", "--fps", "--max-frames", "3"}, {"--scale", "--fps"}),
            "--fps: no effect without --window\n--scale: no effect without --window\n");
  // Added by an extension, not typed: nothing.
  EXPECT_EQ(note({"--config", "g.toml", "--scale", "2"}, {}), "");
  // With a window they act.
  EXPECT_EQ(note({"--config", "g.toml", "--window", "--scale", "2"}, {"--scale"}), "");
}

}  // namespace
}  // namespace velt::host
