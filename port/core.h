// The port layer's one extension of the runner: it turns the player's settings
// into runtime options at start-up, takes the port's own options, wires the
// settings into the in-window menu through the settings host controls, settles the
// view aspect at every vertical blank and hands the title's per-frame and
// per-vertical-blank work to the registered game port.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "port/hud.h"
#include "port/port.h"
#include "host/extension.h"

namespace tandril {

// The committed view aspect (4/3 at start) and the aspect fixed by --aspect
// for this run (0 for none).
extern float g_aspect_now;
extern float g_fixed_aspect;

inline constexpr float kAspect4x3 = 4.0f / 3.0f;
inline constexpr float kWideThreshold = 4.0f / 3.0f + 0.01f;
inline constexpr float kAspect16x9 = 16.0f / 9.0f;
inline constexpr float kSettledWithin = 0.005f;
inline constexpr float kRestartBeyond = 0.002f;
inline constexpr uint32_t kStableVblanks = 15;
inline constexpr float kPercent = 100.0f;

// Whether the settings ask for a view wider than 4:3.
bool expanded_aspect();

class Core : public velt::host::Extension {
 public:
  const char* name() const override { return "tandril"; }
  // Turns the settings into runtime options (launch_args.cpp).
  void adjust_args(std::vector<std::string>& args) override;
  // The same with the program's folder given (the folder the game description
  // and the game data are looked for in).
  void adjust_args(std::vector<std::string>& args, const std::filesystem::path& program_folder);
  int parse_arg(int index, int argc, char** argv) override;
  void usage(FILE* out) override;
  void on_start(velt::System& system) override;
  void on_vblank(velt::System& system) override;
  void on_frame(velt::render::Frame& frame) override;
  void on_stop(velt::System& system, const char* reason) override;
  bool wants_overlay() override { return false; }

  // Re-reads the settings that act without a restart and pushes them out
  // through the host controls (`apply_settings`).
  void apply_live();
  // Re-reads both HUD override files and rebuilds `overrides`; a bad line is
  // reported on standard error and the rest of that file ignored.
  void load_hud_overrides();

  bool save_on_exit = false;      // --save-settings
  bool hud_fix = true;            // the widescreen HUD correction may run
  bool hud_edges = true;          // HUD elements go to the screen edges (else toward the centre)
  float pending_aspect = 0.0f;    // the aspect being watched for stability
  uint32_t stable_vblanks = 0;    // vertical blanks it has held
  uint64_t hud_corrected = 0;     // HUD primitives corrected during the run
  uint64_t sharp_quads = 0;       // quads point-sampled during the run
  bool sharp_2d = true;           // point-sample pixel-exact 2D
  hud::Overrides port_overrides;    // read from the port's hud_overrides.ini
  hud::Overrides player_overrides;  // read from the player's hud_overrides.ini
  hud::Overrides overrides;         // both, the port's first: what the correction uses
  std::filesystem::path port_overrides_path;    // hud_overrides.ini beside the game description
  std::filesystem::path player_overrides_path;  // hud_overrides.ini in the settings folder
  bool dirty_at_start = false;    // the command line had changed the settings before the start
  int fullscreen_applied = -1;    // the setting `fullscreen` as the window last took it (-1: not known)

 private:
  void read_live_flags();
  void apply_present_options();
};

// The process's extension instance.
Core& core();

}  // namespace tandril
