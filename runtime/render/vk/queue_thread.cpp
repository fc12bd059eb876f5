/*
 * Moves queue work off the recording thread through a list of jobs guarded by mutex_. Handing over
 * copies the batch into a Job and wakes run(), which takes jobs from the front and carries them
 * out with the mutex released. Three conditions report progress: work_ for new jobs or stopping,
 * submitted_ for a fence that has reached the queue, and idle_ for an empty list with no job under
 * way.
 */
#include "runtime/render/vk/queue_thread.h"

namespace velt::render::vk {

// thread_ is the last member declared, so the mutex, the conditions and the job list already exist
// when run() starts using them.
QueueThread::QueueThread(VkQueue queue) : queue_(queue), thread_([this] { run(); }) {}

QueueThread::~QueueThread() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    stopping_ = true;
  }
  work_.notify_all();
  thread_.join();
}

void QueueThread::submit(const VkSubmitInfo& info, VkFence fence, std::atomic<bool>* failed) {
  Job job;
  job.fence = fence;
  job.failed = failed;
  hand_over(info, std::move(job));
}

void QueueThread::submit_and_present(const VkSubmitInfo& info, VkFence fence, VkSwapchainKHR swapchain,
                                     uint32_t image, std::atomic<bool>* failed) {
  Job job;
  job.fence = fence;
  job.failed = failed;
  job.swapchain = swapchain;
  job.image = image;
  hand_over(info, std::move(job));
}

// The arrays are copied because the job may run after the caller's `info` and what it points to
// are gone.
void QueueThread::hand_over(const VkSubmitInfo& info, Job job) {
  job.commands.assign(info.pCommandBuffers, info.pCommandBuffers + info.commandBufferCount);
  job.waits.assign(info.pWaitSemaphores, info.pWaitSemaphores + info.waitSemaphoreCount);
  job.stages.assign(info.pWaitDstStageMask, info.pWaitDstStageMask + info.waitSemaphoreCount);
  job.signals.assign(info.pSignalSemaphores, info.pSignalSemaphores + info.signalSemaphoreCount);
  {
    std::lock_guard<std::mutex> lock(mutex_);
    jobs_.push_back(std::move(job));
  }
  work_.notify_one();
}

void QueueThread::await_submission(VkFence fence) {
  if (fence == VK_NULL_HANDLE) return;
  std::unique_lock<std::mutex> lock(mutex_);
  submitted_.wait(lock, [&] {
    // run() pops a job and sets submitting_ under one lock, so a fence is never missed between the
    // list and the queue.
    if (submitting_ == fence) return false;
    for (const Job& job : jobs_)
      if (job.fence == fence) return false;
    return true;
  });
}

void QueueThread::run() {
  std::unique_lock<std::mutex> lock(mutex_);
  for (;;) {
    work_.wait(lock, [this] { return stopping_ || !jobs_.empty(); });
    if (jobs_.empty()) return;  // stopping, with everything carried out
    Job job = std::move(jobs_.front());
    jobs_.pop_front();
    busy_ = true;
    submitting_ = job.fence;
    lock.unlock();
    carry_out(job);
    lock.lock();
    busy_ = false;
    submitting_ = VK_NULL_HANDLE;
    submitted_.notify_all();
    if (jobs_.empty()) idle_.notify_all();
  }
}

void QueueThread::note_present(VkResult result) {
  if (result == VK_SUCCESS) return;
  VkResult none = VK_SUCCESS;
  // Stores only over VK_SUCCESS, so the first result that is not a success stays until it is
  // taken; VK_SUBOPTIMAL_KHR counts too.
  present_result_.compare_exchange_strong(none, result);
}

void QueueThread::carry_out(Job& job) {
  VkSubmitInfo info{};
  info.sType = VK_STRUCTURE_TYPE_SUBMIT_INFO;
  info.commandBufferCount = static_cast<uint32_t>(job.commands.size());
  info.pCommandBuffers = job.commands.data();
  info.waitSemaphoreCount = static_cast<uint32_t>(job.waits.size());
  info.pWaitSemaphores = job.waits.data();
  info.pWaitDstStageMask = job.stages.data();
  info.signalSemaphoreCount = static_cast<uint32_t>(job.signals.size());
  info.pSignalSemaphores = job.signals.data();
  if (vkQueueSubmit(queue_, 1, &info, job.fence) != VK_SUCCESS) {
    if (job.failed) job.failed->store(true);
    VkSubmitInfo empty{};
    empty.sType = VK_STRUCTURE_TYPE_SUBMIT_INFO;
    empty.waitSemaphoreCount = info.waitSemaphoreCount;
    empty.pWaitSemaphores = info.pWaitSemaphores;
    empty.pWaitDstStageMask = info.pWaitDstStageMask;
    vkQueueSubmit(queue_, 1, &empty, job.fence);
    // The image was not presented, so the owner learns of it through take_present_result().
    if (job.swapchain) note_present(VK_ERROR_UNKNOWN);
    return;
  }
  if (!job.swapchain) return;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // busy_ stays true, so `exclusive` still waits for the present.
    submitting_ = VK_NULL_HANDLE;  // the fence is the caller's again while the present runs
  }
  submitted_.notify_all();
  VkPresentInfoKHR present{};
  present.sType = VK_STRUCTURE_TYPE_PRESENT_INFO_KHR;
  present.waitSemaphoreCount = job.signals.empty() ? 0 : 1;
  present.pWaitSemaphores = job.signals.data();
  present.swapchainCount = 1;
  present.pSwapchains = &job.swapchain;
  present.pImageIndices = &job.image;
  note_present(vkQueuePresentKHR(queue_, &present));
}

}  // namespace velt::render::vk
