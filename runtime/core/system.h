// The machine: owns the memory map, the scheduler, the SH-4 interrupt
// controller and timers, the Holly interrupt controller, the sync pulse
// generator and the guest register file, and serves the guest ABI runtime's
// hooks: exception and interrupt entry as nested guest calls, RTE, scheduler
// catch-up and the hand-over of untranslated code to the interpreter.
#pragma once

#include <cstdint>
#include <utility>
#include <vector>

#include "runtime/core/abi.h"
#include "runtime/core/ctx.h"
#include "runtime/core/dc_memory.h"
#include "runtime/core/fault_log.h"
#include "runtime/core/holly/intc.h"
#include "runtime/pvr/spg.h"
#include "runtime/core/memory.h"
#include "runtime/core/scheduler.h"
#include "runtime/core/sh4/intc.h"
#include "runtime/core/sh4/tmu.h"

namespace velt {

class System : public sh4::Hooks {
 public:
  // One RTE that did not return to the frame it ended.
  struct TaskSwitch {
    uint32_t from_pc;  // SPC saved by the ending frame
    uint32_t from_sp;  // r15 saved by the ending frame
    uint32_t to_pc;    // SPC the RTE used
    uint32_t to_sp;    // r15 at the RTE
  };

  static constexpr uint32_t kTrapaVector = 0x100;
  static constexpr uint32_t kIrqVector = 0x600;
  static constexpr uint32_t kMaxDeliveriesPerPoll = 65;
  static constexpr size_t kTaskSwitchLogSize = 8;
  static constexpr size_t kUntranslatedLogSize = 32;
  static constexpr uint32_t kResetSr = 0x700000F0u;
  static constexpr uint32_t kResetFpscr = 0x00040001u;

  System();
  ~System() override;
  System(const System&) = delete;
  System& operator=(const System&) = delete;

  // Register file to its reset values, host floating-point mode to match,
  // timers, Holly controller and generator reset, counters of the run to 0.
  void reset();
  // Installs this machine as the runtime's hooks and the memory map's
  // device-access catch-up.
  void install();

  // deadline = cycles while an interrupt is acceptable, else the next event.
  void arm_next_poll(sh4::Ctx& ctx);
  // Delivers acceptable interrupts (at most kMaxDeliveriesPerPoll); returns
  // how many handlers ran.
  uint32_t deliver_pending(sh4::Ctx& ctx, Memory& mem);
  // Exception entry at VBR + offset and the nested run of its handler.
  void enter_exception(sh4::Ctx& ctx, Memory& mem, uint32_t offset);

  void on_poll(sh4::Ctx& ctx, Memory& mem) override;
  void on_trapa(sh4::Ctx& ctx, Memory& mem, uint32_t imm) override;
  void on_rte(sh4::Ctx& ctx, Memory& mem) override;
  void on_untranslated(sh4::Ctx& ctx, Memory& mem, uint32_t target) override;
  void on_resume(sh4::Ctx& ctx, Memory& mem, uint32_t pc) override;
  bool in_exception_frame() const override { return exception_depth != 0; }

  // The catch-up run before every device-register access.
  void mmio_catch_up();
  // Brings the scheduler up to `cycles` with the same guards as a device
  // access: never from inside a catch-up, never during a replay re-run.
  void catch_up_to(uint64_t cycles);

  mem::DcMemory memory;
  sched::Scheduler scheduler;
  sh4::Intc intc;
  sh4::Tmu tmu;
  holly::Intc holly_intc;
  pvr::Spg spg;
  sh4::Ctx ctx{};
  uint64_t irqs_delivered = 0;
  uint64_t traps = 0;
  uint32_t exception_depth = 0;
  uint32_t max_exception_depth = 0;
  uint64_t task_switches = 0;
  bool interpret_exceptions = false;
  bool syncing = false;
  std::vector<uint32_t> saved_spc;
  std::vector<uint32_t> saved_r15;
  std::vector<TaskSwitch> task_switch_log;
  std::vector<std::pair<uint32_t, uint32_t>> untranslated_calls;  // (target, caller pc)
  mem::FaultLog untranslated;

 private:
  void hand_to_interpreter(sh4::Ctx& ctx, Memory& mem, uint32_t pc, uint32_t stop);
};

}  // namespace velt
