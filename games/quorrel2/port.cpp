/*
 * Widens the game's view, edits menu texts, restores and saves the display mode and drops the
 * cutscene bars, all by changing guest memory or the frame's polygon lists. kInfo gives the port
 * layer the entry points. The guest-function hooks fill g_cam_widen, g_remember and g_boot_reset;
 * apply_widescreen rescales the recorded cameras when the factor in force has changed, and
 * on_vblank acts on the other two.
 */
#include "games/quorrel2/port.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdio>
#include <string>

#include "port/host_float.h"
#include "runtime/core/system.h"

namespace tandril::quorrel2 {

namespace {

float read_float(velt::Memory& mem, uint32_t address) { return std::bit_cast<float>(mem.read32(address)); }
void write_float(velt::Memory& mem, uint32_t address, float value) {
  mem.write32(address, std::bit_cast<uint32_t>(value));
}

}  // namespace

const PortInfo::Toggle kToggles[1] = {
    {"cinema_bars", "Cutscene bars",
     "The black bands the game draws over the top and bottom of the picture during cutscenes.<br/><br/><b>Off</b> "
     "shows the whole picture; subtitles stay where they are.",
     true},
};

// A result must fit its row's length, or its end is cut. In the row with two edits, 85 bytes lose
// 6 and 4 and gain 1 and 8, which leaves 84.
const TextRow kTextEdits[9] = {
    {0x5F28, 9, 0x52FC1DDD, {{0, 9, "ADJUSTED"}, {0, 0, nullptr}}},
    {0x6A9A, 87, 0x4D4584BE, {{35, 9, "ADJUSTED"}, {0, 0, nullptr}}},
    {0x6320, 12, 0xC7777D6E, {{0, 12, "AJUSTE"}, {0, 0, nullptr}}},
    {0x6F8C, 90, 0x1C82713B, {{39, 7, "AJUSTE"}, {0, 0, nullptr}}},
    {0x6166, 10, 0xAE4DB9DB, {{0, 10, "Angepasst"}, {0, 0, nullptr}}},
    {0x6D01, 96, 0x911D1605, {{7, 20, "Angepassten"}, {0, 0, nullptr}}},
    {0x5ECD, 13, 0x67673A30, {{0, 13, "Adattata"}, {0, 0, nullptr}}},
    {0x6AFB, 85, 0xE61E8C48, {{7, 6, "R"}, {39, 4, "adattata"}}},
    {0x5F80, 9, 0x655E0603, {{0, 9, "AJUSTADO"}, {0, 0, nullptr}}},
};

float g_fov_widen = 1.0f;
std::unordered_map<uint32_t, CamWiden> g_cam_widen;
// -1 when nothing waits to be saved, else 1 for adjusted and 0 for 4:3.
int32_t g_remember = -1;
bool g_boot_reset = false;
bool g_boot_done = false;
char g_logo_file[96] = {};

void reset_state() {
  g_fov_widen = 1.0f;
  g_cam_widen.clear();
  g_remember = -1;
  g_boot_reset = false;
  g_boot_done = false;
  g_logo_file[0] = '\0';
}

uint32_t fnv1a(const uint8_t* data, size_t size) {
  uint32_t hash = 0x811C9DC5u;
  for (size_t i = 0; i < size; ++i) {
    hash ^= data[i];
    hash *= 16777619u;
  }
  return hash;
}

void apply_widescreen(velt::Memory& mem, float aspect) {
  HostFloat host_float;
  const float threshold = 4.0f / 3.0f + 0.01f;
  // Measured against 16:9, which gives 1; 2.3333 gives 1.3125, and 1.6 gives 0.9. The 0.01 margin
  // keeps a rounded 4:3 at 1.
  g_fov_widen = aspect > threshold ? aspect / 1.7777778f : 1.0f;
  if (mem.read8(kAdjustedFlag) != 0) write_float(mem, kViewScale, (1.0f / 1.2f) / g_fov_widen);
  const float f = mem.read8(kAdjustedFlag) != 0 ? g_fov_widen : 1.0f;
  for (auto it = g_cam_widen.begin(); it != g_cam_widen.end();) {
    const uint32_t camera = it->first;
    CamWiden& entry = it->second;
    const float v = read_float(mem, camera + 0x88);
    if (v != entry.value) {
      // The game computed this camera anew, or reused its memory.
      it = g_cam_widen.erase(it);
      continue;
    }
    if (entry.factor != f) {
      // Moves the camera from its old factor to the new one: going from 1 to 1.3125, 400 becomes
      // 304.76. The record takes the same value, or the next comparison would drop the camera.
      const float value = entry.factor / f * v;
      entry.value = value;
      write_float(mem, camera + 0x88, value);
      write_float(mem, camera + 0x90, read_float(mem, camera + 0x90) * (f / entry.factor));
      entry.factor = f;
    }
    ++it;
  }
}

void apply_widescreen(velt::System& system, float aspect) { apply_widescreen(system.memory, aspect); }

void apply_text_edits(velt::Memory& mem, const TextRow* rows, size_t row_count) {
  for (size_t r = 0; r < row_count; ++r) {
    const TextRow& row = rows[r];
    const uint32_t a = kTextBase + row.offset;
    if (mem.read8(a + row.length) != 0) continue;
    std::string text(row.length, '\0');
    for (uint32_t i = 0; i < row.length; ++i) text[i] = char(mem.read8(a + i));
    // Also stops a second edit: an edited text no longer has the expected hash, while a freshly
    // loaded one is edited at the next vertical blank.
    if (fnv1a(reinterpret_cast<const uint8_t*>(text.data()), text.size()) != row.hash) continue;
    // Last edit first, so that position 39 still holds when the edit at 7 changes the length.
    for (int e = 1; e >= 0; --e) {
      const TextEdit& edit = row.edits[e];
      if (!edit.text || edit.position > text.size()) continue;
      text.replace(edit.position, edit.erase, edit.text);
    }
    text.resize(row.length, '\0');
    for (uint32_t i = 0; i < row.length; ++i) mem.write8(a + i, uint8_t(text[i]));
  }
}

void on_vblank(velt::Memory& mem, Settings& settings, const TextRow* rows, size_t row_count) {
  apply_text_edits(mem, rows, row_count);
  if (g_boot_reset && !g_boot_done) {
    // Set whatever the saved mode is, so a later boot reset does not restore again.
    g_boot_done = true;
    if (settings.get("game_mode", "") == "adjusted") {
      mem.write32(kDisplayMode, 1);
      mem.write8(kAdjustedFlag, 1);
    }
  }
  if (g_remember >= 0) {
    const std::string text = g_remember != 0 ? "adjusted" : "4:3";
    // Cleared before saving, so a failed write is reported once and not tried again at each
    // vertical blank.
    g_remember = -1;
    if (settings.get("game_mode", "") != text) {
      settings.set("game_mode", text);
      // Only the chosen mode goes to the file: this run's command-line
      // overrides stay out of it.
      std::string error;
      if (!settings.save_key("game_mode", &error))
        std::fprintf(stderr, "tandril: settings not saved: %s\n", error.c_str());
    }
  }
}

void on_vblank(velt::System& system, Settings& settings) {
  on_vblank(system.memory, settings, kTextEdits, sizeof kTextEdits / sizeof kTextEdits[0]);
}

bool letterbox_quad(const velt::render::Frame& frame, const velt::render::Polygon& polygon) {
  // In 64 bits, so that a first index near the top cannot wrap past the bound.
  if (polygon.count != 4 || uint64_t(polygon.first) + 4 > frame.vertices.size()) return false;
  if (polygon.pcw & (1u << 3)) return false;  // textured
  const velt::render::Vertex* v = &frame.vertices[polygon.first];
  float xmin = v[0].x, xmax = v[0].x, ymin = v[0].y, ymax = v[0].y;
  for (int i = 0; i < 4; ++i) {
    if ((v[i].base & 0x00FFFFFFu) != 0) return false;
    // Written as a negated equality so that a NaN depth is refused too.
    if (!(v[i].z == v[0].z)) return false;
    xmin = std::fmin(xmin, v[i].x);
    xmax = std::fmax(xmax, v[i].x);
    ymin = std::fmin(ymin, v[i].y);
    ymax = std::fmax(ymax, v[i].y);
  }
  if (!(std::fabs(xmin) < 0.5f && std::fabs(xmax - 640.0f) < 0.5f)) return false;
  if (!(std::fabs(ymin) < 0.5f || std::fabs(ymax - 480.0f) < 0.5f)) return false;
  // The height limit keeps black quads that cover the whole screen, 480 lines high.
  return ymax - ymin < 200.0f;
}

void on_frame(velt::render::Frame& frame, Settings& settings) {
  if (settings.get_bool("cinema_bars", true)) return;
  HostFloat host_float;
  for (std::vector<velt::render::Polygon>& list : frame.lists) {
    // Only the list entries go; the vertices stay, so the first index of the other polygons still
    // holds, and their drawing order is kept.
    list.erase(std::remove_if(list.begin(), list.end(),
                              [&frame](const velt::render::Polygon& p) { return letterbox_quad(frame, p); }),
               list.end());
  }
}

const PortInfo kInfo = {
    "quorrel2",
    "english,french,german,spanish,italian",
    "Quorrel 2: Brannock",
    4,
    &apply_widescreen,
    true,
    3.5555556f,
    {false, 2, 1000.0f, 600.0f, 0, 0.6f},
    &on_vblank,
    &on_frame,
    kToggles,
    1,
    nullptr,
};

namespace {
// kInfo is defined above in the same file, so it is initialised before this constructor runs.
RegisterPort g_register(kInfo);
}  // namespace

}  // namespace tandril::quorrel2
