/*
 * Makes Vulkan objects with largely fixed settings and reports a failed call through the return
 * value. HostBuffer::ensure and AttachmentImage::create share one path: create the object, ask for
 * its memory requirements, let allocate_memory search the memory types, then bind at offset 0.
 * Both structs own their handles, undo a half-finished creation before returning false, and free
 * without waiting, so the device must be done with the old objects first. The free functions keep
 * no state between calls, and what they create belongs to the caller.
 */
#include "runtime/render/vk/resources.h"

#include <cstring>
#include <utility>

namespace velt::render::vk {

// Walks the table from index 0, so when several types qualify the lowest index wins. With
// type_bits 0b1010, type 0 and type 2 are skipped; if type 1 lacks a wanted flag, the result is 3,
// provided type 3 has them all.
uint32_t find_memory_type(const VkPhysicalDeviceMemoryProperties& memory, uint32_t type_bits,
                          uint32_t properties) {
  // The clamp keeps i inside the memoryTypes array and below 32, where the shift of 1u stays
  // defined.
  const uint32_t count = memory.memoryTypeCount < VK_MAX_MEMORY_TYPES ? memory.memoryTypeCount
                                                                      : VK_MAX_MEMORY_TYPES;
  for (uint32_t i = 0; i < count; ++i) {
    // Comparing with properties demands all the wanted flags. A plain non-zero test would accept a
    // type that is host-visible but not coherent when both were asked for.
    if ((type_bits & (1u << i)) &&
        (memory.memoryTypes[i].propertyFlags & properties) == properties) {
      return i;
    }
  }
  return 0xFFFFFFFFu;
}

// Reads the device's table and hands it to the search above, which needs no device itself.
uint32_t find_memory_type(VkPhysicalDevice physical_device, uint32_t type_bits,
                          uint32_t properties) {
  VkPhysicalDeviceMemoryProperties memory{};
  vkGetPhysicalDeviceMemoryProperties(physical_device, &memory);
  return find_memory_type(memory, type_bits, properties);
}

VkFormat pick_depth_format(const std::function<VkFormatFeatureFlags(VkFormat)>& optimal_features) {
  // The order is the preference: the two formats with stencil come before the two without, and
  // within each pair the deeper one comes first.
  static constexpr VkFormat kCandidates[] = {VK_FORMAT_D32_SFLOAT_S8_UINT,
                                             VK_FORMAT_D24_UNORM_S8_UINT, VK_FORMAT_D32_SFLOAT,
                                             VK_FORMAT_D16_UNORM};
  for (VkFormat f : kCandidates) {
    if (optimal_features(f) & VK_FORMAT_FEATURE_DEPTH_STENCIL_ATTACHMENT_BIT) return f;
  }
  return VK_FORMAT_UNDEFINED;
}

// The size and the permitted types come from the driver's requirements, while properties is the
// caller's demand. The two failures are told apart so that a caller can distinguish a missing
// memory type from a refused allocation.
Allocation allocate_memory(const Context& ctx, const VkMemoryRequirements& requirements, uint32_t properties,
                           VkDeviceMemory* memory) {
  *memory = VK_NULL_HANDLE;
  VkMemoryAllocateInfo alloc{};
  alloc.sType = VK_STRUCTURE_TYPE_MEMORY_ALLOCATE_INFO;
  alloc.allocationSize = requirements.size;
  alloc.memoryTypeIndex = find_memory_type(ctx.physical_device, requirements.memoryTypeBits, properties);
  // The not-found value must be caught before the allocation, since it would otherwise be passed
  // on as a type index.
  if (alloc.memoryTypeIndex == 0xFFFFFFFFu) return Allocation::kNoMemoryType;
  if (vkAllocateMemory(ctx.device, &alloc, nullptr, memory) != VK_SUCCESS) {
    *memory = VK_NULL_HANDLE;
    return Allocation::kFailed;
  }
  return Allocation::kDone;
}

// Supplies the device query as the callback of the other overload, so the preference order lives
// in one place.
VkFormat pick_depth_format(VkPhysicalDevice physical_device) {
  return pick_depth_format([physical_device](VkFormat f) {
    VkFormatProperties props{};
    vkGetPhysicalDeviceFormatProperties(physical_device, f, &props);
    // AttachmentImage::create uses optimal tiling, so the linear-tiling features would answer the
    // wrong question.
    return props.optimalTilingFeatures;
  });
}

// A max_image_dimension of 0 means no limit is applied, and then just empty extents are refused.
// With a limit of 4096, 4096x4096 passes and 4097x1 does not.
bool image_extent_fits(const Context& ctx, VkExtent2D extent) {
  if (extent.width == 0 || extent.height == 0) return false;
  if (ctx.max_image_dimension != 0 &&
      (extent.width > ctx.max_image_dimension || extent.height > ctx.max_image_dimension)) {
    return false;
  }
  return true;
}

// The create info is a web of pointers to the arguments and to the locals blend and parts, so all
// of them have to stay alive until the create call returns.
VkPipeline create_pipeline(VkDevice device, VkPipelineCache cache, const VkPipelineShaderStageCreateInfo* stages,
                           const VkPipelineVertexInputStateCreateInfo& input,
                           const VkPipelineRasterizationStateCreateInfo& raster,
                           const VkPipelineDepthStencilStateCreateInfo& depth,
                           const VkPipelineColorBlendAttachmentState& attachment, VkPipelineLayout layout,
                           VkRenderPass render_pass) {
  VkPipelineColorBlendStateCreateInfo blend{};
  blend.sType = VK_STRUCTURE_TYPE_PIPELINE_COLOR_BLEND_STATE_CREATE_INFO;
  blend.attachmentCount = 1;
  blend.pAttachments = &attachment;
  // The dynamic state inside parts points at an array in the same object, so parts is used in
  // place and not copied.
  const PipelineParts parts;
  const VkGraphicsPipelineCreateInfo info = parts.create_info(stages, input, raster, depth, blend, layout, render_pass);
  VkPipeline pipeline = VK_NULL_HANDLE;
  if (vkCreateGraphicsPipelines(device, cache, 1, &info, nullptr, &pipeline) != VK_SUCCESS) return VK_NULL_HANDLE;
  return pipeline;
}

VkShaderModule create_shader_module(VkDevice device, const uint32_t* code, size_t bytes) {
  VkShaderModuleCreateInfo info{};
  info.sType = VK_STRUCTURE_TYPE_SHADER_MODULE_CREATE_INFO;
  // Vulkan takes the code size in bytes, not words, and requires a multiple of 4.
  info.codeSize = bytes;
  info.pCode = code;
  VkShaderModule module = VK_NULL_HANDLE;
  if (vkCreateShaderModule(device, &info, nullptr, &module) != VK_SUCCESS) return VK_NULL_HANDLE;
  return module;
}

// The binding number, descriptor type and count here have to agree with what write_image_set
// writes.
bool create_sampler_set_layout(VkDevice device, VkDescriptorSetLayout* layout) {
  VkDescriptorSetLayoutBinding binding{};
  binding.binding = 0;
  binding.descriptorType = VK_DESCRIPTOR_TYPE_COMBINED_IMAGE_SAMPLER;
  binding.descriptorCount = 1;
  binding.stageFlags = VK_SHADER_STAGE_FRAGMENT_BIT;
  VkDescriptorSetLayoutCreateInfo info{};
  info.sType = VK_STRUCTURE_TYPE_DESCRIPTOR_SET_LAYOUT_CREATE_INFO;
  info.bindingCount = 1;
  info.pBindings = &binding;
  if (vkCreateDescriptorSetLayout(device, &info, nullptr, layout) != VK_SUCCESS) {
    *layout = VK_NULL_HANDLE;
    return false;
  }
  return true;
}

// The update happens at once on the CPU and is not recorded in a command buffer, so the set must
// not be in use by pending work.
void write_image_set(VkDevice device, VkDescriptorSet set, VkSampler sampler, VkImageView view) {
  // The layout is a promise about the image at the time it is sampled; TextureCache::upload ends
  // with a barrier into this same layout.
  VkDescriptorImageInfo image{sampler, view, VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL};
  VkWriteDescriptorSet write{};
  write.sType = VK_STRUCTURE_TYPE_WRITE_DESCRIPTOR_SET;
  write.dstSet = set;
  write.dstBinding = 0;
  write.descriptorCount = 1;
  write.descriptorType = VK_DESCRIPTOR_TYPE_COMBINED_IMAGE_SAMPLER;
  write.pImageInfo = &image;
  vkUpdateDescriptorSets(device, 1, &write, 0, nullptr);
}

const char* create_command_buffers(const Context& ctx, uint32_t count, VkCommandPool* pool,
                                   VkCommandBuffer* buffers) {
  VkCommandPoolCreateInfo pool_info{};
  pool_info.sType = VK_STRUCTURE_TYPE_COMMAND_POOL_CREATE_INFO;
  // Without this flag the buffers could not be reset one at a time, which begin_one_time does.
  pool_info.flags = VK_COMMAND_POOL_CREATE_RESET_COMMAND_BUFFER_BIT;
  pool_info.queueFamilyIndex = ctx.queue_family;
  if (vkCreateCommandPool(ctx.device, &pool_info, nullptr, pool) != VK_SUCCESS) {
    *pool = VK_NULL_HANDLE;
    return "vkCreateCommandPool";
  }
  VkCommandBufferAllocateInfo alloc{};
  alloc.sType = VK_STRUCTURE_TYPE_COMMAND_BUFFER_ALLOCATE_INFO;
  alloc.commandPool = *pool;
  alloc.level = VK_COMMAND_BUFFER_LEVEL_PRIMARY;
  alloc.commandBufferCount = count;
  if (vkAllocateCommandBuffers(ctx.device, &alloc, buffers) != VK_SUCCESS) {
    // Clears the array so that the caller finds no indeterminate handles in it after the failure.
    for (uint32_t i = 0; i < count; ++i) buffers[i] = VK_NULL_HANDLE;
    return "vkAllocateCommandBuffers";
  }
  return nullptr;
}

// The command buffer must not be pending on the device when this runs, because the reset discards
// what was recorded. The one-time flag means it has to be recorded again before another
// submission.
bool begin_one_time(VkCommandBuffer cmd) {
  vkResetCommandBuffer(cmd, 0);
  VkCommandBufferBeginInfo begin{};
  begin.sType = VK_STRUCTURE_TYPE_COMMAND_BUFFER_BEGIN_INFO;
  begin.flags = VK_COMMAND_BUFFER_USAGE_ONE_TIME_SUBMIT_BIT;
  return vkBeginCommandBuffer(cmd, &begin) == VK_SUCCESS;
}

// Attachment 0 is the colour and attachment 1 the depth. create_framebuffer passes its views in
// the same order, so a change to one needs the same change in the other.
bool create_colour_depth_pass(VkDevice device, VkFormat colour, VkImageLayout colour_final, VkFormat depth,
                              VkAttachmentLoadOp stencil_load, const VkSubpassDependency* dependencies,
                              uint32_t dependency_count, VkRenderPass* pass) {
  VkAttachmentDescription attachments[2]{};
  attachments[0].format = colour;
  attachments[0].samples = VK_SAMPLE_COUNT_1_BIT;
  attachments[0].loadOp = VK_ATTACHMENT_LOAD_OP_CLEAR;
  attachments[0].storeOp = VK_ATTACHMENT_STORE_OP_STORE;
  attachments[0].stencilLoadOp = VK_ATTACHMENT_LOAD_OP_DONT_CARE;
  attachments[0].stencilStoreOp = VK_ATTACHMENT_STORE_OP_DONT_CARE;
  // An undefined initial layout lets the driver drop the old contents, which costs nothing here
  // because the attachment is cleared on load.
  attachments[0].initialLayout = VK_IMAGE_LAYOUT_UNDEFINED;
  attachments[0].finalLayout = colour_final;
  attachments[1].format = depth;
  attachments[1].samples = VK_SAMPLE_COUNT_1_BIT;
  attachments[1].loadOp = VK_ATTACHMENT_LOAD_OP_CLEAR;
  // Depth is needed just while the pass runs, so it is not written back, and neither is the
  // stencil below.
  attachments[1].storeOp = VK_ATTACHMENT_STORE_OP_DONT_CARE;
  // Left to the caller because whether the stencil needs clearing depends on the use; it has no
  // effect for a depth format without stencil.
  attachments[1].stencilLoadOp = stencil_load;
  attachments[1].stencilStoreOp = VK_ATTACHMENT_STORE_OP_DONT_CARE;
  attachments[1].initialLayout = VK_IMAGE_LAYOUT_UNDEFINED;
  attachments[1].finalLayout = VK_IMAGE_LAYOUT_DEPTH_STENCIL_ATTACHMENT_OPTIMAL;
  // The first number in each reference is the index into attachments.
  VkAttachmentReference colour_ref{0, VK_IMAGE_LAYOUT_COLOR_ATTACHMENT_OPTIMAL};
  VkAttachmentReference depth_ref{1, VK_IMAGE_LAYOUT_DEPTH_STENCIL_ATTACHMENT_OPTIMAL};
  VkSubpassDescription subpass{};
  subpass.pipelineBindPoint = VK_PIPELINE_BIND_POINT_GRAPHICS;
  subpass.colorAttachmentCount = 1;
  subpass.pColorAttachments = &colour_ref;
  subpass.pDepthStencilAttachment = &depth_ref;
  VkRenderPassCreateInfo info{};
  info.sType = VK_STRUCTURE_TYPE_RENDER_PASS_CREATE_INFO;
  info.attachmentCount = 2;
  info.pAttachments = attachments;
  info.subpassCount = 1;
  info.pSubpasses = &subpass;
  info.dependencyCount = dependency_count;
  info.pDependencies = dependencies;
  if (vkCreateRenderPass(device, &info, nullptr, pass) != VK_SUCCESS) {
    *pass = VK_NULL_HANDLE;
    return false;
  }
  return true;
}

bool create_framebuffer(VkDevice device, VkRenderPass pass, VkImageView colour, VkImageView depth,
                        VkExtent2D extent, VkFramebuffer* framebuffer) {
  // The order follows the attachment indices of create_colour_depth_pass: colour at 0, depth at 1.
  VkImageView views[2] = {colour, depth};
  VkFramebufferCreateInfo info{};
  info.sType = VK_STRUCTURE_TYPE_FRAMEBUFFER_CREATE_INFO;
  info.renderPass = pass;
  info.attachmentCount = 2;
  info.pAttachments = views;
  info.width = extent.width;
  info.height = extent.height;
  info.layers = 1;
  if (vkCreateFramebuffer(device, &info, nullptr, framebuffer) != VK_SUCCESS) {
    *framebuffer = VK_NULL_HANDLE;
    return false;
  }
  return true;
}

// Just fills the structure; the caller records it and chooses the pipeline stages, which have to
// suit the src and dst access masks.
VkImageMemoryBarrier image_barrier(VkImage image, VkImageLayout from, VkImageLayout to, VkAccessFlags src,
                                   VkAccessFlags dst, uint32_t levels) {
  VkImageMemoryBarrier b{};
  b.sType = VK_STRUCTURE_TYPE_IMAGE_MEMORY_BARRIER;
  b.srcAccessMask = src;
  b.dstAccessMask = dst;
  b.oldLayout = from;
  b.newLayout = to;
  // Ignoring both queue families means the barrier changes layout and visibility without
  // transferring ownership between queues.
  b.srcQueueFamilyIndex = VK_QUEUE_FAMILY_IGNORED;
  b.dstQueueFamilyIndex = VK_QUEUE_FAMILY_IGNORED;
  b.image = image;
  // Covers the colour aspect, mip levels from 0 up to levels, and a single array layer. Passing
  // fewer levels than the image has leaves the others in their old layout.
  b.subresourceRange = {VK_IMAGE_ASPECT_COLOR_BIT, 0, levels, 0, 1};
  return b;
}

// The buffer must hold width x height texels from offset 0; 640x480 with four-byte texels needs
// 1,228,800 bytes.
void record_copy_to_host(VkCommandBuffer cmd, VkImage image, VkExtent2D extent, VkBuffer buffer) {
  // The zeroed row length and image height tell Vulkan that rows are tightly packed to the image
  // extent.
  VkBufferImageCopy region{};
  region.imageSubresource = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 0, 1};
  region.imageExtent = {extent.width, extent.height, 1};
  vkCmdCopyImageToBuffer(cmd, image, VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL, buffer, 1, &region);
  // Waiting for a fence alone does not make device writes visible to the CPU; this
  // transfer-to-host dependency does that part.
  VkBufferMemoryBarrier to_host{};
  to_host.sType = VK_STRUCTURE_TYPE_BUFFER_MEMORY_BARRIER;
  to_host.srcAccessMask = VK_ACCESS_TRANSFER_WRITE_BIT;
  to_host.dstAccessMask = VK_ACCESS_HOST_READ_BIT;
  to_host.srcQueueFamilyIndex = VK_QUEUE_FAMILY_IGNORED;
  to_host.dstQueueFamilyIndex = VK_QUEUE_FAMILY_IGNORED;
  to_host.buffer = buffer;
  to_host.size = VK_WHOLE_SIZE;
  vkCmdPipelineBarrier(cmd, VK_PIPELINE_STAGE_TRANSFER_BIT, VK_PIPELINE_STAGE_HOST_BIT, 0, 0, nullptr, 1,
                       &to_host, 0, nullptr);
}

// Also recognises the 16-bit depth and stencil format, which pick_depth_format never chooses. A
// pure stencil format gives false.
bool has_stencil(VkFormat f) {
  return f == VK_FORMAT_D16_UNORM_S8_UINT || f == VK_FORMAT_D24_UNORM_S8_UINT ||
         f == VK_FORMAT_D32_SFLOAT_S8_UINT;
}

// ---------------------------------------------------------------------------------------
// HostBuffer

HostBuffer::HostBuffer(HostBuffer&& other) noexcept
    : device(std::exchange(other.device, VK_NULL_HANDLE)),
      buffer(std::exchange(other.buffer, VK_NULL_HANDLE)),
      memory(std::exchange(other.memory, VK_NULL_HANDLE)),
      mapped(std::exchange(other.mapped, nullptr)),
      capacity(std::exchange(other.capacity, 0)) {}

// Frees what this buffer owned before taking over the other's handles. The self-check matters
// because destroy() would otherwise free the very handles about to be moved, and the exchanges
// leave the source with nothing for its destructor to free.
HostBuffer& HostBuffer::operator=(HostBuffer&& other) noexcept {
  if (this != &other) {
    destroy();
    device = std::exchange(other.device, VK_NULL_HANDLE);
    buffer = std::exchange(other.buffer, VK_NULL_HANDLE);
    memory = std::exchange(other.memory, VK_NULL_HANDLE);
    mapped = std::exchange(other.mapped, nullptr);
    capacity = std::exchange(other.capacity, 0);
  }
  return *this;
}

// Unmaps, then destroys the buffer, then frees the memory it was bound to. Handles are nulled as
// they go, so a second call does nothing, and ensure can call it at whatever step it failed.
void HostBuffer::release() {
  if (!device) return;
  if (mapped) {
    vkUnmapMemory(device, memory);
    mapped = nullptr;
  }
  if (buffer) {
    vkDestroyBuffer(device, buffer, nullptr);
    buffer = VK_NULL_HANDLE;
  }
  if (memory) {
    vkFreeMemory(device, memory, nullptr);
    memory = VK_NULL_HANDLE;
  }
  // A zero capacity goes with the null buffer, so the next ensure has to allocate again.
  capacity = 0;
}

void HostBuffer::destroy() { release(); }

// With a capacity of 1000, a request for 800 returns at once and one for 1200 builds a new buffer
// of 1200. The old contents are not carried over, and the mapped address may change.
bool HostBuffer::ensure(const Context& ctx, uint64_t size, uint32_t usage) {
  // A request for nothing succeeds without making a buffer, so success does not by itself mean
  // that mapped is set.
  if (size == 0) return true;
  // The usage flags are not compared: they take effect when a buffer is created, so one HostBuffer
  // should keep to one usage.
  if (buffer && capacity >= size) return true;
  release();
  device = ctx.device;
  if (!device) return false;

  VkBufferCreateInfo info{};
  info.sType = VK_STRUCTURE_TYPE_BUFFER_CREATE_INFO;
  info.size = size;
  info.usage = usage;
  info.sharingMode = VK_SHARING_MODE_EXCLUSIVE;
  if (vkCreateBuffer(device, &info, nullptr, &buffer) != VK_SUCCESS) {
    buffer = VK_NULL_HANDLE;
    return false;
  }
  VkMemoryRequirements req{};
  vkGetBufferMemoryRequirements(device, buffer, &req);
  // Coherent memory is what lets write be a bare memcpy with no flush after it.
  if (allocate_memory(ctx, req, VK_MEMORY_PROPERTY_HOST_VISIBLE_BIT | VK_MEMORY_PROPERTY_HOST_COHERENT_BIT,
                      &memory) != Allocation::kDone) {
    release();
    return false;
  }
  if (vkBindBufferMemory(device, buffer, memory, 0) != VK_SUCCESS ||
      vkMapMemory(device, memory, 0, VK_WHOLE_SIZE, 0, &mapped) != VK_SUCCESS) {
    // Nulled before release(), which would otherwise try to unmap memory that was never mapped.
    mapped = nullptr;
    release();
    return false;
  }
  // Records the size asked for, not the possibly larger allocation, and is set last so that a
  // failed attempt leaves it at 0.
  capacity = size;
  return true;
}

// Does nothing when there is no mapping, so a caller that ignored a failed ensure loses the data
// silently.
void HostBuffer::write(const void* data, uint64_t size, uint64_t offset) {
  if (size == 0 || !mapped || !data) return;
  std::memcpy(static_cast<unsigned char*>(mapped) + offset, data, size);
}

// ---------------------------------------------------------------------------------------
// AttachmentImage

AttachmentImage::AttachmentImage(AttachmentImage&& other) noexcept
    : device(std::exchange(other.device, VK_NULL_HANDLE)),
      image(std::exchange(other.image, VK_NULL_HANDLE)),
      memory(std::exchange(other.memory, VK_NULL_HANDLE)),
      view(std::exchange(other.view, VK_NULL_HANDLE)) {}

// Works as HostBuffer's assignment does: free the old objects, then take the handles and leave the
// source empty.
AttachmentImage& AttachmentImage::operator=(AttachmentImage&& other) noexcept {
  if (this != &other) {
    destroy();
    device = std::exchange(other.device, VK_NULL_HANDLE);
    image = std::exchange(other.image, VK_NULL_HANDLE);
    memory = std::exchange(other.memory, VK_NULL_HANDLE);
    view = std::exchange(other.view, VK_NULL_HANDLE);
  }
  return *this;
}

// The view goes before the image it refers to, and the image before its memory. Null checks let
// create call this after a partial failure.
void AttachmentImage::destroy() {
  if (!device) return;
  if (view) {
    vkDestroyImageView(device, view, nullptr);
    view = VK_NULL_HANDLE;
  }
  if (image) {
    vkDestroyImage(device, image, nullptr);
    image = VK_NULL_HANDLE;
  }
  if (memory) {
    vkFreeMemory(device, memory, nullptr);
    memory = VK_NULL_HANDLE;
  }
}

// The usage flags must suit the chosen format, and aspect selects what the view exposes, such as
// colour or depth.
bool AttachmentImage::create(const Context& ctx, VkFormat format, VkExtent2D extent,
                             uint32_t usage, uint32_t aspect) {
  // The old image is freed first, so even a refused extent leaves the object empty, not holding
  // its previous image.
  destroy();
  device = ctx.device;
  if (!device || !image_extent_fits(ctx, extent)) return false;

  VkImageCreateInfo info{};
  info.sType = VK_STRUCTURE_TYPE_IMAGE_CREATE_INFO;
  info.imageType = VK_IMAGE_TYPE_2D;
  info.format = format;
  info.extent = {extent.width, extent.height, 1};
  info.mipLevels = 1;
  info.arrayLayers = 1;
  info.samples = VK_SAMPLE_COUNT_1_BIT;
  info.tiling = VK_IMAGE_TILING_OPTIMAL;
  info.usage = usage;
  info.sharingMode = VK_SHARING_MODE_EXCLUSIVE;
  info.initialLayout = VK_IMAGE_LAYOUT_UNDEFINED;
  if (vkCreateImage(device, &info, nullptr, &image) != VK_SUCCESS) {
    image = VK_NULL_HANDLE;
    return false;
  }
  VkMemoryRequirements req{};
  vkGetImageMemoryRequirements(device, image, &req);
  if (allocate_memory(ctx, req, VK_MEMORY_PROPERTY_DEVICE_LOCAL_BIT, &memory) != Allocation::kDone) {
    destroy();
    return false;
  }
  // Memory can be bound to an image just once and must be bound before the view is created, hence
  // this place in the order.
  if (vkBindImageMemory(device, image, memory, 0) != VK_SUCCESS) {
    destroy();
    return false;
  }
  VkImageViewCreateInfo view_info{};
  view_info.sType = VK_STRUCTURE_TYPE_IMAGE_VIEW_CREATE_INFO;
  view_info.image = image;
  view_info.viewType = VK_IMAGE_VIEW_TYPE_2D;
  view_info.format = format;
  view_info.components = {VK_COMPONENT_SWIZZLE_IDENTITY, VK_COMPONENT_SWIZZLE_IDENTITY,
                          VK_COMPONENT_SWIZZLE_IDENTITY, VK_COMPONENT_SWIZZLE_IDENTITY};
  view_info.subresourceRange = {aspect, 0, 1, 0, 1};
  if (vkCreateImageView(device, &view_info, nullptr, &view) != VK_SUCCESS) {
    // The handle is reset before destroy() so that a failed creation cannot lead to destroying a
    // view that does not exist.
    view = VK_NULL_HANDLE;
    destroy();
    return false;
  }
  return true;
}

}  // namespace velt::render::vk
