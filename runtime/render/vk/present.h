// The last drawing step of a windowed frame: one picture drawn over the whole target
// inside the window's render pass with a single triangle, fitted (letterbox, crop or
// stretch at a chosen aspect) and box-filtered when shrunk. The picture is either the
// presenter's own image, filled from CPU pixels by `upload`, or an image view that
// somebody else rendered (`draw_view`).
#pragma once

#include "runtime/render/vk/context.h"
#include "runtime/render/vk/present_options.h"
#include "runtime/render/vk/resources.h"

#include <vulkan/vulkan.h>

#include <cstdint>
#include <functional>
#include <string>

namespace velt::render::vk {

// The shaders' push block (40 bytes).
struct Push {
  float scale[2];
  float offset[2];
  float texel[2];
  float taps[2];
  float mode[2];
};
static_assert(sizeof(Push) == 40);

// Where a picture of `iw` x `ih` goes in a target of `extent`: letterbox, crop or stretch
// by `options` (or stretched, alpha kept, for a blended overlay). Both sides of the
// picture and of the extent must be non-zero.
Push place_picture(uint32_t iw, uint32_t ih, VkExtent2D extent, bool blend, const PresentOptions& options);

struct Presenter {
  static constexpr uint32_t kViewSets = 4;  // foreign views drawn before a rebuild
  static constexpr uint32_t kSlots = 2;     // frames in flight

  VkFilter filter = VK_FILTER_NEAREST;
  bool blend = false;
  // One descriptor set per foreign view, so that a frame in flight keeps reading its own.
  VkDescriptorSet view_sets[kViewSets] = {};
  VkImageView bound_views[kViewSets] = {};
  const Context* ctx = nullptr;
  VkRenderPass render_pass = VK_NULL_HANDLE;
  VkShaderModule vertex_module = VK_NULL_HANDLE;
  VkShaderModule fragment_module = VK_NULL_HANDLE;
  VkDescriptorSetLayout set_layout = VK_NULL_HANDLE;
  VkDescriptorPool pool = VK_NULL_HANDLE;
  VkDescriptorSet image_set = VK_NULL_HANDLE;
  VkPipelineLayout pipeline_layout = VK_NULL_HANDLE;
  VkPipeline pipeline = VK_NULL_HANDLE;
  VkSampler sampler = VK_NULL_HANDLE;
  VkImage image = VK_NULL_HANDLE;
  VkDeviceMemory memory = VK_NULL_HANDLE;
  VkImageView view = VK_NULL_HANDLE;
  // CPU copies of the picture, one per frame slot: a slot's copy may still be read by
  // the GPU while the other slot's is written.
  HostBuffer staging[kSlots];
  uint32_t width = 0;
  uint32_t height = 0;
  bool ready = false;
  std::string error;

  Presenter() = default;
  ~Presenter();
  Presenter(const Presenter&) = delete;
  Presenter& operator=(const Presenter&) = delete;

  bool create(Context& ctx, VkRenderPass render_pass);
  // Records the copy of `pixels` (after `overlay` drew into the copy) into the image.
  // `slot` is the window's frame slot of the frame that draws it.
  bool upload(VkCommandBuffer cmd, const uint32_t* pixels, uint32_t w, uint32_t h,
              const std::function<void(uint32_t*, uint32_t, uint32_t)>& overlay, uint32_t slot);
  bool draw(VkCommandBuffer cmd, VkExtent2D extent);
  bool draw_view(VkCommandBuffer cmd, VkImageView view, uint32_t w, uint32_t h, VkExtent2D extent);
  bool draw_set(VkCommandBuffer cmd, VkDescriptorSet set, uint32_t w, uint32_t h, VkExtent2D extent);
  // Forgets which views the view sets hold. The owner calls it after the device wait of
  // a target rebuild, since a new view may reuse an old handle.
  void forget_views();
  bool ensure_image(uint32_t w, uint32_t h);
  void destroy_image();
  void destroy();

 private:
  bool record_draw(VkCommandBuffer cmd, VkDescriptorSet set, uint32_t w, uint32_t h, VkExtent2D extent);
};

}  // namespace velt::render::vk
