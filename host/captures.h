// What a run records for later study: display-list dumps, the sound output
// (master volume, WAV recording, sound-CPU pc histogram), the write hash, the
// write log and the write watch, the serial-port capture, CPU samples, and the
// video- and sound-memory dumps taken when the run stops.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <string>
#include <vector>

#include "runtime/core/mmio.h"

namespace velt {
class System;
namespace mem {
class DcMemory;
}
}  // namespace velt

namespace velt::host {

// ---------------------------------------------------------------------------
// Display-list dumps (--dump-ta, --dump-ta-frame, --dump-ta-at-frame,
// --dump-ta-count, --dump-vram). One writer per run; its `on_render` is the
// PowerVR core's render hook.

// Files written in the first-64 mode and in the start-frame mode, over the
// whole process.
extern uint32_t g_dump_ta_written;
extern uint32_t g_dump_ta_at_frame_written;

class DisplayListDumper {
 public:
  static constexpr size_t kRegisterWords = 2048;  // 0x5F8000 upward
  static constexpr uint32_t kMaxNumbered = 64;    // first-64 mode cap
  static constexpr size_t kLargeWords = 512;      // first-64 mode: larger renders only

  // `frames` is the guest frame counter (the sync pulse generator's).
  DisplayListDumper(const mem::DcMemory& memory, const uint64_t& frames) : memory(memory), frames(frames) {}

  // True when any dump option asks for the writer to be installed.
  bool wanted() const { return !path.empty() || at_frame != 0; }

  void on_render(const std::vector<uint32_t>& words);

  // `--dump-ta FILE` alone on a run none of whose renders was large enough: one
  // line saying so and how to pick a render; empty otherwise.
  std::string closing_text() const;

  // Options.
  std::string path;          // --dump-ta FILE
  uint64_t render = 0;       // --dump-ta-frame N, 0 = unset
  uint64_t at_frame = 0;     // --dump-ta-at-frame N, 0 = unset
  uint32_t count = 1;        // --dump-ta-count K
  std::string vram_path;     // --dump-vram FILE
  // The PowerVR core's register image (kRegisterWords words). Null until a
  // core is wired: no register files are written then.
  const uint32_t* pvr_regs = nullptr;

  uint64_t renders = 0;
  size_t largest = 0;       // words of the largest render seen
  uint32_t written = 0;     // display lists this writer wrote (or tried to)
  bool vram_written = false;
  bool done = false;
  FILE* out = stdout;
  FILE* err = stderr;  // a file that cannot be written: one line of what is lost

 private:
  const mem::DcMemory& memory;
  const uint64_t& frames;
};

// Writes the register image as little-endian words; false when it cannot
// (`error`, when given, then says why).
bool write_register_image(const std::string& path, const uint32_t* regs, std::string* error = nullptr);

// ---------------------------------------------------------------------------
// Sound output: one call per 44.1 kHz stereo sample of the sound chip.

class SoundCapture {
 public:
  static constexpr size_t kHistogramWords = 0x80000;       // 2 MB of wave RAM in words
  static constexpr size_t kMaxWavBytes = 105840000;        // 600 s of 44.1 kHz stereo
  static constexpr uint32_t kRate = 44100;

  SoundCapture() : histogram(kHistogramWords, 0) {}

  // Counts the sound CPU's pc, hands the sample (scaled by the volume) to the
  // sink and appends it unscaled to the WAV recording.
  void on_sample(uint32_t arm_pc, int16_t left, int16_t right) {
    ++histogram[(arm_pc & 0x1FFFFCu) >> 2];
    if (to_sink) {
      int v = volume ? *volume : 100;
      if (v == 100)
        to_sink(left, right);
      else
        to_sink(static_cast<int16_t>(left * v / 100), static_cast<int16_t>(right * v / 100));
    }
    if (!wav_path.empty() && wav.size() * 2 <= kMaxWavBytes - 2) {
      wav.push_back(left);
      wav.push_back(right);
    }
  }

  std::vector<uint32_t> histogram;
  const int* volume = nullptr;                             // percent; null = 100
  std::function<void(int16_t left, int16_t right)> to_sink; // the host audio sink's push
  std::string wav_path;                                    // --wav FILE
  std::vector<int16_t> wav;                                // interleaved left, right
};

// "ARM7 pc histogram (per sample tick):" with the 12 busiest words, then "\n".
std::string histogram_line(const std::vector<uint32_t>& histogram);

// The 44-byte RIFF/WAVE PCM header for `data_bytes` bytes of 44.1 kHz stereo.
std::string wav_header(uint32_t data_bytes);

// Writes the WAV file and returns its closing line ("wrote ..."); when it
// cannot be written, prints one line of what is lost to `err` and returns "".
std::string write_wav(const std::string& path, const std::vector<int16_t>& samples, FILE* err = stderr);

// ---------------------------------------------------------------------------
// Write hash (--write-hash), write log (--write-log) and write watch
// (VELT_WATCH_WRITE).

class WriteHash {
 public:
  WriteHash() = default;
  ~WriteHash();
  WriteHash(const WriteHash&) = delete;
  WriteHash& operator=(const WriteHash&) = delete;

  // Opens the file, turns write tracking on and writes the header; false with
  // "cannot write PATH" in `error` when the file does not open.
  bool open(const std::string& path, mem::DcMemory& memory, bool mask_segment, std::string& error);
  bool is_open() const { return file != nullptr; }
  // The watchdog's step: one line at the first firing of each guest frame.
  void on_watchdog(uint64_t frame, uint64_t now, const mem::DcMemory& memory);
  // The closing line with the register file's cycle counter; closes the file
  // and returns "wrote PATH: N writes hashed\n" (empty when not open). When
  // a write or the close failed it prints one line of what is lost to `err`
  // instead and returns "".
  std::string close(uint64_t frame, uint64_t cycles, const mem::DcMemory& memory);

  std::string path;
  FILE* file = nullptr;
  FILE* err = stderr;
  uint64_t last_frame = ~uint64_t{0};
  int first_errno = 0;                        // of the first failed write
  uint64_t first_lost_frame = ~uint64_t{0};  // its frame line
};

class WriteLog {
 public:
  static constexpr uint64_t kDefaultCount = 1000000;

  WriteLog() = default;
  ~WriteLog();
  WriteLog(const WriteLog&) = delete;
  WriteLog& operator=(const WriteLog&) = delete;

  // Opens the file, logs the stores numbered [first, first + count) (count 0
  // stands for kDefaultCount) with the pc and pr of `system`'s register file,
  // and turns write tracking on; false with "cannot write PATH" otherwise.
  bool open(const std::string& path, System& system, uint64_t first, uint64_t count, bool mask_segment,
            std::string& error);
  bool is_open() const { return file != nullptr; }
  // Removes the memory map's callback, closes the file and returns
  // "wrote PATH\n" (empty when not open). When a write or the close failed
  // it prints one line of what is lost to `err` instead and returns "".
  std::string close(mem::DcMemory& memory);

  std::string path;
  FILE* file = nullptr;
  FILE* err = stderr;
  int first_errno = 0;  // of the first failed write
};

// Watches the range that `text` (ADDR or ADDR:LEN) names and prints every
// write into it to `out`; false with a one-line error for malformed text.
bool install_write_watch(System& system, const std::string& text, std::string& error, FILE* out = stderr);

// ---------------------------------------------------------------------------
// The SH-4 serial port with FIFO, which collects what the guest transmits.

class SerialCapture : public mem::MmioHandler {
 public:
  static constexpr size_t kMaxText = 1u << 20;

  uint32_t read(uint32_t address, uint32_t size) override;
  void write(uint32_t address, uint32_t value, uint32_t size) override;

  // "serial output (N bytes):\n...\n", empty when nothing was sent.
  std::string closing_text() const;

  std::string text;
  uint64_t dropped = 0;  // bytes beyond kMaxText
  FILE* notice = stderr;
};

// ---------------------------------------------------------------------------
// CPU samples (--sample N, --sample-file FILE).

struct CpuSample {
  uint64_t cycle;
  uint32_t pc;
  uint32_t r15;
  uint32_t r10;
  uint32_t sr;
  uint32_t pr;
};

class CpuSamples {
 public:
  static constexpr size_t kDefaultLimit = 1u << 20;  // 32 MB of samples
  static constexpr size_t kFirstShown = 40;
  static constexpr size_t kLastShown = 24;

  // The "sampler" event's record of the register file at `now`.
  void take(uint64_t now, const System& system);
  void add(const CpuSample& sample);

  // Every sample in order (the kept ones, then the latest ones taken after
  // the limit was reached).
  std::vector<CpuSample> all() const;
  size_t taken() const { return static_cast<size_t>(total); }

  // The closing output: with a sample file, the file and an empty text;
  // otherwise the "samples (first 40)" and "samples (last N)" lists.
  std::string finish(const std::string& sample_file) const;

  size_t limit = kDefaultLimit;
  std::vector<CpuSample> kept;
  std::vector<CpuSample> tail;  // ring of the latest kLastShown beyond the limit
  size_t tail_next = 0;
  uint64_t total = 0;
  FILE* notice = stderr;
};

// ---------------------------------------------------------------------------
// Dumps when the run stops.

// Each dump is saved whole through a temporary; one that cannot be written
// prints one line of what is lost to `err`.

// --dump-vram: the 8 MB of video memory (and FILE.regs from the register
// image when there is one). Returns the message, empty when FILE was not
// written.
std::string dump_vram(const std::string& path, const mem::DcMemory& memory, const uint32_t* pvr_regs,
                      FILE* err = stderr);

// --dump-aram: the 2 MB of sound RAM, no message on success.
bool dump_aram(const std::string& path, const mem::DcMemory& memory, FILE* err = stderr);

// --dump-flash: the 128 KB console flash, no message on success.
bool dump_flash(const std::string& path, const mem::DcMemory& memory, FILE* err = stderr);

}  // namespace velt::host
