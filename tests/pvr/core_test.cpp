/*
 * Drives the graphics core through the memory map as a guest program would, and checks what
 * reaches the tile accelerator, video memory, the interrupt controller and the render hook. Many
 * tests build a Machine, start a list at some base, send 32-byte parameter blocks by store queue,
 * DMA or single stores, then start a render and compare the words the hook received with those
 * sent. Others call the core or a bare Ta directly to look at one state change. The hook gets its
 * words at the start of a render, but completion runs on the scheduler's clock, so time must be
 * advanced before its interrupts show.
 */
#include "runtime/pvr/core.h"

#include <gtest/gtest.h>

#include <cstring>
#include <stdexcept>
#include <vector>

#include "runtime/core/holly/sysblock.h"
#include "runtime/core/sh4/dmac.h"
#include "runtime/core/system.h"
#include "runtime/render/display_list.h"
#include "tests/render/layout_cases.h"
#include "tests/support/display_list_builder.h"

namespace velt::pvr {
namespace {

using test::DisplayListBuilder;

constexpr uint32_t kRegs = 0xA05F8000u;  // the register block through P2
constexpr uint32_t kSource = 0x0C100000u;
constexpr uint32_t kStartRenderAddr = kRegs + 0x014;
constexpr uint32_t kParamBaseAddr = kRegs + 0x020;
constexpr uint32_t kIspBaseAddr = kRegs + 0x128;
constexpr uint32_t kListInitAddr = kRegs + 0x144;

// The machine as the runner wires it: the core at its two windows, the DMA
// controller and the system block; every render's words are kept.
struct Machine {
  // Members are initialised in this order, and core, dmac and sysblock are built from what stands
  // above them, so system stays first. The memory reference and the hook's captured this both
  // point into the object, so a copied Machine would still refer to the old one.
  System system;
  mem::DcMemory& memory = system.memory;
  Core core{system.scheduler, system.holly_intc, system.spg, system.memory};
  sh4::Dmac dmac{system.memory};
  holly::SysBlock sysblock{dmac, system.holly_intc, system.memory, core};
  std::vector<std::vector<uint32_t>> renders;

  Machine() {
    // One Core serves two windows, its registers and the FIFO range, and has to tell them apart by
    // address.
    memory.map_mmio(Core::kRegBase, Core::kRegEnd, &core);
    memory.map_mmio(Core::kTaFifo, Core::kTaEnd, &core);
    memory.map_p4(sh4::Dmac::kBase, sh4::Dmac::kEnd, &dmac);
    memory.map_mmio(holly::SysBlock::kBase, holly::SysBlock::kEnd, &sysblock);
    // The words are copied, so a render can still be compared after the core has discarded or
    // refilled the list it came from.
    core.render_hook = [this](const std::vector<uint32_t>& words) { renders.push_back(words); };
  }

  void reg(uint32_t address, uint32_t value) { memory.write32(address, value); }
  // The base goes first because the second write latches it: a value with bit 31 set starts a new
  // list at the base held at that moment.
  void list_init(uint32_t base) {
    reg(kIspBaseAddr, base);
    reg(kListInitAddr, 0x80000000u);
  }
  // The parameter base picks the list to render, so it is written before the start register. The
  // render hook has run by the time this returns.
  void start_render(uint32_t base) {
    reg(kParamBaseAddr, base);
    reg(kStartRenderAddr, 1);
  }

  // Store queues: QACR0 names area 4, eight words into queue 0, one flush each.
  void send_store_queues(const std::vector<uint32_t>& words) {
    // The area field starts at bit 2, so 0x10 means area 4 and each flush lands at 0x10000000.
    memory.write32(0xFF000038u, 0x10);
    // Whole blocks only: with 7 words the loop does not run, and with 12 the last 4 are dropped.
    for (size_t i = 0; i + 8 <= words.size(); i += 8) {
      for (uint32_t k = 0; k < 8; ++k) memory.sq_write32(0xE0000000u + 4 * k, words[i + k]);
      memory.sq_flush(0xE0000000u);
    }
  }
  // Channel-2 DMA from RAM, started through the DMAC and the system block.
  void send_dma(const std::vector<uint32_t>& words) {
    for (size_t i = 0; i < words.size(); ++i) memory.write32(kSource + 4 * static_cast<uint32_t>(i), words[i]);
    memory.write32(sh4::Dmac::kDmaor, 0x8201);
    memory.write32(0xFFA00020u, kSource);
    // The DMA controller counts 32-byte units and the system block counts bytes: 1000 words are
    // 125 units and 4000 bytes. Seven words give 0 units and 28 bytes, which must deliver no
    // block.
    memory.write32(0xFFA00028u, static_cast<uint32_t>(words.size() / 8));
    memory.write32(0xFFA0002Cu, 0x1241);
    memory.write32(0xA05F6800u, 0x10000000u);
    memory.write32(0xA05F6804u, static_cast<uint32_t>(words.size() * 4));
    // This write starts the transfer, so source, destination and length have to be in place before
    // it. Callers check the result at once, without advancing the scheduler.
    memory.write32(0xA05F6808u, 1);
  }
  // Single 32-bit stores into the FIFO window.
  void send_single(const std::vector<uint32_t>& words) {
    // The offset wraps after eight words, so word 8 goes to 0x10000000 again. Each call begins at
    // offset 0, so a caller that leaves a block at seven words must finish it with its own store
    // to 0x1000001C.
    for (size_t i = 0; i < words.size(); ++i) memory.write32(0x10000000u + 4 * (i & 7), words[i]);
  }
};

enum class Path { store_queues, dma, single };

void send(Machine& m, Path path, const std::vector<uint32_t>& words) {
  switch (path) {
    case Path::store_queues: m.send_store_queues(words); break;
    case Path::dma: m.send_dma(words); break;
    case Path::single: m.send_single(words); break;
  }
}

// Every parameter layout sent by each guest path: the render hook gets the
// builder's words exactly, and they parse into the builder's frame.
TEST(PvrCore, EveryLayoutThroughEveryPath) {
  for (Path path : {Path::store_queues, Path::dma, Path::single}) {
    Machine m;
    for (const test::LayoutCase& c : test::layout_cases()) {
      SCOPED_TRACE(testing::Message() << c.name << " path " << static_cast<int>(path));
      DisplayListBuilder b;
      c.build(b);
      // One machine serves all the layouts of a path and these counters run on between them, so
      // the checks below use differences.
      const uint64_t chunks = m.core.ta.chunks, ta_bytes = m.sysblock.ta_bytes;
      // Naming the base already being built drops the previous layout's words, so the render holds
      // this layout alone.
      m.list_init(0x100000);
      send(m, path, b.words());
      m.start_render(0x100000);
      ASSERT_FALSE(m.renders.empty());
      EXPECT_EQ(m.renders.back(), b.words());
      render::DisplayList list;
      list.feed_stream(m.renders.back().data(), m.renders.back().size());
      EXPECT_TRUE(list.frame == b.frame());
      EXPECT_EQ(m.core.ta.chunks - chunks, b.blocks());
      // The write position moves 32 bytes a block: three blocks from 0x100000 leave it at
      // 0x100060.
      EXPECT_EQ(m.core.regs[Core::kTaItpCurrent], 0x100000u + 32 * b.blocks());
      if (path == Path::dma) {
        EXPECT_EQ(m.sysblock.ta_bytes - ta_bytes, 4 * b.words().size());
      }
    }
  }
}

TEST(PvrCore, ListStatisticsAndEndOfListInterrupts) {
  DisplayListBuilder b;
  b.strip({.list = 0}, {{}, {}, {}, {}}).strip({.list = 0, .colour = test::ColourType::floating, .textured = true},
                                               {{}, {}, {}});
  b.end_list();
  b.sprite_header({.list = 4}).sprite({}).sprite({}).end_list();
  b.modifier_volume(1, 0).modifier_triangle({}).end_list();
  Machine m;
  m.list_init(0);
  m.send_store_queues(b.words());
  // Two headers and 4 + 3 vertices make 9 parameters, with the end block counted apart. The second
  // strip's textured floating-colour vertices take two blocks each but count once.
  const ListStats& opaque = m.core.ta.stats[0];
  EXPECT_EQ(opaque.polygons, 2u);
  EXPECT_EQ(opaque.vertices, 7u);
  EXPECT_EQ(opaque.params, 9u);
  EXPECT_EQ(opaque.ends, 1u);
  // One header opens the sprite list, and each of the two sprites counts as a vertex.
  EXPECT_EQ(m.core.ta.stats[4].sprites, 1u);
  EXPECT_EQ(m.core.ta.stats[4].vertices, 2u);
  EXPECT_EQ(m.core.ta.stats[1].modvols, 1u);
  EXPECT_EQ(m.core.ta.stats[1].vertices, 1u);
  // Lists 0, 1 and 4 were closed, which raises 7, 8 and 21. List 2, whose interrupt is 9, was
  // never opened.
  for (holly::Irq irq : {7u, 8u, 21u}) EXPECT_TRUE(m.system.holly_intc.raised(irq)) << irq;
  EXPECT_FALSE(m.system.holly_intc.raised(9));
  EXPECT_EQ(m.core.ta.bad, 0u);
}

// The end-of-list interrupt is raised inside the write that completes the block.
TEST(PvrCore, EndOfListInterruptInsideTheWrite) {
  Machine m;
  m.list_init(0);
  DisplayListBuilder b;
  b.strip({.list = 2}, {{}, {}, {}});
  m.send_single(b.words());
  // The end block names list 0, but list 2 is open and decides the interrupt, so 9 is expected
  // rather than 7.
  const std::vector<uint32_t> end = {test::pcw_of(test::kParaEndOfList, 0), 0, 0, 0, 0, 0, 0};
  m.send_single(end);  // seven of eight words
  EXPECT_FALSE(m.system.holly_intc.raised(9));
  m.memory.write32(0x1000001Cu, 0);
  EXPECT_TRUE(m.system.holly_intc.raised(9));
}

// With no list open, the type field of the end block chooses the interrupt, and types 5 to 7 raise
// nothing. A fresh machine for each case keeps earlier bits out of istnrm, so type 2 leaves
// exactly 1 << 9 = 0x200.
TEST(PvrCore, EndOfListWithoutAnOpenList) {
  struct Case {
    uint32_t pcw_list;
    holly::Irq irq;  // 0 = none
  };
  for (const Case& c : {Case{2, 9}, Case{4, 21}, Case{5, 0}, Case{6, 0}, Case{7, 0}}) {
    Machine m;
    m.list_init(0);
    const uint32_t block[8] = {test::pcw_of(test::kParaEndOfList, c.pcw_list)};
    m.core.write_burst(0x10000000u, block);
    const uint32_t istnrm = m.system.holly_intc.istnrm;
    EXPECT_EQ(istnrm, c.irq ? 1u << c.irq : 0u) << c.pcw_list;
  }
}

// Runs the parser alone, one 8-word block per feed. A vertex with no header before it counts as
// bad and leaves the state idle.
TEST(PvrCore, TaStateMachine) {
  Ta ta;
  const uint32_t vertex[8] = {test::pcw_of(test::kParaVertex, 0)};
  ta.feed(vertex);
  EXPECT_EQ(ta.bad, 1u);
  EXPECT_EQ(ta.state, Ta::kIdle);
  // The parameter type sits in the top three bits, so this is type 3, which also counts as bad.
  const uint32_t reserved[8] = {3u << 29};
  ta.feed(reserved);
  EXPECT_EQ(ta.bad, 2u);

  // An invalid list type holds to the end of its list; 7 is "none" again.
  const uint32_t header6[8] = {test::pcw_of(test::kParaPolygon, 6)};
  ta.feed(header6);
  EXPECT_EQ(ta.list, 6u);
  const uint32_t header0[8] = {test::pcw_of(test::kParaPolygon, 0)};
  ta.feed(header0);
  EXPECT_EQ(ta.list, 6u);
  EXPECT_EQ(ta.state, Ta::kPolygon32);  // an even list type: a polygon
  // Closing the list lets the next header choose a type again. With type 6 still open, header7
  // would leave the list unchanged, as header0 did.
  ta.list_continue();
  const uint32_t header7[8] = {test::pcw_of(test::kParaPolygon, 7)};
  ta.feed(header7);
  EXPECT_EQ(ta.list, Ta::kListNone);

  // Header and vertex sizes drive the states.
  struct Case {
    test::PolygonSpec spec;
    // State after the first 32-byte block of the header; the HeaderHalf states still wait for a
    // second one.
    uint32_t after_header;
    // State after the complete header and one vertex block. kVertexHalf means a 64-byte vertex
    // still lacks its second half.
    uint32_t after_vertex;
  };
  const Case cases[] = {
      {{}, Ta::kPolygon32, Ta::kPolygon32},
      {{.colour = test::ColourType::intensity, .textured = true, .offset = true}, Ta::kHeaderHalfTo32,
       Ta::kPolygon32},
      {{.colour = test::ColourType::intensity, .two_volumes = true}, Ta::kHeaderHalfTo32, Ta::kPolygon32},
      {{.colour = test::ColourType::intensity, .textured = true, .two_volumes = true}, Ta::kHeaderHalfTo64,
       Ta::kVertexHalf},
      {{.colour = test::ColourType::floating, .textured = true}, Ta::kPolygon64, Ta::kVertexHalf},
      {{.textured = true, .two_volumes = true}, Ta::kPolygon64, Ta::kVertexHalf},
  };
  for (const Case& c : cases) {
    Ta t;
    const uint32_t header[8] = {c.spec.pcw()};
    t.feed(header);
    EXPECT_EQ(t.state, c.after_header) << std::hex << c.spec.pcw();
    // A 64-byte header needs one more block, and the same words serve as its second half. The
    // comparison relies on kHeaderHalfTo64 not being ordered below kHeaderHalfTo32.
    if (t.state >= Ta::kHeaderHalfTo32) t.feed(header);
    t.feed(vertex);
    EXPECT_EQ(t.state, c.after_vertex) << std::hex << c.spec.pcw();
  }
}

// A guest that never sends TA_LIST_INIT: the list stops growing at 8 MB, but
// the blocks past it are still followed.
TEST(PvrCore, ListBeingBuiltIsCapped) {
  Machine m;
  const uint32_t clip[8] = {test::pcw_of(test::kParaUserClip, 0)};
  // Three blocks more than fit, so the header and end block sent after them also fall past the
  // cap. Those two are counted, hence blocks + 2, and still raise list 2's interrupt, but their
  // words are not stored.
  const size_t blocks = Ta::kMaxWords / 8 + 3;
  for (size_t i = 0; i < blocks; ++i) m.core.write_burst(0x10000000u, clip);
  const uint32_t header[8] = {test::pcw_of(test::kParaPolygon, 2)};
  const uint32_t end[8] = {test::pcw_of(test::kParaEndOfList, 0)};
  m.core.write_burst(0x10000000u, header);
  m.core.write_burst(0x10000000u, end);
  EXPECT_EQ(m.core.ta.words.size(), Ta::kMaxWords);
  EXPECT_EQ(m.core.ta.chunks, blocks + 2);
  EXPECT_EQ(m.core.ta.stats[2].ends, 1u);
  EXPECT_TRUE(m.system.holly_intc.raised(9));
  // No init has filed a list, so the render takes the one being built, cut at the cap.
  m.start_render(0);
  EXPECT_EQ(m.renders.back().size(), Ta::kMaxWords);
}

// Lists built with different tags have the same size but different words, so a comparison tells
// which list a render used.
std::vector<uint32_t> one_strip(uint32_t tag) {
  DisplayListBuilder b;
  b.strip({.list = 0, .tsp = tag}, {{}, {}, {}}).end_list();
  return b.words();
}

// The core holds one list being built and files finished ones by base. An init for another base
// files the current list if it has words, then starts an empty one. A render looks for a filed
// list under the parameter base and otherwise takes the one being built.
TEST(PvrCore, ListsKeptPerParameterBase) {
  Machine m;
  const auto a = one_strip(1), b = one_strip(2), c = one_strip(3);
  m.list_init(0x100000);
  m.send_dma(a);
  m.list_init(0x200000);
  m.send_dma(b);
  m.start_render(0x100000);  // the finished list under the other base
  m.list_init(0x100000);     // files b under 0x200000, starts over at 0x100000
  m.send_dma(c);
  m.start_render(0x200000);
  m.start_render(0x100000);   // the list being built
  m.start_render(0x700000);   // nothing stored there: the list being built
  ASSERT_EQ(m.renders.size(), 4u);
  EXPECT_EQ(m.renders[0], a);
  EXPECT_EQ(m.renders[1], b);
  EXPECT_EQ(m.renders[2], c);
  EXPECT_EQ(m.renders[3], c);
  EXPECT_EQ(m.core.list_inits, 3u);

  // An init naming the base being built discards that list; an empty init
  // keeps the list stored under the old key.
  m.list_init(0x100000);
  m.start_render(0x200000);
  EXPECT_EQ(m.renders.back(), b);
  // List a was dropped when 0x100000 became the current base again, and c went with the repeated
  // init, so the render falls back to the empty list now being built.
  m.start_render(0x100000);
  EXPECT_TRUE(m.renders.back().empty());
  m.list_init(0x300000);  // nothing built under 0x100000: nothing filed
  m.list_init(0x200000);  // erases b
  m.start_render(0x200000);
  EXPECT_TRUE(m.renders.back().empty());
}

TEST(PvrCore, ListInitRegisters) {
  Machine m;
  m.reg(kRegs + 0x164, 0x00ABC000u);  // TA_NEXT_OPB_INIT
  // The init copies two registers: the base becomes the write position, and TA_NEXT_OPB_INIT
  // becomes the TA_NEXT_OPB value.
  m.list_init(0x00345678u);
  EXPECT_EQ(m.core.regs[Core::kTaItpCurrent], 0x00345678u);
  EXPECT_EQ(m.core.regs[Core::kTaNextOpb], 0x00ABC000u);
  // The filing key keeps only the high part of the base, so bases that differ only in the dropped
  // bits share one key.
  EXPECT_EQ(m.core.list_key, 0x300000u);
  EXPECT_EQ(m.memory.read32(kListInitAddr), 0u);  // never stored
  m.reg(kListInitAddr, 0x7FFFFFFFu);              // bit 31 clear: nothing
  EXPECT_EQ(m.core.list_inits, 1u);
}

TEST(PvrCore, RenderDoneOnGuestTime) {
  Machine m;
  m.list_init(0);
  std::vector<uint32_t> words(1000, 0x40000000u);  // object-list-set blocks
  m.send_dma(words);
  // Taken after the DMA, so time spent on the transfer would not count towards the render.
  const uint64_t start = m.system.scheduler.now;
  m.start_render(0);
  // The 1000 words are 4000 bytes. An empty list takes 200000 cycles in the next test, and here
  // completion is due at 204000, which is one cycle more for each byte.
  m.system.scheduler.advance_to(start + 203999);
  EXPECT_EQ(m.core.renders_done, 0u);
  EXPECT_FALSE(m.system.holly_intc.raised(0));
  m.system.scheduler.advance_to(start + 204000);
  EXPECT_EQ(m.core.renders_done, 1u);
  for (holly::Irq irq : {0u, 1u, 2u}) EXPECT_TRUE(m.system.holly_intc.raised(irq));
}

TEST(PvrCore, SecondStartRenderMovesTheCompletion) {
  Machine m;
  m.list_init(0);
  const uint64_t start = m.system.scheduler.now;
  m.start_render(0);
  m.system.scheduler.advance_to(start + 100000);
  m.start_render(0);
  // The first render alone would have finished at start + 200000. The second start, at 100000,
  // moves that to 100000 + 200000 = 300000.
  m.system.scheduler.advance_to(start + 299999);
  EXPECT_EQ(m.core.renders_done, 0u);
  m.system.scheduler.advance_to(start + 300000);
  EXPECT_EQ(m.core.renders_done, 1u);
  // Running far ahead shows that no second completion is left in the scheduler: two starts, one
  // finish.
  m.system.scheduler.advance_to(start + 10000000);
  EXPECT_EQ(m.core.renders_done, 1u);
  EXPECT_EQ(m.core.renders, 2u);
}

TEST(PvrCore, FirstDataHookOnFirstBlockOnly) {
  for (Path path : {Path::store_queues, Path::dma, Path::single}) {
    Machine m;
    int calls = 0;
    m.core.first_data_hook = [&] { ++calls; };
    // These two windows belong to the same FIFO range but carry no list data, so they must not
    // trigger the hook.
    m.memory.write32(0x10800000u, 1);  // YUV
    m.memory.write32(0x11000000u, 1);  // direct texture
    std::vector<uint32_t> words(8, 0x40000000u);
    // Seven words complete no block: the store queue loop sends nothing, the DMA count is 0 units,
    // and single stores leave the block one word short.
    send(m, path, std::vector<uint32_t>(words.begin(), words.begin() + 7));
    EXPECT_EQ(calls, 0);
    // Only the single stores left words waiting in the core, so one more store completes their
    // block; the other paths need a full one.
    if (path == Path::single) {
      m.memory.write32(0x1000001Cu, 0x40000000u);
    } else {
      send(m, path, words);
    }
    send(m, path, words);
    EXPECT_EQ(calls, 1) << static_cast<int>(path);
  }
}

// A hook that throws (the runner's stop) leaves its block unfed.
TEST(PvrCore, ThrowingFirstDataHookLeavesTheBlockOut) {
  Machine m;
  m.list_init(0);
  m.core.first_data_hook = [] { throw std::runtime_error("stop"); };
  const uint32_t block[8] = {0x40000000u};
  EXPECT_THROW(m.core.write_burst(0x10000000u, block), std::runtime_error);
  EXPECT_EQ(m.core.ta.chunks, 0u);
  EXPECT_EQ(m.core.regs[Core::kTaItpCurrent], 0u);
  // The flag is already set although the hook threw, so the retry below feeds its block without
  // calling the hook again.
  EXPECT_TRUE(m.core.first_data_seen);
  m.core.write_burst(0x10000000u, block);
  EXPECT_EQ(m.core.ta.chunks, 1u);
}

TEST(PvrCore, RegisterResetValuesAndWriteRules) {
  Machine m;
  struct Case {
    uint32_t offset;
    uint32_t reset;
    uint32_t write;
    uint32_t reads;
  };
  // Each row is read at reset, written once and read back. The frame buffer rows show the address
  // masks: all ones read back as 0xFFFFFC, which drops bits 0, 1 and 24 to 31, or as 0x1FFFFFC,
  // which also keeps bit 24.
  const Case cases[] = {
      {0x000, 0x17FD11DBu, 0, 0x17FD11DBu},  // ID
      {0x004, 0x11, 0, 0x11},                // REVISION
      {0x008, 7, 6, 6},                      // SOFTRESET
      {0x014, 0, 0, 0},                      // STARTRENDER: not stored
      {0x050, 0, 0xFFFFFFFFu, 0xFFFFFCu},    // FB_R_SOF1
      {0x054, 0, 0xFFFFFFFFu, 0xFFFFFCu},    // FB_R_SOF2
      {0x060, 0, 0xFFFFFFFFu, 0x1FFFFFCu},   // FB_W_SOF1
      {0x064, 0, 0xFFFFFFFFu, 0x1FFFFFCu},   // FB_W_SOF2
      {0x07C, 0x7DF77, 1, 1},                // FPU_PARAM_CFG
      {0x080, 7, 1, 1},                      // HALF_OFFSET
      {0x098, 0x402000, 1, 1},               // ISP_FEED_CFG
      {0x0A0, 0x20, 1, 1},
      {0x0A4, 0x1F, 1, 1},
      {0x0A8, 0x15F28997u, 1, 1},
      {0x0E8, 0x108, 1, 1},
      {0x0EC, 0x9D, 1, 1},
      {0x0F0, 0x150015, 1, 1},
      {0x0F4, 0x400, 1, 1},
      {0x110, 0x90639, 1, 1},
      {0x11C, 0xFF, 1, 1},                   // PT_ALPHA_REF
      {0x150, 0, 5, 0},                      // TA_YUV_TEX_CNT: the converter's
      {0x160, 0, 5, 0},                      // TA_LIST_CONT: not stored
      {0x200, 0, 0x1234, 0x1234},            // FOG_TABLE: plain storage
      {0x1000, 0, 0xCAFEF00Du, 0xCAFEF00Du}, // palette RAM
      {0x1FFC, 0, 9, 9},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(m.memory.read32(kRegs + c.offset), c.reset) << std::hex << c.offset;
    m.reg(kRegs + c.offset, c.write);
    EXPECT_EQ(m.memory.read32(kRegs + c.offset), c.reads) << std::hex << c.offset;
  }
  // Both FB_R_SOF registers were written once above, yet just one swap is counted.
  EXPECT_EQ(m.core.frame_swaps, 1u);
  EXPECT_EQ(m.core.regs[Core::kPaletteWord], 0xCAFEF00Du);
  // Narrow reads hand the whole word to the memory map; narrow writes merge.
  EXPECT_EQ(m.core.read(0x5F8001u, 1), 0x17FD11DBu);
  EXPECT_EQ(m.memory.read16(kRegs + 0x1000), 0xF00Du);
  // Byte 1 of 0xCAFEF00D is 0xF0; replacing it with 0x12 gives 0xCAFE120D.
  m.memory.write8(kRegs + 0x1001, 0x12);
  EXPECT_EQ(m.core.regs[Core::kPaletteWord], 0xCAFE120Du);
  // Outside the register block the core reads 0.
  EXPECT_EQ(m.core.read(0x10000000u, 4), 0u);
}

TEST(PvrCore, SpgRegistersGoToTheGenerator) {
  Machine m;
  EXPECT_EQ(m.core.read(Spg::kLoad, 4), Spg::kResetLoad);
  m.core.write(Spg::kLoad, 0x01060100u, 4);
  EXPECT_EQ(m.system.spg.spg_load, 0x01060100u);
  // The core forwards the write and keeps no copy, so its own slot stays 0 and the generator holds
  // the only current value.
  EXPECT_EQ(m.core.regs[(Spg::kLoad - Core::kRegBase) / 4], 0u);
  EXPECT_EQ(m.core.read(Spg::kStatus, 4), m.system.spg.read(Spg::kStatus, 4));
  // 0x5F80E4 is the core's own.
  m.core.write(0x5F80E4u, 3, 4);
  EXPECT_EQ(m.core.regs[0xE4 / 4], 3u);
}

TEST(PvrCore, PixelClockFollowsFbRCtrlBit23) {
  Machine m;
  m.reg(kRegs + 0x044, 1u << 23);
  EXPECT_TRUE(m.system.spg.vclk_div);
  // Marked by hand: a write that leaves bit 23 as it was must not reach the Spg.
  m.system.spg.vclk_div = false;
  // Bit 0 changes here and bit 23 does not, so the value set by hand survives.
  m.reg(kRegs + 0x044, (1u << 23) | 1);
  EXPECT_FALSE(m.system.spg.vclk_div);
  m.reg(kRegs + 0x044, 1);
  m.system.spg.vclk_div = true;
  m.reg(kRegs + 0x044, 1u << 23);
  EXPECT_TRUE(m.system.spg.vclk_div);
  m.reg(kRegs + 0x044, 0);
  EXPECT_FALSE(m.system.spg.vclk_div);
}

// Both registers close the open list and return the parser to idle, but the words and statistics
// gathered so far stay.
TEST(PvrCore, SoftResetAndListContinue) {
  for (uint32_t offset : {0x008u, 0x160u}) {
    Machine m;
    m.list_init(0);
    const uint32_t header[8] = {test::pcw_of(test::kParaPolygon, 2)};
    m.core.write_burst(0x10000000u, header);
    EXPECT_EQ(m.core.ta.list, 2u);
    m.reg(kRegs + offset, 1);
    EXPECT_EQ(m.core.ta.list, Ta::kListNone);
    EXPECT_EQ(m.core.ta.state, Ta::kIdle);
    EXPECT_EQ(m.core.ta.words.size(), 8u);
    EXPECT_EQ(m.core.ta.stats[2].polygons, 1u);
  }
}

// One macroblock of 4:2:0 input becomes 16 lines of 4:2:2 texel pairs.
TEST(PvrCore, YuvConverter) {
  Machine m;
  m.reg(kRegs + 0x148, 0x00200000u);  // TA_YUV_TEX_BASE
  // Each size field holds the count minus one. Two macroblocks of 16 texels at 2 bytes make a
  // 64-byte row, the stride texel_word uses.
  m.reg(kRegs + 0x14C, 0x00000101u);  // 2 x 2 macroblocks
  uint8_t mb[384];
  // A macroblock is 64 bytes of U, 64 of V and four 64-byte blocks of Y. As 7 is odd, the values
  // repeat only after 256 bytes, so neighbouring samples differ.
  for (int i = 0; i < 384; ++i) mb[i] = static_cast<uint8_t>(i * 7 + 1);
  std::vector<uint32_t> words(96);
  std::memcpy(words.data(), mb, sizeof mb);
  m.memory.vram_dirty.reset();
  // Half a macroblock, then a control write that discards it.
  for (uint32_t i = 0; i < 48; ++i) m.memory.write32(0x10800000u + 4 * (i & 7), words[i]);
  m.reg(kRegs + 0x14C, 0x00000101u);
  // The 48 words were 192 of the 384 bytes a macroblock takes. Dropping them puts the next input
  // at the start of a macroblock.
  EXPECT_EQ(m.core.yuv_fill, 0u);
  EXPECT_EQ(m.core.yuv_mb, 0u);
  // Macroblocks 0 and 1 by channel-2 DMA into the YUV window.
  std::vector<uint32_t> two(words);
  two.insert(two.end(), words.begin(), words.end());
  for (size_t i = 0; i < two.size(); ++i) m.memory.write32(kSource + 4 * static_cast<uint32_t>(i), two[i]);
  m.memory.write32(sh4::Dmac::kDmaor, 0x8201);
  m.memory.write32(0xFFA00020u, kSource);
  m.memory.write32(0xA05F6800u, 0x10800000u);
  // Two macroblocks of 384 bytes. Channel 2's count and control registers are not written here,
  // unlike in send_dma, so this length has to be enough.
  m.memory.write32(0xA05F6804u, 768);
  m.memory.write32(0xA05F6808u, 1);
  EXPECT_TRUE(m.system.holly_intc.raised(6));
  // Counts finished macroblocks, so the discarded half is not in it.
  EXPECT_EQ(m.core.regs[Core::kTaYuvTexCnt], 2u);
  const uint8_t* vram = m.memory.vram.get();
  auto texel_word = [&](uint32_t mbx, uint32_t x, uint32_t y) {
    uint32_t w;
    // A macroblock is 32 bytes wide and a texel pair takes 4: macroblock 1, x 6, y 5 is at 32 +
    // 320 + 12 = 364 bytes from the base.
    std::memcpy(&w, vram + 0x200000 + mbx * 32 + y * 64 + 4 * (x / 2), 4);
    return w;
  };
  for (uint32_t mbx : {0u, 1u}) {
    for (uint32_t y : {0u, 5u, 9u, 15u}) {
      for (uint32_t x : {0u, 6u, 8u, 14u}) {
        // One U and one V sample cover 2 x 2 texels. For x 14, y 9 the chroma index is 7 + 32 = 39
        // and the Y block is 1 + 2 = 3, so the word is built from bytes 39, 103, 334 and 335.
        const uint32_t uv = x / 2 + 8 * (y / 2);
        const uint32_t block = (x > 7) + 2 * (y > 7);
        const uint8_t y0 = mb[128 + 64 * block + (x & 7) + 8 * (y & 7)];
        // The sampled x values are even, so x + 1 stays in the same 8 x 8 block.
        const uint8_t y1 = mb[128 + 64 * block + ((x + 1) & 7) + 8 * (y & 7)];
        // From the lowest byte up, the order is U, first Y, V, second Y.
        const uint32_t want = mb[uv] | y0 << 8 | uint32_t{mb[64 + uv]} << 16 | uint32_t{y1} << 24;
        EXPECT_EQ(texel_word(mbx, x, y), want) << mbx << " " << x << "," << y;
      }
    }
  }
  // A macroblock gives 256 texels of 2 bytes, or 128 words.
  EXPECT_EQ(m.core.texture_words, 2u * 128);
  // Input words are counted as they arrive, so the 48 discarded ones are included.
  EXPECT_EQ(m.core.yuv_words, 48u + 192u);
  EXPECT_TRUE(m.memory.vram_dirty.test(0x200000 / 4096));
  EXPECT_EQ(m.core.ta.chunks, 0u);
}

TEST(PvrCore, DirectTexturePath) {
  Machine m;
  m.memory.vram_dirty.reset();
  // The offset in the window is the offset in video memory: 0x11400008 writes at 0x400008.
  m.memory.write32(0x11000104u, 0xA1B2C3D4u);
  m.memory.write32(0x11400008u, 0x01020304u);
  uint32_t w;
  std::memcpy(&w, m.memory.vram.get() + 0x104, 4);
  EXPECT_EQ(w, 0xA1B2C3D4u);
  std::memcpy(&w, m.memory.vram.get() + 0x400008, 4);
  EXPECT_EQ(w, 0x01020304u);
  EXPECT_EQ(m.core.texture_words, 2u);
  EXPECT_TRUE(m.memory.vram_dirty.test(0));
}

}  // namespace
}  // namespace velt::pvr
