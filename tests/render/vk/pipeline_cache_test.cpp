// The pipeline-cache file: its layout, refusals, every truncation, and a round trip
// between two renderers on the same device.
#include "render/vk/render_support.h"
#include "runtime/render/vk/pipeline_cache_file.h"
#include "support/temp_dir.h"

#include <sys/stat.h>

#include <algorithm>
#include <cstring>
#include <fstream>
#include <iterator>

namespace {

using namespace velt::test;
using velt::render::vk::build_pipeline_cache_file;
using velt::render::vk::parse_pipeline_cache_file;
using velt::render::vk::pipeline_cache_data_matches;
using velt::render::vk::Renderer;

using Bytes = std::vector<uint8_t>;

// The least significant byte goes first whatever the host's byte order, so a word's low byte sits
// at its lowest offset. The tests that patch a saved file, such as version2[4] = 2, rely on that.
void put(Bytes& b, uint32_t w) {
  for (int i = 0; i < 4; ++i) b.push_back(static_cast<uint8_t>(w >> (8 * i)));
}
// Makes a whole file image from 32-bit words. Data bytes that are not a multiple of four have to
// be appended by the caller.
Bytes words(std::initializer_list<uint32_t> ws) {
  Bytes b;
  for (uint32_t w : ws) put(b, w);
  return b;
}
// Written low byte first this gives 56 4C 50 43, so the file starts with those four letters in
// reading order.
constexpr uint32_t kTag = 0x43504C56;  // "VLPC"

// A file that cannot be opened comes back as empty bytes, not as an error. Parsing those then
// fails with "shorter than its header".
Bytes read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}
// Truncates, so a short case leaves no tail of a longer file written earlier under the same name.
// The stream closes on return, so the bytes are out before a renderer opens the path.
void write_file(const std::string& path, const Bytes& b) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(b.data()), static_cast<std::streamsize>(b.size()));
}

// The rows spell out the format: tag, version, key count n, n keys, data length, then the driver
// data. The smallest usable file is therefore four words. In the wrapping row 16 + 4 * 0x3FFFFFFC
// is exactly 2^32, which is 0 in 32 bits, so a size check done in 32 bits would let it through.
TEST(PipelineCacheFile, Layouts) {
  // usable and refused are separate answers. A file whose driver data is cut short is still usable
  // for its keys, with a data size of 0 and a reason in refused.
  struct Case {
    const char* name;
    Bytes bytes;
    bool usable;
    std::vector<uint32_t> keys;
    uint64_t data_size;
    const char* refused;
  } cases[] = {
      {"empty", {}, false, {}, 0, "shorter than its header"},
      {"eleven bytes", Bytes(11, 0), false, {}, 0, "shorter than its header"},
      {"another tag", words({0x43504C57, 1, 0, 0}), false, {}, 0, "not a pipeline cache file"},
      {"version 2", words({kTag, 2, 0, 0}), false, {}, 0, "version 2 is not 1"},
      {"12 header bytes with n = 0", words({kTag, 1, 0}), false, {}, 0, "its key list is cut short"},
      {"n wrapping 32 bits", words({kTag, 1, 0x3FFFFFFC, 5, 6}), false, {}, 0, "its key list is cut short"},
      {"n = 2^32 - 1", words({kTag, 1, 0xFFFFFFFFu, 5}), false, {}, 0, "its key list is cut short"},
      {"no keys, no data", words({kTag, 1, 0, 0}), true, {}, 0, ""},
      {"keys, length beyond the file", words({kTag, 1, 2, 0x1234, 0x2000, 64, 1, 2}), true, {0x1234, 0x2000}, 0,
       "its driver data is cut short"},
      {"keys and data, trailing bytes ignored", words({kTag, 1, 1, 0xFFFF, 8, 1, 2, 3}), true, {0xFFFF}, 8, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto f = parse_pipeline_cache_file(c.bytes);
    EXPECT_EQ(f.usable, c.usable);
    EXPECT_EQ(f.keys, c.keys);
    EXPECT_EQ(f.data_size, c.data_size);
    EXPECT_EQ(f.refused, c.refused);
    // The offset is compared only where there is data. It counts 12 header bytes, 4 per key and 4
    // for the length: with one key the data starts at byte 20.
    if (c.data_size) {
      EXPECT_EQ(f.data_offset, 16u + 4 * c.keys.size());
    }
  }
  // The data is stored without padding: 12 header bytes, 8 of keys, a length word of 3 and the 3
  // bytes make 27 in all.
  const Bytes built = build_pipeline_cache_file({1, 0x2ABC}, {9, 8, 7});
  EXPECT_EQ(built, [] {
    Bytes b = words({kTag, 1, 2, 1, 0x2ABC, 3});
    b.insert(b.end(), {9, 8, 7});
    return b;
  }());
}

TEST(PipelineCacheFile, EveryTruncationOfAFileIsSafe) {
  Bytes data(32 + 40, 0x5A);
  // Four keys put the data at byte 32, and with 72 data bytes the file is 104 long.
  const Bytes whole = build_pipeline_cache_file({1, 2, 3, 0x3FFF}, data);
  for (size_t n = 0; n <= whole.size(); ++n) {
    // A copy of exactly n bytes, so that a read past it shows under the sanitizer.
    const Bytes cut(whole.begin(), whole.begin() + static_cast<long>(n));
    auto f = parse_pipeline_cache_file(cut);
    // Below 32 bytes the header, the keys or the length word is incomplete, and then not even the
    // keys are used. From 32 to 103 the keys count but the data does not, as partial driver data
    // is dropped whole.
    if (n < 32) {
      EXPECT_FALSE(f.usable) << n;
    } else {
      EXPECT_TRUE(f.usable) << n;
      EXPECT_EQ(f.keys.size(), 4u);
      EXPECT_EQ(f.data_size, n == whole.size() ? data.size() : 0u) << n;
    }
    // Reached only for the complete file. The answer is not checked, since the filler is no real
    // driver header; the call is made so that the sanitizer sees what it reads.
    if (f.data_size) {
      VkPhysicalDeviceProperties props{};
      std::string why;
      pipeline_cache_data_matches(cut.data() + f.data_offset, f.data_size, props, &why);
    }
  }
}

TEST(PipelineCacheFile, DriverHeaderMustMatchTheDevice) {
  VkPhysicalDeviceProperties props{};
  props.vendorID = 0x10005;
  props.deviceID = 7;
  // Gives each UUID byte its own value, 0, 3, 6 up to 45, so a comparison at a shifted offset
  // cannot match by luck.
  for (uint32_t i = 0; i < VK_UUID_SIZE; ++i) props.pipelineCacheUUID[i] = static_cast<uint8_t>(i * 3);
  // Builds a driver header of four words and the 16-byte UUID, 32 bytes in all. uuid_flip names
  // the byte whose lowest bit is inverted, and -1 inverts none. length is the real size of the
  // result, set apart from the size the header claims, so that the two can disagree.
  auto header = [&](uint32_t size, uint32_t version, uint32_t vendor, uint32_t device, int uuid_flip,
                    size_t length) {
    Bytes b = words({size, version, vendor, device});
    for (uint32_t i = 0; i < VK_UUID_SIZE; ++i) b.push_back(props.pipelineCacheUUID[i] ^ (int(i) == uuid_flip ? 1 : 0));
    // Cuts the last UUID byte when length is 31, and pads with zeros when it is 48.
    b.resize(length, 0);
    return b;
  };
  // A claimed header size above 32 is accepted as long as it fits in the data: 40 in 48 bytes
  // passes, 64 in 48 does not. The UUID row changes byte 15, the last one, so a comparison that
  // stops early would be caught.
  struct Case {
    const char* name;
    Bytes data;
    bool ok;
  } cases[] = {
      {"matching", header(32, 1, 0x10005, 7, -1, 32), true},
      {"matching, longer header", header(40, 1, 0x10005, 7, -1, 48), true},
      {"shorter than a header", header(32, 1, 0x10005, 7, -1, 31), false},
      {"header size below 32", header(16, 1, 0x10005, 7, -1, 32), false},
      {"header size beyond the data", header(64, 1, 0x10005, 7, -1, 48), false},
      {"header version 2", header(32, 2, 0x10005, 7, -1, 32), false},
      {"another vendor", header(32, 1, 0x10DE, 7, -1, 32), false},
      {"another device", header(32, 1, 0x10005, 8, -1, 32), false},
      {"another cache UUID", header(32, 1, 0x10005, 7, 15, 32), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string why;
    EXPECT_EQ(pipeline_cache_data_matches(c.data.data(), c.data.size(), props, &why), c.ok) << why;
    // A reason is given exactly when the data is refused.
    EXPECT_EQ(why.empty(), c.ok);
  }
}

// Renderers made by load share the fixture's target.render_pass, so the pipelines they prepare
// suit the target that use_some_pipelines draws into.
class PipelineCacheTest : public RendererFixture {
 protected:
  // Draws a frame that needs several pipeline keys, one with modifier volumes.
  void use_some_pipelines(Renderer& r) {
    FrameMaker m;
    // The three quads differ in list or state words and need three pipelines, the number that the
    // round trip expects. The volume below is what brings in the modifier volume key.
    m.quad(velt::render::kListOpaque, 0, 0, 64, 64, 1.0f, 0xFFFFFFFFu, isp_word(6), tsp_word(), 1u << 7);
    m.quad(velt::render::kListOpaque, 0, 0, 64, 64, 1.0f, 0xFFFFFFFFu, isp_word(3, true, 2));
    m.quad(velt::render::kListTranslucent, 0, 0, 64, 64, 2.0f, 0x80FFFFFFu, isp_word(6, true), tsp_word(4, 5, true));
    m.volume(0, 0, 32, 32, 2.0f, 0.5f, 1);
    velt::render::vk::FrameGeometry g;
    // A failed ASSERT here leaves only this helper; the calling test runs on.
    ASSERT_TRUE(target.render(r, m.frame, g)) << target.error;
    // Callers destroy the renderer right after this, so the render has to be finished first. A
    // wait that returns false is tried twice more before it counts as a failure.
    ASSERT_TRUE(target.wait() || target.wait() || target.wait());
  }
  // Runs use_pipeline_cache on a fresh renderer and returns what it printed.
  std::string load(Renderer& r, const std::string& path) {
    // EXPECT rather than ASSERT, because ASSERT cannot be used in a function that returns a value.
    EXPECT_TRUE(r.create(ctx, target.render_pass)) << r.error;
    // Capturing starts after create, so only what use_pipeline_cache prints is compared.
    testing::internal::CaptureStdout();
    r.use_pipeline_cache(path);
    return testing::internal::GetCapturedStdout();
  }
  TempDir dir{"pipeline-cache"};
};

TEST_F(PipelineCacheTest, RoundTripPreparesEveryKeyWithItsDataAccepted) {
  const std::string path = dir.file("pipeline_cache.bin");
  EXPECT_EQ(load(renderer, path), "");  // missing file: nothing said
  EXPECT_EQ(renderer.prepared, 0u);
  use_some_pipelines(renderer);
  // Read before destroy, to be compared with the number of keys in the file and with what the
  // second renderer prepares.
  const uint32_t made = renderer.pipeline_count;
  EXPECT_EQ(made, 3u);
  renderer.destroy();  // saves

  const Bytes saved = read_file(path);
  auto file = parse_pipeline_cache_file(saved);
  ASSERT_TRUE(file.usable) << file.refused;
  EXPECT_EQ(file.keys.size(), made);
  // 32 bytes is the size of the driver's own header, so anything less could not hold real cache
  // data.
  EXPECT_GE(file.data_size, 32u);
  bool modvol_key = false;
  for (uint32_t k : file.keys) {
    // A key fits in 14 bits. Bit 13, the highest of them, is set for the pipeline with modifier
    // volumes.
    EXPECT_EQ(k & ~0x3FFFu, 0u);
    if (k & (1u << 13)) modvol_key = true;
  }
  EXPECT_TRUE(modvol_key);
  // The save goes by way of a .tmp file, which must be gone once the save is done.
  EXPECT_FALSE(std::ifstream(path + ".tmp").good());

  Renderer second;
  EXPECT_EQ(load(second, path), "");  // data accepted: no refusal printed
  // The second renderer has drawn nothing, so all its pipelines come from the keys in the file.
  EXPECT_EQ(second.prepared, made);
  EXPECT_EQ(second.pipeline_count, made);
  EXPECT_NE(second.pipeline_cache, VK_NULL_HANDLE);
  second.destroy();
}

TEST_F(PipelineCacheTest, RefusedFilesSayOneLineAndCostOnlyTheHeadStart) {
  use_some_pipelines(renderer);
  const std::string good_path = dir.file("good.bin");
  // The path is set only after drawing here, and the save in destroy still includes the pipelines
  // made before it.
  renderer.use_pipeline_cache(good_path);
  renderer.destroy();
  const Bytes good = read_file(good_path);
  auto parsed = parse_pipeline_cache_file(good);
  ASSERT_TRUE(parsed.usable);
  ASSERT_GE(parsed.data_size, 32u);
  const size_t n = parsed.keys.size();

  Bytes other_vendor = good;
  // The vendor word follows the size and version words of the driver header, hence offset 8 into
  // the data.
  other_vendor[parsed.data_offset + 8] ^= 0xFF;
  Bytes version2 = good;
  // Byte 4 is the low byte of the version word, which turns 1 into 2.
  version2[4] = 2;
  Bytes n_overflow = words({kTag, 1, 0x3FFFFFFC, 0, 0});
  Bytes no_keys = words({kTag, 1, 0, 0});
  Bytes long_length = good;
  long_length.resize(16 + 4 * n);
  put(long_length, 1000);
  // prepared shows what survives a refusal. Trouble in the driver data alone still leaves all n
  // keys to prepare, while trouble in the header or key list leaves 0. An intact file without keys
  // prepares nothing and prints nothing.
  struct Case {
    const char* name;
    Bytes bytes;
    uint32_t prepared;
    std::string said;
  } cases[] = {
      {"another vendor", other_vendor, uint32_t(n), "its driver data is for another device or driver"},
      {"version 2", version2, 0, "version 2 is not 1"},
      {"n overflowing", n_overflow, 0, "its key list is cut short"},
      {"no keys", no_keys, 0, ""},
      {"length beyond the file", long_length, uint32_t(n), "its driver data is cut short"},
      {"empty", {}, 0, "shorter than its header"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // One name serves all the cases, so each pass first overwrites what the previous renderer
    // saved there.
    const std::string path = dir.file(std::string("case.bin"));
    write_file(path, c.bytes);
    Renderer r;
    const std::string said = load(r, path);
    EXPECT_EQ(said, c.said.empty() ? "" : "pipelines: ignoring " + path + ": " + c.said + "\n");
    EXPECT_EQ(r.prepared, c.prepared);
    r.destroy();
    // The next shutdown replaced a refused file with a good one.
    auto again = parse_pipeline_cache_file(read_file(path));
    EXPECT_TRUE(again.usable);
    EXPECT_EQ(again.refused, "");
  }

  // A file past the bound is not read at all (sparse here: it costs no disk).
  const std::string huge = dir.file("huge.bin");
  write_file(huge, good);
  // The front of the file is still a good cache, so only its size, one byte past the bound, can
  // cause the refusal.
  std::filesystem::resize_file(huge, velt::render::vk::kMaxPipelineCacheBytes + 1);
  Renderer r;
  EXPECT_EQ(load(r, huge), "pipelines: ignoring " + huge + ": larger than 64 MiB\n");
  EXPECT_EQ(r.prepared, 0u);
  r.destroy();
  EXPECT_TRUE(parse_pipeline_cache_file(read_file(huge)).usable);
}

TEST_F(PipelineCacheTest, FailedSavesKeepTheOldFile) {
  // A path under a regular file cannot be written: nothing breaks, the file stays.
  const std::string plain = dir.file("plain");
  write_file(plain, {1, 2, 3});
  Renderer a;
  load(a, plain + "/pipeline_cache.bin");
  use_some_pipelines(a);
  a.destroy();
  EXPECT_EQ(read_file(plain), (Bytes{1, 2, 3}));

  // A temporary that cannot be made: the previous cache file is kept whole.
  const std::string path = dir.file("pipeline_cache.bin");
  // Holds no keys, whereas b would save those of the pipelines it draws with, so a save that got
  // through would show as a difference.
  const Bytes old = build_pipeline_cache_file({}, {});
  write_file(path, old);
  // A directory under the temporary's name makes opening it for writing fail.
  ASSERT_EQ(::mkdir((path + ".tmp").c_str(), 0700), 0);
  Renderer b;
  load(b, path);
  use_some_pipelines(b);
  b.destroy();
  EXPECT_EQ(read_file(path), old);
}

}  // namespace

namespace {

// Repeats the truncation test with data that a driver produced, so here the complete file must
// also match the device.
TEST_F(PipelineCacheTest, EveryTruncationOfARealFile) {
  const std::string path = dir.file("real.bin");
  renderer.use_pipeline_cache(path);
  use_some_pipelines(renderer);
  renderer.destroy();
  const Bytes whole = read_file(path);
  auto parsed = parse_pipeline_cache_file(whole);
  ASSERT_TRUE(parsed.usable);
  // The end of the length word, where the driver data starts.
  const size_t keys_end = 16 + 4 * parsed.keys.size();
  VkPhysicalDeviceProperties props{};
  vkGetPhysicalDeviceProperties(ctx.physical_device, &props);
  for (size_t n = 0; n <= whole.size(); ++n) {
    // Exactly n bytes, so that a read past them shows under the sanitizer.
    const Bytes cut(whole.begin(), whole.begin() + static_cast<long>(n));
    auto f = parse_pipeline_cache_file(cut);
    EXPECT_EQ(f.usable, n >= keys_end) << n;
    // The data counts only when complete; one missing byte drops it all.
    EXPECT_EQ(f.data_size != 0, n == whole.size()) << n;
    if (f.data_size) {
      std::string why;
      EXPECT_TRUE(pipeline_cache_data_matches(cut.data() + f.data_offset, f.data_size, props, &why)) << why;
    }
  }
  // Through a renderer at the boundaries: one line or none, never a fault.
  for (size_t n : {size_t{0}, size_t{11}, size_t{12}, size_t{15}, keys_end - 1, keys_end, whole.size() - 1}) {
    SCOPED_TRACE(n);
    // Written anew each pass, because the destroy of the pass before saved its own file to this
    // path.
    write_file(path, Bytes(whole.begin(), whole.begin() + static_cast<long>(n)));
    Renderer r;
    const std::string said = load(r, path);
    // Each of these lengths is cut somewhere, so exactly one line is expected. From keys_end on,
    // the line is about the data and the keys are still prepared.
    EXPECT_EQ(std::count(said.begin(), said.end(), '\n'), 1) << said;
    EXPECT_EQ(r.prepared, n >= keys_end ? parsed.keys.size() : 0u);
    r.destroy();
  }
}

}  // namespace
