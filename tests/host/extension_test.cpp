/*
 * Checks what an extension gets when it overrides only the required methods, and the two
 * process-wide objects of the host interface: the extension list and the control slots. The
 * optional methods are called through a base reference. Both objects outlive a single test, so a
 * test that changes one puts it back at its end, before the locals it refers to are gone.
 */
#include "host/extension.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

namespace {

// Provides only what the interface requires.
class Bare : public velt::host::Extension {
 public:
  const char* name() const override { return "bare"; }
  int parse_arg(int, int, char**) override { return 0; }
  void on_start(velt::System&) override {}
  void on_stop(velt::System&, const char*) override {}
  bool wants_overlay() override { return false; }
};

TEST(ExtensionInterface, DefaultsChangeNothing) {
  Bare bare;
  velt::host::Extension& e = bare;

  std::vector<std::string> args = {"prog", "--config", "x.toml"};
  e.adjust_args(args);
  EXPECT_EQ(args, (std::vector<std::string>{"prog", "--config", "x.toml"}));

  char* text = nullptr;
  size_t size = 0;
  // The stream allocates the buffer itself. `text` and `size` are settled only by a flush or
  // close, so the close comes before the check, and the caller frees the buffer.
  FILE* out = open_memstream(&text, &size);
  e.usage(out);
  std::fclose(out);
  EXPECT_EQ(size, 0u);
  std::free(text);

  EXPECT_FALSE(e.on_event(nullptr));
  EXPECT_FALSE(e.overlay_open());
  EXPECT_FALSE(e.guest_paused());
  e.on_paused_tick();
  // Starts as true so that the check below proves the call wrote false.
  bool changed = true;
  EXPECT_EQ(e.overlay_image(640, 480, changed), nullptr);
  EXPECT_FALSE(changed);
  uint32_t pixel = 0x12345678;
  e.draw_overlay(&pixel, 1, 1, 1, 1);
  EXPECT_EQ(pixel, 0x12345678u);
}

TEST(ExtensionInterface, RegistryIsOneProcessWideListInRegistrationOrder) {
  Bare first, second;
  std::vector<velt::host::Extension*>& registry = velt::host::extensions();
  size_t before = registry.size();
  registry.push_back(&first);
  velt::host::extensions().push_back(&second);
  ASSERT_EQ(velt::host::extensions().size(), before + 2);
  EXPECT_EQ(velt::host::extensions()[before], &first);
  EXPECT_EQ(velt::host::extensions()[before + 1], &second);
  // Drops the pointers to the two locals before they are destroyed.
  registry.resize(before);
}

TEST(HostControls, SlotsStartEmptyAndKeepWhatIsAssigned) {
  velt::host::HostControls& controls = velt::host::host_controls();
  EXPECT_FALSE(controls.quit);
  EXPECT_FALSE(controls.open_menu);
  EXPECT_FALSE(controls.set_rumble);
  EXPECT_FALSE(controls.set_fullscreen);
  EXPECT_FALSE(controls.is_fullscreen);
  EXPECT_FALSE(controls.set_volume);
  EXPECT_FALSE(controls.set_soft_clip);
  EXPECT_FALSE(controls.display_aspect);
  EXPECT_FALSE(controls.set_render_aspect);
  EXPECT_FALSE(controls.set_scale);
  EXPECT_FALSE(controls.bindings_path);
  EXPECT_FALSE(controls.reload_bindings);
  EXPECT_FALSE(controls.get_setting);
  EXPECT_FALSE(controls.set_setting);
  EXPECT_FALSE(controls.apply_settings);
  EXPECT_FALSE(controls.save_settings);

  std::string stored;
  controls.set_setting = [&](const std::string& key, const std::string& value) { stored = key + "=" + value; };
  velt::host::host_controls().set_setting("scale", "2");
  EXPECT_EQ(stored, "scale=2");
  // The lambda refers to `stored`, so the slot is emptied before that string goes away.
  controls.set_setting = nullptr;
}

}  // namespace
