// The end-of-run output: the host profile table, the closing lines of the
// run's capture files, the dumps, the report text that tells what the guest
// did and what state the console was left in, the configuration suggestions,
// and the run's final exit code.
#pragma once

#include <cstdint>
#include <cstdio>
#include <functional>
#include <string>
#include <vector>

#include "host/game_config.h"

namespace velt {
class System;
namespace hle {
class Bios;
}
namespace holly {
class G2Dma;
class SysBlock;
}  // namespace holly
namespace sh4 {
class Dmac;
}
namespace pvr {
class Core;
}
namespace mem {
class DcMemory;
}
namespace sched {
class Scheduler;
}
namespace aica {
class Aica;
}
namespace audio {
struct Sink;
}
namespace maple {
class Bus;
class Controller;
class MemoryCard;
}  // namespace maple
}  // namespace velt

namespace velt::host {

struct Options;
class WriteHash;
class WriteLog;
class SoundCapture;
class SerialCapture;
class CpuSamples;
class DisplayListDumper;

// CPU time of the thread that ran the guest (thread_cpu_cycles(): nanoseconds
// of the thread's CPU clock on this platform), stored by the run body on every
// way out; 0 = not recorded.
extern uint64_t g_game_thread_cycles;

// Host floating-point mode set to round to nearest without flushing for its
// lifetime (the guest's mode may still be in force after the run, and it
// would change every printed figure), then put back.
class HostRounding {
 public:
  HostRounding();
  ~HostRounding();
  HostRounding(const HostRounding&) = delete;
  HostRounding& operator=(const HostRounding&) = delete;

 private:
  uint8_t saved_round_to_zero;
  uint8_t saved_flush;
};

// The devices whose lines the report prints. A device that was not built
// (null) leaves its lines out: the BIOS its syscall lines, the PowerVR core
// its "PVR:" lines, the Maple bus its frame tables and "maple:" line (port A's
// controller's polls read 0 without one), the system block or the DMA
// controller the channel-2 lines, the G2 DMA its line, the sound chip its
// "AICA:" line. Memory cards are numbered from 1 in the order start-up made
// them.
struct ReportDevices {
  const velt::hle::Bios* bios = nullptr;
  const velt::pvr::Core* core = nullptr;
  const velt::maple::Bus* bus = nullptr;
  const velt::maple::Controller* pad_a = nullptr;
  std::vector<const velt::maple::MemoryCard*> cards;
  const velt::holly::G2Dma* g2dma = nullptr;
  const velt::holly::SysBlock* sysblock = nullptr;
  const velt::sh4::Dmac* dmac = nullptr;
  const velt::aica::Aica* aica = nullptr;
};

// The report text (it reads guest state only; device registers are read from
// the devices themselves, never through the memory map's catch-up).
std::string report_text(velt::System& system, const ReportDevices& devices, const char* reason,
                        double host_seconds, const std::vector<char>& image, uint32_t link_address);

// "host profile (...)" with one row per scheduler event that fired; empty when
// profiling is off or no host time passed.
// With `render_calls` above 0 a row "pvr render (TA list -> GPU)" joins from
// the live window's render count and nanoseconds.
std::string host_profile_table(const velt::sched::Scheduler& scheduler, double host_seconds,
                               uint64_t render_calls = 0, uint64_t render_ns = 0);

// Image-change ranges of the report: boot-file bytes that differ from RAM.
std::string image_changes_text(const velt::mem::DcMemory& memory, const std::vector<char>& image,
                               uint32_t link_address);

// --dump ADDR:LEN (ADDR alone serves as both): lines of four words on `out`.
void print_memory_dump(velt::mem::DcMemory& memory, const std::string& argument, FILE* out);

// A 32-bit guest read with the inline RAM rule, else the device's own read
// with the memory map's catch-up and fault hooks held off.
uint32_t quiet_read32(velt::mem::DcMemory& memory, uint32_t address);

// Clears what the machine would call back into after the run: the memory
// map's device-access catch-up (which fires scheduler events), its unmapped-
// access hook and the vertical-blank hook.
void detach_run_hooks(velt::System& system);

// Everything the end-of-run output reads. Pointers may be null where a piece
// was not built for this run.
struct EndOfRun {
  velt::System* system = nullptr;
  velt::hle::Bios* bios = nullptr;
  const velt::pvr::Core* core = nullptr;
  const velt::holly::G2Dma* g2dma = nullptr;
  const velt::holly::SysBlock* sysblock = nullptr;
  const velt::sh4::Dmac* dmac = nullptr;
  const velt::maple::Bus* bus = nullptr;
  const velt::maple::Controller* pad_a = nullptr;
  const std::vector<velt::maple::MemoryCard*>* cards = nullptr;  // null: none
  const Options* options = nullptr;
  const velt::translator::GameConfig* config = nullptr;
  const char* program = "";           // argv[0] after the extensions' rewriting
  const char* reason = "";            // the stop reason
  int exit_code = 0;                  // the run's exit code
  double host_seconds = 0;            // from before the run body to after on_stop
  const std::vector<char>* image = nullptr;      // the boot file as loaded
  const std::vector<uint8_t>* snapshot = nullptr; // RAM 0x8000-0xFFFF after the BIOS set-up
  bool ta_seen = false;               // --stop-on-ta: tile-accelerator data arrived
  WriteHash* write_hash = nullptr;
  WriteLog* write_log = nullptr;
  SoundCapture* sound = nullptr;
  const velt::aica::Aica* aica = nullptr;  // the sound chip: the "AICA: ..." line
  velt::audio::Sink* sink = nullptr;       // flushed and reported when its stream is open
  SerialCapture* serial = nullptr;
  CpuSamples* samples = nullptr;
  const DisplayListDumper* dumper = nullptr;  // its closing line, when it has one
  // A windowed run: the live window's renders for the profile table, and its
  // end-of-run lines, after which it is destroyed.
  uint64_t window_renders = 0;
  uint64_t window_render_ns = 0;
  std::function<void(FILE*)> window_report;
  FILE* out = stdout;
  FILE* err = stderr;
};

// Runs the end-of-run sequence once, on the main thread after the run, and
// returns the process's exit code.
int finish_run(EndOfRun& run);

}  // namespace velt::host
