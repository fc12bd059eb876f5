// The real program with the clock wired in: a seeded clock read back through
// --dump after a few guest seconds.
#include "support/e2e_fixture.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <vector>

namespace velt::test::e2e {
namespace {

TEST(RtcEndToEnd, SeededClockCountsGuestSeconds) {
  std::vector<uint8_t> boot;
  std::string why;
  if (!boot_image(E2E_BOOT_MAKER, kSpin, boot, why)) GTEST_SKIP() << why;
  TempDir dir("e2e-rtc");
  {
    std::ofstream f(dir / "boot.bin", std::ios::binary);
    f.write(reinterpret_cast<const char*>(boot.data()), static_cast<std::streamsize>(boot.size()));
  }
  write_text(dir / "game.toml", game_toml("boot.bin"));
  const std::string config = (dir / "game.toml").string();
  // 1 + the seconds from 1950 to 1970 = 0x259E9D81; three guest seconds later
  // the low half has counted three.
  Result r = run(QUORREL2_E2E_BIN, {"--config", config, "--rtc-seed", "1", "--max-seconds", "3", "--dump", "0xA0710000:8"});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_NE(r.out.find("a0710000: 0000259e 00009d84\n"), std::string::npos) << r.out;
  EXPECT_EQ(r.err.find("rtc-seed"), std::string::npos) << r.err;
  // Without a seed the clock reads the host's time: after 2020.
  r = run(QUORREL2_E2E_BIN, {"--config", config, "--max-seconds", "1", "--dump", "0xA0710000:4"});
  const size_t at = r.out.find("a0710000: ");
  ASSERT_NE(at, std::string::npos) << r.out;
  // 2020-01-01 is 2,208,988,800 seconds after 1950: high half 0x83AA.
  EXPECT_GE(std::stoul(r.out.substr(at + 10, 8), nullptr, 16), 0x83AAu);
}

}  // namespace
}  // namespace velt::test::e2e
