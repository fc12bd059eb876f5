// Vulkan contexts for tests: lavapipe (mesa-vulkan-drivers) under the Khronos validation
// layer with synchronization validation. Any ERROR message of the layer fails the test,
// and a missing layer or driver fails the test rather than skipping it.
#pragma once

#include "runtime/render/vk/context.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

namespace velt::test {

// Points the Vulkan loader at lavapipe alone and turns on synchronization validation
// (before any instance exists). False with a reason when the driver is not installed.
bool use_lavapipe(std::string* why);
// True when VK_LAYER_KHRONOS_validation is installed.
bool validation_layer_installed();

// One primary command buffer from a pool of its own, with a fence: recorded, submitted
// and waited for as often as wanted (a benchmark's frame loop). The context outlives it.
class CommandLoop {
 public:
  CommandLoop() = default;
  ~CommandLoop() { destroy(); }
  CommandLoop(const CommandLoop&) = delete;
  CommandLoop& operator=(const CommandLoop&) = delete;

  // False with a reason on any failure.
  bool create(const velt::render::vk::Context& ctx, std::string* why = nullptr);
  // Records commands into the buffer as one-time commands, submits them to the context's
  // queue and waits up to one second. False with a reason on any failure.
  bool run(const std::function<void(VkCommandBuffer)>& record, std::string* why = nullptr);
  void destroy();

 private:
  const velt::render::vk::Context* ctx_ = nullptr;
  VkCommandPool pool_ = VK_NULL_HANDLE;
  VkCommandBuffer cmd_ = VK_NULL_HANDLE;
  VkFence fence_ = VK_NULL_HANDLE;
};

// The same once, through a command loop of its own.
bool run_commands(const velt::render::vk::Context& ctx,
                  const std::function<void(VkCommandBuffer)>& record, std::string* why = nullptr);

// One validated context per test, without instance extensions (headless). The context
// lives until the fixture object goes, after the members of derived fixtures, so those
// may hold Vulkan objects; validation errors are checked after the test body, and again
// after the device is destroyed (objects left behind are reported then).
class VkFixture : public ::testing::Test {
 protected:
  ~VkFixture() override;
  void SetUp() override;
  void TearDown() override;
  virtual std::vector<const char*> instance_extensions() const { return {}; }

  // Adds a failure when validation reported errors since the last check.
  void expect_no_validation_errors(const char* when);

  velt::render::vk::Context ctx;

 private:
  uint32_t errors_reported_ = 0;
};

// The same with VK_KHR_surface on the instance, as a window creates it.
class VkSurfaceFixture : public VkFixture {
 protected:
  std::vector<const char*> instance_extensions() const override { return {"VK_KHR_surface"}; }
};

}  // namespace velt::test
