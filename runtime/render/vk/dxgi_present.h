// The DXGI flip-model presenter of Windows builds. This platform has no DXGI or
// Direct3D: the presenter exists with its interface, `create` refuses (the Vulkan
// device never has the Win32 external-memory extensions here), and the adaptive
// queue depth that decides which frames to skip is a plain class fed with times and
// pending-present counts, so that it runs and is tested everywhere.
#pragma once

#include "runtime/render/vk/context.h"

#include <vulkan/vulkan.h>

#include <chrono>
#include <cstdint>
#include <deque>
#include <memory>
#include <string>
#include <vector>

namespace velt::render::vk {

struct DxgiState;

struct DxgiPresenter {
  enum class Mode : int32_t { vsync = 0, latest = 1, immediate = 2 };

  std::unique_ptr<DxgiState> state;
  std::vector<VkImage> images;

  DxgiPresenter();
  ~DxgiPresenter();  // prints the statistics line after any present
  DxgiPresenter(const DxgiPresenter&) = delete;
  DxgiPresenter& operator=(const DxgiPresenter&) = delete;

  // Null with `error` set: here always, since the context has no Win32 external memory.
  static std::unique_ptr<DxgiPresenter> create(Context& ctx, void* hwnd, std::string& error);
  bool resize(uint32_t w, uint32_t h, std::string& error);
  void release_images();
  const void* submit_chain(uint32_t i) const;
  const void* read_chain(uint32_t i) const;
  bool present(uint32_t i, Mode mode);
  uint64_t skipped() const;
  int queue_depth() const;
  std::string description() const;
};

// "%s failed (0x%08lx)" with a COM call's name and result.
std::string hr_text(const char* name, long hr);

// The present queue's adaptive depth in mode vsync: a frame is skipped while more
// presents are pending than the depth allows; two skips within 30 seconds deepen the
// queue (up to 3), and each deepening arms a longer wait (10, 20, ... 240 s) before it
// may fall back by one. Also keeps the statistics of the presenter's closing line.
class DxgiQueueDepth {
 public:
  using Clock = std::chrono::steady_clock;
  using Time = Clock::time_point;

  // `min_depth_text`: the value of VELT_DXGI_MIN_DEPTH, or null when unset.
  explicit DxgiQueueDepth(const char* min_depth_text = nullptr);

  // Counts `pending` (negative: unknown), updates the time spent deeper, backs off, and
  // answers whether this frame is to be skipped (counted in `skipped`).
  bool on_present(Time now, int64_t pending, DxgiPresenter::Mode mode);

  void add_acquire_ms(double ms);
  void add_copy_ms(double ms);
  void add_present_ms(double ms);

  // The statistics line (with its newline); empty before the first timed present.
  std::string summary() const;

  double acquire_ms_sum = 0, acquire_ms_max = 0;
  uint64_t acquire_count = 0;
  double copy_ms_sum = 0, copy_ms_max = 0;
  uint64_t copy_count = 0;
  double present_ms_sum = 0, present_ms_max = 0;
  uint64_t present_count = 0;
  uint64_t skipped = 0;
  int32_t depth = 1;
  int32_t min_depth = 1;
  std::deque<Time> skip_times;
  Time next_backoff{};
  Time last_decrease{};  // epoch: never
  int64_t backoff_seconds = 10;
  uint64_t deepened = 0;
  double seconds_deeper = 0;
  int32_t max_depth = 1;
  Time last_present{};  // epoch: before the first present
  uint64_t pending_counts[5] = {0, 0, 0, 0, 0};
};

// One image shared between Vulkan and Direct3D 11 (the Direct3D fields stay null here).
struct SharedImage {
  void* texture = nullptr;
  void* mutex = nullptr;
  void* handle = nullptr;
  VkImage image = VK_NULL_HANDLE;
  VkDeviceMemory memory = VK_NULL_HANDLE;
};

struct DxgiState {
  const Context* ctx = nullptr;
  void* hwnd = nullptr;
  uint32_t swap_flags = 0;
  bool tearing = false;
  std::string adapter_name;
  std::vector<SharedImage> shared;
  uint64_t acquire_key = 0;
  uint64_t release_key = 1;
  uint32_t acquire_timeout = 1000;
  DxgiQueueDepth queue;

  explicit DxgiState(const char* min_depth_text) : queue(min_depth_text) {}
};

}  // namespace velt::render::vk
