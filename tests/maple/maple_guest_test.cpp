// Assembled SH-4 programs, run by the interpreter on the machine with the Maple
// bus wired as the runner wires it, hand the bus a descriptor table of their
// own, start the transfer by MDST or by the vertical blank, and poll ISTNRM
// bit 12; the replies in guest RAM are then checked word by word.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "host/maple_setup.h"
#include "runtime/core/system.h"
#include "runtime/interp/interpreter.h"
#include "runtime/maple/maple.h"
#include "support/sh4_toolchain.h"
#include "support/temp_dir.h"

namespace velt::maple {
namespace {

// Wraps a table of Maple frames in a small SH-4 program, runs it on the interpreter and compares
// what the bus wrote into guest RAM. A test builds its table with frame and join, run_table
// assembles and runs it, and word and words fetch the replies. Only the final frame may carry the
// end flag, and the receive addresses must lie far enough apart for the replies. The fixture's
// bus, devices and card file are shared by the program and the checks, so a test can set a button
// before the run and read counters after it.
constexpr uint32_t kBase = 0x8C010000u;
constexpr uint32_t kReturnTo = 0x8C00FFF0u;  // the interpreter stops when the program returns here
// The largest reply here is a block read of 131 words, 0x20C bytes, which is why a frame after one
// starts 0x300 further on.
constexpr uint32_t kReplies = 0x0C300000u;   // receive addresses (physical)

// The program: MDSTAR = its table, MMSEL, MDEN = 1, then MDST = 1 or
// MDTSEL = 1, then it polls ISTNRM bit 12, clears it and returns.
std::string program_text(const std::vector<uint32_t>& table, bool by_vblank, uint32_t mmsel) {
  std::string s = R"(
  .text
  .global _start
_start:
  mov.l   r_mdstar, r1
  mova    table, r0
  mov.l   mask, r2
  and     r2, r0
  mov.l   r0, @r1
  mov.l   r_mmsel, r1
  mov.l   v_mmsel, r0
  mov.l   r0, @r1
  mov.l   r_mden, r1
  mov     #1, r0
  mov.l   r0, @r1
  mov.l   r_trigger, r1
  mov.l   r0, @r1
  mov.l   r_istnrm, r1
  mov.l   bit12, r2
wait:
  mov.l   @r1, r3
  tst     r2, r3
  bt      wait
  mov.l   r2, @r1
  mov.l   r_mdtsel, r1
  mov     #0, r0
  mov.l   r0, @r1
  rts
  nop
  .align 2
r_mdstar:  .long 0xa05f6c04
r_mmsel:   .long 0xa05f6ce8
r_mden:    .long 0xa05f6c14
r_mdtsel:  .long 0xa05f6c10
r_istnrm:  .long 0xa05f6900
bit12:     .long 0x1000
mask:      .long 0x1fffffe0
)";
  // r0 still holds 1 from MDEN, so the same store serves both ways of starting; only the register
  // address differs.
  s += std::string("r_trigger: .long ") + (by_vblank ? "0xa05f6c10" : "0xa05f6c18") + "\n";
  // The table comes last so that its length never moves the constants or the label out of reach of
  // the PC-relative loads.
  s += "v_mmsel: .long " + std::to_string(mmsel) + "\n  .align 5\ntable:\n";
  for (uint32_t w : table) s += "  .long " + std::to_string(w) + "\n";
  return s;
}

class MapleGuest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (auto m = test::sh4_binutils_missing(); !m.empty()) GTEST_SKIP() << m;
    card_path_ = dir_.file("card.bin");
    // Sends the messages of the attach step to /dev/null, to keep the test output short.
    std::FILE* quiet = std::fopen("/dev/null", "w");
    ASSERT_TRUE(host::attach_maple_devices(bus_, {card_path_}, false, rumble_, ports_, quiet, quiet));
    std::fclose(quiet);
    sys_.memory.map_mmio(Bus::kBase, Bus::kEnd, &bus_);
    // Passes the video timing's blank on to the bus; without it a program started by MDTSEL would
    // poll until the step limit.
    sys_.spg.vblank = [this] { bus_.vblank(); };
    sys_.install();
  }

  // Assembles and runs one program to its return.
  void run_table(const std::vector<uint32_t>& table, bool by_vblank = false, uint32_t mmsel = 1) {
    test::Sh4Program program;
    std::string error;
    ASSERT_TRUE(test::assemble_sh4(program_text(table, by_vblank, mmsel), kBase, &program, &error)) << error;
    // Copies straight into host memory: 0x8C010000 & 0xFFFFFF is offset 0x10000 in main RAM.
    std::memcpy(sys_.memory.main_ram.get() + (kBase & 0xFFFFFF), program.image.data(), program.image.size());
    sys_.ctx.pc = kBase;
    // The final rts jumps to pr, which is the stop address given to the interpreter.
    sys_.ctx.pr = kReturnTo;
    sys_.ctx.r[15] = 0x8C00F000u;
    devinterp::Options options;
    // Bounds the polling loop, so a transfer that never finishes fails the test instead of hanging
    // it.
    options.max_steps = 50000000;
    ASSERT_EQ(devinterp::run(sys_.ctx, sys_.memory, kReturnTo, options, nullptr), devinterp::kReachedStop);
  }

  // Reads through the uncached mirror: 0x0C300000 becomes 0xAC300000.
  uint32_t word(uint32_t physical) { return sys_.memory.read32(0xA0000000u | physical); }
  std::vector<uint32_t> words(uint32_t physical, size_t n) {
    std::vector<uint32_t> out;
    for (size_t i = 0; i < n; ++i) out.push_back(word(physical + 4 * static_cast<uint32_t>(i)));
    return out;
  }
  // What a device answers, packed as the bus packs it.
  static std::vector<uint32_t> packed(Device& device, uint8_t command, std::vector<uint32_t> args = {}) {
    Payload p;
    device.handle(command, args.empty() ? nullptr : args.data(), args.size(), p);
    std::vector<uint32_t> out;
    // The first byte goes lowest: 01 02 03 04 becomes 0x04030201. Bytes that do not fill a word
    // are dropped, and the cast keeps the top byte out of the sign bit of an int.
    for (size_t i = 0; i + 4 <= p.bytes.size(); i += 4)
      out.push_back(p.bytes[i] | p.bytes[i + 1] << 8 | p.bytes[i + 2] << 16 | uint32_t{p.bytes[i + 3]} << 24);
    return out;
  }

  test::TempDir dir_{"maple-guest"};
  std::string card_path_;
  // Declared before bus_, which is constructed from its scheduler, interrupt controller and
  // memory.
  System sys_;
  Bus bus_{sys_.scheduler, sys_.holly_intc, sys_.memory};
  host::PadRumble rumble_;
  host::MaplePorts ports_;
};

// A frame descriptor: control word, receive address, header, payload.
std::vector<uint32_t> frame(unsigned port, uint8_t command, uint8_t recipient, std::vector<uint32_t> payload,
                            uint32_t receive, bool last) {
  // The payload length goes in twice, in words. A last poll of port 0 gives 0x80000001,
  // 0x0C300000, 0x01002009 and then the function word.
  std::vector<uint32_t> out = {(last ? 0x80000000u : 0) | port << 16 | static_cast<uint32_t>(payload.size()), receive,
                               static_cast<uint32_t>(payload.size()) << 24 | uint32_t{recipient} << 8 | command};
  out.insert(out.end(), payload.begin(), payload.end());
  return out;
}

std::vector<uint32_t> join(std::initializer_list<std::vector<uint32_t>> parts) {
  std::vector<uint32_t> out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

TEST_F(MapleGuest, ConditionDeviceInfoAndEmptyPort) {
  // Recipient 0x20 is the controller, 0x01 and 0x02 its slots. Port 2 has nothing attached. All
  // five frames travel in one transfer.
  run_table(join({frame(0, 9, 0x20, {kFunctionController}, kReplies, false),
                  frame(0, 1, 0x20, {}, kReplies + 0x100, false),
                  frame(0, 2, 0x20, {}, kReplies + 0x200, false),
                  frame(2, 1, 0x20, {}, kReplies + 0x300, false),
                  frame(0, 1, 0x02, {}, kReplies + 0x400, true)}));
  // Port A: controller, card in slot 0, vibration pack in slot 1.
  EXPECT_EQ(words(kReplies, 4), (std::vector<uint32_t>{0x03230008u, 0x01000000u, 0x0000FFFFu, 0x80808080u}));
  Controller pad;
  std::vector<uint32_t> info = packed(pad, 1);
  ASSERT_EQ(info.size(), 28u);
  // 0x1C is the 28 words that follow, and 0x23 is the controller's 0x20 plus one bit for each
  // filled slot.
  EXPECT_EQ(word(kReplies + 0x100), 0x1C230005u);
  EXPECT_EQ(words(kReplies + 0x104, 28), info);
  // packed runs the same device code as the bus, so these fixed words catch a mistake that both
  // sides would share.
  EXPECT_EQ(info[0], 0x01000000u);
  EXPECT_EQ(info[1], 0xFE060F00u);
  std::vector<uint32_t> extended = packed(pad, 2);
  ASSERT_EQ(extended.size(), 48u);
  EXPECT_EQ(word(kReplies + 0x200), 0x30230006u);
  EXPECT_EQ(words(kReplies + 0x204, 48), extended);
  EXPECT_EQ(word(kReplies + 0x300), 0xFFFFFFFFu);
  VibrationPack pack;
  EXPECT_EQ(word(kReplies + 0x400), 0x1C020005u);  // an expansion's reply carries no slot bits
  EXPECT_EQ(words(kReplies + 0x404, 28), packed(pack, 1));
  // Only the condition request counts as a poll; the two information requests do not.
  EXPECT_EQ(ports_.pads[0]->polls, 1u);
  EXPECT_EQ(bus_.transfers, 1u);
}

TEST_F(MapleGuest, ByteReversedWords) {
  std::vector<uint32_t> table = frame(0, 9, 0x20, {kFunctionController}, kReplies, true);
  // Starts at 2 because the control word and the receive address are read by the bus in normal
  // order whatever MMSEL says.
  for (size_t i = 2; i < table.size(); ++i) table[i] = __builtin_bswap32(table[i]);  // header and payload
  run_table(table, false, 0);
  EXPECT_EQ(words(kReplies, 4), (std::vector<uint32_t>{__builtin_bswap32(0x03230008u), __builtin_bswap32(0x01000000u),
                                                       __builtin_bswap32(0x0000FFFFu), 0x80808080u}));
  EXPECT_EQ(bus_.mmsel, 0u);
}

TEST_F(MapleGuest, ByVerticalBlank) {
  // Active low, so clearing Start's bit gives 0xFFF7, which the reply shows in its third word.
  ports_.pads[0]->buttons = static_cast<uint16_t>(~Controller::kStart);
  run_table(frame(0, 9, 0x20, {kFunctionController}, kReplies, true), true);
  EXPECT_EQ(word(kReplies + 8), 0x0000FFF7u);
  EXPECT_EQ(bus_.transfers, 1u);
  EXPECT_GT(sys_.ctx.cycles, 49881u);  // it waited for the vertical blank, then the transfer
}

TEST_F(MapleGuest, CardMediaInfoRootAndFat) {
  run_table(join({frame(0, 10, 0x01, {kFunctionStorage}, kReplies, false),
                  frame(0, 11, 0x01, {kFunctionStorage, 255u << 24}, kReplies + 0x100, false),
                  frame(0, 11, 0x01, {kFunctionStorage, 254u << 24}, kReplies + 0x400, true)}));
  EXPECT_EQ(words(kReplies, 8), (std::vector<uint32_t>{0x07010008u, 0x02000000u, 0x000000FFu, 0x00FE00FFu,
                                                       0x00FD0001u, 0x0005000Du, 0x001F00C8u, 0x00800000u}));
  // 0x82 is 130 words: the function, the block number and 128 words of data.
  EXPECT_EQ(word(kReplies + 0x100), 0x82010008u);
  EXPECT_EQ(words(kReplies + 0x104, 6),
            (std::vector<uint32_t>{0x02000000u, 0xFF000000u, 0x55555555u, 0x55555555u, 0x55555555u, 0x55555555u}));
  // The FAT: u16 entries two to a word.
  const std::vector<uint32_t> fat = words(kReplies + 0x40C, 128);
  // An even entry is the low half of its word: 241 is the high half of fat[120].
  auto entry = [&](unsigned n) { return static_cast<uint16_t>(fat[n / 2] >> (16 * (n % 2))); };
  // 0xFFFC marks a free block. Entries 253 down to 242 each point one lower, and 241 ends that
  // chain of 13 with 0xFFFA; 254 and 255 are chains of one.
  for (unsigned n = 0; n <= 240; ++n) ASSERT_EQ(entry(n), 0xFFFCu) << n;
  for (unsigned n = 242; n <= 253; ++n) ASSERT_EQ(entry(n), n - 1) << n;
  for (unsigned n : {241u, 254u, 255u}) EXPECT_EQ(entry(n), 0xFFFAu) << n;
  EXPECT_EQ(ports_.cards[0]->block_reads, 2u);
  EXPECT_EQ(ports_.cards[0]->media_info_reads, 1u);
}

TEST_F(MapleGuest, BlockWrittenInFourPhasesReadsBackAsTheFile) {
  std::vector<uint32_t> table;
  for (uint32_t phase = 0; phase < 4; ++phase) {
    // The block number sits in the top byte and the phase in bits 8 to 15, so phase 2 of block 9
    // is 0x09000200.
    std::vector<uint32_t> payload = {kFunctionStorage, 9u << 24 | phase << 8};
    // Four phases of 32 words make the 512-byte block. The running index goes on across phases
    // (phase 1 starts at 33), so a phase stored in the wrong place shows.
    for (uint32_t i = 0; i < 32; ++i) payload.push_back(0x9E3779B9u * (phase * 32 + i + 1));
    table = join({table, frame(0, 12, 0x01, payload, kReplies + 0x20 * phase, false)});
  }
  table = join({table, frame(0, 11, 0x01, {kFunctionStorage, 9u << 24}, kReplies + 0x100, true)});
  run_table(table);
  for (uint32_t phase = 0; phase < 4; ++phase) EXPECT_EQ(word(kReplies + 0x20 * phase), 0x00010007u);
  // Read while the devices are still attached, so the save must have reached the file by the time
  // the program returned.
  std::ifstream in(card_path_, std::ios::binary);
  std::vector<char> file((std::istreambuf_iterator<char>(in)), {});
  ASSERT_EQ(file.size(), 131072u);
  const std::vector<uint32_t> block = words(kReplies + 0x10C, 128);
  for (uint32_t i = 0; i < 128; ++i) {
    uint32_t w;
    std::memcpy(&w, file.data() + 9 * 512 + 4 * i, 4);
    // The guest's copy is compared with the file, then the file with the formula, so two equal but
    // wrong copies still fail.
    ASSERT_EQ(block[i], w) << i;
    ASSERT_EQ(w, 0x9E3779B9u * (i + 1)) << i;
  }
  EXPECT_EQ(ports_.cards[0]->block_writes, 4u);
}

}  // namespace
}  // namespace velt::maple
