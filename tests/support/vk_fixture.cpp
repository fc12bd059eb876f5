/*
 * Points the process at the software Vulkan driver, then gives each test a context and counts the
 * validation errors it raises. SetUp calls use_lavapipe before anything else reaches the loader,
 * because the environment it sets has to be in place by then. CommandLoop must pass create before
 * run can submit, and run normally blocks until the GPU is done. Errors are compared with a
 * running total at TearDown and again after the context is destroyed.
 */
#include "support/vk_fixture.h"

#include <dlfcn.h>
#include <glob.h>
#include <stdlib.h>

#include <cstring>
#include <filesystem>
#include <mutex>

// Lavapipe's LLVM keeps some JIT allocations until process exit.
extern "C" const char* __lsan_default_suppressions() {
  // LeakSanitizer finds this function by name, hence the C linkage; each entry is matched against
  // the module, function and file names in a leak's stack.
  return "leak:libvulkan_lvp.so\nleak:libLLVM\nleak:libVkLayer_khronos_validation.so\n";
}

namespace velt::test {

namespace {

std::string find_lavapipe_icd() {
  glob_t g{};
  std::string found;
  for (const char* pattern : {"/usr/share/vulkan/icd.d/lvp_icd*.json",
                              "/etc/vulkan/icd.d/lvp_icd*.json"}) {
    // The match is copied before globfree releases it; the second folder is tried only when the
    // first gave nothing.
    if (::glob(pattern, 0, nullptr, &g) == 0 && g.gl_pathc > 0) found = g.gl_pathv[0];
    ::globfree(&g);
    if (!found.empty()) break;
  }
  return found;
}

}  // namespace

bool use_lavapipe(std::string* why) {
  static std::once_flag once;
  static std::string icd;
  // The environment is changed once per process; later calls only answer from the stored path.
  std::call_once(once, [] {
    icd = find_lavapipe_icd();
    if (!icd.empty()) {
      ::setenv("VK_ICD_FILENAMES", icd.c_str(), 1);
      ::setenv("VK_DRIVER_FILES", icd.c_str(), 1);
    }
    // Keep the driver and the layer loaded after each instance goes, so that the leak
    // checker can name (and suppress) what they keep until exit.
    for (const char* lib : {"libvulkan_lvp.so", "libVkLayer_khronos_validation.so"}) {
      ::dlopen(lib, RTLD_NOW | RTLD_NODELETE);
    }
    ::setenv("VK_LAYER_ENABLES", "VK_VALIDATION_FEATURE_ENABLE_SYNCHRONIZATION_VALIDATION_EXT", 1);
    if (!::getenv("XDG_RUNTIME_DIR")) {
      std::error_code ec;
      std::string dir = (std::filesystem::temp_directory_path(ec) / "velt-xdg").string();
      std::filesystem::create_directories(dir, ec);
      std::filesystem::permissions(dir, std::filesystem::perms::owner_all, ec);
      ::setenv("XDG_RUNTIME_DIR", dir.c_str(), 1);
    }
  });
  if (icd.empty()) {
    if (why) *why = "lavapipe is not installed (mesa-vulkan-drivers: no lvp_icd*.json)";
    return false;
  }
  return true;
}

bool validation_layer_installed() {
  uint32_t count = 0;
  if (vkEnumerateInstanceLayerProperties(&count, nullptr) != VK_SUCCESS) return false;
  std::vector<VkLayerProperties> layers(count);
  // VK_INCOMPLETE is positive, so a layer list that grew between the two calls still passes; error
  // codes are negative.
  if (vkEnumerateInstanceLayerProperties(&count, layers.data()) < 0) return false;
  for (uint32_t i = 0; i < count && i < layers.size(); ++i) {
    if (std::strcmp(layers[i].layerName, "VK_LAYER_KHRONOS_validation") == 0) return true;
  }
  return false;
}

bool CommandLoop::create(const velt::render::vk::Context& ctx, std::string* why) {
  auto fail = [why](const char* text) {
    if (why) *why = text;
    return false;
  };
  destroy();
  if (!ctx.device) return fail("no device");
  // Set before the first handle is made, so that destroy can release whatever a failed create
  // leaves behind.
  ctx_ = &ctx;
  VkCommandPoolCreateInfo pool_info{};
  pool_info.sType = VK_STRUCTURE_TYPE_COMMAND_POOL_CREATE_INFO;
  // Without this flag run could not reset the buffer on its own.
  pool_info.flags = VK_COMMAND_POOL_CREATE_RESET_COMMAND_BUFFER_BIT;
  pool_info.queueFamilyIndex = ctx.queue_family;
  if (vkCreateCommandPool(ctx.device, &pool_info, nullptr, &pool_) != VK_SUCCESS) {
    pool_ = VK_NULL_HANDLE;
    return fail("vkCreateCommandPool failed");
  }
  VkCommandBufferAllocateInfo alloc{};
  alloc.sType = VK_STRUCTURE_TYPE_COMMAND_BUFFER_ALLOCATE_INFO;
  alloc.commandPool = pool_;
  alloc.level = VK_COMMAND_BUFFER_LEVEL_PRIMARY;
  alloc.commandBufferCount = 1;
  if (vkAllocateCommandBuffers(ctx.device, &alloc, &cmd_) != VK_SUCCESS) {
    cmd_ = VK_NULL_HANDLE;
    return fail("vkAllocateCommandBuffers failed");
  }
  VkFenceCreateInfo fence_info{};
  fence_info.sType = VK_STRUCTURE_TYPE_FENCE_CREATE_INFO;
  if (vkCreateFence(ctx.device, &fence_info, nullptr, &fence_) != VK_SUCCESS) {
    fence_ = VK_NULL_HANDLE;
    return fail("vkCreateFence failed");
  }
  return true;
}

bool CommandLoop::run(const std::function<void(VkCommandBuffer)>& record, std::string* why) {
  auto fail = [why](const char* text) {
    if (why) *why = text;
    return false;
  };
  // create makes the fence last, so having one implies a pool and a buffer too.
  if (!fence_) return fail("no command buffer");
  vkResetCommandBuffer(cmd_, 0);
  VkCommandBufferBeginInfo begin{};
  begin.sType = VK_STRUCTURE_TYPE_COMMAND_BUFFER_BEGIN_INFO;
  begin.flags = VK_COMMAND_BUFFER_USAGE_ONE_TIME_SUBMIT_BIT;
  if (vkBeginCommandBuffer(cmd_, &begin) != VK_SUCCESS) return fail("vkBeginCommandBuffer failed");
  record(cmd_);
  if (vkEndCommandBuffer(cmd_) != VK_SUCCESS) return fail("vkEndCommandBuffer failed");
  // The fence is still signaled from the previous run, and a submission needs it unsignaled.
  vkResetFences(ctx_->device, 1, &fence_);
  VkSubmitInfo submit{};
  submit.sType = VK_STRUCTURE_TYPE_SUBMIT_INFO;
  submit.commandBufferCount = 1;
  submit.pCommandBuffers = &cmd_;
  if (!ctx_->submit(submit, fence_)) return fail("vkQueueSubmit failed");
  ctx_->await_submission(fence_);
  if (vkWaitForFences(ctx_->device, 1, &fence_, VK_TRUE, 1000000000ull) != VK_SUCCESS) {
    // After a timeout the buffer and fence may still be in use, when resetting or destroying them
    // is invalid.
    ctx_->wait_idle();
    return fail("the GPU did not finish within a second");
  }
  return true;
}

void CommandLoop::destroy() {
  if (!ctx_) return;
  if (fence_) vkDestroyFence(ctx_->device, fence_, nullptr);
  // Destroying the pool frees cmd_ with it.
  if (pool_) vkDestroyCommandPool(ctx_->device, pool_, nullptr);
  ctx_ = nullptr;
  pool_ = VK_NULL_HANDLE;
  cmd_ = VK_NULL_HANDLE;
  fence_ = VK_NULL_HANDLE;
}

bool run_commands(const velt::render::vk::Context& ctx,
                  const std::function<void(VkCommandBuffer)>& record, std::string* why) {
  CommandLoop loop;
  return loop.create(ctx, why) && loop.run(record, why);
}

// The context is destroyed explicitly here so that its error count can still be read afterwards.
VkFixture::~VkFixture() {
  ctx.destroy();
  expect_no_validation_errors("while destroying the device");
}

void VkFixture::SetUp() {
  std::string why;
  // A failed assertion leaves SetUp and skips the test body, but TearDown and the destructor still
  // run, possibly without a device.
  ASSERT_TRUE(use_lavapipe(&why)) << why;
  ASSERT_TRUE(validation_layer_installed())
      << "VK_LAYER_KHRONOS_validation is not installed (vulkan-validationlayers)";
  ASSERT_TRUE(ctx.create(instance_extensions(), true)) << ctx.error;
  ASSERT_NE(ctx.messenger, VK_NULL_HANDLE) << "validation is on but no messenger was made";
  ASSERT_NE(ctx.device_name.find("llvmpipe"), std::string::npos)
      << "expected lavapipe, got " << ctx.device_name;
}

void VkFixture::TearDown() {
  ctx.wait_idle();
  expect_no_validation_errors("during the test");
}

void VkFixture::expect_no_validation_errors(const char* when) {
  const uint32_t now = ctx.validation_errors.load();
  // With 2 errors reported at TearDown and a total of 3 after destruction, the second check
  // reports 1, not 3.
  if (now > errors_reported_) {
    ADD_FAILURE() << (now - errors_reported_) << " Vulkan validation error(s) " << when
                  << " (the messages are on standard error, after \"vulkan: \")";
    errors_reported_ = now;
  }
}

}  // namespace velt::test
