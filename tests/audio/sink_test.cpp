// The host audio sink and the SDL audio stream under SDL's dummy and disk
// drivers (no sound card): blocks, steering, drops, underruns, the
// resampler, and what reaches the device.
#include <gtest/gtest.h>

#include <SDL.h>

#include <chrono>
#include <cmath>
#include <cstring>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <thread>
#include <vector>

#include "runtime/audio/sdl_sink.h"
#include "runtime/sdl/sdl_audio.h"
#include "support/temp_dir.h"

namespace velt::test {
namespace {

using audio::Sink;

// A sink configured as the runner configures it, on the given driver; the
// audio subsystem is shut down afterwards so that the next test may pick
// another driver.
struct SinkRig {
  Sink sink{};
  explicit SinkRig(const char* driver, const std::string& disk_file = "") {
    setenv("SDL_AUDIODRIVER", driver, 1);
    if (!disk_file.empty()) setenv("SDL_DISKAUDIOFILE", disk_file.c_str(), 1);
    sink.drop_limit = 8192;
    sink.target = 3072;
    sink.gain = 0.005f;
    sink.adaptive = true;
    sink.ratio = 1.0f;
    sink.frequency = 44100;
  }
  ~SinkRig() {
    sink.close();
    while (SDL_WasInit(SDL_INIT_AUDIO)) SDL_QuitSubSystem(SDL_INIT_AUDIO);
    unsetenv("SDL_DISKAUDIOFILE");
  }
  bool open() { return sink.open(44100); }
  // Holds the queue: the device stops draining.
  void hold() { sdl::pause_audio_stream_device(sink.stream); }
  // Puts `frames` frames straight into the stream.
  void fill(uint32_t frames) {
    std::vector<int16_t> data(frames * 2, 7);
    ASSERT_TRUE(sdl::put_audio_stream_data(sink.stream, data.data(), data.size() * 2));
  }
  void push_block() {
    for (uint32_t i = 0; i < Sink::kBlockFrames; ++i) sink.push(1, -1);
  }
};

TEST(Sink, ClosedSinkDiscardsEverything) {
  Sink sink{};
  for (int i = 0; i < 2000; ++i) sink.push(1, 2);
  sink.flush();
  EXPECT_EQ(sink.pushed, 0u);
  EXPECT_EQ(sink.blocks, 0u);
  EXPECT_EQ(sink.queued_samples(), 0u);
  EXPECT_FALSE(sink.is_open());
}

TEST(Sink, OpenFailsOnAnUnknownDriver) {
  SinkRig rig("bogus");
  EXPECT_FALSE(rig.open());
  EXPECT_EQ(rig.sink.error, "SDL_InitSubSystem(audio): Audio target 'bogus' not available");
  EXPECT_FALSE(rig.sink.is_open());
}

TEST(Sink, BlocksOf512Frames) {
  SinkRig rig("dummy");
  ASSERT_TRUE(rig.open()) << rig.sink.error;
  rig.hold();
  rig.sink.adaptive = false;
  for (int i = 0; i < 511; ++i) rig.sink.push(static_cast<short>(i), static_cast<short>(-i));
  EXPECT_EQ(rig.sink.buffer.size(), 1022u);
  EXPECT_EQ(rig.sink.blocks, 0u);
  EXPECT_EQ(rig.sink.queued_samples(), 0u);
  rig.sink.push(511, -511);
  EXPECT_EQ(rig.sink.blocks, 1u);
  EXPECT_TRUE(rig.sink.buffer.empty());
  EXPECT_EQ(rig.sink.queued_samples(), 512u) << "2048 bytes";
  EXPECT_EQ(rig.sink.pushed, 512u);
  // A partial block goes out on flush, without steering or a drop test.
  for (int i = 0; i < 10; ++i) rig.sink.push(1, 1);
  rig.sink.flush();
  EXPECT_EQ(rig.sink.blocks, 2u);
  EXPECT_EQ(rig.sink.queued_samples(), 522u);
}

TEST(Sink, SteeringByQueueLevel) {
  struct Case {
    uint32_t queued;
    uint32_t target;
    float ratio;
  } cases[] = {
      {3072, 3072, 1.0f},
      {6144, 3072, 1.005f},
      {2500, 3072, 1.0f - 0.005f * 572.0f / 3072.0f},
      {0, 3072, 0.995f},
      {8000, 3072, 1.005f},          // limited to the gain
      {6144, 0, 1.0f},               // target 0: no steering
      {3072 + 100, 3072, 1.0f},      // within 0.0002 of the last ratio
  };
  for (const Case& c : cases) {
    SinkRig rig("dummy");
    ASSERT_TRUE(rig.open()) << rig.sink.error;
    rig.hold();
    rig.sink.target = c.target;
    if (c.queued) rig.fill(c.queued);
    rig.push_block();
    EXPECT_FLOAT_EQ(rig.sink.ratio, c.ratio) << c.queued << " " << c.target;
  }
}

TEST(Sink, DropAboveTheLimit) {
  for (uint32_t queued : {8192u, 8193u}) {
    SinkRig rig("dummy");
    ASSERT_TRUE(rig.open()) << rig.sink.error;
    rig.hold();
    rig.sink.adaptive = false;
    rig.fill(queued);
    rig.push_block();
    if (queued > 8192) {
      EXPECT_EQ(rig.sink.dropped, 512u);
      EXPECT_EQ(rig.sink.blocks, 0u);
      EXPECT_EQ(rig.sink.queued_samples(), queued);
    } else {
      EXPECT_EQ(rig.sink.dropped, 0u);
      EXPECT_EQ(rig.sink.blocks, 1u);
    }
    EXPECT_TRUE(rig.sink.buffer.empty());
  }
}

TEST(Sink, UnderrunsAfterTheFirstBlock) {
  SinkRig rig("dummy");
  ASSERT_TRUE(rig.open()) << rig.sink.error;
  rig.hold();
  rig.push_block();
  EXPECT_EQ(rig.sink.blocks, 1u);
  EXPECT_EQ(rig.sink.underruns, 0u) << "the first block finds the queue empty by nature";
  // A fresh device has an empty queue, as a device that drained it would.
  ASSERT_TRUE(rig.open());
  rig.hold();
  rig.push_block();
  EXPECT_EQ(rig.sink.underruns, 1u);
  rig.push_block();
  EXPECT_EQ(rig.sink.underruns, 1u) << "the queue holds the previous block";
  EXPECT_EQ(rig.sink.blocks, 3u);
}

TEST(Sink, RatiosOutsideTheStreamRangeAreRefused) {
  SinkRig rig("dummy");
  ASSERT_TRUE(rig.open()) << rig.sink.error;
  for (float bad : {0.0f, -1.0f, 0.001f, 1000.0f, std::nanf("")})
    EXPECT_FALSE(sdl::set_audio_stream_frequency_ratio(rig.sink.stream, bad)) << bad;
  EXPECT_TRUE(sdl::set_audio_stream_frequency_ratio(rig.sink.stream, 0.01f));
  EXPECT_TRUE(sdl::set_audio_stream_frequency_ratio(rig.sink.stream, 100.0f));
  EXPECT_FALSE(sdl::set_audio_stream_frequency_ratio(nullptr, 1.0f));
}

// A block that SDL refuses (here: its device was closed behind the sink's
// back) is counted as 512 dropped frames, not as a block.
TEST(Sink, ARefusedBlockCountsAsDropped) {
  SinkRig rig("dummy");
  ASSERT_TRUE(rig.open()) << rig.sink.error;
  rig.sink.adaptive = false;
  rig.push_block();
  ASSERT_EQ(rig.sink.blocks, 1u);
  for (SDL_AudioDeviceID id = 1; id < 64; ++id) SDL_CloseAudioDevice(id);
  rig.push_block();
  EXPECT_EQ(rig.sink.blocks, 1u);
  EXPECT_EQ(rig.sink.dropped, 512u);
  EXPECT_EQ(rig.sink.pushed, 1024u);
}

// ---------------------------------------------------------------------------

std::vector<int16_t> ramp(size_t frames) {
  std::vector<int16_t> v(frames * 2);
  for (size_t i = 0; i < frames; ++i) {
    v[2 * i] = static_cast<int16_t>(1000 + (i * 37) % 20000);
    v[2 * i + 1] = static_cast<int16_t>(-1000 - (i * 11) % 20000);
  }
  return v;
}

TEST(Resampler, UnityPassesFramesUnchangedAcrossBlocks) {
  const std::vector<int16_t> in = ramp(5000);
  sdl::StereoResampler r;
  std::vector<int16_t> out;
  size_t at = 0;
  for (size_t size : {1u, 511u, 512u, 3000u, 976u}) {
    r.run(in.data() + 2 * at, size, out);
    at += size;
  }
  EXPECT_EQ(out, in);
}

TEST(Resampler, BlockSplitDoesNotChangeTheOutput) {
  const std::vector<int16_t> in = ramp(6000);
  for (double ratio : {1.005, 0.995, 0.5, 1.7}) {
    sdl::StereoResampler whole;
    whole.set_ratio(ratio);
    std::vector<int16_t> a, b;
    whole.run(in.data(), 6000, a);
    sdl::StereoResampler split;
    split.set_ratio(ratio);
    for (size_t at = 0; at < 6000; at += 512) split.run(in.data() + 2 * at, std::min<size_t>(512, 6000 - at), b);
    EXPECT_EQ(a, b) << ratio;
    EXPECT_NEAR(static_cast<double>(a.size() / 2), 6000 / ratio, 1.0) << ratio;
  }
}

TEST(Resampler, HalfRateInterpolatesMidpoints) {
  const int16_t in[] = {100, -100, 300, -300, 500, -500};
  sdl::StereoResampler r;
  r.set_ratio(0.5);
  std::vector<int16_t> out;
  r.run(in, 3, out);
  EXPECT_EQ(out, (std::vector<int16_t>{100, -100, 200, -200, 300, -300, 400, -400, 500, -500}));
}

// ---------------------------------------------------------------------------

// The frames the disk driver wrote between the silence before the first block
// (the device plays from the moment it opens) and the silence after the
// queue drained.
// The disk driver writes the device's output in real time, silence once the
// queue is empty: wait until the file holds the pushed frames and 4096 frames
// more, so the last block has surely reached it whatever the machine's load.
std::vector<int16_t> captured(SinkRig& rig, const std::string& path, size_t pushed_frames) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  std::error_code ec;
  while (std::chrono::steady_clock::now() < deadline &&
         (rig.sink.queued_samples() != 0 || std::filesystem::file_size(path, ec) < (pushed_frames + 4096) * 4 || ec))
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  rig.sink.close();
  std::ifstream in(path, std::ios::binary);
  std::vector<char> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::vector<int16_t> frames(bytes.size() / 2);
  std::memcpy(frames.data(), bytes.data(), frames.size() * 2);
  size_t first = 0;
  while (first + 1 < frames.size() && frames[first] == 0 && frames[first + 1] == 0) first += 2;
  size_t n = first;
  while (n + 1 < frames.size() && (frames[n] != 0 || frames[n + 1] != 0)) n += 2;
  for (size_t i = n; i < frames.size(); ++i) EXPECT_EQ(frames[i], 0) << "silence after the queued frames";
  return std::vector<int16_t>(frames.begin() + static_cast<std::ptrdiff_t>(first),
                              frames.begin() + static_cast<std::ptrdiff_t>(n));
}

TEST(SinkDisk, UnityRatioDeliversThePushedFrames) {
  TempDir dir("sink");
  const std::string path = dir.file("out.raw");
  SinkRig rig("disk", path);
  ASSERT_TRUE(rig.open()) << rig.sink.error;
  rig.sink.adaptive = false;
  const std::vector<int16_t> in = ramp(6000);
  // Queued while the device is held, so a descheduled test thread cannot let it
  // run dry (and play silence) between two blocks.
  rig.hold();
  for (size_t i = 0; i < 6000; ++i) rig.sink.push(in[2 * i], in[2 * i + 1]);
  rig.sink.flush();
  std::string error;
  ASSERT_TRUE(sdl::resume_audio_stream_device(rig.sink.stream, error)) << error;
  EXPECT_EQ(captured(rig, path, 6000), in);
}

TEST(SinkDisk, FixedRatioPlaysFewerFrames) {
  TempDir dir("sink");
  const std::string path = dir.file("out.raw");
  SinkRig rig("disk", path);
  ASSERT_TRUE(rig.open()) << rig.sink.error;
  rig.sink.adaptive = false;
  ASSERT_TRUE(sdl::set_audio_stream_frequency_ratio(rig.sink.stream, 1.005f));
  const std::vector<int16_t> in = ramp(8192);
  // Queued while the device is held, so a descheduled test thread cannot let it
  // run dry (and play silence) between two blocks.
  rig.hold();
  for (size_t i = 0; i < 8192; ++i) rig.sink.push(in[2 * i], in[2 * i + 1]);
  rig.sink.flush();
  std::string error;
  ASSERT_TRUE(sdl::resume_audio_stream_device(rig.sink.stream, error)) << error;
  const std::vector<int16_t> out = captured(rig, path, 8192);
  EXPECT_NEAR(static_cast<double>(out.size() / 2), 8192 / static_cast<double>(1.005f), 1.0);
}

}  // namespace
}  // namespace velt::test
