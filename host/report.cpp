/*
 * Turns the state that a finished run leaves behind into text and files. finish_run sets the
 * order: it detaches the machine's hooks, prints the profile table, closes the captures, then has
 * report_text build the report once, for the output stream and for the optional report file.
 * Suggestions and the remaining dumps follow, and the exit code comes last. Text is gathered in
 * strings through add, under a HostRounding guard that keeps the guest's floating-point mode out
 * of the printed figures. Dumped guest words go through quiet_read32, so that printing them does
 * not set off machine callbacks.
 */
#include "host/line_format.h"
#include "host/report.h"

#include <algorithm>
#include <cstdarg>
#include <cstdlib>
#include <cstring>

#include "host/captures.h"
#include "host/options.h"
#include "host/suggest.h"
#include "runtime/aica/aica.h"
#include "runtime/audio/sdl_sink.h"
#include "runtime/core/dc_memory.h"
#include "runtime/core/fenv.h"
#include "runtime/core/file_save.h"
#include "runtime/core/holly/g2dma.h"
#include "runtime/core/holly/intc.h"
#include "runtime/core/holly/sysblock.h"
#include "runtime/core/scheduler.h"
#include "runtime/core/sh4/dmac.h"
#include "runtime/core/system.h"
#include "runtime/hle/bios.h"
#include "runtime/interp/replay.h"
#include "runtime/pvr/core.h"
#include "runtime/maple/maple.h"

namespace velt::host {

// Written by the run body's exit guard on the thread that ran the guest. It is a plain variable,
// so with a separate game thread it may be read only after that thread is joined.
uint64_t g_game_thread_cycles = 0;

// Both settings are saved before reset_host overwrites them. Guards may nest: finish_run holds one
// while report_text makes its own, and the inner one then saves and puts back the host mode.
HostRounding::HostRounding() {
  const fenv::Mode mode = fenv::current();
  saved_round_to_zero = mode.round_to_zero;
  saved_flush = mode.flush_denormals;
  fenv::reset_host();
}

// The two values are passed by position, so they must stay in the order of the fields of
// fenv::Mode.
HostRounding::~HostRounding() { fenv::apply(fenv::Mode{saved_round_to_zero, saved_flush}); }

namespace {

using ull = unsigned long long;

// Appends one formatted line.
void add(std::string& text, const char* fmt, ...) __attribute__((format(printf, 2, 3)));
// Callers supply the newline themselves, so several calls can build one line, as the syscall
// counters do. The format attribute has the compiler check the arguments, which is why counters
// are cast to ull to match %llu.
void add(std::string& text, const char* fmt, ...) {
  va_list args;
  va_start(args, fmt);
  text += vformat_line(fmt, args);
  va_end(args);
}

constexpr uint32_t kRamSize = mem::DcMemory::kRamSize;

// Tests address bits 26 to 28 only, so the segment in the top three bits does not matter:
// 0x0C010000, 0x8C010000 and 0xAC010000 all give 3. An address such as 0xEC000000 passes as well,
// which quiet_read32 has to exclude itself.
bool in_main_ram(uint32_t address) { return ((address >> 26) & 7u) == 3u; }

// The longest run of image bytes that RAM at the target reproduces.
void image_search(std::string& text, const mem::DcMemory& memory, const std::vector<char>& image,
                  uint32_t link_address, uint32_t target) {
  const uint8_t* img = reinterpret_cast<const uint8_t*>(image.data());
  const size_t size = image.size();
  // Drops the segment and area bits to get an offset into RAM: 0x8C010000 becomes 0x010000.
  const uint32_t at = target & 0xFFFFFFu;
  // A match needs 32 bytes on both sides. With fewer in the image or before the end of RAM the
  // search ends here, which also keeps the memcmp below inside both buffers.
  if (size < 32 || at > kRamSize - 32) return;
  const uint8_t* ram = memory.main_ram.get() + at;
  size_t best_len = 0;
  size_t best_at = 0;
  // SH-4 instructions are two bytes long, so code can only start at even offsets of the image.
  for (size_t k = 0; k + 32 <= size; k += 2) {
    // The first byte is compared on its own to skip most offsets cheaply before the 32-byte
    // compare.
    if (img[k] != ram[0] || std::memcmp(img + k, ram, 32) != 0) continue;
    size_t n = 32;
    while (k + n < size && at + n < kRamSize && img[k + n] == ram[n]) ++n;
    // Strictly longer, so among matches of equal length the one at the lowest image offset is
    // kept.
    if (n > best_len) {
      best_len = n;
      best_at = k;
    }
  }
  // No offset matched 32 bytes, so the target gets no line at all.
  if (best_len == 0) return;
  // Physical (link-space) form on both sides: the description may give its
  // link address in any segment, the record holds the address as called.
  const uint32_t source = link_address + static_cast<uint32_t>(best_at);
  // If the matching image bytes belong at the target's own address, the code was never moved and
  // discovery just missed it. Otherwise it was copied: with link address 0x8C010000 and a match at
  // offset 0x200, a target of 0x8C000100 is reported with source 0x8C010200.
  if (link_space(source) == link_space(target))
    add(text, "  0x%08x: in the image, %zu bytes of it, but discovery never reached it (add to [functions] extra)\n",
        target, best_len);
  else
    add(text, "  0x%08x: bytes match the image at 0x%08x for %zu bytes (relocation source = 0x%08x, dest = 0x%08x)\n",
        target, source, best_len, source, target);
}

}  // namespace

uint32_t quiet_read32(mem::DcMemory& memory, uint32_t address) {
  // The offset limit of kRamSize - 4 keeps the whole four-byte copy inside RAM. The last test
  // sends addresses from 0xE0000000 up to the slow path, though bits 26 to 28 may look like main
  // RAM.
  if (in_main_ram(address) && (address & 0xFFFFFFu) <= kRamSize - 4 && address < 0xE0000000u) {
    uint32_t v;
    // memcpy also copes with an address that is not a multiple of 4, where a cast to a uint32_t
    // pointer would not be valid.
    std::memcpy(&v, memory.main_ram.get() + (address & 0xFFFFFFu), 4);
    return v;
  }
  // The hooks are parked in locals for the length of one read. A moved-from std::function has an
  // unspecified value, so both members are also set to null explicitly.
  auto access = std::move(memory.mmio_access);
  auto fault = std::move(memory.on_fault);
  memory.mmio_access = nullptr;
  memory.on_fault = nullptr;
  // Putting the hooks back in a destructor covers an exception from read32_slow too. The result is
  // computed before the destructor runs, so the read itself sees no hooks.
  struct Restore {
    mem::DcMemory& m;
    std::function<void()>& access;
    std::function<void(uint32_t, uint32_t, bool)>& fault;
    ~Restore() {
      m.mmio_access = std::move(access);
      m.on_fault = std::move(fault);
    }
  } restore{memory, access, fault};
  return memory.read32_slow(address);
}

// Unlike quiet_read32, this drops the hooks without saving them, so a system that is to run again
// needs them set anew.
void detach_run_hooks(System& system) {
  system.memory.mmio_access = nullptr;
  system.memory.on_fault = nullptr;
  system.spg.vblank = nullptr;
}

std::string image_changes_text(const mem::DcMemory& memory, const std::vector<char>& image, uint32_t link_address) {
  // Offset of the image's first byte in RAM, without the segment bits: link address 0x8C010000
  // gives 0x010000.
  const uint32_t base = link_address & 0xFFFFFFu;
  const uint8_t* ram = memory.main_ram.get();
  // The part of an image that would reach past the end of RAM is not compared. An empty image
  // compares nothing and reports 0 ranges.
  const size_t compared = std::min<size_t>(image.size(), kRamSize - base);
  std::vector<std::pair<size_t, size_t>> ranges;  // first, last offset
  for (size_t i = 0; i < compared; ++i) {
    if (static_cast<uint8_t>(image[i]) == ram[base + i]) continue;
    // Differences at most 8 bytes apart join one range, so scattered edits don't flood the list.
    // Changes at offsets 0x10 and 0x18 become one range, changes at 0x10 and 0x19 become two.
    if (!ranges.empty() && i <= ranges.back().second + 8)
      ranges.back().second = i;
    else
      ranges.emplace_back(i, i);
  }
  std::string text;
  add(text, "image bytes changed in RAM: %zu range(s)\n", ranges.size());
  // The line above gives the full number of ranges, but only the first 24 are listed. The printed
  // end is exclusive, and the size includes unchanged bytes inside a merged range: offsets 0x10 to
  // 0x18 at link address 0x8C010000 print as 0x8c010010..0x8c010019 (9 bytes).
  for (size_t r = 0; r < ranges.size() && r < 24; ++r)
    add(text, "  0x%08x..0x%08x (%u bytes)\n", link_address + static_cast<uint32_t>(ranges[r].first),
        link_address + static_cast<uint32_t>(ranges[r].second) + 1,
        static_cast<unsigned>(ranges[r].second - ranges[r].first + 1));
  return text;
}

std::string report_text(System& system, const ReportDevices& devices, const char* reason, double host_seconds,
                        const std::vector<char>& image, uint32_t link_address) {
  const hle::Bios* bios = devices.bios;
  const pvr::Core* core = devices.core;
  const maple::Bus* bus = devices.bus;
  const maple::Controller* pad_a = devices.pad_a;
  const holly::G2Dma* g2dma = devices.g2dma;
  const holly::SysBlock* sysblock = devices.sysblock;
  const sh4::Dmac* dmac = devices.dmac;
  const aica::Aica* aica = devices.aica;
  HostRounding rounding;
  std::string text;
  const sh4::Ctx& ctx = system.ctx;
  // Guest time counts 200,000,000 cycles to the second. 500,000,000 cycles are 2.500 s, and if the
  // host needed 0.5 s for them the line below says 5.0x; with no host time it prints 0.0x instead
  // of dividing by zero.
  const double guest_seconds = static_cast<double>(ctx.cycles) / 200000000.0;
  add(text, "stop: %s\nguest: %.3f s (%llu cycles), %llu frames, pc 0x%08x\nhost: %.2f s (%.1fx real time)\n", reason,
      guest_seconds, static_cast<ull>(ctx.cycles), static_cast<ull>(system.spg.frames), ctx.pc, host_seconds,
      host_seconds > 0 ? guest_seconds / host_seconds : 0.0);
  if (g_game_thread_cycles != 0)
    add(text, "game thread: %.3f G CPU cycles\n", static_cast<double>(g_game_thread_cycles) * 1e-9);
  add(text, "interrupts delivered: %llu (max nesting %u), traps: %llu\n", static_cast<ull>(system.irqs_delivered),
      system.max_exception_depth, static_cast<ull>(system.traps));
  add(text, "task-switching RTEs: %llu\n", static_cast<ull>(system.task_switches));
  // At most kTaskSwitchLogSize entries are listed, while the count printed above comes from a
  // counter of its own.
  for (size_t i = 0; i < system.task_switch_log.size() && i < System::kTaskSwitchLogSize; ++i) {
    const System::TaskSwitch& t = system.task_switch_log[i];
    add(text, "  rte from pc 0x%08x sp 0x%08x -> pc 0x%08x sp 0x%08x\n", t.from_pc, t.from_sp, t.to_pc, t.to_sp);
  }
  if (bios) {
    // The name=count pairs share this line. Its newline is the one that opens the GD-ROM format
    // below.
    text += "syscalls:";
    for (const auto& [name, count] : bios->counters) add(text, " %s=%llu", name.c_str(), static_cast<ull>(count));
    add(text, "\nGD-ROM sectors read: %llu\n", static_cast<ull>(bios->sectors_read));
  }
  if (core) {
    add(text,
        "PVR: %llu TA chunks, %llu list inits, %llu renders (%llu done), %llu frame swaps, %llu texture words, %llu "
        "yuv words\n",
        static_cast<ull>(core->ta.chunks), static_cast<ull>(core->list_inits), static_cast<ull>(core->renders),
        static_cast<ull>(core->renders_done), static_cast<ull>(core->frame_swaps),
        static_cast<ull>(core->texture_words), static_cast<ull>(core->yuv_words));
    // Indexed in step with core->ta.stats, whose size bounds the loop below: each entry there
    // needs a name here, in the same order.
    static const char* const kListNames[] = {"opaque", "opaque-mod", "translucent", "translucent-mod",
                                             "punch-through"};
    for (size_t i = 0; i < core->ta.stats.size(); ++i) {
      const pvr::ListStats& s = core->ta.stats[i];
      // A list that was ended without any parameters still gets a line; only one with neither is
      // skipped.
      if (s.params == 0 && s.ends == 0) continue;
      add(text, "  %s: %u polygons, %u sprites, %u modvols, %u vertices, %u ends\n", kListNames[i], s.polygons,
          s.sprites, s.modvols, s.vertices, s.ends);
    }
  }
  for (size_t i = 0; i < devices.cards.size(); ++i) {
    const maple::MemoryCard* card = devices.cards[i];
    // A null entry is skipped but keeps its place, so the cards after it keep their numbers.
    if (!card) continue;
    add(text, "memory card %zu: %llu block reads, %llu block writes, %llu media-info reads, %llu screen writes\n", i + 1,
        static_cast<ull>(card->block_reads), static_cast<ull>(card->block_writes),
        static_cast<ull>(card->media_info_reads), static_cast<ull>(card->screen_writes));
  }
  if (bus) {
    text += "maple frames by recipient:";
    // The index is the recipient or command byte itself, printed in hexadecimal, so 256 entries
    // cover every value.
    for (int i = 0; i < 256; ++i)
      if (bus->frames_by_recipient[i] != 0) add(text, " %02x:%llu", i, static_cast<ull>(bus->frames_by_recipient[i]));
    text += "\nmaple frames by command:";
    for (int i = 0; i < 256; ++i)
      if (bus->frames_by_command[i] != 0) add(text, " %02x:%llu", i, static_cast<ull>(bus->frames_by_command[i]));
    text += "\n";
    add(text, "maple: %llu transfers, %llu frames, %llu to empty ports, %llu pad polls\n",
        static_cast<ull>(bus->transfers), static_cast<ull>(bus->frames), static_cast<ull>(bus->frames_to_empty_ports),
        static_cast<ull>(pad_a ? pad_a->polls : 0));
  }
  // The line mixes counters of both devices, so it needs both of them.
  if (sysblock && dmac) {
    add(text,
        "ch2 DMA: %llu transfers (%llu TA bytes, %llu texture bytes, %llu refused), %llu sort-DMA starts, %llu manual "
        "DMAC transfers\n",
        static_cast<ull>(sysblock->transfers), static_cast<ull>(sysblock->ta_bytes),
        static_cast<ull>(sysblock->texture_bytes), static_cast<ull>(sysblock->refused),
        static_cast<ull>(sysblock->sort_starts), static_cast<ull>(dmac->transfers));
    // Both records are printed as soon as anything was refused, even when the count is 1.
    if (sysblock->refused != 0) {
      for (int i = 0; i < 2; ++i) {
        const holly::SysBlock::RefusedStart& r = i == 0 ? sysblock->first_refused : sysblock->last_refused;
        add(text, "  %s refused: DMAOR 0x%08x SAR2 0x%08x C2DSTAT 0x%08x C2DLEN 0x%x\n", i == 0 ? "first" : "last",
            r.dmaor, r.sar2, r.c2dstat, r.c2dlen);
      }
    }
  }
  text += image_changes_text(system.memory, image, link_address);
  if (g2dma)
    add(text, "G2 DMA: %llu transfers (%llu bytes, %llu to sound RAM), %llu refused\n",
        static_cast<ull>(g2dma->transfers), static_cast<ull>(g2dma->bytes), static_cast<ull>(g2dma->sound_ram_bytes),
        static_cast<ull>(g2dma->refused));
  if (aica) {
    const aica::Arm7& arm = aica->arm;
    const aica::Mixer& mixer = aica->mixer;
    add(text,
        "AICA: arm7 %s at pc 0x%08x, %llu samples, %llu ARM instructions, %llu FIQs, %llu SWIs, %llu undefined, %llu "
        "timer irqs, %llu SH-4 irq raises, %llu channel writes, %llu dsp writes (%llu to its work registers); mixer: "
        "%llu key-ons, %u channels active, %llu of %llu samples non-zero, dsp %s; SCPU sh4->arm %llu, arm->sh4 %llu; "
        "reg writes sh4 %llu arm %llu\n",
        arm.enabled ? "running" : "held", arm.pc, static_cast<ull>(aica->samples),
        static_cast<ull>(arm.instruction_count), static_cast<ull>(arm.fiq_count), static_cast<ull>(arm.swi_count),
        static_cast<ull>(arm.undefined_count), static_cast<ull>(aica->timer_irqs),
        static_cast<ull>(aica->sh4_irq_raises), static_cast<ull>(aica->channel_writes),
        static_cast<ull>(aica->dsp_writes), static_cast<ull>(mixer.dsp_state_writes), static_cast<ull>(mixer.key_ons),
        static_cast<unsigned>(mixer.active_channels()), static_cast<ull>(mixer.nonzero_samples),
        static_cast<ull>(mixer.samples), mixer.dsp_idle ? "stopped" : "running",
        static_cast<ull>(aica->sh4_to_arm_irqs), static_cast<ull>(aica->arm_to_sh4_irqs),
        static_cast<ull>(aica->sh4_reg_writes), static_cast<ull>(aica->arm_reg_writes));
  }

  // Holly's interrupt registers as the guest would read them, taken from the
  // controller itself: no catch-up of the scheduler after the run.
  holly::Intc& hi = system.holly_intc;
  // The three NRM masks are read at 0x5F6910, 0x5F6920 and 0x5F6930, and each EXT mask 4 bytes
  // above its NRM one. C++ does not fix the order in which these arguments are evaluated, so the
  // reads must not influence one another.
  add(text,
      "holly: ISTNRM %08x ISTEXT %08x IML2NRM %08x IML4NRM %08x IML6NRM %08x IML2EXT %08x IML4EXT %08x IML6EXT %08x; "
      "GD-ROM DMA irq %s\n",
      hi.read(0x5F6900u, 4), hi.read(0x5F6904u, 4), hi.read(0x5F6910u, 4), hi.read(0x5F6920u, 4),
      hi.read(0x5F6930u, 4), hi.read(0x5F6914u, 4), hi.read(0x5F6924u, 4), hi.read(0x5F6934u, 4),
      hi.raised(holly::kIrqGdromDone) ? "raised" : "clear");

  add(text, "untranslated call targets: %llu\n", static_cast<ull>(system.untranslated.total));
  text += system.untranslated.format();
  for (size_t i = 0; i < system.untranslated_calls.size() && i < System::kUntranslatedLogSize; ++i)
    add(text, "  0x%08x called from 0x%08x\n", system.untranslated_calls[i].first, system.untranslated_calls[i].second);
  // Fewer than 32 image bytes can never match in image_search, so the whole pass is left out.
  if (image.size() >= 32) {
    bool first = true;
    uint32_t previous = 0;
    for (const mem::FaultRecord& r : system.untranslated.records()) {
      // Compares neighbouring records only, so an address is searched once if its records are
      // adjacent. The first flag keeps the initial 0 in previous from passing for an address
      // already handled.
      if (!first && r.addr == previous) continue;
      first = false;
      previous = r.addr;
      if (in_main_ram(r.addr)) image_search(text, system.memory, image, link_address, r.addr);
    }
  }
  add(text, "unmapped memory accesses: %llu\n", static_cast<ull>(system.memory.faults.total));
  text += system.memory.faults.format();
  return text;
}

std::string host_profile_table(const sched::Scheduler& scheduler, double host_seconds, uint64_t render_calls,
                               uint64_t render_ns) {
  // Written as a negation so that a NaN is refused along with zero and negative times; the
  // percentages below divide by this value.
  if (!scheduler.profile || !(host_seconds > 0)) return {};
  HostRounding rounding;
  // The name is borrowed from the scheduler's event, so the rows are valid only while
  // scheduler.events stays unchanged.
  struct Row {
    const char* name;
    double seconds;
    uint64_t calls;
  };
  std::vector<Row> rows;
  for (const sched::Event& e : scheduler.events)
    if (e.calls != 0) rows.push_back({e.name.c_str(), static_cast<double>(e.total_ns) * 1e-9, e.calls});
  if (render_calls > 0)
    rows.push_back({"pvr render (TA list -> GPU)", static_cast<double>(render_ns) * 1e-9, render_calls});
  // Longest time first. The sort is stable, so rows with equal times keep the scheduler's order,
  // with the render row after them.
  std::stable_sort(rows.begin(), rows.end(), [](const Row& a, const Row& b) { return a.seconds > b.seconds; });
  std::string text;
  add(text, "host profile (%.2f s):\n", host_seconds);
  double sum = 0;
  for (const Row& r : rows) {
    add(text, "  %6.1f%%  %8.3f s  %10llu calls  %s\n", r.seconds * 100.0 / host_seconds, r.seconds,
        static_cast<ull>(r.calls), r.name);
    sum += r.seconds;
  }
  // Whatever no row accounts for: 10 s of host time with rows of 3 s and 1 s leaves 6 s, shown as
  // 60.0%. Rows must not overlap, since time counted in two of them would be subtracted twice.
  const double rest = host_seconds - sum;
  add(text, "  %6.1f%%  %8.3f s  %10s        guest code, interrupts, HLE (the rest)\n", rest * 100.0 / host_seconds,
      rest, "");
  return text;
}

void print_memory_dump(mem::DcMemory& memory, const std::string& argument, FILE* out) {
  const size_t colon = argument.find(':');
  const std::string first = argument.substr(0, colon);
  const std::string second = colon == std::string::npos ? first : argument.substr(colon + 1);
  // Base 0 accepts 0x for hexadecimal and a leading 0 for octal, else decimal. Text that is no
  // number gives 0, and a length of 0 prints nothing.
  const uint32_t address = static_cast<uint32_t>(std::strtoul(first.c_str(), nullptr, 0));
  const uint32_t length = static_cast<uint32_t>(std::strtoul(second.c_str(), nullptr, 0));
  // Line by line: a long range is never held in memory as a whole.
  for (uint64_t offset = 0; offset < length; offset += 16) {
    std::string line;
    // The offset is 64 bits wide so that adding 16 near a length of 0xFFFFFFFF cannot wrap and
    // loop forever; the address itself wraps to 32 bits. A length is rounded up to whole words: 18
    // bytes print four words and then a line with one.
    add(line, "%08x:", static_cast<uint32_t>(address + offset));
    for (uint64_t w = offset; w < offset + 16 && w < length; w += 4)
      add(line, " %08x", quiet_read32(memory, static_cast<uint32_t>(address + w)));
    line += "\n";
    std::fputs(line.c_str(), out);
  }
}

int finish_run(EndOfRun& run) {
  HostRounding rounding;
  // system and options are required and used without a null check. The optional vectors and the
  // config fall back to the empty statics below, which outlive the references bound to them.
  System& system = *run.system;
  const Options& options = *run.options;
  FILE* out = run.out;
  static const std::vector<char> kNoImage;
  static const std::vector<uint8_t> kNoSnapshot;
  const std::vector<char>& image = run.image ? *run.image : kNoImage;
  const std::vector<uint8_t>& snapshot = run.snapshot ? *run.snapshot : kNoSnapshot;
  static const translator::GameConfig kNoConfig;
  const translator::GameConfig& config = run.config ? *run.config : kNoConfig;

  // Nothing below may run guest time on or call into what the run wired.
  detach_run_hooks(system);

  std::fputs(host_profile_table(system.scheduler, run.host_seconds, run.window_renders, run.window_render_ns).c_str(),
             out);

  // The replay is unregistered before its summary is made, yet it is still read afterwards, so
  // set_replay must not destroy it.
  if (devinterp::Replay* replay = devinterp::replay()) {
    devinterp::set_replay(nullptr);
    std::fputs(devinterp::summary_text(*replay).c_str(), out);
  }

  if (run.sink && run.sink->is_open()) {
    audio::Sink& sink = *run.sink;
    // Flushed before the counters are read, so the figures describe the stream after its last
    // block.
    sink.flush();
    std::fprintf(out,
                 "audio: %llu samples played in %llu blocks, %llu dropped, %llu underruns, %u still queued, playback "
                 "ratio %.4f\n",
                 static_cast<ull>(sink.pushed), static_cast<ull>(sink.blocks), static_cast<ull>(sink.dropped),
                 static_cast<ull>(sink.underruns), sink.queued_samples(), static_cast<double>(sink.ratio));
  }

  if (run.write_hash) {
    // The error stream is set before close, so that close already has it for its messages. The log
    // below is handled the same way.
    run.write_hash->err = run.err;
    std::fputs(run.write_hash->close(system.spg.frames, system.ctx.cycles, system.memory).c_str(), out);
  }
  if (run.write_log) {
    run.write_log->err = run.err;
    std::fputs(run.write_log->close(system.memory).c_str(), out);
  }

  // The live window's statistics, and its destruction.
  if (run.window_report) {
    // The callback writes to the same stream and then the window goes away, so the earlier lines
    // are pushed out first.
    std::fflush(out);
    run.window_report(out);
    // Emptying the function destroys its closure and with it whatever the closure owns.
    run.window_report = nullptr;
  }

  if (run.dumper) std::fputs(run.dumper->closing_text().c_str(), out);
  if (!options.dump_vram.empty())
    std::fputs(dump_vram(options.dump_vram, system.memory, run.core ? run.core->regs : nullptr, run.err).c_str(), out);
  if (!options.dump_aram.empty()) dump_aram(options.dump_aram, system.memory, run.err);

  // Without a sound capture the histogram line is still printed, from an empty histogram, so the
  // output has it either way.
  if (run.sound) {
    std::fputs(histogram_line(run.sound->histogram).c_str(), out);
    if (!run.sound->wav_path.empty()) std::fputs(write_wav(run.sound->wav_path, run.sound->wav, run.err).c_str(), out);
  } else {
    std::fputs(histogram_line({}).c_str(), out);
  }

  ReportDevices devices;
  devices.bios = run.bios;
  devices.core = run.core;
  devices.bus = run.bus;
  devices.pad_a = run.pad_a;
  // Null entries are copied too, because the report numbers the cards by position.
  if (run.cards) devices.cards.assign(run.cards->begin(), run.cards->end());
  devices.g2dma = run.g2dma;
  devices.sysblock = run.sysblock;
  devices.dmac = run.dmac;
  devices.aica = run.aica;
  // Kept in a variable because the same text goes to options.report further down.
  const std::string report = report_text(system, devices, run.reason, run.host_seconds, image, config.link_address);
  std::fputs(report.c_str(), out);

  // Only the load address is reduced to a RAM offset here (0x8C010000 becomes 0x010000); the link
  // address is passed in full.
  const std::string relocations =
      suggest_relocations(system, image, config.link_address, config.load_address & 0xFFFFFFu, snapshot,
                          config.relocations);
  if (!relocations.empty())
    std::fprintf(out, "run-time copies of image code below the load address (candidate relocations):\n%s",
                 relocations.c_str());
  const std::string entries = suggest_entries(system, config.link_address, image.size(), config.extra);
  // With a file name given, the writer is called even if both suggestions are empty, and the
  // entries go there instead of to the output. The relocations have been printed above in either
  // case.
  if (!options.suggest_config.empty())
    std::fputs(
        write_suggestion_file(options.suggest_config, run.program, run.reason, entries, relocations, run.err).c_str(),
        out);
  else if (!entries.empty())
    std::fprintf(out, "call targets discovery never reached (--suggest-config FILE writes this as TOML):\n%s",
                 entries.c_str());

  if (!options.dump_flash.empty()) dump_flash(options.dump_flash, system.memory, run.err);
  if (!options.dump.empty()) print_memory_dump(system.memory, options.dump, out);
  if (run.serial) std::fputs(run.serial->closing_text().c_str(), out);
  if (run.samples) {
    run.samples->notice = run.err;
    std::fputs(run.samples->finish(options.sample_file).c_str(), out);
  }

  // The file receives the report text alone, without the tables, captures and dumps around it. A
  // failed save is only announced and leaves the exit code as it is.
  if (!options.report.empty()) {
    std::string error;
    if (!save_file(options.report, report.data(), report.size(), &error))
      std::fprintf(run.err, "%s; the report is only on standard output\n", error.c_str());
  }

  int code = run.exit_code;
  // Only a success is turned into 1, so a failure code from the run itself is kept.
  if (options.stop_on_ta && !run.ta_seen && code == 0) code = 1;
  return code;
}

}  // namespace velt::host
