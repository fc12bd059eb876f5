// The audio half of the one SDL layer: an audio stream on the default
// playback device (signed 16-bit little-endian stereo) with the calls the
// sound output needs, built on SDL2's queue mode. SDL2 has no rate control of
// its own, so a put resamples each block on the caller's thread by the
// stream's frequency ratio (above 1 plays faster: fewer frames). There is no
// callback and no buffer of ours between the caller and SDL: SDL locks its
// own queue, and its audio thread drains it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace velt::sdl {

// Linear fractional resampler over interleaved stereo frames. The phase and
// the last input frame carry over from block to block; at ratio 1.0 from the
// start, frames pass unchanged.
struct StereoResampler {
  static constexpr uint64_t kOne = uint64_t{1} << 32;  // one frame in phase units

  uint64_t step = kOne;   // input frames per output frame, 32.32 fixed point
  uint64_t phase = kOne;  // the next output frame; 0 = `last`, kOne = the block's first frame
  int16_t last[2] = {0, 0};

  void set_ratio(double ratio) { step = static_cast<uint64_t>(ratio * static_cast<double>(kOne) + 0.5); }
  bool unity() const { return step == kOne && phase == kOne; }

  // Appends the resampled frames of `frames` input frames to `out`.
  void run(const int16_t* in, size_t frames, std::vector<int16_t>& out);
};

struct AudioStream;

// SDL_InitSubSystem(SDL_INIT_AUDIO); false with SDL's reason.
bool init_audio(std::string& error);

// Opens the default playback device for S16LE stereo at `frequency`, paused,
// with SDL converting to whatever the device takes. Null with SDL's reason.
AudioStream* open_audio_device_stream(uint32_t frequency, std::string& error);

// Starts or stops the device draining the queue.
bool resume_audio_stream_device(AudioStream* stream, std::string& error);
void pause_audio_stream_device(AudioStream* stream);

// Queues `bytes` bytes of interleaved frames, resampled by the ratio; false
// when SDL refuses them.
bool put_audio_stream_data(AudioStream* stream, const int16_t* data, size_t bytes);

// Bytes waiting in the device's queue; -1 without a stream.
int get_audio_stream_queued(const AudioStream* stream);

// Sets the playback rate relative to the stream's frequency; false outside
// 0.01 to 100.
bool set_audio_stream_frequency_ratio(AudioStream* stream, float ratio);

void destroy_audio_stream(AudioStream* stream);

// Milliseconds since SDL was initialised.
uint64_t get_ticks();

}  // namespace velt::sdl
