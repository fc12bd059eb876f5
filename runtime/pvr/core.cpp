/*
 * Emulates the register file and the data input ports of the PVR graphics chip. Writes are sorted
 * by address: display-list words gather into 32-byte blocks for Ta::feed, which tracks list state
 * and keeps the raw words; YUV data is converted and stored in texture memory; texture words are
 * copied through; the rest goes to the registers. A list-init write files the finished list under
 * its memory region and begins a new one. A start-render write picks a list by region, passes it
 * to the render hook and schedules the event that later raises the render-end interrupts.
 */
#include "runtime/pvr/core.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "runtime/render/display_list.h"

namespace velt::pvr {

namespace {

constexpr uint32_t kSpgFirst = 0x5F80C8u;
constexpr uint32_t kSpgEnd = 0x5F80E4u;
constexpr uint32_t kSpgStatus = 0x5F810Cu;
constexpr uint32_t kWatchPrintLimit = 2000;

bool is_spg(uint32_t address) {
  return (address >= kSpgFirst && address < kSpgEnd) || (address & ~3u) == kSpgStatus;
}

// VELT_PVR_WATCH: register offsets from 0x5F8000 in hexadecimal, each
// separated from the next by any one character.
std::vector<uint32_t> parse_watch(const char* text) {
  std::vector<uint32_t> offsets;
  if (!text) return offsets;
  const char* p = text;
  while (*p) {
    char* end = nullptr;
    const unsigned long value = std::strtoul(p, &end, 16);
    if (end == p) break;
    offsets.push_back(static_cast<uint32_t>(value));
    p = end;
    if (*p) ++p;
  }
  return offsets;
}

}  // namespace

// ---------------------------------------------------------------------------
// Ta

bool Ta::header_is_64(uint32_t pcw) { return render::header_is_64(pcw); }
bool Ta::vertex_is_64(uint32_t pcw) { return render::vertex_is_64(pcw); }

void Ta::reset() {
  state = kIdle;
  list = kListNone;
  stats = {};
  words.clear();
}

// Forgets the open list and parameter state but keeps the words and statistics, so further lists
// append to the same display list.
void Ta::list_continue() {
  state = kIdle;
  list = kListNone;
}

// Consumes one 32-byte block. Polygon and vertex parameters can span two blocks, so state
// remembers both the current vertex format and whether the next block is a second half, which has
// no control word of its own.
void Ta::feed(const uint32_t* block) {
  chunks += 1;
  // Past the cap, blocks are still parsed and counted, so list-end interrupts keep working, but
  // their words are not stored.
  if (words.size() < kMaxWords) words.insert(words.end(), block, block + 8);

  const uint32_t now = state;
  if (now >= kHeaderHalfTo32) {  // a second half, taken whole
    static constexpr uint32_t kAfterHalf[4] = {kPolygon32, kPolygon64, kPolygon64, kModifier};
    // Indexed by distance from kHeaderHalfTo32, so the half states must keep their enum order.
    // After a header's second half the format is the one the header chose; after a vertex's second
    // half it returns to what it was.
    state = now <= kModifierHalf ? kAfterHalf[now - kHeaderHalfTo32] : kIdle;
    return;
  }

  const uint32_t pcw = block[0];
  if ((pcw >> 29) == 7) [[likely]] {  // vertex, the common case
    if (list < 5) {
      stats[list].vertices += 1;
      stats[list].params += 1;
    }
    if (now == kPolygon64)
      state = kVertexHalf;
    else if (now == kModifier)
      state = kModifierHalf;
    else if (now == kIdle)
      bad += 1;
    return;
  }

  const uint32_t list_type = (pcw >> 24) & 7;
  switch (pcw >> 29) {
    case 0: {  // end of list
      // An end marker closes the list that was opened by a header. If none is open, the marker's
      // own type is used, so an empty list still reports its end.
      const uint32_t ending = list == kListNone ? list_type : list;
      if (ending < 5) {
        stats[ending].ends += 1;
        if (on_list_done) on_list_done(ending);
      }
      list = kListNone;
      state = kIdle;
      break;
    }
    case 1:
    case 2:
      count(&ListStats::params);
      break;
    case 3:
    case 6:
      bad += 1;
      break;
    case 4: {  // polygon or modifier-volume header
      // The first header fixes the list type until the end marker; the type bits of later headers
      // are ignored.
      if (list == kListNone) list = list_type;
      count(&ListStats::params);
      // Lists 1 and 3 hold modifier volumes, whose vertices take two blocks each.
      if (list & 1) {
        count(&ListStats::modvols);
        state = kModifier;
        break;
      }
      count(&ListStats::polygons);
      const uint32_t colour = (pcw >> 4) & 3;
      const bool two_volumes = pcw & (1u << 6);
      // Chooses the vertex size and whether the header has a second half. An untextured polygon
      // with two volumes and colour type 2 expects another header block, then 32-byte vertices; a
      // textured one with colour type 1 goes straight to 64-byte vertices.
      if (!(pcw & (1u << 3)))
        state = two_volumes && colour == 2 ? kHeaderHalfTo32 : kPolygon32;
      else if (colour == 1)
        state = kPolygon64;
      else if (two_volumes)
        state = colour == 2 ? kHeaderHalfTo64 : kPolygon64;
      else
        state = colour == 2 && (pcw & (1u << 2)) ? kHeaderHalfTo32 : kPolygon32;
      break;
    }
    case 5:  // sprite
      if (list == kListNone) list = list_type;
      count(&ListStats::sprites);
      count(&ListStats::params);
      state = kPolygon64;
      break;
    default:
      break;
  }
}

// ---------------------------------------------------------------------------
// Core

Core::Core(sched::Scheduler& scheduler, holly::Intc& intc, Spg& spg, mem::DcMemory& memory)
    : scheduler(scheduler), intc(intc), spg(spg), memory(memory) {
  render_event = scheduler.add("pvr-render", [this](uint64_t, uint64_t) { on_render_done(); });
  // Ta::feed reports only list types below 5, which keeps the index into kListIrqs in range. Both
  // callbacks capture this, so the Core must not move while they are registered.
  ta.on_list_done = [this](uint32_t list_type) { this->intc.raise(kListIrqs[list_type]); };
  reset();
}

void Core::reset() {
  std::memset(regs, 0, sizeof regs);
  regs[kId] = 0x17FD11DBu;
  regs[kRevision] = 0x11;
  regs[kSoftReset] = 7;
  regs[kFpuParamCfg] = 0x7DF77;
  regs[kHalfOffset] = 7;
  regs[kIspFeedCfg] = 0x402000;
  regs[kSdramRefresh] = 0x20;
  regs[kSdramArbCfg] = 0x1F;
  regs[kSdramCfg] = 0x15F28997u;
  regs[kVoControl] = 0x108;
  regs[kVoStartX] = 0x9D;
  regs[kVoStartY] = 0x150015;
  regs[kScalerCtl] = 0x400;
  regs[kFbBurstCtrl] = 0x90639;
  regs[kPtAlphaRef] = 0xFF;
  ta.reset();
  stored_lists.clear();
  list_key = 0xFFFFFFFFu;
  first_data_seen = false;
  yuv_fill = 0;
  yuv_mb = 0;
}

void Core::on_render_done() {
  renders_done += 1;
  // ISTNRM bits 2, 1, 0: render end of the TSP, the ISP and the video side.
  for (holly::Irq irq : {2u, 1u, 0u}) intc.raise(irq);
}

// Registers are returned as whole words whatever the size, and addresses outside the block read as
// 0. Timing registers live in spg, not in regs.
uint32_t Core::read(uint32_t address, uint32_t size) {
  if (address < kRegBase || address >= kRegEnd) return 0;
  if (is_spg(address)) return spg.read(address, 4);
  return regs[(address - kRegBase) >> 2];
}

void Core::take_block(const uint32_t* words) {
  if (!first_data_seen) {
    first_data_seen = true;
    if (first_data_hook) first_data_hook();
  }
  ta.feed(words);
  regs[kTaItpCurrent] += 32;
}

// The low address bits pick the word's place, and writing the eighth word submits the block. Words
// are therefore expected in ascending order; a block whose last word is not written is never fed.
void Core::fifo_word(uint32_t address, uint32_t value) {
  fifo[(address >> 2) & 7] = value;
  if ((address & 0x1C) == 0x1C) take_block(fifo);
}

void Core::write_burst(uint32_t address, const uint32_t* words) {
  if (address >= kTaFifo && address < kTaYuv) [[likely]] {
    // Only the very first block needs take_block, for its hook; later bursts feed the parser
    // directly and avoid copying through fifo.
    if (!first_data_seen) [[unlikely]] {
      take_block(words);
      return;
    }
    ta.feed(words);
    regs[kTaItpCurrent] += 32;
    return;
  }
  for (uint32_t i = 0; i < 8; ++i) write(address + 4 * i, words[i], 4);
}

void Core::write(uint32_t address, uint32_t value, uint32_t size) {
  if (address >= kTaFifo && address < kTaYuv) {
    fifo_word(address, value);
  } else if (address >= kTaYuv && address < kTaTexture) {
    yuv_word(value);
  } else if (address >= kTaTexture && address < kTaEnd) {
    texture_words += 1;
    memory.write32(0x04000000u | (address & 0xFFFFFCu), value);
  } else if (address >= kRegBase && address < kRegEnd) {
    register_write(address, value, size);
  }
}

void Core::register_write(uint32_t address, uint32_t value, uint32_t size) {
  static const std::vector<uint32_t> watch = parse_watch(std::getenv("VELT_PVR_WATCH"));
  static uint64_t watch_count = 0;
  const uint32_t offset = address - kRegBase;
  if (!watch.empty()) {
    for (uint32_t w : watch) {
      if (w != offset) continue;
      watch_count += 1;
      if (watch_count <= kWatchPrintLimit)
        std::fprintf(stderr, "pvr watch: +%03X <- %08X (size %u, renders %llu)\n", offset, value, size,
                     static_cast<unsigned long long>(renders));
      break;
    }
  }
  if (is_spg(address)) {
    spg.write(address, value, size);
    return;
  }

  const uint32_t index = offset >> 2;
  uint32_t& reg = regs[index];
  // Narrow writes merge into their lane of the stored word.
  if (size != 4) {
    const uint32_t shift = 8 * (address & 3);
    // Shifting in 64 bits and then narrowing drops whatever crosses the word's top. A byte 0xAB
    // written at lane 2 has shift 16 and mask 0x00FF0000, so only those bits of the stored value
    // change.
    const uint32_t mask = static_cast<uint32_t>(uint64_t{size == 1 ? 0xFFu : 0xFFFFu} << shift);
    value = (reg & ~mask) | (static_cast<uint32_t>(uint64_t{value} << shift) & mask);
  }
  switch (index) {
    case kId:
    case kRevision:
    case kTaYuvTexCnt:
      break;
    case kSoftReset:
      reg = value;
      if (value & 1) ta.list_continue();
      break;
    case kStartRender:
      start_render();
      break;
    case kFbRCtrl:
      // Tells spg only when bit 23 actually changes, so the comparison must come before reg is
      // overwritten.
      if ((value ^ reg) & (1u << 23)) spg.set_vclk_div((value >> 23) & 1);
      reg = value;
      break;
    case kFbRSof1:
      reg = value & 0xFFFFFCu;
      frame_swaps += 1;
      break;
    case kFbRSof2:
      reg = value & 0xFFFFFCu;
      break;
    case kFbWSof1:
    case kFbWSof2:
      reg = value & 0x1FFFFFCu;
      break;
    case kTaListInit:
      if (value & 0x80000000u) list_init();
      break;
    case kTaYuvTexBase:
    case kTaYuvTexCtrl:
      reg = value;
      reset_yuv();
      break;
    case kTaListCont:
      ta.list_continue();
      break;
    default:
      reg = value;
      break;
  }
}

// Lists are keyed by the 1 MB region of their base address, so games that alternate between
// buffers can render one list while building another. Re-initialising the same region stores the
// old list and at once discards it, reusing its allocation.
void Core::list_init() {
  list_inits += 1;
  if (list_key != 0xFFFFFFFFu && !ta.words.empty()) stored_lists[list_key] = std::move(ta.words);
  ta.words.clear();
  ta.reset();
  list_key = regs[kTaIspBase] & 0xF00000u;
  if (auto it = stored_lists.find(list_key); it != stored_lists.end()) {
    // Reuse the discarded list's storage for the list now being built.
    if (ta.words.capacity() == 0) {
      ta.words = std::move(it->second);
      ta.words.clear();
    }
    stored_lists.erase(it);
  }
  regs[kTaItpCurrent] = regs[kTaIspBase];
  regs[kTaNextOpb] = regs[kTaNextOpbInit];
}

void Core::start_render() {
  renders += 1;
  const uint32_t key = regs[kParamBase] & 0xF00000u;
  const std::vector<uint32_t>* list = &ta.words;
  // If no stored list matches the requested region, the list being built is rendered instead.
  if (key != list_key) {
    if (auto it = stored_lists.find(key); it != stored_lists.end()) list = &it->second;
  }
  if (render_hook) render_hook(*list);
  // Completion is delayed in proportion to the list's length, and on_render_done raises the
  // interrupts when the event fires.
  scheduler.request(render_event, render_delay + cycles_per_word * list->size());
}

void Core::reset_yuv() {
  yuv_fill = 0;
  yuv_mb = 0;
  regs[kTaYuvTexCnt] = 0;
}

void Core::yuv_word(uint32_t value) {
  yuv_words += 1;
  // Bytes are taken lowest first. Each call adds four, so the block's size must be a multiple of
  // 4.
  for (int i = 0; i < 4; ++i) yuv_block[yuv_fill++] = static_cast<uint8_t>(value >> (8 * i));
  if (yuv_fill >= sizeof yuv_block) {
    yuv_fill = 0;
    yuv_macroblock();
  }
}

// Converts one block of 8x8 U, 8x8 V and four 8x8 Y tiles into 16x16 pixels, two pixels per word
// in the order U, Y, V, Y. Each chroma sample serves a 2x2 pixel square.
void Core::yuv_macroblock() {
  const uint32_t ctrl = regs[kTaYuvTexCtrl];
  const uint32_t w = (ctrl & 0x3F) + 1;
  const uint32_t h = ((ctrl >> 8) & 0x3F) + 1;
  const uint32_t mx = yuv_mb % w;
  const uint32_t my = (yuv_mb / w) % h;
  const uint32_t pitch = w * 32;
  // A macroblock row is 16 lines of w * 32 bytes, hence w * 512. With w = 20, macroblock 21 has mx
  // = 1 and my = 1 and starts 32 + 10240 = 10272 bytes past the base.
  const uint32_t origin = (regs[kTaYuvTexBase] & 0xFFFFF8u) + mx * 32 + my * w * 512;
  const uint8_t* u_plane = yuv_block;
  const uint8_t* v_plane = yuv_block + 64;
  const uint8_t* y_blocks = yuv_block + 128;
  for (uint32_t y = 0; y < 16; ++y) {
    for (uint32_t x = 0; x < 16; x += 2) {
      const uint32_t uv = (x >> 1) + 8 * (y >> 1);
      auto luma = [&](uint32_t px) {
        const uint32_t block = (px > 7 ? 1 : 0) + 2 * (y > 7 ? 1 : 0);
        return y_blocks[64 * block + (px & 7) + 8 * (y & 7)];
      };
      const uint32_t word = uint32_t{u_plane[uv]} | uint32_t{luma(x)} << 8 | uint32_t{v_plane[uv]} << 16 |
                            uint32_t{luma(x + 1)} << 24;
      const uint32_t address = origin + y * pitch + 4 * (x >> 1);
      memory.write32(0x04000000u | (address & 0xFFFFFCu), word);
      texture_words += 1;
    }
  }
  yuv_mb += 1;
  // Wraps after a full picture, so the next one overwrites the same area without a new register
  // write.
  if (yuv_mb >= w * h) yuv_mb = 0;
  regs[kTaYuvTexCnt] = yuv_mb;
}

}  // namespace velt::pvr
