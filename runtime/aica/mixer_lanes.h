// What the sets of channel passes share: the sums of a sample, the work a
// group of eight lanes leaves to its channels, and the loop that runs one
// set of passes over the 64 lanes.
#pragma once

#include <bit>
#include <cstdint>

#include "runtime/aica/mixer.h"

namespace velt::aica {

// A sample's sums so far: the dry outputs and the MIXS inputs.
struct Totals {
  uint32_t left = 0, right = 0;
  int32_t* mixs = nullptr;
  Mixer::SendRoutes* routes = nullptr;
};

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

// The channels' work of one sample with one set of passes: for each group of
// eight lanes, Passes::group runs the lanes and returns what it leaves to the
// channels, which do it at once; Passes::adpcm then decodes the ADPCM steps
// the groups queued (passes that decode them in the group queue none), and
// Passes::finish makes the sums.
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
  totals.routes = &mixer.send_routes;
  const uint64_t live_all = mixer.active_bits;
  if (!live_all) {
    dry_left = dry_right = 0;
    return;
  }
  // Without an effects program, the sends wait until something reads them.
  const bool defer = mixer.dsp_idle && !mixer.dsp_dirty && Passes::kDefersSends;
  typename Passes::Queue queue;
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

// The passes with 128-bit SSE2 vectors (x86 machines; every x86-64 one).
#if defined(__SSE2__)
#define VELT_MIXER_SSE2 1
void mix_sse2_lanes(Mixer& mixer, int32_t& dry_left, int32_t& dry_right);
#endif

}  // namespace velt::aica
