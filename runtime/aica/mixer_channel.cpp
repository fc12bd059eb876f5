// One channel: its registers decoded when written, key-on and key-off, the
// sample streams, and the per-sample steps the lanes leave to the channel.
#include "runtime/aica/mixer.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "runtime/aica/mixer_internal.h"

namespace velt::aica {

namespace {

// Level step per sample (16.16) for an effective rate: decay 1, decay 2,
// release and the four filter-envelope rates.
constexpr int32_t kAegDsrSps[64] = {
    0,      0,      13,     15,     17,     21,     26,     30,     34,     43,     51,     60,     69,
    86,     103,    120,    137,    171,    206,    242,    277,    346,    411,    476,    543,    692,
    845,    951,    1087,   1383,   1654,   1926,   2205,   2767,   3308,   3902,   4476,   5636,   6616,
    7609,   8951,   10870,  13834,  15528,  17903,  22379,  26697,  31056,  35389,  44757,  54348,  60870,
    69170,  84541,  108696, 126812, 138340, 179029, 214330, 249466, 281804, 353894, 422706, 490885};

// Attack divisor (16.16) for an effective rate; 65536 is instant, 0 stops.
constexpr uint32_t kAegAttackSps[64] = {
    0,          0,          3623066098, 3086320419, 2683761160, 2147015482, 1789185030, 1520812190,
    1341896964, 1073524125, 894608899,  760422480,  670964867,  536778447,  447320834,  384700505,
    339971699,  268405609,  223676802,  192366638,  170002235,  134219190,  111854788,  98436146,
    85017505,   67125983,   58180223,   49234462,   42525143,   34026671,   28211929,   24633626,
    21055324,   17029736,   13898724,   12109575,   10767715,   8531283,    6742142,    5847574,
    5400291,    4237361,    3566445,    3074445,    2716630,    2135192,    1732673,    1553783,
    1374899,    1106593,    927744,     838331,     748929,     614858,     525512,     449606,
    413904,     324735,     271339,     231390,     213679,     191598,     65536,      65536};

// Attenuation index for a 4-bit send or pan level (0 is off, 15 is 0 dB).
constexpr uint32_t kSendLevel[16] = {255, 112, 104, 96, 88, 80, 72, 64, 56, 48, 40, 32, 24, 16, 8, 0};

// Resonance as a signed fraction of 4096, indexed by the five Q bits. filter_coefficients scales
// its frequency term by 1 + q/4096: entry 0 (2048) gives 1.5 times, entry 4 (0) leaves it alone,
// entry 31 (-3776) leaves about 0.08. Entry 4 must stay zero, because update_filter treats Q 4 as
// neutral when it decides to bypass the filter.
constexpr int32_t kQTable[32] = {2048,  1536,  1024,  512,   0,     -256,  -512,  -768,  -1024, -1280, -1536,
                                 -1792, -2048, -2176, -2304, -2432, -2560, -2688, -2816, -2944, -3072, -3136,
                                 -3200, -3264, -3328, -3392, -3456, -3520, -3584, -3648, -3712, -3776};

// For a phase p of 0 to 255 the result stays in 0 to 255, which lfo_evaluate relies on when it
// indexes the vibrato row with it. The triangle meets itself at the middle: p 127 and p 128 both
// give 254, and p 255 gives 0. The last wave multiplies by an odd number modulo 256, so it visits
// each value once per cycle in scrambled order.
int32_t lfo_value(uint32_t wave, uint32_t p) {
  switch (wave & 3) {
    case 0:
      return static_cast<int32_t>(p);
    case 1:
      return p < 128 ? 0 : 255;
    case 2:
      return p < 128 ? static_cast<int32_t>(2 * p) : static_cast<int32_t>(254 - 2 * (p - 128));
    default:
      return static_cast<int32_t>((p * 109 + 57) & 0xFF);
  }
}
}  // namespace

// ---------------------------------------------------------------------------
// Channel registers.

Mixer::PcmsType Mixer::Channel::format() const {
  // The noise bit is tested first because it overrides the two format bits, which may hold
  // anything while it is set.
  const uint32_t r = reg16(0x00);
  if (r & 0x400) return Noise;
  return static_cast<PcmsType>((r >> 7) & 3);
}

namespace {

using Step = Mixer::Channel::Step;
using Ch = Mixer::Channel;

// Picks one of four instantiations per format, so loop, link and format are settled when a
// register is written and stream_step does not test them again for each sample.
template <Mixer::PcmsType T>
constexpr Step stream_for(bool loop, bool link) {
  return loop ? (link ? &Ch::stream_step<T, true, true> : &Ch::stream_step<T, true, false>)
              : (link ? &Ch::stream_step<T, false, true> : &Ch::stream_step<T, false, false>);
}

}  // namespace

// Must run after a write that can change the format, loop or link bits. The lane masks use -1 and
// 0 (all ones and none) so that they can serve directly as blend masks.
void Mixer::Channel::select_stream() {
  const bool loop = (reg16(0x00) & 0x200) != 0;
  const bool link = (reg16(0x14) & 0x4000) != 0;
  const PcmsType type = format();
  lanes->format[lane] = type;
  lanes->is_pcm[lane] = type == Pcm16 || type == Pcm8 ? -1 : 0;
  lanes->is_adpcm[lane] = type == Adpcm || type == AdpcmStream ? -1 : 0;
  lanes->is_pcm16[lane] = type == Pcm16 ? -1 : 0;
  lanes->link[lane] = link ? ~0u : 0u;
  // Has to follow the store to lanes->format, since update_loop reads the format from there to
  // decide whether LEA is rounded up.
  update_loop();
  switch (format()) {
    case Pcm16:
      stream = stream_for<Pcm16>(loop, link);
      decode_initial = &Channel::step_decode_initial<Pcm16>;
      break;
    case Pcm8:
      stream = stream_for<Pcm8>(loop, link);
      decode_initial = &Channel::step_decode_initial<Pcm8>;
      break;
    case Adpcm:
      stream = stream_for<Adpcm>(loop, link);
      decode_initial = &Channel::step_decode_initial<Adpcm>;
      break;
    case AdpcmStream:
      stream = stream_for<AdpcmStream>(loop, link);
      decode_initial = &Channel::step_decode_initial<AdpcmStream>;
      break;
    case Noise:
      stream = stream_for<Noise>(loop, link);
      decode_initial = &Channel::step_decode_initial<Noise>;
      break;
  }
}

// The address is 23 bits, the top seven in register 0x00 and the rest in 0x04, so a write to
// either has to come here. Format 0 holds 16-bit samples and drops the lowest bit to keep its
// loads aligned.
void Mixer::Channel::update_start() {
  const uint32_t r0 = reg16(0x00);
  uint32_t sa = ((r0 & 0x7F) << 16) | reg16(0x04);
  if (((r0 >> 7) & 3) == 0) sa &= ~1u;
  start() = sa;
}

// limit is the larger of end and LSA. With LSA 100 and LEA 50 the limit is 100, so the channel
// plays up to 100, and there stream_step finds the end below the loop start and silences it
// instead of looping. loop_end keeps LEA as written, while end carries the rounding: LEA 1001
// becomes 1004 for an ADPCM stream.
void Mixer::Channel::update_loop() {
  const uint32_t lsa = reg16(0x08), lea = reg16(0x0C);
  // A stream of ADPCM loops at LEA rounded up to a multiple of four.
  const uint32_t end = lanes->format[lane] == AdpcmStream ? (lea + 3) & ~3u : lea;
  loop_start() = lsa;
  loop_end() = lea;
  lanes->end[lane] = end;
  lanes->limit[lane] = end >= lsa ? end : lsa;
  lanes->simple_limit[lane] = end > lsa ? end - 1 : lanes->limit[lane];
}

// Turns a 5-bit register rate into an index for the 64-entry rate tables. KRS 15 switches key
// scaling off and doubles the rate, at most 62. Otherwise the signed octave and the top FNS bit
// raise it: rate 10, KRS 2, octave field 15 (-1) and the FNS bit set give 20 + 1 + 2 = 23. A
// negative KRS plus octave counts as zero, and the cap of 63 keeps the index inside the tables.
uint32_t Mixer::Channel::effective_rate(uint32_t rate) const {
  const uint32_t krs = (reg16(0x14) >> 10) & 0xF;
  if (krs == 15) return 2 * rate;
  const uint32_t pitch = reg16(0x18);
  int32_t oct = static_cast<int32_t>((pitch >> 11) & 0xF);
  if (oct >= 8) oct -= 16;
  const int32_t scaled = std::max(0, 2 * (static_cast<int32_t>(krs) + oct));
  return std::min<uint32_t>(63, 2 * rate + ((pitch >> 9) & 1) + static_cast<uint32_t>(scaled));
}

// The rates depend on the pitch register through effective_rate, so a pitch write must rerun this
// as well as a write to the envelope registers.
void Mixer::Channel::update_envelope() {
  const uint32_t rates = reg16(0x10);
  const uint32_t r14 = reg16(0x14);
  const uint32_t c = lane;
  lanes->attack[c] = kAegAttackSps[effective_rate(rates & 0x1F)];
  lanes->decay1[c] = static_cast<uint32_t>(kAegDsrSps[effective_rate((rates >> 6) & 0x1F)]);
  lanes->decay2[c] = static_cast<uint32_t>(kAegDsrSps[effective_rate((rates >> 11) & 0x1F)]);
  lanes->release[c] = static_cast<uint32_t>(kAegDsrSps[effective_rate(r14 & 0x1F)]);
  // Brings the 5-bit decay level to the 10-bit scale of the envelope's whole part: 31 becomes
  // 0x3E0, just short of the silent 0x3FF.
  lanes->decay_level[c] = ((r14 >> 5) & 0x1F) << 5;
  level_moved();
}

// The step has ten fraction bits and FNS gains an implied leading one. Octave 0 with FNS 0 gives
// 0x400, one source sample per output sample; octave 15 means -1 and halves it to 0x200; octave 7
// reaches 128 samples. stream_step advances by the increment, not by this step, hence the call at
// the end.
void Mixer::Channel::update_pitch() {
  const uint32_t pitch = reg16(0x18);
  const uint32_t oct = (pitch >> 11) & 0xF;
  const uint32_t fns = (pitch & 0x3FF) | 0x400;
  step() = oct < 8 ? fns << oct : fns >> (16 - oct);
  update_increment();
}

// Bypasses the filter when its off bit is set, or when the start level and the four envelope
// targets are all near the top of the 13-bit range and Q is neutral, so that the envelope has
// nowhere lower to go.
void Mixer::Channel::update_filter() {
  const uint32_t r28 = reg16(0x28);
  const uint32_t q = r28 & 0x1F;
  const uint32_t c = lane;
  bool open = true;
  for (uint32_t o = 0x2C; o <= 0x3C; o += 4) open = open && (reg16(o) & 0x1FFF) >= 0x1FF8;
  if ((r28 & 0x20) || (open && q == 4)) {
    lanes->filter_on[c] = 0;
    return;
  }
  lanes->filter_on[c] = -1;
  filter_q = kQTable[q];
  // key_on skips the coefficients while the filter is off, so switching it on in the middle of a
  // sound has to compute them from the present envelope level.
  filter_coefficients(lanes->feg_level[c] >> 16);
  const uint32_t r40 = reg16(0x40), r44 = reg16(0x44);
  feg_attack = static_cast<uint32_t>(kAegDsrSps[effective_rate((r40 >> 8) & 0x1F)]);
  feg_decay1 = static_cast<uint32_t>(kAegDsrSps[effective_rate(r40 & 0x1F)]);
  feg_decay2 = static_cast<uint32_t>(kAegDsrSps[effective_rate((r44 >> 8) & 0x1F)]);
  feg_release = static_cast<uint32_t>(kAegDsrSps[effective_rate(r44 & 0x1F)]);
  lanes->feg_rate[0][c] = feg_attack;
  lanes->feg_rate[1][c] = feg_decay1;
  lanes->feg_rate[2][c] = feg_decay2;
  lanes->feg_rate[3][c] = feg_release;
  feg_select();
}

// Attenuations add up, so total level, send level and pan are summed per output. With TL 16, send
// level 13 (16) and pan 3 (index 12, 24), the left gets 56 and the right 32; pan bit 4 swaps the
// sides. Pan 0 attenuates neither side, and pan 15 adds 255 to one of them. VOFF drops TL from the
// sums but keeps the sends and pan.
void Mixer::Channel::update_sends() {
  const uint32_t r20 = reg16(0x20), r24 = reg16(0x24), r28 = reg16(0x28);
  const uint32_t t = (r28 & 0x40) ? 0 : (r28 >> 8) & 0xFF;
  const uint32_t h = t + kSendLevel[(r24 >> 8) & 0xF];
  const uint32_t pan = r24 & 0x1F;
  const uint32_t p = kSendLevel[~pan & 0xF];
  const uint32_t c = lane;
  if (pan & 0x10) {
    lanes->att_left[c] = static_cast<int32_t>(h);
    lanes->att_right[c] = static_cast<int32_t>(h + p);
  } else {
    lanes->att_left[c] = static_cast<int32_t>(h + p);
    lanes->att_right[c] = static_cast<int32_t>(h);
  }
  lanes->att_dsp[c] = static_cast<int32_t>(t + kSendLevel[(r20 >> 4) & 0xF]);
  // (VOFF, in the same register as TL, changes only here too.)
  lanes->gain_base[c] = -1;
  level_moved();
}

void Mixer::Channel::update_lfo() {
  const uint32_t r = reg16(0x1C);
  // Depth 0 shifts by 8, which turns the largest wave value, 255, into 0 and so means no tremolo.
  // Depth 7 shifts by 1 and allows up to 127.
  alfo_shift = static_cast<uint8_t>(8 - (r & 7));
  alfo_wave = (r >> 3) & 3;
  plfo_row = kPlfoScales[(r >> 5) & 7];
  plfo_wave = (r >> 8) & 3;
  if (alfo_wave == 3 && plfo_wave == 3) {
    lfo_period = 1;
  } else {
    // The period works out as (8 - (lfof & 3)) * b - 4 samples: lfof 0 gives 8 * 128 - 4 = 1020,
    // and lfof 31 gives 5 * 1 - 4 = 1. It therefore stays at 1 or more, and the countdown has
    // something to count.
    const uint32_t lfof = (r >> 10) & 0x1F;
    const int32_t b = 128 >> (lfof >> 2);
    lfo_period = static_cast<int32_t>((~lfof & 3) + 1) * b + 4 * b - 4;
  }
  lanes->lfo_countdown[lane] = lfo_period;
  // The reset comes before lfo_evaluate so that the new phase takes effect with the write itself,
  // not at the next LFO tick.
  if (r & 0x8000) lfo_phase = 0;
  lfo_evaluate();
}

// Many ticks leave the shifted tremolo value unchanged, so level_moved is called only when it
// differs. The vibrato value feeds the increment and is applied on each call.
void Mixer::Channel::lfo_evaluate() {
  const int32_t a = lfo_value(alfo_wave, lfo_phase) >> alfo_shift;
  if (a != alfo()) {
    alfo() = a;
    level_moved();
  }
  plfo() = plfo_row[lfo_value(plfo_wave, lfo_phase)];
  update_increment();
}

// Runs for each register write whatever its offset, and before the decoding proper, so
// update_filter and the others find the current targets. The 13-bit filter levels become 16.16 to
// match feg_level.
void Mixer::Channel::copy_live_bits() {
  lanes->voff[lane] = (regs[0x28] & 0x40) ? -1 : 0;
  loop_link = (regs[0x15] & 0x40) != 0;
  for (uint32_t i = 0; i < 4; ++i) lanes->feg_target[i][lane] = (reg16(0x30 + 4 * i) & 0x1FFF) << 16;
  feg_select();
}

// Expects the written bytes to be in regs already, as the decoders read their values from there.
// Registers are 16 bits wide at a spacing of four bytes, so the upper half of a 32-bit write
// carries nothing.
void Mixer::Channel::reg_write(uint32_t offset, uint32_t size) {
  if (size == 4) size = 2;
  copy_live_bits();
  switch (offset) {
    case 0x00:
      select_stream();
      update_start();
      // The key strobe sits in the high byte, so a byte write to offset 0 must not trigger it. The
      // format and start address are decoded first because key_on reads the first samples at once.
      if (size == 2 && (regs[1] & 0x80)) mixer->key_channels_from(*this);
      break;
    case 0x01:
      select_stream();
      if (size == 2) update_start();
      if (regs[1] & 0x80) mixer->key_channels_from(*this);
      break;
    case 0x04:
    case 0x05:
      update_start();
      break;
    case 0x08:
    case 0x09:
    case 0x0C:
    case 0x0D:
      update_loop();
      break;
    case 0x10:
    case 0x11:
      update_envelope();
      break;
    case 0x14:
    case 0x15:
      // Register 0x14 mixes the link bit, which selects the stream, with the release rate, decay
      // level and key scaling, which belong to the envelope.
      select_stream();
      update_envelope();
      break;
    case 0x18:
    case 0x19:
      // Octave and FNS enter effective_rate, so the envelope and filter rates move with the pitch
      // and must be worked out again.
      update_pitch();
      update_envelope();
      update_filter();
      break;
    case 0x1C:
    case 0x1D:
      update_lfo();
      break;
    case 0x20:
      lanes->isel[lane] = static_cast<int32_t>(reg16(0x20) & 0xF);
      // ISEL chooses the DSP input the channel is added to, so routes built from the old selection
      // no longer hold.
      mixer->send_routes.stale = true;
      update_sends();
      break;
    case 0x24:
    case 0x25:
      update_sends();
      break;
    case 0x28:
      update_filter();
      update_sends();
      break;
    case 0x29:
      // Q and the filter's off bit are in the low byte; a byte write here changes only TL and can
      // leave the filter alone.
      if (size == 2) update_filter();
      update_sends();
      break;
    case 0x2C: case 0x2D: case 0x30: case 0x31: case 0x34: case 0x35: case 0x38: case 0x39:
    case 0x3C: case 0x3D: case 0x40: case 0x41: case 0x44: case 0x45:
      update_filter();
      break;
    default:
      break;
  }
}

void Mixer::key_channels_from(Channel& written) {
  // KYONEX is a strobe: it never stays set in the image.
  written.regs[1] &= static_cast<uint8_t>(~0x80);
  // The strobe applies to all 64 channels, not just the one written. A program can set several
  // KYONB bits first and start those voices together with a single strobe.
  key_channels();
}

// Treats ChannelLanes as plain rows of kCount 32-bit words and swaps two columns. A field added
// there must keep that shape, an array of kCount four-byte elements, or the swap would mix
// unrelated data.
void Mixer::swap_lanes(uint32_t a, uint32_t b) {
  auto* rows = reinterpret_cast<uint32_t*>(lanes);
  for (size_t r = 0; r < sizeof(ChannelLanes) / (4 * ChannelLanes::kCount); ++r)
    std::swap(rows[r * ChannelLanes::kCount + a], rows[r * ChannelLanes::kCount + b]);
  std::swap(lane_channel[a], lane_channel[b]);
  send_routes.stale = true;
  // lane_channel and Channel::lane are inverse maps and have to change together. The active bits
  // follow their channels too, since a lane may be swapped while it still sounds.
  channels[lane_channel[a]].lane = a;
  channels[lane_channel[b]].lane = b;
  const uint64_t bit_a = active_bits >> a & 1, bit_b = active_bits >> b & 1;
  active_bits &= ~((uint64_t{1} << a) | (uint64_t{1} << b));
  active_bits |= (bit_a << b) | (bit_b << a);
}

// Tries to keep a group of eight lanes to one kind of stream. May change ch.lane, so the caller
// must not hold a lane index across the call.
void Mixer::place(Channel& ch) {
  // The kinds of stream that step alike in the lanes: ADPCM, and the rest.
  const int32_t kind = lanes->is_adpcm[ch.lane];
  // How many sounding lanes of group g are of this kind, or -1 when one is
  // of the other (the channel's own lane left out), and a free lane in it.
  auto look = [&](uint32_t g, uint32_t& free) {
    int32_t alike = 0;
    free = 64;
    for (uint32_t l = 8 * g; l < 8 * g + 8; ++l) {
      // The channel may still be sounding its release when it is keyed on again, and its own
      // active bit must not count for or against its group.
      if (l == ch.lane) continue;
      if (!(active_bits >> l & 1)) {
        if (free == 64) free = l;
      } else if (lanes->is_adpcm[l] != kind) {
        return -1;
      } else {
        ++alike;
      }
    }
    return alike;
  };
  uint32_t free = 64, target = 64;
  // Stay put when the other sounding lanes of the home group are of the same kind, or when there
  // are none.
  if (look(ch.lane / 8, free) >= 0) return;
  // Else the free lane of the group with the most of this kind.
  int32_t best = -1;
  for (uint32_t g = 0; g < 8; ++g) {
    const int32_t alike = look(g, free);
    // Starting from -1 lets an empty group qualify, while a mixed one, which returns -1, cannot.
    // Ties go to the lower group. If no group fits, target stays 64 and the channel keeps its
    // lane.
    if (alike > best && free != 64) {
      best = alike;
      target = free;
    }
  }
  if (target != 64) swap_lanes(ch.lane, target);
}

// State 3 stands for both release and silence. A channel in states 0 to 2 with KYONB set therefore
// plays on without a restart, and one already released is not released twice.
void Mixer::key_channels() {
  for (int c = 0; c < 64; ++c) {
    Channel& ch = channels[c];
    if (ch.key_on_bit() && ch.aeg_state() == 3) {
      ch.key_on();
      ++key_ons;
    } else if (!ch.key_on_bit() && ch.aeg_state() != 3) {
      ch.key_off();
      ++key_offs;
    }
  }
}

// Activity is held twice, as a lane mask and as a bit in active_bits, which place uses to find
// free lanes. Change it through here so that the two agree.
void Mixer::Channel::set_active(bool on) {
  lanes->active[lane] = on ? -1 : 0;
  const uint64_t bit = uint64_t{1} << lane;
  mixer->active_bits = on ? mixer->active_bits | bit : mixer->active_bits & ~bit;
}

void Mixer::Channel::silence() {
  set_active(false);
  aeg_state() = 3;
  // With KYONB left set, the next strobe from any channel would find state 3 and start a finished
  // one-shot again.
  clear_kyonb();
  aeg_level() = 0x3FF0000;
  level_moved();
  position() = 0;
}

void Mixer::Channel::key_on() {
  // Comes first, because a move to another lane changes where the stores below must go.
  mixer->place(*this);
  const uint32_t c = lane;
  // The attack starts at attenuation 0x280 rather than at the silent 0x3FF, and falls from there
  // towards 0.
  aeg_level() = 0x2800000;
  aeg_state() = 0;
  level_moved();
  feg_level() = (reg16(0x2C) & 0x1FFF) << 16;
  feg_state() = 0;
  feg_select();
  if (filter_on()) filter_coefficients(feg_level() >> 16);
  // Clears the filter's history so that the previous sound does not ring on into the new one.
  lanes->filter_y1[c] = lanes->filter_y2[c] = lanes->filter_error[c] = 0;
  set_active(true);
  position() = 0;
  fraction() = 0;
  looped = false;
  // The ADPCM decoder starts from step 127 and a previous sample of 0. Both must be in place
  // before decode_initial, which decodes the first nibble from them.
  adpcm_step() = 127;
  adpcm_saved_step = 0;
  adpcm_saved_sample = 0;
  adpcm_saved = false;
  s0() = 0;
  (this->*decode_initial)();
}

// Leaves the level and the active flag alone: the channel keeps sounding and fades from wherever
// its envelope stood.
void Mixer::Channel::key_off() {
  aeg_state() = 3;
  level_moved();
  feg_state() = 3;
  feg_select();
}

// Copies the goal and rate of the present filter-envelope state into one row each, so a step need
// not look them up by state. Call it after a change to the state, the targets or the rates.
void Mixer::Channel::feg_select() {
  const uint32_t state = lanes->feg_state[lane] & 3;
  lanes->feg_goal[lane] = lanes->feg_target[state][lane];
  lanes->feg_speed[lane] = lanes->feg_rate[state][lane];
}

// ---------------------------------------------------------------------------
// Sample streams.

int32_t Mixer::Channel::pcm_sample(PcmsType t, uint32_t i) const {
  // Addresses wrap within 2 MB of wave memory, so a long sample cannot read past its end. An 8-bit
  // sample is scaled to the 16-bit range: byte 0x80 becomes -32768.
  const uint8_t* ram = mixer->wave_ram;
  if (t == Pcm16) {
    const uint32_t a = (lanes->start[lane] + 2 * i) & 0x1FFFFEu;
    return static_cast<int16_t>(load16(ram + a));
  }
  return static_cast<int8_t>(ram[(lanes->start[lane] + i) & 0x1FFFFFu]) * 256;
}

// The low nibble of a byte comes first: index 5 is the high nibble of byte 2.
uint32_t Mixer::Channel::nibble(uint32_t i) const {
  const uint8_t byte = mixer->wave_ram[(lanes->start[lane] + i / 2) & 0x1FFFFFu];
  return (i & 1) ? byte >> 4 : byte & 0xFu;
}

// A linear congruential generator whose low bits repeat quickly, so the top 16 are used, giving
// -32768 to 32767.
int32_t Mixer::Channel::next_noise() {
  noise_seed = noise_seed * 1103515245u + 12345u;
  return static_cast<int32_t>(noise_seed) >> 16;
}

// Moves a channel on by one output sample and leaves s0 at the position and s1 at the sample after
// it. Most of the work lies in loops and ADPCM, where nibbles cannot be skipped because each
// decode depends on the last.
template <Mixer::PcmsType T, bool Loop, bool Link>
void Mixer::Channel::stream_step() {
  ChannelLanes& L = *lanes;
  const uint32_t c = lane;
  uint32_t& position = L.position[c];
  uint32_t& fraction = L.fraction[c];
  uint32_t& aeg_state = L.aeg_state[c];
  int32_t& s0 = L.s0[c];
  int32_t& s1 = L.s1[c];
  int32_t& adpcm_step = L.adpcm_step[c];
  const uint32_t loop_start = L.loop_start[c];
  // With fraction 0x300 and increment 0x200 the sum 0x500 leaves fraction 0x100 and one whole
  // step. Without a whole step s0 and s1 still hold, and the function returns.
  const uint32_t pos = fraction + L.increment[c];
  fraction = pos & 0x3FF;
  if (pos <= 0x3FF) return;
  // A linked stream may move the envelope from its attack to decay 1.
  if constexpr (Link) level_moved();
  const uint32_t end = L.end[c];
  const uint32_t limit = L.limit[c];
  uint32_t n = pos >> 10;
  // The ADPCM decoder's step to the nibble at `position`, reusing the
  // look-ahead's result when it started from the same state.
  auto decode_position = [&] {
    const uint32_t code = nibble(position);
    // Compares the inputs of the decode rather than the position, so a look-ahead left over from
    // before a jump or a register write is either rejected or still gives the right result.
    if (code == ahead_nibble && adpcm_step == ahead_step && s0 == ahead_previous) {
      s0 = ahead_sample;
      adpcm_step = ahead_next_step;
    } else {
      s0 = decode_nibble(code, adpcm_step, s0);
    }
  };
  if constexpr (T != Adpcm && T != AdpcmStream) {
    // Steps that stay below the loop's end need no work one by one.
    if (position + n < limit) {
      if (Link && aeg_state == 0 && position + n >= loop_start) aeg_state = 1;
      position += n;
      n = 0;
    }
  } else {
    // Steps that stay below the loop's end and do not land on the loop
    // start (where an Adpcm stream saves or restores its decoder) only
    // decode.
    const bool lands_on_start = T == Adpcm && position < loop_start && position + n >= loop_start;
    if (position + n < limit && !lands_on_start) {
      if (Link && aeg_state == 0 && position + n >= loop_start) aeg_state = 1;
      // The look-ahead covers a single nibble, so it can help the first step only; the others are
      // decoded directly.
      ++position;
      decode_position();
      for (; n > 1; --n) {
        ++position;
        s0 = decode_nibble(nibble(position), adpcm_step, s0);
      }
      n = 0;
    }
  }
  // The slow path goes one position at a time, because a large increment may cross the loop end,
  // even more than once, within one output sample.
  for (; n != 0; --n) {
    const uint32_t candidate = position + 1;
    if (Link && aeg_state == 0 && candidate >= loop_start) aeg_state = 1;
    if (candidate >= limit) {
      if (Loop && end >= loop_start) {
        position = loop_start;
        looped = true;
      } else {
        looped = true;
        silence();
        return;
      }
    } else {
      position = candidate;
    }
    if constexpr (T == Adpcm || T == AdpcmStream) {
      // The first arrival at the loop start saves the decoder as it was before that nibble, and
      // later arrivals restore it, so each pass sounds the same. An AdpcmStream skips this and
      // carries its decoder state across the loop.
      if (T == Adpcm && position == loop_start) {
        if (!adpcm_saved) {
          adpcm_saved = true;
          adpcm_saved_step = adpcm_step;
          adpcm_saved_sample = s0;
        } else {
          adpcm_step = adpcm_saved_step;
          s0 = adpcm_saved_sample;
        }
      }
      decode_position();
    }
  }
  // With LSA 100 and LEA 200, position 150 is followed by 151 and position 199 by 100.
  const uint32_t next = (position + 1 >= end && loop_start < end) ? loop_start : position + 1;
  if constexpr (T == Pcm16 || T == Pcm8) {
    s0 = pcm_sample(T, position);
    s1 = pcm_sample(T, next);
  } else if constexpr (T == Adpcm || T == AdpcmStream) {
    // Decodes ahead on copies, so the real decoder stays at the current position. When the next
    // nibble is the loop start, it begins from the saved state, just as the real step will.
    int32_t st = adpcm_step, prev = s0;
    if (T == Adpcm && next == loop_start && adpcm_saved) {
      st = adpcm_saved_step;
      prev = adpcm_saved_sample;
    }
    ahead_nibble = nibble(next);
    ahead_step = st;
    ahead_previous = prev;
    s1 = decode_nibble(ahead_nibble, st, prev);
    ahead_sample = s1;
    ahead_next_step = st;
  } else {
    s0 = next_noise();
    s1 = next_noise();
  }
}

template <Mixer::PcmsType T>
void Mixer::Channel::step_decode_initial() {
  const uint32_t loop_start = lanes->loop_start[lane], loop_end = lanes->loop_end[lane];
  int32_t& s0 = lanes->s0[lane];
  int32_t& s1 = lanes->s1[lane];
  int32_t& adpcm_step = lanes->adpcm_step[lane];
  // A loop from 0 to 1 holds one sample, so its successor is sample 0 again.
  const uint32_t next = (1 >= loop_end && loop_start < loop_end) ? loop_start : 1;
  if constexpr (T == Pcm16 || T == Pcm8) {
    s0 = pcm_sample(T, 0);
    s1 = pcm_sample(T, next);
  } else if constexpr (T == Adpcm) {
    // The loop starts at the first nibble, so the state to return to is the one before anything is
    // decoded. stream_step would otherwise save it a whole pass too late.
    if (loop_start == 0) {
      adpcm_saved = true;
      adpcm_saved_step = adpcm_step;
      adpcm_saved_sample = s0;
    }
    s0 = decode_nibble(nibble(0), adpcm_step, s0);
    int32_t st = adpcm_step, prev = s0;
    if (next == 0 && adpcm_saved) {
      st = adpcm_saved_step;
      prev = adpcm_saved_sample;
    }
    s1 = decode_nibble(nibble(next), st, prev);
  } else if constexpr (T == AdpcmStream) {
    s0 = decode_nibble(nibble(0), adpcm_step, s0);
    int32_t st = adpcm_step;
    s1 = decode_nibble(nibble(1), st, s0);
  } else {
    s0 = next_noise();
    s1 = next_noise();
  }
}

// ---------------------------------------------------------------------------
// Envelopes, filter, LFO: the steps the lanes leave to the channel.

void Mixer::Channel::filter_coefficients(uint32_t cutoff) {
  // The 13-bit cutoff is a small float: bits 9-12 are the exponent e, and bits 0-8 the mantissa
  // with an implied leading one, so m runs from 512 to 1023.
  const uint32_t c = lane;
  lanes->filter_cutoff[c] = cutoff;
  const uint32_t e = (cutoff >> 9) & 0xF;
  const int64_t m = (cutoff & 0x1FF) | 0x200;
  // k stays below 2^31, a and b within 32 signed bits, for every cutoff
  // and resonance.
  const uint64_t k =
      ((static_cast<uint64_t>((m - 1) >> 3) * ((static_cast<uint64_t>(m) << 30) >> (2 * (15 - e)))) >> 17);
  // f stays just under 2^30. For cutoff 0x1FF8, e is 15 and m is 1016, so f is 1016 * 2^20, and
  // with a neutral Q filter_b comes to 8 * 2^20.
  const int64_t f = (m << e) << 5;
  const int64_t g = f + (filter_q * f) / 4096;
  lanes->filter_k[c] = static_cast<int32_t>(k);
  lanes->filter_a[c] = static_cast<int32_t>((int64_t{1} << 31) - g - static_cast<int64_t>(k));
  lanes->filter_b[c] = static_cast<int32_t>((int64_t{1} << 30) - g);
  lanes->filter_feedback[c] = e > 0 ? -1 : 0;
}

// Takes a share of the level plus one, so the attack is fast at first and slows as it nears 0. A
// divisor of 65536 removes the whole level at once. The divisor must not be 0 here: that table
// entry means the attack stands still. What remains below one whole step counts as finished.
void Mixer::Channel::attack_step() {
  int32_t& level = aeg_level();
  const int64_t next = int64_t{level} - 1 -
                       static_cast<int64_t>((static_cast<uint64_t>(static_cast<uint32_t>(level)) << 16) / attack());
  if (next <= 0xFFFF) {
    level = 0;
    // With the loop link set the envelope waits in state 0 at full level, until stream_step
    // reaches the loop start and moves it to decay 1.
    if (!loop_link) aeg_state() = 1;
  } else {
    level = static_cast<int32_t>(next);
  }
  level_moved();
}

void Mixer::Channel::lfo_next() {
  lanes->lfo_countdown[lane] = lfo_period;
  ++lfo_phase;
  lfo_evaluate();
}
}  // namespace velt::aica
