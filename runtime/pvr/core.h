// The PowerVR graphics core as the guest sees it: the 8 KB register block at
// 0x5F8000-0x5F9FFF (palette RAM in its upper half) and the tile-accelerator
// input at 0x10000000-0x11FFFFFF (parameter FIFO, YUV converter, direct
// texture path). It follows the TA parameter stream far enough to raise each
// list's end-of-list interrupt, keeps each display list's raw words under the
// parameter base it was built for, hands the words of a render to the host's
// render hook at STARTRENDER and raises the render-done interrupts later on
// guest time ("pvr-render"). It does not draw.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <unordered_map>
#include <vector>

#include "runtime/core/dc_memory.h"
#include "runtime/core/holly/intc.h"
#include "runtime/pvr/spg.h"
#include "runtime/core/mmio.h"
#include "runtime/core/scheduler.h"

namespace velt::pvr {

// Parameter counts of one list type since the last TA_LIST_INIT.
struct ListStats {
  uint32_t polygons = 0;
  uint32_t sprites = 0;
  uint32_t modvols = 0;
  uint32_t vertices = 0;
  uint32_t params = 0;
  uint32_t ends = 0;
};

// Follows the TA parameter grammar block by block (32 bytes each) and keeps
// the words of the list being built.
class Ta {
 public:
  static constexpr uint32_t kListNone = 7;  // list when no list is open
  // The list being built holds at most 8 MB; later blocks are followed but
  // not stored (a guest that never sends TA_LIST_INIT cannot grow it).
  static constexpr size_t kMaxWords = (8u << 20) / 4;

  // What the next block is (state).
  enum State : uint32_t {
    kIdle = 0,
    kPolygon32 = 1,
    kPolygon64 = 2,      // 64-byte vertices, or a sprite
    kModifier = 3,
    kHeaderHalfTo32 = 4, // second half of a 64-byte header, then state 1
    kHeaderHalfTo64 = 5, // second half of a 64-byte header, then state 2
    kVertexHalf = 6,
    kModifierHalf = 7,
  };

  // Takes one 32-byte block (eight words).
  void feed(const uint32_t* block);
  // State idle, list none, stats zeroed, words emptied (capacity kept).
  void reset();
  // State idle, list none; words and stats kept.
  void list_continue();

  static bool header_is_64(uint32_t pcw);
  static bool vertex_is_64(uint32_t pcw);

  std::function<void(uint32_t list_type)> on_list_done;
  std::array<ListStats, 5> stats{};
  uint64_t chunks = 0;
  uint64_t bad = 0;
  uint32_t list = kListNone;
  std::vector<uint32_t> words;
  uint32_t state = kIdle;

 private:
  void count(uint32_t ListStats::*field) {
    if (list < 5) stats[list].*field += 1;
  }
};

class Core : public mem::MmioHandler {
 public:
  static constexpr uint32_t kRegBase = 0x5F8000u;
  static constexpr uint32_t kRegEnd = 0x5FA000u;
  static constexpr uint32_t kRegWords = 2048;
  static constexpr uint32_t kPaletteWord = 1024;  // palette RAM, 0x5F9000-0x5F9FFF
  static constexpr uint32_t kTaFifo = 0x10000000u;
  static constexpr uint32_t kTaYuv = 0x10800000u;
  static constexpr uint32_t kTaTexture = 0x11000000u;
  static constexpr uint32_t kTaEnd = 0x12000000u;

  // Register word indexes ((address - 0x5F8000) / 4).
  static constexpr uint32_t kId = 0x000 / 4;
  static constexpr uint32_t kRevision = 0x004 / 4;
  static constexpr uint32_t kSoftReset = 0x008 / 4;
  static constexpr uint32_t kStartRender = 0x014 / 4;
  static constexpr uint32_t kParamBase = 0x020 / 4;
  static constexpr uint32_t kFbRCtrl = 0x044 / 4;
  static constexpr uint32_t kFbWCtrl = 0x048 / 4;
  static constexpr uint32_t kFbWLineStride = 0x04C / 4;
  static constexpr uint32_t kFbRSof1 = 0x050 / 4;
  static constexpr uint32_t kFbRSof2 = 0x054 / 4;
  static constexpr uint32_t kFbRSize = 0x05C / 4;
  static constexpr uint32_t kFbWSof1 = 0x060 / 4;
  static constexpr uint32_t kFbWSof2 = 0x064 / 4;
  static constexpr uint32_t kFbXClip = 0x068 / 4;
  static constexpr uint32_t kFbYClip = 0x06C / 4;
  static constexpr uint32_t kFpuShadScale = 0x074 / 4;
  static constexpr uint32_t kFpuParamCfg = 0x07C / 4;
  static constexpr uint32_t kHalfOffset = 0x080 / 4;
  static constexpr uint32_t kIspBackgndD = 0x088 / 4;
  static constexpr uint32_t kIspBackgndT = 0x08C / 4;
  static constexpr uint32_t kIspFeedCfg = 0x098 / 4;
  static constexpr uint32_t kSdramRefresh = 0x0A0 / 4;
  static constexpr uint32_t kSdramArbCfg = 0x0A4 / 4;
  static constexpr uint32_t kSdramCfg = 0x0A8 / 4;
  static constexpr uint32_t kVoControl = 0x0E8 / 4;
  static constexpr uint32_t kVoStartX = 0x0EC / 4;
  static constexpr uint32_t kVoStartY = 0x0F0 / 4;
  static constexpr uint32_t kScalerCtl = 0x0F4 / 4;
  static constexpr uint32_t kFbBurstCtrl = 0x110 / 4;
  static constexpr uint32_t kPtAlphaRef = 0x11C / 4;
  static constexpr uint32_t kTaIspBase = 0x128 / 4;
  static constexpr uint32_t kTaNextOpb = 0x134 / 4;
  static constexpr uint32_t kTaItpCurrent = 0x138 / 4;
  static constexpr uint32_t kTaListInit = 0x144 / 4;
  static constexpr uint32_t kTaYuvTexBase = 0x148 / 4;
  static constexpr uint32_t kTaYuvTexCtrl = 0x14C / 4;
  static constexpr uint32_t kTaYuvTexCnt = 0x150 / 4;
  static constexpr uint32_t kTaListCont = 0x160 / 4;
  static constexpr uint32_t kTaNextOpbInit = 0x164 / 4;

  // Holly interrupts of the end of each list type (opaque, opaque modifier,
  // translucent, translucent modifier, punch-through).
  static constexpr holly::Irq kListIrqs[5] = {7, 8, 9, 10, 21};

  Core(sched::Scheduler& scheduler, holly::Intc& intc, Spg& spg, mem::DcMemory& memory);
  Core(const Core&) = delete;
  Core& operator=(const Core&) = delete;

  uint32_t read(uint32_t address, uint32_t size) override;
  void write(uint32_t address, uint32_t value, uint32_t size) override;
  void write_burst(uint32_t address, const uint32_t* words) override;

  // Register image to its reset values, the Ta idle and empty, no stored lists.
  void reset();
  void start_render();
  void fifo_word(uint32_t address, uint32_t value);
  void yuv_word(uint32_t value);
  void yuv_macroblock();

  Ta ta;
  std::function<void()> first_data_hook;
  std::function<void(const std::vector<uint32_t>&)> render_hook;
  uint64_t renders = 0;
  uint64_t renders_done = 0;
  uint64_t frame_swaps = 0;
  uint64_t yuv_words = 0;
  uint64_t texture_words = 0;
  uint64_t list_inits = 0;
  uint64_t render_delay = 200000;
  uint64_t cycles_per_word = 4;
  std::unordered_map<uint32_t, std::vector<uint32_t>> stored_lists;
  uint32_t list_key = 0xFFFFFFFFu;
  uint8_t yuv_block[384] = {};
  uint32_t yuv_fill = 0;
  uint32_t yuv_mb = 0;
  sched::Scheduler& scheduler;
  holly::Intc& intc;
  Spg& spg;
  mem::DcMemory& memory;
  uint32_t regs[kRegWords] = {};
  uint32_t fifo[8] = {};
  int render_event = -1;
  bool first_data_seen = false;

 private:
  void register_write(uint32_t address, uint32_t value, uint32_t size);
  void list_init();
  void take_block(const uint32_t* words);
  void reset_yuv();
  void on_render_done();
};

}  // namespace velt::pvr
