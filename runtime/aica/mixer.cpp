#include "runtime/aica/mixer.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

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

Mixer::Mixer(uint8_t* regs, uint8_t* wave_ram) : regs(regs), wave_ram(wave_ram) {
  channels = new Channel[64];
  for (int c = 0; c < 64; ++c) {
    Channel& ch = channels[c];
    ch.adpcm_step = 127;
    ch.alfo_shift = 8;
    ch.plfo_row = kPlfoScales[0];
  }
  dsp_reset();
  channels_init();
}

Mixer::~Mixer() { channels_free(); }

void Mixer::channels_free() {
  delete[] channels;
  channels = nullptr;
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
  for (int c = 0; c < 64; ++c) {
    Channel& ch = channels[c];
    ch = Channel{};
    ch.adpcm_step = 127;
    ch.alfo_shift = 8;
    ch.plfo_row = kPlfoScales[0];
  }
  channels_init();
  key_ons = key_offs = samples = nonzero_samples = 0;
}

void Mixer::channels_init() {
  for (uint32_t c = 0; c < 64; ++c) {
    Channel& ch = channels[c];
    ch.mixer = this;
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
  channels[channel].reg_write(offset, size);
}

int Mixer::active_channels() const {
  int n = 0;
  for (int c = 0; c < 64; ++c) n += channels[c].active ? 1 : 0;
  return n;
}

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
  stream_kind = static_cast<uint8_t>(4 * format() + (loop ? 2 : 0) + (link ? 1 : 0));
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
  start = ((r0 & 0x7F) << 16) | reg16(0x04);
  if (((r0 >> 7) & 3) == 0) start &= ~1u;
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
  attack = kAegAttackSps[effective_rate(rates & 0x1F)];
  decay1 = static_cast<uint32_t>(kAegDsrSps[effective_rate((rates >> 6) & 0x1F)]);
  decay2 = static_cast<uint32_t>(kAegDsrSps[effective_rate((rates >> 11) & 0x1F)]);
  release = static_cast<uint32_t>(kAegDsrSps[effective_rate(r14 & 0x1F)]);
  decay_level = ((r14 >> 5) & 0x1F) << 5;
}

void Mixer::Channel::update_pitch() {
  const uint32_t pitch = reg16(0x18);
  const uint32_t oct = (pitch >> 11) & 0xF;
  const uint32_t fns = (pitch & 0x3FF) | 0x400;
  step = oct < 8 ? fns << oct : fns >> (16 - oct);
}

void Mixer::Channel::update_filter() {
  const uint32_t r28 = reg16(0x28);
  const uint32_t q = r28 & 0x1F;
  bool open = true;
  for (uint32_t o = 0x2C; o <= 0x3C; o += 4) open = open && (reg16(o) & 0x1FFF) >= 0x1FF8;
  if ((r28 & 0x20) || (open && q == 4)) {
    filter_on = false;
    return;
  }
  filter_on = true;
  filter_q = kQTable[q];
  filter_cutoff = ~0u;
  const uint32_t r40 = reg16(0x40), r44 = reg16(0x44);
  feg_attack = static_cast<uint32_t>(kAegDsrSps[effective_rate((r40 >> 8) & 0x1F)]);
  feg_decay1 = static_cast<uint32_t>(kAegDsrSps[effective_rate(r40 & 0x1F)]);
  feg_decay2 = static_cast<uint32_t>(kAegDsrSps[effective_rate((r44 >> 8) & 0x1F)]);
  feg_release = static_cast<uint32_t>(kAegDsrSps[effective_rate(r44 & 0x1F)]);
  feg_rates[0] = feg_attack;
  feg_rates[1] = feg_decay1;
  feg_rates[2] = feg_decay2;
  feg_rates[3] = feg_release;
}

void Mixer::Channel::update_sends() {
  const uint32_t r20 = reg16(0x20), r24 = reg16(0x24), r28 = reg16(0x28);
  const uint32_t t = (r28 & 0x40) ? 0 : (r28 >> 8) & 0xFF;
  const uint32_t h = t + kSendLevel[(r24 >> 8) & 0xF];
  const uint32_t pan = r24 & 0x1F;
  const uint32_t p = kSendLevel[~pan & 0xF];
  if (pan & 0x10) {
    att_left = h;
    att_right = h + p;
  } else {
    att_left = h + p;
    att_right = h;
  }
  att_dsp = t + kSendLevel[(r20 >> 4) & 0xF];
  gain_base = ~0u;
}

void Mixer::Channel::update_lfo() {
  const uint32_t r = reg16(0x1C);
  alfo_shift = static_cast<uint8_t>(8 - (r & 7));
  alfo_wave = (r >> 3) & 3;
  plfo_row = kPlfoScales[(r >> 5) & 7];
  plfo_wave = (r >> 8) & 3;
  if (alfo_wave == 3 && plfo_wave == 3) {
    lfo_period = lfo_countdown = 1;
  } else {
    const uint32_t lfof = (r >> 10) & 0x1F;
    const int32_t b = 128 >> (lfof >> 2);
    lfo_period = lfo_countdown = static_cast<int32_t>((~lfof & 3) + 1) * b + 4 * b - 4;
  }
  if (r & 0x8000) lfo_phase = 0;
  lfo_evaluate();
}

void Mixer::Channel::lfo_evaluate() {
  alfo = static_cast<uint8_t>(lfo_value(alfo_wave, lfo_phase) >> alfo_shift);
  plfo = plfo_row[lfo_value(plfo_wave, lfo_phase)];
}

void Mixer::Channel::copy_live_bits() {
  voff = (regs[0x28] & 0x40) != 0;
  loop_link = (regs[0x15] & 0x40) != 0;
  for (uint32_t i = 0; i < 4; ++i) feg_targets[i] = (reg16(0x30 + 4 * i) & 0x1FFF) << 16;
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
      loop_start = reg16(0x08);
      loop_end = reg16(0x0C);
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
      dsp_input = &mixer->mixs[reg16(0x20) & 0xF];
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

void Mixer::key_channels() {
  for (int c = 0; c < 64; ++c) {
    Channel& ch = channels[c];
    if (ch.key_on_bit() && ch.aeg_state == 3) {
      ch.key_on();
      ++key_ons;
    } else if (!ch.key_on_bit() && ch.aeg_state != 3) {
      ch.key_off();
      ++key_offs;
    }
  }
}

void Mixer::Channel::silence() {
  active = false;
  aeg_state = 3;
  clear_kyonb();
  aeg_level = 0x3FF0000;
  position = 0;
}

void Mixer::Channel::key_on() {
  aeg_level = 0x2800000;
  aeg_state = 0;
  feg_level = (reg16(0x2C) & 0x1FFF) << 16;
  feg_state = 0;
  filter_y1 = filter_y2 = filter_error = 0;
  active = true;
  position = 0;
  fraction = 0;
  looped = false;
  adpcm_step = 127;
  adpcm_saved_step = 0;
  adpcm_saved_sample = 0;
  adpcm_saved = false;
  s0 = 0;
  (this->*decode_initial)();
}

void Mixer::Channel::key_off() {
  aeg_state = 3;
  feg_state = 3;
}

// ---------------------------------------------------------------------------
// Sample streams.

int32_t Mixer::Channel::pcm_sample(PcmsType t, uint32_t i) const {
  const uint8_t* ram = mixer->wave_ram;
  if (t == Pcm16) {
    const uint32_t a = (start + 2 * i) & 0x1FFFFEu;
    return static_cast<int16_t>(load16(ram + a));
  }
  return static_cast<int8_t>(ram[(start + i) & 0x1FFFFFu]) * 256;
}

uint32_t Mixer::Channel::nibble(uint32_t i) const {
  const uint8_t byte = mixer->wave_ram[(start + i / 2) & 0x1FFFFFu];
  return (i & 1) ? byte >> 4 : byte & 0xFu;
}

int32_t Mixer::Channel::next_noise() {
  noise_seed = noise_seed * 1103515245u + 12345u;
  return static_cast<int32_t>(noise_seed) >> 16;
}

int32_t Mixer::Channel::interpolated() const {
  const int32_t f = static_cast<int32_t>(fraction);
  return (((1024 - f) * s0) >> 10) + ((f * s1) >> 10);
}

template <Mixer::PcmsType T, bool Loop, bool Link>
void Mixer::Channel::stream_step() {
  const uint32_t pos = fraction + ((static_cast<uint32_t>(plfo) * step) >> 10);
  fraction = pos & 0x3FF;
  if (pos <= 0x3FF) return;
  const uint32_t end = T == AdpcmStream ? (loop_end + 3) & ~3u : loop_end;
  const uint32_t limit = end >= loop_start ? end : loop_start;
  uint32_t n = pos >> 10;
  // The ADPCM decoder's step to the nibble at `position`, reusing the
  // look-ahead's result when it started from the same state.
  auto decode_position = [this] {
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
// Envelopes, filter, LFO.

int32_t Mixer::Channel::filter(int32_t x) {
  const uint32_t c = feg_level >> 16;
  if (c != filter_cutoff) {
    filter_cutoff = c;
    const uint32_t e = (c >> 9) & 0xF;
    const int64_t m = (c & 0x1FF) | 0x200;
    const uint64_t k =
        ((static_cast<uint64_t>((m - 1) >> 3) * ((static_cast<uint64_t>(m) << 30) >> (2 * (15 - e)))) >> 17);
    const int64_t f = (m << e) << 5;
    const int64_t g = f + (filter_q * f) / 4096;
    filter_k = static_cast<int64_t>(k);
    filter_a = (int64_t{1} << 31) - g - filter_k;
    filter_b = (int64_t{1} << 30) - g;
    filter_feedback = e > 0 ? ~uint64_t{0} : 0;
  }
  const uint64_t acc = static_cast<uint64_t>(int64_t{filter_y1} * filter_a) -
                       static_cast<uint64_t>(int64_t{x} * filter_k) -
                       static_cast<uint64_t>(int64_t{filter_y2} * filter_b) -
                       (static_cast<uint64_t>(int64_t{filter_error}) & filter_feedback);
  const int32_t y = static_cast<int32_t>(static_cast<int64_t>(acc) >> 30);
  filter_error = wrap32((static_cast<uint64_t>(static_cast<int64_t>(y)) << 30) - acc);
  filter_y2 = filter_y1;
  filter_y1 = std::clamp(y, -0x80000, 0x7FFFF);
  return filter_y1;
}

bool Mixer::Channel::envelope_step() {
  switch (aeg_state) {
    case 0: {
      if (attack == 0) break;
      const int64_t level = int64_t{aeg_level} - 1 -
                            static_cast<int64_t>((static_cast<uint64_t>(static_cast<uint32_t>(aeg_level)) << 16) / attack);
      if (level <= 0xFFFF) {
        aeg_level = 0;
        if (!loop_link) aeg_state = 1;
      } else {
        aeg_level = static_cast<int32_t>(level);
      }
      break;
    }
    case 1:
      aeg_level = wrap32(uint64_t(uint32_t(aeg_level)) + decay1);
      if (static_cast<uint32_t>(aeg_level >> 16) >= decay_level) aeg_state = 2;
      break;
    case 2:
      aeg_level = wrap32(uint64_t(uint32_t(aeg_level)) + decay2);
      if (aeg_level > 0x3FEFFFF) {
        aeg_level = 0x3FF0000;
        aeg_state = 3;
        clear_kyonb();
      }
      break;
    default:
      aeg_level = wrap32(uint64_t(uint32_t(aeg_level)) + release);
      if (aeg_level > 0x3FEFFFF) {
        silence();
        return false;
      }
      break;
  }
  return true;
}

void Mixer::Channel::filter_envelope_step() {
  const uint32_t target = feg_targets[feg_state & 3];
  const uint32_t rate = feg_rates[feg_state & 3];
  if (feg_level < target) {
    feg_level += std::min(rate, target - feg_level);
  } else if (feg_level > target) {
    feg_level -= std::min(rate, feg_level - target);
  } else if (feg_state < 2) {
    ++feg_state;
  }
}

void Mixer::Channel::lfo_step() {
  if (--lfo_countdown > 0) return;
  lfo_countdown = lfo_period;
  ++lfo_phase;
  lfo_evaluate();
}

// ---------------------------------------------------------------------------
// One stereo sample.

namespace {

// The channels' work of one sample: the dry sums and the DSP inputs. The
// traced instance also writes the probe's channel lines.
template <bool Trace>
[[gnu::flatten]] void mix_channels(Mixer& mixer, FILE* file, int32_t& dry_left, int32_t& dry_right) {
  Mixer::Channel* const channels = mixer.channels;
  for (int c = 0; c < 64; ++c) {
    Mixer::Channel& ch = channels[c];
    if (!ch.active) continue;
    const uint32_t was_position = ch.position, was_fraction = ch.fraction;
    const int32_t was_s0 = ch.s0, was_s1 = ch.s1, was_level = ch.aeg_level >> 16;
    const uint32_t was_state = ch.aeg_state;

    int32_t x = shl32(ch.interpolated(), 4);
    if (ch.filter_on) x = ch.filter(x);
    const uint32_t base =
        ch.voff ? 0 : std::min<uint32_t>(255, static_cast<uint32_t>(ch.aeg_level >> 18) + ch.alfo);
    if (base != ch.gain_base) {
      ch.gain_base = base;
      ch.gain_left = kTlLut[std::min<uint32_t>(255, base + ch.att_left)];
      ch.gain_right = kTlLut[std::min<uint32_t>(255, base + ch.att_right)];
      ch.gain_dsp = kTlLut[std::min<uint32_t>(255, base + ch.att_dsp)];
    }
    const int32_t l = static_cast<int32_t>((int64_t{x} * ch.gain_left) >> 19);
    const int32_t r = static_cast<int32_t>((int64_t{x} * ch.gain_right) >> 19);
    const int32_t d = static_cast<int32_t>((int64_t{x} * ch.gain_dsp) >> 15);
    dry_left = wrap32(uint64_t(uint32_t(dry_left)) + uint32_t(l));
    dry_right = wrap32(uint64_t(uint32_t(dry_right)) + uint32_t(r));

    if (ch.envelope_step()) {
      if (ch.filter_on) ch.filter_envelope_step();
      switch (ch.stream_kind) {
#define VELT_STREAM_CASE(t)                                       \
  case 4 * (t):                                                   \
    ch.stream_step<static_cast<Mixer::PcmsType>(t), false, false>(); \
    break;                                                        \
  case 4 * (t) + 1:                                               \
    ch.stream_step<static_cast<Mixer::PcmsType>(t), false, true>();  \
    break;                                                        \
  case 4 * (t) + 2:                                               \
    ch.stream_step<static_cast<Mixer::PcmsType>(t), true, false>();  \
    break;                                                        \
  case 4 * (t) + 3:                                               \
    ch.stream_step<static_cast<Mixer::PcmsType>(t), true, true>();   \
    break;
        VELT_STREAM_CASE(0) VELT_STREAM_CASE(1) VELT_STREAM_CASE(2) VELT_STREAM_CASE(3) VELT_STREAM_CASE(4)
#undef VELT_STREAM_CASE
        default:
          __builtin_unreachable();
      }
      ch.lfo_step();
    }
    if constexpr (Trace) {
      const uint32_t r0 = ch.reg16(0x00), r28 = ch.reg16(0x28);
      std::fprintf(file,
                   "  ch%02d fmt%u lp%u CA %5u LSA %5u LEA %5u s0 %6d s1 %6d fp %4u aeg %3d/%d TL %3u flt%d L %6d R "
                   "%6d dsp %7d\n",
                   c, (r0 >> 7) & 3, (r0 >> 9) & 1, was_position, ch.loop_start, ch.loop_end, was_s0, was_s1,
                   was_fraction, was_level, static_cast<int>(was_state), (r28 >> 8) & 0xFF, ch.filter_on ? 1 : 0, l,
                   r, d);
    }
    *ch.dsp_input = wrap32(uint64_t(uint32_t(*ch.dsp_input)) + uint32_t(d));
  }
}

}  // namespace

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
  int32_t dry_left = 0, dry_right = 0;
  if (tracing)
    mix_channels<true>(*this, p.file, dry_left, dry_right);
  else
    mix_channels<false>(*this, nullptr, dry_left, dry_right);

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
      const uint32_t level = static_cast<uint32_t>(m.aeg_level >> 16);
      const uint32_t eg = level < 0x3C0 ? level : 0x1FFF;
      set16(0x2810, (m.looped ? 0x8000u : 0u) | ((m.aeg_state & 3) << 13) | eg);
      if (!(byte && offset == 0x2810)) m.looped = false;
      break;
    }
    case 0x2814:
    case 0x2815: {
      uint32_t position = m.position;
      if (std::max<uint32_t>(m.loop_start, 3) < m.loop_end) position = std::min(position, m.loop_end - 3);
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

uint32_t Mixer::dsp_state_read(uint32_t offset, uint32_t size) const {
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
