// The PowerVR core in the real program: the boot program sends its display
// list through the store queues or by channel-2 DMA and starts a render, run
// by the interpreter, with --stop-on-ta and with the display-list dumps.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "runtime/render/display_list.h"
#include "tests/support/disc_builder.h"
#include "tests/support/e2e_display_list.h"
#include "tests/support/e2e_fixture.h"
#include "tests/support/temp_dir.h"

namespace velt::test::e2e {
namespace {

// One row per way for the display list to reach the tile accelerator. The name becomes the suffix
// of the test name, so it must be unique and alphanumeric. ch2_line is the exact report text that
// proves which way was taken.
struct PathCase {
  const char* name;
  Mode mode;
  const char* ch2_line;
};

class PvrRun : public ::testing::TestWithParam<PathCase> {
 protected:
  // Writes the boot image for this mode and a game.toml that names it into the temporary
  // directory, then runs the program there with the caller's arguments after the fixed ones. When
  // no boot image can be built, the reason goes into skipped_ and an empty Result comes back.
  // Callers therefore test skipped_ before they look at the result. GTEST_SKIP only returns from
  // the function it stands in, so it has to be in the test body.
  Result run_list(std::vector<std::string> args, const std::vector<std::string>& env = {}) {
    std::vector<uint8_t> boot;
    std::string why;
    if (!boot_image(E2E_BOOT_MAKER, GetParam().mode, boot, why)) {
      skipped_ = why;
      return {};
    }
    write_file(dir_ / "boot.bin", boot);
    write_text(dir_ / "game.toml", game_toml("boot.bin"));
    std::vector<std::string> all{"--config", (dir_ / "game.toml").string(), "--interpret"};
    all.insert(all.end(), args.begin(), args.end());
    return run(QUORREL2_BIN, all, env);
  }

  // Reads a file as 32-bit words in host byte order. Bytes that don't fill a last word are
  // dropped: 10 bytes give 2 words.
  std::vector<uint32_t> read_words(const std::filesystem::path& path) {
    const std::vector<uint8_t> bytes = read_file(path);
    std::vector<uint32_t> words(bytes.size() / 4);
    // An empty vector may hand out a null pointer, which memcpy must not be given even for a
    // length of 0.
    if (!words.empty()) std::memcpy(words.data(), bytes.data(), words.size() * 4);
    return words;
  }

  TempDir dir_{"pvr-e2e"};
  std::string skipped_;
};

TEST_P(PvrRun, StopOnTaEndsAtTheFirstBlock) {
  const Result r = run_list({"--stop-on-ta"});
  if (!skipped_.empty()) GTEST_SKIP() << skipped_;
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_NE(r.out.find("stop: first TA FIFO data\n"), std::string::npos) << r.out;
  // The list init is counted but the first block is not, so the run has to stop before that block
  // is taken in.
  EXPECT_NE(r.out.find("\nPVR: 0 TA chunks, 1 list inits, 0 renders (0 done),"), std::string::npos) << r.out;
}

// VELT_PVR_WATCH names register offsets whose writes are printed.
TEST_P(PvrRun, RegisterWatch) {
  const Result r = run_list({}, {"VELT_PVR_WATCH=20,14"});
  if (!skipped_.empty()) GTEST_SKIP() << skipped_;
  EXPECT_EQ(r.exit_code, 0) << r.err;
  // The whole of stderr is compared, so any other message there fails the test as well. The
  // variable's 20 and 14 come back as offsets +020 and +014, both written before a render.
  EXPECT_EQ(r.err,
            "pvr watch: +020 <- 00100000 (size 4, renders 0)\n"
            "pvr watch: +014 <- 00100000 (size 4, renders 0)\n");
}

// The dump holds the guest's words; they parse into the builder's frame; the
// register image shows the guest's parameter base; the report counts it all.
TEST_P(PvrRun, DumpedListIsTheGuestsList) {
  // Built on the host, this is the expected list. Its words, block count and frame are the
  // reference for every file and report line below.
  const DisplayListBuilder list = ta_display_list();
  const std::string f = (dir_ / "F").string();
  const Result r = run_list({"--dump-ta", f, "--dump-ta-frame", "1", "--dump-vram", (dir_ / "V").string()});
  if (!skipped_.empty()) GTEST_SKIP() << skipped_;
  ASSERT_EQ(r.exit_code, 0) << r.err;

  const std::vector<uint32_t> words = read_words(f);
  EXPECT_EQ(words, list.words());
  render::DisplayList parsed;
  parsed.feed_stream(words.data(), words.size());
  EXPECT_TRUE(parsed.frame == list.frame());

  const std::string wrote = "wrote " + f + ": render 1 at frame 0, " + std::to_string(list.words().size()) +
                            " parameter words (" + std::to_string(list.blocks()) + " chunks)\n";
  EXPECT_NE(r.out.find(wrote), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("wrote " + f + ".vram: video memory as it was for that render\n"), std::string::npos);
  const std::vector<uint32_t> regs = read_words(f + ".vram.regs");
  // The image is 8192 bytes. The assertion guards the indexing below, which turns byte offsets
  // into word indices: 0x128 / 4 is 74.
  ASSERT_EQ(regs.size(), 2048u);
  EXPECT_EQ(regs[0x020 / 4], kTaParamBase);  // PARAM_BASE
  EXPECT_EQ(regs[0x128 / 4], kTaParamBase);  // TA_ISP_BASE
  EXPECT_EQ(regs[0], 0x17FD11DBu);           // ID
  // The image from --dump-vram must agree with the one saved beside the dumped list.
  EXPECT_EQ(read_words(dir_ / "V.regs"), regs);

  // This is searched for as one string, so the counter line and the four list lines must follow
  // one another in this order with nothing between them.
  const std::string report = "PVR: " + std::to_string(list.blocks()) +
                             " TA chunks, 1 list inits, 1 renders (1 done), 0 frame swaps, 0 texture words, 0 yuv "
                             "words\n"
                             "  opaque: 3 polygons, 0 sprites, 0 modvols, 11 vertices, 1 ends\n"
                             "  opaque-mod: 0 polygons, 0 sprites, 1 modvols, 2 vertices, 1 ends\n"
                             "  translucent: 0 polygons, 1 sprites, 0 modvols, 2 vertices, 1 ends\n"
                             "  punch-through: 1 polygons, 0 sprites, 0 modvols, 3 vertices, 1 ends\n";
  EXPECT_NE(r.out.find(report), std::string::npos) << r.out;
  EXPECT_NE(r.out.find(GetParam().ch2_line), std::string::npos) << r.out;
}

// The DMA row's 1024 bytes are 32 blocks of 32 bytes, so that number must change with the length
// of the display list. The store-queue row expects every channel-2 counter to stay 0.
INSTANTIATE_TEST_SUITE_P(
    Paths, PvrRun,
    ::testing::Values(
        PathCase{"StoreQueues", kTaStoreQueues,
                 "ch2 DMA: 0 transfers (0 TA bytes, 0 texture bytes, 0 refused), 0 sort-DMA starts, 0 manual DMAC "
                 "transfers\n"},
        PathCase{"ChannelTwoDma", kTaDma,
                 "ch2 DMA: 1 transfers (1024 TA bytes, 0 texture bytes, 0 refused), 0 sort-DMA starts, 0 manual DMAC "
                 "transfers\n"}),
    [](const ::testing::TestParamInfo<PathCase>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace velt::test::e2e
