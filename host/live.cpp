/*
 * Runs the host side of a game: it draws the display lists the guest submits, puts a picture in
 * the window, reads the pads and paces the guest. The render hook calls render(), which leaves a
 * picture in offscreen and notes the guest address it belongs to. The vblank hook calls present(),
 * which picks between that picture and decoded video memory, then sleeps until the next frame is
 * due and reads input last. The two share the write addresses, the page marks of CPU drawing and
 * the last display list. configure_live() must run before start(), which reads its interpolation
 * settings.
 */
#include "host/live.h"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <thread>

#include "host/menu_rows.h"
#include "host/stop_run.h"
#include "runtime/core/helpers.h"
#include "runtime/render/overlay.h"
#include "runtime/render/ui_text.h"
#include "runtime/render/background.h"
#include "runtime/render/fog.h"
#include "runtime/render/vk/texture_cache.h"

namespace velt::host {

// Running totals of the render hook: its calls and the nanoseconds spent in them. render_totals()
// hands on the time, and the pc trace prints the count.
uint64_t g_renders = 0;
uint64_t g_render_ns = 0;

namespace {

using Clock = std::chrono::steady_clock;
using render::vk::Control;

// Begins the window's render pass on swap-chain image `image`, cleared to black,
// with the whole window as viewport and scissor.
void begin_window_pass(render::vk::Window& window, VkCommandBuffer cmd, uint32_t image) {
  // Clear values are matched to attachments by index, so colour comes first and depth second.
  // Depth clears to 1.0, the upper end of the 0..1 range the viewport below sets.
  VkClearValue clears[2]{};
  clears[0].color = {{0, 0, 0, 1}};
  clears[1].depthStencil = {1.0f, 0};
  VkRenderPassBeginInfo begin{};
  begin.sType = VK_STRUCTURE_TYPE_RENDER_PASS_BEGIN_INFO;
  begin.renderPass = window.render_pass;
  begin.framebuffer = window.framebuffers[image];
  begin.renderArea.extent = window.extent;
  begin.clearValueCount = 2;
  begin.pClearValues = clears;
  vkCmdBeginRenderPass(cmd, &begin, VK_SUBPASS_CONTENTS_INLINE);
  // Both are recorded into the command buffer from the current extent, so a resized window is
  // covered without touching a pipeline.
  VkViewport viewport{0, 0, static_cast<float>(window.extent.width), static_cast<float>(window.extent.height), 0, 1};
  VkRect2D scissor{{0, 0}, window.extent};
  vkCmdSetViewport(cmd, 0, 1, &viewport);
  vkCmdSetScissor(cmd, 0, 1, &scissor);
}
using render::PadControl;
namespace sdl = velt::sdl;

constexpr uint64_t kVramBytes = mem::DcMemory::kVramSize;
// A byte offset turned into an index, since the registers are held as 32-bit words: 0x108 / 4 is
// 66.
constexpr uint32_t kPalRamCtrl = 0x108 / 4;
constexpr const char* kClosed = "the window was closed";


// The result is signed: negative when b comes before a. The lateness test in the vblank hook
// depends on that.
double ms_between(LiveTime a, LiveTime b) { return std::chrono::duration<double, std::milli>(b - a).count(); }

// The format is the low two bits of the register; the mask keeps the cast within 0..3 whatever the
// guest wrote to the rest.
render::PaletteFormat palette_format(const pvr::Core& core) {
  return static_cast<render::PaletteFormat>(core.regs[kPalRamCtrl] & 3);
}

// Points into the register words themselves rather than at a copy, so a palette entry the guest
// changes is seen the next time render() passes this to the texture cache.
const uint32_t* palette_ram(const pvr::Core& core) { return core.regs + pvr::Core::kPaletteWord; }

// A plain relative sleep, resumed when interrupted.
void sleep_ms(int ms) { pacing_sleep_until(Clock::now() + std::chrono::milliseconds(ms)); }

// Writes one controller's condition from pad n.
void write_pad(const render::vk::Window& window, uint32_t n, maple::Controller& pad) {
  struct Bit {
    PadControl control;
    uint16_t bit;
  };
  static constexpr Bit kBits[] = {
      {PadControl::a, 0x0004},         {PadControl::b, 0x0002},         {PadControl::x, 0x0400},
      {PadControl::y, 0x0200},         {PadControl::start, 0x0008},     {PadControl::dpad_up, 0x0010},
      {PadControl::dpad_down, 0x0020}, {PadControl::dpad_left, 0x0040}, {PadControl::dpad_right, 0x0080},
  };
  // Bits are gathered as 1 for held and then inverted, because the controller word has 0 for a
  // pressed button. A and start give 0x0004 | 0x0008 = 0x000C, stored as 0xFFF3; with nothing held
  // the word is 0xFFFF, which input_step() tests for.
  uint16_t held = 0;
  for (const Bit& b : kBits)
    if (window.pad_held(n, b.control)) held |= b.bit;
  pad.buttons = static_cast<uint16_t>(~held);
  // Each stick axis arrives as two one-sided values, one per direction, and axis_byte joins the
  // pair into the single byte the controller reports.
  pad.stick_x = static_cast<uint8_t>(
      maple::axis_byte(window.pad_value(n, PadControl::stick_left), window.pad_value(n, PadControl::stick_right)));
  pad.stick_y = static_cast<uint8_t>(
      maple::axis_byte(window.pad_value(n, PadControl::stick_up), window.pad_value(n, PadControl::stick_down)));
  pad.left_trigger = static_cast<uint8_t>(maple::trigger_byte(window.pad_value(n, PadControl::ltrigger)));
  pad.right_trigger = static_cast<uint8_t>(maple::trigger_byte(window.pad_value(n, PadControl::rtrigger)));
}

}  // namespace

// ---------------------------------------------------------------------------

Live::Live(mem::DcMemory& memory, const pvr::Core& core) : memory(memory), core(core) {
  // Readback starts on for both targets. configure_live() then sets it for offscreen from the
  // options, while the blend target keeps it, so that screenshot() can fetch the in-between
  // picture's pixels.
  offscreen.readback_each_render = true;
  blend_target.readback_each_render = true;
  // The 640 by 480 area is the one the guest's vertices are placed in, and rebuild_target() leaves
  // it alone when the target's size changes. The alpha reference, shadow scale and sort mode are
  // starting values that render() replaces from the registers.
  geometry.x = 0;
  geometry.y = 0;
  geometry.width = 640.0f;
  geometry.height = 480.0f;
  geometry.alpha_ref = 1.0f / 255.0f;
  geometry.shadow_scale = 0.5f;
  geometry.translucent_autosort = true;
  display_list.reset();
}

// The window is a member, so it is destroyed after this body and its device still exists for the
// destroy() calls. The null test covers a start() that failed before there was a device to wait
// for.
Live::~Live() {
  // The GPU may still read what the members below hold.
  if (window.context.device != VK_NULL_HANDLE) window.context.wait_idle();
  overlay_presenter.destroy();
  presenter.destroy();
  blend_target.destroy();
  offscreen.destroy();
  renderer.destroy();
}

// Builds things in the order they depend on each other: the window gives the device, the offscreen
// target gives the render pass for the renderer, and the window's own pass serves both presenters.
// On failure it returns false with the failing part's message in error; what was already created
// is left to the destructor.
bool Live::start(uint32_t scale_in, bool validation, const std::string& title, float aspect_in, bool fullscreen) {
  // An aspect that is not finite or not above 0 asks for none (4:3).
  aspect = wanted_aspect = usable_render_aspect(aspect_in, scale_in, 0);
  scale = scale_in;
  const Size2 win = window_size(aspect);
  if (!window.create(title.c_str(), static_cast<int>(win.width), static_cast<int>(win.height), validation)) {
    error = window.error;
    return false;
  }
  if (fullscreen) window.set_fullscreen(true);
  // An aspect the device cannot draw at is narrowed to what it can.
  if (aspect > 0) aspect = wanted_aspect = usable_render_aspect(aspect, scale, window.context.max_image_dimension);
  const Size2 size = render_target_size(scale, aspect);
  if (!offscreen.create(window.context, size.width, size.height)) {
    error = offscreen.error;
    return false;
  }
  if (interpolate) {
    if (interpolate_auto) {
      const float rate = window.refresh_rate();
      // In-between frames need refreshes of their own, so automatic mode asks for clearly more
      // than 60 Hz: a 120 Hz display turns them on, while 60 or 59.94 Hz turns them off. This is
      // settled before the blend target is created, so none is made when it is off.
      interpolate = rate > 61.0f;
      std::printf("interpolation: display %.0f Hz, %s\n", rate, interpolate ? "on" : "off (60 Hz or unknown)");
    }
    if (interpolate && !blend_target.create(window.context, size.width, size.height)) {
      error = blend_target.error;
      return false;
    }
  }
  if (!renderer.create(window.context, offscreen.render_pass)) {
    error = renderer.error;
    return false;
  }
  if (!presenter.create(window.context, window.render_pass)) {
    error = presenter.error;
    return false;
  }
  // Set before create(), since this presenter draws an extension's image over the picture in the
  // same pass and the picture must show through.
  overlay_presenter.blend = true;
  if (!overlay_presenter.create(window.context, window.render_pass)) {
    error = overlay_presenter.error;
    return false;
  }
  if (!env_set("VELT_NO_PIPELINE_CACHE")) {
    const std::string bindings = render::vk::default_bindings_path();
    // The cache sits beside the bindings file. Both separators are searched for, so "a/b/keys.txt"
    // gives "a/b/pipeline_cache.bin"; a path with no separator leaves the cache unused.
    const size_t cut = bindings.find_last_of("/\\");
    if (cut != std::string::npos) {
      const auto t0 = Clock::now();
      renderer.use_pipeline_cache(bindings.substr(0, cut + 1) + "pipeline_cache.bin");
      if (renderer.prepared > 0)
        std::printf("pipelines: %u prepared in %.1f ms\n", renderer.prepared, ms_between(t0, Clock::now()));
    }
  }
  renderer.set_memory(memory.vram.get(), kVramBytes, palette_ram(core), palette_format(core));
  std::printf("window: %s, drawing at %ux%u\n", window.context.device_name.c_str(), offscreen.width,
              offscreen.height);
  std::printf("window: presenting through %s\n", window.present_path().c_str());
  return true;
}

// ---- rendering ---------------------------------------------------------------

void Live::render(const std::vector<uint32_t>& words) {
  // Turns one display list into a picture. The registers are read here, at the time of the render,
  // so fog, alpha reference and palette are those in force when the guest started it. The
  // environment is asked once, on the first call.
  static const bool no_vram_invalidate = env_set("VELT_NO_VRAM_INVALIDATE");
  const uint32_t* regs = core.regs;
  // Kept for two later uses: the vblank hook renders it again while an extension pauses the guest,
  // and capture() writes it out.
  last_words = words;
  display_list.reset();
  display_list.feed_stream(words.data(), words.size());
  render::Frame& frame = display_list.frame;
  // The background goes in before the extensions are called, so on_frame() sees the whole frame
  // and can change what is about to be drawn.
  if (render::add_background(frame, regs, memory.vram.get(), kVramBytes)) ++backgrounds;
  for (Extension* extension : extensions()) extension->on_frame(frame);

  // The two 8-bit values are scaled differently. The alpha reference divides by 255, so 255 gives
  // exactly 1.0; the shadow scale multiplies by 1/256, so 128 gives 0.5 and 255 gives about 0.996.
  geometry.alpha_ref = static_cast<float>(regs[pvr::Core::kPtAlphaRef] & 0xFF) / 255.0f;
  geometry.shadow_scale = static_cast<float>(regs[pvr::Core::kFpuShadScale] & 0xFF) * 0.00390625f;
  render::describe_fog(regs, geometry.fog);
  // Sorting is off in just one of the four cases: bit 21 of the first register clear and bit 0 of
  // the second set.
  geometry.translucent_autosort =
      (regs[pvr::Core::kFpuParamCfg] & (1u << 21)) != 0 || (regs[pvr::Core::kIspFeedCfg] & 1u) == 0;

  render::vk::TextureCache& cache = renderer.texture_cache;
  // The cache is brought up to date before anything is drawn: stale textures are dropped first and
  // the palette is set next, so the draws below decode what they need from current memory.
  cache.begin_frame();
  // The flag spares a scan of the page bits when the guest wrote nothing. The bits are cleared
  // even when invalidation is switched off, so marks do not pile up.
  if (memory.vram_dirty_any) {
    memory.vram_dirty_any = false;
    const auto ranges = render::vk::dirty_page_ranges(memory.vram_dirty);
    if (!no_vram_invalidate)
      for (const auto& [first, end] : ranges) textures_invalidated += cache.invalidate_range(first, end, false);
    memory.vram_dirty.reset();
  }
  if (cache.set_palette(palette_ram(core), palette_format(core))) ++palette_changes;

  // Builds the in-between picture from the previous frame and this one. The first frame after a
  // start or a rebuild has nothing to pair with and is just stored.
  if (interpolate) {
    blend_ready = false;
    if (have_previous) {
      render::BlendStats stats{};
      const auto t0 = Clock::now();
      const bool paired = render::blend_frames(previous_frame, frame, blend_options, strip_pairs, blended_frame, stats);
      blend_ms += ms_between(t0, Clock::now());
      vertices_total += stats.curr_vertices;
      vertices_paired += stats.paired_vertices;
      strips_not_blended += stats.jump_strips;
      edge_vertices_welded += stats.welded_vertices;
      // Frames that cannot be paired count as a camera cut. blend_ready then stays false and
      // present() shows the real frame alone, rather than a mixture of two unrelated views.
      if (!paired) {
        ++camera_cuts;
      } else if (blend_target.render(renderer, blended_frame, geometry)) {
        ++blended_drawn;
        blend_ready = true;
      }
    }
    // A copy, because the display list's own frame is reset at the start of the next render.
    previous_frame = frame;
    have_previous = true;
  }

  target_rebuilt = false;
  if (!offscreen.render(renderer, frame, geometry)) {
    // A failing target would fail again on the following frames, so the message is printed once.
    // The early return leaves the render count and the write addresses as they were.
    if (!render_error_reported) {
      std::fprintf(stderr, "render: %s\n", offscreen.error.c_str());
      render_error_reported = true;
    }
    return;
  }

  render::FramebufferInfo display;
  // The size comes from the framebuffer being displayed; 640 by 480 stands in when the registers
  // do not describe one.
  uint32_t width = 640, height = 480;
  if (render::describe_framebuffer(regs, display)) {
    width = display.width;
    height = display.height;
  }
  render::FramebufferInfo target;
  if (render::describe_write_framebuffer(regs, width, height, target)) {
    last_write_address = target.address;
    // present() looks the displayed address up in this list to learn whether its picture was
    // rendered here. Each address is entered once, so a guest that alternates between two buffers
    // leaves two entries however long it runs.
    if (std::find(write_addresses.begin(), write_addresses.end(), target.address) == write_addresses.end())
      write_addresses.push_back(target.address);
    if (writeback) {
      const uint32_t* pixels = offscreen.pixels();
      // Write-back needs the pixels on the host, which is why configure_live() turns on readback
      // for it. encode_framebuffer() puts them into guest memory in the guest's own format, for
      // code that reads its rendered picture back.
      if (pixels && render::encode_framebuffer(target, pixels, offscreen.width, offscreen.height, memory.vram.get(),
                                               kVramBytes)) {
        ++written_back;
        if (!env_set("VELT_NO_WRITEBACK_INVALIDATE")) {
          // The span just overwritten, whose cached textures are now stale. At 640 pixels, no
          // modulo, 480 lines and 2 bytes a pixel it is 614400 bytes. The product is taken in 64
          // bits and capped at the size of video memory before it is narrowed.
          const uint64_t bytes = (static_cast<uint64_t>(target.width) + target.modulo) * target.height *
                                 render::framebuffer_bytes_per_pixel(target.format);
          cache.invalidate_written_back(target.address, static_cast<uint32_t>(std::min<uint64_t>(bytes, kVramBytes)));
        }
      }
    }
  }
  ++renders;
  // A new render into the watched buffer replaces what the CPU had drawn there, so the marks are
  // dropped and present() can show the render itself. The emptied vector is sized again by the
  // next find_cpu_drawing().
  if (fb_dirty && last_write_address == watched_address) {
    fb_dirty = false;
    dirty_pages.clear();
  }
}

// ---- presenting ----------------------------------------------------------------

void Live::rebuild_target() {
  // Requests from the menu or an extension are just stored in wanted_scale and wanted_aspect; they
  // are acted on here, between frames. A plan that is not counted changes nothing. One that is
  // counted but needs no rebuild has its values taken over while the target stays.
  const RebuildPlan plan = plan_rebuild(scale, aspect, wanted_scale, wanted_aspect, {offscreen.width, offscreen.height},
                                        window.context.max_image_dimension);
  if (!plan.counted) return;
  scale = plan.scale;
  aspect = plan.aspect;
  wanted_aspect = aspect;
  wanted_scale = scale;
  if (!plan.rebuild) return;
  // Commands still running on the GPU may use the old image, so the device must be idle before it
  // is destroyed. The presenter drops its views as well, since they would refer to an image that
  // is gone.
  window.context.wait_idle();
  presenter.forget_views();
  // Saved across destroy() and put back before create(), so that the new target keeps the choice
  // configure_live() made.
  const bool readback = offscreen.readback_each_render;
  offscreen.destroy();
  offscreen.readback_each_render = readback;
  if (!offscreen.create(window.context, plan.size.width, plan.size.height))
    std::fprintf(stderr, "window: cannot rebuild the render target: %s\n", offscreen.error.c_str());
  // The renderer was created with the old target's render pass, which was destroyed along with it,
  // so it is pointed at the new one before the next draw.
  renderer.render_pass = offscreen.render_pass;
  if (interpolate) {
    blend_target.destroy();
    blend_target.readback_each_render = true;
    if (!blend_target.create(window.context, plan.size.width, plan.size.height))
      std::fprintf(stderr, "window: cannot rebuild the render target: %s\n", blend_target.error.c_str());
    // The new blend target holds no picture yet. Forgetting the previous frame makes the next
    // render() store its frame without blending, and pairs start again with the one after.
    have_previous = false;
    blend_ready = false;
  }
  // The guest may be paused behind the menu, with no render to come: the last
  // display list is drawn again into the new target, so the picture stays.
  target_rebuilt = true;
  // If nothing has been rendered yet, or the redraw fails, target_rebuilt stays true. present()
  // then decodes guest memory instead of showing a target with no picture in it.
  if (renders > 0) {
    renderer.texture_cache.begin_frame();
    if (offscreen.render(renderer, display_list.frame, geometry)) target_rebuilt = false;
  }
  std::printf("window: render target now %ux%u (aspect %.3f)\n", plan.size.width, plan.size.height, aspect);
}

// Learns which parts of the displayed framebuffer the CPU has written. It moves page marks from
// memory.fb_pages into dirty_pages, which has one entry for each 4096 bytes of the framebuffer's
// linear span. The entries add up over several frames until render() draws into the same address,
// the display moves to another address, or the span's page count changes.
void Live::find_cpu_drawing(const render::FramebufferInfo& info, uint64_t frame) {
  const uint32_t span = render::framebuffer_span_bytes(info);
  const uint32_t pages = span_pages(span);
  if (info.address != watched_address) {
    fb_dirty = false;
    watched_address = info.address;
    dirty_pages.assign(pages, 0);
  } else if (dirty_pages.size() != pages) {
    dirty_pages.assign(pages, 0);
  }
  span_bytes = span;
  bool any = false;
  uint32_t lo = 0xFFFFFFFFu, hi = 0;
  for (uint32_t k = 0; k < pages && memory.fb_pages_any; ++k) {
    const uint64_t block = static_cast<uint64_t>(info.address) + static_cast<uint64_t>(k) * 4096;
    if (block >= kVramBytes) break;
    // The display address is linear, but the marks are kept by mapped page, so each 4096-byte
    // block is looked up in the 8192 bytes from its mapped address. A block mapped to 0x5000
    // checks pages 5 and 6; one mapped to 0x5100 also reaches into page 7. The end is capped at
    // the size of video memory.
    const uint32_t mapped = mem::DcMemory::vram_map32(static_cast<uint32_t>(block));
    const uint32_t end = static_cast<uint32_t>(std::min<uint64_t>(uint64_t{mapped} + 8192, kVramBytes));
    bool found = false;
    for (uint32_t page = mapped / 4096; page * 4096u < end && memory.fb_pages_any; ++page) {
      if (!memory.fb_pages.test(page)) continue;
      // Taking a mark clears it, so one write is reported once. The count falls with it, and when
      // it reaches zero fb_pages_any drops too, which ends both loops early.
      memory.fb_pages.reset(page);
      if (memory.fb_page_count > 0 && --memory.fb_page_count == 0) memory.fb_pages_any = false;
      found = true;
      lo = std::min(lo, page * 4096u);
      hi = std::max(hi, page * 4096u + 4095u);
    }
    if (found) {
      dirty_pages[k] = 1;
      any = true;
    }
  }
  if (any) {
    fb_dirty = true;
    if (env_set("VELT_TRACE_FBWRITE"))
      std::fprintf(stderr, "guest framebuffer write: frame %llu, display %08x (%ux%u), dirty (linear) %08x..%08x\n",
                   static_cast<unsigned long long>(frame), info.address, info.width, info.height, lo, hi);
  }
}

// Fills guest_pixels from video memory, either whole or as the CPU's pages laid over the last
// render. It returns false when the framebuffer does not fit in memory or cannot be decoded.
// render_shown is lowered first in either case, so shown_pixels() turns to guest_pixels from here
// on.
bool Live::decode_guest(const render::FramebufferInfo& info, bool composite) {
  render_shown = false;
  if (!render::framebuffer_fits(info, kVramBytes)) return false;
  // Over a render only the pages the CPU drew are decoded: the rest of the
  // picture is the render's.
  const uint32_t* rendered = nullptr;
  // Laying pages over a render needs the last render to be the one at this address, a format other
  // than RGB888 and page marks that match the current span. If the render's pixels are not on the
  // host, the pointer stays null and the whole framebuffer is decoded instead.
  if (composite && info.address == last_write_address && offscreen.renders > 0 &&
      info.format != render::FramebufferFormat::RGB888 && dirty_pages.size() == span_pages(span_bytes))
    rendered = offscreen.pixels();
  if (rendered) {
    if (env_set("VELT_TRACE_FBWRITE"))
      std::fprintf(stderr, "composite: frame %llu, display %08x, %ux%u guest over %ux%u rendered\n",
                   static_cast<unsigned long long>(guest_frame), info.address, info.width, info.height,
                   offscreen.width, offscreen.height);
    decode_over_render(guest_pixels, info, memory.vram.get(), kVramBytes, span_bytes, dirty_pages, rendered,
                       offscreen.width, offscreen.height);
    // A guest that draws over its renders will likely do so again: the next
    // render brings its pixels to the host with it.
    offscreen.copy_next_render = true;
  } else if (!render::decode_framebuffer(info, memory.vram.get(), kVramBytes, guest_pixels)) {
    return false;
  }
  guest_width = info.width;
  guest_height = info.height;
  ++guest_frames_shown;
  have_picture = true;
  shown = info;
  return true;
}

// Ends the menu and saves the bindings if any were changed while it was open. Escape can be the
// key that closed it, so esc_quits is not restored here: menu_keys() does that once the key has
// been let go, and one press cannot both close the menu and quit.
void Live::close_menu() {
  input_menu.is_open = false;
  window.cancel_capture();
  wait_quit_release = true;
  if (!bindings_changed) return;
  bindings_changed = false;
  save_bindings();
}

// Handles one frame of menu input. present() calls it, so it keeps working while the vblank hook
// holds the guest still behind an open menu.
void Live::menu_keys() {
  if (wait_quit_release && !window.held(Control::quit)) {
    wait_quit_release = false;
    window.esc_quits = overlay_extensions.empty();
  }
  // The built-in menu opens and closes with this control when no extension brings an overlay. The
  // return keeps the same press from also being read as input to the menu.
  if (window.pressed(Control::menu) && overlay_extensions.empty()) {
    if (!input_menu.is_open) {
      input_menu.open(window.bindings);
      window.esc_quits = false;
      bindings_changed = false;
      wait_quit_release = false;
    } else {
      close_menu();
    }
    return;
  }
  if (!input_menu.is_open) return;
  render::Binding captured;
  bool cancelled = false;
  // A finished capture comes first in the chain. The key just captured may be an arrow or Escape,
  // and without the else it would also move the selection or leave the page.
  if (window.take_capture(captured, cancelled)) {
    input_menu.apply_capture(captured, cancelled);
  } else if (window.pressed(Control::quit)) {
    // back() may just go up one level, so the closing work is done only if it left the menu shut.
    input_menu.back();
    if (!input_menu.is_open) close_menu();
  } else {
    const uint32_t devices = static_cast<uint32_t>(window.device_names.size());
    if (window.pressed(Control::up)) input_menu.move(-1);
    if (window.pressed(Control::down)) input_menu.move(+1);
    if (window.pressed(Control::left)) input_menu.adjust(-1, devices);
    if (window.pressed(Control::right)) input_menu.adjust(+1, devices);
    if (window.pressed(Control::start) || window.pressed(Control::a)) {
      if (input_menu.activate() == 1) close_menu();
    }
    if (input_menu.is_open && input_menu.capturing) window.begin_capture();
  }
  // An edit reaches the window at once and can be tried while the menu is still open; the file is
  // written later, by close_menu().
  if (input_menu.edited) {
    input_menu.edited = false;
    bindings_changed = true;
    window.set_bindings(input_menu.bindings);
  }
}

void Live::draw_overlay_text(uint32_t* pixels, uint32_t width, uint32_t height) {
  if (show_fps) {
    char text[64];
    std::snprintf(text, sizeof text, "%.1f FPS  %.2fX", fps, speed);
    // The text grows with the picture in whole steps: 640 pixels wide gives scale 2, 1280 gives 4
    // and 1920 gives 6. Narrower pictures keep 2, where the integer division would give 0.
    const uint32_t s = std::max<uint32_t>(2, 2 * (width / 640));
    render::TextStyle style;
    style.colour = 0xffffffffu;
    style.background = 0xc0000000u;
    style.scale = s;
    render::draw_text(pixels, width, width, height, static_cast<int>(4 * s), static_cast<int>(4 * s), text, style);
  }
  if (input_menu.is_open) input_menu.draw(pixels, width, width, height, window.device_names);
}

// Shows one picture and handles the window's keys. It returns false only when the window was
// closed; a frame that cannot be shown still returns true, so the run goes on and the next call
// tries again.
bool Live::present(uint64_t frame, uint64_t cycles) {
  static const bool no_guest_framebuffer = env_set("VELT_NO_GUEST_FRAMEBUFFER");
  guest_frame = frame;
  // input_step() has normally polled already and left its answer in window_open. The flag is used
  // up here, so the repeated calls of the menu and pause loops poll for themselves.
  if (!polled) window_open = window.poll();
  polled = false;
  if (!window_open) return false;

  // Done before any command buffer is begun, because a rebuild waits for the device and destroys
  // the image this frame would draw from.
  rebuild_target();

  const LiveTime now = Clock::now();
  // Guest time is counted at 200,000,000 cycles a second, so 100,000,000 cycles are 0.5 s.
  const double guest_seconds = static_cast<double>(cycles) / 200000000.0;
  if (!fps_time) {
    fps_time = now;
    fps_presented = presented;
    fps_guest_seconds = guest_seconds;
  } else if (ms_between(*fps_time, now) >= 500.0) {
    const double elapsed = ms_between(*fps_time, now) / 1000.0;
    fps = static_cast<double>(presented - fps_presented) / elapsed;
    speed = (guest_seconds - fps_guest_seconds) / elapsed;
    fps_time = now;
    fps_presented = presented;
    fps_guest_seconds = guest_seconds;
  }

  // Asked on each call, so a language changed in the settings takes effect without a restart. An
  // empty answer leaves the language as it is.
  if (host_controls().get_setting) {
    const std::string value = host_controls().get_setting("ui_language");
    if (!value.empty()) render::set_ui_language(render::ui_language_from_setting(value));
  }

  menu_keys();

  // What the display shows.
  render::FramebufferInfo info;
  const bool described = render::describe_framebuffer(core.regs, info);
  if (!described || !info.enabled) {
    render_shown = false;
    if (!have_picture) return true;  // the last decoded picture, or the presenter's, is shown again
  } else {
    if (!no_guest_framebuffer) find_cpu_drawing(info, frame);
    // Depends on find_cpu_drawing() having just run, as that is what sets fb_dirty and
    // watched_address. True means the CPU has drawn on the displayed buffer since the last render
    // into it.
    const bool same = fb_dirty && info.address == watched_address;
    const bool rendered_here =
        std::find(write_addresses.begin(), write_addresses.end(), info.address) != write_addresses.end();
    // The rendered picture is shown, at its full resolution, when the displayed address was
    // rendered to and the CPU has not drawn over it since. Otherwise guest memory is decoded, with
    // the render underneath when the CPU drew. If that fails, the last picture stays.
    if (rendered_here && !target_rebuilt && !same) {
      have_picture = render_shown = true;
      shown = info;
      shown.width = offscreen.width;
      shown.height = offscreen.height;
    } else if (!decode_guest(info, same)) {
      render_shown = false;
      if (!have_picture) return true;
    }
  }

  // Overlay state.
  Extension* overlay_owner = nullptr;
  for (Extension* extension : overlay_extensions)
    if (extension->overlay_open()) {
      overlay_owner = extension;
      break;
    }
  bool overlay_open = overlay_owner != nullptr;
  // While an extension's overlay is open, input goes to it and is kept from the game.
  window.input_blocked = overlay_open;

  // Drawing straight from the GPU image skips the trip through host memory. It is ruled out when
  // text has to be painted into the pixels, and when readback on each render is asked for.
  const bool direct_ok = render_shown && !offscreen.readback_each_render && !show_fps && !input_menu.is_open;

  // The in-between frame first.
  if (interpolate && blend_ready && direct_ok && !overlay_open) {
    // Used up at once, so an in-between picture is shown a single time even if no new render
    // arrives before the next call.
    blend_ready = false;
    uint32_t image = 0;
    VkCommandBuffer cmd = VK_NULL_HANDLE;
    if (window.begin_frame(image, cmd)) {
      begin_window_pass(window, cmd, image);
      presenter.draw_view(cmd, blend_target.colour.view, blend_target.width, blend_target.height, window.extent);
      vkCmdEndRenderPass(cmd);
      if (!window.end_frame(image)) window.recreate_swapchain();
      ++blended_presented;
      if (throttled && last_present) {
        // The real frame waits until 8.342 ms after the last real one was presented, which gives
        // the in-between picture its own time on the display. If that moment has already passed
        // there is no wait, and an unthrottled run never waits here.
        const LiveTime due = *last_present + std::chrono::nanoseconds(8342000);
        if (due > Clock::now()) pacing_sleep_until(due);
      }
    }
  }

  uint32_t image = 0;
  VkCommandBuffer cmd = VK_NULL_HANDLE;
  // No image could be had, for example after a resize. The swap chain is made again and this frame
  // is skipped without being counted.
  if (!window.begin_frame(image, cmd)) {
    window.recreate_swapchain();
    return true;
  }

  // An extension's own overlay image.
  const uint32_t* overlay_pixels = nullptr;
  if (overlay_open) {
    for (Extension* extension : overlay_extensions) {
      if (!extension->overlay_open()) continue;
      bool changed = false;
      // An extension can supply an image of its own at window size; a null return means it draws
      // into the picture through draw_overlay() below. The first open extension with an image is
      // used.
      const unsigned* pixels = extension->overlay_image(window.extent.width, window.extent.height, changed);
      if (!pixels) continue;
      overlay_pixels = pixels;
      // A new upload is needed only when the content changed or the window has a new size;
      // otherwise the image uploaded earlier is drawn again.
      if (changed || window.extent.width != overlay_width || window.extent.height != overlay_height) {
        overlay_width = window.extent.width;
        overlay_height = window.extent.height;
        overlay_dirty = true;
      }
      break;
    }
    // With its own image the overlay no longer has to be painted into the picture, so the picture
    // beneath may still take the direct path.
    if (overlay_pixels) overlay_open = false;
  }

  const bool direct = direct_ok && !overlay_open;
  if (!direct) {
    uint32_t width = 0, height = 0;
    const uint32_t* pixels = shown_pixels(width, height);
    if (pixels && overlay_open) {
      // The overlay is painted on a copy. The source belongs to the render target or to
      // guest_pixels, and the same pixels may be shown again next frame, where old overlay drawing
      // would still be visible.
      composed.assign(pixels, pixels + static_cast<size_t>(width) * height);
      if (show_fps) {
        const bool menu = input_menu.is_open;
        // The menu is hidden for this one call so that just the speed text is drawn here. The menu
        // itself comes after the extensions and so ends up on top of them.
        input_menu.is_open = false;
        draw_overlay_text(composed.data(), width, height);
        input_menu.is_open = menu;
      }
      for (Extension* extension : overlay_extensions)
        if (extension->overlay_open())
          extension->draw_overlay(composed.data(), width, height, window.extent.width, window.extent.height);
      if (input_menu.is_open) input_menu.draw(composed.data(), width, width, height, window.device_names);
      presenter.upload(cmd, composed.data(), width, height, {}, window.frame);
    } else if (pixels && (show_fps || input_menu.is_open)) {
      presenter.upload(
          cmd, pixels, width, height, [this](uint32_t* p, uint32_t w, uint32_t h) { draw_overlay_text(p, w, h); },
          window.frame);
    } else if (pixels) {
      presenter.upload(cmd, pixels, width, height, {}, window.frame);
    }
  }
  if (overlay_pixels && overlay_dirty) {
    overlay_presenter.upload(cmd, overlay_pixels, overlay_width, overlay_height, {}, window.frame);
    overlay_dirty = false;
  }

  // The uploads are recorded before this point because Vulkan does not allow copy commands inside
  // a render pass.
  begin_window_pass(window, cmd, image);
  // On the other path the presenter draws whatever it was last given, so if there were no pixels
  // to upload the previous picture stays in the window.
  if (direct)
    presenter.draw_view(cmd, offscreen.colour.view, offscreen.width, offscreen.height, window.extent);
  else
    presenter.draw(cmd, window.extent);
  if (overlay_pixels) overlay_presenter.draw(cmd, window.extent);
  vkCmdEndRenderPass(cmd);
  if (!window.end_frame(image)) window.recreate_swapchain();

  // Counts real frames that reached this point, starting from 1; in-between pictures have their
  // own counter. screenshot_frames and capture_frame are compared with this number.
  ++presented;
  last_present = Clock::now();

  // These keys are handled after the frame was shown, so a screenshot or capture holds the picture
  // the player was looking at. Resetting fps_time starts a new measurement along with the display.
  if (window.pressed(Control::fps)) {
    show_fps = !show_fps;
    fps_time.reset();
  }
  if (window.pressed(Control::screenshot)) screenshot();
  if (window.pressed(Control::capture)) capture();
  if (screenshot_frames.count(presented)) screenshot();
  if (capture_frame != 0 && capture_frame == presented) capture();
  return true;
}

// ---- screenshots and captures ----------------------------------------------------

const uint32_t* Live::shown_pixels(uint32_t& width, uint32_t& height) {
  // Returns the picture on show, before any overlay text. The pointer belongs to the render target
  // or to guest_pixels, so it must be used before the next render or decode. It can be null when
  // there are no pixels on the host.
  if (render_shown) {
    width = offscreen.width;
    height = offscreen.height;
    return offscreen.pixels();
  }
  // guest_pixels may still be empty or smaller than the recorded size, and callers read width
  // times height values, so the size is checked first.
  if (guest_pixels.empty() || guest_pixels.size() < static_cast<size_t>(guest_width) * guest_height) return nullptr;
  width = guest_width;
  height = guest_height;
  return guest_pixels.data();
}

bool Live::write_picture(const std::string& path) {
  // Two sources: the window's presented image, with text and overlays as the player saw them, or
  // the picture beneath them. The first needs window.keep_presented, which configure_live() sets
  // from the same option.
  if (shot_presented) {
    std::vector<uint8_t> rgb;
    uint32_t width = 0, height = 0;
    if (!window.read_pixels(rgb, width, height)) {
      std::fprintf(stderr, "could not read the presented image back\n");
      return false;
    }
    if (!write_ppm_rgb(path, rgb, width, height)) {
      std::fprintf(stderr, "could not write %s\n", path.c_str());
      return false;
    }
    return true;
  }
  uint32_t width = 0, height = 0;
  const uint32_t* pixels = shown_pixels(width, height);
  if (!pixels || !write_ppm(path, pixels, width, height)) {
    std::fprintf(stderr, "could not write %s\n", path.c_str());
    return false;
  }
  return true;
}

void Live::screenshot() {
  char name[64];
  // The number is used up even if writing fails, and the in-between picture of the same moment
  // shares it: screenshot-004.ppm goes with screenshot-004-interp.ppm.
  const uint32_t n = screenshot_count++;
  std::snprintf(name, sizeof name, "screenshot-%03u.ppm", n);
  std::string last;
  if (write_picture(name)) last = name;
  if (interpolate && blended_drawn > 0 && env_set("VELT_SHOT_INTERP")) {
    char interp[64];
    std::snprintf(interp, sizeof interp, "screenshot-%03u-interp.ppm", n);
    if (const uint32_t* pixels = blend_target.pixels()) {
      if (write_ppm(interp, pixels, blend_target.width, blend_target.height))
        last = interp;
      else
        std::fprintf(stderr, "could not write %s\n", interp);
    }
  }
  if (!last.empty())
    std::printf("wrote %s: presented frame %llu, guest frame %llu\n", last.c_str(),
                static_cast<unsigned long long>(presented), static_cast<unsigned long long>(guest_frame));
}

// Writes the picture and the state behind it under one base name. Each part is tried on its own,
// and the summary line lists the extensions that were written, so one failure does not lose the
// others.
void Live::capture() {
  char base_text[64];
  std::snprintf(base_text, sizeof base_text, "capture-%03u", capture_count++);
  const std::string base = base_text;
  std::vector<std::string> written;
  if (write_picture(base + ".ppm")) written.push_back("ppm");
  const auto write = [&](const char* ext, const void* data, size_t size) {
    const std::string path = base + "." + ext;
    if (write_bytes(path, data, size))
      written.push_back(ext);
    else
      std::fprintf(stderr, "could not write %s\n", path.c_str());
  };
  if (!last_words.empty()) write("ta", last_words.data(), last_words.size() * 4);
  // Video memory and registers are taken as they stand now, while the display list is the last one
  // rendered. The guest may have changed memory between the two.
  write("vram", memory.vram.get(), kVramBytes);
  write("vram.regs", core.regs, pvr::Core::kRegWords * 4);
  CaptureFacts facts;
  facts.guest_frame = guest_frame;
  facts.presented = presented;
  facts.renders = renders;
  facts.backgrounds = backgrounds;
  facts.written_back = written_back;
  facts.decoded = renderer.texture_cache.created;
  facts.failed = renderer.texture_cache.failed;
  facts.overwritten = renderer.texture_cache.overwritten;
  facts.display = shown.describe();
  facts.from_render = render_shown;
  facts.words = last_words.size();
  const std::string text = capture_text(facts);
  write("txt", text.data(), text.size());
  std::fputs(capture_line(base, written, guest_frame).c_str(), stdout);
}

// ---- bindings --------------------------------------------------------------------

bool Live::load_bindings() {
  // Returns false when the file could not be read. The same mark is handed on in save_bindings(),
  // so the code that writes the file knows its old content was never seen.
  window.set_bindings(read_bindings_file(bindings_path, stdout, stderr, &bindings_unread));
  // A name SDL does not know binds nothing: say so rather than leave a dead control.
  for (const std::string& entry : window.unknown_bindings())
    std::fprintf(stderr, "bindings: %s: %s binds nothing: SDL knows no such name\n", bindings_path.c_str(),
                 render::shown_bytes(entry).c_str());
  return !bindings_unread;
}

bool Live::save_bindings() {
  return keep_changed_bindings(bindings_path, bindings_unread, input_menu.bindings, stdout, stderr);
}

// Offers an event to the overlay extensions in order; the first to return true takes it and the
// rest are not asked. An open menu comes before them, so that keys meant for it are not taken
// away.
bool Live::filter_event(const void* event) {
  if (input_menu.is_open) return false;
  for (Extension* extension : overlay_extensions)
    if (extension->on_event(event)) return true;
  return false;
}

// ---- the end-of-run lines ----------------------------------------------------------

void Live::report(FILE* out) const {
  using ull = unsigned long long;
  // The totals come from the counters kept along the way. The averages and percentages are guarded
  // against a zero count, so a run that never drew or blended a frame still prints.
  const render::vk::TextureCache& cache = renderer.texture_cache;
  std::fprintf(out,
               "window: %llu frames drawn (%llu with a background plane), %llu presented (%llu decoded from video "
               "memory), %llu written back; textures %u decoded, %u failed, %u overwritten by a render, %llu palette "
               "changes\n",
               static_cast<ull>(renders), static_cast<ull>(backgrounds), static_cast<ull>(presented),
               static_cast<ull>(guest_frames_shown), static_cast<ull>(written_back), cache.created, cache.failed,
               cache.overwritten, static_cast<ull>(palette_changes));
  const render::TextureReplacer& replacer = cache.replacer;
  if (!replacer.pack.empty() || !replacer.dump_dir.empty())
    std::fprintf(out,
                 "textures: %llu hashed (%.1f ms), %u replaced from the pack (%u failed to load, %.1f ms loading), %u "
                 "dumped (%.1f ms writing)\n",
                 static_cast<ull>(replacer.hashed), replacer.hash_ms, replacer.replaced, replacer.load_failures,
                 replacer.load_ms, replacer.dumps_written, replacer.write_ms);
  if (interpolate)
    std::fprintf(out,
                 "interpolation: %llu blended frames drawn, %llu presented, %llu camera cuts; %.1f%% of vertices "
                 "paired, %llu strips not blended (implausible jump), %llu edge vertices welded; %.2f ms per blend\n",
                 static_cast<ull>(blended_drawn), static_cast<ull>(blended_presented), static_cast<ull>(camera_cuts),
                 vertices_total ? static_cast<double>(vertices_paired) * 100.0 / static_cast<double>(vertices_total) : 0.0,
                 static_cast<ull>(strips_not_blended), static_cast<ull>(edge_vertices_welded),
                 blended_drawn ? blend_ms / static_cast<double>(blended_drawn) : 0.0);
  std::fflush(out);
  pacing.report();
  if (sync_display)
    std::fprintf(out,
                 "display sync: %llu frames at the display's rate (%.3f Hz display, guest %.3f Hz, clock x%.5f), %llu "
                 "at the guest's\n",
                 static_cast<ull>(at_display_rate), display_hz, guest_period > 0 ? 1.0 / guest_period : 0.0,
                 clock_factor, static_cast<ull>(at_guest_rate));
  if (phase_locked > 0) {
    std::fprintf(out,
                 "display sync: %llu frames phase-locked (margin %.1f ms), %llu presented after their aim by more "
                 "than the margin, %llu re-aimed",
                 static_cast<ull>(phase_locked), static_cast<double>(sync_margin) * 1e-6, static_cast<ull>(late_presents),
                 static_cast<ull>(re_aimed));
    // Percentiles are read from a sorted copy, as this method is const and the samples keep their
    // order. With 100 samples p5 is s[5], p50 is s[50] and p95 is s[95]. Fewer than ten samples
    // would say little and are not printed.
    if (late_ms.size() >= 10) {
      std::vector<float> s = late_ms;
      std::sort(s.begin(), s.end());
      const size_t n = s.size();
      std::fprintf(out, "; present vs aim p5 %.2f p50 %.2f p95 %.2f max %.1f ms", s[n / 20], s[n / 2],
                   s[19 * n / 20], s.back());
    }
    std::fprintf(out, "\n");
  }
  if (work_ms.size() >= 10) {
    std::vector<float> s = work_ms;
    std::sort(s.begin(), s.end());
    const size_t n = s.size();
    std::fprintf(out, "pacing: host time per guest frame (pads read -> vblank) p50 %.2f p90 %.2f p99 %.2f max %.1f ms\n",
                 s[n / 2], s[9 * n / 10], s[99 * n / 100], s.back());
  }
  std::fprintf(out, "textures: %u decoded in %.1f ms, uploads recorded in %.1f ms, %llu dropped because the guest "
               "rewrote them\n",
               cache.created, static_cast<double>(cache.decode_ns) * 1e-6, static_cast<double>(cache.upload_ns) * 1e-6,
               static_cast<ull>(textures_invalidated));
  if (have_picture) std::fprintf(out, "window: last shown %s\n", shown.describe().c_str());
}

// ---- the runner's wiring ------------------------------------------------------------

void configure_live(Live& live, const Options& options) {
  live.writeback = options.framebuffer_writeback;
  // Automatic mode starts out as on, and start() turns it off again if the display is too slow. An
  // explicit request clears the automatic flag, so the refresh rate is then not asked about.
  live.interpolate = options.interpolate || options.interpolate_auto;
  live.interpolate_auto = options.interpolate_auto && !options.interpolate;
  live.sync_display = options.sync_display;
  live.throttled = !options.unthrottled;
  sync_ms_from_env(std::getenv("VELT_SYNC_MARGIN_MS"), live.sync_margin);
  sync_ms_from_env(std::getenv("VELT_SYNC_PAD_MS"), live.sync_pad);
  // This decides how frames reach the window: with readback on, present() takes the path through
  // host memory for each of them.
  live.offscreen.readback_each_render =
      options.framebuffer_writeback || env_on("VELT_NO_DIRECT_PRESENT");
  live.show_fps = options.fps;
  live.shot_presented = options.screenshot_presented;
  live.window.keep_presented = options.screenshot_presented;
  live.window.present_mode = options.present_mode;
  live.window.present_api = options.present_path;
  live.screenshot_frames = options.screenshot_at;
  live.capture_frame = options.capture_at;
}

std::function<void(const std::vector<uint32_t>&)> make_live_render_hook(
    std::function<void(const std::vector<uint32_t>&)> previous, std::unique_ptr<Live>* live) {
  // The hook keeps the address of the owning pointer and follows it on each call, so that pointer
  // must outlive the hook. The previous hook runs first and is left out of the measured time.
  return [previous = std::move(previous), live](const std::vector<uint32_t>& words) {
    if (previous) previous(words);
    const auto t0 = Clock::now();
    (*live)->render(words);
    ++g_renders;
    g_render_ns += static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - t0).count());
  };
}

namespace {

// The hook's diagnostics: the RAM dump of VELT_DUMP_RAM_AT and the pc trace of VELT_TRACE_PC.
void vblank_diagnostics(System& system) {
  // The statics make this cheap to call at each vblank: the variables are read once. Base 0 lets
  // the frame number be decimal or hexadecimal, so 60 and 0x3C mean the same.
  static const char* want_text = std::getenv("VELT_DUMP_RAM_AT");
  static const uint64_t want = want_text ? std::strtoull(want_text, nullptr, 0) : 0;
  static bool done = false;
  // The test is "at or after" because the frame counter need not land on the wanted number; done
  // keeps it to a single dump.
  if (want_text && !done && system.spg.frames >= want) {
    done = true;
    const char* name = std::getenv("VELT_DUMP_RAM_FILE");
    write_bytes(name ? name : "ram.bin", system.memory.main_ram.get(), 8388608);  // skipped when it cannot be made
  }
  static const bool trace_pc = env_set("VELT_TRACE_PC");
  static FILE* pc_trace = trace_pc ? std::fopen("pc-trace.txt", "w") : nullptr;
  static uint64_t last_logged = 0;
  // Writes a line at most once in ten guest frames, the first at frame 10 or later. The flush
  // keeps the trace complete up to its last line if the run ends abruptly.
  if (pc_trace && system.spg.frames >= last_logged + 10) {
    std::fprintf(pc_trace, "%llu %08x %llu\n", static_cast<unsigned long long>(system.spg.frames), system.ctx.pc,
                 static_cast<unsigned long long>(g_renders));
    std::fflush(pc_trace);
    last_logged = system.spg.frames;
  }
}

// These are totals since the start, not one frame's share.
RenderTotals render_totals(const Live& live) {
  RenderTotals totals;
  totals.decoded = live.renderer.texture_cache.created;
  totals.pipelines = live.renderer.pipeline_count;
  totals.render_ns = g_render_ns;
  totals.decode_ns = live.renderer.texture_cache.decode_ns;
  return totals;
}

// The input step: poll, pads into the controllers, ports B-D after the pads.
void input_step(Live& live, const LiveWiring& w) {
  // Tells the next present() that the events of this frame have been read, so they are not polled
  // a second time.
  live.polled = true;
  live.window_open = live.window.poll();
  // The throw leaves the guest's run from inside the hook, as the hook itself has no return value
  // to say stop.
  if (!live.window_open) throw StopRun{kClosed};
  MaplePorts& ports = *w.ports;
  maple::Controller* pad_a = ports.pads[0];
  // Scripted presses share port A with the real pad. While a script is present and holds a button,
  // the word differs from 0xFFFF and the real pad is not written over it; once everything is
  // released the real pad is used again.
  if (pad_a && !(w.presses && !w.presses->empty() && pad_a->buttons != 0xFFFF)) write_pad(live.window, 0, *pad_a);
  for (uint32_t p = 1; p < 4; ++p) {
    const PortChange change =
        hotplug_change(p, live.window.gamepads.size(), ports.pads[p] != nullptr, w.card_ports[p]);
    const char letter = static_cast<char>('A' + p);
    if (change == PortChange::connect) {
      auto pad = std::make_unique<maple::Controller>();
      // The bus takes ownership of the controller, and ports keeps a plain pointer for writing to
      // it. That is why removal clears the pointer before it detaches the controller.
      ports.pads[p] = pad.get();
      w.bus->attach(p, std::move(pad));
      w.bus->attach_expansion(p, 1, make_vibration_pack(p, *w.rumble));
      std::printf("maple: controller %s on port %c\n", "connected", letter);
    } else if (change == PortChange::remove) {
      ports.pads[p] = nullptr;
      w.bus->attach(p, nullptr);
      w.bus->attach_expansion(p, 1, nullptr);
      std::printf("maple: controller %s on port %c\n", "removed", letter);
    }
    if (ports.pads[p]) write_pad(live.window, p, *ports.pads[p]);
  }
  // The starting point for two measurements at the next vblank: the host time the guest frame
  // took, and the age of the input when its picture is presented.
  live.pacing.pads_read = Clock::now();
}

bool any_extension_pauses() {
  for (Extension* extension : extensions())
    if (extension->guest_paused()) return true;
  return false;
}

}  // namespace

std::function<void()> make_live_vblank_hook(std::function<void()> previous, const LiveWiring& wiring) {
  // The deadline lives in the hook itself and carries over from one vblank to the next; the lambda
  // is mutable for that reason. When empty, it has no earlier deadline to build on.
  std::optional<LiveTime> next_due;
  return [previous = std::move(previous), wiring, next_due]() mutable {
    static const bool phase_off = [] {
      const char* value = std::getenv("VELT_PHASE_LOCK");
      return value && value[0] == '0';
    }();
    if (previous) previous();
    System& system = *wiring.system;
    Live& live = **wiring.live;
    vblank_diagnostics(system);

    // Measured before anything here waits, so the sample holds the work of the frame and not the
    // pacing. The phase lock later uses these samples to decide how early to wake.
    if (live.pacing.pads_read) add_sample(live.work_ms, static_cast<float>(ms_between(*live.pacing.pads_read, Clock::now())));
    const uint64_t cycles = system.ctx.cycles;
    double raw_period = 0;
    // The first call has no earlier count, and a counter that did not advance gives no period;
    // raw_period then stays 0. Otherwise 4,000,000 cycles between vblanks give 0.02 s.
    if (live.last_vblank_cycles != 0 && live.last_vblank_cycles < cycles) {
      raw_period = static_cast<double>(cycles - live.last_vblank_cycles) / 200000000.0;
      live.guest_period = smooth_period(live.guest_period, raw_period);
    }
    live.last_vblank_cycles = cycles;

    if (live.aim) {
      // The picture is to be handed over one margin before the moment aimed at. A late value of
      // -2.0 means 2 ms remain and are slept away; a positive one means the moment has passed, so
      // it is counted and presented at once.
      const LiveTime t = *live.aim - std::chrono::nanoseconds(live.sync_margin);
      const double late = ms_between(t, Clock::now());
      add_sample(live.late_ms, static_cast<float>(late));
      if (late > 0)
        ++live.late_presents;
      else
        precise_sleep_until(t);
    }
    if (live.pacing.pads_read)
      add_sample(live.pacing.input_age_ms, static_cast<float>(ms_between(*live.pacing.pads_read, Clock::now())));

    if (!live.present(system.spg.frames, cycles)) throw StopRun{kClosed};
    if (live.input_menu.is_open) {
      // The guest stands still because this hook does not return while the menu is open;
      // presenting goes on so the menu can be used. The deadline and the aim are dropped
      // afterwards, so the time spent here is not made up by running fast.
      while (live.input_menu.is_open) {
        if (!live.present(system.spg.frames, system.ctx.cycles)) throw StopRun{kClosed};
        sleep_ms(8);
      }
      next_due.reset();
      live.aim.reset();
    }
    if (any_extension_pauses()) {
      std::printf("paused by an extension at frame %llu\n", static_cast<unsigned long long>(system.spg.frames));
      while (any_extension_pauses()) {
        for (Extension* extension : extensions()) extension->on_paused_tick();
        if (!live.last_words.empty()) {
          // A copy, because render() assigns its argument to last_words and goes on reading the
          // argument after that.
          const std::vector<uint32_t> words = live.last_words;
          live.render(words);
        }
        if (!live.present(system.spg.frames, system.ctx.cycles)) throw StopRun{kClosed};
        sleep_ms(16);
      }
      std::printf("resumed\n");
      next_due.reset();
      live.aim.reset();
    }

    // Read through a pointer at each vblank, so the setting can change during a run. Input must
    // still be read on this path; only the pacing below is skipped.
    if (*wiring.unthrottled) {
      input_step(live, wiring);
      return;
    }

    const auto count_sleep = [&live](LiveTime until) {
      pacing_sleep_until(until);
      // How far past the wanted moment the sleep ended, kept as a sum and a maximum for the pacing
      // report.
      const double over = ms_between(until, Clock::now());
      ++live.pacing.sleeps;
      live.pacing.overshoot_sum_ms += over;
      live.pacing.overshoot_max_ms = std::max(live.pacing.overshoot_max_ms, over);
    };

    // Starts from the guest's own rate each time, so if the display's grid is lost or no longer
    // fits, the next frame falls back without any further step.
    live.clock_factor = 1.0;
    bool locked = false;
    if (live.sync_display && !live.interpolate && live.guest_period > 0) {
      LiveTime phase;
      std::chrono::nanoseconds period{0};
      if (live.window.vblank_grid(phase, period) && period.count() > 0) {
        live.display_hz = 1e9 / static_cast<double>(period.count());
        double factor = 1.0;
        if (display_clock_factor(live.display_hz, 1.0 / live.guest_period, factor)) {
          live.clock_factor = factor;
          // Phase lock needs the DXGI presenter at queue depth 1 (never on this
          // platform, where the window always presents through Vulkan).
          const bool dxgi_depth_one = live.window.dxgi && live.window.dxgi->queue_depth() == 1;
          if (dxgi_depth_one && !phase_off) {
            const LiveTime now = Clock::now();
            const PhaseAim aim =
                phase_lock_aim(live.aim, now, phase, period.count(), live.work_ms, live.sync_margin, live.sync_pad);
            live.aim = aim.aim;
            if (aim.re_aimed) ++live.re_aimed;
            if (aim.wake > now) {
              precise_sleep_until(aim.wake);
              const double over = ms_between(aim.wake, Clock::now());
              ++live.pacing.sleeps;
              live.pacing.overshoot_sum_ms += over;
              live.pacing.overshoot_max_ms = std::max(live.pacing.overshoot_max_ms, over);
            }
            // The ordinary deadline is kept current while locked. If the lock is lost, pacing goes
            // on from this frame and not from a moment long past.
            next_due = now;
            ++live.phase_locked;
            locked = true;
          }
        }
      }
      // Locked or not, the frame counts at the rate its clock ran at.
      if (live.clock_factor == 1.0)
        ++live.at_guest_rate;
      else
        ++live.at_display_rate;
    }
    if (!locked) {
      // Without a lock there is no moment to present at, and an old aim would make the next vblank
      // wait for the wrong one.
      live.aim.reset();
      const LiveTime now = Clock::now();
      next_due = next_due_time(next_due, now, raw_period, live.clock_factor);
      if (*next_due > now) count_sleep(*next_due);
    }

    // Input is read after the sleep, just before the guest goes on, so the game sees pads as fresh
    // as pacing allows.
    input_step(live, wiring);
    note_frame_end(live.pacing, Clock::now(), system.spg.frames, render_totals(live));
  };
}

// The callbacks keep the three pointers they are given, so the holder, the volume and the clipping
// flag must outlive their use.
void fill_live_host_controls(std::unique_ptr<Live>* holder, int* volume, bool* soft_clip) {
  HostControls& c = host_controls();
  c.quit = [holder] { (*holder)->window.open = false; };
  c.open_menu = [holder] {
    Live& live = **holder;
    // Repeats the opening steps of menu_keys(). An open menu is left alone, since opening it again
    // would replace its bindings with the window's and forget that edits are waiting to be saved.
    if (live.input_menu.is_open) return;
    live.input_menu.open(live.window.bindings);
    live.bindings_changed = false;
    live.wait_quit_release = false;
    live.window.esc_quits = false;
  };
  c.set_rumble = [holder](float strength) { (*holder)->window.rumble_scale = rumble_strength(strength); };
  c.set_fullscreen = [holder](bool on) { (*holder)->window.set_fullscreen(on); };
  c.is_fullscreen = [holder] { return (*holder)->window.fullscreen; };
  c.set_volume = [volume](float v) { *volume = volume_percent(v); };
  c.set_soft_clip = [soft_clip](bool on) { *soft_clip = on; };
  c.display_aspect = [holder] {
    const VkExtent2D e = (*holder)->window.extent;
    // A window with no height, as when minimised, reports 0 instead of dividing by zero.
    return e.height == 0 ? 0.0f : static_cast<float>(e.width) / static_cast<float>(e.height);
  };
  c.set_render_aspect = [holder](float a) {
    // Not finite or not above 0: no request; otherwise within what the device can draw.
    Live& live = **holder;
    // A scale that has been asked for but not yet applied counts here, as both requests are taken
    // up together by the next rebuild_target().
    const float usable = usable_render_aspect(a, live.wanted_scale ? live.wanted_scale : live.scale,
                                              live.window.context.max_image_dimension);
    if (usable > 0) live.wanted_aspect = usable;
  };
  c.set_scale = [holder](unsigned s) { (*holder)->wanted_scale = scale_request(s); };
  c.bindings_path = [holder] { return (*holder)->bindings_path; };
  c.reload_bindings = [holder] { (*holder)->load_bindings(); };
}

// Applies the options that need a Live object. It returns false in one case, a bindings file named
// by the player that cannot be read; a texture pack or dump folder that fails is reported and the
// run goes on without it.
bool set_up_live(Live& live, std::unique_ptr<Live>* holder, Options& options, PadRumble& rumble) {
  render::TextureReplacer& replacer = live.renderer.texture_cache.replacer;
  if (!options.texture_pack.empty()) {
    std::string error;
    const auto t0 = Clock::now();
    if (replacer.open_pack(options.texture_pack, &error))
      std::printf("texture pack: %s, %zu textures (indexed in %.1f ms)\n", options.texture_pack.c_str(),
                  replacer.pack.size(), ms_between(t0, Clock::now()));
    else
      std::fprintf(stderr, "texture pack: %s\n", error.c_str());
  }
  if (!options.dump_textures.empty()) {
    std::string error;
    if (replacer.set_dump_dir(options.dump_textures, &error))
      std::printf("texture dump: writing new textures to %s\n", options.dump_textures.c_str());
    else
      std::fprintf(stderr, "texture dump: %s\n", error.c_str());
  }
  live.bindings_path = options.bindings_given ? options.bindings : render::vk::default_bindings_path();
  // The per-user file that cannot be read runs as a missing one; one the player
  // named ends the start.
  if (!live.load_bindings() && options.bindings_given) return false;
  live.window.rumble_scale = static_cast<float>(options.rumble) / 100.0f;
  for (Extension* extension : extensions())
    if (extension->wants_overlay()) live.overlay_extensions.push_back(extension);
  // Once an extension brings an overlay, Escape and the pad's menu button are its to use, so the
  // window's own handling of both is switched off and events pass through filter_event() first.
  if (!live.overlay_extensions.empty()) {
    live.window.esc_quits = false;
    live.window.pad_menu_button = false;
    live.window.event_filter = [holder](const sdl::Event* event) { return (*holder)->filter_event(event); };
  }
  fill_live_host_controls(holder, &options.volume, &options.soft_clip);
  render::set_ui_language(render::system_ui_language());
  live.input_menu.set_settings(settings_rows());
  if (options.rumble != 100) std::printf("rumble: %d%%\n", options.rumble);
  rumble = [holder](unsigned port, float strength, unsigned ms) { (*holder)->window.rumble(port, strength, ms); };
  if (live.overlay_extensions.empty())
    std::printf("F1 (or a pad's select button) opens the controller bindings\n");
  else
    std::printf("Escape or a pad's select button opens the menu (an overlay may take F1: tandril's HUD editor)\n");
  return true;
}

}  // namespace velt::host
