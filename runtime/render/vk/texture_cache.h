// The texture cache: turns the texture words of a frame's polygons into Vulkan
// textures (an RGBA8 image with its mipmap levels, a view, a shared sampler and a
// descriptor set). Each distinct TCW, sampling-relevant TSP bits, "tiles" flag and,
// for palettised textures, palette contents gets one entry. Texels come from guest
// video memory through the texture decoder, or from a texture pack's picture; textures
// can be dumped to PNG files. Entries whose memory the guest rewrites are retired and
// freed five renders later, so invalidation never waits for the GPU. Game thread only.
#pragma once

#include <vulkan/vulkan.h>

#include <array>
#include <bitset>
#include <cstdint>
#include <functional>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "runtime/render/vk/context.h"
#include "runtime/render/vk/resources.h"
#include "runtime/render/texture.h"
#include "runtime/render/texture_pack.h"

namespace velt::mem {
class DcMemory;
}

namespace velt::render::vk {

// ---------------------------------------------------------------------------
// Pure parts of the cache, kept apart so that they can be checked against tables.

// tcw << 32 | TSP bits 0-5 | tiles << 6 | TSP bits 8-18 << 7.
uint64_t texture_raw_key(uint32_t tcw, uint32_t tsp, bool tiles);
// FNV-1a over the 16 colours of one palette bank, one step per 32-bit colour.
uint64_t palette_bank_hash(const uint32_t* colours);
// What a palettised texture's key is XORed with: the hashes of the banks it reaches
// (first / 16 up to (first + count) / 16, below 64), low 7 bits clear.
uint64_t palette_fold(const uint64_t* bank_hashes, uint32_t first, uint32_t count);

// TSP bits 13-18 | tiles << 6 | TSP bits 8-11 << 7.
uint32_t sampler_key(uint32_t tsp, bool tiles);
struct SamplerSettings {
  VkFilter filter = VK_FILTER_NEAREST;
  VkSamplerMipmapMode mipmap = VK_SAMPLER_MIPMAP_MODE_NEAREST;
  VkSamplerAddressMode address_u = VK_SAMPLER_ADDRESS_MODE_CLAMP_TO_EDGE;
  VkSamplerAddressMode address_v = VK_SAMPLER_ADDRESS_MODE_CLAMP_TO_EDGE;
  float lod_bias = 0;
};
SamplerSettings sampler_settings(uint32_t tsp, bool tiles);

// Where each level of an upload lies in staging memory: level i is
// max(width >> i, 1) x max(height >> i, 1) RGBA8 texels, aligned to 16 bytes.
struct LevelLayout {
  std::vector<uint32_t> widths;
  std::vector<uint32_t> heights;
  std::vector<uint64_t> offsets;
  uint64_t total = 0;
};
LevelLayout level_layout(uint32_t width, uint32_t height, uint32_t levels);

// Sides of the extra mipmap levels decoded for a mipmapped texture of this width:
// width / 2, width / 4, ... down to 8; none below 16.
std::vector<uint32_t> mip_chain_sides(uint32_t width);

// Keys `begin_frame` evicts from entries given as (last_used, key): the smallest pairs
// while more than 1024 remain and last_used < frame - 1; nothing below 1536 entries.
std::vector<uint64_t> eviction_choice(std::vector<std::pair<uint64_t, uint64_t>> used, uint64_t frame);

// Byte ranges [first, end) of video memory for each run of dirty 4096-byte pages.
std::vector<std::pair<uint32_t, uint32_t>> dirty_page_ranges(const std::bitset<2048>& pages);
// A written-back span of the 32-bit view, cut at 4 MB, as ranges of the linear view.
std::vector<std::pair<uint32_t, uint32_t>> written_back_ranges(uint32_t first32, uint32_t bytes);

// ---------------------------------------------------------------------------

class TextureCache {
 public:
  static constexpr uint32_t kPoolSets = 2048;
  static constexpr size_t kTrimAt = 1536;
  static constexpr size_t kTrimTo = 1024;
  static constexpr uint64_t kStagingSize = 8u << 20;
  static constexpr uint32_t kStagingSlots = 4;
  static constexpr uint64_t kRetireFrames = 4;    // freed when frame > retired + 4
  static constexpr uint64_t kRetryFrames = 119;   // placeholders rebuilt when frame - failed > 119
  static constexpr size_t kMaxRendered = 64;

  struct Entry {
    VkImage image = VK_NULL_HANDLE;
    VkDeviceMemory memory = VK_NULL_HANDLE;
    VkImageView view = VK_NULL_HANDLE;
    VkSampler sampler = VK_NULL_HANDLE;  // borrowed from samplers
    VkDescriptorSet set = VK_NULL_HANDLE;
    HostBuffer staging;  // own staging, only when the shared buffer had no room
    TextureInfo info = fresh_info();
    uint64_t last_used = 0;
    bool failed = false;  // placeholder for a texture that could not be made
    uint64_t failed_frame = 0;

    static TextureInfo fresh_info() {
      TextureInfo i;
      i.width = 8;
      i.height = 8;
      i.twiddled = true;
      return i;
    }
  };

  struct Meta {
    bool described = false;
    bool paletted = false;
    uint32_t palette_first = 0;
    uint32_t palette_count = 256;
  };

  struct Retired {
    uint64_t frame = 0;
    Entry entry;
  };

  TextureCache();
  ~TextureCache();
  TextureCache(const TextureCache&) = delete;
  TextureCache& operator=(const TextureCache&) = delete;

  // Makes the descriptor pool; false with error "vkCreateDescriptorPool failed".
  bool create(Context& context, VkDescriptorSetLayout layout);
  // Video memory (64-bit view) and, when given, the palette RAM words; drops every entry.
  void set_memory(const uint8_t* vram, uint64_t size, const uint32_t* palette_words, PaletteFormat format);
  // True when the palette changed (null or the same palette: false).
  bool set_palette(const uint32_t* palette_words, PaletteFormat format);
  // Start of one render: next staging slot, frees entries retired five renders ago,
  // trims the table.
  void begin_frame();
  // Retires every entry overlapping [first, end); `rendered` records the range as
  // written back by the renderer. Returns how many.
  uint32_t invalidate_range(uint32_t first, uint32_t end, bool rendered);
  bool rendered_into(const TextureInfo& info) const;
  // The set of a 1 x 1 opaque white texture, made on first use; null on failure.
  VkDescriptorSet fallback(VkCommandBuffer cmd);
  // The set for one texture, or null (drawn untextured). Upload commands go into cmd.
  VkDescriptorSet get(VkCommandBuffer cmd, uint32_t tcw, uint32_t tsp, bool tiles);
  // The shared sampler for these sampling bits; null when it cannot be made.
  VkSampler sampler_for(uint32_t tsp, bool tiles);
  bool upload(VkCommandBuffer cmd, Entry& entry, const std::vector<uint32_t>& pixels, uint32_t width,
              uint32_t height, const std::vector<std::vector<uint32_t>>* mips);
  void free_entry(Entry& entry);
  void free_retired(bool all);
  void rehash_banks();
  void invalidate();
  void destroy();

  // The live window's two walks. Dirty pages of the memory map (read and cleared)
  // become one invalidate_range per run of pages; a span the renderer wrote back into
  // the 32-bit view becomes rendered invalidations of the linear view. Both return the
  // number of entries retired.
  uint32_t invalidate_dirty_pages(mem::DcMemory& memory);
  uint32_t invalidate_written_back(uint32_t first32, uint32_t bytes);

  // Test seam: when set, called with the name of each Vulkan create call of the cache
  // ("sampler", "image", "memory", "view", "set", "staging", "pool"); true makes it fail.
  std::function<bool(const char*)> fail_call;

  uint32_t evicted = 0;
  uint32_t created = 0;
  uint32_t failed = 0;
  uint32_t hits = 0;
  uint64_t decode_ns = 0;
  uint64_t upload_ns = 0;
  uint32_t overwritten = 0;
  std::unordered_map<uint64_t, Meta> meta;
  std::array<uint64_t, 64> bank_hashes{};
  uint64_t frame = 1;
  std::array<HostBuffer, kStagingSlots> staging;
  std::vector<Retired> retired;
  uint32_t staging_slot = 0;
  uint64_t staging_used = 0;
  Context* context = nullptr;
  VkDescriptorSetLayout layout = VK_NULL_HANDLE;
  VkDescriptorPool pool = VK_NULL_HANDLE;
  std::unordered_map<uint64_t, Entry> entries;
  std::unordered_map<uint32_t, VkSampler> samplers;
  Entry fallback_entry;
  const uint8_t* vram = nullptr;
  uint64_t vram_size = 0;
  std::array<uint32_t, 1024> palette{};
  std::string error;
  TextureReplacer replacer;
  std::vector<std::pair<uint32_t, uint32_t>> rendered;

 private:
  bool has_device() const { return context != nullptr && context->device != VK_NULL_HANDLE; }
  bool fails(const char* what) const { return fail_call && fail_call(what); }
  // Moves what a failed attempt made to `retired` and leaves a placeholder under key.
  void make_placeholder(uint64_t key, Entry& entry);
  void record_rendered(uint32_t first, uint32_t end);

  // Sets allocated from the pool. Some drivers hand out more than the pool's maxSets;
  // counting keeps the limit the same everywhere.
  uint32_t pool_sets_ = 0;
};

}  // namespace velt::render::vk
