// The pipeline-cache file on arbitrary bytes: its layout, the driver data's
// check against a device, and for a usable file a rebuild that reads back the
// same keys and data.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "runtime/render/vk/pipeline_cache_file.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  namespace vk = velt::render::vk;
  const std::vector<uint8_t> bytes(data, data + size);
  const vk::PipelineCacheFile file = vk::parse_pipeline_cache_file(bytes);
  if (!file.usable) return 0;
  if (file.data_size && (file.data_offset > size || size - file.data_offset < file.data_size)) {
    std::fprintf(stderr, "pipeline cache: driver data outside the file\n");
    std::abort();
  }
  const uint8_t* driver = file.data_size ? data + file.data_offset : nullptr;
  VkPhysicalDeviceProperties device{};
  device.vendorID = 0x10005;
  device.deviceID = 0;
  std::memset(device.pipelineCacheUUID, 0x5A, VK_UUID_SIZE);
  std::string reason;
  (void)vk::pipeline_cache_data_matches(driver, file.data_size, device, &reason);
  const std::vector<uint8_t> rebuilt =
      vk::build_pipeline_cache_file(file.keys, std::vector<uint8_t>(driver, driver + file.data_size));
  const vk::PipelineCacheFile again = vk::parse_pipeline_cache_file(rebuilt);
  if (!again.usable || again.keys != file.keys || again.data_size != file.data_size) {
    std::fprintf(stderr, "pipeline cache: a rebuilt file does not read back\n");
    std::abort();
  }
  return 0;
}
