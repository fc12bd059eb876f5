// One stereo sample of the sound chip's mixer with all 64 channels sounding
// (mixed formats, looping, filter and LFO on), without and with a full
// 128-step effects program. Goal: under 453 ns per sample (2% of one core at
// 44.1 kHz). Two more cases split the cost: 64 plain looping 16-bit channels
// (no filter, no LFO), and the effects program with no channel sounding, as
// machine code and step by step (machines where the program is not turned
// into code). Two run the mixed channels through the passes of a machine
// without AVX2: Portable the SSE2 passes every x86-64 machine has (the plain
// C++ ones elsewhere), Plain the plain C++ passes. Goal for Portable: under
// 900 ns.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <random>
#include <vector>

#include "runtime/aica/mixer.h"

namespace {

struct Rig {
  std::vector<uint8_t> regs = std::vector<uint8_t>(0x8000, 0);
  std::vector<uint8_t> ram = std::vector<uint8_t>(0x200000, 0);
  velt::aica::Mixer mixer{regs.data(), ram.data()};

  void set16(uint32_t offset, uint32_t value) {
    regs[offset] = static_cast<uint8_t>(value);
    regs[offset + 1] = static_cast<uint8_t>(value >> 8);
  }
  void ch(uint32_t c, uint32_t offset, uint32_t value) {
    set16(c * 0x80 + offset, value);
    mixer.channel_reg_written(c, offset, 2);
  }

  enum Voices { kMixed, kPlain16, kNone };

  Rig(Voices voices, bool dsp) {
    std::mt19937 rng(1);
    for (auto& b : ram) b = static_cast<uint8_t>(rng());
    set16(0x2800, 15);
    if (voices == kPlain16) {
      for (uint32_t c = 0; c < 64; ++c) {
        const uint32_t sa = (c * 30011u) & 0x1FFFFEu;
        ch(c, 0x04, sa & 0xFFFF);
        ch(c, 0x08, 100);
        ch(c, 0x0C, 4000 + c * 100);
        ch(c, 0x24, 0x0F00);  // direct send, centred
        ch(c, 0x28, 0x0060);  // TL 0, VOFF, LPOFF
        ch(c, 0x00, 0x4000 | 0x200 | (sa >> 16));
      }
      ch(0, 0x00, 0xC000 | 0x200);
    }
    for (uint32_t c = 0; c < 64 && voices == kMixed; ++c) {
      const uint32_t format = c % 4;  // PCM16, PCM8, ADPCM, ADPCM stream
      // Samples spread over wave RAM at uneven addresses, loops of 4-10K samples.
      const uint32_t sa = (c * 30011u) & 0x1FFFFEu;
      ch(c, 0x04, sa & 0xFFFF);
      ch(c, 0x08, 100);
      ch(c, 0x0C, 4000 + c * 100);
      ch(c, 0x10, 0x001F);                        // instant attack, no decay
      ch(c, 0x14, 0x3C00);                        // KRS 15
      ch(c, 0x18, ((((c % 3) + 15) % 16) << 11) | (c * 13 % 0x400));  // pitches from 0.5x to 4x
      ch(c, 0x1C, (10 << 10) | (2 << 8) | (3 << 5) | (2 << 3) | 3);  // LFO on both
      ch(c, 0x20, 0x00F0 | (c % 16));             // DSP send
      ch(c, 0x24, 0x0C00 | (c % 32));             // direct send, panned
      ch(c, 0x28, (20 << 8) | 8);                 // TL 20, filter on, Q 8
      for (uint32_t o = 0x2C; o <= 0x3C; o += 4) ch(c, o, 0x0800 + 0x100 * (o - 0x2C) / 4);
      ch(c, 0x40, 0x0A0A);
      ch(c, 0x44, 0x0A0A);
      ch(c, 0x00, 0x4000 | 0x200 | (format << 7) | (sa >> 16));
    }
    if (voices == kMixed) ch(0, 0x00, 0xC000 | 0x200);
    if (dsp) {
      // A reverb-like program: every step multiplies and accumulates, odd
      // steps read or write the ring, some write outputs.
      for (uint32_t i = 0; i < 128; ++i) {
        const uint64_t tra = i & 0x7F, twa = (i * 5) & 0x7F, ira = 32 + (i & 15), iwa = i & 31;
        const uint64_t mwt = (i % 4 == 1), mrd = (i % 4 == 3), ewt = (i % 8 == 7), iwt = (i % 4 == 1);
        const uint64_t bits = tra << 57 | uint64_t{1} << 56 | twa << 49 | uint64_t{i & 1} << 47 | uint64_t{1} << 45 |
                              ira << 39 | iwt << 38 | iwa << 33 | mwt << 30 | mrd << 29 | ewt << 28 |
                              uint64_t{i & 15} << 24 | uint64_t{1} << 22 | uint64_t{i & 3} << 20 |
                              uint64_t{(i >> 2) & 1} << 16 | uint64_t{i & 63} << 9;
        for (uint32_t w = 0; w < 4; ++w) set16(0x3400 + 16 * i + 4 * w, static_cast<uint32_t>(bits >> (48 - 16 * w)) & 0xFFFF);
        set16(0x3000 + 4 * i, 0x1000 + i * 64);
      }
      for (uint32_t i = 0; i < 64; ++i) set16(0x3200 + 4 * i, i * 97);
      for (uint32_t i = 0; i < 16; ++i) set16(0x2000 + 4 * i, 0x0F00 | (i * 2));
      mixer.dsp_program_written();
    }
  }
};

using Passes = velt::aica::Mixer::LanePasses;

// The passes a machine without AVX2 runs.
Passes without_avx2() {
  return velt::aica::Mixer::lane_passes_supported(Passes::Sse2) ? Passes::Sse2 : Passes::Plain;
}

void run(benchmark::State& state, Rig::Voices voices, bool dsp, Passes passes = velt::aica::Mixer::best_lane_passes(),
         bool compiled = true) {
  Rig rig(voices, dsp);
  rig.mixer.lane_passes = passes;
  rig.mixer.compiled_dsp = compiled && velt::aica::Mixer::compiled_dsp_supported();
  short l = 0, r = 0;
  for (auto _ : state) {
    rig.mixer.sample(l, r);
    benchmark::DoNotOptimize(l);
    benchmark::DoNotOptimize(r);
  }
  state.counters["active"] = rig.mixer.active_channels();
  state.counters["dsp_steps"] = rig.mixer.dsp_length;
}

void BM_MixerSample64(benchmark::State& state) { run(state, Rig::kMixed, false); }
void BM_MixerSample64Portable(benchmark::State& state) { run(state, Rig::kMixed, false, without_avx2()); }
void BM_MixerSample64Plain(benchmark::State& state) { run(state, Rig::kMixed, false, Passes::Plain); }
void BM_MixerSample64WithDsp(benchmark::State& state) { run(state, Rig::kMixed, true); }
void BM_MixerSample64Plain16(benchmark::State& state) { run(state, Rig::kPlain16, false); }
void BM_MixerSampleDspOnly(benchmark::State& state) { run(state, Rig::kNone, true); }
void BM_MixerSampleDspOnlyStepByStep(benchmark::State& state) {
  run(state, Rig::kNone, true, velt::aica::Mixer::best_lane_passes(), false);
}

// A sample after every write of the program (as while a sound driver loads
// one): the decode each time, and the program run step by step (its machine
// code waits until it holds still).
void BM_MixerSampleDspRewritten(benchmark::State& state) {
  Rig rig(Rig::kNone, true);
  short l = 0, r = 0;
  for (auto _ : state) {
    rig.mixer.dsp_program_written();
    rig.mixer.sample(l, r);
    benchmark::DoNotOptimize(l);
  }
}

}  // namespace

BENCHMARK(BM_MixerSample64);
BENCHMARK(BM_MixerSample64Portable);
BENCHMARK(BM_MixerSample64Plain);
BENCHMARK(BM_MixerSample64WithDsp);
BENCHMARK(BM_MixerSample64Plain16);
BENCHMARK(BM_MixerSampleDspOnly);
BENCHMARK(BM_MixerSampleDspOnlyStepByStep);
BENCHMARK(BM_MixerSampleDspRewritten);
