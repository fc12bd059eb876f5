// The live window of a windowed run (--window): the window with its Vulkan
// context and swap chain, the renderer and its offscreen targets, the
// presenters, the display-list parser with its frames, the in-window menu, the
// bindings file and the pacing statistics. Used only by the program's entry:
// it renders each display list the guest starts, presents a picture at every
// guest vertical blank, paces the guest, feeds the pads to the controllers and
// writes screenshots and captures. Everything after `start` runs on the thread
// that runs the guest.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "host/extension.h"
#include "host/live_rules.h"
#include "host/maple_setup.h"
#include "host/options.h"
#include "host/pacing.h"
#include "runtime/core/dc_memory.h"
#include "runtime/core/system.h"
#include "runtime/render/input_menu.h"
#include "runtime/render/vk/present.h"
#include "runtime/render/vk/window.h"
#include "runtime/pvr/core.h"
#include "runtime/render/display_list.h"
#include "runtime/render/framebuffer.h"
#include "runtime/render/interpolate.h"
#include "runtime/render/vk/offscreen.h"
#include "runtime/render/vk/renderer.h"

namespace velt::host {

// Renders through the live window's hook and their host nanoseconds.
extern uint64_t g_renders;
extern uint64_t g_render_ns;

class Live {
 public:
  Live(mem::DcMemory& memory, const pvr::Core& core);
  ~Live();
  Live(const Live&) = delete;
  Live& operator=(const Live&) = delete;

  bool start(uint32_t scale, bool validation, const std::string& title, float aspect, bool fullscreen);
  void render(const std::vector<uint32_t>& words);
  bool present(uint64_t frame, uint64_t cycles);
  void screenshot();
  void capture();
  // False when the file is there but could not be read (said in one line).
  bool load_bindings();
  bool save_bindings();
  void close_menu();
  // Overlay extensions see window events while the menu is closed.
  bool filter_event(const void* event);

  // The end-of-run lines of the window (counters, interpolation, pacing,
  // display sync, texture figures, the last decoded framebuffer).
  void report(FILE* out) const;

  Pacing pacing;
  render::vk::Window window;
  render::vk::Renderer renderer;
  render::vk::Offscreen offscreen;
  bool interpolate = false;
  bool throttled = true;
  bool have_previous = false;
  bool blend_ready = false;
  uint32_t scale = 1;
  float aspect = 0;
  float wanted_aspect = 0;
  uint32_t wanted_scale = 0;
  bool target_rebuilt = false;
  bool interpolate_auto = false;
  render::vk::Offscreen blend_target;
  render::Frame previous_frame;
  render::Frame blended_frame;
  std::vector<render::StripPair> strip_pairs;
  render::BlendOptions blend_options;
  uint64_t blended_drawn = 0;
  uint64_t blended_presented = 0;
  uint64_t camera_cuts = 0;
  uint64_t strips_not_blended = 0, edge_vertices_welded = 0, vertices_total = 0, vertices_paired = 0;
  double blend_ms = 0;
  uint64_t textures_invalidated = 0;
  std::optional<LiveTime> last_present;
  render::vk::Presenter presenter;
  render::vk::Presenter overlay_presenter;
  uint32_t overlay_width = 0, overlay_height = 0;
  bool overlay_dirty = true;
  render::DisplayList display_list;
  render::vk::FrameGeometry geometry;
  render::FramebufferInfo shown;
  std::vector<uint32_t> guest_pixels;
  std::string error;
  uint64_t renders = 0;
  uint64_t written_back = 0;
  uint64_t presented = 0;
  uint64_t palette_changes = 0;
  uint64_t guest_frames_shown = 0;
  uint64_t backgrounds = 0;
  uint32_t last_write_address = 0;
  bool fb_dirty = false;
  uint32_t watched_address = 0;
  std::vector<uint8_t> dirty_pages;
  uint32_t span_bytes = 0;
  uint64_t guest_frame = 0;
  std::vector<uint32_t> last_words;
  uint32_t screenshot_count = 0, capture_count = 0;
  bool show_fps = false;
  bool polled = false;
  bool window_open = true;
  bool sync_display = false;
  double guest_period = 0;
  uint64_t last_vblank_cycles = 0;
  double display_hz = 0;
  double clock_factor = 1.0;
  uint64_t at_display_rate = 0, at_guest_rate = 0;
  std::vector<float> work_ms;
  int64_t sync_margin = 3000000;  // ns
  int64_t sync_pad = 1000000;     // ns
  std::optional<LiveTime> aim;
  uint64_t phase_locked = 0, late_presents = 0, re_aimed = 0;
  std::vector<float> late_ms;
  render::InputMenu input_menu;
  std::vector<Extension*> overlay_extensions;
  std::vector<uint32_t> composed;
  std::string bindings_path;
  bool bindings_changed = false;
  bool bindings_unread = false;  // the file is there but was not read: never written over
  bool wait_quit_release = false;
  std::set<uint64_t> screenshot_frames;
  uint64_t capture_frame = 0;
  std::optional<LiveTime> fps_time;
  uint64_t fps_presented = 0;
  double fps_guest_seconds = 0;
  double fps = 0, speed = 0;
  bool writeback = false;
  bool shot_presented = false;
  bool have_picture = false;
  bool render_shown = false;
  bool render_error_reported = false;
  mem::DcMemory& memory;
  const pvr::Core& core;
  std::vector<uint32_t> write_addresses;
  // The size `guest_pixels` was decoded at (what is shown and shot with it).
  uint32_t guest_width = 0, guest_height = 0;

 private:
  void rebuild_target();
  void find_cpu_drawing(const render::FramebufferInfo& info, uint64_t frame);
  bool decode_guest(const render::FramebufferInfo& info, bool composite);
  void menu_keys();
  void draw_overlay_text(uint32_t* pixels, uint32_t width, uint32_t height);
  // The picture on screen: the last render when it is shown, else the decoded
  // guest framebuffer; null (sizes untouched) when there is neither.
  const uint32_t* shown_pixels(uint32_t& width, uint32_t& height);
  // The picture screenshots and captures write; false (and no file) without one.
  bool write_picture(const std::string& path);
};

// The runner's record of what the windowed run's hooks reach.
struct LiveWiring {
  System* system = nullptr;
  std::unique_ptr<Live>* live = nullptr;
  const std::vector<Press>* presses = nullptr;
  MaplePorts* ports = nullptr;          // the controllers of ports A-D
  maple::Bus* bus = nullptr;
  PadRumble* rumble = nullptr;          // the function the vibration packs forward to
  const bool* unthrottled = nullptr;
  std::array<bool, 4> card_ports{};     // ports given a memory card at start
};

// Live's options from the command line and the environment (before start).
void configure_live(Live& live, const Options& options);

// The render hook: the hook before it (the display-list dump writer), then
// the window's render, counted in g_renders and g_render_ns.
std::function<void(const std::vector<uint32_t>&)> make_live_render_hook(
    std::function<void(const std::vector<uint32_t>&)> previous, std::unique_ptr<Live>* live);

// The vertical-blank hook of a windowed run around the runner's own.
std::function<void()> make_live_vblank_hook(std::function<void()> previous, const LiveWiring& wiring);

// The window's host controls (quit to reload_bindings) bound to the window and
// to the runner's volume and soft-clip setting.
void fill_live_host_controls(std::unique_ptr<Live>* live, int* volume, bool* soft_clip);

// What follows the window's start: texture pack and dump, bindings, rumble, overlay
// extensions with the event filter, host controls, the menu's rows and the
// rumble function of the vibration packs.
bool set_up_live(Live& live, std::unique_ptr<Live>* holder, Options& options, PadRumble& rumble);

}  // namespace velt::host
