// The channels' work of one sample with 128-bit SSE2 vectors, four lanes at
// a time: what an x86-64 machine without AVX2 runs. The envelopes, the
// choice of streams, the 16- and 8-bit reads and the LFO's count are the
// steps the AVX2 passes take too (mixer_lane_ops.h), over SSE2's operations:
// blends from masks, 32-bit minimum and maximum from comparisons. Its own
// are the outputs, with products of 16-bit values from PMADDWD and 64-bit
// products from PMULUDQ, and the ADPCM decoder's tables as arithmetic on the
// code, in 16-bit lanes eight at a time.
#include "runtime/aica/mixer_lanes.h"

#ifdef VELT_MIXER_SSE2

#include <emmintrin.h>

#include <algorithm>
#include <cstring>

#include "runtime/aica/mixer_internal.h"
#include "runtime/aica/mixer_lane_ops.h"

namespace velt::aica {
namespace {

// SSE2's operations for the steps the vector passes share.
struct Sse2Ops {
  using V = __m128i;
  static constexpr uint32_t kLanes = 4;

  static V load(const int32_t* p) { return _mm_load_si128(reinterpret_cast<const V*>(p)); }
  static V load(const uint32_t* p) { return _mm_load_si128(reinterpret_cast<const V*>(p)); }
  static void store(int32_t* p, V v) { _mm_store_si128(reinterpret_cast<V*>(p), v); }
  static void store(uint32_t* p, V v) { _mm_store_si128(reinterpret_cast<V*>(p), v); }
  template <int32_t v>
  static V one() {
    return _mm_set1_epi32(v);
  }
  static V all(int32_t v) { return _mm_set1_epi32(v); }
  static V zero() { return _mm_setzero_si128(); }

  static V add32(V a, V b) { return _mm_add_epi32(a, b); }
  static V sub32(V a, V b) { return _mm_sub_epi32(a, b); }
  static V and_(V a, V b) { return _mm_and_si128(a, b); }
  static V or_(V a, V b) { return _mm_or_si128(a, b); }
  static V andnot(V a, V b) { return _mm_andnot_si128(a, b); }
  static V cmpeq32(V a, V b) { return _mm_cmpeq_epi32(a, b); }
  static V cmpgt32(V a, V b) { return _mm_cmpgt_epi32(a, b); }
  static V slli32(V v, int n) { return _mm_slli_epi32(v, n); }
  static V srli32(V v, int n) { return _mm_srli_epi32(v, n); }
  static V srai32(V v, int n) { return _mm_srai_epi32(v, n); }

  static V pick(V mask, V yes, V no) { return _mm_or_si128(_mm_and_si128(mask, yes), _mm_andnot_si128(mask, no)); }
  // All ones in the lanes whose top bit is set.
  static V sign_of(V v) { return _mm_srai_epi32(v, 31); }
  static V pick_by_sign(V sign, V yes, V no) { return pick(sign_of(sign), yes, no); }
  static V keep_by_sign(V sign, V v) { return _mm_and_si128(sign_of(sign), v); }
  static bool none(V mask) { return _mm_movemask_epi8(mask) == 0; }
  static bool covers(V a, V mask) { return none(_mm_andnot_si128(a, mask)); }
  static uint32_t bits_of(V mask) { return static_cast<uint32_t>(_mm_movemask_ps(_mm_castsi128_ps(mask))); }
  // All ones in the lanes whose bit is set.
  static V lanes_of(uint32_t bits) {
    const V bit = _mm_setr_epi32(1, 2, 4, 8);
    return _mm_cmpeq_epi32(_mm_and_si128(_mm_set1_epi32(static_cast<int32_t>(bits)), bit), bit);
  }
  static V min32(V a, V b) { return pick(_mm_cmpgt_epi32(a, b), b, a); }
  static V max32(V a, V b) { return pick(_mm_cmpgt_epi32(a, b), a, b); }
  // a > b as unsigned values.
  static V above(V a, V b) {
    const V flip = all(INT32_MIN);
    return _mm_cmpgt_epi32(_mm_xor_si128(a, flip), _mm_xor_si128(b, flip));
  }
  static V at_least(V mask, V a, V b) { return _mm_andnot_si128(above(b, a), mask); }
  static V min_unsigned(V a, V b) { return pick(above(a, b), b, a); }
  static uint32_t total(V v) {
    v = _mm_add_epi32(v, _mm_shuffle_epi32(v, 0x4E));
    v = _mm_add_epi32(v, _mm_shuffle_epi32(v, 0xB1));
    return static_cast<uint32_t>(_mm_cvtsi128_si32(v));
  }
  // The four bytes of wave RAM from each lane's address.
  static V words(const uint8_t* ram, V addresses) {
    alignas(16) uint32_t at[4];
    store(at, addresses);
    const auto bytes = [ram](uint32_t offset) {
      int32_t v;
      std::memcpy(&v, ram + offset, 4);
      return _mm_cvtsi32_si128(v);
    };
    return _mm_unpacklo_epi64(_mm_unpacklo_epi32(bytes(at[0]), bytes(at[1])),
                              _mm_unpacklo_epi32(bytes(at[2]), bytes(at[3])));
  }
  // A 32-bit value whose low 16 bits hold `v` (from -32768 to 32767) in both
  // halves, for PMADDWD.
  static V twice(V v) { return _mm_or_si128(_mm_and_si128(v, all(0xFFFF)), _mm_slli_epi32(v, 16)); }
};

using V = __m128i;

// One ADPCM nibble in each of eight 16-bit lanes, held in the top four bits
// of `top`, decoded from `previous`; `step` (0 to 0x6000) moves on. The top
// bit is the sign. Samples, steps and the magnitude all fit 16 bits, so the
// decoder works on eight lanes at once.
inline V decode(V top, V& step, V previous) {
  // The code's low three bits at the top: its scale, 2 code + 1, times
  // 2^12, and the step times 2 are 16-bit values whose product over 2^16 is
  // step scale / 8; the difference to its saturation at 0x7FFF caps it.
  const V code = _mm_and_si128(_mm_slli_epi16(top, 1), _mm_set1_epi16(-0x2000));
  V magnitude = _mm_mulhi_epu16(_mm_or_si128(code, _mm_set1_epi16(0x1000)), _mm_add_epi16(step, step));
  magnitude = _mm_sub_epi16(magnitude, _mm_subs_epu16(magnitude, _mm_set1_epi16(0x7FFF)));
  // previous +- magnitude, saturated to 16 bits.
  const V sign = _mm_srai_epi16(top, 15);
  const V sample = _mm_adds_epi16(previous, _mm_sub_epi16(_mm_xor_si128(magnitude, sign), sign));
  // The step's factor by code: 230 for 0 to 3, then 307, 409, 512 and 614,
  // which are 307 + 102 r + r / 2 for the code's low two bits r.
  const V high = _mm_srai_epi16(_mm_slli_epi16(top, 1), 15);
  const V r = _mm_and_si128(_mm_srli_epi16(top, 12), _mm_set1_epi16(3));
  const V qs = _mm_add_epi16(
      _mm_set1_epi16(230),
      _mm_and_si128(high, _mm_add_epi16(_mm_add_epi16(_mm_set1_epi16(77), _mm_srli_epi16(r, 1)),
                                        _mm_mullo_epi16(r, _mm_set1_epi16(102)))));
  // (step qs) >> 8 from the product's two halves (it is below 2^24), then
  // held between 127 and 0x6000.
  V next = _mm_or_si128(_mm_slli_epi16(_mm_mulhi_epu16(step, qs), 8), _mm_srli_epi16(_mm_mullo_epi16(step, qs), 8));
  next = _mm_sub_epi16(next, _mm_subs_epu16(next, _mm_set1_epi16(0x6000)));
  step = _mm_max_epi16(next, _mm_set1_epi16(127));
  return sample;
}

// y1 a - x k - y2 b + ef in 64 bits, each factor a signed 32-bit value and
// ef (the error carried) below 2^30, for the even lanes (`even`) and the odd
// ones (`odd`). PMULUDQ multiplies unsigned values; a signed product is the
// unsigned one less 2^32 times (a < 0 ? b : 0) + (b < 0 ? a : 0), and those
// corrections add up per lane in 32 bits. k is below 2^31.
struct FilterSums {
  V even, odd;
};
inline FilterSums filter_sums(V y1, V a, V x, V k, V y2, V bb, V ef) {
  auto odd = [](V v) { return _mm_srli_epi64(v, 32); };
  const auto sign_of = [](V v) { return Sse2Ops::sign_of(v); };
  auto cross = [&](V p, V q) { return _mm_add_epi32(_mm_and_si128(sign_of(p), q), _mm_and_si128(sign_of(q), p)); };
  const V fix =
      _mm_sub_epi32(_mm_sub_epi32(cross(y1, a), _mm_and_si128(sign_of(x), k)), cross(y2, bb));
  const V low_halves = _mm_set_epi32(0, -1, 0, -1);
  V even = _mm_sub_epi64(_mm_mul_epu32(y1, a), _mm_mul_epu32(x, k));
  even = _mm_sub_epi64(even, _mm_mul_epu32(y2, bb));
  even = _mm_add_epi64(even, _mm_and_si128(ef, low_halves));
  even = _mm_sub_epi64(even, _mm_slli_epi64(fix, 32));
  V odds = _mm_sub_epi64(_mm_mul_epu32(odd(y1), odd(a)), _mm_mul_epu32(odd(x), odd(k)));
  odds = _mm_sub_epi64(odds, _mm_mul_epu32(odd(y2), odd(bb)));
  odds = _mm_add_epi64(odds, odd(ef));
  odds = _mm_sub_epi64(odds, _mm_andnot_si128(low_halves, fix));
  return {even, odds};
}

// The ADPCM steps one sample leaves to decode, a vector of four lanes an
// entry: lanes from `lane` whose `count` is not zero decode that many
// nibbles from `step` and `sample` out of the eight bytes from their first
// nibble (`low`, `high`, first nibble lowest), then look ahead at the nibble
// after them. Room for one entry past the last.
struct Sse2Queue {
  struct Entry {
    V count, low, high, step, sample;
    uint32_t lane;
  };
  Entry entries[ChannelLanes::kCount / 4 + 1];
  int32_t size = 0;
};

struct Sse2Passes : Sse2Ops {
  using Queue = Sse2Queue;
  // A queued step decodes at most eight nibbles, out of eight bytes.
  static constexpr int32_t kAdpcmNibbles = 8, kAdpcmBytes = 8;

  // With `sends` the effects send too, else the sample it is made from;
  // with `still` the gains are those of the levels.
  static void outputs(ChannelLanes& L, uint32_t b, V livev, bool sends, bool still) {
    const V f = load(L.fraction + b);
    // Samples are 16-bit values and f is below 1024, so each product is one
    // PMADDWD (the high half of f and of 1024 - f is zero).
    V x = _mm_add_epi32(_mm_srai_epi32(_mm_madd_epi16(load(L.s0 + b), _mm_sub_epi32(all(1024), f)), 10),
                        _mm_srai_epi32(_mm_madd_epi16(load(L.s1 + b), f), 10));
    x = _mm_slli_epi32(x, 4);
    const V on = _mm_and_si128(load(L.filter_on + b), livev);
    if (!none(on)) {
      const V y1 = load(L.filter_y1 + b), y2 = load(L.filter_y2 + b), err = load(L.filter_error + b);
      const FilterSums s = filter_sums(y1, load(L.filter_a + b), x, load(L.filter_k + b), y2, load(L.filter_b + b),
                                       _mm_and_si128(err, load(L.filter_feedback + b)));
      // y is bits 30 to 61 of the sums.
      const V low_halves = _mm_set_epi32(0, -1, 0, -1);
      const V y = _mm_or_si128(_mm_and_si128(_mm_srli_epi64(s.even, 30), low_halves),
                               _mm_andnot_si128(low_halves, _mm_slli_epi64(s.odd, 2)));
      const V low = _mm_or_si128(_mm_and_si128(s.even, low_halves), _mm_slli_epi64(s.odd, 32));
      const V error = _mm_and_si128(low, all(0x3FFFFFFF));
      const V clamped = min32(max32(y, all(-0x80000)), all(0x7FFFF));
      x = keep_filter_state<Sse2Passes>(L, b, on, _mm_movemask_epi8(on) == 0xFFFF, error, err, y1, y2, clamped, x);
    }
    // The gains change with the level, far less often than every sample
    // (never while the levels hold still).
    V base = _mm_add_epi32(_mm_srai_epi32(load(L.aeg_level + b), 18), load(L.alfo + b));
    base = _mm_andnot_si128(load(L.voff + b), min_unsigned(base, all(255)));
    if (!still && !none(_mm_andnot_si128(_mm_cmpeq_epi32(base, load(L.gain_base + b)), livev))) {
      store(L.gain_base + b, base);
      for (uint32_t i = b; i < b + 4; ++i) {
        const uint32_t level = static_cast<uint32_t>(L.gain_base[i]);
        auto gain = [level](int32_t att) { return kTlLut[std::min<uint32_t>(255, level + static_cast<uint32_t>(att))]; };
        L.gain_left[i] = gain(L.att_left[i]);
        L.gain_right[i] = gain(L.att_right[i]);
        L.gain_dsp[i] = gain(L.att_dsp[i]);
      }
    }
    // (x g) >> (15 + shift) for x = 16 high + low, as in the AVX2 passes:
    // high is a 16-bit value and low below 16; g (up to 32768) goes in two
    // halves of at most 16384, g >> 1 and the rest, so that PMADDWD of
    // (high, high) or (low, low) with them makes the whole product.
    const V high = twice(_mm_srai_epi32(x, 4)), low = _mm_and_si128(x, all(15));
    const V low2 = _mm_or_si128(low, _mm_slli_epi32(low, 16));
    auto scaled = [&](const int32_t* gains, int shift) {
      const V g = load(gains + b), half = _mm_srli_epi32(g, 1);
      const V halves = _mm_or_si128(half, _mm_slli_epi32(_mm_sub_epi32(g, half), 16));
      const V sum = _mm_add_epi32(_mm_madd_epi16(high, halves), _mm_srli_epi32(_mm_madd_epi16(low2, halves), 4));
      return _mm_and_si128(_mm_sra_epi32(sum, _mm_cvtsi32_si128(shift)), livev);
    };
    store(L.out_left + b, scaled(L.gain_left, 15));
    store(L.out_right + b, scaled(L.gain_right, 15));
    if (sends)
      store(L.out_dsp + b, scaled(L.gain_dsp, 11));
    else
      store(L.out_sample + b, _mm_and_si128(x, livev));
  }

  // The dry sums over all channels (zero in the lanes of channels that did
  // not sound), and with `sends` the effects sends added to their MIXS
  // inputs; the sums wrap, so the order does not matter.
  static constexpr bool kDefersSends = true;
  static void finish(const ChannelLanes& L, Totals& totals, bool sends) {
    dry_totals<Sse2Passes>(L, totals);
    if (!sends) return;
    auto* mixs = reinterpret_cast<uint32_t*>(totals.mixs);
    for (uint32_t c = 0; c < 64; ++c) mixs[L.isel[c]] += static_cast<uint32_t>(L.out_dsp[c]);
  }
  static void silent(ChannelLanes& L, uint32_t b) { silent_lanes<Sse2Passes>(L, b); }

  // The queued ADPCM steps, two entries at a time as eight 16-bit lanes,
  // every pair's nibble k before any pair's nibble k + 1 so that the chains
  // of dependent steps overlap; the lanes whose count is k take nibble k as
  // their look-ahead. Then each lane's sample, look-ahead and step.
  static void adpcm(ChannelLanes& L, Queue& q) {
    // A pair's nibbles as 16-bit lanes: 0 to 3, 4 to 7 and 8 to 11 (first
    // lowest).
    struct Pair {
      V count, step, sample, ahead, nibbles[3];
    };
    Pair pairs[ChannelLanes::kCount / 8];
    const int32_t n = (q.size + 1) / 2;
    if (q.size & 1) q.entries[q.size] = {zero(), zero(), zero(), zero(), zero(), 0};
    // The high or the low 16 bits of each 32-bit lane of two vectors.
    const auto highs = [](V first, V second) {
      return _mm_packs_epi32(_mm_srai_epi32(first, 16), _mm_srai_epi32(second, 16));
    };
    const auto lows = [&](V first, V second) { return highs(_mm_slli_epi32(first, 16), _mm_slli_epi32(second, 16)); };
    for (int32_t p = 0; p < n; ++p) {
      const Sse2Queue::Entry &d = q.entries[2 * p], &e = q.entries[2 * p + 1];
      pairs[p] = {_mm_packs_epi32(d.count, e.count),
                  _mm_packs_epi32(d.step, e.step),
                  _mm_packs_epi32(d.sample, e.sample),
                  zero(),
                  {lows(d.low, e.low), highs(d.low, e.low), lows(d.high, e.high)}};
    }
    // The most nibbles any lane decodes.
    V most = zero();
    for (int32_t p = 0; p < n; ++p) most = _mm_max_epi16(most, pairs[p].count);
    most = _mm_max_epi16(most, _mm_shuffle_epi32(most, 0x4E));
    most = _mm_max_epi16(most, _mm_shuffle_epi32(most, 0xB1));
    most = _mm_max_epi16(most, _mm_shufflelo_epi16(most, 0xB1));
    const int32_t steps = _mm_cvtsi128_si32(most) & 0xFFFF;
    for (int32_t k = 0; k <= steps; ++k) {
      const V kv = _mm_set1_epi16(static_cast<int16_t>(k));
      // Nibble k at the top of each lane.
      const __m128i shift = _mm_cvtsi32_si128(12 - 4 * (k & 3));
      for (int32_t p = 0; p < n; ++p) {
        Pair& d = pairs[p];
        const V top = _mm_sll_epi16(d.nibbles[k >> 2], shift);
        d.ahead = _mm_or_si128(d.ahead, _mm_and_si128(_mm_cmpeq_epi16(d.count, kv), top));
        if (k == steps) continue;  // the look-ahead only
        const V m = _mm_cmpgt_epi16(d.count, kv);
        V step = d.step;
        const V value = decode(top, step, d.sample);
        d.sample = pick(m, value, d.sample);
        d.step = pick(m, step, d.step);
      }
    }
    for (int32_t p = 0; p < n; ++p) {
      const Pair& d = pairs[p];
      V step = d.step;
      const V next = decode(d.ahead, step, d.sample);
      for (int32_t h = 0; h < 2 && 2 * p + h < q.size; ++h) {
        const Sse2Queue::Entry& e = q.entries[2 * p + h];
        const uint32_t b = e.lane;
        const V decoded = _mm_cmpgt_epi32(e.count, zero());
        // Lanes 0-3 or 4-7 back to 32 bits.
        const auto widen = [h](V v) {
          return _mm_srai_epi32(h ? _mm_unpackhi_epi16(v, v) : _mm_unpacklo_epi16(v, v), 16);
        };
        store(L.s0 + b, pick(decoded, widen(d.sample), load(L.s0 + b)));
        store(L.s1 + b, pick(decoded, widen(next), load(L.s1 + b)));
        store(L.adpcm_step + b, pick(decoded, widen(d.step), load(L.adpcm_step + b)));
      }
    }
  }

  // Lanes b to b+7 as two vectors of four; a vector whose lanes all sound
  // (the common case) leaves out the masking of the silent ones.
  static GroupWork group(ChannelLanes& L, uint32_t b, uint32_t live, const uint8_t* ram, Totals&, Queue& q,
                         bool sends) {
    GroupWork work;
    for (uint32_t h = 0; h < 8; h += 4) {
      const uint32_t quarter = (live >> h) & 0xF;
      if (!quarter) {
        silent_lanes<Sse2Passes>(L, b + h, 4);
        continue;
      }
      const GroupWork w = quarter == 0xF ? lane_steps<Sse2Passes, true>(L, b + h, quarter, ram, q, sends)
                                         : lane_steps<Sse2Passes, false>(L, b + h, quarter, ram, q, sends);
      work.stale |= w.stale << h;
      work.feg |= w.feg << h;
      work.attack |= w.attack << h;
      work.decayed |= w.decayed << h;
      work.released |= w.released << h;
      work.stream |= w.stream << h;
      work.lfo |= w.lfo << h;
    }
    return work;
  }

  // Queues the ADPCM steps of the lanes in `decoded`: their counts, their
  // steps and samples, and the eight bytes from each one's first nibble
  // (`first`), which is in the byte at `window`.
  // The bytes are read when the steps are queued: the window is all these
  // passes keep until then.
  using Bytes = V;
  static V adpcm_bytes(const uint8_t*, V window) { return window; }
  static void queue(const ChannelLanes& L, const uint8_t* ram, Queue& q, uint32_t b, V decoded, V n, V first,
                    V window) {
    if (none(decoded)) return;
    // Eight bytes for every lane, from an address kept inside wave RAM, as
    // the low and high halves of each lane's.
    alignas(16) uint32_t at[4];
    store(at, min32(window, all(0x1FFFF8)));
    const auto bytes = [ram](uint32_t offset) { return _mm_loadl_epi64(reinterpret_cast<const V*>(ram + offset)); };
    const V w01 = _mm_unpacklo_epi32(bytes(at[0]), bytes(at[1]));
    const V w23 = _mm_unpacklo_epi32(bytes(at[2]), bytes(at[3]));
    const V low = _mm_unpacklo_epi64(w01, w23), high = _mm_unpackhi_epi64(w01, w23);
    // The eight bytes from the first nibble, which is the low one of the
    // first byte or its high one.
    const V odd = _mm_cmpeq_epi32(_mm_and_si128(first, all(1)), all(1));
    Sse2Queue::Entry& d = q.entries[q.size++];
    d.count = _mm_and_si128(n, decoded);
    d.low = pick(odd, _mm_or_si128(_mm_srli_epi32(low, 4), _mm_slli_epi32(high, 28)), low);
    d.high = pick(odd, _mm_srli_epi32(high, 4), high);
    d.step = load(L.adpcm_step + b);
    d.sample = load(L.s0 + b);
    d.lane = b;
  }
};

}  // namespace

__attribute__((flatten)) void mix_sse2_lanes(Mixer& mixer, int32_t& dry_left, int32_t& dry_right) {
  mix_lanes<Sse2Passes>(mixer, dry_left, dry_right);
}

}  // namespace velt::aica

#endif
