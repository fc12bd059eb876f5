/*
 * Serves a folder of extracted files as a disc. load() turns manifest.txt into tracks, sector
 * ranges and file names, checks the names, sorts the ranges, then takes in meta.bin and opens
 * audio.bin. After that read_raw() looks up a sector's track: data sectors go through
 * sector_user() and find() to the metadata or to a file opened on first use, and audio sectors
 * come from audio.bin at the track's offset. Reads depend on what load() leaves behind: ranges in
 * order of lba, and audio_offsets with one entry for each track.
 */
#include "runtime/gdrom/sparse_disc.h"

#include <sys/types.h>

#include <algorithm>
#include <cstring>
#include <limits>
#include <new>
#include <sstream>
#include <utility>

#include "runtime/core/file_read.h"

namespace velt::gdrom {

namespace {

// Parses an unsigned decimal number of at most `max`; false for anything else.
bool parse_number(const std::string& text, std::uint64_t max, std::uint64_t& out) {
  // The largest 64-bit value has 20 digits, so a longer text is refused, even one padded with
  // leading zeros.
  if (text.empty() || text.size() > 20) return false;
  std::uint64_t v = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
    const std::uint64_t d = static_cast<std::uint64_t>(c - '0');
    // Tests for overflow before it happens. With v at 1844674407370955161 a next digit of 5 gives
    // exactly the 64-bit maximum and passes, while a 6 lowers the limit to 1844674407370955160 and
    // is refused.
    if (v > (std::numeric_limits<std::uint64_t>::max() - d) / 10) return false;
    v = v * 10 + d;
  }
  if (v > max) return false;
  out = v;
  return true;
}

bool seek_to(std::FILE* f, std::uint64_t pos) {
  // off_t is signed, so a larger position would not survive the cast below.
  if (pos > static_cast<std::uint64_t>(std::numeric_limits<off_t>::max())) return false;
  return ::fseeko(f, static_cast<off_t>(pos), SEEK_SET) == 0;
}

// Sector size bytes stored before the user data of a data sector.
std::size_t user_offset(std::uint32_t sector_size) {
  return sector_size == 2352 ? 16 : sector_size == 2336 ? 8 : 0;
}

}  // namespace

bool has_control_character(std::string_view path) {
  for (char c : path)
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) return true;
  return false;
}

std::string printable_path(std::string_view path) {
  static const char kHex[] = "0123456789abcdef";
  std::string out;
  for (char c : path) {
    const unsigned char u = static_cast<unsigned char>(c);
    // Escaping the backslash as well keeps a name that spells out \x0a apart from one with a real
    // line feed: the first prints as \x5cx0a, the second as \x0a.
    if (u < 0x20 || u == 0x7F || c == '\\') {
      out += "\\x";
      out += kHex[u >> 4];
      out += kHex[u & 15];
    } else {
      out += c;
    }
  }
  return out;
}

bool is_safe_relative_path(std::string_view path) {
  if (path.empty()) return false;
  if (has_control_character(path)) return false;
  if (path.front() == '/' || path.front() == '\\') return false;
  // Looks for two dots in a row anywhere, not for a folder named "..", so "a..b" is refused as
  // well.
  if (path.find("..") != std::string_view::npos) return false;
  if (path.find(':') != std::string_view::npos) return false;
  if (path.find('\0') != std::string_view::npos) return false;
  if (path.find("//") != std::string_view::npos || path.back() == '/') return false;
  return true;
}

SparseDisc::~SparseDisc() = default;

// One line for each file of the disc, and a few more: a text far larger than
// any disc's list of files is no manifest.
constexpr std::size_t kMaxManifestBytes = 64u << 20;

// Meant for a fresh object: tracks, ranges and files are appended to without being cleared, and a
// false return can leave them partly filled.
bool SparseDisc::load(const std::filesystem::path& folder, std::string& error) {
  dir = folder;
  std::string text, why;
  switch (velt::read_file((dir / "manifest.txt").string(), kMaxManifestBytes, text, &why)) {
    case velt::ReadStatus::ok:
      break;
    case velt::ReadStatus::too_large:
      error = "manifest.txt in " + folder.string() + " is " + why;
      return false;
    case velt::ReadStatus::missing:
    case velt::ReadStatus::refused:
      error = "no manifest.txt in " + folder.string();
      if (!why.empty()) error += " (" + why + ")";
      return false;
  }

  bool is_manifest = false;
  // Held back until the whole text is read, because an audiooffset line may come before the track
  // it belongs to.
  std::vector<std::pair<std::uint64_t, std::uint64_t>> offsets;
  std::string line;
  std::uint64_t line_no = 0;
  for (std::size_t from = 0; from < text.size();) {
    std::size_t end = text.find('\n', from);
    // A last line without a line feed still counts; from then passes text.size() and the loop
    // ends.
    if (end == std::string::npos) end = text.size();
    line.assign(text, from, end - from);
    from = end + 1;
    ++line_no;
    // Accepts CRLF line ends; a carriage return left in place would become part of a file name and
    // get it refused.
    if (!line.empty() && line.back() == '\r') line.pop_back();

    std::istringstream fields(line);
    std::string key;
    fields >> key;
    // Reads the next field as a number into `out` (left at its default when
    // the line has ended); false for a field that is no such number.
    bool bad = false;
    auto number = [&](std::uint64_t max, std::uint64_t& out) {
      std::string f;
      // After one bad field the later calls do nothing, so error keeps naming the first; the check
      // at the end of the loop body then stops the load.
      if (bad || !(fields >> f)) return;
      if (!parse_number(f, max, out)) {
        error = "manifest.txt line " + std::to_string(line_no) + ": bad number " + f;
        bad = true;
      }
    };
    constexpr std::uint64_t k32 = std::numeric_limits<std::uint32_t>::max();
    constexpr std::uint64_t k64 = std::numeric_limits<std::uint64_t>::max();

    if (key == "sparse-disc") {
      is_manifest = true;
    } else if (key == "type") {
      std::uint64_t t = 0;
      number(k32, t);
    } else if (key == "track") {
      // Fields that a short line leaves out keep these defaults, so a missing size means 2352. A
      // kind other than "data", or none, makes an audio track.
      std::uint64_t n = 0, start = 0, count = 0, size = 2352;
      number(k32, n);
      number(k32, start);
      number(k32, count);
      number(k32, size);
      std::string kind;
      if (!bad) fields >> kind;
      if (!bad && size != 2048 && size != 2336 && size != 2352) {
        error = "manifest.txt line " + std::to_string(line_no) + ": unsupported sector size " +
                std::to_string(size);
        return false;
      }
      tracks.push_back({static_cast<std::uint32_t>(n), static_cast<std::uint32_t>(start),
                        static_cast<std::uint32_t>(count), static_cast<std::uint32_t>(size), kind == "data"});
    } else if (key == "audiooffset") {
      std::uint64_t i = 0, off = 0;
      number(k64, i);
      number(k64, off);
      offsets.emplace_back(i, off);
    } else if (key == "meta") {
      std::uint64_t lba = 0, count = 0, off = 0;
      number(k32, lba);
      number(k32, count);
      number(k64, off);
      ranges.push_back({static_cast<std::uint32_t>(lba), static_cast<std::uint32_t>(count), off, 0, -1});
    } else if (key == "file") {
      std::uint64_t lba = 0, size = 0;
      number(k32, lba);
      number(k32, size);
      // The name is the rest of the line, so that a name with a space (or a
      // control character, refused below) is read as the installer wrote it.
      std::string path;
      if (!bad) std::getline(fields >> std::ws, path);
      // Range::file_index is a signed 32-bit number, with -1 taken for metadata, so positions in
      // files must fit it.
      if (files.size() >= static_cast<std::size_t>(std::numeric_limits<std::int32_t>::max())) {
        error = "manifest.txt names too many files";
        return false;
      }
      const std::int32_t index = static_cast<std::int32_t>(files.size());
      files.push_back({path, nullptr});
      // Rounds up to whole sectors in 64 bits: a size of 5000 gives 3, and a size near the 32-bit
      // limit does not wrap.
      ranges.push_back({static_cast<std::uint32_t>(lba), static_cast<std::uint32_t>((size + 2047) / 2048), 0,
                        static_cast<std::uint32_t>(size), index});
    }
    if (bad) return false;
  }
  if (!is_manifest) {
    error = "manifest.txt is not an installed-data manifest";
    return false;
  }
  if (tracks.empty()) {
    error = "manifest.txt has no tracks";
    return false;
  }
  for (const File& f : files) {
    // This test comes first because the message for an unsafe path prints the name as it stands.
    if (has_control_character(f.path)) {
      error = "refusing a file name with a control character: " + printable_path(f.path);
      return false;
    }
    if (!is_safe_relative_path(f.path)) {
      error = "refusing an unsafe path: " + f.path;
      return false;
    }
  }
  // find() does a binary search and depends on this order.
  std::sort(ranges.begin(), ranges.end(), [](const Range& a, const Range& b) { return a.lba < b.lba; });
  finish_tracks();

  // meta.bin is held whole; a folder or unreadable file of that name leaves
  // the metadata empty (its sectors read as zeros).
  std::error_code ec;
  const std::filesystem::path meta_path = dir / "meta.bin";
  if (std::filesystem::is_regular_file(meta_path, ec)) {
    const std::uintmax_t size = std::filesystem::file_size(meta_path, ec);
    if (!ec && size > 0) {
      // A size beyond what a vector can hold throws length_error, one the host has no memory for
      // throws bad_alloc; both end as a plain load error.
      try {
        metadata.assign(static_cast<std::size_t>(size), 0);
      } catch (const std::bad_alloc&) {
        error = "meta.bin is too large to hold (" + std::to_string(size) + " bytes)";
        return false;
      } catch (const std::length_error&) {
        error = "meta.bin is too large to hold (" + std::to_string(size) + " bytes)";
        return false;
      }
      FileHandle meta(std::fopen(meta_path.c_str(), "rb"));
      if (meta) {
        const std::size_t got = std::fread(metadata.data(), 1, metadata.size(), meta.get());
        (void)got;  // bytes that cannot be read stay zero
      }
    }
  }

  audio_offsets.assign(tracks.size(), 0);
  // Here i is a position in tracks counted from 0, not a track number. Positions past the last
  // track are dropped, and of two lines for one position the later wins.
  for (const auto& [i, off] : offsets) {
    if (i < tracks.size()) audio_offsets[static_cast<std::size_t>(i)] = off;
  }
  const std::filesystem::path audio_path = dir / "audio.bin";
  // Only regular files are opened: a pipe would hold the first read forever.
  if (std::filesystem::is_regular_file(audio_path, ec)) audio_file.reset(std::fopen(audio_path.c_str(), "rb"));
  return true;
}

const SparseDisc::Range* SparseDisc::find(std::uint32_t lba) const {
  // upper_bound gives the first range that starts after lba, so the one before it is the
  // candidate. With 3 sectors at 100 and 5 at 200, lba 102 is served, while 150 lies 50 past the
  // first start and gets null. Comparing the distance with count avoids a sum that could wrap.
  auto it = std::upper_bound(ranges.begin(), ranges.end(), lba,
                             [](std::uint32_t v, const Range& r) { return v < r.lba; });
  if (it == ranges.begin()) return nullptr;
  --it;
  if (lba - it->lba < it->count) return &*it;
  return nullptr;
}

bool SparseDisc::sector_user(std::uint32_t lba, std::uint8_t* out) {
  std::memset(out, 0, kUserBytes);
  const Range* r = find(lba);
  if (!r) return true;
  const std::uint64_t p = static_cast<std::uint64_t>(lba - r->lba) * kUserBytes;
  if (r->file_index < 0) {
    const std::uint64_t have = metadata.size();
    // Subtracting step by step keeps huge offsets from wrapping. A sector is copied only if all
    // its 2048 bytes are there: with 6144 bytes held and meta_offset 2048, the range's first two
    // sectors are copied and a third stays zero.
    if (r->meta_offset <= have && p <= have - r->meta_offset && kUserBytes <= have - r->meta_offset - p) {
      std::memcpy(out, metadata.data() + r->meta_offset + p, kUserBytes);
    }
    return true;
  }
  File& f = files[static_cast<std::size_t>(r->file_index)];
  if (!f.handle) {
    const std::filesystem::path path = dir / "files" / f.path;
    std::error_code ec;
    // An absent file reads as zeros, not as an error, and is looked for again on the next read
    // since no handle is kept.
    if (!std::filesystem::is_regular_file(path, ec)) return true;
    f.handle.reset(std::fopen(path.c_str(), "rb"));
    if (!f.handle) return true;
  }
  // The manifest's size bounds the read, not the host file's length: the third sector of a
  // 5000-byte file starts at 4096 and takes 904 bytes.
  if (p < r->file_size && seek_to(f.handle.get(), p)) {
    const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(r->file_size - p, kUserBytes));
    const std::size_t got = std::fread(out, 1, want, f.handle.get());
    if (got < want) std::clearerr(f.handle.get());  // the rest stays zero
  }
  return true;
}

bool SparseDisc::read_raw(std::uint32_t lba, std::uint8_t* out) {
  const Track* t = track_for(lba);
  if (!t) return false;
  if (t->data) {
    const std::size_t size = std::min<std::size_t>(t->sector_size, kRawSectorBytes);
    std::memset(out, 0, size);
    std::uint8_t user[kUserBytes];
    sector_user(lba, user);
    const std::size_t at = user_offset(t->sector_size);
    // What surrounds the user data stays zero: in a 2352-byte sector that is 16 bytes before it
    // and 288 after it.
    std::memcpy(out + at, user, std::min<std::size_t>(kUserBytes, size - std::min(size, at)));
    return true;
  }
  // Without audio.bin an audio read fails, unlike a data sector the folder does not keep.
  if (!audio_file) return false;
  std::memset(out, 0, kRawSectorBytes);
  // The distance from the start of tracks is the index that audio_offsets shares with it.
  const std::size_t position = static_cast<std::size_t>(t - tracks.data());
  const std::uint64_t at = static_cast<std::uint64_t>(lba - t->start) * kRawSectorBytes;
  const std::uint64_t base = audio_offsets[position];
  if (base <= std::numeric_limits<std::uint64_t>::max() - at && seek_to(audio_file.get(), base + at)) {
    if (std::fread(out, 1, kRawSectorBytes, audio_file.get()) < kRawSectorBytes) std::clearerr(audio_file.get());
  }
  return true;
}

std::unique_ptr<Disc> open_sparse(const std::filesystem::path& dir, std::string& error) {
  auto disc = std::make_unique<SparseDisc>();
  std::string reason;
  // The reason goes through a local string, so the caller's error is touched only on failure.
  if (!disc->load(dir, reason)) {
    error = reason;
    return nullptr;
  }
  return disc;
}

}  // namespace velt::gdrom
