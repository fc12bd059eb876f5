// How a port plugs into the runtime: the Extension interface, the process-wide
// registry of extensions, and the host controls through which the live window,
// its menu and a port reach each other without sharing types.
#pragma once

#include <cstdint>
#include <cstdio>
#include <functional>
#include <string>
#include <vector>

namespace velt {
class System;
namespace render {
struct Frame;
}
}  // namespace velt

namespace velt::host {

// A port derives from this and registers one static instance in extensions()
// from a static initialiser. Every operation but the pure ones has a default
// that does nothing.
class Extension {
 public:
  virtual ~Extension() = default;

  virtual const char* name() const = 0;
  // Rewrites the whole command line, program name included, before it is read.
  virtual void adjust_args(std::vector<std::string>& args) {}
  // Offered a word the runtime does not know (argv[index]); returns how many
  // words it consumes from index on (the word itself counts), 0 when not its own.
  virtual int parse_arg(int index, int argc, char** argv) = 0;
  // Prints the extension's part of the usage text.
  virtual void usage(FILE* out) {}
  // The console is built and wired; the guest has not run yet.
  virtual void on_start(System& system) = 0;
  // One guest vertical blank.
  virtual void on_vblank(System& system) {}
  // One decoded render, before it is drawn; may be edited.
  virtual void on_frame(render::Frame& frame) {}
  // The run has ended with this stop reason.
  virtual void on_stop(System& system, const char* reason) = 0;
  // Whether the extension draws an overlay and takes window input.
  virtual bool wants_overlay() = 0;
  // One SDL event (an SDL_Event); true when consumed.
  virtual bool on_event(const void* event) { return false; }
  virtual bool overlay_open() { return false; }
  // While true for any extension the guest does not run on.
  virtual bool guest_paused() { return false; }
  virtual void on_paused_tick() {}
  // The overlay as width x height 32-bit pixels, or null; `changed` tells
  // whether they differ from the last call.
  virtual const uint32_t* overlay_image(uint32_t width, uint32_t height, bool& changed) {
    changed = false;
    return nullptr;
  }
  // Draws the overlay into a width x height picture shown in a window of
  // window_width x window_height.
  virtual void draw_overlay(uint32_t* pixels, uint32_t width, uint32_t height, uint32_t window_width,
                            uint32_t window_height) {}
};

// The registered extensions in registration order (non-owning; filled before
// main runs, never shrunk).
std::vector<Extension*>& extensions();

// Sixteen callbacks, each empty until someone fills it; callers test one
// before calling it. The window's (quit to reload_bindings) are filled in
// windowed runs, the settings controls (get_setting to save_settings) by the
// port.
struct HostControls {
  std::function<void()> quit;                       // end the run as if the window closed
  std::function<void()> open_menu;                  // open the bindings page of the menu
  std::function<void(float)> set_rumble;            // rumble strength 0..1 for every pad
  std::function<void(bool)> set_fullscreen;
  std::function<bool()> is_fullscreen;
  std::function<void(float)> set_volume;            // master volume 0..1
  std::function<void(bool)> set_soft_clip;
  std::function<float()> display_aspect;            // presented width / height, 0 while height is 0
  std::function<void(float)> set_render_aspect;     // taken up at the next present
  std::function<void(unsigned)> set_scale;          // render scale, 0 as 1, above 8 as 8
  std::function<std::string()> bindings_path;
  std::function<void()> reload_bindings;
  std::function<std::string(const std::string& key)> get_setting;
  std::function<void(const std::string& key, const std::string& value)> set_setting;
  std::function<void()> apply_settings;             // push the port settings to the host
  std::function<void()> save_settings;              // write the port's settings file
};

HostControls& host_controls();

}  // namespace velt::host
