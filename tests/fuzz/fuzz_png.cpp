// The PNG decoder on arbitrary files; what decodes is encoded and decoded
// again and must give the same pixels.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "runtime/render/png.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  namespace png = velt::render::png;
  png::Image image;
  std::string error;
  if (!png::decode(data, size, image, &error)) return 0;
  const std::vector<uint8_t> file = png::encode(image.pixels.data(), image.width, image.height);
  png::Image again;
  if (!png::decode(file.data(), file.size(), again, &error) || again.width != image.width ||
      again.height != image.height || again.pixels != image.pixels) {
    std::fprintf(stderr, "png: %ux%u picture does not survive encode and decode: %s\n", image.width, image.height,
                 error.c_str());
    std::abort();
  }
  return 0;
}
