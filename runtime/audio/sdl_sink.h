// The host audio output: plays the sound chip's samples on the default
// playback device. Samples are collected into blocks of 512 stereo frames;
// each finished block steers the stream's playback rate by the queue level
// (so the queue absorbs the drift between guest and host clocks) and is
// dropped when the queue has grown far beyond its target.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace velt::sdl {
struct AudioStream;
}

namespace velt::audio {

struct Sink {
  static constexpr uint32_t kBlockFrames = 512;

  // Opens the default playback device at `frequency`; false with `error` set.
  bool open(uint32_t frequency);
  void close();
  // One stereo sample; nothing happens while no stream is open.
  void push(short left, short right);
  // Hands a partly filled block to the stream (end of the run).
  void flush();
  // Frames waiting in the stream's queue.
  uint32_t queued_samples() const;
  bool is_open() const { return stream != nullptr; }

  Sink() = default;
  ~Sink();
  Sink(const Sink&) = delete;
  Sink& operator=(const Sink&) = delete;

  uint32_t drop_limit = 0;  // queued frames above which a finished block is dropped
  uint32_t target = 0;      // queue level the steering aims at; 0 = no steering
  float gain = 0;           // largest relative change of the playback rate
  bool adaptive = false;
  uint64_t pushed = 0;
  uint64_t dropped = 0;     // frames
  uint64_t blocks = 0;
  uint64_t underruns = 0;
  float ratio = 0;          // frequency ratio last set on the stream
  sdl::AudioStream* stream = nullptr;
  std::vector<int16_t> buffer;  // interleaved left, right
  uint32_t frequency = 0;
  std::string error;
};

}  // namespace velt::audio
