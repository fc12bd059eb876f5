// Our PNG codec against libpng (default settings) on a 640 x 480 picture and on
// 256 x 256 and 1024 x 1024 textures. The "bytes" counter is the file size.
#include <benchmark/benchmark.h>
#include <png.h>

#include <cmath>
#include <cstring>
#include <random>
#include <vector>

#include "runtime/render/png.h"

namespace {

// A picture with smooth shading, hard edges and some noise, like a game frame or texture.
std::vector<uint32_t> picture(uint32_t w, uint32_t h) {
  std::vector<uint32_t> p(size_t{w} * h);
  // The fixed seed gives the same noise on each run, so file sizes can be compared between runs
  // and between the two encoders.
  std::mt19937 rng(1);
  for (uint32_t y = 0; y < h; ++y) {
    for (uint32_t x = 0; x < w; ++x) {
      const double fx = double(x) / w, fy = double(y) / h;
      uint32_t r = uint32_t(128 + 120 * std::sin(fx * 9 + fy * 3));
      uint32_t g = uint32_t(255 * fy);
      // Checkerboard of 32-pixel squares, for the hard edges: x = 40, y = 0 gives 1 + 0, which is
      // odd, so blue is 200.
      uint32_t b = ((x / 32 + y / 32) & 1) ? 200 : 40;
      // Red lies between 8 and 248 here, and flipping its low five bits can't take it past 255
      // (248 is 0xF8, at most 0xFF after the XOR), so the noise never spills into green.
      if ((x * x + y * y) % 97 < 8) r ^= rng() & 0x1F;
      // The fourth of each four 64-pixel bands is half transparent: x = 192 to 255 gets alpha 128,
      // x = 256 is opaque again.
      const uint32_t a = (x / 64) % 4 == 3 ? 128 : 255;
      // Red goes in the lowest byte, so on a little-endian machine the bytes lie in memory as R,
      // G, B, A. That is the order of libpng's 8-bit RGBA rows, which lets both libpng helpers
      // point their rows straight at the pixels.
      p[size_t{y} * w + x] = r | g << 8 | b << 16 | a << 24;
    }
  }
  return p;
}

// Encodes into memory with libpng's default compression level and filters. An empty vector means
// that libpng reported an error.
std::vector<uint8_t> libpng_encode(const std::vector<uint32_t>& pixels, uint32_t w, uint32_t h) {
  std::vector<uint8_t> out;
  png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
  png_infop info = png_create_info_struct(png);
  // libpng reports an error by jumping back to this point with a non-zero value, so the branch is
  // the error exit of the libpng calls below it.
  if (setjmp(png_jmpbuf(png))) {
    png_destroy_write_struct(&png, &info);
    return {};
  }
  // libpng hands over the file in pieces of varying size. The callback finds `out` through the I/O
  // pointer and appends each piece; the flush callback is empty because a vector has nothing to
  // flush.
  png_set_write_fn(
      png, &out,
      [](png_structp p, png_bytep data, png_size_t n) {
        auto* v = static_cast<std::vector<uint8_t>*>(png_get_io_ptr(p));
        v->insert(v->end(), data, data + n);
      },
      [](png_structp) {});
  png_set_IHDR(png, info, w, h, 8, PNG_COLOR_TYPE_RGBA, PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT,
               PNG_FILTER_TYPE_DEFAULT);
  // libpng keeps the pointer to this array and not a copy, so the array has to live until
  // png_write_png returns.
  std::vector<png_bytep> rows(h);
  // The cast drops const because libpng's row type has none; writing without transforms just reads
  // the rows.
  for (uint32_t y = 0; y < h; ++y) rows[y] = (png_bytep)(pixels.data() + size_t{y} * w);
  png_set_rows(png, info, rows.data());
  png_write_png(png, info, PNG_TRANSFORM_IDENTITY, nullptr);
  png_destroy_write_struct(&png, &info);
  return out;
}

// Decodes a file held in memory into `pixels`, resized to fit. No transforms are requested, so the
// file must be 8-bit RGBA, as libpng_encode writes it: the rows are sized at four bytes a pixel.
bool libpng_decode(const std::vector<uint8_t>& file, std::vector<uint32_t>& pixels) {
  struct Reader {
    const std::vector<uint8_t>* file;
    size_t pos;
  } reader{&file, 0};
  png_structp png = png_create_read_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
  png_infop info = png_create_info_struct(png);
  if (setjmp(png_jmpbuf(png))) {
    png_destroy_read_struct(&png, &info, nullptr);
    return false;
  }
  png_set_read_fn(png, &reader, [](png_structp p, png_bytep data, png_size_t n) {
    auto* r = static_cast<Reader*>(png_get_io_ptr(p));
    // The callback can't return a short count, so a truncated file has to end in png_error. That
    // jumps back to the setjmp above and never returns, so the copy below stays within the file.
    if (r->pos + n > r->file->size()) png_error(p, "short");
    std::memcpy(data, r->file->data() + r->pos, n);
    r->pos += n;
  });
  png_read_info(png, info);
  const uint32_t w = png_get_image_width(png, info), h = png_get_image_height(png, info);
  // The benchmark passes the same vector each time, so after the first decode this resize needs no
  // new allocation.
  pixels.resize(size_t{w} * h);
  std::vector<png_bytep> rows(h);
  for (uint32_t y = 0; y < h; ++y) rows[y] = (png_bytep)(pixels.data() + size_t{y} * w);
  png_read_image(png, rows.data());
  // Reads on to the end chunk, so that the whole file is parsed, not just the image data.
  png_read_end(png, nullptr);
  png_destroy_read_struct(&png, &info, nullptr);
  return true;
}

// The picture is made before the loop, so the timing covers the encoding and the release of the
// returned file.
void BM_EncodeOurs(benchmark::State& state) {
  const uint32_t w = uint32_t(state.range(0)), h = uint32_t(state.range(1));
  const auto pixels = picture(w, h);
  size_t bytes = 0;
  for (auto _ : state) {
    auto file = velt::render::png::encode(pixels.data(), w, h);
    bytes = file.size();
    benchmark::DoNotOptimize(file.data());
  }
  state.counters["bytes"] = double(bytes);
}

void BM_EncodeLibpng(benchmark::State& state) {
  const uint32_t w = uint32_t(state.range(0)), h = uint32_t(state.range(1));
  const auto pixels = picture(w, h);
  size_t bytes = 0;
  for (auto _ : state) {
    // Creating and destroying libpng's structures is part of the measured time, since
    // libpng_encode does both on each call.
    auto file = libpng_encode(pixels, w, h);
    bytes = file.size();
    benchmark::DoNotOptimize(file.data());
  }
  state.counters["bytes"] = double(bytes);
}

// Both decoders read the same file (libpng's own, which uses dynamic blocks).
void BM_DecodeOurs(benchmark::State& state) {
  const uint32_t w = uint32_t(state.range(0)), h = uint32_t(state.range(1));
  const auto file = libpng_encode(picture(w, h), w, h);
  velt::render::png::Image image;
  for (auto _ : state) {
    if (!velt::render::png::decode(file.data(), file.size(), image)) state.SkipWithError("decode failed");
    benchmark::DoNotOptimize(image.pixels.data());
  }
  state.counters["bytes"] = double(file.size());
}

void BM_DecodeLibpng(benchmark::State& state) {
  const uint32_t w = uint32_t(state.range(0)), h = uint32_t(state.range(1));
  const auto file = libpng_encode(picture(w, h), w, h);
  std::vector<uint32_t> pixels;
  for (auto _ : state) {
    if (!libpng_decode(file, pixels)) state.SkipWithError("decode failed");
    benchmark::DoNotOptimize(pixels.data());
  }
  state.counters["bytes"] = double(file.size());
}

// Our decoder on our own files (one fixed-Huffman block).
void BM_DecodeOursOwnFile(benchmark::State& state) {
  const uint32_t w = uint32_t(state.range(0)), h = uint32_t(state.range(1));
  const auto pixels = picture(w, h);
  const auto file = velt::render::png::encode(pixels.data(), w, h);
  velt::render::png::Image image;
  for (auto _ : state) {
    if (!velt::render::png::decode(file.data(), file.size(), image)) state.SkipWithError("decode failed");
    benchmark::DoNotOptimize(image.pixels.data());
  }
  state.counters["bytes"] = double(file.size());
}

// Begins with an arrow so that it can follow BENCHMARK(...) and chain onto the registration. The
// pairs are width and height, which the benchmarks read back as range(0) and range(1).
#define SIZES ->Args({640, 480})->Args({256, 256})->Args({1024, 1024})->Unit(benchmark::kMillisecond)
BENCHMARK(BM_EncodeOurs) SIZES;
BENCHMARK(BM_EncodeLibpng) SIZES;
BENCHMARK(BM_DecodeOurs) SIZES;
BENCHMARK(BM_DecodeLibpng) SIZES;
BENCHMARK(BM_DecodeOursOwnFile) SIZES;

}  // namespace
