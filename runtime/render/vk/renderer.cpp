/*
 * Turns one Frame of guest polygons into recorded Vulkan commands. After create() has succeeded,
 * prepare() fetches a frame's textures into frame_textures and draw() reads them there, so the two
 * are called in that order with the same frame. draw() orders the polygons, finds a pipeline for
 * each, gathers them into batches and records those, with the modifier volumes stencilled in
 * between the opaque and the translucent ones. Pipelines are made on first need and kept until
 * destroy(). submitted() and forget() maintain the list of targets that prepare() waits on before
 * it records the next frame.
 */
#include "runtime/render/vk/renderer.h"

#include "runtime/core/helpers.h"
#include "runtime/render/vk/offscreen.h"
#include "runtime/render/vk/shaders/shaders.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#if defined(__GLIBC__)
#include <malloc.h>
#endif

namespace velt::render::vk {

namespace {

constexpr uint32_t kPcwOffset = 1u << 2;
constexpr uint32_t kPcwTextured = 1u << 3;
constexpr uint32_t kPcwModVol = 1u << 7;
// Beside the mode word's bits in a per-mode pipeline: the polygon's vertices share one
// 1/w, and its depth comes from the vertex shader.
constexpr int32_t kFlatDepth = 1 << 11;


// Vertex colours: blue in bits 0-7 up to alpha in 24-31, written out as red, green, blue, alpha.
// 0x80FF0000 gives {1, 0, 0, 0.502}.
void unpack_argb(uint32_t c, float out[4]) {
  out[0] = static_cast<float>((c >> 16) & 0xFF) / 255.0f;
  out[1] = static_cast<float>((c >> 8) & 0xFF) / 255.0f;
  out[2] = static_cast<float>(c & 0xFF) / 255.0f;
  out[3] = static_cast<float>((c >> 24) & 0xFF) / 255.0f;
}

// FogSettings colours: red in bits 0-7 up to alpha in 24-31.
void unpack_rgba(uint32_t c, float out[4]) {
  for (int i = 0; i < 4; ++i) out[i] = static_cast<float>((c >> (8 * i)) & 0xFF) / 255.0f;
}

VkCullModeFlags cull_mode(uint32_t cull) {
  if (cull == 2) return VK_CULL_MODE_FRONT_BIT;
  if (cull == 3) return VK_CULL_MODE_BACK_BIT;
  return VK_CULL_MODE_NONE;
}

// Indexed by the three-bit blend fields of a PipelineKey, so the order of the entries is fixed.
// The two tables differ in entries 2 and 3: the source factor reads the destination colour there,
// the destination factor the source colour.
constexpr VkBlendFactor kSrcBlend[8] = {
    VK_BLEND_FACTOR_ZERO,      VK_BLEND_FACTOR_ONE,
    VK_BLEND_FACTOR_DST_COLOR, VK_BLEND_FACTOR_ONE_MINUS_DST_COLOR,
    VK_BLEND_FACTOR_SRC_ALPHA, VK_BLEND_FACTOR_ONE_MINUS_SRC_ALPHA,
    VK_BLEND_FACTOR_DST_ALPHA, VK_BLEND_FACTOR_ONE_MINUS_DST_ALPHA};
constexpr VkBlendFactor kDstBlend[8] = {
    VK_BLEND_FACTOR_ZERO,      VK_BLEND_FACTOR_ONE,
    VK_BLEND_FACTOR_SRC_COLOR, VK_BLEND_FACTOR_ONE_MINUS_SRC_COLOR,
    VK_BLEND_FACTOR_SRC_ALPHA, VK_BLEND_FACTOR_ONE_MINUS_SRC_ALPHA,
    VK_BLEND_FACTOR_DST_ALPHA, VK_BLEND_FACTOR_ONE_MINUS_DST_ALPHA};

bool same_rect(const VkRect2D& a, const VkRect2D& b) {
  return a.offset.x == b.offset.x && a.offset.y == b.offset.y && a.extent.width == b.extent.width &&
         a.extent.height == b.extent.height;
}

// The sum is made in 64 bits so that a large `first` cannot wrap round and pass. draw() indexes
// the vertices without a further check, so draw_order() drops the polygons that fail here.
bool range_inside(const Frame& frame, const Polygon& p) {
  return static_cast<uint64_t>(p.first) + p.count <= frame.vertices.size();
}


}  // namespace

// ---------------------------------------------------------------------------------------
// Pure choices

Renderer::PipelineKey Renderer::PipelineKey::make(uint32_t depth_compare, bool depth_write,
                                                  uint32_t cull, uint32_t src_blend,
                                                  uint32_t dst_blend, bool blend, bool modvol) {
  // Bits 0-2 compare, 3 depth write, 4-5 cull, 6-8 source, 9-11 destination, 12 blend, 13 modifier
  // volume. Compare 6 with depth write, cull 2, source 1 and destination 0 gives 6 + 8 + 32 + 64 =
  // 0x6E. The 14 bits must stay within 16, because mode_pipeline() shifts the key up by 12 and the
  // volume failure ids start at 0x10000.
  uint32_t v = (depth_compare & 7) | (depth_write ? 1u << 3 : 0) | (cull & 3) << 4 |
               (src_blend & 7) << 6 | (dst_blend & 7) << 9 | (blend ? 1u << 12 : 0) |
               (modvol ? 1u << 13 : 0);
  return {static_cast<uint16_t>(v)};
}

// `tcw` fills the upper half; bits 0-5 of `tsp` stay in place and bits 8-18 move to 7-17. Bits 6-7
// and those from 19 up are left out, since draw() turns them into mode and blend state: polygons
// that differ only there share one texture.
uint64_t texture_key(uint32_t tcw, uint32_t tsp) {
  return static_cast<uint64_t>(tcw) << 32 | (tsp & 0x3Fu) | static_cast<uint64_t>((tsp >> 8) & 0x7FF) << 7;
}

// The top three bits of `isp` are the depth compare, bits 27-28 the culling, and a set bit 26
// turns depth writes off. For an opaque polygon, isp 0xD0000000 means compare 6, cull 2, depth
// written. Punch-through polygons ignore the compare and write bits; translucent ones never write
// depth and never carry the modifier volume bit.
Renderer::PipelineKey polygon_key(uint32_t list, const Polygon& p, bool autosort,
                                  bool modvols_supported) {
  const uint32_t isp_compare = p.isp >> 29;
  const uint32_t cull = (p.isp >> 27) & 3;
  const uint32_t src = p.tsp >> 29;
  const uint32_t dst = (p.tsp >> 26) & 7;
  const bool modvol = modvols_supported && (p.pcw & kPcwModVol);
  if (list == kListPunchThrough) {
    return Renderer::PipelineKey::make(6, true, cull, src, dst, false, modvol);
  }
  if (list == kListTranslucent) {
    // 6 is VK_COMPARE_OP_GREATER_OR_EQUAL: with autosort the polygon's own compare is set aside,
    // as the drawing order comes from draw_order().
    return Renderer::PipelineKey::make(autosort ? 6 : isp_compare, false, cull, src, dst, true,
                                       false);
  }
  return Renderer::PipelineKey::make(isp_compare, !((p.isp >> 26) & 1), cull, src, dst, false,
                                     modvol);
}

// Scales the polygon's clip rectangle (left, top, right, bottom in guest pixels) to the target.
// Mode 2 keeps what is inside and becomes a scissor; mode 3 drops what is inside, which a scissor
// cannot express, so it goes to the shader as a rectangle. Other modes leave the whole target.
// With a 640 wide guest area at 0 and a 1280 wide target, the columns 32 to 96 become offset 64
// and width 128.
TileClip tile_clip(const Polygon& p, const FrameGeometry& g, VkExtent2D extent,
                   bool tile_clip_off) {
  TileClip out;
  out.scissor = {{0, 0}, extent};
  if (tile_clip_off || (p.clip_mode != 2 && p.clip_mode != 3)) return out;
  const float ew = static_cast<float>(extent.width);
  const float eh = static_cast<float>(extent.height);
  const float sx = ew / g.width;
  const float sy = eh / g.height;
  const float x0 = std::max(0.0f, (static_cast<float>(p.clip[0]) - g.x) * sx);
  const float y0 = std::max(0.0f, (static_cast<float>(p.clip[1]) - g.y) * sy);
  // The right edge is held to the target before the left one is taken away; edges in reverse order
  // give a width of 0 instead of a negative one.
  const float w = std::max(0.0f, std::min((static_cast<float>(p.clip[2]) - g.x) * sx, ew) - x0);
  const float h = std::max(0.0f, std::min((static_cast<float>(p.clip[3]) - g.y) * sy, eh) - y0);
  // A NaN or huge geometry must not reach the integer conversions.
  auto trunc_u = [](float v, float limit) -> uint32_t {
    // Written as a negation so that NaN, which fails every comparison, takes this branch too.
    if (!(v > 0.0f)) return 0;
    if (v >= limit) return static_cast<uint32_t>(limit);
    return static_cast<uint32_t>(v);
  };
  const uint32_t ix = trunc_u(x0, ew), iy = trunc_u(y0, eh);
  const uint32_t iw = trunc_u(w, ew), ih = trunc_u(h, eh);
  if (p.clip_mode == 2) {
    out.scissor.offset = {static_cast<int32_t>(ix), static_cast<int32_t>(iy)};
    // Keep offset + extent inside the target (the offset can sit at the far edge).
    out.scissor.extent = {std::min(iw, extent.width - std::min(ix, extent.width)),
                          std::min(ih, extent.height - std::min(iy, extent.height))};
  } else {
    out.kill = true;
    // The shader gets two corners, where the scissor has an offset and a size; the scissor itself
    // stays at the whole target.
    out.clip[0] = static_cast<float>(ix);
    out.clip[1] = static_cast<float>(iy);
    out.clip[2] = static_cast<float>(ix + iw);
    out.clip[3] = static_cast<float>(iy + ih);
  }
  return out;
}

// Opaque and then punch-through polygons keep the order of their lists; the translucent ones
// follow, sorted by their smallest z, so the farthest comes first. The sort is stable, so equal
// depths keep the list's order. The items point into `frame`, which must outlive them.
std::vector<DrawItem> draw_order(const Frame& frame) {
  std::vector<DrawItem> items;
  std::vector<DrawItem> translucent;
  auto add = [&](uint32_t list, std::vector<DrawItem>& to) {
    for (const Polygon& p : frame.lists[list]) {
      if (!range_inside(frame, p)) continue;
      float key = 1e30f;
      bool any = false;
      for (uint32_t i = 0; i < p.count; ++i) {
        const float z = frame.vertices[p.first + i].z;
        // A NaN key would break the strict ordering that std::stable_sort needs. Depths 0.5, NaN
        // and 0.25 give the key 0.25; a polygon without a usable depth keeps 1e30 and goes behind
        // the ordinary ones in the order.
        if (std::isnan(z)) continue;
        key = any ? std::min(key, z) : z;
        any = true;
      }
      to.push_back({&p, list, key});
    }
  };
  add(kListOpaque, items);
  add(kListPunchThrough, items);
  add(kListTranslucent, translucent);
  std::stable_sort(translucent.begin(), translucent.end(),
                   [](const DrawItem& a, const DrawItem& b) { return a.depth_key < b.depth_key; });
  items.insert(items.end(), translucent.begin(), translucent.end());
  return items;
}

// ---------------------------------------------------------------------------------------
// Life

Renderer::~Renderer() { destroy(); }

VkShaderModule Renderer::make_module(const uint32_t* words, size_t count) {
  // `count` is in 32-bit words, the size passed on in bytes.
  return create_shader_module(context->device, words, count * 4);
}

// Starts from a clean state, so it can be called again for another device or pass. When a later
// step fails, `context` stays set and the next destroy() releases what had already been made.
bool Renderer::create(Context& ctx, VkRenderPass pass) {
  destroy();
  context = &ctx;
  render_pass = pass;
  error.clear();
  if (!ctx.device) {
    error = "no Vulkan device";
    context = nullptr;
    return false;
  }
  geometry_vert = make_module(shaders::geometry_vert.words, shaders::geometry_vert.count);
  geometry_frag = make_module(shaders::geometry_frag.words, shaders::geometry_frag.count);
  geometry_flat_frag =
      make_module(shaders::geometry_flat_frag.words, shaders::geometry_flat_frag.count);
  modvol_vert = make_module(shaders::modvol_vert.words, shaders::modvol_vert.count);
  modvol_frag = make_module(shaders::modvol_frag.words, shaders::modvol_frag.count);
  // Modifier volumes are optional: without a stencil format or one of their shaders the flag is
  // false, and polygon_key() and draw_modifier_volumes() leave them out while the rest still
  // draws.
  modvols_supported = has_stencil(pick_depth_format(ctx.physical_device)) && modvol_vert &&
                      modvol_frag;
  VkPhysicalDeviceProperties properties{};
  vkGetPhysicalDeviceProperties(ctx.physical_device, &properties);
  // On a CPU device draw() uses pipelines specialised for one mode each, so that the shader does
  // not decide the mode again at each pixel.
  specialize_modes = properties.deviceType == VK_PHYSICAL_DEVICE_TYPE_CPU;
#if defined(__GLIBC__)
  // A CPU device bins each frame into tens of megabytes of heap that it frees again at
  // the end of the frame; by default the allocator hands that memory back to the system
  // and every frame pays for faulting it in anew. Keep it (this process only).
  if (specialize_modes) {
    // Blocks below 32 MiB then come from the heap instead of a mapping of their own, and up to 128
    // MiB of free memory at its top is kept.
    mallopt(M_MMAP_THRESHOLD, 32 << 20);
    mallopt(M_TRIM_THRESHOLD, 128 << 20);
  }
#endif
  // A missing flat fragment shader is no error: make_geometry_pipeline() then returns null for
  // flat polygons and draw() uses the key's general pipeline.
  if (!geometry_vert || !geometry_frag) {
    error = "failed to create the geometry shader modules";
    return false;
  }

  // Made before the texture cache and the pipeline layout, as both are built with it.
  if (!create_sampler_set_layout(ctx.device, &set_layout)) {
    error = "vkCreateDescriptorSetLayout failed";
    return false;
  }

  if (!texture_cache.create(ctx, set_layout)) {
    error = texture_cache.error;
    return false;
  }

  VkPushConstantRange range{};
  // One range serves both stages, so each vkCmdPushConstants with this layout has to name both of
  // them.
  range.stageFlags = VK_SHADER_STAGE_VERTEX_BIT | VK_SHADER_STAGE_FRAGMENT_BIT;
  range.offset = 0;
  range.size = sizeof(PushBlock);
  VkPipelineLayoutCreateInfo layout_info{};
  layout_info.sType = VK_STRUCTURE_TYPE_PIPELINE_LAYOUT_CREATE_INFO;
  layout_info.setLayoutCount = 1;
  layout_info.pSetLayouts = &set_layout;
  layout_info.pushConstantRangeCount = 1;
  layout_info.pPushConstantRanges = &range;
  if (vkCreatePipelineLayout(ctx.device, &layout_info, nullptr, &pipeline_layout) != VK_SUCCESS) {
    pipeline_layout = VK_NULL_HANDLE;
    error = "vkCreatePipelineLayout failed";
    return false;
  }
  return true;
}

// The sets found for the old memory are dropped with it. Until the next prepare(), textured
// polygons are drawn untextured with the fallback set, if there is one.
void Renderer::set_memory(const uint8_t* vram, uint64_t size, const uint32_t* palette,
                          PaletteFormat format) {
  texture_cache.set_memory(vram, size, palette, format);
  frame_textures.clear();
}

void Renderer::destroy() {
  // The targets are told first, so that none keeps a pointer to this renderer. renderer_gone()
  // must not call forget(), which would change the list under this loop.
  for (Offscreen* t : targets_) t->renderer_gone(this);
  targets_.clear();
  latest_ = nullptr;
  // Makes a second call harmless: the first one ends by clearing `context`.
  if (!context || !context->device) {
    context = nullptr;
    return;
  }
  VkDevice device = context->device;
  // Submitted frames may still use the objects below, so the device must be idle before any of
  // them goes.
  context->wait_idle();
  // The cache is saved while its handle still exists.
  save_pipeline_cache();
  if (pipeline_cache) vkDestroyPipelineCache(device, pipeline_cache, nullptr);
  pipeline_cache = VK_NULL_HANDLE;
  for (auto& [key, p] : pipelines) vkDestroyPipeline(device, p, nullptr);
  pipelines.clear();
  for (auto& [key, p] : modvol_pipelines) vkDestroyPipeline(device, p, nullptr);
  modvol_pipelines.clear();
  for (auto& [id, p] : mode_pipelines_) {
    // Null entries stand for modes whose pipeline could not be made.
    if (p) vkDestroyPipeline(device, p, nullptr);
  }
  mode_pipelines_.clear();
  for (auto& b : modvol_buffers) b.destroy();
  if (modvol_vert) vkDestroyShaderModule(device, modvol_vert, nullptr);
  if (modvol_frag) vkDestroyShaderModule(device, modvol_frag, nullptr);
  modvol_vert = modvol_frag = VK_NULL_HANDLE;
  texture_cache.destroy();
  if (set_layout) vkDestroyDescriptorSetLayout(device, set_layout, nullptr);
  set_layout = VK_NULL_HANDLE;
  for (auto& b : vertex_buffers) b.destroy();
  for (auto& b : index_buffers) b.destroy();
  if (pipeline_layout) vkDestroyPipelineLayout(device, pipeline_layout, nullptr);
  pipeline_layout = VK_NULL_HANDLE;
  if (geometry_vert) vkDestroyShaderModule(device, geometry_vert, nullptr);
  if (geometry_frag) vkDestroyShaderModule(device, geometry_frag, nullptr);
  if (geometry_flat_frag) vkDestroyShaderModule(device, geometry_flat_frag, nullptr);
  geometry_vert = geometry_frag = geometry_flat_frag = VK_NULL_HANDLE;
  frame_textures.clear();
  fallback_set = VK_NULL_HANDLE;
  // reported_pipelines_ is not cleared, so a failure already printed stays quiet after a new
  // create().
  failed_pipelines_.clear();
  pipeline_count = 0;
  context = nullptr;
}

// Lists the target once, however often it submits, and marks it as the newest, the one prepare()
// does not wait for.
void Renderer::submitted(Offscreen* target) {
  if (!target) return;
  if (std::find(targets_.begin(), targets_.end(), target) == targets_.end()) {
    targets_.push_back(target);
  }
  latest_ = target;
}

// A target has to be forgotten before it is destroyed, since prepare() and destroy() call into the
// listed ones. With the newest gone, prepare() waits for all but the target it is given.
void Renderer::forget(Offscreen* target) {
  targets_.erase(std::remove(targets_.begin(), targets_.end(), target), targets_.end());
  if (latest_ == target) latest_ = nullptr;
}

// ---------------------------------------------------------------------------------------
// Pipelines

bool Renderer::pipeline_failed_this_frame(uint32_t id) {
  // A failure counts for the frame in which it was noted. draw() raises frame_number_, so the next
  // frame tries again, while the many polygons of one frame cost a single attempt.
  auto it = failed_pipelines_.find(id);
  return it != failed_pipelines_.end() && it->second == frame_number_;
}

void Renderer::note_pipeline_failure(uint32_t id, const char* what) {
  failed_pipelines_[id] = frame_number_;
  // insert() reports whether the id is new, which limits the message to one for each id.
  if (reported_pipelines_.insert(id).second) {
    std::fprintf(stderr, "renderer: vkCreateGraphicsPipelines failed (%s 0x%04x)\n", what,
                 id & 0xFFFF);
  }
}

// Returns the kept pipeline or makes it. Null tells draw() to leave the polygon out; it is not
// stored, so a later frame can still succeed.
VkPipeline Renderer::pipeline_for(const PipelineKey& key) {
  auto found = pipelines.find(key);
  if (found != pipelines.end()) return found->second;
  if (!context || !context->device || !pipeline_layout) return VK_NULL_HANDLE;
  if (pipeline_failed_this_frame(key.value)) return VK_NULL_HANDLE;
  VkPipeline pipeline = VK_NULL_HANDLE;
  // The fail_pipeline hook is asked first, so a forced failure creates no pipeline that would have
  // to be destroyed.
  if ((fail_pipeline && fail_pipeline(key.value)) ||
      !(pipeline = make_geometry_pipeline(key, nullptr))) {
    error = "vkCreateGraphicsPipelines failed";
    note_pipeline_failure(key.value, "pipeline key");
    return VK_NULL_HANDLE;
  }
  pipelines.emplace(key, pipeline);
  pipeline_count = static_cast<uint32_t>(pipelines.size());
  return pipeline;
}

VkPipeline Renderer::mode_pipeline(const PipelineKey& key, int32_t mode) {
  // The key sits above the 12 mode bits: key 0x6E with mode 0x801 gives 0x6E801. kFlatDepth is the
  // highest of the 12, so the mode word's own bits must stay below bit 11 or two modes would share
  // a pipeline.
  const uint32_t id = static_cast<uint32_t>(key.value) << 12 | (static_cast<uint32_t>(mode) & 0xFFF);
  auto found = mode_pipelines_.find(id);
  if (found != mode_pipelines_.end()) return found->second;
  // A failure is kept as null: the polygons of that mode use the key's own pipeline.
  const VkPipeline pipeline = make_geometry_pipeline(key, &mode);
  mode_pipelines_.emplace(id, pipeline);
  return pipeline;
}

// With a null `mode` the fragment shader keeps its default constant and follows the pushed mode.
// Otherwise the mode is fixed as specialization constant 0, and its kFlatDepth bit selects the
// flat shader.
VkPipeline Renderer::make_geometry_pipeline(const PipelineKey& key, const int32_t* mode) {
  VkPipelineShaderStageCreateInfo stages[2];
  PipelineParts::stages(geometry_vert, mode && (*mode & kFlatDepth) ? geometry_flat_frag : geometry_frag, stages);
  if (!stages[1].module) return VK_NULL_HANDLE;
  const VkSpecializationMapEntry mode_entry{0, 0, sizeof(int32_t)};
  VkSpecializationInfo specialization{1, &mode_entry, sizeof(int32_t), mode};
  if (mode) stages[1].pSpecializationInfo = &specialization;

  VkVertexInputBindingDescription binding{0, sizeof(GeometryVertex), VK_VERTEX_INPUT_RATE_VERTEX};
  // The offsets follow GeometryVertex: position at 0, texture coordinates at 12, base colour at
  // 20, offset colour at 36, fog at 52. A change to that struct has to be made here as well.
  VkVertexInputAttributeDescription attrs[5] = {
      {0, 0, VK_FORMAT_R32G32B32_SFLOAT, 0},
      {1, 0, VK_FORMAT_R32G32_SFLOAT, 12},
      {2, 0, VK_FORMAT_R32G32B32A32_SFLOAT, 20},
      {3, 0, VK_FORMAT_R32G32B32A32_SFLOAT, 36},
      {4, 0, VK_FORMAT_R32_SFLOAT, 52},
  };
  VkPipelineVertexInputStateCreateInfo input{};
  input.sType = VK_STRUCTURE_TYPE_PIPELINE_VERTEX_INPUT_STATE_CREATE_INFO;
  input.vertexBindingDescriptionCount = 1;
  input.pVertexBindingDescriptions = &binding;
  input.vertexAttributeDescriptionCount = 5;
  input.pVertexAttributeDescriptions = attrs;

  const VkPipelineRasterizationStateCreateInfo raster = PipelineParts::raster(cull_mode(key.cull()));

  VkPipelineDepthStencilStateCreateInfo depth{};
  depth.sType = VK_STRUCTURE_TYPE_PIPELINE_DEPTH_STENCIL_STATE_CREATE_INFO;
  depth.depthTestEnable = VK_TRUE;
  depth.depthWriteEnable = key.depth_write() ? VK_TRUE : VK_FALSE;
  // The cast holds because the guest's compare codes 0 to 7 have the order of VkCompareOp, from
  // never to always.
  depth.depthCompareOp = static_cast<VkCompareOp>(key.depth_compare());
  // Each opaque or punch-through pixel that passes the depth test records in stencil bit 0x80
  // whether modifier volumes affect it. Polygons without the flag write 0, which clears the mark
  // of a surface they cover. The write mask leaves the low two bits to the volumes.
  if (!key.blend() && modvols_supported) {
    VkStencilOpState s{};
    s.failOp = VK_STENCIL_OP_KEEP;
    s.depthFailOp = VK_STENCIL_OP_KEEP;
    s.passOp = VK_STENCIL_OP_REPLACE;
    s.compareOp = VK_COMPARE_OP_ALWAYS;
    s.compareMask = 0;
    s.writeMask = 0x80;
    s.reference = key.modvol() ? 0x80 : 0;
    depth.stencilTestEnable = VK_TRUE;
    depth.front = depth.back = s;
  }

  VkPipelineColorBlendAttachmentState attachment{};
  attachment.colorWriteMask = VK_COLOR_COMPONENT_R_BIT | VK_COLOR_COMPONENT_G_BIT |
                              VK_COLOR_COMPONENT_B_BIT | VK_COLOR_COMPONENT_A_BIT;
  if (key.blend()) {
    attachment.blendEnable = VK_TRUE;
    attachment.srcColorBlendFactor = attachment.srcAlphaBlendFactor = kSrcBlend[key.src_blend()];
    attachment.dstColorBlendFactor = attachment.dstAlphaBlendFactor = kDstBlend[key.dst_blend()];
    attachment.colorBlendOp = attachment.alphaBlendOp = VK_BLEND_OP_ADD;
  }
  return create_pipeline(context->device, pipeline_cache, stages, input, raster, depth, attachment, pipeline_layout,
                         render_pass);
}

// One pipeline for each step and culling mode, id = kind * 4 + cull. A failure returns null, and
// the caller then skips that step.
VkPipeline Renderer::modvol_pipeline(ModVol kind, uint32_t cull) {
  const uint32_t id = static_cast<uint32_t>(kind) << 2 | (cull & 3);
  auto found = modvol_pipelines.find(id);
  if (found != modvol_pipelines.end()) return found->second;
  if (!context || !context->device || !pipeline_layout || !modvol_vert || !modvol_frag) {
    return VK_NULL_HANDLE;
  }
  // Kept apart from the polygon keys (14 bits) in the failure records.
  const uint32_t failure_id = 0x10000 | id;
  if (pipeline_failed_this_frame(failure_id)) return VK_NULL_HANDLE;

  VkPipelineShaderStageCreateInfo stages[2];
  PipelineParts::stages(modvol_vert, modvol_frag, stages);

  // Bare positions of three floats, as draw_modifier_volumes() packs them.
  VkVertexInputBindingDescription binding{0, 12, VK_VERTEX_INPUT_RATE_VERTEX};
  VkVertexInputAttributeDescription attr{0, 0, VK_FORMAT_R32G32B32_SFLOAT, 0};
  VkPipelineVertexInputStateCreateInfo input{};
  input.sType = VK_STRUCTURE_TYPE_PIPELINE_VERTEX_INPUT_STATE_CREATE_INFO;
  input.vertexBindingDescriptionCount = 1;
  input.pVertexBindingDescriptions = &binding;
  input.vertexAttributeDescriptionCount = 1;
  input.pVertexAttributeDescriptions = &attr;

  const VkPipelineRasterizationStateCreateInfo raster = PipelineParts::raster(cull_mode(cull & 3));

  struct Row {
    bool depth_test;
    VkCompareOp compare;
    uint32_t reference, compare_mask, write_mask;
    VkStencilOp pass, fail, depth_fail;
  };
  // Indexed by the value of `kind`, so the rows follow the order of ModVol. Bit 2 gathers the
  // current volume, bit 1 the result so far. Row one flips bit 2 at each face, row two sets it.
  // Row three turns low bits of 1, 2 or 3 into 1 and leaves 0, which adds the volume. Row four
  // keeps 1 and clears 2 and 3, which takes the volume away. Row five passes where both 0x80 and
  // bit 1 are set, and clears the low bits everywhere.
  static constexpr Row kRows[5] = {
      {true, VK_COMPARE_OP_ALWAYS, 2, 0, 2, VK_STENCIL_OP_INVERT, VK_STENCIL_OP_KEEP,
       VK_STENCIL_OP_KEEP},
      {true, VK_COMPARE_OP_ALWAYS, 2, 2, 2, VK_STENCIL_OP_REPLACE, VK_STENCIL_OP_KEEP,
       VK_STENCIL_OP_KEEP},
      {false, VK_COMPARE_OP_LESS_OR_EQUAL, 1, 3, 3, VK_STENCIL_OP_REPLACE, VK_STENCIL_OP_ZERO,
       VK_STENCIL_OP_ZERO},
      {false, VK_COMPARE_OP_EQUAL, 1, 3, 3, VK_STENCIL_OP_KEEP, VK_STENCIL_OP_ZERO,
       VK_STENCIL_OP_ZERO},
      {false, VK_COMPARE_OP_EQUAL, 0x81, 0x81, 3, VK_STENCIL_OP_ZERO, VK_STENCIL_OP_ZERO,
       VK_STENCIL_OP_ZERO},
  };
  const Row& row = kRows[static_cast<uint32_t>(kind) % 5];
  VkPipelineDepthStencilStateCreateInfo depth{};
  depth.sType = VK_STRUCTURE_TYPE_PIPELINE_DEPTH_STENCIL_STATE_CREATE_INFO;
  depth.depthTestEnable = row.depth_test ? VK_TRUE : VK_FALSE;
  depth.depthWriteEnable = VK_FALSE;
  // A face counts where it is nearer than the stored depth. An odd number of such faces leaves the
  // flipped bit set, which means that the surface lies inside the volume.
  depth.depthCompareOp = VK_COMPARE_OP_GREATER;
  depth.stencilTestEnable = VK_TRUE;
  VkStencilOpState s{};
  s.failOp = row.fail;
  s.passOp = row.pass;
  s.depthFailOp = row.depth_fail;
  s.compareOp = row.compare;
  s.compareMask = row.compare_mask;
  s.writeMask = row.write_mask;
  s.reference = row.reference;
  depth.front = depth.back = s;

  VkPipelineColorBlendAttachmentState attachment{};
  // The other steps keep a colour write mask of 0 and change nothing but the stencil.
  if (kind == ModVol::Shade) {
    attachment.blendEnable = VK_TRUE;
    attachment.srcColorBlendFactor = attachment.srcAlphaBlendFactor = VK_BLEND_FACTOR_SRC_ALPHA;
    attachment.dstColorBlendFactor = attachment.dstAlphaBlendFactor =
        VK_BLEND_FACTOR_ONE_MINUS_SRC_ALPHA;
    attachment.colorBlendOp = attachment.alphaBlendOp = VK_BLEND_OP_ADD;
    attachment.colorWriteMask = VK_COLOR_COMPONENT_R_BIT | VK_COLOR_COMPONENT_G_BIT |
                                VK_COLOR_COMPONENT_B_BIT | VK_COLOR_COMPONENT_A_BIT;
  }
  VkPipeline pipeline = VK_NULL_HANDLE;
  if ((fail_pipeline && fail_pipeline(failure_id)) ||
      !(pipeline = create_pipeline(context->device, pipeline_cache, stages, input, raster, depth, attachment,
                                   pipeline_layout, render_pass))) {
    error = "vkCreateGraphicsPipelines failed (modifier volume)";
    note_pipeline_failure(failure_id, "modifier volume");
    return VK_NULL_HANDLE;
  }
  modvol_pipelines.emplace(id, pipeline);
  return pipeline;
}

// ---------------------------------------------------------------------------------------
// Frames

void Renderer::prepare(VkCommandBuffer cmd, const Frame& frame, Offscreen* target) {
  // A re-created target brings a new (compatible) render pass: pipelines made from now
  // on use it, never the destroyed one.
  if (target && target->render_pass) render_pass = target->render_pass;
  // Only the latest submission (and the one about to be recorded) may be in flight.
  for (Offscreen* t : std::vector<Offscreen*>(targets_)) {
    // The loop walks a copy, so targets_ may change during a wait.
    if (t != target && t != latest_) t->wait();
  }
  frame_textures.clear();
  // Fetched anew for each frame; draw() binds it for untextured polygons and for those whose
  // texture is missing.
  fallback_set = texture_cache.fallback(cmd);
  struct Wanted {
    uint32_t tcw, tsp;
    bool tiles;
  };
  std::unordered_map<uint64_t, Wanted> wanted;
  // Keeps the keys in the order in which they were first met, which the unordered map would lose.
  std::vector<uint64_t> order;
  for (uint32_t list = 0; list < kListTypes; ++list) {
    for (const Polygon& p : frame.lists[list]) {
      if (!(p.pcw & kPcwTextured)) continue;
      const uint64_t key = texture_key(p.tcw, p.tsp);
      auto [it, fresh] = wanted.try_emplace(key, Wanted{p.tcw, p.tsp, false});
      if (fresh) order.push_back(key);
      // The last polygon's words win. They agree in all the bits that make up the key, so the
      // texture is the same.
      it->second.tcw = p.tcw;
      it->second.tsp = p.tsp;
      // One polygon that tiles is enough to ask for a tiling texture, so the test stops at the
      // first.
      if (!it->second.tiles) it->second.tiles = polygon_tiles(frame, p);
    }
  }
  for (uint64_t key : order) {
    const Wanted& w = wanted[key];
    frame_textures[key] = texture_cache.get(cmd, w.tcw, w.tsp, w.tiles);
  }
}

// Runs in three passes: it assigns each polygon to a batch, lays out the indices, then records the
// draws. It must be called inside the render pass, with the viewport and a scissor of the whole
// target already set.
void Renderer::draw(VkCommandBuffer cmd, const Frame& frame, const FrameGeometry& geometry,
                    VkExtent2D extent) {
  // Counted even for an empty frame, since the failure records compare against it.
  ++frame_number_;
  draw_calls = 0;
  if (frame.vertices.empty() || !context || !pipeline_layout) return;

  // The table value for each vertex is worked out only when some polygon has fog mode 0 or 3.
  bool fog_values = false;
  for (const auto& list : frame.lists) {
    for (const Polygon& p : list) {
      const uint32_t fog = (p.tsp >> 22) & 3;
      if (fog == 0 || fog == 3) fog_values = true;
    }
  }
  // All vertices are converted in place order, so a polygon's `first` is also its index in the
  // vertex buffer.
  host_vertices.resize(frame.vertices.size());
  for (size_t i = 0; i < frame.vertices.size(); ++i) {
    const Vertex& v = frame.vertices[i];
    GeometryVertex& g = host_vertices[i];
    g.x = v.x;
    g.y = v.y;
    g.z = v.z;
    g.u = v.u;
    g.v = v.v;
    unpack_argb(v.base, g.base);
    unpack_argb(v.offset, g.offset);
    g.fog = fog_values ? fog_table_value(geometry.fog, v.z) : 0.0f;
  }

  // Guest position * scale + offset runs from -1 to 1 over the visible area: with width 640 at x
  // 0, the column 320 gives 320 * 0.003125 - 1 = 0. The block starts zeroed because its bytes are
  // hashed and compared below.
  PushBlock push{};
  push.scale[0] = 2.0f / geometry.width;
  push.scale[1] = 2.0f / geometry.height;
  push.offset[0] = -1.0f - 2.0f * geometry.x / geometry.width;
  push.offset[1] = -1.0f - 2.0f * geometry.y / geometry.height;
  push.alpha_ref = geometry.alpha_ref;
  unpack_rgba(geometry.fog.vertex_colour, push.fog_vert);
  unpack_rgba(geometry.fog.table_colour, push.fog_ram);
  const bool no_fog = env_set("VELT_NO_FOG");
  const bool no_tile_clip = env_set("VELT_NO_TILE_CLIP");
  const bool bump = env_set("VELT_BUMP");

  // First every polygon's state and place. A polygon joins the latest batch of the
  // same pipeline, texture, scissor and push block when no polygon of a later batch
  // comes near it on the screen (a coarse grid of the guest area remembers the latest
  // batch over each cell): every pixel then still sees its polygons in their order,
  // so the picture is the same as drawing them one by one. Never across the modifier
  // volumes. Each batch is one indexed draw; the indices list each strip's triangles
  // as the strip itself would (odd triangles with their last two vertices swapped).
  const std::vector<DrawItem> items = draw_order(frame);
  const VkRect2D full{{0, 0}, extent};
  batches_.clear();
  placed_.clear();
  state_batch_.clear();
  cell_batch_.assign(kGridCells * kGridCells, 0);
  size_t volumes_at = SIZE_MAX;  // the batch before which the modifier volumes go
  uint32_t first_joinable = 0;   // batches before it are behind the modifier volumes
  const float cells_x = static_cast<float>(kGridCells) / geometry.width;
  const float cells_y = static_cast<float>(kGridCells) / geometry.height;
  for (const DrawItem& item : items) {
    const Polygon& p = *item.polygon;
    const bool translucent = item.list == kListTranslucent;
    // Noted at the first translucent item even if that polygon is then skipped. Batches made
    // before this point can no longer be joined, or translucent polygons would be drawn ahead of
    // the volumes.
    if (translucent && volumes_at == SIZE_MAX) {
      volumes_at = batches_.size();
      first_joinable = static_cast<uint32_t>(batches_.size());
    }
    if (p.count < 3) continue;  // a strip of fewer than three vertices draws nothing
    const bool textured = p.pcw & kPcwTextured;
    int32_t bump_bit = 0;
    if (textured && ((p.tcw >> 27) & 7) == 4) {
      if (!bump) continue;
      bump_bit = mode_bits::kBump;
    }
    const PipelineKey key =
        polygon_key(item.list, p, geometry.translucent_autosort, modvols_supported);
    const VkPipeline pipeline = pipeline_for(key);
    if (!pipeline) continue;

    int32_t mode = 0;
    VkDescriptorSet set = VK_NULL_HANDLE;
    if (textured) {
      // Without a set the polygon is still drawn, but with no kTextured bit and with the fallback
      // set bound.
      auto it = frame_textures.find(texture_key(p.tcw, p.tsp));
      if (it != frame_textures.end() && it->second) {
        mode = static_cast<int32_t>((p.tsp >> 6) & 3) | mode_bits::kTextured |
               (((p.tsp >> 19) & 1) ? mode_bits::kIgnoreTexAlpha : 0) | bump_bit;
        set = it->second;
      }
      if ((p.pcw & kPcwOffset) && (p.pcw & kPcwTextured)) mode |= mode_bits::kOffset;
    }
    if (!set) set = fallback_set;
    // The shader always reads set 0: without a set the polygon cannot be drawn.
    if (!set) continue;
    if (item.list == kListPunchThrough) mode |= mode_bits::kAlphaTest;
    if ((p.tsp >> 20) & 1) mode |= mode_bits::kUseAlpha;

    const TileClip clip = tile_clip(p, geometry, extent, no_tile_clip);
    if (clip.kill) mode |= mode_bits::kKillInside;
    // Only a killing polygon's shader reads the rectangle; zero elsewhere so that it
    // does not keep the blocks of later polygons apart.
    std::memcpy(push.clip, clip.clip, sizeof push.clip);
    const int32_t fog = no_fog ? 2 : static_cast<int32_t>((p.tsp >> 22) & 3);
    mode |= fog << mode_bits::kFogShift;
    push.mode = mode;
    VkPipeline drawn_with = pipeline;
    if (specialize_modes) {
      // Flat means that all depths are finite and equal to the first; a single NaN or infinite one
      // rules it out.
      bool flat = true;
      const float z = frame.vertices[p.first].z;
      for (uint32_t i = 0; i < p.count && flat; ++i) {
        flat = std::isfinite(frame.vertices[p.first + i].z) && frame.vertices[p.first + i].z == z;
      }
      // A null result keeps the general pipeline and the pushed mode, so the picture does not
      // depend on specialisation.
      if (VkPipeline own = mode_pipeline(key, mode | (flat ? kFlatDepth : 0))) {
        drawn_with = own;
        push.mode = 0;  // its shader ignores the pushed mode
      }
    }

    // The cells the polygon may touch, one guest pixel around its vertices; a vertex
    // that is not finite touches them all.
    float x0 = INFINITY, y0 = INFINITY, x1 = -INFINITY, y1 = -INFINITY;
    for (uint32_t i = 0; i < p.count; ++i) {
      const Vertex& v = frame.vertices[p.first + i];
      x0 = std::min(x0, v.x), x1 = std::max(x1, v.x);
      y0 = std::min(y0, v.y), y1 = std::max(y1, v.y);
    }
    auto cell = [](float v) -> uint32_t {
      if (!(v > 0.0f)) return 0;  // NaN included
      return v >= static_cast<float>(kGridCells - 1) ? kGridCells - 1 : static_cast<uint32_t>(v);
    };
    // The whole grid is the answer when the bounds or the cell scale are infinite, as with a guest
    // area of zero width. That can cost a merge, but never the order.
    uint32_t cx0 = 0, cy0 = 0, cx1 = kGridCells - 1, cy1 = kGridCells - 1;
    if (std::isfinite(x0) && std::isfinite(x1) && std::isfinite(y0) && std::isfinite(y1) &&
        std::isfinite(cells_x) && std::isfinite(cells_y) && cells_x > 0.0f && cells_y > 0.0f) {
      cx0 = cell((x0 - 1.0f - geometry.x) * cells_x);
      cx1 = cell((x1 + 1.0f - geometry.x) * cells_x);
      cy0 = cell((y0 - 1.0f - geometry.y) * cells_y);
      cy1 = cell((y1 + 1.0f - geometry.y) * cells_y);
    }
    uint32_t latest_over = 0;  // 1 + the latest batch over the polygon's cells, 0 for none
    for (uint32_t cy = cy0; cy <= cy1; ++cy) {
      for (uint32_t cx = cx0; cx <= cx1; ++cx) {
        latest_over = std::max(latest_over, cell_batch_[cy * kGridCells + cx]);
      }
    }

    // The hash only finds a candidate; the full comparison below decides, so a collision costs a
    // merge and nothing else.
    uint64_t hash = 0;
    auto mix = [&hash](const void* data, size_t size) {  // whole 8-byte words
      const auto* bytes = static_cast<const uint8_t*>(data);
      for (size_t i = 0; i + 8 <= size; i += 8) {
        uint64_t word;
        std::memcpy(&word, bytes + i, 8);
        hash = (hash ^ word) * 0x9E3779B97F4A7C15ull;
        hash ^= hash >> 29;
      }
    };
    static_assert(sizeof(VkRect2D) % 8 == 0 && sizeof(PushBlock) % 8 == 0);
    mix(&drawn_with, sizeof drawn_with);
    mix(&set, sizeof set);
    mix(&clip.scissor, sizeof clip.scissor);
    mix(&push, sizeof push);
    uint32_t batch = UINT32_MAX;
    if (merge_draws) {
      auto found = state_batch_.find(hash);
      // Joining moves the polygon forward to that batch's place. If batch 3 matches and
      // latest_over is 4, nothing later lies over its cells and it may join. If latest_over is 6,
      // batch 5 is already there and would wrongly end up on top, so a new batch is started.
      if (found != state_batch_.end() && found->second >= first_joinable &&
          found->second + 1 >= latest_over) {
        const Batch& b = batches_[found->second];
        if (b.pipeline == drawn_with && b.set == set && same_rect(b.scissor, clip.scissor) &&
            std::memcmp(&b.push, &push, sizeof push) == 0) {
          batch = found->second;
        }
      }
    }
    if (batch == UINT32_MAX) {
      batch = static_cast<uint32_t>(batches_.size());
      batches_.push_back({drawn_with, set, clip.scissor, push, 0, 0});
      // Replaces an older batch of the same state; the newest is the one with the best chance to
      // be joined.
      state_batch_[hash] = batch;
    }
    // A strip of n vertices has n - 2 triangles, so 5 vertices add 9 indices.
    batches_[batch].index_count += 3 * (p.count - 2);
    placed_.push_back({batch, p.first, p.count});
    for (uint32_t cy = cy0; cy <= cy1; ++cy) {
      // The value never falls: a joined batch was at least the latest over these cells, and a new
      // one has the highest number.
      for (uint32_t cx = cx0; cx <= cx1; ++cx) cell_batch_[cy * kGridCells + cx] = batch + 1;
    }
  }

  draw_calls = static_cast<uint32_t>(batches_.size());
  // Each batch's triangles in one stretch of the index buffer, in polygon order.
  uint32_t total = 0;
  // Batches with 9 and 6 indices start at 0 and 9, 15 in total. The counts go back to 0 because
  // the next loop uses them as write positions and builds them up again.
  for (Batch& b : batches_) {
    b.first_index = total;
    total += b.index_count;
    b.index_count = 0;
  }
  host_indices.resize(total);
  for (const Placed& pl : placed_) {
    Batch& b = batches_[pl.batch];
    uint32_t* out = host_indices.data() + b.first_index + b.index_count;
    // Vertices 0 to 3 give the triangles (0, 1, 2) and (1, 3, 2); the swap keeps the winding, on
    // which culling depends.
    for (uint32_t t = 0; t + 2 < pl.count; ++t) {
      const uint32_t v = pl.first + t;
      *out++ = v;
      *out++ = v + 1 + (t & 1);
      *out++ = v + 2 - (t & 1);
    }
    b.index_count += 3 * (pl.count - 2);
  }

  HostBuffer& vb = vertex_buffers[next_vertex_buffer];
  HostBuffer& ib = index_buffers[next_vertex_buffer];
  // Four buffers take turns, so that a frame still being read by the GPU is not overwritten by the
  // next. The vertex and index buffers share the position.
  next_vertex_buffer = (next_vertex_buffer + 1) % 4;
  const uint64_t bytes = static_cast<uint64_t>(host_vertices.size()) * sizeof(GeometryVertex);
  // Asks for at least one index, since a Vulkan buffer cannot have size 0 and a frame may hold
  // nothing but volumes.
  const uint64_t index_bytes = std::max<uint64_t>(host_indices.size(), 1) * sizeof(uint32_t);
  if (!vb.ensure(*context, bytes, VK_BUFFER_USAGE_VERTEX_BUFFER_BIT) ||
      !ib.ensure(*context, index_bytes, VK_BUFFER_USAGE_INDEX_BUFFER_BIT)) {
    if (!reported_vertex_buffer_) {
      std::fprintf(stderr, "renderer: could not allocate %llu bytes of vertex data\n",
                   static_cast<unsigned long long>(bytes + index_bytes));
      reported_vertex_buffer_ = true;
    }
    return;
  }
  vb.write(host_vertices.data(), bytes, 0);
  if (!host_indices.empty()) ib.write(host_indices.data(), index_bytes, 0);
  VkDeviceSize zero = 0;
  vkCmdBindVertexBuffers(cmd, 0, 1, &vb.buffer, &zero);
  vkCmdBindIndexBuffer(cmd, ib.buffer, 0, VK_INDEX_TYPE_UINT32);

  // Assumes that the caller set this scissor; a first batch with the full rectangle sets none.
  VkRect2D last_scissor = full;
  VkPipeline last_pipeline = VK_NULL_HANDLE;
  VkDescriptorSet last_set = VK_NULL_HANDLE;
  // The block last pushed; a batch whose block is the same pushes nothing.
  const PushBlock* pushed = nullptr;
  // Goes one step past the last batch, so that the volumes are also drawn when no translucent
  // polygon made a batch.
  for (size_t i = 0; i <= batches_.size(); ++i) {
    if (i == volumes_at) {
      if (!same_rect(last_scissor, full)) {
        vkCmdSetScissor(cmd, 0, 1, &full);
        last_scissor = full;
      }
      draw_modifier_volumes(cmd, frame, geometry, vb.buffer);
      // The volumes bound their own pipeline and pushed their own block, so both are set again.
      // The descriptor set survives, as they bind none and use the same layout.
      last_pipeline = VK_NULL_HANDLE;
      pushed = nullptr;
    }
    if (i == batches_.size()) break;
    const Batch& b = batches_[i];
    if (b.pipeline != last_pipeline) {
      vkCmdBindPipeline(cmd, VK_PIPELINE_BIND_POINT_GRAPHICS, b.pipeline);
      last_pipeline = b.pipeline;
    }
    if (b.set != last_set) {
      vkCmdBindDescriptorSets(cmd, VK_PIPELINE_BIND_POINT_GRAPHICS, pipeline_layout, 0, 1, &b.set,
                              0, nullptr);
      last_set = b.set;
    }
    if (!same_rect(last_scissor, b.scissor)) {
      vkCmdSetScissor(cmd, 0, 1, &b.scissor);
      last_scissor = b.scissor;
    }
    if (!pushed || std::memcmp(pushed, &b.push, sizeof b.push) != 0) {
      vkCmdPushConstants(cmd, pipeline_layout,
                         VK_SHADER_STAGE_VERTEX_BIT | VK_SHADER_STAGE_FRAGMENT_BIT, 0,
                         sizeof b.push, &b.push);
      pushed = &b.push;
    }
    vkCmdDrawIndexed(cmd, b.index_count, 1, b.first_index, 0, 0);
  }
  vkCmdSetScissor(cmd, 0, 1, &full);
  // Without translucent items the volumes were not reached in the loop and come last.
  if (volumes_at == SIZE_MAX) draw_modifier_volumes(cmd, frame, geometry, vb.buffer);
}

// Marks in the stencil which pixels lie inside the volumes, then blends the shade over the marked
// ones. It relies on the depth and the 0x80 bits left by the opaque and punch-through polygons, so
// it comes after them. Translucent volumes are left out.
void Renderer::draw_modifier_volumes(VkCommandBuffer cmd, const Frame& frame,
                                     const FrameGeometry& geometry, VkBuffer polygon_vertices) {
  if (!modvols_supported || frame.modvol_triangles.empty() || env_set("VELT_NO_MODVOL")) return;
  modvol_list.clear();
  for (const ModVolTriangle& t : frame.modvol_triangles) {
    if (!t.translucent) modvol_list.push_back(t);
  }
  if (modvol_list.empty()) return;

  modvol_floats.clear();
  // Nine floats for each triangle and 18 for the closing rectangle.
  modvol_floats.reserve(modvol_list.size() * 9 + 18);
  for (const ModVolTriangle& t : modvol_list) {
    for (int i = 0; i < 3; ++i) {
      modvol_floats.push_back(t.x[i]);
      modvol_floats.push_back(t.y[i]);
      modvol_floats.push_back(t.z[i]);
    }
  }
  const float x0 = geometry.x, y0 = geometry.y;
  const float x1 = x0 + geometry.width, y1 = y0 + geometry.height;
  // Two triangles over the visible guest area, stored behind the volumes. Their depth of 1 does
  // not decide anything, as the shade step has no depth test.
  const float rect[18] = {x0, y0, 1, x1, y0, 1, x0, y1, 1, x1, y0, 1, x1, y1, 1, x0, y1, 1};
  modvol_floats.insert(modvol_floats.end(), rect, rect + 18);

  HostBuffer& buffer = modvol_buffers[next_modvol_buffer];
  next_modvol_buffer = (next_modvol_buffer + 1) % 4;
  const uint64_t bytes = static_cast<uint64_t>(modvol_floats.size()) * sizeof(float);
  if (!buffer.ensure(*context, bytes, VK_BUFFER_USAGE_VERTEX_BUFFER_BIT)) {
    if (!reported_vertex_buffer_) {
      std::fprintf(stderr, "renderer: could not allocate %llu bytes of vertex data\n",
                   static_cast<unsigned long long>(bytes));
      reported_vertex_buffer_ = true;
    }
    return;
  }
  buffer.write(modvol_floats.data(), bytes, 0);
  VkDeviceSize zero = 0;
  vkCmdBindVertexBuffers(cmd, 0, 1, &buffer.buffer, &zero);

  PushBlock push{};
  push.scale[0] = 2.0f / geometry.width;
  push.scale[1] = 2.0f / geometry.height;
  push.offset[0] = -1.0f - 2.0f * geometry.x / geometry.width;
  push.offset[1] = -1.0f - 2.0f * geometry.y / geometry.height;
  push.mode = 0;
  // The alpha reference field carries the strength of the shade here: a shadow_scale of 0.75 gives
  // 0.25, and 1 gives 0.
  push.alpha_ref = 1.0f - geometry.shadow_scale;
  vkCmdPushConstants(cmd, pipeline_layout, VK_SHADER_STAGE_VERTEX_BIT | VK_SHADER_STAGE_FRAGMENT_BIT,
                     0, sizeof push, &push);

  VkPipeline bound = VK_NULL_HANDLE;
  auto draw_with = [&](VkPipeline p, uint32_t first_triangle, uint32_t triangles) {
    // A pipeline that could not be made drops its own step and the others go on.
    if (!p || triangles == 0) return;
    if (p != bound) {
      vkCmdBindPipeline(cmd, VK_PIPELINE_BIND_POINT_GRAPHICS, p);
      bound = p;
    }
    vkCmdDraw(cmd, triangles * 3, 1, first_triangle * 3, 0);
  };

  const uint32_t n = static_cast<uint32_t>(modvol_list.size());
  bool open = false;
  uint32_t volume_first = 0;
  // Each round takes one run of neighbouring triangles with the same volume_id; the first
  // triangle's words hold for the whole run.
  for (uint32_t i = 0; i < n;) {
    uint32_t end = i + 1;
    while (end < n && modvol_list[end].volume_id == modvol_list[i].volume_id) ++end;
    const uint32_t instr = modvol_list[i].isp >> 29;
    const uint32_t cull = (modvol_list[i].isp >> 27) & 3;
    const ModVol kind =
        (instr != 0 && modvol_list[i].volume_flag == 0) ? ModVol::Mark : ModVol::Toggle;
    draw_with(modvol_pipeline(kind, cull), i, end - i);
    if (!open) {
      open = true;
      volume_first = i;
    }
    // Runs gather in an open group until one with instruction 1 or 2 closes it. If triangles 0-11
    // have instruction 0 and 12-13 have 1, both runs are stencilled and Include is then drawn over
    // 0-13. A group that is never closed leaves bit 2 behind, which Shade does not compare.
    if (instr == 1 || instr == 2) {
      draw_with(modvol_pipeline(instr == 1 ? ModVol::Include : ModVol::Exclude, cull),
                volume_first, end - volume_first);
      open = false;
    }
    i = end;
  }
  // After n volume triangles the rectangle is triangles n and n + 1; with n = 10 it starts at
  // vertex 30.
  draw_with(modvol_pipeline(ModVol::Shade, 0), n, 2);
  // draw() goes on with the translucent batches, whose indices refer to the polygon vertices.
  vkCmdBindVertexBuffers(cmd, 0, 1, &polygon_vertices, &zero);
}


}  // namespace velt::render::vk
