// The Maple bus on the machine's memory map and scheduler: registers, routing,
// reply layout, transfer timing, vertical-blank starts, and guest tables that
// reach back into the bus while it walks or completes.
#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include "runtime/core/system.h"
#include "runtime/maple/maple.h"

namespace velt::maple {
namespace {

constexpr uint32_t kTable = 0x0C100000u;  // descriptor table (physical)
constexpr uint32_t kReplies = 0x0C200000u;

struct Rig {
  Rig() {
    sys.memory.map_mmio(Bus::kBase, Bus::kEnd, &bus);
    auto pad = std::make_unique<Controller>();
    controller = pad.get();
    bus.attach(0, std::move(pad));
  }
  void poke(uint32_t a, uint32_t v) { sys.memory.write32(a, v); }
  uint32_t peek(uint32_t a) { return sys.memory.read32(a); }
  void reg(uint32_t a, uint32_t v) { bus.write(a, v, 4); }
  // Table writer: one frame descriptor, returns the next address.
  uint32_t frame(uint32_t at, unsigned port, uint8_t command, uint8_t recipient, std::vector<uint32_t> payload,
                 uint32_t receive, bool last, uint8_t length_byte = 0xEE) {
    poke(at, (last ? 0x80000000u : 0) | port << 16 | static_cast<uint32_t>(payload.size()));
    poke(at + 4, receive);
    poke(at + 8, uint32_t{length_byte} << 24 | 0x00u << 16 | uint32_t{recipient} << 8 | command);
    for (size_t i = 0; i < payload.size(); ++i) poke(at + 12 + 4 * static_cast<uint32_t>(i), payload[i]);
    return at + 12 + 4 * static_cast<uint32_t>(payload.size());
  }
  void start() {
    reg(Bus::kMdstar, kTable);
    reg(Bus::kMden, 1);
    reg(Bus::kMdst, 1);
  }
  uint64_t pending_delay() const { return sys.scheduler.deadlines[bus.event] - sys.scheduler.now; }
  void finish() { sys.scheduler.advance_to(sys.scheduler.deadlines[bus.event]); }

  System sys;
  Bus bus{sys.scheduler, sys.holly_intc, sys.memory};
  Controller* controller = nullptr;
};

TEST(MapleBus, Registers) {
  Rig r;
  struct {
    uint32_t address, value, read;
  } cases[] = {
      {Bus::kMdstar, 0xFFFFFFFFu, 0x1FFFFFE0u}, {Bus::kMdtsel, 3, 1},
      {Bus::kMsys, 0x12345678u, 0x12345678u},   {Bus::kMshtcl, 1, 0},
      {Bus::kMdapro, 0x6155FFFFu, 0x7F7F},      {Bus::kMmsel, 2, 0},
      {0x5F6C00u, 5, 0},                        {0x5F6CFCu, 5, 0},
  };
  EXPECT_EQ(r.bus.read(Bus::kMsys, 4), 0x3A980000u);
  EXPECT_EQ(r.bus.read(Bus::kMdapro, 4), 0x7F00u);
  EXPECT_EQ(r.bus.read(Bus::kMmsel, 4), 1u);
  for (auto& c : cases) {
    r.bus.write(c.address, c.value, 4);
    EXPECT_EQ(r.bus.read(c.address, 4), c.read) << std::hex << c.address;
  }
  r.bus.write(Bus::kMdapro, 0x12340000u, 4);  // no key: ignored
  EXPECT_EQ(r.bus.read(Bus::kMdapro, 4), 0x7F7Fu);
  // Through the memory map, as the guest reads them.
  EXPECT_EQ(r.peek(0xA05F6C04u), 0x1FFFFFE0u);
  // MDST: refused while disabled.
  r.reg(Bus::kMdst, 1);
  EXPECT_EQ(r.bus.read(Bus::kMdst, 4), 0u);
  EXPECT_EQ(r.bus.transfers, 0u);
}

TEST(MapleBus, RoutingAndAttach) {
  Rig r;
  auto card = std::make_unique<MemoryCard>();
  MemoryCard* card_ptr = card.get();
  r.bus.attach_expansion(1, 0, std::move(card));
  EXPECT_EQ(r.bus.device_for(1, 0x20), nullptr);
  EXPECT_EQ(r.bus.device_for(1, 0x03), card_ptr);
  EXPECT_EQ(r.bus.device_for(5, 0x01), card_ptr);  // port & 3
  EXPECT_EQ(r.bus.device_for(1, 0x00), nullptr);
  EXPECT_EQ(r.bus.device_for(1, 0xC0), nullptr);
  EXPECT_EQ(r.bus.device_for(0, 0x21), r.controller);
  std::unique_ptr<Device> extra = std::make_unique<VibrationPack>();
  r.bus.attach_expansion(0, 5, std::move(extra));
  EXPECT_NE(extra, nullptr);  // a slot above 4 leaves it with the caller
  r.bus.attach(0, nullptr);
  EXPECT_EQ(r.bus.device_for(0, 0x20), nullptr);
}

TEST(MapleBus, ReplyLayoutAndEmptyPlaces) {
  Rig r;
  r.bus.attach_expansion(0, 1, std::make_unique<VibrationPack>());
  r.bus.attach_expansion(0, 3, std::make_unique<VibrationPack>());
  r.bus.attach_expansion(1, 0, std::make_unique<MemoryCard>());
  uint32_t at = kTable;
  at = r.frame(at, 0, 9, 0x20, {kFunctionController}, kReplies + 0x000, false, 0x07);  // length byte ignored
  at = r.frame(at, 1, 1, 0x20, {}, kReplies + 0x100, false);  // no main unit, a card in slot 0
  at = r.frame(at, 0, 1, 0x00, {}, kReplies + 0x200, false);  // addresses nothing
  at = r.frame(at, 1, 1, 0x01, {}, kReplies + 0x300, false);
  r.frame(at, 2, 1, 0x20, {}, 0, true);  // receive address 0: counted, not written
  r.poke(kReplies + 0x400, 0x12345678u);
  r.start();
  EXPECT_EQ(r.bus.read(Bus::kMdst, 4), 1u);
  EXPECT_EQ(r.bus.frames, 5u);
  EXPECT_EQ(r.bus.frames_to_empty_ports, 3u);
  EXPECT_EQ(r.peek(kReplies), 0u);  // nothing before the event
  r.finish();
  EXPECT_EQ(r.bus.read(Bus::kMdst, 4), 0u);
  EXPECT_TRUE(r.sys.holly_intc.raised(holly::kIrqMapleDone));
  // code 8, sender 0, recipient 0x20 | slots 1 and 3, 3 words.
  EXPECT_EQ(r.peek(kReplies), 0x032A0008u);
  EXPECT_EQ(r.peek(kReplies + 4), 0x01000000u);
  EXPECT_EQ(r.peek(kReplies + 8), 0x0000FFFFu);
  EXPECT_EQ(r.peek(kReplies + 12), 0x80808080u);
  EXPECT_EQ(r.peek(kReplies + 0x100), 0xFFFFFFFFu);
  EXPECT_EQ(r.peek(kReplies + 0x200), 0xFFFFFFFFu);
  EXPECT_EQ(r.peek(kReplies + 0x300), 0x1C010005u);  // card's info: no slot bits from an expansion
  EXPECT_EQ(r.peek(kReplies + 0x400), 0x12345678u);
  EXPECT_EQ(r.bus.frames_by_recipient[0x20], 3u);
  EXPECT_EQ(r.bus.frames_by_command[1], 4u);
  EXPECT_EQ(r.controller->polls, 1u);
}

TEST(MapleBus, TransferTimes) {
  struct Case {
    const char* name;
    uint64_t delay;
    void (*build)(Rig&);
  } cases[] = {
      {"condition", 49881, [](Rig& r) { r.frame(kTable, 0, 9, 0x20, {kFunctionController}, kReplies, true); }},
      {"block read", 1151459,
       [](Rig& r) {
         r.bus.attach_expansion(0, 0, std::make_unique<MemoryCard>());
         r.frame(kTable, 0, 11, 0x01, {kFunctionStorage, 0}, kReplies, true);
       }},
      {"device info", 262897, [](Rig& r) { r.frame(kTable, 0, 1, 0x20, {}, kReplies, true); }},
      {"pattern", 800, [](Rig& r) { r.poke(kTable, 0x80000700u); }},
      {"empty port", 5600 + 0, [](Rig& r) { r.frame(kTable, 3, 1, 0x20, {}, kReplies, true); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Rig r;
    r.sys.scheduler.advance_to(12345);
    c.build(r);
    r.poke(kReplies, 0xA5A5A5A5u);
    r.start();
    EXPECT_EQ(r.pending_delay(), c.delay);
    r.sys.scheduler.advance_to(r.sys.scheduler.now + c.delay - 1);
    EXPECT_FALSE(r.sys.holly_intc.raised(holly::kIrqMapleDone));
    r.sys.scheduler.advance_to(r.sys.scheduler.now + 1);
    EXPECT_TRUE(r.sys.holly_intc.raised(holly::kIrqMapleDone));
    if (std::string(c.name) == "pattern") {
      EXPECT_EQ(r.peek(kReplies), 0xA5A5A5A5u);
    }
  }
}

TEST(MapleBus, ByteReversedFrames) {
  Rig r;
  r.reg(Bus::kMmsel, 0);
  // The guest stores each word byte-reversed: command in the header's top byte.
  r.poke(kTable, 0x80000001u);
  r.poke(kTable + 4, kReplies);
  r.poke(kTable + 8, __builtin_bswap32(0x01002009u));
  r.poke(kTable + 12, __builtin_bswap32(kFunctionController));
  r.bus.attach(1, nullptr);
  r.start();
  r.finish();
  EXPECT_EQ(r.controller->polls, 1u);
  EXPECT_EQ(r.peek(kReplies), __builtin_bswap32(0x03200008u));
  EXPECT_EQ(r.peek(kReplies + 4), __builtin_bswap32(0x01000000u));
  EXPECT_EQ(r.bus.frames_by_command[9], 1u);
}

TEST(MapleBus, DisableAndDoubleStart) {
  Rig r;
  r.frame(kTable, 0, 9, 0x20, {kFunctionController}, kReplies, true);
  r.start();
  r.reg(Bus::kMdst, 1);  // busy: ignored
  EXPECT_EQ(r.bus.transfers, 1u);
  r.reg(Bus::kMden, 0);
  EXPECT_EQ(r.bus.read(Bus::kMdst, 4), 0u);
  r.finish();
  EXPECT_EQ(r.peek(kReplies), 0u);
  EXPECT_FALSE(r.sys.holly_intc.raised(holly::kIrqMapleDone));

  // A table without a last flag ends after 1024 descriptors.
  for (uint32_t i = 0; i < 1100; ++i) r.poke(kTable + 4 * i, 0x00000100u);
  r.start();
  EXPECT_EQ(r.pending_delay(), 1024u * 800);
}

TEST(MapleBus, VerticalBlankStarts) {
  Rig r;
  r.frame(kTable, 0, 9, 0x20, {kFunctionController}, kReplies, true);
  r.reg(Bus::kMdstar, kTable);
  r.bus.vblank();  // MDEN 0: nothing
  EXPECT_EQ(r.bus.transfers, 0u);
  r.reg(Bus::kMden, 1);
  r.bus.vblank();  // MDTSEL 0: nothing
  EXPECT_EQ(r.bus.transfers, 0u);
  r.reg(Bus::kMdtsel, 1);
  r.reg(Bus::kMsys, 0x3A981000u);
  r.bus.vblank();
  EXPECT_EQ(r.bus.transfers, 1u);
  r.bus.vblank();  // latched
  EXPECT_EQ(r.bus.transfers, 1u);
  r.reg(Bus::kMshtcl, 1);
  r.bus.vblank();  // a vblank start while busy replaces the pending replies
  EXPECT_EQ(r.bus.transfers, 2u);
  EXPECT_EQ(r.bus.queue.size(), 1u);
  // MDEN 0 leaves the latch; MDTSEL 0 clears it.
  r.reg(Bus::kMden, 0);
  r.bus.vblank();
  r.reg(Bus::kMden, 1);
  r.bus.vblank();
  EXPECT_EQ(r.bus.transfers, 2u);
  r.reg(Bus::kMdtsel, 0);
  r.bus.vblank();
  r.reg(Bus::kMdtsel, 1);
  r.bus.vblank();
  EXPECT_EQ(r.bus.transfers, 3u);
  // MSYS bit 12 clear: every vertical blank starts one.
  r.reg(Bus::kMsys, 0);
  r.reg(Bus::kMshtcl, 1);
  r.bus.vblank();
  r.bus.vblank();
  EXPECT_EQ(r.bus.transfers, 5u);
  r.finish();
  EXPECT_EQ(r.controller->polls, 5u);
  EXPECT_EQ(r.peek(kReplies + 4), 0x01000000u);
}

// Replies stored onto the bus's own registers restart a transfer in the middle
// of the completion; the new transfer's replies must survive it. A card's
// block read carries words of our choosing: reply word k lands on 0x5F6C00 +
// 4k, so block bytes reach MDTSEL (word 4), MDEN (5) and MDST (6).
TEST(MapleBus, RepliesOntoTheBusRegisters) {
  Rig r;
  r.sys.install();  // device accesses catch the scheduler up, as in a run
  auto card = std::make_unique<MemoryCard>();
  auto put = [&](unsigned block, size_t word, uint32_t v) {
    const size_t offset = block * 512 + (word - 3) * 4;
    for (int b = 0; b < 4; ++b) card->image[offset + static_cast<size_t>(b)] = static_cast<uint8_t>(v >> (8 * b));
  };
  put(0, 5, 0);  // first reply: MDEN 0, which also clears MDST
  put(1, 5, 1);  // second reply: MDEN 1 ...
  put(1, 6, 1);  // ... and MDST 1: a new transfer starts inside the completion
  r.bus.attach_expansion(0, 0, std::move(card));
  uint32_t at = r.frame(kTable, 0, 11, 0x01, {kFunctionStorage, 0x00000000u}, 0x5F6C00u, false);
  r.frame(at, 0, 11, 0x01, {kFunctionStorage, 0x01000000u}, 0x5F6C00u, true);
  r.start();
  r.finish();
  // MDSTAR took the reply's function word: the new table lies at 0x02000000.
  EXPECT_EQ(r.bus.read(Bus::kMdstar, 4), 0x02000000u);
  EXPECT_EQ(r.bus.transfers, 2u);
  EXPECT_EQ(r.bus.read(Bus::kMdst, 4), 1u);  // the new transfer is in flight
  EXPECT_FALSE(r.bus.queue.empty());
  EXPECT_NE(r.sys.scheduler.deadlines[r.bus.event], sched::kNever);
  r.finish();
  EXPECT_EQ(r.bus.read(Bus::kMdst, 4), 0u);
  EXPECT_TRUE(r.bus.queue.empty());
}

// A table that lies in device space: each descriptor read catches the
// scheduler up to the register file's clock, so the previous transfer's end is
// due in the middle of the walk. It must not fire there.
TEST(MapleBus, VblankWalkInDeviceSpaceNeverEndsTheOldTransfer) {
  Rig r;
  r.sys.install();
  r.frame(kTable, 0, 9, 0x20, {kFunctionController}, kReplies, true);
  r.start();  // its end is armed 49,881 cycles ahead
  r.reg(Bus::kMdstar, 0x005F6C00u);
  r.reg(Bus::kMdtsel, 1);
  r.reg(Bus::kMsys, 0);
  r.sys.ctx.cycles = r.sys.scheduler.now + 10000000;  // the guest's clock is far ahead
  const uint64_t frames_before = r.bus.frames;
  r.bus.vblank();
  EXPECT_GT(r.sys.scheduler.now, 49881u);  // the walk did catch the scheduler up
  EXPECT_FALSE(r.sys.holly_intc.raised(holly::kIrqMapleDone));
  EXPECT_EQ(r.peek(kReplies), 0u);
  EXPECT_EQ(r.bus.transfers, 2u);
  EXPECT_EQ(r.bus.queue.size(), r.bus.frames - frames_before);
  EXPECT_EQ(r.bus.read(Bus::kMdst, 4), 1u);
}

// The same with the sync pulse generator's vertical blanks, in large steps of
// the clock: walks, their catch-ups and nested vertical blanks run clean.
TEST(MapleBus, VblankWalksOfATableInDeviceSpace) {
  Rig r;
  r.sys.install();
  r.sys.spg.vblank = [&] { r.bus.vblank(); };
  r.reg(Bus::kMdstar, 0x005F6C00u);  // the bus's own block: reads its registers
  r.reg(Bus::kMden, 1);
  r.reg(Bus::kMdtsel, 1);
  r.reg(Bus::kMsys, 0);
  for (int i = 0; i < 60; ++i) {
    r.sys.ctx.cycles += 7000000;
    r.sys.scheduler.advance_to(r.sys.ctx.cycles);
  }
  EXPECT_GE(r.bus.transfers, 60u);
  EXPECT_FALSE(r.bus.queue.empty());
  EXPECT_NE(r.sys.scheduler.deadlines[r.bus.event], sched::kNever);
}

}  // namespace
}  // namespace velt::maple
