// GDI and CUE/BIN images: plain sector files described by a text file, and
// the choice of reader by file extension.
#include <sys/types.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <sstream>
#include <map>
#include <system_error>
#include <utility>

#include "runtime/core/file_read.h"
#include "runtime/gdrom/disc.h"

namespace velt::gdrom {

namespace {

namespace fs = std::filesystem;

// Cursor over one line of a GDI or CUE file.
class LineReader {
 public:
  // The reader holds a reference, not a copy: the line must outlive it and stay unchanged while it
  // is in use.
  explicit LineReader(const std::string& line) : s_(line) {}

  void skip_blanks() {
    while (pos_ < s_.size() && std::isspace(static_cast<unsigned char>(s_[pos_]))) ++pos_;
  }

  // One whitespace-separated word; empty at the end of the line.
  std::string word() {
    skip_blanks();
    std::size_t from = pos_;
    while (pos_ < s_.size() && !std::isspace(static_cast<unsigned char>(s_[pos_]))) ++pos_;
    return s_.substr(from, pos_ - from);
  }

  // A word that is an unsigned decimal number no larger than max.
  bool number(std::uint64_t max, std::uint64_t& value) {
    // Each failure below puts the cursor back here, so the caller can read the same text again as
    // another kind of field.
    std::size_t save = pos_;
    std::string w = word();
    // The largest 64-bit value has 20 digits; a longer word is refused even when the surplus is
    // only leading zeros.
    if (w.empty() || w.size() > 20) {
      pos_ = save;
      return false;
    }
    std::uint64_t v = 0;
    for (char c : w) {
      if (c < '0' || c > '9') {
        pos_ = save;
        return false;
      }
      unsigned d = static_cast<unsigned>(c - '0');
      // Tests v * 10 + d against max before computing it, so the sum cannot wrap. With max
      // 4294967295 and v 429496729, a digit 5 gives 4294967290 / 10 = 429496729 and passes; a
      // digit 6 gives 429496728 and is refused. max must be at least 9, or max - d would itself
      // wrap.
      if (v > (max - d) / 10) {
        pos_ = save;
        return false;
      }
      v = v * 10 + d;
    }
    value = v;
    return true;
  }

  bool u32(std::uint32_t& value) {
    std::uint64_t v;
    if (!number(0xFFFFFFFFu, v)) return false;
    value = static_cast<std::uint32_t>(v);
    return true;
  }

  // A file name: text in double quotes (blanks allowed), else one word.
  std::string name() {
    skip_blanks();
    if (pos_ < s_.size() && s_[pos_] == '"') {
      std::size_t from = ++pos_;
      std::size_t end = s_.find('"', from);
      // Without a closing quote the name runs to the end of the line. With one, the cursor steps
      // past it, so that the quote does not become part of the next field.
      if (end == std::string::npos) end = s_.size();
      pos_ = end < s_.size() ? end + 1 : end;
      return s_.substr(from, end - from);
    }
    return word();
  }

  std::string rest() const { return s_.substr(pos_); }

 private:
  const std::string& s_;
  std::size_t pos_ = 0;
};

// Lines ending in CR LF and in LF come out alike: getline takes the line feed, and a carriage
// return left at the end is cut, or it would get into a name that lacks its closing quote.
bool read_line(std::istream& in, std::string& line) {
  if (!std::getline(in, line)) return false;
  if (!line.empty() && line.back() == '\r') line.pop_back();
  return true;
}

// A track file must lie in or below the folder of its description file: no
// absolute name (also none in Windows form) and no ".." part. An empty name
// passes here and is then reported as a missing file.
bool name_allowed(const std::string& name) {
  if (name.empty()) return true;
  if (name[0] == '/' || name[0] == '\\') return false;
  if (name.size() >= 2 && std::isalpha(static_cast<unsigned char>(name[0])) && name[1] == ':') {
    return false;  // drive letter
  }
  std::size_t from = 0;
  // Checks the parts between separators of either kind. In "a/../b" the part from 2 to 4 is ".."
  // and is refused, while "a..b" is one harmless part. After a trailing separator from equals the
  // size: the part is empty and the loop then ends.
  while (from <= name.size()) {
    std::size_t end = name.find_first_of("/\\", from);
    if (end == std::string::npos) end = name.size();
    if (name.compare(from, end - from, "..") == 0 && end - from == 2) return false;
    from = end + 1;
  }
  return !fs::path(name).is_absolute();
}

bool file_size_of(const fs::path& p, std::uint64_t& size) {
  std::error_code ec;
  // A folder fails here too, which is how an empty track name ends: joined to its folder it gives
  // only the folder. The error_code overloads turn file system errors into a false result instead
  // of an exception.
  if (!fs::is_regular_file(p, ec)) return false;
  std::uintmax_t s = fs::file_size(p, ec);
  if (ec) return false;
  size = s;
  return true;
}

std::string upper(std::string s) {
  // toupper is defined only for unsigned char values and EOF; a plain char above 0x7F can be
  // negative.
  for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return s;
}

// A GDI or CUE sheet names at most 99 tracks: a file far larger than that is
// no sheet.
constexpr std::size_t kMaxSheetBytes = 1u << 20;

// The sheet's text as a stream; false with `error` set when it cannot be read.
bool open_text(const fs::path& p, std::istringstream& in, std::string& error) {
  std::string text, why;
  switch (velt::read_file(p.string(), kMaxSheetBytes, text, &why)) {
    case velt::ReadStatus::ok:
      in.str(std::move(text));
      return true;
    case velt::ReadStatus::missing:
      error = "cannot open " + p.string();
      return false;
    case velt::ReadStatus::too_large:
      error = p.string() + " is " + why + ": not a disc description";
      return false;
    // Leaves the switch for the message below, which adds the reason returned in why.
    case velt::ReadStatus::refused:
      break;
  }
  error = "cannot open " + p.string() + ": " + why;
  return false;
}

// A disc made of plain track files. Either open function fills two structures in step: the track
// list, which says where each track lies on the disc, and files, which says where its bytes are.
// read_raw then goes from a sector to its track and, by track number, to the file. Track files are
// opened only when first read, and the object owns those streams until it is destroyed.
class GdiDisc final : public Disc {
 public:
  struct File {
    std::string path;
    // Byte in the file at which the first sector of the track lies.
    std::uint64_t offset = 0;
    // Null until read_raw first needs the file.
    std::FILE* handle = nullptr;
  };

  ~GdiDisc() override {
    for (auto& [number, f] : files) {
      if (f.handle) std::fclose(f.handle);
    }
  }

  bool open(const fs::path& gdi, std::string& error);
  bool open_cue(const fs::path& cue, std::string& error);
  bool read_raw(std::uint32_t lba, std::uint8_t* out) override;

  // Keyed by Track::number, not by position in the track list.
  std::map<std::uint32_t, File> files;
};

bool GdiDisc::open(const fs::path& gdi, std::string& error) {
  image_path = gdi.string();
  std::istringstream in;
  if (!open_text(gdi, in, error)) return false;
  std::string line;
  // The first line must exist, but its text is not used: the tracks are those that the later lines
  // describe.
  if (!read_line(in, line)) {
    error = "empty GDI";
    return false;
  }
  const fs::path folder = gdi.parent_path();
  bool any = false;
  while (read_line(in, line)) {
    LineReader r(line);
    std::uint32_t number, start, control, sector_size;
    // A line that does not start with four numbers, such as a blank one, is skipped and does not
    // fail the image.
    if (!r.u32(number) || !r.u32(start) || !r.u32(control) || !r.u32(sector_size)) continue;
    std::string name = r.name();
    std::uint64_t offset = 0;
    // The offset is optional: when absent or malformed it counts as 0.
    if (!r.number(~std::uint64_t{0}, offset)) offset = 0;

    if (!name_allowed(name)) {
      error = "GDI track file name not allowed: " + name;
      return false;
    }
    const fs::path joined = folder / name;
    std::uint64_t size;
    if (!file_size_of(joined, size)) {
      error = "GDI track file missing: " + joined.string();
      return false;
    }
    // Zero would divide by zero below, and a larger size would make read_raw write past a buffer
    // of kRawSectorBytes.
    if (sector_size == 0 || sector_size > kRawSectorBytes) {
      error = "GDI track " + std::to_string(number) + " has unsupported sector size " +
              std::to_string(sector_size);
      return false;
    }
    // Keeps the unsigned size - offset below from wrapping into a huge track length.
    if (offset > size) {
      error = "GDI track " + std::to_string(number) + " offset " + std::to_string(offset) +
              " lies past the end of " + joined.string();
      return false;
    }
    Track t;
    t.number = number;
    t.start = start;
    // An incomplete sector at the end is dropped: 4804 bytes at 2352 per sector give 2 sectors.
    t.count = static_cast<std::uint32_t>((size - offset) / sector_size);
    t.sector_size = sector_size;
    t.data = control == 4;
    tracks.push_back(t);
    File& f = files[number];
    if (f.handle) std::fclose(f.handle);
    f = File{joined.string(), offset, nullptr};
    any = true;
  }
  if (!any) {
    error = "GDI lists no tracks";
    return false;
  }
  finish_tracks();
  return true;
}

// Works in two passes. The first collects FILE, TRACK and INDEX lines, since the INDEX that places
// a track follows its TRACK line; the second turns the records into tracks with their file
// offsets.
bool GdiDisc::open_cue(const fs::path& cue, std::string& error) {
  image_path = cue.string();
  std::istringstream in;
  if (!open_text(cue, in, error)) return false;
  struct Record {
    std::uint32_t number;
    bool data;
    std::uint32_t sector_size;
    std::string path;
    std::uint32_t file_start;
  };
  const fs::path folder = cue.parent_path();
  // Disc sector at which the next FILE begins.
  std::uint32_t running = 0;
  std::string file_path;
  std::uint32_t file_start = 0;
  std::vector<Record> records;
  std::map<std::uint32_t, std::uint32_t> index1;

  std::string line;
  while (read_line(in, line)) {
    LineReader r(line);
    const std::string key = upper(r.word());
    if (key == "REM") {
      // The high-density area has a fixed start, so the files after this remark are placed from
      // there and not behind the previous file.
      if (r.rest().find("HIGH-DENSITY AREA") != std::string::npos) running = kHighDensityLba;
    } else if (key == "FILE") {
      std::string name = r.name();
      if (!name_allowed(name)) {
        error = "cue track file name not allowed: " + name;
        return false;
      }
      const fs::path joined = folder / name;
      std::uint64_t size;
      if (!file_size_of(joined, size)) {
        error = "cue track file missing: " + joined.string();
        return false;
      }
      file_path = joined.string();
      // The start is taken before the length is added: after a file of 600 raw sectors at 0, the
      // next one starts at 600.
      file_start = running;
      running += static_cast<std::uint32_t>(size / kRawSectorBytes);
    } else if (key == "TRACK") {
      std::uint32_t number = 0;
      if (!r.u32(number)) number = 0;
      const std::string mode = r.word();
      Record rec;
      rec.number = number;
      // Anything but AUDIO is a data track, including a missing mode, which then gets 2352-byte
      // sectors.
      rec.data = mode != "AUDIO";
      // A MODE2/2336 file holds 2336-byte sectors; reading them as 2352 would
      // shift every sector after the first.
      if (mode.find("2048") != std::string::npos) rec.sector_size = 2048;
      else if (mode.find("2336") != std::string::npos) rec.sector_size = 2336;
      else rec.sector_size = 2352;
      rec.path = file_path;
      rec.file_start = file_start;
      records.push_back(std::move(rec));
    } else if (key == "INDEX") {
      // An INDEX line belongs to the latest TRACK, so one before any track has nothing to apply
      // to.
      if (records.empty()) continue;
      std::uint32_t index;
      // Only INDEX 01, where the track proper begins, is used; INDEX 00 marks the gap before it.
      if (!r.u32(index) || index != 1) continue;
      const std::string time = r.word();
      // mm:ss:ff; a part that does not parse stays 0.
      std::uint32_t part[3] = {0, 0, 0};
      std::size_t at = 0;
      for (int i = 0; i < 3; ++i) {
        std::uint64_t v = 0;
        std::size_t from = at;
        while (at < time.size() && time[at] >= '0' && time[at] <= '9') {
          // Held to 32 bits after each digit, so v * 10 + 9 always fits in 64 bits, however long
          // the run of digits.
          v = std::min<std::uint64_t>(v * 10 + static_cast<unsigned>(time[at] - '0'), 0xFFFFFFFFu);
          ++at;
        }
        if (at == from) break;
        part[i] = static_cast<std::uint32_t>(v);
        if (i < 2) {
          if (at >= time.size() || time[at] != ':') break;
          ++at;
        }
      }
      // A second has 75 frames of one sector each: 00:02:00 becomes (0 * 60 + 2) * 75 + 0 = 150.
      index1[records.back().number] = (part[0] * 60 + part[1]) * 75 + part[2];
    }
  }

  if (records.empty()) {
    error = "cue lists no tracks";
    return false;
  }
  for (const Record& rec : records) {
    if (rec.path.empty()) {
      error = "cue track " + std::to_string(rec.number) + " comes before any FILE line";
      return false;
    }
    auto it = index1.find(rec.number);
    // Sectors from the start of the file to INDEX 01; 0 when the track has no such line.
    const std::uint64_t d = it == index1.end() ? 0 : it->second;
    std::uint64_t size;
    if (!file_size_of(rec.path, size)) {
      error = "cue track file missing: " + rec.path;
      return false;
    }
    const std::uint64_t offset = d * rec.sector_size;
    if (offset > size) {
      error = "cue INDEX 01 of track " + std::to_string(rec.number) + " lies past the end of " +
              rec.path;
      return false;
    }
    Track t;
    t.number = rec.number;
    // Start and file offset move together by d, so the sectors before INDEX 01 are not part of the
    // track. For a raw file of 1000 sectors at 600 with d 150, the track starts at 750, has 850
    // sectors and begins at byte 352800.
    t.start = rec.file_start + static_cast<std::uint32_t>(d);
    t.count = static_cast<std::uint32_t>((size - offset) / rec.sector_size);
    t.sector_size = rec.sector_size;
    t.data = rec.data;
    tracks.push_back(t);
    File& f = files[rec.number];
    if (f.handle) std::fclose(f.handle);
    f = File{rec.path, offset, nullptr};
  }
  finish_tracks();
  return true;
}

// Writes sector_size bytes of the track, not always 2352, and leaves the rest of out untouched.
// False for a sector outside the tracks, a file that does not open, or a short read, after which
// out may be partly filled.
bool GdiDisc::read_raw(std::uint32_t lba, std::uint8_t* out) {
  const Track* t = track_for(lba);
  if (!t) return false;
  auto it = files.find(t->number);
  if (it == files.end()) return false;
  // A reference, so that the stream opened below is kept in the map for later reads.
  File& f = it->second;
  if (!f.handle) {
    f.handle = std::fopen(f.path.c_str(), "rb");
    if (!f.handle) return false;
  }
  // Widened before the multiplication: in 32 bits the byte position would wrap beyond 4 GiB.
  const std::uint64_t pos =
      f.offset + static_cast<std::uint64_t>(lba - t->start) * t->sector_size;
  // File offsets are signed; a larger position would turn negative in the cast.
  if (pos > static_cast<std::uint64_t>(INT64_MAX)) return false;
  if (fseeko(f.handle, static_cast<off_t>(pos), SEEK_SET) != 0) return false;
  return std::fread(out, 1, t->sector_size, f.handle) == t->sector_size;
}

}  // namespace

std::unique_ptr<Disc> open_disc(const std::filesystem::path& path, std::string& error) {
  // A device or a pipe with an image's name is no image (opening a pipe would
  // also wait for a writer); folders are refused below as files that cannot be opened.
  std::error_code ec;
  const fs::file_status status = fs::status(path, ec);
  if (!ec && status.type() != fs::file_type::regular && status.type() != fs::file_type::directory) {
    error = "cannot open " + path.string() + ": not a regular file";
    return nullptr;
  }
  std::string ext = path.extension().string();
  // Only ASCII letters are folded, so ".GDI" and ".gdi" select the same reader whatever the
  // locale.
  for (char& c : ext) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  if (ext.size() == 4) {
    if (ext == ".gdi" || ext == ".cue") {
      auto disc = std::make_unique<GdiDisc>();
      const bool ok = ext == ".gdi" ? disc->open(path, error) : disc->open_cue(path, error);
      // The open function has set error; the half-filled disc is destroyed on return.
      if (!ok) return nullptr;
      return disc;
    }
    if (ext == ".chd") return open_chd(path.string(), error);
  }
  error = "unsupported disc image type: " + ext;
  return nullptr;
}

}  // namespace velt::gdrom
