/*
 * Creates Vulkan buffers that the CPU fills through a lasting mapping, and single-sample 2D images
 * with their own memory and view. Both kinds get memory through allocate_memory(), which picks a
 * type by the resource's requirements and the wanted properties. Each object owns its handles: a
 * move empties the source, and a failed creation releases what was already made. Nothing here
 * waits for the GPU, so the caller must ensure that a resource is no longer in use before
 * destroying, replacing or regrowing it.
 */
#include "runtime/host/resources.h"

#include <cstring>
#include <utility>

namespace velt::render::vk {

// Returns the first type that the resource allows and that has all wanted properties; extra flags
// do no harm. With type_bits 0b1010 only types 1 and 3 qualify, and if type 1 lacks a wanted flag
// the answer is 3. 0xFFFFFFFF means none fits.
uint32_t find_memory_type(const VkPhysicalDeviceMemoryProperties& memory, uint32_t type_bits,
                          uint32_t properties) {
  const uint32_t count = memory.memoryTypeCount < VK_MAX_MEMORY_TYPES ? memory.memoryTypeCount
                                                                      : VK_MAX_MEMORY_TYPES;
  for (uint32_t i = 0; i < count; ++i) {
    if ((type_bits & (1u << i)) &&
        (memory.memoryTypes[i].propertyFlags & properties) == properties) {
      return i;
    }
  }
  return 0xFFFFFFFFu;
}

uint32_t find_memory_type(VkPhysicalDevice physical_device, uint32_t type_bits,
                          uint32_t properties) {
  VkPhysicalDeviceMemoryProperties memory{};
  vkGetPhysicalDeviceMemoryProperties(physical_device, &memory);
  return find_memory_type(memory, type_bits, properties);
}

VkFormat pick_depth_format(const std::function<VkFormatFeatureFlags(VkFormat)>& optimal_features) {
  // Order is preference: formats with stencil come first, then depth only. If no candidate can be
  // a depth attachment the result is VK_FORMAT_UNDEFINED, which the caller must handle.
  static constexpr VkFormat kCandidates[] = {VK_FORMAT_D32_SFLOAT_S8_UINT,
                                             VK_FORMAT_D24_UNORM_S8_UINT, VK_FORMAT_D32_SFLOAT,
                                             VK_FORMAT_D16_UNORM};
  for (VkFormat f : kCandidates) {
    if (optimal_features(f) & VK_FORMAT_FEATURE_DEPTH_STENCIL_ATTACHMENT_BIT) return f;
  }
  return VK_FORMAT_UNDEFINED;
}

Allocation allocate_memory(const Context& ctx, const VkMemoryRequirements& requirements, uint32_t properties,
                           VkDeviceMemory* memory) {
  *memory = VK_NULL_HANDLE;
  VkMemoryAllocateInfo alloc{};
  alloc.sType = VK_STRUCTURE_TYPE_MEMORY_ALLOCATE_INFO;
  // The required size can exceed the size asked for at creation because of alignment and padding.
  alloc.allocationSize = requirements.size;
  alloc.memoryTypeIndex = find_memory_type(ctx.physical_device, requirements.memoryTypeBits, properties);
  // Kept apart from kFailed: here no suitable type exists, while kFailed means that the driver
  // refused the allocation.
  if (alloc.memoryTypeIndex == 0xFFFFFFFFu) return Allocation::kNoMemoryType;
  if (vkAllocateMemory(ctx.device, &alloc, nullptr, memory) != VK_SUCCESS) {
    *memory = VK_NULL_HANDLE;
    return Allocation::kFailed;
  }
  return Allocation::kDone;
}

VkFormat pick_depth_format(VkPhysicalDevice physical_device) {
  return pick_depth_format([physical_device](VkFormat f) {
    VkFormatProperties props{};
    vkGetPhysicalDeviceFormatProperties(physical_device, f, &props);
    // Optimal-tiling features are the relevant ones because AttachmentImage::create() uses that
    // tiling.
    return props.optimalTilingFeatures;
  });
}

bool image_extent_fits(const Context& ctx, VkExtent2D extent) {
  if (extent.width == 0 || extent.height == 0) return false;
  // A maximum of 0 counts as unknown and skips the upper check.
  if (ctx.max_image_dimension != 0 &&
      (extent.width > ctx.max_image_dimension || extent.height > ctx.max_image_dimension)) {
    return false;
  }
  return true;
}

// ---------------------------------------------------------------------------------------
// HostBuffer

HostBuffer::HostBuffer(HostBuffer&& other) noexcept
    : device(std::exchange(other.device, VK_NULL_HANDLE)),
      buffer(std::exchange(other.buffer, VK_NULL_HANDLE)),
      memory(std::exchange(other.memory, VK_NULL_HANDLE)),
      mapped(std::exchange(other.mapped, nullptr)),
      capacity(std::exchange(other.capacity, 0)) {}

HostBuffer& HostBuffer::operator=(HostBuffer&& other) noexcept {
  // Without this test a self-move would destroy the very handles it is about to take.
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

// Unmaps, then destroys the buffer, then frees the memory behind it. Handles are nulled as they
// go, so it can be repeated and also cleans up a half-built buffer. device is kept.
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
  capacity = 0;
}

void HostBuffer::destroy() { release(); }

// Grows only: with capacity 4096 a request for 1000 keeps the buffer, one for 5000 replaces it
// with a 5000-byte one. Replacement loses the contents and invalidates earlier copies of buffer
// and mapped. usage matters only at creation, so one object should be used with the same flags
// throughout. Size 0 succeeds without creating anything.
bool HostBuffer::ensure(const Context& ctx, uint64_t size, uint32_t usage) {
  if (size == 0) return true;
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
  // Coherent memory lets write() do a plain copy with no explicit flush.
  if (allocate_memory(ctx, req, VK_MEMORY_PROPERTY_HOST_VISIBLE_BIT | VK_MEMORY_PROPERTY_HOST_COHERENT_BIT,
                      &memory) != Allocation::kDone) {
    release();
    return false;
  }
  if (vkBindBufferMemory(device, buffer, memory, 0) != VK_SUCCESS ||
      vkMapMemory(device, memory, 0, VK_WHOLE_SIZE, 0, &mapped) != VK_SUCCESS) {
    // A failed bind or map leaves no mapping, so release() must not try to unmap.
    mapped = nullptr;
    release();
    return false;
  }
  // Set last, and to the requested size rather than the larger allocation.
  capacity = size;
  return true;
}

// Does nothing when there is no mapping or no data. The caller must keep offset + size within
// capacity.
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

// Goes from dependent to dependency: the view refers to the image, and the image is bound to the
// memory. Null handles are skipped, so create() can call it at any stage of a failure.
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

bool AttachmentImage::create(const Context& ctx, VkFormat format, VkExtent2D extent,
                             uint32_t usage, uint32_t aspect) {
  // The previous image goes first, so a failed create() leaves the object empty rather than with
  // its old image.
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
  // The contents start undefined, and the image needs a layout transition before or at its first
  // use.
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
  // Vulkan requires memory to be bound before a view of the image is created.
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
  // One mip level and one layer, matching the image above. aspect must suit the format, such as
  // depth for a depth format.
  view_info.subresourceRange = {aspect, 0, 1, 0, 1};
  if (vkCreateImageView(device, &view_info, nullptr, &view) != VK_SUCCESS) {
    view = VK_NULL_HANDLE;
    destroy();
    return false;
  }
  return true;
}

}  // namespace velt::render::vk
