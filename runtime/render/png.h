// A small PNG and zlib codec of our own. It writes 8-bit RGBA PNG files whose
// image data is one zlib stream with a single fixed-Huffman DEFLATE block, and reads
// 8-bit, non-interlaced grey, RGB, palette, grey-alpha and RGBA files. Pixel words
// hold red in bits 0-7, green 8-15, blue 16-23 and alpha 24-31. Fallible functions
// return false and, when `error` is not null, put one line ("png: ...", "zlib: ...",
// "inflate: ...") into it. Memory exhaustion reaches the caller as std::bad_alloc.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

namespace velt::render::png {

// A decoded picture: width x height pixel words, rows from the top, no gaps.
struct Image {
  uint32_t width = 0;
  uint32_t height = 0;
  std::vector<uint32_t> pixels;
};

// The whole PNG file for width x height pixel words.
std::vector<uint8_t> encode(const uint32_t* pixels, uint32_t width, uint32_t height);

// Encodes and saves through a temporary file in the same folder, renamed over `path`
// only when every write and the close succeeded (removed otherwise).
bool write_file(const std::filesystem::path& path, const uint32_t* pixels, uint32_t width, uint32_t height);

// Decodes a PNG file held in memory. `image` is emptied first and stays empty on failure.
bool decode(const uint8_t* bytes, uint64_t count, Image& image, std::string* error = nullptr);

// Reads and decodes a file; "png: cannot open the file" (none there) or "png: cannot
// read the file: REASON" (a folder, device or pipe, or over kMaxFileBytes, refused
// before anything is read) leaves `image` untouched.
bool read_file(const std::filesystem::path& path, Image& image, std::string* error = nullptr);
// The largest PNG file read: a 16384 x 16384 picture compresses well below it.
inline constexpr uint64_t kMaxFileBytes = 256ull << 20;

// A complete zlib stream (one fixed-Huffman block, greedy hash-chain matching).
std::vector<uint8_t> zlib_compress(const uint8_t* bytes, uint64_t count);

// Decompresses a zlib stream into `out` (emptied first). A non-zero `expected` size is
// the most the output may hold.
bool zlib_decompress(const uint8_t* bytes, uint64_t count, std::vector<uint8_t>& out, uint64_t expected,
                     std::string* error = nullptr);

// CRC-32 of PNG and zlib (start with 0) and Adler-32 (start with 1), updated over the bytes.
uint32_t crc32(const uint8_t* bytes, uint64_t count, uint32_t crc);
uint32_t adler32(const uint8_t* bytes, uint64_t count, uint32_t adler);

}  // namespace velt::render::png
