/*
 * Identifies a texture by a 64-bit hash of its contents and uses that hash to swap in or save PNG
 * pictures. texture_hash_input gathers a header, the texels and the palette words in use, and
 * xxh64 reduces them. File names end in the hash, so open_pack can index replacements without
 * opening a picture. find loads a picture on first request and remembers it, or its failure, by
 * hash, within a memory budget; dump tries each hash once. open_pack and set_dump_dir come first,
 * as find and dump do nothing without them. Nothing here locks, so calls on one TextureReplacer
 * need outside ordering.
 */
#include "runtime/render/texture_pack.h"
#include "runtime/core/helpers.h"

#include <chrono>
#include <cstdio>
#include <cstring>
#include <new>
#include <stdexcept>
#include <system_error>

namespace velt::render {

namespace {

// The result ends up in file names, so these constants and the rotations below must stay as they
// are, or existing packs stop matching.
constexpr uint64_t kPrime1 = 0x9E3779B185EBCA87ull;
constexpr uint64_t kPrime2 = 0xC2B2AE3D27D4EB4Full;
constexpr uint64_t kPrime3 = 0x165667B19E3779F9ull;
constexpr uint64_t kPrime4 = 0x85EBCA77C2B2AE63ull;
constexpr uint64_t kPrime5 = 0x27D4EB2F165667C5ull;

// r must be 1 to 63: with 0 the right shift would be by 64, which is undefined.
inline uint64_t rotl(uint64_t v, int r) { return (v << r) | (v >> (64 - r)); }
inline uint64_t round(uint64_t acc, uint64_t lane) {
  acc += lane * kPrime2;
  acc = rotl(acc, 31);
  return acc * kPrime1;
}
inline uint64_t merge(uint64_t acc, uint64_t v) {
  acc ^= round(0, v);
  return acc * kPrime1 + kPrime4;
}

double ms_since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
}

// Low byte first whatever the host's byte order, so the hashed bytes do not depend on the machine.
void put32(std::vector<uint8_t>& out, uint32_t v) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<uint8_t>(v >> (8 * i)));
}

inline bool is_hex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

}  // namespace

uint64_t xxh64(const void* data, uint64_t length, uint64_t seed) {
  const uint8_t* p = static_cast<const uint8_t*>(data);
  const uint8_t* const end = p + length;
  uint64_t h;
  // Four lanes take 32 bytes per round. With 70 bytes two rounds run, and the tail handles the
  // other 6 as one 4-byte step and two single bytes. end - 32 stays inside the buffer thanks to
  // this test.
  if (length >= 32) {
    uint64_t v1 = seed + kPrime1 + kPrime2, v2 = seed + kPrime2, v3 = seed, v4 = seed - kPrime1;
    const uint8_t* const limit = end - 32;
    do {
      v1 = round(v1, load_le64(p));
      v2 = round(v2, load_le64(p + 8));
      v3 = round(v3, load_le64(p + 16));
      v4 = round(v4, load_le64(p + 24));
      p += 32;
    } while (p <= limit);
    h = rotl(v1, 1) + rotl(v2, 7) + rotl(v3, 12) + rotl(v4, 18);
    h = merge(h, v1);
    h = merge(h, v2);
    h = merge(h, v3);
    h = merge(h, v4);
  } else {
    h = seed + kPrime5;
  }
  h += length;
  while (p + 8 <= end) {
    h ^= round(0, load_le64(p));
    h = rotl(h, 27) * kPrime1 + kPrime4;
    p += 8;
  }
  if (p + 4 <= end) {
    h ^= uint64_t{load_le32(p)} * kPrime1;
    h = rotl(h, 23) * kPrime2 + kPrime3;
    p += 4;
  }
  while (p < end) {
    h ^= uint64_t{*p} * kPrime5;
    h = rotl(h, 11) * kPrime1;
    ++p;
  }
  // Final mixing folds high bits into low ones, so late input bytes affect the whole result.
  // Unsigned overflow wraps, as the hash needs.
  h ^= h >> 33;
  h *= kPrime2;
  h ^= h >> 29;
  h *= kPrime3;
  h ^= h >> 32;
  return h;
}

// An empty result means refusal, since an accepted texture yields at least the 20 header bytes.
// The address and palette bank stay out of the input, so the same picture stored elsewhere keeps
// its hash.
std::vector<uint8_t> texture_hash_input(const TextureInfo& info, const uint8_t* vram, uint64_t vram_size,
                                        const uint32_t* palette) {
  std::vector<uint8_t> input;
  if (vram == nullptr || info.format == PixelFormat::Reserved) return input;
  const uint64_t a = info.address, w = info.width, h = info.height;
  uint64_t s_sum = 0;
  for (uint64_t s = 1; s < w; s <<= 1) s_sum += s * s;
  const bool paletted = info.format == PixelFormat::Pal4 || info.format == PixelFormat::Pal8;
  // A VQ texture may come without a palette, because its input leaves the colours out.
  if (paletted && !info.vq && palette == nullptr) return input;

  uint64_t start = 0, n = 0;
  if (info.vq) {
    const uint64_t m = info.mipmapped ? s_sum / 4 + 1 : 0;
    // One index byte per 2x2 block: 64x64 gives 1024.
    n = (w / 2) * (h / 2);
    start = a + 2048 + m;
    if (a + 2048 > vram_size || start + n > vram_size) return input;
  } else {
    const uint64_t bits = info.format == PixelFormat::Pal4 ? 4 : info.format == PixelFormat::Pal8 ? 8 : 16;
    n = w * h * bits / 8;
    // Same layout as top_level_offset. A mipmapped Pal4 texture of width 16 has s_sum = 85, so its
    // top level starts 88 * 4 / 8 = 44 bytes in.
    start = a + (info.mipmapped ? ((3 + s_sum) * bits) / 8 : 0);
    if (start + n > vram_size) return input;
  }
  // Header, codebook, texels and at most 256 palette words of 4 bytes, so the vector need not grow
  // again.
  input.reserve(20 + (info.vq ? 2048 : 0) + n + (paletted ? 1024 : 0));
  input.insert(input.end(), {'D', 'C', 'T', 'X', 1, 0, 0, 0});
  put32(input, info.width);
  put32(input, info.height);
  // A twiddled, mipmapped Pal8 texture gives 6 + 8 + 32 = 46. The header is hashed too, so
  // changing its layout would orphan existing file names.
  const uint8_t flags = static_cast<uint8_t>((static_cast<uint32_t>(info.format) & 7) | (info.twiddled ? 8 : 0) |
                                             (info.vq ? 16 : 0) | (info.mipmapped ? 32 : 0) |
                                             (info.stride ? 64 : 0));
  input.insert(input.end(), {flags, 0, 0, 0});
  if (info.vq) {
    // Codebook and index bytes only, whatever the format.
    input.insert(input.end(), vram + a, vram + a + 2048);
    input.insert(input.end(), vram + start, vram + start + n);
    return input;
  }
  input.insert(input.end(), vram + start, vram + start + n);
  if (paletted) {
    // Marks the colours the texels refer to. Just those are hashed, in rising index order, so a
    // change to an unused palette entry keeps the hash.
    bool used[256] = {};
    const uint8_t* bytes = vram + start;
    uint32_t entries;
    if (info.format == PixelFormat::Pal4) {
      entries = 16;
      for (uint64_t i = 0; i < n; ++i) {
        used[bytes[i] & 15] = true;
        used[bytes[i] >> 4] = true;
      }
    } else {
      entries = 256;
      for (uint64_t i = 0; i < n; ++i) used[bytes[i]] = true;
    }
    for (uint32_t i = 0; i < entries; ++i) {
      if (!used[i]) continue;
      const uint64_t entry = uint64_t{i} + info.palette;
      // An entry past 1023 is hashed as 0 instead of being read beyond the table.
      put32(input, entry > 1023 ? 0 : palette[entry]);
    }
  }
  return input;
}

bool texture_hash(const TextureInfo& info, const uint8_t* vram, uint64_t vram_size, const uint32_t* palette,
                  uint64_t& hash) {
  const std::vector<uint8_t> input = texture_hash_input(info, vram, vram_size, palette);
  // On refusal the caller's hash keeps its old value.
  if (input.empty()) return false;
  hash = xxh64(input.data(), input.size(), 0);
  return true;
}

// A mipmapped VQ Pal8 texture becomes "vqpal8mm".
std::string texture_format_name(const TextureInfo& info) {
  std::string name = info.vq ? "vq" : "";
  name += pixel_format_name(info.format);
  if (info.mipmapped) name += "mm";
  return name;
}

std::string texture_file_name(const TextureInfo& info, uint64_t hash) {
  char name[96];
  // Zero padding gives the 16 digits that parse_texture_file_name counts on, as in
  // 64x32_565_00000000000000ab.png.
  std::snprintf(name, sizeof name, "%ux%u_%s_%016llx.png", info.width, info.height,
                texture_format_name(info).c_str(), static_cast<unsigned long long>(hash));
  return name;
}

bool parse_texture_file_name(const std::string& name, uint64_t& hash) {
  const size_t n = name.size();
  // 21 is the underscore, 16 digits and the 4-character extension. Just this tail is examined, so
  // the text in front may be anything, even empty.
  if (n < 21) return false;
  static const char kExt[] = ".png";
  for (size_t i = 0; i < 4; ++i) {
    char c = name[n - 4 + i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != kExt[i]) return false;
  }
  if (name[n - 21] != '_') return false;
  uint64_t value = 0;
  for (size_t i = n - 20; i < n - 4; ++i) {
    const char c = name[i];
    if (!is_hex(c)) return false;
    // Relies on ASCII order, digits before capitals before small letters; is_hex has already ruled
    // out the characters between them.
    const uint64_t digit = c <= '9' ? uint64_t(c - '0') : c <= 'F' ? uint64_t(c - 'A' + 10) : uint64_t(c - 'a' + 10);
    value = (value << 4) | digit;
  }
  hash = value;
  return true;
}

bool TextureReplacer::open_pack(const std::filesystem::path& dir, std::string* error) {
  namespace fs = std::filesystem;
  std::error_code ec;
  if (!fs::is_directory(fs::status(dir, ec))) {
    if (error) *error = "not a directory: " + dir.string();
    return false;
  }
  size_t duplicates = 0;
  fs::recursive_directory_iterator it(dir, fs::directory_options::skip_permission_denied, ec);
  const fs::recursive_directory_iterator end;
  while (!ec && it != end) {
    const fs::directory_entry& entry = *it;
    // A separate code keeps trouble with one entry from ending the walk.
    std::error_code type_ec;
    if (entry.is_regular_file(type_ec)) {
      uint64_t hash = 0;
      if (parse_texture_file_name(entry.path().filename().string(), hash)) {
        // emplace keeps the first file for a hash, so a pack opened earlier wins over a later one.
        // Within one folder the walk order is unspecified, and so is the winner.
        if (!pack.emplace(hash, entry.path()).second) ++duplicates;
      }
    }
    it.increment(ec);
  }
  // A failed start or step also ends the loop, so the cause is checked here. Files found up to
  // then remain in pack.
  if (ec) {
    if (error) *error = "cannot read " + dir.string() + ": " + ec.message();
    return false;
  }
  if (duplicates > 0) {
    std::fprintf(stderr, "texture pack: %zu files repeat a hash already in the pack; ignored\n", duplicates);
  }
  return true;
}

bool TextureReplacer::set_dump_dir(const std::filesystem::path& dir, std::string* error) {
  namespace fs = std::filesystem;
  std::error_code ec;
  fs::create_directories(dir, ec);
  // This test decides instead of the result of create_directories, which also reports false when
  // the folder already exists.
  if (!fs::is_directory(dir, ec)) {
    if (error) *error = "cannot create " + dir.string();
    return false;
  }
  dump_dir = dir;
  // Seeds the set with files already in the folder, so they are not written again. A listing error
  // just ends the loop; at worst a texture is saved anew.
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    uint64_t hash = 0;
    if (parse_texture_file_name(it->path().filename().string(), hash)) dumped_hashes.insert(hash);
  }
  return true;
}

void TextureReplacer::dump(const TextureInfo& info, uint64_t hash, const std::vector<uint32_t>& pixels) {
  if (dump_dir.empty()) return;
  // Recorded before the size check and the write, so a texture that fails is not tried again on
  // each use.
  if (!dumped_hashes.insert(hash).second) return;
  if (pixels.size() < uint64_t{info.width} * info.height) return;
  const auto start = std::chrono::steady_clock::now();
  const std::filesystem::path path = dump_dir / texture_file_name(info, hash);
  if (png::write_file(path, pixels.data(), info.width, info.height)) {
    ++dumps_written;
  } else {
    std::fprintf(stderr, "texture dump: cannot write %s\n", path.c_str());
  }
  write_ms += ms_since(start);
}

// Null means there is no usable replacement. The replacer owns the picture: a pointer to overflow
// holds its contents until another over-budget picture takes its place, so use the result before
// calling find again.
const png::Image* TextureReplacer::find(const TextureInfo& info, uint64_t hash) {
  const auto where = pack.find(hash);
  if (where == pack.end()) return nullptr;
  if (const auto done = loaded.find(hash); done != loaded.end()) {
    // Failures are remembered too, so a broken file is read and reported once.
    return done->second->failed ? nullptr : &done->second->image;
  }
  const std::filesystem::path& path = where->second;
  const auto start = std::chrono::steady_clock::now();
  png::Image image;
  std::string error;
  bool ok = false;
  // A huge picture can exhaust memory or exceed what a vector may hold. Both count as a failed
  // file, so the caller gets null instead of an exception from the read.
  try {
    ok = png::read_file(path, image, &error);
  } catch (const std::bad_alloc&) {
    error = "png: out of memory";
  } catch (const std::length_error&) {
    error = "png: out of memory";
  }
  load_ms += ms_since(start);
  if (!ok) {
    std::fprintf(stderr, "texture pack: %s: %s\n", path.c_str(), error.c_str());
    auto failed = std::make_unique<Loaded>();
    failed->failed = true;
    loaded[hash] = std::move(failed);
    ++load_failures;
    return nullptr;
  }
  // Cross-multiplying compares the aspect ratios without rounding: 128x64 against 64x32 gives 4096
  // on both sides. A mismatch is reported but still accepted.
  if (uint64_t{image.width} * info.height != uint64_t{image.height} * info.width) {
    std::fprintf(stderr, "texture pack: %s is %ux%u, the original is %ux%u; it will be stretched\n",
                 path.filename().c_str(), image.width, image.height, info.width, info.height);
  }
  const uint64_t bytes = 4 * uint64_t{image.width} * image.height;
  // Four bytes per pixel count against the budget, so a 1024x1024 picture takes 4194304.
  if (loaded_bytes + bytes <= budget) {
    loaded_bytes += bytes;
    auto entry = std::make_unique<Loaded>();
    entry->image = std::move(image);
    // Moving the unique_ptr into the map leaves the Loaded object at its address, so this pointer
    // stays valid.
    const png::Image* result = &entry->image;
    loaded[hash] = std::move(entry);
    return result;
  }
  // Over budget, the picture is not entered in loaded: it replaces the previous overflow picture
  // and is read from disk again at its next request.
  overflow = std::move(image);
  return &overflow;
}

}  // namespace velt::render
