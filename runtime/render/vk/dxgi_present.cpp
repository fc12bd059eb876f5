/*
 * Decides how many frames may wait in the presentation queue, and supplies the presenter for a
 * platform without DXGI. The depth control is plain arithmetic on the times and pending counts it
 * is given: it skips presents when the queue is too long, deepens the queue when skips cluster,
 * and later tries a shallower one again. It also gathers timings, which the presenter's destructor
 * prints as one line. The presenter itself cannot be created here; its methods report failure or
 * empty results.
 */
#include "runtime/render/vk/dxgi_present.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>

namespace velt::render::vk {

namespace {

// Skips further apart than this are treated as unrelated and do not deepen the queue.
constexpr auto kSkipWindow = std::chrono::seconds(30);
constexpr auto kBackoffReset = std::chrono::seconds(120);
constexpr int64_t kBackoffStart = 10;
constexpr int64_t kBackoffMax = 240;
constexpr int32_t kMaxDepth = 3;

}  // namespace

// A name too long for the buffer is cut off, not overrun.
std::string hr_text(const char* name, long hr) {
  char text[96];
  std::snprintf(text, sizeof text, "%s failed (0x%08lx)", name, static_cast<unsigned long>(hr));
  return text;
}

DxgiQueueDepth::DxgiQueueDepth(const char* min_depth_text) {
  if (min_depth_text) {
    const long value = std::strtol(min_depth_text, nullptr, 10);  // no number: 0
    // The text sets both the start and the floor: "2" starts at 2 and never goes below it, "9"
    // becomes 3, and "abc" becomes 1.
    depth = min_depth = static_cast<int32_t>(std::clamp<long>(value, 1, kMaxDepth));
  }
}

// Called before a present; true means leave this one out. A negative pending means the count is
// unknown, which is tallied in slot 4 and never causes a skip.
bool DxgiQueueDepth::on_present(Time now, int64_t pending, DxgiPresenter::Mode mode) {
  pending_counts[pending < 0 ? 4 : std::min<int64_t>(pending, 3)] += 1;
  // Counts the time since the previous present at the depth that held during it, so it must run
  // before depth changes below.
  if (last_present != Time{} && depth > 1)
    seconds_deeper += std::chrono::duration<double>(now - last_present).count();
  last_present = now;
  // Tries one step shallower once the waiting time is over. Old skips are dropped because they
  // were measured at the deeper setting.
  if (depth > min_depth && now >= next_backoff) {
    depth -= 1;
    skip_times.clear();
    last_decrease = now;
    next_backoff = now + std::chrono::seconds(backoff_seconds);
  }
  if (mode != DxgiPresenter::Mode::vsync || pending < 0 || depth >= pending) return false;
  // The entry just added has age zero, so the clean-up loop stops there at the latest.
  skip_times.push_back(now);
  while (!skip_times.empty() && now - skip_times.front() > kSkipWindow) skip_times.pop_front();
  // Example from depth 1 with a backoff of 10: with 2 pending, presents at 0 s and 5 s are both
  // skipped, and the second raises depth to 2. No step down happens before 15 s, and the backoff
  // becomes 20.
  if (depth <= 2 && skip_times.size() >= 2) {
    // If the last step down held for over 120 s, the short wait applies again. Otherwise each
    // deepening doubles it: 10, 20, 40, 80, 160, then 240.
    if (last_decrease != Time{} && now - last_decrease > kBackoffReset) backoff_seconds = kBackoffStart;
    depth += 1;
    max_depth = std::max(max_depth, depth);
    skip_times.clear();
    deepened += 1;
    next_backoff = now + std::chrono::seconds(backoff_seconds);
    backoff_seconds = std::min(backoff_seconds * 2, kBackoffMax);
  }
  skipped += 1;
  return true;
}

void DxgiQueueDepth::add_acquire_ms(double ms) {
  acquire_ms_sum += ms;
  acquire_ms_max = std::max(acquire_ms_max, ms);
  acquire_count += 1;
}

void DxgiQueueDepth::add_copy_ms(double ms) {
  copy_ms_sum += ms;
  copy_ms_max = std::max(copy_ms_max, ms);
  copy_count += 1;
}

void DxgiQueueDepth::add_present_ms(double ms) {
  present_ms_sum += ms;
  present_ms_max = std::max(present_ms_max, ms);
  present_count += 1;
}

std::string DxgiQueueDepth::summary() const {
  if (present_count == 0) return {};
  // Acquire and copy may have no samples even when presents were timed, so a zero count gives 0
  // instead of a division by zero.
  auto mean = [](double sum, uint64_t count) { return count ? sum / static_cast<double>(count) : 0.0; };
  char line[512];
  std::snprintf(line, sizeof line,
                "dxgi: %llu presents, %llu skipped (queue too long), queue deepened %llu times (to %d at most), "
                "%.0f s deeper than 1, ending at %d; game thread in"
                " %s mean %.2f max %.1f ms %s mean %.2f max %.1f ms %s mean %.2f max %.1f ms"
                "; pending at present 0:%llu 1:%llu 2:%llu 3+:%llu unknown:%llu\n",
                static_cast<unsigned long long>(present_count), static_cast<unsigned long long>(skipped),
                static_cast<unsigned long long>(deepened), max_depth, seconds_deeper, depth, "AcquireSync",
                mean(acquire_ms_sum, acquire_count), acquire_ms_max, "copy", mean(copy_ms_sum, copy_count),
                copy_ms_max, "Present", mean(present_ms_sum, present_count), present_ms_max,
                static_cast<unsigned long long>(pending_counts[0]), static_cast<unsigned long long>(pending_counts[1]),
                static_cast<unsigned long long>(pending_counts[2]), static_cast<unsigned long long>(pending_counts[3]),
                static_cast<unsigned long long>(pending_counts[4]));
  return line;
}

DxgiPresenter::DxgiPresenter() = default;

DxgiPresenter::~DxgiPresenter() {
  if (!state) return;
  // The context must still exist here, since release_images reads its device through the stored
  // pointer.
  const std::string line = state->queue.summary();
  if (!line.empty()) std::fputs(line.c_str(), stdout);
  release_images();
}

std::unique_ptr<DxgiPresenter> DxgiPresenter::create(Context& ctx, void* hwnd, std::string& error) {
  if (!ctx.external_memory) {
    error = "the Vulkan device lacks VK_KHR_external_memory_win32 / VK_KHR_win32_keyed_mutex";
    return nullptr;
  }
  // Only reached on a device with the Win32 extensions, which this platform has not.
  error = "DXGI is not available on this platform";
  return nullptr;
}

bool DxgiPresenter::resize(uint32_t, uint32_t, std::string& error) {
  release_images();
  error = "DXGI is not available on this platform";
  return false;
}

void DxgiPresenter::release_images() {
  if (state) {
    const Context* ctx = state->ctx;
    for (SharedImage& s : state->shared) {
      // Without a device there is nothing left to destroy the handles with, so they are only
      // forgotten.
      if (ctx && ctx->device) {
        if (s.image) vkDestroyImage(ctx->device, s.image, nullptr);
        if (s.memory) vkFreeMemory(ctx->device, s.memory, nullptr);
      }
    }
    state->shared.clear();
  }
  images.clear();
}

const void* DxgiPresenter::submit_chain(uint32_t) const { return nullptr; }  // no keyed mutexes here

const void* DxgiPresenter::read_chain(uint32_t) const { return nullptr; }

bool DxgiPresenter::present(uint32_t, Mode) {
  return false;  // no shared image exists here, so no index names one
}

uint64_t DxgiPresenter::skipped() const { return state ? state->queue.skipped : 0; }

int DxgiPresenter::queue_depth() const { return state ? state->queue.depth : 0; }

std::string DxgiPresenter::description() const {
  const std::string adapter = state ? state->adapter_name : std::string();
  if (state && state->tearing) return "DXGI flip model (D3D11 on " + adapter + ", tearing allowed)";
  return "DXGI flip model (D3D11 on " + adapter + ")";
}

}  // namespace velt::render::vk
