/*
 * Opens CHD version 5 disc images and gives back their hunks by number, together with the metadata
 * stored beside them. Opening runs in a fixed order: the file size, the header with its codecs,
 * one of two hunk map forms, then the metadata chain, with sizes and offsets checked against the
 * file on the way. The result is an array of map entries, so a later hunk read is a lookup, one
 * file read, a decompression where needed and a CRC check. The codecs sit behind one interface and
 * keep their decoder state and scratch buffers between hunks. Those buffers, the compressed input
 * buffer and the file position are shared by the reads, so two reads on one object must not
 * overlap.
 */
#include "runtime/gdrom/chd.h"

#include <FLAC/stream_decoder.h>
#include <lzma.h>
#include <zlib.h>
#include <zstd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <set>

#include "runtime/gdrom/cd_ecc.h"

namespace velt::gdrom {

namespace {

// Size of the version 5 header; its last field, the parent SHA-1, is 20 bytes at offset 104, which
// ends at 124.
constexpr uint32_t kHeaderBytes = 124;
// Limits that keep a hostile header from making us allocate without bound.
// A CD needs far less: a full GD-ROM is about 550,000 frames.
constexpr uint32_t kMaxHunkBytes = 1u << 20;
// Compared while the hunk count is still 64 bits wide, so the later narrowing to 32 bits loses
// nothing.
constexpr uint64_t kMaxHunks = 1u << 21;
// Bounds both the memory for the entries and the number of small reads made while the chain is
// walked.
constexpr uint32_t kMaxMetaEntries = 4096;

// A CD frame in a hunk is the sector followed by its subcode: 2352 + 96 = 2448 bytes.
constexpr uint32_t kCdSectorBytes = 2352;
constexpr uint32_t kCdSubcodeBytes = 96;

// Map entry kinds past the four codec slots.
constexpr uint8_t kKindNone = 4;   // stored uncompressed, CRC checked
constexpr uint8_t kKindCopy = 5;   // same bytes as an earlier hunk (offset = that hunk)
constexpr uint8_t kKindPlain = 6;  // plain map: stored uncompressed, no CRC
constexpr uint8_t kKindZero = 7;   // plain map: all zero bytes

// Hunk types of the compressed map.
enum : uint8_t {
  // The numbers are the symbols stored in the file. 0 to 3 index the codec slots directly, the two
  // run-length symbols are used up while the types are expanded, and the rest say where a hunk's
  // bytes come from.
  kType0 = 0,  // codec slots 0..3
  kTypeNone = 4,
  kTypeSelf = 5,
  kTypeParent = 6,
  kTypeRleSmall = 7,
  kTypeRleLarge = 8,
  kTypeSelf0 = 9,
  kTypeSelf1 = 10,
  kTypeParentSelf = 11,
  kTypeParent0 = 12,
  kTypeParent1 = 13,
};

// CRC-16 with polynomial 0x1021, top bit first and no final XOR. It takes the running value, so
// the map check can feed it one row at a time. The table is built on the first call.
uint16_t crc16_update(uint16_t crc, const uint8_t* data, std::size_t size) {
  static const auto table = [] {
    std::vector<uint16_t> t(256);
    for (uint32_t i = 0; i < 256; ++i) {
      uint16_t c = static_cast<uint16_t>(i << 8);
      // For i = 1, seven shifts take 0x0100 to 0x8000, and the eighth shifts the top bit out and
      // XORs the polynomial in, so t[1] is 0x1021.
      for (int k = 0; k < 8; ++k) c = static_cast<uint16_t>((c & 0x8000) ? (c << 1) ^ 0x1021 : c << 1);
      t[i] = c;
    }
    return t;
  }();
  for (std::size_t i = 0; i < size; ++i) crc = static_cast<uint16_t>((crc << 8) ^ table[((crc >> 8) ^ data[i]) & 0xFF]);
  return crc;
}

// CRC of one whole block, from the start value 0xFFFF that the map check uses too.
uint16_t crc16(const uint8_t* data, std::size_t size) { return crc16_update(0xFFFF, data, size); }

// Reads a big-endian integer of up to 8 bytes: the bytes 01 02 03 give 0x010203. The caller must
// have checked that the bytes are there.
uint64_t be(const uint8_t* p, int bytes) {
  uint64_t v = 0;
  for (int i = 0; i < bytes; ++i) v = (v << 8) | p[i];
  return v;
}

// Makes a four-character tag readable in an error message. One unprintable byte turns the whole
// tag into hex, so the message holds no control characters.
std::string tag_text(uint32_t tag) {
  std::string s;
  bool printable = true;
  for (int shift = 24; shift >= 0; shift -= 8) {
    char c = static_cast<char>((tag >> shift) & 0xFF);
    // Works whether char is signed or not: a byte of 0x80 or more is either negative and below
    // 0x20, or above 0x7E.
    if (c < 0x20 || c > 0x7E) printable = false;
    s += c;
  }
  if (printable) return "'" + s + "'";
  char buf[16];
  std::snprintf(buf, sizeof buf, "0x%08x", tag);
  return buf;
}

// Reads a bitstream most-significant bit first. Peeking past the end gives
// zero bits; consuming past the end marks the stream as overrun.
class BitReader {
 public:
  // Keeps the pointer without copying, so the data must outlive the reader.
  BitReader(const uint8_t* data, std::size_t size) : data_(data), bits_(uint64_t(size) * 8) {}

  // Takes up to 32 bits without moving. With the first byte 0xB4 (1011 0100), peek(4) gives 1011 =
  // 11. A count of 0 gives 0, which is what a zero-width map field needs.
  uint32_t peek(int count) const {
    uint32_t v = 0;
    for (int i = 0; i < count; ++i) {
      uint64_t p = pos_ + i;
      uint32_t bit = p < bits_ ? (data_[p >> 3] >> (7 - (p & 7))) & 1 : 0;
      v = (v << 1) | bit;
    }
    return v;
  }
  // Ending exactly on the last bit is no overrun. The flag stays set once raised, so callers can
  // read several fields and check once afterwards.
  void skip(int count) {
    pos_ += count;
    if (pos_ > bits_) overrun_ = true;
  }
  uint32_t read(int count) {
    uint32_t v = peek(count);
    skip(count);
    return v;
  }
  bool overrun() const { return overrun_; }

 private:
  const uint8_t* data_;
  uint64_t bits_;
  uint64_t pos_ = 0;
  bool overrun_ = false;
};

// The 16-symbol Huffman code of the compressed map (code lengths up to 8).
class MapHuffman {
 public:
  // Reads the 16 code lengths as 4-bit values, then builds the lookup table. The value 1 is an
  // escape: 1, 1 means a single length of 1, while 1, v, n means length v repeated n + 3 times. So
  // 1, 0, 5 gives eight symbols without a code.
  bool import(BitReader& bits) {
    uint8_t lengths[16] = {};
    int node = 0;
    while (node < 16) {
      uint32_t v = bits.read(4);
      if (v != 1) {
        lengths[node++] = static_cast<uint8_t>(v);
        continue;
      }
      v = bits.read(4);
      if (v == 1) {
        lengths[node++] = 1;
        continue;
      }
      uint32_t repeat = bits.read(4) + 3;
      // Checked before the run is written, as a run may claim up to 18 entries and the array holds
      // 16.
      if (node + repeat > 16) return false;
      while (repeat--) lengths[node++] = static_cast<uint8_t>(v);
    }
    if (bits.overrun()) return false;
    // A 4-bit value can reach 15, but the lookup table is indexed by 8 bits, and a longer code
    // would make the shift below negative.
    for (uint8_t l : lengths)
      if (l > kMaxBits) return false;

    // Canonical codes, handed out from the longest length down.
    uint32_t start[33] = {};
    // Here start[n] counts the codes of length n; the next loop replaces each count with the first
    // code of that length.
    for (uint8_t l : lengths)
      if (l) start[l]++;
    uint32_t cur = 0;
    // The codes of one length are halved to give the first free code one bit shorter, so above
    // length 1 their number must be even. With lengths 1, 2, 2, length 2 starts at 0 and passes on
    // (0 + 2) / 2 = 1, giving the codes 1, 00 and 01.
    for (int len = 32; len > 0; --len) {
      uint32_t next = (cur + start[len]) >> 1;
      if (len != 1 && next * 2 != cur + start[len]) return false;
      start[len] = cur;
      cur = next;
    }
    // Patterns that no code claims stay invalid, so an incomplete code is found when such a
    // pattern is read. A real entry is at most 0x0F08 and cannot be mistaken for the marker.
    std::fill(std::begin(lookup_), std::end(lookup_), kInvalid);
    for (int sym = 0; sym < 16; ++sym) {
      int len = lengths[sym];
      if (!len) continue;
      uint32_t code = start[len]++;
      // Too many codes for the length would give one that does not fit in its bits, and the fill
      // below would then run past the table.
      if (code >> len) return false;
      uint32_t shift = kMaxBits - len;
      // Fills each 8-bit pattern that begins with the code. Symbol 5 with the 2-bit code 01 has
      // shift 6 and fills entries 64 to 127 with 0x0502, symbol in the high byte and length in the
      // low one.
      for (uint32_t i = code << shift; i < ((code + 1) << shift); ++i)
        lookup_[i] = static_cast<uint16_t>((sym << 8) | len);
    }
    return true;
  }

  // The next symbol, or -1 for a bit pattern that is no code.
  int decode(BitReader& bits) const {
    // Looks at 8 bits but skips just the code's own length. Near the end the peek may see padding
    // zeros, and an overrun is flagged only if the code itself needs them.
    uint16_t e = lookup_[bits.peek(kMaxBits)];
    if (e == kInvalid) return -1;
    bits.skip(e & 0xFF);
    return e >> 8;
  }

 private:
  static constexpr int kMaxBits = 8;
  static constexpr uint16_t kInvalid = 0xFFFF;
  uint16_t lookup_[1 << kMaxBits] = {};
};

}  // namespace

// ---------------------------------------------------------------------------
// Codecs

class ChdFile::Codec {
 public:
  // Virtual because make_codec hands the codecs out as pointers to this base.
  virtual ~Codec() = default;
  // Decompresses `size` bytes at `src` into exactly `dest_size` bytes.
  virtual bool decompress(const uint8_t* src, uint32_t size, uint8_t* dest, uint32_t dest_size,
                          std::string& error) = 0;
};

namespace {

// Raw deflate (no zlib header).
class Inflater {
 public:
  // Negative window bits select raw deflate, here with the full 32 KiB window. The result is kept
  // so that run can refuse and the destructor ends only a stream that was set up.
  Inflater() { ok_ = inflateInit2(&z_, -15) == Z_OK; }
  ~Inflater() {
    if (ok_) inflateEnd(&z_);
  }
  // A copy would share zlib's internal state, and both destructors would then release it.
  Inflater(const Inflater&) = delete;
  Inflater& operator=(const Inflater&) = delete;

  // Resets the stream rather than setting it up anew, so one allocation serves many hunks. The
  // reset also clears total_out, which the final test relies on.
  bool run(const uint8_t* src, uint32_t size, uint8_t* dest, uint32_t dest_size) {
    if (!ok_ || inflateReset(&z_) != Z_OK) return false;
    z_.next_in = const_cast<Bytef*>(src);
    z_.avail_in = size;
    z_.next_out = dest;
    z_.avail_out = dest_size;
    int r = inflate(&z_, Z_FINISH);
    // Z_OK and Z_BUF_ERROR are let through because the output can be full before the end code has
    // been read. Whether the block is good is decided by the exact output size alone.
    if (r != Z_STREAM_END && r != Z_OK && r != Z_BUF_ERROR) return false;
    return z_.total_out == dest_size;
  }

 private:
  z_stream z_{};
  bool ok_ = false;
};

// Raw LZMA1 (lc 3, lp 0, pb 2) without end marker, as the CHD LZMA codec
// writes it; the dictionary is sized from the uncompressed size as the
// encoder sized it.
class LzmaDecoder {
 public:
  ~LzmaDecoder() { lzma_end(&s_); }

  // Gives the smallest size of the form 2^n or 3 * 2^n, from 4096 up, that holds the data. For
  // 18816 bytes it passes 4096, 6144, 8192, 12288 and 16384 and returns 24576.
  static uint32_t dict_size(uint32_t bytes) {
    for (uint32_t i = 11; i <= 30; ++i) {
      if (bytes <= (2u << i)) return 2u << i;
      if (bytes <= (3u << i)) return 3u << i;
    }
    return 3u << 30;
  }

  // The raw stream carries no properties, so the filter options must be supplied here. Setting up
  // the decoder again on the same lzma_stream starts a fresh decode for each hunk.
  bool run(const uint8_t* src, uint32_t size, uint8_t* dest, uint32_t dest_size) {
    lzma_options_lzma opt{};
    opt.dict_size = dict_size(dest_size);
    opt.lc = 3;
    opt.lp = 0;
    opt.pb = 2;
    // liblzma finds the end of the filter list by the LZMA_VLI_UNKNOWN entry.
    lzma_filter filters[2] = {{LZMA_FILTER_LZMA1, &opt}, {LZMA_VLI_UNKNOWN, nullptr}};
    if (lzma_raw_decoder(&s_, filters) != LZMA_OK) return false;
    s_.next_in = src;
    s_.avail_in = size;
    s_.next_out = dest;
    s_.avail_out = dest_size;
    // Without an end marker, a full output buffer is what ends the data.
    while (s_.avail_out > 0) {
      std::size_t before_in = s_.avail_in, before_out = s_.avail_out;
      lzma_ret r = lzma_code(&s_, LZMA_RUN);
      if (r == LZMA_STREAM_END) break;
      if (r != LZMA_OK) return false;
      if (s_.avail_in == before_in && s_.avail_out == before_out) return false;  // input ran out
    }
    return s_.avail_out == 0;
  }

 private:
  lzma_stream s_ = LZMA_STREAM_INIT;
};

// One-shot zstd decoding with a context that is reused between hunks. The data must be complete
// zstd frames that fill the output exactly; a shorter result counts as failure.
class ZstdDecoder {
 public:
  ZstdDecoder() : ctx_(ZSTD_createDCtx()) {}
  ~ZstdDecoder() { ZSTD_freeDCtx(ctx_); }
  ZstdDecoder(const ZstdDecoder&) = delete;
  ZstdDecoder& operator=(const ZstdDecoder&) = delete;

  bool run(const uint8_t* src, uint32_t size, uint8_t* dest, uint32_t dest_size) {
    if (!ctx_) return false;
    std::size_t r = ZSTD_decompressDCtx(ctx_, dest, dest_size, src, size);
    return !ZSTD_isError(r) && r == dest_size;
  }

 private:
  ZSTD_DCtx* ctx_;
};

// The general-purpose compression beneath a codec, apart from how the codec lays out the hunk.
enum class Base { kZlib, kLzma, kZstd };

// Holds all three decoders and picks one on each run, so the codecs need no templates or further
// pointers. The zlib and zstd states are created even when unused; liblzma allocates only on its
// first run.
class Backend {
 public:
  explicit Backend(Base b) : base_(b) {}
  bool run(const uint8_t* src, uint32_t size, uint8_t* dest, uint32_t dest_size) {
    switch (base_) {
      case Base::kZlib: return zlib_.run(src, size, dest, dest_size);
      case Base::kLzma: return lzma_.run(src, size, dest, dest_size);
      case Base::kZstd: return zstd_.run(src, size, dest, dest_size);
    }
    // Reached only if the value is none of the named enumerators.
    return false;
  }

 private:
  Base base_;
  Inflater zlib_;
  LzmaDecoder lzma_;
  ZstdDecoder zstd_;
};

const char* base_name(Base b) {
  switch (b) {
    case Base::kZlib: return "zlib";
    case Base::kLzma: return "lzma";
    case Base::kZstd: return "zstd";
  }
  return "?";
}

// A whole hunk compressed as one stream.
class WholeHunkCodec final : public ChdFile::Codec {
 public:
  explicit WholeHunkCodec(Base b) : base_(b), backend_(b) {}
  // Decodes straight into the caller's buffer, so after a failure dest may hold part of the hunk.
  bool decompress(const uint8_t* src, uint32_t size, uint8_t* dest, uint32_t dest_size, std::string& error) override {
    if (backend_.run(src, size, dest, dest_size)) return true;
    error = std::string(base_name(base_)) + " data is corrupt";
    return false;
  }

 private:
  Base base_;
  Backend backend_;
};

// The layout shared by the CD codecs: frames of 2352 sector bytes and 96
// subcode bytes, the sectors and the subcodes compressed separately.
class CdCodecBase : public ChdFile::Codec {
 public:
  // The division rounds down, so a hunk smaller than a frame gives zero frames and empty buffers,
  // which the derived codecs reject. A hunk of 19584 bytes has 8 frames: 18816 sector bytes and
  // 768 subcode bytes.
  explicit CdCodecBase(uint32_t hunk_bytes)
      : frames_(hunk_bytes / kChdCdFrameBytes),
        sectors_(std::size_t(frames_) * kCdSectorBytes),
        subcode_(std::size_t(frames_) * kCdSubcodeBytes) {}

 protected:
  // Interleaves sectors_ and subcode_ into dest, zeroing any tail past the
  // last whole frame.
  void assemble(uint8_t* dest, uint32_t dest_size) const {
    // Frame f goes to f * 2448 with its subcode 2352 bytes further on, so frame 1 has its sector
    // at 2448 and its subcode at 4800.
    for (uint32_t f = 0; f < frames_; ++f) {
      std::memcpy(dest + std::size_t(f) * kChdCdFrameBytes, &sectors_[std::size_t(f) * kCdSectorBytes], kCdSectorBytes);
      std::memcpy(dest + std::size_t(f) * kChdCdFrameBytes + kCdSectorBytes, &subcode_[std::size_t(f) * kCdSubcodeBytes],
                  kCdSubcodeBytes);
    }
    std::size_t used = std::size_t(frames_) * kChdCdFrameBytes;
    if (dest_size > used) std::memset(dest + used, 0, dest_size - used);
  }

  // Must stay declared before the two buffers: members are initialised in declaration order, and
  // the buffer sizes are computed from it.
  uint32_t frames_;
  std::vector<uint8_t> sectors_;
  std::vector<uint8_t> subcode_;
};

// cdlz, cdzl, cdzs: [one ECC flag bit a frame][length of the compressed
// sectors, 2 or 3 bytes][compressed sectors][compressed subcode].
class CdCodec final : public CdCodecBase {
 public:
  // The name is kept as a pointer for error messages, so it must outlive the codec; make_codec
  // passes string literals.
  CdCodec(uint32_t hunk_bytes, Base sector_base, Base subcode_base, const char* name)
      : CdCodecBase(hunk_bytes), sector_codec_(sector_base), subcode_codec_(subcode_base), name_(name) {}

  bool decompress(const uint8_t* src, uint32_t size, uint8_t* dest, uint32_t dest_size, std::string& error) override {
    if (frames_ == 0) {
      error = std::string(name_) + " needs hunks of at least one CD frame";
      return false;
    }
    // One bit a frame, rounded up to whole bytes. A hunk of 8 frames (19584 bytes) has 1 flag byte
    // and a 2-byte length, so its compressed sectors begin at byte 3.
    const uint32_t ecc_bytes = (frames_ + 7) / 8;
    const uint32_t length_bytes = dest_size < 65536 ? 2 : 3;
    const uint32_t header = ecc_bytes + length_bytes;
    if (size < header) {
      error = std::string(name_) + " hunk is too short";
      return false;
    }
    const uint32_t base_length = static_cast<uint32_t>(be(src + ecc_bytes, length_bytes));
    // Compared by subtraction, which cannot wrap because size is at least header here; adding the
    // two lengths could overflow.
    if (base_length > size - header) {
      error = std::string(name_) + " hunk is too short for its sector data";
      return false;
    }
    if (!sector_codec_.run(src + header, base_length, sectors_.data(), static_cast<uint32_t>(sectors_.size()))) {
      error = std::string(name_) + " sector data is corrupt";
      return false;
    }
    // The subcode has no length of its own: it takes whatever follows the sector data.
    if (!subcode_codec_.run(src + header + base_length, size - header - base_length, subcode_.data(),
                            static_cast<uint32_t>(subcode_.size()))) {
      error = std::string(name_) + " subcode data is corrupt";
      return false;
    }
    // Has to come before the parity loop, which repairs the sectors in place in dest.
    assemble(dest, dest_size);
    for (uint32_t f = 0; f < frames_; ++f) {
      // Flags run from the lowest bit up: frame 10 is bit 2 of byte 1. Frames without the flag
      // keep the bytes as they were decoded.
      if (!(src[f / 8] & (1u << (f % 8)))) continue;
      // The encoder stripped the sync and the P/Q parity, which follow from
      // the rest of the sector.
      uint8_t* sector = dest + std::size_t(f) * kChdCdFrameBytes;
      std::memcpy(sector, kCdSync, sizeof kCdSync);
      cd_write_ecc(sector);
    }
    return true;
  }

 private:
  Backend sector_codec_;
  Backend subcode_codec_;
  const char* name_;
};

// cdfl: the sectors as 16-bit stereo FLAC frames (without a stream header),
// samples big-endian, then the subcode as raw deflate from the byte where
// the FLAC frames end.
class CdFlacCodec final : public CdCodecBase {
 public:
  explicit CdFlacCodec(uint32_t hunk_bytes) : CdCodecBase(hunk_bytes), decoder_(FLAC__stream_decoder_new()) {}
  ~CdFlacCodec() override {
    if (decoder_) FLAC__stream_decoder_delete(decoder_);
  }

  // The length of the FLAC part is not stored. It is known only once the samples are decoded, so
  // the audio must be done before the subcode can be found.
  bool decompress(const uint8_t* src, uint32_t size, uint8_t* dest, uint32_t dest_size, std::string& error) override {
    if (frames_ == 0) {
      error = "cdfl needs hunks of at least one CD frame";
      return false;
    }
    if (!decoder_) {
      error = "cannot create a FLAC decoder";
      return false;
    }
    uint32_t consumed = 0;
    if (!decode_samples(src, size, consumed)) {
      error = "cdfl audio data is corrupt";
      return false;
    }
    // decode_samples makes sure that consumed is not above size, so the remaining length cannot
    // wrap.
    if (!subcode_.empty() &&
        !inflater_.run(src + consumed, size - consumed, subcode_.data(), static_cast<uint32_t>(subcode_.size()))) {
      error = "cdfl subcode data is corrupt";
      return false;
    }
    assemble(dest, dest_size);
    return true;
  }

 private:
  // 4 bytes of marker, 4 of metadata block header and 34 of STREAMINFO.
  static constexpr uint32_t kStreamHeaderBytes = 42;

  // The FLAC block size the encoder used: a quarter of the sector bytes (one
  // stereo sample is 4 bytes), halved until it is at most 2352.
  uint32_t block_size() const {
    // For 8 frames this is 18816 / 4 = 4704, halved once to 2352.
    uint32_t b = frames_ * kCdSectorBytes / 4;
    while (b > kCdSectorBytes) b /= 2;
    return b;
  }

  // A "fLaC" marker and a STREAMINFO block for 44.1 kHz 16-bit stereo.
  void make_stream_header() {
    // The hunk holds bare FLAC frames, but libFLAC expects a stream to begin with its metadata, so
    // a header is made up and fed to it first. Fields left at zero, such as the total sample count
    // and the MD5, mean unknown.
    uint8_t* h = stream_header_;
    std::memset(h, 0, kStreamHeaderBytes);
    std::memcpy(h, "fLaC", 4);
    h[4] = 0x80;  // last metadata block, type STREAMINFO
    h[7] = 34;    // its length
    const uint32_t bs = block_size();
    // Smallest and largest block size are the same, each as 16 bits big-endian.
    h[8] = h[10] = static_cast<uint8_t>(bs >> 8);
    h[9] = h[11] = static_cast<uint8_t>(bs);
    // 20 bits of sample rate 44100, 3 bits channels - 1 = 1, 5 bits bits - 1 = 15.
    h[18] = 0x0A;
    h[19] = 0xC4;
    // The fields cross byte borders. 44100 is 0x0AC44 in 20 bits, so this byte holds its last
    // digit 4, then 001 for two channels and the top bit 0 of 15; the other four bits of 15 open
    // the next byte.
    h[20] = 0x42;
    h[21] = 0xF0;
  }

  // Decodes the audio part into sectors_ and reports how many bytes of src it took. The callbacks
  // work on the members set here, so they must be reset before the decoder runs.
  bool decode_samples(const uint8_t* src, uint32_t size, uint32_t& consumed) {
    make_stream_header();
    in_ = src;
    in_size_ = size;
    in_pos_ = 0;
    samples_total_ = static_cast<uint32_t>(sectors_.size() / 4);
    samples_done_ = 0;
    failed_ = false;
    // Seek, length, end-of-file and metadata callbacks are left out. Tell is needed, because the
    // decode position below is worked out from it.
    if (FLAC__stream_decoder_init_stream(decoder_, &CdFlacCodec::read_cb, nullptr, &CdFlacCodec::tell_cb, nullptr,
                                         nullptr, &CdFlacCodec::write_cb, nullptr, &CdFlacCodec::error_cb,
                                         this) != FLAC__STREAM_DECODER_INIT_STATUS_OK) {
      return false;
    }
    bool ok = FLAC__stream_decoder_process_until_end_of_metadata(decoder_);
    // Goes one FLAC frame at a time and stops once the sectors are full, so the decoder does not
    // try to read the subcode as audio.
    while (ok && !failed_ && samples_done_ < samples_total_) {
      if (!FLAC__stream_decoder_process_single(decoder_)) {
        ok = false;
        break;
      }
      FLAC__StreamDecoderState st = FLAC__stream_decoder_get_state(decoder_);
      // The input ended or the decoder gave up, so another pass would bring no more samples.
      if (st == FLAC__STREAM_DECODER_END_OF_STREAM || st == FLAC__STREAM_DECODER_ABORTED) ok = false;
    }
    // libFLAC reads ahead, so in_pos_ may already lie inside the subcode; the decode position is
    // where the last frame really ended. It has to be asked for before finish resets the decoder.
    FLAC__uint64 position = 0;
    if (ok && !failed_ && !FLAC__stream_decoder_get_decode_position(decoder_, &position)) ok = false;
    // Done after failed decoding too, because the decoder must be back in its uninitialised state
    // before the next hunk can set it up.
    FLAC__stream_decoder_finish(decoder_);
    if (!ok || failed_ || samples_done_ != samples_total_) return false;
    // The position counts the made-up header: 10042 means that 10000 bytes of the hunk were used.
    if (position < kStreamHeaderBytes || position - kStreamHeaderBytes > size) return false;
    consumed = static_cast<uint32_t>(position - kStreamHeaderBytes);
    return true;
  }

  // Presents the header and the hunk's bytes as one stream. The loop lets a single request take
  // the end of the header and the start of the data.
  static FLAC__StreamDecoderReadStatus read_cb(const FLAC__StreamDecoder*, FLAC__byte buffer[], size_t* bytes,
                                               void* self_ptr) {
    auto* self = static_cast<CdFlacCodec*>(self_ptr);
    const uint64_t total = uint64_t(kStreamHeaderBytes) + self->in_size_;
    std::size_t n = 0;
    while (n < *bytes && self->in_pos_ < total) {
      if (self->in_pos_ < kStreamHeaderBytes) {
        std::size_t k = std::min<std::size_t>(*bytes - n, kStreamHeaderBytes - self->in_pos_);
        std::memcpy(buffer + n, self->stream_header_ + self->in_pos_, k);
        n += k;
        self->in_pos_ += k;
      } else {
        std::size_t k = std::min<std::size_t>(*bytes - n, total - self->in_pos_);
        std::memcpy(buffer + n, self->in_ + (self->in_pos_ - kStreamHeaderBytes), k);
        n += k;
        self->in_pos_ += k;
      }
    }
    *bytes = n;
    // Zero bytes must be reported as the end of the stream, or the decoder would keep asking.
    return n ? FLAC__STREAM_DECODER_READ_STATUS_CONTINUE : FLAC__STREAM_DECODER_READ_STATUS_END_OF_STREAM;
  }

  // Gives the bytes handed out so far, header included; libFLAC subtracts what it has buffered but
  // not yet decoded.
  static FLAC__StreamDecoderTellStatus tell_cb(const FLAC__StreamDecoder*, FLAC__uint64* offset, void* self_ptr) {
    *offset = static_cast<CdFlacCodec*>(self_ptr)->in_pos_;
    return FLAC__STREAM_DECODER_TELL_STATUS_OK;
  }

  static FLAC__StreamDecoderWriteStatus write_cb(const FLAC__StreamDecoder*, const FLAC__Frame* frame,
                                                 const FLAC__int32* const buffer[], void* self_ptr) {
    auto* self = static_cast<CdFlacCodec*>(self_ptr);
    const uint32_t n = frame->header.blocksize;
    // Checked before writing, as the frame header comes from the file: a block longer than the
    // space left would run past sectors_.
    if (frame->header.channels != 2 || frame->header.bits_per_sample != 16 ||
        n > self->samples_total_ - self->samples_done_) {
      self->failed_ = true;
      return FLAC__STREAM_DECODER_WRITE_STATUS_ABORT;
    }
    uint8_t* out = self->sectors_.data() + std::size_t(self->samples_done_) * 4;
    for (uint32_t i = 0; i < n; ++i) {
      for (int c = 0; c < 2; ++c) {
        // Sectors hold the samples left then right, high byte first. Through unsigned, a sample of
        // -2 becomes 0xFFFFFFFE and is stored as FF FE.
        uint32_t s = static_cast<uint32_t>(buffer[c][i]);
        *out++ = static_cast<uint8_t>(s >> 8);
        *out++ = static_cast<uint8_t>(s);
      }
    }
    self->samples_done_ += n;
    return FLAC__STREAM_DECODER_WRITE_STATUS_CONTINUE;
  }

  // libFLAC can resynchronise after an error and carry on, which would leave damaged audio in the
  // sectors; the flag makes the whole hunk fail.
  static void error_cb(const FLAC__StreamDecoder*, FLAC__StreamDecoderErrorStatus, void* self_ptr) {
    static_cast<CdFlacCodec*>(self_ptr)->failed_ = true;
  }

  FLAC__StreamDecoder* decoder_;
  Inflater inflater_;
  uint8_t stream_header_[kStreamHeaderBytes] = {};
  const uint8_t* in_ = nullptr;
  uint32_t in_size_ = 0;
  // Position in the joined stream of header and data, so the data begins at 42.
  uint64_t in_pos_ = 0;
  uint32_t samples_total_ = 0;
  uint32_t samples_done_ = 0;
  bool failed_ = false;
};

// Gives null for an unknown tag, which read_header reports as an unsupported codec. The sector and
// subcode methods can differ: cdlz has LZMA sectors but deflate subcode, while cdzs uses zstd for
// both.
std::unique_ptr<ChdFile::Codec> make_codec(uint32_t tag, uint32_t hunk_bytes) {
  switch (tag) {
    case chd_tag("zlib"): return std::make_unique<WholeHunkCodec>(Base::kZlib);
    case chd_tag("lzma"): return std::make_unique<WholeHunkCodec>(Base::kLzma);
    case chd_tag("zstd"): return std::make_unique<WholeHunkCodec>(Base::kZstd);
    case chd_tag("cdzl"): return std::make_unique<CdCodec>(hunk_bytes, Base::kZlib, Base::kZlib, "cdzl");
    case chd_tag("cdlz"): return std::make_unique<CdCodec>(hunk_bytes, Base::kLzma, Base::kZlib, "cdlz");
    case chd_tag("cdzs"): return std::make_unique<CdCodec>(hunk_bytes, Base::kZstd, Base::kZstd, "cdzs");
    case chd_tag("cdfl"): return std::make_unique<CdFlacCodec>(hunk_bytes);
    default: return nullptr;
  }
}

}  // namespace

// ---------------------------------------------------------------------------
// The file

ChdFile::ChdFile() = default;
// Defined here because Codec is a complete type only in this source, and destroying the codecs
// needs that.
ChdFile::~ChdFile() { close(); }

// Returns the object to its unopened state. It may be called when nothing is open, which open
// relies on at its start and in its error paths.
void ChdFile::close() {
  if (file_) std::fclose(file_);
  file_ = nullptr;
  file_size_ = 0;
  header_ = ChdHeader{};
  map_.clear();
  meta_.clear();
  compressed_.clear();
  for (auto& c : codecs_) c.reset();
}

// Reads exactly size bytes or fails. The range test subtracts, so a huge offset from the file
// cannot wrap: in a file of 120 bytes, 30 bytes at 100 are refused since 30 > 20.
bool ChdFile::read_at(uint64_t offset, void* out, std::size_t size) {
  if (offset > file_size_ || size > file_size_ - offset) return false;
  if (fseeko(file_, static_cast<off_t>(offset), SEEK_SET) != 0) return false;
  return std::fread(out, 1, size, file_) == size;
}

// Closes whatever was open first, so a failed open leaves the object closed and the earlier image
// gone. The reason is left in error.
bool ChdFile::open(const std::string& path, std::string& error) {
  close();
  file_ = std::fopen(path.c_str(), "rb");
  if (!file_) {
    error = "cannot open " + path + ": " + std::strerror(errno);
    return false;
  }
  if (fseeko(file_, 0, SEEK_END) != 0) {
    error = "cannot read " + path;
    close();
    return false;
  }
  off_t end = ftello(file_);
  if (end < 0) {
    error = "cannot read " + path;
    close();
    return false;
  }
  // Must be set before the header is read, since read_at checks against it.
  file_size_ = static_cast<uint64_t>(end);
  bool ok = read_header(error);
  if (ok) {
    bool compressed = false;
    // One codec in use is enough to select the compressed map form; with all four slots empty the
    // file has the plain map.
    for (uint32_t c : header_.compressors) compressed |= c != 0;
    ok = compressed ? read_compressed_map(error) : read_plain_map(error);
  }
  if (ok) ok = read_metadata_chain(error);
  if (!ok) {
    close();
    return false;
  }
  return true;
}

bool ChdFile::read_header(std::string& error) {
  uint8_t h[kHeaderBytes] = {};
  // The first 16 bytes hold the magic, the header length and the version. They are read alone so
  // that another version is reported as such, even if its header is shorter or longer.
  if (!read_at(0, h, 16) || std::memcmp(h, "MComprHD", 8) != 0) {
    error = "not a CHD file";
    return false;
  }
  const uint32_t length = static_cast<uint32_t>(be(h + 8, 4));
  header_.version = static_cast<uint32_t>(be(h + 12, 4));
  if (header_.version != 5) {
    error = "CHD version " + std::to_string(header_.version) + " is not supported (only version 5)";
    return false;
  }
  if (length != kHeaderBytes) {
    error = "bad CHD header length " + std::to_string(length);
    return false;
  }
  if (!read_at(0, h, kHeaderBytes)) {
    error = "truncated CHD header";
    return false;
  }
  for (int i = 0; i < 4; ++i) header_.compressors[i] = static_cast<uint32_t>(be(h + 16 + 4 * i, 4));
  header_.logical_bytes = be(h + 32, 8);
  header_.map_offset = be(h + 40, 8);
  header_.meta_offset = be(h + 48, 8);
  header_.hunk_bytes = static_cast<uint32_t>(be(h + 56, 4));
  header_.unit_bytes = static_cast<uint32_t>(be(h + 60, 4));
  std::memcpy(header_.raw_sha1, h + 64, 20);
  std::memcpy(header_.sha1, h + 84, 20);
  std::memcpy(header_.parent_sha1, h + 104, 20);

  // A parent SHA-1 that is not all zero marks an image that stores just the differences from
  // another one.
  if (std::any_of(std::begin(header_.parent_sha1), std::end(header_.parent_sha1), [](uint8_t b) { return b != 0; })) {
    error = "CHD needs a parent CHD (delta images are not supported)";
    return false;
  }
  // Also keeps zero away from the divisions that follow.
  if (header_.hunk_bytes == 0 || header_.hunk_bytes > kMaxHunkBytes) {
    error = "bad CHD hunk size " + std::to_string(header_.hunk_bytes);
    return false;
  }
  // Rounds up without the usual addition, which could overflow for a logical size near 2^64. 20000
  // bytes in hunks of 19584 give 1 + 1 = 2 hunks.
  const uint64_t hunks = header_.logical_bytes / header_.hunk_bytes + (header_.logical_bytes % header_.hunk_bytes != 0);
  if (hunks > kMaxHunks) {
    error = "CHD too large (" + std::to_string(hunks) + " hunks)";
    return false;
  }
  header_.hunk_count = static_cast<uint32_t>(hunks);
  for (int i = 0; i < 4; ++i) {
    // An empty slot keeps a null codec, and the compressed map refuses hunks that name it.
    if (!header_.compressors[i]) continue;
    codecs_[i] = make_codec(header_.compressors[i], header_.hunk_bytes);
    if (!codecs_[i]) {
      error = "unsupported CHD codec " + tag_text(header_.compressors[i]);
      return false;
    }
  }
  return true;
}

// This form has one 32-bit big-endian block number a hunk and no checksums.
bool ChdFile::read_plain_map(std::string& error) {
  const uint64_t bytes = uint64_t(header_.hunk_count) * 4;
  if (header_.map_offset > file_size_ || bytes > file_size_ - header_.map_offset) {
    error = "truncated CHD: the hunk map lies beyond the end of the file";
    return false;
  }
  std::vector<uint8_t> raw(bytes);
  if (!read_at(header_.map_offset, raw.data(), raw.size())) {
    error = "truncated CHD: the hunk map lies beyond the end of the file";
    return false;
  }
  map_.resize(header_.hunk_count);
  for (uint32_t h = 0; h < header_.hunk_count; ++h) {
    const uint64_t block = be(&raw[std::size_t(h) * 4], 4);
    MapEntry& e = map_[h];
    e.length = header_.hunk_bytes;
    if (block == 0) {
      e.kind = kKindZero;
      continue;
    }
    e.kind = kKindPlain;
    // Blocks are counted in hunks from the start of the file: block 3 with hunks of 19584 bytes
    // lies at 58752. The product is taken in 64 bits, and the hunk size limit keeps it from
    // overflowing.
    e.offset = block * header_.hunk_bytes;
    if (e.offset > file_size_ || file_size_ - e.offset < header_.hunk_bytes) {
      error = "truncated CHD: hunk " + std::to_string(h) + " lies beyond the end of the file";
      return false;
    }
  }
  return true;
}

// The map is one bitstream: the Huffman table, then the types of all hunks, then each hunk's own
// fields. It is therefore read in two passes that share one reader, and their order cannot change.
bool ChdFile::read_compressed_map(std::string& error) {
  uint8_t mh[16];
  if (!read_at(header_.map_offset, mh, sizeof mh)) {
    error = "truncated CHD: the hunk map lies beyond the end of the file";
    return false;
  }
  const uint32_t map_bytes = static_cast<uint32_t>(be(mh, 4));
  // Where the first stored hunk begins. The map holds no other file offsets; the rest follow by
  // adding up lengths.
  uint64_t offset = be(mh + 4, 6);
  const uint16_t map_crc = static_cast<uint16_t>(be(mh + 10, 2));
  const int length_bits = mh[12], self_bits = mh[13], parent_bits = mh[14];
  // A length must fit the 24 bits it has in the checksum row, and the bit reader returns at most
  // 32 bits.
  if (length_bits > 24 || self_bits > 32 || parent_bits > 32) {
    error = "bad CHD hunk map header";
    return false;
  }
  // The size comes from the file: check it against the file before allocating.
  if (map_bytes > file_size_ - header_.map_offset - 16) {
    error = "truncated CHD: the hunk map lies beyond the end of the file";
    return false;
  }
  std::vector<uint8_t> raw(map_bytes);
  if (!read_at(header_.map_offset + 16, raw.data(), raw.size())) {
    error = "truncated CHD: the hunk map lies beyond the end of the file";
    return false;
  }
  BitReader bits(raw.data(), raw.size());
  MapHuffman huffman;
  if (!huffman.import(bits)) {
    error = "corrupt CHD hunk map (bad Huffman table)";
    return false;
  }

  const uint32_t count = header_.hunk_count;
  std::vector<uint8_t> types;
  // Just a first guess, capped so that a header claiming many hunks does not cost memory before
  // the map has shown them.
  types.reserve(std::min<uint32_t>(count, 1u << 16));
  auto bad_code = [&] {
    error = "corrupt CHD hunk map (bad hunk type code)";
    return false;
  };
  // A run that comes before any plain type repeats type 0.
  uint8_t last = 0;
  uint32_t repeat = 0;
  for (uint32_t h = 0; h < count; ++h) {
    if (repeat > 0) {
      types.push_back(last);
      --repeat;
      continue;
    }
    int v = huffman.decode(bits);
    if (v < 0) return bad_code();
    if (v == kTypeRleSmall) {
      int n = huffman.decode(bits);
      if (n < 0) return bad_code();
      // This hunk takes the type as well, so n = 4 covers 7 hunks: this one and 6 more. A run
      // longer than the hunks left is simply cut off by the loop.
      repeat = 2 + n;
      types.push_back(last);
    } else if (v == kTypeRleLarge) {
      int hi = huffman.decode(bits);
      int lo = hi < 0 ? -1 : huffman.decode(bits);
      if (lo < 0) return bad_code();
      // The long form continues where the short one stops: hi = 1 and lo = 2 give 18 + 16 + 2 = 36
      // more hunks.
      repeat = 2 + 16 + (hi << 4) + lo;
      types.push_back(last);
    } else {
      last = static_cast<uint8_t>(v);
      types.push_back(last);
    }
    // Past the end the reader supplies zeros, which could go on decoding as valid types. Leaving
    // early makes types shorter than count, but the check below returns before it is indexed.
    if (bits.overrun()) break;
  }
  if (bits.overrun()) {
    error = "corrupt CHD hunk map (ends early)";
    return false;
  }

  map_.assign(count, MapEntry{});
  uint16_t crc = 0xFFFF;
  uint64_t last_self = 0;
  uint32_t largest = 0;
  for (uint32_t h = 0; h < count; ++h) {
    uint8_t type = types[h];
    // Taken before offset moves on, because stored hunks lie back to back and this one begins
    // where the last ended.
    uint64_t entry_offset = offset;
    uint32_t length = 0;
    uint16_t hunk_crc = 0;
    MapEntry& e = map_[h];
    const std::string where = "hunk " + std::to_string(h);
    switch (type) {
      case 0:
      case 1:
      case 2:
      case 3:
        length = bits.read(length_bits);
        hunk_crc = static_cast<uint16_t>(bits.read(16));
        offset += length;
        // Checked here so that read_hunk can call the codec without testing for null.
        if (!codecs_[type]) {
          error = "corrupt CHD hunk map (" + where + " uses an empty codec slot)";
          return false;
        }
        e.kind = type;
        break;
      case kTypeNone:
        length = header_.hunk_bytes;
        hunk_crc = static_cast<uint16_t>(bits.read(16));
        offset += length;
        e.kind = kKindNone;
        break;
      case kTypeSelf:
      case kTypeSelf0:
      case kTypeSelf1:
        // The type can carry the hunk number itself, repeat the last one, or mean the one after
        // it. After a copy of hunk 40, a kTypeSelf1 entry copies 41.
        if (type == kTypeSelf)
          last_self = bits.read(self_bits);
        else if (type == kTypeSelf1)
          ++last_self;
        // The map's CRC is taken over expanded rows, where the short forms appear as a plain self
        // reference with the hunk number in the offset field.
        type = kTypeSelf;
        entry_offset = last_self;
        // Copying only from earlier hunks means the target entry is already filled in and no cycle
        // can form.
        if (last_self >= h) {
          error = "corrupt CHD hunk map (" + where + " copies hunk " + std::to_string(last_self) +
                  ", which does not come before it)";
          return false;
        }
        e.kind = kKindCopy;
        // Copies of copies go straight to the hunk that holds the data.
        e.offset = map_[last_self].kind == kKindCopy ? map_[last_self].offset : last_self;
        break;
      case kTypeParent:
      case kTypeParentSelf:
      case kTypeParent0:
      case kTypeParent1:
        error = "CHD needs a parent CHD (" + where + " comes from the parent)";
        return false;
      // Symbols 14 and 15 have no meaning but can still have a code in the table.
      default:
        return bad_code();
    }
    if (bits.overrun()) {
      error = "corrupt CHD hunk map (ends early)";
      return false;
    }
    // For a copy, the offset is a hunk number and must not be tested as a file position.
    if (e.kind != kKindCopy) {
      if (entry_offset > file_size_ || length > file_size_ - entry_offset) {
        error = "truncated CHD: " + where + " lies beyond the end of the file";
        return false;
      }
      e.offset = entry_offset;
      e.length = length;
      e.crc = hunk_crc;
      largest = std::max(largest, length);
    }
    // Big-endian: type, 24-bit length, 48-bit offset and 16-bit CRC, 12 bytes for each hunk,
    // copies included.
    uint8_t row[12] = {type,
                       uint8_t(length >> 16),
                       uint8_t(length >> 8),
                       uint8_t(length),
                       uint8_t(entry_offset >> 40),
                       uint8_t(entry_offset >> 32),
                       uint8_t(entry_offset >> 24),
                       uint8_t(entry_offset >> 16),
                       uint8_t(entry_offset >> 8),
                       uint8_t(entry_offset),
                       uint8_t(hunk_crc >> 8),
                       uint8_t(hunk_crc)};
    crc = crc16_update(crc, row, sizeof row);
  }
  // Compared once all rows are in, so it covers the map as it was understood, not the raw bits. A
  // mistake in expanding a type or adding up an offset shows here too.
  if (crc != map_crc) {
    error = "corrupt CHD hunk map (CRC mismatch)";
    return false;
  }
  // Sized once for the largest stored hunk, so read_hunk can load compressed data into it without
  // further checks or allocation.
  compressed_.resize(largest);
  return true;
}

// Follows a linked list of 16-byte entry headers through the file until a next offset of 0. Only
// positions and lengths are kept; the contents are read when metadata asks for them.
bool ChdFile::read_metadata_chain(std::string& error) {
  std::set<uint64_t> seen;
  for (uint64_t at = header_.meta_offset; at != 0;) {
    if (meta_.size() >= kMaxMetaEntries) {
      error = "CHD metadata chain is too long";
      return false;
    }
    // An offset met before would repeat the chain from there, so it is reported as a loop instead
    // of running into the entry limit.
    if (!seen.insert(at).second) {
      error = "CHD metadata chain loops";
      return false;
    }
    uint8_t h[16];
    if (!read_at(at, h, sizeof h)) {
      error = "truncated CHD: metadata lies beyond the end of the file";
      return false;
    }
    MetaEntry m;
    m.tag = static_cast<uint32_t>(be(h, 4));
    m.flags = h[4];
    // Flags and length share one 32-bit word: the top byte is the flags and the lower 24 bits the
    // length.
    m.length = static_cast<uint32_t>(be(h + 5, 3));
    m.offset = at + 16;
    if (m.offset > file_size_ || m.length > file_size_ - m.offset) {
      error = "truncated CHD: metadata lies beyond the end of the file";
      return false;
    }
    meta_.push_back(m);
    at = be(h + 8, 8);
  }
  return true;
}

// Finds entry number index among those with this tag, in chain order. At most room bytes are
// copied while length gets the full size, so a caller can tell that its buffer was too small.
// length and flags may be null.
bool ChdFile::metadata(uint32_t tag, uint32_t index, uint8_t* out, uint32_t room, uint32_t* length, uint8_t* flags) {
  if (!file_) return false;
  for (const MetaEntry& m : meta_) {
    if (m.tag != tag) continue;
    // Counts down on matching tags only: with index 2, the first two matches are passed over and
    // the third is used.
    if (index-- != 0) continue;
    if (!read_at(m.offset, out, std::min(room, m.length))) return false;
    if (length) *length = m.length;
    if (flags) *flags = m.flags;
    return true;
  }
  return false;
}

// out must have room for a whole hunk, even for the last one. After a failure its contents are not
// to be used, since data is written there before it is checked.
bool ChdFile::read_hunk(uint32_t hunk, uint8_t* out, std::string& error) {
  auto fail = [&](const std::string& what) {
    error = "hunk " + std::to_string(hunk) + ": " + what;
    return false;
  };
  if (!file_) return fail("the CHD is not open");
  if (hunk >= map_.size()) return fail("past the end of the CHD");
  const MapEntry* e = &map_[hunk];
  // One step is enough, because the map already points copies of copies at the hunk that holds the
  // data.
  if (e->kind == kKindCopy) e = &map_[e->offset];
  const uint32_t size = header_.hunk_bytes;
  switch (e->kind) {
    case kKindZero:
      std::memset(out, 0, size);
      return true;
    case kKindPlain:
      // Returns at once, as plain map entries have no CRC to compare.
      return read_at(e->offset, out, size) ? true : fail("cannot read it");
    case kKindNone:
      if (!read_at(e->offset, out, size)) return fail("cannot read it");
      break;
    // The kinds left are 0 to 3, the codec slots, which the map reader has checked to be filled.
    default: {
      if (!read_at(e->offset, compressed_.data(), e->length)) return fail("cannot read it");
      std::string why;
      if (!codecs_[e->kind]->decompress(compressed_.data(), e->length, out, size, why)) return fail(why);
      break;
    }
  }
  // Taken over the finished hunk, so for the CD codecs it also covers the rebuilt sync and parity.
  // For a copy, the CRC is that of the hunk it points to.
  if (crc16(out, size) != e->crc) return fail("CRC mismatch");
  return true;
}

}  // namespace velt::gdrom
