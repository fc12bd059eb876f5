// StopRun: how the runner's own callbacks (scheduler events, memory-map and
// video hooks, the window's input step) end a run in order. Thrown by value
// and caught by the run body, which keeps the reason. It deliberately derives
// from nothing, so handlers of std::exception (the fault path) never see it.
#pragma once

namespace velt::host {

struct StopRun {
  const char* reason;  // a string literal: static lifetime
};

}  // namespace velt::host
