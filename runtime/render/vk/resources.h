// Small Vulkan building blocks shared by the window, the presenter and the renderer:
// a memory-type search, a persistently mapped host buffer that only ever grows, a
// device-local image with one view for render attachments, and the depth format.
#pragma once

#include "runtime/render/vk/context.h"

#include <vulkan/vulkan.h>

#include <cstddef>
#include <cstdint>
#include <functional>

namespace velt::render::vk {

// Index of the first memory type allowed by `type_bits` that has every flag of
// `properties`; 0xFFFFFFFF when none does.
uint32_t find_memory_type(VkPhysicalDevice physical_device, uint32_t type_bits, uint32_t properties);
uint32_t find_memory_type(const VkPhysicalDeviceMemoryProperties& memory, uint32_t type_bits,
                          uint32_t properties);

// Memory for `requirements` from the first type that has every flag of `properties`.
// On anything but kDone, *memory is VK_NULL_HANDLE.
enum class Allocation { kDone, kNoMemoryType, kFailed };
Allocation allocate_memory(const Context& ctx, const VkMemoryRequirements& requirements, uint32_t properties,
                           VkDeviceMemory* memory);

// The fixed parts of every pipeline: dynamic viewport and scissor, one sample, triangle lists.
struct PipelineParts {
  VkPipelineInputAssemblyStateCreateInfo assembly{};
  VkPipelineViewportStateCreateInfo viewport{};
  VkPipelineMultisampleStateCreateInfo multisample{};
  VkDynamicState dynamic_states[2] = {VK_DYNAMIC_STATE_VIEWPORT, VK_DYNAMIC_STATE_SCISSOR};
  VkPipelineDynamicStateCreateInfo dynamic{};
  PipelineParts() {
    assembly.sType = VK_STRUCTURE_TYPE_PIPELINE_INPUT_ASSEMBLY_STATE_CREATE_INFO;
    assembly.topology = VK_PRIMITIVE_TOPOLOGY_TRIANGLE_LIST;
    viewport.sType = VK_STRUCTURE_TYPE_PIPELINE_VIEWPORT_STATE_CREATE_INFO;
    viewport.viewportCount = 1;
    viewport.scissorCount = 1;
    multisample.sType = VK_STRUCTURE_TYPE_PIPELINE_MULTISAMPLE_STATE_CREATE_INFO;
    multisample.rasterizationSamples = VK_SAMPLE_COUNT_1_BIT;
    dynamic.sType = VK_STRUCTURE_TYPE_PIPELINE_DYNAMIC_STATE_CREATE_INFO;
    dynamic.dynamicStateCount = 2;
    dynamic.pDynamicStates = dynamic_states;
  }
  // The vertex and fragment stages, both entered at "main".
  static void stages(VkShaderModule vertex, VkShaderModule fragment, VkPipelineShaderStageCreateInfo out[2]) {
    out[0] = {};
    out[0].sType = VK_STRUCTURE_TYPE_PIPELINE_SHADER_STAGE_CREATE_INFO;
    out[0].stage = VK_SHADER_STAGE_VERTEX_BIT;
    out[0].module = vertex;
    out[0].pName = "main";
    out[1] = out[0];
    out[1].stage = VK_SHADER_STAGE_FRAGMENT_BIT;
    out[1].module = fragment;
  }
  // Filled polygons, counter-clockwise front faces, lines one pixel wide.
  static VkPipelineRasterizationStateCreateInfo raster(VkCullModeFlags cull) {
    VkPipelineRasterizationStateCreateInfo r{};
    r.sType = VK_STRUCTURE_TYPE_PIPELINE_RASTERIZATION_STATE_CREATE_INFO;
    r.polygonMode = VK_POLYGON_MODE_FILL;
    r.cullMode = cull;
    r.frontFace = VK_FRONT_FACE_COUNTER_CLOCKWISE;
    r.lineWidth = 1.0f;
    return r;
  }
  // The create info of a two-stage pipeline with these fixed parts and the given ones.
  VkGraphicsPipelineCreateInfo create_info(const VkPipelineShaderStageCreateInfo* stages,
                                           const VkPipelineVertexInputStateCreateInfo& input,
                                           const VkPipelineRasterizationStateCreateInfo& raster,
                                           const VkPipelineDepthStencilStateCreateInfo& depth,
                                           const VkPipelineColorBlendStateCreateInfo& blend, VkPipelineLayout layout,
                                           VkRenderPass render_pass) const {
    VkGraphicsPipelineCreateInfo info{};
    info.sType = VK_STRUCTURE_TYPE_GRAPHICS_PIPELINE_CREATE_INFO;
    info.stageCount = 2;
    info.pStages = stages;
    info.pVertexInputState = &input;
    info.pInputAssemblyState = &assembly;
    info.pViewportState = &viewport;
    info.pRasterizationState = &raster;
    info.pMultisampleState = &multisample;
    info.pDepthStencilState = &depth;
    info.pColorBlendState = &blend;
    info.pDynamicState = &dynamic;
    info.layout = layout;
    info.renderPass = render_pass;
    info.subpass = 0;
    return info;
  }
};

// A two-stage pipeline with the fixed parts above, one colour attachment
// written as `attachment` says, and the given stages and states; VK_NULL_HANDLE
// when it cannot be made.
VkPipeline create_pipeline(VkDevice device, VkPipelineCache cache, const VkPipelineShaderStageCreateInfo* stages,
                           const VkPipelineVertexInputStateCreateInfo& input,
                           const VkPipelineRasterizationStateCreateInfo& raster,
                           const VkPipelineDepthStencilStateCreateInfo& depth,
                           const VkPipelineColorBlendAttachmentState& attachment, VkPipelineLayout layout,
                           VkRenderPass render_pass);

// A shader module from SPIR-V words (`bytes` long); VK_NULL_HANDLE when it fails.
VkShaderModule create_shader_module(VkDevice device, const uint32_t* code, size_t bytes);

// A set layout with one combined image sampler at binding 0, read by the fragment stage.
// On failure *layout is VK_NULL_HANDLE.
bool create_sampler_set_layout(VkDevice device, VkDescriptorSetLayout* layout);

// Points binding 0 of `set` at `view` through `sampler`, in the shader-read layout.
void write_image_set(VkDevice device, VkDescriptorSet set, VkSampler sampler, VkImageView view);

// A pool on the context's queue family whose buffers reset one by one, and `count` primary
// command buffers from it. Null on success, else the name of the call that failed (a
// pool that was made is left in *pool for the caller to destroy; buffers are then null).
const char* create_command_buffers(const Context& ctx, uint32_t count, VkCommandPool* pool,
                                   VkCommandBuffer* buffers);

// Resets `cmd` and begins it for one submission.
bool begin_one_time(VkCommandBuffer cmd);

// A one-subpass render pass over a colour and a depth(-stencil) attachment, both cleared;
// the colour is stored and ends in `colour_final`, the depth is not kept. On failure
// *pass is VK_NULL_HANDLE.
bool create_colour_depth_pass(VkDevice device, VkFormat colour, VkImageLayout colour_final, VkFormat depth,
                              VkAttachmentLoadOp stencil_load, const VkSubpassDependency* dependencies,
                              uint32_t dependency_count, VkRenderPass* pass);

// A one-layer framebuffer of `pass` over a colour and a depth view. On failure
// *framebuffer is VK_NULL_HANDLE.
bool create_framebuffer(VkDevice device, VkRenderPass pass, VkImageView colour, VkImageView depth,
                        VkExtent2D extent, VkFramebuffer* framebuffer);

// A barrier moving the colour levels [0, levels) of `image` between two layouts.
VkImageMemoryBarrier image_barrier(VkImage image, VkImageLayout from, VkImageLayout to, VkAccessFlags src,
                                   VkAccessFlags dst, uint32_t levels = 1);

// Records a copy of `image` (colour, level 0, in the transfer-source layout) into `buffer`
// with rows packed, and a barrier that makes the bytes visible to the host once the
// submission's fence has been waited for.
void record_copy_to_host(VkCommandBuffer cmd, VkImage image, VkExtent2D extent, VkBuffer buffer);

// True for the depth formats that carry a stencil.
bool has_stencil(VkFormat format);

// The first of D32_S8, D24_S8, D32, D16 usable as an optimal-tiling depth attachment;
// VK_FORMAT_UNDEFINED when none is.
VkFormat pick_depth_format(VkPhysicalDevice physical_device);
VkFormat pick_depth_format(const std::function<VkFormatFeatureFlags(VkFormat)>& optimal_features);

// A buffer in host-visible, host-coherent memory, mapped for its whole life (writes need
// no flush). Grows on demand and never shrinks; moves leave the source empty.
struct HostBuffer {
  VkDevice device = VK_NULL_HANDLE;
  VkBuffer buffer = VK_NULL_HANDLE;
  VkDeviceMemory memory = VK_NULL_HANDLE;
  void* mapped = nullptr;
  uint64_t capacity = 0;

  HostBuffer() = default;
  ~HostBuffer() { destroy(); }
  HostBuffer(const HostBuffer&) = delete;
  HostBuffer& operator=(const HostBuffer&) = delete;
  HostBuffer(HostBuffer&& other) noexcept;
  HostBuffer& operator=(HostBuffer&& other) noexcept;

  // At least `size` bytes with the buffer-usage flags `usage`. The old buffer is released
  // without waiting for the device: grow only what the device no longer reads.
  bool ensure(const Context& ctx, uint64_t size, uint32_t usage);
  // No bound check: the caller keeps offset + size within `capacity`.
  void write(const void* data, uint64_t size, uint64_t offset);
  void destroy();

 private:
  void release();
};

// A 2-D, one-level, one-sample, optimal-tiling image in device-local memory with one view.
struct AttachmentImage {
  VkDevice device = VK_NULL_HANDLE;
  VkImage image = VK_NULL_HANDLE;
  VkDeviceMemory memory = VK_NULL_HANDLE;
  VkImageView view = VK_NULL_HANDLE;

  AttachmentImage() = default;
  ~AttachmentImage() { destroy(); }
  AttachmentImage(const AttachmentImage&) = delete;
  AttachmentImage& operator=(const AttachmentImage&) = delete;
  AttachmentImage(AttachmentImage&& other) noexcept;
  AttachmentImage& operator=(AttachmentImage&& other) noexcept;

  // Replaces what it held. False for an empty extent or one above the device's
  // `max_image_dimension`, and when any step fails (nothing is then left allocated).
  bool create(const Context& ctx, VkFormat format, VkExtent2D extent, uint32_t usage,
              uint32_t aspect);
  void destroy();
};

// True when `extent` can be an image on this context's device.
bool image_extent_fits(const Context& ctx, VkExtent2D extent);

}  // namespace velt::render::vk
