// Envelopes, filter decision, LFO, send levels, the tables, and the mixing of
// one stereo sample (master volume, mono, DAC attenuation, soft clipping,
// DSP outputs, monitor registers).
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <sstream>
#include <string>
#include <vector>

#include "aica/mixer_fixture.h"
#include "support/sh4_toolchain.h"

namespace velt::test {
namespace {

using aica::Mixer;

// The effective rate r' works out as 2R + 2(KRS + OCT) plus bit 9 of FNS. The first case gives 0 +
// 2(4 + 3) + 1 = 15. The registers keep their values between cases, so each case builds on the
// pitch and rates written before it.
TEST(MixerEnvelope, EffectiveRates) {
  MixerRig rig;
  // R = 0, KRS 4, OCT 3, FNS bit 9: r' = 15, so decay 1 steps by 120.
  rig.ch_write(0, 0x14, 4 << 10);
  rig.ch_write(0, 0x18, (3 << 11) | 0x200);
  rig.ch_write(0, 0x10, 0);
  EXPECT_EQ(rig.ch(0).decay1(), 120u);
  // KRS 15 takes 2R alone.
  rig.ch_write(0, 0x14, 15 << 10);
  // OCT 3 and FNS bit 9 are still in place from the case above, so r' = 62 shows that KRS 15
  // switches their contribution off.
  rig.ch_write(0, 0x10, 31);
  EXPECT_EQ(rig.ch(0).attack(), 65536u) << "AR 31 with KRS 15 gives r' 62";
  // Negative octaves lower the rate but never below 2R.
  rig.ch_write(0, 0x14, 1 << 10);
  // OCT is a signed four-bit field, so 0xC means -4. The scaling term is 2(1 - 4) = -6, which
  // counts as zero, leaving 2 * 5 = 10.
  rig.ch_write(0, 0x18, (0xC << 11));  // OCT -4
  rig.ch_write(0, 0x10, 5 << 6);       // D1R 5
  EXPECT_EQ(rig.ch(0).decay1(), 51u) << "r' = 10";
}

TEST(MixerEnvelope, InstantAttackThenDecayHoldsWithoutDecay2) {
  MixerRig rig;
  rig.plain_channel(0, Mixer::Pcm16, 0x1000, 0, 1000, true);
  // This must follow plain_channel, which sets the VOFF bit 0x40 in the same register.
  rig.ch_write(0, 0x28, 0x0020);                   // envelope on
  rig.ch_write(0, 0x14, (15 << 10) | (4 << 5));    // KRS 15, DL 4, RR 0
  rig.ch_write(0, 0x10, (0 << 11) | (31 << 6) | 31);  // D2R 0, D1R 31, AR 31
  rig.key_on(0);
  // With r' 62 the attack finishes within the first sample, so the level is already 0 and the
  // state has moved on to decay 1.
  rig.sample();
  EXPECT_EQ(rig.ch(0).aeg_level(), 0);
  EXPECT_EQ(rig.ch(0).aeg_state(), 1u);
  for (int i = 0; i < 200; ++i) rig.sample();
  EXPECT_EQ(rig.ch(0).aeg_state(), 2u);
  const int32_t held = rig.ch(0).aeg_level();
  // The level carries 16 fraction bits, and DL counts in units of 32, so decay 1 ends at 4 * 32 =
  // 128. The check allows more because the last step may overshoot. D2R 0 then freezes whatever
  // level was reached.
  EXPECT_GE(held >> 16, 4 << 5);
  for (int i = 0; i < 500; ++i) rig.sample();
  EXPECT_EQ(rig.ch(0).aeg_level(), held);
  // RR 0 with KRS 15: the release never ends.
  rig.key_off(0);
  for (int i = 0; i < 500; ++i) rig.sample();
  EXPECT_TRUE(rig.ch(0).active());
  EXPECT_EQ(rig.ch(0).aeg_state(), 3u);
}

// plain_channel leaves VOFF set, so this also shows that the envelope keeps running and can end
// the channel while it has no effect on the volume. The bound of 1000 keeps a release that fails
// to end from hanging the test.
TEST(MixerEnvelope, ReleaseEndsTheChannel) {
  MixerRig rig;
  rig.plain_channel(0, Mixer::Pcm16, 0x1000, 0, 1000, true);
  rig.ch_write(0, 0x14, (15 << 10) | 31);  // RR 31: r' 62
  rig.key_on(0);
  rig.key_off(0);
  int n = 0;
  while (rig.ch(0).active() && n < 1000) {
    rig.sample();
    ++n;
  }
  EXPECT_FALSE(rig.ch(0).active());
  // The channel stops at full attenuation, 1023 in the integer part of the level.
  EXPECT_EQ(rig.ch(0).aeg_level(), 0x3FF0000);
  EXPECT_LT(n, 100);
}

TEST(MixerLevels, SendsAndPan) {
  // In the low five bits of the send register, bit 4 picks the side to attenuate and the low four
  // bits say by how much, 15 being off. 0x0F therefore mutes the left and 0x1F the right, while
  // 0x10 attenuates by nothing and stays centred. One DISDL step scales by about 0.7071: 8000
  // becomes 5656.8, cut to 5656.
  struct Case {
    uint32_t r24, r28;  // DISDL/DIPAN, TL/VOFF
    int left, right;
  } cases[] = {
      {0x0F00, 0x0060, 8000, 8000},    // VOFF: full level
      {0x0F0F, 0x0060, 0, 8000},       // right only
      {0x0F1F, 0x0060, 8000, 0},       // left only
      {0x0F10, 0x0060, 8000, 8000},    // centred
      {0x0000, 0x0060, 0, 0},          // DISDL 0 is off
      {0x0F00, 0xFF60, 8000, 8000},    // VOFF ignores TL
      {0x0F00, 0xFF20, 0, 0},          // TL 255: gain 0
      {0x0E00, 0x0060, 5656, 5656},    // one step down: 3 dB
  };
  for (const Case& c : cases) {
    MixerRig rig;
    rig.master(15);
    rig.put16(0x1000, 8000);
    // LSA 0 and LEA 1 loop over a single sample, so the source is a constant 8000 and the first
    // output sample already shows the gain.
    rig.plain_channel(0, Mixer::Pcm16, 0x1000, 0, 1, true);
    rig.ch_write(0, 0x24, c.r24);
    rig.ch_write(0, 0x28, c.r28);
    rig.key_on(0);
    const auto [l, r] = rig.sample();
    EXPECT_EQ(l, c.left) << std::hex << c.r24 << " " << c.r28;
    EXPECT_EQ(r, c.right) << std::hex << c.r24 << " " << c.r28;
  }
}

TEST(MixerFilter, OnOffDecisionAndRateUpdates) {
  MixerRig rig;
  for (uint32_t o = 0x2C; o <= 0x3C; o += 4) rig.ch_write(0, o, 0x1FFF);
  rig.ch_write(0, 0x28, 4);
  EXPECT_FALSE(rig.ch(0).filter_on()) << "open cutoffs with Q 4";
  rig.ch_write(0, 0x28, 5);
  EXPECT_TRUE(rig.ch(0).filter_on());
  EXPECT_EQ(rig.ch(0).filter_q, -256);
  rig.ch_write(0, 0x28, 0x25);
  EXPECT_FALSE(rig.ch(0).filter_on()) << "LPOFF";
  rig.ch_write(0, 0x28, 5);
  rig.ch_write(0, 0x40, 10 << 8);  // FAR 10: r' 20
  // KRS and the pitch register are still zero here, so r' is just 2 * 10.
  EXPECT_EQ(rig.ch(0).feg_attack, 277u);
  rig.ch_write(0, 0x14, 4 << 10);  // KRS alone: rates stay
  EXPECT_EQ(rig.ch(0).feg_attack, 277u);
  rig.ch_write(0, 0x18, 0);
  // The KRS 4 written earlier takes effect with this pitch write: 2 * 10 + 2 * 4 = 28. Filter
  // rates are thus refreshed by a write to 0x18 but not by one to 0x14.
  EXPECT_EQ(rig.ch(0).feg_attack, 1087u) << "r' = 28 once the pitch is written";
}

// The coefficients are kept in 32 bits: for every cutoff and resonance they
// equal the 64-bit values.
TEST(MixerFilter, CoefficientsFitThirtyTwoBitsForEveryCutoffAndResonance) {
  MixerRig rig;
  Mixer::Channel& ch = rig.ch(0);
  // Mismatches are counted over all 32 * 8192 combinations and reported once, so a broken formula
  // doesn't flood the log.
  int wrong = 0;
  for (uint32_t q = 0; q < 32; ++q) {
    rig.ch_write(0, 0x28, q);
    for (uint32_t c = 0; c < 0x2000; ++c) {
      ch.filter_coefficients(c);
      // The cutoff is a small floating-point number: four exponent bits over a nine-bit mantissa
      // with an implied leading one. For c = 0x1000, e is 8 and m is 512, which gives k = (63 *
      // 2^25) >> 17 = 16128 and f = 2^22.
      const uint32_t e = (c >> 9) & 0xF;
      const int64_t m = (c & 0x1FF) | 0x200;
      const int64_t k = static_cast<int64_t>(
          (static_cast<uint64_t>((m - 1) >> 3) * ((static_cast<uint64_t>(m) << 30) >> (2 * (15 - e)))) >> 17);
      const int64_t f = (m << e) << 5;
      // The division rounds toward zero, whereas a right shift would round down when filter_q is
      // negative, as it is for Q 5.
      const int64_t g = f + (ch.filter_q * f) / 4096;
      const int64_t a = (int64_t{1} << 31) - g - k, b = (int64_t{1} << 30) - g;
      // Coefficients sit in arrays shared between channels and are found by the channel's lane.
      // Comparing them with 64-bit values exposes any that were cut short.
      const aica::ChannelLanes& lanes = *rig.mixer->lanes;
      if (lanes.filter_k[ch.lane] != k || lanes.filter_a[ch.lane] != a || lanes.filter_b[ch.lane] != b)
        ++wrong;
    }
  }
  EXPECT_EQ(wrong, 0);
}

TEST(MixerFilter, LowCutoffAttenuatesAndInvertsAtDc) {
  MixerRig rig;
  rig.master(15);
  for (uint32_t i = 0; i < 64; ++i) rig.put16(0x1000 + 2 * i, 8000);
  rig.plain_channel(0, Mixer::Pcm16, 0x1000, 0, 64, true);
  // All five cutoffs are equal, so the filter envelope has no other value to move to and the
  // filter can settle on the constant input.
  for (uint32_t o = 0x2C; o <= 0x3C; o += 4) rig.ch_write(0, o, 0x1000);
  rig.ch_write(0, 0x28, 0x0044);  // VOFF, filter on, Q 4
  rig.key_on(0);
  int last = 0;
  for (int i = 0; i < 4000; ++i) last = rig.sample().first;
  EXPECT_LT(last, 0) << "the filtered path comes out inverted";
  // Once settled, the constant passes at roughly full size with its sign flipped, anywhere from
  // -7600 to -8400.
  EXPECT_NEAR(-last, 8000, 400);
}

TEST(MixerLfo, PeriodsAndNoiseStepsEverySample) {
  MixerRig rig;
  rig.ch_write(0, 0x1C, 0);
  EXPECT_EQ(rig.ch(0).lfo_period, 1020);
  rig.ch_write(0, 0x1C, 31 << 10);
  EXPECT_EQ(rig.ch(0).lfo_period, 1);
  // Wave 3 is noise in both fields. That forces a period of 1 although the frequency field is 0,
  // which gave 1020 above.
  rig.ch_write(0, 0x1C, (0 << 10) | (3 << 8) | (3 << 3));
  EXPECT_EQ(rig.ch(0).lfo_period, 1) << "both waves noise";
  rig.plain_channel(0, Mixer::Pcm16, 0x1000, 0, 100, true);
  rig.key_on(0);
  const uint8_t phase = rig.ch(0).lfo_phase;
  rig.sample();
  rig.sample();
  // The phase is eight bits wide and may wrap, so the difference is cut to eight bits too: from
  // 255 to 1 still counts as 2.
  EXPECT_EQ(static_cast<uint8_t>(rig.ch(0).lfo_phase - phase), 2);
}

TEST(MixerLfo, ResetPhaseAndWaveforms) {
  MixerRig rig;
  // Saw amplitude LFO at full depth, triangle pitch LFO at depth 7.
  rig.ch_write(0, 0x1C, 0x8000 | (2 << 8) | (7 << 5) | (0 << 3) | 7);
  EXPECT_EQ(rig.ch(0).lfo_phase, 0);
  EXPECT_EQ(rig.ch(0).alfo(), 0);
  EXPECT_EQ(rig.ch(0).plfo(), aica::kPlfoScales[7][0]);
  // Phase 200 lies in the second half of both waves. The square amplitude wave is at 255 there,
  // where a saw would give 200, and the triangle is falling: 254 - 2 * 72 = column 110.
  rig.mixer->channels[0].lfo_phase = 200;
  rig.ch_write(0, 0x1C, (2 << 8) | (7 << 5) | (1 << 3) | 7);  // no LFORE: phase kept
  EXPECT_EQ(rig.ch(0).alfo(), 255 >> 1);
  EXPECT_EQ(rig.ch(0).plfo(), aica::kPlfoScales[7][254 - 2 * (200 - 128)]);
}

// The two tables against exact decimal arithmetic at 50 digits.
TEST(MixerTables, PlfoScalesAndTlLutAgainstDecimal) {
  // The script prints the 1024 level entries first, then pitch rows 1 to 7, and the loops below
  // must read in that order. Levels halve every 16 entries. In row 7, column 0 is 231 cents down,
  // since 153600 is 128 * 1200, and each lower row halves that depth.
  const char* script = R"(
from decimal import Decimal, getcontext
getcontext().prec = 50
out = []
for i in range(1024):
    out.append(int((Decimal(32768) * Decimal(2) ** (Decimal(-i) / 16)).to_integral_value(rounding='ROUND_FLOOR')))
for r in range(1, 8):
    d = Decimal(231) / Decimal(2 ** (7 - r))
    for i in range(256):
        v = Decimal(1024) * Decimal(2) ** (d * (i - 128) / Decimal(153600))
        out.append(int(v.to_integral_value(rounding='ROUND_FLOOR')))
print(' '.join(map(str, out)))
)";
  TempDir dir("tables");
  const std::string path = dir.file("tables.py");
  std::string error;
  ASSERT_TRUE(write_file(path, script, std::strlen(script), &error)) << error;
  std::string out, err;
  const int status = run_command({"/usr/bin/python3", path}, &out, &err, 60);
  ASSERT_EQ(status, 0) << err;
  std::istringstream in(out);
  for (int i = 0; i < 1024; ++i) {
    // No expected value is negative, so if the output runs short the -1 stays and the comparison
    // fails.
    long v = -1;
    in >> v;
    EXPECT_EQ(aica::kTlLut[i], v) << "kTlLut " << i;
  }
  for (int i = 0; i < 256; ++i) EXPECT_EQ(aica::kPlfoScales[0][i], 1024);
  int differences = 0;
  for (int r = 1; r < 8; ++r)
    for (int i = 0; i < 256; ++i) {
      long v = -1;
      in >> v;
      if (aica::kPlfoScales[r][i] != v) {
        ++differences;
        // One entry is allowed to differ from the exact result, and the count below requires that
        // it still does. Correcting the table to 1034 would therefore fail this test as well.
        EXPECT_TRUE(r == 4 && i == 210) << "row " << r << " column " << i;
        EXPECT_EQ(v, 1034);
        EXPECT_EQ(aica::kPlfoScales[r][i], 1035);
      }
    }
  EXPECT_EQ(differences, 1);
  // This entry has the same exact value as row 4, column 210, because 231/4 * 41 equals 231/8 *
  // 82. It lies just below 1035, yet the table holds 1034 here and 1035 there.
  EXPECT_EQ(aica::kPlfoScales[5][169], 1034);
}

// The vector passes look the gains (indexes up to 255) up in the first
// sixteen entries.
TEST(MixerTables, TlLutIsItsFirstSixteenEntriesShifted) {
  // For example, entry 24 is entry 8 shifted once: 23170 >> 1 = 11585.
  for (int i = 0; i < 256; ++i) EXPECT_EQ(aica::kTlLut[i], aica::kTlLut[i % 16] >> (i / 16)) << i;
}

// ---------------------------------------------------------------------------

struct TwoChannels {
  MixerRig rig;
  // Channel 0 plays `a` to the left only, channel 1 `b` to the right only
  // (or both centred when `centred`).
  TwoChannels(int16_t a, int16_t b, bool centred = false) {
    // Each channel loops over one sample and so puts out a constant. Both are keyed on before any
    // sample is taken, so the first call to sample() already contains the two together.
    rig.master(15);
    rig.put16(0x1000, a);
    rig.put16(0x1100, b);
    rig.plain_channel(0, Mixer::Pcm16, 0x1000, 0, 1, true);
    rig.plain_channel(1, Mixer::Pcm16, 0x1100, 0, 1, true);
    if (!centred) {
      rig.ch_write(0, 0x24, 0x0F1F);
      rig.ch_write(1, 0x24, 0x0F0F);
    }
    rig.key_on(0);
    rig.key_on(1);
  }
};

TEST(MixerSample, SilenceCountsNothing) {
  MixerRig rig;
  rig.master(15);
  const auto [l, r] = rig.sample();
  EXPECT_EQ(l, 0);
  EXPECT_EQ(r, 0);
  EXPECT_EQ(rig.mixer->nonzero_samples, 0u);
  EXPECT_EQ(rig.mixer->samples, 1u);
}

TEST(MixerSample, MasterVolumeMonoAndDac) {
  // Mono puts the average on both sides: (1000 - 3000) / 2 = -1000. Master volume 13 is two 3 dB
  // steps below 15 and halves the output, while the DAC field at 1 quarters it.
  struct Case {
    uint32_t master;
    int left, right;
  } cases[] = {
      {15, 1000, -3000},
      {0, 0, 0},
      {0x800F, -1000, -1000},
      {13, 500, -1500},
      {0x010F, 250, -750},
  };
  for (const Case& c : cases) {
    TwoChannels t(1000, -3000);
    t.rig.master(c.master);
    const auto [l, r] = t.rig.sample();
    EXPECT_EQ(l, c.left) << std::hex << c.master;
    EXPECT_EQ(r, c.right) << std::hex << c.master;
    EXPECT_EQ(t.rig.mixer->nonzero_samples, c.left != 0 || c.right != 0 ? 1u : 0u);
  }
}

TEST(MixerSample, SoftClip) {
  // Both channels are centred, so each side gets a + b. A sum of 24576 passes unchanged, 30000
  // bends to 29325 and 40000 to 32396. Without soft clipping the sum saturates at the 16-bit
  // limits.
  struct Case {
    int16_t a, b;
    bool on;
    int out;
  } cases[] = {
      {12288, 12288, true, 24576}, {15000, 15000, true, 29325}, {20000, 20000, true, 32396},
      {20000, 20000, false, 32767}, {-20000, -20000, true, -32396}, {-20000, -20000, false, -32768},
  };
  for (const Case& c : cases) {
    TwoChannels t(c.a, c.b, true);
    // The mixer is handed the address of this flag, so it has to outlive the call to sample().
    const bool on = c.on;
    t.rig.mixer->soft_clip = &on;
    EXPECT_EQ(t.rig.sample().first, c.out) << c.a << " " << c.on;
  }
}

TEST(MixerSample, DspOutputsWithSendLevelAndPan) {
  MixerRig rig;
  rig.master(15);
  rig.set16(0x3400 + 14, 0x0001);  // one non-zero step: the DSP runs
  // set16 changes just the register image, so the mixer has to be told about the new program. The
  // send and output registers below need no such call.
  rig.mixer->dsp_program_written();
  struct Case {
    uint32_t send;
    int left, right;
  } cases[] = {{0x0F1F, 4000, 0}, {0x0F0F, 0, 4000}, {0x0000, 0, 0}, {0x0F00, 4000, 4000}, {0x0D1F, 2000, 0}};
  for (const Case& c : cases) {
    rig.set16(0x2000 + 4 * 3, c.send);
    rig.set16(0x4580 + 4 * 3, 4000);
    const auto [l, r] = rig.sample();
    EXPECT_EQ(l, c.left) << std::hex << c.send;
    EXPECT_EQ(r, c.right) << std::hex << c.send;
  }
}

TEST(MixerMonitor, LoopFlagPositionAndMidi) {
  MixerRig rig;
  rig.plain_channel(5, Mixer::Pcm16, 0x1000, 0, 10, true);
  rig.key_on(5);
  rig.set16(0x280C, 5 << 8);
  uint32_t highest = 0;
  // Twelve samples carry the ten-sample loop past its end, which sets the loop flag checked below
  // and lets the position reach its highest reported value.
  for (int i = 0; i < 12; ++i) {
    rig.sample();
    rig.mixer->common_reg_read(0x2814, false);
    highest = std::max(highest, rig.get16(0x2814));
  }
  EXPECT_EQ(highest, 7u) << "limited to LEA - 3";
  rig.mixer->common_reg_read(0x2810, true);
  EXPECT_EQ(rig.get16(0x2810) & 0x8000, 0x8000u);
  rig.mixer->common_reg_read(0x2810, true);
  EXPECT_EQ(rig.get16(0x2810) & 0x8000, 0x8000u) << "a byte read of 0x2810 keeps LP";
  rig.mixer->common_reg_read(0x2810, false);
  // A halfword read reports the flag before clearing it, so this read still shows it and the next
  // one does not.
  EXPECT_EQ(rig.get16(0x2810) & 0x8000, 0x8000u);
  rig.mixer->common_reg_read(0x2810, false);
  EXPECT_EQ(rig.get16(0x2810) & 0x8000, 0u) << "cleared by the first halfword read";
  EXPECT_EQ(rig.get16(0x2810) & 0x1FFF, 0x280u) << "AR 0: the attack holds at 640";
  rig.set16(0x2808, 0x1E55);
  rig.mixer->common_reg_read(0x2809, true);
  // The read replaces the high byte with 0x09 and leaves the low byte 0x55 as it was.
  EXPECT_EQ(rig.get16(0x2808), 0x0955u);
}

}  // namespace
}  // namespace velt::test
