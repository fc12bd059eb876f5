// Disc fixtures for tests: ISO9660 images made with genisoimage (or xorriso),
// raw Mode-1 and audio sectors, and the same disc written as GDI and as a CUE
// sheet with BIN files.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <set>
#include <string>
#include <tuple>
#include <vector>

#include "runtime/gdrom/disc.h"
#include "support/temp_dir.h"

namespace velt::test {

namespace fs = std::filesystem;

// Damages a valid disc description (GDI or CUE text) at random, `rounds`
// times with 1 to 4 edits each (truncation, replaced, inserted characters
// from `alphabet`, inserted numbers), writes it as `file` and opens it. Every
// round must give a disc, whose first sectors of each track are then read, or
// a one-line reason; `bad` collects the reasons that break that rule.
struct FuzzOutcome {
  int opened = 0;
  std::vector<std::string> bad;
};
FuzzOutcome fuzz_disc_description(const fs::path& file, const std::string& good, const std::string& alphabet,
                                  unsigned seed, int rounds);

// path -> (extent LBA, size, is_dir), as `isoinfo -l` lists an ISO image
// whose sectors start at disc LBA `start` (names without ";1"). False when
// isoinfo fails or lists nothing; its output goes to `log`.
using IsoListing = std::map<std::string, std::tuple<std::uint32_t, std::uint32_t, bool>>;
bool isoinfo_listing(const fs::path& iso, std::uint32_t start, const fs::path& log, IsoListing& out);

// Runs a program with arguments (no shell), its output going to log (or
// discarded when log is empty). Returns its exit status, -1 when it could
// not be started.
int run_tool(const std::vector<std::string>& argv, const fs::path& log = {});

// True when an executable of that name is on PATH.
bool have_tool(const std::string& name);

// Writes bytes to a file, creating its folders. Throws on failure.
void write_file(const fs::path& path, const std::vector<std::uint8_t>& bytes);
std::vector<std::uint8_t> read_file(const fs::path& path);

// One file of an ISO9660 image; folders in path ("DATA/LEVEL1.DAT") are made.
struct IsoFile {
  std::string path;
  std::vector<std::uint8_t> data;
};

struct IsoOptions {
  std::vector<IsoFile> files;
  std::vector<std::uint8_t> ip_bin;   // system area (first 16 sectors) when not empty
  std::uint32_t start_lba = 0;        // extents count from this disc LBA (-C 0,start)
  std::string volume_id = "VELT_TEST";
  bool lowercase = false;             // keep lower-case names as given
};

// The ISO9660 tool found on PATH: "genisoimage", "xorriso" or "" for none.
std::string iso_tool();

// Builds an ISO9660 image of 2048-byte sectors; work_dir holds the tool's
// input and output. False with a reason in err when no tool is present or it
// fails.
bool build_iso(const fs::path& work_dir, const IsoOptions& options,
               std::vector<std::uint8_t>& image, std::string& err);

// A 16-sector IP.BIN whose boot-file field (bytes 96..111) holds boot_name
// padded with blanks.
std::vector<std::uint8_t> make_ip_bin(const std::string& boot_name);

// The complete raw Mode-1 sector of lba around 2048 user bytes.
void mode1_sector(std::uint32_t lba, const std::uint8_t* user, std::uint8_t* out);

// The complete raw Mode-2 Form-1 sector of lba (subheader 00 00 08 00 twice,
// then the user bytes, EDC and parity).
void mode2_form1_sector(std::uint32_t lba, const std::uint8_t* user, std::uint8_t* out);

// Pseudo-random 16-bit stereo samples: 2352 bytes a sector.
std::vector<std::uint8_t> audio_samples(std::uint32_t sectors, std::uint32_t seed);

// Deterministic filler bytes.
std::vector<std::uint8_t> pattern_bytes(std::size_t size, std::uint32_t seed);

// One track as written to its file.
struct TrackImage {
  bool data = true;
  // data: 2048 (user data), 2336 (Mode-2 Form-1 without sync and header,
  // "MODE2/2336" in the CUE, which the CUE reader takes as 2352-byte
  // sectors) or 2352 (Mode 1); audio: 2352
  std::uint32_t sector_size = 2352;
  std::vector<std::uint8_t> bytes;    // data: 2048 user bytes a sector; audio: 2352 bytes a sector
  std::uint32_t pregap = 0;           // zero sectors before INDEX 01, stored in the file
  bool high_density = false;          // the track opens the high-density area (LBA 45000)
};

struct DiscFiles {
  fs::path gdi;                         // empty when the layout has no GDI form
  fs::path cue;
  std::vector<gdrom::Track> tracks;     // the table the GDI reader should give (and the CUE
                                        // reader too, but for 2336-byte tracks)
};

// Writes the tracks as files in dir ("<stem> (Track N).bin") with a CUE sheet
// "<stem>.cue" and, unless one_file, a GDI "<stem>.gdi" describing the same
// disc. With one_file all tracks share "<stem>.bin" (every track must then
// have 2352-byte sectors). A track's pregap is stored in its CUE file before
// INDEX 01; the GDI names a copy without it ("<stem> (Track N) no pregap.bin"),
// as GDI track files begin at the track's first sector. Track positions
// follow the CUE reader: a file moves the next file's start by its size /
// 2352 sectors, so a track of 2048- or 2336-byte sectors should be followed
// by a pregap or the high-density area, or be the last, to keep the tracks
// from overlapping.
bool write_disc(const fs::path& dir, const std::string& stem, const std::vector<TrackImage>& tracks,
                bool one_file, DiscFiles& out, std::string& err);

// A GD-ROM: track 1 a small Mode-1 ISO9660 track at LBA 0, track 2 audio
// with a 2-second pregap stored in its file, track 3 the game's Mode-1 data
// track at LBA 45000 with IP.BIN naming 1ST_READ.BIN and a file tree.
struct GdromFixture {
  DiscFiles files;
  std::vector<IsoFile> iso_files;       // the files of track 3
  std::string boot_name = "1ST_READ.BIN";
  std::vector<std::uint8_t> ip_bin;
  fs::path hd_iso;                      // track 3 as an ISO image file (2048-byte sectors)
};
bool make_gdrom_fixture(const fs::path& dir, GdromFixture& out, std::string& err);

// A CD: one BIN ("cd image.bin") holding a Mode-1 ISO9660 data track and an
// audio track whose 2-second pregap (INDEX 00) lies in the same file. CUE
// only (files.gdi stays empty).
struct CdFixture {
  DiscFiles files;
  std::vector<IsoFile> iso_files;
  fs::path iso;                         // the data track as an ISO image file
};
bool make_cd_fixture(const fs::path& dir, CdFixture& out, std::string& err);

// A disc held in memory: a track table and the user data of the sectors that
// were set (others read as zeros). Raw sectors are built from the user data
// by the track's sector size: 2048 as is, 2336 after an 8-byte zero subheader,
// 2352 as a full Mode-1 sector (audio tracks: the stored 2352 bytes).
class MemoryDisc : public gdrom::Disc {
 public:
  // Adds a track; call finish() once all are added.
  void add_track(std::uint32_t number, std::uint32_t start, std::uint32_t count,
                 std::uint32_t sector_size, bool data);
  void finish() { finish_tracks(); }
  // Sets the user data of one sector (2048 bytes; shorter is zero-padded).
  void set_user(std::uint32_t lba, const std::vector<std::uint8_t>& bytes);
  // Sets the stored bytes of an audio sector (2352 bytes).
  void set_raw(std::uint32_t lba, const std::vector<std::uint8_t>& bytes);
  // Sets consecutive sectors from a buffer of whole 2048-byte sectors.
  void set_user_run(std::uint32_t lba, const std::vector<std::uint8_t>& bytes);
  std::vector<std::uint8_t>* user(std::uint32_t lba);
  bool read_raw(std::uint32_t lba, std::uint8_t* out) override;

  std::map<std::uint32_t, std::vector<std::uint8_t>> sectors;
  std::set<std::uint32_t> failing;   // LBAs whose read fails
  std::uint64_t reads = 0;           // read_raw calls
};

}  // namespace velt::test
