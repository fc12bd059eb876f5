// The host window of a windowed run: one SDL window with its Vulkan surface and
// context, the swap chain (or the DXGI presenter's shared images) with the render
// targets and the two-slot frame cycle, the event queue that carries SDL events from
// the main thread to the game thread, and the keyboard and gamepad state that the
// guest's controllers and the host controls are fed from.
#pragma once

#include "runtime/render/vk/context.h"
#include "runtime/render/vk/dxgi_present.h"
#include "runtime/render/vk/resources.h"
#include "runtime/sdl/sdl_video.h"
#include "runtime/render/input.h"

#include <vulkan/vulkan.h>

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace velt::render::vk {

// The host controls: fixed keys and gamepad buttons for hot keys and the menu.
enum class Control : int32_t {
  up = 0,
  down,
  left,
  right,
  a,
  b,
  x,
  y,
  start,
  l,
  r,
  screenshot,
  capture,
  fps,
  menu,
  quit,
};
inline constexpr int kControlCount = 16;

// SDL scancode and gamepad button of each control (-1: none).
inline constexpr std::array<int32_t, kControlCount> kScancodes = {82, 81, 80, 79, 29, 27, 4, 22,
                                                                  40, 20, 26, 69, 68, 67, 58, 41};
inline constexpr std::array<int32_t, kControlCount> kNavButtons = {11, 12, 13, 14, 0, 1, -1, -1,
                                                                   6,  -1, -1, -1, -1, -1, 4, 1};

// A resolved binding: kind as `Binding::Kind`, SDL's scancode, button or axis number,
// +1 or -1 for the negative half of an axis.
struct InputRef {
  int32_t kind = 0;
  int32_t code = 0;
  int32_t direction = 1;
};

inline constexpr int kPads = 4;
inline constexpr int kKeyStates = 512;

struct Window {
  // Mutex-guarded SDL events from the main thread's pump to the game thread's poll.
  struct EventQueue {
    std::mutex mutex;
    std::vector<sdl::Event> events;
  };

  std::function<bool(const sdl::Event*)> event_filter;
  float rumble_scale = 1.0f;
  sdl::Window* window = nullptr;
  Context context;

  // Swap chain, targets and frame objects.
  VkSurfaceKHR surface = VK_NULL_HANDLE;
  VkSwapchainKHR swapchain = VK_NULL_HANDLE;
  VkFormat format = VK_FORMAT_UNDEFINED;
  VkExtent2D extent{0, 0};
  std::vector<VkImage> images;
  std::vector<VkImageView> views;
  std::vector<VkFramebuffer> framebuffers;
  VkRenderPass render_pass = VK_NULL_HANDLE;
  AttachmentImage depth;
  VkFormat depth_format = VK_FORMAT_UNDEFINED;
  VkCommandPool command_pool = VK_NULL_HANDLE;
  VkCommandBuffer command_buffers[2] = {VK_NULL_HANDLE, VK_NULL_HANDLE};
  VkFence fences[2] = {VK_NULL_HANDLE, VK_NULL_HANDLE};
  VkSemaphore image_ready[2] = {VK_NULL_HANDLE, VK_NULL_HANDLE};
  // One per target image, made with the swap chain: a present may still wait on one
  // when the image after next is acquired.
  std::vector<VkSemaphore> render_done;
  uint32_t frame = 0;
  uint32_t last_image = 0;
  // While on, `end_frame` copies each frame's image into the slot's `kept` buffer
  // before it is presented, for `read_pixels`.
  bool keep_presented = false;
  HostBuffer kept[2];
  VkExtent2D kept_extent[2] = {{0, 0}, {0, 0}};
  uint32_t kept_slot = 0;
  bool kept_valid = false;
  bool can_copy = false;  // the targets allow transfer reads

  // Host controls.
  bool control_hold[kControlCount] = {};
  bool control_edge[kControlCount] = {};

  bool open = true;
  bool threaded = false;
  std::shared_ptr<EventQueue> events;
  bool fullscreen = false;
  std::string error;

  // Bindings, lookup tables, pad states, gamepads and device names.
  Bindings bindings;
  InputRef key_refs[2][kPadControlCount];
  InputRef pad_refs[2][kPadControlCount];
  bool pad_hold[kPads][kPadControlCount] = {};
  bool pad_edge[kPads][kPadControlCount] = {};
  float pad_level[kPads][kPadControlCount] = {};
  float pad_ramp[kPads][kPadControlCount] = {};
  uint64_t last_poll_ns = 0;
  // The poll's clock in nanoseconds; tests replace it to step time exactly.
  std::function<uint64_t()> clock_ns = sdl::ticks_ns;
  // Keys held, by scancode, as the events this window took left them (the game thread
  // never reads SDL's own keyboard array, which the main thread rewrites).
  std::array<bool, kKeyStates> keys{};
  // Keys, and gamepad buttons (a bit per button, by entry of `gamepads`), that went
  // down since the last poll: a press released before the poll still counts as down
  // for that one poll.
  std::array<bool, kKeyStates> key_taps{};
  std::vector<uint32_t> button_taps;
  std::vector<sdl::Gamepad*> gamepads;
  std::vector<std::string> device_names;

  bool capturing = false;
  bool captured = false;
  bool capture_cancelled = false;
  bool esc_quits = true;
  bool pad_menu_button = true;
  bool input_blocked = false;
  int present_mode = 0;  // 0 vsync, 1 mailbox, 2 immediate
  int present_api = 0;   // 0 default, 1 Vulkan, 2 DXGI
  std::unique_ptr<DxgiPresenter> dxgi;
  Binding captured_binding;

  Window() = default;
  ~Window();
  Window(const Window&) = delete;
  Window& operator=(const Window&) = delete;

  // Opens everything; false with `error` set (the owner then destroys the window).
  bool create(const char* title, int width, int height, bool validation);
  void destroy();
  // Main thread only: moves SDL's events into the queue.
  void pump_events(int timeout_ms);
  // The thread that runs the guest: handles events, samples controls and pads.
  bool poll();
  void set_fullscreen(bool on);
  void pixel_size(int& width, int& height) const;
  float refresh_rate() const;

  // Swap chain and frame cycle.
  VkPresentModeKHR choose_present_mode() const;
  std::string present_path() const;
  bool create_vulkan_swapchain(uint32_t& image_count);
  bool create_targets(uint32_t image_count);
  bool create_swapchain();
  void destroy_swapchain();
  bool recreate_swapchain();
  bool begin_frame(uint32_t& image_index, VkCommandBuffer& cmd);
  bool end_frame(uint32_t image_index);
  // The last frame presented while `keep_presented` was on, as rows of red, green, blue.
  bool read_pixels(std::vector<uint8_t>& rgb, uint32_t& width, uint32_t& height);
  // No composition timing on this platform: always false.
  bool vblank_grid(std::chrono::steady_clock::time_point& vblank, std::chrono::nanoseconds& period) const;

  // Input, bindings and capture.
  void set_bindings(const Bindings& b);
  // Entries of `bindings` that name no key, button or axis SDL knows (they bind nothing),
  // each as the file writes it: "[keyboard] a = key:Zz".
  std::vector<std::string> unknown_bindings() const;
  void refresh_devices();
  bool held(Control c) const { return control_hold[static_cast<int>(c)]; }
  bool pressed(Control c) const { return control_edge[static_cast<int>(c)]; }
  bool pad_held(PadControl c) const { return pad_held(0, c); }
  bool pad_pressed(PadControl c) const;
  float pad_value(PadControl c) const { return pad_value(0, c); }
  bool pad_held(uint32_t pad, PadControl c) const;
  float pad_value(uint32_t pad, PadControl c) const;
  void rumble(uint32_t pad, float strength, uint32_t milliseconds);
  void begin_capture();
  void cancel_capture();
  bool take_capture(Binding& out, bool& cancelled);

 private:
  void handle_event(const sdl::Event& event);
  void track_keys(const sdl::Event& event);
  bool key_down(int code) const;
  bool button_down(size_t pad, int button) const;
  bool capture_event(const sdl::Event& event);
  void clear_pads();
  void sample();
  void destroy_frame_objects();
};

// The per-user bindings file: "<preference folder>/bindings.txt"; empty when SDL has
// no preference folder.
std::string default_bindings_path();

// Converts `width` x `height` pixels of a B8G8R8A8 or R8G8B8A8 image (UNORM or SRGB)
// into rows of red, green, blue; false for any other format.
bool convert_to_rgb(const uint8_t* pixels, uint32_t width, uint32_t height, VkFormat format,
                    std::vector<uint8_t>& rgb);

// The surface format the swap chain takes: B8G8R8A8_UNORM, else R8G8B8A8_UNORM (both in
// the sRGB non-linear space), else the first pair; false when there is none.
bool choose_surface_format(const std::vector<VkSurfaceFormatKHR>& offered, VkSurfaceFormatKHR& out);

}  // namespace velt::render::vk
