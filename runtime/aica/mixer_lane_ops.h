// The steps the vector channel passes take alike, written once over a set of
// passes `P` that brings its vector width's operations and the steps that
// differ by width (the outputs, the queueing of ADPCM steps, the reads of
// wave RAM). A file that builds these for AVX2 includes this header under
// that target, so that the operations inline into them.
#pragma once

#include <cstdint>

#include "runtime/aica/mixer_internal.h"
#include "runtime/aica/mixer_lanes.h"

namespace velt::aica {

// What `P` brings, on its vectors `P::V` of `P::kLanes` 32-bit lanes:
//   load, store             aligned, of int32_t and uint32_t rows
//   one<v>()                v in every lane
//   add32, sub32, and_, or_, andnot(a, b) = ~a & b
//   cmpeq32, cmpgt32        signed comparisons, all ones where true
//   slli32, srli32, srai32  shifts by a constant count
//   min32, max32            signed
//   pick(m, yes, no)        by the all-ones lanes of m
//   pick_by_sign(s, yes, no), keep_by_sign(s, v)   by the top bits of s
//   at_least(m, a, b)       m where a >= b as unsigned values
//   none(m), covers(a, m)   no bit set; every bit of m set in a
//   bits_of(m), lanes_of(bits), total(v)
//   words(ram, at)          the four bytes of wave RAM from each lane's address
//   outputs(L, b, live, sends, still), adpcm_bytes(ram, window) (of type Bytes),
//   queue(L, ram, q, b, decoded, n, first, bytes)
//   kAdpcmNibbles, kAdpcmBytes   the most nibbles an ADPCM step in the lanes
//                           decodes, and the bytes of wave RAM it reads
//                           them from (queue decodes them, at once or later)
template <typename P, int32_t v>
__attribute__((always_inline)) inline typename P::V splat() {
  return P::template one<v>();
}

// Zero outputs for the lanes from b to b + lanes.
template <typename P>
__attribute__((always_inline)) inline void silent_lanes(ChannelLanes& L, uint32_t b, uint32_t lanes = 8) {
  for (uint32_t i = b; i < b + lanes; i += P::kLanes) {
    P::store(L.out_left + i, splat<P, 0>());
    P::store(L.out_right + i, splat<P, 0>());
    P::store(L.out_dsp + i, splat<P, 0>());
    P::store(L.out_sample + i, splat<P, 0>());
  }
}

// Stores a group's new filter state (the lanes in `on` take the new
// values, the others keep theirs; `all_on`: every lane does) and returns the
// sample each lane goes on with: the filtered one where the filter is on.
template <typename P>
__attribute__((always_inline)) inline typename P::V keep_filter_state(ChannelLanes& L, uint32_t b, typename P::V on,
                                                                      bool all_on, typename P::V error,
                                                                      typename P::V err, typename P::V y1,
                                                                      typename P::V y2, typename P::V clamped,
                                                                      typename P::V x) {
  if (all_on) {
    P::store(L.filter_error + b, error);
    P::store(L.filter_y2 + b, y1);
    P::store(L.filter_y1 + b, clamped);
    return clamped;
  }
  P::store(L.filter_error + b, P::pick(on, error, err));
  P::store(L.filter_y2 + b, P::pick(on, y1, y2));
  P::store(L.filter_y1 + b, P::pick(on, clamped, y1));
  return P::pick(on, clamped, x);
}

// The dry sums over all channels (zero in the lanes of channels that did
// not sound); the sums wrap, so the order does not matter.
template <typename P>
__attribute__((always_inline)) inline void dry_totals(const ChannelLanes& L, Totals& totals) {
  using V = typename P::V;
  V left = P::load(L.out_left), right = P::load(L.out_right);
#pragma GCC unroll 16
  for (uint32_t b = P::kLanes; b < ChannelLanes::kCount; b += P::kLanes) {
    left = P::add32(left, P::load(L.out_left + b));
    right = P::add32(right, P::load(L.out_right + b));
  }
  totals.left = P::total(left);
  totals.right = P::total(right);
}

// The steps of lane_steps below, for the lanes in `livev`. With `Still`, the
// levels of all lanes hold still (see ChannelLanes::level_still), which
// leaves out the check of the gains and the amplitude envelope's step.
constexpr int kPcmLanes = 1, kAdpcmLanes = 2;
template <typename P, bool AllLive, int Kinds, bool Still>
__attribute__((always_inline)) inline GroupWork lane_steps_as(ChannelLanes& L, uint32_t b, typename P::V livev,
                                                              const uint8_t* ram, typename P::Queue& q, bool sends) {
  using V = typename P::V;
  // The bytes of wave RAM from the first nibble each ADPCM stream would
  // decode, read first: the read takes long, and only the decoding waits
  // on it (see P::adpcm_bytes).
  V first = splat<P, 0>(), window = splat<P, 0>();
  typename P::Bytes bytes{};
  if constexpr ((Kinds & kAdpcmLanes) != 0) {
    if (Kinds == kAdpcmLanes || !P::none(P::load(L.is_adpcm + b))) {
      first = P::add32(P::load(L.position + b), splat<P, 1>());
      window = P::and_(P::add32(P::load(L.start + b), P::srli32(first, 1)), splat<P, 0x1FFFFF>());
      bytes = P::adpcm_bytes(ram, window);
    }
  }
  P::outputs(L, b, livev, sends, Still);

  // Amplitude envelope: the rate of the state (none in attack; bit 0 of the
  // state picks within a pair of states, bit 1 the pair); decay 1 ends at
  // the decay level, decay 2 and the release at silence.
  V decayed = splat<P, 0>(), released = splat<P, 0>();
  V attacking = splat<P, 0>();
  if constexpr (!Still) {
    const V state = P::load(L.aeg_state + b), level = P::load(L.aeg_level + b);
    const V bit0 = P::slli32(state, 31);
    const V rate = P::pick_by_sign(P::slli32(state, 30),
                                   P::pick_by_sign(bit0, P::load(L.release + b), P::load(L.decay2 + b)),
                                   P::keep_by_sign(bit0, P::load(L.decay1 + b)));
    const V moved = P::add32(level, P::and_(rate, livev));
    const V in1 = P::cmpeq32(state, splat<P, 1>());
    const V to2 = P::at_least(P::and_(in1, livev), P::srai32(moved, 16), P::load(L.decay_level + b));
    const V over = P::and_(
        P::and_(P::cmpgt32(moved, splat<P, 0x3FEFFFF>()), P::cmpgt32(state, splat<P, 1>())), livev);
    if (P::none(P::or_(to2, over))) {
      P::store(L.aeg_level + b, moved);
    } else {
      const V in2 = P::cmpeq32(state, splat<P, 2>());
      decayed = P::and_(in2, over);
      released = P::andnot(in2, over);
      P::store(L.aeg_level + b, P::pick(decayed, splat<P, 0x3FF0000>(), moved));
      P::store(L.aeg_state + b, P::sub32(state, P::or_(to2, decayed)));
    }
    attacking = P::and_(
        P::andnot(P::cmpeq32(P::load(L.attack + b), splat<P, 0>()), P::cmpeq32(state, splat<P, 0>())), livev);
    // Still from here on: no rate, not in decay 1 nor in an attack with a
    // rate, not past silence (a lane whose state moved counts as moving for
    // a sample more).
    P::store(L.level_still + b,
             P::andnot(P::or_(P::or_(in1, attacking), over), P::cmpeq32(rate, splat<P, 0>())));
  }
  const V alive = P::andnot(released, livev);

  // Filter envelope; levels and targets stay below 2^29, so signed
  // comparisons serve.
  const V filtered = P::and_(alive, P::load(L.filter_on + b));
  V stale = splat<P, 0>(), feg = splat<P, 0>();
  if (!P::none(filtered)) {
    const V fstate = P::load(L.feg_state + b), flevel = P::load(L.feg_level + b);
    const V target = P::load(L.feg_goal + b), frate = P::load(L.feg_speed + b);
    // The level moves toward the target by at most the rate (below 2^19).
    // Once every filtered lane sits at the target of decay 2 or the release
    // (a sustained note), nothing moves until a key event, and the
    // coefficients are those of the level (every move of the level or
    // switch of the filter makes them anew).
    const V distance = P::sub32(target, flevel);
    const V at = P::and_(P::cmpeq32(distance, splat<P, 0>()), filtered);
    const V moves_on = P::and_(at, P::cmpgt32(splat<P, 2>(), fstate));
    if (!P::covers(at, filtered) || !P::none(moves_on)) {
      const V travel = P::min32(P::max32(distance, P::sub32(splat<P, 0>(), frate)), frate);
      const V next_level = P::pick(filtered, P::add32(flevel, travel), flevel);
      P::store(L.feg_level + b, next_level);
      if (!P::none(moves_on)) {
        P::store(L.feg_state + b, P::sub32(fstate, moves_on));
        feg = moves_on;
      }
      const V same = P::cmpeq32(P::srli32(next_level, 16), P::load(L.filter_cutoff + b));
      stale = P::andnot(same, filtered);
    }
  }

  // Sample stream: 16- and 8-bit samples below the loop's end whose
  // look-ahead does not wrap, away from the end of wave RAM; ADPCM below the
  // loop's end that neither lands on nor looks ahead to an Adpcm loop start
  // nor looks ahead past the end, P::kAdpcmNibbles steps at most, with its
  // bytes in one run of wave RAM; every stream that stays on its sample. A
  // linked stream in attack reads the state the attack step leaves, so it
  // goes to the channel with the rest.
  const V link = P::load(L.link + b);
  const V streams = P::andnot(P::and_(attacking, link), alive);
  const V fraction = P::load(L.fraction + b), position = P::load(L.position + b);
  const V pos = P::add32(fraction, P::load(L.increment + b));
  const V n = P::srli32(pos, 10);
  const V to = P::add32(position, n);
  const V format = P::load(L.format + b);
  const V still = P::cmpeq32(n, splat<P, 0>());
  const V loop_start = P::load(L.loop_start + b);
  const V start = P::load(L.start + b);
  // Below the loop's end, with a look-ahead that does not wrap. Positions
  // and counts stay far below 2^31.
  const V below_end = P::cmpgt32(P::load(L.simple_limit + b), to);
  // Lanes hold channels of one kind of stream where they can (see
  // Mixer::place), so each kind's part runs only where it has lanes.
  const V pcm = (Kinds & kPcmLanes) ? P::and_(P::load(L.is_pcm + b), streams) : splat<P, 0>();
  const V adpcm = (Kinds & kAdpcmLanes) ? P::and_(P::load(L.is_adpcm + b), streams) : splat<P, 0>();
  V adpcm_simple = splat<P, 0>();
  if ((Kinds & kAdpcmLanes) && !P::none(adpcm)) {
    // An Adpcm stream that lands on its loop start, or looks ahead to it
    // (from the state saved there).
    const V lands = P::and_(
        P::cmpeq32(format, splat<P, Mixer::Adpcm>()),
        P::or_(P::andnot(P::cmpgt32(loop_start, to), P::cmpgt32(loop_start, position)),
               P::cmpeq32(P::add32(to, splat<P, 1>()), loop_start)));
    const V fits = P::and_(P::cmpgt32(splat<P, P::kAdpcmNibbles + 1>(), n),
                           P::cmpgt32(splat<P, 0x200000 - P::kAdpcmBytes + 1>(), window));
    adpcm_simple = P::andnot(lands, P::and_(adpcm, fits));
  }
  // A 16- or 8-bit sample at byte `sample_at`; the next one follows it
  // unless the look-ahead wraps, and both are in the four bytes from it
  // unless those pass the end of wave RAM. (wide16 is 0 or -1.)
  V wide16 = splat<P, 0>(), sample_at = splat<P, 0>(), pcm_simple = splat<P, 0>();
  if ((Kinds & kPcmLanes) && !P::none(pcm)) {
    wide16 = P::load(L.is_pcm16 + b);
    sample_at = P::and_(P::add32(start, P::add32(to, P::and_(to, wide16))),
                        P::add32(splat<P, 0x1FFFFF>(), wide16));
    pcm_simple = P::and_(pcm, P::cmpgt32(splat<P, 0x1FFFFD>(), sample_at));
  }
  const V simple = P::and_(below_end, P::or_(pcm_simple, adpcm_simple));
  const V done = P::and_(streams, P::or_(still, simple));
  P::store(L.fraction + b, P::pick(done, P::and_(pos, splat<P, 0x3FF>()), fraction));
  const V stream = P::andnot(done, alive);
  const V moves = P::andnot(still, done);
  if (!P::none(moves)) {
    const V linking = P::and_(moves, link);
    if (!P::none(linking)) {
      // (The envelope's state as its step left it.)
      const V aeg_state = P::load(L.aeg_state + b);
      const V linked = P::and_(
          linking, P::andnot(P::cmpgt32(loop_start, to), P::cmpeq32(aeg_state, splat<P, 0>())));
      P::store(L.aeg_state + b, P::sub32(aeg_state, linked));
      P::store(L.level_still + b, P::andnot(linked, P::load(L.level_still + b)));
    }
    P::store(L.position + b, P::pick(moves, to, position));
    const V fetched = P::and_(moves, pcm);
    if ((Kinds & kPcmLanes) && !P::none(fetched)) {
      // The four bytes from each sample (read for every lane, from an
      // address kept inside wave RAM), shifted so that a sample sits in the
      // top bits: a 16-bit one whole, an 8-bit one as the high byte of 16.
      const V word = P::words(ram, P::min32(sample_at, splat<P, 0x1FFFFC>()));
      const V keep = P::or_(wide16, splat<P, -256>());
      const V first_sample = P::pick(wide16, P::slli32(word, 16), P::slli32(word, 24));
      const V next_sample = P::pick(wide16, word, P::slli32(word, 16));
      P::store(L.s0 + b, P::pick(fetched, P::and_(P::srai32(first_sample, 16), keep), P::load(L.s0 + b)));
      P::store(L.s1 + b, P::pick(fetched, P::and_(P::srai32(next_sample, 16), keep), P::load(L.s1 + b)));
    }
  }
  // LFO: the count down; a stream the channel steps counts after it. (The
  // streams the lanes stepped are those done.)
  const V count = P::add32(P::load(L.lfo_countdown + b), done);
  P::store(L.lfo_countdown + b, count);
  const V lfo = P::and_(done, P::cmpgt32(splat<P, 1>(), count));

  // ADPCM: decoded here, or queued with its bytes and counts for the
  // decoding over the queue afterwards (see P::queue, P::adpcm); after the
  // other steps, as the decoding needs the most vectors at once.
  if constexpr ((Kinds & kAdpcmLanes) != 0) P::queue(L, ram, q, b, P::and_(moves, adpcm), n, first, bytes);

  const V rare = P::or_(P::or_(P::or_(stale, feg), P::or_(attacking, decayed)),
                        P::or_(P::or_(released, stream), lfo));
  if (P::none(rare)) return {};
  GroupWork work;
  work.stale = P::bits_of(stale);
  work.feg = P::bits_of(feg);
  work.attack = P::bits_of(attacking);
  work.decayed = P::bits_of(decayed);
  work.released = P::bits_of(released);
  work.stream = P::bits_of(stream);
  work.lfo = P::bits_of(lfo);
  return work;
}

// The work of one sample for the P::kLanes lanes from b whose bits are set
// in `live` (all of them with AllLive); the bits of what it leaves to the
// channels count from lane b. `Kinds` says which kinds of stream the lanes
// may hold: kPcmLanes, kAdpcmLanes or both (see Mixer::place). Groups whose
// levels hold still run their own copy of the steps, which leaves out what
// does not move.
template <typename P, bool AllLive, int Kinds = kPcmLanes | kAdpcmLanes>
__attribute__((always_inline)) inline GroupWork lane_steps(ChannelLanes& L, uint32_t b, uint32_t live,
                                                           const uint8_t* ram, typename P::Queue& q, bool sends) {
  using V = typename P::V;
  const V livev = AllLive ? splat<P, -1>() : P::lanes_of(live);
  if (P::covers(P::load(L.level_still + b), livev))
    return lane_steps_as<P, AllLive, Kinds, true>(L, b, livev, ram, q, sends);
  return lane_steps_as<P, AllLive, Kinds, false>(L, b, livev, ram, q, sends);
}

}  // namespace velt::aica
