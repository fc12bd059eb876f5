// The window on a real X server (the tests run under xvfb-run): lavapipe under
// validation, pictures compared with X grabs (ImageMagick's import), keys through
// xdotool and through SDL's queue, the threaded pump, and the DXGI request.
#include "runtime/render/vk/present.h"
#include "runtime/render/vk/window.h"
#include "support/temp_dir.h"
#include "support/vk_fixture.h"

#include <SDL.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

namespace {

using velt::render::PadControl;
using velt::render::vk::Control;
using velt::render::vk::Presenter;
using velt::render::vk::Window;

// 32 x 32 blocks of distinct colours.
uint32_t block_colour(uint32_t bx, uint32_t by) {
  // Red sits in the low byte, the order in which expect_letterboxed packs a grabbed pixel. Block
  // (1, 0) gives red 33, green 40 and blue 67, so 0xFF432821.
  const uint32_t r = (bx * 13 + 20) & 255, g = (by * 17 + 40) & 255, b = ((bx + by) * 7 + 60) & 255;
  return r | (g << 8) | (b << 16) | 0xFF000000u;
}

// Both sizes are in pixels. A 640 x 480 picture holds 20 x 15 blocks, and a 64 x 64 one holds 2 x
// 2.
std::vector<uint32_t> block_picture(uint32_t w, uint32_t h) {
  std::vector<uint32_t> px(size_t{w} * h);
  for (uint32_t y = 0; y < h; ++y)
    for (uint32_t x = 0; x < w; ++x) px[size_t{y} * w + x] = block_colour(x / 32, y / 32);
  return px;
}

// Returns what the command writes to stdout. Its stderr is not captured unless the command
// redirects it, as grab does with 2>&1.
std::string shell(const std::string& command) {
  std::string out;
  if (FILE* p = popen(command.c_str(), "r")) {
    char buf[256];
    while (size_t n = fread(buf, 1, sizeof buf, p)) out.append(buf, n);
    // pclose gives the wait status, so a non-zero exit and a death by signal both put "FAILED" at
    // the front. Callers look for that word at position 0 and still get the command's text after
    // it.
    if (pclose(p) != 0) out = "FAILED: " + out;
  }
  return out;
}

// Fixture that owns one window and one presenter. Tests call create first; the presenter is built
// by the first present, because it needs the window's device and render pass.
class WindowTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string why;
    ASSERT_TRUE(velt::test::use_lavapipe(&why)) << why;
    ASSERT_NE(std::getenv("DISPLAY"), nullptr) << "run under xvfb-run";
    ::setenv("XDG_DATA_HOME", data.path().c_str(), 1);
    // Lets joystick events through while the window lacks focus.
    SDL_SetHint(SDL_HINT_JOYSTICK_ALLOW_BACKGROUND_EVENTS, "1");
  }
  void TearDown() override {
    // The presenter was built on w.context, so it has to go while that device still exists.
    presenter.destroy();
    // Read before w.destroy so that an error raised by the test, or by destroying the presenter,
    // is told apart from one raised by tearing down the window.
    const uint32_t during = w.context.validation_errors.load();
    w.destroy();
    EXPECT_EQ(during, 0u) << "Vulkan validation errors during the test";
    EXPECT_EQ(w.context.validation_errors.load(), 0u) << "Vulkan validation errors while destroying";
    SDL_Quit();  // as the program does when it ends
  }
  // Records w.error as a non-fatal failure and returns false, so callers wrap it in ASSERT_TRUE to
  // end the test there.
  bool create(int width, int height) {
    if (!w.create("window test", width, height, true)) {
      ADD_FAILURE() << w.error;
      return false;
    }
    return true;
  }
  // On X11 the native handle is the numeric window id, the form that xdotool and import take on
  // their command lines.
  unsigned long x_id() { return reinterpret_cast<uintptr_t>(velt::sdl::native_window_handle(w.window)); }
  // Polls until `done` holds (at most about five seconds).
  template <typename F>
  bool poll_until(F done) {
    // 500 rounds of 10 ms. Time spent inside `done` comes on top, for instance when it runs a
    // shell command. Polling comes first, so an event that is already queued counts in the first
    // round.
    for (int i = 0; i < 500; ++i) {
      w.poll();
      if (done()) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
  }
  // One frame: the picture through the presenter, the rest cleared to black.
  bool present(const std::vector<uint32_t>& px, uint32_t pw, uint32_t ph) {
    // A stale swapchain makes begin_frame or end_frame fail, for instance after a resize. The
    // swapchain is then rebuilt and the whole frame recorded again. Success needs the draw and the
    // presentation to work in the same attempt.
    for (int attempt = 0; attempt < 5; ++attempt) {
      uint32_t index = 0;
      VkCommandBuffer cmd = VK_NULL_HANDLE;
      if (!w.begin_frame(index, cmd)) {
        w.recreate_swapchain();
        continue;
      }
      // Runs once per test: later calls find ctx set and keep the presenter, even after the
      // swapchain was recreated.
      if (!presenter.ctx && !presenter.create(w.context, w.render_pass)) {
        ADD_FAILURE() << presenter.error;
        return false;
      }
      // Recorded ahead of vkCmdBeginRenderPass, since Vulkan does not allow copy commands inside a
      // render pass.
      presenter.upload(cmd, px.data(), pw, ph, {}, w.frame);
      // One value per attachment, in attachment order: colour first, then depth. The black here is
      // what expect_letterboxed demands in the bars.
      VkClearValue clear[2]{};
      clear[0].color = {{0.0f, 0.0f, 0.0f, 1.0f}};
      clear[1].depthStencil = {1.0f, 0};
      VkRenderPassBeginInfo begin{};
      begin.sType = VK_STRUCTURE_TYPE_RENDER_PASS_BEGIN_INFO;
      begin.renderPass = w.render_pass;
      begin.framebuffer = w.framebuffers[index];
      begin.renderArea.extent = w.extent;
      begin.clearValueCount = 2;
      begin.pClearValues = clear;
      vkCmdBeginRenderPass(cmd, &begin, VK_SUBPASS_CONTENTS_INLINE);
      VkViewport viewport{0, 0, static_cast<float>(w.extent.width), static_cast<float>(w.extent.height), 0, 1};
      VkRect2D scissor{{0, 0}, w.extent};
      vkCmdSetViewport(cmd, 0, 1, &viewport);
      vkCmdSetScissor(cmd, 0, 1, &scissor);
      const bool drawn = presenter.draw(cmd, w.extent);
      vkCmdEndRenderPass(cmd);
      // Called even when nothing was drawn, because begin_frame has already opened the frame.
      const bool shown = w.end_frame(index);
      if (!shown) w.recreate_swapchain();
      if (drawn && shown) return true;
    }
    return false;
  }
  // The window's pixels as the X server has them, rows of red, green, blue.
  std::vector<uint8_t> grab() {
    // Each call overwrites the same file. The rgb: format has no header, just three bytes per
    // pixel, so the result compares directly with what read_pixels fills in. If the file is
    // missing the vector is empty and the caller's comparison fails.
    const std::string file = data.file("grab.rgb");
    const std::string out = shell("import -window " + std::to_string(x_id()) + " -depth 8 rgb:" + file + " 2>&1");
    EXPECT_EQ(out.rfind("FAILED", 0), std::string::npos) << out;
    std::ifstream in(file, std::ios::binary);
    return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), {});
  }
  // Checks a read-back against the block picture of `pw` x `ph` shown in the columns
  // [left, left + shown_w) with black bars elsewhere; pixels whose nearest texel lies
  // within a fraction of a texel of a block edge are left out.
  void expect_letterboxed(const std::vector<uint8_t>& rgb, uint32_t width, uint32_t height, uint32_t left,
                          uint32_t shown_w, uint32_t pw, uint32_t ph) {
    // A wrong size would make the indexing below run past the end. The assertion leaves only this
    // helper; the calling test goes on.
    ASSERT_EQ(rgb.size(), size_t{width} * height * 3);
    size_t bad = 0, checked = 0;
    for (uint32_t y = 0; y < height; ++y) {
      for (uint32_t x = 0; x < width; ++x) {
        const uint8_t* p = &rgb[(size_t{y} * width + x) * 3];
        uint32_t want;
        // With left 160 and shown_w 960 in a 1280 wide window, columns 0 to 159 and 1120 to 1279
        // must be black.
        if (x < left || x >= left + shown_w) {
          want = 0xFF000000u;
        } else {
          // Maps the pixel's centre back into the picture. With 640 texels over 960 columns and
          // left 160, x = 170 gives 10.5 * 640 / 960 = 7.0, inside block column 0.
          const double sx = (x - left + 0.5) * pw / shown_w, sy = (y + 0.5) * ph / height;
          const double fx = std::fmod(sx, 32.0), fy = std::fmod(sy, 32.0);
          // At that scale and left 0, x = 47 lands on 31.67 and x = 48 on 32.33, so both are
          // skipped, while x = 46 (31.0) and x = 49 (33.0) are compared. This keeps rounding at an
          // edge from counting as a wrong colour.
          if (fx < 0.75 || fx > 31.25 || fy < 0.75 || fy > 31.25) continue;
          want = block_colour(static_cast<uint32_t>(sx) / 32, static_cast<uint32_t>(sy) / 32);
        }
        ++checked;
        const uint32_t got = p[0] | (p[1] << 8) | (p[2] << 16) | 0xFF000000u;
        // The counter moves only on a mismatch: the first five are printed in full and the rest
        // are just counted for the total below.
        if (got != want && bad++ < 5)
          ADD_FAILURE() << "pixel (" << x << ", " << y << "): got " << std::hex << got << ", want " << want;
      }
    }
    EXPECT_EQ(bad, 0u) << "of " << checked;
  }

  // Members are destroyed in reverse order, so the folder outlives the window and the presenter.
  velt::test::TempDir data{"window"};
  Window w;
  Presenter presenter;
};

TEST_F(WindowTest, PresentsAPictureAndLetterboxesItAfterAResize) {
  ASSERT_TRUE(create(960, 720));
  EXPECT_EQ(w.present_path(), "Vulkan swapchain");
  EXPECT_EQ(w.refresh_rate(), 0.0f);  // Xvfb reports no rate
  // Has to be set before the frames that read_pixels is to return.
  w.keep_presented = true;
  const std::vector<uint32_t> picture = block_picture(640, 480);
  std::vector<uint8_t> rgb;
  uint32_t width = 0, height = 0;
  EXPECT_FALSE(w.read_pixels(rgb, width, height));  // nothing kept yet
  ASSERT_TRUE(present(picture, 640, 480));
  ASSERT_TRUE(present(picture, 640, 480));
  // The GPU must have finished the frame before its kept copy is read and the X window is grabbed.
  w.context.wait_idle();
  ASSERT_TRUE(w.read_pixels(rgb, width, height));
  ASSERT_EQ(width, 960u);
  ASSERT_EQ(height, 720u);
  // 960 x 720 and 640 x 480 are both 4:3, so the picture fills the window at a scale of 1.5 and
  // there are no bars.
  expect_letterboxed(rgb, width, height, 0, 960, 640, 480);
  EXPECT_EQ(grab(), rgb) << "the X server shows another picture than the kept copy";

  shell("xdotool windowsize " + std::to_string(x_id()) + " 1280 720");
  // The resize reaches the window as an event some time after xdotool returns, so the test polls
  // until the new size shows.
  ASSERT_TRUE(poll_until([&] {
    int pw = 0, ph = 0;
    w.pixel_size(pw, ph);
    return pw == 1280 && ph == 720;
  }));
  ASSERT_TRUE(present(picture, 640, 480));
  ASSERT_TRUE(present(picture, 640, 480));
  EXPECT_EQ(w.extent.width, 1280u);
  w.context.wait_idle();
  ASSERT_TRUE(w.read_pixels(rgb, width, height));
  ASSERT_EQ(width, 1280u);
  ASSERT_EQ(height, 720u);
  // At 720 rows a 4:3 picture is 960 columns wide. The remaining 320 columns split into 160 on
  // each side.
  expect_letterboxed(rgb, width, height, 160, 960, 640, 480);
  EXPECT_EQ(grab(), rgb) << "the X server shows another picture than the kept copy";

  // With keeping off, two further frames must be enough for the older copy to be gone.
  w.keep_presented = false;
  ASSERT_TRUE(present(picture, 640, 480));
  ASSERT_TRUE(present(picture, 640, 480));
  EXPECT_FALSE(w.read_pixels(rgb, width, height)) << "a copy survived its slot's reuse";
}

TEST_F(WindowTest, XdotoolKeysReachTheControlsAndThePad) {
  ASSERT_TRUE(create(320, 240));
  const std::string id = std::to_string(x_id());
  // Focusing can fail while the window is not yet ready on the server, so the command is repeated
  // until it exits with zero. Without focus the keys below would go elsewhere.
  ASSERT_TRUE(poll_until([&] { return shell("xdotool windowfocus --sync " + id).rfind("FAILED", 0) != 0; }));
  shell("xdotool keydown z");
  // Key press and release travel through the X server, so each state is awaited. The pad is
  // checked right after, from the same polled state.
  ASSERT_TRUE(poll_until([&] { return w.held(Control::a); }));
  EXPECT_TRUE(w.pad_held(PadControl::a));
  shell("xdotool keyup z");
  ASSERT_TRUE(poll_until([&] { return !w.held(Control::a); }));
  EXPECT_FALSE(w.pad_held(PadControl::a));

  shell("xdotool key alt+Return");
  ASSERT_TRUE(poll_until([&] { return w.fullscreen; }));
  // SDL_WINDOW_FULLSCREEN_DESKTOP contains the plain fullscreen bit, so a non-zero result means
  // either kind of fullscreen.
  EXPECT_NE(SDL_GetWindowFlags(w.window) & SDL_WINDOW_FULLSCREEN_DESKTOP, 0u);

  shell("xdotool key Escape");
  EXPECT_TRUE(poll_until([&] { return !w.open; }));
}

// Puts Alt+Return straight on SDL's queue, bypassing the X server, so that the test decides which
// presses carry the auto-repeat flag.
void push_return(bool repeat) {
  SDL_Event e{};
  e.type = SDL_KEYDOWN;
  e.key.state = SDL_PRESSED;
  e.key.repeat = repeat;
  e.key.keysym.scancode = SDL_SCANCODE_RETURN;
  e.key.keysym.sym = SDLK_RETURN;
  e.key.keysym.mod = KMOD_LALT;
  SDL_PushEvent(&e);
}

TEST_F(WindowTest, AltReturnHeldDownTogglesOnce) {
  ASSERT_TRUE(create(320, 240));
  push_return(false);
  push_return(true);
  push_return(true);
  w.poll();
  EXPECT_TRUE(w.fullscreen);
  EXPECT_NE(SDL_GetWindowFlags(w.window) & SDL_WINDOW_FULLSCREEN_DESKTOP, 0u);
  // A fresh press, not marked as a repeat, toggles again even though no key-up came between.
  push_return(false);
  w.poll();
  EXPECT_FALSE(w.fullscreen);
}

TEST_F(WindowTest, ThreadedPollTakesThePumpedEventsAndPostsFullscreen) {
  ASSERT_TRUE(create(320, 240));
  w.keep_presented = true;
  for (int i = 0; i < 3; ++i) {  // the events of the window's creation
    w.poll();
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  // Switched on only after the creation events were polled away, so the queue checked below starts
  // empty, and before the second thread exists.
  w.threaded = true;
  {
    // Nothing pending: the queue stays as it was.
    w.pump_events(1);
    // The queue is shared between threads and read under its mutex. The enclosing block releases
    // the lock before pumping resumes.
    std::lock_guard<std::mutex> lock(w.events->mutex);
    EXPECT_TRUE(w.events->events.empty());
  }
  // Only this flag is read while both threads run, so it is atomic. The three plain bools are read
  // after the join.
  std::atomic<bool> done{false};
  bool immediate = false, presented = false, closed = false;
  // The game thread renders and polls while the main thread keeps pumping SDL. Its fullscreen
  // request is carried out by the main thread.
  std::thread game([&] {
    w.set_fullscreen(true);
    immediate = w.fullscreen;
    const std::vector<uint32_t> picture = block_picture(64, 64);
    presented = present(picture, 64, 64);
    SDL_Event close{};
    close.type = SDL_WINDOWEVENT;
    close.window.event = SDL_WINDOWEVENT_CLOSE;
    SDL_PushEvent(&close);
    // Bounded to about five seconds, so `done` gets set and the main loop ends even if the close
    // request never arrives.
    for (int i = 0; i < 500 && !closed; ++i) {
      closed = !w.poll();
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    done = true;
  });
  while (!done) w.pump_events(5);
  game.join();
  w.threaded = false;
  EXPECT_TRUE(immediate) << "fullscreen is recorded before the main thread switches";
  EXPECT_TRUE(presented);
  EXPECT_TRUE(closed);
  EXPECT_NE(SDL_GetWindowFlags(w.window) & SDL_WINDOW_FULLSCREEN_DESKTOP, 0u);

  // Joined: poll reads SDL itself and still sees a close request.
  w.open = true;
  // The earlier close request had left the window marked closed, hence the reset just above.
  SDL_Event close{};
  close.type = SDL_WINDOWEVENT;
  close.window.event = SDL_WINDOWEVENT_CLOSE;
  SDL_PushEvent(&close);
  EXPECT_FALSE(w.poll());
}

TEST_F(WindowTest, PresentModes) {
  ASSERT_TRUE(create(160, 120));
  testing::internal::CaptureStderr();
  // The settings 0, 1 and 2 select FIFO, mailbox and immediate. The empty stderr below shows that
  // no choice printed a message.
  w.present_mode = 0;
  EXPECT_EQ(w.choose_present_mode(), VK_PRESENT_MODE_FIFO_KHR);
  w.present_mode = 1;
  EXPECT_EQ(w.choose_present_mode(), VK_PRESENT_MODE_MAILBOX_KHR);
  w.present_mode = 2;
  EXPECT_EQ(w.choose_present_mode(), VK_PRESENT_MODE_IMMEDIATE_KHR);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
  // present_mode is still 2 when the swapchain is rebuilt and a frame goes through it.
  EXPECT_TRUE(w.recreate_swapchain());
  EXPECT_TRUE(present(block_picture(32, 32), 32, 32));
}

TEST_F(WindowTest, DxgiRequestFallsBackToTheVulkanSwapchain) {
  w.present_api = 2;
  testing::internal::CaptureStderr();
  // The result is held back so that the stderr capture ends before an assertion can leave the
  // test.
  const bool ok = create(320, 240);
  const std::string err = testing::internal::GetCapturedStderr();
  ASSERT_TRUE(ok);
  EXPECT_NE(err.find("window: not presenting through DXGI: the Vulkan device lacks VK_KHR_external_memory_win32 / "
                     "VK_KHR_win32_keyed_mutex\n"),
            std::string::npos)
      << err;
  EXPECT_EQ(w.dxgi, nullptr);
  EXPECT_EQ(w.present_path(), "Vulkan swapchain");
  EXPECT_NE(w.swapchain, VK_NULL_HANDLE);
}

}  // namespace
