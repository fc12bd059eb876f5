/*
 * Checks translated functions by running each tracked call twice from the same state. A
 * ReplayScope reports entry and exit to the installed Replay; enter copies the registers and
 * starts a journal of memory writes, and exit undoes those writes, runs the function again,
 * compares both outcomes and puts the translated results back. One call is tracked at a time, so
 * what its callees do counts as part of it. Both runs use the memory's single journal, so the
 * first list must be copied out before the second run starts.
 */
#include "runtime/interp/replay.h"

#include <algorithm>
#include <exception>
#include <utility>

#include "runtime/core/abi.h"
#include "runtime/core/fenv.h"
#include "runtime/interp/interpreter.h"

namespace velt::devinterp {

namespace {

// Bit positions in fpscr: PR selects double precision, SZ selects paired fmov transfers.
constexpr uint32_t kFpscrPrBit = 19;
constexpr uint32_t kFpscrSzBit = 20;

// Text beyond 255 characters is cut off, so callers append longer output piece by piece.
std::string format_line(const char* fmt, auto... args) {
  char text[256];
  std::snprintf(text, sizeof text, fmt, args...);
  return text;
}

}  // namespace

Replay* detail::installed_replay = nullptr;

// Stores only the pointer: the Replay must outlive its installation, and null turns checking off.
void set_replay(Replay* r) { detail::installed_replay = r; }

std::string differs(const char* name, uint64_t translated, uint64_t interpreted) {
  char text[160];
  std::snprintf(text, sizeof text, "%s: translated %016llx, interpreted %016llx", name,
                static_cast<unsigned long long>(translated), static_cast<unsigned long long>(interpreted));
  return text;
}

Replay::~Replay() = default;

bool Replay::wanted(uint32_t fn) const {
  return only.empty() || std::find(only.begin(), only.end(), fn) != only.end();
}

// Bits 0 and 2 of mode say whether pr and sz were fixed at translation, bits 1 and 3 hold their
// values. With mode 0xd (pr=0, sz=1) and fpscr 0x00080000 (pr=1, sz=0) both differ, yet the call
// counts once.
void Replay::enter(uint32_t fn, uint32_t mode) {
  if (!replaying && mode != 0 && ctx) {
    const uint32_t pr = (ctx->fpscr >> kFpscrPrBit) & 1u;
    const uint32_t sz = (ctx->fpscr >> kFpscrSzBit) & 1u;
    const bool pr_off = (mode & 1u) && ((mode >> 1) & 1u) != pr;
    const bool sz_off = (mode & 4u) && ((mode >> 3) & 1u) != sz;
    if (pr_off || sz_off) {
      ++fpmode_calls;
      // Every mismatched call is counted, but each function is reported only the first time.
      if (std::find(fpmode_fns.begin(), fpmode_fns.end(), fn) == fpmode_fns.end()) {
        fpmode_fns.push_back(fn);
        std::fprintf(stderr, "replay: fn_%08x compiled for pr=%u sz=%u, entered with pr=%u sz=%u\n", fn,
                     (mode >> 1) & 1u, (mode >> 3) & 1u, pr, sz);
      }
    }
  }
  enter_impl(fn);
}

void Replay::start_journal() {
  mem->journal.clear();
  mem->journal_on = true;
  mem->journal_device = false;
  mem->refresh_fast_path();
}

// Leaves the records in place, since exit still has to compare or undo them.
void Replay::stop_journal() {
  mem->journal_on = false;
  mem->refresh_fast_path();
}

void Replay::enter_impl(uint32_t fn) {
  if (replaying || !ctx || !mem) return;
  // A call is already being tracked. Its journal size is checked only here, when another function
  // is entered; past the limit the tracked function is given up for good through skip, and the one
  // now entering may take its place.
  if (current != 0) {
    if (mem->journal.size() <= kMaxJournal) return;
    ++too_long;
    skip.insert(current);
    stop_journal();
    mem->journal.clear();
    current = 0;
  }
  if (!wanted(fn)) return;
  if (skip.count(fn)) return;
  current = fn;
  snapshot = *ctx;
  irq_at_entry = irq_count ? *irq_count : 0;
  start_journal();
}

// Returns true only if the second run came back to the caller's return address, snapshot.pr.
// Callees run as translated code, so a disagreement points at fn's own instructions.
bool Replay::rerun(uint32_t fn) {
  try {
    if (self_check) {
      sh4::EntryFn f = sh4::find_function(fn, mem);
      if (!f) return false;
      f(*ctx, *mem);
      return true;
    }
    Options options;
    options.call_translated = true;
    // A non-local return then leaves run() as an exception and is caught below as a failed re-run.
    options.catch_nonlocal = false;
    options.max_steps = kMaxSteps;
    return run(*ctx, *mem, snapshot.pr, options, nullptr) == kReachedStop;
  } catch (const sh4::NonLocalReturn&) {
    return false;
  } catch (...) {
    // An instruction the interpreter refuses, a memory error, a stop raised
    // inside the re-run: the re-run failed; the translated results stand.
    return false;
  }
}

void Replay::exit(uint32_t fn) {
  if (replaying || fn != current || current == 0) return;
  current = 0;
  stop_journal();

  // This and the next two checks give up before anything is undone, so the translated results
  // simply stand. An interrupt's effects would not recur in the re-run, and a device write cannot
  // be taken back by restoring memory.
  if (irq_count && *irq_count != irq_at_entry) {
    ++interrupts;
    mem->journal.clear();
    return;
  }
  if (mem->journal_device) {
    ++device_writes;
    mem->journal.clear();
    return;
  }
  if (ctx->pr != snapshot.pr) {
    ++nonlocal;
    mem->journal.clear();
    return;
  }

  const sh4::Ctx translated = *ctx;
  // A copy, because start_journal clears the list that the re-run then fills.
  std::vector<mem::DcMemory::WriteRecord> translated_writes = mem->journal;
  mem->undo_journal();

  start_journal();
  *ctx = snapshot;
  ctx->pc = fn;
  // The re-run computes under the floating-point mode of the entry state,
  // not the one the translated run left.
  fenv::apply(fenv::mode_of(ctx->fpscr));
  // Makes enter and exit return at once for translated functions called during the re-run.
  replaying = true;
  const bool ok = rerun(fn);
  replaying = false;
  stop_journal();

  // Failed re-runs are counted under nonlocal too, whatever the cause.
  if (!ok || mem->journal_device) {
    ++nonlocal;
    mem->undo_journal();
  } else {
    // Must precede the undo: it reads the re-run's registers from ctx and its stores from the
    // journal.
    compare(fn, translated, translated_writes);
    ++compared;
    mem->undo_journal();
  }

  // With memory back at its entry state, the first run's writes are applied again.
  mem->journal = std::move(translated_writes);
  mem->redo_journal();
  mem->journal.clear();
  *ctx = translated;
  fenv::apply(fenv::mode_of(ctx->fpscr));
}

void Replay::compare(uint32_t fn, const sh4::Ctx& t,
                     const std::vector<mem::DcMemory::WriteRecord>& tw) {
  // Marks where this call's entries begin, so the verbose output below prints no earlier ones.
  const size_t first = disagreements.size();
  const sh4::Ctx& i = *ctx;
  auto reg = [&](const char* name, uint32_t a, uint32_t b) {
    if (a != b) disagreements.push_back({fn, differs(name, a, b)});
  };
  char name[8];
  for (unsigned n = 0; n < 16; ++n) {
    std::snprintf(name, sizeof name, "r%u", n);
    reg(name, t.r[n], i.r[n]);
  }
  for (unsigned n = 0; n < 16; ++n) {
    std::snprintf(name, sizeof name, "fr%u", n);
    reg(name, t.fr[n], i.fr[n]);
  }
  reg("t", t.t, i.t);
  reg("macl", t.macl, i.macl);
  reg("mach", t.mach, i.mach);
  reg("fpul", t.fpul, i.fpul);
  reg("fpscr", t.fpscr, i.fpscr);
  reg("gbr", t.gbr, i.gbr);

  const std::vector<mem::DcMemory::WriteRecord>& iw = mem->journal;
  const size_t n = std::min(tw.size(), iw.size());
  // Stores must match in order, address, length and value. Only the first mismatch is recorded, as
  // one extra store would shift all later ones. With 3 translated and 2 interpreted stores, two
  // pairs are compared and the count line reports the rest.
  for (size_t k = 0; k < n; ++k) {
    const auto& a = tw[k];
    const auto& b = iw[k];
    if (a.addr != b.addr || a.length != b.length || a.new_value != b.new_value) {
      disagreements.push_back(
          {fn, format_line("store %zu: translated %u bytes of %016llx to %08x, interpreted %u bytes of "
                           "%016llx to %08x",
                           k, a.length, static_cast<unsigned long long>(a.new_value), a.addr, b.length,
                           static_cast<unsigned long long>(b.new_value), b.addr)});
      break;
    }
  }
  if (tw.size() != iw.size()) {
    disagreements.push_back(
        {fn, format_line("store count: translated %zu, interpreted %zu", tw.size(), iw.size())});
  }

  if (disagreements.size() != first && verbose) {
    std::fprintf(stderr, "replay: fn_%08x disagrees with the interpreter (entry fpscr %08x, pr=%u sz=%u)\n",
                 fn, snapshot.fpscr, (snapshot.fpscr >> kFpscrPrBit) & 1u,
                 (snapshot.fpscr >> kFpscrSzBit) & 1u);
    for (size_t k = first; k < disagreements.size(); ++k)
      std::fprintf(stderr, "  %s\n", disagreements[k].text.c_str());
  }
}

std::string banner_text(const Replay& r) {
  return format_line("replay: comparing %s against %s\n",
                     r.only.empty() ? "every function" : "the named functions",
                     r.self_check ? "the translated code again (self-check)" : "the interpreter");
}

std::string summary_text(const Replay& r) {
  // Calls to functions in the skip set appear in no counter.
  const uint64_t skipped = r.device_writes + r.interrupts + r.nonlocal + r.too_long;
  std::string out = format_line(
      "replay: %llu calls compared, %llu skipped (device writes %llu, interrupts %llu, non-local returns "
      "%llu, too long %llu), %zu disagreements\n",
      static_cast<unsigned long long>(r.compared), static_cast<unsigned long long>(skipped),
      static_cast<unsigned long long>(r.device_writes), static_cast<unsigned long long>(r.interrupts),
      static_cast<unsigned long long>(r.nonlocal), static_cast<unsigned long long>(r.too_long),
      r.disagreements.size());
  out += format_line(
      "replay: %llu calls entered in a floating-point mode the emitter did not compile for, in %zu functions\n",
      static_cast<unsigned long long>(r.fpmode_calls), r.fpmode_fns.size());
  for (uint32_t fn : r.fpmode_fns) out += format_line("  fn_%08x\n", fn);
  for (const Replay::Disagreement& d : r.disagreements) {
    out += format_line("  fn_%08x: ", d.fn);
    // Appended directly, so the stored text is not cut a second time.
    out += d.text;
    out += '\n';
  }
  return out;
}

void print_banner(const Replay& r, std::FILE* out) { std::fputs(banner_text(r).c_str(), out); }

void print_summary(const Replay& r, std::FILE* out) { std::fputs(summary_text(r).c_str(), out); }

}  // namespace velt::devinterp

namespace velt::sh4 {

ReplayScope::ReplayScope(uint32_t a, uint32_t b) noexcept
    : addr(a), bits(b), uncaught(std::uncaught_exceptions()) {
  if (devinterp::Replay* r = devinterp::replay()) r->enter(addr, bits);
}

ReplayScope::~ReplayScope() {
  // A count differing from the one at entry means an exception is unwinding this scope, so the
  // function did not finish and is not compared. Comparing counts also works for scopes created
  // while another exception is already in flight.
  if (std::uncaught_exceptions() != uncaught) return;
  if (devinterp::Replay* r = devinterp::replay()) r->exit(addr);
}

}  // namespace velt::sh4
