/*
 * Writes and reads PNG images whose pixels are 32-bit words with red in the low byte. Encoding
 * picks a filter for each row, packs the filtered rows into one fixed-code DEFLATE block inside a
 * zlib stream and wraps that in checksummed chunks. Decoding walks the chunks, joins the IDAT
 * data, inflates it under a limit computed from the header, undoes the filters in place and
 * expands each colour type to four channels. The reading steps report failure by returning false
 * through fail, with an optional message. What calls share is constant: the CRC tables and the
 * fixed codes, built on first use.
 */
#include "runtime/render/png.h"

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstring>
#include <memory>

#include "runtime/core/file_read.h"
#include "runtime/core/file_save.h"
#include "runtime/core/helpers.h"

namespace velt::render::png {

namespace {

// ---------------------------------------------------------------------------
// Checksums.

// The CRC-32 table (reflected polynomial 0xEDB88320) and seven more derived from it,
// so that eight bytes are folded per step.
constexpr std::array<std::array<uint32_t, 256>, 8> make_crc_tables() {
  std::array<std::array<uint32_t, 256>, 8> t{};
  for (uint32_t n = 0; n < 256; ++n) {
    uint32_t c = n;
    // One step per bit: the bit shifted out at the low end decides whether the polynomial is
    // folded in.
    for (int k = 0; k < 8; ++k) c = (c & 1) ? 0xEDB88320u ^ (c >> 1) : c >> 1;
    t[0][n] = c;
  }
  for (uint32_t n = 0; n < 256; ++n) {
    // t[k][n] is the effect of byte n followed by k zero bytes, obtained by pushing one more zero
    // byte through t[k - 1][n]. Row k - 1 must therefore be complete at n first, which the loop
    // order ensures.
    for (int k = 1; k < 8; ++k) t[k][n] = (t[k - 1][n] >> 8) ^ t[0][t[k - 1][n] & 0xFF];
  }
  return t;
}
constexpr auto kCrcTables = make_crc_tables();

constexpr const std::array<uint32_t, 256>& crc_table() { return kCrcTables[0]; }

// Built byte by byte, so p needs no alignment.
inline uint32_t load_be32(const uint8_t* p) {
  return (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | p[3];
}

// ---------------------------------------------------------------------------
// DEFLATE tables (RFC 1951).

constexpr uint16_t kLengthBase[29] = {3,  4,  5,  6,  7,  8,  9,  10, 11,  13,  15,  17,  19,  23, 27,
                                      31, 35, 43, 51, 59, 67, 83, 99, 115, 131, 163, 195, 227, 258};
// Length symbol 257 + i stands for base i plus the value of its extra bits. Length 20 is i = 12,
// symbol 269: base 19 and the value 1 in 2 extra bits.
constexpr uint8_t kLengthExtra[29] = {0, 0, 0, 0, 0, 0, 0, 0, 1, 1, 1, 1, 2, 2, 2,
                                      2, 3, 3, 3, 3, 4, 4, 4, 4, 5, 5, 5, 5, 0};
constexpr uint16_t kDistBase[30] = {1,   2,   3,   4,   5,   7,    9,    13,   17,   25,   33,   49,   65,    97,    129,
                                    193, 257, 385, 513, 769, 1025, 1537, 2049, 3073, 4097, 6145, 8193, 12289, 16385, 24577};
// Distances work the same way, indexed by the symbol itself: distance 100 is symbol 13, base 97
// and the value 3 in 5 extra bits.
constexpr uint8_t kDistExtra[30] = {0, 0, 0, 0, 1, 1, 2, 2, 3, 3, 4, 4, 5, 5, 6,
                                    6, 7, 7, 8, 8, 9, 9, 10, 10, 11, 11, 12, 12, 13, 13};
// The order in which a dynamic block sends the lengths of its code-length code; those it leaves
// out at the end stay 0.
constexpr uint8_t kCodeLengthOrder[19] = {16, 17, 18, 0, 8, 7, 9, 6, 10, 5, 11, 4, 12, 3, 13, 2, 14, 1, 15};

// Huffman codes enter the stream from their top bit, all other fields from their lowest. Reversing
// a code lets the writer and the decoding tables handle both alike: 110 becomes 011.
constexpr uint32_t reverse_bits(uint32_t v, uint32_t n) {
  uint32_t r = 0;
  for (uint32_t i = 0; i < n; ++i) r |= ((v >> i) & 1u) << (n - 1 - i);
  return r;
}

// ---------------------------------------------------------------------------
// Writing.

struct BitWriter {
  // A reference, so the vector must outlive the writer. Bytes may be appended to it directly only
  // before the first put or after flush.
  std::vector<uint8_t>& out;
  uint64_t bits = 0;
  uint32_t pending = 0;

  explicit BitWriter(std::vector<uint8_t>& o) : out(o) {}
  // Appends n (at most 32) bits, least significant first.
  void put(uint32_t value, uint32_t n) {
    // Bits of value at or above n would be ORed into the next field, so value must fit in n bits.
    // Fewer than 8 bits are pending on entry, hence at most 39 in use here.
    bits |= uint64_t{value} << pending;
    pending += n;
    while (pending >= 8) {
      out.push_back(static_cast<uint8_t>(bits));
      bits >>= 8;
      pending -= 8;
    }
  }
  void flush() {
    // The last partial byte is padded with zero bits.
    if (pending > 0) out.push_back(static_cast<uint8_t>(bits));
    bits = 0;
    pending = 0;
  }
};

// Fixed Huffman codes, bit-reversed for LSB-first output.
struct FixedCodes {
  uint16_t literal[288];
  uint8_t literal_length[288];
  uint8_t distance[30];
  // Length 3-258: symbol index (0-28); distance 1-32768: symbol (0-29).
  uint8_t length_symbol[259];
  // Indexed by the distance itself, so the search result turns into a symbol with one lookup;
  // entry 0 is unused.
  uint8_t distance_symbol[32769];
};

const FixedCodes& fixed_codes() {
  // Built on the first call; the language makes other threads wait until a local static is
  // initialised. The table then stays constant.
  static const std::unique_ptr<FixedCodes> codes = [] {
    auto c = std::make_unique<FixedCodes>();
    for (uint32_t s = 0; s < 288; ++s) {
      uint32_t code, len;
      // The four ranges of the fixed code. The letter A, 65, gets 0x30 + 65 = 0x71 in 8 bits,
      // stored reversed as 0x8E; symbol 256, the end of a block, gets 0 in 7 bits.
      if (s < 144) { code = 0x30 + s; len = 8; }
      else if (s < 256) { code = 0x190 + (s - 144); len = 9; }
      else if (s < 280) { code = s - 256; len = 7; }
      else { code = 0xC0 + (s - 280); len = 8; }
      c->literal[s] = static_cast<uint16_t>(reverse_bits(code, len));
      c->literal_length[s] = static_cast<uint8_t>(len);
    }
    for (uint32_t d = 0; d < 30; ++d) c->distance[d] = static_cast<uint8_t>(reverse_bits(d, 5));
    for (uint32_t s = 0; s < 29; ++s) {
      // A symbol covers the values from its own base up to the next one's; the last symbol ends at
      // the largest length, 258.
      const uint32_t end = s + 1 < 29 ? kLengthBase[s + 1] : 259;
      for (uint32_t l = kLengthBase[s]; l < end && l <= 258; ++l) c->length_symbol[l] = static_cast<uint8_t>(s);
    }
    c->length_symbol[258] = 28;
    for (uint32_t s = 0; s < 30; ++s) {
      const uint32_t end = s + 1 < 30 ? kDistBase[s + 1] : 32769;
      for (uint32_t d = kDistBase[s]; d < end; ++d) c->distance_symbol[d] = static_cast<uint8_t>(s);
    }
    return c;
  }();
  return *codes;
}

inline void put_fixed_literal(BitWriter& w, const FixedCodes& c, uint32_t symbol) {
  w.put(c.literal[symbol], c.literal_length[symbol]);
}

// PNG fields and the zlib checksum are big-endian, unlike the DEFLATE bits between them.
void put_be32(std::vector<uint8_t>& out, uint32_t v) {
  out.push_back(static_cast<uint8_t>(v >> 24));
  out.push_back(static_cast<uint8_t>(v >> 16));
  out.push_back(static_cast<uint8_t>(v >> 8));
  out.push_back(static_cast<uint8_t>(v));
}

void put_chunk(std::vector<uint8_t>& out, const char type[4], const std::vector<uint8_t>& data) {
  put_be32(out, static_cast<uint32_t>(data.size()));
  // Kept as an offset because the inserts below may move the vector's storage. The CRC covers the
  // type and the data but not the length field.
  const size_t type_at = out.size();
  out.insert(out.end(), type, type + 4);
  out.insert(out.end(), data.begin(), data.end());
  put_be32(out, crc32(out.data() + type_at, 4 + data.size(), 0));
}

// Reads three bytes, which the caller must have. The top 15 bits of the product give 0 to 32,767,
// one slot each in the head table of zlib_compress.
inline uint32_t hash3(const uint8_t* p) {
  const uint32_t v = uint32_t{p[0]} | (uint32_t{p[1]} << 8) | (uint32_t{p[2]} << 16);
  return (v * 0x9E3779B1u) >> 17;
}

// Length of the common prefix of a and b, at most limit.
inline uint32_t match_length(const uint8_t* a, const uint8_t* b, uint32_t limit) {
  uint32_t n = 0;
  while (n + 8 <= limit) {
    const uint64_t diff = load_le64(a + n) ^ load_le64(b + n);
    // The lowest set bit marks the first differing byte, as the words are loaded little-endian:
    // bit 19 >> 3 is byte 2.
    if (diff != 0) return n + static_cast<uint32_t>(__builtin_ctzll(diff) >> 3);
    n += 8;
  }
  while (n < limit && a[n] == b[n]) ++n;
  return n;
}

// Reverses the row filters in place: `data` holds height rows of 1 + stride bytes.
bool unfilter(uint8_t* data, uint32_t height, uint64_t stride, uint32_t bpp) {
  // The restored bytes of the row above, null for the first row, whose upper neighbours count as
  // zero.
  const uint8_t* prev = nullptr;
  for (uint32_t y = 0; y < height; ++y) {
    uint8_t* row = data + y * (stride + 1);
    const uint8_t type = row[0];
    uint8_t* cur = row + 1;
    if (type > 4) return false;
    switch (type) {
      case 0: break;
      case 1:
        // The first pixel has no left neighbour and stays as it is. The loop must run upwards,
        // since cur[i - bpp] has to be restored already.
        for (uint64_t i = bpp; i < stride; ++i) cur[i] = static_cast<uint8_t>(cur[i] + cur[i - bpp]);
        break;
      case 2:
        if (prev) for (uint64_t i = 0; i < stride; ++i) cur[i] = static_cast<uint8_t>(cur[i] + prev[i]);
        break;
      case 3:
        for (uint64_t i = 0; i < stride; ++i) {
          const uint32_t left = i >= bpp ? cur[i - bpp] : 0;
          const uint32_t up = prev ? prev[i] : 0;
          // The sum can reach 510; in 32 bits its ninth bit survives until the halving.
          cur[i] = static_cast<uint8_t>(cur[i] + ((left + up) >> 1));
        }
        break;
      case 4:
        for (uint64_t i = 0; i < stride; ++i) {
          const int a = i >= bpp ? cur[i - bpp] : 0;
          const int b = prev ? prev[i] : 0;
          const int c = (prev && i >= bpp) ? prev[i - bpp] : 0;
          const int p = a + b - c;
          const int pa = std::abs(p - a), pb = std::abs(p - b), pc = std::abs(p - c);
          // Takes the neighbour nearest to a + b - c, ties going to a, then b. With a = 10, b =
          // 20, c = 12, p is 18 and the gaps are 8, 2 and 6, so b is chosen. The tie order must
          // match the one in encode.
          const int pred = (pa <= pb && pa <= pc) ? a : (pb <= pc ? b : c);
          cur[i] = static_cast<uint8_t>(cur[i] + pred);
        }
        break;
    }
    prev = cur;
  }
  return true;
}

// ---------------------------------------------------------------------------
// Reading.

struct BitReader {
  // The reader borrows the input, which must stay alive while it is used.
  const uint8_t* data;
  uint64_t count;
  uint64_t index = 0;  // next byte to load
  uint64_t bits = 0;
  // How many low bits of `bits` count as loaded. The fast refill can leave further input above
  // them; loading the same bytes again ORs in equal values, so this does no harm as long as index
  // is not moved by hand.
  uint32_t valid = 0;

  BitReader(const uint8_t* d, uint64_t n) : data(d), count(n) {}

  // At least 57 valid bits afterwards; bytes past the end load as zero.
  inline void refill() {
    if (valid > 56) return;
    if (index + 8 <= count) {
      // Loads eight bytes but counts only the whole ones that fit. With valid = 10, (63 - 10) >> 3
      // = 6 bytes are counted, and 10 | 56 = 58 is just 10 + 48.
      bits |= load_le64(data + index) << valid;
      index += (63 - valid) >> 3;
      valid |= 56;
      return;
    }
    while (valid <= 56) {
      const uint64_t byte = index < count ? data[index] : 0;
      bits |= byte << valid;
      // Goes on counting past the end, which is how overrun later tells padding from real input.
      ++index;
      valid += 8;
    }
  }
  inline uint32_t peek(uint32_t n) const { return static_cast<uint32_t>(bits & ((uint64_t{1} << n) - 1)); }
  inline void drop(uint32_t n) {
    // Dropping more than `valid` bits would wrap the count, so a refill has to come first.
    bits >>= n;
    valid -= n;
  }
  inline uint32_t take(uint32_t n) {
    refill();
    const uint32_t v = peek(n);
    drop(n);
    return v;
  }
  // 8 * index - valid is the number of bits used. For a 2-byte input, index 8 and valid 52 mean 12
  // bits, which is fine; valid 44 means 20, past the end. Padding loaded but not used does not
  // count.
  bool overrun() const { return 8 * index - valid > 8 * count; }
  uint64_t consumed_bytes() const { return index - valid / 8; }
};

// One-level decoding table: entry = symbol * 16 + code length, 0 for no code.
struct Huffman {
  // Has 2^bits entries and is indexed by the next `bits` input bits, so one lookup gives both the
  // symbol and how many bits to drop.
  std::vector<uint16_t> table;
  uint32_t bits = 0;
};

// Builds a canonical code; false when it is over-subscribed.
bool build_huffman(const uint8_t* lengths, uint32_t count, Huffman& h) {
  uint32_t per_length[16] = {};
  // Lengths must be at most 15. The callers keep to this: they come from 3-bit fields, from
  // symbols below 16 or from the fixed code.
  for (uint32_t i = 0; i < count; ++i) per_length[lengths[i]]++;
  // Length 0 means an unused symbol; left in the count, it would shift the first codes computed
  // below.
  per_length[0] = 0;
  int left = 1;
  uint32_t longest = 0;
  for (uint32_t len = 1; len <= 15; ++len) {
    // Codes still free at this length: three codes of length 1 give 2 - 3 = -1, too many. Leftover
    // codes are accepted; their table entries stay 0 and are refused when met.
    left = 2 * left - static_cast<int>(per_length[len]);
    if (left < 0) return false;
    if (per_length[len]) longest = len;
  }
  h.bits = longest;
  // With no codes at all this is a single zero entry, so a block of literals alone may have an
  // empty distance code, and any use of it fails.
  h.table.assign(size_t{1} << longest, 0);
  uint32_t next[16] = {};
  uint32_t code = 0;
  for (uint32_t len = 1; len <= 15; ++len) {
    // The first code of each length follows from the shorter ones. Lengths 2, 1, 3, 3 start at 0,
    // 2 and 6, which gives the codes 10, 0, 110 and 111.
    code = (code + per_length[len - 1]) << 1;
    next[len] = code;
  }
  const uint32_t size = 1u << longest;
  for (uint32_t s = 0; s < count; ++s) {
    const uint32_t len = lengths[s];
    if (len == 0) continue;
    const uint32_t v = reverse_bits(next[len]++, len);
    const uint16_t entry = static_cast<uint16_t>(s * 16 + len);
    // A code shorter than the index fills every entry whose low len bits equal it: a 2-bit code in
    // a 3-bit table fills two.
    for (uint32_t i = v; i < size; i += 1u << len) h.table[i] = entry;
  }
  return true;
}

// Returns false in every case, so callers can return its result directly.
bool fail(std::string* error, const std::string& message) {
  if (error) *error = message;
  return false;
}

// Output of the inflater: a byte vector kept larger than the data (the slack lets
// matches copy eight bytes at a time) and trimmed at the end.
// With a limit the buffer never grows past limit + 266 bytes: any output beyond the
// limit fails after at most one 258-byte match.
struct Output {
  std::vector<uint8_t>& v;
  // The bytes really written; v.size() includes the slack and is larger until inflate trims it.
  uint64_t size;
  uint64_t cap;
  // A limit of 0 means none. The 266 spare bytes are one longest match, 258, and the 8 bytes of
  // slack.
  Output(std::vector<uint8_t>& out, uint64_t limit)
      : v(out), size(out.size()), cap(limit ? out.size() + limit + 266 : UINT64_MAX) {}
  inline void room(uint64_t n) {
    if (size + n + 8 <= v.size()) return;
    uint64_t want = std::max<uint64_t>({v.size() * 2, size + n + 8, 4096});
    // Doubling is held back by the cap, but the request itself wins over the cap, so the write
    // that follows fits. The resize may move the storage, so pointers into v must be taken after
    // this call.
    want = std::max<uint64_t>(std::min(want, cap), size + n + 8);
    v.resize(want);
  }
};

bool inflate_codes(BitReader& in, const Huffman& lit, const Huffman& dist, Output& out, uint64_t limit,
                   std::string* error) {
  const uint32_t lit_mask = (1u << lit.bits) - 1;
  const uint32_t dist_mask = (1u << dist.bits) - 1;
  const uint16_t* lt = lit.table.data();
  const uint16_t* dt = dist.table.data();
  for (;;) {
    // A length code, its extra bits and a distance code take at most 15 + 5 + 15 = 35 bits, so
    // this one refill lasts until the distance's extra bits.
    in.refill();
    const uint16_t e = lt[in.peek(lit.bits) & lit_mask];
    if (e == 0) return fail(error, "inflate: bad literal/length code or truncated data");
    in.drop(e & 15);
    // Padding zeros can form a valid code, so the table alone does not reveal the end of the
    // input; this check stops a truncated stream from decoding on.
    if (in.overrun()) return fail(error, "inflate: bad literal/length code or truncated data");
    const uint32_t sym = e >> 4;
    if (sym < 256) {
      out.room(1);
      out.v[out.size++] = static_cast<uint8_t>(sym);
      if (limit && out.size > limit) return fail(error, "inflate: more data than the image needs");
      continue;
    }
    if (sym == 256) return true;
    // The fixed code also contains symbols 286 and 287, which have no entry in the length tables.
    if (sym > 285) return fail(error, "inflate: invalid length symbol");
    const uint32_t li = sym - 257;
    const uint32_t length = kLengthBase[li] + in.peek(kLengthExtra[li]);
    in.drop(kLengthExtra[li]);
    const uint16_t d = dt[in.peek(dist.bits) & dist_mask];
    if (d == 0 || (d >> 4) > 29) return fail(error, "inflate: bad distance code");
    in.drop(d & 15);
    const uint32_t ds = d >> 4;
    in.refill();
    const uint32_t distance = kDistBase[ds] + in.peek(kDistExtra[ds]);
    in.drop(kDistExtra[ds]);
    // A match may only copy bytes already produced. This must come before src is formed.
    if (distance > out.size) return fail(error, "inflate: distance reaches before the start of the data");
    out.room(length);
    uint8_t* dst = out.v.data() + out.size;
    const uint8_t* src = dst - distance;
    // At a distance of 8 or more, each 8-byte copy reads bytes that are already final. The last
    // copy may overshoot: length 10 writes 16 bytes, 6 of them into the slack, where later output
    // overwrites them.
    if (distance >= 8) {
      for (uint32_t i = 0; i < length; i += 8) std::memcpy(dst + i, src + i, 8);
    } else if (distance == 1) {
      // A run of the last byte written.
      std::memset(dst, *src, length);
    } else {
      // Distances 2 to 7 overlap within a word, so the copy must go byte by byte and reread its
      // own output: after "ab", distance 2 and length 5 give "ababa".
      for (uint32_t i = 0; i < length; ++i) dst[i] = src[i];
    }
    out.size += length;
    if (limit && out.size > limit) return fail(error, "inflate: more data than the image needs");
  }
}

bool inflate_blocks(const uint8_t* bytes, uint64_t count, Output& out, uint64_t limit, std::string* error) {
  BitReader in(bytes, count);
  Huffman fixed_lit, fixed_dist;
  bool fixed_built = false;
  for (;;) {
    const uint32_t final_block = in.take(1);
    const uint32_t type = in.take(2);
    if (type == 0) {
      // Skips to the next byte boundary. Input is loaded in whole bytes, so valid modulo 8 is what
      // remains of the current one.
      in.drop(in.valid & 7);
      const uint32_t len = in.take(16);
      const uint32_t nlen = in.take(16);
      if (len != (~nlen & 0xFFFF)) return fail(error, "inflate: stored block length check failed");
      // Whole bytes still in the bit buffer go back to the input.
      const uint64_t at = in.index - in.valid / 8;
      // The buffer must be emptied, bits above `valid` included, because index is about to jump
      // past the stored bytes and old bits would mix with the new input.
      in.bits = 0;
      in.valid = 0;
      // at can lie beyond count through padding; testing that first keeps count - at from
      // wrapping.
      if (at > count || count - at < len) return fail(error, "inflate: truncated stored block");
      out.room(len);
      std::memcpy(out.v.data() + out.size, bytes + at, len);
      out.size += len;
      in.index = at + len;
      if (limit && out.size > limit) return fail(error, "inflate: more data than the image needs");
    } else if (type == 1) {
      // Built at the first fixed block and reused by later ones of the same stream.
      if (!fixed_built) {
        uint8_t lengths[288];
        for (uint32_t s = 0; s < 288; ++s) lengths[s] = s < 144 ? 8 : s < 256 ? 9 : s < 280 ? 7 : 8;
        build_huffman(lengths, 288, fixed_lit);
        uint8_t dl[30];
        std::fill(dl, dl + 30, 5);
        // 30 of the 32 five-bit codes are assigned; the other two keep zero entries and fail as
        // bad distance codes.
        build_huffman(dl, 30, fixed_dist);
        fixed_built = true;
      }
      if (!inflate_codes(in, fixed_lit, fixed_dist, out, limit, error)) return false;
    } else if (type == 2) {
      const uint32_t hlit = in.take(5) + 257;
      const uint32_t hdist = in.take(5) + 1;
      const uint32_t hclen = in.take(4) + 4;
      // Also keeps the counts within the 286 + 30 entries of `lengths`.
      if (hlit > 286 || hdist > 30) return fail(error, "inflate: too many codes in a dynamic block");
      uint8_t cl_lengths[19] = {};
      for (uint32_t i = 0; i < hclen; ++i) cl_lengths[kCodeLengthOrder[i]] = static_cast<uint8_t>(in.take(3));
      Huffman cl;
      if (!build_huffman(cl_lengths, 19, cl)) return fail(error, "inflate: bad code-length code");
      // Both sets of lengths share one array because a repeat may run from the literal lengths
      // into the distance lengths.
      uint8_t lengths[286 + 30] = {};
      const uint32_t total = hlit + hdist;
      uint32_t n = 0;
      while (n < total) {
        in.refill();
        const uint16_t e = cl.table[in.peek(cl.bits)];
        if (e == 0) return fail(error, "inflate: bad code length");
        in.drop(e & 15);
        if (in.overrun()) return fail(error, "inflate: bad code length");
        const uint32_t sym = e >> 4;
        if (sym < 16) {
          lengths[n++] = static_cast<uint8_t>(sym);
          continue;
        }
        uint32_t repeat;
        uint8_t value = 0;
        // 16 repeats the previous length 3 to 6 times, 17 writes 3 to 10 zeros, and 18 writes 11
        // to 138 zeros.
        if (sym == 16) {
          if (n == 0) return fail(error, "inflate: repeat with no previous length");
          value = lengths[n - 1];
          repeat = 3 + in.take(2);
        } else if (sym == 17) {
          repeat = 3 + in.take(3);
        } else {
          repeat = 11 + in.take(7);
        }
        // Checked before the fill, which would otherwise run past the lengths announced and
        // possibly past the array.
        if (n + repeat > total) return fail(error, "inflate: code lengths overrun");
        std::fill(lengths + n, lengths + n + repeat, value);
        n += repeat;
      }
      // Without a code for symbol 256 the block could not end.
      if (lengths[256] == 0) return fail(error, "inflate: no end-of-block code");
      Huffman lit, dist;
      if (!build_huffman(lengths, hlit, lit) || !build_huffman(lengths + hlit, hdist, dist)) {
        return fail(error, "inflate: over-subscribed Huffman code");
      }
      if (!inflate_codes(in, lit, dist, out, limit, error)) return false;
    } else {
      return fail(error, "inflate: reserved block type");
    }
    if (final_block) break;
  }
  if (in.overrun()) return fail(error, "inflate: truncated data");
  return true;
}

// Decodes a raw DEFLATE stream, appending to out.
bool inflate(const uint8_t* bytes, uint64_t count, std::vector<uint8_t>& out, uint64_t limit, std::string* error) {
  Output o(out, limit);
  const bool ok = inflate_blocks(bytes, count, o, limit, error);
  // Cuts off the slack after a failure too, so out holds only decoded bytes.
  out.resize(o.size);
  return ok;
}

}  // namespace

uint32_t crc32(const uint8_t* bytes, uint64_t count, uint32_t crc) {
  if (count == 0) return crc;
  // The inversion on entry undoes the one on exit, so data may be checked in pieces by passing the
  // previous result as crc; a new checksum starts from 0.
  uint32_t c = ~crc;
  const auto& t = kCrcTables;
  while (count >= 8) {
    const uint32_t lo = load_le32(bytes) ^ c;
    const uint32_t hi = load_le32(bytes + 4);
    // The running CRC has been mixed into the first four bytes. Byte 0 is followed by seven more
    // and so uses t[7]; the last byte uses t[0].
    c = t[7][lo & 0xFF] ^ t[6][(lo >> 8) & 0xFF] ^ t[5][(lo >> 16) & 0xFF] ^ t[4][lo >> 24] ^
        t[3][hi & 0xFF] ^ t[2][(hi >> 8) & 0xFF] ^ t[1][(hi >> 16) & 0xFF] ^ t[0][hi >> 24];
    bytes += 8;
    count -= 8;
  }
  while (count--) c = crc_table()[(c ^ *bytes++) & 0xFF] ^ (c >> 8);
  return ~c;
}

uint32_t adler32(const uint8_t* bytes, uint64_t count, uint32_t adler) {
  uint32_t a = adler & 0xFFFF, b = adler >> 16;
  while (count > 0) {
    // 5552 is the longest run of bytes for which b cannot overflow 32 bits when both sums start
    // reduced, so the costly remainder is taken once per block.
    const uint64_t block = std::min<uint64_t>(count, 5552);
    for (uint64_t i = 0; i < block; ++i) {
      a += bytes[i];
      b += a;
    }
    a %= 65521;
    b %= 65521;
    bytes += block;
    count -= block;
  }
  return (b << 16) | a;
}

std::vector<uint8_t> zlib_compress(const uint8_t* data, uint64_t n) {
  std::vector<uint8_t> out;
  out.reserve(n / 2 + 64);
  out.push_back(0x78);
  // The two header bytes, read as one big-endian number, must divide by 31: 0x7801 = 30,721 = 31 x
  // 991.
  out.push_back(0x01);
  const FixedCodes& codes = fixed_codes();
  BitWriter w(out);
  w.put(1, 1);  // final
  w.put(1, 2);  // fixed Huffman codes
  constexpr uint64_t kWindow = 32768;
  // head holds the newest position for each hash, link the one before it with the same hash, -1
  // for none. link has one slot per position modulo the window, so old slots are overwritten.
  std::vector<int64_t> head(kWindow, -1), link(kWindow, -1);
  auto insert = [&](uint64_t i) {
    // The last two positions have no three bytes to hash.
    if (i + 3 > n) return;
    const uint32_t h = hash3(data + i);
    link[i % kWindow] = head[h];
    head[h] = static_cast<int64_t>(i);
  };
  uint64_t i = 0;
  while (i < n) {
    uint32_t best = 0, best_distance = 0;
    if (i + 3 <= n) {
      int64_t cand = head[hash3(data + i)];
      const uint32_t limit = static_cast<uint32_t>(std::min<uint64_t>(n - i, 258));
      // Looks at no more than 32 candidates, newest first, which bounds the time on repetitive
      // data at the cost of some longer matches.
      for (int visited = 0; cand >= 0 && visited < 32; ++visited) {
        const uint64_t c = static_cast<uint64_t>(cand);
        // The chain only leads to older positions, so the first one too far away ends the search.
        // It also keeps c within the span whose link slots have not been reused.
        if (i - c > 32767) break;
        // A longer match must agree at offset best, so one comparison rejects most losers. i +
        // best is inside the data, because a match that reaches limit ends the loop.
        if (best == 0 || data[c + best] == data[i + best]) {
          const uint32_t len = match_length(data + c, data + i, limit);
          if (len > best) {
            best = len;
            best_distance = static_cast<uint32_t>(i - c);
            if (len == limit) break;
          }
        }
        const int64_t next = link[c % kWindow];
        // Positions must strictly fall, which guarantees that the walk ends.
        if (next < 0 || next >= cand) break;
        cand = next;
      }
    }
    // Three is the shortest length DEFLATE can express; anything less goes out as a literal.
    if (best >= 3) {
      const uint32_t ls = codes.length_symbol[best];
      put_fixed_literal(w, codes, 257 + ls);
      if (kLengthExtra[ls]) w.put(best - kLengthBase[ls], kLengthExtra[ls]);
      const uint32_t ds = codes.distance_symbol[best_distance];
      w.put(codes.distance[ds], 5);
      if (kDistExtra[ds]) w.put(best_distance - kDistBase[ds], kDistExtra[ds]);
      // Positions inside the match are entered as well, so later matches can start there.
      for (uint64_t k = 0; k < best; ++k) insert(i + k);
      i += best;
    } else {
      put_fixed_literal(w, codes, data[i]);
      insert(i);
      ++i;
    }
  }
  put_fixed_literal(w, codes, 256);
  // The checksum is appended straight to out, so the pending bits have to be written first.
  w.flush();
  put_be32(out, adler32(data, n, 1));
  return out;
}

bool zlib_decompress(const uint8_t* bytes, uint64_t count, std::vector<uint8_t>& out, uint64_t expected,
                     std::string* error) {
  out.clear();
  // Two header bytes and four of checksum are the least a stream can have; this also keeps count -
  // 6 from wrapping.
  if (count < 6) return fail(error, "zlib: stream too short");
  // The mask checks for method 8 and, through the top bit, a window of at most 32 KB.
  if ((bytes[0] & 0x8F) != 8 || ((uint32_t{bytes[0]} << 8) | bytes[1]) % 31 != 0) {
    return fail(error, "zlib: bad header");
  }
  if (bytes[1] & 0x20) return fail(error, "zlib: preset dictionaries are not supported");
  // DEFLATE cannot expand data more than 1032 times, so a small stream never
  // reserves the whole expected size up front.
  if (expected) out.reserve(std::min<uint64_t>(expected, 1032 * count));
  if (!inflate(bytes + 2, count - 6, out, expected, error)) return false;
  // The last four bytes hold the checksum of the uncompressed data, so it is compared only after
  // inflating.
  if (load_be32(bytes + count - 4) != adler32(out.data(), out.size(), 1)) {
    return fail(error, "zlib: Adler-32 mismatch");
  }
  return true;
}

std::vector<uint8_t> encode(const uint32_t* pixels, uint32_t width, uint32_t height) {
  const uint64_t stride = 4 * uint64_t{width};
  std::vector<uint8_t> filtered;
  filtered.reserve(height * (stride + 1));
  // prev starts as zeros, the row assumed above the first. The pixels are read as one block of
  // width x height without gaps.
  std::vector<uint8_t> cur(stride), prev(stride, 0), trial(stride), best(stride);
  for (uint32_t y = 0; y < height; ++y) {
    std::memcpy(cur.data(), pixels + uint64_t{y} * width, stride);  // little-endian: R, G, B, A
    uint64_t best_score = UINT64_MAX;
    uint8_t best_type = 0;
    // Tries all five filters on the row and keeps the one with the smallest sum of residuals, a
    // cheap guess at what compresses best. On a tie the lower type stays.
    for (uint8_t type = 0; type <= 4; ++type) {
      uint64_t score = 0;
      for (uint64_t i = 0; i < stride; ++i) {
        const int x = cur[i];
        const int a = i >= 4 ? cur[i - 4] : 0;
        const int b = prev[i];
        const int c = i >= 4 ? prev[i - 4] : 0;
        int pred = 0;
        switch (type) {
          case 0: pred = 0; break;
          case 1: pred = a; break;
          case 2: pred = b; break;
          case 3: pred = (a + b) >> 1; break;
          default: {
            const int p = a + b - c;
            const int pa = std::abs(p - a), pb = std::abs(p - b), pc = std::abs(p - c);
            pred = (pa <= pb && pa <= pc) ? a : (pb <= pc ? b : c);
          }
        }
        const uint8_t v = static_cast<uint8_t>(x - pred);
        trial[i] = v;
        // Each residual counts as a signed byte: 9 predicted as 10 gives 255, which is -1 and
        // scores 1.
        score += static_cast<uint64_t>(std::abs(static_cast<int>(static_cast<int8_t>(v))));
      }
      if (score < best_score) {
        best_score = score;
        best_type = type;
        // Keeps the winner without a copy; the old best row becomes scratch space that the next
        // trial overwrites in full.
        best.swap(trial);
      }
    }
    filtered.push_back(best_type);
    filtered.insert(filtered.end(), best.begin(), best.end());
    // Filters predict from the unfiltered row above, so cur is kept, not the filtered bytes; the
    // next row overwrites the other buffer.
    prev.swap(cur);
  }
  const std::vector<uint8_t> z = zlib_compress(filtered.data(), filtered.size());
  std::vector<uint8_t> file;
  // 57 = 8 bytes of signature + 3 chunks x 12 bytes of framing + 13 bytes of IHDR.
  file.reserve(z.size() + 57);
  const uint8_t signature[8] = {0x89, 0x50, 0x4E, 0x47, 0x0D, 0x0A, 0x1A, 0x0A};
  file.insert(file.end(), signature, signature + 8);
  std::vector<uint8_t> ihdr;
  put_be32(ihdr, width);
  put_be32(ihdr, height);
  // 8 bits per channel, colour type 6 (RGB with alpha), then the standard compression and filter
  // methods and no interlacing.
  ihdr.insert(ihdr.end(), {8, 6, 0, 0, 0});
  put_chunk(file, "IHDR", ihdr);
  put_chunk(file, "IDAT", z);
  put_chunk(file, "IEND", {});
  return file;
}

bool write_file(const std::filesystem::path& path, const uint32_t* pixels, uint32_t width, uint32_t height) {
  const std::vector<uint8_t> bytes = encode(pixels, width, height);
  return velt::save_file(path.native(), bytes.data(), bytes.size(), nullptr);
}

bool decode(const uint8_t* bytes, uint64_t count, Image& image, std::string* error) {
  // Cleared first, and the size is set last, so a failed decode leaves an image of zero size
  // without pixels.
  image.width = 0;
  image.height = 0;
  image.pixels.clear();
  static const uint8_t kSignature[8] = {0x89, 0x50, 0x4E, 0x47, 0x0D, 0x0A, 0x1A, 0x0A};
  if (count < 8 || std::memcmp(bytes, kSignature, 8) != 0) return fail(error, "png: not a PNG file");
  if (count < 20) return fail(error, "png: missing IHDR or IEND");

  uint32_t width = 0, height = 0;
  uint8_t depth = 0, colour = 0, interlace = 0;
  bool have_ihdr = false, have_iend = false;
  uint8_t palette[256][4] = {};
  uint32_t palette_count = 0;
  uint16_t key[3] = {};
  bool have_key = false;
  std::vector<uint8_t> idat;

  uint64_t pos = 8;
  // 12 bytes are the framing of an empty chunk. pos stays at or below count, because each chunk is
  // checked against what remains, so the subtraction cannot wrap.
  while (count - pos >= 12) {
    const uint64_t length = load_be32(bytes + pos);
    if (length > count - pos - 12) return fail(error, "png: chunk runs past the end of the file");
    const uint8_t* type = bytes + pos + 4;
    const uint8_t* data = type + 4;
    if (crc32(type, 4 + length, 0) != load_be32(data + length)) return fail(error, "png: chunk CRC mismatch");
    if (std::memcmp(type, "IHDR", 4) == 0) {
      if (length != 13) return fail(error, "png: bad IHDR");
      if (data[10] != 0 || data[11] != 0) return fail(error, "png: unknown compression or filter method");
      width = load_be32(data);
      height = load_be32(data + 4);
      depth = data[8];
      colour = data[9];
      interlace = data[12];
      have_ihdr = true;
    } else if (std::memcmp(type, "PLTE", 4) == 0) {
      // Incomplete triples and entries past 256 are dropped. Each entry is set opaque here, so the
      // alphas of a tRNS chunk last only if it follows the palette.
      palette_count = static_cast<uint32_t>(std::min<uint64_t>(length / 3, 256));
      for (uint32_t i = 0; i < palette_count; ++i) {
        palette[i][0] = data[3 * i];
        palette[i][1] = data[3 * i + 1];
        palette[i][2] = data[3 * i + 2];
        palette[i][3] = 255;
      }
    } else if (std::memcmp(type, "tRNS", 4) == 0) {
      // What tRNS means depends on the colour type: an alpha per palette entry, or one grey or RGB
      // value that is fully transparent. Those keys are 16-bit, so one above 255 matches no 8-bit
      // sample.
      if (colour == 3) {
        const uint64_t n = std::min<uint64_t>(length, 256);
        for (uint64_t i = 0; i < n; ++i) palette[i][3] = data[i];
      } else if (colour == 0 && length >= 2) {
        key[0] = static_cast<uint16_t>((data[0] << 8) | data[1]);
        have_key = true;
      } else if (colour == 2 && length >= 6) {
        for (int k = 0; k < 3; ++k) key[k] = static_cast<uint16_t>((data[2 * k] << 8) | data[2 * k + 1]);
        have_key = true;
      }
    } else if (std::memcmp(type, "IDAT", 4) == 0) {
      // One zlib stream may be split over several IDAT chunks at any byte, so the parts are joined
      // before inflating.
      idat.insert(idat.end(), data, data + length);
    } else if (std::memcmp(type, "IEND", 4) == 0) {
      have_iend = true;
      break;
    } else if (!(type[0] & 0x20)) {
      // Bit 5 of the first type letter, its lower-case bit, marks a chunk that may be skipped; one
      // without it is needed to read the image correctly.
      return fail(error, "png: unknown critical chunk");
    }
    pos += 12 + length;
  }
  if (!have_iend || !have_ihdr) return fail(error, "png: missing IHDR or IEND");
  // Bounds the memory a header can ask for: at most 16,384 rows of 65,537 bytes before expansion.
  if (width == 0 || height == 0 || width > 16384 || height > 16384) return fail(error, "png: unsupported dimensions");
  if (depth != 8) return fail(error, "png: only 8-bit channels are supported");
  if (interlace != 0) return fail(error, "png: interlaced images are not supported");
  uint32_t channels;
  switch (colour) {
    case 0: channels = 1; break;
    case 2: channels = 3; break;
    case 3: channels = 1; break;
    case 4: channels = 2; break;
    case 6: channels = 4; break;
    default: return fail(error, "png: unknown colour type");
  }
  if (colour == 3 && palette_count == 0) return fail(error, "png: palette image without PLTE");

  const uint64_t stride = uint64_t{width} * channels;
  // Each row carries one filter byte in front of its samples.
  const uint64_t expected = uint64_t{height} * (stride + 1);
  std::vector<uint8_t> raw;
  // expected also serves as the output limit, so longer data fails inside; the test below catches
  // shorter data.
  if (!zlib_decompress(idat.data(), idat.size(), raw, expected, error)) return false;
  if (raw.size() < expected) return fail(error, "png: image data is the wrong size");
  // Swapping with an empty vector gives the memory back before the pixels are allocated; clear
  // would keep it.
  std::vector<uint8_t>().swap(idat);
  if (!unfilter(raw.data(), height, stride, channels)) return fail(error, "png: unknown filter type");

  image.pixels.resize(uint64_t{width} * height);
  uint32_t* dst = image.pixels.data();
  for (uint32_t y = 0; y < height; ++y) {
    // Filter bytes stay in place after unfilter, so each row starts one byte in.
    const uint8_t* s = raw.data() + y * (stride + 1) + 1;
    uint32_t* d = dst + uint64_t{y} * width;
    switch (colour) {
      case 0:
        for (uint32_t x = 0; x < width; ++x) {
          const uint32_t g = s[x];
          const uint32_t a = (have_key && key[0] == g) ? 0 : 255;
          d[x] = g | (g << 8) | (g << 16) | (a << 24);
        }
        break;
      case 2:
        for (uint32_t x = 0; x < width; ++x) {
          const uint32_t r = s[3 * x], g = s[3 * x + 1], b = s[3 * x + 2];
          const uint32_t a = (have_key && key[0] == r && key[1] == g && key[2] == b) ? 0 : 255;
          d[x] = r | (g << 8) | (b << 16) | (a << 24);
        }
        break;
      case 3:
        for (uint32_t x = 0; x < width; ++x) {
          const uint32_t i = s[x];
          // The one failure after the pixels are allocated, so they must be cleared again. An
          // index past the PLTE entries has no colour, even if tRNS gave it an alpha.
          if (i >= palette_count) {
            image.pixels.clear();
            return fail(error, "png: palette index out of range");
          }
          // The four palette bytes R, G, B, A, loaded little-endian, put red in the low byte.
          d[x] = load_le32(palette[i]);
        }
        break;
      case 4:
        for (uint32_t x = 0; x < width; ++x) {
          const uint32_t g = s[2 * x], a = s[2 * x + 1];
          d[x] = g | (g << 8) | (g << 16) | (a << 24);
        }
        break;
      default:
        // Samples are in R, G, B, A order already; like encode, this relies on a little-endian
        // machine.
        std::memcpy(d, s, 4 * uint64_t{width});
        break;
    }
  }
  image.width = width;
  image.height = height;
  return true;
}

bool read_file(const std::filesystem::path& path, Image& image, std::string* error) {
  std::string bytes, why;
  switch (velt::read_file(path.native(), kMaxFileBytes, bytes, &why)) {
    case velt::ReadStatus::missing:
      return fail(error, "png: cannot open the file");
    case velt::ReadStatus::too_large:
    case velt::ReadStatus::refused:
      // why carries the reader's own reason into the message.
      return fail(error, "png: cannot read the file: " + why);
    case velt::ReadStatus::ok:
      break;
  }
  return decode(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size(), image, error);
}

}  // namespace velt::render::png
