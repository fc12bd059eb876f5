// Translated units registered by static initialisers survive linking: this
// program refers to no symbol of them, yet finds their functions.
#include <gtest/gtest.h>

#include "runtime/core/abi.h"

namespace {

TEST(Linking, RegisteredTablesAreFoundWithoutReferences) {
  EXPECT_NE(velt::sh4::find_function(0x0C0102B0u, nullptr), nullptr);
  EXPECT_NE(velt::sh4::find_function(0x8C000600u, nullptr), nullptr);
  // And they run.
  velt::BareMemory mem;
  velt::sh4::Ctx ctx{};
  ctx.deadline = ~uint64_t{0};
  velt::sh4::run_guest(ctx, mem, 0x8C0633A0u);
  EXPECT_EQ(ctx.r[0], 42u);
}

}  // namespace
