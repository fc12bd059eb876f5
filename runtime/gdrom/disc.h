// The game disc as the rest of the system sees it: a table of tracks and one
// virtual read of a stored sector, with the services every disc variant shares
// (track lookup, user-data reads, the GD-ROM table of contents).
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

namespace velt::gdrom {

// Bytes of a whole raw CD sector; callers of read_raw provide this much room.
inline constexpr std::size_t kRawSectorBytes = 2352;
// Bytes of user data in a data sector.
inline constexpr std::size_t kUserBytes = 2048;
// Bytes of a CD frame as CHD stores it: a raw sector plus 96 subcode bytes.
inline constexpr std::size_t kFrameBytes = 2448;
// First LBA of a GD-ROM's high-density area.
inline constexpr std::uint32_t kHighDensityLba = 45000;
// Frame addresses are LBA + this.
inline constexpr std::uint32_t kFadOffset = 150;
// Words in the table of contents of one area.
inline constexpr std::size_t kTocWords = 102;

// One track of a disc.
struct Track {
  std::uint32_t number = 0;       // track number as the image gives it
  std::uint32_t start = 0;        // LBA of the first sector
  std::uint32_t count = 0;        // sectors in the track
  std::uint32_t sector_size = 0;  // stored bytes a sector: 2048, 2336 or 2352
  bool data = false;              // data track (true) or audio track (false)
};

// A disc image. Variants implement read_raw; the rest is shared.
class Disc {
 public:
  virtual ~Disc();

  // Writes the stored sector (sector_size bytes of the first track holding
  // lba) to out, which has room for kRawSectorBytes. False when no track
  // holds lba or the sector cannot be read.
  virtual bool read_raw(std::uint32_t lba, std::uint8_t* out) = 0;

  // First track in table order with start <= lba < start + count, or null.
  const Track* track_for(std::uint32_t lba) const;
  // First data track at LBA 45000 or later, else the first data track, else null.
  const Track* hd_track() const;
  // start + count of the table's last track; 0 for an empty table.
  std::uint32_t leadout_lba() const;
  // Sorts the table by track number and sets disc_type; readers call it
  // once the table is complete.
  void finish_tracks();
  // Writes the 2048 user-data bytes of sector lba to out.
  bool read_user(std::uint32_t lba, std::uint8_t* out);
  // Fills kTocWords words at out with the table of contents of an area
  // (0: single-density, 1: high-density).
  void toc(std::uint32_t area, std::uint32_t* out) const;

  std::vector<Track> tracks;
  std::uint32_t disc_type = 0x10;  // 0x80 GD-ROM, 0x20 other, once finished
  std::string image_path;          // the image file's path (UTF-8); empty for installed data
};

// Opens a disc image by its extension (.gdi, .cue or .chd, any case). On
// failure returns null and puts a one-line reason into error; error is left
// untouched on success.
std::unique_ptr<Disc> open_disc(const std::filesystem::path& path, std::string& error);

// Opens a CHD image (the ".chd" branch of open_disc). Same error contract.
std::unique_ptr<Disc> open_chd(const std::string& path, std::string& err);

}  // namespace velt::gdrom
