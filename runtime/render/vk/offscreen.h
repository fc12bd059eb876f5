// The picture one guest render is drawn into: a colour and a depth-stencil image of a
// fixed size with their render pass and framebuffer, one command buffer with its fence,
// and a host-visible buffer that receives the finished pixels (R, G, B, A bytes, rows
// packed top to bottom). `render` submits without waiting; the next `render`, `pixels`
// or `destroy` waits, at most one second. Game thread only.
#pragma once

#include "runtime/render/vk/context.h"
#include "runtime/render/vk/resources.h"

#include <vulkan/vulkan.h>

#include <atomic>
#include <cstdint>
#include <string>

namespace velt::render {
struct Frame;
}

namespace velt::render::vk {

class Renderer;
struct FrameGeometry;

class Offscreen {
 public:
  Offscreen() = default;
  ~Offscreen();
  Offscreen(const Offscreen&) = delete;
  Offscreen& operator=(const Offscreen&) = delete;

  bool create(Context& context, uint32_t width, uint32_t height);
  bool render(Renderer& renderer, const Frame& frame, const FrameGeometry& geometry);
  const uint32_t* pixels();
  bool copy_to_host();
  bool wait();
  void destroy();

  // The renderer this target last drew through is going away.
  void renderer_gone(Renderer* renderer);

  bool readback_each_render = false;
  // The next render alone also copies its picture to the host (its image then
  // stays ready for sampling, as without read-back), so that `pixels` after it
  // only waits for that render.
  bool copy_next_render = false;
  uint64_t renders = 0;
  Context* context = nullptr;
  uint32_t width = 0;
  uint32_t height = 0;
  AttachmentImage colour;
  AttachmentImage depth;
  VkFormat depth_format = VK_FORMAT_UNDEFINED;
  VkRenderPass render_pass = VK_NULL_HANDLE;
  VkFramebuffer framebuffer = VK_NULL_HANDLE;
  VkCommandPool command_pool = VK_NULL_HANDLE;
  VkCommandBuffer command_buffer = VK_NULL_HANDLE;
  VkFence fence = VK_NULL_HANDLE;
  HostBuffer readback;
  bool host_valid = false;
  bool pending = false;
  bool copied = false;
  std::string error;

 private:
  bool wait_fence();
  // Ends `cmd` and submits it with the fence (reset first); false with `error` set.
  bool submit(VkCommandBuffer cmd);

  Renderer* renderer_ = nullptr;
  bool wait_failed_ = false;  // a submission may still run: idle the device before freeing
  bool colour_in_transfer_layout_ = false;  // the last render ended with the copy
  std::atomic<bool> submit_failed_{false};  // set by the queue thread
};

}  // namespace velt::render::vk
