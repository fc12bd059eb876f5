#include "runtime/aica/mixer.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#endif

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

constexpr int32_t kQTable[32] = {2048,  1536,  1024,  512,   0,     -256,  -512,  -768,  -1024, -1280, -1536,
                                 -1792, -2048, -2176, -2304, -2432, -2560, -2688, -2816, -2944, -3072, -3136,
                                 -3200, -3264, -3328, -3392, -3456, -3520, -3584, -3648, -3712, -3776};

constexpr int32_t kAdpcmScale[8] = {1, 3, 5, 7, 9, 11, 13, 15};
constexpr int32_t kAdpcmQs[8] = {230, 230, 230, 230, 307, 409, 512, 614};

constexpr float kSoftClipThreshold = 24576.0f;
constexpr float kSoftClipKnee = 8191.0f;

struct PlfoTable {
  int32_t values[8][256];
  PlfoTable() {
    for (int i = 0; i < 256; ++i) values[0][i] = 1024;
    for (int r = 1; r < 8; ++r) {
      // Depth in cents: 231 / 2^(7 - r).
      const long double cents = 231.0L / static_cast<long double>(1 << (7 - r));
      for (int i = 0; i < 256; ++i)
        values[r][i] =
            static_cast<int32_t>(std::floor(1024.0L * std::exp2l(cents * (i - 128) / 153600.0L)));
    }
    // The one entry whose exact value lies a hair below a whole number and
    // that the chip rounds up.
    values[4][210] = 1035;
  }
};

struct TlTable {
  int32_t values[1024];
  TlTable() {
    for (int i = 0; i < 1024; ++i) {
      // 2^(-i/16) as a whole power times a power in (1/2, 1], so that whole
      // powers are exact.
      const long double whole = std::ldexp(1.0L, -(i / 16));
      const long double part = std::exp2l(-static_cast<long double>(i % 16) / 16.0L);
      values[i] = static_cast<int32_t>(std::floor(32768.0L * whole * part));
    }
  }
};

const PlfoTable& plfo_table() {
  static const PlfoTable table;
  return table;
}

const TlTable& tl_table() {
  static const TlTable table;
  return table;
}

int32_t clamp16(int64_t v) { return static_cast<int32_t>(std::clamp<int64_t>(v, -32768, 32767)); }

// One ADPCM nibble from (step, previous); updates step.
inline int32_t decode_nibble(uint32_t n, int32_t& step, int32_t previous) {
  const int32_t magnitude = std::min((kAdpcmScale[n & 7] * step) >> 3, 0x7FFF);
  const int32_t sample = std::clamp((n & 8) ? previous - magnitude : previous + magnitude, -32768, 32767);
  step = std::clamp((step * kAdpcmQs[n & 7]) >> 8, 127, 0x6000);
  return sample;
}

// Arithmetic shifts and wrapping sums in 32 bits, kept free of undefined
// behaviour by going through unsigned values.
int32_t wrap32(uint64_t v) { return static_cast<int32_t>(static_cast<uint32_t>(v)); }
int32_t shl32(int32_t v, unsigned n) { return static_cast<int32_t>(static_cast<uint32_t>(v) << n); }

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

// The sound-chip probe: a per-sample text trace, on when VELT_AICA_PROBE
// holds "FIRST,COUNT[,PATH]". The file is closed when the process exits.
struct Probe {
  uint64_t first = 0;
  uint64_t count = 0;
  FILE* file = nullptr;

  Probe() {
    const char* text = std::getenv("VELT_AICA_PROBE");
    if (!text || !*text) return;
    unsigned long long f = 0, c = 0;
    char path[260] = "aica_probe.txt";
    if (std::sscanf(text, "%llu,%llu,%259s", &f, &c, path) < 2) return;
    first = f;
    count = c;
    file = std::fopen(path, "w");
  }
  ~Probe() {
    if (file) std::fclose(file);
  }
  Probe(const Probe&) = delete;
  Probe& operator=(const Probe&) = delete;

  bool in_range(uint64_t n) const { return file && n >= first && n - first < count; }
};

Probe& probe() {
  static Probe instance;
  return instance;
}

}  // namespace

const int32_t (&kPlfoScales)[8][256] = plfo_table().values;
const int32_t (&kTlLut)[1024] = tl_table().values;
const int32_t kVolumeLut[16] = {0,    256,  362,  512,  724,   1024,  1448,  2048,
                                2896, 4096, 5792, 8192, 11585, 16384, 23170, 32768};

int32_t adpcm_decode(uint32_t n, int32_t& step, int32_t previous) { return decode_nibble(n, step, previous); }

// ---------------------------------------------------------------------------
// Memory floats.

namespace {

// For the sign and exponent of a memory float (its top five bits): the two
// top bits of the value placed at bit 31 (the sign, and the bit below it,
// which is the sign's complement for exponents up to 11), and the right
// shift that takes the value from there to its place, 8 + min(e, 11).
struct FloatTops {
  uint32_t entries[32];
  constexpr FloatTops() : entries() {
    for (uint32_t i = 0; i < 32; ++i) {
      const uint32_t s = i >> 4, e = i & 0xF;
      const uint32_t b = e > 11 ? s : (s ^ 1u);
      entries[i] = (s << 31) | (b << 30) | (8 + (e < 11 ? e : 11));
    }
  }
};
constexpr FloatTops kFloatTops;

inline int32_t float_to_int(uint32_t half) {
  const uint32_t top = kFloatTops.entries[(half >> 11) & 0x1F];
  return static_cast<int32_t>((top & 0xC0000000u) | ((half & 0x7FFu) << 19)) >> (top & 31);
}

inline uint32_t int_to_float(int32_t value) {
  const uint32_t v = static_cast<uint32_t>(value);
  const uint32_t c = v ^ (v << 1);
  // The highest of bits 23-13 where the value's bits change sign gives the
  // exponent 23 - k; without one, bit 12 gives 11, and 12 otherwise (the
  // guard bit 11). The mantissa never shifts by more than 11.
  const uint32_t k = static_cast<uint32_t>(std::bit_width((c & 0xFFF000u) | 0x800u)) - 1;
  const uint32_t e = 23 - k;
  const uint32_t m = ((v << std::min<uint32_t>(e, 11)) >> 11) & 0x7FFu;
  return (((v >> 23) & 1u) << 15) | (e << 11) | m;
}

}  // namespace

int32_t dsp_float_to_int(uint16_t half) { return float_to_int(half); }

uint16_t dsp_int_to_float(int32_t value) { return static_cast<uint16_t>(int_to_float(value)); }

// ---------------------------------------------------------------------------
// Construction and reset.

namespace {

static_assert(sizeof(ChannelLanes) % (4 * ChannelLanes::kCount) == 0, "lanes are whole rows of 4-byte fields");

// Every field of channel `c` in the lanes set to zero.
void clear_lane(ChannelLanes& lanes, uint32_t c) {
  auto* rows = reinterpret_cast<uint32_t*>(&lanes);
  for (size_t r = 0; r < sizeof(ChannelLanes) / (4 * ChannelLanes::kCount); ++r) rows[r * ChannelLanes::kCount + c] = 0;
}

}  // namespace

Mixer::Mixer(uint8_t* regs, uint8_t* wave_ram) : regs(regs), wave_ram(wave_ram) {
  lanes = new ChannelLanes{};
  channels = new Channel[64];
  for (uint32_t c = 0; c < 64; ++c) reset_channel(c);
  dsp_reset();
  channels_init();
}

Mixer::~Mixer() {
  channels_free();
  delete lanes;
}

void Mixer::channels_free() {
  delete[] channels;
  channels = nullptr;
}

void Mixer::reset_channel(uint32_t c) {
  Channel& ch = channels[c];
  ch = Channel{};
  ch.alfo_shift = 8;
  ch.plfo_row = kPlfoScales[0];
  // Every channel is reset at once, back in the lane of its number.
  ch.lane = c;
  lane_channel[c] = static_cast<uint8_t>(c);
  clear_lane(*lanes, c);
  lanes->filter_cutoff[c] = ~0u;
  lanes->adpcm_step[c] = 127;
  lanes->gain_base[c] = -1;
  active_bits &= ~(uint64_t{1} << c);
}

void Mixer::dsp_reset() {
  std::memset(temp, 0, sizeof temp);
  std::memset(mems, 0, sizeof mems);
  std::memset(mixs, 0, sizeof mixs);
  ring_base = 0;
  ring_mask = 0x7FFF;
  mdec_ct = 1;
  dsp_idle = true;
  dsp_dirty = true;
  dsp_length = 0;
  for (DspStep& s : program) s = DspStep{};
}

void Mixer::reset() {
  dsp_reset();
  for (uint32_t c = 0; c < 64; ++c) reset_channel(c);
  channels_init();
  key_ons = key_offs = samples = nonzero_samples = 0;
}

void Mixer::channels_init() {
  for (uint32_t c = 0; c < 64; ++c) {
    Channel& ch = channels[c];
    ch.mixer = this;
    ch.lanes = lanes;
    ch.regs = regs + c * 0x80;
    ch.index = c;
    // The image has KYONEX clear here, so no key procedure runs.
    for (uint32_t offset = 0; offset < 0x80; offset += 2) ch.reg_write(offset, 2);
    ch.silence();
  }
}

void Mixer::channel_reg_written(uint32_t channel, uint32_t offset, uint32_t size) {
  channel &= 0x3F;
  offset &= 0x7F;
  Probe& p = probe();
  if (p.in_range(samples))
    std::fprintf(p.file, "    write ch%02u +%02X size %u -> %04X (before sample %llu)\n", channel, offset, size,
                 reg16(channel * 0x80 + (offset & 0x7E)), static_cast<unsigned long long>(samples));
  // A write may change where a channel's send goes.
  add_sends();
  channels[channel].reg_write(offset, size);
}

void Mixer::add_sends() {
  if (!sends_pending) return;
  sends_pending = false;
  for (uint32_t l = 0; l < 64; ++l) {
    const int32_t send = static_cast<int32_t>((int64_t{lanes->out_sample[l]} * lanes->gain_dsp[l]) >> 15);
    lanes->out_dsp[l] = send;
    mixs[lanes->isel[l]] = wrap32(uint64_t(uint32_t(mixs[lanes->isel[l]])) + uint32_t(send));
  }
}

int Mixer::active_channels() const { return std::popcount(active_bits); }

// ---------------------------------------------------------------------------
// Channel registers.

Mixer::PcmsType Mixer::Channel::format() const {
  const uint32_t r = reg16(0x00);
  if (r & 0x400) return Noise;
  return static_cast<PcmsType>((r >> 7) & 3);
}

namespace {

using Step = Mixer::Channel::Step;
using Ch = Mixer::Channel;

template <Mixer::PcmsType T>
constexpr Step stream_for(bool loop, bool link) {
  return loop ? (link ? &Ch::stream_step<T, true, true> : &Ch::stream_step<T, true, false>)
              : (link ? &Ch::stream_step<T, false, true> : &Ch::stream_step<T, false, false>);
}

}  // namespace

void Mixer::Channel::select_stream() {
  const bool loop = (reg16(0x00) & 0x200) != 0;
  const bool link = (reg16(0x14) & 0x4000) != 0;
  const PcmsType type = format();
  lanes->format[lane] = type;
  lanes->is_pcm[lane] = type == Pcm16 || type == Pcm8 ? -1 : 0;
  lanes->is_adpcm[lane] = type == Adpcm || type == AdpcmStream ? -1 : 0;
  lanes->is_pcm16[lane] = type == Pcm16 ? -1 : 0;
  lanes->link[lane] = link ? ~0u : 0u;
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

void Mixer::Channel::update_start() {
  const uint32_t r0 = reg16(0x00);
  uint32_t sa = ((r0 & 0x7F) << 16) | reg16(0x04);
  if (((r0 >> 7) & 3) == 0) sa &= ~1u;
  start() = sa;
}

void Mixer::Channel::update_loop() {
  const uint32_t lsa = reg16(0x08), lea = reg16(0x0C);
  // A stream of ADPCM loops at LEA rounded up to a multiple of four.
  const uint32_t end = lanes->format[lane] == AdpcmStream ? (lea + 3) & ~3u : lea;
  loop_start() = lsa;
  loop_end() = lea;
  lanes->end[lane] = end;
  lanes->limit[lane] = end >= lsa ? end : lsa;
}

uint32_t Mixer::Channel::effective_rate(uint32_t rate) const {
  const uint32_t krs = (reg16(0x14) >> 10) & 0xF;
  if (krs == 15) return 2 * rate;
  const uint32_t pitch = reg16(0x18);
  int32_t oct = static_cast<int32_t>((pitch >> 11) & 0xF);
  if (oct >= 8) oct -= 16;
  const int32_t scaled = std::max(0, 2 * (static_cast<int32_t>(krs) + oct));
  return std::min<uint32_t>(63, 2 * rate + ((pitch >> 9) & 1) + static_cast<uint32_t>(scaled));
}

void Mixer::Channel::update_envelope() {
  const uint32_t rates = reg16(0x10);
  const uint32_t r14 = reg16(0x14);
  const uint32_t c = lane;
  lanes->attack[c] = kAegAttackSps[effective_rate(rates & 0x1F)];
  lanes->decay1[c] = static_cast<uint32_t>(kAegDsrSps[effective_rate((rates >> 6) & 0x1F)]);
  lanes->decay2[c] = static_cast<uint32_t>(kAegDsrSps[effective_rate((rates >> 11) & 0x1F)]);
  lanes->release[c] = static_cast<uint32_t>(kAegDsrSps[effective_rate(r14 & 0x1F)]);
  lanes->decay_level[c] = ((r14 >> 5) & 0x1F) << 5;
}

void Mixer::Channel::update_pitch() {
  const uint32_t pitch = reg16(0x18);
  const uint32_t oct = (pitch >> 11) & 0xF;
  const uint32_t fns = (pitch & 0x3FF) | 0x400;
  step() = oct < 8 ? fns << oct : fns >> (16 - oct);
  update_increment();
}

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
  lanes->gain_base[c] = -1;
}

void Mixer::Channel::update_lfo() {
  const uint32_t r = reg16(0x1C);
  alfo_shift = static_cast<uint8_t>(8 - (r & 7));
  alfo_wave = (r >> 3) & 3;
  plfo_row = kPlfoScales[(r >> 5) & 7];
  plfo_wave = (r >> 8) & 3;
  if (alfo_wave == 3 && plfo_wave == 3) {
    lfo_period = 1;
  } else {
    const uint32_t lfof = (r >> 10) & 0x1F;
    const int32_t b = 128 >> (lfof >> 2);
    lfo_period = static_cast<int32_t>((~lfof & 3) + 1) * b + 4 * b - 4;
  }
  lanes->lfo_countdown[lane] = lfo_period;
  if (r & 0x8000) lfo_phase = 0;
  lfo_evaluate();
}

void Mixer::Channel::lfo_evaluate() {
  alfo() = lfo_value(alfo_wave, lfo_phase) >> alfo_shift;
  plfo() = plfo_row[lfo_value(plfo_wave, lfo_phase)];
  update_increment();
}

void Mixer::Channel::copy_live_bits() {
  lanes->voff[lane] = (regs[0x28] & 0x40) ? -1 : 0;
  loop_link = (regs[0x15] & 0x40) != 0;
  for (uint32_t i = 0; i < 4; ++i) lanes->feg_target[i][lane] = (reg16(0x30 + 4 * i) & 0x1FFF) << 16;
  feg_select();
}

void Mixer::Channel::reg_write(uint32_t offset, uint32_t size) {
  if (size == 4) size = 2;
  copy_live_bits();
  switch (offset) {
    case 0x00:
      select_stream();
      update_start();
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
      select_stream();
      update_envelope();
      break;
    case 0x18:
    case 0x19:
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
  key_channels();
}

void Mixer::swap_lanes(uint32_t a, uint32_t b) {
  auto* rows = reinterpret_cast<uint32_t*>(lanes);
  for (size_t r = 0; r < sizeof(ChannelLanes) / (4 * ChannelLanes::kCount); ++r)
    std::swap(rows[r * ChannelLanes::kCount + a], rows[r * ChannelLanes::kCount + b]);
  std::swap(lane_channel[a], lane_channel[b]);
  channels[lane_channel[a]].lane = a;
  channels[lane_channel[b]].lane = b;
  const uint64_t bit_a = active_bits >> a & 1, bit_b = active_bits >> b & 1;
  active_bits &= ~((uint64_t{1} << a) | (uint64_t{1} << b));
  active_bits |= (bit_a << b) | (bit_b << a);
}

void Mixer::place(Channel& ch) {
  // The kinds of stream that step alike in the lanes: ADPCM, and the rest.
  const int32_t kind = lanes->is_adpcm[ch.lane];
  // How many sounding lanes of group g are of this kind, or -1 when one is
  // of the other (the channel's own lane left out), and a free lane in it.
  auto look = [&](uint32_t g, uint32_t& free) {
    int32_t alike = 0;
    free = 64;
    for (uint32_t l = 8 * g; l < 8 * g + 8; ++l) {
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
  if (look(ch.lane / 8, free) >= 0) return;
  // Else the free lane of the group with the most of this kind.
  int32_t best = -1;
  for (uint32_t g = 0; g < 8; ++g) {
    const int32_t alike = look(g, free);
    if (alike > best && free != 64) {
      best = alike;
      target = free;
    }
  }
  if (target != 64) swap_lanes(ch.lane, target);
}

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

void Mixer::Channel::set_active(bool on) {
  lanes->active[lane] = on ? -1 : 0;
  const uint64_t bit = uint64_t{1} << lane;
  mixer->active_bits = on ? mixer->active_bits | bit : mixer->active_bits & ~bit;
}

void Mixer::Channel::silence() {
  set_active(false);
  aeg_state() = 3;
  clear_kyonb();
  aeg_level() = 0x3FF0000;
  position() = 0;
}

void Mixer::Channel::key_on() {
  mixer->place(*this);
  const uint32_t c = lane;
  aeg_level() = 0x2800000;
  aeg_state() = 0;
  feg_level() = (reg16(0x2C) & 0x1FFF) << 16;
  feg_state() = 0;
  feg_select();
  if (filter_on()) filter_coefficients(feg_level() >> 16);
  lanes->filter_y1[c] = lanes->filter_y2[c] = lanes->filter_error[c] = 0;
  set_active(true);
  position() = 0;
  fraction() = 0;
  looped = false;
  adpcm_step() = 127;
  adpcm_saved_step = 0;
  adpcm_saved_sample = 0;
  adpcm_saved = false;
  s0() = 0;
  (this->*decode_initial)();
}

void Mixer::Channel::key_off() {
  aeg_state() = 3;
  feg_state() = 3;
  feg_select();
}

void Mixer::Channel::feg_select() {
  const uint32_t state = lanes->feg_state[lane] & 3;
  lanes->feg_goal[lane] = lanes->feg_target[state][lane];
  lanes->feg_speed[lane] = lanes->feg_rate[state][lane];
}

// ---------------------------------------------------------------------------
// Sample streams.

int32_t Mixer::Channel::pcm_sample(PcmsType t, uint32_t i) const {
  const uint8_t* ram = mixer->wave_ram;
  if (t == Pcm16) {
    const uint32_t a = (lanes->start[lane] + 2 * i) & 0x1FFFFEu;
    return static_cast<int16_t>(load16(ram + a));
  }
  return static_cast<int8_t>(ram[(lanes->start[lane] + i) & 0x1FFFFFu]) * 256;
}

uint32_t Mixer::Channel::nibble(uint32_t i) const {
  const uint8_t byte = mixer->wave_ram[(lanes->start[lane] + i / 2) & 0x1FFFFFu];
  return (i & 1) ? byte >> 4 : byte & 0xFu;
}

int32_t Mixer::Channel::next_noise() {
  noise_seed = noise_seed * 1103515245u + 12345u;
  return static_cast<int32_t>(noise_seed) >> 16;
}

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
  const uint32_t pos = fraction + L.increment[c];
  fraction = pos & 0x3FF;
  if (pos <= 0x3FF) return;
  const uint32_t end = L.end[c];
  const uint32_t limit = L.limit[c];
  uint32_t n = pos >> 10;
  // The ADPCM decoder's step to the nibble at `position`, reusing the
  // look-ahead's result when it started from the same state.
  auto decode_position = [&] {
    const uint32_t code = nibble(position);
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
      ++position;
      decode_position();
      for (; n > 1; --n) {
        ++position;
        s0 = decode_nibble(nibble(position), adpcm_step, s0);
      }
      n = 0;
    }
  }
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
  const uint32_t next = (position + 1 >= end && loop_start < end) ? loop_start : position + 1;
  if constexpr (T == Pcm16 || T == Pcm8) {
    s0 = pcm_sample(T, position);
    s1 = pcm_sample(T, next);
  } else if constexpr (T == Adpcm || T == AdpcmStream) {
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
  const uint32_t next = (1 >= loop_end && loop_start < loop_end) ? loop_start : 1;
  if constexpr (T == Pcm16 || T == Pcm8) {
    s0 = pcm_sample(T, 0);
    s1 = pcm_sample(T, next);
  } else if constexpr (T == Adpcm) {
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
  const uint32_t c = lane;
  lanes->filter_cutoff[c] = cutoff;
  const uint32_t e = (cutoff >> 9) & 0xF;
  const int64_t m = (cutoff & 0x1FF) | 0x200;
  // k stays below 2^31, a and b within 32 signed bits, for every cutoff
  // and resonance.
  const uint64_t k =
      ((static_cast<uint64_t>((m - 1) >> 3) * ((static_cast<uint64_t>(m) << 30) >> (2 * (15 - e)))) >> 17);
  const int64_t f = (m << e) << 5;
  const int64_t g = f + (filter_q * f) / 4096;
  lanes->filter_k[c] = static_cast<int32_t>(k);
  lanes->filter_a[c] = static_cast<int32_t>((int64_t{1} << 31) - g - static_cast<int64_t>(k));
  lanes->filter_b[c] = static_cast<int32_t>((int64_t{1} << 30) - g);
  lanes->filter_feedback[c] = e > 0 ? -1 : 0;
}

void Mixer::Channel::attack_step() {
  int32_t& level = aeg_level();
  const int64_t next = int64_t{level} - 1 -
                       static_cast<int64_t>((static_cast<uint64_t>(static_cast<uint32_t>(level)) << 16) / attack());
  if (next <= 0xFFFF) {
    level = 0;
    if (!loop_link) aeg_state() = 1;
  } else {
    level = static_cast<int32_t>(next);
  }
}

void Mixer::Channel::lfo_next() {
  lanes->lfo_countdown[lane] = lfo_period;
  ++lfo_phase;
  lfo_evaluate();
}

// ---------------------------------------------------------------------------
// One stereo sample.
//
// The channels' work runs over groups of eight channels at once, in the
// order one channel's work takes: the outputs from the state as it stands
// (interpolation, filter, levels), then the amplitude envelope, the filter
// envelope, the sample stream and the LFO. Channels do not touch each other,
// so eight can go together. What is rare or branches a lot (an attack, the
// end of a channel, loop ends, ADPCM past the simple cases, noise, the LFO's
// next phase, new filter coefficients) the group leaves to the channel, by
// masks of its lanes.

namespace {

// A sample's sums so far: the dry outputs and the MIXS inputs.
struct Totals {
  uint32_t left = 0, right = 0;
  int32_t* mixs = nullptr;
};

// The ADPCM steps one sample leaves to decode, packed group by group: entry
// e decodes `count[e]` nibbles, from `step[e]` and `sample[e]`, out of the
// eight bytes from its first nibble (`low[e]`, `high[e]`, first nibble
// lowest), then looks ahead at the nibble after them for `next[e]`. Group
// g's lanes in `lanes[g]` are its entries from `from[g]`. Room for one
// vector past the last entry.
struct DecodeQueue {
  static constexpr int kRoom = ChannelLanes::kCount + 8;
  alignas(32) int32_t count[kRoom], low[kRoom], high[kRoom], step[kRoom], sample[kRoom], next[kRoom];
  int32_t size = 0;
  uint8_t lanes[ChannelLanes::kCount / 8] = {}, from[ChannelLanes::kCount / 8] = {};
};

// For each mask of eight lanes, one byte a lane: the places of its set lanes
// in order (a vector permutation that packs them to the front), and for
// each set lane its place among them (the permutation that puts them back).
struct PackTable {
  uint64_t order[256], place[256];
  constexpr PackTable() : order(), place() {
    for (uint32_t m = 0; m < 256; ++m) {
      uint32_t k = 0;
      for (uint32_t j = 0; j < 8; ++j)
        if (m >> j & 1) {
          order[m] |= uint64_t{j} << (8 * k);
          place[m] |= uint64_t{k} << (8 * j);
          ++k;
        }
    }
  }
};
constexpr PackTable kPack;

// What a group leaves to its channels, as masks of its lanes; the channel
// does it in this order.
struct GroupWork {
  uint32_t stale = 0;     // the filter's cutoff moved: new coefficients
  uint32_t feg = 0;       // the filter envelope moved to its next state
  uint32_t attack = 0;    // in attack with a rate: the attack step
  uint32_t decayed = 0;   // decay 2 ran out: KYONB clears
  uint32_t released = 0;  // the release ran out: the channel ends
  uint32_t stream = 0;    // the stream step, then the LFO's count
  uint32_t lfo = 0;       // the LFO's next phase
  bool any() const { return (stale | attack | decayed | released | stream | lfo | feg) != 0; }
};

// The work of one sample for lanes b to b+7 whose bits are set in `live`,
// in portable code: each channel's steps in turn.
struct PortablePasses {
  static void adpcm(ChannelLanes&, DecodeQueue&) {}

  // The group adds its outputs to the totals as it goes.
  static constexpr bool kDefersSends = false;
  static void finish(const ChannelLanes&, Totals&, bool) {}
  static void silent(ChannelLanes& L, uint32_t b) {
    for (uint32_t i = b; i < b + 8; ++i) L.out_left[i] = L.out_right[i] = L.out_dsp[i] = 0;
  }

  static void outputs(ChannelLanes& L, uint32_t i) {
    const int32_t f = static_cast<int32_t>(L.fraction[i]);
    int32_t x = shl32((((1024 - f) * L.s0[i]) >> 10) + ((f * L.s1[i]) >> 10), 4);
    if (L.filter_on[i]) {
      const uint64_t acc = static_cast<uint64_t>(int64_t{L.filter_y1[i]} * L.filter_a[i]) -
                           static_cast<uint64_t>(int64_t{x} * L.filter_k[i]) -
                           static_cast<uint64_t>(int64_t{L.filter_y2[i]} * L.filter_b[i]) -
                           (static_cast<uint64_t>(int64_t{L.filter_error[i]}) &
                            static_cast<uint64_t>(int64_t{L.filter_feedback[i]}));
      const int32_t y = static_cast<int32_t>(static_cast<int64_t>(acc) >> 30);
      L.filter_error[i] = wrap32((static_cast<uint64_t>(static_cast<int64_t>(y)) << 30) - acc);
      L.filter_y2[i] = L.filter_y1[i];
      L.filter_y1[i] = std::clamp(y, -0x80000, 0x7FFFF);
      x = L.filter_y1[i];
    }
    const int32_t base =
        L.voff[i] ? 0
                  : static_cast<int32_t>(std::min<uint32_t>(255, static_cast<uint32_t>(L.aeg_level[i] >> 18) + L.alfo[i]));
    if (base != L.gain_base[i]) {
      auto gain = [base](int32_t att) {
        return kTlLut[std::min<uint32_t>(255, static_cast<uint32_t>(base) + static_cast<uint32_t>(att))];
      };
      L.gain_base[i] = base;
      L.gain_left[i] = gain(L.att_left[i]);
      L.gain_right[i] = gain(L.att_right[i]);
      L.gain_dsp[i] = gain(L.att_dsp[i]);
    }
    L.out_left[i] = static_cast<int32_t>((int64_t{x} * L.gain_left[i]) >> 19);
    L.out_right[i] = static_cast<int32_t>((int64_t{x} * L.gain_right[i]) >> 19);
    L.out_dsp[i] = static_cast<int32_t>((int64_t{x} * L.gain_dsp[i]) >> 15);
  }

  // The amplitude envelope; false when the release ran out.
  static bool envelope(ChannelLanes& L, uint32_t i, uint32_t bit, GroupWork& work) {
    int32_t& level = L.aeg_level[i];
    switch (L.aeg_state[i]) {
      case 0:
        if (L.attack[i] != 0) work.attack |= bit;
        break;
      case 1:
        level = wrap32(uint64_t(uint32_t(level)) + L.decay1[i]);
        if (static_cast<uint32_t>(level >> 16) >= L.decay_level[i]) L.aeg_state[i] = 2;
        break;
      case 2:
        level = wrap32(uint64_t(uint32_t(level)) + L.decay2[i]);
        if (level > 0x3FEFFFF) {
          level = 0x3FF0000;
          L.aeg_state[i] = 3;
          work.decayed |= bit;
        }
        break;
      default:
        level = wrap32(uint64_t(uint32_t(level)) + L.release[i]);
        if (level > 0x3FEFFFF) {
          work.released |= bit;
          return false;
        }
        break;
    }
    return true;
  }

  static void filter_envelope(ChannelLanes& L, uint32_t i, uint32_t bit, GroupWork& work) {
    const uint32_t target = L.feg_goal[i];
    const uint32_t rate = L.feg_speed[i];
    uint32_t& level = L.feg_level[i];
    if (level < target) {
      level += std::min(rate, target - level);
    } else if (level > target) {
      level -= std::min(rate, level - target);
    } else if (L.feg_state[i] < 2) {
      ++L.feg_state[i];
      work.feg |= bit;
    }
    if ((level >> 16) != L.filter_cutoff[i]) work.stale |= bit;
  }

  // 16- and 8-bit samples that stay below the loop's end, ADPCM below the
  // loop's end that neither lands on an Adpcm loop start nor looks ahead
  // past the end, and every stream that stays on its sample; false for the
  // rest, which goes to the channel.
  static bool stream(ChannelLanes& L, uint32_t i, const uint8_t* ram) {
    const uint32_t pos = L.fraction[i] + L.increment[i];
    const uint32_t n = pos >> 10;
    const uint32_t position = L.position[i], to = position + n;
    if (n == 0) {
      L.fraction[i] = pos;
      return true;
    }
    const uint32_t format = L.format[i], loop_start = L.loop_start[i];
    if (format > Mixer::AdpcmStream || to >= L.limit[i]) return false;
    const uint32_t next = (to + 1 >= L.end[i] && loop_start < L.end[i]) ? loop_start : to + 1;
    const bool adpcm = format >= Mixer::Adpcm;
    // An Adpcm stream that lands on its loop start, or looks ahead to it
    // (from the state saved there), goes to the channel.
    if (adpcm && (next != to + 1 ||
                  (format == Mixer::Adpcm && ((position < loop_start && to >= loop_start) || next == loop_start))))
      return false;
    L.fraction[i] = pos & 0x3FF;
    if (L.link[i] && L.aeg_state[i] == 0 && to >= loop_start) L.aeg_state[i] = 1;
    L.position[i] = to;
    if (adpcm) {
      // The decoder's look-ahead from the same state gives the same, so each
      // step decodes.
      auto nibble = [&](uint32_t k) {
        const uint8_t byte = ram[(L.start[i] + k / 2) & 0x1FFFFFu];
        return (k & 1) ? byte >> 4 : byte & 0xFu;
      };
      int32_t step = L.adpcm_step[i], sample = L.s0[i];
      for (uint32_t k = position + 1; k <= to; ++k) sample = decode_nibble(nibble(k), step, sample);
      L.s0[i] = sample;
      L.adpcm_step[i] = step;
      L.s1[i] = decode_nibble(nibble(next), step, sample);
    } else if (format == Mixer::Pcm16) {
      L.s0[i] = static_cast<int16_t>(load16(ram + ((L.start[i] + 2 * to) & 0x1FFFFEu)));
      L.s1[i] = static_cast<int16_t>(load16(ram + ((L.start[i] + 2 * next) & 0x1FFFFEu)));
    } else {
      L.s0[i] = static_cast<int8_t>(ram[(L.start[i] + to) & 0x1FFFFFu]) * 256;
      L.s1[i] = static_cast<int8_t>(ram[(L.start[i] + next) & 0x1FFFFFu]) * 256;
    }
    return true;
  }

  static GroupWork group(ChannelLanes& L, uint32_t b, uint32_t live, const uint8_t* ram, Totals& totals,
                         DecodeQueue&, bool) {
    GroupWork work;
    for (uint32_t j = 0; j < 8; ++j) {
      const uint32_t i = b + j, bit = 1u << j;
      if (!(live & bit)) {
        L.out_left[i] = L.out_right[i] = L.out_dsp[i] = 0;
        continue;
      }
      outputs(L, i);
      totals.left += static_cast<uint32_t>(L.out_left[i]);
      totals.right += static_cast<uint32_t>(L.out_right[i]);
      int32_t& input = totals.mixs[L.isel[i]];
      input = wrap32(uint64_t(uint32_t(input)) + uint32_t(L.out_dsp[i]));
      if (!envelope(L, i, bit, work)) continue;
      if (L.filter_on[i]) filter_envelope(L, i, bit, work);
      // A linked stream in attack reads the state the attack step leaves;
      // the channel steps it, and counts its LFO after it.
      if (((work.attack & bit) && L.link[i]) || !stream(L, i, ram)) {
        work.stream |= bit;
        continue;
      }
      if (--L.lfo_countdown[i] <= 0) work.lfo |= bit;
    }
    return work;
  }
};

#if defined(__x86_64__) || defined(__i386__)
#define VELT_MIXER_AVX2 1
#define VELT_AVX2 __attribute__((target("avx2,bmi,bmi2,popcnt")))
#define VELT_AVX2_INLINE __attribute__((target("avx2,bmi,bmi2,popcnt"), always_inline)) inline
#define VELT_AVX2_INLINE_LAMBDA __attribute__((target("avx2,bmi,bmi2,popcnt"), always_inline))

// The same work with 256-bit vectors, a lane per channel.
struct Avx2Passes {
  using V = __m256i;

  VELT_AVX2_INLINE static V load(const int32_t* p) { return _mm256_load_si256(reinterpret_cast<const V*>(p)); }
  VELT_AVX2_INLINE static V load(const uint32_t* p) { return _mm256_load_si256(reinterpret_cast<const V*>(p)); }
  VELT_AVX2_INLINE static void store(int32_t* p, V v) { _mm256_store_si256(reinterpret_cast<V*>(p), v); }
  VELT_AVX2_INLINE static void store(uint32_t* p, V v) { _mm256_store_si256(reinterpret_cast<V*>(p), v); }
  // All ones in the lanes whose bit is set.
  VELT_AVX2_INLINE static V lanes_of(uint32_t bits) {
    const V bit = _mm256_setr_epi32(1, 2, 4, 8, 16, 32, 64, 128);
    return _mm256_cmpeq_epi32(_mm256_and_si256(_mm256_set1_epi32(static_cast<int32_t>(bits)), bit), bit);
  }
  VELT_AVX2_INLINE static uint32_t bits_of(V mask) {
    return static_cast<uint32_t>(_mm256_movemask_ps(_mm256_castsi256_ps(mask)));
  }
  VELT_AVX2_INLINE static V pick(V mask, V yes, V no) { return _mm256_blendv_epi8(no, yes, mask); }
  // `yes` in the lanes whose top bit is set in `sign`, else `no`.
  VELT_AVX2_INLINE static V pick_by_sign(V sign, V yes, V no) {
    return _mm256_castps_si256(
        _mm256_blendv_ps(_mm256_castsi256_ps(no), _mm256_castsi256_ps(yes), _mm256_castsi256_ps(sign)));
  }
  // A constant in every lane, read from memory.
  template <int32_t v>
  struct Splat {
    alignas(32) static constexpr int32_t lanes[8] = {v, v, v, v, v, v, v, v};
  };
  template <int32_t v>
  VELT_AVX2_INLINE static V one() {
    return _mm256_load_si256(reinterpret_cast<const V*>(Splat<v>::lanes));
  }
  VELT_AVX2_INLINE static bool none(V mask) { return _mm256_testz_si256(mask, mask) != 0; }
  // The low halves of four 64-bit values in `lo` and four in `hi`, as eight
  // 32-bit lanes.
  VELT_AVX2_INLINE static V low_halves(V lo, V hi) {
    const V order = _mm256_setr_epi32(0, 2, 4, 6, 1, 3, 5, 7);
    const V a = _mm256_permutevar8x32_epi32(lo, order), c = _mm256_permutevar8x32_epi32(hi, order);
    return _mm256_permute2x128_si256(a, c, 0x20);
  }
  // The odd lanes of `v` in the low halves of its 64-bit lanes.
  VELT_AVX2_INLINE static V odd(V v) { return _mm256_srli_epi64(v, 32); }
  // y1 a - x k - y2 b - ef in 64 bits for the lanes in the low halves of the
  // 64-bit lanes (each factor sign-extended from 32 bits).
  VELT_AVX2_INLINE static V filter_sum(V y1, V a, V x, V k, V y2, V bb, V ef) {
    V acc = _mm256_mul_epi32(y1, a);
    acc = _mm256_sub_epi64(acc, _mm256_mul_epi32(x, k));
    acc = _mm256_sub_epi64(acc, _mm256_mul_epi32(y2, bb));
    return _mm256_sub_epi64(acc, _mm256_mul_epi32(ef, one<1>()));
  }
  // kTlLut at min(255, base + att): kTlLut[i] is kTlLut[i % 16] >> (i / 16),
  // so the first sixteen entries, in two registers, serve.
  VELT_AVX2_INLINE static V gain(V base, V att, V tl_lo, V tl_hi) {
    const V index = _mm256_min_epu32(_mm256_add_epi32(base, att), one<255>());
    const V low = _mm256_and_si256(index, one<15>());
    const V g = pick(_mm256_cmpgt_epi32(low, one<7>()), _mm256_permutevar8x32_epi32(tl_hi, low),
                     _mm256_permutevar8x32_epi32(tl_lo, low));
    return _mm256_srlv_epi32(g, _mm256_srli_epi32(index, 4));
  }
  // (x g) >> (15 + shift) for x = 16 high + low: the high part's product
  // fits 32 bits, and adding the low part's product over 16 first gives the
  // same floor.
  VELT_AVX2_INLINE static V scaled(V high, V low, V g, int shift) {
    const V sum = _mm256_add_epi32(_mm256_mullo_epi32(high, g), _mm256_srli_epi32(_mm256_mullo_epi32(low, g), 4));
    return _mm256_sra_epi32(sum, _mm_cvtsi32_si128(shift));
  }
  VELT_AVX2_INLINE static uint32_t total(V v) {
    __m128i s = _mm_add_epi32(_mm256_castsi256_si128(v), _mm256_extracti128_si256(v, 1));
    s = _mm_add_epi32(s, _mm_shuffle_epi32(s, 0x4E));
    s = _mm_add_epi32(s, _mm_shuffle_epi32(s, 0xB1));
    return static_cast<uint32_t>(_mm_cvtsi128_si32(s));
  }
  // One ADPCM nibble, held in the top four bits of `top`, decoded from
  // `previous`; `step` moves on. The top bit is the sign.
  VELT_AVX2_INLINE static V decode(V top, V& step, V previous) {
    // The permutations read the code's low three bits.
    const V code = _mm256_srli_epi32(top, 28);
    const V qs = _mm256_setr_epi32(230, 230, 230, 230, 307, 409, 512, 614);
    const V scales = _mm256_setr_epi32(1, 3, 5, 7, 9, 11, 13, 15);
    const V magnitude = _mm256_min_epi32(
        _mm256_srai_epi32(_mm256_mullo_epi32(_mm256_permutevar8x32_epi32(scales, code), step), 3), one<0x7FFF>());
    const V sum =
        pick_by_sign(top, _mm256_sub_epi32(previous, magnitude), _mm256_add_epi32(previous, magnitude));
    step = _mm256_srai_epi32(_mm256_mullo_epi32(step, _mm256_permutevar8x32_epi32(qs, code)), 8);
    step = _mm256_min_epi32(_mm256_max_epi32(step, one<127>()), one<0x6000>());
    return _mm256_min_epi32(_mm256_max_epi32(sum, one<-32768>()), one<32767>());
  }
  // Nibble r (0 to 8) of each lane's eight bytes, held as their low and high
  // halves.
  VELT_AVX2_INLINE static V nibble_at(V low, V high, V r) {
    const V shift = _mm256_slli_epi32(r, 2);
    return _mm256_and_si256(
        _mm256_or_si256(_mm256_srlv_epi32(low, shift), _mm256_sllv_epi32(high, _mm256_sub_epi32(one<32>(), shift))),
        one<15>());
  }

  // With `sends` the effects send too, else the sample it is made from.
  VELT_AVX2_INLINE static void outputs(ChannelLanes& L, uint32_t b, V livev, bool sends) {
    const V f = load(L.fraction + b);
    V x = _mm256_add_epi32(_mm256_srai_epi32(_mm256_mullo_epi32(_mm256_sub_epi32(one<1024>(), f), load(L.s0 + b)), 10),
                           _mm256_srai_epi32(_mm256_mullo_epi32(f, load(L.s1 + b)), 10));
    x = _mm256_slli_epi32(x, 4);
    const V on = _mm256_and_si256(load(L.filter_on + b), livev);
    if (!none(on)) {
      const V y1 = load(L.filter_y1 + b), y2 = load(L.filter_y2 + b), err = load(L.filter_error + b);
      const V a = load(L.filter_a + b), k = load(L.filter_k + b), bb = load(L.filter_b + b);
      const V fb = load(L.filter_feedback + b);
      // The sums of the even lanes and of the odd ones; y is bits 30 to 61.
      const V ef = _mm256_and_si256(err, fb);
      const V even = filter_sum(y1, a, x, k, y2, bb, ef);
      const V odds = filter_sum(odd(y1), odd(a), odd(x), odd(k), odd(y2), odd(bb), odd(ef));
      const V y = _mm256_blend_epi32(_mm256_srli_epi64(even, 30), _mm256_slli_epi64(odds, 2), 0xAA);
      const V low = _mm256_blend_epi32(even, _mm256_slli_epi64(odds, 32), 0xAA);
      const V error = _mm256_sub_epi32(_mm256_slli_epi32(y, 30), low);
      const V clamped = _mm256_min_epi32(_mm256_max_epi32(y, one<-0x80000>()), one<0x7FFFF>());
      store(L.filter_error + b, pick(on, error, err));
      store(L.filter_y2 + b, pick(on, y1, y2));
      store(L.filter_y1 + b, pick(on, clamped, y1));
      x = pick(on, clamped, x);
    }
    V base = _mm256_add_epi32(_mm256_srai_epi32(load(L.aeg_level + b), 18), load(L.alfo + b));
    base = _mm256_andnot_si256(load(L.voff + b), _mm256_min_epu32(base, one<255>()));
    // The gains change with the level, far less often than every sample.
    V gain_left = load(L.gain_left + b), gain_right = load(L.gain_right + b), gain_dsp = load(L.gain_dsp + b);
    const V cached = load(L.gain_base + b);
    if (!none(_mm256_andnot_si256(_mm256_cmpeq_epi32(base, cached), livev))) {
      const V tl_lo = _mm256_loadu_si256(reinterpret_cast<const V*>(kTlLut));
      const V tl_hi = _mm256_loadu_si256(reinterpret_cast<const V*>(kTlLut + 8));
      gain_left = gain(base, load(L.att_left + b), tl_lo, tl_hi);
      gain_right = gain(base, load(L.att_right + b), tl_lo, tl_hi);
      gain_dsp = gain(base, load(L.att_dsp + b), tl_lo, tl_hi);
      store(L.gain_left + b, gain_left);
      store(L.gain_right + b, gain_right);
      store(L.gain_dsp + b, gain_dsp);
      store(L.gain_base + b, base);
    }
    const V high = _mm256_srai_epi32(x, 4), low = _mm256_and_si256(x, one<15>());
    store(L.out_left + b, _mm256_and_si256(scaled(high, low, gain_left, 15), livev));
    store(L.out_right + b, _mm256_and_si256(scaled(high, low, gain_right, 15), livev));
    if (sends)
      store(L.out_dsp + b, _mm256_and_si256(scaled(high, low, gain_dsp, 11), livev));
    else
      store(L.out_sample + b, _mm256_and_si256(x, livev));
  }

  // The dry sums over all channels (zero in the lanes of channels that did
  // not sound), and with `sends` the effects sends added to their MIXS
  // inputs: four rows of sixteen sums, so that channels with one ISEL do not
  // wait on each other; the sums wrap, so the order does not matter.
  static constexpr bool kDefersSends = true;
  VELT_AVX2 static void finish(const ChannelLanes& L, Totals& totals, bool sends) {
    V left = load(L.out_left), right = load(L.out_right);
    for (uint32_t b = 8; b < 64; b += 8) {
      left = _mm256_add_epi32(left, load(L.out_left + b));
      right = _mm256_add_epi32(right, load(L.out_right + b));
    }
    totals.left = total(left);
    totals.right = total(right);
    if (!sends) return;
    alignas(32) uint32_t rows[4][16] = {};
#pragma GCC unroll 64
    for (uint32_t c = 0; c < 64; ++c) rows[c & 3][L.isel[c]] += static_cast<uint32_t>(L.out_dsp[c]);
    for (uint32_t h = 0; h < 16; h += 8) {
      const V sum = _mm256_add_epi32(_mm256_add_epi32(load(rows[0] + h), load(rows[1] + h)),
                                     _mm256_add_epi32(load(rows[2] + h), load(rows[3] + h)));
      V* at = reinterpret_cast<V*>(totals.mixs + h);
      _mm256_storeu_si256(at, _mm256_add_epi32(_mm256_loadu_si256(at), sum));
    }
  }
  VELT_AVX2 static void silent(ChannelLanes& L, uint32_t b) {
    store(L.out_left + b, one<0>());
    store(L.out_right + b, one<0>());
    store(L.out_dsp + b, one<0>());
    store(L.out_sample + b, one<0>());
  }

  // The decoding of the queued ADPCM steps, sixteen entries at a time so
  // that the chains of dependent steps of two vectors overlap; then each
  // channel's sample, look-ahead and step.
  struct Decoder {
    V count, low, high, step, sample;
  };
  // Entries e to e+7; the counts are zero past the queue's end.
  VELT_AVX2_INLINE static Decoder decoder(const DecodeQueue& q, int32_t e) {
    const V valid = _mm256_cmpgt_epi32(_mm256_set1_epi32(q.size - e), _mm256_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7));
    return {_mm256_and_si256(load(q.count + e), valid), load(q.low + e), load(q.high + e), load(q.step + e),
            load(q.sample + e)};
  }
  // Step k (0 to 7; `shift` is 28 - 4k, which brings nibble k to the top)
  // of a decoder whose lanes in `m` still decode.
  VELT_AVX2_INLINE static void decode_step(Decoder& d, V m, __m128i shift) {
    V stepped = d.step;
    const V value = decode(_mm256_sll_epi32(d.low, shift), stepped, d.sample);
    d.sample = pick(m, value, d.sample);
    d.step = pick(m, stepped, d.step);
  }
  VELT_AVX2_INLINE static void finish(DecodeQueue& q, int32_t e, const Decoder& d) {
    V step = d.step;
    store(q.next + e, decode(_mm256_slli_epi32(nibble_at(d.low, d.high, d.count), 28), step, d.sample));
    store(q.sample + e, d.sample);
    store(q.step + e, d.step);
  }
  VELT_AVX2 static void adpcm(ChannelLanes& L, DecodeQueue& q) {
    for (int32_t e = 0; e < q.size; e += 16) {
      Decoder d1 = decoder(q, e);
      V k = one<0>();
      if (q.size - e <= 8) {
        for (int32_t shift = 28;; shift -= 4) {
          const V m1 = _mm256_cmpgt_epi32(d1.count, k);
          if (none(m1)) break;
          decode_step(d1, m1, _mm_cvtsi32_si128(shift));
          k = _mm256_add_epi32(k, one<1>());
        }
        finish(q, e, d1);
        break;
      }
      Decoder d2 = decoder(q, e + 8);
      for (int32_t shift = 28;; shift -= 4) {
        const V m1 = _mm256_cmpgt_epi32(d1.count, k), m2 = _mm256_cmpgt_epi32(d2.count, k);
        if (none(_mm256_or_si256(m1, m2))) break;
        decode_step(d1, m1, _mm_cvtsi32_si128(shift));
        decode_step(d2, m2, _mm_cvtsi32_si128(shift));
        k = _mm256_add_epi32(k, one<1>());
      }
      finish(q, e, d1);
      finish(q, e + 8, d2);
    }
    for (uint32_t g = 0; g < ChannelLanes::kCount / 8; ++g) {
      const uint32_t bits = q.lanes[g];
      if (!bits) continue;
      const V back = table_bytes(kPack.place[bits]), mask = lanes_of(bits);
      const uint32_t b = 8 * g, e = q.from[g];
      const auto put_back = [&](int32_t* lane, const int32_t* field) VELT_AVX2_INLINE_LAMBDA {
        const V v = _mm256_permutevar8x32_epi32(_mm256_loadu_si256(reinterpret_cast<const V*>(field + e)), back);
        store(lane + b, pick(mask, v, load(lane + b)));
      };
      put_back(L.s0, q.sample);
      put_back(L.s1, q.next);
      put_back(L.adpcm_step, q.step);
    }
  }
  // Eight bytes as eight lanes.
  VELT_AVX2_INLINE static V table_bytes(const uint64_t& bytes) {
    return _mm256_cvtepu8_epi32(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(&bytes)));
  }
  // Appends the lanes of group b whose bits are set in `bits` to the queue,
  // each vector to its field.
  VELT_AVX2_INLINE static void queue(DecodeQueue& q, uint32_t b, uint32_t bits, V n, V low, V high, V step,
                                     V sample) {
    const V order = table_bytes(kPack.order[bits]);
    const auto put = [&](int32_t* field, V v) VELT_AVX2_INLINE_LAMBDA {
      _mm256_storeu_si256(reinterpret_cast<V*>(field + q.size), _mm256_permutevar8x32_epi32(v, order));
    };
    q.lanes[b / 8] = static_cast<uint8_t>(bits);
    q.from[b / 8] = static_cast<uint8_t>(q.size);
    put(q.count, n);
    put(q.low, low);
    put(q.high, high);
    put(q.step, step);
    put(q.sample, sample);
    q.size += std::popcount(bits);
  }

  // A group whose lanes all sound (the common case) leaves out the masking
  // of the silent ones.
  VELT_AVX2 static GroupWork group(ChannelLanes& L, uint32_t b, uint32_t live, const uint8_t* ram, Totals&,
                                   DecodeQueue& q, bool sends) {
    return live == 0xFF ? group_of<true>(L, b, live, ram, q, sends) : group_of<false>(L, b, live, ram, q, sends);
  }
  template <bool AllLive>
  VELT_AVX2_INLINE static GroupWork group_of(ChannelLanes& L, uint32_t b, uint32_t live, const uint8_t* ram,
                                             DecodeQueue& q, bool sends) {
    const V livev = AllLive ? _mm256_set1_epi32(-1) : lanes_of(live);
    outputs(L, b, livev, sends);
    // Amplitude envelope: the rate of the state (none in attack; bit 0 of
    // the state picks within a pair of states, bit 1 the pair); decay 1 ends
    // at the decay level, decay 2 and the release at silence.
    const V state = load(L.aeg_state + b), level = load(L.aeg_level + b);
    const V bit0 = _mm256_slli_epi32(state, 31);
    const V rate = pick_by_sign(_mm256_slli_epi32(state, 30),
                                pick_by_sign(bit0, load(L.release + b), load(L.decay2 + b)),
                                pick_by_sign(bit0, load(L.decay1 + b), one<0>()));
    const V moved = _mm256_add_epi32(level, _mm256_and_si256(rate, livev));
    const V whole = _mm256_srai_epi32(moved, 16);
    const V to2 = _mm256_and_si256(_mm256_and_si256(_mm256_cmpeq_epi32(state, one<1>()), livev),
                                   _mm256_cmpeq_epi32(_mm256_max_epu32(whole, load(L.decay_level + b)), whole));
    const V over = _mm256_and_si256(
        _mm256_and_si256(_mm256_cmpgt_epi32(moved, one<0x3FEFFFF>()), _mm256_cmpgt_epi32(state, one<1>())), livev);
    V aeg_state = state, decayed = one<0>(), released = one<0>();
    if (none(_mm256_or_si256(to2, over))) {
      store(L.aeg_level + b, moved);
    } else {
      const V in2 = _mm256_cmpeq_epi32(state, one<2>());
      decayed = _mm256_and_si256(in2, over);
      released = _mm256_andnot_si256(in2, over);
      store(L.aeg_level + b, pick(decayed, one<0x3FF0000>(), moved));
      aeg_state = _mm256_add_epi32(state, _mm256_and_si256(_mm256_or_si256(to2, decayed), one<1>()));
    }
    const V attacking = _mm256_and_si256(
        _mm256_andnot_si256(_mm256_cmpeq_epi32(load(L.attack + b), one<0>()), _mm256_cmpeq_epi32(state, one<0>())), livev);
    const V alive = _mm256_andnot_si256(released, livev);

    // Filter envelope; levels and targets stay below 2^29, so signed
    // comparisons serve.
    const V filtered = _mm256_and_si256(alive, load(L.filter_on + b));
    V stale = one<0>(), feg = one<0>();
    if (!none(filtered)) {
      const V fstate = load(L.feg_state + b), flevel = load(L.feg_level + b);
      const V target = load(L.feg_goal + b), frate = load(L.feg_speed + b);
      // The level moves toward the target by at most the rate (below 2^19).
      // Once every filtered lane sits at the target of decay 2 or the
      // release (a sustained note), nothing moves until a key event, and the
      // coefficients are those of the level (every move of the level or
      // switch of the filter makes them anew).
      const V distance = _mm256_sub_epi32(target, flevel);
      const V at = _mm256_and_si256(_mm256_cmpeq_epi32(distance, one<0>()), filtered);
      const V moves_on = _mm256_and_si256(at, _mm256_cmpgt_epi32(one<2>(), fstate));
      if (!_mm256_testc_si256(at, filtered) || !none(moves_on)) {
        const V travel = _mm256_min_epi32(_mm256_max_epi32(distance, _mm256_sub_epi32(one<0>(), frate)), frate);
        const V next_level = pick(filtered, _mm256_add_epi32(flevel, travel), flevel);
        store(L.feg_level + b, next_level);
        if (!none(moves_on)) {
          store(L.feg_state + b, _mm256_sub_epi32(fstate, moves_on));
          feg = moves_on;
        }
        const V same = _mm256_cmpeq_epi32(_mm256_srli_epi32(next_level, 16), load(L.filter_cutoff + b));
        stale = _mm256_andnot_si256(same, filtered);
      }
    }

    // Sample stream: 16- and 8-bit samples below the loop's end whose
    // look-ahead does not wrap, away from the end of wave RAM; ADPCM below
    // the loop's end that neither lands on an Adpcm loop start nor looks
    // ahead past the end, eight steps at most, with its bytes in one run of
    // wave RAM; every stream that stays on its sample. A linked stream in
    // attack reads the state the attack step leaves, so it goes to the
    // channel with the rest.
    const V link = load(L.link + b);
    const V streams = _mm256_andnot_si256(_mm256_and_si256(attacking, link), alive);
    const V fraction = load(L.fraction + b), position = load(L.position + b);
    const V pos = _mm256_add_epi32(fraction, load(L.increment + b));
    const V n = _mm256_srli_epi32(pos, 10);
    const V to = _mm256_add_epi32(position, n);
    const V format = load(L.format + b);
    const V still = _mm256_cmpeq_epi32(n, one<0>());
    const V loop_start = load(L.loop_start + b), end = load(L.end + b);
    const V after = _mm256_add_epi32(to, one<1>());
    const V wraps = _mm256_andnot_si256(_mm256_cmpgt_epi32(end, after), _mm256_cmpgt_epi32(end, loop_start));
    const V start = load(L.start + b);
    // Positions and counts stay far below 2^31.
    const V below_end = _mm256_cmpgt_epi32(load(L.limit + b), to);
    // Lanes hold channels of one kind of stream where they can (see
    // Mixer::place), so each kind's part runs only where it has lanes.
    const V pcm = _mm256_and_si256(load(L.is_pcm + b), streams);
    const V adpcm = _mm256_and_si256(load(L.is_adpcm + b), streams);
    V first = one<0>(), window = one<0>(), adpcm_simple = one<0>();
    if (!none(adpcm)) {
      // The ADPCM bytes from the first nibble this step decodes.
      first = _mm256_add_epi32(position, one<1>());
      window = _mm256_and_si256(_mm256_add_epi32(start, _mm256_srli_epi32(first, 1)), one<0x1FFFFF>());
      // An Adpcm stream that lands on its loop start, or looks ahead to it
      // (from the state saved there).
      const V lands = _mm256_and_si256(
          _mm256_cmpeq_epi32(format, one<Mixer::Adpcm>()),
          _mm256_or_si256(
              _mm256_andnot_si256(_mm256_cmpgt_epi32(loop_start, to), _mm256_cmpgt_epi32(loop_start, position)),
              _mm256_cmpeq_epi32(after, loop_start)));
      const V fits = _mm256_and_si256(_mm256_cmpgt_epi32(one<9>(), n), _mm256_cmpgt_epi32(one<0x1FFFF9>(), window));
      adpcm_simple = _mm256_andnot_si256(_mm256_or_si256(lands, wraps), _mm256_and_si256(adpcm, fits));
    }
    // A 16- or 8-bit sample at byte `sample_at`; the next one follows it
    // unless the look-ahead wraps, and both are in the four bytes from it
    // unless those pass the end of wave RAM.
    V wide16 = one<0>(), sample_at = one<0>(), pcm_simple = one<0>();
    if (!none(pcm)) {
      wide16 = load(L.is_pcm16 + b);
      sample_at = _mm256_and_si256(_mm256_add_epi32(start, _mm256_sllv_epi32(to, _mm256_and_si256(wide16, one<1>()))),
                                   pick(wide16, one<0x1FFFFE>(), one<0x1FFFFF>()));
      pcm_simple = _mm256_andnot_si256(wraps, _mm256_and_si256(pcm, _mm256_cmpgt_epi32(one<0x1FFFFD>(), sample_at)));
    }
    const V simple = _mm256_and_si256(below_end, _mm256_or_si256(pcm_simple, adpcm_simple));
    const V done = _mm256_and_si256(streams, _mm256_or_si256(still, simple));
    store(L.fraction + b, pick(done, _mm256_and_si256(pos, one<0x3FF>()), fraction));
    const V stream = _mm256_andnot_si256(done, alive);
    const V moves = _mm256_andnot_si256(still, done);
    if (!none(moves)) {
      const V linking = _mm256_and_si256(moves, link);
      if (!none(linking)) {
        const V linked = _mm256_and_si256(
            linking, _mm256_andnot_si256(_mm256_cmpgt_epi32(loop_start, to), _mm256_cmpeq_epi32(aeg_state, one<0>())));
        aeg_state = _mm256_sub_epi32(aeg_state, linked);
      }
      store(L.position + b, pick(moves, to, position));
      // ADPCM: the bytes and counts here, queued; the decoding runs over
      // the queue afterwards (see adpcm()).
      const uint32_t decoded_bits = bits_of(_mm256_and_si256(moves, adpcm));
      if (decoded_bits) {
        // Eight bytes for every lane (from an address kept inside wave RAM),
        // read one by one: faster than a gather on the machines measured.
        const V at = _mm256_min_epu32(window, one<0x1FFFF8>());
        const __m128i at0 = _mm256_castsi256_si128(at), at1 = _mm256_extracti128_si256(at, 1);
        const auto bytes = [ram](int32_t offset) {
          int64_t v;
          std::memcpy(&v, ram + static_cast<uint32_t>(offset), 8);
          return static_cast<long long>(v);
        };
        const V w0 = _mm256_setr_epi64x(bytes(_mm_cvtsi128_si32(at0)), bytes(_mm_extract_epi32(at0, 1)),
                                        bytes(_mm_extract_epi32(at0, 2)), bytes(_mm_extract_epi32(at0, 3)));
        const V w1 = _mm256_setr_epi64x(bytes(_mm_cvtsi128_si32(at1)), bytes(_mm_extract_epi32(at1, 1)),
                                        bytes(_mm_extract_epi32(at1, 2)), bytes(_mm_extract_epi32(at1, 3)));
        const V low = low_halves(w0, w1), high = low_halves(_mm256_srli_epi64(w0, 32), _mm256_srli_epi64(w1, 32));
        // The eight bytes from the first nibble, which is the low one of
        // the first byte or its high one.
        const V shift = _mm256_slli_epi32(_mm256_and_si256(first, one<1>()), 2);
        queue(q, b, decoded_bits, n,
              _mm256_or_si256(_mm256_srlv_epi32(low, shift), _mm256_sllv_epi32(high, _mm256_sub_epi32(one<32>(), shift))),
              _mm256_srlv_epi32(high, shift), load(L.adpcm_step + b), load(L.s0 + b));
      }
      const V fetched = _mm256_and_si256(moves, pcm);
      if (!none(fetched)) {
        // The four bytes from each sample (read for every lane, from an
        // address kept inside wave RAM), shifted so that a sample sits in the
        // top bits: a 16-bit one whole, an 8-bit one as the high byte of 16.
        alignas(32) uint32_t at[8], words[8];
        store(at, _mm256_min_epu32(sample_at, one<0x1FFFFC>()));
        for (int j = 0; j < 8; ++j) std::memcpy(&words[j], ram + at[j], 4);
        const V word = load(words);
        const V keep = pick(wide16, one<-1>(), one<-256>());
        const V first_sample = _mm256_sllv_epi32(word, pick(wide16, one<16>(), one<24>()));
        const V next_sample = _mm256_sllv_epi32(word, pick(wide16, one<0>(), one<16>()));
        store(L.s0 + b, pick(fetched, _mm256_and_si256(_mm256_srai_epi32(first_sample, 16), keep), load(L.s0 + b)));
        store(L.s1 + b, pick(fetched, _mm256_and_si256(_mm256_srai_epi32(next_sample, 16), keep), load(L.s1 + b)));
      }
    }
    store(L.aeg_state + b, aeg_state);

    // LFO: the count down; a stream the channel steps counts after it.
    // (The streams the lanes stepped are those done.)
    const V count = _mm256_sub_epi32(load(L.lfo_countdown + b), _mm256_and_si256(done, one<1>()));
    store(L.lfo_countdown + b, count);
    const V lfo = _mm256_and_si256(done, _mm256_cmpgt_epi32(one<1>(), count));

    const V rare = _mm256_or_si256(_mm256_or_si256(_mm256_or_si256(stale, feg), _mm256_or_si256(attacking, decayed)),
                                   _mm256_or_si256(_mm256_or_si256(released, stream), lfo));
    if (none(rare)) return {};
    GroupWork work;
    work.stale = bits_of(stale);
    work.feg = bits_of(feg);
    work.attack = bits_of(attacking);
    work.decayed = bits_of(decayed);
    work.released = bits_of(released);
    work.stream = bits_of(stream);
    work.lfo = bits_of(lfo);
    return work;
  }
};
#endif

template <typename Passes>
void mix_lanes(Mixer& mixer, int32_t& dry_left, int32_t& dry_right) {
  ChannelLanes& L = *mixer.lanes;
  // The channel in lane i.
  auto channel = [&mixer](uint32_t i) -> Mixer::Channel& { return mixer.channels[mixer.lane_channel[i]]; };
  auto each = [](uint32_t bits, uint32_t b, auto&& f) {
    for (; bits; bits &= bits - 1) f(b + static_cast<uint32_t>(std::countr_zero(bits)));
  };
  Totals totals;
  totals.mixs = mixer.mixs;
  const uint64_t live_all = mixer.active_bits;
  if (!live_all) {
    dry_left = dry_right = 0;
    return;
  }
  // Without an effects program, the sends wait until something reads them.
  const bool defer = mixer.dsp_idle && !mixer.dsp_dirty && Passes::kDefersSends;
  DecodeQueue queue;
  for (uint32_t b = 0; b < 64; b += 8) {
    const uint32_t live = static_cast<uint32_t>(live_all >> b) & 0xFF;
    if (!live) {
      Passes::silent(L, b);
      continue;
    }
    const GroupWork work = Passes::group(L, b, live, mixer.wave_ram, totals, queue, !defer);
    if (!work.any()) continue;
    each(work.stale, b, [&](uint32_t i) { channel(i).filter_coefficients(L.feg_level[i] >> 16); });
    each(work.feg, b, [&](uint32_t i) { channel(i).feg_select(); });
    each(work.attack, b, [&](uint32_t i) { channel(i).attack_step(); });
    each(work.decayed, b, [&](uint32_t i) { channel(i).clear_kyonb(); });
    each(work.released, b, [&](uint32_t i) { channel(i).silence(); });
    each(work.stream, b, [&](uint32_t i) {
      channel(i).run_stream();
      if (--L.lfo_countdown[i] <= 0) channel(i).lfo_next();
    });
    each(work.lfo, b, [&](uint32_t i) { channel(i).lfo_next(); });
  }
  if (queue.size) Passes::adpcm(L, queue);
  Passes::finish(L, totals, !defer);
  mixer.sends_pending = defer;
  dry_left = static_cast<int32_t>(totals.left);
  dry_right = static_cast<int32_t>(totals.right);
}

#ifdef VELT_MIXER_AVX2
// The vector passes built into one function compiled for AVX2.
VELT_AVX2 __attribute__((flatten)) void mix_vector_lanes(Mixer& mixer, int32_t& dry_left, int32_t& dry_right) {
  mix_lanes<Avx2Passes>(mixer, dry_left, dry_right);
}
#endif

void mix_portable_lanes(Mixer& mixer, int32_t& dry_left, int32_t& dry_right) {
  mix_lanes<PortablePasses>(mixer, dry_left, dry_right);
}

}  // namespace

bool Mixer::vector_lanes_supported() {
#ifdef VELT_MIXER_AVX2
  static const bool supported = __builtin_cpu_supports("avx2") && __builtin_cpu_supports("bmi") &&
                                __builtin_cpu_supports("bmi2") && __builtin_cpu_supports("popcnt");
  return supported;
#else
  return false;
#endif
}

void Mixer::mix_channels(int32_t& dry_left, int32_t& dry_right, FILE* trace) {
  // The probe's channel lines show each channel as the sample found it (the
  // lanes do not move during a sample).
  struct Was {
    uint64_t active;
    uint32_t position[64], fraction[64], state[64];
    int32_t s0[64], s1[64], level[64];
  };
  std::unique_ptr<Was> was;
  if (trace) {
    was = std::make_unique<Was>();
    was->active = active_bits;
    std::memcpy(was->position, lanes->position, sizeof was->position);
    std::memcpy(was->fraction, lanes->fraction, sizeof was->fraction);
    std::memcpy(was->state, lanes->aeg_state, sizeof was->state);
    std::memcpy(was->s0, lanes->s0, sizeof was->s0);
    std::memcpy(was->s1, lanes->s1, sizeof was->s1);
    for (int c = 0; c < 64; ++c) was->level[c] = lanes->aeg_level[c] >> 16;
  }
#ifdef VELT_MIXER_AVX2
  if (vector_lanes)
    mix_vector_lanes(*this, dry_left, dry_right);
  else
#endif
    mix_portable_lanes(*this, dry_left, dry_right);
  if (!trace) return;
  add_sends();
  for (int c = 0; c < 64; ++c) {
    const Channel& ch = channels[c];
    const uint32_t l = ch.lane;
    if (!(was->active >> l & 1)) continue;
    const uint32_t r0 = ch.reg16(0x00), r28 = ch.reg16(0x28);
    std::fprintf(trace,
                 "  ch%02d fmt%u lp%u CA %5u LSA %5u LEA %5u s0 %6d s1 %6d fp %4u aeg %3d/%d TL %3u flt%d L %6d R "
                 "%6d dsp %7d\n",
                 c, (r0 >> 7) & 3, (r0 >> 9) & 1, was->position[l], lanes->loop_start[l], lanes->loop_end[l],
                 was->s0[l], was->s1[l], was->fraction[l], was->level[l], static_cast<int>(was->state[l]),
                 (r28 >> 8) & 0xFF, ch.filter_on() ? 1 : 0, lanes->out_left[l], lanes->out_right[l], lanes->out_dsp[l]);
  }
}

void Mixer::sample(short& left, short& right) {
  ++samples;
  const uint64_t s = samples - 1;
  Probe& p = probe();
  const bool tracing = p.in_range(s);
  if (tracing) {
    static uint8_t shadow[0x2000];
    static bool have = false;
    if (have)
      for (uint32_t i = 0; i < 0x2000; ++i)
        if (shadow[i] != regs[i])
          std::fprintf(p.file, "    changed ch%02u +%02X: %02X -> %02X\n", i >> 7, i & 0x7F, shadow[i], regs[i]);
    std::memcpy(shadow, regs, sizeof shadow);
    have = true;
  }

  std::memset(mixs, 0, sizeof mixs);
  sends_pending = false;
  int32_t dry_left = 0, dry_right = 0;
  mix_channels(dry_left, dry_right, tracing ? p.file : nullptr);

  std::memset(regs + 0x45C0, 0, 8);
  dsp_step();

  int32_t out_left = dry_left, out_right = dry_right;
  if (!dsp_idle) {
    for (uint32_t i = 0; i < 16; ++i) {
      const int32_t e = static_cast<int16_t>(reg16(0x4580 + 4 * i));
      const uint32_t send = reg16(0x2000 + 4 * i);
      const int32_t v = (e * kVolumeLut[(send >> 8) & 0xF]) >> 15;
      const int32_t a = (kVolumeLut[~send & 0xF] * v) >> 15;
      if (send & 0x10) {
        out_left += v;
        out_right += a;
      } else {
        out_left += a;
        out_right += v;
      }
    }
  }
  if (tracing)
    std::fprintf(p.file, "sample %llu dry %d %d dsp %d %d\n", static_cast<unsigned long long>(s), dry_left, dry_right,
                 wrap32(uint64_t(uint32_t(out_left)) - uint32_t(dry_left)),
                 wrap32(uint64_t(uint32_t(out_right)) - uint32_t(dry_right)));

  const uint32_t master = reg16(0x2800);
  if (master & 0x8000) out_left = out_right = static_cast<int32_t>((int64_t{out_left} + out_right) >> 1);
  const int64_t g = kVolumeLut[master & 0xF];
  int64_t lv = (int64_t{out_left} * g) >> 15;
  int64_t rv = (int64_t{out_right} * g) >> 15;
  if (master & 0x100) {
    lv >>= 2;
    rv >>= 2;
  }
  if (soft_clip && *soft_clip) {
    auto clip = [](int64_t v) -> int64_t {
      const float magnitude = std::fabs(static_cast<float>(v));
      if (!(magnitude > kSoftClipThreshold)) return v;
      const float bent = kSoftClipThreshold + kSoftClipKnee * std::tanh((magnitude - kSoftClipThreshold) / kSoftClipKnee);
      const int64_t whole = static_cast<int64_t>(bent);
      return v < 0 ? -whole : whole;
    };
    lv = clip(lv);
    rv = clip(rv);
  }
  const int32_t cl = clamp16(lv), cr = clamp16(rv);
  if (cl != 0 || cr != 0) ++nonzero_samples;
  left = static_cast<short>(cl);
  right = static_cast<short>(cr);
}

uint32_t Mixer::common_reg_read(uint32_t offset, bool byte) {
  Channel& m = channels[(reg16(0x280C) >> 8) & 0x3F];
  switch (offset) {
    case 0x2808:
    case 0x2809:
      set16(0x2808, (reg16(0x2808) & ~0x1F00u) | 0x0900u);
      break;
    case 0x2810:
    case 0x2811: {
      const uint32_t level = static_cast<uint32_t>(m.aeg_level() >> 16);
      const uint32_t eg = level < 0x3C0 ? level : 0x1FFF;
      set16(0x2810, (m.looped ? 0x8000u : 0u) | ((m.aeg_state() & 3) << 13) | eg);
      if (!(byte && offset == 0x2810)) m.looped = false;
      break;
    }
    case 0x2814:
    case 0x2815: {
      uint32_t position = m.position();
      if (std::max<uint32_t>(m.loop_start(), 3) < m.loop_end()) position = std::min(position, m.loop_end() - 3);
      set16(0x2814, position & 0xFFFF);
      break;
    }
    default:
      break;
  }
  return 0;
}

// ---------------------------------------------------------------------------
// Effects DSP.

void Mixer::ring_buffer_written() {
  const uint32_t r = reg16(0x2804);
  ring_mask = (0x2000u << ((r >> 13) & 3)) - 1;
  ring_base = (r & 0x3FF) << 11;
}

uint32_t Mixer::dsp_state_read(uint32_t offset, uint32_t size) {
  add_sends();
  int32_t v = 0;
  int split = 8;
  if (offset < 0x4400) {
    v = temp[((offset - 0x4000) >> 3) & 0x7F];
  } else if (offset < 0x4500) {
    v = mems[((offset - 0x4400) >> 3) & 0x1F];
  } else {
    v = mixs[((offset - 0x4500) >> 3) & 0xF];
    split = 4;
  }
  const bool high = (offset & 4) != 0;
  const uint32_t value = high ? (static_cast<uint32_t>(v >> split) & 0xFFFF) : (static_cast<uint32_t>(v) & ((1u << split) - 1));
  if (size == 1) return (offset & 1) ? (value >> 8) & 0xFF : value & 0xFF;
  return value;
}

void Mixer::dsp_state_write(uint32_t offset, uint32_t value, uint32_t size) {
  ++dsp_state_writes;
  add_sends();
  if (size == 4) size = 2;
  int32_t* word;
  int split = 8;
  if (offset < 0x4400) {
    word = &temp[((offset - 0x4000) >> 3) & 0x7F];
  } else if (offset < 0x4500) {
    word = &mems[((offset - 0x4400) >> 3) & 0x1F];
  } else {
    word = &mixs[((offset - 0x4500) >> 3) & 0xF];
    split = 4;
  }
  const uint32_t low_mask = (1u << split) - 1;
  uint32_t v = static_cast<uint32_t>(*word);
  const bool high = (offset & 4) != 0;
  const bool odd = (offset & 1) != 0;
  if (high) {
    if (size == 2) {
      v = (static_cast<uint32_t>(static_cast<int32_t>(static_cast<int16_t>(value))) << split) | (v & low_mask);
    } else if (!odd) {
      v = (v & ~(0xFFu << split)) | ((value & 0xFF) << split);
    } else {
      const uint32_t keep = v & ((1u << (split + 8)) - 1);
      v = keep | (static_cast<uint32_t>(static_cast<int32_t>(static_cast<int8_t>(value))) << (split + 8));
    }
  } else {
    if (size == 1 && odd) return;
    v = (v & ~low_mask) | (value & low_mask);
  }
  *word = static_cast<int32_t>(v);
}

void Mixer::dsp_decode() {
  dsp_dirty = false;
  dsp_idle = true;
  dsp_length = 0;
  for (int i = 0; i < 128; ++i) {
    const uint32_t at = 0x3400 + 16 * static_cast<uint32_t>(i);
    const uint64_t inst = (uint64_t{reg16(at)} << 48) | (uint64_t{reg16(at + 4)} << 32) |
                          (uint64_t{reg16(at + 8)} << 16) | uint64_t{reg16(at + 12)};
    bool zero = true;
    for (uint32_t b = 0; b < 16; ++b) zero = zero && regs[at + b] == 0;
    DspStep st;
    if (zero) {
      st.flags = DspStep::kZeroStep;
      program[i] = st;
      continue;
    }
    dsp_length = i + 1;
    auto bit = [inst](int n) { return (inst >> n) & 1u; };
    auto field = [inst](int hi, int lo) { return static_cast<uint8_t>((inst >> lo) & ((1u << (hi - lo + 1)) - 1)); };
    st.tra = field(63, 57);
    st.twa = field(55, 49);
    st.ira = field(44, 39);
    st.iwa = field(37, 33);
    st.ewa = field(27, 24);
    st.masa = field(14, 9);
    st.ysel = field(46, 45);
    st.shift = field(21, 20);
    uint16_t f = 0;
    if (bit(56)) f |= DspStep::kTwt;
    if (bit(47)) f |= DspStep::kXsel;
    if (bit(38)) f |= DspStep::kIwt;
    if (bit(28)) f |= DspStep::kEwt;
    if (bit(23)) f |= DspStep::kAdrl;
    if (bit(22)) f |= DspStep::kFrcl;
    if (bit(19)) f |= DspStep::kYrl;
    if (bit(18)) f |= DspStep::kNegb;
    if (bit(17)) f |= DspStep::kZero;
    if (bit(16)) f |= DspStep::kBsel;
    if (bit(30)) f |= DspStep::kMwt;
    if (bit(29)) f |= DspStep::kMrd;
    if (bit(31)) f |= DspStep::kTable;
    if (bit(8)) f |= DspStep::kAdreb;
    if (bit(7)) f |= DspStep::kNxadr;
    st.flags = f;
    st.input = std::min<uint8_t>(st.ira, kDspInputs - 1);
    st.store_shift = (st.shift == 1 || st.shift == 2) ? 1 : 0;
    st.store_saturates = st.shift < 2;
    st.memory_access = (i & 1) && (f & (DspStep::kMrd | DspStep::kMwt));
    program[i] = st;
  }
  if (dsp_length > 0) dsp_idle = false;
  dsp_op_count = 0;
  for (int i = 0; i < dsp_length; ++i) {
    const DspStep& st = program[i];
    const bool zero = st.flags & DspStep::kZeroStep;
    if (zero && i + 1 < dsp_length && (program[i + 1].flags & DspStep::kZeroStep)) continue;
    DspOp& op = dsp_ops[dsp_op_count++];
    op = DspOp{};
    op.index = static_cast<uint8_t>(i);
    if (zero) {
      op.kind = kZeroKind;
      continue;
    }
    // B: TEMP, ACC, zero, -TEMP, -ACC.
    const uint16_t f = st.flags;
    uint32_t b = 2;
    if (!(f & DspStep::kZero)) b = ((f & DspStep::kBsel) ? 1 : 0) + ((f & DspStep::kNegb) ? 3 : 0);
    op.kind = static_cast<uint16_t>(st.ysel + 4 * st.shift + 16 * b + ((f & DspStep::kXsel) ? 80 : 0) +
                                    ((f & DspStep::kTwt) ? 160 : 0) + ((f & DspStep::kFrcl) ? 320 : 0));
    op.shift = st.shift;
    op.tra = st.tra;
    op.twa = st.twa;
    op.input = st.input;
    op.iwa = st.iwa;
    op.ewa = st.ewa;
    op.coef = static_cast<uint16_t>(0x3000 + 4 * i);
    op.rare = static_cast<uint8_t>(((f & DspStep::kIwt) ? 1 : 0) | ((f & DspStep::kYrl) ? 2 : 0) |
                                   ((st.memory_access && (f & DspStep::kMrd)) ? 4 : 0) |
                                   ((st.memory_access && (f & DspStep::kMwt)) ? 8 : 0) |
                                   ((f & DspStep::kAdrl) ? 16 : 0) | ((f & DspStep::kEwt) ? 32 : 0));
    op.madrs = static_cast<uint16_t>(0x3200 + 4 * st.masa);
    op.adreb_mask = (f & DspStep::kAdreb) ? 0xFFF : 0;
    op.nxadr = (f & DspStep::kNxadr) ? 1 : 0;
    op.table = (f & DspStep::kTable) != 0;
  }
}

namespace {

// The part of a DSP step that its kind fixes: B, X, Y, ACC and the stored
// value, with TWT and FRCL.
template <uint32_t K>
[[gnu::always_inline]] inline void dsp_kernel(const DspOp& op, const uint8_t* image, int32_t* temp,
                                              uint32_t counter, const int32_t* in, int32_t& acc, int32_t& frc_reg,
                                              int32_t y_reg, int32_t& inputs, int32_t& shifted) {
  constexpr uint32_t ysel = K & 3, shift = (K >> 2) & 3, bsel = (K >> 4) % 5;
  constexpr bool xsel = (K % 160) >= 80, twt = (K / 160) & 1, frcl = (K / 320) & 1;
  const int32_t t = temp[(op.tra + counter) & 0x7F];
  inputs = in[op.input];
  int32_t b;
  if constexpr (bsel == 0) b = t;
  else if constexpr (bsel == 1) b = acc;
  else if constexpr (bsel == 2) b = 0;
  else if constexpr (bsel == 3) b = wrap32(0 - uint64_t(uint32_t(t)));
  else b = wrap32(0 - uint64_t(uint32_t(acc)));
  const int32_t x = xsel ? inputs : t;
  int32_t y;
  if constexpr (ysel == 0) y = frc_reg;
  else if constexpr (ysel == 1) y = static_cast<int16_t>(load16(image + op.coef)) >> 3;
  else if constexpr (ysel == 2) y = y_reg >> 11;
  else y = (y_reg >> 4) & 0xFFF;
  // SHIFT 0 and 1 saturate ACC or 2 x ACC to 24 bits, 2 and 3 wrap them.
  if constexpr (shift == 0) shifted = std::clamp(acc, -0x800000, 0x7FFFFF);
  else if constexpr (shift == 1) shifted = static_cast<int32_t>(std::clamp<int64_t>(int64_t{acc} * 2, -0x800000, 0x7FFFFF));
  else if constexpr (shift == 2) shifted = shl32(acc, 1);
  else shifted = acc;
  acc = wrap32(uint64_t(uint32_t(b)) + uint64_t((int64_t{x} * y) >> 12));
  if constexpr (twt) temp[(op.twa + counter) & 0x7F] = shifted;
  if constexpr (frcl) frc_reg = shift == 3 ? (shifted & 0xFFF) : (shifted >> 11);
}

// The rarer part of a DSP step, by its kind: 1 IWT, 2 YRL, 4 MRD, 8 MWT (a
// memory access on an odd step), 16 ADRL, 32 EWT, in the step's order.
template <uint32_t R>
[[gnu::always_inline]] inline void dsp_rare(const DspOp& op, uint8_t* image, uint8_t* ram, uint32_t counter,
                                            uint32_t base, uint32_t mask, int32_t* in, int32_t* pipeline,
                                            int32_t& y_reg, int32_t& adrs_reg, int32_t inputs, int32_t shifted) {
  if constexpr (R & 1) in[op.iwa] = pipeline[op.index & 3];
  if constexpr (R & 2) y_reg = inputs;
  if constexpr (R & 12) {
    uint32_t a = load16(image + op.madrs) + (static_cast<uint32_t>(adrs_reg) & op.adreb_mask) + op.nxadr;
    a = op.table ? (a & 0xFFFF) : ((a + counter) & mask);
    const uint32_t address = (base + 2 * a) & 0x1FFFFEu;
    if constexpr ((R & 4) != 0) pipeline[(op.index + 2) & 3] = float_to_int(load16(ram + address));
    if constexpr ((R & 8) != 0) store16(ram + address, int_to_float(shifted));
  }
  if constexpr (R & 16) adrs_reg = op.shift == 3 ? (shifted >> 12) : (inputs >> 16);
  if constexpr (R & 32) {
    uint8_t* const at = image + 0x4580 + 4u * op.ewa;
    store16(at, (static_cast<uint32_t>(shifted) >> 8) & 0xFFFF);
    store16(at + 2, 0);
  }
}

}  // namespace

[[gnu::flatten]] void Mixer::dsp_step() {
  if (dsp_dirty) {
    dsp_decode();
    if (dsp_idle) return;
  } else if (dsp_idle) {
    return;
  }
  add_sends();
  // Locals, so that stores to guest memory leave them in registers.
  uint8_t* const image = regs;
  uint8_t* const ram = wave_ram;
  int32_t* const tmp = temp;
  const uint32_t counter = mdec_ct;
  const uint32_t base = ring_base, mask = ring_mask;
  // Every input by IRA: MEMS (written back at the end), MIXS and EXTS
  // scaled to 24 bits (neither changes while the program runs), then zero.
  int32_t in[kDspInputs];
  std::memcpy(in, mems, sizeof mems);
  for (uint32_t k = 0; k < 16; ++k) in[32 + k] = shl32(mixs[k], 4);
  for (uint32_t k = 0; k < 2; ++k) in[48 + k] = shl32(static_cast<int16_t>(load16(image + 0x45C0 + 4 * k)), 8);
  in[50] = 0;
  int32_t acc = 0, frc_reg = 0, y_reg = 0, adrs_reg = 0;
  int32_t pipeline[4] = {0, 0, 0, 0};
  const DspOp* const end = dsp_ops + dsp_op_count;
  for (const DspOp* op = dsp_ops; op != end; ++op) {
    int32_t inputs, shifted;
    switch (op->kind) {
#define VELT_DSP_CASE(k) \
  case (k):              \
    dsp_kernel<(k)>(*op, image, tmp, counter, in, acc, frc_reg, y_reg, inputs, shifted); \
    break;
#define VELT_DSP_CASE4(k) VELT_DSP_CASE(k) VELT_DSP_CASE((k) + 1) VELT_DSP_CASE((k) + 2) VELT_DSP_CASE((k) + 3)
#define VELT_DSP_CASE16(k) VELT_DSP_CASE4(k) VELT_DSP_CASE4((k) + 4) VELT_DSP_CASE4((k) + 8) VELT_DSP_CASE4((k) + 12)
#define VELT_DSP_CASE64(k) VELT_DSP_CASE16(k) VELT_DSP_CASE16((k) + 16) VELT_DSP_CASE16((k) + 32) VELT_DSP_CASE16((k) + 48)
      VELT_DSP_CASE64(0) VELT_DSP_CASE64(64) VELT_DSP_CASE64(128) VELT_DSP_CASE64(192) VELT_DSP_CASE64(256)
      VELT_DSP_CASE64(320) VELT_DSP_CASE64(384) VELT_DSP_CASE64(448) VELT_DSP_CASE64(512) VELT_DSP_CASE64(576)
#undef VELT_DSP_CASE64
#undef VELT_DSP_CASE16
#undef VELT_DSP_CASE4
#undef VELT_DSP_CASE
      case kZeroKind: {
        const int32_t t = tmp[counter & 0x7F];
        acc = wrap32(uint64_t(uint32_t(t)) + uint64_t((int64_t{t} * frc_reg) >> 12));
        continue;
      }
      default:
        __builtin_unreachable();
    }
    if (op->rare == 0) continue;
    switch (op->rare) {
#define VELT_DSP_RARE(r)                                                                                       \
  case (r):                                                                                                    \
    dsp_rare<(r)>(*op, image, ram, counter, base, mask, in, pipeline, y_reg, adrs_reg, inputs, shifted); \
    break;
#define VELT_DSP_RARE4(r) VELT_DSP_RARE(r) VELT_DSP_RARE((r) + 1) VELT_DSP_RARE((r) + 2) VELT_DSP_RARE((r) + 3)
      VELT_DSP_RARE(1) VELT_DSP_RARE(2) VELT_DSP_RARE(3) VELT_DSP_RARE4(4) VELT_DSP_RARE4(8) VELT_DSP_RARE4(12)
      VELT_DSP_RARE4(16) VELT_DSP_RARE4(20) VELT_DSP_RARE4(24) VELT_DSP_RARE4(28) VELT_DSP_RARE4(32)
      VELT_DSP_RARE4(36) VELT_DSP_RARE4(40) VELT_DSP_RARE4(44) VELT_DSP_RARE4(48) VELT_DSP_RARE4(52)
      VELT_DSP_RARE4(56) VELT_DSP_RARE4(60)
#undef VELT_DSP_RARE4
#undef VELT_DSP_RARE
      default:
        __builtin_unreachable();
    }
  }
  std::memcpy(mems, in, sizeof mems);
  if (--mdec_ct == 0) mdec_ct = ring_mask + 1;
}

}  // namespace velt::aica
