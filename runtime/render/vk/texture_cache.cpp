/*
 * Turns pairs of texture control words into descriptor sets ready for drawing. get() forms a key
 * from the words and the palette colours in use, returns a cached entry on a hit, and otherwise
 * describes, replaces or decodes, uploads and stores the texture. Uploads are recorded into the
 * caller's command buffer, so dropped entries wait in retired until later frames. begin_frame()
 * must run once per render before get(), because it advances the frame counter that retirement,
 * eviction, retries and staging slots depend on. Memory writes reach the cache through the
 * invalidate functions.
 */
#include "runtime/render/vk/texture_cache.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>

#include "runtime/core/dc_memory.h"
#include "runtime/render/png.h"

namespace velt::render::vk {

namespace {

// Indexed by bits 8 to 11 of tsp in sampler_settings: 1, 2 and 3 give biases of -4, -2 and -1, and
// the other values give none.
constexpr float kLodBias[16] = {0.0f, -4.0f, -2.0f, -1.0f, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};

// Process-wide message limits and the slow-decode threshold.
std::atomic<uint32_t> describe_fail_logs{0};
std::atomic<uint32_t> decode_fail_logs{0};
// Counts textures, not files: the first 64 that reach the mip dump write their whole chain.
std::atomic<uint32_t> dumped{0};

// The environment is read once, on the first call. Unset or empty text gives -1, which get() takes
// as off, while 0 reports practically every decode.
double slow_ms() {
  static const double value = [] {
    const char* text = std::getenv("VELT_TEX_SLOW");
    return (text && *text) ? std::atof(text) : -1.0;
  }();
  return value;
}

using Clock = std::chrono::steady_clock;
uint64_t ns_since(Clock::time_point start) {
  return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - start).count());
}

// Rounds up to a multiple of 16: 16 stays 16 and 17 becomes 32.
inline uint64_t align16(uint64_t v) { return (v + 15) & ~uint64_t{15}; }

// The sampler is left out on purpose, since it belongs to the samplers map and is shared between
// entries.
bool entry_holds_objects(const TextureCache::Entry& e) {
  return e.image || e.memory || e.view || e.set || e.staging.buffer || e.staging.memory;
}

}  // namespace

// ---------------------------------------------------------------------------
// Pure parts.

uint64_t texture_raw_key(uint32_t tcw, uint32_t tsp, bool tiles) {
  // Puts tcw in the top 32 bits, tsp bits 0 to 5 at the bottom, tiles at bit 6 and tsp bits 8 to
  // 18 at bits 7 to 17. For example, tcw 1, tsp 0x109 and tiles true give 0x1000000C9. The
  // sampling bits belong in the key because a cached descriptor set has its sampler built in; tsp
  // bits left out here do not separate entries.
  return uint64_t{tcw} << 32 | (tsp & 0x3Fu) | uint64_t{tiles} << 6 | uint64_t{(tsp >> 8) & 0x7FFu} << 7;
}

// Hashes one bank of 16 colours. Multiplying after each xor makes the order of the colours count,
// not just their values.
uint64_t palette_bank_hash(const uint32_t* colours) {
  uint64_t h = 0xCBF29CE484222325ull;
  for (int i = 0; i < 16; ++i) h = (h ^ colours[i]) * 0x100000001B3ull;
  return h;
}

// Combines the hashes of the banks in a range given in colours: first 32 with count 16 uses bank 2
// alone, and first 256 with count 256 uses banks 16 to 31. The loop stops at bank 64, the end of
// the palette.
uint64_t palette_fold(const uint64_t* bank_hashes, uint32_t first, uint32_t count) {
  uint64_t h = 0x9E3779B97F4A7C15ull;
  const uint64_t end = (uint64_t{first} + count) / 16;
  for (uint64_t b = first / 16; b < end && b < 64; ++b) h = (h ^ bank_hashes[b]) * 0x100000001B3ull;
  // Clearing the low seven bits leaves the tsp bits and the tiles flag at the bottom of the raw
  // key unchanged when get() xors this in.
  return h & ~uint64_t{0x7F};
}

// Packs exactly the inputs that sampler_settings reads, so equal keys mean equal samplers. If that
// function starts to read another bit, it must be added here too. Eleven bits allow at most 2048
// samplers.
uint32_t sampler_key(uint32_t tsp, bool tiles) {
  return ((tsp >> 13) & 0x3Fu) | uint32_t{tiles} << 6 | ((tsp >> 8) & 0xFu) << 7;
}

SamplerSettings sampler_settings(uint32_t tsp, bool tiles) {
  SamplerSettings s;
  // The two-bit field at bit 13 works out as follows: 0 is nearest throughout, 1 is linear within
  // a level but nearest between levels, and 2 and 3 are linear in both.
  s.filter = ((tsp >> 13) & 3) != 0 ? VK_FILTER_LINEAR : VK_FILTER_NEAREST;
  s.mipmap = (tsp >> 14) & 1 ? VK_SAMPLER_MIPMAP_MODE_LINEAR : VK_SAMPLER_MIPMAP_MODE_NEAREST;
  auto mode = [tiles](bool clamp, bool flip) {
    // Clamping wins over mirroring, and without tiles both axes clamp whatever tsp says.
    if (clamp || !tiles) return VK_SAMPLER_ADDRESS_MODE_CLAMP_TO_EDGE;
    return flip ? VK_SAMPLER_ADDRESS_MODE_MIRRORED_REPEAT : VK_SAMPLER_ADDRESS_MODE_REPEAT;
  };
  s.address_u = mode((tsp >> 16) & 1, (tsp >> 18) & 1);
  s.address_v = mode((tsp >> 15) & 1, (tsp >> 17) & 1);
  s.lod_bias = kLodBias[(tsp >> 8) & 0xF];
  return s;
}

// Plans where the levels lie in one staging block. For 16x8 with two levels, level 0 takes 512
// bytes at offset 0, level 1 takes 128 bytes at offset 512, and the total is 640.
LevelLayout level_layout(uint32_t width, uint32_t height, uint32_t levels) {
  LevelLayout l;
  for (uint32_t i = 0; i < levels; ++i) {
    // A 32-bit value may not be shifted by 32 or more, hence the test on i. The maximum keeps the
    // short side of a long texture at 1 instead of 0.
    const uint32_t w = std::max(i < 32 ? width >> i : 0u, 1u);
    const uint32_t h = std::max(i < 32 ? height >> i : 0u, 1u);
    l.widths.push_back(w);
    l.heights.push_back(h);
    l.offsets.push_back(l.total);
    l.total += align16(uint64_t{w} * h * 4);
  }
  return l;
}

// Lists the sides below the full size, halving down to 8: 64 gives 32, 16 and 8, 16 gives 8 alone,
// and 8 gives none.
std::vector<uint32_t> mip_chain_sides(uint32_t width) {
  std::vector<uint32_t> sides;
  if (width < 16) return sides;
  for (uint32_t s = width / 2; s >= 8; s /= 2) sides.push_back(s);
  return sides;
}

// Picks the least recently used keys from (last_used, key) pairs. Trimming starts at kTrimAt but
// goes on down to kTrimTo, so it does not have to run again for every new texture.
std::vector<uint64_t> eviction_choice(std::vector<std::pair<uint64_t, uint64_t>> used, uint64_t frame) {
  std::vector<uint64_t> keys;
  if (used.size() < TextureCache::kTrimAt) return keys;
  std::sort(used.begin(), used.end());
  size_t remaining = used.size();
  for (const auto& [last_used, key] : used) {
    // In frame 10 an entry last used in frame 8 may go, but those from 9 and 10 stay. The list is
    // sorted by age, so the first one too recent ends the search, even if that leaves more than
    // kTrimTo.
    if (remaining <= TextureCache::kTrimTo || !(last_used + 1 < frame)) break;
    keys.push_back(key);
    --remaining;
  }
  return keys;
}

// Joins neighbouring dirty pages into byte ranges with an exclusive end. Pages 3, 4 and 7 give
// 12288 to 20480 and 28672 to 32768.
std::vector<std::pair<uint32_t, uint32_t>> dirty_page_ranges(const std::bitset<2048>& pages) {
  std::vector<std::pair<uint32_t, uint32_t>> ranges;
  uint32_t n = 0;
  while (n < 2048) {
    if (!pages.test(n)) {
      ++n;
      continue;
    }
    const uint32_t first = n;
    while (n < 2048 && pages.test(n)) ++n;
    ranges.emplace_back(first * 4096u, n * 4096u);
  }
  return ranges;
}

// Translates a run of 32-bit-path addresses into the ranges that texture addresses are compared
// with. Input past 0x800000 is cut off.
std::vector<std::pair<uint32_t, uint32_t>> written_back_ranges(uint32_t first32, uint32_t bytes) {
  std::vector<std::pair<uint32_t, uint32_t>> ranges;
  uint64_t a = first32;
  const uint64_t end = std::min<uint64_t>(uint64_t{first32} + bytes, 0x800000);
  while (a < end) {
    // Only the start of a run is mapped, so a run may not cross 0x400000. Starting at 0x3FFF00
    // with 0x200 bytes, it splits into two runs of 0x100.
    const uint64_t cut = a < 0x400000 ? std::min<uint64_t>(end, 0x400000) : end;
    const uint64_t n = cut - a;
    const uint32_t m = mem::DcMemory::vram_map32(static_cast<uint32_t>(a));
    // The mapped range is twice as long as the run it comes from, and its end is capped to fit 32
    // bits.
    ranges.emplace_back(m, static_cast<uint32_t>(std::min<uint64_t>(m + 2 * n, 0xFFFFFFFFu)));
    a = cut;
  }
  return ranges;
}

// ---------------------------------------------------------------------------

TextureCache::TextureCache() = default;

TextureCache::~TextureCache() { destroy(); }

// Keeps a pointer to ctx, which must outlive its use here. Having no device is not an error: the
// cache is then simply inactive and get() returns a null set.
bool TextureCache::create(Context& ctx, VkDescriptorSetLayout set_layout) {
  context = &ctx;
  layout = set_layout;
  if (!has_device()) return true;
  VkDescriptorPoolSize size{VK_DESCRIPTOR_TYPE_COMBINED_IMAGE_SAMPLER, kPoolSets};
  VkDescriptorPoolCreateInfo info{};
  info.sType = VK_STRUCTURE_TYPE_DESCRIPTOR_POOL_CREATE_INFO;
  // free_entry hands sets back one by one, which Vulkan allows just for pools made with this flag.
  info.flags = VK_DESCRIPTOR_POOL_CREATE_FREE_DESCRIPTOR_SET_BIT;
  info.maxSets = kPoolSets;
  info.poolSizeCount = 1;
  info.pPoolSizes = &size;
  // When fails() returns true the Vulkan call is skipped and the ordinary failure path runs; the
  // other creation steps use it in the same way.
  if (fails("pool") || vkCreateDescriptorPool(ctx.device, &info, nullptr, &pool) != VK_SUCCESS) {
    pool = VK_NULL_HANDLE;
    error = "vkCreateDescriptorPool failed";
    return false;
  }
  return true;
}

// Must follow each change of the palette. get() builds keys from these hashes, so stale ones would
// return textures decoded with the old colours.
void TextureCache::rehash_banks() {
  for (uint32_t b = 0; b < 64; ++b) bank_hashes[b] = palette_bank_hash(palette.data() + 16 * b);
}

// Stores the memory pointer without copying, so it has to remain valid while get() may decode from
// it. A null palette_words keeps the present colours.
void TextureCache::set_memory(const uint8_t* memory, uint64_t size, const uint32_t* palette_words,
                              PaletteFormat format) {
  vram = memory;
  vram_size = size;
  if (palette_words) unpack_palette(palette_words, format, palette.data());
  rehash_banks();
  // The cached pictures were decoded from the previous memory, and their keys do not show which
  // memory that was.
  invalidate();
}

// Returns true just when the unpacked colours differ. No entry is dropped: a paletted texture gets
// a new key through the bank hashes, and going back to an earlier palette can find its old entry
// again.
bool TextureCache::set_palette(const uint32_t* palette_words, PaletteFormat format) {
  if (!palette_words) return false;
  std::array<uint32_t, 1024> next{};
  unpack_palette(palette_words, format, next.data());
  if (std::memcmp(next.data(), palette.data(), sizeof next) == 0) return false;
  palette = next;
  rehash_banks();
  return true;
}

// Destroys at once, so the device must no longer use the entry. The sampler stays because other
// entries may share it.
void TextureCache::free_entry(Entry& e) {
  if (has_device()) {
    VkDevice device = context->device;
    if (e.set) {
      vkFreeDescriptorSets(device, pool, 1, &e.set);
      // Kept in step with the sets actually allocated, since get() and fallback() compare it with
      // kPoolSets before allocating.
      --pool_sets_;
    }
    if (e.view) vkDestroyImageView(device, e.view, nullptr);
    if (e.image) vkDestroyImage(device, e.image, nullptr);
    if (e.memory) vkFreeMemory(device, e.memory, nullptr);
  }
  e.set = VK_NULL_HANDLE;
  e.view = VK_NULL_HANDLE;
  e.image = VK_NULL_HANDLE;
  e.memory = VK_NULL_HANDLE;
  e.staging.destroy();
}

void TextureCache::free_retired(bool all) {
  if (all) {
    for (Retired& r : retired) free_entry(r.entry);
    retired.clear();
    return;
  }
  size_t kept = 0;
  for (size_t i = 0; i < retired.size(); ++i) {
    // If kRetireFrames were 3, an entry retired in frame 10 would be freed from frame 14 on,
    // giving the command buffers that used it time to finish.
    if (retired[i].frame + kRetireFrames < frame) {
      free_entry(retired[i].entry);
    } else {
      // Survivors slide down over the freed slots in their old order; the test avoids moving an
      // element onto itself.
      if (kept != i) retired[kept] = std::move(retired[i]);
      ++kept;
    }
  }
  retired.erase(retired.begin() + static_cast<std::ptrdiff_t>(kept), retired.end());
}

// Frees without the retirement delay, hence the wait. That wait covers submitted work only, so
// commands from get() that are still unsubmitted must not be used afterwards. Samplers and the
// fallback texture survive.
void TextureCache::invalidate() {
  if (!has_device()) return;
  context->wait_idle();
  for (auto& [key, e] : entries) free_entry(e);
  entries.clear();
  free_retired(true);
}

void TextureCache::destroy() {
  if (has_device()) {
    VkDevice device = context->device;
    context->wait_idle();
    for (auto& [key, e] : entries) free_entry(e);
    entries.clear();
    free_retired(true);
    // The fallback's set is not freed singly: destroying the pool below releases it, which is also
    // why pool_sets_ can be reset to 0.
    if (fallback_entry.view) vkDestroyImageView(device, fallback_entry.view, nullptr);
    if (fallback_entry.image) vkDestroyImage(device, fallback_entry.image, nullptr);
    if (fallback_entry.memory) vkFreeMemory(device, fallback_entry.memory, nullptr);
    fallback_entry.staging.destroy();
    fallback_entry = Entry{};
    for (HostBuffer& b : staging) b.destroy();
    for (auto& [key, sampler] : samplers) vkDestroySampler(device, sampler, nullptr);
    samplers.clear();
    if (pool) vkDestroyDescriptorPool(device, pool, nullptr);
    pool = VK_NULL_HANDLE;
    pool_sets_ = 0;
  }
  context = nullptr;
}

void TextureCache::begin_frame() {
  ++frame;
  // Moving to the next buffer keeps this render from overwriting texels that an earlier one is
  // still copying. This holds while fewer renders than kStagingSlots are still pending.
  staging_slot = (staging_slot + 1) % kStagingSlots;
  staging_used = 0;
  free_retired(false);
  if (entries.size() >= kTrimAt && has_device()) {
    std::vector<std::pair<uint64_t, uint64_t>> used;
    used.reserve(entries.size());
    for (const auto& [key, e] : entries) used.emplace_back(e.last_used, key);
    // Evicted entries are freed immediately and not retired, so this relies on the device having
    // finished the renders before the previous one. The keys are a separate list, so erasing does
    // not disturb the iteration.
    for (uint64_t key : eviction_choice(std::move(used), frame)) {
      auto it = entries.find(key);
      free_entry(it->second);
      entries.erase(it);
      ++evicted;
    }
  }
}

// Keeps rendered as a short list of ranges that neither overlap nor touch. With 0 to 100 and 200
// to 300 stored, adding 100 to 200 absorbs the first, then the second, and leaves 0 to 300.
void TextureCache::record_rendered(uint32_t first, uint32_t end) {
  uint32_t a = first, b = end;
  for (;;) {
    bool merged = false;
    for (size_t i = 0; i < rendered.size(); ++i) {
      if (rendered[i].first <= b && a <= rendered[i].second) {  // overlaps or touches
        a = std::min(a, rendered[i].first);
        b = std::max(b, rendered[i].second);
        rendered.erase(rendered.begin() + static_cast<std::ptrdiff_t>(i));
        merged = true;
        break;
      }
    }
    // The widened range may now reach one that was already passed over, so the scan starts again.
    if (merged) continue;
    if (rendered.size() < kMaxRendered) break;
    // Full: widen the nearest range over the new one (textures inside are then never
    // replaced; none that was rendered into ever is).
    size_t nearest = 0;
    uint64_t best_gap = UINT64_MAX;
    for (size_t i = 0; i < rendered.size(); ++i) {
      // Nothing overlaps at this point, so the stored range lies wholly on one side and neither
      // subtraction can wrap.
      const uint64_t gap = rendered[i].second <= a ? a - rendered[i].second : rendered[i].first - b;
      if (gap < best_gap) {
        best_gap = gap;
        nearest = i;
      }
    }
    a = std::min(a, rendered[nearest].first);
    b = std::max(b, rendered[nearest].second);
    rendered.erase(rendered.begin() + static_cast<std::ptrdiff_t>(nearest));
  }
  rendered.emplace_back(a, b);
}

// Drops the entries whose texture bytes overlap first up to, but not including, end, and returns
// how many. Placeholders are dropped as well, so a failed texture is tried again as soon as its
// memory changes.
uint32_t TextureCache::invalidate_range(uint32_t first, uint32_t end, bool is_rendered) {
  if (!has_device() || first >= end) return 0;
  // The history is consulted only for replacement and dumping, so it is recorded just when one of
  // them is on, even if no entry is hit.
  if (is_rendered && (!replacer.pack.empty() || !replacer.dump_dir.empty())) record_rendered(first, end);
  std::vector<uint64_t> keys;
  for (const auto& [key, e] : entries) {
    const uint32_t size = e.info.size_bytes();
    // The sum is made in 64 bits so that a texture near the top of the address range cannot wrap
    // round.
    if (e.info.address < end && size != 0 && first < uint64_t{e.info.address} + size) keys.push_back(key);
  }
  for (uint64_t key : keys) {
    auto it = entries.find(key);
    // Retired, not freed, because commands already recorded in this frame may still sample it.
    retired.push_back({frame, std::move(it->second)});
    entries.erase(it);
  }
  overwritten += static_cast<uint32_t>(keys.size());
  return static_cast<uint32_t>(keys.size());
}

// Tests for overlap with the recorded ranges; a texture that merely touches one does not count.
bool TextureCache::rendered_into(const TextureInfo& info) const {
  const uint64_t start = info.address, end = start + info.size_bytes();
  for (const auto& [a, b] : rendered) {
    if (start < b && a < end) return true;
  }
  return false;
}

uint32_t TextureCache::invalidate_dirty_pages(mem::DcMemory& memory) {
  if (!memory.vram_dirty_any) return 0;
  const auto ranges = dirty_page_ranges(memory.vram_dirty);
  // The flags are consumed here, after being copied into ranges, so another reader of the same
  // memory would no longer see these writes.
  memory.vram_dirty.reset();
  memory.vram_dirty_any = false;
  uint32_t total = 0;
  for (const auto& [first, end] : ranges) total += invalidate_range(first, end, false);
  return total;
}

// Passes true so that these ranges are remembered as rendered, which keeps them out of texture
// replacement and dumping.
uint32_t TextureCache::invalidate_written_back(uint32_t first32, uint32_t bytes) {
  uint32_t total = 0;
  for (const auto& [first, end] : written_back_ranges(first32, bytes)) total += invalidate_range(first, end, true);
  return total;
}

// Samplers are created on first use and live until destroy(), so the entries can hold the handle
// without owning it.
VkSampler TextureCache::sampler_for(uint32_t tsp, bool tiles) {
  if (!has_device()) return VK_NULL_HANDLE;
  const uint32_t key = sampler_key(tsp, tiles);
  if (auto it = samplers.find(key); it != samplers.end()) return it->second;
  const SamplerSettings s = sampler_settings(tsp, tiles);
  VkSamplerCreateInfo info{};
  info.sType = VK_STRUCTURE_TYPE_SAMPLER_CREATE_INFO;
  info.magFilter = s.filter;
  info.minFilter = s.filter;
  info.mipmapMode = s.mipmap;
  info.addressModeU = s.address_u;
  info.addressModeV = s.address_v;
  info.addressModeW = VK_SAMPLER_ADDRESS_MODE_CLAMP_TO_EDGE;
  info.mipLodBias = s.lod_bias;
  info.anisotropyEnable = VK_FALSE;
  info.compareEnable = VK_FALSE;
  info.minLod = 0.0f;
  // Set far above any real level count, so the number of levels in the view is what limits
  // sampling.
  info.maxLod = 1000.0f;
  info.borderColor = VK_BORDER_COLOR_FLOAT_TRANSPARENT_BLACK;
  info.unnormalizedCoordinates = VK_FALSE;
  VkSampler sampler = VK_NULL_HANDLE;
  if (fails("sampler") || vkCreateSampler(context->device, &info, nullptr, &sampler) != VK_SUCCESS) {
    return VK_NULL_HANDLE;  // not stored: the next request tries again
  }
  samplers.emplace(key, sampler);
  return sampler;
}

// Fills the entry's image, memory and view from four-byte pixels. cmd must be recording outside a
// render pass because this records copies. On failure whatever was made stays in the entry, and
// the caller must retire it, not destroy it, since recorded commands may refer to it.
bool TextureCache::upload(VkCommandBuffer cmd, Entry& entry, const std::vector<uint32_t>& pixels, uint32_t width,
                          uint32_t height, const std::vector<std::vector<uint32_t>>* mips) {
  if (!has_device() || width == 0 || height == 0) return false;
  const uint32_t levels = 1 + static_cast<uint32_t>(mips ? mips->size() : 0);
  const LevelLayout l = level_layout(width, height, levels);
  auto level_data = [&](uint32_t i) -> const std::vector<uint32_t>& { return i == 0 ? pixels : (*mips)[i - 1]; };
  // Checks all levels before allocating, because the writes below take their lengths from the
  // layout and not from the vectors.
  for (uint32_t i = 0; i < levels; ++i) {
    if (level_data(i).size() < uint64_t{l.widths[i]} * l.heights[i]) return false;
  }

  // Staging: the shared buffer of this render when the upload fits, else the entry's own.
  HostBuffer* target = nullptr;
  uint64_t base = 0;
  // With staging_used at 100 and a total of 640, the upload starts at 112 and leaves staging_used
  // at 752.
  const uint64_t start = align16(staging_used);
  if (start + l.total <= kStagingSize) {
    HostBuffer& shared = staging[staging_slot];
    if (!fails("staging") && shared.ensure(*context, kStagingSize, VK_BUFFER_USAGE_TRANSFER_SRC_BIT) &&
        shared.mapped) {
      target = &shared;
      base = start;
      staging_used = start + l.total;
    }
  }
  if (!target) {
    if (fails("staging") || !entry.staging.ensure(*context, l.total, VK_BUFFER_USAGE_TRANSFER_SRC_BIT) ||
        !entry.staging.mapped) {
      return false;
    }
    // The copy reads this buffer when the commands execute, so it stays with the entry and is
    // freed along with it.
    target = &entry.staging;
    base = 0;
  }
  for (uint32_t i = 0; i < levels; ++i) {
    target->write(level_data(i).data(), uint64_t{l.widths[i]} * l.heights[i] * 4, base + l.offsets[i]);
  }

  VkDevice device = context->device;
  VkImageCreateInfo image_info{};
  image_info.sType = VK_STRUCTURE_TYPE_IMAGE_CREATE_INFO;
  image_info.imageType = VK_IMAGE_TYPE_2D;
  image_info.format = VK_FORMAT_R8G8B8A8_UNORM;
  image_info.extent = {width, height, 1};
  image_info.mipLevels = levels;
  image_info.arrayLayers = 1;
  image_info.samples = VK_SAMPLE_COUNT_1_BIT;
  image_info.tiling = VK_IMAGE_TILING_OPTIMAL;
  image_info.usage = VK_IMAGE_USAGE_TRANSFER_DST_BIT | VK_IMAGE_USAGE_SAMPLED_BIT;
  image_info.sharingMode = VK_SHARING_MODE_EXCLUSIVE;
  image_info.initialLayout = VK_IMAGE_LAYOUT_UNDEFINED;
  if (fails("image") || vkCreateImage(device, &image_info, nullptr, &entry.image) != VK_SUCCESS) {
    entry.image = VK_NULL_HANDLE;
    return false;
  }
  VkMemoryRequirements req;
  vkGetImageMemoryRequirements(device, entry.image, &req);
  if (fails("memory") ||
      allocate_memory(*context, req, VK_MEMORY_PROPERTY_DEVICE_LOCAL_BIT, &entry.memory) != Allocation::kDone) {
    entry.memory = VK_NULL_HANDLE;
    return false;
  }
  if (vkBindImageMemory(device, entry.image, entry.memory, 0) != VK_SUCCESS) return false;

  // A new image has no contents to keep and no earlier access to wait for, hence the undefined
  // layout and the zero source mask.
  const VkImageMemoryBarrier to_dst = image_barrier(entry.image, VK_IMAGE_LAYOUT_UNDEFINED,
                                                    VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, 0,
                                                    VK_ACCESS_TRANSFER_WRITE_BIT, levels);
  vkCmdPipelineBarrier(cmd, VK_PIPELINE_STAGE_TOP_OF_PIPE_BIT, VK_PIPELINE_STAGE_TRANSFER_BIT, 0, 0, nullptr, 0,
                       nullptr, 1, &to_dst);
  std::vector<VkBufferImageCopy> copies(levels);
  for (uint32_t i = 0; i < levels; ++i) {
    VkBufferImageCopy& c = copies[i];
    c = {};
    c.bufferOffset = base + l.offsets[i];
    c.imageSubresource = {VK_IMAGE_ASPECT_COLOR_BIT, i, 0, 1};
    c.imageExtent = {l.widths[i], l.heights[i], 1};
  }
  vkCmdCopyBufferToImage(cmd, target->buffer, entry.image, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, levels,
                         copies.data());
  // Makes the fragment shader wait for the copy and brings all levels into the layout that
  // write_image_set names.
  const VkImageMemoryBarrier to_read = image_barrier(entry.image, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL,
                                                     VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL,
                                                     VK_ACCESS_TRANSFER_WRITE_BIT, VK_ACCESS_SHADER_READ_BIT, levels);
  vkCmdPipelineBarrier(cmd, VK_PIPELINE_STAGE_TRANSFER_BIT, VK_PIPELINE_STAGE_FRAGMENT_SHADER_BIT, 0, 0, nullptr, 0,
                       nullptr, 1, &to_read);

  VkImageViewCreateInfo view_info{};

  view_info.sType = VK_STRUCTURE_TYPE_IMAGE_VIEW_CREATE_INFO;
  view_info.image = entry.image;
  view_info.viewType = VK_IMAGE_VIEW_TYPE_2D;
  view_info.format = VK_FORMAT_R8G8B8A8_UNORM;
  view_info.components = {VK_COMPONENT_SWIZZLE_IDENTITY, VK_COMPONENT_SWIZZLE_IDENTITY, VK_COMPONENT_SWIZZLE_IDENTITY,
                          VK_COMPONENT_SWIZZLE_IDENTITY};
  view_info.subresourceRange = {VK_IMAGE_ASPECT_COLOR_BIT, 0, levels, 0, 1};
  if (fails("view") || vkCreateImageView(device, &view_info, nullptr, &entry.view) != VK_SUCCESS) {
    entry.view = VK_NULL_HANDLE;
    return false;
  }
  return true;
}

// Stores an entry with no Vulkan objects under the key, so a broken texture is not decoded again
// at each draw. get() returns its null set until the retry time has passed.
void TextureCache::make_placeholder(uint64_t key, Entry& entry) {
  Entry placeholder;
  // Copied before entry is moved away. The address and size in it let invalidate_range find the
  // placeholder.
  placeholder.info = entry.info;
  placeholder.last_used = frame;
  placeholder.failed = true;
  placeholder.failed_frame = frame;
  // Upload commands already recorded may still use what the attempt made.
  if (entry_holds_objects(entry)) retired.push_back({frame, std::move(entry)});
  entries.insert_or_assign(key, std::move(placeholder));
}

// Provides a single white texel, made on first use and then returned directly. A failed attempt
// returns null and the next call starts over.
VkDescriptorSet TextureCache::fallback(VkCommandBuffer cmd) {
  if (fallback_entry.set) return fallback_entry.set;
  if (!has_device()) return VK_NULL_HANDLE;
  // These are remains of an earlier failed attempt, which recorded copy commands may still use.
  if (entry_holds_objects(fallback_entry)) retired.push_back({frame, std::move(fallback_entry)});
  fallback_entry = Entry{};
  fallback_entry.info = TextureInfo{};
  fallback_entry.info.width = 1;
  fallback_entry.info.height = 1;
  fallback_entry.info.twiddled = true;
  const std::vector<uint32_t> white(1, 0xFFFFFFFFu);
  if (!upload(cmd, fallback_entry, white, 1, 1, nullptr)) return VK_NULL_HANDLE;
  fallback_entry.sampler = sampler_for(0, false);
  if (!fallback_entry.sampler) return VK_NULL_HANDLE;
  VkDescriptorSetAllocateInfo alloc{};
  alloc.sType = VK_STRUCTURE_TYPE_DESCRIPTOR_SET_ALLOCATE_INFO;
  alloc.descriptorPool = pool;
  alloc.descriptorSetCount = 1;
  alloc.pSetLayouts = &layout;
  VkDescriptorSet set = VK_NULL_HANDLE;
  if (pool_sets_ >= kPoolSets || fails("set") ||
      vkAllocateDescriptorSets(context->device, &alloc, &set) != VK_SUCCESS) {
    return VK_NULL_HANDLE;
  }
  ++pool_sets_;
  write_image_set(context->device, set, fallback_entry.sampler, fallback_entry.view);
  fallback_entry.set = set;
  return set;
}

// Returns the set for one texture, or null when it cannot be provided. A miss records the upload
// into cmd, so the draws that use the set have to come later on the device.
VkDescriptorSet TextureCache::get(VkCommandBuffer cmd, uint32_t tcw, uint32_t tsp, bool tiles) {
  if (vram == nullptr || !has_device()) return VK_NULL_HANDLE;
  const uint64_t raw = texture_raw_key(tcw, tsp, tiles);
  auto meta_it = meta.find(raw);
  if (meta_it == meta.end()) {
    TextureInfo info = Entry::fresh_info();
    Meta m;
    // The description depends on the control words and not on memory contents, so it is kept per
    // raw key and tells on later calls whether the palette matters.
    m.described = describe_texture(tcw, tsp, 0, info);
    m.paletted = m.described && (info.format == PixelFormat::Pal4 || info.format == PixelFormat::Pal8);
    m.palette_first = info.palette;
    m.palette_count = info.format == PixelFormat::Pal4 ? 16 : 256;
    meta_it = meta.emplace(raw, m).first;
  }
  const Meta& m = meta_it->second;
  // Only the banks this texture uses enter the key, so changing other colours leaves its entry
  // valid.
  const uint64_t key = m.paletted ? raw ^ palette_fold(bank_hashes.data(), m.palette_first, m.palette_count) : raw;

  if (auto it = entries.find(key); it != entries.end()) {
    Entry& e = it->second;
    // A placeholder younger than this counts as a hit and gives a null set; an older one is erased
    // and the whole attempt is repeated.
    if (e.failed && frame - e.failed_frame > kRetryFrames) {
      entries.erase(it);  // a placeholder holds no Vulkan objects
    } else {
      ++hits;
      e.last_used = frame;
      return e.set;
    }
  }

  Entry entry;
  entry.last_used = frame;
  if (!describe_texture(tcw, tsp, 0, entry.info)) {
    ++failed;
    if (describe_fail_logs.fetch_add(1) < 32) {
      std::fprintf(stderr, "texture describe failed: tcw=0x%08x tsp=0x%08x\n", tcw, tsp);
    }
    make_placeholder(key, entry);
    return VK_NULL_HANDLE;
  }
  const TextureInfo& info = entry.info;

  // Replacement and dump.
  const png::Image* replacement = nullptr;
  bool hashed = false;
  uint64_t hash = 0;
  // Rendered areas are left out, since their contents come from drawing and not from a stored
  // picture that a pack could match.
  if ((!replacer.pack.empty() || !replacer.dump_dir.empty()) && !rendered_into(info)) {
    const auto start = Clock::now();
    hashed = texture_hash(info, vram, vram_size, palette.data(), hash);
    replacer.hash_ms += static_cast<double>(ns_since(start)) / 1e6;
    if (hashed) {
      ++replacer.hashed;
      if (!replacer.pack.empty()) replacement = replacer.find(info, hash);
      const uint32_t limit = context->max_image_dimension;
      if (replacement && limit != 0 && (replacement->width > limit || replacement->height > limit)) {
        std::fprintf(stderr, "texture pack: %ux%u is larger than this GPU allows (%u)\n", replacement->width,
                     replacement->height, limit);
        // Falls back to decoding the original, so an oversized picture costs the replacement and
        // not the texture.
        replacement = nullptr;
      }
    }
  }

  std::vector<uint32_t> pixels;
  // With a replacement in hand, decoding is needed just for the dump, which writes the original
  // pixels.
  if (!replacement || !replacer.dump_dir.empty()) {
    const auto start = Clock::now();
    const bool ok = decode_texture(info, vram, vram_size, palette.data(), pixels);
    const uint64_t ns = ns_since(start);
    decode_ns += ns;
    const double threshold = slow_ms();
    if (threshold >= 0 && static_cast<double>(ns) / 1e6 > threshold) {
      std::fprintf(stderr, "texture decode %.2f ms: %s\n", static_cast<double>(ns) / 1e6, info.describe().c_str());
    }
    if (!ok) {
      ++failed;
      if (decode_fail_logs.fetch_add(1) < 32) std::fprintf(stderr, "texture decode failed: %s\n", info.describe().c_str());
      make_placeholder(key, entry);
      return VK_NULL_HANDLE;
    }
    if (hashed) replacer.dump(info, hash, pixels);
  }

  bool uploaded;
  if (replacement) {
    const auto start = Clock::now();
    // Replacements are uploaded with their own size and a single level.
    uploaded = upload(cmd, entry, replacement->pixels, replacement->width, replacement->height, nullptr);
    upload_ns += ns_since(start);
    if (uploaded) ++replacer.replaced;
  } else {
    std::vector<std::vector<uint32_t>> mips;
    if (info.mipmapped && std::getenv("VELT_NO_MIPMAPS") == nullptr) {
      for (uint32_t side : mip_chain_sides(info.width)) {
        TextureInfo level = info;
        level.width = side;
        level.height = side;
        std::vector<uint32_t> level_pixels;
        // Levels must follow one another without gaps, so the first failure ends the chain and the
        // levels before it are still used. A width of 64 normally gives four levels: 64, 32, 16
        // and 8.
        if (!decode_texture(level, vram, vram_size, palette.data(), level_pixels)) break;
        mips.push_back(std::move(level_pixels));
      }
      const char* dump_dir = std::getenv("VELT_DUMP_MIPS");
      if (dump_dir && *dump_dir && dumped.fetch_add(1) < 64) {
        char name[64];
        std::snprintf(name, sizeof name, "%06x_l0_%u.png", info.address, info.width);
        png::write_file(std::filesystem::path(dump_dir) / name, pixels.data(), info.width, info.height);
        for (size_t i = 1; i <= mips.size(); ++i) {
          const uint32_t side = info.width >> i;
          std::snprintf(name, sizeof name, "%06x_l%zu_%u.png", info.address, i, side);
          png::write_file(std::filesystem::path(dump_dir) / name, mips[i - 1].data(), side, side);
        }
      }
    }
    const auto start = Clock::now();
    uploaded = upload(cmd, entry, pixels, info.width, info.height, mips.empty() ? nullptr : &mips);
    // Measures the CPU time spent copying and recording; the device carries out the copy later.
    upload_ns += ns_since(start);
  }
  if (!uploaded) {
    ++failed;
    make_placeholder(key, entry);
    return VK_NULL_HANDLE;
  }

  entry.sampler = sampler_for(tsp, tiles);
  if (!entry.sampler) {
    ++failed;
    make_placeholder(key, entry);
    return VK_NULL_HANDLE;
  }
  VkDescriptorSetAllocateInfo alloc{};
  alloc.sType = VK_STRUCTURE_TYPE_DESCRIPTOR_SET_ALLOCATE_INFO;
  alloc.descriptorPool = pool;
  alloc.descriptorSetCount = 1;
  alloc.pSetLayouts = &layout;
  // The count is checked first so that the pool is never asked for more sets than it was created
  // with.
  if (pool_sets_ >= kPoolSets || fails("set") ||
      vkAllocateDescriptorSets(context->device, &alloc, &entry.set) != VK_SUCCESS) {
    entry.set = VK_NULL_HANDLE;
    ++failed;
    error = "the descriptor pool is exhausted";
    make_placeholder(key, entry);
    return VK_NULL_HANDLE;
  }
  write_image_set(context->device, entry.set, entry.sampler, entry.view);
  // Counted after success alone, matching free_entry, which subtracts one just for a non-null set.
  ++pool_sets_;
  ++created;
  // Taken out before the entry is moved into the map.
  const VkDescriptorSet set = entry.set;
  entries.insert_or_assign(key, std::move(entry));
  return set;
}

}  // namespace velt::render::vk
