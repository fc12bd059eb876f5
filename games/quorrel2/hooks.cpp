// The game's own functions that the translated code wraps with these hooks:
// camera projection and unprojection (the widening), the options menu's
// display-mode field and the resolution setter (the saved display mode), the
// boot routine (the restore), and traces of the logo sequence and the loading
// strip. Every entry hook lets the guest function run.
#include <bit>
#include <cmath>
#include <cstdio>
#include <cstdlib>

#include "games/quorrel2/port.h"
#include "port/host_float.h"
#include "runtime/core/gen_hooks.h"
#include "runtime/core/helpers.h"

namespace tandril::quorrel2 {
namespace {

// The projection call in progress.
uint32_t g_cam = 0;
uint32_t g_cam_type = 0;
// Fixed at entry, so that the exit hook undoes the same factor even if the display mode changes
// during the call.
float g_cam_k = 1.0f;
float g_cam_h = 0.0f;
float g_cam_wide = 0.0f;
// The unprojection in progress.
uint32_t g_unproj_cam = 0;
float g_unproj_136 = 0.0f;
float g_unproj_144 = 0.0f;
bool g_reading_mode = false;

// Used only to number frames in the traces: 10,000,000 cycles give frame 3.
constexpr uint64_t kCyclesPerFrame = 3333333;

float read_float(velt::Memory& mem, uint32_t address) { return std::bit_cast<float>(mem.read32(address)); }
void write_float(velt::Memory& mem, uint32_t address, float value) {
  mem.write32(address, std::bit_cast<uint32_t>(value));
}

unsigned long long frame_of(const velt::sh4::Ctx& ctx) { return (unsigned long long)(ctx.cycles / kCyclesPerFrame); }

// Scales the tangent of the half angle, since the width of the picture follows the tangent and not
// the angle. With h = 1.5708 and k = 1.3333 the tangent 1 becomes 1.3333, and the result is
// 1.8546.
float widened_angle(float h, float k) {
  const float half = h * 0.5f;
  const float t = float(std::tan(double(half)));
  const float a = float(std::atan(double(t * k)));
  return 2.0f * a;
}

}  // namespace
}  // namespace tandril::quorrel2

namespace velt::gen {

using namespace tandril::quorrel2;

// Widens the angle of camera types 102 and 103 before the game projects with it; types 100 and 101
// are corrected on exit instead. r6 holds the camera, and the exit hook works from the values kept
// here.
bool velt_hook_entry_project_camera(sh4::Ctx& ctx, Memory& mem) {
  tandril::HostFloat host_float;
  g_cam = ctx.r[6];
  g_cam_type = mem.read32(g_cam + 8);
  g_cam_k = mem.read8(kAdjustedFlag) != 0 ? g_fov_widen : 1.0f;
  const float h = read_float(mem, g_cam + 0x78);
  g_cam_h = g_cam_wide = h;
  // An angle below 3 keeps the half angle under a quarter turn (1.5708), where the tangent is
  // still positive.
  if ((g_cam_type == 102 || g_cam_type == 103) && h > 0.0f && h < 3.0f && g_cam_k != 1.0f) {
    g_cam_wide = widened_angle(h, g_cam_k);
    write_float(mem, g_cam + 0x78, g_cam_wide);
  }
  return false;
}

void velt_hook_exit_project_camera(sh4::Ctx& ctx, Memory& mem) {
  tandril::HostFloat host_float;
  if (g_cam == 0) return;
  const uint32_t camera = g_cam;
  if (g_cam_type == 100 || g_cam_type == 101) {
    if (g_cam_k != 1.0f) write_float(mem, camera + 0x8C, read_float(mem, camera + 0x8C) / g_cam_k);
  } else if (g_cam_type == 102 || g_cam_type == 103) {
    const float angle = read_float(mem, camera + 0x78);
    if (angle != g_cam_wide) {
      // The game set a new angle during the call: it is its own now.
      g_cam_widen.erase(camera);
    } else {
      // The game's own angle goes back, else the next call would widen an already widened one.
      write_float(mem, camera + 0x78, g_cam_h);
      // Recorded with factor 1 when nothing was widened, so that apply_widescreen can still
      // rescale the camera later; the value at 0x88 tells whether the record still fits.
      g_cam_widen[camera] = CamWiden{g_cam_wide != g_cam_h ? g_cam_k : 1.0f, read_float(mem, camera + 0x88)};
    }
  }
  g_cam = 0;
}

// Puts unwidened projection values in place for the length of the call, if the camera's last
// projection was widened and has not changed since. The exit hook puts the widened ones back.
bool velt_hook_entry_unproject(sh4::Ctx& ctx, Memory& mem) {
  tandril::HostFloat host_float;
  g_unproj_cam = 0;
  const uint32_t camera = mem.read32(mem.read32(ctx.r[4] + 0x60));
  auto it = g_cam_widen.find(camera);
  if (it == g_cam_widen.end()) return false;
  const uint32_t type = mem.read32(camera + 8);
  const CamWiden entry = it->second;
  if ((type != 102 && type != 103) || entry.factor == 1.0f || read_float(mem, camera + 0x88) != entry.value)
    return false;
  g_unproj_cam = camera;
  g_unproj_136 = read_float(mem, camera + 0x88);
  g_unproj_144 = read_float(mem, camera + 0x90);
  // With factor 1.3333, 300 here becomes 400, and 2 at 0x90 becomes 1.5.
  write_float(mem, camera + 0x88, g_unproj_136 * entry.factor);
  write_float(mem, camera + 0x90, g_unproj_144 / entry.factor);
  return false;
}

void velt_hook_exit_unproject(sh4::Ctx& ctx, Memory& mem) {
  tandril::HostFloat host_float;
  if (g_unproj_cam == 0) return;
  // Copies the saved floats back rather than reversing the arithmetic, so no rounding error builds
  // up.
  write_float(mem, g_unproj_cam + 0x88, g_unproj_136);
  write_float(mem, g_unproj_cam + 0x90, g_unproj_144);
  g_unproj_cam = 0;
}

bool velt_hook_entry_read_option_field(sh4::Ctx& ctx, Memory& mem) {
  // pr is the return address, so the mode field counts only when read from this one call site.
  g_reading_mode = ctx.r[4] == kModeField && ctx.pr == 0x0C04C740u;
  return false;
}

void velt_hook_exit_read_option_field(sh4::Ctx& ctx, Memory& mem) {
  if (!g_reading_mode) return;
  g_reading_mode = false;
  const bool mode = mem.read32(kModeField) == 1;
  // Writes only when the flag and the field disagree; field values other than 1 count as 4:3.
  if ((mem.read8(kAdjustedFlag) != 0) != mode) {
    mem.write32(kDisplayMode, mode ? 1 : 0);
    mem.write8(kAdjustedFlag, mode ? 1 : 0);
  }
  // The next on_vblank picks this up and saves it.
  g_remember = mode ? 1 : 0;
}

bool velt_hook_entry_set_resolution(sh4::Ctx& ctx, Memory& mem) {
  // Calls from other places leave the saved mode alone.
  if (ctx.pr == 0x0C030644u) g_remember = ctx.r[4] == 1 ? 1 : 0;
  return false;
}

bool velt_hook_entry_boot_reset(sh4::Ctx& ctx, Memory& mem) {
  // Lets the next on_vblank restore the saved mode.
  g_boot_reset = true;
  return false;
}

bool velt_hook_entry_logo_display(sh4::Ctx& ctx, Memory& mem) {
  if (!velt::env_set("VELT_TRACE_LOGO")) return false;
  // At most 95 bytes up to the first zero, whatever r4 points at.
  size_t n = 0;
  for (; n < sizeof g_logo_file - 1; ++n) {
    const uint8_t c = mem.read8(ctx.r[4] + uint32_t(n));
    if (c == 0) break;
    g_logo_file[n] = char(c);
  }
  // The exit trace prints this copy, since r4 may hold something else by then.
  g_logo_file[n] = '\0';
  std::fprintf(stderr, "logo: entry '%s' mode %u frame %llu\n", g_logo_file, ctx.r[5], frame_of(ctx));
  return false;
}

void velt_hook_exit_logo_display(sh4::Ctx& ctx, Memory& mem) {
  if (!velt::env_set("VELT_TRACE_LOGO")) return;
  std::fprintf(stderr, "logo: exit '%s' -> %u frame %llu\n", g_logo_file, ctx.r[0], frame_of(ctx));
}

bool velt_hook_entry_image_blit(sh4::Ctx& ctx, Memory& mem) {
  if (ctx.pr == 0x0C03A890u && velt::env_set("VELT_TRACE_LOGO")) {
    std::fprintf(stderr, "blit: pr %08x image %08x size %u frame %llu\n", ctx.pr, ctx.r[4], ctx.r[6], frame_of(ctx));
    std::fflush(stderr);
  }
  return false;
}

bool velt_hook_entry_loading_strip(sh4::Ctx& ctx, Memory& mem) {
  if (velt::env_set("VELT_TRACE_LOADSTRIP"))
    std::fprintf(stderr, "loading strip: caller %08x frame %llu\n", ctx.pr, frame_of(ctx));
  return false;
}

}  // namespace velt::gen
