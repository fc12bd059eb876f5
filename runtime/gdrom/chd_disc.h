// CHD disc images: the track table of a CD or GD-ROM CHD, laid out from its
// track metadata, and the disc variant that reads sectors from the CHD's
// frames (open_chd in disc.h makes it).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace velt::gdrom {

// One track of a CHD: the disc track and the index, in the CHD's sequence of
// 2448-byte frames, of the frame that holds the track's first sector.
struct ChdTrack {
  uint32_t number = 0;
  uint32_t start = 0;
  uint32_t count = 0;
  uint32_t sector_size = 0;
  bool data = false;
  uint32_t frame_offset = 0;
};

// Lays out the tracks of a CHD from the texts of its track metadata entries
// (CHTR, CHT2, CHGT and CHGD, such as "TRACK:1 TYPE:MODE1_RAW ... FRAMES:300
// ..."; a text ends at its first NUL). Entries without a track number are
// skipped; the rest come out sorted by track number. False with a one-line
// reason when no entry names a track or a number cannot be read.
bool chd_layout_tracks(const std::vector<std::string>& texts, std::vector<ChdTrack>& tracks, std::string& error);

}  // namespace velt::gdrom
