// Pinned output of the mixer: seeded random set-ups of every channel, the
// common registers and the effects DSP, with register writes and monitor
// reads between samples, hashed sample by sample together with the state the
// guest can see afterwards (wave RAM the DSP writes, the register image, the
// DSP's work registers). The hashes were recorded from the straightforward
// mixer; a change to what the mixer computes for these set-ups shows here,
// in the plain C++ channel passes and in the vector ones. Cases they never
// reach (loop points moved around a playing position, for one) are the
// differential test's, which judges every set of passes by the reference model.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <random>
#include <string>

#include "aica/mixer_fixture.h"

namespace velt::test {
namespace {

struct Fnv {
  uint64_t h = 0xCBF29CE484222325ull;
  void add(uint32_t v) {
    for (int b = 0; b < 4; ++b) {
      h ^= (v >> (8 * b)) & 0xFF;
      h *= 0x100000001B3ull;
    }
  }
  void bytes(const uint8_t* p, size_t n) {
    for (size_t i = 0; i < n; ++i) {
      h ^= p[i];
      h *= 0x100000001B3ull;
    }
  }
};

// The rig with the sound chip's forwarding of guest writes to the mixer.
struct GoldenRig : MixerRig {
  std::mt19937 rng;
  bool clip = false;

  explicit GoldenRig(uint32_t seed) : rng(seed) {
    for (auto& b : ram) b = static_cast<uint8_t>(rng());
    mixer->soft_clip = &clip;
  }
  uint32_t below(uint32_t n) { return rng() % n; }

  // A guest write of `size` bytes at `offset` of the register block.
  void write(uint32_t offset, uint32_t value, uint32_t size) { forward_write(*mixer, regs.data(), offset, value, size); }
  void ch(uint32_t c, uint32_t offset, uint32_t value) { write(c * 0x80 + offset, value, 2); }

  // A channel that sounds: any format, a loop of any length (short ones
  // often), any envelope, pitch, LFO, sends and filter.
  void random_voice(uint32_t c) {
    const uint32_t lsa_masks[3] = {0xFF, 0xFFF, 0xFFFF};
    const uint32_t lsa = rng() & lsa_masks[below(3)];
    const uint32_t lea = below(8) == 0 ? rng() & 0xFFFF : (lsa + below(2000)) & 0xFFFF;
    ch(c, 0x04, rng() & 0xFFFF);
    ch(c, 0x08, lsa);
    ch(c, 0x0C, lea);
    ch(c, 0x10, rng() & 0xFFFF);
    ch(c, 0x14, rng() & 0xFFFF);
    ch(c, 0x18, rng() & 0xFFFF);
    ch(c, 0x1C, rng() & 0xFFFF);
    ch(c, 0x20, rng() & 0xFF);
    ch(c, 0x24, rng() & 0xFFFF);
    ch(c, 0x28, below(4) == 0 ? rng() & 0xFFFF : rng() & 0x3F9F);  // mostly filter and volume on
    for (uint32_t o = 0x2C; o <= 0x3C; o += 4) ch(c, o, rng() & 0x1FFF);
    ch(c, 0x40, rng() & 0x1F1F);
    ch(c, 0x44, rng() & 0x1F1F);
    const uint32_t noise = below(8) == 0 ? 0x400 : 0;
    ch(c, 0x00, 0x4000 | noise | (rng() & 0x3FF));
  }

  void random_dsp_program(uint32_t density) {
    for (uint32_t i = 0; i < 128; ++i) {
      const bool nop = below(100) >= density;
      for (uint32_t w = 0; w < 4; ++w) write(0x3400 + 16 * i + 4 * w, nop ? 0 : rng() & 0xFFFF, 2);
      write(0x3000 + 4 * i, rng() & 0xFFFF, 2);
    }
    for (uint32_t i = 0; i < 64; ++i) write(0x3200 + 4 * i, rng() & 0xFFFF, 2);
    for (uint32_t i = 0; i < 18; ++i) write(0x2000 + 4 * i, rng() & 0xFFFF, 2);
    write(0x2804, rng() & 0xFFFF, 2);
  }

  // One write a running guest might make: mostly channel registers (key-ons
  // and key-offs among them), sometimes the mixer's common registers or the
  // DSP.
  void random_write() {
    const uint32_t kind = below(20);
    const uint32_t size = 1u << below(3);
    if (kind < 12) {
      const uint32_t c = below(64);
      uint32_t offset = below(0x48);
      uint32_t value = rng();
      if (offset < 2 && below(3) == 0) value = (value & ~0x4000u) | (below(2) ? 0xC000 : 0x8000);
      if (offset == 0x0C && size != 1) value &= 0x3FF;  // short loops
      write(c * 0x80 + offset, value, size);
    } else if (kind < 14) {
      write(0x2000 + below(0x48), rng(), size);
    } else if (kind < 15) {
      write(0x2800, rng() & 0x810F, 2);
    } else if (kind < 17) {
      write(0x3000 + below(0xC00), rng(), size);
    } else if (kind < 18) {
      write(0x4000 + below(0x580), rng(), size);
    } else {
      write(0x280C, rng() & 0x3F00, 2);
    }
  }

  // The monitor registers; the byte read of the low half keeps the loop flag.
  void hash_monitor(Fnv& h) {
    mixer->common_reg_read(0x2810, true);
    h.add(get16(0x2810));
    for (uint32_t o : {0x2808u, 0x2810u, 0x2814u}) {
      mixer->common_reg_read(o, false);
      h.add(get16(o));
    }
  }

  // The guest-visible state after a run.
  void hash_state(Fnv& h) {
    h.bytes(ram.data(), ram.size());
    h.bytes(regs.data(), regs.size());
    for (int32_t v : mixer->temp) h.add(static_cast<uint32_t>(v));
    for (int32_t v : mixer->mems) h.add(static_cast<uint32_t>(v));
    mixer->add_sends();
    for (int32_t v : mixer->mixs) h.add(static_cast<uint32_t>(v));
    h.add(mixer->mdec_ct);
    h.add(static_cast<uint32_t>(mixer->key_ons));
    h.add(static_cast<uint32_t>(mixer->key_offs));
    h.add(static_cast<uint32_t>(mixer->nonzero_samples));
    for (uint32_t c = 0; c < 64; ++c) {
      const aica::Mixer::Channel& k = mixer->channels[c];
      h.add(k.active());
      h.add(k.position());
      h.add(static_cast<uint32_t>(k.aeg_level()));
      h.add(k.aeg_state());
    }
  }
};

// The benchmark's voices: 64 channels of the four sample formats, looping,
// filter and LFO on.
void bench_voices(GoldenRig& rig) {
  for (uint32_t c = 0; c < 64; ++c) {
    const uint32_t format = c % 4;
    const uint32_t sa = (c * 30011u) & 0x1FFFFEu;
    rig.ch(c, 0x04, sa & 0xFFFF);
    rig.ch(c, 0x08, 100);
    rig.ch(c, 0x0C, 4000 + c * 100);
    rig.ch(c, 0x10, 0x001F);
    rig.ch(c, 0x14, 0x3C00);
    rig.ch(c, 0x18, ((((c % 3) + 15) % 16) << 11) | (c * 13 % 0x400));
    rig.ch(c, 0x1C, (10 << 10) | (2 << 8) | (3 << 5) | (2 << 3) | 3);
    rig.ch(c, 0x20, 0x00F0 | (c % 16));
    rig.ch(c, 0x24, 0x0C00 | (c % 32));
    rig.ch(c, 0x28, (20 << 8) | 8);
    for (uint32_t o = 0x2C; o <= 0x3C; o += 4) rig.ch(c, o, 0x0800 + 0x100 * (o - 0x2C) / 4);
    rig.ch(c, 0x40, 0x0A0A);
    rig.ch(c, 0x44, 0x0A0A);
    rig.ch(c, 0x00, 0x4000 | 0x200 | (format << 7) | (sa >> 16));
  }
  rig.ch(0, 0x00, 0xC000 | 0x200);
}

struct Case {
  const char* name;
  uint32_t seed;
  int samples;
  int setup;          // 0 benchmark voices, 1 random voices, 2 nothing
  int dsp_density;    // percent of non-zero DSP steps; -1 no program
  int writes_every;   // samples between bursts of random writes; 0 none
  bool soft_clip;
  uint64_t output_hash, state_hash;
};

class MixerGolden : public ::testing::TestWithParam<Case> {};

TEST_P(MixerGolden, OutputAndStateMatchTheRecordedHashes) {
  const Case& k = GetParam();
  // The plain C++ passes with the effects program run step by step, and
  // each set of vector passes this machine has with the program as machine
  // code where it runs such code.
  using Passes = aica::Mixer::LanePasses;
  for (const Passes passes : {Passes::Plain, Passes::Sse2, Passes::Avx2}) {
    if (!aica::Mixer::lane_passes_supported(passes)) continue;
    SCOPED_TRACE(passes == Passes::Plain ? "plain passes" : passes == Passes::Sse2 ? "SSE2 passes" : "AVX2 passes");
    GoldenRig rig(k.seed);
    rig.mixer->lane_passes = passes;
    rig.mixer->compiled_dsp = passes != Passes::Plain && aica::Mixer::compiled_dsp_supported();
    rig.clip = k.soft_clip;
    if (k.setup == 0) bench_voices(rig);
    if (k.setup == 1) {
      for (uint32_t c = 0; c < 64; ++c) rig.random_voice(c);
      rig.ch(63, 0x00, rig.get16(63 * 0x80) | 0x8000);
    }
    if (k.dsp_density >= 0) rig.random_dsp_program(static_cast<uint32_t>(k.dsp_density));
    Fnv out, state;
    for (int s = 0; s < k.samples; ++s) {
      if (k.writes_every && s % k.writes_every == 0) {
        const uint32_t n = 1 + rig.below(4);
        for (uint32_t w = 0; w < n; ++w) rig.random_write();
        rig.hash_monitor(out);
      }
      const auto [l, r] = rig.sample();
      out.add(static_cast<uint32_t>(l) & 0xFFFF);
      out.add(static_cast<uint32_t>(r) & 0xFFFF);
    }
    rig.hash_state(state);
    char got[64];
    std::snprintf(got, sizeof got, "0x%016llXull, 0x%016llXull", static_cast<unsigned long long>(out.h),
                  static_cast<unsigned long long>(state.h));
    EXPECT_EQ(out.h, k.output_hash) << "output and state hashes now: " << got;
    EXPECT_EQ(state.h, k.state_hash) << "output and state hashes now: " << got;
  }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, MixerGolden,
    ::testing::Values(
        Case{"BenchVoices", 1, 30000, 0, -1, 0, false,
             0x75C63BE450E1CE1Eull, 0xCB9FBE8FD578250Aull},
        Case{"BenchVoicesWithDenseDsp", 2, 30000, 0, 100, 0, false,
             0x91CC8C450DF344CAull, 0xBCDACE18B970B79Cull},
        Case{"RandomVoices", 3, 40000, 1, -1, 0, false,
             0xD8CBC0C5AF721628ull, 0x621FE707888866E1ull},
        Case{"RandomVoicesAndWrites", 4, 40000, 1, -1, 7, false,
             0xE89A554077743951ull, 0xC155243EC5D2E0BBull},
        Case{"RandomVoicesSparseDspAndWrites", 5, 40000, 1, 60, 5, true,
             0xD85C54293FFC31ADull, 0x08FA10E3721C843Cull},
        Case{"RandomVoicesDenseDspAndWrites", 6, 40000, 1, 100, 3, false,
             0x32908C09C0DAC473ull, 0x961EAD1DBF54E014ull},
        Case{"WritesOnlyFromSilence", 7, 40000, 2, -1, 1, true,
             0x635422B9EE628C99ull, 0x62D59FC9ED94EF1Eull},
        Case{"DspOnlyWithWrites", 8, 40000, 2, 90, 11, false,
             0xA162DD1F3CC25948ull, 0x71A3225A412F6EDBull}),
    [](const ::testing::TestParamInfo<Case>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace velt::test
