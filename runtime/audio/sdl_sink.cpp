/*
 * Collects stereo samples pushed one frame at a time and hands them to an SDL stream in whole
 * blocks, reading the queue level before each block to adjust the playback rate or drop the block.
 * push does nothing until open has succeeded; flush delivers a partly filled block, while close
 * throws it away.
 */
#include "runtime/audio/sdl_sink.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>

#include "runtime/core/helpers.h"
#include "runtime/sdl/sdl_audio.h"

namespace velt::audio {

Sink::~Sink() {
  sdl::destroy_audio_stream(stream);
  stream = nullptr;
}

bool Sink::open(uint32_t rate) {
  close();
  frequency = rate;
  std::string reason;
  if (!sdl::init_audio(reason)) {
    error = "SDL_InitSubSystem(audio): " + reason;
    return false;
  }
  sdl::AudioStream* s = sdl::open_audio_device_stream(rate, reason);
  if (!s) {
    error = "SDL_OpenAudioDeviceStream: " + reason;
    return false;
  }
  // The stream stays in a local until it runs, so a failed open leaves is_open false.
  if (!sdl::resume_audio_stream_device(s, reason)) {
    error = "SDL_ResumeAudioStreamDevice: " + reason;
    sdl::destroy_audio_stream(s);
    return false;
  }
  stream = s;
  buffer.reserve(2 * kBlockFrames);
  return true;
}

void Sink::close() {
  sdl::destroy_audio_stream(stream);
  stream = nullptr;
  buffer.clear();
}

void Sink::push(short left, short right) {
  if (!stream) return;
  buffer.push_back(left);
  buffer.push_back(right);
  ++pushed;
  if (buffer.size() < 2 * kBlockFrames) return;

  const int queued = sdl::get_audio_stream_queued(stream);
  // SDL counts bytes and a frame takes 4, so 4096 bytes are 1024 frames; an error counts as an
  // empty queue.
  const uint32_t frames = queued > 0 ? static_cast<uint32_t>(queued) / 4 : 0;
  // Before the first accepted block an empty queue is normal, not an underrun.
  if (frames == 0 && blocks > 0) ++underruns;
  if (adaptive && target != 0) {
    // With target 1000, gain 0.01 and 1500 frames queued, c is 0.005: playback runs 0.5% faster
    // and drains the queue.
    float c = (static_cast<float>(frames) - static_cast<float>(target)) / static_cast<float>(target) * gain;
    c = std::clamp(c, -gain, gain);
    const float r = 1.0f + c;
    if (std::fabs(r - ratio) > 0.0002f) {
      sdl::set_audio_stream_frequency_ratio(stream, r);
      ratio = r;
    }
  }
  if (frames > drop_limit) {
    if (env_set("VELT_AUDIO_TRACE"))
      std::fprintf(stderr, "audio: drop at %llu ms, %u queued\n", static_cast<unsigned long long>(sdl::get_ticks()),
                   frames);
    dropped += kBlockFrames;
    buffer.clear();
    return;
  }
  // A block SDL refuses is lost like a dropped one.
  if (sdl::put_audio_stream_data(stream, buffer.data(), buffer.size() * sizeof(int16_t)))
    ++blocks;
  else
    dropped += kBlockFrames;
  buffer.clear();
}

void Sink::flush() {
  if (!stream || buffer.empty()) return;
  if (sdl::put_audio_stream_data(stream, buffer.data(), buffer.size() * sizeof(int16_t)))
    ++blocks;
  else
    dropped += buffer.size() / 2;
  buffer.clear();
}

uint32_t Sink::queued_samples() const {
  if (!stream) return 0;
  const int queued = sdl::get_audio_stream_queued(stream);
  return queued > 0 ? static_cast<uint32_t>(queued) / 4 : 0;
}

}  // namespace velt::audio
