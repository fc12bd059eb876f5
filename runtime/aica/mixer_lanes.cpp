// The channels' work of one sample over groups of eight lanes: the plain C++
// passes, the same with 256-bit vectors where the machine has AVX2 (with the
// steps it shares with the SSE2 passes in mixer_lane_ops.h), and the choice
// among them and the SSE2 passes (mixer_lanes_sse2.cpp).
#include "runtime/aica/mixer.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "runtime/aica/mixer_internal.h"
#include "runtime/aica/mixer_lanes.h"

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
// The steps shared with the SSE2 passes, built for AVX2 here (the AVX2
// operations inline only into code built for it).
#pragma GCC push_options
#pragma GCC target("avx2,bmi,bmi2,popcnt")
#include "runtime/aica/mixer_lane_ops.h"
#pragma GCC pop_options
#endif

namespace velt::aica {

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

// The work of one sample for lanes b to b+7 whose bits are set in `live`,
// in plain C++: each channel's steps in turn.
struct PlainPasses {
  struct Queue {
    static constexpr int32_t size = 0;
  };
  static void adpcm(ChannelLanes&, Queue&) {}

  // The group adds its outputs to the totals as it goes; without `sends`
  // it keeps the sample the effects send is made from.
  static constexpr bool kDefersSends = true;
  static void finish(const ChannelLanes&, Totals&, bool) {}
  static void silent(ChannelLanes& L, uint32_t b) {
    for (uint32_t i = b; i < b + 8; ++i) L.out_left[i] = L.out_right[i] = L.out_dsp[i] = L.out_sample[i] = 0;
  }

  static void outputs(ChannelLanes& L, uint32_t i, bool sends) {
    const int32_t f = static_cast<int32_t>(L.fraction[i]);
    int32_t x = shl32((((1024 - f) * L.s0[i]) >> 10) + ((f * L.s1[i]) >> 10), 4);
    if (L.filter_on[i]) {
      const uint64_t acc = static_cast<uint64_t>(int64_t{L.filter_y1[i]} * L.filter_a[i]) -
                           static_cast<uint64_t>(int64_t{x} * L.filter_k[i]) -
                           static_cast<uint64_t>(int64_t{L.filter_y2[i]} * L.filter_b[i]) +
                           (static_cast<uint32_t>(L.filter_error[i]) & static_cast<uint32_t>(L.filter_feedback[i]));
      const int32_t y = static_cast<int32_t>(static_cast<int64_t>(acc) >> 30);
      L.filter_error[i] = static_cast<int32_t>(acc & 0x3FFFFFFF);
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
    if (sends)
      L.out_dsp[i] = static_cast<int32_t>((int64_t{x} * L.gain_dsp[i]) >> 15);
    else
      L.out_sample[i] = x;
  }

  // The amplitude envelope; false when the release ran out. (A lane whose
  // envelope holds still, ChannelLanes::level_still, stays so here.)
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
  // loop's end that neither lands on nor looks ahead to an Adpcm loop start
  // nor looks ahead past the end, and every stream that stays on its sample; false for the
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
    if (L.link[i] && L.aeg_state[i] == 0 && to >= loop_start) {
      L.aeg_state[i] = 1;
      L.level_still[i] = 0;
    }
    L.position[i] = to;
    if (adpcm) {
      // The decoder's look-ahead from the same state gives the same, so each
      // step decodes.
      auto nibble = [&](uint32_t k) {
        const uint8_t byte = ram[(L.start[i] + k / 2) & 0x1FFFFFu];
        return (k & 1) ? byte >> 4 : byte & 0xFu;
      };
      int32_t step = L.adpcm_step[i], sample = L.s0[i];
      const uint32_t first = position + 1, window = (L.start[i] + first / 2) & 0x1FFFFFu;
      if (std::endian::native == std::endian::little && n <= 8 && window < 0x1FFFF9u) {
        // The nibbles from the first, and the look-ahead's after them, in
        // one read of eight bytes.
        uint64_t nibbles;
        std::memcpy(&nibbles, ram + window, 8);
        nibbles >>= 4 * (first & 1);
        for (uint32_t k = 0; k < n; ++k, nibbles >>= 4)
          sample = decode_nibble(static_cast<uint32_t>(nibbles) & 15, step, sample);
        L.s0[i] = sample;
        L.adpcm_step[i] = step;
        L.s1[i] = decode_nibble(static_cast<uint32_t>(nibbles) & 15, step, sample);
        return true;
      }
      for (uint32_t k = first; k <= to; ++k) sample = decode_nibble(nibble(k), step, sample);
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

  static GroupWork group(ChannelLanes& L, uint32_t b, uint32_t live, const uint8_t* ram, Totals& totals, Queue&,
                         bool sends) {
    GroupWork work;
    for (uint32_t j = 0; j < 8; ++j) {
      const uint32_t i = b + j, bit = 1u << j;
      if (!(live & bit)) {
        L.out_left[i] = L.out_right[i] = L.out_dsp[i] = L.out_sample[i] = 0;
        continue;
      }
      outputs(L, i, sends);
      totals.left += static_cast<uint32_t>(L.out_left[i]);
      totals.right += static_cast<uint32_t>(L.out_right[i]);
      if (sends) {
        int32_t& input = totals.mixs[L.isel[i]];
        input = wrap32(uint64_t(uint32_t(input)) + uint32_t(L.out_dsp[i]));
      }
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

// The constants the AVX2 passes use, each in every lane of a row of one
// table.
constexpr int32_t kConstants[] = {1,        2,        7,        15,       127,       255,      1024,
                                  0x3FF,    0x6000,   0x7FFF,   32767,    -32768,    -256,     0x7FFFF,
                                  -0x80000, 0x1FFFFC, 0x1FFFFD, 0x1FFFFF, 0x3FEFFFF, 0x3FF0000, 0x3FFFFFFF};
constexpr int kConstantCount = sizeof kConstants / sizeof kConstants[0];
struct ConstantRows {
  alignas(32) int32_t rows[kConstantCount][8];
  constexpr ConstantRows() : rows() {
    for (int r = 0; r < kConstantCount; ++r)
      for (int j = 0; j < 8; ++j) rows[r][j] = kConstants[r];
  }
};
constexpr int row_of(int32_t v) {
  for (int r = 0; r < kConstantCount; ++r)
    if (kConstants[r] == v) return r;
  return -1;
}
alignas(32) constexpr ConstantRows kRows{};

// The same work with 256-bit vectors, a lane per channel.
struct Avx2Passes {
  using V = __m256i;
  // The ADPCM steps decode in their group at once, from four bytes of wave
  // RAM: at most six nibbles and the look-ahead's after them.
  struct Queue {
    static constexpr int32_t size = 0;
  };
  static void adpcm(ChannelLanes&, Queue&) {}
  static constexpr int32_t kAdpcmNibbles = 6, kAdpcmBytes = 4;
  static constexpr uint32_t kLanes = 8;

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
  // (By the masks' top bits: one blend, which the compiler keeps as it is,
  // where a byte blend it makes anew with a comparison.)
  VELT_AVX2_INLINE static V pick(V mask, V yes, V no) { return pick_by_sign(mask, yes, no); }
  // `yes` in the lanes whose top bit is set in `sign`, else `no`.
  VELT_AVX2_INLINE static V pick_by_sign(V sign, V yes, V no) {
    return _mm256_castps_si256(
        _mm256_blendv_ps(_mm256_castsi256_ps(no), _mm256_castsi256_ps(yes), _mm256_castsi256_ps(sign)));
  }
  // A constant in every lane. The compiler is kept from seeing the values,
  // which it would otherwise build again in registers at every use: read
  // from the table (whose hidden address it keeps once), they fold into the
  // instructions that use them.
  template <int32_t v>
  VELT_AVX2_INLINE static V one() {
    if constexpr (v == 0) {
      return _mm256_setzero_si256();
    } else if constexpr (v == -1) {
      return _mm256_set1_epi32(-1);
    } else {
      constexpr int row = row_of(v);
      static_assert(row >= 0, "a constant missing from kConstants");
      const ConstantRows* table = &kRows;
      __asm__("" : "+r"(table));
      return _mm256_load_si256(reinterpret_cast<const V*>(table->rows[row]));
    }
  }
  VELT_AVX2_INLINE static bool none(V mask) { return _mm256_testz_si256(mask, mask) != 0; }
  VELT_AVX2_INLINE static bool covers(V a, V mask) { return _mm256_testc_si256(a, mask) != 0; }
  VELT_AVX2_INLINE static V keep_by_sign(V sign, V v) { return pick_by_sign(sign, v, one<0>()); }
  VELT_AVX2_INLINE static V at_least(V mask, V a, V b) {
    return _mm256_and_si256(mask, _mm256_cmpeq_epi32(_mm256_max_epu32(a, b), a));
  }
  VELT_AVX2_INLINE static V add32(V a, V b) { return _mm256_add_epi32(a, b); }
  VELT_AVX2_INLINE static V sub32(V a, V b) { return _mm256_sub_epi32(a, b); }
  VELT_AVX2_INLINE static V and_(V a, V b) { return _mm256_and_si256(a, b); }
  VELT_AVX2_INLINE static V or_(V a, V b) { return _mm256_or_si256(a, b); }
  VELT_AVX2_INLINE static V andnot(V a, V b) { return _mm256_andnot_si256(a, b); }
  VELT_AVX2_INLINE static V cmpeq32(V a, V b) { return _mm256_cmpeq_epi32(a, b); }
  VELT_AVX2_INLINE static V cmpgt32(V a, V b) { return _mm256_cmpgt_epi32(a, b); }
  VELT_AVX2_INLINE static V slli32(V v, int n) { return _mm256_slli_epi32(v, n); }
  VELT_AVX2_INLINE static V srli32(V v, int n) { return _mm256_srli_epi32(v, n); }
  VELT_AVX2_INLINE static V srai32(V v, int n) { return _mm256_srai_epi32(v, n); }
  VELT_AVX2_INLINE static V min32(V a, V b) { return _mm256_min_epi32(a, b); }
  VELT_AVX2_INLINE static V max32(V a, V b) { return _mm256_max_epi32(a, b); }
  // The four bytes of wave RAM from each lane's address.
  VELT_AVX2_INLINE static V words(const uint8_t* ram, V addresses) {
    return _mm256_i32gather_epi32(reinterpret_cast<const int*>(ram), addresses, 1);
  }
  // The odd lanes of `v` in the low halves of its 64-bit lanes.
  VELT_AVX2_INLINE static V odd(V v) { return _mm256_srli_epi64(v, 32); }
  // y1 a - x k - y2 b + ef in 64 bits for the lanes in the low halves of the
  // 64-bit lanes (each factor sign-extended from 32 bits; ef, the error
  // carried, is below 2^30 and zero in the high halves).
  VELT_AVX2_INLINE static V filter_sum(V y1, V a, V x, V k, V y2, V bb, V ef) {
    const V products = _mm256_sub_epi64(_mm256_mul_epi32(y1, a), _mm256_mul_epi32(y2, bb));
    return _mm256_sub_epi64(_mm256_add_epi64(products, ef), _mm256_mul_epi32(x, k));
  }
  // The level the gains are made for: the envelope's and the amplitude
  // LFO's attenuation, at most 255, or 0 with VOFF.
  VELT_AVX2_INLINE static V levels(V aeg_level, V alfo, V voff) {
    const V sum = _mm256_add_epi32(_mm256_srai_epi32(aeg_level, 18), alfo);
    return _mm256_andnot_si256(voff, _mm256_min_epu32(sum, one<255>()));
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
  // One ADPCM nibble, held in the low four bits of `nibble` (the bits above
  // them do not count), decoded from `previous`; `step` moves on. The
  // nibble's top bit is the sign.
  VELT_AVX2_INLINE static V decode(V nibble, V& step, V previous) {
    // The permutations read the code's low three bits.
    const V qs = _mm256_setr_epi32(230, 230, 230, 230, 307, 409, 512, 614);
    const V scales = _mm256_setr_epi32(1, 3, 5, 7, 9, 11, 13, 15);
    const V magnitude = _mm256_min_epi32(
        _mm256_srai_epi32(_mm256_mullo_epi32(_mm256_permutevar8x32_epi32(scales, nibble), step), 3), one<0x7FFF>());
    const V sum = pick_by_sign(_mm256_slli_epi32(nibble, 28), _mm256_sub_epi32(previous, magnitude),
                               _mm256_add_epi32(previous, magnitude));
    step = _mm256_srai_epi32(_mm256_mullo_epi32(step, _mm256_permutevar8x32_epi32(qs, nibble)), 8);
    step = _mm256_min_epi32(_mm256_max_epi32(step, one<127>()), one<0x6000>());
    return _mm256_min_epi32(_mm256_max_epi32(sum, one<-32768>()), one<32767>());
  }

  // With `sends` the effects send too, else the sample it is made from;
  // with `still` the gains are those of the levels.
  VELT_AVX2_INLINE static void outputs(ChannelLanes& L, uint32_t b, V livev, bool sends, bool still) {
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
      // The error carried is the low 30 bits of the last sums, added back.
      const V ef = _mm256_and_si256(err, fb);
      const V even = filter_sum(y1, a, x, k, y2, bb, _mm256_blend_epi32(ef, one<0>(), 0xAA));
      const V odds = filter_sum(odd(y1), odd(a), odd(x), odd(k), odd(y2), odd(bb), odd(ef));
      const V y = _mm256_blend_epi32(_mm256_srli_epi64(even, 30), _mm256_slli_epi64(odds, 2), 0xAA);
      const V error = _mm256_and_si256(_mm256_blend_epi32(even, _mm256_slli_epi64(odds, 32), 0xAA), one<0x3FFFFFFF>());
      const V clamped = _mm256_min_epi32(_mm256_max_epi32(y, one<-0x80000>()), one<0x7FFFF>());
      x = keep_filter_state<Avx2Passes>(L, b, on, covers(on, one<-1>()), error, err, y1, y2, clamped, x);
    }
    // The gains change with the level, far less often than every sample.
    V gain_left = load(L.gain_left + b), gain_right = load(L.gain_right + b), gain_dsp = load(L.gain_dsp + b);
    if (!still) {
      const V base = levels(load(L.aeg_level + b), load(L.alfo + b), load(L.voff + b));
      if (!none(_mm256_andnot_si256(_mm256_cmpeq_epi32(base, load(L.gain_base + b)), livev))) {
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
  // inputs; the sums wrap, so the order does not matter.
  static constexpr bool kDefersSends = true;
  VELT_AVX2 static void finish(const ChannelLanes& L, Totals& totals, bool sends) {
    dry_totals<Avx2Passes>(L, totals);
    if (!sends) return;
    // A group moves its sends to their inputs' places and adds them as a
    // whole, once or twice (see Mixer::SendRoutes), or adds them one by one.
    // Into MIXS one by one at the end: read back word by word just after, a
    // wide write would be waited on.
    Mixer::SendRoutes& routes = *totals.routes;
    if (routes.stale) routes.make(L.isel);
    auto* mixs = reinterpret_cast<uint32_t*>(totals.mixs);
    V low = one<0>(), high = one<0>();
    const auto add_round = [&](V sends, uint32_t g, uint32_t r) VELT_AVX2_INLINE_LAMBDA {
      const int32_t* pick = routes.pick[g][r];
      const int32_t* take = routes.take[g][r];
      low = _mm256_add_epi32(low, _mm256_and_si256(_mm256_permutevar8x32_epi32(sends, load(pick)), load(take)));
      high = _mm256_add_epi32(high,
                              _mm256_and_si256(_mm256_permutevar8x32_epi32(sends, load(pick + 8)), load(take + 8)));
    };
#pragma GCC unroll 8
    for (uint32_t g = 0; g < 8; ++g) {
      const uint32_t b = 8 * g;
      const uint32_t rounds = routes.rounds[g];
      if (rounds == 1) {
        add_round(load(L.out_dsp + b), g, 0);
      } else if (rounds == 2) {
        const V sends = load(L.out_dsp + b);
        add_round(sends, g, 0);
        add_round(sends, g, 1);
      } else {
        for (uint32_t c = b; c < b + 8; ++c) mixs[L.isel[c]] += static_cast<uint32_t>(L.out_dsp[c]);
      }
    }
    alignas(32) uint32_t sums[16];
    store(sums, low);
    store(sums + 8, high);
    for (uint32_t k = 0; k < 16; ++k) mixs[k] += sums[k];
  }
  VELT_AVX2 static void silent(ChannelLanes& L, uint32_t b) { silent_lanes<Avx2Passes>(L, b); }

  // A group whose lanes all sound (the common case) leaves out the masking
  // of the silent ones.
  VELT_AVX2 static GroupWork group(ChannelLanes& L, uint32_t b, uint32_t live, const uint8_t* ram, Totals&,
                                   Queue& q, bool sends) {
    if (live != 0xFF) return lane_steps<Avx2Passes, false>(L, b, live, ram, q, sends);
    // Lanes of one kind of stream leave out the other kind's part.
    if (none(load(L.is_adpcm + b))) return lane_steps<Avx2Passes, true, kPcmLanes>(L, b, live, ram, q, sends);
    if (none(load(L.is_pcm + b))) return lane_steps<Avx2Passes, true, kAdpcmLanes>(L, b, live, ram, q, sends);
    return lane_steps<Avx2Passes, true>(L, b, live, ram, q, sends);
  }
  // The four bytes of wave RAM from each lane's `window` (an address kept
  // inside wave RAM), read in one gather.
  using Bytes = V;
  VELT_AVX2_INLINE static V adpcm_bytes(const uint8_t* ram, V window) {
    return words(ram, _mm256_min_epu32(window, one<0x1FFFFC>()));
  }
  // Decodes the ADPCM steps of the lanes in `decoded`, each `n` nibbles from
  // its `first`, which is in the first of the bytes `word` holds, then looks
  // ahead at the nibble after them.
  VELT_AVX2_INLINE static void queue(ChannelLanes& L, const uint8_t*, Queue&, uint32_t b, V decoded, V n, V first,
                                     V word) {
    if (none(decoded)) return;
    // The four bytes, the first nibble lowest: n nibbles and the
    // look-ahead's.
    const V skip = _mm256_slli_epi32(_mm256_and_si256(first, one<1>()), 2);
    V nibbles = _mm256_srlv_epi32(word, skip);
    V count = _mm256_and_si256(n, decoded);
    V step = load(L.adpcm_step + b), sample = load(L.s0 + b);
    // Each lane decodes until its count runs out (every decoded lane has
    // one nibble at least); unrolled, so that the loop carries nothing. The
    // decoding runs on in every lane, and each lane keeps the state its last
    // nibble left, so that the picks stay out of the chain from one nibble
    // to the next.
    V kept_step = step, kept_sample = sample;
    V m = decoded;
#pragma GCC unroll 6
    for (int32_t k = 1; k <= kAdpcmNibbles; ++k) {
      sample = decode(nibbles, step, sample);
      kept_sample = pick(m, sample, kept_sample);
      kept_step = pick(m, step, kept_step);
      if (k == kAdpcmNibbles) break;
      count = _mm256_add_epi32(count, m);
      m = _mm256_cmpgt_epi32(count, one<0>());
      if (none(m)) break;
      nibbles = _mm256_srli_epi32(nibbles, 4);
    }
    // The look-ahead decodes from the state the steps leave, and leaves it.
    V ahead = kept_step;
    const V next =
        decode(_mm256_srlv_epi32(word, _mm256_add_epi32(skip, _mm256_slli_epi32(n, 2))), ahead, kept_sample);
    store(L.s0 + b, kept_sample);
    store(L.adpcm_step + b, kept_step);
    store(L.s1 + b, pick(decoded, next, load(L.s1 + b)));
  }
};
#endif

// The effects outputs one by one.
void mix_plain_effects(const uint8_t* regs, int32_t& left, int32_t& right) {
  for (uint32_t i = 0; i < 16; ++i) {
    const int32_t e = static_cast<int16_t>(load16(regs + 0x4580 + 4 * i));
    const uint32_t send = load16(regs + 0x2000 + 4 * i);
    const int32_t v = (e * kVolumeLut[(send >> 8) & 0xF]) >> 15;
    const int32_t a = (kVolumeLut[~send & 0xF] * v) >> 15;
    if (send & 0x10) {
      left += v;
      right += a;
    } else {
      left += a;
      right += v;
    }
  }
}

#ifdef VELT_MIXER_AVX2
VELT_AVX2 void mix_vector_effects(const uint8_t* regs, Mixer::EffectsLevels& m, int32_t& left, int32_t& right);

// The gains made again from the EFSDL/EFPAN words, then the mix.
[[gnu::noinline]] VELT_AVX2 void mix_vector_effects_anew(const uint8_t* regs, Mixer::EffectsLevels& m, int32_t& left,
                                                         int32_t& right) {
  m.make(regs + 0x2000);
  mix_vector_effects(regs, m, left, right);
}

// The same, eight outputs at a time, with the gains the EFSDL/EFPAN words
// give (made again when the words differ from the ones they were made
// from).
VELT_AVX2 void mix_vector_effects(const uint8_t* regs, Mixer::EffectsLevels& m, int32_t& left, int32_t& right) {
  using V = __m256i;
  const auto load = [&](const void* p) VELT_AVX2_INLINE_LAMBDA {
    return _mm256_loadu_si256(static_cast<const V*>(p));
  };
  const V same = _mm256_and_si256(_mm256_cmpeq_epi8(load(regs + 0x2000), load(m.sends)),
                                  _mm256_cmpeq_epi8(load(regs + 0x2020), load(m.sends + 32)));
  if (_mm256_movemask_epi8(same) != -1) {
    mix_vector_effects_anew(regs, m, left, right);
    return;
  }
  V sum_left = _mm256_setzero_si256(), sum_right = _mm256_setzero_si256();
  for (uint32_t h = 0; h < 2; ++h) {
    // EFREG word by word: the effects program has just written them one by
    // one, and a wide read would wait for those writes to land.
    const auto word = [regs, h](uint32_t i) {
      int32_t w;
      std::memcpy(&w, regs + 0x4580 + 32 * h + 4 * i, 4);
      return w;
    };
    const V words = _mm256_setr_epi32(word(0), word(1), word(2), word(3), word(4), word(5), word(6), word(7));
    const V e = _mm256_srai_epi32(_mm256_slli_epi32(words, 16), 16);
    // |e| and the gains are at most 2^15: the products fit 31 bits.
    const V v = _mm256_srai_epi32(_mm256_mullo_epi32(e, load(m.level + 8 * h)), 15);
    const V a = _mm256_srai_epi32(_mm256_mullo_epi32(load(m.pan + 8 * h), v), 15);
    const V v_left = load(m.to_left + 8 * h);
    sum_left = _mm256_add_epi32(sum_left, _mm256_blendv_epi8(a, v, v_left));
    sum_right = _mm256_add_epi32(sum_right, _mm256_blendv_epi8(v, a, v_left));
  }
  // Left sums and right sums side by side, then added up.
  const V pairs = _mm256_hadd_epi32(sum_left, sum_right);
  __m128i q = _mm_add_epi32(_mm256_castsi256_si128(pairs), _mm256_extracti128_si256(pairs, 1));
  q = _mm_hadd_epi32(q, q);
  left = static_cast<int32_t>(static_cast<uint32_t>(left) + static_cast<uint32_t>(_mm_cvtsi128_si32(q)));
  right = static_cast<int32_t>(static_cast<uint32_t>(right) + static_cast<uint32_t>(_mm_extract_epi32(q, 1)));
}

// The vector passes built into one function compiled for AVX2.
VELT_AVX2 __attribute__((flatten)) void mix_vector_lanes(Mixer& mixer, int32_t& dry_left, int32_t& dry_right) {
  mix_lanes<Avx2Passes>(mixer, dry_left, dry_right);
}
#endif

}  // namespace

void Mixer::SendRoutes::make(const int32_t* isel) {
  stale = false;
  for (uint32_t g = 0; g < 8; ++g) {
    uint32_t count[16] = {};
    for (uint32_t r = 0; r < 2; ++r)
      for (uint32_t k = 0; k < 16; ++k) pick[g][r][k] = take[g][r][k] = 0;
    uint32_t most = 0;
    for (uint32_t j = 0; j < 8; ++j) {
      const uint32_t k = static_cast<uint32_t>(isel[8 * g + j]) & 15;
      const uint32_t r = count[k]++;
      most = std::max(most, r + 1);
      if (r >= 2) continue;
      pick[g][r][k] = static_cast<int32_t>(j);
      take[g][r][k] = -1;
    }
    rounds[g] = static_cast<uint8_t>(most <= 2 ? most : 0);
  }
}

namespace {

void mix_plain_lanes(Mixer& mixer, int32_t& dry_left, int32_t& dry_right) {
  mix_lanes<PlainPasses>(mixer, dry_left, dry_right);
}

}  // namespace
bool Mixer::lane_passes_supported(LanePasses passes) {
  switch (passes) {
    case LanePasses::Plain:
      return true;
    case LanePasses::Sse2:
#ifdef VELT_MIXER_SSE2
      return true;
#else
      return false;
#endif
    case LanePasses::Avx2:
#ifdef VELT_MIXER_AVX2
    {
      static const bool supported = __builtin_cpu_supports("avx2") && __builtin_cpu_supports("bmi") &&
                                    __builtin_cpu_supports("bmi2") && __builtin_cpu_supports("popcnt");
      return supported;
    }
#else
      return false;
#endif
  }
  return false;
}

Mixer::LanePasses Mixer::best_lane_passes() {
  for (const LanePasses passes : {LanePasses::Avx2, LanePasses::Sse2})
    if (lane_passes_supported(passes)) return passes;
  return LanePasses::Plain;
}

void Mixer::mix_effects(int32_t& left, int32_t& right) {
#ifdef VELT_MIXER_AVX2
  if (lane_passes == LanePasses::Avx2) {
    mix_vector_effects(regs, effects_levels, left, right);
    return;
  }
#endif
  mix_plain_effects(regs, left, right);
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
  switch (lane_passes) {
#ifdef VELT_MIXER_AVX2
    case LanePasses::Avx2:
      mix_vector_lanes(*this, dry_left, dry_right);
      break;
#endif
#ifdef VELT_MIXER_SSE2
    case LanePasses::Sse2:
      mix_sse2_lanes(*this, dry_left, dry_right);
      break;
#endif
    default:
      mix_plain_lanes(*this, dry_left, dry_right);
      break;
  }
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

}  // namespace velt::aica
