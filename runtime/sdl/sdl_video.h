// The video and events half of the one SDL layer (the audio half is
// sdl_audio.h): window, Vulkan surface, event waiting, a call run on the main
// thread, display queries, the preference folder, SDL's input names and the
// game controllers, on SDL2. Events are SDL2's own 56-byte records.
#pragma once

#include <SDL.h>
#include <vulkan/vulkan.h>

#include <cstdint>
#include <string>
#include <vector>

namespace velt::sdl {

using Event = SDL_Event;
using Window = SDL_Window;
using Gamepad = SDL_GameController;

// SDL_Init(GAMEPAD): false when the subsystem cannot start (SDL's error text is cleared).
bool init_gamepad();
// SDL_Init(VIDEO): false with "SDL_Init: " + SDL's text. Remembers the calling thread as
// the main thread.
bool init_video(std::string& error);
void quit_video_and_gamepad();

// A resizable Vulkan window, or null with SDL's text in `error`.
Window* create_window(const char* title, int width, int height, std::string& error);
void destroy_window(Window* window);

// The instance extensions a Vulkan surface of `window` needs.
bool vulkan_instance_extensions(Window* window, std::vector<const char*>& out);
// False with SDL's text.
bool vulkan_create_surface(Window* window, VkInstance instance, VkSurfaceKHR& surface,
                           std::string& error);

// The window system's own handle of the window (an HWND on Windows, the X11 window id
// here); null when SDL gives none.
void* native_window_handle(Window* window);

// Waits up to `timeout_ms` for one event. Calls that `run_on_main_thread` posted are
// carried out here (on the caller, the main thread) and not returned.
bool wait_event_timeout(Event& event, int timeout_ms);
// The next pending event, the same way.
bool poll_event(Event& event);
// Runs `fn(data)` on the main thread at its next wait or poll without waiting for it.
// False when SDL cannot take the request (nothing runs then).
bool run_on_main_thread(void (*fn)(void*), void* data);
bool is_main_thread();
// Carries out `event` when it is a posted call; true when it was one.
bool run_if_posted(const Event& event);

// SDL2's event identity, named as the window code needs it.
bool is_quit(const Event& event);
bool is_close_request(const Event& event);
bool is_focus_lost(const Event& event);

bool set_window_fullscreen(Window* window, bool on);
void window_size_in_pixels(Window* window, int& width, int& height);
// Whole hertz of the window's display mode; 0 without one (Xvfb reports 0).
float window_refresh_rate(Window* window);

// SDL's per-user folder for organisation and application, ending in a separator; empty
// when SDL has none.
std::string pref_path(const char* org, const char* app);

// SDL's names: 0 / -1 (SDL_CONTROLLER_*_INVALID) when unknown; null or "" for no name.
int scancode_from_name(const char* name);
const char* scancode_name(int scancode);
int gamepad_button_from_string(const char* name);
const char* gamepad_string_for_button(int button);
int gamepad_axis_from_string(const char* name);
const char* gamepad_string_for_axis(int axis);
void clear_error();

// Indices of the connected joysticks that are game controllers, in SDL's order.
std::vector<int> gamepad_indices();
Gamepad* open_gamepad(int index);
void close_gamepad(Gamepad* pad);
const char* gamepad_name(Gamepad* pad);
bool gamepad_button(Gamepad* pad, int button);
// The joystick instance id that `pad`'s events carry; -1 when it has none.
int gamepad_instance_id(Gamepad* pad);
int gamepad_axis(Gamepad* pad, int axis);
bool rumble_gamepad(Gamepad* pad, uint16_t low, uint16_t high, uint32_t ms);

// Nanoseconds of the steady clock.
uint64_t ticks_ns();

}  // namespace velt::sdl
