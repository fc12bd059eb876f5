// The one Vulkan instance, physical device, logical device and graphics queue that
// every other Vulkan object of the program is made from. The window holds it by value,
// creates it first and destroys it last; everything made from it must go before it.
#pragma once

#include <vulkan/vulkan.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "runtime/render/vk/queue_thread.h"

namespace velt::render::vk {

struct Context {
  VkInstance instance = VK_NULL_HANDLE;
  VkPhysicalDevice physical_device = VK_NULL_HANDLE;
  VkDevice device = VK_NULL_HANDLE;
  VkQueue queue = VK_NULL_HANDLE;
  VkDebugUtilsMessengerEXT messenger = VK_NULL_HANDLE;  // only with validation
  uint32_t queue_family = 0;
  bool fragment_stores = false;     // fragmentStoresAndAtomics supported and enabled
  bool shader_interlock = false;    // VK_EXT_fragment_shader_interlock offered (not enabled)
  bool independent_blend = false;
  bool sampler_anisotropy = false;
  bool external_memory = false;     // win32 external memory and keyed mutex enabled
  bool swapchain = false;           // VK_KHR_swapchain enabled (only with VK_KHR_surface)
  uint32_t max_image_dimension = 0; // maxImageDimension2D; 0 means no check
  std::string device_name;
  std::string error;                // one line on failure, empty otherwise
  // ERROR-severity validation messages seen since `create` (the tests fail on any).
  std::atomic<uint32_t> validation_errors{0};

  Context() = default;
  ~Context();
  Context(const Context&) = delete;
  Context& operator=(const Context&) = delete;
  Context(Context&&) = delete;
  Context& operator=(Context&&) = delete;

  // `extensions`: the instance extensions the caller needs (a window passes its
  // surface extensions). False with `error` set; the context is then destroyed.
  bool create(const std::vector<const char*>& extensions, bool validation);
  // Second half of `create`: device choice, extensions, features, queue, device.
  bool pick_device();
  // Safe on an empty or half-made context and more than once.
  void destroy();

  // From here on submissions and presents go through a thread of their own
  // (the window starts it; without it they happen at once on the caller's).
  void start_queue_thread();
  // Carries out what the queue thread holds and joins it; from here on the
  // caller's thread submits and presents itself again.
  void stop_queue_thread();
  // One batch (pNext null) with `fence`. With the queue thread it is handed
  // over and true; a failure then shows as `failed` (when given) set, with the
  // fence signalled all the same. Without it, false when vkQueueSubmit fails.
  bool submit(const VkSubmitInfo& info, VkFence fence, std::atomic<bool>* failed = nullptr) const;
  // Before waiting for or resetting a fence handed over with `submit`: waits
  // until the queue thread has submitted its batch.
  void await_submission(VkFence fence) const {
    if (queue_thread) queue_thread->await_submission(fence);
  }
  // vkDeviceWaitIdle with the queue to this caller (after everything handed over).
  void wait_idle() const;

  std::unique_ptr<QueueThread> queue_thread;

 private:
  std::vector<std::string> instance_extensions_;  // what the instance was made with
};

// The choices `create` and `pick_device` make, as pure functions over what the loader
// and the devices offer, so that they can be checked against tables.
struct InstanceSetup {
  std::vector<std::string> extensions;
  std::vector<std::string> layers;
  bool portability = false;  // VK_INSTANCE_CREATE_ENUMERATE_PORTABILITY_BIT_KHR
  bool validation = false;   // a messenger is to be made
};
InstanceSetup choose_instance_setup(const std::vector<const char*>& wanted,
                                    const std::vector<std::string>& offered_extensions,
                                    const std::vector<std::string>& offered_layers, bool validation);

// 2 discrete, 1 integrated, 0 other; plus 4 with fragmentStoresAndAtomics.
int device_score(VkPhysicalDeviceType type, bool fragment_stores);
// Index of the device to use: the first of the highest score; SIZE_MAX when empty.
std::size_t pick_device_index(const std::vector<int>& scores);

struct DeviceExtensions {
  std::vector<std::string> names;
  bool swapchain = false;
  bool external_memory = false;
  bool shader_interlock = false;
};
// `surface`: the instance has VK_KHR_surface, without which VK_KHR_swapchain is invalid.
DeviceExtensions choose_device_extensions(const std::vector<std::string>& offered, bool surface);

}  // namespace velt::render::vk
