// What a game port tells the port layer about its title: one constant record
// registered at static initialisation, plus the process's settings store and
// the port's version text and icon.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "port/settings.h"

namespace velt {
class System;
namespace render {
struct Frame;
}
}  // namespace velt

namespace tandril {

struct PortInfo {
  // Parameters of the generic widescreen HUD correction.
  struct HudRule {
    bool enabled = false;
    uint32_t min_layer_count = 0;
    float near_z = 0.0f;
    float max_width = 0.0f;
    uint32_t include_polygons = 0;  // a bool kept in a 32-bit slot
    float max_layer_coverage = 0.0f;
  };
  // One extra on/off setting the port offers.
  struct Toggle {
    const char* key;
    const char* label;
    const char* description;  // help text with <br/> and <b> markup
    bool on_by_default;
  };

  const char* id = nullptr;         // names the game description and the settings folder
  const char* languages = nullptr;  // the game's languages, comma-separated, in its own order
  const char* title = nullptr;
  uint32_t extra = 0;               // kept for the port's front end; nothing here reads it
  void (*apply_widescreen)(velt::System&, float aspect) = nullptr;
  bool live_aspect = false;         // the render target follows the committed view aspect
  float max_aspect = 4.0f / 3.0f;
  HudRule hud{};
  void (*on_vblank)(velt::System&, Settings&) = nullptr;
  void (*on_frame)(velt::render::Frame&, Settings&) = nullptr;
  const Toggle* toggles = nullptr;
  size_t toggle_count = 0;
  void (*on_start)(velt::System&, Settings&) = nullptr;
};

// A game port defines one static RegisterPort to make its record the process's port.
struct RegisterPort {
  explicit RegisterPort(const PortInfo& info);
};

// The registered port, or null.
const PortInfo* port();
// The process's settings store.
Settings& settings();

void set_port_version(const char* version);
const std::string& port_version();
// The port's icon (PNG bytes owned by the caller for the life of the process).
void set_port_icon(const unsigned char* data, size_t size);
bool port_icon(const unsigned char** data, size_t* size);

}  // namespace tandril
