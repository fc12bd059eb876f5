// The texture cache: its pure parts against tables and Python, and the cache itself on
// validated lavapipe with a real memory map, textures read back through a compute shader.
#include "runtime/render/vk/texture_cache.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <random>
#include <sstream>

#include <unistd.h>

#include "runtime/core/dc_memory.h"
#include "support/temp_dir.h"
#include "support/vk_fixture.h"

namespace velt::render::vk {
namespace {

// These are the SPIR-V words of the compute shader that Fetcher runs. They stay a true array, not
// a pointer, because Fetcher::create takes sizeof of it for codeSize, which Vulkan counts in
// bytes.
const uint32_t kFetchSpirv[] = {
#include "texture_fetch.comp.inc"
};

// ---------------------------------------------------------------------------
// Pure parts.

TEST(TextureCacheKeys, RawKeysAndSamplers) {
  // The raw key holds the TCW in its upper 32 bits, TSP bits 0-5 in key bits 0-5, the tiling flag
  // in bit 6 and TSP bits 8-18 in bits 7-17. Two polygons share an entry only if all of these
  // agree.
  EXPECT_EQ(texture_raw_key(0x12345678, 0, false), 0x1234567800000000ull);
  EXPECT_EQ(texture_raw_key(0, 0x3F, false), 0x3Full);
  EXPECT_EQ(texture_raw_key(0, 0, true), 0x40ull);
  EXPECT_EQ(texture_raw_key(0, 0x7FF00, false), 0x7FFull << 7);
  EXPECT_EQ(texture_raw_key(0, 0xFFF800C0u, false), 0u);  // bits 6-7 and 19-31 do not count
  // The sampler key keeps less of the TSP than the raw key: bits 13-18 go to key bits 0-5, the
  // tiling flag to bit 6 and bits 8-11 to bits 7-10. Bit 12 is dropped, so two textures that
  // differ only there have separate entries but share one sampler.
  EXPECT_EQ(sampler_key(0x7E000, false), 0x3Fu);
  EXPECT_EQ(sampler_key(0, true), 0x40u);
  EXPECT_EQ(sampler_key(0xF00, false), 0xFu << 7);
  EXPECT_EQ(sampler_key(0x1000, false), 0u);

  constexpr auto C = VK_SAMPLER_ADDRESS_MODE_CLAMP_TO_EDGE, R = VK_SAMPLER_ADDRESS_MODE_REPEAT,
                 M = VK_SAMPLER_ADDRESS_MODE_MIRRORED_REPEAT;
  // A TSP word and tiling flag with the sampler settings they must give. The rows show bits 13-14
  // choosing the filter, bits 15 and 16 clamping v and u, bits 17 and 18 mirroring v and u, and
  // bits 8-11 choosing the LOD bias.
  struct Case {
    uint32_t tsp;
    bool tiles;
    VkFilter filter;
    VkSamplerMipmapMode mip;
    VkSamplerAddressMode u, v;
    float bias;
  };
  // Clamping wins unless the polygon tiles: the row with both mirror bits set but tiles false
  // still expects clamp on both axes. The rows with one clamp and one mirror bit are crossed so
  // that swapped u and v would fail.
  const Case cases[] = {
      {0, false, VK_FILTER_NEAREST, VK_SAMPLER_MIPMAP_MODE_NEAREST, C, C, 0},
      {0, true, VK_FILTER_NEAREST, VK_SAMPLER_MIPMAP_MODE_NEAREST, R, R, 0},
      {1u << 13, true, VK_FILTER_LINEAR, VK_SAMPLER_MIPMAP_MODE_NEAREST, R, R, 0},
      {2u << 13, true, VK_FILTER_LINEAR, VK_SAMPLER_MIPMAP_MODE_LINEAR, R, R, 0},
      {1u << 16 | 1u << 17, true, VK_FILTER_NEAREST, VK_SAMPLER_MIPMAP_MODE_NEAREST, C, M, 0},
      {1u << 15 | 1u << 18, true, VK_FILTER_NEAREST, VK_SAMPLER_MIPMAP_MODE_NEAREST, M, C, 0},
      {3u << 17, false, VK_FILTER_NEAREST, VK_SAMPLER_MIPMAP_MODE_NEAREST, C, C, 0},  // within one repeat
      {1u << 8, false, VK_FILTER_NEAREST, VK_SAMPLER_MIPMAP_MODE_NEAREST, C, C, -4},
      {2u << 8, false, VK_FILTER_NEAREST, VK_SAMPLER_MIPMAP_MODE_NEAREST, C, C, -2},
      {3u << 8, false, VK_FILTER_NEAREST, VK_SAMPLER_MIPMAP_MODE_NEAREST, C, C, -1},
      {9u << 8, false, VK_FILTER_NEAREST, VK_SAMPLER_MIPMAP_MODE_NEAREST, C, C, 0},
  };
  for (const Case& c : cases) {
    const SamplerSettings s = sampler_settings(c.tsp, c.tiles);
    // The trace prints the TSP word in hex, since the loop would otherwise not say which row
    // failed.
    SCOPED_TRACE(testing::Message() << std::hex << c.tsp << " tiles " << c.tiles);
    EXPECT_EQ(s.filter, c.filter);
    EXPECT_EQ(s.mipmap, c.mip);
    EXPECT_EQ(s.address_u, c.u);
    EXPECT_EQ(s.address_v, c.v);
    EXPECT_EQ(s.lod_bias, c.bias);
  }
}

// Covers the sides of the smaller mip levels, their placement in an upload buffer, and the choice
// of entries to evict, all as plain functions without a device.
TEST(TextureCacheKeys, LevelsAndEviction) {
  // The list leaves out the top level and stops at 8, so 16 gives only 8, and a side of 8 gives
  // nothing.
  EXPECT_EQ(mip_chain_sides(16), (std::vector<uint32_t>{8}));
  EXPECT_TRUE(mip_chain_sides(8).empty());
  EXPECT_EQ(mip_chain_sides(1024).size(), 7u);  // 8 levels with the top one
  const LevelLayout big = level_layout(1024, 1024, 8);
  // Four bytes for each texel of the eight square levels from 1024 down to 8: 4 x 1398080 =
  // 5592320. These sizes are already multiples of 16, so no padding is added.
  EXPECT_EQ(big.total, 5592320u);
  EXPECT_EQ(big.offsets[1], 4u << 20);
  EXPECT_EQ(big.widths[7], 8u);
  const LevelLayout odd = level_layout(3, 1, 3);  // 12 bytes, aligned to 16; 1 x 1 levels
  EXPECT_EQ(odd.offsets, (std::vector<uint64_t>{0, 16, 32}));
  // Sides halve, rounding down, but never fall below 1: 3 becomes 1 and stays 1. Each 4-byte level
  // still takes a 16-byte slot, which makes the total 48.
  EXPECT_EQ(odd.widths, (std::vector<uint32_t>{3, 1, 1}));
  EXPECT_EQ(odd.total, 48u);

  // Each pair is (frame of last use, key). Here every entry was used one frame ago, so nothing may
  // be chosen even with 1536 entries present.
  const uint64_t frame = 100;
  std::vector<std::pair<uint64_t, uint64_t>> used;
  for (uint64_t k = 0; k < 1536; ++k) used.emplace_back(frame - 1, k);
  EXPECT_TRUE(eviction_choice(used, frame).empty());
  used.clear();
  std::mt19937 rng(4);
  // The first 700 entries were last used in frames 0-89, the other 900 in frame 99 or 100. Keys
  // fall as k rises, so a tie on the frame that was broken by insertion order instead of by key
  // would be noticed.
  for (uint64_t k = 0; k < 1600; ++k) used.emplace_back(k < 700 ? rng() % 90 : frame - (k % 2), 5000 - k);
  const std::vector<uint64_t> keys = eviction_choice(used, frame);
  // Eviction brings the count down to 1024, and 1600 - 1024 = 576. The 700 old entries are enough
  // to supply them, so no recent entry is touched.
  ASSERT_EQ(keys.size(), 576u);
  std::vector<std::pair<uint64_t, uint64_t>> old(used.begin(), used.begin() + 700);
  std::sort(old.begin(), old.end());
  for (size_t i = 0; i < 576; ++i) EXPECT_EQ(keys[i], old[i].second);
  // The 700 old entries are still at the front of the list, but 1535 entries are too few to start
  // an eviction.
  used.resize(1535);
  EXPECT_TRUE(eviction_choice(used, frame).empty());
}

// Checks how dirty 4 KB pages become byte ranges, and how a range in the 32-bit view of video
// memory maps to the 64-bit view that texture addresses use. Ranges include their start and
// exclude their end.
TEST(TextureCacheKeys, PageRunsAndWriteBack) {
  std::bitset<2048> pages;
  EXPECT_TRUE(dirty_page_ranges(pages).empty());
  pages.set(0);
  pages.set(1);
  pages.set(5);
  pages.set(2046);
  pages.set(2047);
  using R = std::vector<std::pair<uint32_t, uint32_t>>;
  // Neighbouring pages join into one range: pages 0 and 1 give 0 to 0x2000. The last run ends at
  // 2048 x 4096 = 0x800000, so a run that reaches the final page must be closed too.
  EXPECT_EQ(dirty_page_ranges(pages), (R{{0, 0x2000}, {0x5000, 0x6000}, {0x7FE000, 0x800000}}));
  // 32-bit view: bytes below 4 MB are the even words, above them the odd ones.
  EXPECT_EQ(written_back_ranges(0x100, 0x40), (R{{0x200, 0x280}}));
  // The range crosses 4 MB, so it splits in two. The 16 bytes below map to even words from 2 x
  // 0x3FFFF0 = 0x7FFFE0, and the 16 above to odd words from 4. Each part spans twice its length,
  // because the words of the two halves alternate.
  EXPECT_EQ(written_back_ranges(0x3FFFF0, 0x20), (R{{0x7FFFE0, 0x800000}, {0x4, 0x24}}));
  // Only 16 bytes remain before 8 MB, which span 32 in the 64-bit view. Starting on an odd word,
  // at 0x7FFFE4, the range ends 4 bytes past the end of video memory, so users of the result must
  // accept an end above 0x800000.
  EXPECT_EQ(written_back_ranges(0x7FFFF0, 0x100), (R{{0x7FFFE4, 0x800004}}));  // cut at 8 MB
  EXPECT_TRUE(written_back_ranges(0x100, 0).empty());
}

// Palette RAM is hashed in 64 banks of 16 colours, and a texture's palette hash folds only the
// banks it uses. A Python script computes the same values separately, so that an error in the C++
// arithmetic is not repeated in the expected numbers.
TEST(TextureCacheKeys, BankHashesAndFoldsAgreeWithPython) {
  test::TempDir dir("banks");
  std::vector<uint32_t> colours(1024);
  // The fixed seed gives the same colours in each run, so a mismatch can be reproduced.
  std::mt19937 rng(11);
  for (auto& c : colours) c = rng();
  {
    // The inner block closes the stream, and so flushes the file, before Python opens it. The
    // script unpacks little-endian words, which matches the raw bytes only on a little-endian
    // host.
    std::ofstream f(dir / "palette.bin", std::ios::binary);
    f.write(reinterpret_cast<const char*>(colours.data()), 4096);
  }
  // Python: FNV-1a per bank, then folds for (first, count) pairs.
  const char* script = R"PY(
import struct, sys
M = (1 << 64) - 1
c = struct.unpack("<1024I", open(sys.argv[1], "rb").read())
banks = []
for b in range(64):
    h = 0xCBF29CE484222325
    for x in c[16 * b:16 * b + 16]:
        h = ((h ^ x) * 0x100000001B3) & M
    banks.append(h)
print(*banks)
for first, count in ((0, 16), (1008, 16), (768, 256), (16, 256), (1020, 256), (8, 4)):
    h = 0x9E3779B97F4A7C15
    b = first // 16
    while b < (first + count) // 16 and b < 64:
        h = ((h ^ banks[b]) * 0x100000001B3) & M
        b += 1
    print(h & ~0x7F & M)
)PY";
  {
    std::ofstream f(dir / "banks.py");
    f << script;
  }
  std::string out;
  // The paths are quoted for the shell that popen starts. Only standard output is captured, so a
  // Python traceback goes to the test's own stderr.
  std::FILE* p = ::popen(("/usr/bin/python3 '" + dir.file("banks.py") + "' '" + dir.file("palette.bin") + "'").c_str(), "r");
  ASSERT_NE(p, nullptr);
  char buffer[4096];
  size_t n;
  while ((n = std::fread(buffer, 1, sizeof buffer, p)) > 0) out.append(buffer, n);
  // The pipe has been read to its end before this call, so the child cannot block on a full pipe.
  // A non-zero status means that the script failed and its output cannot be used.
  ASSERT_EQ(::pclose(p), 0);
  // Extraction splits on any whitespace, so the 64 bank hashes on one line and the folds on lines
  // of their own are read alike.
  std::istringstream lines(out);
  uint64_t banks[64];
  for (uint32_t b = 0; b < 64; ++b) {
    uint64_t expected = 0;
    ASSERT_TRUE(lines >> expected);
    banks[b] = palette_bank_hash(colours.data() + 16 * b);
    EXPECT_EQ(banks[b], expected) << "bank " << b;
  }
  // These pairs must match the script's list in value and order, as results are paired by
  // position. (1020, 256) starts in bank 63 and would run to bank 79, but stops at the last bank.
  // (8, 4) begins and ends inside bank 0 and covers none.
  const std::pair<uint32_t, uint32_t> folds[] = {{0, 16}, {1008, 16}, {768, 256}, {16, 256}, {1020, 256}, {8, 4}};
  for (const auto& [first, count] : folds) {
    uint64_t expected = 0;
    ASSERT_TRUE(lines >> expected);
    EXPECT_EQ(palette_fold(banks, first, count), expected) << first << "+" << count;
  }
  // With no bank folded, the starting value comes back with its low seven bits cleared: ...7C15
  // becomes ...7C00. Those are the bits where texture_raw_key puts the size bits and the tiling
  // flag.
  EXPECT_EQ(palette_fold(banks, 8, 4), 0x9E3779B97F4A7C00ull);  // no bank covered
}

// ---------------------------------------------------------------------------
// On lavapipe.

// Reads texture levels back through a compute shader that fetches every texel.
class Fetcher {
 public:
  ~Fetcher() { destroy(); }
  // Builds a compute pipeline with the texture at set 0 and a storage buffer at set 1. It returns
  // false at the first Vulkan call that fails; what was made by then stays in the members for
  // destroy() to release.
  bool create(Context& ctx, VkDescriptorSetLayout texture_layout) {
    // Set before anything is created, because destroy() does nothing without a context and a
    // half-finished create would otherwise leak.
    ctx_ = &ctx;
    VkDevice d = ctx.device;
    VkDescriptorSetLayoutBinding binding{0, VK_DESCRIPTOR_TYPE_STORAGE_BUFFER, 1, VK_SHADER_STAGE_COMPUTE_BIT, nullptr};
    VkDescriptorSetLayoutCreateInfo li{};
    li.sType = VK_STRUCTURE_TYPE_DESCRIPTOR_SET_LAYOUT_CREATE_INFO;
    li.bindingCount = 1;
    li.pBindings = &binding;
    if (vkCreateDescriptorSetLayout(d, &li, nullptr, &buffer_layout_) != VK_SUCCESS) return false;
    // The array order fixes the set numbers. read() must bind its sets in the same order.
    VkDescriptorSetLayout layouts[2] = {texture_layout, buffer_layout_};
    // Twelve bytes hold the three ints that read() pushes: level, width and height.
    VkPushConstantRange push{VK_SHADER_STAGE_COMPUTE_BIT, 0, 12};
    VkPipelineLayoutCreateInfo pli{};
    pli.sType = VK_STRUCTURE_TYPE_PIPELINE_LAYOUT_CREATE_INFO;
    pli.setLayoutCount = 2;
    pli.pSetLayouts = layouts;
    pli.pushConstantRangeCount = 1;
    pli.pPushConstantRanges = &push;
    if (vkCreatePipelineLayout(d, &pli, nullptr, &pipeline_layout_) != VK_SUCCESS) return false;
    VkShaderModuleCreateInfo smi{};
    smi.sType = VK_STRUCTURE_TYPE_SHADER_MODULE_CREATE_INFO;
    smi.codeSize = sizeof kFetchSpirv;
    smi.pCode = kFetchSpirv;
    VkShaderModule module = VK_NULL_HANDLE;
    if (vkCreateShaderModule(d, &smi, nullptr, &module) != VK_SUCCESS) return false;
    VkComputePipelineCreateInfo ci{};
    ci.sType = VK_STRUCTURE_TYPE_COMPUTE_PIPELINE_CREATE_INFO;
    ci.stage.sType = VK_STRUCTURE_TYPE_PIPELINE_SHADER_STAGE_CREATE_INFO;
    ci.stage.stage = VK_SHADER_STAGE_COMPUTE_BIT;
    ci.stage.module = module;
    ci.stage.pName = "main";
    ci.layout = pipeline_layout_;
    const VkResult r = vkCreateComputePipelines(d, VK_NULL_HANDLE, 1, &ci, nullptr, &pipeline_);
    // A pipeline does not need its shader module once created, so the module goes before the
    // result is checked and is released on both paths.
    vkDestroyShaderModule(d, module, nullptr);
    if (r != VK_SUCCESS) return false;
    VkDescriptorPoolSize size{VK_DESCRIPTOR_TYPE_STORAGE_BUFFER, 1};
    VkDescriptorPoolCreateInfo pi{};
    pi.sType = VK_STRUCTURE_TYPE_DESCRIPTOR_POOL_CREATE_INFO;
    pi.maxSets = 1;
    pi.poolSizeCount = 1;
    pi.pPoolSizes = &size;
    if (vkCreateDescriptorPool(d, &pi, nullptr, &pool_) != VK_SUCCESS) return false;
    VkDescriptorSetAllocateInfo ai{};
    ai.sType = VK_STRUCTURE_TYPE_DESCRIPTOR_SET_ALLOCATE_INFO;
    ai.descriptorPool = pool_;
    ai.descriptorSetCount = 1;
    ai.pSetLayouts = &buffer_layout_;
    if (vkAllocateDescriptorSets(d, &ai, &set_) != VK_SUCCESS) return false;
    // Room for 1024 x 1024 texels of four bytes, the largest level these tests read. read() does
    // not check its size against this. The descriptor written below names this buffer, so it must
    // not be replaced afterwards without writing the descriptor again.
    if (!out_.ensure(ctx, 4u << 20, VK_BUFFER_USAGE_STORAGE_BUFFER_BIT)) return false;
    VkDescriptorBufferInfo bi{out_.buffer, 0, VK_WHOLE_SIZE};
    VkWriteDescriptorSet w{};
    w.sType = VK_STRUCTURE_TYPE_WRITE_DESCRIPTOR_SET;
    w.dstSet = set_;
    w.descriptorCount = 1;
    w.descriptorType = VK_DESCRIPTOR_TYPE_STORAGE_BUFFER;
    w.pBufferInfo = &bi;
    vkUpdateDescriptorSets(d, 1, &w, 0, nullptr);
    return true;
  }
  // Level `level` (width x height texels) of the texture behind `texture`.
  std::vector<uint32_t> read(VkDescriptorSet texture, int level, uint32_t width, uint32_t height) {
    std::vector<uint32_t> texels;
    const int params[3] = {level, int(width), int(height)};
    // The copy below reads the mapped buffer directly, so it depends on run_commands returning
    // only after the GPU has finished.
    const bool ok = test::run_commands(*ctx_, [&](VkCommandBuffer cmd) {
      vkCmdBindPipeline(cmd, VK_PIPELINE_BIND_POINT_COMPUTE, pipeline_);
      VkDescriptorSet sets[2] = {texture, set_};
      vkCmdBindDescriptorSets(cmd, VK_PIPELINE_BIND_POINT_COMPUTE, pipeline_layout_, 0, 2, sets, 0, nullptr);
      vkCmdPushConstants(cmd, pipeline_layout_, VK_SHADER_STAGE_COMPUTE_BIT, 0, 12, params);
      // One work group for each 8 x 8 block, rounded up: a 1 x 1 level gives (1 + 7) / 8 = 1 group
      // instead of none, and a side of 1024 gives 128.
      vkCmdDispatch(cmd, (width + 7) / 8, (height + 7) / 8, 1);
      // Makes the shader's writes available to host reads. Without this barrier the mapped memory
      // could still show old contents, even after the commands have completed.
      VkMemoryBarrier host{};
      host.sType = VK_STRUCTURE_TYPE_MEMORY_BARRIER;
      host.srcAccessMask = VK_ACCESS_SHADER_WRITE_BIT;
      host.dstAccessMask = VK_ACCESS_HOST_READ_BIT;
      vkCmdPipelineBarrier(cmd, VK_PIPELINE_STAGE_COMPUTE_SHADER_BIT, VK_PIPELINE_STAGE_HOST_BIT, 0, 1, &host, 0,
                           nullptr, 0, nullptr);
    });
    // An empty result differs from any expected picture, so a failed submission also fails the
    // caller's comparison.
    if (!ok) return texels;
    const uint32_t* words = static_cast<const uint32_t*>(out_.mapped);
    // Texels are packed row by row with no padding, so texel (x, y) is at y * width + x whatever
    // the level's size.
    texels.assign(words, words + size_t{width} * height);
    return texels;
  }
  // May be called twice, or after a create that failed part way: null handles are skipped, and
  // clearing ctx_ at the end turns later calls into no-ops. The device must still exist, since it
  // is used to wait and to destroy.
  void destroy() {
    if (!ctx_ || !ctx_->device) return;
    VkDevice d = ctx_->device;
    vkDeviceWaitIdle(d);
    out_.destroy();
    // Destroying the pool also frees set_, which therefore has no call of its own.
    if (pool_) vkDestroyDescriptorPool(d, pool_, nullptr);
    if (pipeline_) vkDestroyPipeline(d, pipeline_, nullptr);
    if (pipeline_layout_) vkDestroyPipelineLayout(d, pipeline_layout_, nullptr);
    if (buffer_layout_) vkDestroyDescriptorSetLayout(d, buffer_layout_, nullptr);
    ctx_ = nullptr;
  }

 private:
  Context* ctx_ = nullptr;
  VkDescriptorSetLayout buffer_layout_ = VK_NULL_HANDLE;
  VkPipelineLayout pipeline_layout_ = VK_NULL_HANDLE;
  VkPipeline pipeline_ = VK_NULL_HANDLE;
  VkDescriptorPool pool_ = VK_NULL_HANDLE;
  VkDescriptorSet set_ = VK_NULL_HANDLE;
  HostBuffer out_;
};

// Texel formulas written out by hand, independent of the decoder.
uint32_t rgba(uint32_t r, uint32_t g, uint32_t b, uint32_t a) { return r | g << 8 | b << 16 | a << 24; }
// Gives the position of a texel in twiddled order, with the bits of y in the even places and those
// of x in the odd ones. For (3, 1), y adds 1 and x adds 2 + 8, so the index is 11.
uint32_t morton8(uint32_t x, uint32_t y) {  // 8 x 8: y0 x0 y1 x1 y2 x2
  return (y & 1) | (x & 1) << 1 | (y & 2) << 1 | (x & 2) << 2 | (y & 4) << 2 | (x & 4) << 3;
}
// The pixel format sits in TCW bits 27-29. The two palette formats also carry their palette bank
// in the bits just below.
constexpr uint32_t kFmt565 = 1u << 27, kFmt4444 = 2u << 27, kFmtPal4 = 5u << 27, kFmtPal8 = 6u << 27;
// A texture without the linear bit is read as twiddled, so the 4444 and palette tests store their
// texels through morton8.
constexpr uint32_t kLinear = 1u << 26, kMipmapped = 1u << 31;

// Joins a cache, a real memory map and a Fetcher on one device. A typical test writes texels to
// video memory, calls get() to decode and upload them, then compares what fetch.read() returns
// with values worked out by hand.
class TextureCacheTest : public test::VkFixture {
 protected:
  void SetUp() override {
    VkFixture::SetUp();
    // A failed ASSERT in the base SetUp returns only from that function, so without this check the
    // code below would go on without a usable device.
    if (HasFatalFailure()) return;
    // The compute stage is included for Fetcher's sake. The cache allocates its sets with this
    // layout and Fetcher builds its pipeline from it, so the same sets can be bound there.
    VkDescriptorSetLayoutBinding binding{0, VK_DESCRIPTOR_TYPE_COMBINED_IMAGE_SAMPLER, 1,
                                         VK_SHADER_STAGE_FRAGMENT_BIT | VK_SHADER_STAGE_COMPUTE_BIT, nullptr};
    VkDescriptorSetLayoutCreateInfo li{};
    li.sType = VK_STRUCTURE_TYPE_DESCRIPTOR_SET_LAYOUT_CREATE_INFO;
    li.bindingCount = 1;
    li.pBindings = &binding;
    ASSERT_EQ(vkCreateDescriptorSetLayout(ctx.device, &li, nullptr, &layout.handle), VK_SUCCESS);
    // Stored only after the layout exists, for use by ~Layout.
    layout.device = ctx.device;
    ASSERT_TRUE(fetch.create(ctx, layout.handle));
    ASSERT_TRUE(cache.create(ctx, layout.handle)) << cache.error;
    // The multiplier is odd, so the 1024 entries differ from one another in their low 24 bits. A
    // texture that reads the wrong palette index therefore shows a wrong colour.
    for (uint32_t i = 0; i < 1024; ++i) palette_ram[i] = 0xFF000000u | (i * 0x00030507u & 0xFFFFFF);
    cache.set_memory(memory.vram.get(), mem::DcMemory::kVramSize, palette_ram, PaletteFormat::ARGB8888);
  }

  // Records cache.get() into a command buffer of its own and submits it, so the upload has run
  // when the set is returned. A null set means the cache has only a placeholder for this texture;
  // that is not treated as an error here, because several tests expect it.
  VkDescriptorSet get(uint32_t tcw, uint32_t tsp, bool tiles = false) {
    VkDescriptorSet set = VK_NULL_HANDLE;
    std::string why;
    EXPECT_TRUE(test::run_commands(ctx, [&](VkCommandBuffer cmd) { set = cache.get(cmd, tcw, tsp, tiles); }, &why))
        << why;
    return set;
  }
  VkDescriptorSet fallback() {
    VkDescriptorSet set = VK_NULL_HANDLE;
    EXPECT_TRUE(test::run_commands(ctx, [&](VkCommandBuffer cmd) { set = cache.fallback(cmd); }));
    return set;
  }
  // Writes straight to the video memory array instead of through a store method of the memory map.
  // A test that wants dirty tracking must use memory.write16 or its relatives.
  void put16(uint32_t offset, uint16_t v) { std::memcpy(memory.vram.get() + offset, &v, 2); }
  // Moves red to the low byte, the order that Fetcher returns: entry 0xFF123456 becomes
  // 0xFF563412.
  uint32_t pal(uint32_t i) const {  // the unpacked ARGB8888 palette entry
    const uint32_t c = palette_ram[i];
    return rgba((c >> 16) & 255, (c >> 8) & 255, c & 255, c >> 24);
  }

  // 8 x 8 RGB565 linear at `offset`: texel (x, y) = x << 11 | y << 5 | (x + y).
  uint32_t write_565(uint32_t offset, uint32_t salt = 0) {
    for (uint32_t y = 0; y < 8; ++y)
      for (uint32_t x = 0; x < 8; ++x) put16(offset + 2 * (y * 8 + x), uint16_t((x + salt) << 11 | y << 5 | (x + y)));
    // The TCW holds the address in units of 8 bytes, so offset must be a multiple of 8: 0x1000 is
    // stored as 0x200. The size is not in this word; a TSP of 0 selects 8 x 8.
    return kFmt565 | kLinear | offset / 8;
  }
  std::vector<uint32_t> expect_565(uint32_t salt = 0) {
    std::vector<uint32_t> p;
    for (uint32_t y = 0; y < 8; ++y)
      for (uint32_t x = 0; x < 8; ++x) {
        // The mask drops what the 16-bit cast drops in write_565, so both agree even when x + salt
        // passes 31.
        const uint32_t r = (x + salt) & 31, g = y, b = x + y;
        // Widens 5 and 6 bits to 8 by repeating the top bits, so that 31 becomes 255 and not 248.
        // A red of 7 gives 56 | 1 = 57, and a green of 7 gives 28.
        p.push_back(rgba(r << 3 | r >> 2, g << 2 | g >> 4, b << 3 | b >> 2, 255));
      }
    return p;
  }

  // Owns the descriptor set layout. As a member declared before fetch and cache it is destroyed
  // after both, yet before the device held by the base class.
  struct Layout {
    VkDevice device = VK_NULL_HANDLE;
    VkDescriptorSetLayout handle = VK_NULL_HANDLE;
    ~Layout() {
      if (handle) vkDestroyDescriptorSetLayout(device, handle, nullptr);
    }
  };

  // Members are destroyed in reverse order, so memory and palette_ram, whose addresses the cache
  // is given, outlive it. Keep cache last and layout ahead of fetch.
  mem::DcMemory memory;
  uint32_t palette_ram[1024] = {};
  Layout layout;
  Fetcher fetch;
  TextureCache cache;
};

// Decodes one texture each of four formats and compares every texel with a formula, then checks
// that entries and samplers are shared or kept apart as the keys demand.
TEST_F(TextureCacheTest, TexturesFromVideoMemoryAsComputedByHand) {
  // RGB565 linear.
  const uint32_t tcw565 = write_565(0x1000);
  // ARGB4444 twiddled: texel (x, y) = A 15, R x, G y, B x ^ y.
  for (uint32_t y = 0; y < 8; ++y)
    for (uint32_t x = 0; x < 8; ++x) put16(0x2000 + 2 * morton8(x, y), uint16_t(0xF000 | x << 8 | y << 4 | (x ^ y)));
  // Pal4 (bank 3) and Pal8 (bank 1) twiddled: index = x + 8y (mod 16 for Pal4).
  for (uint32_t y = 0; y < 8; ++y)
    for (uint32_t x = 0; x < 8; ++x) {
      const uint32_t t = morton8(x, y);
      // Pal4 packs two texels in a byte, with the even twiddled index in the low half. The write
      // keeps the other half, since the neighbour may already be stored there.
      uint8_t& b4 = memory.vram[0x3000 + t / 2];
      b4 = uint8_t((t & 1) ? (b4 & 0x0F) | ((x + 8 * y) & 15) << 4 : (b4 & 0xF0) | ((x + 8 * y) & 15));
      memory.vram[0x4000 + t] = uint8_t(x + 8 * y);
    }
  struct Case {
    const char* what;
    uint32_t tcw;
    std::function<uint32_t(uint32_t, uint32_t)> texel;
  };
  const Case cases[] = {
      {"565 linear", tcw565, [&](uint32_t x, uint32_t y) { return expect_565()[y * 8 + x]; }},
      {"4444 twiddled", kFmt4444 | 0x2000 / 8,
       [](uint32_t x, uint32_t y) { return rgba(x * 17, y * 17, (x ^ y) * 17, 255); }},
      {"pal4", kFmtPal4 | 3u << 21 | 0x3000 / 8, [&](uint32_t x, uint32_t y) { return pal(48 + ((x + 8 * y) & 15)); }},
      {"pal8", kFmtPal8 | 1u << 25 | 0x4000 / 8, [&](uint32_t x, uint32_t y) { return pal(256 + x + 8 * y); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // The TSP is 0 for all four cases, so they are 8 x 8 and share one sampler.
    const VkDescriptorSet set = get(c.tcw, 0);
    ASSERT_NE(set, VK_NULL_HANDLE);
    std::vector<uint32_t> expected;
    for (uint32_t y = 0; y < 8; ++y)
      for (uint32_t x = 0; x < 8; ++x) expected.push_back(c.texel(x, y));
    EXPECT_EQ(fetch.read(set, 0, 8, 8), expected);
  }
  EXPECT_EQ(cache.created, 4u);
  EXPECT_GT(cache.decode_ns, 0u);
  EXPECT_GT(cache.upload_ns, 0u);
  // Same words: hits; a polygon that tiles gets its own entry.
  EXPECT_NE(get(tcw565, 0), VK_NULL_HANDLE);
  EXPECT_EQ(cache.hits, 1u);
  // The tiling flag is part of both keys. The same words therefore give a fifth entry and a second
  // sampler, one that repeats instead of clamping.
  EXPECT_NE(get(tcw565, 0, true), VK_NULL_HANDLE);
  EXPECT_EQ(cache.created, 5u);
  EXPECT_EQ(cache.samplers.size(), 2u);
  const VkDescriptorSet white = fallback();
  ASSERT_NE(white, VK_NULL_HANDLE);
  // The fallback is made once and then returned again. It is a single white texel.
  EXPECT_EQ(fallback(), white);
  EXPECT_EQ(fetch.read(white, 0, 1, 1), std::vector<uint32_t>{0xFFFFFFFFu});
}

// Stores through three different routes of the memory map, each aimed at one of three cached
// textures. Each store must retire that texture only and leave the other two as hits.
TEST_F(TextureCacheTest, GuestWritesRetireOnlyTheirTextures) {
  const uint32_t tcw_a = write_565(0x10000);
  const uint32_t tcw_b = write_565(0x20000);
  const uint32_t tcw_c = write_565(0x30000);
  ASSERT_NE(get(tcw_a, 0), VK_NULL_HANDLE);
  ASSERT_NE(get(tcw_b, 0), VK_NULL_HANDLE);
  ASSERT_NE(get(tcw_c, 0), VK_NULL_HANDLE);
  // Clears any marks left by the setup, so that the counts below come only from the store under
  // test.
  memory.vram_dirty.reset();
  memory.vram_dirty_any = false;
  struct Write {
    const char* how;
    uint32_t tcw;
    std::function<void()> store;
  };
  // A's first texel through the 64-bit view; B's through the 32-bit view (word 0 of
  // the 64-bit view is 32-bit offset 0 of its bank); C's through a store queue.
  const Write writes[] = {
      {"64-bit view", tcw_a, [&] { memory.write16(0xA4010000u, 0x001F); }},
      {"32-bit view", tcw_b, [&] { memory.write32(0xA5010000u, 0x001F001Fu); }},
      {"store queue", tcw_c, [&] {
         // The QACR value supplies address bits 26-28, so 0x04 sends the queue to 0x04000000. With
         // the low bits of 0xE0030000 that is 0x04030000, the first byte of C in the 64-bit view.
         memory.qacr[0] = 0x04;
         // Eight words fill the 32-byte queue. The flush then sends them to video memory as one
         // block.
         for (uint32_t i = 0; i < 8; ++i) memory.sq_write32(0xE0030000u + 4 * i, 0x001F001Fu);
         memory.sq_flush(0xE0030000u);
       }},
  };
  for (const Write& w : writes) {
    SCOPED_TRACE(w.how);
    w.store();
    const uint32_t created = cache.created, hits = cache.hits;
    // The first call retires the texture and clears the dirty marks, so a second call finds
    // nothing to do.
    EXPECT_EQ(cache.invalidate_dirty_pages(memory), 1u);
    EXPECT_FALSE(memory.vram_dirty_any);
    EXPECT_EQ(cache.invalidate_dirty_pages(memory), 0u);
    const VkDescriptorSet set = get(w.tcw, 0);
    ASSERT_NE(set, VK_NULL_HANDLE);
    EXPECT_EQ(cache.created, created + 1);
    EXPECT_EQ(fetch.read(set, 0, 8, 8)[0], 0xFFFF0000u);  // blue 31, the new texel
    // Asking for the other two must find them unchanged, which adds exactly two hits to the count
    // taken before.
    for (uint32_t other : {tcw_a, tcw_b, tcw_c}) {
      if (other != w.tcw) get(other, 0);
    }
    EXPECT_EQ(cache.hits, hits + 2);
  }
  EXPECT_EQ(cache.overwritten, 3u);

  // Range edges: empty, reversed, the byte before, the last byte.
  const uint32_t size = 128;
  // A covers 0x10000 up to but not including 0x10080, which is 64 texels of two bytes. Passing
  // false marks the change as not rendered, so the range is not added to cache.rendered.
  EXPECT_EQ(cache.invalidate_range(0x10000, 0x10000, false), 0u);
  EXPECT_EQ(cache.invalidate_range(0x10080, 0x10000, false), 0u);
  EXPECT_EQ(cache.invalidate_range(0xFFFF, 0x10000, false), 0u);
  EXPECT_EQ(cache.invalidate_range(0x10000 + size, 0x10100, false), 0u);
  // A single shared byte is enough to retire the entry.
  EXPECT_EQ(cache.invalidate_range(0x10000 + size - 1, 0x10000 + size, false), 1u);
}

// A retired texture keeps its Vulkan objects for some frames, because an object must not be
// destroyed while submitted commands still use it. Retired in frame F, it is held through F + 4
// and released when frame F + 5 begins.
TEST_F(TextureCacheTest, RetiredEntriesLiveFiveRenders) {
  const uint32_t tcw = write_565(0x1000);
  ASSERT_NE(get(tcw, 0), VK_NULL_HANDLE);
  const uint64_t retired_at = cache.frame;
  EXPECT_EQ(cache.invalidate_range(0x1000, 0x1001, false), 1u);
  ASSERT_EQ(cache.retired.size(), 1u);
  while (cache.frame < retired_at + 4) {
    cache.begin_frame();
    EXPECT_EQ(cache.retired.size(), 1u) << "frame " << cache.frame;
  }
  cache.begin_frame();  // frame = F + 5
  EXPECT_EQ(cache.frame, retired_at + 5);
  EXPECT_TRUE(cache.retired.empty());
}

TEST_F(TextureCacheTest, EvictionKeepsRecentEntries) {
  // Entries without Vulkan objects stand in for textures.
  cache.frame = 100;
  std::mt19937 rng(2);
  // 700 entries were last used in frames 0-89 and 900 in frame 100. begin_frame() moves to frame
  // 101, for which those 900 still count as recent.
  for (uint64_t k = 0; k < 1600; ++k) {
    TextureCache::Entry e;
    e.last_used = k < 700 ? rng() % 90 : 100;
    cache.entries.emplace(k + 1, std::move(e));
  }
  std::vector<std::pair<uint64_t, uint64_t>> old;
  // Sorted by frame and then key, this gives the order in which eviction must proceed.
  for (const auto& [key, e] : cache.entries)
    if (e.last_used < 100) old.emplace_back(e.last_used, key);
  std::sort(old.begin(), old.end());
  cache.begin_frame();
  EXPECT_EQ(cache.evicted, 576u);
  EXPECT_EQ(cache.entries.size(), 1024u);
  // The 576 oldest are gone and the other 124 old entries remain, which with the 900 recent ones
  // makes 1024. Evicting every old entry would fail here.
  for (size_t i = 0; i < old.size(); ++i) EXPECT_EQ(cache.entries.count(old[i].second), i < 576 ? 0u : 1u);
  // 1536 entries all used by the render just finished: nothing goes.
  cache.entries.clear();
  for (uint64_t k = 0; k < 1536; ++k) {
    TextureCache::Entry e;
    e.last_used = cache.frame;
    cache.entries.emplace(k + 1, std::move(e));
  }
  cache.begin_frame();
  EXPECT_EQ(cache.entries.size(), 1536u);
  cache.entries.clear();
}

// A palette texture is keyed by the colours of its own bank as well as by its words. Changes
// elsewhere in the palette keep the entry, while a change in the bank makes a new one.
TEST_F(TextureCacheTest, PalettesKeyPalettisedTextures) {
  for (uint32_t t = 0; t < 32; ++t) memory.vram[0x5000 + t] = uint8_t(t % 16 | (15 - t % 16) << 4);
  const uint32_t tcw = kFmtPal4 | 2u << 21 | 0x5000 / 8;  // bank 2: entries 32-47
  const VkDescriptorSet first = get(tcw, 0);
  ASSERT_NE(first, VK_NULL_HANDLE);
  palette_ram[100] ^= 0xFF;  // outside the bank
  // set_palette reports whether the palette differs from the last one given, so the same contents
  // give false the second time. A null pointer also gives false and leaves the palette as it was,
  // as the hit below shows.
  EXPECT_TRUE(cache.set_palette(palette_ram, PaletteFormat::ARGB8888));
  EXPECT_FALSE(cache.set_palette(palette_ram, PaletteFormat::ARGB8888));
  EXPECT_FALSE(cache.set_palette(nullptr, PaletteFormat::ARGB8888));
  EXPECT_EQ(get(tcw, 0), first);
  EXPECT_EQ(cache.hits, 1u);
  palette_ram[32] = 0xFF123456u;  // index 0 of the bank
  EXPECT_TRUE(cache.set_palette(palette_ram, PaletteFormat::ARGB8888));
  const VkDescriptorSet second = get(tcw, 0);
  ASSERT_NE(second, VK_NULL_HANDLE);
  EXPECT_NE(second, first);
  // The old entry was not overwritten; its key just no longer matches, so both exist side by side.
  EXPECT_EQ(cache.entries.size(), 2u);  // the old entry stays
  // Texel (0, 0) is the low half of the first byte, which is index 0, and so reads palette entry 2
  // x 16 + 0 = 32.
  EXPECT_EQ(fetch.read(second, 0, 8, 8)[0], rgba(0x12, 0x34, 0x56, 0xFF));
}

// A texture that cannot be made leaves a placeholder, which stops the cache from repeating the
// failing work in each frame. The placeholder answers as a hit until 120 frames have passed, and
// then one new attempt is made.
TEST_F(TextureCacheTest, PlaceholdersAreRetriedFromThe120thFrame) {
  const uint32_t reserved = 7u << 27;
  testing::internal::CaptureStderr();
  EXPECT_EQ(get(reserved, 0), VK_NULL_HANDLE);
  const std::string log = testing::internal::GetCapturedStderr();
  // The message may or may not be printed, so both outcomes pass, but if it is printed its text
  // must match exactly.
  EXPECT_TRUE(log.empty() || log == "texture describe failed: tcw=0x38000000 tsp=0x00000000\n") << log;
  EXPECT_EQ(cache.failed, 1u);
  // After 119 frames the failure count is still 1 and each call has counted as a hit. The next
  // begin_frame() makes the 120th, and only then does the failure count rise.
  for (int i = 0; i < 119; ++i) {
    cache.begin_frame();
    EXPECT_EQ(get(reserved, 0), VK_NULL_HANDLE);
  }
  EXPECT_EQ(cache.failed, 1u);
  EXPECT_EQ(cache.hits, 119u);
  cache.begin_frame();
  testing::internal::CaptureStderr();
  EXPECT_EQ(get(reserved, 0), VK_NULL_HANDLE);
  testing::internal::GetCapturedStderr();
  EXPECT_EQ(cache.failed, 2u);
  // Data beyond video memory: a decode failure.
  cache.set_memory(memory.vram.get(), 0x1000, palette_ram, PaletteFormat::ARGB8888);
  testing::internal::CaptureStderr();
  // The texture starts at 0x2000, while the cache was just told that video memory ends at 0x1000.
  // The words describe a valid texture, so this fails later than the reserved format does.
  EXPECT_EQ(get(kFmt565 | 0x2000 / 8, 0), VK_NULL_HANDLE);
  testing::internal::GetCapturedStderr();
  EXPECT_EQ(cache.failed, 3u);
}

// Fails each step of making a texture in turn. Whichever step breaks, the result must be one
// placeholder without a descriptor set, and the texture must come back correct after the waiting
// time.
TEST_F(TextureCacheTest, InjectedFailuresLeavePlaceholdersThatRecover) {
  for (const char* call : {"sampler", "image", "memory", "view", "set", "staging"}) {
    SCOPED_TRACE(call);
    cache.invalidate();
    // Samplers outlive their entries. Without emptying the map the cache would reuse one, and the
    // "sampler" step would not run at all.
    for (auto& [key, s] : cache.samplers) vkDestroySampler(ctx.device, s, nullptr);
    cache.samplers.clear();
    const uint32_t tcw = write_565(0x8000);
    const uint32_t failed = cache.failed;
    const std::string name = call;
    // Returning true makes the named step fail. The name is held as a std::string so that the
    // comparison is of text and not of pointers.
    cache.fail_call = [name](const char* what) { return name == what; };
    EXPECT_EQ(get(tcw, 0), VK_NULL_HANDLE);
    EXPECT_EQ(cache.failed, failed + 1);
    if (name == "set") {
      EXPECT_EQ(cache.error, "the descriptor pool is exhausted");
    }
    ASSERT_EQ(cache.entries.size(), 1u);
    EXPECT_TRUE(cache.entries.begin()->second.failed);
    EXPECT_EQ(cache.entries.begin()->second.set, VK_NULL_HANDLE);
    // A sampler that failed must not be stored, or later textures with the same key would be given
    // a null handle.
    if (name == "sampler") {
      EXPECT_TRUE(cache.samplers.empty());
    }
    cache.fail_call = nullptr;
    // The cause of the failure is gone, but the placeholder still stands until its 120 frames are
    // over.
    EXPECT_EQ(get(tcw, 0), VK_NULL_HANDLE);  // still a placeholder
    for (int i = 0; i < 120; ++i) cache.begin_frame();
    const VkDescriptorSet set = get(tcw, 0);
    ASSERT_NE(set, VK_NULL_HANDLE);
    EXPECT_EQ(fetch.read(set, 0, 8, 8), expect_565());
  }
  // The fallback retires what a failed attempt made, and tries again on the next call.
  for (const char* call : {"view", "sampler", "set"}) {
    SCOPED_TRACE(call);
    // A fallback that succeeded would be kept, so the cache is rebuilt to make it go through the
    // failing step again.
    cache.destroy();
    ASSERT_TRUE(cache.create(ctx, layout.handle));
    const std::string name = call;
    cache.fail_call = [name](const char* what) { return name == what; };
    EXPECT_EQ(fallback(), VK_NULL_HANDLE);
    EXPECT_EQ(fallback(), VK_NULL_HANDLE);
    EXPECT_EQ(cache.retired.size(), name == "view" ? 1u : 1u);
    cache.fail_call = nullptr;
    // Unlike a placeholder, the fallback has no waiting time, so it succeeds on the first call
    // after the failure is lifted.
    const VkDescriptorSet white = fallback();
    ASSERT_NE(white, VK_NULL_HANDLE);
    EXPECT_EQ(fetch.read(white, 0, 1, 1), std::vector<uint32_t>{0xFFFFFFFFu});
  }
  cache.fail_call = [](const char* what) { return std::string(what) == "pool"; };
  cache.destroy();
  EXPECT_FALSE(cache.create(ctx, layout.handle));
  EXPECT_EQ(cache.error, "vkCreateDescriptorPool failed");
  cache.fail_call = nullptr;
}

// Uses up the descriptor pool within a single render, then shows that retired entries give their
// sets back.
TEST_F(TextureCacheTest, PoolExhaustionDrawsUntexturedThenRecovers) {
  ASSERT_NE(fallback(), VK_NULL_HANDLE);
  for (uint32_t y = 0; y < 8; ++y)
    for (uint32_t x = 0; x < 8; ++x) put16(2 * (y * 8 + x), 0xFFFF);
  // 2048 distinct textures in one render: the pool holds the fallback and 2047 more.
  uint32_t null_sets = 0;
  std::string why;
  ASSERT_TRUE(test::run_commands(ctx, [&](VkCommandBuffer cmd) {
    // The 2048 values of i fill TSP bits 8-18 exactly, and the raw key keeps all of those bits, so
    // each i gives a new entry. The size bits stay 0, so all entries read the same 128 bytes.
    for (uint32_t i = 0; i < 2048; ++i) {
      // Same texels, distinct words: TSP filter bits and flips give distinct keys.
      if (!cache.get(cmd, kFmt565 | kLinear, i << 8, false)) ++null_sets;
    }
  }, &why)) << why;
  EXPECT_EQ(null_sets, 1u);
  EXPECT_EQ(cache.created, 2047u);
  EXPECT_EQ(cache.error, "the descriptor pool is exhausted");
  // Some textures go away; the failed one is textured again after its retry.
  EXPECT_EQ(cache.invalidate_range(0, 128, false), 2048u);  // placeholder included
  // Retired entries hold their descriptor sets until the fifth frame, so the pool has free sets
  // again only after this loop.
  for (int i = 0; i < 5; ++i) cache.begin_frame();
  EXPECT_TRUE(cache.retired.empty());
  // This is i = 2047, the one that found the pool empty. Its placeholder was retired with the
  // rest, so this is a fresh attempt after 5 frames, with no need to wait for 120.
  EXPECT_NE(get(kFmt565 | kLinear, 0x7FF00), VK_NULL_HANDLE);
}

TEST_F(TextureCacheTest, MipmapLevelsFromVideoMemory) {
  // A 16 x 16 mipmapped RGB565 texture: level 8 x 8 in one colour, level 16 in another.
  auto fill = [&](uint32_t address, uint32_t width, const std::vector<uint16_t>& colours) {
    // Levels smallest first after 3 padding texels: 1, 2, 4, ... width; colours[i] is
    // level i (0 the largest) down to 8 x 8, smaller levels another colour.
    uint32_t at = address + 2 * 3;
    uint32_t level = 0;
    // Counts down to the number of the 1 x 1 level: a width of 16 gives 4. The loop below then
    // starts there and reaches level 0 at the full width.
    for (uint32_t s = width; s > 1; s /= 2) ++level;
    for (uint32_t s = 1; s <= width; s *= 2, --level) {
      // Each level has a single colour, so the twiddled order of its texels does not matter.
      // Levels under 8 x 8 are not uploaded, and their colour would show up if a level were read
      // from the wrong place.
      const uint16_t colour = s >= 8 ? colours[level] : 0x1234;
      for (uint32_t i = 0; i < s * s; ++i) put16(at + 2 * i, colour);
      // For a width of 16, the 8 x 8 level starts at byte 6 + 2 x 21 = 48 and the 16 x 16 level at
      // 6 + 2 x 85 = 176.
      at += 2 * s * s;
    }
  };
  fill(0x10000, 16, {0xF800, 0x001F});  // 16: red, 8: blue
  // TSP bits 3-5 and 0-2 give width and height as 8 << n, so 1 in both means 16 x 16.
  const VkDescriptorSet set16 = get(kMipmapped | kFmt565 | 0x10000 / 8, 1u << 3 | 1);
  ASSERT_NE(set16, VK_NULL_HANDLE);
  EXPECT_EQ(fetch.read(set16, 0, 16, 16), std::vector<uint32_t>(256, 0xFF0000FFu));
  EXPECT_EQ(fetch.read(set16, 1, 8, 8), std::vector<uint32_t>(64, 0xFFFF0000u));
  // 1024 x 1024 with eight levels, after 3 MiB of other uploads in this render: own staging.
  std::vector<uint16_t> colours;
  // 0x0841 is red 1, green 2, blue 1. Multiplied by up to 8 no field overflows into the next, so
  // the eight levels have distinct colours.
  for (uint32_t i = 0; i < 8; ++i) colours.push_back(uint16_t(0x0841 * (i + 1)));
  // The whole chain ends at 0x3AAAB0, below the three textures at 0x400000 and up that are
  // uploaded ahead of it.
  fill(0x100000, 1024, colours);
  cache.begin_frame();
  std::string why;
  VkDescriptorSet big = VK_NULL_HANDLE;
  ASSERT_TRUE(test::run_commands(ctx, [&](VkCommandBuffer cmd) {
    // A TSP of 7 << 3 | 5 is 1024 x 256, which takes 1 MiB once decoded to four bytes a texel.
    // Three of them bring staging_used to 3 MiB.
    for (uint32_t i = 0; i < 3; ++i) ASSERT_NE(cache.get(cmd, kFmt565 | kLinear | (0x400000 + i * 0x100000) / 8, 7u << 3 | 5, false), VK_NULL_HANDLE);
    EXPECT_EQ(cache.staging_used, 3u << 20);
    big = cache.get(cmd, kMipmapped | kFmt565 | 0x100000 / 8, 7u << 3 | 7, false);
  }, &why)) << why;
  ASSERT_NE(big, VK_NULL_HANDLE);
  // The big chain needs 5592320 bytes and gets a staging buffer of its own, kept in its entry, so
  // the shared counter does not move.
  EXPECT_EQ(cache.staging_used, 3u << 20);
  bool own = false;
  for (const auto& [key, e] : cache.entries) own |= e.set == big && e.staging.buffer != VK_NULL_HANDLE;
  EXPECT_TRUE(own);
  for (uint32_t level = 0; level < 8; ++level) {
    const uint16_t c = colours[level];
    const uint32_t r = c >> 11, g = (c >> 5) & 63, b = c & 31;
    const uint32_t side = 1024 >> level;
    const auto texels = fetch.read(big, int(level), side, side);
    ASSERT_EQ(texels.size(), size_t{side} * side);
    // Samples one texel from the middle row instead of comparing the whole level, which is enough
    // as each level is one colour.
    EXPECT_EQ(texels[side * side / 2 + 3], rgba(r << 3 | r >> 2, g << 2 | g >> 4, b << 3 | b >> 2, 255)) << level;
  }
  cache.begin_frame();
  EXPECT_EQ(cache.staging_used, 0u);

  // Without mipmaps only the top level is uploaded.
  ::setenv("VELT_NO_MIPMAPS", "", 1);
  const uint64_t before = cache.staging_used;
  fill(0x20000, 16, {0xF800, 0x001F});
  ASSERT_NE(get(kMipmapped | kFmt565 | 0x20000 / 8, 1u << 3 | 1), VK_NULL_HANDLE);
  // Only 16 x 16 x 4 = 1024 bytes are staged; the 8 x 8 level would have added 256. Mipmaps were
  // uploaded earlier in this same test, so the setting takes effect without making a new cache.
  EXPECT_EQ(cache.staging_used - before, 16u * 16 * 4);
  ::unsetenv("VELT_NO_MIPMAPS");
}

// The cache writes each mip level as a PNG, Pillow reads the files back, and the pixels are
// compared with the decoder's output for the same levels.
TEST_F(TextureCacheTest, MipmapDumpsReadBackInPillow) {
  test::TempDir dir("mips");
  ::setenv("VELT_DUMP_MIPS", dir.path().c_str(), 1);
  // The odd multiplier makes the low 16 bits differ for every i, so a texel taken from the wrong
  // place shows up.
  for (uint32_t i = 0; i < 2 * 2 + 4 * 4 + 8 * 8 + 16 * 16 + 32 * 32 + 3; ++i) put16(0x40000 + 2 * i, uint16_t(i * 2654435761u));
  ASSERT_NE(get(kMipmapped | kFmt565 | 0x40000 / 8, 2u << 3 | 2), VK_NULL_HANDLE);
  ::unsetenv("VELT_DUMP_MIPS");
  TextureInfo info;
  ASSERT_TRUE(describe_texture(kMipmapped | kFmt565 | 0x40000 / 8, 2u << 3 | 2, 0, info));
  const char* script =
      "import sys\nfrom PIL import Image\nfor p in sys.argv[1:]:\n"
      "    sys.stdout.buffer.write(Image.open(p).convert('RGBA').tobytes())\n";
  {
    std::ofstream f(dir / "read.py");
    f << script;
  }
  std::string command = "/usr/bin/python3 '" + dir.file("read.py") + "'";
  // Names give the texture address in hex, the level and its side. The order here must be the
  // order of the sides decoded below, because the script joins all pixels into one stream.
  for (const char* name : {"040000_l0_32.png", "040000_l1_16.png", "040000_l2_8.png"}) {
    ASSERT_TRUE(std::filesystem::exists(dir / name)) << name;
    command += " '" + dir.file(name) + "'";
  }
  std::string out;
  std::FILE* p = ::popen(command.c_str(), "r");
  char buffer[4096];
  size_t n;
  while ((n = std::fread(buffer, 1, sizeof buffer, p)) > 0) out.append(buffer, n);
  ASSERT_EQ(::pclose(p), 0);
  std::vector<uint32_t> expected;
  for (uint32_t side : {32u, 16u, 8u}) {
    TextureInfo level = info;
    // Setting a smaller size on a mipmapped description makes decode_texture read that level of
    // the chain. A copy is changed, so info keeps the full size for the next pass.
    level.width = level.height = side;
    std::vector<uint32_t> pixels;
    ASSERT_TRUE(decode_texture(level, memory.vram.get(), mem::DcMemory::kVramSize, nullptr, pixels));
    expected.insert(expected.end(), pixels.begin(), pixels.end());
  }
  // Checked before memcmp so that it cannot read past the shorter buffer. The three levels hold
  // 1024 + 256 + 64 texels, or 5376 bytes.
  ASSERT_EQ(out.size(), expected.size() * 4);
  EXPECT_EQ(std::memcmp(out.data(), expected.data(), out.size()), 0);
}

// Follows one texture through the replacement pack, the dump directory and a write-back by the
// renderer, then checks the size limit and the list of rendered ranges.
TEST_F(TextureCacheTest, PacksDumpsAndWrittenBackRanges) {
  test::TempDir dir("cache_pack");
  const uint32_t tcw = write_565(0x60000);
  TextureInfo info;
  ASSERT_TRUE(describe_texture(tcw, 0, 0, info));
  uint64_t hash = 0;
  ASSERT_TRUE(texture_hash(info, memory.vram.get(), mem::DcMemory::kVramSize, cache.palette.data(), hash));
  // The picture is 16 x 16 for an 8 x 8 texture, so both its size and its colour tell whether the
  // replacement was used.
  const std::vector<uint32_t> picture(16 * 16, 0xFF00FF00u);
  ASSERT_TRUE(png::write_file(dir / texture_file_name(info, hash), picture.data(), 16, 16));
  std::string error;
  ASSERT_TRUE(cache.replacer.open_pack(dir.path(), &error)) << error;
  ASSERT_TRUE(cache.replacer.set_dump_dir(dir / "dumps", &error)) << error;

  const VkDescriptorSet set = get(tcw, 0);
  ASSERT_NE(set, VK_NULL_HANDLE);
  EXPECT_EQ(fetch.read(set, 0, 16, 16), picture);  // replaced, at the picture's size
  EXPECT_EQ(cache.replacer.replaced, 1u);
  EXPECT_EQ(cache.replacer.hashed, 1u);
  EXPECT_EQ(cache.replacer.dumps_written, 1u);  // dumped from video memory all the same

  // Written back over the texture: decoded from video memory, not replaced.
  EXPECT_EQ(cache.invalidate_written_back(0x30000, 0x40), 1u);  // 0x30000 in 32-bit is 0x60000
  ASSERT_EQ(cache.rendered.size(), 1u);
  EXPECT_TRUE(cache.rendered_into(info));
  const VkDescriptorSet again = get(tcw, 0);
  ASSERT_NE(again, VK_NULL_HANDLE);
  EXPECT_EQ(fetch.read(again, 0, 8, 8), expect_565());
  EXPECT_EQ(cache.replacer.replaced, 1u);
  // Memory that was rendered into is not even hashed, so the count stays at 1 although the texture
  // was decoded anew.
  EXPECT_EQ(cache.replacer.hashed, 1u);

  // A replacement larger than the device allows is refused; video memory is used instead.
  const uint32_t tcw2 = write_565(0x70000, 3);
  TextureInfo info2;
  ASSERT_TRUE(describe_texture(tcw2, 0, 0, info2));
  uint64_t hash2 = 0;
  ASSERT_TRUE(texture_hash(info2, memory.vram.get(), mem::DcMemory::kVramSize, cache.palette.data(), hash2));
  ASSERT_TRUE(png::write_file(dir / texture_file_name(info2, hash2), picture.data(), 16, 16));
  testing::internal::CaptureStderr();
  // The pack is opened again so that it finds the file just added.
  ASSERT_TRUE(cache.replacer.open_pack(dir.path(), &error)) << error;
  testing::internal::GetCapturedStderr();  // the first file is found again
  const uint32_t limit = ctx.max_image_dimension;
  // Lowered so that the 16 x 16 picture is too large while the 8 x 8 texture still fits. It is
  // restored right after the call, before anything else uses the context.
  ctx.max_image_dimension = 8;
  testing::internal::CaptureStderr();
  const VkDescriptorSet limited = get(tcw2, 0);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "texture pack: 16x16 is larger than this GPU allows (8)\n");
  ctx.max_image_dimension = limit;
  ASSERT_NE(limited, VK_NULL_HANDLE);
  EXPECT_EQ(fetch.read(limited, 0, 8, 8), expect_565(3));
  EXPECT_EQ(cache.replacer.replaced, 1u);

  // Rendered ranges merge when they overlap or touch; 64 disjoint ones widen the nearest.
  cache.rendered.clear();
  // Passing true records the range as rendered. The second range only touches the first and the
  // third lies across both, yet a single range from 0x1000 to 0x3000 must remain.
  cache.invalidate_range(0x1000, 0x2000, true);
  cache.invalidate_range(0x2000, 0x3000, true);
  cache.invalidate_range(0x1800, 0x2800, true);
  using R = std::vector<std::pair<uint32_t, uint32_t>>;
  EXPECT_EQ(cache.rendered, (R{{0x1000, 0x3000}}));
  cache.rendered.clear();
  // Each range is 0x100 long and starts 0x1000 after the last, so none touch and the list reaches
  // its limit of 64.
  for (uint32_t i = 0; i < 64; ++i) cache.invalidate_range(0x100000 + i * 0x1000, 0x100000 + i * 0x1000 + 0x100, true);
  cache.invalidate_range(0x200000, 0x200100, true);
  ASSERT_EQ(cache.rendered.size(), 64u);
  // The 65th range is merged into the nearest, which began at 0x13F000. The result also covers
  // memory between the two that was not rendered into, the price of keeping the list short.
  EXPECT_EQ(cache.rendered.back(), std::make_pair(0x13F000u, 0x200100u));
}

// Without a device the cache still accepts each call: create succeeds, lookups give null sets, and
// none of it counts as a failure.
TEST(TextureCacheNoDevice, NothingIsMade) {
  Context ctx;  // never created: no device
  TextureCache cache;
  EXPECT_TRUE(cache.create(ctx, VK_NULL_HANDLE));
  std::vector<uint8_t> vram(4096);
  cache.set_memory(vram.data(), vram.size(), nullptr, PaletteFormat::ARGB1555);
  EXPECT_EQ(cache.get(VK_NULL_HANDLE, kFmt565, 0, false), VK_NULL_HANDLE);
  EXPECT_EQ(cache.fallback(VK_NULL_HANDLE), VK_NULL_HANDLE);
  EXPECT_EQ(cache.invalidate_range(0, 100, false), 0u);
  cache.begin_frame();
  cache.destroy();
  EXPECT_EQ(cache.failed, 0u);
}

}  // namespace
}  // namespace velt::render::vk

namespace velt::render::vk {
namespace {

// VELT_TEX_SLOW is read once per process, so each setting runs in a child of its own.
TEST(TextureCacheSlow, ThresholdFromTheEnvironment) {
  char self[4096];
  const ssize_t n = ::readlink("/proc/self/exe", self, sizeof self - 1);
  ASSERT_GT(n, 0);
  // readlink does not end the string with a zero. One byte was held back from its size so that
  // there is room for it here.
  self[n] = 0;
  for (const char* value : {"0", ""}) {
    // The filter limits the child to one test of this same program, so the child cannot start this
    // test again.
    const std::string command = std::string("VELT_TEX_SLOW='") + value + "' '" + self +
                                "' --gtest_filter=TextureCacheTest.TexturesFromVideoMemoryAsComputedByHand 2>&1";
    std::string out;
    std::FILE* p = ::popen(command.c_str(), "r");
    ASSERT_NE(p, nullptr);
    char buffer[4096];
    size_t got;
    while ((got = std::fread(buffer, 1, sizeof buffer, p)) > 0) out.append(buffer, got);
    // The status is that of the child's test run, so a failure there also fails here, with the
    // child's output shown.
    EXPECT_EQ(::pclose(p), 0) << out;
    size_t reports = 0;
    for (size_t at = out.find("texture decode "); at != std::string::npos; at = out.find("texture decode ", at + 1)) {
      ++reports;
    }
    if (*value) {
      // The five are the four formats plus the tiling copy of the 565 texture. The repeated lookup
      // is a hit and the white fallback does not come from video memory, so neither adds a report.
      EXPECT_EQ(reports, 5u) << out;  // every decode of that test
      EXPECT_NE(out.find(" ms: 8x8 565 linear at 0x001000\n"), std::string::npos) << out;
    } else {
      EXPECT_EQ(reports, 0u) << out;
    }
  }
}

}  // namespace
}  // namespace velt::render::vk
