/*
 * Keeps the process-wide settings store and the one extension object, and connects both to the
 * runner's callbacks. Arguments change the store first, on_start then publishes it to the host
 * controls, and later menu changes come back through apply_live. At each vertical blank the wanted
 * aspect is derived from the settings and the display, and it is committed to g_aspect_now only
 * once it has held still; on_frame reads that committed value to decide on the HUD correction.
 * on_stop prints the totals and decides whether the store is written.
 */
#include "port/core.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "port/host_float.h"
#include "port/sharp2d.h"
#include "runtime/core/helpers.h"
#include "runtime/render/vk/present_options.h"

namespace tandril {

// Changed by on_vblank once a new aspect has settled; on_frame reads the same value, so the HUD
// correction agrees with the view last given to the port.
float g_aspect_now = kAspect4x3;
float g_fixed_aspect = 0.0f;

namespace {

// Built in this order at static initialisation; both live until exit and
// write nothing then.
Settings g_settings;
Core g_core;
// The initialiser runs for its side effect: it registers the extension before main. The stored
// pointer stays valid because g_core is static.
const bool g_core_registered = [] {
  velt::host::extensions().push_back(&g_core);
  return true;
}();

// This is a printf format whose single %s is the settings path supplied by Core::usage; a literal
// percent sign added here must be doubled.
constexpr const char* kUsage =
    "\n"
    "tandril:\n"
    "  --aspect W:H           4:3 (original), 16:9, 21:9 or 32:9: a wider view, not\n"
    "                         a stretch (ports with widescreen support), fixed for\n"
    "                         this run (clamped to the port's maximum); `expanded`\n"
    "                         follows the window\n"
    "  --widescreen / --no-widescreen  shorthand for --aspect 16:9 / 4:3\n"
    "  --fit MODE             letterbox, crop or stretch (default crop: no bars)\n"
    "  --set KEY=VALUE        override one setting for this run\n"
    "  --save-settings        keep this run's overrides\n"
    "  --settings FILE        settings file (default: %s)\n"
    "  --launcher             no launcher in this build: starts in a window\n"
    "  --no-launcher          accepted; there is no launcher to skip\n"
    "  --launcher-screenshot FILE.png  ends the start with a message: no launcher\n"
    "  --launcher-screen NAME, --launcher-size WxH  ignored with a message\n"
    "  In a window, F1 or a pad's select button opens the menu (settings and\n"
    "  controller bindings) over the running game; Escape closes the window.\n"
    "  Settings rumble=0..100, volume=0..100 and mods=a,b add --rumble,\n"
    "  --volume and --mod\n"
    "  <settings dir>/mods/<name> (first wins).\n"
    "  Settings texture_pack=DIR|off and dump_textures=true add --texture-pack\n"
    "  and --dump-textures (default pack: <settings dir>/textures if present).\n"
    "  Started with no arguments, it plays in a window with the game description,\n"
    "  the disc (disc/) or installed data (data/, made once with --install DIR)\n"
    "  and the memory cards (saves/) found beside the program (README).\n";

int clamp_int(int v, int lo, int hi) { return v < lo ? lo : v > hi ? hi : v; }

// Saves the whole store; a failure gets one line on standard error, so that a
// kept setting (--save-settings, the menu) is never lost without a word.
void save_settings_or_say() {
  std::string error;
  if (!g_settings.save(&error)) std::fprintf(stderr, "tandril: settings not saved: %s\n", error.c_str());
}

// The presenter's fit mode for the `fit` setting: letterbox 0, crop 1,
// stretch 2; unset or any other word 0.
uint8_t fit_mode(const std::string& fit) {
  if (fit == "crop") return 1;
  if (fit == "stretch") return 2;
  return 0;
}

}  // namespace

Settings& settings() { return g_settings; }
Core& core() { return g_core; }

bool expanded_aspect() {
  const PortInfo* p = port();
  if (!p || !p->apply_widescreen) return false;
  // Unset, the setting means "expanded"; the older `widescreen` is
  // consulted only while it is unset or empty.
  const std::string aspect = g_settings.get("aspect", "");
  if (aspect == "original" || aspect == "4:3") return false;
  // Any other word counts as a wider view, a ratio such as "16:9" included; the ratio itself is
  // not read here.
  if (!aspect.empty()) return true;
  if (!g_settings.get("widescreen", "").empty()) return g_settings.get_bool("widescreen", true);
  return true;
}

// Returns how many words were consumed: 0 for an unknown option or a missing value, 1 for a flag,
// 2 for an option with its value.
int Core::parse_arg(int index, int argc, char** argv) {
  if (index < 0 || index >= argc || !argv[index]) return 0;
  const char* arg = argv[index];
  const bool has_value = index + 1 < argc && argv[index + 1] != nullptr;
  // Consumed without any effect in this method, as are --aspect and --settings below, so that they
  // are not taken for unknown options.
  if (!std::strcmp(arg, "--widescreen") || !std::strcmp(arg, "--no-widescreen")) return 1;
  if (!std::strcmp(arg, "--save-settings")) {
    save_on_exit = true;
    return 1;
  }
  if (!std::strcmp(arg, "--aspect") || !std::strcmp(arg, "--settings")) return has_value ? 2 : 0;
  if (!std::strcmp(arg, "--fit")) {
    if (!has_value) return 0;
    g_settings.set("fit", argv[index + 1]);
    return 2;
  }
  if (!std::strcmp(arg, "--set")) {
    if (!has_value) return 0;
    const std::string word = argv[index + 1];
    // The first equals sign splits the word, so "a=b=c" sets key "a" to "b=c". A word that is
    // refused still counts as consumed and does not end the start.
    const size_t eq = word.find('=');
    if (eq == std::string::npos)
      std::fprintf(stderr, "tandril: --set %s: not KEY=VALUE, ignored\n", word.c_str());
    else if (!g_settings.set(word.substr(0, eq), word.substr(eq + 1)))
      std::fprintf(stderr, "tandril: --set %s: cannot be kept in the settings file\n", word.c_str());
    return 2;
  }
  return 0;
}

void Core::usage(FILE* out) { std::fprintf(out, kUsage, g_settings.path().string().c_str()); }

void Core::read_live_flags() {
  // The environment switches can only turn these features off, and they win over the settings.
  // They are looked up again on each apply_live.
  hud_fix = !velt::env_set("TANDRIL_NO_HUD_FIX");
  hud_edges = g_settings.get("hud_layout", "edges") != "center";
  sharp_2d = g_settings.get_bool("sharp_2d", true) && !velt::env_set("TANDRIL_NO_SHARP_2D");
}

void Core::apply_present_options() {
  velt::render::vk::PresentOptions& options = velt::render::vk::present_options();
  options.fit = fit_mode(g_settings.get("fit", ""));
  options.aspect = 0.0f;
}

void Core::on_start(velt::System& system) {
  // Taken before the port's on_start receives the store, so that changes made there are not
  // mistaken for command-line overrides. on_stop uses it to keep one-run overrides out of the
  // file.
  dirty_at_start = g_settings.dirty();
  fullscreen_applied = g_settings.get_bool("fullscreen", false) ? 1 : 0;
  read_live_flags();
  apply_present_options();
  velt::host::HostControls& hc = velt::host::host_controls();
  // The callbacks capture nothing and reach the store and the extension through their accessors,
  // so they do not depend on this call's locals.
  hc.get_setting = [](const std::string& key) { return settings().get(key, ""); };
  hc.set_setting = [](const std::string& key, const std::string& value) { settings().set(key, value); };
  hc.apply_settings = [] { core().apply_live(); };
  hc.save_settings = [] { save_settings_or_say(); };
  const PortInfo* p = port();
  if (p && p->on_start) p->on_start(system, g_settings);
  std::printf("tandril: %s, settings %s%s\n", p && p->title ? p->title : "?", g_settings.path().string().c_str(),
              expanded_aspect() ? ", aspect expanded" : ", aspect original");
}

void Core::on_vblank(velt::System& system) {
  HostFloat host_float;
  const PortInfo* p = port();
  if (!p) return;
  if (p->apply_widescreen) {
    float target = kAspect4x3;
    if (expanded_aspect()) {
      float display = 0.0f;
      velt::host::HostControls& hc = velt::host::host_controls();
      if (hc.display_aspect) display = hc.display_aspect();
      // Not a finite positive number: no display aspect available.
      if (!std::isfinite(display) || display <= 0.0f) display = 0.0f;
      // The aspect fixed for this run wins, then the display's, then 16:9. A display of 2.39 with
      // a port maximum of 1.78 ends as 1.78.
      float candidate = g_fixed_aspect > 0.0f ? g_fixed_aspect : display > 0.0f ? display : kAspect16x9;
      // Written as a negated comparison so that a NaN also falls back to 4:3.
      if (!(candidate >= kAspect4x3)) candidate = kAspect4x3;
      target = candidate < p->max_aspect ? candidate : p->max_aspect;
      // Checked again after the cap, since the port's maximum may itself be below 4:3 or not
      // finite.
      if (!std::isfinite(target) || target < kAspect4x3) target = kAspect4x3;
    }
    // A new aspect must hold before it is committed, so dragging a window edge does not change the
    // view at every step. Going from 4:3 to a steady 16:9, the first vertical blank stores the
    // pending value with count 0, the next fifteen count up, and the last of them commits.
    // Drifting more than kRestartBeyond from the pending value restarts the count.
    if (std::fabs(target - g_aspect_now) < kSettledWithin) {
      stable_vblanks = 0;
    } else if (std::fabs(target - pending_aspect) > kRestartBeyond) {
      pending_aspect = target;
      stable_vblanks = 0;
    } else if (++stable_vblanks >= kStableVblanks) {
      stable_vblanks = 0;
      g_aspect_now = target;
      velt::host::HostControls& hc = velt::host::host_controls();
      if (p->live_aspect && hc.set_render_aspect) hc.set_render_aspect(target);
    }
    // Called at every vertical blank, not just after a change. An aspect within the threshold is
    // passed as exactly 4:3, so the port never gets a barely wider view.
    p->apply_widescreen(system, g_aspect_now > kWideThreshold ? g_aspect_now : kAspect4x3);
  }
  if (p->on_vblank) p->on_vblank(system, g_settings);
}

void Core::on_frame(velt::render::Frame& frame) {
  HostFloat host_float;
  const PortInfo* p = port();
  // The port's hook gets the frame first, so sharpening and the HUD correction work on whatever it
  // leaves. Sharpening comes before the early return and therefore also runs with no port or with
  // its HUD correction disabled.
  if (p && p->on_frame) p->on_frame(frame, g_settings);
  if (sharp_2d) sharp_quads += sharpen_2d(frame);
  if (!p || !p->hud.enabled) return;
  if (g_aspect_now > kWideThreshold && hud_fix) {
    hud::Stats stats;
    hud::correct(frame, p->hud, g_aspect_now, hud_edges, true, overrides, nullptr, stats);
    hud_corrected += stats.corrected;
  }
}

void Core::load_hud_overrides() {
  port_overrides.clear();
  player_overrides.clear();
  std::string error;
  if (!port_overrides_path.empty() && !port_overrides.load(port_overrides_path, &error))
    std::fprintf(stderr, "tandril: %s\n", error.c_str());
  // Cleared so that a message from the port's file cannot be carried into the report on the
  // player's file.
  error.clear();
  if (!player_overrides_path.empty() && !player_overrides.load(player_overrides_path, &error))
    std::fprintf(stderr, "tandril: %s\n", error.c_str());
  overrides = port_overrides;
  overrides.insert(overrides.end(), player_overrides.begin(), player_overrides.end());
  if (!overrides.empty())
    std::printf("tandril: HUD overrides: %zu from the port, %zu from the player\n", port_overrides.size(),
                player_overrides.size());
}

void Core::apply_live() {
  read_live_flags();
  apply_present_options();
  velt::host::HostControls& hc = velt::host::host_controls();
  const int rumble = g_settings.get_int("rumble", 100);
  // Each host control is an optional callback, hence the test before every call. Percentages are
  // clamped and then scaled: 40 gives 0.4 and 130 gives 1.0.
  if (hc.set_rumble) hc.set_rumble(float(clamp_int(rumble, 0, 100)) / kPercent);
  if (hc.set_volume) hc.set_volume(float(clamp_int(g_settings.get_int("volume", 100), 0, 100)) / kPercent);
  if (hc.set_soft_clip) hc.set_soft_clip(g_settings.get("clip", "hard") == "soft");
  if (hc.set_scale) hc.set_scale(unsigned(clamp_int(g_settings.get_int("scale", 2), 1, 8)));
  const bool fullscreen = g_settings.get_bool("fullscreen", false);
  // Only a changed setting switches: the window may be fullscreen by --fullscreen or
  // Alt+Return, and a change of volume must not take that back.
  if (hc.set_fullscreen && hc.is_fullscreen && fullscreen_applied != int(fullscreen) &&
      hc.is_fullscreen() != fullscreen)
    hc.set_fullscreen(fullscreen);
  // Remembers the setting, not the window's real state, even when no switch took place; the next
  // call then compares against the last value seen.
  fullscreen_applied = int(fullscreen);
  // From here on a store that is dirty at the stop is saved, including overrides that came from
  // the command line.
  dirty_at_start = false;
  std::printf("tandril: applied in game: aspect %s, hud %s/%s, rumble %d%%, fullscreen %s\n",
              expanded_aspect() ? "expanded" : "original", hud_fix ? "on" : "off", hud_edges ? "edges" : "center",
              rumble, fullscreen ? "on" : "off");
}

void Core::on_stop(velt::System& system, const char* reason) {
  if (hud_corrected) std::printf("tandril: widescreen HUD: %llu primitives corrected\n", (unsigned long long)hud_corrected);
  if (sharp_quads)
    std::printf("tandril: sharp 2D: %llu one-texel-per-pixel quads point sampled\n", (unsigned long long)sharp_quads);
  // Without --save-settings, a store already dirty at the start is left unsaved unless apply_live
  // has run since.
  if (save_on_exit || (g_settings.dirty() && !dirty_at_start)) save_settings_or_say();
}

}  // namespace tandril
