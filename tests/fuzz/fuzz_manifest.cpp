// The installed-data reader on arbitrary folders: the input's first part is
// manifest.txt, the further parts are the folder's other files (meta.bin,
// audio.bin, files/...). The disc it opens is read over every range and the
// first sectors and the last of every track.
#include <algorithm>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "runtime/gdrom/iso9660.h"
#include "runtime/gdrom/sparse_disc.h"
#include "tests/fuzz/fuzz_files.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace velt;
  const std::vector<fuzz::Part> parts = fuzz::split_parts(data, size, true);
  const fuzz::fs::path& dir = fuzz::scratch_dir();
  fuzz::write_parts(dir, parts);
  if (!fuzz::write_bytes(dir / "manifest.txt", parts[0].bytes)) return 0;
  std::string error;
  std::unique_ptr<gdrom::Disc> disc = gdrom::open_sparse(dir, error);
  if (!disc) return 0;
  auto& sparse = static_cast<gdrom::SparseDisc&>(*disc);
  uint8_t sector[gdrom::kRawSectorBytes];
  int reads = 0;
  for (const gdrom::SparseDisc::Range& r : std::vector<gdrom::SparseDisc::Range>(sparse.ranges)) {
    if (++reads > 256) break;
    (void)disc->read_raw(r.lba, sector);
    if (r.count) (void)disc->read_raw(r.lba + r.count - 1, sector);
  }
  for (const gdrom::Track& t : std::vector<gdrom::Track>(disc->tracks)) {
    for (uint32_t i = 0; i < std::min<uint32_t>(t.count, 16); ++i) (void)disc->read_raw(t.start + i, sector);
    if (t.count) (void)disc->read_raw(t.start + t.count - 1, sector);
  }
  uint32_t toc[gdrom::kTocWords];
  disc->toc(1, toc);
  std::vector<uint8_t> boot;
  (void)gdrom::read_root_file(*disc, "", boot, nullptr);
  return 0;
}
