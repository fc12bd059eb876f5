// The program's entry: reads the command line and the game description, opens
// the disc, takes the boot file, builds and wires the console in its fixed
// order, runs the game to a stop condition and hands over to the end-of-run
// output. Every object of the run is a local of main.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <unistd.h>

#include "host/captures.h"
#include "host/crash.h"
#include "host/extension.h"
#include "host/game_config.h"
#include "host/install_progress.h"
#include "host/live.h"
#include "host/maple_setup.h"
#include "host/options.h"
#include "host/report.h"
#include "host/run.h"
#include "runtime/core/file_read.h"
#include "runtime/core/helpers.h"
#include "runtime/core/sha1.h"
#include "runtime/aica/rtc.h"
#include "runtime/aica/aica.h"
#include "runtime/audio/sdl_sink.h"
#include "runtime/core/abi.h"
#include "runtime/core/dc_memory.h"
#include "runtime/core/holly/g2dma.h"
#include "runtime/core/holly/sysblock.h"
#include "runtime/core/mmio.h"
#include "runtime/core/sh4/dmac.h"
#include "runtime/core/system.h"
#include "runtime/gdrom/disc.h"
#include "runtime/gdrom/install.h"
#include "runtime/gdrom/iso9660.h"
#include "runtime/gdrom/mod_disc.h"
#include "runtime/gdrom/sparse_disc.h"
#include "runtime/hle/bios.h"
#include "runtime/hle/flash.h"
#include "runtime/render/vk/window.h"
#include "runtime/interp/replay.h"
#include "runtime/pvr/core.h"
#include "runtime/maple/maple.h"

namespace {

using velt::host::Options;

constexpr uint32_t kFlashBytes = 131072;

// The bytes of a --flash file for its size check: what a regular file holds (its
// size alone when over the bound), 0 for anything else (missing, a folder, a device
// or a pipe, which is not waited on).
size_t read_flash_file(const std::string& path, std::string& bytes) {
  switch (velt::read_file(path, kFlashBytes, bytes, nullptr)) {
    case velt::ReadStatus::ok:
      return bytes.size();
    case velt::ReadStatus::too_large: {
      std::error_code ec;
      const uintmax_t size = std::filesystem::file_size(path, ec);
      return ec ? 0 : static_cast<size_t>(size);
    }
    default:
      return 0;
  }
}

bool equal_ignoring_case(const std::string& a, const std::string& b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

// VELT_INTERP_FUNCS: items A:B separated by commas; reading stops at the
// first text that is not a number. An item without a colon is (A, A).
std::vector<std::pair<uint32_t, uint32_t>> parse_interp_functions(const char* text) {
  std::vector<std::pair<uint32_t, uint32_t>> pairs;
  const char* p = text;
  while (*p) {
    char* end = nullptr;
    const unsigned long a = std::strtoul(p, &end, 0);
    if (end == p) break;
    p = end;
    unsigned long b = a;
    if (*p == ':') {
      const char* q = p + 1;
      b = std::strtoul(q, &end, 0);
      if (end == q) break;
      p = end;
    }
    pairs.emplace_back(static_cast<uint32_t>(a), static_cast<uint32_t>(b));
    if (*p == ',') ++p;
  }
  return pairs;
}

// Maps the PowerVR core at its register block and its tile-accelerator
// windows; --stop-on-ta ends the run at the first TA data; the display-list
// dump options make the dump writer the render hook.
void wire_pvr_core(velt::pvr::Core& core, velt::mem::DcMemory& memory, const Options& options, bool& ta_seen,
                   velt::host::DisplayListDumper& dumper) {
  memory.map_mmio(velt::pvr::Core::kRegBase, velt::pvr::Core::kRegEnd, &core);
  memory.map_mmio(velt::pvr::Core::kTaFifo, velt::pvr::Core::kTaEnd, &core);
  if (options.stop_on_ta) core.first_data_hook = velt::host::make_first_data_hook(ta_seen);
  dumper.path = options.dump_ta;
  dumper.render = options.dump_ta_frame;
  dumper.at_frame = options.dump_ta_at_frame;
  dumper.count = options.dump_ta_count;
  dumper.vram_path = options.dump_vram;
  dumper.pvr_regs = core.regs;
  if (dumper.wanted()) core.render_hook = [&dumper](const std::vector<uint32_t>& words) { dumper.on_render(words); };
}

// The sound chip's soft-clip switch, the sample-output callback (pc
// histogram, the sink at the volume, the WAV recording) and the host audio
// sink, opened when sound is wanted.
void start_sound(const Options& options, velt::aica::Aica& aica, velt::audio::Sink& sink,
                 velt::host::SoundCapture& capture) {
  aica.mixer.soft_clip = &options.soft_clip;
  sink.drop_limit = 8192;
  sink.target = 3072;
  sink.gain = 0.005f;
  sink.adaptive = true;
  sink.ratio = 1.0f;
  sink.frequency = 44100;
  if ((options.window || options.audio) && !options.no_audio) {
    if (sink.open(44100))
      std::printf("audio: playing through the default device\n");
    else
      std::fprintf(stderr, "audio: %s\n", sink.error.c_str());
  }
  capture.volume = &options.volume;
  capture.wav_path = options.wav;
  capture.to_sink = [&sink](int16_t left, int16_t right) { sink.push(left, right); };
  aica.output = [&aica, &capture](short left, short right) { capture.on_sample(aica.arm.pc, left, right); };
}

// The live window: its options, the window itself, the texture pack and
// dump, bindings and host controls, then its render and vertical-blank hooks
// around the runner's own. False (exit code 2) when it cannot open.
bool start_live(std::unique_ptr<velt::host::Live>& live, Options& options, const velt::translator::GameConfig& config,
                velt::System& system, velt::pvr::Core& core, const std::vector<velt::host::Press>& presses,
                velt::host::MaplePorts& ports, velt::maple::Bus& bus, velt::host::PadRumble& rumble) {
  using namespace velt::host;
  live = std::make_unique<Live>(system.memory, core);
  configure_live(*live, options);
  const std::string title = config.title.empty() ? "Veltworks" : config.title + " - Veltworks";
  if (!live->start(options.scale, options.validation, title, options.render_aspect, options.fullscreen)) {
    std::fprintf(stderr, "window: %s\n", live->error.c_str());
    return false;
  }
  if (!set_up_live(*live, &live, options, rumble)) return false;
  core.render_hook = make_live_render_hook(std::move(core.render_hook), &live);
  LiveWiring wiring;
  wiring.system = &system;
  wiring.live = &live;
  wiring.presses = &presses;
  wiring.ports = &ports;
  wiring.bus = &bus;
  wiring.rumble = &rumble;
  wiring.unthrottled = &options.unthrottled;
  for (size_t i = 0; i < options.cards.size() && i < 4; ++i) wiring.card_ports[i] = true;
  system.spg.vblank = make_live_vblank_hook(std::move(system.spg.vblank), wiring);
  return true;
}

// Process set-up: unbuffered standard output and the crash handler, which
// writes its report beside the bindings file; VELT_CRASH_TEST tries it.
void prepare_process() {
  std::setvbuf(stdout, nullptr, _IONBF, 0);
  std::string error;
  if (!velt::host::install_crash_handler(error)) std::fprintf(stderr, "crash handler: %s\n", error.c_str());
  velt::host::set_crash_report_beside(velt::render::vk::default_bindings_path());
  velt::host::crash_test_if_requested();
}

// Every extension rewrites the command line in turn; from then on argc and
// argv are the rewritten words, which live until the process ends.
void let_extensions_rewrite_args(int& argc, char**& argv) {
  static std::vector<std::string> ext_args;
  static std::vector<char*> ext_argv;
  if (velt::host::extensions().empty()) return;
  ext_args.assign(argv, argv + argc);
  for (velt::host::Extension* extension : velt::host::extensions()) extension->adjust_args(ext_args);
  ext_argv.clear();
  for (std::string& arg : ext_args) ext_argv.push_back(arg.data());
  ext_argv.push_back(nullptr);
  argv = ext_argv.data();
  argc = static_cast<int>(ext_args.size());
}

// The options; false with the exit code when the program ends here (--help,
// a bad option). `typed` is the command line as the player typed it.
bool read_options(int argc, char** argv, const std::vector<std::string>& typed, Options& options, int& exit_code) {
  if (!velt::host::parse_args(argc, argv, options, exit_code)) return false;
  velt::host::note_window_only_options(options, typed, stderr);
  return true;
}

// The game description, with --disc in place of its disc image.
bool load_description(const Options& options, velt::translator::GameConfig& config) {
  std::string error;
  if (!velt::translator::load_game_config(options.config, config, error)) {
    std::fprintf(stderr, "%s\n", error.c_str());
    return false;
  }
  if (options.disc) config.image = std::filesystem::path(*options.disc);
  return true;
}

// The installed data of --data, else the description's disc image; a run
// without either has no disc (--install needs one).
bool open_disc(const Options& options, const velt::translator::GameConfig& config,
               std::unique_ptr<velt::gdrom::Disc>& disc) {
  std::string error;
  if (!options.data.empty()) {
    disc = velt::gdrom::open_sparse(options.data, error);
    if (!disc) {
      std::fprintf(stderr, "data: %s\n", error.c_str());
      return false;
    }
    std::printf("data: %s\n", options.data.c_str());
  } else if (config.image) {
    disc = velt::gdrom::open_disc(*config.image, error);
    if (!disc) {
      std::fprintf(stderr, "disc: %s\n", error.c_str());
      return false;
    }
  } else if (!options.install.empty()) {
    std::fprintf(stderr, "--install needs a disc image (--disc FILE)\n");
    return false;
  }
  return true;
}

// --install: copies the disc into an installed-data folder; the exit code.
int install_disc(velt::gdrom::Disc& disc, const Options& options) {
  std::string error, summary;
  velt::host::InstallProgressLine line(stdout, ::isatty(STDOUT_FILENO) == 1);
  const auto start = std::chrono::steady_clock::now();
  const bool installed = velt::gdrom::install_disc(
      disc, options.install, error, &summary, [&line, start](uint64_t done, uint64_t all) {
        line.update(done, all, std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
      });
  line.finish();
  if (!installed) {
    std::fprintf(stderr, "install: %s\n", error.c_str());
    return 2;
  }
  std::printf("%s\n", summary.c_str());
  std::printf("installed into %s; the disc image is no longer needed (use --data %s)\n", options.install.c_str(),
              options.install.c_str());
  return 0;
}

// The boot file from the description's path, else off the disc, where its
// SHA-1 must match the description's. Guest RAM above the load address bounds
// it. 0, or the exit code the program ends with.
int read_boot_file(const velt::translator::GameConfig& config, velt::gdrom::Disc* disc, std::vector<char>& image) {
  const uint32_t load_offset = config.load_address & 0xFFFFFFu;
  const size_t ram_room = velt::mem::DcMemory::kRamSize - load_offset;
  std::string image_name = config.binary_path.string();
  std::string boot_bytes;
  const velt::ReadStatus boot_read = velt::read_file(config.binary_path.string(), ram_room, boot_bytes, nullptr);
  image.assign(boot_bytes.begin(), boot_bytes.end());
  boot_bytes = std::string();
  if (boot_read != velt::ReadStatus::ok && boot_read != velt::ReadStatus::too_large) {
    if (!disc) {
      std::fprintf(stderr, "cannot read %s\n", config.binary_path.string().c_str());
      return 2;
    }
    std::vector<uint8_t> bytes;
    std::string name;
    if (!velt::gdrom::read_root_file(*disc, "", bytes, &name)) {
      std::fprintf(stderr, "disc: no boot file in the image's filesystem\n");
      return 2;
    }
    const std::string digest = velt::sha1_hex(bytes);
    if (!config.sha1_1st_read.empty() && !equal_ignoring_case(config.sha1_1st_read, digest)) {
      std::fprintf(stderr,
                   "disc: %s has SHA-1 %s, but this build was made from %s.\nThis is a different release or "
                   "revision of the game; it cannot run here.\n",
                   name.c_str(), digest.c_str(), config.sha1_1st_read.c_str());
      return 3;
    }
    image.assign(bytes.begin(), bytes.end());
    image_name = name;
  }
  if (boot_read == velt::ReadStatus::too_large || image.size() > ram_room) {
    std::fprintf(stderr, "boot file %s does not fit in RAM: more than the %zu bytes above its load address 0x%08x\n",
                 image_name.c_str(), ram_room, config.load_address);
    return 2;
  }
  return 0;
}

// --mod folders, laid over the disc after the boot file was taken.
bool lay_mods_over_disc(const Options& options, std::unique_ptr<velt::gdrom::Disc>& disc) {
  if (options.mods.empty()) return true;
  if (!disc) {
    std::fprintf(stderr, "--mod needs a disc image (--disc or [disc] image)\n");
    return false;
  }
  std::string log;
  disc = velt::gdrom::ModDisc::wrap(std::move(disc), options.mods, log);
  std::fputs(log.c_str(), stdout);
  if (!log.empty() && log.back() != '\n') std::fputs("\n", stdout);
  return true;
}

// The flash of --flash, the BIOS's region, language and broadcast standard
// (what it writes into a flash it formats), the machine's own devices and the
// boot set-up; then the RAM snapshot and the boot file copied into RAM.
bool set_up_machine(const Options& options, const velt::translator::GameConfig& config,
                    const std::vector<char>& image, velt::System& system, velt::hle::Bios& bios,
                    std::vector<uint8_t>& snapshot) {
  velt::mem::DcMemory& memory = system.memory;
  if (!options.flash.empty()) {
    std::string bytes;
    const size_t size = read_flash_file(options.flash, bytes);
    if (size != kFlashBytes) {
      std::fprintf(stderr, "--flash %s: expected %u bytes, got %zu\n", options.flash.c_str(), kFlashBytes, size);
      return false;
    }
    std::memcpy(memory.flash.get(), bytes.data(), kFlashBytes);
    std::printf("flash: loaded %s\n", options.flash.c_str());
  }
  bios.region = velt::hle::region_from_name(config.region);
  bios.language = velt::hle::language_from_name(options.language);
  bios.broadcast = bios.region == velt::hle::Region::europe ? velt::hle::Broadcast::pal : velt::hle::Broadcast::ntsc;
  system.install();
  bios.setup_boot(config.entry);
  snapshot.assign(memory.main_ram.get() + 0x8000, memory.main_ram.get() + 0x10000);
  if (!image.empty()) std::memcpy(memory.main_ram.get() + (config.load_address & 0xFFFFFFu), image.data(), image.size());
  return true;
}

// The devices on the system bus beside the machine's own, constructed and
// mapped in this order: the PowerVR core, the DMA controller, the system block
// (its channel-2 DMA feeds the core), G2 DMA, the stub register blocks, the
// cache and TLB arrays and the serial port.
struct BusDevices {
  velt::pvr::Core core;
  bool ta_seen = false;
  velt::host::DisplayListDumper dumper;
  velt::sh4::Dmac dmac;
  velt::holly::SysBlock sysblock;
  velt::holly::G2Dma g2dma;
  velt::mem::RegisterFile g1_block{0x5F7400u, 64};
  velt::mem::RegisterFile pvr_if_block{0x5F7C00u, 64};
  velt::mem::RegisterFile block_6940{0x5F6940u, 8};
  velt::mem::RegisterFile bsc{0xFF800000u, 20};
  velt::mem::RegisterFile ubc{0xFF200000u, 9};
  velt::mem::RegisterFile cpg{0xFFC00000u, 4};
  velt::mem::RegisterFile sh4_rtc{0xFFC80000u, 16};
  velt::mem::NullRegion cache_arrays;
  velt::host::SerialCapture serial;

  BusDevices(velt::System& system, const Options& options)
      : core(system.scheduler, system.holly_intc, system.spg, system.memory),
        dumper(system.memory, system.spg.frames),
        dmac(system.memory),
        sysblock(dmac, system.holly_intc, system.memory, core),
        g2dma(system.scheduler, system.holly_intc, system.memory) {
    velt::mem::DcMemory& memory = system.memory;
    wire_pvr_core(core, memory, options, ta_seen, dumper);
    memory.map_p4(velt::sh4::Dmac::kBase, velt::sh4::Dmac::kEnd, &dmac);
    memory.map_mmio(velt::holly::SysBlock::kBase, velt::holly::SysBlock::kEnd, &sysblock);
    memory.map_mmio(0x5F6940u, 0x5F6960u, &block_6940);
    if (!velt::env_set("VELT_NO_G1_STUB")) memory.map_mmio(0x5F7400u, 0x5F7500u, &g1_block);
    memory.map_mmio(velt::holly::G2Dma::kBase, velt::holly::G2Dma::kEnd, &g2dma);
    memory.map_mmio(0x5F7C00u, 0x5F7D00u, &pvr_if_block);
    memory.map_p4(0xF0000000u, 0xF8000000u, &cache_arrays);
    memory.map_p4(0xFF800000u, 0xFF800050u, &bsc);
    memory.map_p4(0xFF200000u, 0xFF200024u, &ubc);
    memory.map_p4(0xFFC00000u, 0xFFC00010u, &cpg);
    memory.map_p4(0xFFC80000u, 0xFFC80040u, &sh4_rtc);
    memory.map_p4(0xFFE80000u, 0xFFE80028u, &serial);
  }
};

// The Maple bus with port A's controller and vibration pack and the memory
// cards of --vmu/--vmu-dir, then the --press list and the runner's
// vertical-blank hook. The packs forward to one rumble function, which only a
// live window sets.
bool set_up_controllers(const Options& options, velt::System& system, velt::maple::Bus& bus,
                        velt::host::PadRumble& rumble, velt::host::MaplePorts& ports,
                        std::vector<velt::host::Press>& presses) {
  if (!velt::host::attach_maple_devices(bus, options.cards, options.no_create_vmu, rumble, ports)) return false;
  system.memory.map_mmio(velt::maple::Bus::kBase, velt::maple::Bus::kEnd, &bus);
  presses = velt::host::parse_press(options.press);
  system.spg.vblank = velt::host::make_vblank_hook(system, presses, &ports.pads[0]->buttons, [&bus] { bus.vblank(); });
  return true;
}

// The sound chip at 0x700000-0x708000 with the host audio sink and the
// sample-output callback; the real-time clock at 0x710000-0x710100, started
// at the seed or the host's local time and ticked once a guest second by "rtc".
void set_up_sound(const Options& options, velt::System& system, velt::aica::Aica& aica, velt::audio::Sink& sink,
                  velt::host::SoundCapture& sound, velt::aica::Rtc& rtc) {
  system.memory.map_mmio(velt::aica::Aica::kBase, velt::aica::Aica::kEnd, &aica);
  start_sound(options, aica, sink, sound);
  system.memory.map_mmio(0x710000u, 0x710100u, &rtc);
  velt::host::add_rtc_event(system.scheduler, rtc.seconds);
}

// What watches the run: the stop at the first unmapped access
// (VELT_STOP_ON_UNMAPPED), the write hash and write log, the watchdog with
// the frame and time limits, and the --sample sampler.
struct RunWatch {
  explicit RunWatch(velt::System& system) : watchdog(system, unmapped_reported) {}

  bool unmapped_reported = false;
  bool stop_on_unmapped = velt::env_set("VELT_STOP_ON_UNMAPPED");
  velt::host::WriteHash write_hash;
  velt::host::WriteLog write_log;
  velt::host::Watchdog watchdog;
  velt::host::CpuSamples samples;
};

bool set_up_run_watch(const Options& options, velt::System& system, RunWatch& watch) {
  velt::mem::DcMemory& memory = system.memory;
  if (watch.stop_on_unmapped) memory.on_fault = velt::host::make_unmapped_stop_hook(system, watch.unmapped_reported);
  std::string error;
  if (!options.write_hash.empty() && !watch.write_hash.open(options.write_hash, memory, options.mask_segment, error)) {
    std::fprintf(stderr, "%s\n", error.c_str());
    return false;
  }
  if (!options.write_log.empty() &&
      !watch.write_log.open(options.write_log, system, options.write_log_first, options.write_log_count,
                            options.mask_segment, error)) {
    std::fprintf(stderr, "%s\n", error.c_str());
    return false;
  }
  watch.watchdog.write_hash = &watch.write_hash;
  watch.watchdog.stop_on_unmapped = watch.stop_on_unmapped;
  watch.watchdog.max_frames = options.max_frames;
  watch.watchdog.max_seconds = options.max_seconds;
  watch.watchdog.add();
  if (options.sample != 0) velt::host::add_sampler_event(system, options.sample, watch.samples);
  return true;
}

// The interpreter's ranges (VELT_INTERP_RANGE, VELT_INTERP_FUNCS), the write
// watch (VELT_WATCH_WRITE) and, with the replay options, the replay checker.
void set_up_interpreter(const Options& options, velt::System& system, velt::devinterp::Replay& replay) {
  if (const char* range = std::getenv("VELT_INTERP_RANGE")) {
    const char* colon = std::strchr(range, ':');
    if (colon)
      velt::sh4::set_interpret_range(static_cast<uint32_t>(std::strtoul(range, nullptr, 0)),
                                     static_cast<uint32_t>(std::strtoul(colon + 1, nullptr, 0)));
  }
  if (const char* funcs = std::getenv("VELT_INTERP_FUNCS")) {
    const auto pairs = parse_interp_functions(funcs);
    velt::sh4::set_interpret_functions(pairs);
    std::printf("interpreting %zu named functions\n", pairs.size());
  }
  if (const char* watch = std::getenv("VELT_WATCH_WRITE")) {
    std::string error;
    if (!velt::host::install_write_watch(system, watch, error))
      std::fprintf(stderr, "VELT_WATCH_WRITE: %s\n", error.c_str());
  }
  if (options.replay || options.replay_self_check || !options.replay_only.empty()) {
    replay.only = velt::host::parse_u32_list(options.replay_only);
    replay.self_check = options.replay_self_check;
    replay.verbose = true;
    replay.irq_count = &system.irqs_delivered;
    replay.ctx = &system.ctx;
    replay.mem = &system.memory;
    velt::devinterp::set_replay(&replay);
    std::printf("replay: comparing %s against %s\n", replay.only.empty() ? "every function" : "the named functions",
                replay.self_check ? "the translated code again (self-check)" : "the interpreter");
  }
}

// The run: on a game thread beside the window's event loop in a windowed
// run, else on this thread. The run's hooks are detached before the
// extensions stop.
void run_game(velt::System& system, velt::host::RunState& run, std::unique_ptr<velt::host::Live>& live) {
  using namespace velt::host;
  if (live && runs_on_game_thread(true)) {
    live->window.threaded = true;
    run_on_game_thread(run, [&live] { live->window.pump_events(5); });
    live->window.threaded = false;
  } else {
    run_body(run);
  }
  // Nothing of the run may be called back into from here on: reading device
  // registers for the report must not run scheduler events or hooks.
  detach_run_hooks(system);
  for (Extension* extension : extensions()) extension->on_stop(system, run.reason);
}

}  // namespace

int main(int argc, char** argv) {
  using namespace velt;
  using namespace velt::host;

  prepare_process();
  const std::vector<std::string> typed(argv, argv + argc);
  let_extensions_rewrite_args(argc, argv);
  Options options;
  if (int exit_code = 0; !read_options(argc, argv, typed, options, exit_code)) return exit_code;
  translator::GameConfig config;
  if (!load_description(options, config)) return 2;
  std::unique_ptr<gdrom::Disc> disc;
  if (!open_disc(options, config, disc)) return 2;
  if (!options.install.empty()) return install_disc(*disc, options);
  std::vector<char> image;
  if (const int exit_code = read_boot_file(config, disc.get(), image)) return exit_code;
  if (!lay_mods_over_disc(options, disc)) return 2;

  System system;
  hle::Bios bios(system);
  bios.disc = disc.get();
  std::vector<uint8_t> snapshot;
  if (!set_up_machine(options, config, image, system, bios, snapshot)) return 2;

  BusDevices devices(system, options);

  PadRumble rumble;
  maple::Bus bus(system.scheduler, system.holly_intc, system.memory);
  MaplePorts maple_ports;
  std::vector<Press> presses;
  if (!set_up_controllers(options, system, bus, rumble, maple_ports, presses)) return 2;

  std::unique_ptr<Live> live;
  if (options.window && !start_live(live, options, config, system, devices.core, presses, maple_ports, bus, rumble))
    return 2;

  aica::Aica aica(system.scheduler, system.holly_intc, system.memory);
  audio::Sink sink{};
  SoundCapture sound;
  aica::Rtc rtc(rtc_initial_seconds(options.rtc_seed, std::time(nullptr)));
  set_up_sound(options, system, aica, sink, sound, rtc);

  RunWatch watch(system);
  if (!set_up_run_watch(options, system, watch)) return 2;

  devinterp::Replay replay(system.memory);
  struct ReplayUninstall {
    devinterp::Replay* replay;
    ~ReplayUninstall() {
      if (devinterp::replay() == replay) devinterp::set_replay(nullptr);
    }
  } replay_uninstall{&replay};
  set_up_interpreter(options, system, replay);

  // The translated entry function; the interpreter needs none.
  const sh4::EntryFn entry_fn = sh4::find_function(config.entry, nullptr);
  if (!entry_fn && !options.interpret) {
    std::fprintf(stderr, "no translated function at entry 0x%08x\n", config.entry);
    return 2;
  }
  // Inline RAM access from here on, and the scheduler's profile when asked.
  system.memory.refresh_fast_path();
  if (env_on("VELT_PROFILE")) system.scheduler.profile = true;

  for (Extension* extension : extensions()) extension->on_start(system);
  const auto started = std::chrono::steady_clock::now();
  RunState run(system);
  run.entry = config.entry;
  run.entry_fn = entry_fn;
  run.interpret = options.interpret;
  run.profile_path = options.profile;
  run.profile_interval = options.profile_interval;
  run_game(system, run, live);
  const double host_seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();

  // The end-of-run output decides the exit code.
  EndOfRun end;
  end.system = &system;
  end.bios = &bios;
  end.core = &devices.core;
  end.sysblock = &devices.sysblock;
  end.g2dma = &devices.g2dma;
  end.dmac = &devices.dmac;
  end.bus = &bus;
  end.pad_a = maple_ports.pads[0];
  end.cards = &maple_ports.cards;
  end.options = &options;
  end.config = &config;
  end.program = argc > 0 && argv[0] ? argv[0] : "quorrel2";
  end.reason = run.reason;
  end.exit_code = run.exit_code;
  end.host_seconds = host_seconds;
  end.image = &image;
  end.snapshot = &snapshot;
  end.ta_seen = devices.ta_seen;
  end.write_hash = &watch.write_hash;
  end.write_log = &watch.write_log;
  end.serial = &devices.serial;
  end.samples = &watch.samples;
  end.dumper = &devices.dumper;
  end.sound = &sound;
  end.aica = &aica;
  end.sink = &sink;
  if (live) {
    end.window_renders = g_renders;
    end.window_render_ns = g_render_ns;
    end.window_report = [&live](FILE* out) {
      live->report(out);
      live.reset();
    };
  }
  return finish_run(end);
}
