// The replay checker: when a checked translated call returns, memory and
// registers go back to their state at its entry, the same guest function runs
// again in the interpreter (or, in self-check mode, translated once more),
// registers and stores of both runs are compared, and the translated results
// are put back so that the game continues as if nothing had happened.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>
#include <unordered_set>
#include <vector>

#include "runtime/core/ctx.h"
#include "runtime/core/dc_memory.h"

namespace velt::devinterp {

class Replay {
 public:
  struct Disagreement {
    uint32_t fn;       // guest address of the checked function
    std::string text;  // one disagreement line
  };

  // Journal records a nested checked call may find before the outer
  // recording is abandoned.
  static constexpr size_t kMaxJournal = 20000;
  // Step limit of an interpreter re-run.
  static constexpr uint64_t kMaxSteps = 2000000;

  Replay() = default;
  explicit Replay(mem::DcMemory& memory) : mem(&memory) {}
  ~Replay();
  Replay(const Replay&) = delete;
  Replay& operator=(const Replay&) = delete;

  // True when `only` is empty or holds fn.
  bool wanted(uint32_t fn) const;
  // A checked function starts. mode bit 0: translated for a fixed FPSCR.PR,
  // bit 1 that PR; bit 2: for a fixed FPSCR.SZ, bit 3 that SZ; 0: neither.
  void enter(uint32_t fn, uint32_t mode);
  // A checked function returned normally.
  void exit(uint32_t fn);
  void enter_impl(uint32_t fn);
  // Compares the live register file and journal (the re-run) with the
  // translated run's.
  void compare(uint32_t fn, const sh4::Ctx& translated,
               const std::vector<mem::DcMemory::WriteRecord>& translated_writes);

  uint64_t* irq_count = nullptr;
  std::vector<uint32_t> only;
  bool self_check = false;
  bool verbose = false;
  uint64_t compared = 0;
  uint64_t device_writes = 0;
  uint64_t interrupts = 0;
  uint64_t nonlocal = 0;
  uint64_t too_long = 0;
  uint64_t fpmode_calls = 0;
  std::vector<uint32_t> fpmode_fns;
  sh4::Ctx* ctx = nullptr;
  mem::DcMemory* mem = nullptr;
  bool replaying = false;
  std::unordered_set<uint32_t> skip;
  uint32_t current = 0;
  sh4::Ctx snapshot{};
  uint64_t irq_at_entry = 0;
  std::vector<Disagreement> disagreements;

 private:
  bool rerun(uint32_t fn);
  void start_journal();
  void stop_journal();
};

namespace detail {
extern Replay* installed_replay;  // set through set_replay
}

// The installed checker, or null (inline: every device access asks).
inline Replay* replay() { return detail::installed_replay; }
// Installs a checker (null uninstalls); the caller keeps ownership.
void set_replay(Replay* r);

// "%s: translated %016llx, interpreted %016llx".
std::string differs(const char* name, uint64_t translated, uint64_t interpreted);

// The runner's lines: the banner printed when the checker is installed, and
// the summary printed after the run.
std::string banner_text(const Replay& r);
std::string summary_text(const Replay& r);
void print_banner(const Replay& r, std::FILE* out);
void print_summary(const Replay& r, std::FILE* out);

}  // namespace velt::devinterp

namespace velt::sh4 {

// Brackets the body of a translated function under check: enter on
// construction, exit on destruction unless an exception is unwinding.
class ReplayScope {
 public:
  ReplayScope(uint32_t addr, uint32_t bits) noexcept;
  ~ReplayScope();
  ReplayScope(const ReplayScope&) = delete;
  ReplayScope& operator=(const ReplayScope&) = delete;

  uint32_t addr;
  uint32_t bits;
  int uncaught;
};

}  // namespace velt::sh4
