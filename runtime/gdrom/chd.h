// Reader of CHD ("compressed hunks of data") version 5 files as MAME's
// chdman writes them: the header, the hunk map (plain, or the compressed map
// with its Huffman-coded hunk types, hunk copies and CRC-16 checks), the hunk
// codecs (the CD codecs cdlz, cdzl, cdzs and cdfl, whole-hunk zlib, lzma and
// zstd) and the metadata chain. Files that need a parent CHD are refused.
#pragma once

#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

namespace velt::gdrom {

// A four-character CHD code (codec or metadata tag) as the file stores it:
// the first character in the top byte.
constexpr uint32_t chd_tag(const char (&s)[5]) {
  return (uint32_t(uint8_t(s[0])) << 24) | (uint32_t(uint8_t(s[1])) << 16) | (uint32_t(uint8_t(s[2])) << 8) |
         uint32_t(uint8_t(s[3]));
}

// Bytes of a CD frame in a CD CHD: a 2352-byte sector and 96 subcode bytes.
inline constexpr uint32_t kChdCdFrameBytes = 2448;

// The CHD v5 header (124 bytes at offset 0, big-endian fields).
struct ChdHeader {
  uint32_t version = 0;
  uint32_t compressors[4] = {};  // codec codes; 0 = slot unused
  uint64_t logical_bytes = 0;
  uint64_t map_offset = 0;
  uint64_t meta_offset = 0;
  uint32_t hunk_bytes = 0;
  uint32_t unit_bytes = 0;
  uint32_t hunk_count = 0;  // logical_bytes / hunk_bytes, rounded up
  uint8_t raw_sha1[20] = {};
  uint8_t sha1[20] = {};
  uint8_t parent_sha1[20] = {};
};

// One open CHD file. Not thread-safe: reads share the file position and the
// codecs' work buffers.
class ChdFile {
 public:
  ChdFile();
  ~ChdFile();
  ChdFile(const ChdFile&) = delete;
  ChdFile& operator=(const ChdFile&) = delete;

  // Opens the file read-only and checks its header, hunk map and metadata
  // chain. On failure returns false with a one-line reason in `error` and
  // leaves the object closed.
  bool open(const std::string& path, std::string& error);
  void close();
  bool is_open() const { return file_ != nullptr; }

  const ChdHeader& header() const { return header_; }

  // The `index`-th metadata entry (from 0, in chain order) tagged `tag`:
  // copies up to `room` bytes of its data to `out` and sets `length` to the
  // entry's full length and `flags` to its flag byte (either may be null).
  // False when there is no such entry or it cannot be read.
  bool metadata(uint32_t tag, uint32_t index, uint8_t* out, uint32_t room, uint32_t* length, uint8_t* flags);

  // Decompresses hunk `hunk` (hunk_bytes bytes) into `out` and checks its
  // CRC-16. On failure returns false with a one-line reason in `error`;
  // `out` is then undefined.
  bool read_hunk(uint32_t hunk, uint8_t* out, std::string& error);

  // One decoder of hunk data; implemented inside the reader.
  class Codec;

 private:
  struct MapEntry {
    uint64_t offset = 0;  // file offset of the data; for kCopy the source hunk
    uint32_t length = 0;  // stored bytes
    uint16_t crc = 0;     // CRC-16 of the decompressed hunk
    uint8_t kind = 0;     // 0-3: codec slot; see chd.cpp for the rest
  };
  struct MetaEntry {
    uint32_t tag = 0;
    uint8_t flags = 0;
    uint32_t length = 0;
    uint64_t offset = 0;  // of the data
  };

  bool read_at(uint64_t offset, void* out, std::size_t size);
  bool read_header(std::string& error);
  bool read_plain_map(std::string& error);
  bool read_compressed_map(std::string& error);
  bool read_metadata_chain(std::string& error);

  std::FILE* file_ = nullptr;
  uint64_t file_size_ = 0;
  ChdHeader header_;
  std::vector<MapEntry> map_;
  std::vector<MetaEntry> meta_;
  std::vector<uint8_t> compressed_;  // work buffer for one stored hunk
  std::unique_ptr<Codec> codecs_[4];
};

}  // namespace velt::gdrom
