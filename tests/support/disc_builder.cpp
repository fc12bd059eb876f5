/*
 * Makes test discs in stages: an external ISO tool, started through run_tool, lays files out as
 * 2048-byte sectors, track_bytes wraps them into the sector form a track asks for, and write_disc
 * places the tracks one after another while writing the sheet text and the matching track table.
 * The two fixture functions run this whole chain with fixed seeds, so their file contents repeat
 * from run to run. MemoryDisc offers similar sector forms from a map, with no files involved.
 * Missing tools and bad layouts come back as false with a reason in err, whereas file errors in
 * write_file and read_file are thrown.
 */
#include "disc_builder.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <random>
#include <regex>
#include <sstream>
#include <stdexcept>

#include "runtime/gdrom/cd_ecc.h"

// POSIX leaves this declaration to the program; run_tool passes it on so that the child gets the
// same environment.
extern char** environ;

namespace velt::test {

// Starts the program with posix_spawnp, which looks it up on PATH, and blocks until it ends. A
// child killed by a signal has no exit status and also gives -1, so callers need to test only for
// a value other than 0.
int run_tool(const std::vector<std::string>& argv, const fs::path& log) {
  if (argv.empty()) return -1;
  std::vector<char*> args;
  // The pointers refer to the strings in argv, which outlive the spawn call. The const_cast only
  // satisfies the C signature; the strings are not modified.
  for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  const std::string out = log.empty() ? std::string("/dev/null") : log.string();
  // The actions run in the order they are added. Descriptor 1 has to be open on the log before it
  // is duplicated to 2; both then share one file offset, so error text and normal output follow
  // each other instead of overwriting.
  posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  posix_spawn_file_actions_adddup2(&actions, 1, 2);
  // An empty standard input makes a tool that asks a question see end of file rather than hang the
  // test.
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  pid_t pid;
  const int rc = posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) return -1;
  int status = 0;
  if (::waitpid(pid, &status, 0) < 0) return -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

bool have_tool(const std::string& name) {
  const char* path = std::getenv("PATH");
  if (!path) return false;
  std::stringstream ss(path);
  std::string dir;
  while (std::getline(ss, dir, ':')) {
    // POSIX reads an empty PATH entry as the current directory; here such entries are passed over.
    if (dir.empty()) continue;
    const fs::path p = fs::path(dir) / name;
    if (::access(p.c_str(), X_OK) == 0) return true;
  }
  return false;
}

void write_file(const fs::path& path, const std::vector<std::uint8_t>& bytes) {
  // A bare file name has an empty parent path, which must not reach create_directories.
  if (path.has_parent_path()) fs::create_directories(path.parent_path());
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  // One test covers both steps, because writing to a stream that failed to open leaves it in the
  // failed state.
  if (!out) throw std::runtime_error("cannot write " + path.string());
}

std::vector<std::uint8_t> read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error("cannot read " + path.string());
  // Stream buffer iterators take the bytes as they are; formatted extraction would skip those that
  // look like white space.
  return std::vector<std::uint8_t>(std::istreambuf_iterator<char>(in), {});
}

// genisoimage wins when both are installed. build_iso compares the returned name to choose the
// command line.
std::string iso_tool() {
  if (have_tool("genisoimage")) return "genisoimage";
  if (have_tool("xorriso")) return "xorriso";
  return {};
}

// Writes the files below work_dir/iso-root, has the tool pack that folder, and reads the result
// back. The image stays in work_dir as image.iso, which the fixtures hand out as a path.
bool build_iso(const fs::path& work_dir, const IsoOptions& options,
               std::vector<std::uint8_t>& image, std::string& err) {
  const std::string tool = iso_tool();
  if (tool.empty()) {
    err = "neither genisoimage nor xorriso is installed";
    return false;
  }
  const fs::path root = work_dir / "iso-root";
  // Everything below the root ends up in the image, so files left from an earlier build in the
  // same work_dir have to go first.
  fs::remove_all(root);
  fs::create_directories(root);
  for (const IsoFile& f : options.files) write_file(root / f.path, f.data);
  const fs::path out = work_dir / "image.iso";
  const fs::path log = work_dir / "iso-tool.log";

  std::vector<std::string> argv;
  if (tool == "xorriso") {
    // In this mode xorriso takes mkisofs options, so the arguments added below serve both tools.
    argv = {"xorriso", "-as", "mkisofs"};
  } else {
    argv = {"genisoimage"};
  }
  argv.insert(argv.end(), {"-quiet", "-V", options.volume_id, "-o", out.string()});
  if (options.lowercase) argv.insert(argv.end(), {"-iso-level", "2", "-allow-lowercase"});
  if (!options.ip_bin.empty()) {
    const fs::path ip = work_dir / "ip.bin";
    write_file(ip, options.ip_bin);
    argv.insert(argv.end(), {"-G", ip.string()});
  }
  // The second number is added to the extents in the directory records, but the image file itself
  // still begins at byte 0. With 45000, the sector at file offset 0 is the one that the disc holds
  // at LBA 45000.
  if (options.start_lba != 0) argv.insert(argv.end(), {"-C", "0," + std::to_string(options.start_lba)});
  argv.push_back(root.string());
  const int rc = run_tool(argv, log);
  if (rc != 0) {
    err = tool + " failed (status " + std::to_string(rc) + "), see " + log.string();
    return false;
  }
  image = read_file(out);
  // track_bytes later cuts the image into 2048-byte sectors, so a partial sector is refused here,
  // where the tool can still be named.
  if (image.empty() || image.size() % 2048 != 0) {
    err = tool + " wrote an image of " + std::to_string(image.size()) + " bytes";
    return false;
  }
  return true;
}

// A xorshift generator whose top byte is taken at each step. The multiplier is odd, so different
// seeds start from different states. The size does not enter the state: with one seed, a shorter
// result is a prefix of a longer one.
std::vector<std::uint8_t> pattern_bytes(std::size_t size, std::uint32_t seed) {
  std::vector<std::uint8_t> v(size);
  std::uint32_t x = seed * 2654435761u + 0x9E3779B9u;
  for (std::size_t i = 0; i < size; ++i) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    v[i] = static_cast<std::uint8_t>(x >> 24);
  }
  return v;
}

std::vector<std::uint8_t> make_ip_bin(const std::string& boot_name) {
  // Filler goes in first and the text fields are then written over it, so bytes that no field
  // covers hold the pattern rather than zeros.
  std::vector<std::uint8_t> ip = pattern_bytes(16 * 2048, 0x1B1B);
  // Pads a text with blanks up to width and cuts a longer one. For the boot name at 96, the 12
  // characters of "1ST_READ.BIN" fill bytes 96 to 107 and blanks fill 108 to 111.
  auto put = [&](std::size_t at, const std::string& text, std::size_t width) {
    for (std::size_t i = 0; i < width; ++i) ip[at + i] = i < text.size() ? text[i] : ' ';
  };
  put(0, "SEGA SEGAKATANA", 16);
  put(16, "SEGA ENTERPRISES", 16);
  put(32, "0000 CD-ROM1/1", 16);
  put(48, "JUE", 8);
  put(64, "T0000", 10);
  put(74, "V1.000", 6);
  put(80, "20260101", 16);
  put(96, boot_name, 16);
  put(112, "VELT", 16);
  put(128, "TEST DISC", 128);
  return ip;
}

void mode1_sector(std::uint32_t lba, const std::uint8_t* user, std::uint8_t* out) {
  gdrom::cd_build_mode1_sector(lba, user, out);
}

// Reuses the Mode-1 builder for the first 15 bytes and replaces what differs: the mode byte, the
// subheader at 16 to 23 and the user data, which moves from offset 16 to 24.
void mode2_form1_sector(std::uint32_t lba, const std::uint8_t* user, std::uint8_t* out) {
  gdrom::cd_build_mode1_sector(lba, user, out);  // sync and address
  out[15] = 2;
  static const std::uint8_t kSubheader[8] = {0, 0, 0x08, 0, 0, 0, 0x08, 0};
  std::memcpy(out + 16, kSubheader, 8);
  std::memcpy(out + 24, user, 2048);
  // This has to come last, since the checksum and parity are computed over the subheader and user
  // data just stored.
  gdrom::cd_write_mode2_form1_edc_ecc(out);
}

// The seed is altered so that an audio track does not repeat the bytes of a data file made with
// the same seed. The cast widens the product before it can overflow 32 bits.
std::vector<std::uint8_t> audio_samples(std::uint32_t sectors, std::uint32_t seed) {
  return pattern_bytes(static_cast<std::size_t>(sectors) * 2352, seed ^ 0xA0D10);
}

namespace {

// Turns a sector count into minutes, seconds and frames, at 75 frames a second and 4500 a minute:
// 150 gives 00:02:00 and 4650 gives 01:02:00. CUE index times count from the start of the FILE, so
// no disc offset is added.
std::string msf(std::uint32_t frames) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "%02u:%02u:%02u", frames / 4500, frames / 75 % 60, frames % 75);
  return buf;
}

std::string quoted(const std::string& name) { return "\"" + name + "\""; }

// The bytes of one track as stored: pregap zeros, then its sectors.
bool track_bytes(const TrackImage& t, std::uint32_t start_lba, std::vector<std::uint8_t>& out,
                 std::string& err) {
  // The input size depends only on the kind of track, while t.sector_size describes the output. A
  // data track thus always supplies 2048 user bytes a sector, even when 2352 are stored.
  const std::size_t in_size = t.data ? 2048 : 2352;
  if (t.bytes.size() % in_size != 0) {
    err = "track bytes are not whole sectors";
    return false;
  }
  if (!t.data && t.sector_size != 2352) {
    err = "audio tracks have 2352-byte sectors";
    return false;
  }
  if (t.data && t.sector_size != 2048 && t.sector_size != 2336 && t.sector_size != 2352) {
    err = "data tracks are written with 2048-, 2336- or 2352-byte sectors";
    return false;
  }
  const std::size_t n = t.bytes.size() / in_size;
  // assign also drops the previous track's bytes, as write_disc passes the same buffer for each
  // track. Pregap sectors have the stored size, not the input size.
  out.assign(static_cast<std::size_t>(t.pregap) * t.sector_size, 0);
  if (!t.data) {
    out.insert(out.end(), t.bytes.begin(), t.bytes.end());
    return true;
  }
  std::uint8_t raw[2352];
  for (std::size_t i = 0; i < n; ++i) {
    const std::uint8_t* user = t.bytes.data() + i * 2048;
    if (t.sector_size == 2048) {
      out.insert(out.end(), user, user + 2048);
    } else if (t.sector_size == 2336) {
      // start_lba is the address of the first sector after the pregap, so the address in each
      // header is the sector's place on the disc.
      mode2_form1_sector(start_lba + static_cast<std::uint32_t>(i), user, raw);
      // Leaving off the 12 sync bytes and the 4 header bytes gives 2352 - 16 = 2336.
      out.insert(out.end(), raw + 16, raw + 2352);
    } else {
      mode1_sector(start_lba + static_cast<std::uint32_t>(i), user, raw);
      out.insert(out.end(), raw, raw + 2352);
    }
  }
  return true;
}

}  // namespace

// Both layouts fill out.tracks while they write the sheet text, so the table and the text come
// from the same start values. A false return can leave track files behind, because in the split
// layout each is written before the next track is checked.
bool write_disc(const fs::path& dir, const std::string& stem, const std::vector<TrackImage>& tracks,
                bool one_file, DiscFiles& out, std::string& err) {
  out = DiscFiles{};
  if (tracks.empty()) {
    err = "no tracks";
    return false;
  }
  fs::create_directories(dir);
  std::ostringstream gdi, cue;
  gdi << tracks.size() << "\r\n";
  bool any_hd = false;
  for (const TrackImage& t : tracks) any_hd = any_hd || t.high_density;
  if (any_hd) cue << "REM SINGLE-DENSITY AREA\r\n";

  // The disc position where the next file begins; only the layout with one file per track uses it.
  std::uint32_t running = 0;
  if (one_file) {
    // All tracks are checked before anything is appended, since one shared file allows only one
    // sector size.
    for (const TrackImage& t : tracks) {
      if (t.sector_size != 2352 || t.high_density) {
        err = "one-file discs need 2352-byte sectors and no high-density area";
        return false;
      }
    }
    const std::string name = stem + ".bin";
    std::vector<std::uint8_t> all, piece;
    cue << "FILE " << quoted(name) << " BINARY\r\n";
    for (std::size_t i = 0; i < tracks.size(); ++i) {
      const TrackImage& t = tracks[i];
      // What has been collected so far is also the position in the file and on the disc, as this
      // layout starts at LBA 0.
      const std::uint32_t pregap_at = static_cast<std::uint32_t>(all.size() / 2352);
      const std::uint32_t start = pregap_at + t.pregap;
      if (!track_bytes(t, start, piece, err)) return false;
      all.insert(all.end(), piece.begin(), piece.end());
      char num[24];
      std::snprintf(num, sizeof num, "%02zu", i + 1);
      cue << "  TRACK " << num << (t.data ? " MODE1/2352" : " AUDIO") << "\r\n";
      if (t.pregap) cue << "    INDEX 00 " << msf(pregap_at) << "\r\n";
      cue << "    INDEX 01 " << msf(start) << "\r\n";
      out.tracks.push_back({static_cast<std::uint32_t>(i + 1), start, 0, 2352, t.data});
    }
    write_file(dir / name, all);
    const std::uint32_t total = static_cast<std::uint32_t>(all.size() / 2352);
    // The counts were pushed as 0 above because each is measured to the end of the shared file,
    // whose length is known only after the last track.
    for (gdrom::Track& t : out.tracks) t.count = total - t.start;
  } else {
    std::vector<std::uint8_t> bytes;
    for (std::size_t i = 0; i < tracks.size(); ++i) {
      const TrackImage& t = tracks[i];
      char name_buf[64];
      std::snprintf(name_buf, sizeof name_buf, " (Track %zu).bin", i + 1);
      const std::string name = stem + name_buf;
      // Jumps to the fixed start of the area, whatever the tracks before it took up; later tracks
      // continue from there. The REM line has to precede the FILE line of the track it applies to.
      if (t.high_density) {
        running = gdrom::kHighDensityLba;
        cue << "REM HIGH-DENSITY AREA\r\n";
      }
      const std::uint32_t file_start = running;
      const std::uint32_t start = file_start + t.pregap;
      if (!track_bytes(t, start, bytes, err)) return false;
      write_file(dir / name, bytes);
      // The division is by 2352 whatever the track's own sector size. A track of 300 sectors of
      // 2048 bytes is 614400 bytes long and moves the next file by only 261.
      running += static_cast<std::uint32_t>(bytes.size() / 2352);
      // The pregap is stored but is not part of the track: 150 pregap and 300 audio sectors make a
      // file of 450 sectors and a count of 300.
      const std::uint32_t count =
          static_cast<std::uint32_t>((bytes.size() - static_cast<std::size_t>(t.pregap) * t.sector_size) / t.sector_size);
      char num[24];
      std::snprintf(num, sizeof num, "%02zu", i + 1);
      cue << "FILE " << quoted(name) << " BINARY\r\n";
      cue << "  TRACK " << num << " "
          << (!t.data                 ? "AUDIO"
              : t.sector_size == 2048 ? "MODE1/2048"
              : t.sector_size == 2336 ? "MODE2/2336"
                                      : "MODE1/2352")
          << "\r\n";
      // Every track has its own FILE here, so the times restart at zero and INDEX 01 is simply the
      // pregap length.
      if (t.pregap) cue << "    INDEX 00 00:00:00\r\n";
      cue << "    INDEX 01 " << msf(t.pregap) << "\r\n";
      // GDI track files hold no pregap (tools such as chdman ignore the
      // offset field), so a track with one gets its own copy without it.
      std::string gdi_name = name;
      if (t.pregap) {
        snprintf(name_buf, sizeof name_buf, " (Track %zu) no pregap.bin", i + 1);
        gdi_name = stem + name_buf;
        write_file(dir / gdi_name,
                   std::vector<std::uint8_t>(bytes.begin() + static_cast<std::ptrdiff_t>(t.pregap) * t.sector_size,
                                             bytes.end()));
      }
      // The fields are track number, start LBA, type (4 for data, 0 for audio), sector size, file
      // name and offset. The start already lies behind the pregap, which agrees with the copy that
      // leaves it out.
      gdi << i + 1 << " " << start << " " << (t.data ? 4 : 0) << " " << t.sector_size << " "
          << quoted(gdi_name) << " 0\r\n";
      out.tracks.push_back({static_cast<std::uint32_t>(i + 1), start, count, t.sector_size, t.data});
    }
  }
  out.cue = dir / (stem + ".cue");
  const std::string c = cue.str();
  write_file(out.cue, std::vector<std::uint8_t>(c.begin(), c.end()));
  // A shared file gets no GDI, so out.gdi keeps the empty path set at the start.
  if (!one_file) {
    out.gdi = dir / (stem + ".gdi");
    const std::string g = gdi.str();
    write_file(out.gdi, std::vector<std::uint8_t>(g.begin(), g.end()));
  }
  return true;
}

bool make_gdrom_fixture(const fs::path& dir, GdromFixture& out, std::string& err) {
  out = GdromFixture{};
  fs::create_directories(dir);
  out.ip_bin = make_ip_bin(out.boot_name);

  IsoOptions low;
  low.volume_id = "VELT_SD";
  low.files = {{"README.TXT", pattern_bytes(3000, 11)}};
  std::vector<std::uint8_t> low_image;
  if (!build_iso(dir / "work-track1", low, low_image, err)) return false;

  IsoOptions high;
  high.volume_id = "VELT_HD";
  high.ip_bin = out.ip_bin;
  // Has to equal the LBA where write_disc puts a high-density track, or the extents in the
  // directory would point to the wrong sectors.
  high.start_lba = gdrom::kHighDensityLba;
  high.files = {
      {out.boot_name, pattern_bytes(5000, 1)},
      {"DATA/LEVEL1.DAT", pattern_bytes(70000, 2)},
      {"DATA/SUB/DEEP.BIN", pattern_bytes(10, 3)},
      {"EMPTY.BIN", {}},
  };
  // Enough names for the MANY directory to take two sectors of records.
  for (int i = 0; i < 60; ++i) {
    // An ISO9660 record takes 33 bytes plus the identifier, rounded up to even: "FILE00.BIN;1"
    // needs 46. Sixty of them and the two 34-byte entries for the folder and its parent make 2828
    // bytes, more than one 2048-byte sector.
    char name[32];
    std::snprintf(name, sizeof name, "MANY/FILE%02d.BIN", i);
    high.files.push_back({name, pattern_bytes(100 + i, 100 + i)});
  }
  out.iso_files = high.files;
  std::vector<std::uint8_t> high_image;
  if (!build_iso(dir / "work-track3", high, high_image, err)) return false;
  out.hd_iso = dir / "work-track3" / "image.iso";

  std::vector<TrackImage> tracks(3);
  tracks[0].bytes = std::move(low_image);
  tracks[1].data = false;
  // 150 sectors at 75 a second are the two seconds of silence.
  tracks[1].pregap = 150;
  tracks[1].bytes = audio_samples(300, 2);
  tracks[2].bytes = std::move(high_image);
  tracks[2].high_density = true;
  return write_disc(dir, "gdrom", tracks, false, out.files, err);
}

bool make_cd_fixture(const fs::path& dir, CdFixture& out, std::string& err) {
  out = CdFixture{};
  fs::create_directories(dir);
  IsoOptions iso;
  iso.volume_id = "VELT_CD";
  // start_lba stays 0 here because the data track opens the disc, so file offsets and disc
  // addresses agree.
  iso.ip_bin = make_ip_bin("1ST_READ.BIN");
  iso.files = {{"1ST_READ.BIN", pattern_bytes(9000, 21)}, {"DATA/TRACK.DAT", pattern_bytes(4096, 22)}};
  out.iso_files = iso.files;
  std::vector<std::uint8_t> image;
  if (!build_iso(dir / "work-cd", iso, image, err)) return false;
  out.iso = dir / "work-cd" / "image.iso";
  std::vector<TrackImage> tracks(2);
  tracks[0].bytes = std::move(image);
  tracks[1].data = false;
  tracks[1].pregap = 150;
  tracks[1].bytes = audio_samples(225, 7);
  // The blank in the stem makes the quotes around the CUE file name necessary.
  return write_disc(dir, "cd image", tracks, true, out.files, err);
}

void MemoryDisc::add_track(std::uint32_t number, std::uint32_t start, std::uint32_t count,
                           std::uint32_t sector_size, bool data) {
  tracks.push_back({number, start, count, sector_size, data});
}

void MemoryDisc::set_user(std::uint32_t lba, const std::vector<std::uint8_t>& bytes) {
  std::vector<std::uint8_t>& s = sectors[lba];
  s.assign(2048, 0);
  // Longer input is cut at 2048 bytes. An empty vector may have a null data pointer, which memcpy
  // must not be given even for a length of zero.
  if (!bytes.empty()) std::memcpy(s.data(), bytes.data(), std::min<std::size_t>(bytes.size(), 2048));
}

void MemoryDisc::set_raw(std::uint32_t lba, const std::vector<std::uint8_t>& bytes) {
  std::vector<std::uint8_t>& s = sectors[lba];
  s.assign(2352, 0);
  if (!bytes.empty()) std::memcpy(s.data(), bytes.data(), std::min<std::size_t>(bytes.size(), 2352));
}

void MemoryDisc::set_user_run(std::uint32_t lba, const std::vector<std::uint8_t>& bytes) {
  // A short last piece is padded by set_user: 5000 bytes at LBA 10 fill 10 and 11, and the
  // remaining 904 bytes begin sector 12.
  for (std::size_t at = 0; at < bytes.size(); at += 2048, ++lba) {
    set_user(lba, std::vector<std::uint8_t>(bytes.begin() + at,
                                            bytes.begin() + std::min(bytes.size(), at + 2048)));
  }
}

// Creates a zero sector on first use, so the result is not null. Map nodes do not move, so the
// pointer stays valid while other sectors are added, and a change made through it shows in the
// next read_raw.
std::vector<std::uint8_t>* MemoryDisc::user(std::uint32_t lba) {
  auto it = sectors.find(lba);
  if (it == sectors.end()) {
    set_user(lba, {});
    it = sectors.find(lba);
  }
  return &it->second;
}

bool MemoryDisc::read_raw(std::uint32_t lba, std::uint8_t* out) {
  // Counted before the checks, so failed reads are included.
  ++reads;
  const gdrom::Track* t = track_for(lba);
  if (!t || failing.count(lba)) return false;
  auto it = sectors.find(lba);
  // Large enough for a stored audio sector. A sector that was not set leaves it all zeros, so
  // reading it succeeds.
  std::uint8_t user[2352] = {};
  if (it != sectors.end()) std::memcpy(user, it->second.data(), it->second.size());
  if (!t->data) {
    std::memcpy(out, user, t->sector_size);
  } else if (t->sector_size == 2352) {
    mode1_sector(lba, user, out);
  } else if (t->sector_size == 2336) {
    // Only the user data is filled in; the subheader before it and the 280 bytes after it remain
    // zero.
    std::memset(out, 0, 2336);
    std::memcpy(out + 8, user, 2048);
  } else {
    std::memcpy(out, user, std::min<std::uint32_t>(t->sector_size, 2048));
  }
  return true;
}

FuzzOutcome fuzz_disc_description(const fs::path& file, const std::string& good, const std::string& alphabet,
                                  unsigned seed, int rounds) {
  FuzzOutcome outcome;
  // The seed fixes the whole series of edits, so a failing round can be repeated. The alphabet
  // must not be empty, because its size is used as a divisor below.
  std::mt19937 rng(seed);
  for (int round = 0; round < rounds; ++round) {
    std::string text = good;
    const int edits = 1 + static_cast<int>(rng() % 4);
    for (int e = 0; e < edits; ++e) {
      // Recomputed for each edit, since a truncation to 0 in this round may have left no text to
      // index.
      const std::size_t at = text.empty() ? 0 : rng() % text.size();
      const char c = alphabet[rng() % alphabet.size()];
      switch (rng() % 4) {
        case 0: text.resize(at); break;
        case 1: if (!text.empty()) text[at] = c; break;
        case 2: text.insert(at, 1, c); break;
        // Inserts up to ten digits, which can turn a small field into a number near the 32-bit
        // limit.
        case 3: text.insert(at, std::to_string(rng())); break;
      }
    }
    {
      // The block closes the stream, so the text is on file before open_disc reads it.
      std::ofstream out(file, std::ios::binary | std::ios::trunc);
      out << text;
    }
    std::string error;
    auto disc = gdrom::open_disc(file, error);
    if (!disc) {
      if (error.empty() || error.find('\n') != std::string::npos) outcome.bad.push_back("bad reason: [" + error + "]");
      continue;
    }
    ++outcome.opened;
    std::uint8_t out[gdrom::kRawSectorBytes];
    for (const gdrom::Track& t : disc->tracks) {
      // Eight sectors a track bound the time even when a damaged sheet yields a huge count.
      for (std::uint32_t i = 0; i < t.count && i < 8; ++i) {
        disc->read_raw(t.start + i, out);
        disc->read_user(t.start + i, out);
      }
      // One sector past the end is tried as well. The results are ignored: the reads have to
      // return, not succeed.
      disc->read_raw(t.start + t.count, out);
    }
  }
  return outcome;
}

// The listing is parsed from the log that run_tool wrote, so log must name a real file; an empty
// path would discard the output.
bool isoinfo_listing(const fs::path& iso, std::uint32_t start, const fs::path& log, IsoListing& out) {
  std::vector<std::string> argv{"isoinfo", "-l", "-i", iso.string()};
  // Tells isoinfo which disc LBA the file's first sector stands for, the counterpart of the -C
  // option in build_iso. It goes right behind the program name.
  if (start) argv.insert(argv.begin() + 1, {"-N", std::to_string(start)});
  if (run_tool(argv, log) != 0) return false;
  std::ifstream in(log);
  const std::regex header(R"(^Directory listing of /(.*)$)");
  // The groups are the type letter, the size, the extent and the name; the size comes before the
  // extent in the text but after it in the tuple.
  const std::regex entry(R"(^([d-])\S*\s+\d+\s+\d+\s+\d+\s+(\d+)\s.*\[\s*(\d+)\s+\d+\]\s+(.*?)\s*$)");
  std::string line, prefix;
  std::smatch m;
  while (std::getline(in, line)) {
    if (std::regex_match(line, m, header)) {
      // The listed folder ends in a slash, so prefix and name simply join: "DATA/" and
      // "LEVEL1.DAT;1" become "DATA/LEVEL1.DAT". The root gives an empty prefix.
      prefix = m[1];
    } else if (std::regex_match(line, m, entry)) {
      std::string name = m[4];
      if (name == "." || name == "..") continue;
      name = name.substr(0, name.find(';'));
      out[prefix + name] = {static_cast<std::uint32_t>(std::stoul(m[3])),
                            static_cast<std::uint32_t>(std::stoul(m[2])), m[1] == "d"};
    }
  }
  return !out.empty();
}

}  // namespace velt::test
