// Textures as the PowerVR core reads them from video memory: the texture control
// word (TCW) and TSP word describe size, pixel format, texel order (twiddled or
// linear), vector quantisation and mipmaps; the decoder turns the top mipmap level
// into 32-bit pixels (red in bits 0-7, green 8-15, blue 16-23, alpha 24-31).
// Pure computation over a copy of video memory and the palette; no state.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace velt::render {

// TCW bits 27-29.
enum class PixelFormat : uint32_t {
  ARGB1555 = 0,
  RGB565 = 1,
  ARGB4444 = 2,
  YUV422 = 3,
  Bump = 4,
  Pal4 = 5,
  Pal8 = 6,
  Reserved = 7,
};

// PAL_RAM_CTRL bits 0-1: how the 1024 palette RAM words hold their colours.
enum class PaletteFormat : uint32_t {
  ARGB1555 = 0,
  RGB565 = 1,
  ARGB4444 = 2,
  ARGB8888 = 3,
};

// One texture as its control words describe it.
struct TextureInfo {
  uint32_t address = 0;  // byte offset in the 64-bit (texture) view of video memory
  uint32_t width = 0;    // texels
  uint32_t height = 0;
  PixelFormat format = PixelFormat::ARGB1555;
  bool twiddled = false;   // Morton order
  bool vq = false;         // vector quantised through a 2048-byte codebook
  bool mipmapped = false;  // smaller levels stored in front of the top level
  bool stride = false;     // TCW bit 25
  uint32_t palette = 0;    // first palette entry of a palettised texture

  // Bytes of video memory the texture covers, from `address` up to the end of
  // its top level (the smaller mipmap levels and the codebook included).
  uint32_t size_bytes() const;
  // "64x32 1555 linear at 0x000918" and the like.
  std::string describe() const;
};

// The format names "1555", "565", "4444", "yuv422", "bump", "pal4", "pal8", "reserved".
const char* pixel_format_name(PixelFormat format);

// Fills `info` from the words; false for format Reserved or a stride width outside
// 1-1024 given for a linear stride-select texture. stride_width 0 keeps the TSP width.
bool describe_texture(uint32_t tcw, uint32_t tsp, uint32_t stride_width, TextureInfo& info);

// Offset of the top mipmap level from `address` (for VQ textures: from the first
// index byte after the codebook); 0 when the texture has no mipmaps.
uint64_t top_level_offset(const TextureInfo& info);

// Decodes the top level into `out` (width x height pixels, zero-filled first). `palette`
// is the unpacked 1024-entry palette (may be null for non-palettised formats). False,
// with `out` all zero, for format Reserved, a twiddled texture whose sides are not
// powers of two, a missing palette, or data lying beyond `vram_size`.
bool decode_texture(const TextureInfo& info, const uint8_t* vram, size_t vram_size,
                    const uint32_t* palette, std::vector<uint32_t>& out);

// Converts all 1024 palette RAM words to pixels.
void unpack_palette(const uint32_t* palette_ram, PaletteFormat format, uint32_t* out);

// The twiddled position of texel (x, y): bits of y and x interleaved from bit 0 (y
// first) for as many pairs as the smaller side has, then the larger side's bits.
uint32_t twiddle_index(uint32_t x, uint32_t y, uint32_t width, uint32_t height);

}  // namespace velt::render
