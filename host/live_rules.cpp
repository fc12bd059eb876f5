/*
 * Works out the decisions and numbers behind a windowed run: picture sizes, present times, which
 * pixels come from the guest's memory and which from the renderer, controller hotplug, and the
 * text and files of captures and bindings. The timing and sizing functions keep nothing between
 * calls: the caller passes in the previous due time, aim or size and stores what comes back.
 * Out-of-range requests are mostly clamped or answered with a neutral value, while the file
 * functions report failure through their result. Two framebuffer functions share one page walk, so
 * they agree on which pixels the CPU owns.
 */
#include "host/live_rules.h"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>

#include "runtime/core/file_read.h"
#include "runtime/core/file_save.h"

namespace velt::host {

namespace {

constexpr float kFourThirds = 4.0f / 3.0f;

// a / b rounded to the nearest integer, halves away from zero (b > 0).
int64_t round_div(int64_t a, int64_t b) {
  // Division truncates toward zero, so the remainder carries the sign of a and its magnitude
  // decides the rounding. For -7 / 2, q is -3 and r is -1; twice 1 reaches 2, so the result is -4.
  const int64_t q = a / b;
  const int64_t r = a % b;
  if (2 * (r < 0 ? -r : r) >= b) return a < 0 ? q - 1 : q + 1;
  return q;
}

}  // namespace

// An aspect of 0 or less leaves the plain 4:3 width, and only the width ever follows the aspect.
// Scale 2 at 16:9 gives 1280 * 1.333 = 1706.67, rounded to 1707 by 960.
Size2 render_target_size(uint32_t scale, float aspect) {
  float w = static_cast<float>(scale) * 640.0f;
  if (aspect > 0) w = w * (aspect / kFourThirds);
  return {static_cast<uint32_t>(w + 0.5f), scale * 480};
}

// The height is fixed, so the aspect alone sets the width: 960 by 720 when no aspect is given.
Size2 window_size(float aspect) {
  const float a = aspect > 0 ? aspect : kFourThirds;
  return {static_cast<uint32_t>(a * 720.0f), 720};
}

// Returns 0 for NaN, infinity and anything not positive, which render_target_size reads as 4:3. A
// max_dimension of 0 means no limit. The width limit is applied after the clamp, so it may push
// the result below 0.5: at scale 8 with a limit of 1024 the widest aspect is about 0.27.
float usable_render_aspect(float aspect, uint32_t scale, uint32_t max_dimension) {
  if (!std::isfinite(aspect) || !(aspect > 0)) return 0;
  float a = std::clamp(aspect, 0.5f, 4.0f);
  if (max_dimension != 0 && scale != 0) {
    // The largest aspect whose rounded width still fits.
    const float widest = (static_cast<float>(max_dimension) - 0.5f) * kFourThirds / (static_cast<float>(scale) * 640.0f);
    // Float rounding can still leave the width one pixel over the limit, so the loop then steps
    // down through neighbouring floats until the size really fits.
    if (a > widest) a = widest;
    while (a > 0 && render_target_size(scale, a).width > max_dimension) a = std::nextafter(a, 0.0f);
  }
  return a;
}

// A wanted value of 0 means no request, and an aspect change under 0.005 is ignored. `counted`
// says a request was accepted, `rebuild` that the pixel size really changes: asking for scale 9
// while at 8 is counted, but is capped to 8 and needs no new target.
RebuildPlan plan_rebuild(uint32_t scale, float aspect, uint32_t wanted_scale, float wanted_aspect, Size2 current_size,
                         uint32_t max_dimension) {
  RebuildPlan plan;
  plan.scale = scale;
  plan.aspect = aspect;
  const bool aspect_counts = wanted_aspect > 0 && std::fabs(wanted_aspect - aspect) >= 0.005f;
  const bool scale_counts = wanted_scale != 0 && wanted_scale != scale;
  if (!aspect_counts && !scale_counts) return plan;
  plan.counted = true;
  if (scale_counts) plan.scale = std::min<uint32_t>(wanted_scale, 8);
  if (aspect_counts) plan.aspect = wanted_aspect;
  // The aspect is fitted again even when only the scale changed, because a width that fitted at
  // the old scale may exceed the limit at the new one.
  if (plan.aspect > 0) plan.aspect = usable_render_aspect(plan.aspect, plan.scale, max_dimension);
  plan.size = render_target_size(plan.scale, plan.aspect);
  plan.rebuild = !(plan.size == current_size);
  return plan;
}

// Zero is raised to 1 here because plan_rebuild would take it as no request.
uint32_t scale_request(uint32_t scale) { return scale == 0 ? 1 : std::min<uint32_t>(scale, 8); }

int volume_percent(float volume) {
  if (!(volume > 0)) return 0;  // NaN and negatives
  if (volume > 1) volume = 1;
  return static_cast<int>(volume * 100.0f + 0.5f);
}

// The negated comparison is also true for NaN, which therefore becomes 0 instead of passing
// through.
float rumble_strength(float strength) {
  if (!(strength > 0)) return 0;
  return strength > 1 ? 1.0f : strength;
}

// Leaves ns untouched whenever it returns false, so the caller's default survives a missing,
// unparsable or out-of-range value. Text after the number is ignored: "2.5ms" gives 2500000.
bool sync_ms_from_env(const char* value, int64_t& ns) {
  if (!value || !*value) return false;
  char* end = nullptr;
  const double ms = std::strtod(value, &end);
  if (end == value || !std::isfinite(ms) || ms < 0 || ms > 1000) return false;
  ns = static_cast<int64_t>(ms * 1000000.0);
  return true;
}

uint32_t span_pages(uint32_t span_bytes) { return (span_bytes + 4095) / 4096; }

namespace {

// Walks each line of the guest framebuffer in runs of pixels that share one
// 4 KB page of the span: cpu(y, x_begin, x_end) for the runs the CPU drew
// (byte offset inside the span, in a page with a flag), render(y, x_begin,
// x_end) for the rest.
template <class Cpu, class Render>
void walk_pages(const render::FramebufferInfo& info, uint32_t span_bytes, const std::vector<uint8_t>& dirty_pages,
                Cpu&& cpu, Render&& render) {
  // The sums are done in 64 bits, so large sizes do not wrap before they are compared with the
  // span. The modulo is counted in pixels and is skipped between lines.
  const uint64_t bpp = render::framebuffer_bytes_per_pixel(info.format);
  const uint64_t line = (static_cast<uint64_t>(info.width) + info.modulo) * bpp;
  for (uint32_t y = 0; y < info.height; ++y) {
    const uint64_t row = y * line;
    for (uint32_t x = 0; x < info.width;) {
      const uint64_t offset = row + x * bpp;
      const uint64_t page = offset / 4096;
      // The first pixel whose offset reaches the next page.
      const uint64_t next = ((page + 1) * 4096 - row + bpp - 1) / bpp;
      const uint32_t end = static_cast<uint32_t>(std::min<uint64_t>(info.width, next));
      // Offsets beyond the span or beyond the flag table count as not drawn, so a short table
      // falls back to the rendered picture instead of being read past its end.
      const bool drawn = offset < span_bytes && page < dirty_pages.size() && dirty_pages[page];
      if (drawn) {
        // A run may reach past the span's end only at its last page.
        const uint64_t last = (static_cast<uint64_t>(span_bytes) - row + bpp - 1) / bpp;
        const uint32_t inside = static_cast<uint32_t>(std::min<uint64_t>(end, last));
        cpu(y, x, inside);
        if (inside < end) render(y, inside, end);
      } else {
        render(y, x, end);
      }
      x = end;
    }
  }
}

// Copies rendered pixels [x_begin, x_end) of guest line y, point-sampled.
struct RenderedRun {
  // Holds references only, so it must not outlive the call it is built for. The guest vector must
  // already have its full size, and the guest width and height must not be zero, since both are
  // divisors.
  std::vector<uint32_t>& guest;
  const render::FramebufferInfo& info;
  const uint32_t* rendered;
  uint32_t rendered_width, rendered_height;
  void operator()(uint32_t y, uint32_t x_begin, uint32_t x_end) const {
    const uint32_t ry = static_cast<uint32_t>(static_cast<uint64_t>(y) * rendered_height / info.height);
    const uint32_t* from = rendered + static_cast<size_t>(ry) * rendered_width;
    uint32_t* to = guest.data() + static_cast<size_t>(y) * info.width;
    if (rendered_width == info.width) {
      std::copy(from + x_begin, from + x_end, to + x_begin);
      return;
    }
    for (uint32_t x = x_begin; x < x_end; ++x)
      to[x] = from[static_cast<uint32_t>(static_cast<uint64_t>(x) * rendered_width / info.width)];
  }
};

}  // namespace

// Expects guest to hold the decoded framebuffer already: the CPU callback is empty, so those
// pixels stay as they are and the rest are overwritten. Without a render, or with a guest vector
// too small, nothing changes.
void composite_over_render(std::vector<uint32_t>& guest, const render::FramebufferInfo& info, uint32_t span_bytes,
                           const std::vector<uint8_t>& dirty_pages, const uint32_t* rendered, uint32_t rendered_width,
                           uint32_t rendered_height) {
  if (!rendered || info.width == 0 || info.height == 0) return;
  if (guest.size() < static_cast<size_t>(info.width) * info.height) return;
  walk_pages(info, span_bytes, dirty_pages, [](uint32_t, uint32_t, uint32_t) {},
             RenderedRun{guest, info, rendered, rendered_width, rendered_height});
}

// Decodes just the pixels the CPU drew and copies the rest from the render, so no pixel is written
// twice. On false, guest is untouched. The fit check must come before the decoding, which reads
// vram at positions derived from info.
bool decode_over_render(std::vector<uint32_t>& guest, const render::FramebufferInfo& info, const uint8_t* vram,
                        uint64_t vram_size, uint32_t span_bytes, const std::vector<uint8_t>& dirty_pages,
                        const uint32_t* rendered, uint32_t rendered_width, uint32_t rendered_height) {
  if (!rendered || !vram || !render::framebuffer_fits(info, vram_size)) return false;
  guest.resize(static_cast<size_t>(info.width) * info.height);  // every pixel is written below
  if (guest.empty()) return true;
  walk_pages(
      info, span_bytes, dirty_pages,
      [&](uint32_t y, uint32_t x_begin, uint32_t x_end) {
        render::decode_framebuffer_pixels(info, vram, y, x_begin, x_end,
                                          guest.data() + static_cast<size_t>(y) * info.width + x_begin);
      },
      RenderedRun{guest, info, rendered, rendered_width, rendered_height});
  return true;
}

// A smoothed value of 0 stands for no sample yet, so the first one is taken whole. After that each
// sample moves the result by a twentieth of the difference: 16 followed by 20 gives 16.2.
double smooth_period(double smoothed, double raw) { return smoothed == 0 ? raw : 0.05 * raw + 0.95 * smoothed; }

// Accepts a display within 0.5 percent of the guest rate; otherwise the factor is 1 and the result
// false. For 59.94 against 60 the factor is about 0.9989. The 0.9999 keeps the guest slightly
// slower than the display.
bool display_clock_factor(double display_hz, double guest_hz, double& factor) {
  factor = 1.0;
  if (!(display_hz > 0) || !(guest_hz > 0)) return false;
  if (std::fabs(display_hz - guest_hz) / guest_hz >= 0.005) return false;
  factor = display_hz * 0.9999 / guest_hz;
  return true;
}

// Steps from the previous due time, not from now, so small delays do not add up. With 100 ms
// before and a 16 ms period, the result is 116 even if now is 130, which lets the guest catch up.
// At 170 it is over 50 ms behind, so the debt is dropped and now is returned.
LiveTime next_due_time(const std::optional<LiveTime>& previous, LiveTime now, double raw_period_s,
                       double clock_factor) {
  if (!previous) return now;
  const auto step = std::chrono::nanoseconds(static_cast<int64_t>(raw_period_s / clock_factor * 1e9));
  const LiveTime candidate = *previous + step;
  if (now - candidate > std::chrono::nanoseconds(50000000)) return now;
  return candidate;
}

// Picks the display moment to aim for and the time to wake before it. The period must be positive,
// as it is a divisor. The work estimate is the longest of the last 60 samples, or 10 ms when there
// are none, so one slow frame keeps the wake early for a while.
PhaseAim phase_lock_aim(const std::optional<LiveTime>& previous_aim, LiveTime now, LiveTime phase, int64_t period_ns,
                        const std::vector<float>& work_ms, int64_t margin_ns, int64_t pad_ns) {
  double work = 10.0;
  if (!work_ms.empty()) {
    const size_t first = work_ms.size() > 60 ? work_ms.size() - 60 : 0;
    work = *std::max_element(work_ms.begin() + static_cast<long>(first), work_ms.end());
  }
  // The cap keeps the lead at least 1 ms shorter than the period. With 4 ms of work, 1 ms of pad
  // and 3 ms of margin in a 16 ms period, the lead is 8 ms.
  const int64_t lead = std::min<int64_t>(static_cast<int64_t>(work * 1e6) + pad_ns, period_ns - margin_ns - 1000000) +
                       margin_ns;
  const auto ns = [](LiveTime t) { return t.time_since_epoch().count(); };
  const int64_t p = ns(phase);
  const auto fresh = [&] {
    // The added half period makes rounding to nearest land on a point no earlier than now + lead,
    // up to rounding. With phase 0, period 16, now 100 and lead 8, x is 116, the aim 112 and the
    // wake 104.
    const int64_t x = ns(now) + lead + period_ns / 2 - p;
    return p + round_div(x, period_ns) * period_ns;
  };
  PhaseAim out;
  int64_t aim;
  if (!previous_aim) {
    aim = fresh();
  } else {
    // Moves one period on and snaps to the current phase, so a drifting phase is followed without
    // skipping a refresh. From aim 112 with period 16 and phase now 1, the next aim is 129.
    aim = p + round_div(ns(*previous_aim) + period_ns - p, period_ns) * period_ns;
    // A wake time up to one period in the past is kept, so a single slow frame can be caught up;
    // beyond that the aim starts afresh and is flagged. The very first aim is not flagged.
    if (aim == 0 || aim - lead < ns(now) - period_ns) {
      aim = fresh();
      out.re_aimed = true;
    }
  }
  out.aim = LiveTime(LiveClock::duration(aim));
  out.wake = LiveTime(LiveClock::duration(aim - lead));
  return out;
}

// Once the limit is reached new samples are dropped, which bounds the memory and keeps the
// earliest ones.
void add_sample(std::vector<float>& samples, float value) {
  if (samples.size() < kMaxSamples) samples.push_back(value);
}

// Measures from one call to the next, so the first call only records a baseline. The totals are
// running counts, and a late frame stores their growth: decoded going from 40 to 43 is reported as
// 3. The baselines must be replaced after the differences are taken, and on every call, or a late
// frame would be charged with earlier work.
void note_frame_end(Pacing& pacing, LiveTime now, uint64_t guest_frame, const RenderTotals& totals) {
  if (pacing.last_input_step) {
    const double ms = static_cast<double>((now - *pacing.last_input_step).count()) / 1e6;
    add_sample(pacing.frame_ms, static_cast<float>(ms));
    if (ms > 20.0 && pacing.late_frames.size() < kMaxLateFrames) {
      LateFrame late;
      late.guest_frame = guest_frame;
      late.frame_ms = static_cast<float>(ms);
      late.textures_decoded = totals.decoded - pacing.decoded_at_input;
      late.pipelines_made = totals.pipelines - pacing.pipelines_at_input;
      late.render_ms = static_cast<float>(static_cast<double>(totals.render_ns - pacing.render_ns_at_input) / 1e6);
      late.decode_ms = static_cast<float>(static_cast<double>(totals.decode_ns - pacing.decode_ns_at_input) / 1e6);
      pacing.late_frames.push_back(late);
    }
  }
  pacing.last_input_step = now;
  pacing.decoded_at_input = totals.decoded;
  pacing.pipelines_at_input = totals.pipelines;
  pacing.render_ns_at_input = totals.render_ns;
  pacing.decode_ns_at_input = totals.decode_ns;
}

// Port 0 is never changed, nor is a port holding a card. The gamepad count is clamped to 1 to 4,
// and ports below it should have a controller: with two gamepads, port 1 is connected and ports 2
// and 3 are emptied.
PortChange hotplug_change(uint32_t port, size_t gamepads, bool has_controller, bool has_card) {
  if (port == 0 || port > 3 || has_card) return PortChange::none;
  const size_t wanted = std::clamp<size_t>(gamepads, 1, 4);
  const bool want = port < wanted;
  if (want == has_controller) return PortChange::none;
  return want ? PortChange::connect : PortChange::remove;
}

bool write_ppm(const std::string& path, const uint32_t* pixels, uint32_t width, uint32_t height) {
  if (!pixels || width == 0 || height == 0) return false;
  return save_file(
      path,
      [&](FILE* file) {
        if (std::fprintf(file, "P6\n%u %u\n255\n", width, height) < 0) return false;
        std::vector<uint8_t> row(static_cast<size_t>(width) * 3);
        for (uint32_t y = 0; y < height; ++y) {
          const uint32_t* src = pixels + static_cast<size_t>(y) * width;
          for (uint32_t x = 0; x < width; ++x) {
            // Red sits in the lowest byte and the top byte is dropped: 0x00332211 is written as 11
            // 22 33.
            row[x * 3 + 0] = static_cast<uint8_t>(src[x]);
            row[x * 3 + 1] = static_cast<uint8_t>(src[x] >> 8);
            row[x * 3 + 2] = static_cast<uint8_t>(src[x] >> 16);
          }
          if (std::fwrite(row.data(), 1, row.size(), file) != row.size()) return false;
        }
        return true;
      },
      nullptr);
}

// The size check guards the single write below, which reads width * height * 3 bytes; a longer
// vector is accepted and its tail ignored.
bool write_ppm_rgb(const std::string& path, const std::vector<uint8_t>& rgb, uint32_t width, uint32_t height) {
  if (width == 0 || height == 0 || rgb.size() < static_cast<size_t>(width) * height * 3) return false;
  return save_file(
      path,
      [&](FILE* file) {
        if (std::fprintf(file, "P6\n%u %u\n255\n", width, height) < 0) return false;
        const size_t n = static_cast<size_t>(width) * height * 3;
        return std::fwrite(rgb.data(), 1, n, file) == n;
      },
      nullptr);
}

bool write_bytes(const std::string& path, const void* data, size_t size) {
  return save_file(path, data, size, nullptr);
}

std::string capture_text(const CaptureFacts& f) {
  // snprintf cuts the text at the buffer's size, so a very long display string shortens the report
  // instead of overrunning it.
  char buffer[1024];
  std::snprintf(buffer, sizeof buffer,
                "guest frame %llu, presented frame %llu\n"
                "renders %llu, backgrounds %llu, written back %llu\n"
                "textures: %u decoded, %u failed, %u overwritten\n"
                "display: %s\n"
                "source: %s\n"
                "parameter words: %zu\n",
                static_cast<unsigned long long>(f.guest_frame), static_cast<unsigned long long>(f.presented),
                static_cast<unsigned long long>(f.renders), static_cast<unsigned long long>(f.backgrounds),
                static_cast<unsigned long long>(f.written_back), f.decoded, f.failed, f.overwritten,
                f.display.c_str(), f.from_render ? "the renderer" : "video memory", f.words);
  return buffer;
}

// Braces appear unless exactly one file was written: "ppm" alone gives "base.ppm", while "ppm" and
// "txt" give "base.{ppm,txt}".
std::string capture_line(const std::string& base, const std::vector<std::string>& written, uint64_t guest_frame) {
  std::string names;
  for (const std::string& w : written) names += (names.empty() ? "" : ",") + w;
  char tail[64];
  std::snprintf(tail, sizeof tail, " at guest frame %llu\n", static_cast<unsigned long long>(guest_frame));
  if (written.size() == 1) return "captured " + base + "." + names + tail;
  return "captured " + base + ".{" + names + "}" + tail;
}

const std::vector<std::string>& window_only_options() {
  static const std::vector<std::string> names = {
      "--bindings",   "--capture-at",   "--dump-textures",  "--fps",           "--framebuffer-writeback",
      "--fullscreen", "--interpolate",  "--interpolate-auto", "--present-mode", "--present-path",
      "--render-aspect", "--rumble",    "--scale",          "--screenshot-at", "--screenshot-presented",
      "--sync-display", "--texture-pack", "--unthrottled",  "--validation"};
  return names;
}

// An option is reported when it is both in options.given and among the typed words, spelled
// exactly as in the list. Walking the list means a repeated option is printed once.
size_t note_window_only_options(const Options& options, const std::vector<std::string>& typed, FILE* out) {
  if (options.window) return 0;
  size_t printed = 0;
  for (const std::string& name : window_only_options()) {
    if (!options.given.count(name)) continue;
    if (std::find(typed.begin(), typed.end(), name) == typed.end()) continue;
    std::fprintf(out, "%s: no effect without --window\n", name.c_str());
    ++printed;
  }
  return printed;
}

// Always returns usable bindings. A missing file quietly gives the defaults, while one that is too
// large or refused also sets unread, which keep_changed_bindings needs to avoid replacing it.
render::Bindings read_bindings_file(const std::string& path, FILE* out, FILE* err, bool* unread) {
  if (unread) *unread = false;
  if (path.empty()) return render::Bindings::defaults();
  std::string text, why;
  switch (read_file(path, kMaxBindingsBytes, text, &why)) {
    case ReadStatus::missing:
      return render::Bindings::defaults();
    case ReadStatus::too_large:
    case ReadStatus::refused:
      std::fprintf(err, "cannot read the bindings from %s: %s\n", path.c_str(), why.c_str());
      if (unread) *unread = true;
      return render::Bindings::defaults();
    case ReadStatus::ok:
      break;
  }
  std::string errors;
  render::Bindings bindings = render::Bindings::from_text(text, &errors);
  // Parse errors are only printed: whatever from_text returned is still used, and unread stays
  // false.
  if (!errors.empty()) std::fprintf(err, "%s:\n%s%s", path.c_str(), errors.c_str(), errors.back() == '\n' ? "" : "\n");
  std::fprintf(out, "bindings: %s\n", path.c_str());
  return bindings;
}

bool write_bindings_file(const std::string& path, const render::Bindings& bindings, std::string* error) {
  const std::string text = bindings.to_text();
  return save_file(path, text.data(), text.size(), error);
}

// Returns true only when the file was written; otherwise the change lasts for this run and one
// line says why. The unread check must come before the save, or a file whose contents were never
// loaded would be replaced.
bool keep_changed_bindings(const std::string& path, bool unread, const render::Bindings& bindings, FILE* out,
                           FILE* err) {
  if (path.empty()) {
    std::fprintf(out, "bindings changed for this run only: no file to save them in\n");
    return false;
  }
  if (unread) {
    std::fprintf(out, "bindings changed for this run only: %s could not be read, so it is not written over\n",
                 path.c_str());
    return false;
  }
  std::string error;
  if (!write_bindings_file(path, bindings, &error)) {
    // The save's own line names the file again; only its reason is added.
    const std::string named = "cannot write " + path + ": ";
    if (error.compare(0, named.size(), named) == 0) error.erase(0, named.size());
    std::fprintf(err, "cannot write the bindings to %s: %s\n", path.c_str(), error.c_str());
    return false;
  }
  std::fprintf(out, "bindings saved to %s\n", path.c_str());
  return true;
}

}  // namespace velt::host
