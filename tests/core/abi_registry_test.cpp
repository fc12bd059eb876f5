// The function registry: lookups by physical address, signed entries, the
// interpret exclusions and the bounded search for a containing function.
#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

#include "runtime/core/abi.h"

namespace {

using velt::BareMemory;
using velt::sh4::Ctx;
using velt::sh4::FunctionEntry;
using velt::sh4::find_function;
using velt::sh4::register_functions;

// Every test uses its own address range in 0x0C800000-0x0CFFFFFF, since the
// registry lives for the whole process.
void fn_a(Ctx&, velt::Memory&) {}
void fn_b(Ctx&, velt::Memory&) {}
void fn_c(Ctx&, velt::Memory&) {}

uint32_t g_resumed_at = 0;
void resume_rec(Ctx&, velt::Memory&, uint32_t pc) { g_resumed_at = pc; }

class Registry : public ::testing::Test {
 protected:
  void TearDown() override {
    velt::sh4::set_interpret_range(0, 0);
    velt::sh4::set_interpret_functions({});
  }
  BareMemory mem;
};

TEST_F(Registry, PhysicalFormsFindTheSameFunction) {
  const FunctionEntry e[] = {{0x8C800000u, fn_a, nullptr, 0, 0xAC800010u, nullptr}};
  register_functions(e, 1);
  for (uint32_t a : {0x0C800000u, 0x8C800000u, 0xAC800000u, 0xCC800000u}) {
    EXPECT_EQ(find_function(a, nullptr), fn_a) << std::hex << a;
    EXPECT_EQ(find_function(a, &mem), fn_a) << std::hex << a;
  }
  EXPECT_EQ(find_function(0x0C800002u, &mem), nullptr);  // not a start
}

TEST_F(Registry, InterpretRange) {
  const FunctionEntry e[] = {{0x0C810000u, fn_a, nullptr, 0, 0x0C810010u, nullptr}};
  register_functions(e, 1);
  ASSERT_EQ(find_function(0x0C810000u, nullptr), fn_a);  // now cached
  velt::sh4::set_interpret_range(0x8C810000u, 0x8C810002u);
  EXPECT_EQ(find_function(0x0C810000u, nullptr), nullptr);
  EXPECT_EQ(find_function(0x8C810000u, &mem), nullptr);
  velt::sh4::set_interpret_range(0x0C810000u, 0x0C810000u);  // lo = hi: no range
  EXPECT_EQ(find_function(0x0C810000u, nullptr), fn_a);
  velt::sh4::set_interpret_range(0x0C820000u, 0x0C800000u);  // lo above hi: nothing
  EXPECT_EQ(find_function(0x0C810000u, nullptr), fn_a);
}

TEST_F(Registry, InterpretFunctionsConsultOnlyTheLastPairStartingBelow) {
  const FunctionEntry e[] = {
      {0x0C820100u, fn_a, nullptr, 0, 0, nullptr}, {0x0C820150u, fn_a, nullptr, 0, 0, nullptr},
      {0x0C820250u, fn_a, nullptr, 0, 0, nullptr}, {0x0C820400u, fn_a, nullptr, 0, 0, nullptr},
      {0x0C820600u, fn_a, nullptr, 0, 0, nullptr}, {0x0C820700u, fn_a, nullptr, 0, 0, nullptr},
  };
  register_functions(e, std::size(e));
  velt::sh4::set_interpret_functions({
      {0x8C820100u, 0x8C820500u},  // given in P1 form
      {0x0C820200u, 0x0C820300u},
      {0x0C820600u, 0x0C820600u},  // empty: dropped
      {0x0C820780u, 0x0C820700u},  // reversed: dropped
  });
  struct Case { uint32_t addr; bool found; };
  const Case cases[] = {
      {0x0C820100u, false}, {0x0C820150u, false}, {0x0C820250u, false},
      {0x0C820400u, true},  // only [0x200, 0x300) is consulted
      {0x0C820600u, true},  {0x0C820700u, true},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(find_function(c.addr, nullptr) != nullptr, c.found) << std::hex << c.addr;
  }
  velt::sh4::set_interpret_functions({});
  EXPECT_EQ(find_function(0x0C820100u, nullptr), fn_a);
}

TEST_F(Registry, SignedEntryWinsWhileMemoryMatches) {
  static const uint16_t sig[] = {0x000B, 0x0009};  // rts; nop
  const uint32_t a = 0x0C830000u;
  // The unsigned one is registered first; the signed one still sorts first.
  const FunctionEntry u[] = {{a, fn_a, nullptr, 0, a + 4, nullptr}};
  const FunctionEntry s[] = {{a, fn_b, sig, 2, a + 4, nullptr}};
  register_functions(u, 1);
  register_functions(s, 1);

  EXPECT_EQ(find_function(a, nullptr), fn_a);  // no memory: signed ones are skipped
  EXPECT_EQ(find_function(a, &mem), fn_a);     // memory does not match
  EXPECT_EQ(find_function(a, &mem), fn_a);
  mem.write16(a, 0x000B);
  mem.write16(a + 2, 0x0009);
  // Once the code appears, the signed entry answers, although the unsigned
  // one was returned (and could have been cached) before.
  EXPECT_EQ(find_function(a, &mem), fn_b);
  EXPECT_EQ(find_function(a | 0x80000000u, &mem), fn_b);
  mem.write16(a + 2, 0x0000);  // overwritten: stops matching at once
  EXPECT_EQ(find_function(a, &mem), fn_a);
}

TEST_F(Registry, TwoUnsignedEntriesAnswerConsistently) {
  const uint32_t a = 0x0C840000u;
  const FunctionEntry e[] = {{a, fn_b, nullptr, 0, 0, nullptr}, {a, fn_c, nullptr, 0, 0, nullptr}};
  register_functions(e, 2);
  velt::sh4::EntryFn first = find_function(a, nullptr);
  ASSERT_TRUE(first == fn_b || first == fn_c);
  for (int i = 0; i < 3; ++i) EXPECT_EQ(find_function(a, &mem), first);
}

TEST_F(Registry, EntryWithoutExtentIsFoundOnlyAtItsStart) {
  const uint32_t a = 0x0C850000u;
  const FunctionEntry e[] = {{a, fn_a, nullptr, 0, 0, resume_rec}};
  register_functions(e, 1);
  EXPECT_EQ(find_function(a, nullptr), fn_a);
  Ctx ctx{};
  try {
    velt::sh4::call_indirect(ctx, mem, a + 2);
    FAIL() << "expected an error";
  } catch (const std::runtime_error& err) {
    EXPECT_STREQ(err.what(), "untranslated call target 0x0c850002 from pc 0x00000000");
  }
}

TEST_F(Registry, ContainingSearchIsInnermostEndExclusiveAndBounded) {
  Ctx ctx{};
  // Nested extents: the innermost (highest start) holding the pc wins.
  const uint32_t a = 0x0C860000u;
  const FunctionEntry nested[] = {
      {a, fn_a, nullptr, 0, a + 0x40, resume_rec},
      {a + 0x10, fn_b, nullptr, 0, a + 0x20, resume_rec},
  };
  register_functions(nested, 2);
  velt::sh4::call_indirect(ctx, mem, a + 0x14);
  EXPECT_EQ(g_resumed_at, a + 0x14);
  EXPECT_EQ(ctx.pc, a + 0x14);
  velt::sh4::call_indirect(ctx, mem, a + 0x24);  // past the inner end: the outer one
  EXPECT_EQ(g_resumed_at, a + 0x24);
  EXPECT_THROW(velt::sh4::resume_at(ctx, mem, a + 0x40), std::runtime_error);  // end is exclusive

  // A function more than 1024 entries before the pc is not found, however
  // far its extent reaches; 1000 entries back it still is.
  for (uint32_t base : {0x0C870000u, 0x0C880000u}) {
    const uint32_t between = base == 0x0C870000u ? 1100 : 1000;
    std::vector<FunctionEntry> many;
    many.push_back({base, fn_a, nullptr, 0, base + 0x8000, resume_rec});
    for (uint32_t i = 0; i < between; ++i) {
      many.push_back({base + 0x10 + 4 * i, fn_b, nullptr, 0, base + 0x12 + 4 * i, resume_rec});
    }
    register_functions(many.data(), many.size());
    g_resumed_at = 0;
    const uint32_t pc = base + 0x7000;
    if (between > 1024) {
      EXPECT_THROW(velt::sh4::resume_at(ctx, mem, pc), std::runtime_error);
    } else {
      velt::sh4::resume_at(ctx, mem, pc);
      EXPECT_EQ(g_resumed_at, pc);
    }
  }
}

TEST_F(Registry, SignedEntryContainsOnlyWhileItsCodeIsThere) {
  static const uint16_t sig[] = {0x1234};
  const uint32_t a = 0x0C890000u;
  const FunctionEntry e[] = {{a, fn_a, sig, 1, a + 0x10, resume_rec}};
  register_functions(e, 1);
  Ctx ctx{};
  EXPECT_THROW(velt::sh4::resume_at(ctx, mem, a + 4), std::runtime_error);
  mem.write16(a, 0x1234);
  g_resumed_at = 0;
  velt::sh4::resume_at(ctx, mem, a + 4);
  EXPECT_EQ(g_resumed_at, a + 4);
}

}  // namespace
