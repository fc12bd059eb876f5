// The guest ABI runtime: the registry of translated functions with its
// lookup cache and interpret exclusions, guest calls, resumption, non-local
// returns, and the bare harness that stands in when no machine installed its
// hooks.
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <stdexcept>
#include <string>

#include "runtime/core/abi.h"
#include "runtime/core/helpers.h"

namespace velt::sh4 {

namespace {

constexpr uint32_t kPhysMask = 0x1FFFFFFFu;
constexpr size_t kCacheSlots = 4096;
// find_containing looks back at most this many registry entries, so that a
// resumption never scans the whole registry.
constexpr size_t kContainingWindow = 1024;

struct CacheSlot {
  uint32_t key;
  EntryFn fn;
};

std::vector<FunctionEntry>& table() {
  static std::vector<FunctionEntry> entries;
  return entries;
}

CacheSlot g_fn_cache[kCacheSlots];
uint32_t g_interp_lo = 0;
uint32_t g_interp_hi = 0;
std::vector<std::pair<uint32_t, uint32_t>> g_interp_set;
Hooks* g_hooks = nullptr;

void clear_cache() {
  for (CacheSlot& s : g_fn_cache) s = CacheSlot{0, nullptr};
}

bool trace_nonlocal() {
  static const bool on = env_set("VELT_TRACE_NONLOCAL");
  return on;
}

// Whether the physical address b is left to the interpreter.
bool interpreted(uint32_t b) {
  if (g_interp_lo != g_interp_hi && g_interp_lo <= b && b < g_interp_hi) return true;
  if (g_interp_set.empty()) return false;
  // The last pair whose start is not above b; only that pair counts.
  auto it = std::upper_bound(g_interp_set.begin(), g_interp_set.end(), b,
                             [](uint32_t v, const std::pair<uint32_t, uint32_t>& p) { return v < p.first; });
  if (it == g_interp_set.begin()) return false;
  --it;
  return it->second > b;
}

// Whether guest memory at a (as given) holds the entry's signature.
bool signature_matches(const FunctionEntry& e, Memory& mem, uint32_t a) {
  for (uint32_t j = 0; j < e.sig_len; ++j) {
    if (mem.read16(a + 2 * j) != e.sig[j]) return false;
  }
  return true;
}

// The registered function whose extent holds pc: the innermost one, the one
// with the highest start. Entries without an extent are never found here.
const FunctionEntry* find_containing(uint32_t pc, Memory* mem) {
  const uint32_t b = pc & kPhysMask;
  const std::vector<FunctionEntry>& t = table();
  auto it = std::upper_bound(t.begin(), t.end(), b,
                             [](uint32_t v, const FunctionEntry& e) { return v < e.addr; });
  for (size_t n = 0; n < kContainingWindow && it != t.begin(); ++n) {
    --it;
    const FunctionEntry& e = *it;
    if (e.end == 0 || !(e.addr <= b && b < e.end)) continue;
    if (e.sig) {
      if (!mem || !signature_matches(e, *mem, e.addr)) continue;
    }
    return &e;
  }
  return nullptr;
}

std::string hex32(uint32_t v) {
  char text[16];
  std::snprintf(text, sizeof text, "0x%08x", v);
  return text;
}

}  // namespace

// ---- registry ----

void register_functions(const FunctionEntry* entries, uint64_t count) {
  clear_cache();
  std::vector<FunctionEntry>& t = table();
  t.reserve(t.size() + count);
  for (uint64_t i = 0; i < count; ++i) {
    FunctionEntry e = entries[i];
    e.addr &= kPhysMask;
    e.end &= kPhysMask;
    t.push_back(e);
  }
  // Signed entries first at equal addresses; stable, so that of two equal
  // entries the one registered first keeps answering.
  std::stable_sort(t.begin(), t.end(), [](const FunctionEntry& a, const FunctionEntry& b) {
    if (a.addr != b.addr) return a.addr < b.addr;
    return a.sig != nullptr && b.sig == nullptr;
  });
}

EntryFn find_function(uint32_t a, Memory* mem) {
  const uint32_t b = a & kPhysMask;
  CacheSlot& slot = g_fn_cache[(a >> 1) & 0xFFFu];
  if (slot.fn && slot.key == b) return slot.fn;
  if (interpreted(b)) return nullptr;
  const std::vector<FunctionEntry>& t = table();
  auto it = std::lower_bound(t.begin(), t.end(), b,
                             [](const FunctionEntry& e, uint32_t v) { return e.addr < v; });
  // An unsigned entry is cached only when no signed entry shares its
  // address: a cached answer would otherwise hide a signed function whose
  // code appears in guest memory later.
  bool signed_here = false;
  for (; it != t.end() && it->addr == b; ++it) {
    if (!it->sig) {
      if (!signed_here) slot = CacheSlot{b, it->entry};
      return it->entry;
    }
    signed_here = true;
    if (mem && signature_matches(*it, *mem, a)) return it->entry;
  }
  return nullptr;
}

void set_interpret_range(uint32_t lo, uint32_t hi) {
  g_interp_lo = lo & kPhysMask;
  g_interp_hi = hi & kPhysMask;
  clear_cache();
}

void set_interpret_functions(const std::vector<std::pair<uint32_t, uint32_t>>& functions) {
  g_interp_set.clear();
  g_interp_set.reserve(functions.size());
  for (const auto& [start, end] : functions) {
    if (start < end) g_interp_set.emplace_back(start & kPhysMask, end & kPhysMask);
  }
  std::sort(g_interp_set.begin(), g_interp_set.end());
  clear_cache();
}

// ---- guest calls ----

void set_hooks(Hooks* h) { g_hooks = h; }

Hooks* hooks() { return g_hooks; }

void call_indirect(Ctx& ctx, Memory& mem, uint32_t target) {
  if (EntryFn f = find_function(target, &mem)) {
    f(ctx, mem);
    return;
  }
  if (!interpreted(target & kPhysMask)) {
    const FunctionEntry* c = find_containing(target, &mem);
    if (c && c->resume) {
      ctx.pc = target;
      c->resume(ctx, mem, target);
      return;
    }
  }
  if (g_hooks) {
    g_hooks->on_untranslated(ctx, mem, target);
    return;
  }
  throw std::runtime_error("untranslated call target " + hex32(target) + " from pc " + hex32(ctx.pc));
}

void resume_at(Ctx& ctx, Memory& mem, uint32_t pc) {
  const uint32_t b = pc & kPhysMask;
  if (trace_nonlocal()) {
    const FunctionEntry* c = find_containing(pc, &mem);
    const char* where = !c ? "untranslated" : c->addr == b ? "entry" : "inside";
    std::fprintf(stderr, "resume: 0x%08x -> %s 0x%08x (pr 0x%08x r15 0x%08x)\n", pc, where,
                 c ? c->addr : 0u, ctx.pr, ctx.r[15]);
  }
  ctx.pc = pc;
  if (interpreted(b)) {
    resume_miss(ctx, mem, pc);
    return;
  }
  const FunctionEntry* c = find_containing(pc, &mem);
  if (!c) {
    resume_miss(ctx, mem, pc);
  } else if (c->addr == b) {
    c->entry(ctx, mem);
  } else if (c->resume) {
    c->resume(ctx, mem, pc);
  } else {
    resume_miss(ctx, mem, pc);
  }
}

void resume_miss(Ctx& ctx, Memory& mem, uint32_t pc) {
  if (g_hooks) {
    g_hooks->on_resume(ctx, mem, pc);
    return;
  }
  throw std::runtime_error("cannot resume translated code at " + hex32(pc));
}

void nonlocal_return(Ctx& ctx, Memory& mem, uint32_t target) {
  if (trace_nonlocal()) {
    std::fprintf(stderr, "nonlocal: rts from pc 0x%08x to 0x%08x (r15 0x%08x)\n", ctx.pc, target,
                 ctx.r[15]);
  }
  ctx.pc = target;
  throw NonLocalReturn{target};
}

namespace {

// After the start of a run left by a non-local return to p: resume until the
// guest reaches the run's own return address.
void resume_loop(Ctx& ctx, Memory& mem, uint32_t entry_pr, uint32_t p) {
  for (;;) {
    try {
      resume_at(ctx, mem, p);
    } catch (const NonLocalReturn& e) {
      if (e.pc == entry_pr) return;
      p = e.pc;
      continue;
    }
    if (ctx.pr == entry_pr) return;
    // The resumed code returned by RTS to a frame that is no longer on the
    // host stack: continue at its return address.
    if (trace_nonlocal()) {
      std::fprintf(stderr, "run_guest: resumed code returned (pc 0x%08x), continuing at pr 0x%08x\n",
                   ctx.pc, ctx.pr);
    }
    p = ctx.pr;
  }
}

template <typename Start>
void run_from(Ctx& ctx, Memory& mem, Start start) {
  const uint32_t entry_pr = ctx.pr;
  uint32_t p;
  try {
    start();
    return;
  } catch (const NonLocalReturn& e) {
    if (e.pc == entry_pr) return;
    p = e.pc;
  }
  resume_loop(ctx, mem, entry_pr, p);
}

}  // namespace

void run_guest(Ctx& ctx, Memory& mem, uint32_t pc) {
  run_from(ctx, mem, [&] { call_indirect(ctx, mem, pc); });
}

void run_guest(Ctx& ctx, Memory& mem, EntryFn f) {
  run_from(ctx, mem, [&] { f(ctx, mem); });
}

void deliver_irq(Ctx& ctx, Memory& mem) {
  if (g_hooks) {
    g_hooks->on_poll(ctx, mem);
    return;
  }
  ctx.deadline = ~uint64_t{0};
}

bool rte(Ctx& ctx, Memory& mem) {
  if (g_hooks) {
    const bool nested = g_hooks->in_exception_frame();
    g_hooks->on_rte(ctx, mem);
    return nested;
  }
  write_sr(ctx, ctx.ssr);
  ctx.pc = ctx.spc;
  return false;
}

void trapa(Ctx& ctx, Memory& mem, uint32_t imm) {
  if (g_hooks) {
    g_hooks->on_trapa(ctx, mem, imm);
    return;
  }
  throw std::runtime_error("TRAPA #" + std::to_string(imm) + " at " + hex32(ctx.pc) +
                           " (no exception model in the bare harness)");
}

void unimplemented(Ctx& ctx, uint32_t opcode, uint32_t pc) {
  char text[96];
  std::snprintf(text, sizeof text, "unimplemented instruction 0x%04x at 0x%08x", opcode & 0xFFFFu, pc);
  ctx.pc = pc;
  throw std::runtime_error(text);
}

namespace {

FILE* return_trace_file() {
  static FILE* const file = [] {
    const char* path = std::getenv("VELT_TRACE_RETURNS");
    return path ? std::fopen(path, "w") : nullptr;
  }();
  return file;
}

}  // namespace

bool return_trace_on() { return return_trace_file() != nullptr; }

void trace_return(Ctx& ctx, Memory& mem, uint32_t addr) {
  FILE* const file = return_trace_file();
  if (!file) return;
  std::fprintf(file, "%08x", addr);
  for (uint32_t v : ctx.r) std::fprintf(file, " %08x", v);
  std::fprintf(file, " %08x %08x\n", ctx.pr, full_sr(ctx));
}

}  // namespace velt::sh4
