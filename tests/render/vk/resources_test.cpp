/*
 * Checks the Vulkan resource helpers at two levels. The choice of a memory type and of a depth
 * format runs on hand-made tables, so those cases need no device. Buffers and attachment images
 * are made on the device behind the fixture's ctx, and the tests read their handles, capacity and
 * mapped pointer after growth, moves and repeated destruction. One test sends bytes through a
 * device copy and compares them in mapped memory.
 */
#include "runtime/render/vk/resources.h"
#include "support/vk_fixture.h"

#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <vector>

namespace {

using namespace velt::render::vk;

// The position in the list becomes the type index. The list must not exceed VK_MAX_MEMORY_TYPES,
// the size of the array filled here.
VkPhysicalDeviceMemoryProperties memory_of(std::vector<uint32_t> flags) {
  VkPhysicalDeviceMemoryProperties m{};
  m.memoryTypeCount = static_cast<uint32_t>(flags.size());
  for (size_t i = 0; i < flags.size(); ++i) m.memoryTypes[i].propertyFlags = flags[i];
  return m;
}

TEST(VkMemoryType, FirstAllowedTypeWithEveryFlag) {
  constexpr uint32_t kLocal = VK_MEMORY_PROPERTY_DEVICE_LOCAL_BIT;
  constexpr uint32_t kHost = VK_MEMORY_PROPERTY_HOST_VISIBLE_BIT | VK_MEMORY_PROPERTY_HOST_COHERENT_BIT;
  // Type 1 is host-visible but not coherent, so a search for kHost over 0xF passes it and stops at
  // 2; with only bit 3 allowed the answer is 3.
  const auto mem = memory_of({kLocal, VK_MEMORY_PROPERTY_HOST_VISIBLE_BIT, kHost, kHost | kLocal});
  struct Case {
    // Bit i of bits allows type i: 0xE clears bit 0, so the first match is 1, while 0x10 allows
    // only type 4 and the table ends at 3.
    uint32_t bits, props, want;
  } cases[] = {
      {0xF, 0, 0},                  // no properties: the first allowed type
      {0xE, 0, 1},
      {0xF, kHost, 2},
      {0x8, kHost, 3},
      {0x3, kHost, 0xFFFFFFFFu},    // no allowed type is host-visible and coherent
      {0x0, 0, 0xFFFFFFFFu},
      {0xFFFFFFFF, kLocal | kHost, 3},
      {0x10, 0, 0xFFFFFFFFu},       // beyond the device's types
  };
  for (const auto& c : cases) {
    EXPECT_EQ(find_memory_type(mem, c.bits, c.props), c.want) << c.bits << " " << c.props;
  }
}

// With D16 and D32 float both usable the wanted answer is D32 float, so the preference comes from
// the helper and not from the table. A format that can only be sampled is passed over.
TEST(VkDepthFormat, FirstCandidateWithDepthAttachment) {
  using Table = std::map<VkFormat, VkFormatFeatureFlags>;
  constexpr VkFormatFeatureFlags kDs = VK_FORMAT_FEATURE_DEPTH_STENCIL_ATTACHMENT_BIT;
  struct Case {
    Table table;
    VkFormat want;
  } cases[] = {
      {{}, VK_FORMAT_UNDEFINED},
      {{{VK_FORMAT_D16_UNORM, kDs}}, VK_FORMAT_D16_UNORM},
      {{{VK_FORMAT_D16_UNORM, kDs}, {VK_FORMAT_D32_SFLOAT, kDs}}, VK_FORMAT_D32_SFLOAT},
      {{{VK_FORMAT_D32_SFLOAT_S8_UINT, VK_FORMAT_FEATURE_SAMPLED_IMAGE_BIT},
        {VK_FORMAT_D24_UNORM_S8_UINT, kDs}},
       VK_FORMAT_D24_UNORM_S8_UINT},
      {{{VK_FORMAT_D32_SFLOAT_S8_UINT, kDs}, {VK_FORMAT_D16_UNORM, kDs}}, VK_FORMAT_D32_SFLOAT_S8_UINT},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(pick_depth_format([&](VkFormat f) {
                auto it = c.table.find(f);
                // A format absent from the table reports no features, which is how Vulkan
                // describes an unsupported one.
                return it == c.table.end() ? VkFormatFeatureFlags{0} : it->second;
              }),
              c.want);
  }
}

class VkResources : public velt::test::VkFixture {};

TEST_F(VkResources, HostBufferGrowsOnlyWhenAskedForMore) {
  HostBuffer b;
  // Size 0 succeeds without making a buffer, so a true result does not promise a handle.
  EXPECT_TRUE(b.ensure(ctx, 0, VK_BUFFER_USAGE_VERTEX_BUFFER_BIT));
  EXPECT_EQ(b.buffer, VK_NULL_HANDLE);
  EXPECT_EQ(b.capacity, 0u);
  b.write("x", 1, 0);  // nothing mapped: nothing happens

  ASSERT_TRUE(b.ensure(ctx, 100, VK_BUFFER_USAGE_VERTEX_BUFFER_BIT));
  EXPECT_EQ(b.capacity, 100u);
  ASSERT_NE(b.mapped, nullptr);
  void* first = b.mapped;
  VkBuffer first_buffer = b.buffer;
  const char text[] = "velt";
  // sizeof counts the terminating zero, so five bytes land at offsets 10 to 14.
  b.write(text, sizeof text, 10);
  b.write(nullptr, 0, 0);
  EXPECT_EQ(std::memcmp(static_cast<char*>(b.mapped) + 10, text, sizeof text), 0);

  // A smaller request must keep the buffer and its mapping, so that pointers held by a caller stay
  // valid.
  ASSERT_TRUE(b.ensure(ctx, 64, VK_BUFFER_USAGE_VERTEX_BUFFER_BIT));
  EXPECT_EQ(b.mapped, first);
  EXPECT_EQ(b.buffer, first_buffer);
  EXPECT_EQ(b.capacity, 100u);

  // Growth may replace the buffer, so first and first_buffer are not used from here on.
  ASSERT_TRUE(b.ensure(ctx, 1000, VK_BUFFER_USAGE_TRANSFER_DST_BIT));
  EXPECT_EQ(b.capacity, 1000u);
  EXPECT_NE(b.mapped, nullptr);

  HostBuffer moved(std::move(b));
  // The source must be left empty, or both destructors would release the same buffer.
  EXPECT_EQ(b.buffer, VK_NULL_HANDLE);
  EXPECT_EQ(b.mapped, nullptr);
  EXPECT_EQ(b.capacity, 0u);
  EXPECT_EQ(moved.capacity, 1000u);
  HostBuffer assigned;
  assigned = std::move(moved);
  EXPECT_EQ(assigned.capacity, 1000u);
  EXPECT_EQ(moved.device, VK_NULL_HANDLE);
  assigned.destroy();
  // A second destroy must find nothing left to release.
  assigned.destroy();
  EXPECT_EQ(assigned.capacity, 0u);
  EXPECT_EQ(assigned.mapped, nullptr);
}

TEST_F(VkResources, HostBufferReadsBackWhatTheDeviceCopied) {
  HostBuffer src, dst;
  ASSERT_TRUE(src.ensure(ctx, 256, VK_BUFFER_USAGE_TRANSFER_SRC_BIT));
  ASSERT_TRUE(dst.ensure(ctx, 256, VK_BUFFER_USAGE_TRANSFER_DST_BIT));
  std::vector<uint8_t> bytes(256);
  // Since 7 is odd, the 256 products differ modulo 256 (i = 37 gives 259, stored as 3), so a
  // shifted or partial copy shows up.
  for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<uint8_t>(i * 7);
  src.write(bytes.data(), bytes.size(), 0);
  ASSERT_TRUE(velt::test::run_commands(ctx, [&](VkCommandBuffer cmd) {
    VkBufferCopy region{0, 0, 256};
    vkCmdCopyBuffer(cmd, src.buffer, dst.buffer, 1, &region);
    VkBufferMemoryBarrier barrier{};
    barrier.sType = VK_STRUCTURE_TYPE_BUFFER_MEMORY_BARRIER;
    // Waiting for the queue does not by itself make device writes visible to the host; this
    // barrier from transfer write to host read does.
    barrier.srcAccessMask = VK_ACCESS_TRANSFER_WRITE_BIT;
    barrier.dstAccessMask = VK_ACCESS_HOST_READ_BIT;
    barrier.srcQueueFamilyIndex = barrier.dstQueueFamilyIndex = VK_QUEUE_FAMILY_IGNORED;
    barrier.buffer = dst.buffer;
    barrier.size = VK_WHOLE_SIZE;
    vkCmdPipelineBarrier(cmd, VK_PIPELINE_STAGE_TRANSFER_BIT, VK_PIPELINE_STAGE_HOST_BIT, 0, 0,
                         nullptr, 1, &barrier, 0, nullptr);
  }));
  EXPECT_EQ(std::memcmp(dst.mapped, bytes.data(), bytes.size()), 0);
}

TEST_F(VkResources, AttachmentImageSizesAndReplacement) {
  const VkFormat depth = pick_depth_format(ctx.physical_device);
  ASSERT_NE(depth, VK_FORMAT_UNDEFINED);
  // The device's limit itself must work and one more on either axis must fail, as must a zero
  // side.
  struct Case {
    VkExtent2D extent;
    bool ok;
  } cases[] = {
      {{64, 32}, true},
      {{0, 32}, false},
      {{32, 0}, false},
      {{ctx.max_image_dimension, 1}, true},
      {{ctx.max_image_dimension + 1, 1}, false},
      {{1, ctx.max_image_dimension + 1}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.extent.width << "x" << c.extent.height);
    AttachmentImage img;
    EXPECT_EQ(img.create(ctx, VK_FORMAT_R8G8B8A8_UNORM, c.extent,
                         VK_IMAGE_USAGE_COLOR_ATTACHMENT_BIT | VK_IMAGE_USAGE_TRANSFER_SRC_BIT,
                         VK_IMAGE_ASPECT_COLOR_BIT),
              c.ok);
    // A failed create must leave view, image and memory all null, with nothing half built.
    EXPECT_EQ(img.view != VK_NULL_HANDLE, c.ok);
    EXPECT_EQ(img.image != VK_NULL_HANDLE, c.ok);
    EXPECT_EQ(img.memory != VK_NULL_HANDLE, c.ok);
  }
  AttachmentImage d;
  ASSERT_TRUE(d.create(ctx, depth, {16, 16}, VK_IMAGE_USAGE_DEPTH_STENCIL_ATTACHMENT_BIT,
                       VK_IMAGE_ASPECT_DEPTH_BIT));
  // The second create runs on a live image without a destroy between, so it has to replace the old
  // one.
  ASSERT_TRUE(d.create(ctx, depth, {32, 32}, VK_IMAGE_USAGE_DEPTH_STENCIL_ATTACHMENT_BIT,
                       VK_IMAGE_ASPECT_DEPTH_BIT));
  AttachmentImage moved(std::move(d));
  EXPECT_EQ(d.image, VK_NULL_HANDLE);
  EXPECT_NE(moved.view, VK_NULL_HANDLE);
  moved.destroy();
  moved.destroy();
}

}  // namespace
