// The mixer's plain C++ passes with the effects program run step by step,
// each set of vector passes this machine has (SSE2, AVX2) with the program as
// machine code (where it runs such code), and the slow reference model, run
// side by side over seeded random set-ups: short loops in every format, key-ons and
// key-offs, loop starts and ends moved while the channels play, pitch and LFO
// changes, effects programs and stray guest writes. Every sample's output,
// every sounding channel's stream and envelope state, the monitor registers
// and, at the end, the effects program's work registers and wave RAM must
// agree.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdint>
#include <iterator>
#include <memory>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "aica/mixer_fixture.h"
#include "aica/mixer_reference.h"

namespace velt::test {
namespace {

// One mixer (or the reference) over its own register image and wave RAM,
// with the sound chip's forwarding of guest writes.
template <typename M>
struct Target {
  std::vector<uint8_t> regs = std::vector<uint8_t>(0x8000, 0);
  std::vector<uint8_t> ram;
  std::unique_ptr<M> mixer;

  explicit Target(const std::vector<uint8_t>& wave) : ram(wave) {
    mixer = std::make_unique<M>(regs.data(), ram.data());
    write(0x2800, 15, 2);
  }
  uint32_t get16(uint32_t offset) const { return regs[offset] | (uint32_t{regs[offset + 1]} << 8); }
  void write(uint32_t offset, uint32_t value, uint32_t size) { forward_write(*mixer, regs.data(), offset, value, size); }
  // The monitor registers as the guest reads them.
  std::vector<uint32_t> monitor() {
    std::vector<uint32_t> seen;
    mixer->common_reg_read(0x2810, true);
    seen.push_back(get16(0x2810));
    for (uint32_t o : {0x2808u, 0x2810u, 0x2814u}) {
      mixer->common_reg_read(o, false);
      seen.push_back(get16(o));
    }
    return seen;
  }
};

// The state of one channel the three must agree on while it sounds.
struct Seen {
  bool active;
  uint32_t position, fraction;
  int32_t s0, s1, level;
  uint32_t state;
  bool operator==(const Seen&) const = default;
};

std::string show(const Seen& s) {
  return "active " + std::to_string(s.active) + " position " + std::to_string(s.position) + " fraction " +
         std::to_string(s.fraction) + " s0 " + std::to_string(s.s0) + " s1 " + std::to_string(s.s1) + " level " +
         std::to_string(s.level) + " state " + std::to_string(s.state);
}

Seen seen(const aica::Mixer::Channel& c) {
  return {c.active(), c.position(), c.fraction(), c.s0(), c.s1(), c.aeg_level(), c.aeg_state()};
}
Seen seen(const ReferenceMixer::Channel& c) {
  return {c.active, c.position, c.fraction, c.s0, c.s1, c.aeg_level, c.aeg_state};
}

using Passes = aica::Mixer::LanePasses;
const std::pair<Passes, const char*> kPasses[] = {{Passes::Plain, "plain"}, {Passes::Sse2, "sse2"}, {Passes::Avx2, "avx2"}};

struct Scenario {
  uint32_t seed;
  bool dsp;  // an effects program runs
};

class Differential {
 public:
  explicit Differential(const Scenario& s) : setup_(s), rng_(s.seed) {
    std::vector<uint8_t> wave(0x200000);
    for (auto& b : wave) b = static_cast<uint8_t>(rng_());
    ref_ = std::make_unique<Target<ReferenceMixer>>(wave);
    for (const auto& [passes, name] : kPasses) {
      if (!aica::Mixer::lane_passes_supported(passes)) continue;
      auto& t = targets_.emplace_back(name, std::make_unique<Target<aica::Mixer>>(wave));
      t.second->mixer->lane_passes = passes;
      t.second->mixer->compiled_dsp = passes != Passes::Plain && aica::Mixer::compiled_dsp_supported();
    }
  }

  // Runs the set-up; returns the first disagreement, or "" when none.
  std::string run(int samples) {
    const uint32_t voices = 8 + below(57);
    for (uint32_t c = 0; c < voices; ++c) voice(c);
    if (setup_.dsp) program();
    key(0, true);
    for (int s = 0; s < samples; ++s) {
      if (below(4) == 0) {
        const uint32_t n = 1 + below(3);
        for (uint32_t w = 0; w < n; ++w) change();
        const auto want = ref_->monitor();
        for (auto& [name, t] : targets_)
          if (std::string why = agree(name, want, t->monitor()); !why.empty()) return at(s, why);
      }
      short rl, rr;
      ref_->mixer->sample(rl, rr);
      for (auto& [name, t] : targets_) {
        short l, r;
        t->mixer->sample(l, r);
        for (uint32_t c = 0; c < 64; ++c) {
          const Seen want = seen(ref_->mixer->channels[c]), got = seen(t->mixer->channels[c]);
          if (!want.active && !got.active) continue;
          if (!(want == got))
            return at(s, std::string(name) + " channel " + std::to_string(c) + ": " + show(got) + "; reference " +
                             show(want));
        }
        if (l != rl || r != rr)
          return at(s, std::string(name) + " output " + std::to_string(l) + " " + std::to_string(r) +
                           "; reference " + std::to_string(rl) + " " + std::to_string(rr));
      }
    }
    // What the effects program leaves: its work registers and wave RAM.
    for (auto& [name, t] : targets_) {
      if (!std::equal(std::begin(t->mixer->temp), std::end(t->mixer->temp), std::begin(ref_->mixer->temp)))
        return at(samples, std::string(name) + " TEMP differs");
      if (!std::equal(std::begin(t->mixer->mems), std::end(t->mixer->mems), std::begin(ref_->mixer->mems)))
        return at(samples, std::string(name) + " MEMS differs");
      if (t->ram != ref_->ram) return at(samples, std::string(name) + " wave RAM differs");
    }
    return "";
  }

 private:
  uint32_t below(uint32_t n) { return rng_() % n; }
  std::string at(int s, const std::string& why) {
    return "seed " + std::to_string(setup_.seed) + " sample " + std::to_string(s) + ": " + why;
  }
  static std::string agree(const std::string& name, const std::vector<uint32_t>& want,
                           const std::vector<uint32_t>& got) {
    if (want == got) return "";
    std::string why = name + " monitor differs:";
    for (size_t i = 0; i < want.size(); ++i) why += " " + std::to_string(got[i]) + "/" + std::to_string(want[i]);
    return why;
  }

  void write(uint32_t offset, uint32_t value, uint32_t size) {
    ref_->write(offset, value, size);
    for (auto& [name, t] : targets_) t->write(offset, value, size);
  }
  void ch(uint32_t c, uint32_t offset, uint32_t value) { write(c * 0x80 + offset, value, 2); }
  uint32_t reg(uint32_t c, uint32_t offset) const { return ref_->get16(c * 0x80 + offset); }

  // A loop point near the start of the data, so that loops are short and
  // their ends come often.
  uint32_t near() { return below(6) == 0 ? rng_() & 0xFFFF : below(48); }
  // Pitches from an eighth to eight times the source rate, mostly near 1x.
  uint32_t pitch() {
    const int32_t octaves[8] = {-3, -1, 0, 0, 0, 1, 2, 3};
    return (static_cast<uint32_t>(octaves[below(8)]) & 0xF) << 11 | (rng_() & 0x3FF);
  }

  void voice(uint32_t c) {
    const uint32_t lsa = near();
    const uint32_t lea = below(8) == 0 ? near() : lsa + 1 + below(40);
    ch(c, 0x04, rng_() & 0xFFFF);
    ch(c, 0x08, lsa);
    ch(c, 0x0C, lea & 0xFFFF);
    ch(c, 0x10, rng_() & 0xFFFF);
    ch(c, 0x14, rng_() & 0xFFFF);
    ch(c, 0x18, pitch());
    ch(c, 0x1C, rng_() & 0xFFFF);
    ch(c, 0x20, rng_() & 0xFF);
    ch(c, 0x24, rng_() & 0xFFFF);
    ch(c, 0x28, below(3) == 0 ? rng_() & 0xFFFF : rng_() & 0x3F9F);
    for (uint32_t o = 0x2C; o <= 0x3C; o += 4) ch(c, o, rng_() & 0x1FFF);
    ch(c, 0x40, rng_() & 0x1F1F);
    ch(c, 0x44, rng_() & 0x1F1F);
    // ADPCM more often than the rest: its decoder state is what loops move.
    const uint32_t formats[6] = {0, 1, 2, 2, 3, 3};
    const uint32_t noise = below(10) == 0 ? 0x400 : 0;
    ch(c, 0x00, 0x4000 | noise | (below(2) ? 0x200 : 0) | formats[below(6)] << 7 | (rng_() & 0x7F));
  }

  void program() {
    const uint32_t density = 20 + below(81);
    for (uint32_t i = 0; i < 128; ++i) {
      const bool nop = below(100) >= density;
      for (uint32_t w = 0; w < 4; ++w) write(0x3400 + 16 * i + 4 * w, nop ? 0 : rng_() & 0xFFFF, 2);
      write(0x3000 + 4 * i, rng_() & 0xFFFF, 2);
    }
    for (uint32_t i = 0; i < 64; ++i) write(0x3200 + 4 * i, rng_() & 0xFFFF, 2);
    for (uint32_t i = 0; i < 18; ++i) write(0x2000 + 4 * i, rng_() & 0xFFFF, 2);
    write(0x2804, rng_() & 0xFFFF, 2);
  }

  // KYONEX with KYONB set or clear on channel c.
  void key(uint32_t c, bool on) {
    const uint32_t r = reg(c, 0x00) & ~0x4000u;
    ch(c, 0x00, r | 0x8000 | (on ? 0x4000 : 0));
  }

  // One change a running sound driver makes.
  void change() {
    const uint32_t c = below(64);
    switch (below(12)) {
      case 0:
        key(c, true);
        break;
      case 1:
        key(c, false);
        break;
      case 2:
      case 3: {
        // The loop start moved around the playing position.
        const uint32_t lsa = reg(c, 0x08);
        write(c * 0x80 + 0x08, below(2) ? near() : (lsa + below(9) + 0xFFFC) & 0xFFFF, 2);
        break;
      }
      case 4:
      case 5: {
        const uint32_t lea = reg(c, 0x0C);
        write(c * 0x80 + 0x0C, below(2) ? reg(c, 0x08) + below(40) : (lea + below(9) + 0xFFFC) & 0xFFFF, 2);
        break;
      }
      case 6:
        ch(c, 0x18, pitch());
        break;
      case 7:
        ch(c, 0x1C, rng_() & 0xFFFF);
        break;
      case 8:
        // A new format or loop mode on a playing channel.
        ch(c, 0x00, (reg(c, 0x00) & ~0xC780u) | (rng_() & 0x780));
        break;
      case 9:
        voice(c);
        break;
      default: {
        // Anything: any register, any size.
        const uint32_t size = 1u << below(3);
        const uint32_t k = below(10);
        if (k < 5) write(c * 0x80 + below(0x48), rng_(), size);
        else if (k < 6) write(0x2000 + below(0x48), rng_(), size);
        else if (k < 7) write(0x3000 + below(0xC00), rng_(), size);  // COEF, MADRS, MPRO
        else if (k < 8) write(0x2800, rng_() & 0x810F, 2);
        else if (k < 9) write(0x4000 + below(0x580), rng_(), size);
        else write(0x280C, rng_() & 0x3F00, 2);
        break;
      }
    }
  }

  Scenario setup_;
  std::mt19937 rng_;
  std::unique_ptr<Target<ReferenceMixer>> ref_;
  // The mixers under test, by the name of their passes.
  std::vector<std::pair<std::string, std::unique_ptr<Target<aica::Mixer>>>> targets_;
};

TEST(MixerDifferential, PortableAndVectorPassesAgreeWithTheReference) {
  for (const auto& [passes, name] : kPasses)
    if (!aica::Mixer::lane_passes_supported(passes)) std::printf("no %s passes here\n", name);
  if (!aica::Mixer::compiled_dsp_supported()) std::printf("effects programs run step by step only here\n");
  for (uint32_t seed = 1; seed <= 60; ++seed) {
    const std::string why = Differential(Scenario{seed, seed % 3 == 0}).run(3000);
    EXPECT_EQ(why, "");
  }
}

// An Adpcm channel whose loop start moves after its decoder state was saved:
// the look-ahead at the sample before the new loop start comes from the
// saved state, the same value the stream then has there.
TEST(MixerDifferential, AdpcmLookAheadAtAMovedLoopStart) {
  for (const auto& [passes, name] : kPasses) {
    if (!aica::Mixer::lane_passes_supported(passes)) continue;
    SCOPED_TRACE(name);
    MixerRig rig;
    rig.mixer->lane_passes = passes;
    std::mt19937 rng(7);
    for (uint32_t i = 0; i < 64; ++i) rig.ram[0x1000 + i] = static_cast<uint8_t>(rng());
    rig.plain_channel(0, 2, 0x1000, 8, 16, true);
    rig.key_on(0);
    // Once round the loop (saving the state at 8), then to position 10.
    for (int s = 0; s < 16 + 2; ++s) rig.sample();
    ASSERT_EQ(rig.ch(0).position(), 10u);
    rig.ch_write(0, 0x08, 12);
    rig.sample();
    ASSERT_EQ(rig.ch(0).position(), 11u);
    const int32_t ahead = rig.ch(0).s1();
    rig.sample();
    ASSERT_EQ(rig.ch(0).position(), 12u);
    EXPECT_EQ(ahead, rig.ch(0).s0());
  }
}

}  // namespace
}  // namespace velt::test
