/*
 * Ties guest execution to device time and interrupts. A poll or device access brings the scheduler
 * up to the guest's cycle count, due events may raise interrupt lines, and a poll then runs the
 * accepted handlers as nested host calls. Each nested call keeps the SPC and r15 it was entered
 * with, so that an RTE can tell an ordinary return from a switch to another guest task. Code
 * without a translation is logged and handed to the interpreter.
 */
#include "runtime/core/system.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "runtime/core/fenv.h"
#include "runtime/core/helpers.h"
#include "runtime/interp/interpreter.h"
#include "runtime/interp/replay.h"

namespace velt {

namespace {

bool trace_exceptions() {
  // The environment is consulted once, on the first call; later changes have no effect.
  static const bool on = env_set("VELT_TRACE_NONLOCAL");
  return on;
}

// A replay re-run repeats guest work that already happened: it must neither
// move guest time on nor take interrupts, or the game would not continue as
// if the check had not happened.
bool replay_rerun_active() {
  const devinterp::Replay* r = devinterp::replay();
  return r != nullptr && r->replaying;
}

// The BIOS's registered entry points stay translated while handlers are
// interpreted.
constexpr uint32_t kBiosWindowLo = 0x8C001000u;
constexpr uint32_t kBiosWindowHi = 0x8C00100Cu;

}  // namespace

System::System() : tmu(scheduler, intc), holly_intc(intc), spg(scheduler, holly_intc) {
  memory.map_p4(sh4::Intc::kBase, sh4::Intc::kEnd, &intc);
  memory.map_p4(sh4::Tmu::kBase, sh4::Tmu::kEnd, &tmu);
  memory.map_mmio(holly::Intc::kBase, holly::Intc::kEnd, &holly_intc);
  memory.map_mmio(pvr::Spg::kHblankInt, pvr::Spg::kRegsEnd, &spg);
  memory.map_mmio(pvr::Spg::kStatus, pvr::Spg::kStatusEnd, &spg);
  // Room for the usual depths, so that polls and exception entries do not
  // allocate.
  saved_spc.reserve(16);
  saved_r15.reserve(16);
  task_switch_log.reserve(kTaskSwitchLogSize);
  untranslated_calls.reserve(kUntranslatedLogSize);
  reset();
}

System::~System() {
  // Another machine may have been installed since, and its hooks must stay.
  if (sh4::hooks() == this) sh4::set_hooks(nullptr);
}

void System::reset() {
  std::memset(&ctx, 0, sizeof ctx);
  ctx.sr = kResetSr;
  ctx.fpscr = kResetFpscr;
  fenv::apply(fenv::mode_of(ctx.fpscr));
  tmu.reset();
  holly_intc.reset();
  spg.reset();
  exception_depth = 0;
  max_exception_depth = 0;
  irqs_delivered = 0;
  traps = 0;
}

void System::install() {
  sh4::set_hooks(this);
  memory.mmio_access = [this] { mmio_catch_up(); };
}

void System::mmio_catch_up() { catch_up_to(ctx.cycles); }

void System::catch_up_to(uint64_t cycles) {
  // Event callbacks may touch device registers themselves; the syncing flag keeps such an access
  // from re-entering the scheduler.
  if (syncing || scheduler.now >= cycles || replay_rerun_active()) return;
  if (cycles < scheduler.deadlines.floor) {
    scheduler.now = cycles;  // nothing due: the clock only moves
    return;
  }
  syncing = true;
  // Clears the flag on scope exit, so an exception from a callback cannot leave catch-up disabled.
  struct Clear {
    bool& flag;
    ~Clear() { flag = false; }
  } clear{syncing};
  scheduler.advance_to(cycles);
}

void System::arm_next_poll(sh4::Ctx& c) {
  if (intc.select(sh4::full_sr(c)).valid)
    c.deadline = c.cycles;
  else
    c.deadline = scheduler.next_deadline();
}

uint32_t System::deliver_pending(sh4::Ctx& c, Memory& mem) {
  uint32_t delivered = 0;
  // The choice is made afresh after each handler, which may have changed SR or the pending bits.
  // The limit keeps a line that no handler lowers from holding the poll forever; arm_next_poll
  // then makes another poll due at once.
  while (delivered < kMaxDeliveriesPerPoll) {
    const sh4::Intc::Selection s = intc.select(sh4::full_sr(c));
    if (!s.valid) break;
    ++delivered;
    ++irqs_delivered;
    memory.intevt = s.intevt;
    enter_exception(c, mem, kIrqVector);
  }
  return delivered;
}

void System::enter_exception(sh4::Ctx& c, Memory& mem, uint32_t offset) {
  const uint32_t sr = sh4::full_sr(c);
  // SR and PC must be saved before the lines below replace them.
  c.ssr = sr;
  c.spc = c.pc;
  c.sgr = c.r[15];
  // Sets MD, RB and BL. With BL set, select accepts nothing, so interrupts cannot nest until the
  // handler clears it.
  sh4::write_sr(c, (sr & sh4::kSrMask) | 0x70000000u);
  const uint32_t vector = c.vbr + offset;
  c.pc = vector;
  ++exception_depth;
  if (exception_depth > max_exception_depth) max_exception_depth = exception_depth;
  // on_rte compares against these copies because the handler can change SPC and r15. They are
  // pushed and popped together with exception_depth.
  saved_spc.push_back(c.spc);
  saved_r15.push_back(c.r[15]);

  const bool tracing = trace_exceptions();
  const uint32_t pr_before = c.pr;
  const uint32_t r15_before = c.r[15];
  if (tracing) {
    std::fprintf(stderr, "irq: vector 0x%03x at pc 0x%08x pr 0x%08x r15 0x%08x nesting %u\n", offset, c.spc,
                 c.pr, c.r[15], exception_depth);
  }

  // Closes the frame however the handler ends, a task switch's non-local
  // return or a stop of the run included.
  struct Frame {
    System& sys;
    sh4::Ctx& c;
    bool tracing;
    uint32_t pr_before;
    uint32_t r15_before;
    ~Frame() {
      if (tracing) {
        std::fprintf(stderr, "irq done: pr 0x%08x -> 0x%08x, r15 0x%08x -> 0x%08x\n", pr_before, c.pr,
                     r15_before, c.r[15]);
      }
      sys.saved_spc.pop_back();
      sys.saved_r15.pop_back();
      --sys.exception_depth;
    }
  } frame{*this, c, tracing, pr_before, r15_before};

  if (interpret_exceptions) {
    devinterp::Options options;
    options.call_translated = false;
    options.lo = kBiosWindowLo;
    options.hi = kBiosWindowHi;
    options.catch_nonlocal = false;
    options.max_steps = 0;
    devinterp::run(c, mem, 0, options, nullptr);
  } else {
    sh4::call_indirect(c, mem, vector);
  }
}

void System::on_poll(sh4::Ctx& c, Memory& mem) {
  if (replay_rerun_active()) {
    c.deadline = sched::kNever;
    return;
  }
  // Time moves first because fired events can raise the interrupts delivered next. The deadline is
  // set last, since handlers can change both the pending sources and the armed events.
  if (scheduler.now < c.cycles) scheduler.advance_to(c.cycles);
  deliver_pending(c, mem);
  arm_next_poll(c);
}

void System::on_trapa(sh4::Ctx& c, Memory& mem, uint32_t imm) {
  ++traps;
  memory.expevt = 0x160;
  // TRA holds the trap number times four: an immediate of 0x12 gives 0x48.
  memory.tra = (imm & 0xFFu) << 2;
  enter_exception(c, mem, kTrapaVector);
  arm_next_poll(c);
}

void System::on_rte(sh4::Ctx& c, Memory& mem) {
  const bool task_switch =
      exception_depth != 0 && (c.spc != saved_spc.back() || c.r[15] != saved_r15.back());
  sh4::write_sr(c, c.ssr);
  c.pc = c.spc;
  if (!task_switch) return;
  ++task_switches;
  // Only the first eight switches are kept, while the counter goes on.
  if (task_switch_log.size() < kTaskSwitchLogSize)
    task_switch_log.push_back({saved_spc.back(), saved_r15.back(), c.spc, c.r[15]});
  // The host stack still belongs to the interrupted task, so a plain return would continue the
  // wrong guest code.
  sh4::nonlocal_return(c, mem, c.spc);
}

void System::hand_to_interpreter(sh4::Ctx& c, Memory& mem, uint32_t pc, uint32_t stop) {
  untranslated.record(pc, 4, false);
  // c.pc still holds the caller's address here, so this must precede the assignment below.
  if (untranslated_calls.size() < kUntranslatedLogSize) untranslated_calls.emplace_back(pc, c.pc);
  c.pc = pc;
  devinterp::Options options;
  options.call_translated = true;
  options.catch_nonlocal = false;
  options.max_steps = 0;
  devinterp::Stats stats;
  devinterp::run(c, mem, stop, options, &stats);
}

void System::on_untranslated(sh4::Ctx& c, Memory& mem, uint32_t target) {
  // PR is the stop address, so interpretation ends where the guest call would return.
  hand_to_interpreter(c, mem, target, c.pr);
}

void System::on_resume(sh4::Ctx& c, Memory& mem, uint32_t pc) {
  // A resume has no return address to stop at; this odd value cannot match an instruction address,
  // as SH-4 instructions are two-byte aligned.
  hand_to_interpreter(c, mem, pc, 0xFFFFFFFFu);
}

}  // namespace velt
