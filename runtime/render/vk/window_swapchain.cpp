// The window's swap chain, render targets and two-slot frame cycle.
#include "runtime/render/vk/window.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include "runtime/core/helpers.h"

namespace velt::render::vk {

namespace {


// DXGI mode for the window's present mode, with VELT_DXGI_LATEST read once per process.
DxgiPresenter::Mode dxgi_mode(int present_mode) {
  static const bool latest = [] {
    const char* v = std::getenv("VELT_DXGI_LATEST");
    return v && v[0] == '1';
  }();
  // Immediate mode takes precedence over the environment variable. Modes 0 and 1 are treated alike
  // here, and the variable decides between latest and vsync for both.
  if (present_mode == 2) return DxgiPresenter::Mode::immediate;
  return latest ? DxgiPresenter::Mode::latest : DxgiPresenter::Mode::vsync;
}

}  // namespace

bool choose_surface_format(const std::vector<VkSurfaceFormatKHR>& offered, VkSurfaceFormatKHR& out) {
  if (offered.empty()) return false;
  // The wanted formats form the outer loop, so our preference decides and not the order in which
  // the surface lists its pairs.
  for (VkFormat wanted : {VK_FORMAT_B8G8R8A8_UNORM, VK_FORMAT_R8G8B8A8_UNORM}) {
    for (const VkSurfaceFormatKHR& f : offered) {
      if (f.format == wanted && f.colorSpace == VK_COLOR_SPACE_SRGB_NONLINEAR_KHR) {
        out = f;
        return true;
      }
    }
  }
  out = offered[0];
  return true;
}

bool convert_to_rgb(const uint8_t* pixels, uint32_t width, uint32_t height, VkFormat format,
                    std::vector<uint8_t>& rgb) {
  bool bgra = false;
  switch (format) {
    case VK_FORMAT_B8G8R8A8_UNORM:
    case VK_FORMAT_B8G8R8A8_SRGB:
      bgra = true;
      break;
    case VK_FORMAT_R8G8B8A8_UNORM:
    case VK_FORMAT_R8G8B8A8_SRGB:
      break;
    default:
      return false;
  }
  // Widened before multiplying so that large images do not overflow 32 bits. The input must be
  // tightly packed, four bytes a pixel with no row padding.
  const size_t count = static_cast<size_t>(width) * height;
  rgb.resize(count * 3);
  // Byte offsets of red and blue within a pixel. For BGRA bytes 10, 20, 30, 255 red is at offset 2
  // and blue at 0, giving 30, 20, 10.
  const int r = bgra ? 2 : 0, b = bgra ? 0 : 2;
  for (size_t i = 0; i < count; ++i) {
    rgb[i * 3 + 0] = pixels[i * 4 + r];
    rgb[i * 3 + 1] = pixels[i * 4 + 1];
    rgb[i * 3 + 2] = pixels[i * 4 + b];
  }
  return true;
}

VkPresentModeKHR Window::choose_present_mode() const {
  // FIFO is the one mode Vulkan requires every surface to support, so it needs no query and also
  // serves as the fallback below.
  if (present_mode == 0) return VK_PRESENT_MODE_FIFO_KHR;
  const VkPresentModeKHR wanted = present_mode == 1 ? VK_PRESENT_MODE_MAILBOX_KHR : VK_PRESENT_MODE_IMMEDIATE_KHR;
  uint32_t count = 0;
  std::vector<VkPresentModeKHR> modes;
  if (vkGetPhysicalDeviceSurfacePresentModesKHR(context.physical_device, surface, &count, nullptr) == VK_SUCCESS) {
    modes.resize(count);
    // Errors are negative. VK_INCOMPLETE is positive and passes, leaving a shorter but usable list
    // that is trimmed to the count written.
    if (vkGetPhysicalDeviceSurfacePresentModesKHR(context.physical_device, surface, &count, modes.data()) < 0)
      modes.clear();
    modes.resize(std::min<size_t>(count, modes.size()));
  }
  for (VkPresentModeKHR m : modes) {
    if (m == wanted) return wanted;
  }
  std::fprintf(stderr, "present mode not available on this surface; using vsync\n");
  return VK_PRESENT_MODE_FIFO_KHR;
}

std::string Window::present_path() const { return dxgi ? dxgi->description() : "Vulkan swapchain"; }

// Makes the swap chain and fetches its images. A surface without area is a success that leaves
// `swapchain` null and `image_count` untouched, so callers must test the handle as well as the
// result.
bool Window::create_vulkan_swapchain(uint32_t& image_count) {
  VkSurfaceCapabilitiesKHR caps{};
  if (vkGetPhysicalDeviceSurfaceCapabilitiesKHR(context.physical_device, surface, &caps) != VK_SUCCESS) {
    error = "vkGetPhysicalDeviceSurfaceCapabilitiesKHR failed";
    return false;
  }
  uint32_t count = 0;
  std::vector<VkSurfaceFormatKHR> formats;
  if (vkGetPhysicalDeviceSurfaceFormatsKHR(context.physical_device, surface, &count, nullptr) == VK_SUCCESS) {
    formats.resize(count);
    if (vkGetPhysicalDeviceSurfaceFormatsKHR(context.physical_device, surface, &count, formats.data()) < 0)
      formats.clear();
    formats.resize(std::min<size_t>(count, formats.size()));
  }
  VkSurfaceFormatKHR chosen{};
  if (!choose_surface_format(formats, chosen)) {
    error = "vkCreateSwapchainKHR failed";
    return false;
  }
  format = chosen.format;
  extent = caps.currentExtent;
  int pw = 0, ph = 0;
  pixel_size(pw, ph);
  // This value is Vulkan's sign that the surface takes its size from the swap chain. The window's
  // pixel size is used then, clamped to the limits the surface reports.
  if (extent.width == 0xFFFFFFFFu) {
    extent.width = std::clamp(static_cast<uint32_t>(std::max(pw, 0)), caps.minImageExtent.width,
                              caps.maxImageExtent.width);
    extent.height = std::clamp(static_cast<uint32_t>(std::max(ph, 0)), caps.minImageExtent.height,
                               caps.maxImageExtent.height);
  }
  // A minimised window can report a zero extent, which is not valid for a swap chain.
  // `begin_frame` returns false while the handle is null.
  if (extent.width == 0 || extent.height == 0) return true;
  if (env_set("VELT_SWAPCHAIN_TRACE"))
    std::fprintf(stderr, "swapchain: %ux%u (window %dx%d)\n", extent.width, extent.height, pw, ph);

  // One image above the minimum, so that acquiring is less likely to wait on the presentation
  // engine. A maximum of 0 means no limit: minimum 2 with maximum 0 asks for 3, while minimum 2
  // with maximum 2 asks for 2.
  uint32_t wanted_images = caps.minImageCount + 1;
  if (caps.maxImageCount != 0 && caps.maxImageCount < wanted_images) wanted_images = caps.maxImageCount;
  VkSwapchainCreateInfoKHR info{};
  info.sType = VK_STRUCTURE_TYPE_SWAPCHAIN_CREATE_INFO_KHR;
  info.surface = surface;
  info.minImageCount = wanted_images;
  info.imageFormat = chosen.format;
  info.imageColorSpace = chosen.colorSpace;
  info.imageExtent = extent;
  info.imageArrayLayers = 1;
  // Transfer source only where the surface allows it; without it frames are not kept.
  info.imageUsage = VK_IMAGE_USAGE_COLOR_ATTACHMENT_BIT |
                    (caps.supportedUsageFlags & VK_IMAGE_USAGE_TRANSFER_SRC_BIT);
  // Has to agree with the usage flags above, since `end_frame` records a transfer read from the
  // image whenever this is set.
  can_copy = (caps.supportedUsageFlags & VK_IMAGE_USAGE_TRANSFER_SRC_BIT) != 0;
  info.imageSharingMode = VK_SHARING_MODE_EXCLUSIVE;
  info.preTransform = caps.currentTransform;
  info.compositeAlpha = VK_COMPOSITE_ALPHA_OPAQUE_BIT_KHR;
  info.presentMode = choose_present_mode();
  info.clipped = VK_TRUE;
  if (vkCreateSwapchainKHR(context.device, &info, nullptr, &swapchain) != VK_SUCCESS) {
    // Put back to null because `destroy_swapchain` and `begin_frame` take any other value for a
    // live swap chain.
    swapchain = VK_NULL_HANDLE;
    error = "vkCreateSwapchainKHR failed";
    return false;
  }
  count = 0;
  // The driver may create more images than were asked for, so the real count is read back and used
  // from here on.
  vkGetSwapchainImagesKHR(context.device, swapchain, &count, nullptr);
  images.resize(count);
  if (vkGetSwapchainImagesKHR(context.device, swapchain, &count, images.data()) < 0) {
    images.clear();
    error = "vkGetSwapchainImagesKHR failed";
    return false;
  }
  images.resize(count);
  image_count = count;
  return true;
}

// Builds the images and targets for whichever presenter is in use. It expects the old ones to be
// gone. After a failure, whatever was already made stays in the members for `destroy_swapchain` to
// release.
bool Window::create_swapchain() {
  if (dxgi) {
    int w = 0, h = 0;
    pixel_size(w, h);
    extent = {static_cast<uint32_t>(std::max(w, 0)), static_cast<uint32_t>(std::max(h, 0))};
    // With no area `images` stays empty, which is how `begin_frame` knows on this path that there
    // is nothing to draw to.
    if (w < 1 || h < 1) return true;
    format = VK_FORMAT_B8G8R8A8_UNORM;
    std::string reason;
    if (!dxgi->resize(extent.width, extent.height, reason)) {
      error = reason;
      return false;
    }
    // These handles belong to the presenter. `destroy_swapchain` just forgets them here and has
    // `release_images` called for the rest.
    images = dxgi->images;
    can_copy = true;
    if (env_set("VELT_SWAPCHAIN_TRACE")) std::fprintf(stderr, "swapchain: DXGI %ux%u\n", extent.width, extent.height);
    return create_targets(static_cast<uint32_t>(images.size()));
  }
  uint32_t count = 0;
  if (!create_vulkan_swapchain(count)) return false;
  if (!swapchain) return true;  // no area: no targets until a later recreation
  return create_targets(count);
}

// Makes one depth buffer and one render pass shared by all images, then a view, a framebuffer and
// a semaphore for each image. The three vectors are indexed by image number, like `images`.
bool Window::create_targets(uint32_t image_count) {
  depth_format = pick_depth_format(context.physical_device);
  if (depth_format == VK_FORMAT_UNDEFINED) {
    error = "no supported depth format";
    return false;
  }
  if (!depth.create(context, depth_format, extent, VK_IMAGE_USAGE_DEPTH_STENCIL_ATTACHMENT_BIT,
                    VK_IMAGE_ASPECT_DEPTH_BIT)) {
    error = "could not create the depth buffer";
    return false;
  }
  VkSubpassDependency deps[2]{};
  deps[0].srcSubpass = VK_SUBPASS_EXTERNAL;
  deps[0].dstSubpass = 0;
  // The colour output stage matches the stage at which `end_frame` waits for the acquired image,
  // so the pass's layout change cannot run before the image is available.
  deps[0].srcStageMask = VK_PIPELINE_STAGE_COLOR_ATTACHMENT_OUTPUT_BIT | VK_PIPELINE_STAGE_EARLY_FRAGMENT_TESTS_BIT;
  deps[0].dstStageMask = deps[0].srcStageMask;
  deps[0].srcAccessMask = 0;
  deps[0].dstAccessMask = VK_ACCESS_COLOR_ATTACHMENT_WRITE_BIT | VK_ACCESS_DEPTH_STENCIL_ATTACHMENT_WRITE_BIT;
  // The kept copy of a frame reads the colour target after the pass.
  deps[1].srcSubpass = 0;
  deps[1].dstSubpass = VK_SUBPASS_EXTERNAL;
  deps[1].srcStageMask = VK_PIPELINE_STAGE_COLOR_ATTACHMENT_OUTPUT_BIT;
  deps[1].dstStageMask = VK_PIPELINE_STAGE_TRANSFER_BIT;
  deps[1].srcAccessMask = VK_ACCESS_COLOR_ATTACHMENT_WRITE_BIT;
  deps[1].dstAccessMask = VK_ACCESS_TRANSFER_READ_BIT;
  // The pass leaves the colour image in this layout, and `shown` in `end_frame` must name the same
  // one for its barriers to be valid.
  if (!create_colour_depth_pass(context.device, format,
                                dxgi ? VK_IMAGE_LAYOUT_GENERAL : VK_IMAGE_LAYOUT_PRESENT_SRC_KHR, depth_format,
                                VK_ATTACHMENT_LOAD_OP_DONT_CARE, deps, 2, &render_pass)) {
    error = "vkCreateRenderPass failed";
    return false;
  }
  VkSemaphoreCreateInfo semaphore_info{};
  semaphore_info.sType = VK_STRUCTURE_TYPE_SEMAPHORE_CREATE_INFO;
  for (uint32_t i = 0; i < image_count && i < images.size(); ++i) {
    VkImageViewCreateInfo vi{};
    vi.sType = VK_STRUCTURE_TYPE_IMAGE_VIEW_CREATE_INFO;
    vi.image = images[i];
    vi.viewType = VK_IMAGE_VIEW_TYPE_2D;
    vi.format = format;
    vi.subresourceRange = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 1, 0, 1};
    VkImageView view = VK_NULL_HANDLE;
    if (vkCreateImageView(context.device, &vi, nullptr, &view) != VK_SUCCESS) {
      error = "vkCreateImageView failed";
      return false;
    }
    // Stored as soon as it exists, so that a failure in a later step still leaves it where
    // `destroy_swapchain` finds it. The framebuffer and semaphore below are handled the same way.
    views.push_back(view);
    VkFramebuffer fb = VK_NULL_HANDLE;
    if (!create_framebuffer(context.device, render_pass, view, depth.view, extent, &fb)) {
      error = "vkCreateFramebuffer failed";
      return false;
    }
    framebuffers.push_back(fb);
    VkSemaphore done = VK_NULL_HANDLE;
    if (vkCreateSemaphore(context.device, &semaphore_info, nullptr, &done) != VK_SUCCESS) {
      error = "vkCreateSemaphore failed";
      return false;
    }
    render_done.push_back(done);
  }
  return true;
}

// Releases everything `create_swapchain` made and can be called after a partial creation. The
// frame slots' fences, command buffers and acquire semaphores are kept, as they do not depend on
// the image size.
void Window::destroy_swapchain() {
  VkDevice device = context.device;
  if (device) {
    // Frames may still be in flight, and Vulkan forbids destroying objects the GPU is using.
    context.wait_idle();
    // What the old swap chain's presents answered does not concern the next one.
    if (context.queue_thread) context.queue_thread->take_present_result();
    // Users go before what they use: framebuffers ahead of the views and depth buffer they refer
    // to, and views ahead of the images that go with the swap chain.
    for (VkFramebuffer fb : framebuffers) vkDestroyFramebuffer(device, fb, nullptr);
    for (VkImageView v : views) vkDestroyImageView(device, v, nullptr);
    for (VkSemaphore s : render_done) vkDestroySemaphore(device, s, nullptr);
    depth.destroy();
    if (render_pass) vkDestroyRenderPass(device, render_pass, nullptr);
    if (swapchain) vkDestroySwapchainKHR(device, swapchain, nullptr);
  }
  images.clear();
  views.clear();
  framebuffers.clear();
  render_done.clear();
  render_pass = VK_NULL_HANDLE;
  swapchain = VK_NULL_HANDLE;
  // `read_pixels` decodes the kept copy with the current `format`, which the next swap chain may
  // change.
  kept_valid = false;
  if (dxgi) dxgi->release_images();
}

// True does not promise a drawable window: without area there is still no swap chain or image
// afterwards.
bool Window::recreate_swapchain() {
  destroy_swapchain();
  return create_swapchain();
}

// Starts a frame in the current slot and hands out its image and an open command buffer. On false
// nothing was begun, so `end_frame` must not follow.
bool Window::begin_frame(uint32_t& image_index, VkCommandBuffer& cmd) {
  if (!swapchain && (!dxgi || images.empty())) return false;
  int w = 0, h = 0;
  pixel_size(w, h);
  // A size of zero does not trigger a rebuild, so the existing chain is left alone while the
  // window has no area.
  if (w > 0 && h > 0 && (static_cast<uint32_t>(w) != extent.width || static_cast<uint32_t>(h) != extent.height)) {
    recreate_swapchain();
    if (!swapchain && (!dxgi || images.empty())) return false;
  }
  // Catches a rebuild that failed part of the way, which leaves fewer framebuffers than images.
  if (framebuffers.size() != images.size() || images.empty()) return false;
  context.await_submission(fences[frame]);
  // Once this fence signals, the GPU has finished with the slot's previous command buffer and kept
  // copy, so both can be reused. With two slots the CPU gets at most two frames ahead.
  vkWaitForFences(context.device, 1, &fences[frame], VK_TRUE, UINT64_MAX);
  if (dxgi) {
    // The presenter has no acquire step, so the slot number doubles as the image number and
    // alternates 0, 1, 0.
    image_index = frame;
  } else {
    // The swap chain is the queue thread's while it presents.
    VkResult r = VK_SUCCESS;
    const auto acquire = [&] {
      r = vkAcquireNextImageKHR(context.device, swapchain, UINT64_MAX, image_ready[frame], VK_NULL_HANDLE,
                                &image_index);
    };
    if (context.queue_thread)
      context.queue_thread->exclusive(acquire);
    else
      acquire();
    if (r == VK_ERROR_OUT_OF_DATE_KHR) return false;
    // A suboptimal result still acquired the image and will signal the semaphore, so the frame
    // goes ahead. Out of date above is returned without setting `error`, as rebuilding the chain
    // cures it.
    if (r != VK_SUCCESS && r != VK_SUBOPTIMAL_KHR) {
      error = "vkAcquireNextImageKHR failed";
      return false;
    }
  }
  // Reset after the last early return. A fence reset with no submission to follow would leave the
  // next wait on this slot blocked forever.
  vkResetFences(context.device, 1, &fences[frame]);
  if (kept_valid && kept_slot == frame) kept_valid = false;  // this slot's copy is about to be rewritten
  cmd = command_buffers[frame];
  begin_one_time(cmd);
  return true;
}

// Closes the command buffer, submits it and presents the image. After a present the slot advances
// even if the result is false; after a failed submission it stays, and the same slot is tried
// again.
bool Window::end_frame(uint32_t image_index) {
  VkCommandBuffer cmd = command_buffers[frame];
  bool keeping = false;
  if (keep_presented && can_copy && image_index < images.size()) {
    // Four bytes a pixel, computed in 64 bits: 1920 x 1080 needs 8294400 bytes.
    const uint64_t bytes = uint64_t{extent.width} * extent.height * 4;
    // If the buffer cannot be had, the frame is still shown and just not kept.
    keeping = kept[frame].ensure(context, bytes, VK_BUFFER_USAGE_TRANSFER_DST_BIT);
    if (keeping) {
      const VkImageLayout shown = dxgi ? VK_IMAGE_LAYOUT_GENERAL : VK_IMAGE_LAYOUT_PRESENT_SRC_KHR;
      VkImageMemoryBarrier to_copy = image_barrier(images[image_index], shown, VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL,
                                                   0, VK_ACCESS_TRANSFER_READ_BIT);
      // The source stage is transfer because the render pass's second dependency already made the
      // colour writes visible there, and this barrier chains onto it.
      vkCmdPipelineBarrier(cmd, VK_PIPELINE_STAGE_TRANSFER_BIT, VK_PIPELINE_STAGE_TRANSFER_BIT, 0, 0, nullptr, 0,
                           nullptr, 1, &to_copy);
      record_copy_to_host(cmd, images[image_index], extent, kept[frame].buffer);
      // The image must return to the layout the presenter expects before it is shown.
      VkImageMemoryBarrier back =
          image_barrier(images[image_index], VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL, shown, 0, 0);
      vkCmdPipelineBarrier(cmd, VK_PIPELINE_STAGE_TRANSFER_BIT, VK_PIPELINE_STAGE_BOTTOM_OF_PIPE_BIT, 0, 0, nullptr,
                           0, nullptr, 1, &back);
      kept_extent[frame] = extent;
    }
  }
  vkEndCommandBuffer(cmd);

  VkSubmitInfo submit{};
  submit.sType = VK_STRUCTURE_TYPE_SUBMIT_INFO;
  submit.commandBufferCount = 1;
  submit.pCommandBuffers = &cmd;
  // Work ahead of colour output, such as vertex processing, may start before the acquired image is
  // ready.
  const VkPipelineStageFlags wait_stage = VK_PIPELINE_STAGE_COLOR_ATTACHMENT_OUTPUT_BIT;
  VkSemaphore done = VK_NULL_HANDLE;
  if (dxgi) {
    // The DXGI path acquires no image, so it uses no semaphores of ours and attaches the
    // presenter's own chain to the submission.
    submit.pNext = dxgi->submit_chain(image_index);
  } else {
    done = image_index < render_done.size() ? render_done[image_index] : VK_NULL_HANDLE;
    submit.waitSemaphoreCount = 1;
    submit.pWaitSemaphores = &image_ready[frame];
    submit.pWaitDstStageMask = &wait_stage;
    submit.signalSemaphoreCount = done ? 1 : 0;
    submit.pSignalSemaphores = &done;
  }
  if (context.queue_thread && !dxgi) {
    // Submission and present on the queue thread: the present's result comes
    // back with a later frame, and a batch it could not submit shows as a
    // failed present.
    context.queue_thread->submit_and_present(submit, fences[frame], swapchain, image_index);
    if (keeping) {
      kept_slot = frame;
      kept_valid = true;
    }
    last_image = image_index;
    frame ^= 1;
    return context.queue_thread->take_present_result() == VK_SUCCESS;
  }
  VkResult submitted = VK_SUCCESS;
  const auto submit_now = [&] { submitted = vkQueueSubmit(context.queue, 1, &submit, fences[frame]); };
  // A Vulkan queue must not be used by two threads at once, so a running queue thread is held off
  // during the submission.
  if (context.queue_thread)
    context.queue_thread->exclusive(submit_now);
  else
    submit_now();
  if (submitted != VK_SUCCESS) {
    error = "vkQueueSubmit failed";
    // Nothing will signal this slot's fence or wait on its acquire semaphore: make both anew.
    context.wait_idle();
    vkDestroyFence(context.device, fences[frame], nullptr);
    vkDestroySemaphore(context.device, image_ready[frame], nullptr);
    VkFenceCreateInfo fence_info{};
    fence_info.sType = VK_STRUCTURE_TYPE_FENCE_CREATE_INFO;
    // Created signalled, because no submission is pending on it and the next `begin_frame` waits
    // on this same slot.
    fence_info.flags = VK_FENCE_CREATE_SIGNALED_BIT;
    VkSemaphoreCreateInfo semaphore_info{};
    semaphore_info.sType = VK_STRUCTURE_TYPE_SEMAPHORE_CREATE_INFO;
    if (vkCreateFence(context.device, &fence_info, nullptr, &fences[frame]) != VK_SUCCESS) fences[frame] = VK_NULL_HANDLE;
    if (vkCreateSemaphore(context.device, &semaphore_info, nullptr, &image_ready[frame]) != VK_SUCCESS)
      image_ready[frame] = VK_NULL_HANDLE;
    return false;
  }
  // Marked valid after the submission succeeded, so `read_pixels` does not wait on a fence that
  // nothing will signal.
  if (keeping) {
    kept_slot = frame;
    kept_valid = true;
  }
  bool ok = false;
  if (dxgi) {
    ok = dxgi->present(image_index, dxgi_mode(present_mode));
  } else {
    VkPresentInfoKHR present{};
    present.sType = VK_STRUCTURE_TYPE_PRESENT_INFO_KHR;
    present.waitSemaphoreCount = done ? 1 : 0;
    present.pWaitSemaphores = &done;
    present.swapchainCount = 1;
    present.pSwapchains = &swapchain;
    present.pImageIndices = &image_index;
    // A suboptimal present also counts as false here, although the image was shown.
    ok = vkQueuePresentKHR(context.queue, &present) == VK_SUCCESS;
  }
  last_image = image_index;
  frame ^= 1;
  return ok;
}

// Blocks until the GPU has finished the kept frame. The copy stays readable until `begin_frame`
// reuses its slot or the swap chain is destroyed.
bool Window::read_pixels(std::vector<uint8_t>& rgb, uint32_t& width, uint32_t& height) {
  if (!kept_valid || !context.device) return false;
  const uint32_t slot = kept_slot;
  context.await_submission(fences[slot]);
  if (vkWaitForFences(context.device, 1, &fences[slot], VK_TRUE, UINT64_MAX) != VK_SUCCESS) return false;
  if (!kept[slot].mapped) return false;
  width = kept_extent[slot].width;
  height = kept_extent[slot].height;
  // Width and height are already written at this point, so they may be set even when the format is
  // refused and the result is false.
  return convert_to_rgb(static_cast<const uint8_t*>(kept[slot].mapped), width, height, format, rgb);
}

bool Window::vblank_grid(std::chrono::steady_clock::time_point&, std::chrono::nanoseconds&) const { return false; }

}  // namespace velt::render::vk
