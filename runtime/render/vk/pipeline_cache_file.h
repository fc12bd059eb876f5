// The pipeline-cache file kept between runs ("VLPC", version 1): the pipeline keys the
// renderer used and the driver's own pipeline-cache data, so that the next run creates
// those pipelines ahead of its first frame. Words are 32-bit little-endian:
//   "VLPC", 1, n, n key words, L, L bytes of driver data.
// The renderer's use_pipeline_cache and save_pipeline_cache live in the source beside.
#pragma once

#include <vulkan/vulkan.h>

#include <cstdint>
#include <string>
#include <vector>

namespace velt::render::vk {

struct PipelineCacheFile {
  bool usable = false;          // header and key list are whole
  std::vector<uint32_t> keys;   // as stored (bits above 13 not yet masked)
  uint64_t data_offset = 0;     // driver data, when data_size is not 0
  uint64_t data_size = 0;
  std::string refused;          // why the file or its driver data was turned down
};

// A file of a few hundred pipelines and their driver data is a few megabytes; one
// past this bound is ignored without being read (and replaced at the next save).
inline constexpr size_t kMaxPipelineCacheBytes = size_t{64} << 20;

// Reads the layout of a file's bytes. A file that is too short or foreign is not usable
// (no keys, no data); driver data that is cut short is dropped while the keys stay.
PipelineCacheFile parse_pipeline_cache_file(const std::vector<uint8_t>& bytes);

// True when driver data begins with a Vulkan pipeline-cache header for this device
// (header size 32..L, header version 1, vendor, device and cache UUID equal).
bool pipeline_cache_data_matches(const uint8_t* data, uint64_t size,
                                 const VkPhysicalDeviceProperties& device, std::string* reason);

std::vector<uint8_t> build_pipeline_cache_file(const std::vector<uint32_t>& keys,
                                               const std::vector<uint8_t>& data);

}  // namespace velt::render::vk
