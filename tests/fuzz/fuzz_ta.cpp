// The tile accelerator's input on arbitrary guest words, two ways.
//
// First the input's words as one stream: the TA's follower of it and the
// display-list parser, whose frame must keep every polygon inside its vertex
// array, with the tile walk over each polygon.
//
// Then the same bytes as ten-word records of a guest driving the PowerVR
// core: word 0 picks what (0: a 32-byte burst to the TA FIFO, 1: a register
// write, 2: a burst to the YUV converter, 3: a burst through the texture
// window; bits 16-31 the guest cycles to let pass after it), word 1 the
// address within the window, words 2-9 the data. Every
// render the core starts is parsed, with the background plane from its
// registers and video memory.
//
// The machine is made once (making it zeroes 40 MB) and brought back to the
// same state for every input: clock at 0, core reset, video memory cleared.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "runtime/core/dc_memory.h"
#include "runtime/core/helpers.h"
#include "runtime/core/system.h"
#include "runtime/pvr/core.h"
#include "runtime/render/background.h"
#include "runtime/render/display_list.h"

namespace {

void check(const velt::render::Frame& f) {
  for (uint32_t l = 0; l < velt::render::kListTypes; ++l) {
    for (const velt::render::Polygon& p : f.lists[l]) {
      if (uint64_t{p.first} + p.count > f.vertices.size() || p.count < 3) {
        std::fprintf(stderr, "ta: polygon %u+%u outside %zu vertices\n", p.first, p.count, f.vertices.size());
        std::abort();
      }
      (void)velt::render::polygon_tiles(f, p);
    }
  }
}

struct Machine {
  velt::System sys;
  velt::pvr::Core core{sys.scheduler, sys.holly_intc, sys.spg, sys.memory};
  Machine() {
    sys.memory.map_mmio(velt::pvr::Core::kRegBase, velt::pvr::Core::kRegEnd, &core);
    sys.memory.map_mmio(velt::pvr::Core::kTaFifo, velt::pvr::Core::kTaEnd, &core);
    core.render_hook = [this](const std::vector<uint32_t>& words) {
      velt::render::DisplayList list;
      list.feed_stream(words.data(), words.size());
      list.close_list();
      check(list.frame);
      (void)velt::render::add_background(list.frame, core.regs, sys.memory.vram.get(),
                                         velt::mem::DcMemory::kVramSize);
    };
  }
};

constexpr size_t kMaxRecords = 512;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace velt;
  std::vector<uint32_t> words(size / 4);
  for (size_t i = 0; i < words.size(); ++i) words[i] = load_le32(data + 4 * i);

  pvr::Ta ta;
  ta.on_list_done = [](uint32_t list) {
    if (list >= 5) std::abort();
  };
  for (size_t i = 0; i + 8 <= words.size(); i += 8) ta.feed(words.data() + i);
  if (ta.state > 7) std::abort();
  render::DisplayList list;
  list.feed_stream(words.data(), words.size());
  check(list.frame);
  list.close_list();
  check(list.frame);

  static Machine m;
  m.sys.scheduler.now = 0;
  for (size_t i = 0; i < m.sys.scheduler.deadlines.size(); ++i) m.sys.scheduler.deadlines.disarm(i);
  m.sys.reset();
  m.core.reset();
  std::memset(m.sys.memory.vram.get(), 0, mem::DcMemory::kVramSize);
  for (size_t r = 0; r < kMaxRecords && (r + 1) * 10 <= words.size(); ++r) {
    const uint32_t* w = words.data() + 10 * r;
    switch (w[0] & 3) {
      case 0: m.core.write_burst(pvr::Core::kTaFifo + (w[1] & 0x7FFFE0u), w + 2); break;
      case 1: m.core.write(pvr::Core::kRegBase + (w[1] & 0x1FFCu), w[2], 4); break;
      case 2: m.core.write_burst(pvr::Core::kTaYuv + (w[1] & 0x7FFFE0u), w + 2); break;
      case 3: m.core.write_burst(pvr::Core::kTaTexture + (w[1] & 0xFFFFE0u), w + 2); break;
    }
    m.sys.scheduler.advance_to(m.sys.scheduler.now + (w[0] >> 16));
  }
  m.sys.scheduler.advance_to(m.sys.scheduler.now + 1000000);  // renders finish
  return 0;
}
