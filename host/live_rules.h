// The arithmetic of the live window, kept apart from the window so that it can
// be checked without a display: render-target and window sizes, the rebuild
// rule for the host controls' aspect and scale requests, the values the host
// controls store, the composite of the guest CPU's drawing over a render, the
// pacing arithmetic of the vertical-blank hook, the gamepad hot-plug decision,
// and the picture and capture files.
#pragma once

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <optional>
#include <string>
#include <vector>

#include "host/options.h"
#include "host/pacing.h"
#include "runtime/render/input.h"
#include "runtime/render/framebuffer.h"

namespace velt::host {

using LiveClock = std::chrono::steady_clock;
using LiveTime = LiveClock::time_point;

// ---- sizes -----------------------------------------------------------------

struct Size2 {
  uint32_t width = 0;
  uint32_t height = 0;
  bool operator==(const Size2&) const = default;
};

// The offscreen target at a scale and aspect: scale x 480 high, scale x 640
// wide widened by aspect / (4/3) when the aspect is above 0, rounded.
Size2 render_target_size(uint32_t scale, float aspect);

// The window: always 720 high, as wide as the aspect asks (4:3 without one).
Size2 window_size(float aspect);

// A requested render aspect as the target can take it: 0 (no request) when it
// is not finite or not above 0; otherwise clamped to 0.5..4.0 and so low that
// the target's width at `scale` stays within `max_dimension` (0: no limit).
float usable_render_aspect(float aspect, uint32_t scale, uint32_t max_dimension);

// What a present does with the host controls' requests: a requested aspect
// counts when above 0 and 0.005 or more from the current one, a requested
// scale when not 0 and different. `rebuild` is set when either counted and the
// resulting size differs from `current_size`.
struct RebuildPlan {
  bool counted = false;  // some request counted: the values were adopted
  bool rebuild = false;  // the target must be re-created at `size`
  uint32_t scale = 1;
  float aspect = 0;
  Size2 size;
};
RebuildPlan plan_rebuild(uint32_t scale, float aspect, uint32_t wanted_scale, float wanted_aspect, Size2 current_size,
                         uint32_t max_dimension);

// ---- host controls ---------------------------------------------------------

// `set_scale`: 0 asks for 1, above 8 for 8.
uint32_t scale_request(uint32_t scale);
// `set_volume`: the volume percentage of a 0..1 value (NaN counts as 0).
int volume_percent(float volume);
// `set_rumble`: the rumble strength clamped to 0..1 (NaN counts as 0).
float rumble_strength(float strength);
// VELT_SYNC_MARGIN_MS / VELT_SYNC_PAD_MS: a value that reads as a finite
// number of milliseconds from 0 to 1000 sets ns; anything else (or no value)
// leaves it alone. True when it was taken.
bool sync_ms_from_env(const char* value, int64_t& ns);

// ---- the guest framebuffer over a render -------------------------------------

// One flag per 4 KB of `span_bytes`, a partial unit counting as one.
uint32_t span_pages(uint32_t span_bytes);

// Replaces every decoded guest pixel that the CPU did not draw (its byte
// offset lies at or past `span_bytes`, or in a page without a flag) by the
// rendered pixel at the same relative place. `guest` holds info.width x
// info.height pixels; `rendered` rendered_width x rendered_height.
void composite_over_render(std::vector<uint32_t>& guest, const render::FramebufferInfo& info, uint32_t span_bytes,
                           const std::vector<uint8_t>& dirty_pages, const uint32_t* rendered, uint32_t rendered_width,
                           uint32_t rendered_height);
// The same picture as decode_framebuffer followed by composite_over_render,
// with only the pixels the CPU drew decoded from video memory. False (nothing
// changed) without rendered pixels or when the framebuffer does not fit.
bool decode_over_render(std::vector<uint32_t>& guest, const render::FramebufferInfo& info, const uint8_t* vram,
                        uint64_t vram_size, uint32_t span_bytes, const std::vector<uint8_t>& dirty_pages,
                        const uint32_t* rendered, uint32_t rendered_width, uint32_t rendered_height);

// ---- pacing ----------------------------------------------------------------

// The smoothed guest frame period: the raw period when there was none, else
// 0.05 x raw + 0.95 x smoothed.
double smooth_period(double smoothed, double raw);

// The guest clock's factor when pacing to a display of `display_hz`: within
// 0.5% of the guest's rate the guest runs at the display's rate, a hair slow
// (factor display x 0.9999 / guest); otherwise 1.0 and false.
bool display_clock_factor(double display_hz, double guest_hz, double& factor);

// The plain throttle: when the next frame is due. No previous due time: now.
// Otherwise previous + raw period / factor; when now is more than 50 ms past
// that, now (no catching up).
LiveTime next_due_time(const std::optional<LiveTime>& previous, LiveTime now, double raw_period_s, double clock_factor);

// The phase-locked aim: the display vertical blank the next present aims at.
struct PhaseAim {
  LiveTime aim;
  LiveTime wake;       // aim - lead
  bool re_aimed = false;
};
// `work_ms`: host times per frame (the last 60 are looked at; none: 10 ms).
// `phase`: a display vertical blank; `period_ns`: the display period.
PhaseAim phase_lock_aim(const std::optional<LiveTime>& previous_aim, LiveTime now, LiveTime phase, int64_t period_ns,
                        const std::vector<float>& work_ms, int64_t margin_ns, int64_t pad_ns);

// The renderer's running totals, for the late-frame records.
struct RenderTotals {
  uint64_t decoded = 0;
  uint64_t pipelines = 0;
  uint64_t render_ns = 0;
  uint64_t decode_ns = 0;
};

// Sample vectors stop growing at this many entries; late frames at 64.
inline constexpr size_t kMaxSamples = 2000000;
inline constexpr size_t kMaxLateFrames = 64;

// Appends a sample unless the vector is full.
void add_sample(std::vector<float>& samples, float value);

// The end of one guest frame at `now`: its host milliseconds since the
// previous input step join the frame times; above 20 ms a late-frame record
// with what the renderer did since then (at most 64 records). Then `now` and
// the totals are kept for the next frame.
void note_frame_end(Pacing& pacing, LiveTime now, uint64_t guest_frame, const RenderTotals& totals);

// ---- ports B-D ---------------------------------------------------------------

enum class PortChange { none, connect, remove };

// What the input step does with port p (1-3) when `gamepads` pads are
// connected: ports below the wanted count (at least 1, at most 4) get a
// controller, the others lose one. A port given a memory card at start keeps
// its controller all run and is never changed.
PortChange hotplug_change(uint32_t port, size_t gamepads, bool has_controller, bool has_card);

// ---- files -------------------------------------------------------------------

// "P6\n%u %u\n255\n" and the three low bytes of each RGBA8 word. Written
// through a temporary beside the file; false (nothing left) on any failure.
bool write_ppm(const std::string& path, const uint32_t* pixels, uint32_t width, uint32_t height);
// The same from packed RGB bytes.
bool write_ppm_rgb(const std::string& path, const std::vector<uint8_t>& rgb, uint32_t width, uint32_t height);
// Raw bytes through a temporary.
bool write_bytes(const std::string& path, const void* data, size_t size);

// The ".txt" of a capture, six lines.
struct CaptureFacts {
  uint64_t guest_frame = 0, presented = 0, renders = 0, backgrounds = 0, written_back = 0;
  uint32_t decoded = 0, failed = 0, overwritten = 0;
  std::string display;  // FramebufferInfo::describe()
  bool from_render = false;
  size_t words = 0;
};
std::string capture_text(const CaptureFacts& facts);

// "captured BASE.{ppm,ta,...} at guest frame N\n" naming the files written
// (the extensions in `written`, in order).
std::string capture_line(const std::string& base, const std::vector<std::string>& written, uint64_t guest_frame);

// ---- options of a headless run ---------------------------------------------------

// The options only a live window acts on.
const std::vector<std::string>& window_only_options();

// In a run without --window: one line "NAME: no effect without --window" on
// `out` for each window-only option that `options` was given and the player
// typed (a word of `typed`). Returns how many.
size_t note_window_only_options(const Options& options, const std::vector<std::string>& typed, FILE* out);

// ---- the bindings file ---------------------------------------------------------

// A bindings file is a few kilobytes; anything past this bound is not one.
inline constexpr size_t kMaxBindingsBytes = 1u << 20;

// The bindings of a run: the defaults, or the file's (errors on `err` after
// its path); "bindings: PATH" on `out` when a file was read. A missing file or
// an empty path gives the defaults silently. A file that is there but cannot be
// read (no permission, a folder, a device or pipe, over kMaxBindingsBytes) gives
// the defaults with one line on `err`, and sets `*unread` (when not null) so that
// the file is never written over; otherwise `*unread` is cleared.
render::Bindings read_bindings_file(const std::string& path, FILE* out, FILE* err, bool* unread = nullptr);
// Writes the bindings text through a temporary beside the file; on failure the
// old file stays and `error` (when not null) says why in one line. A read-only
// file is never replaced.
bool write_bindings_file(const std::string& path, const render::Bindings& bindings, std::string* error = nullptr);
// Closing the menu after the bindings changed: they are saved to `path` unless
// there is no path or the file there could not be read at start (`unread`); then
// the change lives for this run only. Prints one line saying which on `out`, or
// on `err` when the save failed (with the reason, "PATH is read-only" for one
// the player made read-only); returns whether they were saved.
bool keep_changed_bindings(const std::string& path, bool unread, const render::Bindings& bindings, FILE* out,
                           FILE* err);

}  // namespace velt::host
