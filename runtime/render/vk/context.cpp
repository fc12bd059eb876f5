/*
 * Builds the Vulkan objects in dependency order: instance, optional debug messenger, physical
 * device, logical device, queue. The enumerating helpers turn what the loader and the driver offer
 * into lists of names, the choose and pick functions decide from those lists, and create and
 * pick_device carry the decisions out. The extensions the instance was made with are remembered,
 * because they decide whether the device gets a swapchain. Once running, batches go either
 * straight to the queue or through the queue thread, depending only on whether queue_thread is
 * set. Teardown runs in reverse and also serves as the clean-up after a failed create.
 */
#include "runtime/render/vk/context.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

namespace velt::render::vk {

namespace {

constexpr const char* kPortabilityEnumeration = "VK_KHR_portability_enumeration";
constexpr const char* kDebugUtils = "VK_EXT_debug_utils";
constexpr const char* kValidationLayer = "VK_LAYER_KHRONOS_validation";
constexpr const char* kSurface = "VK_KHR_surface";
constexpr const char* kSwapchain = "VK_KHR_swapchain";
// Vulkan requires this extension to be enabled on a device that offers it, so it is not optional
// there.
constexpr const char* kPortabilitySubset = "VK_KHR_portability_subset";
constexpr const char* kExternalMemoryWin32 = "VK_KHR_external_memory_win32";
constexpr const char* kKeyedMutex = "VK_KHR_win32_keyed_mutex";
constexpr const char* kShaderInterlock = "VK_EXT_fragment_shader_interlock";

bool contains(const std::vector<std::string>& list, const char* name) {
  return std::find(list.begin(), list.end(), name) != list.end();
}

// Prints warnings and errors; counts errors for the tests. Never aborts the call.
VKAPI_ATTR VkBool32 VKAPI_CALL debug_callback(VkDebugUtilsMessageSeverityFlagBitsEXT severity,
                                              VkDebugUtilsMessageTypeFlagsEXT,
                                              const VkDebugUtilsMessengerCallbackDataEXT* data,
                                              void* user) {
  // The severity bits grow in value with seriousness, so >= takes in a warning and everything
  // above it.
  if (severity >= VK_DEBUG_UTILS_MESSAGE_SEVERITY_WARNING_BIT_EXT) {
    std::fprintf(stderr, "vulkan: %s\n", data && data->pMessage ? data->pMessage : "");
  }
  if (severity >= VK_DEBUG_UTILS_MESSAGE_SEVERITY_ERROR_BIT_EXT && user) {
    // Messages can arrive on whichever thread makes the Vulkan call, the queue thread included, so
    // the count is atomic. Relaxed order is enough because no other data is published through it.
    static_cast<Context*>(user)->validation_errors.fetch_add(1, std::memory_order_relaxed);
  }
  return VK_FALSE;
}

// Asks twice, as Vulkan expects: first for the count, then for the entries. A failure gives an
// empty list, which the choosing functions read as nothing offered.
std::vector<std::string> instance_extension_names() {
  uint32_t count = 0;
  std::vector<std::string> names;
  if (vkEnumerateInstanceExtensionProperties(nullptr, &count, nullptr) != VK_SUCCESS) return names;
  std::vector<VkExtensionProperties> props(count);
  // The list can grow between the two calls, which gives VK_INCOMPLETE with a partly filled array.
  // Those entries are still good, so they are kept.
  if (vkEnumerateInstanceExtensionProperties(nullptr, &count, props.data()) != VK_SUCCESS &&
      count == 0)
    return names;
  // The second call writes back how many entries it filled; the unused tail would otherwise become
  // empty names.
  props.resize(count);
  for (const auto& p : props) names.emplace_back(p.extensionName);
  return names;
}

std::vector<std::string> instance_layer_names() {
  uint32_t count = 0;
  std::vector<std::string> names;
  if (vkEnumerateInstanceLayerProperties(&count, nullptr) != VK_SUCCESS) return names;
  std::vector<VkLayerProperties> props(count);
  if (vkEnumerateInstanceLayerProperties(&count, props.data()) != VK_SUCCESS && count == 0)
    return names;
  props.resize(count);
  for (const auto& p : props) names.emplace_back(p.layerName);
  return names;
}

std::vector<std::string> device_extension_names(VkPhysicalDevice physical) {
  uint32_t count = 0;
  std::vector<std::string> names;
  if (vkEnumerateDeviceExtensionProperties(physical, nullptr, &count, nullptr) != VK_SUCCESS)
    return names;
  std::vector<VkExtensionProperties> props(count);
  if (vkEnumerateDeviceExtensionProperties(physical, nullptr, &count, props.data()) != VK_SUCCESS &&
      count == 0)
    return names;
  props.resize(count);
  for (const auto& p : props) names.emplace_back(p.extensionName);
  return names;
}

}  // namespace

// The caller's names are all passed on without checking that they are offered; a missing one makes
// vkCreateInstance fail. Only the additions made here depend on what is offered.
InstanceSetup choose_instance_setup(const std::vector<const char*>& wanted,
                                    const std::vector<std::string>& offered_extensions,
                                    const std::vector<std::string>& offered_layers,
                                    bool validation) {
  InstanceSetup setup;
  for (const char* name : wanted) {
    if (name) setup.extensions.emplace_back(name);
  }
  // Extension and flag go together: the flag is valid only with the extension enabled, and without
  // both the loader leaves out drivers that are not fully conformant. The second branch sets the
  // flag when the caller already asked for the extension, so the name is not listed twice.
  if (contains(offered_extensions, kPortabilityEnumeration) &&
      !contains(setup.extensions, kPortabilityEnumeration)) {
    setup.extensions.emplace_back(kPortabilityEnumeration);
    setup.portability = true;
  } else if (contains(setup.extensions, kPortabilityEnumeration)) {
    setup.portability = true;
  }
  // Debug utils is the condition for validation, not the layer. With the extension but no layer
  // installed, a messenger is still made and reports what the loader and driver send.
  if (validation && contains(offered_extensions, kDebugUtils)) {
    if (!contains(setup.extensions, kDebugUtils)) setup.extensions.emplace_back(kDebugUtils);
    if (contains(offered_layers, kValidationLayer)) setup.layers.emplace_back(kValidationLayer);
    setup.validation = true;
  }
  return setup;
}

// Fragment stores weigh more than the kind of device: an integrated GPU with them scores 1 + 4 = 5
// and beats a discrete one without them at 2.
int device_score(VkPhysicalDeviceType type, bool fragment_stores) {
  int score = 0;
  if (type == VK_PHYSICAL_DEVICE_TYPE_DISCRETE_GPU) score = 2;
  else if (type == VK_PHYSICAL_DEVICE_TYPE_INTEGRATED_GPU) score = 1;
  return score + (fragment_stores ? 4 : 0);
}

// Starting at -1 lets a device scoring 0 be chosen, and the strict comparison keeps the earlier of
// two equals: {2, 5, 5} gives 1.
std::size_t pick_device_index(const std::vector<int>& scores) {
  std::size_t best = SIZE_MAX;
  int best_score = -1;
  for (std::size_t i = 0; i < scores.size(); ++i) {
    if (scores[i] > best_score) {
      best_score = scores[i];
      best = i;
    }
  }
  return best;
}

DeviceExtensions choose_device_extensions(const std::vector<std::string>& offered, bool surface) {
  DeviceExtensions out;
  if (surface) {
    // Added without consulting the offered list, so a device that lacks it shows up as a
    // vkCreateDevice failure.
    out.names.emplace_back(kSwapchain);
    out.swapchain = true;
  }
  if (offered.empty()) return out;
  if (contains(offered, kPortabilitySubset)) out.names.emplace_back(kPortabilitySubset);
  // Both or neither: external_memory promises shared images together with the keyed mutex that
  // guards them.
  if (contains(offered, kExternalMemoryWin32) && contains(offered, kKeyedMutex)) {
    out.names.emplace_back(kExternalMemoryWin32);
    out.names.emplace_back(kKeyedMutex);
    out.external_memory = true;
  }
  // Only recorded; the name is not added to the list, so the device is created without it.
  out.shader_interlock = contains(offered, kShaderInterlock);
  return out;
}

Context::~Context() { destroy(); }

// Calling it again replaces the old context, as everything is torn down first. Objects made from
// the old device must therefore be gone by then.
bool Context::create(const std::vector<const char*>& extensions, bool validation) {
  destroy();
  error.clear();
  validation_errors.store(0);

  const InstanceSetup setup =
      choose_instance_setup(extensions, instance_extension_names(),
                            validation ? instance_layer_names() : std::vector<std::string>{},
                            validation);
  // pick_device looks for the surface extension in this list, so it has to be filled before that
  // call.
  instance_extensions_ = setup.extensions;

  VkApplicationInfo app{};
  app.sType = VK_STRUCTURE_TYPE_APPLICATION_INFO;
  app.pApplicationName = "velt-works";
  app.applicationVersion = 0;
  app.pEngineName = nullptr;
  app.engineVersion = 0;
  app.apiVersion = VK_API_VERSION_1_1;

  // These arrays only point into the strings of setup, which must stay alive and unchanged until
  // vkCreateInstance returns.
  std::vector<const char*> ext_names;
  for (const auto& e : setup.extensions) ext_names.push_back(e.c_str());
  std::vector<const char*> layer_names;
  for (const auto& l : setup.layers) layer_names.push_back(l.c_str());

  VkInstanceCreateInfo info{};
  info.sType = VK_STRUCTURE_TYPE_INSTANCE_CREATE_INFO;
  info.pApplicationInfo = &app;
  if (setup.portability) info.flags |= VK_INSTANCE_CREATE_ENUMERATE_PORTABILITY_BIT_KHR;
  info.enabledExtensionCount = static_cast<uint32_t>(ext_names.size());
  info.ppEnabledExtensionNames = ext_names.data();
  info.enabledLayerCount = static_cast<uint32_t>(layer_names.size());
  info.ppEnabledLayerNames = layer_names.data();
  if (vkCreateInstance(&info, nullptr, &instance) != VK_SUCCESS) {
    // The handle's value is not to be relied on after a failure; null keeps destroy from touching
    // it.
    instance = VK_NULL_HANDLE;
    instance_extensions_.clear();
    error = "vkCreateInstance failed (no Vulkan driver?)";
    return false;
  }

  if (setup.validation) {
    // An extension function, so it has to be fetched through the instance. If that or the creation
    // fails, the context carries on without messages.
    auto create_messenger = reinterpret_cast<PFN_vkCreateDebugUtilsMessengerEXT>(
        vkGetInstanceProcAddr(instance, "vkCreateDebugUtilsMessengerEXT"));
    if (create_messenger) {
      VkDebugUtilsMessengerCreateInfoEXT m{};
      m.sType = VK_STRUCTURE_TYPE_DEBUG_UTILS_MESSENGER_CREATE_INFO_EXT;
      m.messageSeverity = VK_DEBUG_UTILS_MESSAGE_SEVERITY_WARNING_BIT_EXT |
                          VK_DEBUG_UTILS_MESSAGE_SEVERITY_ERROR_BIT_EXT;
      m.messageType = VK_DEBUG_UTILS_MESSAGE_TYPE_VALIDATION_BIT_EXT |
                      VK_DEBUG_UTILS_MESSAGE_TYPE_PERFORMANCE_BIT_EXT;
      m.pfnUserCallback = debug_callback;
      // The callback counts errors through this pointer, one reason why the context can be neither
      // copied nor moved.
      m.pUserData = this;
      if (create_messenger(instance, &m, nullptr, &messenger) != VK_SUCCESS) {
        messenger = VK_NULL_HANDLE;
      }
    }
  }

  if (!pick_device()) {
    std::string reason = error;
    destroy();
    error = reason;
    return false;
  }
  return true;
}

bool Context::pick_device() {
  uint32_t count = 0;
  if (vkEnumeratePhysicalDevices(instance, &count, nullptr) != VK_SUCCESS) count = 0;
  std::vector<VkPhysicalDevice> devices(count);
  // VK_INCOMPLETE is a positive code, so only real errors, which are negative, discard the devices
  // already written.
  if (count && vkEnumeratePhysicalDevices(instance, &count, devices.data()) < 0) count = 0;
  devices.resize(count);
  if (devices.empty()) {
    error = "no Vulkan device";
    return false;
  }

  std::vector<int> scores;
  for (VkPhysicalDevice d : devices) {
    VkPhysicalDeviceProperties props{};
    VkPhysicalDeviceFeatures feats{};
    vkGetPhysicalDeviceProperties(d, &props);
    vkGetPhysicalDeviceFeatures(d, &feats);
    scores.push_back(device_score(props.deviceType, feats.fragmentStoresAndAtomics == VK_TRUE));
  }
  // The index is valid because devices is not empty and no score is below 0.
  physical_device = devices[pick_device_index(scores)];

  VkPhysicalDeviceProperties props{};
  VkPhysicalDeviceFeatures supported{};
  vkGetPhysicalDeviceProperties(physical_device, &props);
  vkGetPhysicalDeviceFeatures(physical_device, &supported);
  device_name = props.deviceName;
  max_image_dimension = props.limits.maxImageDimension2D;
  fragment_stores = supported.fragmentStoresAndAtomics == VK_TRUE;
  independent_blend = supported.independentBlend == VK_TRUE;
  sampler_anisotropy = supported.samplerAnisotropy == VK_TRUE;

  // A swapchain is wanted only if the caller asked for VK_KHR_surface; without it the device is
  // made without presentation support.
  const DeviceExtensions exts = choose_device_extensions(
      device_extension_names(physical_device), contains(instance_extensions_, kSurface));
  swapchain = exts.swapchain;
  external_memory = exts.external_memory;
  shader_interlock = exts.shader_interlock;

  uint32_t family_count = 0;
  vkGetPhysicalDeviceQueueFamilyProperties(physical_device, &family_count, nullptr);
  std::vector<VkQueueFamilyProperties> families(family_count);
  vkGetPhysicalDeviceQueueFamilyProperties(physical_device, &family_count, families.data());
  bool found = false;
  // The first family with graphics is taken. Whether it can present to a given surface is not
  // asked here.
  for (uint32_t i = 0; i < family_count; ++i) {
    if (families[i].queueFlags & VK_QUEUE_GRAPHICS_BIT) {
      queue_family = i;
      found = true;
      break;
    }
  }
  if (!found) {
    error = "no graphics queue";
    return false;
  }

  const float priority = 1.0f;
  VkDeviceQueueCreateInfo queue_info{};
  queue_info.sType = VK_STRUCTURE_TYPE_DEVICE_QUEUE_CREATE_INFO;
  queue_info.queueFamilyIndex = queue_family;
  queue_info.queueCount = 1;
  queue_info.pQueuePriorities = &priority;

  // Only these three features are switched on, and only where supported, since requesting an
  // unsupported one makes vkCreateDevice fail.
  VkPhysicalDeviceFeatures enabled{};
  enabled.fragmentStoresAndAtomics = fragment_stores ? VK_TRUE : VK_FALSE;
  enabled.independentBlend = independent_blend ? VK_TRUE : VK_FALSE;
  enabled.samplerAnisotropy = sampler_anisotropy ? VK_TRUE : VK_FALSE;

  std::vector<const char*> names;
  for (const auto& n : exts.names) names.push_back(n.c_str());

  VkDeviceCreateInfo info{};
  info.sType = VK_STRUCTURE_TYPE_DEVICE_CREATE_INFO;
  info.queueCreateInfoCount = 1;
  info.pQueueCreateInfos = &queue_info;
  info.enabledExtensionCount = static_cast<uint32_t>(names.size());
  info.ppEnabledExtensionNames = names.data();
  info.pEnabledFeatures = &enabled;
  if (vkCreateDevice(physical_device, &info, nullptr, &device) != VK_SUCCESS) {
    device = VK_NULL_HANDLE;
    error = "vkCreateDevice failed";
    return false;
  }
  vkGetDeviceQueue(device, queue_family, 0, &queue);
  return true;
}

// Does nothing when the thread already runs or there is no queue yet, so it can be called
// repeatedly.
void Context::start_queue_thread() {
  if (!queue_thread && queue) queue_thread = std::make_unique<QueueThread>(queue);
}

void Context::stop_queue_thread() { queue_thread.reset(); }

// With the thread running, true means only that the batch was handed over, so the caller has to
// watch failed for the result.
bool Context::submit(const VkSubmitInfo& info, VkFence fence, std::atomic<bool>* failed) const {
  if (queue_thread) {
    queue_thread->submit(info, fence, failed);
    return true;
  }
  return vkQueueSubmit(queue, 1, &info, fence) == VK_SUCCESS;
}

void Context::wait_idle() const {
  if (!device) return;
  // vkDeviceWaitIdle needs every queue of the device free from use by other threads, hence the
  // exclusive turn while the queue thread exists.
  if (queue_thread)
    queue_thread->exclusive([this] { vkDeviceWaitIdle(device); });
  else
    vkDeviceWaitIdle(device);
}

void Context::destroy() {
  // Comes first because the thread still submits to the queue, which disappears with the device.
  // After this the plain vkDeviceWaitIdle below has no competitor.
  stop_queue_thread();
  if (device) {
    vkDeviceWaitIdle(device);
    vkDestroyDevice(device, nullptr);
    device = VK_NULL_HANDLE;
  }
  // Outlives the device so that messages raised while destroying it are still reported, but must
  // go before the instance it belongs to.
  if (messenger) {
    auto destroy_messenger = reinterpret_cast<PFN_vkDestroyDebugUtilsMessengerEXT>(
        vkGetInstanceProcAddr(instance, "vkDestroyDebugUtilsMessengerEXT"));
    if (destroy_messenger) destroy_messenger(instance, messenger, nullptr);
    messenger = VK_NULL_HANDLE;
  }
  if (instance) {
    vkDestroyInstance(instance, nullptr);
    instance = VK_NULL_HANDLE;
  }
  // These two were never owned: they vanish with the instance and the device, so clearing the
  // handles is enough. error is left alone, so the reason for a failed create survives.
  physical_device = VK_NULL_HANDLE;
  queue = VK_NULL_HANDLE;
  instance_extensions_.clear();
  swapchain = false;
}

}  // namespace velt::render::vk
