// ADPCM channels against ffmpeg's Yamaha ADPCM codec, whose nibble stream is
// this chip's (low nibble first): ffmpeg encodes a signal into a WAV file and
// decodes it again; a channel playing the WAV's data at one sample per output
// sample must give ffmpeg's decoded samples.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "aica/mixer_fixture.h"
#include "support/sh4_toolchain.h"
#include "support/temp_dir.h"

namespace velt::test {
namespace {

using aica::Mixer;

struct Encoded {
  std::vector<uint8_t> nibbles;   // the WAV's data chunk
  std::vector<int16_t> decoded;   // ffmpeg's decoding of it
};

// Encodes the lavfi source `source` with adpcm_yamaha; false with a reason.
bool encode(const std::string& source, Encoded& out, std::string& why) {
  TempDir dir("adpcm");
  const std::string wav = dir.file("x.wav"), raw = dir.file("x.raw");
  std::string o, e;
  if (run_command({"ffmpeg", "-v", "error", "-y", "-f", "lavfi", "-i", source, "-ac", "1", "-c:a", "adpcm_yamaha", wav},
                  &o, &e, 60) != 0) {
    why = "ffmpeg encode: " + e;
    return false;
  }
  if (run_command({"ffmpeg", "-v", "error", "-y", "-i", wav, "-f", "s16le", "-acodec", "pcm_s16le", raw}, &o, &e,
                  60) != 0) {
    why = "ffmpeg decode: " + e;
    return false;
  }
  std::vector<uint8_t> file, pcm;
  if (!read_file(wav, &file, &why) || !read_file(raw, &pcm, &why)) return false;
  for (size_t at = 12; at + 8 <= file.size();) {
    const uint32_t size = file[at + 4] | file[at + 5] << 8 | file[at + 6] << 16 | uint32_t{file[at + 7]} << 24;
    if (std::memcmp(&file[at], "data", 4) == 0) {
      const size_t n = std::min<size_t>(size, file.size() - at - 8);
      out.nibbles.assign(file.begin() + static_cast<std::ptrdiff_t>(at + 8),
                         file.begin() + static_cast<std::ptrdiff_t>(at + 8 + n));
      break;
    }
    at += 8 + size + (size & 1);
  }
  out.decoded.resize(pcm.size() / 2);
  std::memcpy(out.decoded.data(), pcm.data(), out.decoded.size() * 2);
  if (out.nibbles.empty()) why = "no data chunk";
  return !out.nibbles.empty();
}

// Plays the nibbles on a channel of the given format; one output per sample.
std::vector<int16_t> play(const Encoded& enc, uint32_t format, size_t count) {
  MixerRig rig;
  std::memcpy(&rig.ram[0x10000], enc.nibbles.data(), enc.nibbles.size());
  rig.plain_channel(0, format, 0x10000, 0, static_cast<uint32_t>(std::min<size_t>(count + 8, 0xFFFF)), false);
  rig.key_on(0);
  std::vector<int16_t> out;
  for (size_t i = 0; i < count; ++i) out.push_back(static_cast<int16_t>(rig.sample().first));
  return out;
}

TEST(AdpcmFfmpeg, SineDecodesAsFfmpegDecodes) {
  Encoded enc;
  std::string why;
  if (!encode("sine=frequency=997:sample_rate=44100:duration=0.5", enc, why)) GTEST_SKIP() << why;
  const size_t n = std::min<size_t>(enc.decoded.size(), 20000);
  ASSERT_GT(n, 10000u);
  const std::vector<int16_t> want(enc.decoded.begin(), enc.decoded.begin() + static_cast<std::ptrdiff_t>(n));
  EXPECT_EQ(play(enc, Mixer::Adpcm, n), want);
  EXPECT_EQ(play(enc, Mixer::AdpcmStream, n), want);
}

TEST(AdpcmFfmpeg, LoudNoiseAgreesUntilTheCapActs) {
  Encoded enc;
  std::string why;
  if (!encode("anoisesrc=d=0.3:c=white:a=1.0:r=44100:seed=7", enc, why)) GTEST_SKIP() << why;
  const size_t n = std::min<size_t>(enc.decoded.size(), 12000);
  const std::vector<int16_t> got = play(enc, Mixer::AdpcmStream, n);
  size_t d = 0;
  while (d < n && got[d] == enc.decoded[d]) ++d;
  ASSERT_LT(d, n) << "loud noise is expected to reach the cap";
  ASSERT_GT(d, 0u);
  // Replay the decoder state up to the first difference: the cap acts there.
  int32_t step = 127, previous = 0;
  for (size_t i = 0; i < d; ++i) {
    const uint32_t nib = (enc.nibbles[i / 2] >> ((i & 1) * 4)) & 0xF;
    previous = aica::adpcm_decode(nib, step, previous);
  }
  const uint32_t nib = (enc.nibbles[d / 2] >> ((d & 1) * 4)) & 0xF;
  static constexpr int32_t kScale[8] = {1, 3, 5, 7, 9, 11, 13, 15};
  EXPECT_GT((kScale[nib & 7] * step) >> 3, 0x7FFF) << "first difference at " << d;
}

}  // namespace
}  // namespace velt::test
