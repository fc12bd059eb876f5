/*
 * Renders stereo sound one sample at a time from 64 channels and an effects program, all described
 * by a byte image of registers. Register writes go into that image first; channel_reg_written then
 * recomputes the fields derived from them, and a key strobe starts or releases channels. Each call
 * to sample takes the output of every active channel from its current state, then advances its
 * envelopes, stream and LFO for the next sample. Channel sums pass through mixs to the effects
 * program, whose outputs go back into the register image and are mixed with the dry sound. The
 * ADPCM decoder, envelopes and effects memory carry state from sample to sample, so calls must
 * come in playing order.
 */
#include "aica/mixer_reference.h"

#include <algorithm>
#include <cmath>

#include "runtime/aica/mixer.h"

namespace velt::test {
namespace {

// Added to a 16.16 level each sample, indexed by the 0 to 63 result of rate. Entries 0 and 1 are
// zero, so those rates hold the level for good.
constexpr int32_t kDsr[64] = {
    0,      0,      13,     15,     17,     21,     26,     30,     34,     43,     51,     60,     69,
    86,     103,    120,    137,    171,    206,    242,    277,    346,    411,    476,    543,    692,
    845,    951,    1087,   1383,   1654,   1926,   2205,   2767,   3308,   3902,   4476,   5636,   6616,
    7609,   8951,   10870,  13834,  15528,  17903,  22379,  26697,  31056,  35389,  44757,  54348,  60870,
    69170,  84541,  108696, 126812, 138340, 179029, 214330, 249466, 281804, 353894, 422706, 490885};
// Divisors for the attack curve, not increments: a larger entry is a slower attack. Entries 0 and
// 1 are zero and mean no movement, so envelope_step must test for zero before dividing.
constexpr uint32_t kAttack[64] = {
    0,         0,         3623066098, 3086320419, 2683761160, 2147015482, 1789185030, 1520812190,
    1341896964, 1073524125, 894608899, 760422480, 670964867,  536778447,  447320834,  384700505,
    339971699, 268405609, 223676802, 192366638,  170002235,  134219190,  111854788,  98436146,
    85017505,  67125983,  58180223,  49234462,   42525143,   34026671,   28211929,   24633626,
    21055324,  17029736,  13898724,  12109575,   10767715,   8531283,    6742142,    5847574,
    5400291,   4237361,   3566445,   3074445,    2716630,    2135192,    1732673,    1553783,
    1374899,   1106593,   927744,    838331,     748929,     614858,     525512,     449606,
    413904,    324735,    271339,    231390,     213679,     191598,     65536,      65536};
// Scaled by 4096 in filter: entry 0 turns f into 1.5 f, and entry 4 leaves it as it is, which is
// why update_filter wants index 4 before it bypasses an open filter.
constexpr int32_t kQ[32] = {2048,  1536,  1024,  512,   0,     -256,  -512,  -768,  -1024, -1280, -1536,
                            -1792, -2048, -2176, -2304, -2432, -2560, -2688, -2816, -2944, -3072, -3136,
                            -3200, -3264, -3328, -3392, -3456, -3520, -3584, -3648, -3712, -3776};
// Attenuations in steps of the gain table's index, so they add to total level and envelope. Send
// 15 adds nothing; send 0 adds 255, which pushes any sum to the table's last entry.
constexpr uint32_t kSend[16] = {255, 112, 104, 96, 88, 80, 72, 64, 56, 48, 40, 32, 24, 16, 8, 0};
constexpr int32_t kScale[8] = {1, 3, 5, 7, 9, 11, 13, 15};
constexpr int32_t kQs[8] = {230, 230, 230, 230, 307, 409, 512, 614};

// Decodes one ADPCM nibble, with bit 3 as the sign. The sample uses the old step, and only then is
// step adapted through the reference, so a caller that just looks ahead must pass a copy. From
// step 127 and previous 0, nibble 7 gives 15 * 127 >> 3 = 238 and a new step of 304; nibble 0
// gives 15, and its shrunken step of 114 is held at 127.
int32_t decode(uint32_t n, int32_t& step, int32_t previous) {
  const int32_t magnitude = std::min((kScale[n & 7] * step) >> 3, 0x7FFF);
  const int32_t sample = std::clamp((n & 8) ? previous - magnitude : previous + magnitude, -32768, 32767);
  step = std::clamp((step * kQs[n & 7]) >> 8, 127, 0x6000);
  return sample;
}

int32_t sext24(uint32_t v) { return static_cast<int32_t>(v << 8) >> 8; }

// Expands sign, 4-bit exponent and 11-bit mantissa to a signed 24-bit value. Up to exponent 11 the
// bit below the sign is implied to be its opposite; above that it equals the sign, which lets
// small values and zero be written. So 0x0000 decodes to 0x400000, while zero itself is 0x6000.
int32_t float_to_int(uint32_t half) {
  const uint32_t s = half >> 15 & 1, e = half >> 11 & 0xF, m = half & 0x7FF;
  const uint32_t b = e > 11 ? s : s ^ 1;
  return sext24(s << 23 | b << 22 | m << 11) >> std::min<uint32_t>(e, 11);
}

uint32_t int_to_float(int32_t v) {
  const uint32_t u = static_cast<uint32_t>(v);
  // A set bit marks a place where a bit differs from the one below it, so the highest one at or
  // under bit 23 ends the run of sign copies. That works for negative and positive values alike.
  const uint32_t c = u ^ (u << 1);
  uint32_t e = 0, m = 0;
  int k = 23;
  while (k >= 13 && !(c >> k & 1)) --k;
  if (k >= 13) {
    e = static_cast<uint32_t>(23 - k);
    m = static_cast<uint32_t>(static_cast<int32_t>(u << e) >> 11) & 0x7FF;
  } else {
    // With at least ten spare sign copies the shift stays at 11, and exponent 12 says that the
    // implied bit equals the sign. So 0x800 becomes exponent 11 with mantissa 0, and 1 becomes
    // 0x6001; float_to_int turns both back exactly.
    e = (c >> 12 & 1) ? 11 : 12;
    m = static_cast<uint32_t>(static_cast<int32_t>(u << 11) >> 11) & 0x7FF;
  }
  return (u >> 23 & 1) << 15 | e << 11 | m;
}

int32_t lfo_wave(uint32_t wave, uint32_t p) {
  switch (wave) {
    case 0: return static_cast<int32_t>(p);
    case 1: return p < 128 ? 0 : 255;
    // Rises to 254 at phase 127, repeats it at 128 and falls to 0 at 255.
    case 2: return p < 128 ? static_cast<int32_t>(2 * p) : static_cast<int32_t>(254 - 2 * (p - 128));
    // The multiplier is odd, so the 256 phases give each byte value once, in a scattered order
    // that repeats exactly.
    default: return static_cast<int32_t>((p * 109 + 57) & 0xFF);
  }
}

}  // namespace

// Both pointers are borrowed and must outlive the mixer. Addresses into ram are masked to 2 MiB,
// so it must be that large, and regs must reach at least through 0x45C5. Replaying every halfword
// derives the channel fields from what the image already holds.
ReferenceMixer::ReferenceMixer(uint8_t* regs, uint8_t* ram) : regs(regs), ram(ram) {
  for (uint32_t c = 0; c < 64; ++c) {
    for (uint32_t o = 0; o < 0x80; o += 2) channel_reg_written(c, o, 2);
    Channel& ch = channels[c];
    // The replay may have met a key strobe and started channels, so each one is forced idle
    // afterwards. Clearing its key bit as well keeps a strobe met in a later channel from starting
    // it again, since key scans all 64.
    ch.active = false;
    ch.aeg_state = 3;
    clear_kyonb(c);
    ch.aeg_level = 0x3FF0000;
    ch.position = 0;
  }
}

uint32_t ReferenceMixer::reg(uint32_t offset) const { return regs[offset] | uint32_t{regs[offset + 1]} << 8; }

void ReferenceMixer::set_reg(uint32_t offset, uint32_t value) {
  regs[offset] = static_cast<uint8_t>(value);
  regs[offset + 1] = static_cast<uint8_t>(value >> 8);
}

// Drops bit 14 of the channel's first register. If it stayed set on a channel in state 3, the next
// strobe on any channel would restart this one.
void ReferenceMixer::clear_kyonb(uint32_t c) { regs[c * 0x80 + 1] &= static_cast<uint8_t>(~0x40); }

// ---------------------------------------------------------------------------
// Registers.

void ReferenceMixer::select(uint32_t c) {
  Channel& ch = channels[c];
  const uint32_t r0 = creg(c, 0x00);
  // The noise bit overrides the two format bits.
  ch.format = (r0 & 0x400) ? kNoise : static_cast<Format>(r0 >> 7 & 3);
  ch.loop = (r0 & 0x200) != 0;
  ch.link = (creg(c, 0x14) & 0x4000) != 0;
}

void ReferenceMixer::update_start(uint32_t c) {
  const uint32_t r0 = creg(c, 0x00);
  uint32_t start = (r0 & 0x7F) << 16 | creg(c, 0x04);
  // 16-bit samples need an even address; the other formats keep the odd bit.
  if ((r0 >> 7 & 3) == 0) start &= ~1u;
  channels[c].start = start;
}

// Turns a 5-bit register rate into a table index that grows with pitch. The octave is a signed
// nibble, and a negative scaling sum counts as zero. With r = 10, krs = 2, octave 1 and pitch bit
// 9 set, the result is 20 + 1 + 6 = 27; at octave -3 it is 21. A krs of 15 turns scaling off.
uint32_t ReferenceMixer::rate(uint32_t c, uint32_t r) const {
  const uint32_t krs = creg(c, 0x14) >> 10 & 0xF;
  if (krs == 15) return 2 * r;
  const uint32_t pitch = creg(c, 0x18);
  int32_t oct = static_cast<int32_t>(pitch >> 11 & 0xF);
  if (oct >= 8) oct -= 16;
  const int32_t scaled = std::max(0, 2 * (static_cast<int32_t>(krs) + oct));
  return std::min<uint32_t>(63, 2 * r + (pitch >> 9 & 1) + static_cast<uint32_t>(scaled));
}

void ReferenceMixer::update_envelope(uint32_t c) {
  Channel& ch = channels[c];
  const uint32_t r10 = creg(c, 0x10), r14 = creg(c, 0x14);
  ch.attack = kAttack[rate(c, r10 & 0x1F)];
  ch.decay1 = static_cast<uint32_t>(kDsr[rate(c, r10 >> 6 & 0x1F)]);
  ch.decay2 = static_cast<uint32_t>(kDsr[rate(c, r10 >> 11 & 0x1F)]);
  ch.release = static_cast<uint32_t>(kDsr[rate(c, r14 & 0x1F)]);
  // Puts the 5-bit field on the 10-bit scale of aeg_level >> 16, so 31 becomes 0x3E0.
  ch.decay_level = (r14 >> 5 & 0x1F) << 5;
}

void ReferenceMixer::update_filter(uint32_t c) {
  Channel& ch = channels[c];
  const uint32_t r28 = creg(c, 0x28);
  bool open = true;
  // The start level and all four targets must be practically at the top before the filter counts
  // as open; a single lower one could pull the cutoff down later.
  for (uint32_t o = 0x2C; o <= 0x3C; o += 4) open = open && (creg(c, o) & 0x1FFF) >= 0x1FF8;
  if ((r28 & 0x20) || (open && (r28 & 0x1F) == 4)) {
    ch.filter_on = false;
    return;
  }
  ch.filter_on = true;
  ch.filter_q = kQ[r28 & 0x1F];
  const uint32_t r40 = creg(c, 0x40), r44 = creg(c, 0x44);
  ch.feg_rate[0] = static_cast<uint32_t>(kDsr[rate(c, r40 >> 8 & 0x1F)]);
  ch.feg_rate[1] = static_cast<uint32_t>(kDsr[rate(c, r40 & 0x1F)]);
  ch.feg_rate[2] = static_cast<uint32_t>(kDsr[rate(c, r44 >> 8 & 0x1F)]);
  ch.feg_rate[3] = static_cast<uint32_t>(kDsr[rate(c, r44 & 0x1F)]);
}

void ReferenceMixer::update_sends(uint32_t c) {
  Channel& ch = channels[c];
  const uint32_t r28 = creg(c, 0x28), r24 = creg(c, 0x24), r20 = creg(c, 0x20);
  // With bit 6 set the total level is ignored here, and sample drops the envelope under the same
  // bit, leaving just the send and pan attenuation.
  const uint32_t t = (r28 & 0x40) ? 0 : r28 >> 8;
  const uint32_t h = t + kSend[r24 >> 8 & 0xF];
  // The low four pan bits attenuate one side further, and bit 4 picks the right side. Total level
  // 32, send 15 and pan 0x14 give h = 32 and p = 32, so left is 32 and right 64. Pan 0 adds
  // nothing to either side.
  const uint32_t p = kSend[~r24 & 0xF];
  if (r24 & 0x10) {
    ch.att_left = h;
    ch.att_right = h + p;
  } else {
    ch.att_left = h + p;
    ch.att_right = h;
  }
  ch.att_dsp = t + kSend[r20 >> 4 & 0xF];
}

void ReferenceMixer::update_lfo(uint32_t c) {
  Channel& ch = channels[c];
  const uint32_t r = creg(c, 0x1C);
  // Depth 0 gives a shift of 8, which takes any wave value from 0 to 255 down to zero.
  ch.alfo_shift = static_cast<uint8_t>(8 - (r & 7));
  ch.alfo_wave = r >> 3 & 3;
  ch.plfo_row = r >> 5 & 7;
  ch.plfo_wave = r >> 8 & 3;
  if (ch.alfo_wave == 3 && ch.plfo_wave == 3) {
    ch.lfo_period = ch.lfo_countdown = 1;
  } else {
    const uint32_t f = r >> 10 & 0x1F;
    const int32_t b = 128 >> (f >> 2);
    // Runs from 1020 samples per phase step at f = 0 to 1 at f = 31. It can't reach zero, which
    // matters because sample decrements the countdown before testing it.
    ch.lfo_period = ch.lfo_countdown = static_cast<int32_t>((~f & 3) + 1) * b + 4 * b - 4;
  }
  if (r & 0x8000) ch.lfo_phase = 0;
  lfo_evaluate(c);
}

void ReferenceMixer::lfo_evaluate(uint32_t c) {
  Channel& ch = channels[c];
  ch.alfo = static_cast<uint8_t>(lfo_wave(ch.alfo_wave, ch.lfo_phase) >> ch.alfo_shift);
  // stream_step shifts the product with this scale right by 10, so 1024 leaves the pitch
  // unchanged.
  ch.plfo = aica::kPlfoScales[ch.plfo_row][lfo_wave(ch.plfo_wave, ch.lfo_phase)];
}

// Must run after the bytes are in the register image, because everything is read back from there.
// A size of 2 covers both halves of the register; a size of 1 touches just the byte at offset.
void ReferenceMixer::channel_reg_written(uint32_t c, uint32_t offset, uint32_t size) {
  c &= 0x3F;
  offset &= 0x7F;
  Channel& ch = channels[c];
  switch (offset) {
    case 0x00:
      select(c);
      update_start(c);
      // The strobe is bit 15, in the high byte, so a byte write here can't trigger it.
      if (size == 2 && (creg(c, 0x00) & 0x8000)) key(c);
      break;
    case 0x01:
      select(c);
      // The upper address bits are in the low byte; a write to the high byte alone keeps the start
      // computed earlier.
      if (size == 2) update_start(c);
      if (creg(c, 0x00) & 0x8000) key(c);
      break;
    case 0x04:
    case 0x05:
      update_start(c);
      break;
    case 0x08:
    case 0x09:
    case 0x0C:
    case 0x0D:
      ch.loop_start = creg(c, 0x08);
      ch.loop_end = creg(c, 0x0C);
      break;
    case 0x10:
    case 0x11:
      update_envelope(c);
      break;
    case 0x14:
    case 0x15:
      select(c);
      update_envelope(c);
      break;
    case 0x18:
    case 0x19: {
      const uint32_t r = creg(c, 0x18), oct = r >> 11 & 0xF, fns = (r & 0x3FF) | 0x400;
      // A 10-bit fraction with an implied leading one, shifted by a signed octave. Octave 0 with
      // fns 0 gives 1024, one source sample per output sample; octave 15 means -1 and gives 512.
      ch.step = oct < 8 ? fns << oct : fns >> (16 - oct);
      // Envelope and filter rates scale with pitch, so both sets have to be derived again.
      update_envelope(c);
      update_filter(c);
      break;
    }
    case 0x1C:
    case 0x1D:
      update_lfo(c);
      break;
    case 0x20:
      ch.isel = creg(c, 0x20) & 0xF;
      update_sends(c);
      break;
    case 0x24:
    case 0x25:
      update_sends(c);
      break;
    case 0x28:
      update_filter(c);
      update_sends(c);
      break;
    case 0x29:
      // The high byte holds only the total level, so a byte write there needs no filter update.
      if (size == 1) update_sends(c);
      else update_filter(c), update_sends(c);
      break;
    case 0x2C: case 0x2D: case 0x30: case 0x31: case 0x34: case 0x35: case 0x38: case 0x39:
    case 0x3C: case 0x3D: case 0x40: case 0x41: case 0x44: case 0x45:
      update_filter(c);
      break;
    default:
      break;
  }
}

// One strobe acts on all 64 channels, so a program can set several key bits and start them
// together. A channel starts only from state 3, idle or still releasing; one already playing with
// its key bit set is left alone.
void ReferenceMixer::key(uint32_t written) {
  // The strobe clears itself, otherwise the next write to this register would fire it again.
  regs[written * 0x80 + 1] &= static_cast<uint8_t>(~0x80);
  for (uint32_t c = 0; c < 64; ++c) {
    Channel& ch = channels[c];
    const bool kyonb = (creg(c, 0x00) & 0x4000) != 0;
    if (kyonb && ch.aeg_state == 3) {
      // The attack begins at 0x280 of 0x3FF, not from full attenuation.
      ch.aeg_level = 0x2800000;
      ch.aeg_state = 0;
      ch.feg_level = (creg(c, 0x2C) & 0x1FFF) << 16;
      ch.feg_state = 0;
      ch.filter_y1 = ch.filter_y2 = ch.filter_error = 0;
      ch.active = true;
      ch.position = ch.fraction = 0;
      ch.looped = false;
      ch.adpcm_step = 127;
      ch.saved_step = ch.saved_sample = 0;
      ch.saved = false;
      ch.s0 = 0;
      // Has to follow the resets above, because the first ADPCM nibble is decoded from s0 and
      // adpcm_step.
      decode_initial(c);
      ++key_ons;
    } else if (!kyonb && ch.aeg_state != 3) {
      ch.aeg_state = 3;
      // State 3 selects the fourth filter rate and the target at 0x3C.
      ch.feg_state = 3;
      ++key_offs;
    }
  }
}

void ReferenceMixer::end_channel(uint32_t c) {
  Channel& ch = channels[c];
  ch.active = false;
  ch.aeg_state = 3;
  clear_kyonb(c);
  ch.aeg_level = 0x3FF0000;
  // looped is left as it was, so a status read can still report how the channel ended.
  ch.position = 0;
}

// ---------------------------------------------------------------------------
// Streams.

int32_t ReferenceMixer::pcm(uint32_t c, Format f, uint32_t i) const {
  const uint32_t start = channels[c].start;
  if (f == kPcm16) {
    const uint32_t a = (start + 2 * i) & 0x1FFFFE;
    return static_cast<int16_t>(ram[a] | ram[a + 1] << 8);
  }
  // Scales 8-bit data to the 16-bit range, so the later stages needn't know the format.
  return static_cast<int8_t>(ram[(start + i) & 0x1FFFFF]) * 256;
}

uint32_t ReferenceMixer::nibble(uint32_t c, uint32_t i) const {
  const uint8_t byte = ram[(channels[c].start + i / 2) & 0x1FFFFF];
  // The low nibble of a byte plays first.
  return (i & 1) ? byte >> 4 : byte & 0xF;
}

int32_t ReferenceMixer::noise(uint32_t c) {
  uint32_t& seed = channels[c].noise_seed;
  seed = seed * 1103515245u + 12345u;
  return static_cast<int32_t>(seed) >> 16;
}

// Fills s0 with the first sample and s1 with the one after it, the pair that sample interpolates
// between.
void ReferenceMixer::decode_initial(uint32_t c) {
  Channel& ch = channels[c];
  // With a loop from 0 to 1 the sample after the first is sample 0 again; otherwise it is sample
  // 1.
  const uint32_t next = (1 >= ch.loop_end && ch.loop_start < ch.loop_end) ? ch.loop_start : 1;
  switch (ch.format) {
    case kPcm16:
    case kPcm8:
      ch.s0 = pcm(c, ch.format, 0);
      ch.s1 = pcm(c, ch.format, next);
      break;
    case kAdpcm: {
      // A loop that starts at 0 needs the decoder state from before nibble 0. This is the one
      // chance to save it, as stream_step first looks after moving on.
      if (ch.loop_start == 0) {
        ch.saved = true;
        ch.saved_step = ch.adpcm_step;
        ch.saved_sample = ch.s0;
      }
      ch.s0 = decode(nibble(c, 0), ch.adpcm_step, ch.s0);
      // Looking ahead works on copies; the real decoder must not take nibble 1 until the position
      // gets there.
      int32_t step = ch.adpcm_step, previous = ch.s0;
      if (next == 0 && ch.saved) {
        step = ch.saved_step;
        previous = ch.saved_sample;
      }
      ch.s1 = decode(nibble(c, next), step, previous);
      break;
    }
    case kAdpcmStream: {
      ch.s0 = decode(nibble(c, 0), ch.adpcm_step, ch.s0);
      int32_t step = ch.adpcm_step;
      ch.s1 = decode(nibble(c, 1), step, ch.s0);
      break;
    }
    case kNoise:
      ch.s0 = noise(c);
      ch.s1 = noise(c);
      break;
  }
}

void ReferenceMixer::stream_step(uint32_t c) {
  Channel& ch = channels[c];
  // The low 10 bits are the fraction, the rest whole samples to advance. Fraction 512 with step
  // 1536 and plfo 1024 makes 2048: two samples on, fraction 0. Below 1024 the current pair stays
  // in use.
  const uint32_t pos = ch.fraction + ((static_cast<uint32_t>(ch.plfo) * ch.step) >> 10);
  ch.fraction = pos & 0x3FF;
  if (pos <= 0x3FF) return;
  const bool adpcm = ch.format == kAdpcm || ch.format == kAdpcmStream;
  // A stream's end is rounded up to a multiple of four nibbles, so 5 becomes 8.
  const uint32_t end = ch.format == kAdpcmStream ? (ch.loop_end + 3) & ~3u : ch.loop_end;
  // Goes one sample at a time even at high pitch, because each ADPCM nibble depends on the one
  // before and the loop start must not be jumped over.
  for (uint32_t n = pos >> 10; n != 0; --n) {
    const uint32_t candidate = ch.position + 1;
    // With link set, reaching the loop start ends the attack; envelope_step leaves the state alone
    // in that case.
    if (ch.link && ch.aeg_state == 0 && candidate >= ch.loop_start) ch.aeg_state = 1;
    if (end >= ch.loop_start) {
      if (candidate >= end) {
        if (!ch.loop) {
          ch.looped = true;
          end_channel(c);
          return;
        }
        ch.position = ch.loop_start;
        ch.looped = true;
      } else {
        ch.position = candidate;
      }
    } else if (candidate >= ch.loop_start) {
      ch.looped = true;
      end_channel(c);
      return;
    } else {
      ch.position = candidate;
    }
    if (adpcm) {
      // The first arrival saves the decoder state and later ones restore it, so every pass through
      // the loop decodes alike. This must precede the decode below, since the saved state belongs
      // before the nibble at loop_start. The stream format skips it and carries its decoder state
      // across the loop.
      if (ch.format == kAdpcm && ch.position == ch.loop_start) {
        if (!ch.saved) {
          ch.saved = true;
          ch.saved_step = ch.adpcm_step;
          ch.saved_sample = ch.s0;
        } else {
          ch.adpcm_step = ch.saved_step;
          ch.s0 = ch.saved_sample;
        }
      }
      ch.s0 = decode(nibble(c, ch.position), ch.adpcm_step, ch.s0);
    }
  }
  const uint32_t next = (ch.position + 1 >= end && ch.loop_start < end) ? ch.loop_start : ch.position + 1;
  switch (ch.format) {
    case kPcm16:
    case kPcm8:
      ch.s0 = pcm(c, ch.format, ch.position);
      ch.s1 = pcm(c, ch.format, next);
      break;
    case kAdpcm:
    case kAdpcmStream: {
      int32_t step = ch.adpcm_step, previous = ch.s0;
      // If the look-ahead wraps to the loop start, it must begin from the saved state, as the real
      // decode will.
      if (ch.format == kAdpcm && next == ch.loop_start && ch.saved) {
        step = ch.saved_step;
        previous = ch.saved_sample;
      }
      ch.s1 = decode(nibble(c, next), step, previous);
      break;
    }
    case kNoise:
      ch.s0 = noise(c);
      ch.s1 = noise(c);
      break;
  }
}

// ---------------------------------------------------------------------------
// Envelopes and filter.

bool ReferenceMixer::envelope_step(uint32_t c) {
  // The level is attenuation in 16.16: 0 is loudest and 0x3FF0000 is the end. State 0 lowers it,
  // the other three raise it.
  Channel& ch = channels[c];
  switch (ch.aeg_state) {
    case 0: {
      if (ch.attack == 0) break;
      // The drop is proportional to the level, so the attack slows as it nears zero. From
      // 0x2800000 a divisor of 3623066098 takes off 758 + 1, while 65536 takes off more than the
      // whole level and finishes in one step. The shifted level needs 64 bits.
      const int64_t level = int64_t{ch.aeg_level} - 1 -
                            static_cast<int64_t>((uint64_t{static_cast<uint32_t>(ch.aeg_level)} << 16) / ch.attack);
      if (level <= 0xFFFF) {
        ch.aeg_level = 0;
        if (!(creg(c, 0x14) & 0x4000)) ch.aeg_state = 1;
      } else {
        ch.aeg_level = static_cast<int32_t>(level);
      }
      break;
    }
    case 1:
      ch.aeg_level += static_cast<int32_t>(ch.decay1);
      if (static_cast<uint32_t>(ch.aeg_level >> 16) >= ch.decay_level) ch.aeg_state = 2;
      break;
    case 2:
      ch.aeg_level += static_cast<int32_t>(ch.decay2);
      if (ch.aeg_level > 0x3FEFFFF) {
        ch.aeg_level = 0x3FF0000;
        // The channel isn't ended yet: the next step enters the release case with the level
        // already at its limit and calls end_channel.
        ch.aeg_state = 3;
        clear_kyonb(c);
      }
      break;
    default:
      ch.aeg_level += static_cast<int32_t>(ch.release);
      if (ch.aeg_level > 0x3FEFFFF) {
        end_channel(c);
        return false;
      }
      break;
  }
  return true;
}

void ReferenceMixer::filter_envelope_step(uint32_t c) {
  Channel& ch = channels[c];
  const uint32_t target = (creg(c, 0x30 + 4 * ch.feg_state) & 0x1FFF) << 16;
  const uint32_t rate = ch.feg_rate[ch.feg_state];
  // Moves in a straight line and stops exactly on the target, then changes state on the following
  // sample. State 2 holds until key off sets state 3, and a zero rate never arrives.
  if (ch.feg_level < target) {
    ch.feg_level += std::min(rate, target - ch.feg_level);
  } else if (ch.feg_level > target) {
    ch.feg_level -= std::min(rate, ch.feg_level - target);
  } else if (ch.feg_state < 2) {
    ++ch.feg_state;
  }
}

int32_t ReferenceMixer::filter(uint32_t c, int32_t x) {
  Channel& ch = channels[c];
  // The 13-bit cutoff is a small float: the top four bits are the exponent, and the low nine get
  // an implied leading one.
  const int64_t cut = ch.feg_level >> 16, e = cut >> 9, m = (cut & 0x1FF) | 0x200;
  const int64_t k = static_cast<int64_t>(
      (static_cast<uint64_t>((m - 1) >> 3) * (static_cast<uint64_t>(m << 30) >> (2 * (15 - e)))) >> 17);
  const int64_t f = (m << e) << 5;
  const int64_t g = f + (ch.filter_q * f) / 4096;
  const int64_t a = (int64_t{1} << 31) - g - k, b = (int64_t{1} << 30) - g;
  const int64_t acc = ch.filter_y1 * a - x * k - ch.filter_y2 * b - (e > 0 ? ch.filter_error : 0);
  const int32_t y = static_cast<int32_t>(acc >> 30);
  // Holds what the shift by 30 cut off, negated, and the next call feeds it back so that rounding
  // losses don't build up. It is taken from y before the clamp.
  ch.filter_error = static_cast<int32_t>((int64_t{y} << 30) - acc);
  ch.filter_y2 = ch.filter_y1;
  ch.filter_y1 = std::clamp(y, -0x80000, 0x7FFFF);
  return ch.filter_y1;
}

// ---------------------------------------------------------------------------
// One sample.

void ReferenceMixer::sample(short& left, short& right) {
  for (int32_t& m : mixs) m = 0;
  int32_t dry_left = 0, dry_right = 0;
  for (uint32_t c = 0; c < 64; ++c) {
    Channel& ch = channels[c];
    if (!ch.active) continue;
    const int32_t f = static_cast<int32_t>(ch.fraction);
    // Blends the pair by the fraction and widens it to 20 bits. Fraction 256 between 1000 and 2000
    // gives 750 + 500 = 1250, times 16 = 20000.
    int32_t x = ((((1024 - f) * ch.s0) >> 10) + ((f * ch.s1) >> 10)) * 16;
    if (ch.filter_on) x = filter(c, x);
    const bool voff = (creg(c, 0x28) & 0x40) != 0;
    // Shifting by 18 turns the 10-bit level into an 8-bit table index; the cap keeps the tremolo
    // from running past the table.
    const uint32_t base = voff ? 0 : std::min<uint32_t>(255, static_cast<uint32_t>(ch.aeg_level >> 18) + ch.alfo);
    auto gain = [base](uint32_t att) { return int64_t{aica::kTlLut[std::min<uint32_t>(255, base + att)]}; };
    const int32_t l = static_cast<int32_t>((x * gain(ch.att_left)) >> 19);
    const int32_t r = static_cast<int32_t>((x * gain(ch.att_right)) >> 19);
    // Shifted four bits less than the dry outputs, because the effects inputs are 20-bit.
    const int32_t d = static_cast<int32_t>((x * gain(ch.att_dsp)) >> 15);
    dry_left += l;
    dry_right += r;
    // A channel whose release just ended must not step its stream, as that would move the position
    // end_channel has reset.
    if (envelope_step(c)) {
      if (ch.filter_on) filter_envelope_step(c);
      stream_step(c);
      if (--ch.lfo_countdown == 0) {
        ch.lfo_countdown = ch.lfo_period;
        ++ch.lfo_phase;
        lfo_evaluate(c);
      }
    }
    // Channels may share an input slot; the unsigned addition lets a large sum wrap without signed
    // overflow.
    mixs[ch.isel] = static_cast<int32_t>(static_cast<uint32_t>(mixs[ch.isel]) + static_cast<uint32_t>(d));
  }
  // The two external inputs are kept silent and must be cleared before the effects program reads
  // them.
  set_reg(0x45C0, 0);
  set_reg(0x45C4, 0);
  dsp_step();
  int32_t out_left = dry_left, out_right = dry_right;
  // An idle program no longer refreshes its output registers, so their old contents must stay out
  // of the mix.
  if (!dsp_idle) {
    for (uint32_t i = 0; i < 16; ++i) {
      const int32_t e = static_cast<int16_t>(reg(0x4580 + 4 * i));
      const uint32_t send = reg(0x2000 + 4 * i);
      const int32_t v = (e * aica::kVolumeLut[send >> 8 & 0xF]) >> 15;
      const int32_t a = (aica::kVolumeLut[~send & 0xF] * v) >> 15;
      if (send & 0x10) {
        out_left += v;
        out_right += a;
      } else {
        out_left += a;
        out_right += v;
      }
    }
  }
  const uint32_t master = reg(0x2800);
  if (master & 0x8000) out_left = out_right = (out_left + out_right) >> 1;
  int64_t lv = (int64_t{out_left} * aica::kVolumeLut[master & 0xF]) >> 15;
  int64_t rv = (int64_t{out_right} * aica::kVolumeLut[master & 0xF]) >> 15;
  if (master & 0x100) {
    lv >>= 2;
    rv >>= 2;
  }
  auto clip = [this](int64_t v) -> int64_t {
    if (!soft_clip) return v;
    const float mag = std::fabs(static_cast<float>(v));
    if (mag <= 24576.0f) return v;
    // Bends peaks above 24576 towards 32767 and meets the straight part without a jump: 32767
    // itself becomes 30814. With soft_clip off the clamp below does all the limiting.
    const int64_t bent = static_cast<int64_t>(24576.0f + 8191.0f * std::tanh((mag - 24576.0f) / 8191.0f));
    return v < 0 ? -bent : bent;
  };
  const int32_t cl = static_cast<int32_t>(std::clamp<int64_t>(clip(lv), -32768, 32767));
  const int32_t cr = static_cast<int32_t>(std::clamp<int64_t>(clip(rv), -32768, 32767));
  if (cl || cr) ++nonzero_samples;
  left = static_cast<short>(cl);
  right = static_cast<short>(cr);
}

// Refreshes status registers in the image for the channel selected in 0x280C, so it has to run
// before the value is fetched.
void ReferenceMixer::common_reg_read(uint32_t offset, bool byte) {
  Channel& m = channels[reg(0x280C) >> 8 & 0x3F];
  if (offset == 0x2808 || offset == 0x2809) {
    set_reg(0x2808, (reg(0x2808) & ~0x1F00u) | 0x0900u);
  } else if (offset == 0x2810 || offset == 0x2811) {
    const uint32_t level = static_cast<uint32_t>(m.aeg_level >> 16);
    set_reg(0x2810, (m.looped ? 0x8000u : 0u) | m.aeg_state << 13 | (level < 0x3C0 ? level : 0x1FFF));
    // Reading the loop flag clears it, except for a byte read of the low half, which doesn't
    // contain bit 15.
    if (!(byte && offset == 0x2810)) m.looped = false;
  } else if (offset == 0x2814 || offset == 0x2815) {
    uint32_t position = m.position;
    // The reported position stops three short of the end: with loop_end 100, position 99 reads as
    // 97. The test also keeps the subtraction from going below zero.
    if (std::max<uint32_t>(m.loop_start, 3) < m.loop_end) position = std::min(position, m.loop_end - 3);
    set_reg(0x2814, position & 0xFFFF);
  }
}

// ---------------------------------------------------------------------------
// Effects DSP.

void ReferenceMixer::ring_buffer_written() {
  const uint32_t r = reg(0x2804);
  // The ring holds 0x2000 to 0x10000 halfwords, always a power of two, so this mask can wrap
  // addresses.
  ring_mask = (0x2000u << (r >> 13 & 3)) - 1;
  ring_base = (r & 0x3FF) << 11;
}

uint32_t ReferenceMixer::dsp_state_read(uint32_t offset, uint32_t size) const {
  int32_t v;
  int split = 8;
  if (offset < 0x4400) {
    v = temp[(offset - 0x4000) >> 3 & 0x7F];
  } else if (offset < 0x4500) {
    v = mems[(offset - 0x4400) >> 3 & 0x1F];
  } else {
    v = mixs[(offset - 0x4500) >> 3 & 0xF];
    split = 4;
  }
  // Each word spans two registers, low bits first and the upper 16 in the second. With temp[1] =
  // 0x123456, offset 0x4008 reads 0x56 and 0x400C reads 0x1234. The mixs words are 20-bit and
  // split at 4.
  const uint32_t value = (offset & 4) ? static_cast<uint32_t>(v >> split) & 0xFFFF : static_cast<uint32_t>(v) & ((1u << split) - 1);
  if (size == 1) return (offset & 1) ? value >> 8 & 0xFF : value & 0xFF;
  return value;
}

void ReferenceMixer::dsp_state_write(uint32_t offset, uint32_t value, uint32_t size) {
  int32_t* word;
  int split = 8;
  if (offset < 0x4400) {
    word = &temp[(offset - 0x4000) >> 3 & 0x7F];
  } else if (offset < 0x4500) {
    word = &mems[(offset - 0x4400) >> 3 & 0x1F];
  } else {
    word = &mixs[(offset - 0x4500) >> 3 & 0xF];
    split = 4;
  }
  const uint32_t low = (1u << split) - 1;
  uint32_t v = static_cast<uint32_t>(*word);
  const bool odd = offset & 1;
  // Writes that include the top byte sign-extend into the full int32_t, since the program computes
  // with these words directly. Writing 0xFFFF above a low part of 0x56 stores -170. A byte write
  // to the even half changes only the eight bits above the split.
  if (offset & 4) {
    if (size != 1)
      v = static_cast<uint32_t>(static_cast<int16_t>(value)) << split | (v & low);
    else if (!odd)
      v = (v & ~(0xFFu << split)) | (value & 0xFF) << split;
    else
      v = (v & ((1u << (split + 8)) - 1)) | static_cast<uint32_t>(static_cast<int8_t>(value)) << (split + 8);
  } else {
    if (size == 1 && odd) return;
    v = (v & ~low) | (value & low);
  }
  *word = static_cast<int32_t>(v);
}

void ReferenceMixer::dsp_step() {
  // Decoding waits for the next sample, so many program writes cost one pass.
  if (dsp_dirty) {
    dsp_dirty = false;
    program.clear();
    size_t length = 0;
    for (uint32_t i = 0; i < 128; ++i) {
      const uint32_t at = 0x3400 + 16 * i;
      bool zero = true;
      for (uint32_t b = 0; b < 16; ++b) zero = zero && regs[at + b] == 0;
      program.push_back(zero ? 0 : uint64_t{reg(at)} << 48 | uint64_t{reg(at + 4)} << 32 | uint64_t{reg(at + 8)} << 16 | reg(at + 12));
      // Only the zero steps at the end are cut; those in between still change acc and keep later
      // steps at their index, which selects coefficients and memory slots.
      if (!zero) length = i + 1;
    }
    program.resize(length);
    dsp_idle = length == 0;
    if (dsp_idle) return;
  } else if (dsp_idle) {
    return;
  }
  int64_t acc = 0;
  int32_t frc = 0, y_reg = 0, adrs = 0;
  int32_t pipe[4] = {};
  // temp turns with mdec_ct, which drops by one each sample, so a value written at address a is
  // found at a + 1 on the next sample.
  auto T = [this](uint32_t a) -> int32_t& { return temp[(a + mdec_ct) & 0x7F]; };
  for (uint32_t i = 0; i < program.size(); ++i) {
    const uint64_t in = program[i];
    auto field = [in](int hi, int lo) { return static_cast<uint32_t>(in >> lo & ((1ull << (hi - lo + 1)) - 1)); };
    // Same result as the full path with every field zero: T(0) plus T(0) times frc.
    if (in == 0) {
      const int64_t t = temp[mdec_ct & 0x7F];
      acc = static_cast<int32_t>(t + ((t * frc) >> 12));
      continue;
    }
    const uint32_t tra = field(63, 57), twt = field(56, 56), twa = field(55, 49), xsel = field(47, 47),
                   ysel = field(46, 45), ira = field(44, 39), iwt = field(38, 38), iwa = field(37, 33),
                   table = field(31, 31), mwt = field(30, 30), mrd = field(29, 29), ewt = field(28, 28),
                   ewa = field(27, 24), adrl = field(23, 23), frcl = field(22, 22), shift = field(21, 20),
                   yrl = field(19, 19), negb = field(18, 18), zero = field(17, 17), bsel = field(16, 16),
                   masa = field(14, 9), adreb = field(8, 8), nxadr = field(7, 7);
    int32_t inputs = 0;
    if (ira < 32) inputs = mems[ira];
    else if (ira < 48) inputs = static_cast<int32_t>(static_cast<uint32_t>(mixs[ira - 32]) << 4);
    else if (ira < 50) inputs = static_cast<int16_t>(reg(0x45C0 + 4 * (ira - 48))) * 256;
    // A memory read at step i lands in the slot that step i + 2 uses: step 5 fills pipe[3] and
    // step 7 stores it. The store follows the fetch of inputs, so this step still sees the old
    // word.
    if (iwt) mems[iwa] = pipe[i & 3];
    int64_t b = zero ? 0 : bsel ? acc : T(tra);
    if (negb) b = -b;
    const int64_t x = xsel ? inputs : T(tra);
    int64_t y;
    switch (ysel) {
      case 0: y = frc; break;
      case 1: y = static_cast<int16_t>(reg(0x3000 + 4 * i)) >> 3; break;
      case 2: y = y_reg >> 11; break;
      default: y = (y_reg >> 4) & 0xFFF; break;
    }
    // Loaded after y was chosen, so this step multiplies by the old value.
    if (yrl) y_reg = inputs;
    int64_t shifted;
    // Uses acc from the step before, so it must precede the update below. Modes 0 and 1 saturate
    // to 24 bits, with 1 doubling first; mode 2 doubles and wraps at 32 bits; mode 3 passes acc
    // on.
    switch (shift) {
      case 0: shifted = std::clamp<int64_t>(acc, -0x800000, 0x7FFFFF); break;
      case 1: shifted = std::clamp<int64_t>(2 * acc, -0x800000, 0x7FFFFF); break;
      case 2: shifted = static_cast<int32_t>(static_cast<uint32_t>(2 * acc)); break;
      default: shifted = acc; break;
    }
    const int32_t s = static_cast<int32_t>(shifted);
    acc = static_cast<int32_t>(static_cast<uint32_t>(b + ((x * y) >> 12)));
    if (twt) T(twa) = s;
    if (frcl) frc = shift == 3 ? (s & 0xFFF) : (s >> 11);
    // Wave memory is reached on odd steps only.
    if ((i & 1) && (mrd || mwt)) {
      uint32_t a = reg(0x3200 + 4 * masa);
      if (adreb) a += static_cast<uint32_t>(adrs) & 0xFFF;
      if (nxadr) a += 1;
      // Table addresses are fixed; the others move with mdec_ct inside the ring, which makes a
      // delay line whose contents age by one address per sample.
      a = table ? a & 0xFFFF : (a + mdec_ct) & ring_mask;
      const uint32_t address = (ring_base + 2 * a) & 0x1FFFFE;
      // The read precedes the write, so a step doing both fetches the old halfword.
      if (mrd) pipe[(i + 2) & 3] = float_to_int(ram[address] | ram[address + 1] << 8);
      if (mwt) {
        const uint32_t half = int_to_float(s);
        ram[address] = static_cast<uint8_t>(half);
        ram[address + 1] = static_cast<uint8_t>(half >> 8);
      }
    }
    // Set after the address was formed, so it takes effect from a later step.
    if (adrl) adrs = shift == 3 ? (s >> 12) : (inputs >> 16);
    if (ewt) {
      set_reg(0x4580 + 4 * ewa, static_cast<uint32_t>(s >> 8) & 0xFFFF);
      set_reg(0x4582 + 4 * ewa, 0);
    }
  }
  // The reload value is a multiple of 128 as well as the ring size, so both temp and the ring wrap
  // without a jump. An idle program returns earlier and leaves the counter where it was.
  if (--mdec_ct == 0) mdec_ct = ring_mask + 1;
}

}  // namespace velt::test
