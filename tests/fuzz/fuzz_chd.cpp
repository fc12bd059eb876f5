// The CHD reader on arbitrary files: open, read the hunks the header claims
// (all of them up to a bound of decoded bytes that keeps one input short,
// then the last), then open the file as a disc and read the first sectors
// and the last of every track it lays out.
#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include "runtime/gdrom/chd.h"
#include "runtime/gdrom/disc.h"
#include "tests/fuzz/fuzz_files.h"

namespace {
constexpr uint64_t kDecodeBudget = uint64_t{1} << 20;  // bytes of hunks decoded an input
constexpr uint32_t kSectorsPerTrack = 64;
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace velt;
  const auto path = fuzz::scratch_dir() / "disc.chd";
  if (!fuzz::write_bytes(path, {reinterpret_cast<const char*>(data), size})) return 0;

  std::string error;
  gdrom::ChdFile chd;
  if (chd.open(path, error)) {
    const gdrom::ChdHeader& h = chd.header();
    std::vector<uint8_t> hunk(h.hunk_bytes);
    uint64_t decoded = 0;
    for (uint32_t i = 0; i < h.hunk_count && decoded < kDecodeBudget; ++i, decoded += h.hunk_bytes)
      (void)chd.read_hunk(i, hunk.data(), error);
    if (h.hunk_count) (void)chd.read_hunk(h.hunk_count - 1, hunk.data(), error);
    uint8_t meta[256];
    uint32_t length = 0;
    uint8_t flags = 0;
    for (uint32_t i = 0; i < 4; ++i) (void)chd.metadata(gdrom::chd_tag("CHT2"), i, meta, sizeof meta, &length, &flags);
  }
  chd.close();

  std::unique_ptr<gdrom::Disc> disc = gdrom::open_chd(path, error);
  if (!disc) return 0;
  uint8_t sector[gdrom::kRawSectorBytes];
  uint64_t decoded = 0;
  for (const gdrom::Track& t : std::vector<gdrom::Track>(disc->tracks)) {
    const uint32_t n = std::min(t.count, kSectorsPerTrack);
    for (uint32_t i = 0; i < n && decoded < kDecodeBudget; ++i, decoded += gdrom::kRawSectorBytes)
      (void)disc->read_raw(t.start + i, sector);
    if (t.count) (void)disc->read_raw(t.start + t.count - 1, sector);
  }
  if (const gdrom::Track* hd = disc->hd_track()) (void)disc->read_user(hd->start, sector);
  uint32_t toc[gdrom::kTocWords];
  disc->toc(0, toc);
  disc->toc(1, toc);
  return 0;
}
