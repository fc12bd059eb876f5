/*
 * Copies a program image into guest RAM, prepares the registers and interprets it while a set of
 * hooks answers its system calls. The hooks write output, poll counts and SR values straight into
 * the caller's GuestRun, so these survive a failed run. Exit is an exception thrown from the trapa
 * hook through the interpreter and caught by the last run_in_interpreter overload, to which the
 * other two forward. Any other way out of the interpreter counts as failure.
 */
#include "guest_program.h"

#include <cstring>
#include <exception>
#include <stdexcept>

#include "runtime/core/abi.h"
#include "runtime/core/fenv.h"

namespace velt::test {

namespace {

// Not derived from std::exception, so the handler for failures cannot take a normal exit for an
// error.
struct ProgramExit {
  int code;
};

// Serves the Linux system calls that freestanding test programs use.
class SyscallHooks : public sh4::Hooks {
 public:
  static constexpr uint32_t kPid = 4242;
  SyscallHooks(GuestRun* run, uint64_t poll_every) : out_(&run->out), run_(run), poll_every_(poll_every) {}
  void on_poll(sh4::Ctx& ctx, Memory&) override {
    ++run_->polls;
    // The next deadline counts from the cycle of this poll: with poll_every 100, a poll at cycle
    // 103 sets 203. All ones means never.
    ctx.deadline = poll_every_ ? ctx.cycles + poll_every_ : ~uint64_t(0);
  }
  void on_trapa(sh4::Ctx& ctx, Memory& mem, uint32_t imm) override {
    if (imm != 0x13) throw std::runtime_error("unexpected trapa #" + std::to_string(imm));
    // The call number is in r3, the arguments start at r4 and the result goes into r0.
    switch (ctx.r[3]) {
      case 1:  // exit
      case 248:  // exit_group
        // Only the low byte survives, as in a process exit status: -1 becomes 255.
        throw ProgramExit{static_cast<int>(ctx.r[4] & 0xFF)};
      case 4: {  // write(fd, buf, len)
        const uint32_t buf = ctx.r[5], len = ctx.r[6];
        if (len > (64u << 20)) throw std::runtime_error("write of an absurd length");
        if (ctx.r[4] == 1)
          for (uint32_t i = 0; i < len; ++i) out_->push_back(static_cast<char>(mem.read8(buf + i)));
        // Reports a full write for other descriptors too, although their bytes are dropped.
        ctx.r[0] = len;
        return;
      }
      case 20:  // getpid
        ctx.r[0] = kPid;
        return;
      case 174:  // rt_sigaction
        // The handler is not recorded; kill below produces its effect directly.
        ctx.r[0] = 0;
        return;
      case 37: {  // kill(pid, sig): only SIGUSR1 to itself, to the SR handler
        if (ctx.r[4] != kPid || ctx.r[5] != 10) throw std::runtime_error("unsupported kill");
        const uint32_t sr = sh4::full_sr(ctx);
        run_->sr_seen.push_back(sr);
        // For example, SR 0x303 is recorded whole but gives r0 = 0x002.
        ctx.r[0] = sr & ~0x301u;
        return;
      }
      default:
        throw std::runtime_error("unsupported system call " + std::to_string(ctx.r[3]));
    }
  }
  void on_rte(sh4::Ctx&, Memory&) override { throw std::runtime_error("rte in a user program"); }
  void on_untranslated(sh4::Ctx&, Memory&, uint32_t target) override {
    throw std::runtime_error("untranslated call in a user program");
  }

 private:
  std::string* out_;
  GuestRun* run_;
  uint64_t poll_every_;
};

// Installs hooks for the scope and restores the previous ones.
class HooksScope {
 public:
  explicit HooksScope(sh4::Hooks* h) : saved_(sh4::hooks()) { sh4::set_hooks(h); }
  ~HooksScope() { sh4::set_hooks(saved_); }

 private:
  sh4::Hooks* saved_;
};

}  // namespace

bool run_in_interpreter(const Sh4Program& program, GuestRun* result, std::string* error,
                        uint64_t max_steps) {
  BareMemory mem;
  return run_in_interpreter(program, mem, result, error, max_steps);
}

bool run_in_interpreter(const Sh4Program& program, BareMemory& mem, GuestRun* result,
                        std::string* error, uint64_t max_steps) {
  GuestRunOptions options;
  options.max_steps = max_steps;
  return run_in_interpreter(program, mem, result, error, options);
}

bool run_in_interpreter(const Sh4Program& program, BareMemory& mem, GuestRun* result,
                        std::string* error, const GuestRunOptions& run_options) {
  *result = GuestRun{};
  result->stats.steps = run_options.preset_steps;
  const uint32_t offset = program.base & 0xFFFFFF;
  // Bits 26 to 28 must be 3, as in 0x0C010000 and 0x8C010000. The image must end by 0xF00000,
  // which keeps it below the stack that starts at 0xFF0000.
  if (((program.base >> 26) & 7) != 3 || offset + program.image.size() > 0xF00000) {
    *error = "program does not fit guest RAM";
    return false;
  }
  std::memcpy(mem.storage.get() + offset, program.image.data(), program.image.size());
  mem.code_written(offset, static_cast<uint32_t>(program.image.size()));  // a program run before on it
  sh4::Ctx ctx{};
  ctx.r[15] = (program.base & 0xFF000000u) | 0xFF0000u;
  ctx.deadline = ~uint64_t(0);
  sh4::write_fpscr(ctx, 0x00080000);
  const uint32_t start = program.symbol("_start");
  // Symbol value 0 is taken as "no such symbol".
  ctx.pc = start ? start : program.base;
  if (run_options.poll_every) ctx.deadline = run_options.poll_every;
  SyscallHooks hooks(result, run_options.poll_every);
  // Declared after hooks, so it is destroyed first and the global pointer never refers to a dead
  // object.
  HooksScope scope(&hooks);
  devinterp::Options options;
  // The limit applies to the record's total, so the preset is added: 1000 preset and 500 allowed
  // give 1500. Zero stays zero.
  options.max_steps = run_options.max_steps ? run_options.preset_steps + run_options.max_steps : 0;
  bool ok = false;
  try {
    const int rc = devinterp::run(ctx, mem, 0xFFFFFFFEu, options, &result->stats);
    *error = rc == devinterp::kStepLimit ? "step limit reached" : "run ended without exit";
  } catch (const ProgramExit& e) {
    result->exited = true;
    result->exit_code = e.code;
    ok = true;
  } catch (const std::exception& e) {
    *error = e.what();
  }
  // Reached after success and failure alike, because the guest's FPSCR changes the host's
  // floating-point mode.
  fenv::reset_host();
  return ok;
}

}  // namespace velt::test
