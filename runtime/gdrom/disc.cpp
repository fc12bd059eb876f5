/*
 * Shared disc services built on the track table and the variant's read_raw. A reader fills the
 * table and calls finish_tracks, which sorts it and sets disc_type; toc relies on both, since it
 * picks tracks by position. User-data reads look up the track first to learn where the data lies
 * in the stored sector.
 */
#include "runtime/gdrom/disc.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include "runtime/core/helpers.h"

namespace velt::gdrom {

namespace {

constexpr std::uint32_t kControlData = 0x41000000;
constexpr std::uint32_t kControlAudio = 0x01000000;
constexpr std::uint32_t kTocTrackEntries = 99;

std::uint32_t control_of(const Track& t) { return t.data ? kControlData : kControlAudio; }

// The mask leaves the top byte free for the control bits: a data track at LBA 45000 becomes
// 0x4100B05E.
std::uint32_t fad_of(std::uint32_t lba) { return (lba + kFadOffset) & 0xFFFFFF; }

}  // namespace

Disc::~Disc() = default;

const Track* Disc::track_for(std::uint32_t lba) const {
  for (const Track& t : tracks) {
    if (lba >= t.start && lba - t.start < t.count) return &t;
  }
  return nullptr;
}

// The second pass lets discs without high-density data fall back to their first data track.
const Track* Disc::hd_track() const {
  for (const Track& t : tracks) {
    if (t.data && t.start >= kHighDensityLba) return &t;
  }
  for (const Track& t : tracks) {
    if (t.data) return &t;
  }
  return nullptr;
}

std::uint32_t Disc::leadout_lba() const {
  if (tracks.empty()) return 0;
  return tracks.back().start + tracks.back().count;
}

void Disc::finish_tracks() {
  std::sort(tracks.begin(), tracks.end(),
            [](const Track& a, const Track& b) { return a.number < b.number; });
  disc_type = 0x20;
  for (const Track& t : tracks) {
    if (t.start >= kHighDensityLba) disc_type = 0x80;
  }
}

bool Disc::read_user(std::uint32_t lba, std::uint8_t* out) {
  if (env_set("VELT_GDROM_TRACE")) std::fprintf(stderr, "gd: lba %u\n", lba);
  const Track* t = track_for(lba);
  if (!t) return false;
  std::size_t at;
  // Skips what precedes the user data: nothing in 2048-byte sectors, the 8-byte subheader in 2336,
  // 12 sync and 4 header bytes in raw Mode 1 sectors.
  switch (t->sector_size) {
    case 2048: at = 0; break;
    case 2336: at = 8; break;
    case 2352: at = 16; break;
    default: return false;
  }
  std::uint8_t raw[kRawSectorBytes];
  if (!read_raw(lba, raw)) return false;
  std::memcpy(out, raw + at, kUserBytes);
  return true;
}

void Disc::toc(std::uint32_t area, std::uint32_t* out) const {
  std::fill(out, out + kTocWords, 0xFFFFFFFFu);
  const std::uint32_t n = static_cast<std::uint32_t>(tracks.size());
  if (n == 0) return;

  std::uint32_t first, last, leadout_pos;  // 1-based positions
  if (area == 1) {
    // The high-density area begins at the third track; without one, the table stays all
    // 0xFFFFFFFF.
    if (disc_type != 0x80 || n < 3) return;
    first = 3;
    last = n;
    leadout_pos = n;
  } else if (disc_type == 0x80) {
    if (n < 2) return;
    first = 1;
    last = 2;
    leadout_pos = area == 0 ? 2 : n;
  } else {
    first = 1;
    last = n;
    leadout_pos = n;
  }

  // The table has room for 99 entries; further tracks are left out of it.
  for (std::uint32_t p = first; p <= last && p <= kTocTrackEntries; ++p) {
    const Track& t = tracks[p - 1];
    out[p - 1] = fad_of(t.start) | control_of(t);
  }
  // First and last entries carry the track's position in bits 16 to 23, so a data track in third
  // place gives 0x41030000.
  out[99] = control_of(tracks[first - 1]) | (first << 16);
  out[100] = control_of(tracks[last - 1]) | ((last << 16) & 0xFFFFFF);
  const Track& lo = tracks[leadout_pos - 1];
  out[101] = kControlData | fad_of(lo.start + lo.count);
}

}  // namespace velt::gdrom
