// The presenter drawing into an offscreen colour target on lavapipe under validation.
#include "runtime/render/vk/present.h"
#include "support/temp_dir.h"
#include "support/vk_fixture.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

namespace {

using namespace velt::render::vk;

// A colour image of R8G8B8A8_UNORM with a render pass that clears it to (0, 0, 0, 0) and
// leaves it ready to be copied, plus a host buffer for the copy.
struct Target {
  const Context* ctx = nullptr;
  VkExtent2D extent{};
  AttachmentImage colour;
  VkRenderPass pass = VK_NULL_HANDLE;
  VkFramebuffer framebuffer = VK_NULL_HANDLE;
  HostBuffer readback;

  // This body runs before the members are destroyed, so the framebuffer goes before the `colour`
  // image whose view it was made from. The device must still exist here.
  ~Target() {
    if (framebuffer) vkDestroyFramebuffer(ctx->device, framebuffer, nullptr);
    if (pass) vkDestroyRenderPass(ctx->device, pass, nullptr);
  }
  // Stops at the first step that fails and returns false; a framebuffer already made stays in the
  // member for the destructor. The caller keeps ownership of `shared_pass` and must destroy it
  // itself.
  bool create(const Context& c, VkRenderPass shared_pass, VkExtent2D e) {
    ctx = &c;
    extent = e;
    if (!colour.create(c, VK_FORMAT_R8G8B8A8_UNORM, e,
                       VK_IMAGE_USAGE_COLOR_ATTACHMENT_BIT | VK_IMAGE_USAGE_TRANSFER_SRC_BIT,
                       VK_IMAGE_ASPECT_COLOR_BIT))
      return false;
    VkFramebufferCreateInfo fi{};
    fi.sType = VK_STRUCTURE_TYPE_FRAMEBUFFER_CREATE_INFO;
    fi.renderPass = shared_pass;
    fi.attachmentCount = 1;
    fi.pAttachments = &colour.view;
    fi.width = e.width;
    fi.height = e.height;
    fi.layers = 1;
    // Four bytes a pixel, widened to 64 bits before the multiplication. A 240x180 target would
    // need 172800 bytes.
    return vkCreateFramebuffer(c.device, &fi, nullptr, &framebuffer) == VK_SUCCESS &&
           readback.ensure(c, uint64_t{e.width} * e.height * 4, VK_BUFFER_USAGE_TRANSFER_DST_BIT);
  }
  // Records the pass with `draw` inside it, then the copy into `readback`.
  void record(VkCommandBuffer cmd, VkRenderPass shared_pass, const std::function<void()>& draw) {
    // Zero-initialised, so the clear is transparent black. Tests tell an untouched pixel (0) from
    // a drawn black one (0xFF000000) by this.
    VkClearValue clear{};
    VkRenderPassBeginInfo begin{};
    begin.sType = VK_STRUCTURE_TYPE_RENDER_PASS_BEGIN_INFO;
    begin.renderPass = shared_pass;
    begin.framebuffer = framebuffer;
    begin.renderArea.extent = extent;
    begin.clearValueCount = 1;
    begin.pClearValues = &clear;
    vkCmdBeginRenderPass(cmd, &begin, VK_SUBPASS_CONTENTS_INLINE);
    VkViewport viewport{0, 0, static_cast<float>(extent.width), static_cast<float>(extent.height), 0, 1};
    VkRect2D scissor{{0, 0}, extent};
    vkCmdSetViewport(cmd, 0, 1, &viewport);
    vkCmdSetScissor(cmd, 0, 1, &scissor);
    draw();
    vkCmdEndRenderPass(cmd);
    // A row length and image height of 0 in the region mean tightly packed rows, so pixel (x, y)
    // lands at index y * width + x of `readback`.
    VkBufferImageCopy region{};
    region.imageSubresource = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 0, 1};
    region.imageExtent = {extent.width, extent.height, 1};
    // No layout change is recorded before the copy: the image is already in this layout because
    // the pass ends in it. Changing finalLayout in make_pass means changing this argument too.
    vkCmdCopyImageToBuffer(cmd, colour.image, VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL, readback.buffer, 1, &region);
    // Makes the copied bytes visible to the host. It does not wait for them, so pixels() may be
    // read only after the submission has finished.
    VkMemoryBarrier to_host{VK_STRUCTURE_TYPE_MEMORY_BARRIER, nullptr, VK_ACCESS_TRANSFER_WRITE_BIT,
                            VK_ACCESS_HOST_READ_BIT};
    vkCmdPipelineBarrier(cmd, VK_PIPELINE_STAGE_TRANSFER_BIT, VK_PIPELINE_STAGE_HOST_BIT, 0, 1, &to_host, 0,
                         nullptr, 0, nullptr);
  }
  const uint32_t* pixels() const { return static_cast<const uint32_t*>(readback.mapped); }
};

// One pass serves both the presenters and the framebuffers of all targets, so its format and
// sample count must match the image that Target::create makes.
VkRenderPass make_pass(const Context& ctx) {
  VkAttachmentDescription a{};
  a.format = VK_FORMAT_R8G8B8A8_UNORM;
  a.samples = VK_SAMPLE_COUNT_1_BIT;
  a.loadOp = VK_ATTACHMENT_LOAD_OP_CLEAR;
  a.storeOp = VK_ATTACHMENT_STORE_OP_STORE;
  a.stencilLoadOp = VK_ATTACHMENT_LOAD_OP_DONT_CARE;
  a.stencilStoreOp = VK_ATTACHMENT_STORE_OP_DONT_CARE;
  // UNDEFINED drops the old contents, which the clear replaces anyway. It also lets one target be
  // recorded again after an earlier pass left it in the transfer layout.
  a.initialLayout = VK_IMAGE_LAYOUT_UNDEFINED;
  a.finalLayout = VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL;
  VkAttachmentReference ref{0, VK_IMAGE_LAYOUT_COLOR_ATTACHMENT_OPTIMAL};
  VkSubpassDescription sub{};
  sub.pipelineBindPoint = VK_PIPELINE_BIND_POINT_GRAPHICS;
  sub.colorAttachmentCount = 1;
  sub.pColorAttachments = &ref;
  VkSubpassDependency deps[2]{};
  // Holds back the new colour writes until an earlier copy out of the same image is done, which
  // matters for tests that record into one target several times.
  deps[0] = {VK_SUBPASS_EXTERNAL, 0, VK_PIPELINE_STAGE_TRANSFER_BIT | VK_PIPELINE_STAGE_COLOR_ATTACHMENT_OUTPUT_BIT,
             VK_PIPELINE_STAGE_COLOR_ATTACHMENT_OUTPUT_BIT, VK_ACCESS_TRANSFER_READ_BIT,
             VK_ACCESS_COLOR_ATTACHMENT_WRITE_BIT, 0};
  // Makes the colour writes visible to the copy that record() puts straight after the pass;
  // record() has no barrier of its own there.
  deps[1] = {0, VK_SUBPASS_EXTERNAL, VK_PIPELINE_STAGE_COLOR_ATTACHMENT_OUTPUT_BIT, VK_PIPELINE_STAGE_TRANSFER_BIT,
             VK_ACCESS_COLOR_ATTACHMENT_WRITE_BIT, VK_ACCESS_TRANSFER_READ_BIT, 0};
  VkRenderPassCreateInfo info{};
  info.sType = VK_STRUCTURE_TYPE_RENDER_PASS_CREATE_INFO;
  info.attachmentCount = 1;
  info.pAttachments = &a;
  info.subpassCount = 1;
  info.pSubpasses = &sub;
  info.dependencyCount = 2;
  info.pDependencies = deps;
  VkRenderPass pass = VK_NULL_HANDLE;
  vkCreateRenderPass(ctx.device, &info, nullptr, &pass);
  return pass;
}

// Red flips between neighbouring texels while green and blue drift slowly, so a misplaced or
// skipped texel changes the result. Texel (3, 2) has r = 255, g = 27, b = 6 and packs to
// 0x80061BFF. Alpha is 0x80 rather than 0xFF, so a test can see whether drawing forces it to
// opaque.
std::vector<uint32_t> checkerboard(uint32_t w, uint32_t h) {
  std::vector<uint32_t> px(size_t{w} * h);
  for (uint32_t y = 0; y < h; ++y) {
    for (uint32_t x = 0; x < w; ++x) {
      const uint32_t r = ((x ^ y) & 1) ? 255 : 0;
      const uint32_t g = (x * 7 + y * 3) & 255;
      const uint32_t b = (x * y) & 255;
      px[size_t{y} * w + x] = r | (g << 8) | (b << 16) | 0x80000000u;
    }
  }
  return px;
}

bool write_raw(const std::string& path, const void* data, size_t bytes) {
  std::ofstream out(path, std::ios::binary);
  out.write(static_cast<const char*>(data), static_cast<std::streamsize>(bytes));
  // A stream that failed to open ignores the write and stays failed, so this result covers the
  // open as well.
  return static_cast<bool>(out);
}

// Holds what the tests share: the pass, two presenters and the targets. The presenters are not
// created in SetUp, so a test can set fields such as `blend` first, or use one that has not been
// created.
class PresenterTest : public velt::test::VkFixture {
 protected:
  void SetUp() override {
    VkFixture::SetUp();
    // A fatal failure in the base SetUp returns from that function only, so it has to be checked
    // before `ctx` is used.
    if (HasFatalFailure()) return;
    pass = make_pass(ctx);
    ASSERT_NE(pass, VK_NULL_HANDLE);
    // The options live outside the fixture, so they are reset here to keep one test's settings
    // from reaching the next.
    velt::render::vk::present_options() = {};
  }
  // Runs even when SetUp stopped early, hence the check on `pass`. The presenters, targets and
  // pass all need the device, so they go before the base TearDown.
  void TearDown() override {
    presenter.destroy();
    overlay.destroy();
    targets.clear();
    if (pass) vkDestroyRenderPass(ctx.device, pass, nullptr);
    pass = VK_NULL_HANDLE;
    VkFixture::TearDown();
  }
  // Each target sits behind its own pointer, so the returned reference stays valid when the vector
  // grows. EXPECT is used because ASSERT needs a function returning void.
  Target& target(VkExtent2D e) {
    targets.push_back(std::make_unique<Target>());
    EXPECT_TRUE(targets.back()->create(ctx, pass, e));
    return *targets.back();
  }

  VkRenderPass pass = VK_NULL_HANDLE;
  Presenter presenter;
  Presenter overlay;
  std::vector<std::unique_ptr<Target>> targets;
};

TEST_F(PresenterTest, ShrinkAveragesWholeTexelsLikeNumpy) {
  ASSERT_TRUE(presenter.create(ctx, pass)) << presenter.error;
  // Both sides divide evenly by 2, 3 and 4, giving targets of 120x90, 80x60 and 60x45 in which
  // each pixel stands for a whole block of texels.
  const uint32_t w = 240, h = 180;
  const std::vector<uint32_t> source = checkerboard(w, h);
  velt::test::TempDir dir("presenter");
  ASSERT_TRUE(write_raw(dir.file("source.rgba"), source.data(), source.size() * 4));
  for (uint32_t factor : {2u, 3u, 4u}) {
    SCOPED_TRACE(testing::Message() << "shrunk " << factor << "x");
    Target& t = target({w / factor, h / factor});
    std::string why;
    ASSERT_TRUE(velt::test::run_commands(
        ctx,
        [&](VkCommandBuffer cmd) {
          // The upload is recorded before record() begins the pass, since Vulkan forbids copy
          // commands inside one. EXPECT rather than ASSERT lets the recording reach its end after
          // a failure.
          EXPECT_TRUE(presenter.upload(cmd, source.data(), w, h, {}, 0));
          t.record(cmd, pass, [&] { EXPECT_TRUE(presenter.draw(cmd, t.extent)); });
        },
        &why))
        << why;
    const std::string result = dir.file("result" + std::to_string(factor) + ".rgba");
    ASSERT_TRUE(write_raw(result, t.pixels(), size_t{t.extent.width} * t.extent.height * 4));
    const std::string command = "/usr/bin/python3 " VELT_SOURCE_DIR "/tests/render/vk/box_filter_check.py " +
                                dir.file("source.rgba") + " " + std::to_string(w) + " " + std::to_string(h) + " " +
                                result + " " + std::to_string(factor);
    // The script gets both raw files, the source size and the factor; its exit status is the
    // verdict.
    EXPECT_EQ(std::system(command.c_str()), 0) << command;
  }
}

TEST_F(PresenterTest, OverlayDrawsIntoTheCopyOnly) {
  ASSERT_TRUE(presenter.create(ctx, pass)) << presenter.error;
  const std::vector<uint32_t> source = checkerboard(64, 48);
  const std::vector<uint32_t> before = source;
  Target& t = target({64, 48});
  ASSERT_TRUE(velt::test::run_commands(ctx, [&](VkCommandBuffer cmd) {
    // The callback writes pixel (1, 1): with w = 64, w + 1 is 65, the index singled out in the
    // check below.
    EXPECT_TRUE(presenter.upload(cmd, source.data(), 64, 48,
                                 [](uint32_t* px, uint32_t w, uint32_t) { px[w + 1] = 0xFF00FF00u; }, 1));
    t.record(cmd, pass, [&] { EXPECT_TRUE(presenter.draw(cmd, t.extent)); });
  }));
  EXPECT_EQ(source, before);
  for (uint32_t i = 0; i < 64 * 48; ++i) {
    // Picture and target have the same size, so texels must come back exactly, apart from alpha:
    // source pixel 1 is 0x800007FF and is expected as 0xFF0007FF.
    const uint32_t want = i == 65 ? 0xFF00FF00u : (source[i] | 0xFF000000u);  // alpha written as 1
    ASSERT_EQ(t.pixels()[i], want) << "pixel " << i;
  }
}

TEST_F(PresenterTest, LetterboxLeavesTheClearedBars) {
  ASSERT_TRUE(presenter.create(ctx, pass)) << presenter.error;
  std::vector<uint32_t> white(64 * 48, 0xFFFFFFFFu);
  Target& t = target({128, 48});  // 4:3 picture in an 8:3 target: 32-pixel bars
  ASSERT_TRUE(velt::test::run_commands(ctx, [&](VkCommandBuffer cmd) {
    EXPECT_TRUE(presenter.upload(cmd, white.data(), 64, 48, {}, 0));
    t.record(cmd, pass, [&] { EXPECT_TRUE(presenter.draw(cmd, t.extent)); });
  }));
  for (uint32_t y = 0; y < 48; ++y) {
    for (uint32_t x = 0; x < 128; ++x) {
      // At height 48 the picture is 64 wide, and (128 - 64) / 2 = 32 puts it in columns 32 to 95.
      // The bars must keep the clear value, with alpha 0.
      const uint32_t want = (x >= 32 && x < 96) ? 0xFFFFFFFFu : 0u;
      ASSERT_EQ(t.pixels()[y * 128 + x], want) << x << "," << y;
    }
  }
}

TEST_F(PresenterTest, BlendedOverlayKeepsAlphaAndFillsTheTarget) {
  // Set before create because Vulkan fixes a pipeline's blend state when the pipeline is built.
  overlay.blend = true;
  ASSERT_TRUE(overlay.create(ctx, pass)) << overlay.error;
  velt::render::vk::present_options() = {0, 3.0f};  // ignored by the overlay
  const std::vector<uint32_t> half(16 * 16, 0x80400000u);  // premultiplied blue-ish at alpha 0.5
  // A square picture in a 4:1 target would leave bars if its shape were kept; the check on all
  // 1024 pixels shows it is stretched instead.
  Target& t = target({64, 16});
  ASSERT_TRUE(velt::test::run_commands(ctx, [&](VkCommandBuffer cmd) {
    EXPECT_TRUE(overlay.upload(cmd, half.data(), 16, 16, {}, 0));
    t.record(cmd, pass, [&] { EXPECT_TRUE(overlay.draw(cmd, t.extent)); });
  }));
  // Over a target cleared to 0, a premultiplied source has nothing to add from below and comes
  // back unchanged, with alpha 0x80 and not the 0xFF of an unblended draw.
  for (uint32_t i = 0; i < 64 * 16; ++i) ASSERT_EQ(t.pixels()[i], 0x80400000u) << "pixel " << i;
}

TEST_F(PresenterTest, RefusalsRecordNothing) {
  const uint32_t px = 0xFFFFFFFFu;
  // The command buffer is null, so the refusal has to come before anything is recorded into it.
  EXPECT_FALSE(presenter.upload(VK_NULL_HANDLE, &px, 1, 1, {}, 0));  // not created
  ASSERT_TRUE(presenter.create(ctx, pass)) << presenter.error;
  Target& t = target({8, 8});
  ASSERT_TRUE(velt::test::run_commands(ctx, [&](VkCommandBuffer cmd) {
    EXPECT_FALSE(presenter.upload(cmd, nullptr, 1, 1, {}, 0));
    EXPECT_FALSE(presenter.upload(cmd, &px, 0, 1, {}, 0));
    t.record(cmd, pass, [&] {
      EXPECT_FALSE(presenter.draw(cmd, t.extent));  // nothing uploaded yet
      EXPECT_FALSE(presenter.draw_view(cmd, VK_NULL_HANDLE, 8, 8, t.extent));
    });
  }));
  // This time a valid white texel is uploaded, so the two refusals below can come only from the
  // empty target size.
  ASSERT_TRUE(velt::test::run_commands(ctx, [&](VkCommandBuffer cmd) {
    EXPECT_TRUE(presenter.upload(cmd, &px, 1, 1, {}, 0));
    t.record(cmd, pass, [&] {
      EXPECT_FALSE(presenter.draw(cmd, {0, 8}));
      EXPECT_FALSE(presenter.draw(cmd, {8, 0}));
    });
  }));
  // A refused draw that still recorded something could leave white here; the clear value shows
  // that it did not.
  EXPECT_EQ(t.pixels()[0], 0u);
}

TEST_F(PresenterTest, ForeignViewsKeepASetEach) {
  ASSERT_TRUE(presenter.create(ctx, pass)) << presenter.error;
  // Five sampled images in the shader-read layout.
  std::vector<std::unique_ptr<Presenter>> sources;
  // All five differ and have alpha 0xFF, so a pixel read back names the view it came from and is
  // not altered by an opaque draw.
  std::vector<uint32_t> colours = {0xFF0000FFu, 0xFF00FF00u, 0xFFFF0000u, 0xFFFFFFFFu, 0xFF808080u};
  for (uint32_t c : colours) {
    sources.push_back(std::make_unique<Presenter>());
    ASSERT_TRUE(sources.back()->create(ctx, pass));
    ASSERT_TRUE(velt::test::run_commands(ctx, [&](VkCommandBuffer cmd) {
      EXPECT_TRUE(sources.back()->upload(cmd, &c, 1, 1, {}, 0));
    }));
  }
  Target& t = target({4, 4});
  // The second round returns to views after the others were drawn, so a set left pointing at
  // another view would show the wrong colour.
  for (size_t round = 0; round < 2; ++round) {
    for (size_t i = 0; i < sources.size(); ++i) {
      ASSERT_TRUE(velt::test::run_commands(ctx, [&](VkCommandBuffer cmd) {
        t.record(cmd, pass, [&] { EXPECT_TRUE(presenter.draw_view(cmd, sources[i]->view, 1, 1, t.extent)); });
      }));
      EXPECT_EQ(t.pixels()[5], colours[i]) << "view " << i << " round " << round;
    }
  }
  // The same view again takes the set it already has.
  const VkImageView first = presenter.bound_views[0];
  ASSERT_TRUE(velt::test::run_commands(ctx, [&](VkCommandBuffer cmd) {
    t.record(cmd, pass, [&] { EXPECT_TRUE(presenter.draw_view(cmd, first, 1, 1, t.extent)); });
  }));
  EXPECT_EQ(presenter.bound_views[0], first);
  // Done before the sources are destroyed. Vulkan may give a later view the same handle value, and
  // a remembered handle would then match a view its set was not written for.
  presenter.forget_views();
  for (VkImageView v : presenter.bound_views) EXPECT_EQ(v, VK_NULL_HANDLE);
  for (auto& s : sources) s->destroy();
}

TEST_F(PresenterTest, AnUploadOfAnotherSizeReplacesTheImage) {
  ASSERT_TRUE(presenter.create(ctx, pass)) << presenter.error;
  Target& t = target({4, 4});
  const std::vector<uint32_t> red(4, 0xFF0000FFu), green(16, 0xFF00FF00u);
  for (int frame = 0; frame < 3; ++frame) {
    // The sizes run 2x2, 4x4, 2x2, so the image has to change both upwards and downwards while the
    // last upload argument alternates 0, 1, 0.
    const bool small = frame != 1;
    ASSERT_TRUE(velt::test::run_commands(ctx, [&](VkCommandBuffer cmd) {
      EXPECT_TRUE(small ? presenter.upload(cmd, red.data(), 2, 2, {}, frame & 1)
                        : presenter.upload(cmd, green.data(), 4, 4, {}, frame & 1));
      t.record(cmd, pass, [&] { EXPECT_TRUE(presenter.draw(cmd, t.extent)); });
    }));
    EXPECT_EQ(presenter.width, small ? 2u : 4u);
    EXPECT_EQ(t.pixels()[15], small ? 0xFF0000FFu : 0xFF00FF00u);
  }
}

// A 640x480 picture enlarged by a factor that is not whole (1.5 in a 1280x720
// window: 960x720 between 160-pixel bars) puts some target pixel centres exactly
// on the edge between two picture rows or columns. Each target row must still show
// one picture row across its whole width, and each column one picture column: the
// ones exact arithmetic picks, floor((target + 0.5) x picture / shown).
TEST_F(PresenterTest, AnEnlargedPictureKeepsEachRowWholeAcrossTheTarget) {
  ASSERT_TRUE(presenter.create(ctx, pass)) << presenter.error;
  constexpr uint32_t w = 640, h = 480;
  // Each texel names itself: red the row's low bits, green the column's, blue the high bits of both.
  const auto cell = [](uint32_t col, uint32_t row) {
    // Blue holds the column's high bits in its low half and the row's in its high half. Column
    // 300, row 400 gives red 0x90, green 0x2C and blue 0x11: 0xFF112C90.
    return 0xFF000000u | (row & 255) | (col & 255) << 8 | (col >> 8 | (row >> 8) << 4) << 16;
  };
  std::vector<uint32_t> cells(size_t{w} * h);
  for (uint32_t y = 0; y < h; ++y)
    for (uint32_t x = 0; x < w; ++x) cells[size_t{y} * w + x] = cell(x, y);
  // The scales are 1.5, 2.25, 1.5, 1.5625 and 2.5. The first two targets have side bars of 160 and
  // 240 pixels; the others have none.
  for (const VkExtent2D e : {VkExtent2D{1280, 720}, VkExtent2D{1920, 1080}, VkExtent2D{960, 720},
                             VkExtent2D{1000, 750}, VkExtent2D{1600, 1200}}) {
    SCOPED_TRACE(std::to_string(e.width) + "x" + std::to_string(e.height));
    Target& t = target(e);
    ASSERT_TRUE(velt::test::run_commands(ctx, [&](VkCommandBuffer cmd) {
      EXPECT_TRUE(presenter.upload(cmd, cells.data(), w, h, {}, 0));
      t.record(cmd, pass, [&] { EXPECT_TRUE(presenter.draw(cmd, t.extent)); });
    }));
    const uint32_t shown_w = e.height * 4 / 3, left = (e.width - shown_w) / 2;
    int wrong = 0;
    for (uint32_t y = 0; y < e.height; ++y) {
      // Doubling both sides turns the half-pixel centre into whole numbers, so an exact edge has
      // no rounding error. For y = 1 at height 720, 3 * 480 / 1440 is exactly 1, so row 1 is
      // expected.
      const uint32_t row = (2 * y + 1) * h / (2 * e.height);
      for (uint32_t x = left; x < left + shown_w; ++x) {
        const uint32_t col = (2 * (x - left) + 1) * w / (2 * shown_w);
        const uint32_t got = t.pixels()[size_t{y} * e.width + x];
        // `wrong` counts each mismatch, but only the first three are printed, so a broken scale
        // does not flood the log.
        if (got != cell(col, row) && ++wrong <= 3)
          ADD_FAILURE() << "target (" << x << ", " << y << ") shows picture ("
                        << ((got >> 8 & 255) | (got >> 16 & 15) << 8) << ", " << ((got & 255) | (got >> 20 & 15) << 8)
                        << "), expected (" << col << ", " << row << ")";
      }
    }
    EXPECT_EQ(wrong, 0);
  }
}

}  // namespace
