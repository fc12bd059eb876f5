/*
 * Draws a picture into a render pass with one triangle, scaled to the window by `place_picture`.
 * The picture is either host pixels, which `upload` copies into the presenter's own image for
 * `draw`, or an image owned elsewhere, given as a view to `draw_view` or as a descriptor set to
 * `draw_set`; the three draws end in `record_draw`. `create` has to succeed first, and `upload`
 * must be recorded outside a render pass, the draws inside one. `ready` connects the two halves:
 * it tells `draw` that there is a picture and `upload` which layout the image is in.
 */
#include "runtime/render/vk/present.h"

#include "runtime/render/vk/shaders/present_shaders.h"

#include <cstring>

namespace velt::render::vk {

// Works out the push constants that size the picture in the window. `scale` is the share of the
// window the picture covers on each axis, above 1 when it overhangs, and `taps` is the number of
// picture pixels per shown window pixel. No dimension may be 0, since all of them are divided by;
// `record_draw` checks this.
Push place_picture(uint32_t iw, uint32_t ih, VkExtent2D extent, bool blend, const PresentOptions& options) {
  const float fiw = static_cast<float>(iw), fih = static_cast<float>(ih);
  const float ww = static_cast<float>(extent.width), wh = static_cast<float>(extent.height);
  int fit;
  float aspect;
  float mode;
  // A blended picture is stretched over the whole extent and ignores the user's fit and aspect.
  if (blend) {
    fit = 2;
    aspect = fiw / fih;
    mode = 1.0f;
  } else {
    fit = options.fit;
    // A positive option replaces the picture's own shape; 0 or less keeps width over height.
    aspect = options.aspect > 0.0f ? options.aspect : fiw / fih;
    mode = 0.0f;
  }
  Push p{{1.0f, 1.0f}, {0.0f, 0.0f}, {1.0f / fiw, 1.0f / fih}, {1.0f, 1.0f}, {mode, 0.0f}};
  const float window = ww / wh;
  // Fit 0 shows the whole picture with bars. For 640x480 in 1920x1080, `window` is 1.778 and
  // `aspect` 1.333, so the x scale is 0.75, the picture is 1440 pixels wide, and both taps are 640
  // / 1440 = 480 / 1080 = 0.444.
  if (fit == 0) {
    if (window > aspect) {
      p.scale[0] = aspect / window;
      const float shown = ww * aspect / window;
      if (shown > 0.0f) p.taps[0] = fiw / shown;
      p.taps[1] = fih / wh;
    } else {
      p.scale[1] = window / aspect;
      p.taps[0] = fiw / ww;
      const float shown = wh * window / aspect;
      if (shown > 0.0f) p.taps[1] = fih / shown;
    }
  } else if (fit == 1) {
    if (window > aspect) {
      // Fit 1 fills the window and lets the longer axis overhang. The same 640x480 in 1920x1080
      // gets a y scale of 1.333, a height of 1440 with 1080 visible, and taps of 0.333 on both
      // axes.
      p.scale[1] = window / aspect;
      p.taps[0] = fiw / ww;
      p.taps[1] = fih / (wh * window / aspect);
    } else {
      p.scale[0] = aspect / window;
      const float shown = ww * aspect / window;
      if (shown > 0.0f) p.taps[0] = fiw / shown;
      p.taps[1] = fih / wh;
    }
  } else {
    // Any other fit stretches: the scales stay 1 and each axis has its own ratio.
    p.taps[0] = fiw / ww;
    p.taps[1] = fih / wh;
  }
  return p;
}

Presenter::~Presenter() { destroy(); }

// Builds everything that does not depend on the picture's size. `blend` and `filter` are baked
// into the pipeline and the sampler here, so they must be set beforehand. Expects a new or
// destroyed presenter; after a failure `destroy` releases the parts already made, since `ctx` is
// stored first.
bool Presenter::create(Context& context, VkRenderPass pass) {
  ctx = &context;
  render_pass = pass;
  VkDevice device = context.device;

  if (!create_sampler_set_layout(device, &set_layout)) {
    error = "vkCreateDescriptorSetLayout failed for the presenter";
    return false;
  }

  // One set for the presenter's own image and `kViewSets` for views from elsewhere, each with a
  // single combined image sampler.
  VkDescriptorPoolSize size{VK_DESCRIPTOR_TYPE_COMBINED_IMAGE_SAMPLER, 1 + kViewSets};
  VkDescriptorPoolCreateInfo pool_info{};
  pool_info.sType = VK_STRUCTURE_TYPE_DESCRIPTOR_POOL_CREATE_INFO;
  pool_info.maxSets = 1 + kViewSets;
  pool_info.poolSizeCount = 1;
  pool_info.pPoolSizes = &size;
  if (vkCreateDescriptorPool(device, &pool_info, nullptr, &pool) != VK_SUCCESS) {
    pool = VK_NULL_HANDLE;
    error = "vkCreateDescriptorPool failed for the presenter";
    return false;
  }
  // Vulkan wants one layout entry per set, even when all sets share the same layout.
  VkDescriptorSetLayout layouts[1 + kViewSets];
  for (VkDescriptorSetLayout& l : layouts) l = set_layout;
  VkDescriptorSetAllocateInfo alloc{};
  alloc.sType = VK_STRUCTURE_TYPE_DESCRIPTOR_SET_ALLOCATE_INFO;
  alloc.descriptorPool = pool;
  alloc.descriptorSetCount = 1 + kViewSets;
  alloc.pSetLayouts = layouts;
  VkDescriptorSet sets[1 + kViewSets] = {};
  if (vkAllocateDescriptorSets(device, &alloc, sets) != VK_SUCCESS) {
    error = "vkAllocateDescriptorSets failed for the presenter";
    return false;
  }
  image_set = sets[0];
  for (uint32_t i = 0; i < kViewSets; ++i) view_sets[i] = sets[1 + i];

  VkSamplerCreateInfo sampler_info{};
  sampler_info.sType = VK_STRUCTURE_TYPE_SAMPLER_CREATE_INFO;
  sampler_info.magFilter = filter;
  sampler_info.minFilter = filter;
  sampler_info.mipmapMode = VK_SAMPLER_MIPMAP_MODE_NEAREST;
  sampler_info.addressModeU = VK_SAMPLER_ADDRESS_MODE_CLAMP_TO_EDGE;
  sampler_info.addressModeV = VK_SAMPLER_ADDRESS_MODE_CLAMP_TO_EDGE;
  sampler_info.addressModeW = VK_SAMPLER_ADDRESS_MODE_CLAMP_TO_EDGE;
  sampler_info.minLod = 0.0f;
  sampler_info.maxLod = 1000.0f;
  if (vkCreateSampler(device, &sampler_info, nullptr, &sampler) != VK_SUCCESS) {
    sampler = VK_NULL_HANDLE;
    error = "vkCreateSampler failed for the presenter";
    return false;
  }

  VkPushConstantRange range{VK_SHADER_STAGE_VERTEX_BIT | VK_SHADER_STAGE_FRAGMENT_BIT, 0, sizeof(Push)};
  VkPipelineLayoutCreateInfo pl{};
  pl.sType = VK_STRUCTURE_TYPE_PIPELINE_LAYOUT_CREATE_INFO;
  pl.setLayoutCount = 1;
  pl.pSetLayouts = &set_layout;
  pl.pushConstantRangeCount = 1;
  pl.pPushConstantRanges = &range;
  if (vkCreatePipelineLayout(device, &pl, nullptr, &pipeline_layout) != VK_SUCCESS) {
    pipeline_layout = VK_NULL_HANDLE;
    error = "vkCreatePipelineLayout failed for the presenter";
    return false;
  }

  size_t vert_bytes = 0, frag_bytes = 0;
  const uint32_t* vert = present_vert(vert_bytes);
  const uint32_t* frag = present_frag(frag_bytes);
  vertex_module = create_shader_module(device, vert, vert_bytes);
  fragment_module = create_shader_module(device, frag, frag_bytes);
  // Tested only after both attempts, so one module may exist here; it stays in its field for
  // `destroy`.
  if (!vertex_module || !fragment_module) {
    error = "the presentation shaders would not load";
    return false;
  }

  VkPipelineShaderStageCreateInfo stages[2];
  PipelineParts::stages(vertex_module, fragment_module, stages);
  // Left empty because `record_draw` binds no vertex buffer: the vertex shader has to make its
  // positions itself.
  VkPipelineVertexInputStateCreateInfo vertex_input{};
  vertex_input.sType = VK_STRUCTURE_TYPE_PIPELINE_VERTEX_INPUT_STATE_CREATE_INFO;
  const VkPipelineRasterizationStateCreateInfo raster = PipelineParts::raster(VK_CULL_MODE_NONE);
  // Zeroed apart from its type, which turns the depth and stencil tests and depth writes off.
  VkPipelineDepthStencilStateCreateInfo depth{};
  depth.sType = VK_STRUCTURE_TYPE_PIPELINE_DEPTH_STENCIL_STATE_CREATE_INFO;
  VkPipelineColorBlendAttachmentState attachment{};
  attachment.colorWriteMask = VK_COLOR_COMPONENT_R_BIT | VK_COLOR_COMPONENT_G_BIT | VK_COLOR_COMPONENT_B_BIT |
                              VK_COLOR_COMPONENT_A_BIT;
  // The source factor of one expects colour already multiplied by its alpha. A source of 0.4 with
  // alpha 0.5 over 0.6 gives 0.4 + 0.5 x 0.6 = 0.7.
  if (blend) {
    attachment.blendEnable = VK_TRUE;
    attachment.srcColorBlendFactor = VK_BLEND_FACTOR_ONE;
    attachment.dstColorBlendFactor = VK_BLEND_FACTOR_ONE_MINUS_SRC_ALPHA;
    attachment.colorBlendOp = VK_BLEND_OP_ADD;
    attachment.srcAlphaBlendFactor = VK_BLEND_FACTOR_ONE;
    attachment.dstAlphaBlendFactor = VK_BLEND_FACTOR_ONE_MINUS_SRC_ALPHA;
    attachment.alphaBlendOp = VK_BLEND_OP_ADD;
  }
  pipeline = create_pipeline(device, VK_NULL_HANDLE, stages, vertex_input, raster, depth, attachment, pipeline_layout,
                             render_pass);
  if (!pipeline) {
    error = "vkCreateGraphicsPipelines failed for the presenter";
    return false;
  }
  return true;
}

// Does not wait, so the caller must know that no submitted frame still uses the image. `image_set`
// goes on naming the destroyed view until `ensure_image` rewrites it; clearing `ready` keeps
// `draw` from using it meanwhile.
void Presenter::destroy_image() {
  if (ctx && ctx->device) {
    if (view) vkDestroyImageView(ctx->device, view, nullptr);
    if (image) vkDestroyImage(ctx->device, image, nullptr);
    if (memory) vkFreeMemory(ctx->device, memory, nullptr);
  }
  view = VK_NULL_HANDLE;
  image = VK_NULL_HANDLE;
  memory = VK_NULL_HANDLE;
  width = height = 0;
  ready = false;
}

// Keeps the image while the size stays the same and otherwise replaces it. Failures after the
// image exists go through `destroy_image`, so the next call starts afresh instead of finding half
// an image.
bool Presenter::ensure_image(uint32_t w, uint32_t h) {
  if (!ctx) return false;
  if (image && width == w && height == h) return true;
  // A frame in flight may still sample the old image.
  if (image) ctx->wait_idle();
  destroy_image();
  VkDevice device = ctx->device;
  VkImageCreateInfo info{};
  info.sType = VK_STRUCTURE_TYPE_IMAGE_CREATE_INFO;
  info.imageType = VK_IMAGE_TYPE_2D;
  info.format = VK_FORMAT_R8G8B8A8_UNORM;
  info.extent = {w, h, 1};
  info.mipLevels = 1;
  info.arrayLayers = 1;
  info.samples = VK_SAMPLE_COUNT_1_BIT;
  info.tiling = VK_IMAGE_TILING_OPTIMAL;
  info.usage = VK_IMAGE_USAGE_TRANSFER_DST_BIT | VK_IMAGE_USAGE_SAMPLED_BIT;
  info.sharingMode = VK_SHARING_MODE_EXCLUSIVE;
  info.initialLayout = VK_IMAGE_LAYOUT_UNDEFINED;
  // The extent is tested first, so an oversized picture never reaches the driver.
  if (!image_extent_fits(*ctx, {w, h}) || vkCreateImage(device, &info, nullptr, &image) != VK_SUCCESS) {
    image = VK_NULL_HANDLE;
    error = "vkCreateImage failed for the presenter";
    return false;
  }
  VkMemoryRequirements req{};
  vkGetImageMemoryRequirements(device, image, &req);
  const Allocation allocation = allocate_memory(*ctx, req, VK_MEMORY_PROPERTY_DEVICE_LOCAL_BIT, &memory);
  if (allocation != Allocation::kDone) {
    error = allocation == Allocation::kNoMemoryType ? "no device-local memory for the presenter's image"
                                                    : "vkAllocateMemory failed for the presenter's image";
    destroy_image();
    return false;
  }
  vkBindImageMemory(device, image, memory, 0);
  VkImageViewCreateInfo vi{};
  vi.sType = VK_STRUCTURE_TYPE_IMAGE_VIEW_CREATE_INFO;
  vi.image = image;
  vi.viewType = VK_IMAGE_VIEW_TYPE_2D;
  vi.format = VK_FORMAT_R8G8B8A8_UNORM;
  vi.subresourceRange = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 1, 0, 1};
  if (vkCreateImageView(device, &vi, nullptr, &view) != VK_SUCCESS) {
    view = VK_NULL_HANDLE;
    error = "vkCreateImageView failed for the presenter";
    destroy_image();
    return false;
  }
  // The set can be rewritten here because the device was idled above if an earlier image was
  // replaced.
  write_image_set(device, image_set, sampler, view);
  width = w;
  height = h;
  return true;
}

bool Presenter::upload(VkCommandBuffer cmd, const uint32_t* pixels, uint32_t w, uint32_t h,
                       const std::function<void(uint32_t*, uint32_t, uint32_t)>& overlay, uint32_t slot) {
  if (!ctx || !pixels || w == 0 || h == 0) return false;
  if (!ensure_image(w, h)) return false;
  // One staging buffer per slot keeps this write away from a buffer that an earlier frame is still
  // copying from. That holds only if the caller passes a slot whose last frame has finished.
  HostBuffer& buffer = staging[slot % kSlots];
  const uint64_t bytes = uint64_t{w} * h * 4;
  if (!buffer.ensure(*ctx, bytes, VK_BUFFER_USAGE_TRANSFER_SRC_BIT)) {
    error = "could not allocate the presenter's staging buffer";
    return false;
  }
  std::memcpy(buffer.mapped, pixels, bytes);
  // Draws over the staging copy, so the caller's pixels stay unchanged.
  if (overlay) overlay(static_cast<uint32_t*>(buffer.mapped), w, h);

  // A new image has no contents to keep and nothing to wait for, so it starts from the undefined
  // layout. Later uploads first wait until earlier draws have finished sampling the old picture.
  const VkImageMemoryBarrier to_dst =
      image_barrier(image, ready ? VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL : VK_IMAGE_LAYOUT_UNDEFINED,
                    VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, ready ? VK_ACCESS_SHADER_READ_BIT : 0,
                    VK_ACCESS_TRANSFER_WRITE_BIT);
  vkCmdPipelineBarrier(cmd, ready ? VK_PIPELINE_STAGE_FRAGMENT_SHADER_BIT : VK_PIPELINE_STAGE_TOP_OF_PIPE_BIT,
                       VK_PIPELINE_STAGE_TRANSFER_BIT, 0, 0, nullptr, 0, nullptr, 1, &to_dst);
  // Row length and image height stay 0, which tells Vulkan that the rows are tightly packed, as
  // the copy above laid them out.
  VkBufferImageCopy region{};
  region.imageSubresource = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 0, 1};
  region.imageExtent = {w, h, 1};
  vkCmdCopyBufferToImage(cmd, buffer.buffer, image, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, 1, &region);
  const VkImageMemoryBarrier to_read =
      image_barrier(image, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL,
                    VK_ACCESS_TRANSFER_WRITE_BIT, VK_ACCESS_SHADER_READ_BIT);
  vkCmdPipelineBarrier(cmd, VK_PIPELINE_STAGE_TRANSFER_BIT, VK_PIPELINE_STAGE_FRAGMENT_SHADER_BIT, 0, 0, nullptr, 0,
                       nullptr, 1, &to_read);
  // Set when the commands are recorded, not when they run, so the next `upload` relies on this
  // command buffer having been submitted.
  ready = true;
  return true;
}

bool Presenter::record_draw(VkCommandBuffer cmd, VkDescriptorSet set, uint32_t w, uint32_t h, VkExtent2D extent) {
  // Zero sizes are turned away here because `place_picture` divides by them; a minimised window
  // simply draws nothing.
  if (extent.width == 0 || extent.height == 0 || !pipeline || w == 0 || h == 0) return false;
  const Push push = place_picture(w, h, extent, blend, present_options());
  vkCmdBindPipeline(cmd, VK_PIPELINE_BIND_POINT_GRAPHICS, pipeline);
  vkCmdBindDescriptorSets(cmd, VK_PIPELINE_BIND_POINT_GRAPHICS, pipeline_layout, 0, 1, &set, 0, nullptr);
  vkCmdPushConstants(cmd, pipeline_layout, VK_SHADER_STAGE_VERTEX_BIT | VK_SHADER_STAGE_FRAGMENT_BIT, 0,
                     sizeof(Push), &push);
  // Three vertices and no buffers: a single triangle carries the picture.
  vkCmdDraw(cmd, 3, 1, 0, 0);
  return true;
}

bool Presenter::draw(VkCommandBuffer cmd, VkExtent2D extent) {
  if (!ready) return false;
  return record_draw(cmd, image_set, width, height, extent);
}

// Draws a view owned elsewhere and remembers which set holds it, so repeated draws of the same
// view write no descriptors. No barrier is recorded here; the caller must have made the image
// ready for sampling.
bool Presenter::draw_view(VkCommandBuffer cmd, VkImageView foreign, uint32_t w, uint32_t h, VkExtent2D extent) {
  if (!foreign || !view_sets[0]) return false;
  if (extent.width == 0 || extent.height == 0 || !pipeline) return false;
  // `kViewSets` stands for "no slot found", and both searches stop at the first hit. A set already
  // holding the view is preferred, then an unused one.
  uint32_t slot = kViewSets;
  for (uint32_t i = 0; i < kViewSets && slot == kViewSets; ++i) {
    if (bound_views[i] == foreign) slot = i;
  }
  if (slot == kViewSets) {
    for (uint32_t i = 0; i < kViewSets && slot == kViewSets; ++i) {
      if (!bound_views[i]) slot = i;
    }
    if (slot == kViewSets) {
      // More views than sets: none may be rewritten while a frame reads it.
      ctx->wait_idle();
      // All entries are dropped at once, so the following new views fill slots 1, 2 and so on
      // without another wait.
      forget_views();
      slot = 0;
    }
    write_image_set(ctx->device, view_sets[slot], sampler, foreign);
    bound_views[slot] = foreign;
  }
  return record_draw(cmd, view_sets[slot], w, h, extent);
}

// The caller owns `set`; it must be compatible with the presenter's one-sampler layout, because it
// is bound with `pipeline_layout`.
bool Presenter::draw_set(VkCommandBuffer cmd, VkDescriptorSet set, uint32_t w, uint32_t h, VkExtent2D extent) {
  if (!set) return false;
  return record_draw(cmd, set, w, h, extent);
}

// Clears the record of what the sets hold, not the sets themselves. Needed when a remembered view
// is destroyed, since a new view could get the same handle and be matched to the stale set.
// Afterwards the sets are rewritten without a wait, so no submitted frame may still be reading
// them.
void Presenter::forget_views() {
  for (VkImageView& v : bound_views) v = VK_NULL_HANDLE;
}

void Presenter::destroy() {
  if (ctx && ctx->device) {
    VkDevice device = ctx->device;
    // Frames in flight may use any of the objects below, so the device is idled once before the
    // first is freed.
    ctx->wait_idle();
    destroy_image();
    if (pipeline) vkDestroyPipeline(device, pipeline, nullptr);
    if (pipeline_layout) vkDestroyPipelineLayout(device, pipeline_layout, nullptr);
    if (vertex_module) vkDestroyShaderModule(device, vertex_module, nullptr);
    if (fragment_module) vkDestroyShaderModule(device, fragment_module, nullptr);
    if (sampler) vkDestroySampler(device, sampler, nullptr);
    // Frees `image_set` and `view_sets` along with the pool. `render_pass` is not destroyed, as it
    // was passed in to `create`.
    if (pool) vkDestroyDescriptorPool(device, pool, nullptr);
    if (set_layout) vkDestroyDescriptorSetLayout(device, set_layout, nullptr);
  }
  pipeline = VK_NULL_HANDLE;
  pipeline_layout = VK_NULL_HANDLE;
  vertex_module = fragment_module = VK_NULL_HANDLE;
  sampler = VK_NULL_HANDLE;
  pool = VK_NULL_HANDLE;
  set_layout = VK_NULL_HANDLE;
  image_set = VK_NULL_HANDLE;
  for (uint32_t i = 0; i < kViewSets; ++i) {
    view_sets[i] = VK_NULL_HANDLE;
    bound_views[i] = VK_NULL_HANDLE;
  }
  // Makes a second call, such as the destructor's after an explicit `destroy`, skip the Vulkan
  // part.
  ctx = nullptr;
  for (HostBuffer& b : staging) b.destroy();
}

}  // namespace velt::render::vk
