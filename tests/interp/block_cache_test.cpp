// The interpreter's decoded blocks never outlive the code they were decoded
// from: a store by guest code, an SH-4 DMA transfer and a store-queue flush
// into a page that holds a block each make the next run of that code use
// the new bytes.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <ostream>
#include <string>
#include <vector>

#include "runtime/core/abi.h"
#include "runtime/core/dc_memory.h"
#include "runtime/core/fenv.h"
#include "runtime/core/sh4/dmac.h"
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

// A store that rewrites the next instruction of its own block: the block is
// left right after the store, the rest runs from the new bytes, and the
// counts are those of the instructions that ran.
TEST_F(BlockCache, StoreIntoItsOwnBlockTakesEffectAtTheNextInstruction) {
  // mov.w r2,@r1; mov #1,r0; rts; nop  with r1 = the address of mov #1,r0
  load(kRoutine, {0x2121, kMovOne, 0x000B, 0x0009});
  ctx.r[1] = kRoutine + 2;
  ctx.r[2] = kMovOne;
  EXPECT_EQ(call(kRoutine), 1u);
  const uint64_t before = ctx.cycles;
  ctx.r[2] = kMovTwo;
  EXPECT_EQ(call(kRoutine), 2u);
  EXPECT_EQ(stats.steps, 4u);
  EXPECT_EQ(ctx.cycles - before, 4u);
}

// A store into a delay slot from the instruction before the branch: the
// branch runs with the new slot.
TEST_F(BlockCache, StoreIntoTheDelaySlotOfItsBlockRunsTheNewSlot) {
  // mov.w r2,@r1; mov #1,r0; rts; mov #1,r0  with r1 = the slot's address
  load(kRoutine, {0x2121, kMovOne, 0x000B, kMovOne});
  ctx.r[1] = kRoutine + 6;
  ctx.r[2] = kMovOne;
  EXPECT_EQ(call(kRoutine), 1u);
  const uint64_t before = ctx.cycles;
  ctx.r[2] = kMovTwo;
  EXPECT_EQ(call(kRoutine), 2u);
  EXPECT_EQ(stats.steps, 4u);
  EXPECT_EQ(ctx.cycles - before, 4u);
}

}  // namespace
}  // namespace velt::devinterp
