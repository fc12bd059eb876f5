/*
 * Wraps SDL's window, Vulkan surface, event, input-name and controller calls, and lets other
 * threads hand work to the main thread. Such work travels through SDL's event queue as a
 * registered event type: run_on_main_thread pushes it, and wait_event_timeout or poll_event
 * carries it out between ordinary events. The thread that calls init_video counts as the main one,
 * so that call must come first and from the thread that will handle the events.
 */
#include "runtime/sdl/sdl_video.h"

#include <SDL_syswm.h>
#include <SDL_vulkan.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>

namespace velt::sdl {

namespace {

std::atomic<uint32_t> posted_type{0};  // our event type; 0 until registered
std::thread::id main_thread_id;

// Allocated by run_on_main_thread and owned by the queued event until run_if_posted frees it.
struct Posted {
  void (*fn)(void*);
  void* data;
};

uint32_t posted_event_type() {
  uint32_t type = posted_type.load();
  if (type != 0) return type;
  static std::once_flag once;
  // Registration is tried once. If SDL has no event numbers left, the type stays 0 and
  // run_on_main_thread returns false from then on.
  std::call_once(once, [] {
    const Uint32 t = SDL_RegisterEvents(1);
    if (t != static_cast<Uint32>(-1)) posted_type.store(t);
  });
  return posted_type.load();
}

}  // namespace

bool init_gamepad() {
  if (SDL_InitSubSystem(SDL_INIT_GAMECONTROLLER) == 0) return true;
  SDL_ClearError();
  return false;
}

bool init_video(std::string& error) {
  main_thread_id = std::this_thread::get_id();
  if (SDL_InitSubSystem(SDL_INIT_VIDEO) != 0) {
    error = std::string("SDL_Init: ") + SDL_GetError();
    return false;
  }
  // The result can be ignored, since run_on_main_thread checks the type itself.
  posted_event_type();
  return true;
}

// SDL counts starts of each subsystem, so these calls balance one init_gamepad and one init_video.
// Audio is not stopped here.
void quit_video_and_gamepad() {
  SDL_QuitSubSystem(SDL_INIT_GAMECONTROLLER);
  SDL_QuitSubSystem(SDL_INIT_VIDEO);
}

Window* create_window(const char* title, int width, int height, std::string& error) {
  Window* w = SDL_CreateWindow(title, SDL_WINDOWPOS_UNDEFINED, SDL_WINDOWPOS_UNDEFINED, width, height,
                               SDL_WINDOW_VULKAN | SDL_WINDOW_RESIZABLE);
  if (!w) error = SDL_GetError();
  return w;
}

void destroy_window(Window* window) {
  if (window) SDL_DestroyWindow(window);
}

bool vulkan_instance_extensions(Window* window, std::vector<const char*>& out) {
  unsigned count = 0;
  // The first call only asks for the count; the second fills the pointers and may change the
  // count, hence the second resize.
  if (!SDL_Vulkan_GetInstanceExtensions(window, &count, nullptr)) return false;
  out.resize(count);
  if (!SDL_Vulkan_GetInstanceExtensions(window, &count, out.data())) return false;
  out.resize(count);
  return true;
}

bool vulkan_create_surface(Window* window, VkInstance instance, VkSurfaceKHR& surface, std::string& error) {
  if (SDL_Vulkan_CreateSurface(window, instance, &surface)) return true;
  // A failed call leaves a null handle rather than whatever the caller had there.
  surface = VK_NULL_HANDLE;
  error = SDL_GetError();
  return false;
}

void* native_window_handle(Window* window) {
  if (!window) return nullptr;
  SDL_SysWMinfo info;
  // SDL reads the version to learn which layout of the struct the caller was built with, so it
  // must be set before the query.
  SDL_VERSION(&info.version);
  if (!SDL_GetWindowWMInfo(window, &info)) {
    SDL_ClearError();
    return nullptr;
  }
  switch (info.subsystem) {
#if defined(SDL_VIDEO_DRIVER_X11)
    case SDL_SYSWM_X11:
      // An X11 window is an integer id; the pointer only carries it and must not be dereferenced.
      return reinterpret_cast<void*>(static_cast<uintptr_t>(info.info.x11.window));
#endif
#if defined(SDL_VIDEO_DRIVER_WINDOWS)
    case SDL_SYSWM_WINDOWS:
      return info.info.win.window;
#endif
    default:
      return nullptr;
  }
}

bool run_if_posted(const Event& event) {
  const uint32_t type = posted_type.load();
  // Until registration the type is 0, which must not match an event whose own type is 0.
  if (type == 0 || event.type != type) return false;
  auto* posted = static_cast<Posted*>(event.user.data1);
  if (posted) {
    posted->fn(posted->data);
    // The record is freed after its call, so the same event must not be passed in a second time.
    delete posted;
  }
  return true;
}

// False does not mean that the full timeout passed: with 100 ms, a posted call arriving after 10
// ms runs and, if nothing else is pending, the wait ends at once. The caller can then do work that
// the call made necessary. Read the event only on true, as on false it may still hold a posted
// record that has been freed.
bool wait_event_timeout(Event& event, int timeout_ms) {
  while (SDL_WaitEventTimeout(&event, timeout_ms) == 1) {
    if (!run_if_posted(event)) return true;
    timeout_ms = 0;  // a posted call used the wait; only what is pending follows
    if (SDL_PollEvent(&event) != 1) return false;
    if (!run_if_posted(event)) return true;
  }
  return false;
}

bool poll_event(Event& event) {
  while (SDL_PollEvent(&event) == 1) {
    if (!run_if_posted(event)) return true;
  }
  return false;
}

// On true, `data` must stay valid until the function has run; on false the caller still has to
// dispose of it.
bool run_on_main_thread(void (*fn)(void*), void* data) {
  const uint32_t type = posted_event_type();
  if (type == 0) return false;
  SDL_Event event{};
  event.type = type;
  event.user.data1 = new Posted{fn, data};
  // SDL returns 0 when an event filter drops the event and a negative value on error; in both
  // cases the record is still ours to free.
  if (SDL_PushEvent(&event) == 1) return true;
  delete static_cast<Posted*>(event.user.data1);
  SDL_ClearError();
  return false;
}

bool is_main_thread() { return std::this_thread::get_id() == main_thread_id; }

bool is_quit(const Event& event) { return event.type == SDL_QUIT; }

bool is_close_request(const Event& event) {
  return event.type == SDL_WINDOWEVENT && event.window.event == SDL_WINDOWEVENT_CLOSE;
}

bool is_focus_lost(const Event& event) {
  return event.type == SDL_WINDOWEVENT && event.window.event == SDL_WINDOWEVENT_FOCUS_LOST;
}

bool set_window_fullscreen(Window* window, bool on) {
  // The desktop variant keeps the display's current resolution instead of switching its mode.
  return SDL_SetWindowFullscreen(window, on ? SDL_WINDOW_FULLSCREEN_DESKTOP : 0) == 0;
}

void window_size_in_pixels(Window* window, int& width, int& height) {
  width = height = 0;
  if (window) SDL_GetWindowSizeInPixels(window, &width, &height);
}

// Every failure gives 0, the same as an unknown rate, so callers must check before dividing by it.
float window_refresh_rate(Window* window) {
  if (!window) return 0.0f;
  const int display = SDL_GetWindowDisplayIndex(window);
  if (display < 0) return 0.0f;
  SDL_DisplayMode mode{};
  if (SDL_GetCurrentDisplayMode(display, &mode) != 0) return 0.0f;
  return static_cast<float>(mode.refresh_rate);
}

std::string pref_path(const char* org, const char* app) {
  char* path = SDL_GetPrefPath(org, app);
  if (!path) {
    SDL_ClearError();
    return {};
  }
  std::string result = path;
  // SDL allocated the path, so it is copied first and then released with SDL's own free.
  SDL_free(path);
  return result;
}

int scancode_from_name(const char* name) { return static_cast<int>(SDL_GetScancodeFromName(name)); }

const char* scancode_name(int scancode) {
  // Refuses numbers outside SDL's scancode range before the cast to the enum.
  if (scancode <= 0 || scancode >= SDL_NUM_SCANCODES) return "";
  return SDL_GetScancodeName(static_cast<SDL_Scancode>(scancode));
}

int gamepad_button_from_string(const char* name) { return SDL_GameControllerGetButtonFromString(name); }

const char* gamepad_string_for_button(int button) {
  return SDL_GameControllerGetStringForButton(static_cast<SDL_GameControllerButton>(button));
}

int gamepad_axis_from_string(const char* name) { return SDL_GameControllerGetAxisFromString(name); }

const char* gamepad_string_for_axis(int axis) {
  return SDL_GameControllerGetStringForAxis(static_cast<SDL_GameControllerAxis>(axis));
}

void clear_error() { SDL_ClearError(); }

// These are positions in the current device list, suitable for open_gamepad. They can shift when
// devices come and go, so match events by gamepad_instance_id instead. A negative count from SDL
// skips the loop and gives an empty list.
std::vector<int> gamepad_indices() {
  std::vector<int> out;
  const int n = SDL_NumJoysticks();
  for (int i = 0; i < n; ++i) {
    if (SDL_IsGameController(i)) out.push_back(i);
  }
  return out;
}

Gamepad* open_gamepad(int index) { return SDL_GameControllerOpen(index); }

void close_gamepad(Gamepad* pad) {
  if (pad) SDL_GameControllerClose(pad);
}

const char* gamepad_name(Gamepad* pad) { return SDL_GameControllerName(pad); }

bool gamepad_button(Gamepad* pad, int button) {
  return SDL_GameControllerGetButton(pad, static_cast<SDL_GameControllerButton>(button)) != 0;
}

int gamepad_instance_id(Gamepad* pad) {
  SDL_Joystick* joystick = SDL_GameControllerGetJoystick(pad);
  return joystick ? static_cast<int>(SDL_JoystickInstanceID(joystick)) : -1;
}

int gamepad_axis(Gamepad* pad, int axis) {
  return SDL_GameControllerGetAxis(pad, static_cast<SDL_GameControllerAxis>(axis));
}

bool rumble_gamepad(Gamepad* pad, uint16_t low, uint16_t high, uint32_t ms) {
  return SDL_GameControllerRumble(pad, low, high, ms) == 0;
}

// The steady clock's starting point is unspecified, so only differences between two readings mean
// anything. Don't mix them with get_ticks, which counts milliseconds from SDL's start.
uint64_t ticks_ns() {
  return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(
                                   std::chrono::steady_clock::now().time_since_epoch())
                                   .count());
}

}  // namespace velt::sdl
