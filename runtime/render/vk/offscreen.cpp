/*
 * Draws frames into an image of fixed size and hands their pixels to the host. `create` builds the
 * images, pass, command buffer, fence and readback buffer; `render` records and submits without
 * waiting for its own work; `pixels` waits and, when the last render made no copy, submits one
 * through `copy_to_host`. Renders and late copies share one command buffer and one fence, so both
 * wait for whatever `pending` stands for before they record again. Between submissions the colour
 * image rests either in the sampled or in the transfer layout, and `colour_in_transfer_layout_`
 * remembers which.
 */
#include "runtime/render/vk/offscreen.h"

#include "runtime/render/vk/renderer.h"

#include <cstdio>

namespace velt::render::vk {

namespace {

constexpr uint64_t kOneSecond = 1'000'000'000ull;
constexpr const char* kTimeout = "the GPU did not finish the frame within a second";

}  // namespace

Offscreen::~Offscreen() { destroy(); }

bool Offscreen::create(Context& ctx, uint32_t w, uint32_t h) {
  // Has to come first: its wait may write a time-out into `error`, which is cleared next, and it
  // nulls `context`, which is set after it.
  destroy();
  error.clear();
  renders = 0;
  // Set before the first step that can fail, so that `destroy` finds the device and frees whatever
  // a partly finished `create` left.
  context = &ctx;
  width = w;
  height = h;
  if (w == 0 || h == 0) {
    error = "an offscreen target needs a non-empty size";
    return false;
  }
  // A limit of 0 skips this test and leaves the verdict to the image creation below.
  if (ctx.max_image_dimension != 0 && (w > ctx.max_image_dimension || h > ctx.max_image_dimension)) {
    char text[128];
    std::snprintf(text, sizeof text, "an offscreen target of %ux%u is larger than this GPU allows (%u)",
                  w, h, ctx.max_image_dimension);
    error = text;
    return false;
  }
  VkDevice device = ctx.device;
  if (!colour.create(ctx, VK_FORMAT_R8G8B8A8_UNORM, {w, h},
                     VK_IMAGE_USAGE_COLOR_ATTACHMENT_BIT | VK_IMAGE_USAGE_SAMPLED_BIT |
                         VK_IMAGE_USAGE_TRANSFER_SRC_BIT,
                     VK_IMAGE_ASPECT_COLOR_BIT)) {
    error = "could not create the offscreen colour attachment";
    return false;
  }
  depth_format = pick_depth_format(ctx.physical_device);
  const VkImageAspectFlags depth_aspect =
      VK_IMAGE_ASPECT_DEPTH_BIT | (has_stencil(depth_format) ? VK_IMAGE_ASPECT_STENCIL_BIT : 0);
  if (depth_format == VK_FORMAT_UNDEFINED ||
      !depth.create(ctx, depth_format, {w, h}, VK_IMAGE_USAGE_DEPTH_STENCIL_ATTACHMENT_BIT,
                    depth_aspect)) {
    error = "could not create the offscreen depth attachment";
    return false;
  }

  // The pass leaves the colour image in the transfer-source layout. This dependency makes the
  // colour writes finish and become visible before a copy recorded after the pass reads them.
  VkSubpassDependency dependency{};
  dependency.srcSubpass = 0;
  dependency.dstSubpass = VK_SUBPASS_EXTERNAL;
  dependency.srcStageMask = VK_PIPELINE_STAGE_COLOR_ATTACHMENT_OUTPUT_BIT;
  dependency.srcAccessMask = VK_ACCESS_COLOR_ATTACHMENT_WRITE_BIT;
  dependency.dstStageMask = VK_PIPELINE_STAGE_TRANSFER_BIT;
  dependency.dstAccessMask = VK_ACCESS_TRANSFER_READ_BIT;
  if (!create_colour_depth_pass(device, VK_FORMAT_R8G8B8A8_UNORM, VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL,
                                depth_format, VK_ATTACHMENT_LOAD_OP_CLEAR, &dependency, 1, &render_pass)) {
    error = "vkCreateRenderPass failed for the offscreen target";
    return false;
  }
  if (!create_framebuffer(device, render_pass, colour.view, depth.view, {w, h}, &framebuffer)) {
    error = "vkCreateFramebuffer failed for the offscreen target";
    return false;
  }

  if (const char* failed = create_command_buffers(ctx, 1, &command_pool, &command_buffer)) {
    error = std::string(failed) + " failed for the offscreen target";
    return false;
  }
  VkFenceCreateInfo fence_info{};
  fence_info.sType = VK_STRUCTURE_TYPE_FENCE_CREATE_INFO;
  if (vkCreateFence(device, &fence_info, nullptr, &fence) != VK_SUCCESS) {
    fence = VK_NULL_HANDLE;
    error = "vkCreateFence failed for the offscreen target";
    return false;
  }
  // Widened before multiplying, so the product does not wrap at 32 bits: 40000 x 40000 x 4 is
  // 6,400,000,000. A 1920 x 1080 target needs 8,294,400 bytes.
  const uint64_t bytes = static_cast<uint64_t>(w) * h * 4;
  if (!readback.ensure(ctx, bytes, VK_BUFFER_USAGE_TRANSFER_DST_BIT)) {
    error = "could not allocate the readback buffer";
    return false;
  }
  return true;
}

// Waits for the pending submission. A time-out keeps `pending`, so the command buffer
// and the fence are never reset while the device may still use them.
bool Offscreen::wait_fence() {
  if (!pending) return true;
  // The submission may have been handed to the queue thread, so this comes before the wait on the
  // fence.
  context->await_submission(fence);
  if (vkWaitForFences(context->device, 1, &fence, VK_TRUE, kOneSecond) != VK_SUCCESS) {
    error = kTimeout;
    wait_failed_ = true;
    return false;
  }
  // Cleared before the hand-over is checked: a submission that never reached the GPU leaves
  // nothing to wait for, and the next `render` may record again.
  pending = false;
  wait_failed_ = false;
  // The exchange also resets the flag, so one failure is reported once and not charged to the next
  // submission.
  if (submit_failed_.exchange(false)) {  // handed to the queue thread, which could not submit it
    error = "vkQueueSubmit failed";
    return false;
  }
  return true;
}

// Having nothing pending counts as success, even on a target that was never created.
bool Offscreen::wait() {
  if (!pending) return true;
  if (!context || !context->device) return false;
  return wait_fence();
}

// Leaves `pending` to the callers, which set it only after this returns true.
bool Offscreen::submit(VkCommandBuffer cmd) {
  if (vkEndCommandBuffer(cmd) != VK_SUCCESS) {
    error = "vkEndCommandBuffer failed";
    return false;
  }
  vkResetFences(context->device, 1, &fence);
  VkSubmitInfo info{};
  info.sType = VK_STRUCTURE_TYPE_SUBMIT_INFO;
  info.commandBufferCount = 1;
  info.pCommandBuffers = &cmd;
  // `submit_failed_` goes out by address and may be written later from the queue thread, so this
  // object must stay in place until the submission has been waited for.
  if (!context->submit(info, fence, &submit_failed_)) {
    error = "vkQueueSubmit failed";
    return false;
  }
  return true;
}

// Records and submits one frame. The previous submission used the same command buffer, so it has
// to finish first; when that wait times out, nothing is recorded and `pending` stays set for
// another try.
bool Offscreen::render(Renderer& renderer, const Frame& frame, const FrameGeometry& geometry) {
  if (!context || !command_buffer) return false;
  if (pending && !wait_fence()) return false;

  // A target is tied to one renderer at a time. The one it leaves is told to forget it, since
  // `destroy` will later notify only the renderer stored here.
  if (renderer_ != &renderer) {
    if (renderer_) renderer_->forget(this);
    renderer_ = &renderer;
  }
  VkCommandBuffer cmd = command_buffer;
  if (!begin_one_time(cmd)) {
    error = "vkBeginCommandBuffer failed";
    return false;
  }
  renderer.prepare(cmd, frame, this);

  // An execution-only dependency, with no access masks and no layout change: colour output waits
  // until earlier transfers and fragment sampling are done, so the clear cannot overtake a read of
  // the previous picture.
  vkCmdPipelineBarrier(cmd, VK_PIPELINE_STAGE_TRANSFER_BIT | VK_PIPELINE_STAGE_FRAGMENT_SHADER_BIT,
                       VK_PIPELINE_STAGE_COLOR_ATTACHMENT_OUTPUT_BIT, 0, 0, nullptr, 0, nullptr, 0,
                       nullptr);

  // Same order as the attachments, colour then depth. Depth starts at 0.0, the low end of the
  // viewport's range, so a less-than test would reject every fragment; the draws need a test that
  // keeps greater values.
  VkClearValue clears[2]{};
  clears[0].color = {{0.0f, 0.0f, 0.0f, 1.0f}};
  clears[1].depthStencil = {0.0f, 0};
  VkRenderPassBeginInfo pass{};
  pass.sType = VK_STRUCTURE_TYPE_RENDER_PASS_BEGIN_INFO;
  pass.renderPass = render_pass;
  pass.framebuffer = framebuffer;
  pass.renderArea = {{0, 0}, {width, height}};
  pass.clearValueCount = 2;
  pass.pClearValues = clears;
  vkCmdBeginRenderPass(cmd, &pass, VK_SUBPASS_CONTENTS_INLINE);
  VkViewport viewport{0.0f, 0.0f, static_cast<float>(width), static_cast<float>(height), 0.0f, 1.0f};
  vkCmdSetViewport(cmd, 0, 1, &viewport);
  VkRect2D scissor{{0, 0}, {width, height}};
  vkCmdSetScissor(cmd, 0, 1, &scissor);
  renderer.draw(cmd, frame, geometry, {width, height});
  vkCmdEndRenderPass(cmd);

  // With `readback_each_render` the pass is followed by a copy and the image stays in the transfer
  // layout. With `copy_next_render` alone it is copied and then moved to the sampled layout. With
  // neither it is only moved.
  const bool copy = readback_each_render || copy_next_render;
  if (copy) record_copy_to_host(cmd, colour.image, {width, height}, readback.buffer);
  if (!readback_each_render) {
    const VkImageMemoryBarrier to_read =
        image_barrier(colour.image, VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL, VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL,
                      VK_ACCESS_COLOR_ATTACHMENT_WRITE_BIT, VK_ACCESS_SHADER_READ_BIT);
    // After a copy the transition also waits for the copy's read.
    const VkPipelineStageFlags after =
        VK_PIPELINE_STAGE_COLOR_ATTACHMENT_OUTPUT_BIT | (copy ? VK_PIPELINE_STAGE_TRANSFER_BIT : 0);
    vkCmdPipelineBarrier(cmd, after, VK_PIPELINE_STAGE_FRAGMENT_SHADER_BIT, 0, 0, nullptr, 0, nullptr, 1, &to_read);
  }
  // A refused submission returns before the bookkeeping below, so the render is not counted and a
  // request in `copy_next_render` stays standing.
  if (!submit(cmd)) return false;
  ++renders;
  colour_in_transfer_layout_ = readback_each_render;
  host_valid = false;
  pending = true;
  copied = copy;
  copy_next_render = false;
  renderer.submitted(this);
  return true;
}

// Returns the mapped readback buffer, or null on failure. A finished copy is reused through
// `host_valid`; a copy recorded by the render needs only the wait; otherwise a separate copy is
// submitted. The pointer is into memory this target owns: a later copy overwrites it and `destroy`
// releases it.
const uint32_t* Offscreen::pixels() {
  if (host_valid) return static_cast<const uint32_t*>(readback.mapped);
  if (copied) {
    if (pending && !wait_fence()) return nullptr;
    host_valid = true;
    return static_cast<const uint32_t*>(readback.mapped);
  }
  if (!copy_to_host()) return nullptr;
  host_valid = true;
  return static_cast<const uint32_t*>(readback.mapped);
}

bool Offscreen::copy_to_host() {
  // Before the first render the image holds no picture and is in neither of the layouts the
  // barriers below name.
  if (!context || !command_buffer || renders == 0) return false;
  if (pending && !wait_fence()) return false;
  VkCommandBuffer cmd = command_buffer;
  if (!begin_one_time(cmd)) {
    error = "vkBeginCommandBuffer failed";
    return false;
  }
  // A target whose renders copy keeps the picture in the transfer layout.
  const bool move = !colour_in_transfer_layout_;
  if (move) {
    const VkImageMemoryBarrier to_copy =
        image_barrier(colour.image, VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL, VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL,
                      VK_ACCESS_SHADER_READ_BIT, VK_ACCESS_TRANSFER_READ_BIT);
    vkCmdPipelineBarrier(cmd, VK_PIPELINE_STAGE_FRAGMENT_SHADER_BIT,
                         VK_PIPELINE_STAGE_TRANSFER_BIT, 0, 0, nullptr, 0, nullptr, 1, &to_copy);
  }
  record_copy_to_host(cmd, colour.image, {width, height}, readback.buffer);
  // Puts the image back into the layout it had on entry, so `colour_in_transfer_layout_` needs no
  // update here.
  if (move) {
    const VkImageMemoryBarrier back =
        image_barrier(colour.image, VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL, VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL,
                      VK_ACCESS_TRANSFER_READ_BIT, VK_ACCESS_SHADER_READ_BIT);
    vkCmdPipelineBarrier(cmd, VK_PIPELINE_STAGE_TRANSFER_BIT,
                         VK_PIPELINE_STAGE_FRAGMENT_SHADER_BIT, 0, 0, nullptr, 0, nullptr, 1,
                         &back);
  }
  if (!submit(cmd)) return false;
  // Its own submission counts as pending until the wait succeeds.
  pending = true;
  // On a time-out `pending` stays set, so `pixels` does not mark the buffer valid while the copy
  // may still be writing to it.
  return wait_fence();
}

// Drops the pointer without calling `forget`, as the renderer is the one leaving. The comparison
// ignores a renderer that this target has already exchanged for another.
void Offscreen::renderer_gone(Renderer* renderer) {
  if (renderer_ == renderer) renderer_ = nullptr;
}

// May run on an empty target and more than once: handles are tested before they are destroyed and
// nulled afterwards. The renderer is notified first, while the target's objects still exist.
void Offscreen::destroy() {
  if (renderer_) {
    renderer_->forget(this);
    renderer_ = nullptr;
  }
  if (context && context->device) {
    VkDevice device = context->device;
    if (pending) wait_fence();
    // After a wait that timed out the device may still use what is freed below.
    if (pending || wait_failed_) context->wait_idle();
    pending = false;
    wait_failed_ = false;
    if (fence) vkDestroyFence(device, fence, nullptr);
    // Destroying the pool also frees `command_buffer`, which is therefore only nulled below.
    if (command_pool) vkDestroyCommandPool(device, command_pool, nullptr);
    if (framebuffer) vkDestroyFramebuffer(device, framebuffer, nullptr);
    if (render_pass) vkDestroyRenderPass(device, render_pass, nullptr);
  }
  fence = VK_NULL_HANDLE;
  command_pool = VK_NULL_HANDLE;
  command_buffer = VK_NULL_HANDLE;
  framebuffer = VK_NULL_HANDLE;
  render_pass = VK_NULL_HANDLE;
  readback.destroy();
  colour.destroy();
  depth.destroy();
  host_valid = false;
  pending = false;
  copied = false;
  context = nullptr;
}

}  // namespace velt::render::vk
