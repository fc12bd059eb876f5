// The game port of Quorrel 2: its description record, the widening pushed
// into the guest at every vertical blank, the menu-text edits, the saved
// display mode, and the hooks around the game's own functions. Expected
// float32 values come from Python's struct, rounding each step to single
// precision.
#include <bit>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <limits>
#include <set>
#include <string>

#include <gtest/gtest.h>

#include "games/quorrel2/port.h"
#include "port/core.h"
#include "runtime/core/ctx.h"
#include "runtime/core/fenv.h"
#include "runtime/core/gen_hooks.h"
#include "runtime/core/system.h"
#include "tests/port/port_test_env.h"
#include "tests/support/temp_dir.h"

namespace {

namespace fs = std::filesystem;
namespace q = tandril::quorrel2;
using velt::gen::velt_hook_entry_project_camera;
using velt::gen::velt_hook_exit_project_camera;

constexpr uint32_t kCamera = 0x8C200000u;

// Comparing bit patterns instead of floats demands the exact rounding and lets a NaN match itself,
// which == never does.
uint32_t bits(float f) { return std::bit_cast<uint32_t>(f); }
float from_bits(uint32_t b) { return std::bit_cast<float>(b); }

using velt::test::slurp;

// A bare guest for calling hooks directly. The hooks keep their state in globals that outlive it,
// so the constructor resets them; anything a test puts into those globals has to come after its
// Guest is made.
struct Guest {
  Guest() {
    q::reset_state();
    std::memset(&ctx, 0, sizeof ctx);
  }
  float get(uint32_t a) { return from_bits(mem.read32(a)); }
  void put(uint32_t a, float v) { mem.write32(a, bits(v)); }
  // The defaults stay exact in single precision when scaled by 1.125: 2.25 / 1.125 is 2.0 and 0.75
  // * 1.125 is 0.84375.
  void camera(uint32_t type, float angle, float v88 = 0.75f, float v8c = 2.25f, float v90 = 2.0f) {
    mem.write32(kCamera + 8, type);
    put(kCamera + 0x78, angle);
    put(kCamera + 0x88, v88);
    put(kCamera + 0x8C, v8c);
    put(kCamera + 0x90, v90);
  }
  velt::BareMemory mem;
  velt::sh4::Ctx ctx;
};

TEST(Quorrel2Record, DescriptionRecordAndRegistration) {
  const tandril::PortInfo& i = q::kInfo;
  // Compared by address: the port linked into this program must be kInfo itself, not an equal
  // copy.
  EXPECT_EQ(tandril::port(), &q::kInfo);
  EXPECT_STREQ(i.id, "quorrel2");
  EXPECT_STREQ(i.languages, "english,french,german,spanish,italian");
  EXPECT_STREQ(i.title, "Quorrel 2: Brannock");
  EXPECT_EQ(i.extra, 4u);
  EXPECT_NE(i.apply_widescreen, nullptr);
  EXPECT_TRUE(i.live_aspect);
  EXPECT_EQ(bits(i.max_aspect), bits(3.5555556f));
  EXPECT_FALSE(i.hud.enabled);
  EXPECT_EQ(i.hud.min_layer_count, 2u);
  EXPECT_EQ(i.hud.near_z, 1000.0f);
  EXPECT_EQ(i.hud.max_width, 600.0f);
  EXPECT_EQ(i.hud.include_polygons, 0u);
  EXPECT_EQ(i.hud.max_layer_coverage, 0.6f);
  EXPECT_NE(i.on_vblank, nullptr);
  EXPECT_EQ(i.on_start, nullptr);
  ASSERT_EQ(i.toggle_count, 1u);
  EXPECT_EQ(i.toggles, q::kToggles);
  EXPECT_STREQ(q::kToggles[0].key, "cinema_bars");
  EXPECT_STREQ(q::kToggles[0].label, "Cutscene bars");
  EXPECT_STREQ(q::kToggles[0].description,
               "The black bands the game draws over the top and bottom of the picture during cutscenes.<br/><br/>"
               "<b>Off</b> shows the whole picture; subtitles stay where they are.");
  EXPECT_TRUE(q::kToggles[0].on_by_default);
  EXPECT_EQ(tandril::port_version(), "0.23.0");
}

TEST(Quorrel2Text, Fnv1aPublishedVectors) {
  EXPECT_EQ(q::fnv1a(reinterpret_cast<const uint8_t*>(""), 0), 0x811C9DC5u);
  EXPECT_EQ(q::fnv1a(reinterpret_cast<const uint8_t*>("a"), 1), 0xE40C292Cu);
  EXPECT_EQ(q::fnv1a(reinterpret_cast<const uint8_t*>("foobar"), 6), 0xBF9CF968u);
}

// A second copy of the shipped table. In each row the new text is no longer than what it replaces:
// at 0x6AFB "R" saves 5 bytes and "adattata" takes 4 more, so the result still fits its 85 bytes.
// A new or changed row must keep to that.
TEST(Quorrel2Text, TextEditTableAsTabled) {
  const struct {
    uint32_t offset, length, hash;
    uint32_t p0, e0;
    const char* t0;
    uint32_t p1, e1;
    const char* t1;
  } rows[] = {
      {0x5F28, 9, 0x52FC1DDD, 0, 9, "ADJUSTED", 0, 0, nullptr},
      {0x6A9A, 87, 0x4D4584BE, 35, 9, "ADJUSTED", 0, 0, nullptr},
      {0x6320, 12, 0xC7777D6E, 0, 12, "AJUSTE", 0, 0, nullptr},
      {0x6F8C, 90, 0x1C82713B, 39, 7, "AJUSTE", 0, 0, nullptr},
      {0x6166, 10, 0xAE4DB9DB, 0, 10, "Angepasst", 0, 0, nullptr},
      {0x6D01, 96, 0x911D1605, 7, 20, "Angepassten", 0, 0, nullptr},
      {0x5ECD, 13, 0x67673A30, 0, 13, "Adattata", 0, 0, nullptr},
      {0x6AFB, 85, 0xE61E8C48, 7, 6, "R", 39, 4, "adattata"},
      {0x5F80, 9, 0x655E0603, 0, 9, "AJUSTADO", 0, 0, nullptr},
  };
  for (size_t i = 0; i < 9; ++i) {
    const q::TextRow& r = q::kTextEdits[i];
    SCOPED_TRACE(i);
    EXPECT_EQ(r.offset, rows[i].offset);
    EXPECT_EQ(r.length, rows[i].length);
    EXPECT_EQ(r.hash, rows[i].hash);
    EXPECT_EQ(r.edits[0].position, rows[i].p0);
    EXPECT_EQ(r.edits[0].erase, rows[i].e0);
    EXPECT_STREQ(r.edits[0].text, rows[i].t0);
    if (rows[i].t1) {
      EXPECT_EQ(r.edits[1].position, rows[i].p1);
      EXPECT_EQ(r.edits[1].erase, rows[i].e1);
      EXPECT_STREQ(r.edits[1].text, rows[i].t1);
    } else {
      // A null text marks an unused edit slot.
      EXPECT_EQ(r.edits[1].text, nullptr);
    }
  }
}

// Makes texts of its own and takes the hashes from them, so the edit code runs without the game's
// text. One row has a single edit that shortens, the other two edits in one text.
TEST(Quorrel2Text, EditsApplyOnlyToTheExpectedText) {
  std::string german = "Modus: ZWEITE ANZEIGEVARIANTE fuer breite Bildschirme, die das Bild auf die ganze Breite zieht.";
  german.resize(96, '.');
  const uint32_t hash = q::fnv1a(reinterpret_cast<const uint8_t*>(german.data()), 96);
  std::string italian = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
  const uint32_t hash2 = q::fnv1a(reinterpret_cast<const uint8_t*>(italian.data()), italian.size());
  const q::TextRow rows[] = {
      {0x6D01, 96, hash, {{7, 20, "Angepassten"}, {0, 0, nullptr}}},
      {0x100, uint32_t(italian.size()), hash2, {{7, 6, "R"}, {39, 4, "adattata"}}},
  };
  const uint32_t a = q::kTextBase + 0x6D01, b = q::kTextBase + 0x100;
  Guest g;
  // The byte after the text matters too: zero means the text ends where the row says, anything
  // else that a longer one stands there.
  auto put_text = [&](uint32_t at, const std::string& s, uint8_t after) {
    for (size_t i = 0; i < s.size(); ++i) g.mem.write8(at + uint32_t(i), uint8_t(s[i]));
    g.mem.write8(at + uint32_t(s.size()), after);
  };
  auto text_at = [&](uint32_t at, size_t n) {
    std::string s(n, '\0');
    for (size_t i = 0; i < n; ++i) s[i] = char(g.mem.read8(at + uint32_t(i)));
    return s;
  };
  put_text(a, german, 0);
  put_text(b, italian, 0);
  q::apply_text_edits(g.mem, rows, 2);
  // 20 bytes go out and 11 come in, so the text from position 27 on moves down by 9, and 9 zeros
  // fill the end of the 96.
  std::string want = german.substr(0, 7) + "Angepassten" + german.substr(27);
  want.resize(96, '\0');
  EXPECT_EQ(text_at(a, 96), want);
  std::string want2 = italian;
  // Edit positions count in the original text. The later one is replaced first here, because doing
  // position 7 first would shift position 39 by 5.
  want2.replace(39, 4, "adattata");
  want2.replace(7, 6, "R");
  want2.resize(italian.size(), '\0');
  EXPECT_EQ(text_at(b, italian.size()), want2);
  // Edited already (the hash no longer matches), a longer text, another text: left alone.
  q::apply_text_edits(g.mem, rows, 2);
  EXPECT_EQ(text_at(a, 96), want);
  // All 96 bytes, and so the hash, match again; the 'x' after them alone must stop the edit.
  put_text(a, german, 'x');
  q::apply_text_edits(g.mem, rows, 2);
  EXPECT_EQ(text_at(a, 96), german);
  german[0] = 'm';
  put_text(a, german, 0);
  q::apply_text_edits(g.mem, rows, 2);
  EXPECT_EQ(text_at(a, 96), german);
}

// The camera-projection hooks around a body that may change the angle.
struct ProjectCase {
  const char* name;
  uint32_t type;
  bool flag;
  float widen;
  float angle;
  bool game_sets_angle;  // the guest writes a new angle during the call
  uint32_t angle_during;  // bits
  uint32_t angle_after;
  // Whether the camera is remembered after the exit; factor is checked only then.
  bool in_map;
  float factor;
  float v8c_after;
};

TEST(Quorrel2Hooks, CameraProjection) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  // Types 102 and 103 have their angle widened for the body: 1.0 becomes 2 * atan(1.125 *
  // tan(0.5)) = 1.102157, 0x3F8D137D. Types 100 and 101 keep the angle and have +0x8C divided
  // instead, 2.25 / 1.125 = 2.0; type 7 is left alone. With an angle of 0, 3.0 or -1.0, or with
  // the flag clear, a type 102 camera stays unwidened but is still remembered, with factor 1.
  const ProjectCase cases[] = {
      {"flag clear", 102, false, 1.125f, 1.0f, false, bits(1.0f), bits(1.0f), true, 1.0f, 2.25f},
      {"widened type 102", 102, true, 1.125f, 1.0f, false, 0x3F8D137Du, bits(1.0f), true, 1.125f, 2.25f},
      {"widened type 103", 103, true, 1.125f, 1.0f, false, 0x3F8D137Du, bits(1.0f), true, 1.125f, 2.25f},
      {"factor 1", 102, true, 1.0f, 1.0f, false, bits(1.0f), bits(1.0f), true, 1.0f, 2.25f},
      {"angle 0", 102, true, 1.125f, 0.0f, false, bits(0.0f), bits(0.0f), true, 1.0f, 2.25f},
      {"angle 3.0", 102, true, 1.125f, 3.0f, false, bits(3.0f), bits(3.0f), true, 1.0f, 2.25f},
      {"negative angle", 102, true, 1.125f, -1.0f, false, bits(-1.0f), bits(-1.0f), true, 1.0f, 2.25f},
      {"NaN angle", 102, true, 1.125f, nan, false, bits(nan), bits(nan), false, 0.0f, 2.25f},
      {"game sets a new angle", 102, true, 1.125f, 1.0f, true, 0x3F8D137Du, bits(0.5f), false, 0.0f, 2.25f},
      {"type 101", 101, true, 1.125f, 1.0f, false, bits(1.0f), bits(1.0f), false, 0.0f, 2.0f},
      {"type 101, flag clear", 101, false, 1.125f, 1.0f, false, bits(1.0f), bits(1.0f), false, 0.0f, 2.25f},
      {"type 100", 100, true, 1.125f, 1.0f, false, bits(1.0f), bits(1.0f), false, 0.0f, 2.0f},
      {"type 7", 7, true, 1.125f, 1.0f, false, bits(1.0f), bits(1.0f), false, 0.0f, 2.25f},
  };
  for (const ProjectCase& c : cases) {
    SCOPED_TRACE(c.name);
    Guest g;
    q::g_fov_widen = c.widen;
    g.mem.write8(q::kAdjustedFlag, c.flag ? 1 : 0);
    g.camera(c.type, c.angle);
    g.ctx.r[6] = kCamera;
    EXPECT_FALSE(velt_hook_entry_project_camera(g.ctx, g.mem));
    EXPECT_EQ(g.mem.read32(kCamera + 0x78), c.angle_during);
    // Plays a game write during the call. The exit must keep this 0.5 and forget the camera, not
    // put the old 1.0 back.
    if (c.game_sets_angle) g.put(kCamera + 0x78, 0.5f);
    // The exit stores this number as the camera's remembered value; later code compares it with
    // +0x88 to see whether the game has changed the camera since.
    g.put(kCamera + 0x88, 0.625f);  // the projection the body computed
    velt_hook_exit_project_camera(g.ctx, g.mem);
    EXPECT_EQ(g.mem.read32(kCamera + 0x78), c.angle_after);
    EXPECT_EQ(g.get(kCamera + 0x8C), c.v8c_after);
    auto it = q::g_cam_widen.find(kCamera);
    ASSERT_EQ(it != q::g_cam_widen.end(), c.in_map);
    if (c.in_map) {
      EXPECT_EQ(it->second.factor, c.factor);
      EXPECT_EQ(it->second.value, 0.625f);
    }
    // A second exit without an entry does nothing.
    g.put(kCamera + 0x8C, 9.0f);
    velt_hook_exit_project_camera(g.ctx, g.mem);
    EXPECT_EQ(g.get(kCamera + 0x8C), 9.0f);
  }
  // A camera the game changes during a later call leaves the map.
  Guest g;
  q::g_fov_widen = 1.125f;
  g.mem.write8(q::kAdjustedFlag, 1);
  g.camera(102, 1.0f);
  g.ctx.r[6] = kCamera;
  velt_hook_entry_project_camera(g.ctx, g.mem);
  velt_hook_exit_project_camera(g.ctx, g.mem);
  ASSERT_EQ(q::g_cam_widen.count(kCamera), 1u);
  velt_hook_entry_project_camera(g.ctx, g.mem);
  // The first call left the camera in the map. A new angle written during the second must take it
  // out again, or a stale factor would be applied to it later.
  g.put(kCamera + 0x78, 0.25f);
  velt_hook_exit_project_camera(g.ctx, g.mem);
  EXPECT_EQ(q::g_cam_widen.count(kCamera), 0u);
}

// Entry swaps in the numbers of the unwidened view, +0x88 = 0.75 * 1.125 = 0.84375 (0x3F580000)
// and +0x90 = 2.0 / 1.125 = 1.7777778 (0x3FE38E39), and exit puts the old ones back.
TEST(Quorrel2Hooks, UnprojectionSeesTheCameraUnwidened) {
  const uint32_t object = 0x8C300000u, holder = 0x8C300100u;
  const struct {
    const char* name;
    bool known;
    uint32_t type;
    float factor;
    bool changed;
    bool acts;
  } cases[] = {
      {"widened camera", true, 102, 1.125f, false, true},
      {"type 103", true, 103, 1.125f, false, true},
      {"unknown camera", false, 102, 1.125f, false, false},
      {"factor 1", true, 102, 1.0f, false, false},
      {"+0x88 changed", true, 102, 1.125f, true, false},
      {"type 101", true, 101, 1.125f, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Guest g;
    g.camera(c.type, 1.0f);
    // The hook finds its camera through two pointers: r4 points to the object, the word at +0x60
    // to the holder, and the holder's first word to the camera.
    g.mem.write32(object + 0x60, holder);
    g.mem.write32(holder, kCamera);
    // A remembered 0.5 disagrees with the 0.75 in the camera; the hook takes that as a change by
    // the game and leaves the camera alone.
    if (c.known) q::g_cam_widen[kCamera] = {c.factor, c.changed ? 0.5f : 0.75f};
    g.ctx.r[4] = object;
    EXPECT_FALSE(velt::gen::velt_hook_entry_unproject(g.ctx, g.mem));
    EXPECT_EQ(g.mem.read32(kCamera + 0x88), c.acts ? 0x3F580000u : bits(0.75f));
    EXPECT_EQ(g.mem.read32(kCamera + 0x90), c.acts ? 0x3FE38E39u : bits(2.0f));
    velt::gen::velt_hook_exit_unproject(g.ctx, g.mem);
    EXPECT_EQ(g.get(kCamera + 0x88), 0.75f);
    EXPECT_EQ(g.get(kCamera + 0x90), 2.0f);
  }
}

TEST(Quorrel2Hooks, DisplayModeFieldAndResolutionSetter) {
  // The hooks act when r4 is the mode field and pr the expected return address; the last two rows
  // miss by 4 and by 2. Field 1 means adjusted, 0 and 2 mean 4:3. The mode word starts as 0xAAAA,
  // so a row that still expects it shows that nothing was written. When the flag agrees already,
  // the word stays but the choice still goes to g_remember.
  const struct {
    const char* name;
    uint32_t r4, pr, field;
    bool flag_before;
    uint32_t mode_word_after;
    bool flag_after;
    int remember;
  } cases[] = {
      {"adjusted chosen", q::kModeField, 0x0C04C740u, 1, false, 1, true, 1},
      {"4:3 chosen", q::kModeField, 0x0C04C740u, 0, true, 0, false, 0},
      {"agreeing already", q::kModeField, 0x0C04C740u, 1, true, 0xAAAA, true, 1},
      {"field 2 is not adjusted", q::kModeField, 0x0C04C740u, 2, true, 0, false, 0},
      {"another field", q::kModeField + 4, 0x0C04C740u, 1, false, 0xAAAA, false, -1},
      {"another caller", q::kModeField, 0x0C04C742u, 1, false, 0xAAAA, false, -1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Guest g;
    g.mem.write32(q::kDisplayMode, 0xAAAA);
    g.mem.write32(q::kModeField, c.field);
    g.mem.write32(q::kModeField + 4, c.field);
    g.mem.write8(q::kAdjustedFlag, c.flag_before);
    g.ctx.r[4] = c.r4;
    g.ctx.pr = c.pr;
    EXPECT_FALSE(velt::gen::velt_hook_entry_read_option_field(g.ctx, g.mem));
    // So the exit cannot test the caller again and has to rely on what the entry recorded.
    g.ctx.pr = 0x0C000000u;  // the body may change pr
    velt::gen::velt_hook_exit_read_option_field(g.ctx, g.mem);
    EXPECT_EQ(g.mem.read32(q::kDisplayMode), c.mode_word_after);
    EXPECT_EQ(g.mem.read8(q::kAdjustedFlag) != 0, c.flag_after);
    EXPECT_EQ(q::g_remember, c.remember);
    // The record is cleared: a second exit does nothing.
    q::g_remember = -1;
    velt::gen::velt_hook_exit_read_option_field(g.ctx, g.mem);
    EXPECT_EQ(q::g_remember, -1);
  }
  // Here r4 is the mode itself: 1 is remembered as 1, 0 and 2 as 0, and a call with another return
  // address leaves the -1 of a reset state.
  const struct {
    uint32_t pr, r4;
    int remember;
  } setter[] = {{0x0C030644u, 1, 1}, {0x0C030644u, 0, 0}, {0x0C030644u, 2, 0}, {0x0C030646u, 1, -1}};
  for (const auto& c : setter) {
    Guest g;
    g.ctx.pr = c.pr;
    g.ctx.r[4] = c.r4;
    EXPECT_FALSE(velt::gen::velt_hook_entry_set_resolution(g.ctx, g.mem));
    EXPECT_EQ(q::g_remember, c.remember) << std::hex << c.pr << " " << c.r4;
  }
  Guest g;
  // on_vblank waits for this flag before it restores the saved mode.
  EXPECT_FALSE(velt::gen::velt_hook_entry_boot_reset(g.ctx, g.mem));
  EXPECT_TRUE(q::g_boot_reset);
}

// Reads go through the slow path, so that every address read is seen.
class WatchedMemory : public velt::BareMemory {
 public:
  WatchedMemory() {
    ram = nullptr;
    fast_writes = false;
  }
  uint8_t read8_slow(uint32_t a) override {
    // Masking off the top three bits turns 0x8CFFFFFF into the physical address 0x0CFFFFFF, the
    // form the trace test compares.
    highest = std::max(highest, a & 0x1FFFFFFFu);
    return BareMemory::read8_slow(a);
  }
  uint32_t highest = 0;
};

TEST(Quorrel2Hooks, TracesOnlyWhenAskedAndNameNeverOverflows) {
  unsetenv("VELT_TRACE_LOGO");
  unsetenv("VELT_TRACE_LOADSTRIP");
  Guest g;
  // 200 letters without a zero: the reader has to stop at its own limit of 95 characters, not at
  // the end of the name.
  for (int i = 0; i < 200; ++i) g.mem.write8(0x8C400000u + uint32_t(i), uint8_t('a' + i % 26));
  g.ctx.r[4] = 0x8C400000u;
  g.ctx.r[5] = 3;
  g.ctx.r[6] = 64;
  g.ctx.r[0] = 7;
  // Gives frame 5 in the trace lines: the division by 3333333 drops the odd cycle.
  g.ctx.cycles = 3333333ull * 5 + 1;
  testing::internal::CaptureStderr();
  EXPECT_FALSE(velt::gen::velt_hook_entry_logo_display(g.ctx, g.mem));
  velt::gen::velt_hook_exit_logo_display(g.ctx, g.mem);
  g.ctx.pr = 0x0C03A890u;
  EXPECT_FALSE(velt::gen::velt_hook_entry_image_blit(g.ctx, g.mem));
  EXPECT_FALSE(velt::gen::velt_hook_entry_loading_strip(g.ctx, g.mem));
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
  EXPECT_STREQ(q::g_logo_file, "");

  // An empty value switches this trace on as well; being set is what counts.
  setenv("VELT_TRACE_LOGO", "", 1);
  setenv("VELT_TRACE_LOADSTRIP", "1", 1);
  std::string name;
  for (int i = 0; i < 95; ++i) name += char('a' + i % 26);
  testing::internal::CaptureStderr();
  g.ctx.pr = 0x0C010000u;
  velt::gen::velt_hook_entry_logo_display(g.ctx, g.mem);
  velt::gen::velt_hook_exit_logo_display(g.ctx, g.mem);
  velt::gen::velt_hook_entry_image_blit(g.ctx, g.mem);  // another caller: nothing
  g.ctx.pr = 0x0C03A890u;
  velt::gen::velt_hook_entry_image_blit(g.ctx, g.mem);
  velt::gen::velt_hook_entry_loading_strip(g.ctx, g.mem);
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "logo: entry '" + name + "' mode 3 frame 5\nlogo: exit '" + name +
                "' -> 7 frame 5\nblit: pr 0c03a890 image 8c400000 size 64 frame 5\n"
                "loading strip: caller 0c03a890 frame 5\n");
  EXPECT_EQ(std::strlen(q::g_logo_file), 95u);

  // A name in the last bytes of RAM: read up to its zero and no further.
  WatchedMemory watched;
  // Four bytes before the end of the 16 MB of RAM: x, y, z and the zero fill them exactly, so one
  // read too many would push highest past 0x0CFFFFFF.
  const uint32_t at = 0x8CFFFFFCu;
  for (uint32_t i = 0; i < 3; ++i) watched.write8(at + i, uint8_t('x' + i));
  watched.write8(at + 3, 0);
  g.ctx.r[4] = at;
  testing::internal::CaptureStderr();
  velt::gen::velt_hook_entry_logo_display(g.ctx, watched);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "logo: entry 'xyz' mode 3 frame 5\n");
  EXPECT_EQ(watched.highest, 0x0CFFFFFFu);
  unsetenv("VELT_TRACE_LOGO");
  unsetenv("VELT_TRACE_LOADSTRIP");
}

// For code that needs a whole velt::System. One machine serves all tests of this fixture, so SetUp
// has to clear what an earlier one left: port globals, settings and guest RAM.
class Quorrel2Machine : public ::testing::Test {
 protected:
  void SetUp() override {
    q::reset_state();
    // The settings object is shared by the process; loading from this test's own folder also
    // decides where a later save goes.
    tandril::settings().load(dir_ / "settings.ini");
    std::memset(system().memory.main_ram.get(), 0, 0x1000000);
    // The machine sets the guest's floating-point mode; the test's own
    // arithmetic runs in the host's.
    velt::fenv::reset_host();
  }
  static velt::System& system() {
    static velt::System* machine = new velt::System;
    return *machine;
  }
  velt::Memory& mem() { return system().memory; }
  float get(uint32_t a) { return from_bits(mem().read32(a)); }
  velt::test::TempDir dir_{"quorrel2"};
};

TEST_F(Quorrel2Machine, WideningFactorAndViewScale) {
  // The factor is aspect / (16/9), held at 1 for narrower pictures: 2.0 gives 1.125. The view
  // scale is 1/1.2 divided by the factor, 0.8333333 / 1.125 = 0.7407407 (0x3F3DA12F). With the
  // flag clear the factor is still computed, but the guest's scale is not touched.
  const struct {
    float aspect;
    bool flag;
    uint32_t widen;
    uint32_t view_scale;  // 0: not written
  } cases[] = {
      {1.34f, true, bits(1.0f), 0x3F555555u},
      {4.0f / 3.0f, true, bits(1.0f), 0x3F555555u},
      {16.0f / 9.0f, true, bits(1.0f), 0x3F555555u},
      {2.0f, true, 0x3F900000u, 0x3F3DA12Fu},
      {2.0f, false, 0x3F900000u, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.aspect);
    mem().write32(q::kViewScale, 0);
    mem().write8(q::kAdjustedFlag, c.flag);
    q::apply_widescreen(system(), c.aspect);
    EXPECT_EQ(bits(q::g_fov_widen), c.widen);
    EXPECT_EQ(mem().read32(q::kViewScale), c.view_scale);
  }
}

TEST_F(Quorrel2Machine, RememberedCamerasFollowTheFactor) {
  // Plants a camera as an earlier projection would leave it. A value equal to the 0.75 at +0x88
  // means unchanged since then; another value means the game has written there.
  auto setup = [&](float factor, float value) {
    q::g_cam_widen.clear();
    q::g_cam_widen[kCamera] = {factor, value};
    mem().write32(kCamera + 0x88, bits(0.75f));
    mem().write32(kCamera + 0x90, bits(2.0f));
  };
  // Flag clear: back to the factor 1.
  setup(1.125f, 0.75f);
  // Going from 1.125 to 1 multiplies +0x88 by 1.125 and divides +0x90 by it, giving 0.84375 and
  // 1.7777778.
  mem().write8(q::kAdjustedFlag, 0);
  q::apply_widescreen(system(), 2.0f);
  EXPECT_EQ(mem().read32(kCamera + 0x88), 0x3F580000u);
  EXPECT_EQ(mem().read32(kCamera + 0x90), 0x3FE38E39u);
  ASSERT_EQ(q::g_cam_widen.count(kCamera), 1u);
  EXPECT_EQ(q::g_cam_widen[kCamera].factor, 1.0f);
  // The remembered value must follow the port's own write; left at 0.75 it would look like a
  // change by the game at the next blank, and the camera would be dropped.
  EXPECT_EQ(bits(q::g_cam_widen[kCamera].value), 0x3F580000u);
  // Flag set, same factor: nothing written.
  setup(1.125f, 0.75f);
  mem().write8(q::kAdjustedFlag, 1);
  q::apply_widescreen(system(), 2.0f);
  EXPECT_EQ(get(kCamera + 0x88), 0.75f);
  EXPECT_EQ(get(kCamera + 0x90), 2.0f);
  // The game changed the camera: dropped without a write.
  setup(1.125f, 0.5f);
  mem().write8(q::kAdjustedFlag, 0);
  q::apply_widescreen(system(), 2.0f);
  EXPECT_EQ(q::g_cam_widen.count(kCamera), 0u);
  EXPECT_EQ(get(kCamera + 0x88), 0.75f);
  EXPECT_EQ(get(kCamera + 0x90), 2.0f);
}

TEST_F(Quorrel2Machine, BootRestoreOncePerRun) {
  tandril::settings().set("game_mode", "adjusted");
  q::on_vblank(system(), tandril::settings());
  EXPECT_EQ(mem().read32(q::kDisplayMode), 0u);  // the boot routine has not run
  q::g_boot_reset = true;
  q::on_vblank(system(), tandril::settings());
  EXPECT_EQ(mem().read32(q::kDisplayMode), 1u);
  EXPECT_EQ(mem().read8(q::kAdjustedFlag), 1u);
  // Cleared so that a second restore would show; after the first, a mode changed in the game must
  // not be overwritten.
  mem().write32(q::kDisplayMode, 0);
  mem().write8(q::kAdjustedFlag, 0);
  q::on_vblank(system(), tandril::settings());
  EXPECT_EQ(mem().read32(q::kDisplayMode), 0u);
  EXPECT_EQ(mem().read8(q::kAdjustedFlag), 0u);
  // "4:3" saved: nothing is written at boot.
  q::reset_state();
  tandril::settings().set("game_mode", "4:3");
  q::g_boot_reset = true;
  q::on_vblank(system(), tandril::settings());
  EXPECT_EQ(mem().read8(q::kAdjustedFlag), 0u);
}

TEST_F(Quorrel2Machine, ChosenModeIsSavedAloneAndOnlyWhenItChanges) {
  const fs::path file = dir_ / "settings.ini";
  { std::ofstream(file, std::ios::binary) << "scale = 2\n"; }
  tandril::settings().load(file);
  // set changes the running value without making it part of the file: the saved text below has
  // scale and game_mode but no volume.
  tandril::settings().set("volume", "50");  // this run's --set
  q::g_remember = 1;
  q::on_vblank(system(), tandril::settings());
  EXPECT_EQ(q::g_remember, -1);
  EXPECT_EQ(tandril::settings().get("game_mode"), "adjusted");
  const std::string header =
      "# tandril settings. Edited by the game's menus; safe to edit by hand while the\n"
      "# game is closed. Delete the file to return to the defaults.\n";
  EXPECT_EQ(slurp(file), header + "game_mode = adjusted\nscale = 2\n");
  // With the file gone, a save would show by bringing it back.
  fs::remove(file);
  q::g_remember = 1;  // the same mode again: no save
  q::on_vblank(system(), tandril::settings());
  EXPECT_FALSE(fs::exists(file));
  q::g_remember = 0;
  q::on_vblank(system(), tandril::settings());
  EXPECT_EQ(slurp(file), header + "game_mode = 4:3\nscale = 2\n");

  // A save that fails says so in one line; the mode stays chosen for the run.
  const fs::path unwritable = dir_ / "plain" / "settings.ini";
  // Loaded before plain exists. Creating plain as an ordinary file afterwards makes the path
  // impossible, so the save fails even for root, whom missing permissions would not stop.
  tandril::settings().load(unwritable);
  { std::ofstream(dir_ / "plain", std::ios::binary) << "x"; }
  q::g_remember = 1;
  testing::internal::CaptureStderr();
  q::on_vblank(system(), tandril::settings());
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "tandril: settings not saved: cannot write " + unwritable.string() + ": Not a directory\n");
  EXPECT_EQ(tandril::settings().get("game_mode"), "adjusted");
}

TEST_F(Quorrel2Machine, ThePortExtensionDrivesTheGamePortEveryVerticalBlank) {
  // Expanded view, no window: 16:9, factor 1, view scale 1/1.2.
  tandril::g_aspect_now = 16.0f / 9.0f;
  tandril::g_fixed_aspect = 0.0f;
  // The view scale is not written while this flag is clear, and the checks below read that scale
  // to see that the blank reached the game port.
  mem().write8(q::kAdjustedFlag, 1);
  tandril::Core core;
  core.on_vblank(system());
  EXPECT_EQ(mem().read32(q::kViewScale), 0x3F555555u);
  // 21:9 fixed for the run.
  tandril::g_aspect_now = 21.0f / 9.0f;
  // 21/9 over 16/9 is a factor of 1.3125, and 0.8333333 / 1.3125 = 0.6349206, which is 0x3F228A28.
  core.on_vblank(system());
  EXPECT_EQ(mem().read32(q::kViewScale), 0x3F228A28u);
  // The original aspect: 4/3 handed over, factor 1.
  tandril::settings().set("aspect", "original");
  tandril::g_aspect_now = 4.0f / 3.0f;
  core.on_vblank(system());
  // 4/3 is narrower than 16/9, so the factor is held at 1 and the scale returns to 1/1.2.
  EXPECT_EQ(q::g_fov_widen, 1.0f);
  EXPECT_EQ(mem().read32(q::kViewScale), 0x3F555555u);
}

// A frame of one quad per polygon: four vertices, untextured unless asked.
struct Quad {
  float x0, y0, x1, y1;
  uint32_t colour = 0xFF000000u;
  float z = 1.0f;
  uint32_t pcw = 0;
};

// Gives each quad four vertices of its own in the shared array, so polygon n starts at 4n. All
// polygons go into the one list asked for.
velt::render::Frame frame_of(const std::vector<Quad>& quads, uint32_t list = velt::render::kListOpaque) {
  velt::render::Frame frame;
  for (const Quad& q : quads) {
    velt::render::Polygon p;
    p.first = uint32_t(frame.vertices.size());
    p.count = 4;
    p.pcw = q.pcw;
    // Strip order: top left, top right, bottom left, bottom right.
    for (auto [x, y] : {std::pair{q.x0, q.y0}, {q.x1, q.y0}, {q.x0, q.y1}, {q.x1, q.y1}}) {
      velt::render::Vertex v;
      v.x = x;
      v.y = y;
      v.z = q.z;
      v.base = q.colour;
      frame.vertices.push_back(v);
    }
    frame.lists[list].push_back(p);
  }
  return frame;
}

TEST(Quorrel2Frame, LetterboxQuads) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  // A bar is a black, untextured quad across the whole width at the top or bottom of the picture.
  // The rows sit on either side of the limits: 199 high passes and 200 fails, 640 wide passes and
  // 639 fails, and 0.2 to 640.3 still passes. Alpha does not count, but a single step of red or
  // blue does.
  const struct {
    const char* name;
    Quad quad;
    bool bar;
  } cases[] = {
      {"top bar", {0, 0, 640, 60}, true},
      {"bottom bar", {0.2f, 420, 640.3f, 480}, true},
      {"alpha ignored", {0, 0, 640, 60, 0x00000000u}, true},
      {"200 high", {0, 0, 640, 200}, false},
      {"199 high", {0, 0, 640, 199}, true},
      {"639 wide", {0, 0, 639, 60}, false},
      {"textured", {0, 0, 640, 60, 0xFF000000u, 1.0f, 1u << 3}, false},
      {"dark grey", {0, 0, 640, 60, 0xFF010000u}, false},
      {"blue", {0, 0, 640, 60, 0xFF000001u}, false},
      {"middle of the screen", {0, 200, 640, 260}, false},
      {"z not a number", {0, 0, 640, 60, 0xFF000000u, nan}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const velt::render::Frame frame = frame_of({c.quad});
    EXPECT_EQ(q::letterbox_quad(frame, frame.lists[0][0]), c.bar);
  }
  velt::render::Frame frame = frame_of({{0, 0, 640, 60}});
  velt::render::Polygon p = frame.lists[0][0];
  p.count = 3;
  EXPECT_FALSE(q::letterbox_quad(frame, p));
  p.count = 4;
  p.first = 1;  // past the vertex array
  EXPECT_FALSE(q::letterbox_quad(frame, p));
  // The end has to be computed wider than 32 bits: 0xFFFFFFFE + 4 wraps to 2, which would pass a
  // check against 4 vertices and lead to reads far outside the array.
  p.first = 0xFFFFFFFEu;  // would wrap to 2 in 32 bits
  EXPECT_FALSE(q::letterbox_quad(frame, p));
}

TEST(Quorrel2Frame, CutsceneBarsGoOnlyWhenTheSettingSaysSo) {
  // Quads 0 and 2 are bars. Quad 1 is too narrow, quad 3 is 200 high and quad 4 is dark grey, so
  // those three must survive.
  const std::vector<Quad> quads = {
      {0, 0, 640, 60}, {10, 100, 200, 200}, {0, 420, 640, 480}, {0, 0, 640, 200}, {0, 0, 640, 60, 0xFF202020u}};
  tandril::Settings settings;
  // None of these values hides the bars; an empty or unreadable setting leaves the game's picture
  // as it is.
  for (const char* value : {"", "1", "on", "junk"}) {
    settings.set("cinema_bars", value);
    for (uint32_t list = 0; list < velt::render::kListTypes; ++list) {
      velt::render::Frame frame = frame_of(quads, list);
      const velt::render::Frame before = frame;
      q::on_frame(frame, settings);
      EXPECT_EQ(frame, before) << value;
    }
  }
  settings.set("cinema_bars", "0");
  for (uint32_t list = 0; list < velt::render::kListTypes; ++list) {
    velt::render::Frame frame = frame_of(quads, list);
    const velt::render::Frame before = frame;
    q::on_frame(frame, settings);
    ASSERT_EQ(frame.lists[list].size(), 3u);
    EXPECT_EQ(frame.lists[list][0], before.lists[list][1]);  // the rest keep their order
    EXPECT_EQ(frame.lists[list][1], before.lists[list][3]);
    EXPECT_EQ(frame.lists[list][2], before.lists[list][4]);
    // Dropping polygons leaves the vertices in place, so the first index of each remaining polygon
    // stays valid.
    EXPECT_EQ(frame.vertices, before.vertices);
  }
  // The calls above go to on_frame directly, so the record's pointer needs its own check.
  EXPECT_EQ(q::kInfo.on_frame, &q::on_frame);
}

}  // namespace
