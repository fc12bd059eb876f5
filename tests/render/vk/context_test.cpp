/*
 * Checks Vulkan setup in two layers: first the pure choices of extensions, layers and device, then
 * live contexts built on them. The choice tests feed literal lists to functions that need no
 * driver, so they cover combinations one machine could not offer. The live tests create a Context
 * directly or through a fixture, then drive its queue, its queue thread and its validation
 * counter. Order matters in the live part: the driver is selected before a context is created, and
 * Vulkan objects are released before their device goes away.
 */
#include "runtime/render/vk/context.h"
#include "runtime/render/vk/resources.h"
#include "support/vk_fixture.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

namespace {

using velt::render::vk::choose_device_extensions;
using velt::render::vk::choose_instance_setup;
using velt::render::vk::Context;
using velt::render::vk::device_score;
using velt::render::vk::pick_device_index;

using Names = std::vector<std::string>;

TEST(VkInstanceSetup, ChoicesFollowWhatTheLoaderOffers) {
  struct Case {
    const char* name;
    std::vector<const char*> wanted;
    Names offered_ext, offered_layers;
    bool validation;
    Names want_ext, want_layers;
    bool portability, messenger;
  };
  // Vector equality makes order part of the expectation. In "full validation" the loader offers
  // debug utils first, yet the result is VK_KHR_surface, then VK_EXT_debug_utils: the caller's
  // names lead and the optional ones are appended.
  const Case cases[] = {
      {"plain", {"VK_KHR_surface"}, {"VK_KHR_surface"}, {}, false, {"VK_KHR_surface"}, {}, false,
       false},
      {"portability appended with its flag", {}, {"VK_KHR_portability_enumeration"}, {}, false,
       {"VK_KHR_portability_enumeration"}, {}, true, false},
      {"validation without debug utils is dropped silently", {}, {}, {"VK_LAYER_KHRONOS_validation"},
       true, {}, {}, false, false},
      {"debug utils without the layer: messenger, no layer", {}, {"VK_EXT_debug_utils"}, {}, true,
       {"VK_EXT_debug_utils"}, {}, false, true},
      {"full validation", {"VK_KHR_surface"}, {"VK_EXT_debug_utils", "VK_KHR_surface"},
       {"VK_LAYER_KHRONOS_validation"}, true, {"VK_KHR_surface", "VK_EXT_debug_utils"},
       {"VK_LAYER_KHRONOS_validation"}, false, true},
      {"validation off ignores the layer", {}, {"VK_EXT_debug_utils"},
       {"VK_LAYER_KHRONOS_validation"}, false, {}, {}, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto setup = choose_instance_setup(c.wanted, c.offered_ext, c.offered_layers, c.validation);
    EXPECT_EQ(setup.extensions, c.want_ext);
    EXPECT_EQ(setup.layers, c.want_layers);
    EXPECT_EQ(setup.portability, c.portability);
    // The resulting flag tells whether a messenger can be made, not what was asked for: with the
    // layer offered but no debug utils, a request of true comes back false.
    EXPECT_EQ(setup.validation, c.messenger);
  }
}

TEST(VkDeviceChoice, ScoresAndTies) {
  EXPECT_EQ(device_score(VK_PHYSICAL_DEVICE_TYPE_DISCRETE_GPU, false), 2);
  EXPECT_EQ(device_score(VK_PHYSICAL_DEVICE_TYPE_INTEGRATED_GPU, false), 1);
  EXPECT_EQ(device_score(VK_PHYSICAL_DEVICE_TYPE_CPU, false), 0);
  // The second argument is worth 4 points, more than the widest gap between device types: 1 + 4 =
  // 5 beats a discrete GPU at 2.
  EXPECT_EQ(device_score(VK_PHYSICAL_DEVICE_TYPE_INTEGRATED_GPU, true), 5);
  // SIZE_MAX means that there is no device at all. A score of 0 is still eligible, so a machine
  // with just a CPU driver gets index 0.
  struct Case {
    std::vector<int> scores;
    size_t want;
  } cases[] = {
      {{}, SIZE_MAX},
      {{0}, 0},
      {{2, 2}, 0},           // equal scores: the first enumerated
      {{2, 5}, 1},           // integrated with fragment stores beats discrete without
      {{1, 0, 2, 2}, 2},
  };
  for (const auto& c : cases) EXPECT_EQ(pick_device_index(c.scores), c.want);
}

// Two rules differ here. The swap chain follows the surface even when the device does not list it,
// while the two external memory names are added just as a pair, memory before mutex whatever order
// they were offered in.
TEST(VkDeviceChoice, ExtensionsFollowTheSurfaceAndWhatTheDeviceOffers) {
  struct Case {
    const char* name;
    Names offered;
    bool surface;
    Names want;
    bool external, interlock;
  } cases[] = {
      {"no extensions, window", {}, true, {"VK_KHR_swapchain"}, false, false},
      {"no extensions, headless", {}, false, {}, false, false},
      {"headless never asks for the swap chain", {"VK_KHR_swapchain"}, false, {}, false, false},
      {"portability subset", {"VK_KHR_swapchain", "VK_KHR_portability_subset"}, true,
       {"VK_KHR_swapchain", "VK_KHR_portability_subset"}, false, false},
      {"external memory alone enables neither", {"VK_KHR_external_memory_win32"}, true,
       {"VK_KHR_swapchain"}, false, false},
      {"external memory with keyed mutex", {"VK_KHR_win32_keyed_mutex", "VK_KHR_external_memory_win32"},
       true, {"VK_KHR_swapchain", "VK_KHR_external_memory_win32", "VK_KHR_win32_keyed_mutex"}, true,
       false},
      {"interlock only recorded", {"VK_EXT_fragment_shader_interlock"}, false, {}, false, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto e = choose_device_extensions(c.offered, c.surface);
    EXPECT_EQ(e.names, c.want);
    // No separate expectation is needed, because the swap chain flag must equal the surface
    // argument in each case.
    EXPECT_EQ(e.swapchain, c.surface);
    EXPECT_EQ(e.external_memory, c.external);
    EXPECT_EQ(e.shader_interlock, c.interlock);
  }
}

TEST(VkContextLifecycle, FailedInstanceAndRepeatedDestroyTouchNoNullHandle) {
  std::string why;
  ASSERT_TRUE(velt::test::use_lavapipe(&why)) << why;
  Context ctx;
  ctx.destroy();  // empty
  // An unknown extension makes vkCreateInstance itself fail, so this reaches the path where
  // create() stops before there is an instance or a device.
  EXPECT_FALSE(ctx.create({"VK_KHR_no_such_extension"}, false));
  EXPECT_EQ(ctx.error, "vkCreateInstance failed (no Vulkan driver?)");
  EXPECT_EQ(ctx.instance, VK_NULL_HANDLE);
  EXPECT_EQ(ctx.device, VK_NULL_HANDLE);
  // Destroying after a failed create must find null handles and skip them; the second call repeats
  // that on an object already emptied.
  ctx.destroy();
  ctx.destroy();
  // The same object can still be created and destroyed twice afterwards.
  ASSERT_TRUE(ctx.create({}, false)) << ctx.error;
  EXPECT_EQ(ctx.messenger, VK_NULL_HANDLE);
  ctx.destroy();
  ctx.destroy();
  // Handles have to be null again after destroy(), since a stale one would be freed twice by the
  // next call.
  EXPECT_EQ(ctx.instance, VK_NULL_HANDLE);
  EXPECT_EQ(ctx.physical_device, VK_NULL_HANDLE);
  EXPECT_EQ(ctx.queue, VK_NULL_HANDLE);
}

// What vulkaninfo (vulkan-tools) prints for a field of the only device, "" when absent.
std::string vulkaninfo_field(const std::string& output, const std::string& field) {
  // The name may also turn up in a line without a value, so the search goes on until an occurrence
  // has '=' on its own line. It matches substrings: a longer name containing the field counts too.
  size_t at = output.find(field);
  while (at != std::string::npos) {
    size_t eq = output.find('=', at);
    size_t nl = output.find('\n', at);
    // An '=' beyond the newline belongs to a later line. On a last line without a newline nl is
    // npos, which still compares greater, and substr stops at the end of the text.
    if (eq != std::string::npos && eq < nl) {
      std::string v = output.substr(eq + 1, nl - eq - 1);
      // For a value of blanks alone the first erase empties the string; the second then gets npos
      // + 1 = 0 and has nothing left to remove.
      v.erase(0, v.find_first_not_of(" \t"));
      v.erase(v.find_last_not_of(" \t\r") + 1);
      return v;
    }
    at = output.find(field, at + 1);
  }
  return "";
}

class VkHeadlessContext : public velt::test::VkFixture {};
class VkWindowContext : public velt::test::VkSurfaceFixture {};

TEST_F(VkHeadlessContext, HasAGraphicsQueueAndNoSwapchain) {
  EXPECT_NE(ctx.device, VK_NULL_HANDLE);
  EXPECT_NE(ctx.queue, VK_NULL_HANDLE);
  EXPECT_FALSE(ctx.swapchain);
  EXPECT_FALSE(ctx.external_memory);
  uint32_t n = 0;
  vkGetPhysicalDeviceQueueFamilyProperties(ctx.physical_device, &n, nullptr);
  std::vector<VkQueueFamilyProperties> families(n);
  vkGetPhysicalDeviceQueueFamilyProperties(ctx.physical_device, &n, families.data());
  // An assertion rather than an expectation, because the next line indexes the array with this
  // value.
  ASSERT_LT(ctx.queue_family, n);
  EXPECT_TRUE(families[ctx.queue_family].queueFlags & VK_QUEUE_GRAPHICS_BIT);
  EXPECT_TRUE(velt::test::run_commands(ctx, [](VkCommandBuffer) {}));
}

// Batches handed to the queue thread run in the order given (each waits on the
// semaphore the one before signals: out of order, validation reports a wait
// that nothing will signal), and each fence can be waited for from this thread
// once its batch is submitted (waiting earlier is a threading error); other
// submissions and the idle wait go through the same thread.
TEST_F(VkHeadlessContext, TheQueueThreadSubmitsInOrderAndHandsFencesBack) {
  ctx.start_queue_thread();
  ASSERT_NE(ctx.queue_thread, nullptr);
  constexpr int kBatches = 16;
  std::vector<VkSemaphore> semaphores(kBatches, VK_NULL_HANDLE);
  std::vector<VkFence> fences(kBatches, VK_NULL_HANDLE);
  VkSemaphoreCreateInfo semaphore_info{};
  semaphore_info.sType = VK_STRUCTURE_TYPE_SEMAPHORE_CREATE_INFO;
  VkFenceCreateInfo fence_info{};
  fence_info.sType = VK_STRUCTURE_TYPE_FENCE_CREATE_INFO;
  for (int i = 0; i < kBatches; ++i) {
    ASSERT_EQ(vkCreateSemaphore(ctx.device, &semaphore_info, nullptr, &semaphores[i]), VK_SUCCESS);
    ASSERT_EQ(vkCreateFence(ctx.device, &fence_info, nullptr, &fences[i]), VK_SUCCESS);
  }
  // The submit infos point at this value and at elements of the vectors, so these live outside the
  // loops and the vectors are not resized.
  const VkPipelineStageFlags stage = VK_PIPELINE_STAGE_ALL_COMMANDS_BIT;
  // Later rounds reuse the same objects, which works only if a round leaves its semaphores
  // unsignaled and its fences reset.
  for (int round = 0; round < 3; ++round) {
    for (int i = 0; i < kBatches; ++i) {
      VkSubmitInfo info{};
      info.sType = VK_STRUCTURE_TYPE_SUBMIT_INFO;
      if (i > 0) {
        info.waitSemaphoreCount = 1;
        info.pWaitSemaphores = &semaphores[i - 1];
        info.pWaitDstStageMask = &stage;
      }
      // The last batch signals nothing: no batch waits on semaphore 15, so it would stay signaled
      // and be signaled again in the next round.
      if (i + 1 < kBatches) {
        info.signalSemaphoreCount = 1;
        info.pSignalSemaphores = &semaphores[i];
      }
      EXPECT_TRUE(ctx.submit(info, fences[i]));
    }
    EXPECT_TRUE(velt::test::run_commands(ctx, [](VkCommandBuffer) {}));
    // Going backwards, the first wait is for batch 15, which ends the chain 0 to 15; the earlier
    // batches have then finished as well.
    for (int i = kBatches - 1; i >= 0; --i) {
      ctx.await_submission(fences[i]);
      // The timeout is one second, so a broken chain fails the test instead of hanging it.
      EXPECT_EQ(vkWaitForFences(ctx.device, 1, &fences[i], VK_TRUE, 1000000000ull), VK_SUCCESS) << i;
      // Asking again for a fence already handed back must return at once, not block.
      ctx.await_submission(fences[i]);
      vkResetFences(ctx.device, 1, &fences[i]);
    }
  }
  // Semaphores and fences may be destroyed only when no pending batch uses them.
  ctx.wait_idle();
  for (int i = 0; i < kBatches; ++i) {
    vkDestroySemaphore(ctx.device, semaphores[i], nullptr);
    vkDestroyFence(ctx.device, fences[i], nullptr);
  }
}

TEST_F(VkWindowContext, EnablesTheSwapchain) {
  EXPECT_TRUE(ctx.swapchain);
  // A swap-chain entry point resolves only when the extension is enabled.
  EXPECT_NE(vkGetDeviceProcAddr(ctx.device, "vkCreateSwapchainKHR"), nullptr);
}

TEST_F(VkHeadlessContext, AgreesWithVulkaninfo) {
  FILE* p = ::popen("vulkaninfo 2>/dev/null", "r");
  ASSERT_NE(p, nullptr);
  std::string out;
  char buf[4096];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  // The pipe is read to its end first, so the child cannot stall on a full pipe. A missing program
  // also lands here, as the shell exits with a nonzero status.
  ASSERT_EQ(::pclose(p), 0) << "vulkaninfo failed (vulkan-tools)";
  EXPECT_EQ(vulkaninfo_field(out, "deviceName"), ctx.device_name);
  EXPECT_EQ(vulkaninfo_field(out, "maxImageDimension2D"), std::to_string(ctx.max_image_dimension));
  EXPECT_GT(ctx.max_image_dimension, 0u);
}

}  // namespace

namespace {

// The fixture's guarantees: an invalid call and a synchronization hazard are both counted.
TEST(VkValidationCounter, CountsInvalidUseAndHazards) {
  std::string why;
  ASSERT_TRUE(velt::test::use_lavapipe(&why)) << why;
  // Without the layer a validation request is dropped silently, and the counter would stay at 0
  // for the wrong reason.
  ASSERT_TRUE(velt::test::validation_layer_installed());
  Context ctx;
  ASSERT_TRUE(ctx.create({}, true)) << ctx.error;
  ASSERT_NE(ctx.messenger, VK_NULL_HANDLE);
  EXPECT_EQ(ctx.validation_errors.load(), 0u);

  std::fprintf(stderr, "(two validation errors are expected below)\n");
  VkBufferCreateInfo info{};
  info.sType = VK_STRUCTURE_TYPE_BUFFER_CREATE_INFO;
  info.size = 64;
  info.usage = 0;  // invalid: no usage bit
  // The layer reports the misuse but the driver may still create the buffer, so the handle starts
  // null and is destroyed only if it was set.
  VkBuffer bad = VK_NULL_HANDLE;
  vkCreateBuffer(ctx.device, &info, nullptr, &bad);
  EXPECT_GE(ctx.validation_errors.load(), 1u);
  if (bad) vkDestroyBuffer(ctx.device, bad, nullptr);

  const uint32_t before = ctx.validation_errors.load();
  {
    // The inner block ends the lifetime of both buffers before ctx.destroy() removes the device.
    velt::render::vk::HostBuffer a;
    velt::render::vk::HostBuffer b;
    ASSERT_TRUE(a.ensure(ctx, 64, VK_BUFFER_USAGE_TRANSFER_SRC_BIT));
    ASSERT_TRUE(b.ensure(ctx, 64, VK_BUFFER_USAGE_TRANSFER_DST_BIT));
    ASSERT_TRUE(velt::test::run_commands(ctx, [&](VkCommandBuffer cmd) {
      // Both copies write the same 64 bytes of b, which is the hazard; reading a twice is not one.
      VkBufferCopy region{0, 0, 64};
      vkCmdCopyBuffer(cmd, a.buffer, b.buffer, 1, &region);
      vkCmdCopyBuffer(cmd, a.buffer, b.buffer, 1, &region);  // write after write, no barrier
    }));
  }
  EXPECT_GT(ctx.validation_errors.load(), before) << "synchronization validation is not on";
  ctx.destroy();
}

}  // namespace
