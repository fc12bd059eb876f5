// The game port of Quorrel 2: Brannock. Its description record, the widening
// of the view that works through the game's own "adjusted" display mode, the
// relabelled menu texts, the saved display mode, and the state it shares with
// the guest-function hooks.
#pragma once

#include <cstddef>
#include <cstdint>
#include <unordered_map>

#include "port/port.h"
#include "runtime/render/display_list.h"
#include "runtime/core/memory.h"

namespace tandril::quorrel2 {

// Guest locations.
inline constexpr uint32_t kAdjustedFlag = 0x8C0C52DCu;  // byte, non-zero in the adjusted mode
inline constexpr uint32_t kViewScale = 0x8C0C52E4u;     // float
inline constexpr uint32_t kDisplayMode = 0x8C2D0F44u;   // u32, 1 adjusted, 0 4:3
inline constexpr uint32_t kModeField = 0x8C2D0F4Cu;     // u32, the options menu's field
inline constexpr uint32_t kTextBase = 0x8CCCBB00u;

// One replacement inside a guest text.
struct TextEdit {
  uint32_t position;
  uint32_t erase;
  const char* text;  // null: no edit
};

// A guest text that is edited when it holds exactly the expected bytes.
struct TextRow {
  uint32_t offset;  // from kTextBase
  uint32_t length;
  uint32_t hash;    // FNV-1a of the expected `length` bytes
  TextEdit edits[2];
};

// The widening factor and projection value a camera was last left with.
struct CamWiden {
  float factor;
  float value;  // the float at camera + 0x88
};

extern const PortInfo kInfo;
extern const PortInfo::Toggle kToggles[1];
extern const TextRow kTextEdits[9];

extern float g_fov_widen;
extern std::unordered_map<uint32_t, CamWiden> g_cam_widen;
extern int32_t g_remember;
extern bool g_boot_reset;
extern bool g_boot_done;
extern char g_logo_file[96];

uint32_t fnv1a(const uint8_t* data, size_t size);

// The port's hooks, on the machine's memory.
void apply_widescreen(velt::System& system, float aspect);
void on_vblank(velt::System& system, Settings& settings);

// The same on any guest memory, for the hooks' callers and the tests.
void apply_widescreen(velt::Memory& mem, float aspect);
void on_vblank(velt::Memory& mem, Settings& settings, const TextRow* rows, size_t row_count);
void apply_text_edits(velt::Memory& mem, const TextRow* rows, size_t row_count);

// Removes the black bars the game draws over cutscenes, unless the setting
// "cinema_bars" (default on) keeps them.
void on_frame(velt::render::Frame& frame, Settings& settings);
// Whether a polygon is such a bar: a quad within the frame's vertices,
// untextured, black, flat, spanning the 640 width and touching the top or
// bottom edge with less than 200 lines.
bool letterbox_quad(const velt::render::Frame& frame, const velt::render::Polygon& polygon);

// Back to the state of a fresh process (the tests run several "runs").
void reset_state();

}  // namespace tandril::quorrel2
