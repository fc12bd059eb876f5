// One presented frame on lavapipe: the presenter's upload of a 640 x 480 picture and
// its draw into a 1280 x 720 target (letterboxed), recorded, submitted and waited for.
#include <benchmark/benchmark.h>

#include <vector>

#include "runtime/render/vk/present.h"
#include "support/vk_fixture.h"

namespace {

using namespace velt::render::vk;

// Owns everything needed to draw a frame. create() stops at the first failure and may leave the
// rest unmade; the destructor copes with a half-built object. ctx is declared first, so it is the
// last member to be destroyed.
struct Setup {
  Context ctx;
  AttachmentImage target;
  VkRenderPass pass = VK_NULL_HANDLE;
  VkFramebuffer framebuffer = VK_NULL_HANDLE;
  velt::test::CommandLoop commands;
  Presenter presenter;
  VkExtent2D extent{1280, 720};
  std::string why;

  bool create() {
    // The driver is chosen before the context is created on it. `why` is filled by the test
    // helpers; other failures leave it empty, and the benchmark then looks at the presenter's
    // error.
    if (!velt::test::use_lavapipe(&why) || !ctx.create({}, false)) return false;
    if (!target.create(ctx, VK_FORMAT_B8G8R8A8_UNORM, extent, VK_IMAGE_USAGE_COLOR_ATTACHMENT_BIT,
                       VK_IMAGE_ASPECT_COLOR_BIT))
      return false;
    VkAttachmentDescription a{};
    a.format = VK_FORMAT_B8G8R8A8_UNORM;
    a.samples = VK_SAMPLE_COUNT_1_BIT;
    // The letterboxed picture doesn't cover the whole target, so the bars get their colour from
    // this clear. It also makes the undefined initial layout below acceptable, as the old contents
    // are not needed.
    a.loadOp = VK_ATTACHMENT_LOAD_OP_CLEAR;
    a.storeOp = VK_ATTACHMENT_STORE_OP_STORE;
    a.stencilLoadOp = VK_ATTACHMENT_LOAD_OP_DONT_CARE;
    a.stencilStoreOp = VK_ATTACHMENT_STORE_OP_DONT_CARE;
    a.initialLayout = VK_IMAGE_LAYOUT_UNDEFINED;
    a.finalLayout = VK_IMAGE_LAYOUT_COLOR_ATTACHMENT_OPTIMAL;
    VkAttachmentReference ref{0, VK_IMAGE_LAYOUT_COLOR_ATTACHMENT_OPTIMAL};
    VkSubpassDescription sub{};
    sub.pipelineBindPoint = VK_PIPELINE_BIND_POINT_GRAPHICS;
    sub.colorAttachmentCount = 1;
    sub.pColorAttachments = &ref;
    VkRenderPassCreateInfo rp{};
    rp.sType = VK_STRUCTURE_TYPE_RENDER_PASS_CREATE_INFO;
    rp.attachmentCount = 1;
    rp.pAttachments = &a;
    rp.subpassCount = 1;
    rp.pSubpasses = &sub;
    if (vkCreateRenderPass(ctx.device, &rp, nullptr, &pass) != VK_SUCCESS) return false;
    VkFramebufferCreateInfo fi{};
    fi.sType = VK_STRUCTURE_TYPE_FRAMEBUFFER_CREATE_INFO;
    fi.renderPass = pass;
    fi.attachmentCount = 1;
    fi.pAttachments = &target.view;
    fi.width = extent.width;
    fi.height = extent.height;
    fi.layers = 1;
    if (vkCreateFramebuffer(ctx.device, &fi, nullptr, &framebuffer) != VK_SUCCESS) return false;
    // The presenter comes last because it is built against the render pass.
    return commands.create(ctx, &why) && presenter.create(ctx, pass);
  }

  // True when the commands ran and the draw was recorded. `drawn` is read after run() has called
  // the lambda, and stays false if the lambda was never reached.
  bool frame(const std::vector<uint32_t>& pixels, uint32_t slot) {
    bool drawn = false;
    return commands.run([&](VkCommandBuffer cmd) { drawn = record(cmd, pixels, slot); }) && drawn;
  }

  bool record(VkCommandBuffer cmd, const std::vector<uint32_t>& pixels, uint32_t slot) {
    // Must come before the render pass begins: Vulkan does not allow copies into images inside
    // one.
    if (!presenter.upload(cmd, pixels.data(), 640, 480, {}, slot)) return false;
    VkClearValue clear{};
    VkRenderPassBeginInfo rb{};
    rb.sType = VK_STRUCTURE_TYPE_RENDER_PASS_BEGIN_INFO;
    rb.renderPass = pass;
    rb.framebuffer = framebuffer;
    rb.renderArea.extent = extent;
    rb.clearValueCount = 1;
    rb.pClearValues = &clear;
    vkCmdBeginRenderPass(cmd, &rb, VK_SUBPASS_CONTENTS_INLINE);
    // Viewport and scissor don't carry over from an earlier command buffer, so they are set in
    // each one. The viewport's size has to match `extent`.
    VkViewport viewport{0, 0, 1280, 720, 0, 1};
    VkRect2D scissor{{0, 0}, extent};
    vkCmdSetViewport(cmd, 0, 1, &viewport);
    vkCmdSetScissor(cmd, 0, 1, &scissor);
    // The result is kept, not returned at once, so that the render pass is ended even when the
    // draw fails.
    const bool drawn = presenter.draw(cmd, extent);
    vkCmdEndRenderPass(cmd);
    return drawn;
  }

  ~Setup() {
    presenter.destroy();
    // Without a device none of the handles in this block were made. The wait comes first, because
    // objects still in use by the GPU must not be destroyed.
    if (ctx.device) {
      vkDeviceWaitIdle(ctx.device);
      commands.destroy();
      if (framebuffer) vkDestroyFramebuffer(ctx.device, framebuffer, nullptr);
      if (pass) vkDestroyRenderPass(ctx.device, pass, nullptr);
    }
    // The target goes after the framebuffer that refers to its view.
    target.destroy();
  }
};

void BM_UploadAndDraw640x480Into1280x720(benchmark::State& state) {
  Setup s;
  if (!s.create()) {
    state.SkipWithError(s.why.empty() ? (s.presenter.error.empty() ? "set-up failed" : s.presenter.error.c_str())
                                      : s.why.c_str());
    return;
  }
  std::vector<uint32_t> pixels(640 * 480);
  // Multiplying by a large odd number scatters the colours, and the OR makes each pixel opaque: i
  // = 1 gives 0x9E3779B1, stored as 0xFF3779B1.
  for (size_t i = 0; i < pixels.size(); ++i) pixels[i] = static_cast<uint32_t>(i * 2654435761u) | 0xFF000000u;
  uint32_t slot = 0;
  for (auto _ : state) {
    // Flips the colour bits and leaves alpha alone. Pixel 0 and pixel 1 take turns, so each
    // picture differs from the one before.
    pixels[slot] ^= 0x00FFFFFFu;  // a changed picture each frame
    if (!s.frame(pixels, slot)) {
      state.SkipWithError("the frame failed");
      return;
    }
    slot ^= 1;
  }
}
// Lavapipe draws on worker threads while this one waits, so wall-clock time is measured; the CPU
// time of this thread would miss that work.
BENCHMARK(BM_UploadAndDraw640x480Into1280x720)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
