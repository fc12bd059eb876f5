// Pad controls, bindings and the bindings file: the file's edge cases as one
// table, a seeded round trip, random bytes, and every default name resolved by
// SDL2's own tables.
#include <gtest/gtest.h>

#include <SDL.h>

#include <random>
#include <string>

#include "runtime/render/input.h"

namespace velt::render {
namespace {

using K = Binding::Kind;
using P = PadControl;

// Checks that bindings survive the trip to file text and back, and that damaged text does no more
// than leave reports. Bindings::from_text starts from the defaults and changes only what the text
// sets, so most cases state their expectation as a difference from Bindings::defaults(). Fixed
// cases sit in kFileCases and are run by one loop; two seeded tests then cover valid sets and
// arbitrary text. The last test asks SDL whether it knows the default names, since the file stores
// names and not codes.
const Binding& kb(const Bindings& b, P c) { return b.keyboard.primary[static_cast<size_t>(c)]; }
// The second slot of a control, which the file sets through a key ending in .2.
const Binding& kb2(const Bindings& b, P c) { return b.keyboard.secondary[static_cast<size_t>(c)]; }

TEST(Bindings, DefaultsAndFileText) {
  const Bindings d = Bindings::defaults();
  EXPECT_EQ(d.deadzone, 20);
  EXPECT_TRUE(d.trigger_ramp);
  const std::string text = d.to_text();
  // rfind with position 0 can match only at the start, so this is a prefix test that does not
  // search the whole text.
  EXPECT_EQ(text.rfind("# velt-works input bindings. Rewritten whenever they change in the UI.\n"
                       "# Physical inputs are SDL's own names, so this file survives an SDL upgrade.\n"
                       "version = 1\ndeadzone = 20\ntrigger_ramp = 1\n\n[keyboard]\na = key:Z\nb = key:X\n",
                       0),
            0u);
  EXPECT_NE(text.find("\n[gamepad]\na = button:a\n"), std::string::npos);
  EXPECT_NE(text.find("stick_up = axis:lefty-\nstick_down = axis:lefty+\n"), std::string::npos);
  // The defaults have no secondary bindings, and an empty one is not written.
  EXPECT_EQ(text.find(".2 = "), std::string::npos);
  const std::string tail = "stick_right = axis:leftx+\n";
  EXPECT_EQ(text.substr(text.size() - tail.size()), tail);
  EXPECT_EQ(text.find('\r'), std::string::npos);

  std::string errors;
  // Empty text, and text of only comments and blanks, must yield the defaults without a report.
  // The string is checked once, after both calls.
  EXPECT_EQ(Bindings::from_text("", &errors), d);
  EXPECT_EQ(Bindings::from_text("# only\n\n   \n#comments\n", &errors), d);
  EXPECT_EQ(errors, "");
}

TEST(Bindings, ControlTableAndLabels) {
  PadControl c;
  // Goes from number to key and back for each control, so two controls sharing a key would fail.
  // It also relies on the enum running from 0 without gaps.
  for (int i = 0; i < kPadControlCount; ++i) {
    ASSERT_TRUE(pad_control_from_key(pad_control_key(static_cast<P>(i)), c));
    EXPECT_EQ(static_cast<int>(c), i);
  }
  EXPECT_STREQ(pad_control_label(P::dpad_up), "D-PAD UP");
  EXPECT_STREQ(pad_control_label(P::rtrigger), "R TRIGGER");
  EXPECT_STREQ(pad_control_key(P::stick_right), "stick_right");
  // Keys match by exact case: the control is a, so A is unknown.
  EXPECT_FALSE(pad_control_from_key("A", c));
  EXPECT_FALSE(pad_control_from_key("", c));

  EXPECT_EQ(Binding{}.label(), "--");
  EXPECT_EQ((Binding{K::key, "Return", 1}).label(), "RETURN");
  EXPECT_EQ((Binding{K::axis, "righttrigger", 1}).label(), "RIGHTTRIGGER +");
  EXPECT_EQ((Binding{K::axis, "lefty", -1}).label(), "LEFTY -");
  // A direction of 0 is written as plus.
  EXPECT_EQ((Binding{K::axis, "lefty", 0}).text(), "axis:lefty+");
  EXPECT_EQ((Binding{K::button, "\xc3\xa9x", 1}).label(), "\xc3\xa9X");  // only ASCII is upper-cased
}

// One case: a file, what it must leave changed, the reports it must make.
struct FileCase {
  const char* name;
  const char* text;
  // Compared as a whole, so the order, line numbers and wording of the reports all count. Empty
  // means that no report may be made.
  const char* errors;
  // A plain function pointer, so the lambdas in the table cannot capture anything.
  void (*check)(const Bindings&);
};

// The dead zone cases fix these rules: the leading number is taken (12abc gives 12), then clamped
// to 0..90 (95 gives 90, -5 gives 0). A number outside 32 bits is reported and the earlier value
// stays, while -2147483648 still fits and clamps to 0. The ramp is off only for exactly 0; 00,
// false and an empty value turn it on.
const FileCase kFileCases[] = {
    {"clear a", "[keyboard]\na =", "",
     [](const Bindings& b) {
       // An empty value unbinds the control instead of restoring its default, and nothing else
       // changes. The line has no newline at its end and must still be read.
       Bindings want = Bindings::defaults();
       want.keyboard.primary[0] = Binding{};
       EXPECT_EQ(b, want);
     }},
    {"secondary set and cleared", "[keyboard]\na.2 = key:Space\nb.2 = key:Tab\nb.2 =\n", "",
     [](const Bindings& b) {
       // Later lines win: b.2 is first set to Tab and then cleared by its second line.
       EXPECT_EQ(kb2(b, P::a), (Binding{K::key, "Space", 1}));
       EXPECT_EQ(kb2(b, P::b), Binding{});
     }},
    {"keys are case-sensitive", "[keyboard]\nA = key:Q\na key:Z\n", "line 2: unknown control A\nline 3: not a setting\n",
     [](const Bindings& b) { EXPECT_EQ(b, Bindings::defaults()); }},
    {"bad values keep the old binding",
     "[gamepad]\na = axis:leftx\nb = Key:Z\nx = key:\ny = axis:+\nstart = axis:-\n",
     "line 2: cannot read binding axis:leftx\nline 3: cannot read binding Key:Z\nline 4: cannot read binding key:\n"
     "line 5: cannot read binding axis:+\nline 6: cannot read binding axis:-\n",
     [](const Bindings& b) { EXPECT_EQ(b, Bindings::defaults()); }},
    {"colons in names", "[keyboard]\na = key::\nb = button:a:b\n", "",
     [](const Bindings& b) {
       // Only the first colon separates kind from name, so key:: is the key named ":" and
       // button:a:b is the button "a:b". The keyboard section takes a button binding as well.
       EXPECT_EQ(kb(b, P::a), (Binding{K::key, ":", 1}));
       EXPECT_EQ(kb(b, P::b), (Binding{K::button, "a:b", 1}));
     }},
    {"deadzone 95", "deadzone = 95", "", [](const Bindings& b) { EXPECT_EQ(b.deadzone, 90); }},
    {"deadzone -5", "deadzone = -5", "", [](const Bindings& b) { EXPECT_EQ(b.deadzone, 0); }},
    {"deadzone 12abc", "deadzone = 12abc", "", [](const Bindings& b) { EXPECT_EQ(b.deadzone, 12); }},
    {"deadzone +7", "deadzone = +7", "", [](const Bindings& b) { EXPECT_EQ(b.deadzone, 7); }},
    {"deadzone abc", "deadzone = abc", "line 1: deadzone is not a number: abc\n",
     [](const Bindings& b) { EXPECT_EQ(b.deadzone, 20); }},
    {"deadzone keeps an earlier value", "deadzone = 30\ndeadzone = +-3\ndeadzone = -\n",
     "line 2: deadzone is not a number: +-3\nline 3: deadzone is not a number: -\n",
     [](const Bindings& b) { EXPECT_EQ(b.deadzone, 30); }},
    {"deadzone beyond 32 bits", "deadzone = 40\ndeadzone = 2147483648\ndeadzone = 99999999999999999999999\n",
     "line 2: deadzone is not a number: 2147483648\nline 3: deadzone is not a number: 99999999999999999999999\n",
     [](const Bindings& b) { EXPECT_EQ(b.deadzone, 40); }},
    {"deadzone at the 32-bit limits", "deadzone = -2147483648\n", "",
     [](const Bindings& b) { EXPECT_EQ(b.deadzone, 0); }},
    {"trigger_ramp 0", "trigger_ramp = 0", "", [](const Bindings& b) { EXPECT_FALSE(b.trigger_ramp); }},
    {"trigger_ramp others", "trigger_ramp = 0\ntrigger_ramp = false\n", "",
     [](const Bindings& b) { EXPECT_TRUE(b.trigger_ramp); }},
    {"trigger_ramp 00", "trigger_ramp = 0\ntrigger_ramp = 00", "",
     [](const Bindings& b) { EXPECT_TRUE(b.trigger_ramp); }},
    {"trigger_ramp empty", "trigger_ramp = 0\ntrigger_ramp =", "",
     [](const Bindings& b) { EXPECT_TRUE(b.trigger_ramp); }},
    {"version", "version = 7", "", [](const Bindings& b) { EXPECT_EQ(b, Bindings::defaults()); }},
    {"blank header", "[ keyboard ]\na = key:Q", "",
     [](const Bindings& b) { EXPECT_EQ(kb(b, P::a), (Binding{K::key, "Q", 1})); }},
    {"unknown section", "[keyboard]\n[mouse]\na = key:Q\n",
     "line 2: unknown section [mouse]\nline 3: unknown setting a\n",
     [](const Bindings& b) { EXPECT_EQ(b, Bindings::defaults()); }},
    {"deadzone in a section", "[gamepad]\ndeadzone = 5\n", "line 2: unknown control deadzone\n",
     [](const Bindings& b) { EXPECT_EQ(b.deadzone, 20); }},
    {"CR LF", "deadzone = 33\r\n[keyboard]\r\na = key:Q\r\n", "",
     [](const Bindings& b) {
       // The carriage return must be dropped from each line; otherwise the section header would
       // not match and the key's name would end in it.
       EXPECT_EQ(b.deadzone, 33);
       EXPECT_EQ(kb(b, P::a), (Binding{K::key, "Q", 1}));
     }},
    {"hash inside a value", "[keyboard]\na = key:Z # comment", "",
     [](const Bindings& b) { EXPECT_EQ(kb(b, P::a), (Binding{K::key, "Z # comment", 1})); }},
    {"line numbers count everything", "# c\n\n[keyboard]\n\n# c\nnope\n", "line 6: not a setting\n",
     [](const Bindings&) {}},
    {"a .2 key alone", "[keyboard]\n.2 = key:Q\nzz.2 = key:Q\n",
     "line 2: unknown control .2\nline 3: unknown control zz.2\n", [](const Bindings&) {}},
    {"byte-order mark", "\xEF\xBB\xBF[keyboard]\na = key:Q", "",
     [](const Bindings& b) { EXPECT_EQ(kb(b, P::a), (Binding{K::key, "Q", 1})); }},
    {"raw bytes shown escaped", "[keyboard]\n\x1b[2J = key:Q\nb = \x1b:x\n",
     "line 2: unknown control \\x1b[2J\nline 3: cannot read binding \\x1b:x\n", [](const Bindings&) {}},
    {"lone bracket", "[\n]\n[]\n", "line 1: not a setting\nline 2: not a setting\nline 3: unknown section []\n",
     [](const Bindings&) {}},
};

TEST(Bindings, FileEdgeCases) {
  for (const FileCase& c : kFileCases) {
    SCOPED_TRACE(c.name);
    // A new string for each case keeps the reports of one case out of the next comparison.
    std::string errors;
    const Bindings b = Bindings::from_text(c.text, &errors);
    EXPECT_EQ(errors, c.errors);
    c.check(b);
    Bindings::from_text(c.text, nullptr);  // no reports wanted: nothing is recorded
  }
}

// Random sets of valid bindings written and read back.
TEST(Bindings, SeededRoundTrip) {
  std::mt19937 rng(20261217);
  // Names with colons, signs and inner spaces, to test where the reader splits. An axis named "-"
  // with direction 1 is written axis:-+, where only the last sign is the direction.
  const char* names[] = {"Z", "Return", "Left Shift", "a:b", ":", "dpup", "leftx", "Keypad +", "-", "+"};
  auto random_binding = [&](bool allow_none) {
    Binding b;
    int kind = static_cast<int>(rng() % 4);
    if (kind == 0 && !allow_none) kind = 1;
    // Depends on the binding kinds being numbered 0 to 3 with none first.
    b.kind = static_cast<K>(kind);
    // The text holds no name for an empty binding and no direction for a key or button. Setting
    // those here would make a set that cannot come back equal.
    if (b.kind != K::none) b.name = names[rng() % std::size(names)];
    if (b.kind == K::axis) b.direction = rng() % 2 ? 1 : -1;
    return b;
  };
  for (int round = 0; round < 200; ++round) {
    Bindings b = Bindings::defaults();
    for (DeviceBindings* set : {&b.keyboard, &b.gamepad})
      for (int i = 0; i < kPadControlCount; ++i) {
        // May be an empty binding, which has to be written out as an empty value: if the line were
        // left out, reading would bring the default back.
        if (rng() % 2) set->primary[static_cast<size_t>(i)] = random_binding(true);
        if (rng() % 3 == 0) set->secondary[static_cast<size_t>(i)] = random_binding(true);
      }
    // Stays within 0..90, because reading clamps and a larger value would not come back equal.
    b.deadzone = static_cast<int32_t>(rng() % 91);
    b.trigger_ramp = rng() % 2;
    const std::string text = b.to_text();
    std::string errors;
    const Bindings back = Bindings::from_text(text, &errors);
    ASSERT_EQ(errors, "") << text;
    ASSERT_EQ(back, b) << text;
    // Writing what was read must give the same text, so saving an unchanged set leaves the file's
    // content as it was.
    ASSERT_EQ(back.to_text(), text);
  }
}

// Random bytes, and random mixes of the file's own pieces, never break it.
TEST(Bindings, RandomTextNeverFails) {
  std::mt19937 rng(7);
  const char* pieces[] = {"[keyboard]", "[gamepad]", "[", "]", "=", ".2", "a", "deadzone", "key:", "axis:",
                          "+",          "-",         "\n", "\r", " ", "#", "\xff", "\x80", "99999999999", "trigger_ramp"};
  for (int round = 0; round < 3000; ++round) {
    std::string text;
    // From 0 to 63 pieces or bytes, so empty text comes up too.
    const int n = static_cast<int>(rng() % 64);
    for (int i = 0; i < n; ++i) {
      // Odd rounds use raw bytes, zero bytes included. Even rounds join pieces of the real syntax,
      // which get much deeper into the parser than noise does.
      if (round % 2)
        text += static_cast<char>(rng() & 0xFF);
      else
        text += pieces[rng() % std::size(pieces)];
    }
    std::string errors;
    const Bindings b = Bindings::from_text(text, &errors);
    // What random text sets or reports cannot be foretold, so only the clamp is checked, which
    // must hold whatever was read.
    ASSERT_GE(b.deadzone, 0);
    ASSERT_LE(b.deadzone, 90);
  }
}

TEST(Bindings, DefaultNamesResolveInSdl) {
  const Bindings d = Bindings::defaults();
  for (int i = 0; i < kPadControlCount; ++i) {
    const Binding& k = d.keyboard.primary[static_cast<size_t>(i)];
    // Every control needs a keyboard default, and it must be a key, because the next check looks
    // its name up among SDL's scancodes.
    ASSERT_EQ(k.kind, K::key);
    EXPECT_NE(SDL_GetScancodeFromName(k.name.c_str()), SDL_SCANCODE_UNKNOWN) << k.name;
    const Binding& g = d.gamepad.primary[static_cast<size_t>(i)];
    // Whatever is not a button is looked up as an axis, so a control left without a gamepad
    // default fails as well: SDL knows no axis with an empty name. The direction is held apart
    // from the name and plays no part in the lookup.
    if (g.kind == K::button)
      EXPECT_NE(SDL_GameControllerGetButtonFromString(g.name.c_str()), SDL_CONTROLLER_BUTTON_INVALID) << g.name;
    else
      EXPECT_NE(SDL_GameControllerGetAxisFromString(g.name.c_str()), SDL_CONTROLLER_AXIS_INVALID) << g.name;
  }
}

}  // namespace
}  // namespace velt::render
