/*
 * Encodes and decodes the pipeline cache file, and connects it to the renderer at both ends of a
 * run. On loading, the bytes are split into keys and driver data, the driver data is checked
 * against the present device, a Vulkan cache is created from it, and pipelines are then built from
 * the keys. Keys and driver data are judged apart, so data from another driver is dropped while
 * its keys still prepare pipelines. `save_pipeline_cache` goes the other way and does nothing
 * unless `use_pipeline_cache` has stored a path.
 */
#include "runtime/render/vk/pipeline_cache_file.h"

#include "runtime/core/file_read.h"
#include "runtime/core/file_save.h"
#include "runtime/render/vk/renderer.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>

namespace velt::render::vk {

namespace {

constexpr uint32_t kTag = 0x4350'4C56;  // "VLPC" read as a little-endian word
constexpr uint32_t kVersion = 1;

// The caller must have checked that four bytes exist at `offset`. Assembling by shifts gives the
// same word on any host byte order and needs no alignment.
uint32_t word_at(const std::vector<uint8_t>& b, uint64_t offset) {
  return static_cast<uint32_t>(b[offset]) | static_cast<uint32_t>(b[offset + 1]) << 8 |
         static_cast<uint32_t>(b[offset + 2]) << 16 | static_cast<uint32_t>(b[offset + 3]) << 24;
}

uint32_t word_at(const uint8_t* b) {
  return static_cast<uint32_t>(b[0]) | static_cast<uint32_t>(b[1]) << 8 |
         static_cast<uint32_t>(b[2]) << 16 | static_cast<uint32_t>(b[3]) << 24;
}

void put_word(std::vector<uint8_t>& out, uint32_t w) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<uint8_t>(w >> (8 * i)));
}

}  // namespace

PipelineCacheFile parse_pipeline_cache_file(const std::vector<uint8_t>& bytes) {
  PipelineCacheFile out;
  const uint64_t size = bytes.size();
  // Twelve bytes cover only the tag, the version and the key count; the length word after the keys
  // is covered by the `header` test.
  if (size < 12) {
    out.refused = "shorter than its header";
    return out;
  }
  if (word_at(bytes, 0) != kTag) {
    out.refused = "not a pipeline cache file";
    return out;
  }
  if (word_at(bytes, 4) != kVersion) {
    out.refused = "version " + std::to_string(word_at(bytes, 4)) + " is not 1";
    return out;
  }
  const uint64_t n = word_at(bytes, 8);
  // 64-bit arithmetic: n up to 2^32 - 1 cannot wrap.
  const uint64_t header = 16 + 4 * n;
  // Must precede the `reserve`: it bounds n by the real file size, so a damaged count cannot ask
  // for gigabytes.
  if (size < header) {
    out.refused = "its key list is cut short";
    return out;
  }
  out.usable = true;
  out.keys.reserve(n);
  for (uint64_t i = 0; i < n; ++i) out.keys.push_back(word_at(bytes, 12 + 4 * i));
  const uint64_t length = word_at(bytes, 12 + 4 * n);
  if (length != 0) {
    // Sets `refused` but leaves `usable` true, since the keys are whole. Bytes beyond the stated
    // length are ignored.
    if (size < header + length) {
      out.refused = "its driver data is cut short";
    } else {
      out.data_offset = header;
      out.data_size = length;
    }
  }
  return out;
}

bool pipeline_cache_data_matches(const uint8_t* data, uint64_t size,
                                 const VkPhysicalDeviceProperties& device, std::string* reason) {
  auto fail = [reason](const char* text) {
    if (reason) *reason = text;
    return false;
  };
  // Four words and a 16-byte UUID make 32 bytes, so the reads below, up to offset 31, stay inside
  // the data.
  if (size < 32) return fail("its driver data is shorter than a cache header");
  const uint32_t header_size = word_at(data);
  const uint32_t header_version = word_at(data + 4);
  if (header_size < 32 || header_size > size) return fail("its driver data has a bad header size");
  if (header_version != VK_PIPELINE_CACHE_HEADER_VERSION_ONE) {
    return fail("its driver data has an unknown header version");
  }
  if (word_at(data + 8) != device.vendorID || word_at(data + 12) != device.deviceID ||
      std::memcmp(data + 16, device.pipelineCacheUUID, VK_UUID_SIZE) != 0) {
    return fail("its driver data is for another device or driver");
  }
  return true;
}

// Writes the layout that `parse_pipeline_cache_file` reads. Both counts are stored as 32-bit
// words, so the sizes must fit in them.
std::vector<uint8_t> build_pipeline_cache_file(const std::vector<uint32_t>& keys,
                                               const std::vector<uint8_t>& data) {
  std::vector<uint8_t> out;
  out.reserve(16 + 4 * keys.size() + data.size());
  put_word(out, kTag);
  put_word(out, kVersion);
  put_word(out, static_cast<uint32_t>(keys.size()));
  for (uint32_t k : keys) put_word(out, k);
  put_word(out, static_cast<uint32_t>(data.size()));
  out.insert(out.end(), data.begin(), data.end());
  return out;
}

void Renderer::use_pipeline_cache(const std::string& path) {
  if (!context || !context->device || path.empty()) return;
  // Kept even when the file turns out missing or refused, so that the save at the end can write a
  // new one.
  cache_path = path;

  std::vector<uint8_t> bytes;
  std::string text, unread;
  const ReadStatus status = read_file(path, kMaxPipelineCacheBytes, text, &unread);
  const bool exists = status != ReadStatus::missing;
  bytes.assign(text.begin(), text.end());
  PipelineCacheFile file;
  if (status == ReadStatus::ok) file = parse_pipeline_cache_file(bytes);
  // A missing file is the ordinary first run and stays silent; one that exists but could not be
  // read carries the reader's reason into the message below.
  if (exists && status != ReadStatus::ok) file.refused = unread;
  const uint8_t* data = nullptr;
  uint64_t data_size = 0;
  if (file.usable && file.data_size != 0) {
    VkPhysicalDeviceProperties props{};
    vkGetPhysicalDeviceProperties(context->physical_device, &props);
    std::string why;
    if (pipeline_cache_data_matches(bytes.data() + file.data_offset, file.data_size, props, &why)) {
      // Points into `bytes`, which has to live until the cache has been created.
      data = bytes.data() + file.data_offset;
      data_size = file.data_size;
    } else {
      file.refused = why;
    }
  }
  if (exists && !file.refused.empty()) {
    std::printf("pipelines: ignoring %s: %s\n", path.c_str(), file.refused.c_str());
  }

  // Pipelines already built with the old cache stay valid, because Vulkan does not need the cache
  // after creation.
  if (pipeline_cache) {
    vkDestroyPipelineCache(context->device, pipeline_cache, nullptr);
    pipeline_cache = VK_NULL_HANDLE;
  }
  VkPipelineCacheCreateInfo info{};
  info.sType = VK_STRUCTURE_TYPE_PIPELINE_CACHE_CREATE_INFO;
  info.initialDataSize = static_cast<size_t>(data_size);
  info.pInitialData = data;
  if (vkCreatePipelineCache(context->device, &info, nullptr, &pipeline_cache) != VK_SUCCESS) {
    // The driver may still reject data that passed the check, so a second attempt starts empty. If
    // that fails too, the handle stays null, which Vulkan accepts as having no cache.
    pipeline_cache = VK_NULL_HANDLE;
    info.initialDataSize = 0;
    info.pInitialData = nullptr;
    if (vkCreatePipelineCache(context->device, &info, nullptr, &pipeline_cache) != VK_SUCCESS) {
      pipeline_cache = VK_NULL_HANDLE;
    }
  }
  // Comes after the cache is settled. Keys are used even when the driver data was refused;
  // `prepared` counts those that gave a pipeline.
  for (uint32_t word : file.keys) {
    if (pipeline_for(PipelineKey::from_word(word))) ++prepared;
  }
}

void Renderer::save_pipeline_cache() {
  if (cache_path.empty() || !pipeline_cache || !context || !context->device) return;
  std::vector<uint8_t> data;
  size_t size = 0;
  // The first call asks for the size and the second fetches the data. Any result but success from
  // the second, including an incomplete one, drops the data, and the file is then saved with its
  // keys alone.
  if (vkGetPipelineCacheData(context->device, pipeline_cache, &size, nullptr) == VK_SUCCESS &&
      size != 0) {
    data.assign(size, 0);
    size_t got = size;
    if (vkGetPipelineCacheData(context->device, pipeline_cache, &got, data.data()) == VK_SUCCESS) {
      data.resize(std::min(got, size));
    } else {
      data.clear();
    }
  }
  std::vector<uint32_t> keys;
  keys.reserve(pipelines.size());
  for (const auto& [key, pipeline] : pipelines) keys.push_back(key.value);
  const std::vector<uint8_t> bytes = build_pipeline_cache_file(keys, data);
  SaveOptions options;
  options.temp_path = cache_path + ".tmp";
  std::string why;
  // A failed save leaves the previous file; the next run only loses the head start.
  save_file(cache_path, bytes.data(), bytes.size(), &why, options);
}

}  // namespace velt::render::vk
