// The graphics queue's own thread: submissions and presents are carried out on
// it in the order they were handed over, so that the thread that records them
// never waits for the queue (a software driver presents to the X server inside
// vkQueuePresentKHR). It is the only user of the queue while it runs; anyone
// else reaches the queue through `exclusive`.
#pragma once

#include <vulkan/vulkan.h>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>
#include <thread>
#include <vector>

namespace velt::render::vk {

class QueueThread {
 public:
  QueueThread(VkQueue queue);
  // Carries out what was handed over, then stops the thread.
  ~QueueThread();
  QueueThread(const QueueThread&) = delete;
  QueueThread& operator=(const QueueThread&) = delete;

  // One batch of `info` (its pNext must be null) with `fence`. When the
  // submission fails, an empty batch waits on the batch's wait semaphores and
  // signals the fence, so that nobody waits for it in vain, and `failed` (when
  // given) is set.
  void submit(const VkSubmitInfo& info, VkFence fence, std::atomic<bool>* failed = nullptr);
  // The same, followed by a present of `image` waiting on the batch's first
  // signal semaphore; the present is skipped when the submission failed.
  void submit_and_present(const VkSubmitInfo& info, VkFence fence, VkSwapchainKHR swapchain, uint32_t image,
                          std::atomic<bool>* failed = nullptr);
  // Runs `f` with the queue to itself, once everything handed over before has
  // been carried out.
  template <class F>
  void exclusive(F&& f) {
    std::unique_lock<std::mutex> lock(mutex_);
    idle_.wait(lock, [this] { return jobs_.empty() && !busy_; });
    f();
  }
  // Waits until no batch handed over with `fence` is still to be submitted
  // (the fence may be waited for or reset from then on).
  void await_submission(VkFence fence);
  // The first failed result of the presents carried out since the last call
  // (VK_SUCCESS when none failed); each failure is answered once.
  VkResult take_present_result() { return present_result_.exchange(VK_SUCCESS); }

 private:
  struct Job {
    std::vector<VkCommandBuffer> commands;
    std::vector<VkSemaphore> waits;
    std::vector<VkPipelineStageFlags> stages;
    std::vector<VkSemaphore> signals;
    VkFence fence = VK_NULL_HANDLE;
    std::atomic<bool>* failed = nullptr;
    VkSwapchainKHR swapchain = VK_NULL_HANDLE;  // present after the batch when set
    uint32_t image = 0;
  };
  void hand_over(const VkSubmitInfo& info, Job job);
  void run();
  void carry_out(Job& job);
  void note_present(VkResult result);

  VkQueue queue_;
  std::mutex mutex_;
  std::condition_variable work_;
  std::condition_variable idle_;
  std::condition_variable submitted_;
  std::deque<Job> jobs_;
  bool busy_ = false;
  VkFence submitting_ = VK_NULL_HANDLE;  // the fence of the batch being submitted
  bool stopping_ = false;
  std::atomic<VkResult> present_result_{VK_SUCCESS};
  std::thread thread_;
};

}  // namespace velt::render::vk
