// The CHD reader against CHD files written here bit by bit: header checks,
// the compressed hunk map (Huffman table, run lengths, copies, CRCs), the
// codecs, the metadata chain, the CHD disc's track layout and sector reads,
// the CD sector EDC/ECC, and a short fuzz run over damaged files.
#include <gtest/gtest.h>
#include <lzma.h>
#include <zlib.h>
#include <zstd.h>

#include <cstring>
#include <functional>
#include <random>

#include "runtime/gdrom/cd_ecc.h"
#include "runtime/gdrom/chd.h"
#include "runtime/gdrom/chd_disc.h"
#include "runtime/gdrom/disc.h"
#include "support/disc_builder.h"

namespace velt::gdrom {
namespace {

using Bytes = std::vector<uint8_t>;
using test::TempDir;

// ---------------------------------------------------------------------------
// Compressors for building hunks.

Bytes deflate_raw(const Bytes& in) {
  // The negative window size (-15) makes zlib write a bare deflate stream with a 32 KiB window,
  // without the zlib header or the closing Adler-32. A reader that expects the wrapped form would
  // reject these bytes.
  z_stream z{};
  EXPECT_EQ(deflateInit2(&z, 9, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY), Z_OK);
  // Z_FINISH is called just once, so the whole result must fit in one go. The bound is taken after
  // deflateInit2 because it depends on the settings in z.
  Bytes out(deflateBound(&z, in.size()) + 16);
  z.next_in = const_cast<Bytef*>(in.data());
  z.avail_in = static_cast<uInt>(in.size());
  z.next_out = out.data();
  z.avail_out = static_cast<uInt>(out.size());
  EXPECT_EQ(deflate(&z, Z_FINISH), Z_STREAM_END);
  // The buffer was sized for the worst case. Left at that size, the slack would count as part of
  // the hunk's compressed length.
  out.resize(z.total_out);
  deflateEnd(&z);
  return out;
}

// Makes a raw LZMA1 stream with no container. Nothing in the output records lc, lp, pb or the
// dictionary size, so the decoder must already know values that suit the ones set here.
Bytes lzma_raw(const Bytes& in) {
  lzma_options_lzma opt{};
  lzma_lzma_preset(&opt, 6);
  opt.dict_size = 1u << 16;
  opt.lc = 3;
  opt.lp = 0;
  opt.pb = 2;
  // liblzma finds the end of the filter chain by the LZMA_VLI_UNKNOWN entry, so the array needs
  // that second element even for a single filter.
  lzma_filter filters[2] = {{LZMA_FILTER_LZMA1, &opt}, {LZMA_VLI_UNKNOWN, nullptr}};
  lzma_stream s = LZMA_STREAM_INIT;
  EXPECT_EQ(lzma_raw_encoder(&s, filters), LZMA_OK);
  Bytes out(in.size() * 2 + 1024);
  s.next_in = in.data();
  s.avail_in = in.size();
  s.next_out = out.data();
  s.avail_out = out.size();
  lzma_ret r;
  // LZMA_OK means there is more to do, so the call repeats until any other code comes back. If the
  // output buffer were too small the loop would still end, with an error code that the check below
  // reports.
  do r = lzma_code(&s, LZMA_FINISH);
  while (r == LZMA_OK);
  EXPECT_EQ(r, LZMA_STREAM_END);
  out.resize(s.total_out);
  lzma_end(&s);
  return out;
}

// Unlike the two raw streams above, a zstd frame carries its own header, so the decoder needs no
// outside parameters.
Bytes zstd_frame(const Bytes& in) {
  Bytes out(ZSTD_compressBound(in.size()));
  size_t n = ZSTD_compress(out.data(), out.size(), in.data(), in.size(), 3);
  EXPECT_FALSE(ZSTD_isError(n));
  out.resize(n);
  return out;
}

enum class Packer { kZlib, kLzma, kZstd };

Bytes pack(Packer p, const Bytes& in) {
  switch (p) {
    case Packer::kZlib: return deflate_raw(in);
    case Packer::kLzma: return lzma_raw(in);
    case Packer::kZstd: return zstd_frame(in);
  }
  // Reached only for a value outside the enum. The switch returns for the three named packers.
  return {};
}

// A CD codec hunk (cdzl, cdlz, cdzs) of whole 2448-byte frames; frames listed
// in `strip` lose their sync and P/Q parity, with their ECC flag set.
Bytes cd_hunk(const Bytes& frames, Packer sectors_with, Packer subcode_with, const std::vector<int>& strip = {}) {
  // The division rounds down, so `frames` has to be a whole number of 2448-byte frames. Each is
  // 2352 sector bytes followed by 96 subcode bytes.
  const size_t n = frames.size() / kChdCdFrameBytes;
  Bytes sectors, subcode;
  Bytes flags((n + 7) / 8, 0);
  for (size_t f = 0; f < n; ++f) {
    Bytes s(frames.begin() + f * 2448, frames.begin() + f * 2448 + 2352);
    if (std::find(strip.begin(), strip.end(), int(f)) != strip.end()) {
      // One flag bit a frame, lowest bit first: frame 2 sets 0x04 in byte 0, and frame 9 would set
      // 0x02 in byte 1.
      flags[f / 8] |= uint8_t(1u << (f % 8));
      // Only the 12 sync bytes and the parity are zeroed. The address and mode in bytes 12 to 15
      // stay, as do the user data and the EDC, because the reader has to compute the parity again
      // from them.
      std::memset(s.data(), 0, 12);
      std::memset(s.data() + kCdEccPOffset, 0, 2352 - kCdEccPOffset);
    }
    // All sector parts are gathered in one stream and all subcode parts in another. The reader
    // must therefore weave them back together, 2352 and 96 bytes at a time.
    sectors.insert(sectors.end(), s.begin(), s.end());
    subcode.insert(subcode.end(), frames.begin() + f * 2448 + 2352, frames.begin() + (f + 1) * 2448);
  }
  Bytes a = pack(sectors_with, sectors), b = pack(subcode_with, subcode);
  Bytes out = flags;
  // The length of the sector stream takes two bytes, or three once the unpacked hunk reaches 65536
  // bytes. A hunk of 4 frames is 9792 bytes and uses two. The subcode stream's length is not
  // written: it is whatever remains of the hunk's compressed length.
  if (frames.size() >= 65536) out.push_back(uint8_t(a.size() >> 16));
  out.push_back(uint8_t(a.size() >> 8));
  out.push_back(uint8_t(a.size()));
  out.insert(out.end(), a.begin(), a.end());
  out.insert(out.end(), b.begin(), b.end());
  return out;
}

// CRC-16 with polynomial 0x1021, start value 0xFFFF, highest bit first and no final inversion. It
// serves two purposes in the writer: over each hunk's decompressed bytes, and over the expanded
// map rows.
uint16_t crc16(const Bytes& b) {
  uint16_t crc = 0xFFFF;
  for (uint8_t v : b) {
    crc ^= uint16_t(v << 8);
    for (int k = 0; k < 8; ++k) crc = (crc & 0x8000) ? uint16_t((crc << 1) ^ 0x1021) : uint16_t(crc << 1);
  }
  return crc;
}

// ---------------------------------------------------------------------------
// A small CHD v5 writer.

struct WHunk {
  int symbol = 0;       // map type: 0-3 codec slot, 4 stored, 5 copy, 6 parent, 9/10 copy forms, ...
  Bytes stored;         // bytes in the file (types 0-4)
  Bytes data;           // the decompressed hunk (for its CRC)
  uint64_t ref = 0;     // type 5/6: the hunk or unit referenced
};

struct WMeta {
  uint32_t tag;
  std::string text;  // written with a closing NUL, as chdman does
  uint8_t flags = 1;
};

struct WChd {
  // Changes only the number in the header. The rest of the file keeps the version 5 layout
  // whatever is set here.
  uint32_t version = 5;
  uint32_t hunk_bytes = 4 * kChdCdFrameBytes;
  uint32_t compressors[4] = {};
  uint64_t logical_bytes = 0;  // 0: hunks x hunk_bytes
  std::vector<WHunk> hunks;
  std::vector<WMeta> meta;
  // The writer does not expand these. `hunks` must still hold one entry for each hunk the runs
  // produce, since the map fields, the rows for the CRC and the default logical size come from
  // there.
  std::vector<int> symbols;    // when set: the type symbols exactly as written (run lengths)
  // build() does not clear the compressor tags in this mode, so a test that wants a plain map
  // leaves `compressors` all zero.
  bool plain_map = false;      // one u32 a hunk; empty `stored` = zero hunk
  bool bad_map_crc = false;
  bool parent = false;
  bool meta_loop = false;
  // Width of a type 5 reference in the bit stream. With 8 bits the reference must be below 256, as
  // put() drops higher bits.
  int self_bits = 8;
};

// Appends values highest bit first. `used` counts the bits taken in the last byte, and starting at
// 8 makes the first put() add a byte. Two calls of put(4, 4) give 0100 0100, the single byte 0x44.
// Unused bits at the end stay zero.
struct BitWriter {
  Bytes bytes;
  int used = 8;
  void put(uint64_t v, int n) {
    for (int i = n - 1; i >= 0; --i) {
      if (used == 8) {
        bytes.push_back(0);
        used = 0;
      }
      if ((v >> i) & 1) bytes.back() |= uint8_t(0x80 >> used);
      ++used;
    }
  }
};

// Overwrites n bytes that must already exist; it never grows the buffer. Callers resize first, or
// patch a header field that was zero until its value was known.
void put_be(Bytes& b, size_t at, uint64_t v, int n) {
  for (int i = 0; i < n; ++i) b[at + i] = uint8_t(v >> (8 * (n - 1 - i)));
}

// Lays the file out as header, metadata, hunk data and then the map. The metadata and map offsets
// in the header are filled in when each part's position is known. Nothing is validated, so a test
// can ask for a file that the reader has to refuse.
Bytes build(const WChd& w) {
  Bytes file(124, 0);
  std::memcpy(file.data(), "MComprHD", 8);
  put_be(file, 8, 124, 4);
  put_be(file, 12, w.version, 4);
  for (int i = 0; i < 4; ++i) put_be(file, 16 + 4 * i, w.compressors[i], 4);
  // The default gives exactly as many hunks as there are entries. A test that sets logical_bytes
  // can claim far more than the file holds.
  put_be(file, 32, w.logical_bytes ? w.logical_bytes : uint64_t(w.hunks.size()) * w.hunk_bytes, 8);
  put_be(file, 56, w.hunk_bytes, 4);
  put_be(file, 60, kChdCdFrameBytes, 4);
  // Any nonzero byte in this field names a parent, so one byte is enough. The reader's complaint
  // does not depend on a real hash.
  if (w.parent) file[104] = 0x5A;

  // Metadata chain.
  if (!w.meta.empty()) put_be(file, 48, file.size(), 8);
  // An entry is a 16-byte head (tag 4, flags 1, length 3, next offset 8) followed by its text. The
  // first one starts at byte 124, right after the header.
  size_t first_meta = file.size();
  for (size_t i = 0; i < w.meta.size(); ++i) {
    const WMeta& m = w.meta[i];
    size_t at = file.size();
    file.resize(at + 16);
    put_be(file, at, m.tag, 4);
    file[at + 4] = m.flags;
    // The length counts the closing NUL: "TRACK:1 A" has 9 characters and is written as 10.
    put_be(file, at + 5, m.text.size() + 1, 3);
    file.insert(file.end(), m.text.begin(), m.text.end());
    file.push_back(0);
    // Must be computed after the text is appended, as the next entry begins exactly at the current
    // end of the file. The last entry holds 0 to end the chain, or points back to the first when a
    // loop is wanted.
    uint64_t next = i + 1 < w.meta.size() ? file.size() : (w.meta_loop ? first_meta : 0);
    put_be(file, at + 8, next, 8);
  }

  if (w.plain_map) {
    // Stored hunks at multiples of the hunk size.
    while (file.size() % w.hunk_bytes) file.push_back(0);
    std::vector<uint32_t> blocks;
    for (const WHunk& h : w.hunks) {
      // Block 0 can stand for a zero hunk because the header occupies that part of the file, so no
      // stored hunk can ever have block number 0.
      if (h.stored.empty()) {
        blocks.push_back(0);
        continue;
      }
      // A plain map entry counts in hunk sizes, not bytes. With 9792-byte hunks and less than that
      // of header and metadata, the first stored hunk sits at byte 9792 and gets block 1.
      blocks.push_back(uint32_t(file.size() / w.hunk_bytes));
      file.insert(file.end(), h.stored.begin(), h.stored.end());
      // Pads a short hunk to full size so that the next one stays on a multiple of hunk_bytes.
      // `stored` must not be longer than a hunk, or the subtraction wraps around.
      file.resize(file.size() + (w.hunk_bytes - h.stored.size()));
    }
    put_be(file, 40, file.size(), 8);
    for (uint32_t b : blocks) {
      file.resize(file.size() + 4);
      put_be(file, file.size() - 4, b, 4);
    }
    return file;
  }

  // The compressed map does not store an offset for each hunk. The reader starts here and adds up
  // lengths, so hunk data must follow in map order without gaps.
  const uint64_t first_offset = file.size();
  for (const WHunk& h : w.hunks)
    if (h.symbol <= 4) file.insert(file.end(), h.stored.begin(), h.stored.end());

  // The map: every code length 4, so symbol s is written as its 4 bits.
  BitWriter bits;
  // These are the code lengths of the 16 symbols, each itself a 4-bit number. Sixteen codes of
  // length 4 fill the code space exactly, and canonical numbering then gives symbol s the code s.
  for (int i = 0; i < 16; ++i) bits.put(4, 4);
  // All type symbols come first in the stream, and the lengths, CRCs and references of the hunks
  // follow in a second pass. The order matters because the reader cannot tell which fields a hunk
  // has before it knows its type.
  if (!w.symbols.empty()) {
    for (int s : w.symbols) bits.put(s, 4);
  } else {
    for (const WHunk& h : w.hunks) bits.put(h.symbol, 4);
  }
  uint16_t crc = 0xFFFF;
  Bytes rows;
  uint64_t offset = first_offset, last_self = 0;
  // Writes each hunk's fields to the bit stream and, beside it, the 12-byte row a reader should
  // end up with after expanding the map: type 1, length 3, offset 6, CRC 2. The rows are not
  // stored in the file and serve only for the checksum.
  for (size_t i = 0; i < w.hunks.size(); ++i) {
    const WHunk& h = w.hunks[i];
    uint8_t type = uint8_t(h.symbol);
    uint32_t length = 0;
    uint16_t hcrc = 0;
    uint64_t off = offset;
    if (h.symbol <= 4) {
      length = uint32_t(h.stored.size());
      hcrc = crc16(h.data);
      // A stored hunk gets no length in the stream, as the reader takes it to be a full hunk. Its
      // `stored` must therefore be exactly hunk_bytes long, or the row and every later offset
      // would disagree with the reader.
      if (h.symbol < 4) bits.put(length, 24);
      bits.put(hcrc, 16);
      offset += length;
    } else if (h.symbol == 5) {
      // For a copy, the row's offset field holds a hunk number instead of a file position, and
      // `offset` does not move because no data was added.
      bits.put(h.ref, w.self_bits);
      off = last_self = h.ref;
    } else if (h.symbol == 9 || h.symbol == 10) {
      // Neither form writes any bits; the target follows from the last one. After a copy of hunk
      // 1, symbol 9 copies hunk 1 again, while symbol 10 first steps to hunk 2. The row records
      // both as plain type 5.
      if (h.symbol == 10) ++last_self;
      type = 5;
      off = last_self;
    } else if (h.symbol == 6) {
      bits.put(h.ref, 8);
      off = h.ref;
    }
    Bytes row(12);
    row[0] = type;
    put_be(row, 1, length, 3);
    put_be(row, 4, off, 6);
    put_be(row, 10, hcrc, 2);
    rows.insert(rows.end(), row.begin(), row.end());
  }
  // The checksum covers the expanded rows and not the packed bits, so it also catches a reader
  // that expands runs or short copy forms wrongly.
  crc = crc16(rows);
  if (w.bad_map_crc) crc ^= 1;
  const uint64_t map_at = file.size();
  put_be(file, 40, map_at, 8);
  // The 16-byte map head: packed size 4, offset of the first hunk 6, CRC 2, then the three field
  // widths and a spare byte. The widths must match those passed to put() above.
  Bytes mh(16);
  put_be(mh, 0, bits.bytes.size(), 4);
  put_be(mh, 4, first_offset, 6);
  put_be(mh, 10, crc, 2);
  mh[12] = 24;  // length bits
  mh[13] = uint8_t(w.self_bits);
  mh[14] = 8;   // parent bits
  file.insert(file.end(), mh.begin(), mh.end());
  file.insert(file.end(), bits.bytes.begin(), bits.bytes.end());
  return file;
}

// Deterministic frames: sector bytes as a Mode-1 sector with valid EDC and
// parity, subcode a pattern.
Bytes cd_frames(uint32_t first_lba, uint32_t n, uint32_t seed) {
  Bytes out(size_t(n) * 2448);
  std::mt19937 rng(seed);
  for (uint32_t f = 0; f < n; ++f) {
    uint8_t user[2048];
    // Keeping three bits of each random byte leaves the data compressible yet different from
    // sector to sector. The fixed seed gives the same frames on every run.
    for (auto& b : user) b = uint8_t(rng() & 7);
    // A stripped frame can only come back identical if its sync and parity were right to begin
    // with. Arbitrary bytes in their place would be lost by cd_hunk's stripping.
    cd_build_mode1_sector(first_lba + f, user, &out[size_t(f) * 2448]);
    for (int i = 0; i < 96; ++i) out[size_t(f) * 2448 + 2352 + i] = uint8_t(f + i);
  }
  return out;
}

// Bytes from 0 to 4, repeatable for a given seed and easy to compress. There is no sector
// structure, which suits the codecs that know nothing of CD frames.
Bytes pattern(size_t n, uint32_t seed) {
  Bytes b(n);
  std::mt19937 rng(seed);
  for (auto& v : b) v = uint8_t(rng() % 5);
  return b;
}

// Slot 4 means stored. `data` is used only for the CRC, so passing something other than what
// `stored` unpacks to produces a hunk that must fail its check.
WHunk codec_hunk(int slot, Bytes stored, Bytes data) { return WHunk{slot, std::move(stored), std::move(data), 0}; }
WHunk copy_hunk(int symbol, uint64_t ref = 0) { return WHunk{symbol, {}, {}, ref}; }

class ChdFiles : public ::testing::Test {
 protected:
  std::string write(const std::string& name, const Bytes& bytes) {
    test::write_file(dir_ / name, bytes);
    return (dir_ / name).string();
  }
  TempDir dir_{"chd-format"};
};

// ---------------------------------------------------------------------------

TEST(CdEcc, EdcIsTheCdRomCrc) {
  // The catalogued check value of CRC-32/CD-ROM-EDC.
  EXPECT_EQ(cd_edc(reinterpret_cast<const uint8_t*>("123456789"), 9), 0x6EC2EDC4u);
}

TEST(CdEcc, Mode1SectorLayout) {
  uint8_t user[2048], s[2352];
  for (int i = 0; i < 2048; ++i) user[i] = uint8_t(i * 7);
  struct Case {
    uint32_t lba;
    uint8_t m, sec, fr;
  };
  // An address is the LBA plus 150 frames, split into minutes, seconds and frames of 75 a second,
  // in BCD. LBA 44850 becomes 45000, which is 600 seconds or 10:00:00. LBA 45074 becomes 45224 =
  // 602 x 75 + 74, so 10:02:74, stored as 0x10, 0x02, 0x74.
  for (Case c : {Case{0, 0x00, 0x02, 0x00}, Case{44850, 0x10, 0x00, 0x00}, Case{45000 + 74, 0x10, 0x02, 0x74}}) {
    cd_build_mode1_sector(c.lba, user, s);
    EXPECT_EQ(std::memcmp(s, kCdSync, 12), 0);
    EXPECT_EQ(s[12], c.m);
    EXPECT_EQ(s[13], c.sec);
    EXPECT_EQ(s[14], c.fr);
    EXPECT_EQ(s[15], 1);
    EXPECT_EQ(std::memcmp(s + 16, user, 2048), 0);
    // The EDC is stored lowest byte first and covers the 2064 bytes before it: sync, header and
    // user data. The cast on the top byte avoids shifting into the sign bit of an int.
    uint32_t edc = s[2064] | (s[2065] << 8) | (s[2066] << 16) | (uint32_t(s[2067]) << 24);
    EXPECT_EQ(edc, cd_edc(s, 2064));
    EXPECT_TRUE(cd_ecc_ok(s));
  }
  s[100] ^= 1;
  EXPECT_FALSE(cd_ecc_ok(s));
}

TEST(CdEcc, Mode2ParityCountsTheHeaderAsZero) {
  uint8_t s[2352] = {};
  std::memcpy(s, kCdSync, 12);
  s[12] = 0x00, s[13] = 0x02, s[14] = 0x10, s[15] = 2;
  // Fills the 8-byte subheader and 2048 bytes of user data, 2056 bytes in all. That is the range
  // the EDC covers in this form, without the sync and header.
  for (int i = 16; i < 2072; ++i) s[i] = uint8_t(i * 13);
  cd_write_mode2_form1_edc_ecc(s);
  EXPECT_TRUE(cd_ecc_ok(s));
  uint32_t edc = s[2072] | (s[2073] << 8) | (s[2074] << 16) | (uint32_t(s[2075]) << 24);
  EXPECT_EQ(edc, cd_edc(s + 16, 2056));
  s[13] = 0x45;  // another address: parity unchanged
  EXPECT_TRUE(cd_ecc_ok(s));
  // The mode byte decides how the parity is checked. The bytes are otherwise unchanged, so the
  // failure comes from the header now entering the sum.
  s[15] = 1;  // as Mode 1 the header counts
  EXPECT_FALSE(cd_ecc_ok(s));
}

// ---------------------------------------------------------------------------

TEST_F(ChdFiles, CodecsCopiesAndStoredHunks) {
  WChd w;
  // The position in this array is the type symbol used below: a hunk with symbol 1 is unpacked by
  // compressors[1].
  w.compressors[0] = chd_tag("cdzl");
  w.compressors[1] = chd_tag("cdlz");
  w.compressors[2] = chd_tag("zlib");
  w.compressors[3] = chd_tag("lzma");
  const Bytes f0 = cd_frames(0, 4, 1), f1 = cd_frames(4, 4, 2), f2 = pattern(w.hunk_bytes, 3),
              f3 = pattern(w.hunk_bytes, 4), f4 = pattern(w.hunk_bytes, 5);
  w.hunks = {
      codec_hunk(0, cd_hunk(f0, Packer::kZlib, Packer::kZlib, {0, 2, 3}), f0),  // 0 cdzl, parity regenerated
      codec_hunk(1, cd_hunk(f1, Packer::kLzma, Packer::kZlib, {1}), f1),        // 1 cdlz
      codec_hunk(2, deflate_raw(f2), f2),                                        // 2 zlib
      codec_hunk(3, lzma_raw(f3), f3),                                           // 3 lzma
      codec_hunk(4, f4, f4),                                                     // 4 stored
      copy_hunk(5, 1),                                                           // 5 = hunk 1
      copy_hunk(9),                                                              // 6 = last copied (1)
      copy_hunk(10),                                                             // 7 = last copied + 1 (2)
      copy_hunk(5, 6),                                                           // 8 = hunk 6 = hunk 1
  };
  ChdFile chd;
  std::string err;
  ASSERT_TRUE(chd.open(write("a.chd", build(w)), err)) << err;
  EXPECT_EQ(chd.header().hunk_count, 9u);
  EXPECT_EQ(chd.header().hunk_bytes, w.hunk_bytes);
  // Hunk 8 refers to hunk 6, itself a copy of hunk 1, so the reader must follow more than one
  // step. Hunk 7 steps from target 1 to 2 and so equals the zlib hunk.
  const Bytes* want[] = {&f0, &f1, &f2, &f3, &f4, &f1, &f1, &f2, &f1};
  Bytes got(w.hunk_bytes);
  for (uint32_t h = 0; h < 9; ++h) {
    ASSERT_TRUE(chd.read_hunk(h, got.data(), err)) << h << ": " << err;
    EXPECT_EQ(got, *want[h]) << "hunk " << h;
  }
  // The file has hunks 0 to 8, so 9 is the first number out of range. The read must fail with the
  // number in its message.
  EXPECT_FALSE(chd.read_hunk(9, got.data(), err));
  EXPECT_NE(err.find("hunk 9"), std::string::npos);
}

TEST_F(ChdFiles, ZstdCodecs) {
  WChd w;
  w.compressors[0] = chd_tag("cdzs");
  w.compressors[1] = chd_tag("zstd");
  const Bytes f0 = cd_frames(100, 4, 7), f1 = pattern(w.hunk_bytes, 8);
  w.hunks = {codec_hunk(0, cd_hunk(f0, Packer::kZstd, Packer::kZstd, {0, 1, 2, 3}), f0),
             codec_hunk(1, zstd_frame(f1), f1)};
  ChdFile chd;
  std::string err;
  ASSERT_TRUE(chd.open(write("z.chd", build(w)), err)) << err;
  Bytes got(w.hunk_bytes);
  ASSERT_TRUE(chd.read_hunk(0, got.data(), err)) << err;
  EXPECT_EQ(got, f0);
  ASSERT_TRUE(chd.read_hunk(1, got.data(), err)) << err;
  EXPECT_EQ(got, f1);
}

TEST_F(ChdFiles, RunLengthsOfHunkTypes) {
  // Hunk 0 stored, hunk 1 a copy of it, hunk 2 "copy the last copied hunk";
  // a large run repeats that type for hunk 3 and 2 + 16 + (1 << 4) + 2 = 36
  // more, a small run for hunk 40 and 2 + 3 more: 46 hunks.
  WChd w;
  w.hunk_bytes = 2448;
  w.compressors[0] = chd_tag("zlib");  // a compressed map needs a codec in the header
  const Bytes d = pattern(2448, 9);
  w.hunks.push_back(codec_hunk(4, d, d));
  w.hunks.push_back(copy_hunk(5, 0));
  // After the three literal types, 8 starts a large run with the two count digits 1 and 2, and 7
  // starts a small run with the digit 3. The runs cover hunks 3 to 39 and 40 to 45.
  w.symbols = {4, 5, 9, 8, 1, 2, 7, 3};
  for (int i = 0; i < 1 + 37 + 6; ++i) w.hunks.push_back(copy_hunk(9));
  ChdFile chd;
  std::string err;
  ASSERT_TRUE(chd.open(write("rle.chd", build(w)), err)) << err;
  ASSERT_EQ(chd.header().hunk_count, 46u);
  Bytes got(2448);
  // The picks sit at the edges of the runs: 39 ends the large one, 40 begins the small one and 45
  // is the last hunk. A count that is off by one would shift these.
  for (uint32_t h : {0u, 1u, 2u, 39u, 40u, 45u}) {
    ASSERT_TRUE(chd.read_hunk(h, got.data(), err)) << err;
    EXPECT_EQ(got, d);
  }
}

TEST_F(ChdFiles, PlainMapAndMetadata) {
  WChd w;
  w.plain_map = true;
  const Bytes a = pattern(w.hunk_bytes, 10), b = pattern(w.hunk_bytes, 11);
  // The slot number has no effect in a plain map. The first and last hunks are stored as they are,
  // and the default WHunk has no bytes and must read as zeros.
  w.hunks = {codec_hunk(0, a, a), WHunk{}, codec_hunk(0, b, b)};
  w.meta = {{chd_tag("CHT2"), "TRACK:1 A", 1}, {chd_tag("CHGD"), "TRACK:2 B", 0}, {chd_tag("CHT2"), "TRACK:3 C", 2}};
  ChdFile chd;
  std::string err;
  ASSERT_TRUE(chd.open(write("plain.chd", build(w)), err)) << err;
  Bytes got(w.hunk_bytes);
  ASSERT_TRUE(chd.read_hunk(0, got.data(), err));
  EXPECT_EQ(got, a);
  ASSERT_TRUE(chd.read_hunk(1, got.data(), err));
  EXPECT_EQ(got, Bytes(w.hunk_bytes, 0));
  ASSERT_TRUE(chd.read_hunk(2, got.data(), err));
  EXPECT_EQ(got, b);

  uint8_t buf[16];
  uint32_t length = 0;
  uint8_t flags = 0;
  // The index counts only entries with the same tag. Index 1 of CHT2 is therefore the third entry
  // in the chain, past the CHGD one between them.
  ASSERT_TRUE(chd.metadata(chd_tag("CHT2"), 1, buf, sizeof buf, &length, &flags));
  EXPECT_EQ(length, 10u);  // the text and its NUL
  EXPECT_EQ(flags, 2);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(buf), 10), std::string("TRACK:3 C\0", 10));
  // The buffer takes 4 bytes but the reported length is the full 10, so a caller can tell that the
  // text was cut short. The flags pointer may be null.
  ASSERT_TRUE(chd.metadata(chd_tag("CHGD"), 0, buf, 4, &length, nullptr));
  EXPECT_EQ(length, 10u);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(buf), 4), "TRAC");
  EXPECT_FALSE(chd.metadata(chd_tag("CHT2"), 2, buf, sizeof buf, &length, nullptr));
  EXPECT_FALSE(chd.metadata(chd_tag("CHTR"), 0, buf, sizeof buf, &length, nullptr));
}

// A valid base file for the refusal cases.
WChd base_chd() {
  WChd w;
  w.compressors[0] = chd_tag("zlib");
  const Bytes a = pattern(w.hunk_bytes, 12), b = pattern(w.hunk_bytes, 13);
  // Covers a compressed hunk, a stored one and a copy, in that order. The tests below rely on
  // these positions: hunk 1 is the last data before the map, and hunk 2 depends on hunk 0.
  w.hunks = {codec_hunk(0, deflate_raw(a), a), codec_hunk(4, b, b), copy_hunk(5, 0)};
  w.meta = {{chd_tag("CHT2"), "TRACK:1 TYPE:MODE1 FRAMES:12"}};
  return w;
}

TEST_F(ChdFiles, OpenRefusals) {
  struct Case {
    const char* name;
    // `edit` changes the description before build(), so checksums and offsets still agree with the
    // altered content. `damage` works on the finished bytes, where nothing is put right
    // afterwards. A case sets one and leaves the other null.
    std::function<void(WChd&)> edit;
    std::function<void(Bytes&)> damage;
    const char* message;
  };
  const Case cases[] = {
      {"v4", [](WChd& w) { w.version = 4; }, nullptr, "CHD version 4 is not supported (only version 5)"},
      {"v3", [](WChd& w) { w.version = 3; }, nullptr, "CHD version 3 is not supported (only version 5)"},
      {"parent sha1", [](WChd& w) { w.parent = true; }, nullptr, "CHD needs a parent CHD"},
      {"parent hunk", [](WChd& w) { w.hunks[2] = copy_hunk(6, 0); }, nullptr, "hunk 2 comes from the parent"},
      {"huff", [](WChd& w) { w.compressors[1] = chd_tag("huff"); }, nullptr, "unsupported CHD codec 'huff'"},
      {"binary codec", [](WChd& w) { w.compressors[3] = 0x01020304; }, nullptr,
       "unsupported CHD codec 0x01020304"},
      {"forward copy", [](WChd& w) { w.hunks[1] = copy_hunk(5, 2); }, nullptr,
       "hunk 1 copies hunk 2, which does not come before it"},
      {"self copy", [](WChd& w) { w.hunks[2] = copy_hunk(5, 2); }, nullptr,
       "hunk 2 copies hunk 2, which does not come before it"},
      {"first hunk copies", [](WChd& w) { w.hunks[0] = copy_hunk(9); }, nullptr,
       "hunk 0 copies hunk 0, which does not come before it"},
      {"empty codec slot", [](WChd& w) { w.hunks[0].symbol = 2; }, nullptr, "hunk 0 uses an empty codec slot"},
      {"bad type", [](WChd& w) { w.hunks[1] = copy_hunk(14); }, nullptr, "bad hunk type code"},
      {"map crc", [](WChd& w) { w.bad_map_crc = true; }, nullptr, "corrupt CHD hunk map (CRC mismatch)"},
      {"metadata loop", [](WChd& w) { w.meta_loop = true; }, nullptr, "CHD metadata chain loops"},
      {"huge hunks", [](WChd& w) { w.hunk_bytes = 1u << 30; }, nullptr, "bad CHD hunk size 1073741824"},
      {"huge disc", [](WChd& w) { w.logical_bytes = uint64_t(1) << 50; }, nullptr, "CHD too large"},
      {"not a chd", nullptr, [](Bytes& b) { b[0] = 'X'; }, "not a CHD file"},
      {"short header", nullptr, [](Bytes& b) { b.resize(60); }, "truncated CHD header"},
      {"no map", nullptr, [](Bytes& b) { b.resize(b.size() - 4); }, "truncated CHD: the hunk map"},
      {"cut in hunk data", nullptr,
       [](Bytes& b) {
         // Move the map so that it claims data past the end: cut the file
         // inside the stored hunks and put the map header back at the end.
         uint64_t map_at = 0;
         for (int i = 0; i < 8; ++i) map_at = (map_at << 8) | b[40 + i];
         Bytes map(b.begin() + map_at, b.end());
         // Hunk 1 is stored in 9792 bytes right before the map, so cutting 5000 leaves 4792 of
         // them. The map put back is far smaller than 5000 bytes, so the file still ends before
         // hunk 1 should.
         b.resize(map_at - 5000);
         // The map has moved, so its offset in the header must follow. Otherwise open would fail
         // on the map and never reach the check on hunk 1.
         for (int i = 0; i < 8; ++i) b[40 + i] = uint8_t(b.size() >> (56 - 8 * i));
         b.insert(b.end(), map.begin(), map.end());
       },
       "truncated CHD: hunk 1 lies beyond the end of the file"},
  };
  for (const Case& c : cases) {
    WChd w = base_chd();
    if (c.edit) c.edit(w);
    Bytes bytes = build(w);
    if (c.damage) c.damage(bytes);
    ChdFile chd;
    std::string err;
    EXPECT_FALSE(chd.open(write("bad.chd", bytes), err)) << c.name;
    EXPECT_NE(err.find(c.message), std::string::npos) << c.name << ": " << err;
    EXPECT_EQ(err.find('\n'), std::string::npos) << c.name;
    // A refused open must leave the object closed, even if the failure came late, after the header
    // had been accepted.
    EXPECT_FALSE(chd.is_open());
  }
  ChdFile chd;
  std::string err;
  EXPECT_FALSE(chd.open((dir_ / "missing.chd").string(), err));
  EXPECT_NE(err.find("cannot open"), std::string::npos) << err;
}

TEST_F(ChdFiles, DamagedHunksFailTheirRead) {
  WChd w = base_chd();
  Bytes bytes = build(w);
  // Hunk 1 is stored: flip a byte of it (its CRC no longer matches); then
  // spoil the deflate stream of hunk 0.
  const size_t hunk1 = 124 + 16 + w.meta[0].text.size() + 1 + w.hunks[0].stored.size();
  // Opening still succeeds, as the map's checksum covers the map rows and not the hunk data. The
  // damage shows only when the hunk is read.
  bytes[hunk1 + 10] ^= 0x40;
  ChdFile chd;
  std::string err;
  ASSERT_TRUE(chd.open(write("damaged.chd", bytes), err)) << err;
  Bytes got(w.hunk_bytes);
  EXPECT_FALSE(chd.read_hunk(1, got.data(), err));
  EXPECT_EQ(err, "hunk 1: CRC mismatch");
  const size_t hunk0 = 124 + 16 + w.meta[0].text.size() + 1;
  // The low three bits of the first byte are now 1, 1, 1: a final block of type 3, which deflate
  // reserves. The decoder fails at once, before any CRC could be compared.
  for (size_t i = 0; i < 8; ++i) bytes[hunk0 + i] = 0xFF;
  ASSERT_TRUE(chd.open(write("damaged.chd", bytes), err)) << err;
  EXPECT_FALSE(chd.read_hunk(0, got.data(), err));
  EXPECT_EQ(err, "hunk 0: zlib data is corrupt");
  EXPECT_FALSE(chd.read_hunk(2, got.data(), err));  // a copy of hunk 0
  EXPECT_FALSE(chd.read_hunk(1, got.data(), err));
}

// ---------------------------------------------------------------------------
// Track layout from metadata.

struct Want {
  uint32_t number, start, count, sector_size;
  bool data;
  uint32_t frame_offset;
};

// Runs the layout on metadata texts and compares every field. Failed ASSERTs return from this
// helper only, so the calling test goes on.
void expect_layout(const std::vector<std::string>& texts, const std::vector<Want>& want) {
  std::vector<ChdTrack> got;
  std::string err;
  ASSERT_TRUE(chd_layout_tracks(texts, got, err)) << err;
  ASSERT_EQ(got.size(), want.size());
  for (size_t i = 0; i < want.size(); ++i) {
    SCOPED_TRACE("track " + std::to_string(i));
    EXPECT_EQ(got[i].number, want[i].number);
    EXPECT_EQ(got[i].start, want[i].start);
    EXPECT_EQ(got[i].count, want[i].count);
    EXPECT_EQ(got[i].sector_size, want[i].sector_size);
    EXPECT_EQ(got[i].data, want[i].data);
    EXPECT_EQ(got[i].frame_offset, want[i].frame_offset);
  }
}

TEST(ChdLayout, GdRomPaddingAndFrameRounding) {
  // `start` counts disc sectors and `frame_offset` counts frames in the file, where each track
  // begins on a multiple of 4. Track 1 keeps 756 - 150 = 606 frames, but track 2 still starts at
  // 756. Its 601 frames end at 1357, where track 3 starts on the disc, while its data is at 1360.
  // Track 4 starts at 1357 + 10 + 5 = 1372 and its data at 1360 + 10, rounded up to 1372.
  expect_layout({"TRACK:1 TYPE:MODE1_RAW SUBTYPE:NONE FRAMES:756 PAD:150 PREGAP:0 PGTYPE:MODE1 PGSUB:NONE POSTGAP:0",
                 "TRACK:2 TYPE:AUDIO FRAMES:601 PAD:0",
                 "TRACK:3 TYPE:MODE1 FRAMES:10 POSTGAP:5", "TRACK:4 TYPE:MODE2_RAW FRAMES:4"},
                {{1, 0, 606, 2352, true, 0},
                 {2, 756, 601, 2352, false, 756},
                 {3, 1357, 10, 2048, true, 1360},
                 {4, 1372, 4, 2352, true, 1372}});
}

// Track 2 starts at 300 + 150 = 450 with its data at frame 300. Track 3 starts at 750 + 150 = 900,
// keeps 375 - 150 = 225 frames and reads from 600 + 150 = 750. Its 375 frames end at 975, rounded
// up to 976. Track 4's gap is longer than its 100 frames, so its count stops at 0 instead of
// wrapping, and its data offset is 976 + 150 = 1126.
TEST(ChdLayout, Pregaps) {
  // Not stored: the track starts after the gap and its data at the frame
  // counter. Stored ("V..."): the gap's frames come first in the track's
  // frames, and the track starts after them, where the cue sheet's INDEX 01
  // puts it.
  expect_layout({"TRACK:1 TYPE:MODE1_RAW FRAMES:300", "TRACK:2 TYPE:AUDIO FRAMES:300 PREGAP:150 PGTYPE:MODE1",
                 "TRACK:3 TYPE:AUDIO FRAMES:375 PREGAP:150 PGTYPE:VAUDIO", "TRACK:4 TYPE:AUDIO FRAMES:100 PREGAP:150 PGTYPE:VAUDIO"},
                {{1, 0, 300, 2352, true, 0},
                 {2, 450, 300, 2352, false, 300},
                 {3, 900, 225, 2352, false, 750},
                 {4, 1275, 0, 2352, false, 1126}});
}

TEST(ChdLayout, TrackTypes) {
  std::vector<std::string> texts;
  for (const char* t : {"AUDIO", "MODE1", "MODE1_RAW", "MODE2_RAW", "MODE2", "MODE2_FORM_MIX", "MODE2_FORM1",
                        "MODE1/2352", "MODE2/2336", "", "audio"})
    texts.push_back("TRACK:" + std::to_string(texts.size() + 1) + " TYPE:" + t + " FRAMES:4");
  std::vector<ChdTrack> got;
  std::string err;
  ASSERT_TRUE(chd_layout_tracks(texts, got, err)) << err;
  // The last two entries are the empty type and lower-case "audio". Both fall back to 2048-byte
  // data, so type names are matched with regard to case and an unknown one is not an error.
  const uint32_t sizes[] = {2352, 2048, 2352, 2352, 2336, 2336, 2048, 2352, 2336, 2048, 2048};
  for (size_t i = 0; i < got.size(); ++i) {
    EXPECT_EQ(got[i].sector_size, sizes[i]) << texts[i];
    EXPECT_EQ(got[i].data, i != 0) << texts[i];
  }
}

TEST(ChdLayout, EntriesSortedSkippedAndRefused) {
  // Out of order, one without TRACK, one TRACK:0, a NUL ending the text, keys
  // repeated (the later wins), unknown keys and words without ':' ignored.
  const char with_nul[] = "TRACK:2 TYPE:AUDIO FRAMES:8\0FRAMES:999";
  // The explicit length keeps the NUL inside the string, where a plain conversion would stop and
  // never test it. Only the literal's own closing NUL is dropped. Track 2 must come out with 8
  // frames, not 999.
  expect_layout({std::string(with_nul, sizeof with_nul - 1), "TYPE:MODE1 FRAMES:50", "TRACK:0 FRAMES:50",
                 "junk TRACK:1 TYPE:AUDIO TYPE:MODE1 FRAMES:3 FRAMES:4 FOO:bar"},
                {{1, 0, 4, 2048, true, 0}, {2, 4, 8, 2352, false, 4}});
  std::vector<ChdTrack> got;
  std::string err;
  EXPECT_FALSE(chd_layout_tracks({"TYPE:MODE1", "TRACK:0"}, got, err));
  EXPECT_EQ(err, "CHD has no CD track metadata");
  // Numbers are plain decimal digits that fit in 32 bits. The cases are trailing text, 2^32 (one
  // too many), a minus sign, an empty value and a plus sign.
  for (const char* bad : {"TRACK:1 FRAMES:12x", "TRACK:1 FRAMES:4294967296", "TRACK:-1", "TRACK:1 PAD:", "TRACK:1 PREGAP:+5"}) {
    EXPECT_FALSE(chd_layout_tracks({bad}, got, err)) << bad;
    EXPECT_NE(err.find("CHD track metadata has a bad"), std::string::npos) << err;
  }
}

// ---------------------------------------------------------------------------
// The CHD disc on hand-made files.

TEST_F(ChdFiles, DiscReadsFramesAcrossHunks) {
  // 8 frames a hunk; a 12-frame data track (padded to 12) and a 6-frame
  // audio track with 2 of its frames a stored pregap, then a MODE2 track.
  WChd w;
  w.hunk_bytes = 8 * 2448;
  w.compressors[0] = chd_tag("cdzl");
  Bytes frames = cd_frames(0, 12, 20);
  // The audio track has 6 frames but takes 8 in the file, since the next track begins on a
  // multiple of 4. The file frames are thus 0 to 11 data, 12 to 19 audio with its padding, and 20
  // to 23 MODE2.
  Bytes audio(8 * 2448);
  for (size_t i = 0; i < audio.size(); ++i) audio[i] = uint8_t(i * 31 + 7);
  frames.insert(frames.end(), audio.begin(), audio.end());
  Bytes mode2(4 * 2448);
  for (size_t i = 0; i < mode2.size(); ++i) mode2[i] = uint8_t(i % 251);
  frames.insert(frames.end(), mode2.begin(), mode2.end());
  ASSERT_EQ(frames.size(), 3u * w.hunk_bytes);
  // Parity is stripped only from data frames (frames 0, 5, 8 and 11).
  const std::vector<int> strip[3] = {{0, 5}, {0, 3}, {}};
  // The numbers in `strip` count within a hunk of 8 frames: hunk 1 lists 0 and 3, which are frames
  // 8 and 11 of the file.
  for (int h = 0; h < 3; ++h) {
    Bytes d(frames.begin() + h * w.hunk_bytes, frames.begin() + (h + 1) * w.hunk_bytes);
    w.hunks.push_back(codec_hunk(0, cd_hunk(d, Packer::kZlib, Packer::kZlib, strip[h]), d));
  }
  w.meta = {{chd_tag("CHT2"), "TRACK:1 TYPE:MODE1_RAW SUBTYPE:NONE FRAMES:12 PREGAP:0 PGTYPE:MODE1 PGSUB:NONE POSTGAP:0"},
            {chd_tag("CHT2"), "TRACK:2 TYPE:AUDIO SUBTYPE:NONE FRAMES:6 PREGAP:2 PGTYPE:VAUDIO PGSUB:NONE POSTGAP:0"},
            {chd_tag("CHT2"), "TRACK:3 TYPE:MODE2 SUBTYPE:NONE FRAMES:4 PREGAP:0 PGTYPE:MODE2 PGSUB:NONE POSTGAP:0"}};
  std::string err;
  auto disc = open_disc(write("disc.chd", build(w)), err);
  ASSERT_TRUE(disc) << err;
  EXPECT_EQ(disc->image_path, (dir_ / "disc.chd").string());
  ASSERT_EQ(disc->tracks.size(), 3u);
  EXPECT_EQ(disc->tracks[1].start, 14u);
  EXPECT_EQ(disc->tracks[1].count, 4u);
  // The audio track ends at 14 + 4 = 18 on the disc, while the MODE2 data starts at frame 20 of
  // the file. From here on, LBA and file frame differ by 2.
  EXPECT_EQ(disc->tracks[2].start, 18u);
  EXPECT_EQ(disc->tracks[2].sector_size, 2336u);
  EXPECT_EQ(disc->disc_type, 0x20u);

  uint8_t out[2352];
  // Data: frame 9 lives in hunk 1 at byte 2448; frame 0 had its parity stripped.
  for (uint32_t lba : {0u, 7u, 8u, 9u, 11u}) {
    ASSERT_TRUE(disc->read_raw(lba, out)) << lba;
    EXPECT_EQ(std::memcmp(out, &frames[size_t(lba) * 2448], 2352), 0) << lba;
  }
  uint8_t user[2048];
  ASSERT_TRUE(disc->read_user(9, user));
  EXPECT_EQ(std::memcmp(user, &frames[9 * 2448 + 16], 2048), 0);
  // Audio: LBA 14 is frame 12 + 2 (past the stored pregap), bytes swapped in pairs.
  ASSERT_TRUE(disc->read_raw(14, out));
  const uint8_t* a = &frames[14 * 2448];
  EXPECT_EQ(out[0], a[1]);
  EXPECT_EQ(out[1], a[0]);
  EXPECT_EQ(out[2350], a[2351]);
  EXPECT_EQ(out[2351], a[2350]);
  // MODE2 keeps 2336 bytes a frame; its user data follows the 8-byte subheader.
  ASSERT_TRUE(disc->read_raw(19, out));
  // LBA 19 is the second sector of the track that starts at 18, so it comes from file frame 20 + 1
  // = 21.
  EXPECT_EQ(std::memcmp(out, &frames[21 * 2448], 2336), 0);
  ASSERT_TRUE(disc->read_user(19, user));
  EXPECT_EQ(std::memcmp(user, &frames[21 * 2448 + 8], 2048), 0);
  // No track: the stored pregap, and past the end.
  EXPECT_FALSE(disc->read_raw(12, out));
  // The last track covers LBAs 18 to 21, so 22 is the first one past the end.
  EXPECT_FALSE(disc->read_raw(22, out));

  // One hunk is kept: with the file emptied, the frames of the cached hunk
  // (8 to 15) still read, another hunk does not.
  ASSERT_TRUE(disc->read_raw(8, out));
  std::filesystem::resize_file(dir_ / "disc.chd", 0);
  EXPECT_TRUE(disc->read_raw(11, out));
  EXPECT_EQ(std::memcmp(out, &frames[11 * 2448], 2352), 0);
  EXPECT_TRUE(disc->read_raw(15, out));
  // LBA 16 is still in the audio track, but its file frame 16 is the first of hunk 2, which was
  // not kept.
  EXPECT_FALSE(disc->read_raw(16, out));
  EXPECT_FALSE(disc->read_raw(0, out));
}

TEST_F(ChdFiles, DiscRefusals) {
  WChd w = base_chd();
  std::string err;
  err = "untouched";
  WChd small = w;
  // 2048 is a valid hunk size for the container but cannot hold one 2448-byte frame. The refusal
  // comes from the disc layer, and its message has no "chd_open:" in front, unlike those passed on
  // from opening the file.
  small.hunk_bytes = 2048;
  small.hunks = {codec_hunk(4, pattern(2048, 1), pattern(2048, 1))};
  EXPECT_FALSE(open_disc(write("small.chd", build(small)), err));
  EXPECT_EQ(err, "CHD hunk smaller than one CD frame");
  WChd none = w;
  // The first entry has a track tag but no TRACK key, and the second has a TRACK key under a tag
  // that is not read for tracks. Neither may count as a track.
  none.meta = {{chd_tag("CHTR"), "TYPE:MODE1 FRAMES:4"}, {chd_tag("GDDD"), "TRACK:1"}};
  EXPECT_FALSE(open_disc(write("none.chd", build(none)), err));
  EXPECT_EQ(err, "CHD has no CD track metadata");
  WChd v4 = w;
  v4.version = 4;
  EXPECT_FALSE(open_disc(write("v4.chd", build(v4)), err));
  EXPECT_EQ(err, "chd_open: CHD version 4 is not supported (only version 5)");
  EXPECT_FALSE(open_disc(dir_ / "nothing.chd", err));
  EXPECT_EQ(err.rfind("chd_open: cannot open ", 0), 0u) << err;
}

TEST_F(ChdFiles, DiscReadFailureIsNotCached) {
  // A track whose hunk is damaged reads false every time, and a good hunk
  // read afterwards still works.
  WChd w;
  // With one frame a hunk, LBA and hunk number are the same, so each read below touches a hunk of
  // its own.
  w.hunk_bytes = 2448;
  w.compressors[0] = chd_tag("cdzl");
  const Bytes f = cd_frames(0, 4, 30);
  for (int i = 0; i < 4; ++i) {
    Bytes d(f.begin() + i * 2448, f.begin() + (i + 1) * 2448);
    w.hunks.push_back(codec_hunk(0, cd_hunk(d, Packer::kZlib, Packer::kZlib), d));
  }
  // Only the copy used for the CRC is changed, after the hunk was packed. The stream unpacks
  // without error and the failure is found by the checksum alone.
  w.hunks[2].data[5] ^= 1;  // the map's CRC for hunk 2 is now wrong
  w.meta = {{chd_tag("CHTR"), "TRACK:1 TYPE:MODE1_RAW FRAMES:4"}};
  std::string err;
  auto disc = open_disc(write("crc.chd", build(w)), err);
  ASSERT_TRUE(disc) << err;
  uint8_t out[2352];
  EXPECT_TRUE(disc->read_raw(1, out));
  EXPECT_FALSE(disc->read_raw(2, out));
  // The second read would succeed if the first had left the bad hunk marked as the cached one.
  EXPECT_FALSE(disc->read_raw(2, out));
  EXPECT_TRUE(disc->read_raw(3, out));
  EXPECT_EQ(std::memcmp(out, &f[3 * 2448], 2352), 0);
}

// ---------------------------------------------------------------------------
// Fuzz: damaged copies of valid files open or fail with one line, and every
// read either works or returns false, never touching memory it should not.

void fuzz_file(const Bytes& original, const std::string& path, uint32_t seed, int rounds) {
  std::mt19937 rng(seed);
  for (int round = 0; round < rounds; ++round) {
    Bytes b = original;
    // Value 2 has no case of its own and lands in the default branch, so about half the rounds
    // change random bytes, a quarter truncate and a quarter flip one bit.
    switch (rng() % 4) {
      case 0:  // truncate
        // The new length is between 0 and one less than the full size, so the file always gets
        // shorter and may become empty.
        b.resize(rng() % b.size());
        break;
      case 1:  // a few random bytes, biased to the front (header, metadata) and the end (map)
      default:
        for (int k = 1 + rng() % 4; k > 0; --k) {
          // Two separate draws make the choice: 1/3 of the bytes fall in the first 400, then 1/3
          // of the rest (2/9) in the last 200, and the remaining 4/9 anywhere. Small files are
          // handled by the min, which keeps the index in range.
          size_t at = rng() % 3 == 0 ? rng() % std::min<size_t>(b.size(), 400)
                      : rng() % 3 == 0 ? b.size() - 1 - rng() % std::min<size_t>(b.size(), 200)
                                       : rng() % b.size();
          b[at] = uint8_t(rng());
        }
        break;
      case 3:  // one bit
        b[rng() % b.size()] ^= uint8_t(1u << (rng() % 8));
        break;
    }
    test::write_file(path, b);
    std::string err;
    auto disc = open_disc(path, err);
    if (!disc) {
      // A refusal is a valid outcome, but it must say why, in a single line.
      EXPECT_FALSE(err.empty());
      EXPECT_EQ(err.find('\n'), std::string::npos) << err;
      continue;
    }
    uint8_t out[2352], user[2048];
    const uint32_t end = disc->leadout_lba();
    // The cap matters because damaged metadata can claim a very long track. Results are ignored,
    // as either answer is fine for a damaged file.
    for (uint32_t lba = 0; lba < std::min<uint32_t>(end, 64); ++lba) {
      disc->read_raw(lba, out);
      disc->read_user(lba, user);
    }
  }
}

TEST_F(ChdFiles, FuzzDamagedFiles) {
  WChd w;
  w.hunk_bytes = 4 * 2448;
  w.compressors[0] = chd_tag("cdzl");
  w.compressors[1] = chd_tag("cdlz");
  w.compressors[2] = chd_tag("cdzs");
  w.compressors[3] = chd_tag("lzma");
  const Bytes f = cd_frames(0, 16, 40);
  for (int h = 0; h < 4; ++h) {
    Bytes d(f.begin() + h * w.hunk_bytes, f.begin() + (h + 1) * w.hunk_bytes);
    // Hunk h uses codec slot h, so each of the four compressors has a hunk to damage. Slot 3 is
    // the plain lzma codec and takes the frames whole, without flags or separate subcode.
    w.hunks.push_back(h == 3 ? codec_hunk(3, lzma_raw(d), d)
                             : codec_hunk(h, cd_hunk(d, h == 1 ? Packer::kLzma : h == 2 ? Packer::kZstd : Packer::kZlib,
                                                     h == 2 ? Packer::kZstd : Packer::kZlib, {0, 1, 2, 3}),
                                          d));
  }
  w.hunks.push_back(copy_hunk(5, 1));
  // Steps from the previous copy's target 1 to hunk 2. The six hunks of 4 frames make 24 frames,
  // exactly the two tracks of 12 listed below.
  w.hunks.push_back(copy_hunk(10));
  w.meta = {{chd_tag("CHT2"), "TRACK:1 TYPE:MODE1_RAW SUBTYPE:NONE FRAMES:12 PREGAP:0 PGTYPE:MODE1 PGSUB:NONE POSTGAP:0"},
            {chd_tag("CHT2"), "TRACK:2 TYPE:AUDIO SUBTYPE:NONE FRAMES:12 PREGAP:4 PGTYPE:VAUDIO PGSUB:NONE POSTGAP:0"}};
  const Bytes good = build(w);
  const std::string path = write("fuzz.chd", good);
  std::string err;
  // The undamaged file has to open first. Otherwise the fuzz rounds could all stop at the same
  // refusal and still pass.
  ASSERT_TRUE(open_disc(path, err)) << err;
  fuzz_file(good, path, 1, 300);

  // A file chdman wrote, with its FLAC audio hunks, when chdman is here.
  if (test::have_tool("chdman")) {
    // The writer above cannot make FLAC hunks, so in this test they are reached only through the
    // tool. Without it, this part is skipped and the test still passes.
    test::write_file(dir_ / "t.bin", test::audio_samples(24, 3));
    Bytes data;
    for (uint32_t lba = 0; lba < 24; ++lba) {
      uint8_t user[2048], raw[2352];
      for (int i = 0; i < 2048; ++i) user[i] = uint8_t((lba * 3 + i) % 7);
      cd_build_mode1_sector(lba, user, raw);
      data.insert(data.end(), raw, raw + 2352);
    }
    test::write_file(dir_ / "d.bin", data);
    const std::string cue =
        "FILE \"d.bin\" BINARY\n  TRACK 01 MODE1/2352\n    INDEX 01 00:00:00\n"
        "FILE \"t.bin\" BINARY\n  TRACK 02 AUDIO\n    INDEX 01 00:00:00\n";
    test::write_file(dir_ / "t.cue", Bytes(cue.begin(), cue.end()));
    const std::string made = (dir_ / "tool.chd").string();
    // The hunk size 9792 is 4 frames of 2448 bytes, the same as in the file built by hand above.
    ASSERT_EQ(test::run_tool({"chdman", "createcd", "-f", "-i", (dir_ / "t.cue").string(), "-o", made, "-c",
                              "cdlz,cdzl,cdfl", "-hs", "9792"}),
              0);
    const Bytes tool = test::read_file(made);
    ASSERT_TRUE(open_disc(made, err)) << err;
    // A different seed gives this file its own series of damage, again the same on every run for
    // the same input bytes.
    fuzz_file(tool, path, 2, 300);
  }
}

}  // namespace
}  // namespace velt::gdrom
