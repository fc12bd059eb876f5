// Installed-data folders written by hand: the manifest's forms and faults,
// and what each kind of sector reads as.
#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <string>
#include <sys/stat.h>
#include <vector>

#include "runtime/gdrom/sparse_disc.h"
#include "support/disc_builder.h"

namespace velt::gdrom {
namespace {

using test::TempDir;
using Bytes = std::vector<std::uint8_t>;

// Writes manifests and binary files into temporary folders, loads them as a SparseDisc and checks
// the sectors or the error text that come back. The SparseReads fixture lays out one folder with
// data, audio and file ranges and loads it before each of its tests; some of them then change that
// folder and load it again. Its three files use pattern bytes with different seeds, so a match
// shows both the file and the offset a sector came from. Buffers start as 0xEE, which tells a zero
// the disc wrote from a byte it left alone.
void write_text(const std::filesystem::path& p, const std::string& text) {
  test::write_file(p, Bytes(text.begin(), text.end()));
}

// Turns a failed load into a null pointer, so a test can assert on the pointer and print err with
// it.
std::unique_ptr<SparseDisc> load(const std::filesystem::path& dir, std::string& err) {
  auto d = std::make_unique<SparseDisc>();
  if (!d->load(dir, err)) return nullptr;
  return d;
}

// A failed read is recorded with its LBA and the test goes on, because gtest's ASSERT macros
// cannot be used in a function that returns a value.
Bytes user_of(Disc& d, std::uint32_t lba) {
  Bytes b(2048, 0xEE);
  EXPECT_TRUE(d.read_user(lba, b.data())) << lba;
  return b;
}

// Bytes past the end of b stay zero, the same padding the disc gives a short last sector:
// slice(file_, 2048, 2048) on 3000 bytes is 952 bytes and 1096 zeros.
Bytes slice(const Bytes& b, std::size_t at, std::size_t n) {
  Bytes out(n, 0);
  for (std::size_t i = 0; i < n && at + i < b.size(); ++i) out[i] = b[at + i];
  return out;
}

TEST(SparseDisc, ManifestFormsLoad) {
  TempDir dir("sparse-forms");
  // CRLF line ends, another version, the header not first, a short track
  // line, unknown and empty lines, extra fields.
  write_text(dir / "manifest.txt",
             "# made by hand\r\n\r\ntype 128\r\nsparse-disc 7 extra\r\n"
             "track 3 45000 10 2048 data trailing words\r\ntrack 2 150 1000\r\n"
             "bogus 1 2 3\r\nTRACK 9 0 1 2048 data\r\n");
  // A marker rather than an empty string, so the check below can tell that a successful load does
  // not write to err.
  std::string err = "untouched";
  auto d = load(dir.path(), err);
  ASSERT_NE(d, nullptr) << err;
  EXPECT_EQ(err, "untouched");
  // Only the two lowercase track lines count; "TRACK 9" is skipped like any unknown word.
  ASSERT_EQ(d->tracks.size(), 2u);
  // Track 2 comes first although the manifest lists it after track 3.
  EXPECT_EQ(d->tracks[0].number, 2u);
  EXPECT_EQ(d->tracks[0].start, 150u);
  EXPECT_EQ(d->tracks[0].count, 1000u);
  // The short line gives only number, start and count; the sector size falls back to 2352 and the
  // track to audio.
  EXPECT_EQ(d->tracks[0].sector_size, 2352u);
  EXPECT_FALSE(d->tracks[0].data);
  EXPECT_TRUE(d->tracks[1].data);
  // Follows from track 3 starting at 45000. The type line's 128 is the same value, so the next
  // manifest is needed to tell the two apart.
  EXPECT_EQ(d->disc_type, 0x80u);
  EXPECT_TRUE(d->image_path.empty());

  // The "type" line changes nothing: tracks below 45000 make a 0x20 disc.
  write_text(dir / "manifest.txt", "sparse-disc 1\ntype 128\ntrack 1 0 10 2048 data\n");
  d = load(dir.path(), err);
  ASSERT_NE(d, nullptr) << err;
  EXPECT_EQ(d->disc_type, 0x20u);
}

TEST(SparseDisc, LoadFailures) {
  struct Case {
    const char* manifest;  // null: no manifest.txt
    // The whole message, except when there is no manifest: then it is a prefix and the folder's
    // path follows.
    const char* error;
  };
  const Case cases[] = {
      {nullptr, "no manifest.txt in "},
      {"track 1 0 10 2048 data\n", "manifest.txt is not an installed-data manifest"},
      {"sparse-disc 1\ntype 32\n", "manifest.txt has no tracks"},
      {"sparse-disc 1\ntrack 1 0 10 2048 data\nfile 0 10 /etc/passwd\n", "refusing an unsafe path: /etc/passwd"},
      {"sparse-disc 1\ntrack 1 0 10 2048 data\nfile 0 10 A/../../x\n", "refusing an unsafe path: A/../../x"},
      {"sparse-disc 1\ntrack 1 0 10 2048 data\nfile 0 10 \\x\n", "refusing an unsafe path: \\x"},
      {"sparse-disc 1\ntrack 1 0 10 2048 data\nfile 0 10 C:x\n", "refusing an unsafe path: C:x"},
      {"sparse-disc 1\ntrack 1 0 10 2048 data\nfile 0 10 a//b\n", "refusing an unsafe path: a//b"},
      {"sparse-disc 1\ntrack 1 0 10 2048 data\nfile 0 10\n", "refusing an unsafe path: "},
      {"sparse-disc 1\ntrack 1 0 10 2048 data\nfile 0 10 A\x01" "B\n",
       "refusing a file name with a control character: A\\x01B"},
      {"sparse-disc 1\ntrack 1 0 10 2048 data\nfile 0 10 A\rB\n",
       "refusing a file name with a control character: A\\x0dB"},
      {"sparse-disc 1\ntrack 1 0 10 2048 data\nfile 0 10 DEL\x7f\n",
       "refusing a file name with a control character: DEL\\x7f"},
      {"sparse-disc 1\ntrack 1 0 10 4096 data\n", "manifest.txt line 2: unsupported sector size 4096"},
      {"sparse-disc 1\ntrack 1 0 10 0 data\n", "manifest.txt line 2: unsupported sector size 0"},
      {"sparse-disc 1\ntrack 1 0x10 10 2048 data\n", "manifest.txt line 2: bad number 0x10"},
      {"sparse-disc 1\ntrack 1 0 4294967296 2048 data\n", "manifest.txt line 2: bad number 4294967296"},
  };
  for (const Case& c : cases) {
    // A new folder for each case, so the case without a manifest cannot find an earlier one.
    TempDir dir("sparse-fail");
    if (c.manifest) write_text(dir / "manifest.txt", c.manifest);
    std::string err;
    EXPECT_EQ(open_sparse(dir.path(), err), nullptr) << c.error;
    if (c.manifest) {
      EXPECT_EQ(err, c.error);
    } else {
      EXPECT_EQ(err, c.error + dir.path().string());
    }
  }
}

class SparseReads : public testing::Test {
 protected:
  void SetUp() override {
    // Five whole sectors, 10240 bytes. The stored file is one sector and 952 bytes, and the audio
    // five sectors and 1000 bytes, so reads can end inside both.
    meta_ = test::pattern_bytes(5 * 2048, 7);
    file_ = test::pattern_bytes(3000, 8);
    audio_ = test::pattern_bytes(2352 * 5 + 1000, 9);
    test::write_file(dir_ / "meta.bin", meta_);
    test::write_file(dir_ / "files" / "DIR" / "F.BIN", file_);
    test::write_file(dir_ / "audio.bin", audio_);
    // A meta line gives first sector, count and byte offset in meta.bin; a file line gives first
    // sector, length in bytes and path. audiooffset counts tracks from zero: 1 is track 2, and 9
    // matches no track here.
    write_text(dir_ / "manifest.txt",
               "sparse-disc 1\n"
               "track 1 0 200 2352 data\n"
               "track 2 200 4 2352 audio\n"
               "audiooffset 1 4704\n"
               "track 3 300 2 2352 audio\n"
               "track 4 400 10 2336 data\n"
               "track 5 500 10 2048 data\n"
               "audiooffset 9 0\n"
               "meta 10 3 2048\n"
               "meta 130 2 0\n"
               "meta 400 1 0\n"
               "meta 500 1 18446744073709551615\n"
               "file 100 3000 DIR/F.BIN\n"
               "meta 120 5 4096\n");   // ends before 130 though {100,3} is before it
    std::string err;
    disc_ = load(dir_.path(), err);
    // A fatal failure in SetUp keeps the test body from running with a null disc_.
    ASSERT_NE(disc_, nullptr) << err;
  }
  // Declared before disc_ and so destroyed after it; the disc still reads from this folder after
  // loading.
  TempDir dir_{"sparse-reads"};
  Bytes meta_, file_, audio_;
  std::unique_ptr<SparseDisc> disc_;
};

TEST_F(SparseReads, DataSectors) {
  const Bytes zeros(2048, 0);
  EXPECT_EQ(user_of(*disc_, 10), slice(meta_, 2048, 2048));
  EXPECT_EQ(user_of(*disc_, 11), slice(meta_, 4096, 2048));
  EXPECT_EQ(user_of(*disc_, 12), slice(meta_, 6144, 2048));
  EXPECT_EQ(user_of(*disc_, 13), zeros);  // past the range
  EXPECT_EQ(user_of(*disc_, 100), slice(file_, 0, 2048));
  EXPECT_EQ(user_of(*disc_, 101), slice(file_, 2048, 2048));  // 952 bytes, then zeros
  // 3000 bytes round up to two sectors, 100 and 101, so 102 belongs to no range.
  EXPECT_EQ(disc_->find(102), nullptr);
  EXPECT_EQ(user_of(*disc_, 102), zeros);
  EXPECT_EQ(user_of(*disc_, 50), zeros);  // no range at all
  // The line for 120 is the last in the manifest, yet lookup finds it: ranges need not be listed
  // in sector order.
  EXPECT_EQ(user_of(*disc_, 120), slice(meta_, 4096, 2048));
  EXPECT_EQ(user_of(*disc_, 124), zeros);  // 4096 + 4 * 2048 + 2048 lies past meta.bin
  EXPECT_EQ(user_of(*disc_, 130), slice(meta_, 0, 2048));
  EXPECT_EQ(user_of(*disc_, 500), zeros);  // a huge offset reads as zeros

  // Raw layout by sector size: only the user data is set.
  std::uint8_t raw[2352];
  std::memset(raw, 0xEE, sizeof raw);
  // In a 2352-byte sector the user data starts at byte 16, and the 288 bytes after it are zero.
  ASSERT_TRUE(disc_->read_raw(10, raw));
  EXPECT_EQ(Bytes(raw, raw + 16), Bytes(16, 0));
  EXPECT_EQ(Bytes(raw + 16, raw + 2064), slice(meta_, 2048, 2048));
  EXPECT_EQ(Bytes(raw + 2064, raw + 2352), Bytes(288, 0));
  std::memset(raw, 0xEE, sizeof raw);
  // In a 2336-byte sector the user data starts at byte 8.
  ASSERT_TRUE(disc_->read_raw(400, raw));
  EXPECT_EQ(Bytes(raw, raw + 8), Bytes(8, 0));
  EXPECT_EQ(Bytes(raw + 8, raw + 2056), slice(meta_, 0, 2048));
  EXPECT_EQ(Bytes(raw + 2056, raw + 2336), Bytes(280, 0));
  EXPECT_EQ(raw[2336], 0xEE);  // nothing past the stored sector
  std::memset(raw, 0xEE, sizeof raw);
  ASSERT_TRUE(disc_->read_raw(501, raw));
  EXPECT_EQ(Bytes(raw, raw + 2048), zeros);
  EXPECT_EQ(raw[2048], 0xEE);
  // Sector 250 lies between tracks 2 and 3 and fails, whereas sector 50 is inside a track without
  // a range and reads as zeros.
  EXPECT_FALSE(disc_->read_raw(250, raw));  // outside every track
  EXPECT_FALSE(disc_->read_user(250, raw));
}

TEST_F(SparseReads, OverlappingRangesConsultOnlyTheLast) {
  TempDir dir("sparse-overlap");
  test::write_file(dir / "meta.bin", meta_);
  // The first range covers sectors 100 to 149 from byte 0, but meta.bin holds five sectors, so
  // only 100 to 104 have bytes behind them.
  write_text(dir / "manifest.txt", "sparse-disc 1\ntrack 1 0 200 2048 data\nmeta 100 50 0\nmeta 120 1 2048\n");
  std::string err;
  auto d = load(dir.path(), err);
  ASSERT_NE(d, nullptr) << err;
  EXPECT_EQ(user_of(*d, 110), Bytes(2048, 0));  // 20480 lies past meta.bin
  EXPECT_EQ(user_of(*d, 101), slice(meta_, 2048, 2048));
  EXPECT_EQ(user_of(*d, 130), Bytes(2048, 0));
}

TEST_F(SparseReads, AudioSectors) {
  std::uint8_t raw[2352];
  // Track 2 starts at sector 200 and byte 4704, so sector 201 starts at byte 7056.
  ASSERT_TRUE(disc_->read_raw(201, raw));
  EXPECT_EQ(Bytes(raw, raw + 2352), slice(audio_, 4704 + 2352, 2352));
  ASSERT_TRUE(disc_->read_raw(300, raw));  // no audiooffset line: byte 0
  EXPECT_EQ(Bytes(raw, raw + 2352), slice(audio_, 0, 2352));
  // Sector 203 starts at byte 11760 of 12760: 1000 bytes of audio, then 1352 zeros.
  ASSERT_TRUE(disc_->read_raw(203, raw));  // audio.bin ends inside: zeros after
  EXPECT_EQ(Bytes(raw, raw + 2352), slice(audio_, 4704 + 3 * 2352, 2352));

  std::filesystem::remove(dir_ / "audio.bin");
  std::string err;
  auto without = load(dir_.path(), err);
  ASSERT_NE(without, nullptr) << err;
  // Without audio.bin an audio sector fails instead of reading as silence; data sectors are not
  // affected.
  EXPECT_FALSE(without->read_raw(201, raw));
  EXPECT_TRUE(without->read_raw(10, raw));
}

TEST_F(SparseReads, MissingFilesReadAsZerosUntilTheyReturn) {
  std::filesystem::remove_all(dir_ / "files");
  std::filesystem::remove(dir_ / "meta.bin");
  std::filesystem::create_directory(dir_ / "meta.bin");  // a folder where the file should be
  std::string err;
  auto d = load(dir_.path(), err);
  ASSERT_NE(d, nullptr) << err;
  EXPECT_TRUE(d->metadata.empty());
  EXPECT_EQ(user_of(*d, 10), Bytes(2048, 0));
  EXPECT_EQ(user_of(*d, 100), Bytes(2048, 0));
  // Written after the load and after a failed read of sector 100, so the same disc has to look for
  // the file again.
  test::write_file(dir_ / "files" / "DIR" / "F.BIN", file_);
  EXPECT_EQ(user_of(*d, 101), slice(file_, 2048, 2048));
}

// Pipes where the installed files should be are never opened: a read would
// wait for a writer forever. A manifest far larger than any disc's is refused.
TEST_F(SparseReads, PipesAndHugeManifestsAreNotWaitedOn) {
  // mkfifo fails if the path already exists, so the regular file has to go first.
  std::filesystem::remove(dir_ / "audio.bin");
  ASSERT_EQ(::mkfifo((dir_ / "audio.bin").c_str(), 0600), 0);
  std::filesystem::remove(dir_ / "files" / "DIR" / "F.BIN");
  ASSERT_EQ(::mkfifo((dir_ / "files" / "DIR" / "F.BIN").c_str(), 0600), 0);
  std::string err;
  auto d = load(dir_.path(), err);
  ASSERT_NE(d, nullptr) << err;
  std::uint8_t raw[2352];
  EXPECT_FALSE(d->read_raw(201, raw));                  // as without audio.bin
  EXPECT_EQ(user_of(*d, 100), Bytes(2048, 0));          // as a missing file

  TempDir pipe_dir("sparse-pipe");
  ASSERT_EQ(::mkfifo((pipe_dir / "manifest.txt").c_str(), 0600), 0);
  EXPECT_EQ(load(pipe_dir.path(), err), nullptr);
  // The suffix sets a pipe apart from a manifest that does not exist.
  EXPECT_EQ(err, "no manifest.txt in " + pipe_dir.path().string() + " (not a regular file)");

  TempDir big_dir("sparse-big");
  {
    // The inner scope closes the stream, so the file has its full size before it is loaded.
    std::ofstream big(big_dir / "manifest.txt", std::ios::binary);
    big << "sparse-disc 1\n";
    // Seeking past the end and writing one byte gives a file of 64 MiB plus 2 bytes without
    // writing all of it. The header is valid, so the size is the only fault.
    big.seekp((64 << 20) + 1);
    big << '\n';
  }
  EXPECT_EQ(load(big_dir.path(), err), nullptr);
  EXPECT_EQ(err, "manifest.txt in " + big_dir.path().string() + " is larger than 64 MiB");
}

TEST(SparsePath, Rule) {
  // A backslash is accepted inside a name, though not at the start.
  for (const char* ok : {"A", "DATA/FILE.BIN", "a.b/c.d", "x\\y", ".hidden"}) EXPECT_TRUE(is_safe_relative_path(ok)) << ok;
  // Two dots are refused anywhere, even within a name as in "A..B"; "A//B" and "A/" have an empty
  // part.
  for (const char* bad : {"", "/A", "\\A", "..", "A/..", "A..B", "C:", "A//B", "A/"})
    EXPECT_FALSE(is_safe_relative_path(bad)) << bad;
  // The explicit length keeps the zero byte; as a plain C string this would end at "A", which is
  // accepted.
  EXPECT_FALSE(is_safe_relative_path(std::string("A\0B", 3)));
  for (const char* bad : {"A\nB", "A\x1f", "\x7f", "A\tB"}) EXPECT_FALSE(is_safe_relative_path(bad)) << bad;
}

}  // namespace
}  // namespace velt::gdrom
