// The display list that the end-to-end boot program sends to the tile
// accelerator (modes kTaStoreQueues and kTaDma): opaque strips, an opaque
// modifier volume, translucent sprites and a punch-through strip, one list of
// each. The boot maker embeds its words; the tests compare dumps with it.
#pragma once

#include "tests/support/display_list_builder.h"

namespace velt::test::e2e {

// The parameter base the boot program builds and renders the list under.
inline constexpr uint32_t kTaParamBase = 0x00100000u;

inline DisplayListBuilder ta_display_list() {
  DisplayListBuilder b;
  b.strip({.list = 0, .isp = 0x80000000u},
          {{.x = 0, .y = 0, .z = 1, .base = 0xFF0000FFu},
           {.x = 64, .y = 0, .z = 1, .base = 0xFF00FF00u},
           {.x = 0, .y = 64, .z = 1, .base = 0xFFFF0000u},
           {.x = 64, .y = 64, .z = 1, .base = 0xFFFFFFFFu}});
  b.strip({.list = 0, .isp = 0x80000000u},
          {{.x = 100, .y = 0, .z = 2}, {.x = 164, .y = 0, .z = 2}, {.x = 100, .y = 64, .z = 2},
           {.x = 164, .y = 64, .z = 2}});
  b.strip({.list = 0, .colour = ColourType::intensity, .textured = true, .tsp = 0x20A40095u, .tcw = 0x0001B000u,
           .face = {1, 1, 0.5f, 0.25f}},
          {{.x = 200, .y = 0, .z = 0.5f, .u = 0, .v = 0, .base_intensity = 1},
           {.x = 264, .y = 0, .z = 0.5f, .u = 1, .v = 0, .base_intensity = 0.5f},
           {.x = 200, .y = 64, .z = 0.5f, .u = 0, .v = 1, .base_intensity = 0.25f}});
  b.end_list();
  b.modifier_volume(1, 0x20000000u).modifier_triangle({{0, 640, 0}, {0, 0, 480}, {1, 1, 1}});
  b.modifier_triangle({{640, 640, 0}, {0, 480, 480}, {1, 1, 1}}).end_list();
  b.sprite_header({.list = 2, .textured = true, .tsp = 0x94000000u, .base = 0x80FFFFFFu})
      .sprite({.ax = 300, .ay = 300, .az = 3, .bx = 364, .by = 300, .bz = 3, .cx = 364, .cy = 364, .cz = 3,
               .dx = 300, .dy = 364, .au = 0, .av = 0, .bu = 1, .bv = 0, .cu = 1, .cv = 1})
      .sprite({.ax = 400, .ay = 300, .az = 3, .bx = 464, .by = 300, .bz = 3, .cx = 464, .cy = 364, .cz = 3,
               .dx = 400, .dy = 364, .au = 0, .av = 0, .bu = 0.5f, .bv = 0, .cu = 0.5f, .cv = 0.5f})
      .end_list();
  b.strip({.list = 4, .textured = true, .uv16 = true},
          {{.x = 10, .y = 400, .z = 1, .u = 0, .v = 0, .base = 0xFFFFFFFFu},
           {.x = 74, .y = 400, .z = 1, .u = 1, .v = 0, .base = 0xFFFFFFFFu},
           {.x = 10, .y = 464, .z = 1, .u = 0, .v = 1, .base = 0xFFFFFFFFu}});
  b.end_list();
  return b;
}

}  // namespace velt::test::e2e
