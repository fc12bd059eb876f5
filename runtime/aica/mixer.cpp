// The mixer as a whole: its tables, construction and reset, one stereo
// sample (channels, effects outputs, volume, clipping), the monitor registers
// and the probe.
#include "runtime/aica/mixer.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "runtime/aica/mixer_dsp_code.h"
#include "runtime/aica/mixer_internal.h"
#include "runtime/core/helpers.h"

namespace velt::aica {

namespace {

// Threshold and knee add up to 32767, and tanh stays at or below 1, so the bent curve cannot pass
// the 16-bit maximum. Change one and the other has to follow.
constexpr float kSoftClipThreshold = 24576.0f;
constexpr float kSoftClipKnee = 8191.0f;

struct PlfoTable {
  int32_t values[8][256];
  PlfoTable() {
    for (int i = 0; i < 256; ++i) values[0][i] = 1024;
    // Row 0 is filled separately because this formula would still give it a depth of 231/128
    // cents. 153600 is 1200 cents times 128, so column 128 is unity and column 0 the full depth
    // down: row 7, column 0 gives 1024 * 2^(-0.1925), floored to 896.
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
      // Index 16 gives exactly 16384 and index 8 gives 23170. Index 240 is the last to give 1;
      // from 241 on the floor makes the gain 0.
      const long double part = std::exp2l(-static_cast<long double>(i % 16) / 16.0L);
      values[i] = static_cast<int32_t>(std::floor(32768.0L * whole * part));
    }
  }
};

// The table is built on the first call, so the reference bound to it below refers to finished
// values.
const PlfoTable& plfo_table() {
  static const PlfoTable table;
  return table;
}

const TlTable& tl_table() {
  static const TlTable table;
  return table;
}
int32_t clamp16(int64_t v) { return static_cast<int32_t>(std::clamp<int64_t>(v, -32768, 32767)); }

// The sound-chip probe: a per-sample text trace, on when VELT_AICA_PROBE
// holds "FIRST,COUNT[,PATH]". The file is closed when the process exits.
struct Probe {
  uint64_t first = 0;
  uint64_t count = 0;
  FILE* file = nullptr;

  Probe() {
    const char* text = env_text("VELT_AICA_PROBE");
    if (!text) return;
    unsigned long long f = 0, c = 0;
    char path[260] = "aica_probe.txt";
    // Two converted fields are enough, and the default path then stays. With fewer, `file` stays
    // null and the probe is off. The width 259 leaves room for the terminator.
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

  // Subtracting `first` avoids the overflow that `first + count` could have, but needs the n >=
  // first test before it. With 100,3 the samples 100 to 102 are in range.
  bool in_range(uint64_t n) const { return file && n >= first && n - first < count; }
};

Probe& probe() {
  static Probe instance;
  return instance;
}

// Made when the program starts, so that each sample only looks at it.
Probe& the_probe = probe();
}  // namespace

const int32_t (&kPlfoScales)[8][256] = plfo_table().values;
const int32_t (&kTlLut)[1024] = tl_table().values;
const int32_t kVolumeLut[16] = {0,    256,  362,  512,  724,   1024,  1448,  2048,
                                2896, 4096, 5792, 8192, 11585, 16384, 23170, 32768};

int32_t adpcm_decode(uint32_t n, int32_t& step, int32_t previous) { return decode_nibble(n, step, previous); }

// ---------------------------------------------------------------------------
// Construction and reset.

namespace {

static_assert(sizeof(ChannelLanes) % (4 * ChannelLanes::kCount) == 0, "lanes are whole rows of 4-byte fields");

// Every field of channel `c` in the lanes set to zero.
void clear_lane(ChannelLanes& lanes, uint32_t c) {
  // Field r of channel c is word r * 64 + c, which holds only while each lane field has 4-byte
  // elements.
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

// Assigning a fresh Channel also drops its mixer, lanes and regs pointers, so channels_init() has
// to run before the channel is used again. The lane is cleared first, then given its nonzero
// starting values; ~0 and -1 mark the filter coefficients and gains as not yet made.
void Mixer::reset_channel(uint32_t c) {
  Channel& ch = channels[c];
  ch = Channel{};
  ch.alfo_shift = 8;
  ch.plfo_row = kPlfoScales[0];
  // Every channel is reset at once, back in the lane of its number.
  ch.lane = c;
  lane_channel[c] = static_cast<uint8_t>(c);
  clear_lane(*lanes, c);
  send_routes.stale = true;
  lanes->filter_cutoff[c] = ~0u;
  lanes->adpcm_step[c] = 127;
  lanes->gain_base[c] = -1;
  active_bits &= ~(uint64_t{1} << c);
}

// The counter starts at 1, not 0, since a run reloads it from the ring size when it reaches 0.
// Clearing TEMP puts its window at 0, and run_dsp_code() moves it to the counter when the two
// differ.
void Mixer::dsp_reset() {
  temp.clear();
  std::memset(mems, 0, sizeof mems);
  std::memset(mixs, 0, sizeof mixs);
  ring_base = 0;
  ring_mask = 0x7FFF;
  mdec_ct = 1;
  dsp_idle = true;
  dsp_dirty = true;
  dsp_code_live = false;
  dsp_length = 0;
  for (DspStep& s : program) s = DspStep{};
}

// The register image is left as it is: channels_init() derives the channels' state from whatever
// it holds.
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
    // Comes after the register writes, so that the channel ends up silent whatever they set up.
    ch.silence();
  }
}

void Mixer::channel_reg_written(uint32_t channel, uint32_t offset, uint32_t size) {
  channel &= 0x3F;
  offset &= 0x7F;
  const Probe& p = the_probe;
  if (p.in_range(samples))
    std::fprintf(p.file, "    write ch%02u +%02X size %u -> %04X (before sample %llu)\n", channel, offset, size,
                 reg16(channel * 0x80 + (offset & 0x7E)), static_cast<unsigned long long>(samples));
  // A write may change where a channel's send goes.
  add_sends();
  channels[channel].reg_write(offset, size);
}

void Mixer::add_sends() {
  if (!sends_pending) return;
  // Cleared before the work, so that one sample's sends are added only once. The sums go through
  // unsigned arithmetic to wrap instead of overflowing.
  sends_pending = false;
  for (uint32_t l = 0; l < 64; ++l) {
    const int32_t send = static_cast<int32_t>((int64_t{lanes->out_sample[l]} * lanes->gain_dsp[l]) >> 15);
    lanes->out_dsp[l] = send;
    mixs[lanes->isel[l]] = wrap32(uint64_t(uint32_t(mixs[lanes->isel[l]])) + uint32_t(send));
  }
}

int Mixer::active_channels() const { return std::popcount(active_bits); }
void Mixer::sample(short& left, short& right) {
  ++samples;
  // Numbers count from 0 here. Between calls `samples` is therefore the number of the sample to
  // come, which is what the write trace prints.
  const uint64_t s = samples - 1;
  const Probe& p = the_probe;
  const bool tracing = p.in_range(s);
  if (tracing) {
    static uint8_t shadow[0x2000];
    static bool have = false;
    // The first traced sample only takes the copy. Later ones list the bytes of the channel
    // registers that differ from the previous traced sample.
    if (have)
      for (uint32_t i = 0; i < 0x2000; ++i)
        if (shadow[i] != regs[i])
          std::fprintf(p.file, "    changed ch%02u +%02X: %02X -> %02X\n", i >> 7, i & 0x7F, shadow[i], regs[i]);
    std::memcpy(shadow, regs, sizeof shadow);
    have = true;
  }

  // Sends still waiting from the last sample are dropped here, since the sums they belonged to are
  // cleared.
  std::memset(mixs, 0, sizeof mixs);
  sends_pending = false;
  int32_t dry_left = 0, dry_right = 0;
  mix_channels(dry_left, dry_right, tracing ? p.file : nullptr);

  std::memset(regs + 0x45C0, 0, 8);
  dsp_step();

  int32_t out_left = dry_left, out_right = dry_right;
  if (!dsp_idle) mix_effects(out_left, out_right);
  if (tracing)
    std::fprintf(p.file, "sample %llu dry %d %d dsp %d %d\n", static_cast<unsigned long long>(s), dry_left, dry_right,
                 wrap32(uint64_t(uint32_t(out_left)) - uint32_t(dry_left)),
                 wrap32(uint64_t(uint32_t(out_right)) - uint32_t(dry_right)));

  const uint32_t master = reg16(0x2800);
  // Bit 15 makes the output mono. The sum is taken in 64 bits so it cannot overflow, and the shift
  // rounds down: 3 and -6 give -2.
  if (master & 0x8000) out_left = out_right = static_cast<int32_t>((int64_t{out_left} + out_right) >> 1);
  const int64_t g = kVolumeLut[master & 0xF];
  // Volume 15 has gain 32768 and leaves the sample unchanged; 13 halves it. The results stay
  // 64-bit until clamp16() so that loud mixes saturate rather than wrap.
  int64_t lv = (int64_t{out_left} * g) >> 15;
  int64_t rv = (int64_t{out_right} * g) >> 15;
  if (master & 0x100) {
    lv >>= 2;
    rv >>= 2;
  }
  if (soft_clip && *soft_clip) {
    // Works on the magnitude so that both signs bend alike, and passes values up to the threshold
    // through. For 32767 the excess is one knee, so the result is 24576 + 8191 * tanh(1), cut to
    // 30814.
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

// The result goes into the register image, and the return value is 0 for every offset. Bits 8 to
// 13 of 0x280C choose the channel being monitored.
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
      // Attenuation from 0x3C0 up reads as all 13 bits set. A looped channel in state 2 at level
      // 0x100 reads 0xC100.
      const uint32_t eg = level < 0x3C0 ? level : 0x1FFF;
      set16(0x2810, (m.looped ? 0x8000u : 0u) | ((m.aeg_state() & 3) << 13) | eg);
      // Reading the loop flag clears it. The flag is bit 15, in the byte at 0x2811, so a byte read
      // of 0x2810 does not see it and leaves it set.
      if (!(byte && offset == 0x2810)) m.looped = false;
      break;
    }
    case 0x2814:
    case 0x2815: {
      uint32_t position = m.position();
      // The test also guarantees a loop end above 3, so the subtraction cannot wrap. With a loop
      // from 10 to 100, position 99 reads as 97.
      if (std::max<uint32_t>(m.loop_start(), 3) < m.loop_end()) position = std::min(position, m.loop_end() - 3);
      set16(0x2814, position & 0xFFFF);
      break;
    }
    default:
      break;
  }
  return 0;
}
}  // namespace velt::aica
