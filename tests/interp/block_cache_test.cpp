// The interpreter's decoded blocks never outlive the code they were decoded
// from: a store by guest code, an SH-4 DMA transfer and a store-queue flush
// into a page that holds a block each make the next run of that code use
// the new bytes.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <functional>
#include <ostream>
#include <string>
#include <vector>

#include "runtime/core/abi.h"
#include "runtime/core/dc_memory.h"
#include "runtime/core/fenv.h"
#include "runtime/core/sh4/dmac.h"
#include "runtime/interp/block_code.h"
#include "runtime/interp/interpreter.h"

namespace velt::devinterp {
namespace {

constexpr uint32_t kRoutine = 0x8C010000;  // mov #1,r0; rts; nop
constexpr uint32_t kStorer = 0x8C011000;   // another page
constexpr uint32_t kSource = 0x8C020000;
constexpr uint32_t kReturn = 0x8C0F0000;
constexpr uint16_t kMovOne = 0xE001, kMovTwo = 0xE002;

class BlockCache : public ::testing::Test {
 public:
  void SetUp() override { memory.map_p4(sh4::Dmac::kBase, sh4::Dmac::kEnd, &dmac); }
  void TearDown() override { fenv::reset_host(); }

  void load(uint32_t at, std::vector<uint16_t> words) {
    for (uint16_t w : words) {
      memory.write16(at, w);
      at += 2;
    }
  }
  // Runs from `at` until it returns; r0 afterwards.
  uint32_t call(uint32_t at) {
    ctx.pc = at;
    ctx.pr = kReturn;
    ctx.deadline = ~uint64_t(0);
    stats = Stats{};
    Options options;
    options.max_steps = 1000;
    EXPECT_EQ(run(ctx, memory, kReturn, options, &stats), kReachedStop);
    return ctx.r[0];
  }
  // The first 32 bytes of the routine with its first word replaced.
  std::vector<uint32_t> patched_line() {
    std::vector<uint32_t> words(8);
    for (uint32_t i = 0; i < 8; ++i) words[i] = memory.read32(kRoutine + 4 * i);
    words[0] = (words[0] & 0xFFFF0000u) | kMovTwo;
    return words;
  }

  mem::DcMemory memory;
  sh4::Dmac dmac{memory};
  sh4::Ctx ctx{};
  Stats stats;
};

struct Rewrite {
  const char* name;
  std::function<void(BlockCache&)> apply;
};

void PrintTo(const Rewrite& r, std::ostream* os) { *os << r.name; }

class BlockCacheRewrite : public BlockCache, public ::testing::WithParamInterface<Rewrite> {};

TEST_P(BlockCacheRewrite, NextRunUsesTheNewCode) {
  load(kRoutine, {kMovOne, 0x000B, 0x0009});
  ASSERT_EQ(call(kRoutine), 1u);
  ASSERT_EQ(call(kRoutine), 1u) << "a second run from the decoded block";
  GetParam().apply(*this);
  ASSERT_EQ(memory.read16(kRoutine), kMovTwo) << "the rewrite did not reach RAM";
  EXPECT_EQ(call(kRoutine), 2u);
  EXPECT_EQ(stats.steps, 3u);
}

INSTANTIATE_TEST_SUITE_P(
    Rewrites, BlockCacheRewrite,
    ::testing::Values(
        Rewrite{"GuestStore",
                [](BlockCache& t) {
                  // mov.w r2,@r1; rts; nop, run by the interpreter from another page.
                  t.load(kStorer, {0x2121, 0x000B, 0x0009});
                  t.ctx.r[1] = kRoutine;
                  t.ctx.r[2] = kMovTwo;
                  t.call(kStorer);
                }},
        Rewrite{"GuestStoreThroughAnotherMirror",
                [](BlockCache& t) {
                  t.load(kStorer, {0x2121, 0x000B, 0x0009});
                  t.ctx.r[1] = (kRoutine & 0x1FFFFFFFu) | 0xA0000000u;  // P2, uncached
                  t.ctx.r[2] = kMovTwo;
                  t.call(kStorer);
                }},
        Rewrite{"Dma",
                [](BlockCache& t) {
                  const std::vector<uint32_t> line = t.patched_line();
                  for (uint32_t i = 0; i < 8; ++i) t.memory.write32(kSource + 4 * i, line[i]);
                  t.dmac.write(sh4::Dmac::kDmaor, 0x8201, 4);
                  t.dmac.write(sh4::Dmac::kBase + 0x0, kSource, 4);   // SAR0
                  t.dmac.write(sh4::Dmac::kBase + 0x4, kRoutine, 4);  // DAR0
                  t.dmac.write(sh4::Dmac::kBase + 0x8, 1, 4);         // DMATCR0
                  t.dmac.write(sh4::Dmac::kBase + 0xC, 0x5441, 4);    // auto request, 32 bytes
                }},
        Rewrite{"StoreQueueFlush",
                [](BlockCache& t) {
                  const std::vector<uint32_t> line = t.patched_line();
                  t.memory.write32_slow(0xFF000038, 0x0C);  // QACR0: area 3
                  const uint32_t sq = 0xE0000000u | (kRoutine & 0x03FFFFE0u);
                  for (uint32_t i = 0; i < 8; ++i) t.memory.write32(sq + 4 * i, line[i]);
                  t.memory.sq_flush(sq);
                }},
        Rewrite{"StoreWithTheWriteJournalOn",
                [](BlockCache& t) {
                  t.memory.journal_on = true;
                  t.memory.refresh_fast_path();
                  t.load(kStorer, {0x2121, 0x000B, 0x0009});
                  t.ctx.r[1] = kRoutine;
                  t.ctx.r[2] = kMovTwo;
                  t.call(kStorer);
                }}),
    [](const ::testing::TestParamInfo<Rewrite>& info) { return std::string(info.param.name); });

// A store that rewrites a later instruction of its own block: the block is
// left right after the store, the rest runs from the new bytes, and the
// counts are those of the instructions that ran.
struct OwnBlockStore {
  const char* name;
  std::vector<uint16_t> words;  // the store mov.w r2,@r1 first
  uint32_t target;              // r1: the word the store rewrites
  uint64_t steps;               // of the run, also its cycles
};

void PrintTo(const OwnBlockStore& c, std::ostream* os) { *os << c.name; }

class BlockCacheOwnStore : public BlockCache, public ::testing::WithParamInterface<OwnBlockStore> {};

TEST_P(BlockCacheOwnStore, TakesEffectAtTheNextInstruction) {
  const OwnBlockStore& c = GetParam();
  load(kRoutine, c.words);
  ctx.r[1] = c.target;
  ctx.r[2] = kMovOne;
  EXPECT_EQ(call(kRoutine), 1u);
  const uint64_t before = ctx.cycles;
  ctx.r[2] = kMovTwo;
  EXPECT_EQ(call(kRoutine), 2u);
  EXPECT_EQ(stats.steps, c.steps);
  EXPECT_EQ(ctx.cycles - before, c.steps);
}

INSTANTIATE_TEST_SUITE_P(
    Stores, BlockCacheOwnStore,
    ::testing::Values(
        // mov.w r2,@r1; mov #1,r0; rts; nop
        OwnBlockStore{"NextInstruction", {0x2121, kMovOne, 0x000B, 0x0009}, kRoutine + 2, 4},
        // mov.w r2,@r1; mov #1,r0; rts; mov #1,r0: the branch runs with the new slot
        OwnBlockStore{"DelaySlot", {0x2121, kMovOne, 0x000B, kMovOne}, kRoutine + 6, 4},
        // mov.w r2,@r1; rts; mov #1,r0: the slot right after the store
        OwnBlockStore{"DelaySlotRightAfter", {0x2121, 0x000B, kMovOne}, kRoutine + 4, 3},
        // mov.w r2,@r1; bt/s +1; mov #1,r0; nop; rts; nop with T = 0: the
        // block goes on after the branch that is not taken
        OwnBlockStore{"AfterABranchNotTaken",
                      {0x2121, 0x8D01, 0x0009, kMovOne, 0x000B, 0x0009},
                      kRoutine + 6, 6}),
    [](const ::testing::TestParamInfo<OwnBlockStore>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace velt::devinterp

namespace velt::devinterp {
namespace {

// Code that the block runner executes in fused or reordered forms gives the
// same registers, T, counts and pc as the same code stepped one instruction
// at a time (each step a run with a step limit of one more step).
struct Snippet {
  const char* name;
  std::vector<uint16_t> words;  // followed by rts; nop
};

class BlockForms : public BlockCache, public ::testing::WithParamInterface<Snippet> {
 public:
  void start(uint32_t r3) {
    ctx = sh4::Ctx{};
    ctx.r[1] = 0x8001F285u;
    ctx.r[2] = 0x1234;
    ctx.r[3] = r3;
    ctx.r[4] = 3;
    ctx.t = 1;
    ctx.pc = kRoutine;
    ctx.pr = kReturn;
    ctx.deadline = ~uint64_t(0);
    stats = Stats{};
  }

  // Runs the words (then rts; nop) once a step at a time and once through
  // the block runner, from the same start, and compares the outcomes.
  void expect_as_single_steps(std::vector<uint16_t> words) {
    words.insert(words.end(), {0x000B, 0x0009});
    load(kRoutine, words);
    for (uint32_t r3 : {3u, 0xFFFFFFFDu, 0u, 0x1234u}) {
      start(r3);
      for (int guard = 0;; ++guard) {
        ASSERT_LT(guard, 200) << "no return";
        Options one;
        one.max_steps = stats.steps + 1;
        if (run(ctx, memory, kReturn, one, &stats) == kReachedStop) break;
      }
      const sh4::Ctx stepped = ctx;
      const uint64_t stepped_steps = stats.steps;
      start(r3);
      ASSERT_EQ(run(ctx, memory, kReturn, Options{}, &stats), kReachedStop);
      for (int i = 0; i < 16; ++i) EXPECT_EQ(ctx.r[i], stepped.r[i]) << "r" << i << ", r3 = " << r3;
      EXPECT_EQ(ctx.t, stepped.t) << "r3 = " << r3;
      EXPECT_EQ(ctx.pc, stepped.pc) << "r3 = " << r3;
      EXPECT_EQ(ctx.cycles, stepped.cycles) << "r3 = " << r3;
      EXPECT_EQ(stats.steps, stepped_steps) << "r3 = " << r3;
    }
  }
};

void PrintTo(const Snippet& s, std::ostream* os) { *os << s.name; }

TEST_P(BlockForms, MatchOneStepAtATime) { expect_as_single_steps(GetParam().words); }

// Every pair of an operation writing r2 and an operation on r2 after it.
TEST_F(BlockForms, PairsMatchOneStepAtATime) {
  const uint16_t heads[] = {0x6213, 0x321C, 0x72F0, 0x3218, 0x2219,
                            0x221B, 0x221A, 0x4208, 0x621C, 0x621D};
  const uint16_t followers[] = {0x72F0, 0x323C, 0x3238, 0x2239, 0x223B, 0x223A, 0x423D,
                                0x4208, 0x4218, 0x4228, 0x4209, 0x4219, 0x4229, 0x4200,
                                0x4201, 0x4221, 0x622C, 0x622D, 0x622E, 0x622F, 0x322C};
  for (uint16_t h : heads) {
    for (uint16_t f : followers) {
      SCOPED_TRACE(::testing::Message() << std::hex << "words " << h << " " << f);
      expect_as_single_steps({h, f});
    }
  }
}

INSTANTIATE_TEST_SUITE_P(
    Forms, BlockForms,
    ::testing::Values(
        // mov r1,r2 and an operation on r2
        Snippet{"MovAddImm", {0x6213, 0x72F0}}, Snippet{"MovAdd", {0x6213, 0x323C}},
        Snippet{"MovSub", {0x6213, 0x3238}}, Snippet{"MovAnd", {0x6213, 0x2239}},
        Snippet{"MovOr", {0x6213, 0x223B}}, Snippet{"MovXor", {0x6213, 0x223A}},
        Snippet{"MovShld", {0x6213, 0x423D}}, Snippet{"MovShll2", {0x6213, 0x4208}},
        Snippet{"MovShll8", {0x6213, 0x4218}}, Snippet{"MovShll16", {0x6213, 0x4228}},
        Snippet{"MovShlr2", {0x6213, 0x4209}}, Snippet{"MovShlr8", {0x6213, 0x4219}},
        Snippet{"MovShlr16", {0x6213, 0x4229}}, Snippet{"MovShll", {0x6213, 0x4200}},
        Snippet{"MovShlr", {0x6213, 0x4201}}, Snippet{"MovShar", {0x6213, 0x4221}},
        Snippet{"MovAddItself", {0x6213, 0x322C}}, Snippet{"MovAddSource", {0x6213, 0x321C}},
        // a test and the bt or bf after it (skipping add #1,r5 when taken)
        Snippet{"DtBfLoop", {0x4410, 0x8BFD}}, Snippet{"CmpEqBt", {0x3230, 0x8900, 0x7501}},
        Snippet{"CmpHsBf", {0x3232, 0x8B00, 0x7501}}, Snippet{"CmpGeBt", {0x3233, 0x8900, 0x7501}},
        Snippet{"CmpHiBf", {0x3236, 0x8B00, 0x7501}}, Snippet{"CmpGtBt", {0x3237, 0x8900, 0x7501}},
        Snippet{"CmpPzBf", {0x4311, 0x8B00, 0x7501}}, Snippet{"CmpPlBt", {0x4315, 0x8900, 0x7501}},
        Snippet{"TstBf", {0x2338, 0x8B00, 0x7501}},
        // delayed branches over add #1,r5, with slots that run before or after the branch
        Snippet{"BtSSlotFirst", {0x8D01, 0x7201, 0x7501}}, Snippet{"BfSSlotFirst", {0x8F01, 0x7201, 0x7501}},
        Snippet{"BtSSlotWritesT", {0x8D01, 0x3230, 0x7501}}, Snippet{"BfSSlotWritesT", {0x8F01, 0x4300, 0x7501}},
        Snippet{"BraSlot", {0xA001, 0x7201, 0x7501}}, Snippet{"BfSFloatSlot", {0x8F01, 0xF01C, 0x7501}},
        // accesses that translated code leaves to the run loop, after work
        // on registers it keeps in host registers: a device register load
        // (r6 = 0xFFA00000, SAR0), a pre-decrement store to it (r6 lowered
        // once), and loads from the unmapped area at r1
        Snippet{"DeviceLoad", {0x7301, 0xE6A0, 0x4628, 0x6262, 0x7201, 0x323C}},
        Snippet{"DevicePreDecStore", {0x7301, 0xE6A0, 0x4628, 0x7604, 0x2636, 0x6762, 0x7301}},
        Snippet{"UnmappedLoads", {0x7301, 0x6312, 0x6215, 0x7301}},
        // RAM at 0x8C000040 (r6): a pre-decrement store, loads back, a
        // post-increment load into its own address register
        Snippet{"RamStoreLoad", {0xE68C, 0x4628, 0x4618, 0x7640, 0x2636, 0x6762, 0x6765, 0x6664}}),
    [](const ::testing::TestParamInfo<Snippet>& info) { return std::string(info.param.name); });

// Code whose translation does not fit the memory kept for translated code:
// when that is full, every block starts counting its runs again, and each
// run still gives the result of the instructions.
TEST_F(BlockCache, FullCodeMemoryStartsAfresh) {
  constexpr uint32_t kStart = 0x8C100000, kWords = 0x180000;  // 3 MiB of add #1,r0
  for (uint32_t i = 0; i < kWords; ++i) memory.write16(kStart + 2 * i, 0x7001);
  load(kStart + 2 * kWords, {0x000B, 0x0009});
  for (int pass = 0; pass < 3; ++pass) {
    ctx.r[0] = 0;
    ctx.pc = kStart;
    ctx.pr = kReturn;
    ctx.deadline = ~uint64_t(0);
    stats = Stats{};
    ASSERT_EQ(run(ctx, memory, kReturn, Options{}, &stats), kReachedStop);
    EXPECT_EQ(ctx.r[0], kWords) << "pass " << pass;
    EXPECT_EQ(stats.steps, kWords + 2) << "pass " << pass;
  }
}

// With VELT_DEVINTERP_JIT=1 every block is translated at its first run,
// with "off" none is, and unset, a block that has run often is (where the
// machine runs such code); the result is the same.
TEST_F(BlockCache, TranslationFollowsTheSwitch) {
  load(kRoutine, {0x7001, 0x7001, 0x000B, 0x0009});  // add #1,r0 twice; rts; nop
  const char* v = std::getenv("VELT_DEVINTERP_JIT");
  const bool off = (v && std::strcmp(v, "off") == 0) || !BlockCode::supported();
  const bool at_once = v && std::strcmp(v, "1") == 0;
  ctx.r[0] = 0;
  call(kRoutine);
  EXPECT_EQ(translated_blocks(memory), at_once && !off ? 1u : 0u) << "after the first run";
  for (int i = 1; i < 20; ++i) call(kRoutine);
  EXPECT_EQ(ctx.r[0], 40u);
  EXPECT_EQ(stats.steps, 4u);
  EXPECT_EQ(translated_blocks(memory), off ? 0u : 1u) << "after 20 runs";
}

}  // namespace
}  // namespace velt::devinterp
