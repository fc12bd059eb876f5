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

#include "host/captures.h"
#include "host/crash.h"
#include "host/extension.h"
#include "host/game_config.h"
#include "host/live.h"
#include "host/maple_setup.h"
#include "host/options.h"
#include "host/report.h"
#include "host/run.h"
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


// Reads at most `limit` + 1 bytes of a file (so that a caller can tell a file
// over the limit). False when it cannot be opened or read.
bool read_file_bytes(const std::filesystem::path& path, std::vector<char>& out, size_t limit) {
  FILE* file = std::fopen(path.c_str(), "rb");
  if (!file) return false;
  std::vector<char> bytes;
  char buffer[65536];
  bool ok = true;
  while (bytes.size() <= limit) {
    size_t want = sizeof buffer;
    if (limit + 1 - bytes.size() < want) want = limit + 1 - bytes.size();
    size_t got = std::fread(buffer, 1, want, file);
    bytes.insert(bytes.end(), buffer, buffer + got);
    if (got < want) {
      ok = !std::ferror(file);
      break;
    }
  }
  std::fclose(file);
  if (!ok) return false;
  out = std::move(bytes);
  return true;
}

// The size of a file in bytes; 0 when it cannot be opened.
size_t file_size_or_zero(const std::string& path) {
  std::error_code ec;
  if (!std::filesystem::is_regular_file(path, ec)) {
    // Something that is not a regular file (a folder, a device) reads as it reads.
    std::vector<char> bytes;
    return read_file_bytes(path, bytes, kFlashBytes) ? bytes.size() : 0;
  }
  const uintmax_t size = std::filesystem::file_size(path, ec);
  return ec ? 0 : static_cast<size_t>(size);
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

// Steps 25-27: maps the PowerVR core at its register block and its
// tile-accelerator windows; --stop-on-ta ends the run at the first TA data;
// the display-list dump options make the dump writer the render hook.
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

// 46-48: the sound chip's soft-clip switch, the sample-output callback (pc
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

// 41-45: the live window: its options, the window itself, the texture pack
// and dump, bindings and host controls, then its render and vertical-blank
// hooks around the runner's own. False (exit code 2) when it cannot open.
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
  set_up_live(*live, &live, options, rumble);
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

}  // namespace

int main(int argc, char** argv) {
  using namespace velt;
  using namespace velt::host;

  // 1-3: unbuffered standard output, the crash handler, its self-test.
  std::setvbuf(stdout, nullptr, _IONBF, 0);
  {
    std::string error;
    if (!install_crash_handler(error)) std::fprintf(stderr, "crash handler: %s\n", error.c_str());
  }
  set_crash_report_beside(velt::render::vk::default_bindings_path());
  crash_test_if_requested();

  // 4-6: the extensions rewrite the command line.
  const std::vector<std::string> typed(argv, argv + argc);
  static std::vector<std::string> ext_args;
  static std::vector<char*> ext_argv;
  if (!extensions().empty()) {
    ext_args.assign(argv, argv + argc);
    for (Extension* extension : extensions()) extension->adjust_args(ext_args);
    ext_argv.clear();
    for (std::string& arg : ext_args) ext_argv.push_back(arg.data());
    ext_argv.push_back(nullptr);
    argv = ext_argv.data();
    argc = static_cast<int>(ext_args.size());
  }

  // 7-9: options.
  Options options;
  {
    int exit_code = 0;
    if (!parse_args(argc, argv, options, exit_code)) return exit_code;
  }
  note_window_only_options(options, typed, stderr);

  // 10-11: the game description.
  translator::GameConfig config;
  {
    std::string error;
    if (!translator::load_game_config(options.config, config, error)) {
      std::fprintf(stderr, "%s\n", error.c_str());
      return 2;
    }
  }
  if (options.disc) config.image = std::filesystem::path(*options.disc);

  // 12: the disc or the installed data.
  std::unique_ptr<gdrom::Disc> disc;
  if (!options.data.empty()) {
    std::string error;
    disc = gdrom::open_sparse(options.data, error);
    if (!disc) {
      std::fprintf(stderr, "data: %s\n", error.c_str());
      return 2;
    }
    std::printf("data: %s\n", options.data.c_str());
  } else if (config.image) {
    std::string error;
    disc = gdrom::open_disc(*config.image, error);
    if (!disc) {
      std::fprintf(stderr, "disc: %s\n", error.c_str());
      return 2;
    }
  } else if (!options.install.empty()) {
    std::fprintf(stderr, "--install needs a disc image (--disc FILE)\n");
    return 2;
  }

  // 13: --install copies the disc into an installed-data folder and ends.
  if (!options.install.empty()) {
    std::string error, summary;
    if (!gdrom::install_disc(*disc, options.install, error, &summary)) {
      std::fprintf(stderr, "install: %s\n", error.c_str());
      return 2;
    }
    std::printf("%s\n", summary.c_str());
    std::printf("installed into %s; the disc image is no longer needed (use --data %s)\n", options.install.c_str(),
                options.install.c_str());
    return 0;
  }

  // 14-16: the boot file, from the description's path or else off the disc.
  // Guest RAM above the load address bounds it.
  const uint32_t load_offset = config.load_address & 0xFFFFFFu;
  const size_t ram_room = mem::DcMemory::kRamSize - load_offset;
  std::vector<char> image;
  std::string image_name = config.binary_path.string();
  if (!read_file_bytes(config.binary_path, image, ram_room)) {
    if (!disc) {
      std::fprintf(stderr, "cannot read %s\n", config.binary_path.string().c_str());
      return 2;
    }
    std::vector<uint8_t> bytes;
    std::string name;
    if (!gdrom::read_root_file(*disc, "", bytes, &name)) {
      std::fprintf(stderr, "disc: no boot file in the image's filesystem\n");
      return 2;
    }
    const std::string digest = sha1_hex(bytes);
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
  if (image.size() > ram_room) {
    std::fprintf(stderr, "boot file %s does not fit in RAM: more than the %zu bytes above its load address 0x%08x\n",
                 image_name.c_str(), ram_room, config.load_address);
    return 2;
  }

  // 17: mods, laid over the disc after the boot file was taken.
  if (!options.mods.empty()) {
    if (!disc) {
      std::fprintf(stderr, "--mod needs a disc image (--disc or [disc] image)\n");
      return 2;
    }
    std::string log;
    disc = gdrom::ModDisc::wrap(std::move(disc), options.mods, log);
    std::fputs(log.c_str(), stdout);
    if (!log.empty() && log.back() != '\n') std::fputs("\n", stdout);
  }

  // 18-19: the machine and the BIOS.
  System system;
  mem::DcMemory& memory = system.memory;
  hle::Bios bios(system);
  bios.disc = disc.get();

  // 20: --flash.
  if (!options.flash.empty()) {
    std::vector<char> bytes;
    const size_t size = file_size_or_zero(options.flash);
    if (size != kFlashBytes || !read_file_bytes(options.flash, bytes, kFlashBytes) || bytes.size() != kFlashBytes) {
      std::fprintf(stderr, "--flash %s: expected %u bytes, got %zu\n", options.flash.c_str(), kFlashBytes,
                   size == kFlashBytes ? bytes.size() : size);
      return 2;
    }
    std::memcpy(memory.flash.get(), bytes.data(), kFlashBytes);
    std::printf("flash: loaded %s\n", options.flash.c_str());
  }

  // 21-22: what the BIOS writes into a flash it formats, then the boot set-up.
  bios.region = hle::region_from_name(config.region);
  bios.language = hle::language_from_name(options.language);
  bios.broadcast = bios.region == hle::Region::europe ? hle::Broadcast::pal : hle::Broadcast::ntsc;
  system.install();
  bios.setup_boot(config.entry);

  // 23-24: the RAM snapshot, then the boot file into RAM.
  std::vector<uint8_t> snapshot(memory.main_ram.get() + 0x8000, memory.main_ram.get() + 0x10000);
  if (!image.empty()) std::memcpy(memory.main_ram.get() + load_offset, image.data(), image.size());

  // 25-27: the PowerVR core, its first-data hook and the display-list dump writer.
  pvr::Core core(system.scheduler, system.holly_intc, system.spg, memory);
  bool ta_seen = false;
  DisplayListDumper dumper(memory, system.spg.frames);
  wire_pvr_core(core, memory, options, ta_seen, dumper);

  // 28: the DMA controller.
  sh4::Dmac dmac(memory);
  memory.map_p4(sh4::Dmac::kBase, sh4::Dmac::kEnd, &dmac);

  // 29: the system block; its channel-2 DMA feeds the PowerVR core.
  holly::SysBlock sysblock(dmac, system.holly_intc, memory, core);
  memory.map_mmio(holly::SysBlock::kBase, holly::SysBlock::kEnd, &sysblock);

  // 30-32: G2 DMA and the stub register blocks.
  holly::G2Dma g2dma(system.scheduler, system.holly_intc, memory);
  mem::RegisterFile g1_block(0x5F7400u, 64);
  mem::RegisterFile pvr_if_block(0x5F7C00u, 64);
  mem::RegisterFile block_6940(0x5F6940u, 8);
  memory.map_mmio(0x5F6940u, 0x5F6960u, &block_6940);
  if (!env_set("VELT_NO_G1_STUB")) memory.map_mmio(0x5F7400u, 0x5F7500u, &g1_block);
  memory.map_mmio(holly::G2Dma::kBase, holly::G2Dma::kEnd, &g2dma);
  memory.map_mmio(0x5F7C00u, 0x5F7D00u, &pvr_if_block);

  // 33-34: P4 stubs, the cache and TLB arrays, the serial port.
  mem::RegisterFile bsc(0xFF800000u, 20);
  mem::RegisterFile ubc(0xFF200000u, 9);
  mem::RegisterFile cpg(0xFFC00000u, 4);
  mem::RegisterFile sh4_rtc(0xFFC80000u, 16);
  mem::NullRegion cache_arrays;
  SerialCapture serial;
  memory.map_p4(0xF0000000u, 0xF8000000u, &cache_arrays);
  memory.map_p4(0xFF800000u, 0xFF800050u, &bsc);
  memory.map_p4(0xFF200000u, 0xFF200024u, &ubc);
  memory.map_p4(0xFFC00000u, 0xFFC00010u, &cpg);
  memory.map_p4(0xFFC80000u, 0xFFC80040u, &sh4_rtc);
  memory.map_p4(0xFFE80000u, 0xFFE80028u, &serial);

  // 35-38: the Maple bus with port A's controller and vibration pack and the
  // memory cards of --vmu/--vmu-dir. The packs forward to one rumble
  // function, which only a live window sets.
  PadRumble rumble;
  maple::Bus bus(system.scheduler, system.holly_intc, memory);
  MaplePorts maple_ports;
  if (!attach_maple_devices(bus, options.cards, options.no_create_vmu, rumble, maple_ports)) return 2;
  maple::Controller* const pad_a = maple_ports.pads[0];
  memory.map_mmio(maple::Bus::kBase, maple::Bus::kEnd, &bus);

  // 39-40: the press list and the vertical-blank hook.
  const std::vector<Press> presses = parse_press(options.press);
  system.spg.vblank = make_vblank_hook(system, presses, &pad_a->buttons, [&bus] { bus.vblank(); });

  // 41-45: the live window.
  std::unique_ptr<Live> live;
  if (options.window && !start_live(live, options, config, system, core, presses, maple_ports, bus, rumble))
    return 2;

  // 46-48: the sound chip (0x700000-0x708000), the host audio sink and the
  // sample-output callback.
  aica::Aica aica(system.scheduler, system.holly_intc, memory);
  memory.map_mmio(aica::Aica::kBase, aica::Aica::kEnd, &aica);
  audio::Sink sink{};
  SoundCapture sound;
  start_sound(options, aica, sink, sound);

  // 49-50: the real-time clock (0x710000-0x710100), started at the seed or
  // the host's local time and ticked once per guest second by "rtc".
  aica::Rtc rtc(rtc_initial_seconds(options.rtc_seed, std::time(nullptr)));
  memory.map_mmio(0x710000u, 0x710100u, &rtc);
  add_rtc_event(system.scheduler, rtc.seconds);

  // 51: stop at the first unmapped access.
  bool unmapped_reported = false;
  const bool stop_on_unmapped = env_set("VELT_STOP_ON_UNMAPPED");
  if (stop_on_unmapped) memory.on_fault = make_unmapped_stop_hook(system, unmapped_reported);

  // 52-53: write hash and write log.
  WriteHash write_hash;
  WriteLog write_log;
  {
    std::string error;
    if (!options.write_hash.empty() && !write_hash.open(options.write_hash, memory, options.mask_segment, error)) {
      std::fprintf(stderr, "%s\n", error.c_str());
      return 2;
    }
    if (!options.write_log.empty() &&
        !write_log.open(options.write_log, system, options.write_log_first, options.write_log_count,
                        options.mask_segment, error)) {
      std::fprintf(stderr, "%s\n", error.c_str());
      return 2;
    }
  }

  // 54-55: the watchdog and the sampler.
  Watchdog watchdog(system, unmapped_reported);
  watchdog.write_hash = &write_hash;
  watchdog.stop_on_unmapped = stop_on_unmapped;
  watchdog.max_frames = options.max_frames;
  watchdog.max_seconds = options.max_seconds;
  watchdog.add();
  CpuSamples samples;
  if (options.sample != 0) add_sampler_event(system, options.sample, samples);

  // 56-58: interpreter ranges and the write watch.
  if (const char* range = std::getenv("VELT_INTERP_RANGE")) {
    const char* colon = std::strchr(range, ':');
    if (colon)
      sh4::set_interpret_range(static_cast<uint32_t>(std::strtoul(range, nullptr, 0)),
                               static_cast<uint32_t>(std::strtoul(colon + 1, nullptr, 0)));
  }
  if (const char* funcs = std::getenv("VELT_INTERP_FUNCS")) {
    const auto pairs = parse_interp_functions(funcs);
    sh4::set_interpret_functions(pairs);
    std::printf("interpreting %zu named functions\n", pairs.size());
  }
  if (const char* watch = std::getenv("VELT_WATCH_WRITE")) {
    std::string error;
    if (!install_write_watch(system, watch, error)) std::fprintf(stderr, "VELT_WATCH_WRITE: %s\n", error.c_str());
  }

  // 59: the replay checker.
  devinterp::Replay replay(memory);
  struct ReplayUninstall {
    devinterp::Replay* replay;
    ~ReplayUninstall() {
      if (devinterp::replay() == replay) devinterp::set_replay(nullptr);
    }
  } replay_uninstall{&replay};
  if (options.replay || options.replay_self_check || !options.replay_only.empty()) {
    replay.only = parse_u32_list(options.replay_only);
    replay.self_check = options.replay_self_check;
    replay.verbose = true;
    replay.irq_count = &system.irqs_delivered;
    replay.ctx = &system.ctx;
    replay.mem = &memory;
    devinterp::set_replay(&replay);
    std::printf("replay: comparing %s against %s\n", replay.only.empty() ? "every function" : "the named functions",
                replay.self_check ? "the translated code again (self-check)" : "the interpreter");
  }

  // 60: the translated entry function; the interpreter needs none.
  const sh4::EntryFn entry_fn = sh4::find_function(config.entry, nullptr);
  if (!entry_fn && !options.interpret) {
    std::fprintf(stderr, "no translated function at entry 0x%08x\n", config.entry);
    return 2;
  }

  // 61-62.
  memory.refresh_fast_path();
  if (env_on("VELT_PROFILE")) system.scheduler.profile = true;

  // 63-64: the extensions start, then the run (headless: on this thread).
  for (Extension* extension : extensions()) extension->on_start(system);
  const auto started = std::chrono::steady_clock::now();
  RunState run(system);
  run.entry = config.entry;
  run.entry_fn = entry_fn;
  run.interpret = options.interpret;
  run.profile_path = options.profile;
  run.profile_interval = options.profile_interval;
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

  // 65: the extensions stop.
  for (Extension* extension : extensions()) extension->on_stop(system, run.reason);
  const double host_seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();

  // 66-67: the end-of-run output decides the exit code.
  EndOfRun end;
  end.system = &system;
  end.bios = &bios;
  end.core = &core;
  end.sysblock = &sysblock;
  end.g2dma = &g2dma;
  end.dmac = &dmac;
  end.bus = &bus;
  end.pad_a = pad_a;
  end.cards = &maple_ports.cards;
  end.options = &options;
  end.config = &config;
  end.program = argc > 0 && argv[0] ? argv[0] : "quorrel2";
  end.reason = run.reason;
  end.exit_code = run.exit_code;
  end.host_seconds = host_seconds;
  end.image = &image;
  end.snapshot = &snapshot;
  end.ta_seen = ta_seen;
  end.write_hash = &write_hash;
  end.write_log = &write_log;
  end.serial = &serial;
  end.samples = &samples;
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
