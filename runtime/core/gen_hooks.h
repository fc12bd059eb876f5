// The guest-function hooks that eight translated functions call around their
// bodies. The game port defines them; an entry hook that returns true skips
// the guest function, an exit hook runs after a normal return only.
#pragma once

#include "runtime/core/ctx.h"
#include "runtime/core/memory.h"

namespace velt::gen {

bool velt_hook_entry_set_resolution(sh4::Ctx& ctx, Memory& mem);
bool velt_hook_entry_boot_reset(sh4::Ctx& ctx, Memory& mem);
bool velt_hook_entry_loading_strip(sh4::Ctx& ctx, Memory& mem);
bool velt_hook_entry_image_blit(sh4::Ctx& ctx, Memory& mem);
bool velt_hook_entry_read_option_field(sh4::Ctx& ctx, Memory& mem);
void velt_hook_exit_read_option_field(sh4::Ctx& ctx, Memory& mem);
bool velt_hook_entry_logo_display(sh4::Ctx& ctx, Memory& mem);
void velt_hook_exit_logo_display(sh4::Ctx& ctx, Memory& mem);
bool velt_hook_entry_unproject(sh4::Ctx& ctx, Memory& mem);
void velt_hook_exit_unproject(sh4::Ctx& ctx, Memory& mem);
bool velt_hook_entry_project_camera(sh4::Ctx& ctx, Memory& mem);
void velt_hook_exit_project_camera(sh4::Ctx& ctx, Memory& mem);

}  // namespace velt::gen
