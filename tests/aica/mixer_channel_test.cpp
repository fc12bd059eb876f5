// Channel registers, key-on and key-off, sample streams and ADPCM.
#include <gtest/gtest.h>

#include <vector>

#include "aica/mixer_fixture.h"

namespace velt::test {
namespace {

using aica::Mixer;

// A write of KYONEX on one channel acts on all channels at once: KYONB set starts those not
// sounding, KYONB clear releases those that are. The other channel's counters and position
// therefore show side effects.
TEST(MixerKey, KyonexKeysOnReleasedChannelsAndOffTheRestWithoutRestartingSounding) {
  MixerRig rig;
  for (uint32_t i = 0; i < 16; ++i) rig.put16(0x1000 + 2 * i, static_cast<int16_t>(100 * (i + 1)));
  rig.plain_channel(0, Mixer::Pcm16, 0x1000, 0, 16, true);
  rig.plain_channel(1, Mixer::Pcm16, 0x1000, 0, 16, true);
  rig.key_on(0);
  EXPECT_TRUE(rig.ch(0).active());
  EXPECT_EQ(rig.mixer->key_ons, 1u);
  EXPECT_EQ(rig.get16(0) & 0x8000, 0u) << "KYONEX is a strobe";
  for (int i = 0; i < 5; ++i) rig.sample();
  EXPECT_EQ(rig.ch(0).position(), 5u);
  // KYONB stays set on channel 0; keying channel 1 does not restart channel 0.
  rig.key_on(1);
  EXPECT_EQ(rig.ch(0).position(), 5u);
  EXPECT_TRUE(rig.ch(1).active());
  EXPECT_EQ(rig.mixer->key_ons, 2u);
  // KYONEX on channel 1 with channel 0's KYONB cleared keys channel 0 off.
  rig.regs[1] &= static_cast<uint8_t>(~0x40);
  // Channel registers are 0x80 bytes apart, so get16(0x80) is channel 1's first register, read
  // back with its KYONB still set. Channel 1 thus keeps sounding, while the KYONB bit just cleared
  // in the register image takes effect on channel 0 only now.
  rig.ch_write(1, 0x00, rig.get16(0x80) | 0x8000);
  // State 3 is release and state 0 attack: key-off starts the release rather than silencing the
  // channel at once.
  EXPECT_EQ(rig.ch(0).aeg_state(), 3u);
  EXPECT_EQ(rig.ch(1).aeg_state(), 0u);
  EXPECT_EQ(rig.mixer->key_offs, 1u);
}

TEST(MixerKey, ByteWritesKeyOnlyAtTheHighByte) {
  MixerRig rig;
  rig.plain_channel(0, Mixer::Pcm16, 0x1000, 0, 16, true);
  rig.regs[1] |= 0x40;  // KYONB
  rig.ch_write8(0, 0x00, 0x80);
  EXPECT_FALSE(rig.ch(0).active()) << "a byte write to offset 0x00 never keys";
  rig.ch_write8(0, 0x01, 0xC0);
  EXPECT_TRUE(rig.ch(0).active()) << "a byte write of KYONEX to 0x01 keys";
}

// Channels keying on move to lanes among channels whose streams step alike
// (ADPCM and the rest), each taking its whole state along: a group of eight
// lanes then runs one kind's work. Where they sit never shows in what they
// play.
TEST(MixerKey, KeyOnGathersChannelsOfOneStreamKindIntoLaneGroups) {
  MixerRig rig;
  for (uint32_t i = 0; i < 64; ++i) rig.put16(0x1000 + 2 * i, static_cast<int16_t>(100 * (i + 1)));
  for (uint32_t c = 0; c < 16; ++c)
    rig.plain_channel(c, c % 2 ? Mixer::Adpcm : Mixer::Pcm16, 0x1000, 0, 64, true);
  // A sample runs after each key-on, so later channels arrive while earlier ones are in mid-stream
  // and a move that lost state would show.
  for (uint32_t c = 0; c < 16; ++c) {
    rig.key_on(c);
    rig.sample();
  }
  // Channel 0 went on sounding through the others' moves.
  EXPECT_EQ(rig.ch(0).position(), 16u);
  // Channel 0 has stepped through all 16 samples, so it stands on index 16, whose value is 100 *
  // 17.
  EXPECT_EQ(rig.ch(0).s0(), 1700);
  auto kind = [&](uint32_t lane) { return rig.mixer->lanes->format[lane] >= Mixer::Adpcm; };
  for (uint32_t c = 0; c < 64; ++c) {
    const uint32_t lane = rig.ch(c).lane;
    // This must stop the test on failure, because lane indexes the arrays and shifts a 64-bit mask
    // below.
    ASSERT_LT(lane, 64u);
    // lane_channel is the inverse of Channel::lane. Checked for all 64 channels, it also proves
    // that no two share a lane.
    EXPECT_EQ(rig.mixer->lane_channel[lane], c);
    // active_bits is indexed by lane, not by channel number, so code that wants a channel's bit
    // must go through its lane.
    EXPECT_EQ(rig.mixer->active_bits >> lane & 1, c < 16 ? 1u : 0u) << "channel " << c;
    EXPECT_EQ(rig.mixer->lanes->format[lane], c < 16 && c % 2 ? Mixer::Adpcm : Mixer::Pcm16) << "channel " << c;
  }
  for (uint32_t g = 0; g < 8; ++g) {
    int kinds[2] = {0, 0};
    for (uint32_t lane = 8 * g; lane < 8 * g + 8; ++lane)
      if (rig.mixer->active_bits >> lane & 1) ++kinds[kind(lane)];
    // Idle lanes are not counted, so a group may mix sounding channels of one kind with idle ones
    // of any format.
    EXPECT_TRUE(kinds[0] == 0 || kinds[1] == 0) << "group " << g << ": " << kinds[0] << " and " << kinds[1];
  }
  rig.mixer->reset();
  for (uint32_t c = 0; c < 64; ++c) EXPECT_EQ(rig.ch(c).lane, c);
}

TEST(MixerStream, Pcm16StartAddressDropsBitZero) {
  MixerRig rig;
  rig.put16(0x1000, 1234);
  rig.put16(0x1002, -42);
  rig.plain_channel(0, Mixer::Pcm16, 0x1001, 0, 16, false);
  rig.key_on(0);
  EXPECT_EQ(rig.ch(0).start(), 0x1000u);
  // Key-on already fills s0 with the current sample and s1 with the next, before the first call to
  // sample().
  EXPECT_EQ(rig.ch(0).s0(), 1234);
  EXPECT_EQ(rig.ch(0).s1(), -42);
  EXPECT_EQ(rig.sample().first, 1234);
}

TEST(MixerStream, LoopingPcm16PlaysLoopAndLooksAheadToLoopStart) {
  MixerRig rig;
  // Each sample's value is its own index, so the output directly lists the positions played.
  for (uint32_t i = 0; i < 16; ++i) rig.put16(0x2000 + 2 * i, static_cast<int16_t>(i));
  rig.plain_channel(0, Mixer::Pcm16, 0x2000, 2, 8, true);
  rig.key_on(0);
  std::vector<int> played;
  for (int i = 0; i < 14; ++i) {
    if (rig.ch(0).position() == 7) {
      EXPECT_EQ(rig.ch(0).s1(), 2) << "lookahead at index 7";
    }
    played.push_back(rig.sample().first);
  }
  // The loop end is exclusive: index 8 is never heard. Eight samples lead up to it, then each
  // round plays the six from 2 to 7.
  EXPECT_EQ(played, (std::vector<int>{0, 1, 2, 3, 4, 5, 6, 7, 2, 3, 4, 5, 6, 7}));
  EXPECT_TRUE(rig.ch(0).looped);
}

TEST(MixerStream, Pcm8ReadsSignedBytesTimes256) {
  MixerRig rig;
  rig.ram[0x3000] = 0x80;
  rig.ram[0x3001] = 0x7F;
  rig.plain_channel(0, Mixer::Pcm8, 0x3000, 0, 16, false);
  rig.key_on(0);
  EXPECT_EQ(rig.sample().first, -32768);
  EXPECT_EQ(rig.sample().first, 127 * 256);
}

TEST(MixerStream, AdpcmLoopEnds) {
  struct Case {
    uint32_t format;
    // The last position played before the wrap to 0. With a loop end of 5, Adpcm stops at 4 as PCM
    // would, but AdpcmStream runs on through 7.
    uint32_t loops_after;
  } cases[] = {{Mixer::AdpcmStream, 7}, {Mixer::Adpcm, 4}};
  for (const Case& c : cases) {
    MixerRig rig;
    rig.plain_channel(0, c.format, 0x4000, 0, 5, true);
    rig.key_on(0);
    std::vector<uint32_t> positions;
    for (int i = 0; i < 10; ++i) {
      // Recorded before the step, so positions[i] is where sample i was played from.
      positions.push_back(rig.ch(0).position());
      rig.sample();
    }
    EXPECT_EQ(positions[c.loops_after], c.loops_after) << c.format;
    EXPECT_EQ(positions[c.loops_after + 1], 0u) << c.format;
  }
}

TEST(MixerStream, NonLoopingChannelEndsAtLoopEnd) {
  MixerRig rig;
  rig.plain_channel(0, Mixer::Pcm16, 0x1000, 0, 4, false);
  rig.key_on(0);
  for (int i = 0; i < 3; ++i) rig.sample();
  EXPECT_TRUE(rig.ch(0).active());
  rig.sample();
  EXPECT_FALSE(rig.ch(0).active());
  EXPECT_EQ(rig.ch(0).position(), 0u);
  // The end of the sample clears KYONB in the register image too; left set, it would let the next
  // KYONEX on any channel start this one again.
  EXPECT_EQ(rig.get16(0) & 0x4000, 0u) << "KYONB cleared";
  EXPECT_EQ(rig.mixer->active_channels(), 0);
}

TEST(MixerStream, LoopEndBelowLoopStartEndsAtLoopStart) {
  MixerRig rig;
  rig.plain_channel(0, Mixer::Pcm16, 0x1000, 6, 3, true);
  rig.key_on(0);
  int n = 0;
  // The bound of 20 keeps a channel that never ends from hanging the test.
  while (rig.ch(0).active() && n < 20) {
    rig.sample();
    ++n;
  }
  // The channel passes the loop end at 3 without stopping and ends on reaching the loop start at
  // 6, even though looping is on.
  EXPECT_EQ(n, 6);
}

TEST(MixerStream, LoopLinkLeavesAttackAtLoopStart) {
  MixerRig rig;
  // The loop end at 100 is far beyond the three samples played, so the state change comes from
  // first reaching the loop start, not from a wrap.
  rig.plain_channel(0, Mixer::Pcm16, 0x1000, 3, 100, true);
  rig.ch_write(0, 0x28, 0x0020);  // envelope on, filter off
  rig.ch_write(0, 0x10, 0x0002);  // AR 2: a slow attack
  rig.ch_write(0, 0x14, 0x4000 | (15 << 10));  // LPSLNK, KRS 15
  rig.key_on(0);
  rig.sample();
  rig.sample();
  EXPECT_EQ(rig.ch(0).aeg_state(), 0u);
  rig.sample();
  EXPECT_EQ(rig.ch(0).aeg_state(), 1u) << "position reached LSA";
}

TEST(MixerStream, NoiseIsNotReseededByKeyOn) {
  MixerRig rig;
  rig.ch_write(0, 0x18, 0);
  rig.ch_write(0, 0x00, 0x0400);  // SSCTL
  rig.key_on(0);
  const int32_t first = rig.ch(0).s0();
  // Without the key-off, the second key-on would find the channel sounding and leave it alone; the
  // key_ons count confirms that it did restart.
  rig.key_off(0);
  rig.key_on(0);
  EXPECT_EQ(rig.mixer->key_ons, 2u);
  EXPECT_NE(rig.ch(0).s0(), first);
}

TEST(MixerRegs, ThirtyTwoBitWriteSizeBecomesTwoAndPitchFollows) {
  MixerRig rig;
  rig.set16(0x18, (2u << 11) | 0x200);
  rig.mixer->channel_reg_written(0, 0x18, 4);
  // The low bits add to 0x400, giving 0x600, and the octave from bit 11 up shifts that left by 2,
  // to 0x1800.
  EXPECT_EQ(rig.ch(0).step(), 0x600u << 2);
  rig.ch_write(0, 0x18, (0xFu << 11) | 0);
  // The octave is a signed four-bit number, so 0xF means -1 and halves the step to 0x200.
  EXPECT_EQ(rig.ch(0).step(), 0x400u >> 1);
}

// Capped ADPCM cases where a decoder without the 0x7FFF cap differs.
TEST(Adpcm, MagnitudeCap) {
  struct Case {
    // In the first case the nibble's magnitude is 0x6000 * 15 / 8 = 46080, cut to 32767 before it
    // is added: -20000 + 32767 = 12767. The sum is clamped separately, as the last case shows.
    int32_t previous, step;
    uint32_t nibble;
    int32_t sample, next_step;
  } cases[] = {
      {-20000, 0x6000, 7, 12767, 0x6000},   // uncapped: 26080
      {20000, 0x6000, 15, -12767, 0x6000},  // the negative twin
      {0, 0x6000, 7, 32767, 0x6000},
      {0, 127, 0, 15, 127},                 // floor of the step
      {30000, 0x5000, 6, 32767, 0x6000},    // clamp of the sample and the step
  };
  for (const Case& c : cases) {
    // adpcm_decode replaces the step it is given with the next one, so it works on a copy of the
    // constant case.
    int32_t step = c.step;
    EXPECT_EQ(aica::adpcm_decode(c.nibble, step, c.previous), c.sample) << c.previous << " " << c.nibble;
    EXPECT_EQ(step, c.next_step);
  }
}

}  // namespace
}  // namespace velt::test
