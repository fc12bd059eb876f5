/*
 * Finds the ISO9660 volume on the disc's hd_track, works out how its extent numbers map to disc
 * sectors, and walks the directories recursively into a flat list. Reading a file builds that list
 * anew, picks the first match by full path and copies its sectors. Lengths and positions come from
 * the disc, so extents are checked against their track before use, and the walk has limits on
 * depth, entries and sectors.
 */
#include "runtime/gdrom/iso9660.h"

#include <algorithm>
#include <cctype>
#include <cstring>
#include "runtime/core/helpers.h"

namespace velt::gdrom {

namespace {

std::string upper(std::string s) {
  for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return s;
}

// True when sectors [lba, lba + sectors) all lie in the one track holding lba.
bool extent_on_disc(const Disc& disc, std::int64_t lba, std::uint64_t sectors) {
  if (lba < 0 || lba > 0xFFFFFFFFll) return false;
  const Track* t = disc.track_for(static_cast<std::uint32_t>(lba));
  if (!t) return false;
  // For a track at 1000 with 500 sectors, lba 1400 with 100 sectors gives 400 + 100 <= 500 and
  // fits; 101 sectors do not.
  return static_cast<std::uint64_t>(lba) - t->start + sectors <= t->count;
}

// State shared by the whole recursion, so the limits on entries and directory sectors hold for the
// tree, not for each directory. base is added to an extent number to get a disc sector.
struct Walk {
  Disc& disc;
  std::vector<IsoEntry>& out;
  std::int64_t base;
  std::size_t dir_sectors = 0;

  bool dir(std::uint32_t extent, std::uint32_t length, const std::string& prefix,
           std::uint32_t depth) {
    // Also ends a directory chain that leads back to itself.
    if (depth > kMaxIsoDepth) return false;
    if (length == 0) return true;
    const std::uint64_t sectors = (static_cast<std::uint64_t>(length) + kUserBytes - 1) / kUserBytes;
    const std::int64_t first = static_cast<std::int64_t>(extent) + base;
    if (!extent_on_disc(disc, first, sectors)) return false;
    // Local to each call, so a child directory does not overwrite the sector its parent is still
    // reading.
    std::uint8_t sector[kUserBytes];
    for (std::uint64_t s = 0; s < sectors; ++s) {
      if (++dir_sectors > kMaxIsoDirSectors) return false;
      const std::uint32_t lba = static_cast<std::uint32_t>(first + static_cast<std::int64_t>(s));
      if (!disc.read_user(lba, sector)) return false;
      std::uint32_t record_len = 0;
      // The bound keeps the first identifier byte, at pos + 33, inside the sector.
      for (std::uint32_t pos = 0; pos + 33 <= 2047; pos += record_len) {
        const std::uint8_t* rec = sector + pos;
        record_len = rec[0];
        // A zero length marks the unused end of the sector; records go on in the next one.
        if (record_len == 0) break;
        const std::uint32_t id_len = rec[32];
        const std::uint8_t* id = rec + 33;
        // These identifiers stand for the directory itself and its parent; following them would
        // loop.
        if (id_len == 1 && (id[0] == 0x00 || id[0] == 0x01)) continue;
        // An identifier running past the sector is cut at its end.
        const std::uint32_t avail = kUserBytes - (pos + 33);
        const std::uint32_t n = id_len < avail ? id_len : avail;
        std::string name(reinterpret_cast<const char*>(id), n);
        // Cuts the version: "A.BIN;1" becomes "A.BIN".
        const std::size_t semi = name.find(';');
        if (semi != std::string::npos) name.resize(semi);

        if (out.size() >= kMaxIsoEntries) return false;
        IsoEntry e;
        e.path = prefix.empty() ? name : prefix + "/" + name;
        const std::uint32_t rec_extent = load_le32(rec + 2);
        // Unsigned addition wraps, so a negative base subtracts: extent 20000 with base -150 gives
        // 19850.
        e.lba = static_cast<std::uint32_t>(rec_extent + static_cast<std::uint32_t>(base));
        e.size = load_le32(rec + 10);
        e.is_dir = (rec[25] & 0x02) != 0;
        e.record_lba = lba;
        e.record_offset = pos;
        out.push_back(e);
        if (e.is_dir) {
          // A copy, because the recursion grows out and may move its elements.
          const std::string child = out.back().path;
          // Passes the extent as recorded, since dir adds base itself.
          if (!dir(rec_extent, e.size, child, depth + 1)) return false;
        }
      }
    }
    return true;
  }
};

}  // namespace

bool list_iso9660(Disc& disc, std::vector<IsoEntry>& out) {
  out.clear();
  const Track* track = disc.hd_track();
  if (!track) return false;
  const std::uint32_t s = track->start;

  std::uint8_t sector[kUserBytes];
  if (!disc.read_user(s + 16, sector)) return false;
  if (std::memcmp(sector + 1, "CD001", 5) != 0) return false;
  // The root's directory record starts at byte 156 of the descriptor; its extent is at +2 and its
  // length at +10.
  const std::uint32_t root_extent = load_le32(sector + 158);
  const std::uint32_t root_length = load_le32(sector + 166);

  // Extent numbers may count from the disc's start or the track's, each with or without the
  // 150-sector lead.
  const std::int64_t candidates[4] = {0, -150, static_cast<std::int64_t>(s),
                                      static_cast<std::int64_t>(s) - 150};
  bool found = false;
  std::int64_t base = 0;
  for (std::int64_t b : candidates) {
    const std::int64_t at = static_cast<std::int64_t>(root_extent) + b;
    if (at < 0 || at > 0xFFFFFFFFll) continue;
    if (!disc.read_user(static_cast<std::uint32_t>(at), sector)) continue;
    // The right base leads to a first record that describes the root itself: same extent, one-byte
    // identifier 0.
    if (load_le32(sector + 2) != root_extent || sector[32] != 1 || sector[33] != 0x00) continue;
    base = b;
    found = true;
    break;
  }
  if (!found) return false;

  Walk walk{disc, out, base};
  return walk.dir(root_extent, root_length, std::string(), 0);
}

bool read_root_file(Disc& disc, std::string name, std::vector<std::uint8_t>& out,
                    std::string* found_name) {
  const Track* track = disc.hd_track();
  if (!track) return false;
  if (name.empty()) {
    std::uint8_t ip[kUserBytes];
    if (!disc.read_user(track->start, ip)) return false;
    // The name field has 16 bytes; the blanks or zeros that pad it are dropped.
    std::size_t len = 16;
    while (len > 0 && (ip[96 + len - 1] == 0x20 || ip[96 + len - 1] == 0x00)) --len;
    name.assign(reinterpret_cast<const char*>(ip + 96), len);
  }
  name = upper(std::move(name));

  std::vector<IsoEntry> entries;
  if (!list_iso9660(disc, entries) || entries.empty()) return false;
  const IsoEntry* hit = nullptr;
  for (const IsoEntry& e : entries) {
    if (!e.is_dir && e.path.size() == name.size() && upper(e.path) == name) {
      hit = &e;
      break;
    }
  }
  if (!hit) return false;

  const std::uint64_t sectors = (static_cast<std::uint64_t>(hit->size) + kUserBytes - 1) / kUserBytes;
  // Check the extent before sizing the buffer by a length read from the disc.
  if (sectors > 0 && !extent_on_disc(disc, hit->lba, sectors)) return false;
  out.assign(hit->size, 0);
  std::uint8_t sector[kUserBytes];
  // 64-bit, as a 32-bit counter would wrap for sizes near 4 GiB.
  for (std::uint64_t f = 0; f < hit->size; f += kUserBytes) {
    if (!disc.read_user(hit->lba + static_cast<std::uint32_t>(f / kUserBytes), sector)) return false;
    const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(hit->size - f, kUserBytes));
    std::memcpy(out.data() + f, sector, n);
  }
  if (found_name) *found_name = name;
  return true;
}

}  // namespace velt::gdrom
