// The tile accelerator's input on arbitrary guest words: the TA's follower
// of the stream and the display-list parser, whose frame must keep every
// polygon inside its vertex array, and the tile walk over each polygon.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "runtime/pvr/core.h"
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

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::vector<uint32_t> words(size / 4);
  if (!words.empty()) std::memcpy(words.data(), data, words.size() * 4);

  velt::pvr::Ta ta;
  ta.on_list_done = [](uint32_t list) {
    if (list >= 5) std::abort();
  };
  for (size_t i = 0; i + 8 <= words.size(); i += 8) ta.feed(words.data() + i);
  if (ta.state > 7) std::abort();

  velt::render::DisplayList list;
  list.feed_stream(words.data(), words.size());
  check(list.frame);
  list.close_list();
  check(list.frame);
  return 0;
}
