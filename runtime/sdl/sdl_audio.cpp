/*
 * Plays interleaved 16-bit stereo through a queue that SDL drains, changing speed by linear
 * interpolation before the data is queued. A put goes through the stream's resampler unless the
 * step is one frame and the phase sits on a block's first frame. Audio must be initialised before
 * a device is opened, and the device stays silent until resumed.
 */
#include "runtime/sdl/sdl_audio.h"

#include <SDL.h>


namespace velt::sdl {

struct AudioStream {
  SDL_AudioDeviceID device = 0;
  StereoResampler resampler;
  std::vector<int16_t> scratch;  // one resampled block, reused
};

void StereoResampler::run(const int16_t* in, size_t frames, std::vector<int16_t>& out) {
  if (frames == 0) return;
  // Position 0 is the previous block's last frame and position j is this block's frame j - 1, so
  // interpolation can cross the boundary.
  auto at = [&](uint64_t j, int channel) -> int64_t { return j == 0 ? last[channel] : in[(j - 1) * 2 + channel]; };
  const uint64_t end = static_cast<uint64_t>(frames) << 32;
  while (phase <= end) {
    const uint64_t i = phase >> 32;
    const int64_t f = static_cast<int64_t>(phase & (kOne - 1));
    if (f == 0) {
      out.push_back(static_cast<int16_t>(at(i, 0)));
      out.push_back(static_cast<int16_t>(at(i, 1)));
    } else {
      if (i + 1 > frames) break;
      for (int c = 0; c < 2; ++c) {
        const int64_t a = at(i, c), b = at(i + 1, c);
        // Rounded to nearest: the difference times the fraction, in 32.32.
        out.push_back(static_cast<int16_t>(a + (((b - a) * f + (int64_t{1} << 31)) >> 32)));
      }
    }
    phase += step;
  }
  // Rebases the position for the next block. At ratio 0.5 a two-frame block gives positions 1, 1.5
  // and 2; the phase stops at 2.5 and becomes 0.5, halfway between this block's last frame and the
  // next one's first.
  phase -= end;
  last[0] = in[(frames - 1) * 2];
  last[1] = in[(frames - 1) * 2 + 1];
}

bool init_audio(std::string& error) {
  if (SDL_InitSubSystem(SDL_INIT_AUDIO) == 0) return true;
  error = SDL_GetError();
  return false;
}

AudioStream* open_audio_device_stream(uint32_t frequency, std::string& error) {
  SDL_AudioSpec want{};
  want.freq = static_cast<int>(frequency);
  want.format = AUDIO_S16LSB;
  want.channels = 2;
  want.samples = 512;
  want.callback = nullptr;  // queue mode
  SDL_AudioSpec have{};
  // No format changes are allowed, so queued data stays at four bytes a frame.
  const SDL_AudioDeviceID device = SDL_OpenAudioDevice(nullptr, 0, &want, &have, 0);
  if (device == 0) {
    error = SDL_GetError();
    return nullptr;
  }
  AudioStream* stream = new AudioStream;
  stream->device = device;
  return stream;
}

bool resume_audio_stream_device(AudioStream* stream, std::string& error) {
  if (!stream) {
    error = "no audio stream";
    return false;
  }
  SDL_PauseAudioDevice(stream->device, 0);
  return true;
}

void pause_audio_stream_device(AudioStream* stream) {
  if (stream) SDL_PauseAudioDevice(stream->device, 1);
}

bool put_audio_stream_data(AudioStream* stream, const int16_t* data, size_t bytes) {
  if (!stream) return false;
  const size_t frames = bytes / 4;
  if (frames == 0) return true;
  StereoResampler& r = stream->resampler;
  const int16_t* out = data;
  size_t out_bytes = frames * 4;
  if (!r.unity()) {
    stream->scratch.clear();
    r.run(data, frames, stream->scratch);
    out = stream->scratch.data();
    out_bytes = stream->scratch.size() * sizeof(int16_t);
  } else {
    // The bypass still records the last frame, because run interpolates from it if the ratio
    // changes later.
    r.last[0] = data[(frames - 1) * 2];
    r.last[1] = data[(frames - 1) * 2 + 1];
  }
  // A high ratio can skip a short block: at 4, single-frame blocks give output only every fourth
  // time.
  if (out_bytes == 0) return true;
  return SDL_QueueAudio(stream->device, out, static_cast<Uint32>(out_bytes)) >= 0;
}

int get_audio_stream_queued(const AudioStream* stream) {
  if (!stream) return -1;
  return static_cast<int>(SDL_GetQueuedAudioSize(stream->device));
}

bool set_audio_stream_frequency_ratio(AudioStream* stream, float ratio) {
  // The range SDL's own streams accept; anything else (NaN among it) is refused.
  if (!stream || !(ratio >= 0.01f && ratio <= 100.0f)) return false;
  // The phase is kept, so playback continues in place. The lower bound keeps the step above zero,
  // which the loop in run needs to end.
  stream->resampler.set_ratio(static_cast<double>(ratio));
  return true;
}

void destroy_audio_stream(AudioStream* stream) {
  if (!stream) return;
  SDL_CloseAudioDevice(stream->device);
  delete stream;
}

uint64_t get_ticks() { return SDL_GetTicks64(); }

}  // namespace velt::sdl
