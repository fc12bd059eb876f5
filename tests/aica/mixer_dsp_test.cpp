// The effects DSP: program decoding, steps, the ring buffer, work registers
// and the memory floats.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <iterator>
#include <random>
#include <string>
#include <vector>

#include "aica/mixer_fixture.h"

namespace velt::test {
namespace {

using aica::Mixer;

// Fields of one DSP step.
struct Inst {
  uint32_t tra = 0, twt = 0, twa = 0, xsel = 0, ysel = 0, ira = 0, iwt = 0, iwa = 0, table = 0, mwt = 0, mrd = 0,
           ewt = 0, ewa = 0, adrl = 0, frcl = 0, shift = 0, yrl = 0, negb = 0, zero = 0, bsel = 0, masa = 0,
           adreb = 0, nxadr = 0;
  uint64_t bits() const {
    return uint64_t{tra} << 57 | uint64_t{twt} << 56 | uint64_t{twa} << 49 | uint64_t{xsel} << 47 |
           uint64_t{ysel} << 45 | uint64_t{ira} << 39 | uint64_t{iwt} << 38 | uint64_t{iwa} << 33 |
           uint64_t{table} << 31 | uint64_t{mwt} << 30 | uint64_t{mrd} << 29 | uint64_t{ewt} << 28 |
           uint64_t{ewa} << 24 | uint64_t{adrl} << 23 | uint64_t{frcl} << 22 | uint64_t{shift} << 20 |
           uint64_t{yrl} << 19 | uint64_t{negb} << 18 | uint64_t{zero} << 17 | uint64_t{bsel} << 16 |
           uint64_t{masa} << 9 | uint64_t{adreb} << 8 | uint64_t{nxadr} << 7;
  }
};

struct DspRig : MixerRig {
  void step(uint32_t i, const Inst& inst) {
    const uint64_t b = inst.bits();
    for (uint32_t w = 0; w < 4; ++w) set16(0x3400 + 16 * i + 4 * w, static_cast<uint32_t>(b >> (48 - 16 * w)) & 0xFFFF);
    mixer->dsp_program_written();
  }
  void coef(uint32_t i, int16_t v) { set16(0x3000 + 4 * i, static_cast<uint16_t>(v)); }
  void madrs(uint32_t i, uint32_t v) { set16(0x3200 + 4 * i, v); }
  int32_t efreg(uint32_t i) { return static_cast<int16_t>(get16(0x4580 + 4 * i)); }
  uint16_t ram16(uint32_t a) { return static_cast<uint16_t>(ram[a] | (ram[a + 1] << 8)); }
  void run() { mixer->dsp_step(); }
};

TEST(Dsp, IdleUntilANonZeroStepAndLengthToTheLastOne) {
  DspRig rig;
  rig.run();
  EXPECT_TRUE(rig.mixer->dsp_idle);
  EXPECT_EQ(rig.mixer->mdec_ct, 1u) << "an idle DSP does not move the counter";
  rig.step(5, Inst{.ewt = 1});
  rig.mixer->temp[rig.mixer->mdec_ct & 0x7F] = 0x1234;
  rig.run();
  EXPECT_FALSE(rig.mixer->dsp_idle);
  EXPECT_EQ(rig.mixer->dsp_length, 6);
  for (int s = 0; s < 5; ++s) EXPECT_EQ(rig.mixer->program[s].flags, aica::DspStep::kZeroStep);
  // The all-zero steps leave ACC = TEMP[mdec_ct], which step 5 writes out.
  EXPECT_EQ(rig.efreg(0), 0x12);
  rig.step(5, Inst{});
  rig.run();
  EXPECT_TRUE(rig.mixer->dsp_idle);
}

// The program runs step by step while it is being written and as machine
// code (where the machine runs it) once it has stayed the same for a while.
TEST(Dsp, MachineCodeOnceTheProgramHoldsStill) {
  const bool code = Mixer::compiled_dsp_supported();
  DspRig rig;
  rig.step(0, Inst{.twt = 1, .twa = 1, .shift = 3});
  rig.run();
  EXPECT_FALSE(rig.mixer->dsp_compiled());
  for (uint32_t s = 1; s < Mixer::kDspCodeSettle; ++s) rig.run();
  EXPECT_EQ(rig.mixer->dsp_compiled(), code);
  rig.step(1, Inst{.twt = 1, .twa = 2});
  rig.run();
  EXPECT_FALSE(rig.mixer->dsp_compiled());
  for (uint32_t s = 1; s < Mixer::kDspCodeSettle; ++s) rig.run();
  EXPECT_EQ(rig.mixer->dsp_compiled(), code);
  rig.mixer->compiled_dsp = false;
  rig.step(1, Inst{});
  for (uint32_t s = 0; s < 2 * Mixer::kDspCodeSettle; ++s) rig.run();
  EXPECT_FALSE(rig.mixer->dsp_compiled());
}

// TEMP by its own numbering while the window follows the counter down,
// across the turn from word 0 to word 127, and moved anywhere at once.
TEST(Dsp, TempWindowFollowsTheCounter) {
  aica::DspTemp temp;
  for (uint32_t p = 0; p < 128; ++p) temp[p] = static_cast<int32_t>(1000 + p);
  auto check = [&temp](const char* when) {
    uint32_t p = 0;
    for (int32_t v : temp) {
      ASSERT_EQ(v, static_cast<int32_t>(1000 + p)) << when << " TEMP[" << p << "]";
      ASSERT_EQ(temp.window()[(p - temp.turn()) & 0x7F], v) << when << " window, turn " << temp.turn();
      ++p;
    }
    ASSERT_EQ(p, 128u);
  };
  check("start");
  for (int s = 0; s < 300; ++s) {
    temp.turn_down();
    ASSERT_EQ(temp.turn(), static_cast<uint32_t>(-1 - s) & 0x7F);
    check("turned down");
  }
  for (uint32_t t : {5u, 127u, 0u, 64u}) {
    temp.turn_to(t);
    ASSERT_EQ(temp.turn(), t);
    check("turned to");
  }
  temp.window()[3] = -7;
  EXPECT_EQ(temp[(3 + 64) & 0x7F], -7);
}

TEST(Dsp, MemoryReadReachesMemsThroughThePipeline) {
  DspRig rig;
  rig.madrs(0, 0x10);
  const uint32_t ct = rig.mixer->mdec_ct;
  const uint32_t address = 2 * ((0x10 + ct) & rig.mixer->ring_mask);
  const uint16_t f = aica::dsp_int_to_float(-1000);
  rig.ram[address] = static_cast<uint8_t>(f);
  rig.ram[address + 1] = static_cast<uint8_t>(f >> 8);
  rig.step(3, Inst{.mrd = 1});
  rig.step(5, Inst{.iwt = 1, .iwa = 7});
  rig.mixer->mems[8] = 99;
  rig.step(6, Inst{.iwt = 1, .iwa = 8});
  rig.run();
  EXPECT_EQ(rig.mixer->mems[7], -1000);
  EXPECT_EQ(rig.mixer->mems[8], 0) << "an even step's slot is never filled";
}

TEST(Dsp, MemoryAccessOnAnEvenStepDoesNothing) {
  DspRig rig;
  rig.mixer->temp[0] = 0x1000;
  rig.step(2, Inst{.mwt = 1, .bsel = 0});
  for (int i = 0; i < 3; ++i) rig.run();
  for (size_t a = 0; a < 0x20000; ++a) ASSERT_EQ(rig.ram[a], 0) << a;
}

TEST(Dsp, RingCounterCountsDownFromTheRingSize) {
  DspRig rig;
  rig.set16(0x2804, 0);  // RBL 0: 8K halfwords
  rig.mixer->ring_buffer_written();
  EXPECT_EQ(rig.mixer->ring_mask, 0x1FFFu);
  rig.step(1, Inst{.ewt = 1});
  rig.run();  // 1 -> 8192
  EXPECT_EQ(rig.mixer->mdec_ct, 8192u);
  rig.run();
  EXPECT_EQ(rig.mixer->mdec_ct, 8191u);
  for (int i = 0; i < 8190; ++i) rig.run();
  EXPECT_EQ(rig.mixer->mdec_ct, 1u);
  rig.run();
  EXPECT_EQ(rig.mixer->mdec_ct, 8192u);
  // RBP's bits 10 and 11 take no part; RBL 3 gives 64K halfwords.
  rig.set16(0x2804, (3 << 13) | 0xC05);
  rig.mixer->ring_buffer_written();
  EXPECT_EQ(rig.mixer->ring_mask, 0xFFFFu);
  EXPECT_EQ(rig.mixer->ring_base, 5u << 11);
}

TEST(Dsp, TableAddressingSkipsRingAndCounter) {
  DspRig rig;
  rig.set16(0x2804, 2);  // ring base 0x1000
  rig.mixer->ring_buffer_written();
  rig.madrs(3, 0x40);
  rig.step(1, Inst{.table = 1, .mwt = 1, .masa = 3, .nxadr = 1});
  const uint32_t address = 0x1000 + 2 * 0x41;
  for (int pass = 0; pass < 3; ++pass) {
    // Step 0 is all zero: ACC = TEMP[mdec_ct], stored by step 1.
    rig.mixer->temp[rig.mixer->mdec_ct & 0x7F] = 0x1000 + pass;
    rig.run();
    EXPECT_EQ(rig.ram16(address), aica::dsp_int_to_float(0x1000 + pass)) << pass;
  }
}

TEST(Dsp, WorkRegistersThroughTheRegisterBlock) {
  DspRig rig;
  rig.mixer->dsp_state_write(0x4004, 0xFFFF, 2);
  rig.mixer->dsp_state_write(0x4000, 0x12, 2);
  EXPECT_EQ(rig.mixer->dsp_state_read(0x4000, 2), 0x12u);
  EXPECT_EQ(rig.mixer->dsp_state_read(0x4004, 2), 0xFFFFu);
  EXPECT_EQ(rig.mixer->temp[0], -238);
  EXPECT_EQ(rig.mixer->dsp_state_writes, 2u);
  // Bytes: high even byte is bits 8-15, high odd byte bits 16-23 sign-extended,
  // low odd byte ignored.
  rig.mixer->dsp_state_write(0x4405, 0x80, 1);
  rig.mixer->dsp_state_write(0x4404, 0x34, 1);
  rig.mixer->dsp_state_write(0x4400, 0x56, 1);
  rig.mixer->dsp_state_write(0x4401, 0x77, 1);
  EXPECT_EQ(rig.mixer->mems[0], static_cast<int32_t>(0xFF803456u));
  EXPECT_EQ(rig.mixer->dsp_state_read(0x4405, 1), 0x80u);
  EXPECT_EQ(rig.mixer->dsp_state_read(0x4404, 1), 0x34u);
  // MIXS splits at bit 4.
  rig.mixer->dsp_state_write(0x4504 + 8, 0x8001, 2);
  rig.mixer->dsp_state_write(0x4500 + 8, 0xFF, 2);
  EXPECT_EQ(rig.mixer->mixs[1], static_cast<int32_t>(0xFFF8001Fu));
  EXPECT_EQ(rig.mixer->dsp_state_read(0x4500 + 8, 2), 0xFu);
  EXPECT_EQ(rig.mixer->dsp_state_read(0x4504 + 8, 2), 0x8001u);
}

TEST(Dsp, ShiftModesOfTheStoredValue) {
  struct Case {
    uint32_t shift;
    int32_t acc, stored;
  } cases[] = {{0, 0x900000, 0x7FFFFF}, {1, 0x500000, 0x7FFFFF}, {2, 0x500000, 0xA00000},
               {3, 0x900000, 0x900000}, {0, -0x900000, -0x800000}, {1, 0x100, 0x200}};
  for (const Case& c : cases) {
    DspRig rig;
    // Step 0 loads ACC from TEMP[tra]: B = TEMP, X*Y = 0.
    rig.mixer->temp[(3 + rig.mixer->mdec_ct) & 0x7F] = c.acc;
    rig.step(0, Inst{.tra = 3});
    rig.step(1, Inst{.twt = 1, .twa = 9, .shift = c.shift});
    const uint32_t ct = rig.mixer->mdec_ct;
    rig.run();
    EXPECT_EQ(rig.mixer->temp[(9 + ct) & 0x7F], c.stored) << c.shift << " " << c.acc;
  }
}

TEST(Dsp, MultiplyNegateAndCoefficient) {
  DspRig rig;
  rig.mixer->mems[2] = 0x10000;
  rig.coef(0, 0x4000);  // Y = 0x800
  rig.mixer->temp[(4 + rig.mixer->mdec_ct) & 0x7F] = 100;
  rig.step(0, Inst{.tra = 4, .xsel = 1, .ysel = 1, .ira = 2, .negb = 1});  // B = -TEMP
  rig.step(1, Inst{.ewt = 1, .ewa = 2, .shift = 3});
  rig.run();
  // ACC = -100 + 0x10000 * 0x800 >> 12 = 0x8000 - 100; EFREG = ACC >> 8.
  EXPECT_EQ(rig.efreg(2), (0x8000 - 100) >> 8);
}

// Every 24-bit value through both float forms.
TEST(DspFloat, AllTwentyFourBitValuesRoundTrip) {
  uint32_t exact = 0;
  for (int32_t v = -0x800000; v < 0x800000; ++v) {
    const uint16_t h = aica::dsp_int_to_float(v);
    const int32_t back = aica::dsp_float_to_int(h);
    const uint32_t e = (h >> 11) & 0xF;
    if (v >= -4096 && v < 4096) {
      ASSERT_EQ(back, v);
      ASSERT_GE(e, 11u);
      ++exact;
      continue;
    }
    // Elsewhere the low 11 - e bits are lost (rounded toward minus infinity).
    ASSERT_LE(e, 11u) << v;
    const uint32_t lost = 11 - e;
    ASSERT_EQ(back, static_cast<int32_t>(static_cast<uint32_t>(v >> lost) << lost)) << v;
    ASSERT_EQ(aica::dsp_int_to_float(back), h) << v;
    if (((v >> 23) & 1) != ((v >> 22) & 1)) {
      ASSERT_EQ(e, 0u) << v;
    }
  }
  EXPECT_EQ(exact, 8192u);
}

TEST(DspFloat, WideValuesAndZero) {
  EXPECT_EQ(aica::dsp_int_to_float(0x12000100), aica::dsp_int_to_float(0x000100)) << "bits above 23 take no part";
  EXPECT_EQ(aica::dsp_int_to_float(0), 0x6000);
  EXPECT_EQ(aica::dsp_float_to_int(0x0000), 0x400000) << "cleared RAM is not zero";
}

// The machine code's conversions against the portable ones: every memory
// float read (32 a run: MRD on the odd steps, IWT two steps later into
// MEMS), and every 24-bit value, with random bits above, written (64 a run:
// even steps take a TEMP word into ACC, odd ones write it out with MWT).
TEST(DspFloat, MachineCodeConvertsEveryValue) {
  if (!Mixer::compiled_dsp_supported()) GTEST_SKIP() << "no machine code here";
  struct Case {
    const char* what;
    bool write;
  };
  for (const Case& c : {Case{"read", false}, Case{"write", true}}) {
    SCOPED_TRACE(c.what);
    DspRig rig;
    const uint32_t per_run = c.write ? 64 : 32;
    for (uint32_t k = 0; k < 64; ++k) rig.madrs(k, 2 * k);
    for (uint32_t k = 0; k < per_run; ++k) {
      if (c.write) {
        rig.step(2 * k, Inst{.tra = k});
        rig.step(2 * k + 1, Inst{.table = 1, .mwt = 1, .shift = 3, .masa = k});
      } else {
        rig.step(2 * k + 1, Inst{.iwt = k > 0, .iwa = k - 1, .table = 1, .mrd = 1, .masa = k});
      }
    }
    if (!c.write) rig.step(2 * per_run + 1, Inst{.iwt = 1, .iwa = per_run - 1});
    std::mt19937 rng(5);
    const uint32_t values = c.write ? 0x1000000u : 0x10000u;
    uint32_t runs = 0;
    for (uint32_t first = 0; first < values || runs < Mixer::kDspCodeSettle; first += per_run, ++runs) {
      uint32_t v[64];
      for (uint32_t k = 0; k < per_run; ++k) {
        v[k] = (first + k) & (values - 1);
        if (c.write) {
          v[k] |= rng() & 0xFF000000u;
          rig.mixer->temp[(k + rig.mixer->mdec_ct) & 0x7F] = static_cast<int32_t>(v[k]);
        } else {
          rig.ram[4 * k] = static_cast<uint8_t>(v[k]);
          rig.ram[4 * k + 1] = static_cast<uint8_t>(v[k] >> 8);
        }
      }
      rig.run();
      for (uint32_t k = 0; k < per_run; ++k) {
        if (c.write)
          ASSERT_EQ(rig.ram16(4 * k), aica::dsp_int_to_float(static_cast<int32_t>(v[k])))
              << std::hex << v[k] << " run " << runs;
        else
          ASSERT_EQ(rig.mixer->mems[k], aica::dsp_float_to_int(static_cast<uint16_t>(v[k])))
              << std::hex << v[k] << " run " << runs;
      }
    }
    EXPECT_TRUE(rig.mixer->dsp_compiled());
  }
}

// Without an effects program the sends are summed only when MIXS is read or
// something could move them; what the guest reads is what summing every
// sample gives (a program with one step that touches nothing the test
// reads keeps the mixer summing each sample).
TEST(Dsp, MixsReadWithoutAProgramHoldsTheLastSamplesSends) {
  auto run = [](bool program) {
    DspRig rig;
    for (uint32_t i = 0; i < 64; ++i) rig.put16(0x1000 + 2 * i, static_cast<int16_t>(300 * i - 9000));
    for (uint32_t c = 0; c < 3; ++c) {
      rig.plain_channel(c, Mixer::Pcm16, 0x1000 + 2 * c, 0, 64, true);
      rig.ch_write(c, 0x20, 0x00F0 | (c == 2 ? 7 : 3));  // IMXL 15, ISEL 3 or 7
      rig.key_on(c);
    }
    if (program) rig.step(0, Inst{.ira = 50, .iwt = 1, .iwa = 31});
    std::vector<uint32_t> reads;
    auto read_mixs = [&] {
      for (uint32_t i : {3u, 5u, 7u})
        reads.push_back(rig.mixer->dsp_state_read(0x4504 + 8 * i, 2) << 4 | rig.mixer->dsp_state_read(0x4500 + 8 * i, 2));
    };
    for (int s = 0; s < 6; ++s) {
      rig.sample();
      if (s == 2) rig.ch_write(0, 0x20, 0x00F5);  // channel 0 moves to MIXS 5 before the read
      if (s != 4) read_mixs();
    }
    return reads;
  };
  const std::vector<uint32_t> deferred = run(false), summed = run(true);
  EXPECT_EQ(deferred, summed);
  EXPECT_NE(deferred[0], 0u);
}

// A one-tap delay: the channel's impulse goes into MIXS 0, is stored into the
// ring at step 1, read back D samples later at step 3, moved into MEMS at
// step 5 and written to EFREG 0 at step 7.
TEST(Dsp, OneTapDelayReturnsTheImpulseAfterTheDelay) {
  constexpr uint32_t kDelay = 37;
  DspRig rig;
  rig.master(15);
  rig.put16(0x100004, 16384);  // impulse at index 2
  rig.plain_channel(0, Mixer::Pcm16, 0x100000, 0, 4000, false);
  rig.ch_write(0, 0x24, 0x0000);  // no direct send
  rig.ch_write(0, 0x20, 0x00F0);  // IMXL 15, ISEL 0
  rig.set16(0x2804, 0x20);  // ring at 0x10000, 8K halfwords, cleared to float zero
  rig.mixer->ring_buffer_written();
  for (uint32_t a = 0x10000; a < 0x14000; a += 2) rig.put16(a, 0x6000);
  rig.madrs(0, 0);
  rig.madrs(1, kDelay);
  rig.coef(0, 0x7FF8);
  rig.coef(6, 0x7FF8);
  rig.step(0, Inst{.xsel = 1, .ysel = 1, .ira = 32, .zero = 1});
  rig.step(1, Inst{.mwt = 1, .masa = 0});
  rig.step(3, Inst{.mrd = 1, .masa = 1});
  rig.step(5, Inst{.iwt = 1, .iwa = 0});
  rig.step(6, Inst{.xsel = 1, .ysel = 1, .ira = 0, .zero = 1});
  rig.step(7, Inst{.ewt = 1, .ewa = 0});
  rig.set16(0x2000, 0x0F1F);  // EFSDL 15, left only
  rig.key_on(0);

  // 0x3FFC00 is stored exactly; 0x3FFC00 * 4095 >> 12 >> 8.
  const int expected = static_cast<int>(((int64_t{0x3FFC00} * 4095) >> 12) >> 8);
  for (uint32_t s = 0; s < 2 + kDelay + 10; ++s) {
    const auto [l, r] = rig.sample();
    EXPECT_EQ(r, 0) << s;
    if (s == 2 + kDelay) {
      EXPECT_EQ(rig.efreg(0), expected);
      EXPECT_EQ(l, expected);
    } else {
      EXPECT_EQ(l, 0) << s;
    }
  }
}

// Random programs run step by step and as machine code side by side, with
// random TEMP, MEMS, MIXS, EXTS, coefficients, addresses and ring, and
// COEF, MADRS, ring and work-register writes while they run (the code holds
// the first three as constants): every sample's work registers, outputs and
// counter, and at the end wave RAM, must agree. Seeds past 150 make full
// programs of mostly coefficient products (YSEL 1), half of them of an
// input among MIXS, which the code multiplies two at a time and whose
// coefficients it reaches through a pointer that moves along the steps;
// their TEMP reads now and then take the word the step before writes.
TEST(Dsp, MachineCodeMatchesStepByStepOnRandomPrograms) {
  if (!Mixer::compiled_dsp_supported()) GTEST_SKIP() << "no machine code here";
  struct Side {
    MixerRig rig;
    bool code;
  };
  for (uint32_t seed = 1; seed <= 200; ++seed) {
    const bool products = seed > 150;
    std::mt19937 rng(seed);
    auto below = [&rng](uint32_t n) { return static_cast<uint32_t>(rng() % n); };
    Side sides[2] = {{MixerRig(), false}, {MixerRig(), true}};
    std::vector<uint8_t> wave(0x200000);
    for (size_t a = 0; a < wave.size(); a += 4) {
      const uint32_t v = rng();
      std::memcpy(&wave[a], &v, 4);
    }
    auto write = [&](uint32_t offset, uint32_t value) {
      for (Side& side : sides) forward_write(*side.rig.mixer, side.rig.regs.data(), offset, value, 2);
    };
    // Programs from sparse to full; the all-zero steps come in runs too.
    const uint32_t density = products ? 90 + below(11) : 10 + below(91);
    uint32_t last_twa = 0;
    for (uint32_t i = 0; i < 128; ++i) {
      const bool nop = below(100) >= density;
      for (uint32_t w = 0; w < 4; ++w) {
        uint32_t word = nop ? 0 : rng() & 0xFFFF;
        // The first word: TRA (bits 9-15), now and then the last step's TWA
        // (bits 1-7).
        if (products && !nop && w == 0) {
          if (below(4) == 0) word = (word & ~0xFE00u) | (last_twa << 9);
          last_twa = (word >> 1) & 0x7F;
        }
        // The second word: XSEL (bit 15), YSEL (bits 13-14), IRA (bits 7-12).
        if (products && !nop && w == 1 && below(8) != 0) {
          word = (word & ~0x6000u) | 0x2000u;
          if (below(2) != 0) word = (word & ~0xFF80u) | 0xA000u | ((32 + below(16)) << 7);
        }
        write(0x3400 + 16 * i + 4 * w, word);
      }
      write(0x3000 + 4 * i, below(8) == 0 ? 0 : rng() & 0xFFFF);
    }
    for (uint32_t i = 0; i < 64; ++i) write(0x3200 + 4 * i, rng() & 0xFFFF);
    write(0x2804, rng() & 0xFFFF);
    for (Side& side : sides) {
      side.rig.ram = wave;
      side.rig.mixer->compiled_dsp = side.code;
    }
    for (uint32_t i = 0; i < 128 + 32 + 16; ++i) {
      const uint32_t offset = 0x4000 + 8 * i;
      const uint32_t high = rng() & 0xFFFF, low = rng() & 0xFF;
      for (Side& side : sides) {
        side.rig.mixer->dsp_state_write(offset + 4, high, 2);
        side.rig.mixer->dsp_state_write(offset, low, 2);
      }
    }
    std::string why;
    const uint32_t samples = Mixer::kDspCodeSettle + 300;
    for (uint32_t s = 0; s < samples && why.empty(); ++s) {
      // MIXS and EXTS as the channels would leave them.
      int32_t mixs[16];
      for (int32_t& v : mixs) v = static_cast<int32_t>(rng() << 12) >> 12;
      const uint32_t exts[2] = {rng() & 0xFFFF, rng() & 0xFFFF};
      for (Side& side : sides) {
        std::copy(std::begin(mixs), std::end(mixs), side.rig.mixer->mixs);
        side.rig.set16(0x45C0, exts[0]);
        side.rig.set16(0x45C4, exts[1]);
      }
      // Now and then a coefficient, an address or the ring changes (not
      // near the end, so that the run ends as machine code).
      if (s > Mixer::kDspCodeSettle && s + Mixer::kDspCodeSettle + 1 < samples && below(40) == 0) {
        const uint32_t k = below(3);
        if (k == 0) write(0x3000 + 4 * below(128), rng() & 0xFFFF);
        else if (k == 1) write(0x3200 + 4 * below(64), rng() & 0xFFFF);
        else write(0x2804, rng() & 0xFFFF);
      }
      // And now and then the guest writes a TEMP or MEMS word.
      if (below(8) == 0) {
        const uint32_t offset = 0x4000 + 8 * below(128 + 32) + 4 * below(2);
        const uint32_t value = rng() & 0xFFFF;
        for (Side& side : sides) side.rig.mixer->dsp_state_write(offset, value, 2);
      }
      for (Side& side : sides) side.rig.mixer->dsp_step();
      const Mixer& a = *sides[0].rig.mixer;
      const Mixer& b = *sides[1].rig.mixer;
      const std::string at = "seed " + std::to_string(seed) + " sample " + std::to_string(s) + ": ";
      if (!std::equal(a.temp.begin(), a.temp.end(), b.temp.begin())) why = at + "TEMP differs";
      else if (!std::equal(std::begin(a.mems), std::end(a.mems), std::begin(b.mems))) why = at + "MEMS differs";
      else if (!std::equal(sides[0].rig.regs.begin() + 0x4580, sides[0].rig.regs.begin() + 0x45C0,
                           sides[1].rig.regs.begin() + 0x4580))
        why = at + "EFREG differs";
      else if (a.mdec_ct != b.mdec_ct) why = at + "counter differs";
    }
    if (why.empty() && sides[0].rig.ram != sides[1].rig.ram) why = "seed " + std::to_string(seed) + ": wave RAM differs";
    ASSERT_EQ(why, "");
    EXPECT_EQ(sides[1].rig.mixer->dsp_compiled(), !sides[1].rig.mixer->dsp_idle) << seed;
  }
}

}  // namespace
}  // namespace velt::test
