/*
 * Opens the window with its Vulkan context, surface and per-frame objects, picks the presentation
 * path, and turns SDL events into input state. Setup runs window, instance, surface, frame
 * objects, then swapchain, because each step needs handles from the ones before; teardown runs
 * roughly backwards. Events reach the handlers straight from SDL or, in threaded mode, through a
 * mutex-guarded queue that one call fills and another empties. Each poll handles its batch in
 * arrival order and then samples the input state.
 */
#include "runtime/render/vk/window.h"

#include <cstdio>
#include <cstdlib>
#include <string>

namespace velt::render::vk {

namespace {

struct FullscreenSwitch {
  sdl::Window* window;
  bool on;
};

// Frees the request itself, so a successful hand-over in set_fullscreen passes ownership here;
// set_fullscreen deletes it only when the hand-over fails.
void switch_fullscreen(void* data) {
  auto* request = static_cast<FullscreenSwitch*>(data);
  sdl::set_window_fullscreen(request->window, request->on);
  delete request;
}

// Without a display SDL falls back to a driver that cannot show a window and says
// so in its own terms; the player learns first what is missing.
std::string with_display_note(const std::string& error) {
  const char* x11 = std::getenv("DISPLAY");
  const char* wayland = std::getenv("WAYLAND_DISPLAY");
  // A variable that is set but empty counts as missing: DISPLAY="" with no WAYLAND_DISPLAY still
  // gets the note.
  if ((x11 && *x11) || (wayland && *wayland)) return error;
  return "no display found (DISPLAY and WAYLAND_DISPLAY are not set); " + error;
}

}  // namespace

Window::~Window() { destroy(); }

// Stops at the first failing step with the reason in `error`. Whatever was already made stays in
// the members, and destroy() releases it.
bool Window::create(const char* title, int width, int height, bool validation) {
  sdl::init_gamepad();  // without it the window opens and no gamepad is ever seen
  if (!sdl::init_video(error)) {
    error = with_display_note(error);
    return false;
  }
  std::string why;
  window = sdl::create_window(title, width, height, why);
  events = std::make_shared<EventQueue>();
  if (!window) {
    error = with_display_note("SDL_CreateWindow: " + why);
    return false;
  }
  std::vector<const char*> extensions;
  if (!sdl::vulkan_instance_extensions(window, extensions)) {
    error = std::string("SDL_Vulkan_GetInstanceExtensions: ") + SDL_GetError();
    return false;
  }
  if (!context.create(extensions, validation)) {
    error = context.error;
    return false;
  }
  if (!sdl::vulkan_create_surface(window, context.instance, surface, why)) {
    error = with_display_note("SDL_Vulkan_CreateSurface: " + why);
    return false;
  }
  VkBool32 supported = VK_FALSE;
  // Can only be asked once the surface exists, so it comes after the context has already chosen
  // its queue family.
  if (vkGetPhysicalDeviceSurfaceSupportKHR(context.physical_device, context.queue_family, surface,
                                           &supported) != VK_SUCCESS ||
      !supported) {
    error = "the graphics queue cannot present to this surface";
    return false;
  }

  if (const char* failed = create_command_buffers(context, 2, &command_pool, command_buffers)) {
    error = std::string(failed) + " failed";
    return false;
  }
  VkFenceCreateInfo fence_info{};
  fence_info.sType = VK_STRUCTURE_TYPE_FENCE_CREATE_INFO;
  // Created signalled so that a wait on a fence no submission has used yet returns at once instead
  // of blocking.
  fence_info.flags = VK_FENCE_CREATE_SIGNALED_BIT;
  VkSemaphoreCreateInfo semaphore_info{};
  semaphore_info.sType = VK_STRUCTURE_TYPE_SEMAPHORE_CREATE_INFO;
  for (int i = 0; i < 2; ++i) {
    if (vkCreateFence(context.device, &fence_info, nullptr, &fences[i]) != VK_SUCCESS) {
      // A failed create leaves no usable handle, and destroy_frame_objects() destroys every
      // non-null one, so it is reset here.
      fences[i] = VK_NULL_HANDLE;
      error = "vkCreateFence failed";
      return false;
    }
    if (vkCreateSemaphore(context.device, &semaphore_info, nullptr, &image_ready[i]) != VK_SUCCESS) {
      image_ready[i] = VK_NULL_HANDLE;
      error = "vkCreateSemaphore failed";
      return false;
    }
  }

  refresh_devices();
  set_bindings(Bindings::defaults());

  // DXGI is optional: a missing window handle or a failed presenter only prints a line, leaves
  // `dxgi` null and lets setup continue with the Vulkan swapchain.
  if (present_api == 2) {
    void* handle = sdl::native_window_handle(window);
    if (!handle) {
      std::fprintf(stderr, "window: not presenting through DXGI: %s\n", "no HWND");
    } else {
      std::string reason;
      dxgi = DxgiPresenter::create(context, handle, reason);
      if (!dxgi) std::fprintf(stderr, "window: not presenting through DXGI: %s\n", reason.c_str());
    }
  }

  bool ok = create_swapchain();
  if (!ok && dxgi) {
    std::fprintf(stderr, "window: DXGI presentation failed (%s); using the Vulkan swapchain\n", error.c_str());
    // The GPU must be idle before the half-built swapchain goes, and the swapchain goes before the
    // presenter. The second attempt then starts with `dxgi` null and no stale error.
    context.wait_idle();
    destroy_swapchain();
    dxgi.reset();
    error.clear();
    ok = create_swapchain();
  }
  // Presenting to the window system may take the caller milliseconds (a
  // software driver copies the picture to the X server inside the present):
  // the queue gets a thread of its own.
  if (ok && !dxgi) context.start_queue_thread();
  return ok;
}

// The device must be idle. Null checks let it run after a partly failed create(), and clearing the
// handles makes a second call harmless. Destroying the pool also frees both command buffers.
void Window::destroy_frame_objects() {
  VkDevice device = context.device;
  for (int i = 0; i < 2; ++i) {
    if (fences[i]) vkDestroyFence(device, fences[i], nullptr);
    if (image_ready[i]) vkDestroySemaphore(device, image_ready[i], nullptr);
    fences[i] = VK_NULL_HANDLE;
    image_ready[i] = VK_NULL_HANDLE;
    kept[i].destroy();
    kept_extent[i] = {0, 0};
  }
  kept_valid = false;
  if (command_pool) vkDestroyCommandPool(device, command_pool, nullptr);
  command_pool = VK_NULL_HANDLE;
  command_buffers[0] = command_buffers[1] = VK_NULL_HANDLE;
}

void Window::destroy() {
  // The queue thread may still be presenting to the window: it finishes and is
  // joined before the swap chain, the surface and the window go.
  context.stop_queue_thread();
  if (context.device) {
    vkDeviceWaitIdle(context.device);
    destroy_swapchain();
    dxgi.reset();
    destroy_frame_objects();
  }
  // The surface belongs to the instance, so it has to go before context.destroy().
  if (surface && context.instance) vkDestroySurfaceKHR(context.instance, surface, nullptr);
  surface = VK_NULL_HANDLE;
  context.destroy();
  for (sdl::Gamepad* pad : gamepads) sdl::close_gamepad(pad);
  gamepads.clear();
  device_names.clear();
  if (window) {
    sdl::destroy_window(window);
    window = nullptr;
    sdl::quit_video_and_gamepad();
  }
}

// Waits without holding the lock, so poll() can take the queue meanwhile. Once an event arrives,
// it and everything else pending are appended under one lock, in order.
void Window::pump_events(int timeout_ms) {
  if (!events) return;
  sdl::Event event;
  if (!sdl::wait_event_timeout(event, timeout_ms)) return;
  std::lock_guard<std::mutex> lock(events->mutex);
  events->events.push_back(event);
  while (sdl::poll_event(event)) events->events.push_back(event);
}

// `keys` holds the current state, while `key_taps` remembers a press. If a key goes down and up
// within one batch, `keys` ends false but `key_taps` stays true, so the short press is not lost.
void Window::track_keys(const sdl::Event& event) {
  if (event.type == SDL_KEYDOWN || event.type == SDL_KEYUP) {
    const int code = event.key.keysym.scancode;
    if (code > 0 && code < kKeyStates) {
      keys[code] = event.type == SDL_KEYDOWN;
      if (event.type == SDL_KEYDOWN) key_taps[code] = true;
    }
  } else if (event.type == SDL_CONTROLLERBUTTONDOWN && event.cbutton.button < 32) {
    // The event carries an instance id, not a position in `gamepads`, hence the search. Button 3
    // sets bit value 8; the limit of 32 above keeps the shift within the mask.
    for (size_t i = 0; i < gamepads.size() && i < button_taps.size(); ++i)
      if (sdl::gamepad_instance_id(gamepads[i]) == static_cast<int>(event.cbutton.which))
        button_taps[i] |= 1u << event.cbutton.button;
  } else if (sdl::is_focus_lost(event)) {
    // The key-up events may go to another window after focus is lost, which would leave keys stuck
    // down.
    keys.fill(false);
  }
}

// Order matters: state is tracked even for events a later stage consumes, and quit comes before
// the filter so that it cannot be swallowed. The filter then precedes binding capture, and
// shortcuts come last.
void Window::handle_event(const sdl::Event& event) {
  track_keys(event);
  if (sdl::is_quit(event) || sdl::is_close_request(event)) {
    open = false;
    return;
  }
  if (event_filter && event_filter(&event)) return;
  if (capturing && capture_event(event)) return;
  switch (event.type) {
    case SDL_KEYDOWN:
      // A key that capture_event() did not take must still not quit or toggle fullscreen during a
      // capture.
      if (capturing) return;
      if (event.key.keysym.sym == SDLK_ESCAPE) {
        if (esc_quits) open = false;
      } else if (event.key.keysym.sym == SDLK_RETURN && (event.key.keysym.mod & KMOD_ALT) != 0 &&
                 !event.key.repeat) {
        // Key repeats are excluded above, so holding Alt+Return toggles once.
        set_fullscreen(!fullscreen);
      }
      break;
    case SDL_CONTROLLERDEVICEADDED:
    case SDL_CONTROLLERDEVICEREMOVED:
      refresh_devices();
      clear_pads();
      break;
    default:
      break;
  }
}

bool Window::poll() {
  std::vector<sdl::Event> taken;
  if (threaded && events) {
    std::lock_guard<std::mutex> lock(events->mutex);
    // The swap empties the shared queue and the lock ends with this block, so handlers run without
    // blocking pump_events().
    taken.swap(events->events);
  } else {
    sdl::Event event;
    while (sdl::poll_event(event)) taken.push_back(event);
  }
  for (const sdl::Event& event : taken) handle_event(event);
  sample();
  return open;
}

// On the main thread `fullscreen` changes only if SDL accepts the switch; from another thread in
// threaded mode it takes the requested value before the request is handed over.
void Window::set_fullscreen(bool on) {
  if (!window) return;
  if (threaded && !sdl::is_main_thread()) {
    fullscreen = on;
    auto* request = new FullscreenSwitch{window, on};
    if (!sdl::run_on_main_thread(switch_fullscreen, request)) {
      delete request;
      std::fprintf(stderr, "window: the fullscreen switch could not be handed to the main thread\n");
    }
    return;
  }
  if (sdl::set_window_fullscreen(window, on)) fullscreen = on;
}

void Window::pixel_size(int& width, int& height) const {
  // Without a window the size is reported as 0 x 0.
  width = height = 0;
  if (window) sdl::window_size_in_pixels(window, width, height);
}

float Window::refresh_rate() const { return window ? sdl::window_refresh_rate(window) : 0.0f; }

std::string default_bindings_path() {
  // SDL returns this folder with a trailing separator, so the file name is appended directly. An
  // empty result means there is no folder to use.
  const std::string folder = sdl::pref_path("velt-works", "velt-works");
  if (folder.empty()) return {};
  return folder + "bindings.txt";
}

}  // namespace velt::render::vk
