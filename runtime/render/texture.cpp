/*
 * Turns texture control words into a TextureInfo and the raw texels behind it into 32-bit pixels.
 * describe_texture fills the record; decode_texture checks it against the palette and the size of
 * video memory, finds the top level through top_level_offset and takes a codebook, palette or
 * plain 16-bit route. Twiddled texels are fetched by walking the output in raster order and
 * looking up each source position through TwiddleTables. 16-bit texels first land in a raster
 * buffer, so convert_16 can treat all layouts alike. For palettised textures, unpack_palette must
 * have converted the palette words beforehand.
 */
#include "runtime/render/texture.h"
#include "runtime/core/helpers.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

namespace velt::render {

namespace {

// Indexed by the numeric value of PixelFormat, so the order must follow the enum;
// pixel_format_name masks the index with 7 to stay within the eight names.
constexpr const char* kFormats[8] = {"1555", "565", "4444", "yuv422", "bump", "pal4", "pal8", "reserved"};

// Repeating the top bits in the freed low bits stretches 0-31 over the full 0-255: 31 gives 248 |
// 7 = 255 and 16 gives 128 | 4 = 132. A bare shift would leave white at 248.
inline uint32_t expand5(uint32_t c) { return (c << 3) | (c >> 2); }
inline uint32_t expand6(uint32_t c) { return (c << 2) | (c >> 4); }

// Each channel must already fit in 8 bits: nothing is masked here, and an excess would spill into
// the next channel.
inline uint32_t pixel(uint32_t r, uint32_t g, uint32_t b, uint32_t a) {
  return r | (g << 8) | (b << 16) | (a << 24);
}

// The single alpha bit becomes 0 or 255; the colour of a transparent texel is kept.
inline uint32_t from_1555(uint32_t t) {
  return pixel(expand5((t >> 10) & 31), expand5((t >> 5) & 31), expand5(t & 31), (t & 0x8000) ? 255 : 0);
}
inline uint32_t from_565(uint32_t t) {
  return pixel(expand5((t >> 11) & 31), expand6((t >> 5) & 63), expand5(t & 31), 255);
}
// Multiplying by 17 copies the nibble into both halves of the byte: 8 becomes 0x88 = 136 and 15
// becomes 255.
inline uint32_t from_4444(uint32_t t) {
  return pixel(((t >> 8) & 15) * 17, ((t >> 4) & 15) * 17, (t & 15) * 17, ((t >> 12) & 15) * 17);
}

inline bool is_pow2(uint32_t v) { return v != 0 && (v & (v - 1)) == 0; }

// Converts `count` 16-bit texels eight at a time, then the tail.
template <uint32_t (*Convert)(uint32_t)>
void convert_run(const uint16_t* in, uint32_t* out, size_t count) {
  size_t i = 0;
  // The fixed inner count gives the compiler a block it can vectorise. With 19 texels, two blocks
  // cover 0-15 and the loop below takes 16-18.
  for (; i + 8 <= count; i += 8) {
    for (size_t k = 0; k < 8; ++k) out[i + k] = Convert(in[i + k]);
  }
  for (; i < count; ++i) out[i] = Convert(in[i]);
}

inline uint32_t clamp255(int v) { return static_cast<uint32_t>(std::clamp(v, 0, 255)); }

// The red and blue offsets of YUV422 depend on one of V and U only.
struct YuvTables {
  int16_t dr[256];  // by V
  int16_t db[256];  // by U
  YuvTables() {
    // Chroma is centred at 128 and the division truncates towards zero. dr runs from -176 to 174
    // and db from -220 to 218, too wide for int8_t but well inside int16_t.
    for (int c = 0; c < 256; ++c) {
      dr[c] = static_cast<int16_t>((11 * (c - 128)) / 8);
      db[c] = static_cast<int16_t>((110 * (c - 128)) / 64);
    }
  }
};
// Filled once at start-up and read-only afterwards, so concurrent decodes can share it.
const YuvTables kYuv;

// One row of YUV422 texel pairs: U/Y0 then V/Y1. An odd last texel stays 0.
void convert_yuv_row(const uint16_t* in, uint32_t* out, uint32_t width) {
  // The test keeps a pair inside the row; an odd last texel is left at the zero decode_texture
  // wrote beforehand.
  for (uint32_t x = 0; x + 1 < width; x += 2) {
    const uint32_t uc = in[x] & 0xFF, vc = in[x + 1] & 0xFF;
    const int y0 = static_cast<int>(in[x] >> 8);
    const int y1 = static_cast<int>(in[x + 1] >> 8);
    const int dr = kYuv.dr[vc];
    // Green depends on both chroma bytes, so it is computed instead of tabled. With U = 128, V =
    // 255 and Y = 200, dr is 174, dg 87 and db 0: red 374 is clamped to 255, green is 113 and blue
    // 200.
    const int dg = (11 * (static_cast<int>(uc) - 128) + 22 * (static_cast<int>(vc) - 128)) / 32;
    const int db = kYuv.db[uc];
    out[x] = pixel(clamp255(y0 + dr), clamp255(y0 - dg), clamp255(y0 + db), 255);
    out[x + 1] = pixel(clamp255(y1 + dr), clamp255(y1 - dg), clamp255(y1 + db), 255);
  }
}

// 16-bit texels in raster order to pixels, by format.
void convert_16(const uint16_t* in, uint32_t* out, uint32_t width, uint32_t height, PixelFormat format) {
  const size_t count = size_t{width} * height;
  switch (format) {
    case PixelFormat::ARGB1555: convert_run<from_1555>(in, out, count); break;
    case PixelFormat::RGB565: convert_run<from_565>(in, out, count); break;
    case PixelFormat::ARGB4444:
    case PixelFormat::Bump: convert_run<from_4444>(in, out, count); break;
    case PixelFormat::YUV422:
      // Going row by row keeps an odd width from pairing the last texel of one row with the first
      // of the next.
      for (uint32_t y = 0; y < height; ++y) convert_yuv_row(in + size_t{y} * width, out + size_t{y} * width, width);
      break;
    // decode_texture sends palettised formats elsewhere and refuses Reserved, so this branch just
    // keeps the output defined.
    default: std::fill(out, out + count, 0u); break;
  }
}

// Texel count of the mipmap levels smaller than `width` (1 + 4 + 16 + ...).
uint64_t smaller_levels(uint32_t width) {
  // For width 8 this adds 1 + 4 + 16 = 21; a width of 0 or 1 gives 0. The 64-bit counter keeps r *
  // r from wrapping.
  uint64_t sum = 0;
  for (uint64_t r = 1; r < width; r <<= 1) sum += r * r;
  return sum;
}

inline bool is_palettised(PixelFormat f) { return f == PixelFormat::Pal4 || f == PixelFormat::Pal8; }

// Column and row tables whose OR is the twiddled index of (x, y).
struct TwiddleTables {
  std::vector<uint32_t> column;
  std::vector<uint32_t> row;
  // x and y land on separate bits of the index, so each side can be worked out alone and joined by
  // OR: width + height calls of twiddle_index instead of width * height. Both sides must be powers
  // of two, which decode_texture checks first.
  TwiddleTables(uint32_t width, uint32_t height) : column(width), row(height) {
    for (uint32_t x = 0; x < width; ++x) column[x] = twiddle_index(x, 0, width, height);
    for (uint32_t y = 0; y < height; ++y) row[y] = twiddle_index(0, y, width, height);
  }
  // Fills `out` in raster order with texel(m), m being the twiddled index of each (x, y).
  template <typename T, typename Texel>
  void fill(T* out, Texel texel) const {
    const size_t width = column.size();
    for (size_t y = 0; y < row.size(); ++y) {
      const uint32_t rb = row[y];
      T* line = out + y * width;
      for (size_t x = 0; x < width; ++x) line[x] = texel(column[x] | rb);
    }
  }
};


}  // namespace

const char* pixel_format_name(PixelFormat format) { return kFormats[static_cast<uint32_t>(format) & 7]; }

uint32_t twiddle_index(uint32_t x, uint32_t y, uint32_t width, uint32_t height) {
  uint32_t smaller = std::min(width, height);
  // Becomes log2 of the smaller side, rounded down: 8 gives 3. The limit of 31 stops the shifted
  // 2u from wrapping to 0, which would pass the size test.
  uint32_t pairs = 0;
  while (pairs < 31 && (2u << pairs) <= smaller) ++pairs;
  uint32_t index = 0;
  // In an 8x8 texture, x = 3 contributes 2 + 8 = 10 and y = 5 contributes 1 + 16 = 17, so the
  // index is 27.
  for (uint32_t i = 0; i < pairs; ++i) {
    index |= ((y >> i) & 1u) << (2 * i);
    index |= ((x >> i) & 1u) << (2 * i + 1);
  }
  // In a 16x8 texture, x = 9 and y = 0 leave rest = 1 after three pairs, so the index is 2 + 64 =
  // 66. In a square power-of-two texture rest is 0 for coordinates in range.
  const uint32_t rest = width > height ? (x >> pairs) : (y >> pairs);
  // A shift by 32 or more would be undefined, hence the test.
  if (2 * pairs < 32) index |= rest << (2 * pairs);
  return index;
}

bool describe_texture(uint32_t tcw, uint32_t tsp, uint32_t stride_width, TextureInfo& info) {
  // The field counts 8-byte units: 0x123 becomes byte offset 0x918.
  info.address = (tcw & 0x1FFFFF) * 8;
  info.mipmapped = (tcw >> 31) & 1;
  info.vq = (tcw >> 30) & 1;
  info.stride = (tcw >> 25) & 1;
  info.format = static_cast<PixelFormat>((tcw >> 27) & 7);
  info.palette = 0;
  // Three bits per side give 8 to 1024 texels in powers of two, as twiddled order needs.
  info.width = 8u << ((tsp >> 3) & 7);
  info.height = 8u << (tsp & 7);
  // The selector picks a bank. Six bits of 16 entries start at 1008 at most and two bits of 256 at
  // 768, so a whole bank fits in the 1024 entries.
  if (info.format == PixelFormat::Pal4) info.palette = ((tcw >> 21) & 0x3F) * 16;
  if (info.format == PixelFormat::Pal8) info.palette = ((tcw >> 25) & 3) * 256;
  // Bit 26 is not consulted for these textures. info.stride still mirrors bit 25 in them, so
  // stride alone does not prove a linear layout.
  if (info.vq || is_palettised(info.format)) {
    info.twiddled = true;
  } else {
    info.twiddled = !(((tcw >> 26) & 1) || info.stride);
    // Only textures read linearly take a stride width; in palettised ones bit 25
    // belongs to the palette selector.
    if (stride_width != 0 && info.stride) {
      if (stride_width > 1024) return false;
      info.width = stride_width;
    }
  }
  if (info.format == PixelFormat::Reserved) return false;
  // top_level_offset sums the smaller levels as squares of the width, so the height follows the
  // width, even one replaced by stride_width.
  if (info.mipmapped && info.height != info.width) info.height = info.width;
  return true;
}

uint64_t top_level_offset(const TextureInfo& info) {
  if (!info.mipmapped) return 0;
  const uint64_t sum = smaller_levels(info.width);
  // One index byte stands for a 2x2 block. For width 8, the levels of side 1, 2 and 4 take 1 + 1 +
  // 4 = 6 bytes, which equals 21 / 4 + 1.
  if (info.vq) return sum / 4 + 1;
  switch (info.format) {
    // Three texels of padding precede the smallest level. For width 8 that makes 24 texels: 12
    // bytes in Pal4, 24 in Pal8 and 48 in the 16-bit formats.
    case PixelFormat::Pal4: return (4 * (sum + 3)) >> 3;
    case PixelFormat::Pal8: return sum + 3;
    default: return 2 * (sum + 3);
  }
}

uint32_t TextureInfo::size_bytes() const {
  if (format == PixelFormat::Reserved) return 0;
  const uint64_t n = uint64_t{width} * height;
  uint64_t size = 0;
  if (vq) {
    size = 2048 + top_level_offset(*this) + n / 4;
  } else {
    const uint64_t offset = top_level_offset(*this);
    switch (format) {
      case PixelFormat::Pal4: size = offset + (n + 1) / 2; break;
      case PixelFormat::Pal8: size = offset + n; break;
      default: size = offset + 2 * n; break;
    }
  }
  // Clamped, so an oversized record reports the largest value instead of a small wrapped one.
  return static_cast<uint32_t>(std::min<uint64_t>(size, 0xFFFFFFFFu));
}

std::string TextureInfo::describe() const {
  char line[128];
  std::snprintf(line, sizeof line, "%ux%u %s%s%s%s at 0x%06x", width, height, pixel_format_name(format),
                twiddled ? " twiddled" : " linear", vq ? " vq" : "", mipmapped ? " mipmapped" : "", address);
  return line;
}

bool decode_texture(const TextureInfo& info, const uint8_t* vram, size_t vram_size, const uint32_t* palette,
                    std::vector<uint32_t>& out) {
  const uint32_t w = info.width, h = info.height;
  const uint64_t n = uint64_t{w} * h;
  // Cleared before the checks, so each early return leaves zero pixels in the right number.
  out.assign(n, 0u);
  if (info.format == PixelFormat::Reserved || n == 0 || vram == nullptr) return false;
  // Twiddled order needs power-of-two sides; VQ indexes are always read twiddled,
  // whatever the record's `twiddled` says.
  if ((info.twiddled || info.vq) && (!is_pow2(w) || !is_pow2(h))) return false;
  const bool paletted = is_palettised(info.format);
  if (paletted) {
    const uint64_t entries = info.format == PixelFormat::Pal4 ? 16 : 256;
    // Bounds the whole bank, so no texel value can read past palette entry 1023.
    if (palette == nullptr || uint64_t{info.palette} + entries > 1024) return false;
  }
  const uint64_t size = vram_size;
  const uint64_t offset = top_level_offset(info);
  uint32_t* dst = out.data();

  if (info.vq) {
    const uint64_t book = info.address;
    const uint64_t index_start = book + 2048 + offset;
    const uint64_t index_bytes = info.format == PixelFormat::Pal4 ? n / 16 : info.format == PixelFormat::Pal8 ? n / 8 : n / 4;
    if (book + 2048 > size || index_start + index_bytes > size) return false;
    // A twiddled index below n maps to an index byte below index_bytes only when n
    // is a multiple of the texels per code; smaller textures are refused above that.
    const uint32_t per_code = info.format == PixelFormat::Pal4 ? 16 : info.format == PixelFormat::Pal8 ? 8 : 4;
    if (n < per_code) return false;
    const uint8_t* codes = vram + book;
    const uint8_t* index = vram + index_start;
    TwiddleTables tw(w, h);
    if (info.format == PixelFormat::Pal8) {
      const uint32_t* pal = palette + info.palette;
      // Each code is 8 bytes, here eight 8-bit texels: m = 13 reads index[1] and byte 5 of that
      // code.
      tw.fill(dst, [&](uint32_t m) { return pal[codes[8u * index[m >> 3] + (m & 7)]]; });
    } else if (info.format == PixelFormat::Pal4) {
      const uint32_t* pal = palette + info.palette;
      // The 8 bytes hold sixteen 4-bit texels, low nibble first: m = 13 reads index[0], byte 6,
      // high nibble.
      tw.fill(dst, [&](uint32_t m) {
        const uint8_t byte = codes[8u * index[m >> 4] + ((m & 15) >> 1)];
        return pal[(m & 1) ? (byte >> 4) : (byte & 15)];
      });
    } else {
      std::vector<uint16_t> raster(n);
      // Four 16-bit texels per code: m = 13 reads index[3], texel 1. Raster order comes before
      // conversion because YUV422 pairs are horizontal neighbours.
      tw.fill(raster.data(), [&](uint32_t m) { return load_le16(codes + 8u * index[m >> 2] + 2 * (m & 3)); });
      convert_16(raster.data(), dst, w, h, info.format);
    }
    return true;
  }

  const uint64_t start = uint64_t{info.address} + offset;
  if (info.format == PixelFormat::Pal4) {
    if (start + (n + 1) / 2 > size) return false;
    const uint8_t* src = vram + start;
    const uint32_t* pal = palette + info.palette;
    const auto texel = [&](uint64_t t) {
      const uint8_t byte = src[t >> 1];
      return pal[(t & 1) ? (byte >> 4) : (byte & 15)];
    };
    if (info.twiddled) {
      TwiddleTables(w, h).fill(dst, texel);
    } else {
      // describe_texture marks palettised textures twiddled, so this path serves records filled by
      // other means.
      for (uint64_t t = 0; t < n; ++t) dst[t] = texel(t);
    }
    return true;
  }
  if (info.format == PixelFormat::Pal8) {
    if (start + n > size) return false;
    const uint8_t* src = vram + start;
    const uint32_t* pal = palette + info.palette;
    if (info.twiddled) {
      TwiddleTables(w, h).fill(dst, [&](uint32_t t) { return pal[src[t]]; });
    } else {
      for (uint64_t t = 0; t < n; ++t) dst[t] = pal[src[t]];
    }
    return true;
  }
  // 16-bit formats.
  if (start + 2 * n > size) return false;
  const uint8_t* src = vram + start;
  std::vector<uint16_t> raster(n);
  if (info.twiddled) {
    TwiddleTables(w, h).fill(raster.data(), [&](uint32_t t) { return load_le16(src + 2 * size_t{t}); });
  } else {
    // Rows lie without gaps, since describe_texture has already put a stride width into
    // info.width.
    std::memcpy(raster.data(), src, 2 * n);  // little-endian host
  }
  convert_16(raster.data(), dst, w, h, info.format);
  return true;
}

void unpack_palette(const uint32_t* palette_ram, PaletteFormat format, uint32_t* out) {
  constexpr size_t kEntries = 1024;
  if (format == PaletteFormat::ARGB8888) {
    for (size_t i = 0; i < kEntries; i += 8) {
      for (size_t k = 0; k < 8; ++k) {
        const uint32_t c = palette_ram[i + k];
        // Swaps red and blue and keeps alpha and green: 0xFF112233 becomes 0xFF332211.
        out[i + k] = (c & 0xFF00FF00u) | ((c & 0xFF) << 16) | ((c >> 16) & 0xFF);
      }
    }
    return;
  }
  uint16_t low[kEntries];
  // The 16-bit formats ignore the upper half of each word; packing the low halves lets convert_run
  // serve palettes as well as textures.
  for (size_t i = 0; i < kEntries; ++i) low[i] = static_cast<uint16_t>(palette_ram[i]);
  switch (format) {
    case PaletteFormat::ARGB1555: convert_run<from_1555>(low, out, kEntries); break;
    case PaletteFormat::RGB565: convert_run<from_565>(low, out, kEntries); break;
    default: convert_run<from_4444>(low, out, kEntries); break;
  }
}

}  // namespace velt::render
