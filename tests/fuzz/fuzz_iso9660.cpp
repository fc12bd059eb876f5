// The ISO9660 reader on an arbitrary data track: the input is the user data
// of the high-density track's sectors from LBA 45000 (IP.BIN first), read as
// zeros past its end. The tree is listed, the boot file read, and every file
// of the listing read by name.
#include <cstdint>
#include <string>
#include <vector>

#include "runtime/gdrom/iso9660.h"
#include "support/disc_builder.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace velt;
  const uint32_t sectors = static_cast<uint32_t>((size + gdrom::kUserBytes - 1) / gdrom::kUserBytes);
  test::MemoryDisc disc;
  disc.add_track(1, 0, 600, 2352, true);
  disc.add_track(3, gdrom::kHighDensityLba, sectors + 64, 2048, true);
  disc.finish();
  disc.set_user_run(gdrom::kHighDensityLba, std::vector<uint8_t>(data, data + size));

  std::vector<gdrom::IsoEntry> entries;
  (void)gdrom::list_iso9660(disc, entries);
  std::vector<uint8_t> file;
  std::string found;
  (void)gdrom::read_root_file(disc, "", file, &found);
  int reads = 0;
  for (const gdrom::IsoEntry& e : entries) {
    if (e.is_dir || ++reads > 16) continue;
    (void)gdrom::read_root_file(disc, e.path, file, &found);
  }
  return 0;
}
