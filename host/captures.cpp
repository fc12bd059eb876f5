/*
 * Collects what a running guest does and turns it into files and closing text. Hooks called during
 * the run either write at once (display lists, write hash, write log, write watch) or fill memory
 * (serial text, CPU samples) that a closing call formats later. Whole images go through save_file,
 * while the hash and log keep a FILE open, remember the first failed write and report it in
 * close(). A failed capture costs one printed line and does not stop the run. The log and watch
 * callbacks hold raw pointers into System, so it must outlive them.
 */
#include "host/line_format.h"
#include "host/captures.h"

#include <algorithm>
#include <cerrno>
#include <cstdarg>
#include <cstring>

#include "runtime/core/ctx.h"
#include "runtime/core/dc_memory.h"
#include "runtime/core/file_save.h"
#include "host/report.h"
#include "runtime/core/system.h"

namespace velt::host {

// Both counters double as the next numeric file suffix, so a second dumper in the same process
// continues the numbering instead of starting again at 000.
uint32_t g_dump_ta_written = 0;
uint32_t g_dump_ta_at_frame_written = 0;

namespace {


using ull = unsigned long long;

bool write_bytes(const std::string& path, const void* data, size_t size, std::string* error) {
  return save_file(path, data, size, error);
}

// Stores byte by byte, so the result is the same on any host byte order and p needs no alignment.
void put32le(uint8_t* p, uint32_t v) {
  p[0] = static_cast<uint8_t>(v);
  p[1] = static_cast<uint8_t>(v >> 8);
  p[2] = static_cast<uint8_t>(v >> 16);
  p[3] = static_cast<uint8_t>(v >> 24);
}

void put16le(uint8_t* p, uint16_t v) {
  p[0] = static_cast<uint8_t>(v);
  p[1] = static_cast<uint8_t>(v >> 8);
}

bool write_words(const std::string& path, const uint32_t* words, size_t count, std::string* error) {
  // Builds the full little-endian image first, because the words in memory are in host order; this
  // briefly needs another count * 4 bytes.
  std::vector<uint8_t> bytes(count * 4);
  for (size_t i = 0; i < count; ++i) put32le(&bytes[i * 4], words[i]);
  return write_bytes(path, bytes.data(), bytes.size(), error);
}

// Closes a streamed capture; true when every write and the close succeeded.
// `error` gets "cannot write PATH: reason" otherwise.
bool close_stream(FILE*& file, const std::string& path, int first_errno, std::string& error) {
  // Zero means no failure so far. Each step below records its error only while ok still holds, so
  // the message names the earliest cause and not a later consequence of it.
  int err = first_errno;
  bool ok = first_errno == 0;
  if (std::fflush(file) != 0 && ok) {
    ok = false;
    err = errno;
  }
  // The stream's error flag is sticky and catches a failed write that nobody recorded. Its errno
  // is long gone by now, hence the generic EIO.
  if (std::ferror(file) && ok) {
    ok = false;
    err = EIO;
  }
  // fclose stands left of the && so that it runs even after an earlier failure; otherwise the
  // handle would leak.
  if (std::fclose(file) != 0 && ok) {
    ok = false;
    err = errno;
  }
  // Clearing the caller's pointer makes is_open() false and keeps the destructor from closing the
  // stream a second time.
  file = nullptr;
  if (!ok) error = "cannot write " + path + ": " + std::strerror(err ? err : EIO);
  return ok;
}

}  // namespace

// ---------------------------------------------------------------------------

bool write_register_image(const std::string& path, const uint32_t* regs, std::string* error) {
  // This path leaves error untouched, so the callers here test the pointer before they call and
  // print error only after a real write attempt.
  if (!regs) return false;
  return write_words(path, regs, DisplayListDumper::kRegisterWords, error);
}

// Counts the render, lets the active mode decide whether it is wanted and under which name, then
// writes it. The modes are one numbered render, renders from a start frame on, or the first large
// ones. Once done is set, later renders are not even counted.
void DisplayListDumper::on_render(const std::vector<uint32_t>& words) {
  if (done) return;
  // A start frame without --dump-ta names no file: nothing is written (the
  // option parser said so), not even video memory beside an empty name.
  if (path.empty()) {
    done = true;
    return;
  }
  ++renders;
  const size_t w = words.size();
  // Updated before the mode checks can return, because closing_text() reports the largest render
  // even when none was dumped.
  largest = std::max(largest, w);
  std::string name;
  if (render != 0 && at_frame == 0) {
    if (renders != render) return;
    name = path;
  } else if (at_frame != 0) {
    // frames refers to the live guest counter, so each render from at_frame on qualifies until
    // count is reached. A count of 3 gives the suffixes .000, .001 and .002; a count of 1 uses the
    // bare path.
    if (frames < at_frame) return;
    name = count <= 1 ? path : format_line("%s.%03u", path.c_str(), g_dump_ta_at_frame_written);
  } else {
    // The comparison is strict: a render of 512 words is skipped and one of 513 is dumped.
    if (w <= kLargeWords) return;
    if (g_dump_ta_written >= kMaxNumbered) return;
    name = format_line("%s.%03u", path.c_str(), g_dump_ta_written);
    // Advanced before the write, so a failed file still uses up its number and one of the
    // kMaxNumbered places.
    ++g_dump_ta_written;
  }

  // Counts attempts, not successes; after a failed write closing_text() therefore does not claim
  // that no render was large enough.
  ++written;
  std::string error;
  if (write_words(name, words.data(), w, &error))
    std::fprintf(out, "wrote %s: render %llu at frame %llu, %zu parameter words (%zu chunks)\n", name.c_str(),
                 static_cast<ull>(renders), static_cast<ull>(frames), w, w / 8);
  else
    std::fprintf(err, "%s; the display list of render %llu is lost\n", error.c_str(), static_cast<ull>(renders));

  // vram_path only switches this on; the file name comes from the display list it belongs to, for
  // example "ta.000.vram" beside "ta.000". The flag is set before writing, so video memory is
  // tried once per dumper, with the first list dumped, and a failure is not retried.
  if (!vram_path.empty() && !vram_written) {
    vram_written = true;
    const std::string vram_name = name + ".vram";
    if (write_bytes(vram_name, memory.vram.get(), mem::DcMemory::kVramSize, &error))
      std::fprintf(out, "wrote %s: video memory as it was for that render\n", vram_name.c_str());
    else
      std::fprintf(err, "%s; the video memory of render %llu is lost\n", error.c_str(), static_cast<ull>(renders));
    if (pvr_regs && !write_register_image(name + ".vram.regs", pvr_regs, &error))
      std::fprintf(err, "%s; the PowerVR registers of render %llu are lost\n", error.c_str(),
                   static_cast<ull>(renders));
  }

  // A single requested render finishes the dumper whether or not its file could be written.
  if (render != 0) {
    done = true;
  } else if (at_frame != 0) {
    // Raised after the name was formed, which is why suffixes start at 000. With count 3 the third
    // render brings this to 3 and ends the dump.
    ++g_dump_ta_at_frame_written;
    if (g_dump_ta_at_frame_written >= count) done = true;
  }
}

std::string DisplayListDumper::closing_text() const {
  if (path.empty() || render != 0 || at_frame != 0 || written != 0) return {};
  return format_line("--dump-ta: nothing written: no render was larger than %zu words (the largest of %llu had %zu); "
                     "pick one with --dump-ta-frame N\n",
                     kLargeWords, static_cast<ull>(renders), largest);
}

// ---------------------------------------------------------------------------

std::string histogram_line(const std::vector<uint32_t>& histogram) {
  std::vector<std::pair<uint64_t, uint32_t>> hot;  // (count, byte offset)
  // Each histogram slot stands for one 4-byte word, so slot 0x40 is listed as offset 0x100. Slots
  // that were never hit are left out.
  for (size_t i = 0; i < histogram.size(); ++i)
    if (histogram[i] != 0) hot.emplace_back(histogram[i], static_cast<uint32_t>(i * 4));
  const size_t shown = std::min<size_t>(hot.size(), 12);
  // Orders just the entries that will be shown. Equal counts put the higher offset first, which
  // keeps the line identical between runs with the same histogram.
  std::partial_sort(hot.begin(), hot.begin() + static_cast<std::ptrdiff_t>(shown), hot.end(),
                    [](const auto& a, const auto& b) { return a.first != b.first ? a.first > b.first : a.second > b.second; });
  std::string text = "ARM7 pc histogram (per sample tick):";
  for (size_t i = 0; i < shown; ++i) text += format_line(" %08x:%llu", hot[i].second, static_cast<ull>(hot[i].first));
  text += "\n";
  return text;
}

// Fields are placed by hand at fixed offsets, so no struct padding or host byte order can leak
// into the file. The RIFF size leaves out its own first 8 bytes: 44 - 8 = 36 plus the data, so 4
// data bytes give 40. One frame is 2 channels of 2 bytes, hence the block size 4 and the byte rate
// 44100 * 4 = 176400.
std::string wav_header(uint32_t data_bytes) {
  uint8_t h[44];
  std::memcpy(h, "RIFF", 4);
  put32le(h + 4, data_bytes + 36);
  std::memcpy(h + 8, "WAVEfmt ", 8);
  put32le(h + 16, 16);
  put16le(h + 20, 1);
  put16le(h + 22, 2);
  put32le(h + 24, SoundCapture::kRate);
  put32le(h + 28, SoundCapture::kRate * 4);
  put16le(h + 32, 4);
  put16le(h + 34, 16);
  std::memcpy(h + 36, "data", 4);
  put32le(h + 40, data_bytes);
  return std::string(reinterpret_cast<const char*>(h), sizeof h);
}

std::string write_wav(const std::string& path, const std::vector<int16_t>& samples, FILE* err) {
  // The recording is capped well below 4 GB, so the sizes fit the header.
  const size_t data_bytes = samples.size() * 2;
  std::string bytes = wav_header(static_cast<uint32_t>(data_bytes));
  bytes.resize(bytes.size() + data_bytes);
  // Samples start right after the 44-byte header. The cast to unsigned keeps the two's complement
  // bits, so -2 is stored as FE FF.
  for (size_t i = 0; i < samples.size(); ++i)
    put16le(reinterpret_cast<uint8_t*>(&bytes[44 + i * 2]), static_cast<uint16_t>(samples[i]));
  // A frame is one left and right pair, 4 bytes; 176400 data bytes are 44100 frames, or 1.0 s.
  const size_t frames = data_bytes / 4;
  HostRounding rounding;
  std::string error;
  // Header and data go to a temporary beside the path, which replaces the path
  // only when every write and the close succeeded.
  if (!save_file(path, bytes.data(), bytes.size(), &error)) {
    // Keeps just the text after the last ": ", since the message below already names the path;
    // without such a separator the whole error is used.
    const size_t colon = error.rfind(": ");
    const std::string reason = colon == std::string::npos ? error : error.substr(colon + 2);
    std::fprintf(err, "wav: cannot write %s: %s; the sound recording (%zu frames, %.1f s) is lost\n", path.c_str(),
                 reason.c_str(), frames, static_cast<double>(frames) / 44100.0);
    return {};
  }
  return format_line("wrote %s: %zu frames (%.1f s)\n", path.c_str(), frames, static_cast<double>(frames) / 44100.0);
}

// ---------------------------------------------------------------------------

WriteHash::~WriteHash() {
  if (file) std::fclose(file);
}

bool WriteHash::open(const std::string& file_path, mem::DcMemory& memory, bool mask_segment, std::string& error) {
  file = std::fopen(file_path.c_str(), "w");
  if (!file) {
    error = "cannot write " + file_path;
    return false;
  }
  path = file_path;
  memory.trace_writes = true;
  memory.mask_segment = mask_segment;
  // A failed header does not fail open(); it surfaces in close(). EIO stands in when errno is 0,
  // because a first_errno of 0 means that nothing has failed.
  if (std::fputs("# frame cycles hash writes\n", file) < 0 && first_errno == 0) first_errno = errno ? errno : EIO;
  return true;
}

void WriteHash::on_watchdog(uint64_t frame, uint64_t now, const mem::DcMemory& memory) {
  // last_frame starts at all ones, so frame 0 also gets its line. Repeated calls within one frame
  // return here, before anything is printed.
  if (!file || frame == last_frame) return;
  last_frame = frame;
  if (std::fprintf(file, "%llu %llu %016llx %llu\n", static_cast<ull>(frame), static_cast<ull>(now),
                   static_cast<ull>(memory.write_hash), static_cast<ull>(memory.write_index)) < 0 &&
      first_errno == 0) {
    first_errno = errno ? errno : EIO;
    first_lost_frame = frame;
  }
}

std::string WriteHash::close(uint64_t frame, uint64_t cycles, const mem::DcMemory& memory) {
  if (!file) return {};
  // Not filtered by last_frame, so the final state is recorded even if the watchdog already wrote
  // a line for this frame; the last frame can appear twice.
  if (std::fprintf(file, "%llu %llu %016llx %llu\n", static_cast<ull>(frame), static_cast<ull>(cycles),
                   static_cast<ull>(memory.write_hash), static_cast<ull>(memory.write_index)) < 0 &&
      first_errno == 0)
    first_errno = errno ? errno : EIO;
  std::string error;
  if (!close_stream(file, path, first_errno, error)) {
    // All ones means no watchdog line failed, so there is no frame to name: the trouble came from
    // the header, the final line, the flush or the close.
    if (first_lost_frame != ~uint64_t{0})
      std::fprintf(err, "%s; the write hash is incomplete from frame %llu on\n", error.c_str(),
                   static_cast<ull>(first_lost_frame));
    else
      std::fprintf(err, "%s; the write hash is incomplete\n", error.c_str());
    return {};
  }
  return format_line("wrote %s: %llu writes hashed\n", path.c_str(), static_cast<ull>(memory.write_index));
}

WriteLog::~WriteLog() {
  if (file) std::fclose(file);
}

bool WriteLog::open(const std::string& file_path, System& system, uint64_t first, uint64_t count, bool mask_segment,
                    std::string& error) {
  file = std::fopen(file_path.c_str(), "w");
  if (!file) {
    error = "cannot write " + file_path;
    return false;
  }
  path = file_path;
  if (count == 0) count = kDefaultCount;
  mem::DcMemory& memory = system.memory;
  // The callback copies these raw pointers. The file, the register context and this object's
  // first_errno must all stay valid until close() removes the callback, so the WriteLog must not
  // move or go away while it is logging.
  FILE* f = file;
  const sh4::Ctx* ctx = &system.ctx;
  int* failed = &first_errno;
  memory.trace = [f, ctx, failed](uint64_t index, uint32_t address, uint64_t value, uint32_t size) {
    if (std::fprintf(f, "%llu %08x %u %016llx pc %08x pr %08x\n", static_cast<ull>(index), address, size,
                     static_cast<ull>(value), ctx->pc, ctx->pr) < 0 &&
        *failed == 0)
      *failed = errno ? errno : EIO;
  };
  memory.trace_from = first;
  // If first + count wraps past 64 bits, the end is pinned to the maximum instead of landing below
  // first. Normally first 10 with count 5 gives an end of 15, and the last store logged is number
  // 14.
  memory.trace_to = first + count < first ? ~uint64_t{0} : first + count;
  memory.trace_writes = true;
  memory.mask_segment = mask_segment;
  return true;
}

std::string WriteLog::close(mem::DcMemory& memory) {
  if (!file) return {};
  // Removed before the stream closes, so that a later guest store cannot print to a closed file.
  memory.trace = nullptr;
  std::string error;
  if (!close_stream(file, path, first_errno, error)) {
    std::fprintf(err, "%s; the write log is incomplete\n", error.c_str());
    return {};
  }
  return format_line("wrote %s\n", path.c_str());
}

bool install_write_watch(System& system, const std::string& text, std::string& error, FILE* out) {
  // Malformed text returns before the callback is replaced.
  if (!system.memory.set_watch_window(text, error)) return false;
  const sh4::Ctx* ctx = &system.ctx;
  const uint64_t* frames = &system.spg.frames;
  // Captures pointers rather than values, so each line shows the registers and frame at the moment
  // of the write. size is in bytes: 4 prints as write32.
  system.memory.watch = [ctx, frames, out](uint32_t address, uint32_t value, uint32_t size) {
    std::fprintf(out, "watch: write%u 0x%08x = 0x%08x at pc 0x%08x pr 0x%08x r15 0x%08x frame %llu\n", size * 8,
                 address, value, ctx->pc, ctx->pr, ctx->r[15], static_cast<ull>(*frames));
  };
  return true;
}

// ---------------------------------------------------------------------------

uint32_t SerialCapture::read(uint32_t address, uint32_t) { return (address & 0xFFu) == 0x10 ? 0x60u : 0u; }

void SerialCapture::write(uint32_t address, uint32_t value, uint32_t) {
  // The low address byte alone selects the register, and writes to offsets other than 0x0C are
  // ignored.
  if ((address & 0xFFu) != 0x0C) return;
  if (text.size() < kMaxText) {
    text.push_back(static_cast<char>(value & 0xFFu));
    return;
  }
  // The post-increment makes the notice appear for the first lost byte only, while dropped goes on
  // counting, even with a null notice.
  if (dropped++ == 0 && notice)
    std::fprintf(notice, "serial: %zu bytes captured; later output is not kept\n", kMaxText);
}

std::string SerialCapture::closing_text() const {
  if (text.empty()) return {};
  std::string out = format_line("serial output (%zu bytes):\n", text.size());
  out += text;
  out += "\n";
  return out;
}

// ---------------------------------------------------------------------------

void CpuSamples::take(uint64_t now, const System& system) {
  const sh4::Ctx& c = system.ctx;
  // Positional initialisation: the order must match CpuSample's fields. Five of them share one
  // type, so a swap would still compile.
  add(CpuSample{now, c.pc, c.r[15], c.r[10], sh4::full_sr(c), c.pr});
}

// Fills kept up to limit, then a ring of kLastShown entries, so memory stays bounded however long
// the run is. The start and the latest samples survive; those between them are overwritten.
void CpuSamples::add(const CpuSample& sample) {
  ++total;
  if (kept.size() < limit) {
    kept.push_back(sample);
    return;
  }
  // The ring is empty only for the first sample past the limit, so the notice prints once.
  if (tail.empty() && notice)
    std::fprintf(notice, "sampler: %zu samples kept; later ones are not kept, but the last %zu are listed\n", limit,
                 kLastShown);
  if (tail.size() < kLastShown) {
    tail.push_back(sample);
  } else {
    tail[tail_next] = sample;
  }
  // Also advances while the ring is filling, so it is back at 0 after 24 samples. The 25th then
  // overwrites slot 0 and leaves tail_next at 1, the oldest remaining entry.
  tail_next = (tail_next + 1) % kLastShown;
}

std::vector<CpuSample> CpuSamples::all() const {
  std::vector<CpuSample> out = kept;
  // A ring that is not yet full is already in order from slot 0. A full one is read from
  // tail_next, its oldest entry, around to the newest.
  if (tail.size() < kLastShown) {
    out.insert(out.end(), tail.begin(), tail.end());
  } else {
    for (size_t i = 0; i < kLastShown; ++i) out.push_back(tail[(tail_next + i) % kLastShown]);
  }
  return out;
}

std::string CpuSamples::finish(const std::string& sample_file) const {
  const std::vector<CpuSample> samples = all();
  if (!sample_file.empty()) {
    std::string error;
    const bool saved = save_file(
        sample_file,
        [&](FILE* f) {
          // Returning false at the first failed line tells save_file that the content is
          // incomplete.
          for (const CpuSample& s : samples)
            if (std::fprintf(f, "%llu %08x %08x %08x %08x %08x\n", static_cast<ull>(s.cycle), s.pc, s.r15, s.r10,
                             s.sr, s.pr) < 0)
              return false;
          return true;
        },
        &error);
    if (!saved && notice) std::fprintf(notice, "%s; %zu CPU samples are lost\n", error.c_str(), samples.size());
    return {};
  }
  if (samples.empty()) return {};
  auto line = [](const CpuSample& s) {
    return format_line("  %12llu pc %08x r15 %08x r10 %08x sr %08x pr %08x\n", static_cast<ull>(s.cycle), s.pc, s.r15,
                  s.r10, s.sr, s.pr);
  };
  // The two lists may overlap: with 30 samples the first shows all 30 and the last repeats 6 to
  // 29. n is at least 1 here, and last never exceeds n, so n - last cannot wrap.
  const size_t n = samples.size();
  std::string text = "samples (first 40):\n";
  for (size_t i = 0; i < std::min(n, kFirstShown); ++i) text += line(samples[i]);
  const size_t last = std::min(n, kLastShown);
  text += format_line("samples (last %zu):\n", last);
  for (size_t i = n - last; i < n; ++i) text += line(samples[i]);
  return text;
}

// ---------------------------------------------------------------------------

std::string dump_vram(const std::string& path, const mem::DcMemory& memory, const uint32_t* pvr_regs, FILE* err) {
  std::string message;
  std::string error;
  if (write_bytes(path, memory.vram.get(), mem::DcMemory::kVramSize, &error))
    message = format_line("wrote %s: %u bytes of video memory\n", path.c_str(), mem::DcMemory::kVramSize);
  else
    std::fprintf(err, "%s; the video memory dump is lost\n", error.c_str());
  // Tried even when the memory image failed, since the registers are useful alone. The returned
  // message speaks for the memory file only.
  if (pvr_regs && !write_register_image(path + ".regs", pvr_regs, &error))
    std::fprintf(err, "%s; the PowerVR register dump is lost\n", error.c_str());
  return message;
}

bool dump_aram(const std::string& path, const mem::DcMemory& memory, FILE* err) {
  std::string error;
  // Writes the full fixed size, so wave_ram must point to at least kWaveRamSize bytes.
  if (write_bytes(path, memory.wave_ram.get(), mem::DcMemory::kWaveRamSize, &error)) return true;
  std::fprintf(err, "%s; the sound RAM dump is lost\n", error.c_str());
  return false;
}

bool dump_flash(const std::string& path, const mem::DcMemory& memory, FILE* err) {
  std::string error;
  if (write_bytes(path, memory.flash.get(), mem::DcMemory::kFlashSize, &error)) return true;
  std::fprintf(err, "%s; the flash dump is lost\n", error.c_str());
  return false;
}

}  // namespace velt::host
