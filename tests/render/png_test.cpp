// The PNG and zlib codec: exact compressor output, agreement with Python's zlib
// and Pillow, pngcheck on every file we write, each failure message, and hostile
// files under an address-space limit.
#include "runtime/render/png.h"

#include <gtest/gtest.h>

#include <csignal>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "support/temp_dir.h"

namespace velt::render::png {
namespace {

using Bytes = std::vector<uint8_t>;

// The trailing space lets callers append a subcommand and a quoted path directly. The source
// directory is a string literal macro, so the whole prefix is joined at compile time.
const std::string kRef = "/usr/bin/python3 " VELT_SOURCE_DIR "/tests/render/png_ref.py ";

// Runs a command; returns its exit status and standard output.
int run(const std::string& command, std::string* output = nullptr) {
  // popen hands the command to a shell, which is why callers put paths in single quotes and can
  // use globs and redirections.
  std::FILE* p = ::popen(command.c_str(), "r");
  if (!p) return -1;
  char buffer[4096];
  size_t n;
  // The pipe is drained even when the caller wants no output, so a talkative child cannot stall on
  // a full pipe or die writing to a closed one.
  while ((n = std::fread(buffer, 1, sizeof buffer, p)) > 0) {
    if (output) output->append(buffer, n);
  }
  const int status = ::pclose(p);
  // A child ended by a signal has no exit status and yields -1, so a comparison with 0 fails for a
  // crash as it does for an error exit.
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// The stream closes when the function returns, so the bytes are on file before a following run()
// starts a process that reads them.
void save(const std::filesystem::path& path, const Bytes& bytes) {
  std::ofstream f(path, std::ios::binary);
  f.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

// A file that cannot be opened gives an empty vector rather than an error, so callers notice a
// missing file through their size or content checks.
Bytes load(const std::filesystem::path& path) {
  std::ifstream f(path, std::ios::binary);
  return Bytes(std::istreambuf_iterator<char>(f), {});
}

Bytes of(const std::string& s) { return Bytes(s.begin(), s.end()); }

// The standard fixes the output of mt19937, so one seed gives the same bytes on any platform and a
// failure can be repeated.
Bytes random_bytes(size_t n, uint32_t seed) {
  std::mt19937 rng(seed);
  Bytes b(n);
  for (auto& x : b) x = static_cast<uint8_t>(rng());
  return b;
}

// Packs bits least significant first, as DEFLATE streams hold them.
struct BitPacker {
  Bytes bytes;
  // Counts bits, not bytes. A multiple of 8 means the last byte is full.
  uint32_t used = 0;
  // Appends the low n bits of value, lowest first. For example, bits(1, 1).bits(2, 2) writes 1, 0,
  // 1 and leaves the byte 0x05.
  BitPacker& bits(uint32_t value, uint32_t n) {
    for (uint32_t i = 0; i < n; ++i) {
      // A fresh zero byte is started only when a bit needs it, so the padding after the last bit
      // is zero and no empty byte trails the stream.
      if (used % 8 == 0) bytes.push_back(0);
      bytes.back() |= static_cast<uint8_t>(((value >> i) & 1) << (used % 8));
      ++used;
    }
    return *this;
  }
  // A Huffman code, most significant bit first.
  BitPacker& code(uint32_t value, uint32_t n) {
    // Huffman codes go in the opposite order to plain fields: code(2, 2) writes 1 then 0, where
    // bits(2, 2) writes 0 then 1. Mixing up the two calls yields a different stream.
    for (uint32_t i = n; i-- > 0;) bits((value >> i) & 1, 1);
    return *this;
  }
};

// A zlib stream around raw DEFLATE bytes (with a trailer that need not match).
Bytes zlib_wrap(const Bytes& deflate, uint32_t adler = 0) {
  // The two header bytes read as 0x7801 = 30721 = 31 * 991, and zlib requires that number to be a
  // multiple of 31.
  Bytes z = {0x78, 0x01};
  z.insert(z.end(), deflate.begin(), deflate.end());
  // The checksum goes in highest byte first, unlike the DEFLATE bits before it.
  for (int s = 24; s >= 0; s -= 8) z.push_back(static_cast<uint8_t>(adler >> s));
  return z;
}

TEST(Zlib, CompressorOutputIsExact) {
  // The body for no input is a final fixed block holding only the end code: 3 header bits and 7
  // zero bits, so two bytes. The Adler-32 of nothing is 1.
  EXPECT_EQ(zlib_compress(nullptr, 0), (Bytes{0x78, 0x01, 0x03, 0x00, 0x00, 0x00, 0x00, 0x01}));
  const Bytes abc = of("abc");
  // The body takes 3 + 3 * 8 + 7 = 34 bits, so five bytes. The checksum halves are 1 + 97 + 98 +
  // 99 = 295 = 0x0127 and 98 + 196 + 295 = 589 = 0x024D, with the second sum stored first.
  EXPECT_EQ(zlib_compress(abc.data(), 3), (Bytes{0x78, 0x01, 0x4B, 0x4C, 0x4A, 0x06, 0x00, 0x02, 0x4D, 0x01, 0x27}));
}

// Literals and matches as an independent fixed-block reader sees them.
TEST(Zlib, CompressorChoosesMatchesAsSpecified) {
  test::TempDir dir("zlib_tokens");
  // Three bytes past 32,768 leave room for one minimum-length match at a distance of exactly
  // 32,768. DEFLATE could encode that distance, but the expected tail has three literals, so the
  // compressor must stop short of it.
  Bytes far = random_bytes(32768 + 3, 5);
  far[32768] = far[0];  // "xyz" at 0 and again exactly 32,768 bytes later
  far[32769] = far[1];
  far[32770] = far[2];
  struct Case {
    const char* name;
    Bytes input;
    std::string tail;  // the last tokens expected
  };
  // In "equal", one literal and matches of 3 * 258 + 225 = 999 bytes make up the 1000, 258 being
  // the longest DEFLATE match. In "nearer", the last "abc" occurs both 4 and 8 bytes back, and the
  // shorter distance must win.
  const Case cases[] = {
      {"equal", Bytes(1000, 'q'), "L 113\nM 258 1\nM 258 1\nM 258 1\nM 225 1\n"},
      {"nearer", of("abcXabcYabc"), "L 89\nM 3 4\n"},
      {"window", far, "L " + std::to_string(far[32768]) + "\nL " + std::to_string(far[32769]) + "\nL " +
                          std::to_string(far[32770]) + "\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto path = dir / (std::string(c.name) + ".z");
    save(path, zlib_compress(c.input.data(), c.input.size()));
    std::string tokens;
    ASSERT_EQ(run(kRef + "tokens '" + path.string() + "'", &tokens), 0);
    // Without this check a short token list would make the subtraction below wrap around.
    ASSERT_GE(tokens.size(), c.tail.size());
    EXPECT_EQ(tokens.substr(tokens.size() - c.tail.size()), c.tail);
    // Only for this input does the tail spell out the complete token list, so here nothing may
    // come before it either.
    if (std::string(c.name) == "equal") {
      EXPECT_EQ(tokens, c.tail);
    }
  }
}

// Checks both directions. Our streams are saved next to their raw input for the script to inspect,
// and the streams and checksums the script writes are read back here. The saves must therefore
// come before the run.
TEST(Zlib, AgreesWithPythonZlib) {
  test::TempDir dir("zlib_python");
  std::string text;
  // Multiplying by 7919 modulo 1000 scatters the numbers, so the text repeats its words but not
  // whole sentences in a row.
  for (int i = 0; i < 200; ++i) text += "The quick brown fox " + std::to_string(i * 7919 % 1000) + " jumps. ";
  const std::vector<std::pair<std::string, Bytes>> inputs = {
      {"empty", {}}, {"abc", of("abc")}, {"equal", Bytes(1000, 0)}, {"random", random_bytes(70000, 1)},
      {"text", of(text)},
  };
  for (const auto& [name, data] : inputs) {
    save(dir / ("ours_" + name + ".raw"), data);
    save(dir / ("ours_" + name + ".z"), zlib_compress(data.data(), data.size()));
  }
  // Python compresses a mix at every level: stored, fixed and dynamic blocks.
  Bytes mix = of(text);
  // Noise barely compresses, which pushes an encoder towards stored blocks. At 40,000 bytes it is
  // also longer than the 32,768-byte window, so the second copy of the text cannot refer back to
  // the first.
  const Bytes noise = random_bytes(40000, 2);
  mix.insert(mix.end(), noise.begin(), noise.end());
  mix.insert(mix.end(), 5000, 'z');
  mix.insert(mix.end(), text.begin(), text.end());
  save(dir / "input.bin", mix);
  ASSERT_EQ(run(kRef + "zlib '" + dir.path().string() + "'"), 0);
  for (int level = 0; level <= 9; ++level) {
    const Bytes z = load(dir / ("py_" + std::to_string(level) + ".z"));
    Bytes out;
    std::string error;
    // An expected size of 0 sets no bound on the output here; a non-zero one does, as the next
    // calls show.
    EXPECT_TRUE(zlib_decompress(z.data(), z.size(), out, 0, &error)) << "level " << level << ": " << error;
    EXPECT_TRUE(out == mix) << "level " << level;
    // The bound is inclusive: exactly the real size passes, and one byte less must be refused.
    EXPECT_TRUE(zlib_decompress(z.data(), z.size(), out, mix.size(), &error)) << error;
    EXPECT_FALSE(zlib_decompress(z.data(), z.size(), out, mix.size() - 1, &error));
    EXPECT_EQ(error, "inflate: more data than the image needs");
  }
  std::ifstream sums(dir / "sums.txt");
  uint64_t crc = 0, adler = 0;
  // The script's file holds the two checksums as decimal text, CRC first. If it is absent both
  // values stay 0 and the comparisons below report it.
  sums >> crc >> adler;
  // The last argument is the running value. A CRC starts from 0 and an Adler-32 from 1, and
  // passing an earlier result continues it.
  EXPECT_EQ(crc32(mix.data(), mix.size(), 0), crc);
  EXPECT_EQ(adler32(mix.data(), mix.size(), 1), adler);
  // Running values continue across pieces.
  EXPECT_EQ(crc32(mix.data() + 100, mix.size() - 100, crc32(mix.data(), 100, 0)), crc);
  EXPECT_EQ(adler32(mix.data() + 100, mix.size() - 100, adler32(mix.data(), 100, 1)), adler);
  // An empty piece must hand the running value back unchanged, whatever it is.
  EXPECT_EQ(crc32(mix.data(), 0, 1234), 1234u);
}

// The three bits of a final dynamic block and its header fields.
BitPacker dynamic_header(uint32_t hlit, uint32_t hdist, uint32_t hclen) {
  // Takes the real counts and stores them less their minimums of 257, 1 and 4, so smaller
  // arguments would wrap. The caller must go on with hclen lengths of 3 bits in the order 16, 17,
  // 18, 0, 8, and so on.
  BitPacker b;
  b.bits(1, 1).bits(2, 2).bits(hlit - 257, 5).bits(hdist - 1, 5).bits(hclen - 4, 4);
  return b;
}

TEST(Zlib, EachFailureHasItsMessage) {
  const Bytes abc_z = zlib_compress(reinterpret_cast<const uint8_t*>("abc"), 3);
  Bytes extra = abc_z;
  // A stray byte after the trailer must surface as a checksum mismatch instead of being ignored.
  extra.push_back(0);
  Bytes dictionary = abc_z;
  // 0x78BB is 31 * 997, so the header check passes and the dictionary flag alone is the cause of
  // the failure.
  dictionary[1] = 0xBB;  // flag 0x20 set, check bits valid
  Bytes bad_check = abc_z;
  // 0x7802 leaves remainder 1 when divided by 31.
  bad_check[1] = 0x02;

  struct Case {
    const char* message;
    Bytes stream;
    // Zero leaves the output unbounded, so only the cases that test the bound need to set it.
    uint64_t expected = 0;
  };
  std::vector<Case> cases;
  // Five bytes cannot hold the two header bytes and the four-byte trailer.
  cases.push_back({"zlib: stream too short", {0x78, 0x01, 0x03, 0x00, 0x00}});
  cases.push_back({"zlib: bad header", bad_check});
  cases.push_back({"zlib: bad header", {0x79, 0x01 ^ 0x1F, 0x03, 0x00, 0x00, 0x00, 0x00, 0x01}});
  // 0x881C is 31 * 1124, so the check bits are valid and the window field, whose highest legal
  // value is 7, is what must be rejected.
  cases.push_back({"zlib: bad header", {0x88, 0x1C, 0x03, 0x00, 0x00, 0x00, 0x00, 0x01}});  // window field 8
  cases.push_back({"zlib: preset dictionaries are not supported", dictionary});
  cases.push_back({"zlib: Adler-32 mismatch", extra});
  // The complement of length 5 is 0xFFFA, stored as FA FF; the bytes here give 0xFEFA.
  cases.push_back({"inflate: stored block length check failed", zlib_wrap({0x01, 0x05, 0x00, 0xFA, 0xFE, 'a'})});
  // The block announces five bytes and holds three. The four trailer bytes that follow must not be
  // taken as block data, or the length would appear to be met.
  cases.push_back({"inflate: truncated stored block", zlib_wrap({0x01, 0x05, 0x00, 0xFA, 0xFF, 'a', 'b', 'c'})});
  // The size bound has to hold both for coded literals, here, and for the copy out of a stored
  // block, in the next case.
  cases.push_back({"inflate: more data than the image needs", abc_z, 2});
  cases.push_back({"inflate: more data than the image needs", zlib_wrap({0x01, 0x03, 0x00, 0xFC, 0xFF, 'a', 'b', 'c'}), 2});
  cases.push_back({"inflate: reserved block type", zlib_wrap({0x07})});
  // DEFLATE allows at most 286 literal/length codes and 30 distance codes. These two cases go one
  // past each limit.
  cases.push_back({"inflate: too many codes in a dynamic block", zlib_wrap(dynamic_header(287, 1, 4).bytes)});
  cases.push_back({"inflate: too many codes in a dynamic block", zlib_wrap(dynamic_header(257, 31, 4).bytes)});
  // Code-length code: 16, 17, 18 of length 1 (over-subscribed).
  cases.push_back({"inflate: bad code-length code",
                   zlib_wrap(dynamic_header(257, 1, 4).bits(1, 3).bits(1, 3).bits(1, 3).bits(0, 3).bytes)});
  // Code-length code: only symbol 0, code "0"; the data's first code "1" meets an empty slot.
  cases.push_back({"inflate: bad code length",
                   zlib_wrap(dynamic_header(257, 1, 4).bits(0, 3).bits(0, 3).bits(0, 3).bits(1, 3).code(1, 1).bytes)});
  // Code-length code: 0 -> "0", 16 -> "1".
  cases.push_back({"inflate: repeat with no previous length",
                   zlib_wrap(dynamic_header(257, 1, 4).bits(1, 3).bits(0, 3).bits(0, 3).bits(1, 3).code(1, 1).bits(0, 2).bytes)});
  // Code-length code: 0 -> "0", 18 -> "1"; 138 + 138 zeros pass 258 entries.
  cases.push_back({"inflate: code lengths overrun",
                   zlib_wrap(dynamic_header(257, 1, 4).bits(0, 3).bits(0, 3).bits(1, 3).bits(1, 3)
                                 .code(1, 1).bits(127, 7).code(1, 1).bits(127, 7).bytes)});
  // The two runs give 138 + 120 = 258 zeros, which fill all 257 + 1 entries exactly. The lengths
  // are well formed, but symbol 256 has none, so the block could not end.
  cases.push_back({"inflate: no end-of-block code",
                   zlib_wrap(dynamic_header(257, 1, 4).bits(0, 3).bits(0, 3).bits(1, 3).bits(1, 3)
                                 .code(1, 1).bits(127, 7).code(1, 1).bits(109, 7).bytes)});
  {
    // Code-length code over 0, 1 and 18 (order 16 17 18 0 8 7 9 6 10 5 11 4 12 3 13 2 14 1):
    // lengths 2 each: 0 -> "00", 1 -> "01", 18 -> "10". Literal/length lengths:
    // symbols 0, 1 and 256 of length 1, which over-subscribes the code.
    BitPacker b = dynamic_header(257, 1, 18);
    // Eighteen entries reach symbol 1, which is next to last in the transmission order.
    const uint32_t order_lengths[18] = {0, 0, 2, 2, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 2};
    for (uint32_t l : order_lengths) b.bits(l, 3);
    // Symbols 0 and 1 get length 1, then 138 + 116 zeros lead up to symbol 256, which also gets
    // length 1; the last code is for the one distance symbol. Three codes of one bit cannot fit
    // where only two exist.
    b.code(1, 2).code(1, 2).code(2, 2).bits(127, 7).code(2, 2).bits(105, 7).code(1, 2).code(1, 2);
    cases.push_back({"inflate: over-subscribed Huffman code", zlib_wrap(b.bytes)});
  }
  // Fixed block: 'a' then the stream ends without an end-of-block code.
  cases.push_back({"inflate: bad literal/length code or truncated data",
                   zlib_wrap(BitPacker().bits(1, 1).bits(1, 2).code(0x30 + 'a', 8).bytes)});
  // Fixed codes for symbols 280 to 287 start at 0xC0, so 0xC6 is symbol 286, which has a code but
  // no meaning.
  cases.push_back({"inflate: invalid length symbol",
                   zlib_wrap(BitPacker().bits(1, 1).bits(1, 2).code(0x30 + 'a', 8).code(0xC6, 8).bytes)});
  // Code 1 is length symbol 257, a match of three bytes. Distance symbol 30 has a fixed five-bit
  // code but stands for no distance.
  cases.push_back({"inflate: bad distance code",
                   zlib_wrap(BitPacker().bits(1, 1).bits(1, 2).code(0x30 + 'a', 8).code(1, 7).code(30, 5).code(0, 7).bytes)});
  // The match asks for distance 1 before a single byte has been produced.
  cases.push_back({"inflate: distance reaches before the start of the data",
                   zlib_wrap(BitPacker().bits(1, 1).bits(1, 2).code(1, 7).code(0, 5).code(0, 7).bytes)});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message);
    // The buffer starts with old bytes to show that they do not count as history: the distance
    // case must still fail although three bytes are already there.
    Bytes out = {1, 2, 3};
    std::string error;
    EXPECT_FALSE(zlib_decompress(c.stream.data(), c.stream.size(), out, c.expected, &error));
    EXPECT_EQ(error, c.message);
    // The error pointer is optional, so the same failure must be returned without a place for its
    // message.
    EXPECT_FALSE(zlib_decompress(c.stream.data(), c.stream.size(), out, c.expected, nullptr));
  }
}

TEST(Zlib, IncompleteDistanceCodeServesLiteralsOnly) {
  // Dynamic block: literal/length code 'a' "0", 256 "10", 257 "11"; distance lengths all 0.
  // Code-length code: 0 -> "00", 1 -> "01", 2 -> "10", 18 -> "11".
  BitPacker head = dynamic_header(258, 1, 18);
  // The non-zero entries belong, in order, to symbols 18, 0, 2 and 1. Four codes of two bits make
  // this code complete.
  const uint32_t order_lengths[18] = {0, 0, 2, 2, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 2, 0, 2};
  for (uint32_t l : order_lengths) head.bits(l, 3);
  // 97 zeros, 'a' = 1, 138 zeros, 20 zeros, 256 = 2, 257 = 2, distance 0.
  head.code(3, 2).bits(86, 7).code(1, 2).code(3, 2).bits(127, 7).code(3, 2).bits(9, 7).code(2, 2).code(2, 2).code(0, 2);
  // Both streams start from a copy of the same header, so they differ only in whether a distance
  // is needed.
  BitPacker literals = head;
  literals.code(0, 1).code(0, 1).code(2, 2);  // "aa", end of block
  const uint8_t aa[2] = {'a', 'a'};
  // This stream has to succeed, so it needs its real checksum; the failing one below breaks off
  // before the trailer matters.
  Bytes ok = zlib_wrap(literals.bytes, adler32(aa, 2, 1));
  Bytes out;
  std::string error;
  EXPECT_TRUE(zlib_decompress(ok.data(), ok.size(), out, 0, &error)) << error;
  EXPECT_EQ(out, of("aa"));
  BitPacker match = head;
  // The code "11" is symbol 257, a match of length 3. With no distance code defined, whatever bit
  // follows cannot be decoded.
  match.code(0, 1).code(3, 2).code(0, 1);  // 'a', then a length
  Bytes bad = zlib_wrap(match.bytes);
  EXPECT_FALSE(zlib_decompress(bad.data(), bad.size(), out, 0, &error));
  EXPECT_EQ(error, "inflate: bad distance code");
}

// A PNG file from chunks (type, data), each with its CRC.
struct PngBuilder {
  Bytes bytes = {0x89, 0x50, 0x4E, 0x47, 0x0D, 0x0A, 0x1A, 0x0A};
  // Appends length, type, data and CRC. The length counts the data alone, while the CRC covers
  // type and data. The type must have four letters, since the CRC range assumes it.
  PngBuilder& chunk(const std::string& type, const Bytes& data, bool bad_crc = false) {
    const uint32_t n = static_cast<uint32_t>(data.size());
    for (int s = 24; s >= 0; s -= 8) bytes.push_back(static_cast<uint8_t>(n >> s));
    const size_t at = bytes.size();
    bytes.insert(bytes.end(), type.begin(), type.end());
    bytes.insert(bytes.end(), data.begin(), data.end());
    // Flipping one bit guarantees a wrong CRC, whatever the right one is.
    uint32_t crc = crc32(bytes.data() + at, 4 + data.size(), 0) ^ (bad_crc ? 1u : 0u);
    for (int s = 24; s >= 0; s -= 8) bytes.push_back(static_cast<uint8_t>(crc >> s));
    return *this;
  }
  // Interlace comes before compression and filter in the parameters because more tests set it; the
  // bytes are still stored as compression, filter, interlace. Hence ihdr(2, 2, 8, 0, 0, 1) means
  // compression 1.
  PngBuilder& ihdr(uint32_t w, uint32_t h, uint8_t depth, uint8_t colour, uint8_t interlace = 0,
                   uint8_t compression = 0, uint8_t filter = 0) {
    Bytes d;
    for (uint32_t v : {w, h}) {
      for (int s = 24; s >= 0; s -= 8) d.push_back(static_cast<uint8_t>(v >> s));
    }
    d.insert(d.end(), {depth, colour, compression, filter, interlace});
    return chunk("IHDR", d);
  }
  // The caller supplies filter bytes as part of raw, one ahead of each row. Nothing checks them
  // against the header, which lets tests build mismatches.
  PngBuilder& idat(const Bytes& raw) { return chunk("IDAT", zlib_compress(raw.data(), raw.size())); }
  PngBuilder& iend() { return chunk("IEND", {}); }
};

TEST(Png, DecodeFailuresAndEdges) {
  const Bytes grey2x2 = {0, 10, 20, 0, 30, 40};  // two rows, filter 0
  PngBuilder good;
  good.ihdr(2, 2, 8, 0).idat(grey2x2).iend();
  PngBuilder after_iend = good;
  // A bad CRC and a lone byte after IEND would both be errors earlier in the file; here the
  // decoder must already have stopped.
  after_iend.chunk("zzzz", {1, 2}, true).bytes.push_back(0xEE);
  struct Case {
    const char* what;
    Bytes file;
    const char* message;  // null: decodes
  };
  // Builds h rows of zeros, each led by the given filter byte. The stride is in bytes, which
  // equals the width for grey and palette images.
  auto rows = [](uint32_t h, uint32_t stride, uint8_t filter) {
    Bytes r;
    for (uint32_t y = 0; y < h; ++y) {
      r.push_back(filter);
      r.insert(r.end(), stride, 0);
    }
    return r;
  };
  Bytes short_data = grey2x2;
  short_data.pop_back();
  Bytes long_data = grey2x2;
  long_data.push_back(0);
  // The cuts are counted: 19 bytes leave 11 after the signature, too few for a 12-byte chunk, and
  // dropping 13 removes IEND and the last CRC byte of IDAT. Most header cases have no IDAT, so
  // their messages show that the header is judged before the image data.
  const std::vector<Case> cases = {
      {"empty", {}, "png: not a PNG file"},
      {"seven bytes", Bytes(good.bytes.begin(), good.bytes.begin() + 7), "png: not a PNG file"},
      {"wrong signature", Bytes(20, 0x89), "png: not a PNG file"},
      {"signature only", Bytes(good.bytes.begin(), good.bytes.begin() + 19), "png: missing IHDR or IEND"},
      {"no IEND", PngBuilder().ihdr(2, 2, 8, 0).idat(grey2x2).bytes, "png: missing IHDR or IEND"},
      {"IEND first", PngBuilder().iend().ihdr(2, 2, 8, 0).bytes, "png: missing IHDR or IEND"},
      {"chunk past the end", Bytes(good.bytes.begin(), good.bytes.end() - 13), "png: chunk runs past the end of the file"},
      {"ancillary CRC", PngBuilder().ihdr(2, 2, 8, 0).chunk("tEXt", of("a"), true).idat(grey2x2).iend().bytes,
       "png: chunk CRC mismatch"},
      {"after IEND", after_iend.bytes, nullptr},
      {"IHDR of 12 bytes", PngBuilder().chunk("IHDR", Bytes(12, 0)).iend().bytes, "png: bad IHDR"},
      {"compression 1", PngBuilder().ihdr(2, 2, 8, 0, 0, 1).iend().bytes, "png: unknown compression or filter method"},
      {"filter method 1", PngBuilder().ihdr(2, 2, 8, 0, 0, 0, 1).iend().bytes, "png: unknown compression or filter method"},
      {"critical chunk", PngBuilder().ihdr(2, 2, 8, 0).chunk("ABCD", {}).iend().bytes, "png: unknown critical chunk"},
      {"width 0", PngBuilder().ihdr(0, 1, 8, 0).iend().bytes, "png: unsupported dimensions"},
      {"width 16385", PngBuilder().ihdr(16385, 1, 8, 0).iend().bytes, "png: unsupported dimensions"},
      {"width 16384", PngBuilder().ihdr(16384, 1, 8, 0).idat(rows(1, 16384, 0)).iend().bytes, nullptr},
      {"depth 16", PngBuilder().ihdr(2, 2, 16, 0).iend().bytes, "png: only 8-bit channels are supported"},
      {"depth 4", PngBuilder().ihdr(2, 2, 4, 3).chunk("PLTE", Bytes(48, 0)).iend().bytes,
       "png: only 8-bit channels are supported"},
      {"interlaced", PngBuilder().ihdr(2, 2, 8, 0, 1).iend().bytes, "png: interlaced images are not supported"},
      {"colour type 5", PngBuilder().ihdr(2, 2, 8, 5).iend().bytes, "png: unknown colour type"},
      {"PLTE of 2 bytes", PngBuilder().ihdr(2, 2, 8, 3).chunk("PLTE", {1, 2}).idat(rows(2, 2, 0)).iend().bytes,
       "png: palette image without PLTE"},
      {"PLTE of 4 bytes, index 1", PngBuilder().ihdr(2, 2, 8, 3).chunk("PLTE", {1, 2, 3, 4}).idat(grey2x2).iend().bytes,
       "png: palette index out of range"},
      {"one byte short", PngBuilder().ihdr(2, 2, 8, 0).idat(short_data).iend().bytes, "png: image data is the wrong size"},
      {"one byte long", PngBuilder().ihdr(2, 2, 8, 0).idat(long_data).iend().bytes,
       "inflate: more data than the image needs"},
      {"filter 5", PngBuilder().ihdr(2, 2, 8, 0).idat(rows(2, 2, 5)).iend().bytes, "png: unknown filter type"},
      {"zlib failure", PngBuilder().ihdr(2, 2, 8, 0).chunk("IDAT", {0x78, 0x01, 0x07, 0, 0, 0, 0}).iend().bytes,
       "inflate: reserved block type"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Image image;
    // Stale values are planted so that a failed decode has to clear the image, not merely leave it
    // alone.
    image.width = 5;
    image.pixels.assign(3, 1);
    // Success must not write to the error string.
    std::string error = "untouched";
    const bool ok = decode(c.file.data(), c.file.size(), image, &error);
    if (c.message) {
      EXPECT_FALSE(ok);
      EXPECT_EQ(error, c.message);
      EXPECT_EQ(image.width, 0u);
      EXPECT_EQ(image.height, 0u);
      EXPECT_TRUE(image.pixels.empty());
    } else {
      EXPECT_TRUE(ok) << error;
      EXPECT_EQ(error, "untouched");
      EXPECT_EQ(image.pixels.size(), size_t{image.width} * image.height);
    }
  }
}

TEST(Png, ChunksTransparencyAndPalettes) {
  // Image data split over IDATs with an ancillary chunk between them.
  const Bytes raw = {0, 5, 6, 1, 7, 1};  // row 0 none; row 1 Sub: 7, 8
  const Bytes z = zlib_compress(raw.data(), raw.size());
  PngBuilder split;
  // The grey key is 16 bits wide, here 5. A matching pixel loses its alpha but keeps its colour,
  // giving 0x00050505. The split after three bytes falls inside the compressed stream, so the
  // pieces must be joined before inflating.
  split.ihdr(2, 2, 8, 0).chunk("tRNS", {0x00, 0x05})
      .chunk("IDAT", Bytes(z.begin(), z.begin() + 3)).chunk("tEXt", of("k\0v"))
      .chunk("IDAT", Bytes(z.begin() + 3, z.end())).iend();
  Image image;
  std::string error;
  ASSERT_TRUE(decode(split.bytes.data(), split.bytes.size(), image, &error)) << error;
  EXPECT_EQ(image.pixels, (std::vector<uint32_t>{0x00050505, 0xFF060606, 0xFF070707, 0xFF080808}));
  // A grey key above 255 matches nothing.
  PngBuilder wide_key;
  // The key is 256. Its low byte equals the pixels' value 0, so comparing only that byte would
  // wrongly make both transparent.
  wide_key.ihdr(2, 1, 8, 0).chunk("tRNS", {0x01, 0x00}).idat({0, 0, 0}).iend();
  ASSERT_TRUE(decode(wide_key.bytes.data(), wide_key.bytes.size(), image, &error)) << error;
  EXPECT_EQ(image.pixels, (std::vector<uint32_t>{0xFF000000, 0xFF000000}));
  // RGB key; palette with partial tRNS; grey with alpha.
  PngBuilder rgb;
  // The second pixel differs from the key in blue alone, so all three channels have to be
  // compared. Red is in the lowest byte of the result and alpha in the highest.
  rgb.ihdr(2, 1, 8, 2).chunk("tRNS", {0, 1, 0, 2, 0, 3}).idat({0, 1, 2, 3, 1, 2, 4}).iend();
  ASSERT_TRUE(decode(rgb.bytes.data(), rgb.bytes.size(), image, &error)) << error;
  EXPECT_EQ(image.pixels, (std::vector<uint32_t>{0x00030201, 0xFF040201}));
  PngBuilder pal;
  // One tRNS byte covers only palette entry 0; the entries after it stay opaque.
  pal.ihdr(3, 1, 8, 3).chunk("PLTE", {1, 2, 3, 4, 5, 6, 7, 8, 9}).chunk("tRNS", {0x80}).idat({0, 0, 1, 2}).iend();
  ASSERT_TRUE(decode(pal.bytes.data(), pal.bytes.size(), image, &error)) << error;
  EXPECT_EQ(image.pixels, (std::vector<uint32_t>{0x80030201, 0xFF060504, 0xFF090807}));
  PngBuilder la;
  la.ihdr(1, 1, 8, 4).idat({0, 9, 200}).iend();
  ASSERT_TRUE(decode(la.bytes.data(), la.bytes.size(), image, &error)) << error;
  EXPECT_EQ(image.pixels, (std::vector<uint32_t>{0xC8090909}));
}

// The same size and seed give the same picture, which lets a test rebuild its expected pixels
// later. The loop order is part of that, since the generator is drawn from along the way.
std::vector<uint32_t> test_picture(uint32_t w, uint32_t h, uint32_t seed) {
  std::mt19937 rng(seed);
  std::vector<uint32_t> p(size_t{w} * h);
  for (uint32_t y = 0; y < h; ++y) {
    for (uint32_t x = 0; x < w; ++x) {
      // Smooth areas, edges and noise, so that every filter gets chosen somewhere.
      uint32_t v = (x * 3 + y * 5) & 0xFF;
      // A third of the 16 by 16 blocks, along diagonals, become noise.
      if ((x / 16 + y / 16) % 3 == 0) v = rng();
      // The multiplication copies a value below 256 into all four bytes. The first XOR flips one
      // channel in alternate bands of eight columns to make edges, and the second adds noise to
      // every seventh row, starting with row 0.
      p[size_t{y} * w + x] = v * 0x01010101u ^ ((x & 8) ? 0x00FF0000u : 0u) ^ (y % 7 == 0 ? rng() : 0u);
    }
  }
  return p;
}

TEST(Png, WrittenFilesPassPngcheckAndReadBackInPillow) {
  test::TempDir dir("png_ours");
  const uint32_t sizes[][2] = {{1, 1}, {7, 3}, {64, 64}, {640, 480}, {3, 200}};
  for (const auto& s : sizes) {
    const auto pixels = test_picture(s[0], s[1], s[0] * 31 + s[1]);
    const auto path = dir / (std::to_string(s[0]) + "x" + std::to_string(s[1]) + ".png");
    ASSERT_TRUE(write_file(path, pixels.data(), s[0], s[1]));
    const Bytes file = load(path);
    // One IDAT, right after IHDR, then IEND.
    EXPECT_EQ(std::string(file.begin() + 37, file.begin() + 41), "IDAT");
    EXPECT_EQ(std::string(file.end() - 8, file.end() - 4), "IEND");
    // The fixed cost is 33 bytes up to IDAT plus 12 for its framing and 12 for IEND, 57 in all.
    // The sum leaves no room for a second IDAT or any other chunk.
    EXPECT_EQ(file.size(), 57 + ((uint32_t{file[33]} << 24) | (file[34] << 16) | (file[35] << 8) | file[36]));
    Image image;
    std::string error;
    ASSERT_TRUE(read_file(path, image, &error)) << error;
    EXPECT_EQ(image.pixels, pixels);
  }
  std::string out;
  // The pattern stands outside the quotes so that the shell expands it. Error output is merged so
  // that a failure message shows it.
  EXPECT_EQ(run("pngcheck -q '" + dir.path().string() + "'/*.png 2>&1", &out), 0) << out;
  ASSERT_EQ(run(kRef + "read '" + dir.path().string() + "'"), 0);
  for (const auto& s : sizes) {
    const auto pixels = test_picture(s[0], s[1], s[0] * 31 + s[1]);
    const Bytes rgba = load(dir / (std::to_string(s[0]) + "x" + std::to_string(s[1]) + ".rgba"));
    ASSERT_EQ(rgba.size(), pixels.size() * 4);
    // Comparing raw memory works because red is in the low byte of a pixel, which makes the byte
    // order R, G, B, A on a little-endian machine.
    EXPECT_EQ(std::memcmp(rgba.data(), pixels.data(), rgba.size()), 0) << s[0] << "x" << s[1];
  }
  // No temporary is left beside the files, and a folder that does not exist fails.
  size_t entries = 0;
  // The script has put .rgba files in the same folder, so only names ending in .png are counted.
  for (const auto& e : std::filesystem::directory_iterator(dir.path())) entries += e.path().extension() == ".png";
  EXPECT_EQ(entries, std::size(sizes));
  const uint32_t one = 0;
  EXPECT_FALSE(write_file(dir / "missing" / "x.png", &one, 1, 1));
  // A file under a regular file cannot be written; nothing is left behind.
  EXPECT_FALSE(write_file(dir / "1x1.png" / "x.png", &one, 1, 1));
}

// A full disk (a file-size limit in a child): the old file stays, no temporary is left.
TEST(Png, FailedWriteKeepsTheOldFile) {
  test::TempDir dir("png_full");
  const auto path = dir / "old.png";
  const uint32_t one = 0xFF0000FFu;
  ASSERT_TRUE(write_file(path, &one, 1, 1));
  const Bytes before = load(path);
  const auto big = test_picture(256, 256, 3);
  // The limit is set in a forked child because it could not be raised again afterwards and would
  // hinder the rest of the run.
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::signal(SIGXFSZ, SIG_IGN);
    // The noisy 256 by 256 picture compresses to far more than 4096 bytes, so the write must hit
    // the limit. With SIGXFSZ ignored, that shows up as a failed write instead of killing the
    // child.
    struct rlimit limit = {4096, 4096};
    ::setrlimit(RLIMIT_FSIZE, &limit);
    ::_exit(write_file(path, big.data(), 256, 256) ? 1 : 0);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  // The child exits with 1 when write_file claims success, so 0 is the wanted result. Leaving
  // through _exit also skips destructors, so the child does not clean up the parent's folder.
  EXPECT_EQ(WEXITSTATUS(status), 0) << "write_file reported success";
  EXPECT_EQ(load(path), before);
  size_t entries = 0;
  for (const auto& e : std::filesystem::directory_iterator(dir.path())) entries += !e.path().empty();
  EXPECT_EQ(entries, 1u);
}

TEST(Png, AllZeroFirstRowUsesNoFilter) {
  const std::vector<uint32_t> zeros(16, 0);
  const Bytes file = encode(zeros.data(), 4, 4);
  Bytes raw;
  // The compressed data starts 8 bytes into the chunk at 33, hence 41, and the 57 bytes of framing
  // are taken off the length.
  ASSERT_TRUE(zlib_decompress(file.data() + 41, file.size() - 57, raw, 0));
  // A row is one filter byte and 4 * 4 pixel bytes.
  ASSERT_EQ(raw.size(), 4u * 17);
  // All five filters turn a zero row under a zero row into zeros, so this pins down that a tie
  // goes to filter 0.
  for (int y = 0; y < 4; ++y) EXPECT_EQ(raw[y * 17], 0) << "row " << y;
}

TEST(Png, LargestSidesRoundTrip) {
  // These are the largest sides the decoder accepts. A single row has no row above it and a single
  // column has no pixel to the left, which are the edges of the filters.
  for (const auto& [w, h] : {std::pair<uint32_t, uint32_t>{16384, 1}, {1, 16384}}) {
    const auto pixels = test_picture(w, h, 9);
    const Bytes file = encode(pixels.data(), w, h);
    Image image;
    std::string error;
    ASSERT_TRUE(decode(file.data(), file.size(), image, &error)) << error;
    EXPECT_EQ(image.width, w);
    EXPECT_EQ(image.height, h);
    EXPECT_EQ(image.pixels, pixels);
  }
}

TEST(Png, ReadsPillowFiles) {
  test::TempDir dir("png_pillow");
  ASSERT_EQ(run(kRef + "make '" + dir.path().string() + "'"), 0);
  for (const char* name : {"l", "rgb", "la", "rgba", "p256", "p256t"}) {
    SCOPED_TRACE(name);
    Image image;
    std::string error;
    ASSERT_TRUE(read_file(dir / (std::string(name) + ".png"), image, &error)) << error;
    const Bytes rgba = load(dir / (std::string(name) + ".rgba"));
    ASSERT_EQ(rgba.size(), image.pixels.size() * 4);
    EXPECT_EQ(std::memcmp(rgba.data(), image.pixels.data(), rgba.size()), 0);
  }
  // The RGBA file's image data comes in several IDAT chunks.
  const Bytes big = load(dir / "rgba.png");
  size_t idats = 0;
  // Counting the four letters at any offset is enough here and avoids walking the chunks.
  for (size_t i = 0; i + 4 <= big.size(); ++i) idats += std::memcmp(big.data() + i, "IDAT", 4) == 0;
  EXPECT_GT(idats, 1u);
  for (const char* name : {"x_i16", "x_p4", "x_p2", "x_p1", "x_bw"}) {
    Image image;
    std::string error;
    EXPECT_FALSE(read_file(dir / (std::string(name) + ".png"), image, &error)) << name;
    EXPECT_EQ(error, "png: only 8-bit channels are supported") << name;
  }
  // An interlaced file: one of ours with the interlace byte set.
  const uint32_t px[4] = {1, 2, 3, 4};
  PngBuilder interlaced;
  interlaced.ihdr(2, 2, 8, 6, 1);
  const Bytes ours = encode(px, 2, 2);
  // Our file is appended from byte 33, after its own signature and IHDR. The builder's IHDR has a
  // correct CRC, so interlacing is the only thing left to object to.
  interlaced.bytes.insert(interlaced.bytes.end(), ours.begin() + 33, ours.end());
  Image image;
  std::string error;
  EXPECT_FALSE(decode(interlaced.bytes.data(), interlaced.bytes.size(), image, &error));
  EXPECT_EQ(error, "png: interlaced images are not supported");
  // A marker: when read_file fails before decoding starts, the caller's image must stay as it was,
  // whereas a failed decode clears it.
  image.width = 3;
  EXPECT_FALSE(read_file(dir / "none.png", image, &error));
  EXPECT_EQ(error, "png: cannot open the file");
  EXPECT_EQ(image.width, 3u);
  // What cannot be a picture is refused before a byte is read: a pipe does not
  // block, a device and a file past the bound are not read whole.
  ASSERT_EQ(::mkfifo((dir / "pipe.png").c_str(), 0600), 0);
  {
    // The inner scope closes the file before it is resized.
    std::ofstream huge(dir / "huge.png", std::ios::binary);
    huge.write("\x89PNG", 4);
  }
  // One byte over the bound, so the limit itself is what gets tested.
  std::filesystem::resize_file(dir / "huge.png", kMaxFileBytes + 1);  // sparse: costs no disk
  for (const auto& [path, reason] : {std::pair<std::string, std::string>{"/dev/zero", "not a regular file"},
                                     {(dir / "pipe.png").string(), "not a regular file"},
                                     {(dir / "huge.png").string(), "larger than 256 MiB"}}) {
    EXPECT_FALSE(read_file(path, image, &error)) << path;
    EXPECT_EQ(error, "png: cannot read the file: " + reason);
    EXPECT_EQ(image.width, 3u);
  }
}

// Files made to cost memory: each fails with its message and little allocation.
std::vector<std::pair<Bytes, std::string>> hostile_files() {
  std::vector<std::pair<Bytes, std::string>> files;
  {
    // 16384 x 16384 RGBA announced in about 100 bytes.
    PngBuilder b;
    // The length 0xFFFF and its complement 0x0000 are consistent, so the block header passes and
    // only the missing data can stop it.
    Bytes stored = {0x01, 0xFF, 0xFF, 0x00, 0x00};  // a stored block of 65,535 bytes, 32 present
    stored.resize(5 + 32, 0x55);
    b.ihdr(16384, 16384, 8, 6).chunk("IDAT", zlib_wrap(stored)).iend();
    // That is 8 + 25 + 55 + 12, where IDAT carries 2 + 37 + 4 bytes. The pixels announced would
    // need 1 GiB.
    EXPECT_EQ(b.bytes.size(), 100u);
    files.emplace_back(b.bytes, "inflate: truncated stored block");
  }
  {
    PngBuilder b;
    b.ihdr(4, 4, 8, 6);
    // The length is close to the top of 32 bits: added to offset 33 in 32-bit arithmetic it would
    // wrap to 17 and look like a position inside the file.
    const Bytes len = {0xFF, 0xFF, 0xFF, 0xF0, 'I', 'D', 'A', 'T', 0, 0, 0, 0};
    b.bytes.insert(b.bytes.end(), len.begin(), len.end());
    files.emplace_back(b.bytes, "png: chunk runs past the end of the file");
  }
  {
    PngBuilder b;
    // The block announces 0x4000 = 16,384 bytes, which fits within the 64 * 257 = 16,448 the image
    // needs, but only three are present.
    b.ihdr(64, 64, 8, 6).chunk("IDAT", zlib_wrap({0x01, 0x00, 0x40, 0xFF, 0xBF, 1, 2, 3})).iend();
    files.emplace_back(b.bytes, "inflate: truncated stored block");
  }
  return files;
}

TEST(Png, HostileFilesFailWithTheirMessages) {
  for (const auto& [file, message] : hostile_files()) {
    Image image;
    std::string error;
    EXPECT_FALSE(decode(file.data(), file.size(), image, &error));
    EXPECT_EQ(error, message);
  }
}

#if !defined(__SANITIZE_ADDRESS__)
// The same in a child limited to 256 MB of address space.
TEST(Png, HostileFilesUnderAnAddressSpaceLimit) {
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // Reserving the 1 GiB of the first file up front cannot succeed under this limit, so a decoder
    // that trusts the header would be caught.
    struct rlimit limit = {256u << 20, 256u << 20};
    ::setrlimit(RLIMIT_AS, &limit);
    int bad = 0;
    // A failed allocation throws; catching it turns it into an exit status. The value 100 cannot
    // be mistaken for a count of failed files, as the list has three.
    try {
      for (const auto& [file, message] : hostile_files()) {
        Image image;
        std::string error;
        if (decode(file.data(), file.size(), image, &error) || error != message) ++bad;
      }
    } catch (...) {
      bad = 100;
    }
    ::_exit(bad);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  // A child killed by a signal fails here, before its exit status is read.
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
}
#endif

}  // namespace
}  // namespace velt::render::png
