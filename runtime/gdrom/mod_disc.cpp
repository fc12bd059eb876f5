/*
 * Lays loose files over a disc so that a reader sees them as part of it. wrap() lists the inner
 * disc's files, walks the mod folders and turns each accepted match into entries of two maps keyed
 * by sector number: patched holds ready user data, sources points at a piece of a host file.
 * read_raw() asks patched first, then sources, then the inner disc, and puts overlay data into the
 * track's sector layout through make_raw(). The maps and tracks are complete only when wrap()
 * returns, so reads belong after it.
 */
#include "runtime/gdrom/mod_disc.h"

#include <sys/types.h>

#include <algorithm>
#include <cctype>
#include <cstring>
#include <limits>
#include <system_error>

#include "runtime/gdrom/iso9660.h"

namespace velt::gdrom {

namespace {

namespace fs = std::filesystem;

std::string upper(std::string s) {
  for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return s;
}

std::uint32_t le32(const std::uint8_t* p) {
  return static_cast<std::uint32_t>(p[0]) | static_cast<std::uint32_t>(p[1]) << 8 |
         static_cast<std::uint32_t>(p[2]) << 16 | static_cast<std::uint32_t>(p[3]) << 24;
}

// An ISO9660 both-byte-order number: little-endian, then big-endian.
void put_both32(std::uint8_t* p, std::uint32_t v) {
  // Byte i of v goes to p[i] and to its mirror p[7 - i]: 0x2710 is stored as 10 27 00 00 00 00 27
  // 10.
  for (int i = 0; i < 4; ++i) {
    p[i] = static_cast<std::uint8_t>(v >> (8 * i));
    p[7 - i] = static_cast<std::uint8_t>(v >> (8 * i));
  }
}

// The last depth + 1 names of a walked path: its path below the walked
// folder, "/" between the names.
std::string relative_of(const fs::path& walked, int depth) {
  std::vector<std::string> names;
  for (const fs::path& part : walked) names.push_back(part.string());
  // A file directly in the walked folder has depth 0 and keeps one name; "mods/x/DATA/A.BIN" at
  // depth 1 keeps two, giving "DATA/A.BIN".
  const std::size_t keep = std::min(names.size(), static_cast<std::size_t>(depth) + 1);
  std::string rel;
  for (std::size_t i = names.size() - keep; i < names.size(); ++i) {
    if (!rel.empty()) rel += '/';
    rel += names[i];
  }
  return rel;
}

}  // namespace

ModDisc::~ModDisc() {
  for (auto& [path, handle] : open_files) {
    if (handle) std::fclose(handle);
  }
}

std::unique_ptr<Disc> ModDisc::wrap(std::unique_ptr<Disc> inner, const std::vector<fs::path>& dirs,
                                    std::string& log) {
  if (!inner) return nullptr;
  if (dirs.empty()) return inner;
  std::vector<IsoEntry> entries;
  if (!list_iso9660(*inner, entries)) return inner;

  // The values point into entries, which must not change while this map is in use. If two disc
  // paths differ only in case, the later one is kept.
  std::map<std::string, const IsoEntry*> disc_files;
  for (const IsoEntry& e : entries) {
    if (!e.is_dir) disc_files[upper(e.path)] = &e;
  }

  auto overlay = std::make_unique<ModDisc>();
  // Relocated files go past the disc's last track, so they never take the
  // sectors of a track that follows the data track.
  std::uint64_t disc_end = 0;
  for (const Track& t : inner->tracks) disc_end = std::max(disc_end, static_cast<std::uint64_t>(t.start) + t.count);
  std::uint64_t next_free = disc_end;
  std::map<std::string, bool> handled;
  std::size_t applied = 0;

  for (const fs::path& folder : dirs) {
    std::error_code ec;
    if (!fs::is_directory(folder, ec)) continue;
    fs::recursive_directory_iterator it(folder, fs::directory_options::none, ec);
    // A walk error ends this folder only: files already laid over stay, and the next folder is
    // still tried.
    for (; !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
      std::error_code fe;
      if (!it->is_regular_file(fe)) continue;
      const std::string file = it->path().string();
      const std::string rel = relative_of(it->path(), it.depth());
      const std::string key = upper(rel);
      // A key is marked only once its file is accepted, so when one folder's copy is refused
      // below, a later folder's copy of the same path still gets its chance.
      if (handled[key]) continue;
      auto found = disc_files.find(key);
      if (found == disc_files.end()) {
        log += "mods: ignored " + rel + " (not on the disc)\n";
        continue;
      }
      const IsoEntry& e = *found->second;

      const std::uintmax_t size = it->file_size(fe);
      if (fe) {
        log += "mods: ignored " + rel + " (cannot read its size)\n";
        continue;
      }
      if (size > std::numeric_limits<std::uint32_t>::max() - 2047u) {
        log += "mods: ignored " + rel + " (too large)\n";
        continue;
      }
      const std::uint32_t z = static_cast<std::uint32_t>(size);
      // Sizes round up to whole sectors: a 5000-byte disc file owns 3. A mod file of 6144 bytes
      // also needs 3 and can stay in place; one of 6145 needs 4 and is moved.
      const std::uint64_t old_count = (static_cast<std::uint64_t>(e.size) + 2047) / 2048;
      const std::uint64_t new_count = (static_cast<std::uint64_t>(z) + 2047) / 2048;
      // A file whose recorded extent runs past the end of the disc is moved
      // too: its old sectors are not all there to take it.
      const bool relocate = new_count > old_count || e.lba + old_count > disc_end;
      // The bound leaves room for kFadOffset, so that lba + kFadOffset in make_raw() cannot wrap.
      if (relocate && next_free + new_count > std::numeric_limits<std::uint32_t>::max() - kFadOffset) {
        log += "mods: ignored " + rel + " (no room on the disc)\n";
        continue;
      }

      // The directory sector whose record gets the new location and size.
      if (e.record_offset > kUserBytes - 18) {
        log += "mods: ignored " + rel + " (cannot read its directory record)\n";
        continue;
      }
      // Several files can have their records in one directory sector, so an already patched copy
      // is reused; reading it again from inner would lose the earlier edits.
      auto dir_sector = overlay->patched.find(e.record_lba);
      if (dir_sector == overlay->patched.end()) {
        std::vector<std::uint8_t> sector(kUserBytes, 0);
        if (!inner->read_user(e.record_lba, sector.data())) {
          log += "mods: ignored " + rel + " (cannot read its directory record)\n";
          continue;
        }
        dir_sector = overlay->patched.emplace(e.record_lba, std::move(sector)).first;
      }

      handled[key] = true;
      const std::uint32_t lba = relocate ? static_cast<std::uint32_t>(next_free) : e.lba;
      if (relocate) next_free += new_count;
      for (std::uint64_t i = 0; i < new_count; ++i) {
        const std::uint64_t offset = i * 2048;
        overlay->sources[static_cast<std::uint32_t>(lba + i)] =
            Source{file, offset, static_cast<std::uint32_t>(std::min<std::uint64_t>(z - offset, 2048))};
      }
      if (!relocate) {
        // Old sectors past the new end are blanked so that the replaced file's tail does not show
        // through: going from 3 sectors to 1 blanks the second and third.
        for (std::uint64_t i = new_count; i < old_count; ++i) {
          overlay->patched[static_cast<std::uint32_t>(e.lba + i)].clear();  // a sector of zeros
        }
        // A tail sector may have been the directory sector itself.
        dir_sector = overlay->patched.find(e.record_lba);
      }
      if (dir_sector->second.empty()) dir_sector->second.assign(kUserBytes, 0);  // a zeroed sector
      std::uint8_t* record = dir_sector->second.data() + e.record_offset;
      // The recorded extent is shifted by the distance the file moved, not set to lba, which keeps
      // any difference between it and e.lba. The unsigned sum may wrap on the way and still come
      // out right.
      const std::uint32_t extent = lba - e.lba + le32(record + 2);
      put_both32(record + 2, extent);
      put_both32(record + 10, z);

      log += "mods: " + rel + " <- " + file + " (" + std::to_string(z) + " bytes" +
             (lba == e.lba ? ", in place" : ", relocated") + ")\n";
      ++applied;
    }
  }

  if (applied == 0) return inner;

  overlay->tracks = inner->tracks;
  if (next_free > disc_end) {
    // The relocated sectors belong to the disc's last track when that is a
    // data track; after an audio track they get a data track of their own.
    std::size_t last = 0;
    std::uint32_t top_number = 0;
    for (std::size_t i = 0; i < overlay->tracks.size(); ++i) {
      const Track& t = overlay->tracks[i];
      const Track& l = overlay->tracks[last];
      if (static_cast<std::uint64_t>(t.start) + t.count > static_cast<std::uint64_t>(l.start) + l.count) last = i;
      top_number = std::max(top_number, t.number);
    }
    Track& end_track = overlay->tracks[last];
    if (end_track.data) {
      // Growing count brings the relocated sectors inside this track: a start of 45000 and a
      // next_free of 549300 give 504300 sectors.
      end_track.count = static_cast<std::uint32_t>(next_free - end_track.start);
    } else {
      const Track* hd = inner->hd_track();
      overlay->tracks.push_back({top_number + 1, static_cast<std::uint32_t>(disc_end),
                                 static_cast<std::uint32_t>(next_free - disc_end), hd ? hd->sector_size : 2048u,
                                 true});
    }
  }
  overlay->disc_type = inner->disc_type;
  overlay->image_path = inner->image_path;
  overlay->inner = std::move(inner);
  return overlay;
}

// The layout follows the track that holds lba; when there is none, or its sectors are neither 2352
// nor 2336 bytes, the 2048 user bytes are copied bare. out must have room for the layout chosen.
void ModDisc::make_raw(std::uint32_t lba, const std::uint8_t* user, std::uint8_t* out) const {
  const Track* t = track_for(lba);
  const std::uint32_t size = t ? t->sector_size : 0;
  if (size == 2352) {
    // Sync, header and user data; EDC and ECC stay zero (the user data is
    // all that any reader of the overlay looks at).
    std::memset(out, 0, kRawSectorBytes);
    std::memset(out + 1, 0xFF, 10);
    const std::uint32_t fad = lba + kFadOffset;
    // The header time is in BCD at 75 frames a second: fad 45150 is 10 minutes, 2 seconds and 0
    // frames, stored as 0x10 0x02 0x00.
    const auto bcd = [](std::uint32_t v) { return static_cast<std::uint8_t>(((v / 10) << 4) | (v % 10)); };
    out[12] = bcd(fad / (60 * 75));
    out[13] = bcd((fad / 75) % 60);
    out[14] = bcd(fad % 75);
    out[15] = 1;
    std::memcpy(out + 16, user, kUserBytes);
  } else if (size == 2336) {
    std::memset(out, 0, 2336);
    std::memcpy(out + 8, user, kUserBytes);
  } else {
    std::memcpy(out, user, kUserBytes);
  }
}

bool ModDisc::read_raw(std::uint32_t lba, std::uint8_t* out) {
  if (auto p = patched.find(lba); p != patched.end()) {
    static const std::uint8_t kZeros[kUserBytes] = {};
    make_raw(lba, p->second.empty() ? kZeros : p->second.data(), out);
    return true;
  }
  auto s = sources.find(lba);
  if (s == sources.end()) return inner->read_raw(lba, out);
  const Source& src = s->second;
  // The lookup adds a null handle on a file's first read, and the reference lets fopen fill it in
  // place. The stream then stays open for later sectors; a failed open leaves null and is tried
  // again next time.
  std::FILE*& handle = open_files[src.file];
  if (!handle) {
    handle = std::fopen(src.file.c_str(), "rb");
    if (!handle) return false;
  }
  std::uint8_t user[kUserBytes] = {};
  if (src.offset > static_cast<std::uint64_t>(std::numeric_limits<off_t>::max()) ||
      ::fseeko(handle, static_cast<off_t>(src.offset), SEEK_SET) != 0) {
    return false;
  }
  // A mod file that has become shorter since wrap() fails the read instead of giving zeros. The
  // flags are cleared because the stream is kept for later reads.
  if (std::fread(user, 1, src.length, handle) < src.length) {
    std::clearerr(handle);
    return false;
  }
  make_raw(lba, user, out);
  return true;
}

}  // namespace velt::gdrom
