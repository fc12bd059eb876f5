// A velt::sh4::Hooks that records what the runtime asks of it, for tests of
// the guest ABI runtime with a machine-like peer installed.
#pragma once

#include <functional>
#include <vector>

#include "runtime/core/abi.h"

namespace velt::test {

struct RecordingHooks : sh4::Hooks {
  struct Call {
    char what;  // 'p' poll, 't' trapa, 'r' rte, 'u' untranslated, 'e' in_exception_frame
    uint32_t arg;  // imm or target (0 for the others)
    uint32_t pc;   // ctx.pc at the call
  };
  mutable std::vector<Call> calls;
  bool frame = true;
  std::function<void(sh4::Ctx&, Memory&)> poll;             // default: deadline = never
  std::function<void(sh4::Ctx&, Memory&, uint32_t)> trap;  // default: nothing
  std::function<void(sh4::Ctx&, Memory&)> on_rte_fn;       // default: nothing

  RecordingHooks() { sh4::set_hooks(this); }
  ~RecordingHooks() override {
    if (sh4::hooks() == this) sh4::set_hooks(nullptr);
  }

  void on_poll(sh4::Ctx& ctx, Memory& mem) override {
    calls.push_back({'p', 0, ctx.pc});
    if (poll) poll(ctx, mem);
    else ctx.deadline = ~uint64_t{0};
  }
  void on_trapa(sh4::Ctx& ctx, Memory& mem, uint32_t imm) override {
    calls.push_back({'t', imm, ctx.pc});
    if (trap) trap(ctx, mem, imm);
  }
  void on_rte(sh4::Ctx& ctx, Memory& mem) override {
    calls.push_back({'r', 0, ctx.pc});
    if (on_rte_fn) on_rte_fn(ctx, mem);
  }
  void on_untranslated(sh4::Ctx& ctx, Memory& mem, uint32_t target) override {
    calls.push_back({'u', target, ctx.pc});
  }
};

// A RecordingHooks that also answers in_exception_frame.
struct FrameHooks : RecordingHooks {
  bool in_exception_frame() const override {
    calls.push_back({'e', 0, 0});
    return frame;
  }
};

}  // namespace velt::test
