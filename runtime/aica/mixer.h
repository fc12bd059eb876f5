// The sound chip's sample generator: 64 channels that each play a sample from
// wave RAM (16-bit, 8-bit, ADPCM or noise) at a programmable pitch, shaped by
// an amplitude envelope, a resonant low-pass filter with its own envelope and
// an LFO, mixed into one stereo sample per tick together with the outputs of
// the effects DSP, which runs its program of up to 128 steps once per sample.
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <iterator>
#include <memory>

#include "runtime/aica/mixer_dsp_code.h"

namespace velt::aica {

// Pitch factor (1024 = unity) for PLFOS (row) and LFO value (column).
extern const int32_t (&kPlfoScales)[8][256];
// Q15 gain for an attenuation index in steps of 2^(-1/16).
extern const int32_t (&kTlLut)[1024];
// Q15 gain for a 4-bit volume (3 dB steps, 0 mutes).
extern const int32_t kVolumeLut[16];

// The 16-bit memory float of the DSP's ring buffer: sign, 4-bit exponent,
// 11-bit mantissa, standing for a 24-bit integer.
int32_t dsp_float_to_int(uint16_t half);
uint16_t dsp_int_to_float(int32_t value);

// One 4-bit ADPCM nibble decoded from the previous sample; updates the
// quantizer step. The magnitude is capped at 0x7FFF.
int32_t adpcm_decode(uint32_t nibble, int32_t& step, int32_t previous);

// The little-endian halfword at `p` (register image or wave RAM), read and
// written.
inline uint32_t load16(const uint8_t* p) {
  if constexpr (std::endian::native == std::endian::little) {
    uint16_t v;
    std::memcpy(&v, p, 2);
    return v;
  } else {
    return p[0] | (uint32_t{p[1]} << 8);
  }
}

inline void store16(uint8_t* p, uint32_t value) {
  if constexpr (std::endian::native == std::endian::little) {
    const uint16_t v = static_cast<uint16_t>(value);
    std::memcpy(p, &v, 2);
  } else {
    p[0] = static_cast<uint8_t>(value);
    p[1] = static_cast<uint8_t>(value >> 8);
  }
}

// The DSP's inputs by IRA: 32 MEMS, 16 MIXS, 2 EXTS, and zero.
constexpr uint8_t kDspInputs = 51;

// One decoded DSP step: field values and flag bits.
struct DspStep {
  uint8_t tra = 0, twa = 0, ira = 0, iwa = 0, ewa = 0, masa = 0, ysel = 0, shift = 0;
  uint16_t flags = 0;
  // Derived when the program is decoded: the input (IRA, with the values
  // above 49 that read zero as 50), and how the accumulator is stored
  // (doubled or not, saturated or wrapped).
  uint8_t input = 0;
  uint8_t store_shift = 0;
  bool store_saturates = false;
  bool memory_access = false;  // MRD or MWT on an odd step

  static constexpr uint16_t kZeroStep = 0x0001, kTwt = 0x0002, kXsel = 0x0004, kIwt = 0x0008, kEwt = 0x0010,
                            kAdrl = 0x0020, kFrcl = 0x0040, kYrl = 0x0080, kNegb = 0x0100, kZero = 0x0200,
                            kBsel = 0x0400, kMwt = 0x0800, kMrd = 0x1000, kTable = 0x2000, kAdreb = 0x4000,
                            kNxadr = 0x8000;
};

// One step as the DSP's loop runs it (made when the program is decoded): a
// kind that picks the code for its Y source, store mode, B source and X
// source, the operand fields, and flag bits.
struct DspOp {
  // ysel + 4 * shift + 16 * B source (TEMP, ACC, 0, -TEMP, -ACC) + 80 * XSEL
  // + 160 * TWT + 320 * FRCL; Mixer::kZeroKind for an all-zero step.
  uint16_t kind;
  uint16_t coef;        // offset of COEF[lane] in the image
  uint16_t madrs;       // offset of MADRS[MASA] in the image
  uint16_t adreb_mask;  // 0xFFF with ADREB, else 0
  uint8_t tra, twa, input, iwa, ewa, index, shift;
  // The rarer work: 1 IWT, 2 YRL, 4 MRD, 8 MWT (on an odd step), 16 ADRL,
  // 32 EWT.
  uint8_t rare;
  uint8_t nxadr;  // 1 with NXADR
  bool table;
};

// The DSP's 128 TEMP words, which the program addresses relative to the
// ring counter: word a of a sample is TEMP[(a + counter) & 0x7F]. They are
// kept so that the words of a sample lie in a row (the window), from
// `turn`, which follows the counter's low bits: TEMP[p] sits at words[p] when
// p >= turn, else at words[p + 128]. Indexing and iterating go by TEMP's own
// numbering.
class DspTemp {
 public:
  int32_t& operator[](uint32_t p) { return words_[place(p & 0x7F)]; }
  const int32_t& operator[](uint32_t p) const { return words_[place(p & 0x7F)]; }

  // Word a of the window is TEMP[(a + turn) & 0x7F].
  int32_t* window() { return words_ + turn_; }
  uint32_t turn() const { return turn_; }
  // Moves the window to start at TEMP[t].
  void turn_to(uint32_t t);
  // Moves the window down by one word (the counter counted down).
  void turn_down() {
    if (turn_ > 0) {
      words_[turn_ - 1] = words_[turn_ + 127];
      --turn_;
    } else {
      std::memcpy(words_ + 128, words_, 127 * sizeof(int32_t));
      turn_ = 127;
    }
  }
  void clear() {
    std::memset(words_, 0, sizeof words_);
    turn_ = 0;
  }

  // TEMP[0] to TEMP[127] in order.
  class Iterator {
   public:
    using iterator_category = std::forward_iterator_tag;
    using value_type = int32_t;
    using difference_type = std::ptrdiff_t;
    using pointer = const int32_t*;
    using reference = const int32_t&;
    Iterator(const DspTemp* t, uint32_t p) : t_(t), p_(p) {}
    const int32_t& operator*() const { return (*t_)[p_]; }
    Iterator& operator++() {
      ++p_;
      return *this;
    }
    Iterator operator++(int) {
      Iterator was = *this;
      ++p_;
      return was;
    }
    bool operator==(const Iterator& o) const { return p_ == o.p_; }
    bool operator!=(const Iterator& o) const { return p_ != o.p_; }

   private:
    const DspTemp* t_;
    uint32_t p_;
  };
  Iterator begin() const { return Iterator(this, 0); }
  Iterator end() const { return Iterator(this, 128); }

 private:
  uint32_t place(uint32_t p) const { return p >= turn_ ? p : p + 128; }
  int32_t words_[256] = {};
  uint32_t turn_ = 0;
};

// The per-sample state of the 64 channels, one array per field, so that one
// pass of sample() runs over eight channels at a time. Masks are 0 or ~0.
struct alignas(64) ChannelLanes {
  static constexpr int kCount = 64;
  template <typename T>
  using Lane = T[kCount];

  // Sample stream: position (CA) and its 10-bit fraction, the pitch's step
  // per output sample (1/1024 samples), the sample at the position and the
  // next one, the pitch LFO's factor (1024 = unity), the step the LFO leaves
  // (Channel::update_increment), SA, LSA, LEA, the end the format loops at
  // and the position that ends it (see Channel::stream_step), the format
  // (Mixer::PcmsType) and LPSLNK.
  Lane<uint32_t> position, fraction, step;
  Lane<int32_t> s0, s1, plfo;
  Lane<uint32_t> increment;
  Lane<int32_t> adpcm_step;  // the ADPCM decoder's quantizer step
  Lane<uint32_t> start, loop_start, loop_end, end, limit, format, link;
  // The positions below which a step's look-ahead stays below the end:
  // below the limit, and below end - 1 where the stream loops (end > LSA).
  Lane<uint32_t> simple_limit;
  // Masks of the format: 16- or 8-bit, ADPCM of either kind, 16-bit.
  Lane<int32_t> is_pcm, is_adpcm, is_pcm16;
  // Amplitude envelope: attenuation (16.16; 0x3FF0000 is silent), state
  // (0 attack, 1 decay 1, 2 decay 2, 3 release) and the rates of its states.
  Lane<int32_t> aeg_level;
  Lane<uint32_t> aeg_state, attack, decay1, decay2, release, decay_level;
  // All ones while the channel's level holds still: the amplitude envelope's
  // state has no rate, it is neither in decay 1 nor in an attack with a
  // rate, the level is not past silence, and the gains were made for the
  // level as it stands, so that nothing moves the level or the gains until
  // the channel changes something. The lanes' step sets it; every change the
  // channel makes to the envelope's state, level or rates, the amplitude
  // LFO, VOFF or the sends clears it (Channel::level_moved).
  Lane<int32_t> level_still;
  // Filter envelope: level (16.16), state, and rate and target by state.
  Lane<uint32_t> feg_level, feg_state;
  Lane<uint32_t> feg_rate[4], feg_target[4];
  Lane<uint32_t> feg_goal, feg_speed;  // the target and rate of the state it is in
  // Low-pass filter: on, the cutoff its coefficients were made for (made
  // whenever the cutoff or the resonance changes), coefficients, the error
  // feedback mask and the running state (the last two outputs, and the error
  // the last one carries: the low 30 bits of its sum, below 2^30).
  Lane<int32_t> filter_on;
  Lane<uint32_t> filter_cutoff;
  Lane<int32_t> filter_k, filter_a, filter_b, filter_feedback, filter_y1, filter_y2, filter_error;
  // Levels: VOFF, the amplitude LFO's attenuation, and the attenuation index
  // of the left, right and effects sends.
  Lane<int32_t> voff, alfo, att_left, att_right, att_dsp;
  // The gains of the three sends (Q15) for the level `gain_base` (~0 when
  // a send changed).
  Lane<int32_t> gain_base, gain_left, gain_right, gain_dsp;
  Lane<int32_t> lfo_countdown;
  Lane<int32_t> active;
  Lane<int32_t> isel;  // the MIXS input the effects send adds to
  // One sample's outputs per channel: left, right and effects send, and
  // while the effects sends wait (Mixer::sends_pending), the sample they are
  // made from (after the filter, before the levels).
  Lane<int32_t> out_left, out_right, out_dsp, out_sample;
};

class Mixer {
 public:
  enum PcmsType : uint32_t { Pcm16 = 0, Pcm8 = 1, Adpcm = 2, AdpcmStream = 3, Noise = 4 };

  // One channel: its registers, its rarely changing state, and its view of
  // the per-sample state in the mixer's lanes.
  struct Channel {
    using Step = void (Channel::*)();

    Mixer* mixer = nullptr;
    ChannelLanes* lanes = nullptr;
    uint8_t* regs = nullptr;  // this channel's 128 bytes of the register image
    uint32_t index = 0;  // the channel's number
    uint32_t lane = 0;   // where its per-sample state sits in the lanes
    bool looped = false;
    int32_t adpcm_saved_step = 0, adpcm_saved_sample = 0;
    bool adpcm_saved = false;
    uint32_t noise_seed = 0;
    // The last look-ahead ADPCM decode, inputs and results: decoding the same
    // nibble from the same state again gives the same.
    uint32_t ahead_nibble = 16;  // none yet
    int32_t ahead_step = 0, ahead_previous = 0, ahead_sample = 0, ahead_next_step = 0;
    int32_t filter_q = 0;
    uint32_t feg_attack = 0, feg_decay1 = 0, feg_decay2 = 0, feg_release = 0;
    bool loop_link = false;  // LPSLNK
    int32_t lfo_period = 0;
    uint8_t lfo_phase = 0, alfo_shift = 0;
    const int32_t* plfo_row = nullptr;
    uint32_t alfo_wave = 0, plfo_wave = 0;
    Step stream = nullptr;
    Step decode_initial = nullptr;

    // The per-sample state in the lanes.
    bool active() const { return lanes->active[lane] != 0; }
    uint32_t& position() const { return lanes->position[lane]; }
    uint32_t& fraction() const { return lanes->fraction[lane]; }
    uint32_t& step() const { return lanes->step[lane]; }
    int32_t& s0() const { return lanes->s0[lane]; }
    int32_t& s1() const { return lanes->s1[lane]; }
    int32_t& plfo() const { return lanes->plfo[lane]; }
    int32_t& adpcm_step() const { return lanes->adpcm_step[lane]; }
    uint32_t& start() const { return lanes->start[lane]; }
    uint32_t& loop_start() const { return lanes->loop_start[lane]; }
    uint32_t& loop_end() const { return lanes->loop_end[lane]; }
    int32_t& aeg_level() const { return lanes->aeg_level[lane]; }
    uint32_t& aeg_state() const { return lanes->aeg_state[lane]; }
    uint32_t& attack() const { return lanes->attack[lane]; }
    uint32_t& decay1() const { return lanes->decay1[lane]; }
    // After a change to the amplitude envelope's state, level or rates, the
    // amplitude LFO, VOFF or the sends.
    void level_moved() const { lanes->level_still[lane] = 0; }
    uint32_t& feg_level() const { return lanes->feg_level[lane]; }
    uint32_t& feg_state() const { return lanes->feg_state[lane]; }
    bool filter_on() const { return lanes->filter_on[lane] != 0; }
    int32_t& alfo() const { return lanes->alfo[lane]; }

    // Re-derives the state that depends on the register at `offset`; the
    // image already holds the new value.
    void reg_write(uint32_t offset, uint32_t size);
    // Copies the register bits the per-sample steps read (any write may
    // touch them).
    void copy_live_bits();

    template <PcmsType T, bool Loop, bool Link>
    void stream_step();
    template <PcmsType T>
    void step_decode_initial();

    // Register fields.
    uint32_t reg16(uint32_t offset) const { return load16(regs + offset); }
    PcmsType format() const;
    bool key_on_bit() const { return (regs[1] & 0x40) != 0; }  // KYONB
    void clear_kyonb() { regs[1] &= static_cast<uint8_t>(~0x40); }

    void set_active(bool on);
    // Ends the channel: silent, released, position 0.
    void silence();
    void key_on();
    void key_off();

    // Set-up steps of a register write.
    void select_stream();
    void update_start();
    void update_loop();
    void update_envelope();
    void update_pitch();
    void update_filter();
    void update_sends();
    void update_lfo();
    void lfo_evaluate();
    // The step with the pitch LFO's factor, for a new step or factor.
    void update_increment() { lanes->increment[lane] = (static_cast<uint32_t>(plfo()) * step()) >> 10; }
    uint32_t effective_rate(uint32_t rate) const;

    // Per-sample steps the lanes leave to the channel: the filter's
    // coefficients for a new cutoff, an attack step, the sample stream past
    // the simple cases and the LFO's next phase.
    void filter_coefficients(uint32_t cutoff);
    // Takes the filter envelope's target and rate for its state.
    void feg_select();
    void attack_step();
    void run_stream() { (this->*stream)(); }
    void lfo_next();

    // Sample access.
    int32_t pcm_sample(PcmsType t, uint32_t i) const;
    uint32_t nibble(uint32_t i) const;
    int32_t next_noise();
  };

  Mixer(uint8_t* regs, uint8_t* wave_ram);
  ~Mixer();
  Mixer(const Mixer&) = delete;
  Mixer& operator=(const Mixer&) = delete;

  void reset();
  void channels_init();
  void channels_free();
  void channel_reg_written(uint32_t channel, uint32_t offset, uint32_t size);

  // One output sample.
  void sample(short& left, short& right);
  // Refreshes the monitor registers (0x2808-0x2817) in the image.
  uint32_t common_reg_read(uint32_t offset, bool byte);
  int active_channels() const;

  // Effects DSP.
  void dsp_step() {
    if (dsp_code_live && compiled_dsp) {
      if (sends_pending) add_sends();
      run_dsp_code();
    } else {
      dsp_step_by_step();
    }
  }
  void dsp_program_written() {
    dsp_dirty = true;
    dsp_code_live = false;
  }
  // A write into COEF or MADRS (0x3000-0x33FF): the machine code holds them
  // as constants, so it is made anew once they hold still.
  void dsp_coefficients_written() { dsp_code_stale(); }
  // A write to 0x2804 (the ring buffer's place and size, which the machine
  // code holds too).
  void ring_buffer_written();
  uint32_t dsp_state_read(uint32_t offset, uint32_t size);
  void dsp_state_write(uint32_t offset, uint32_t value, uint32_t size);
  void dsp_reset();

  // Moves a channel about to key on to a lane among channels of its kind
  // (sample formats whose streams step alike), so that a group of eight
  // lanes runs one kind's work.
  void place(Channel& ch);
  // Exchanges everything two lanes hold.
  void swap_lanes(uint32_t a, uint32_t b);

  // The key procedure: keys on every channel with KYONB set that is released,
  // keys off every sounding one with KYONB clear.
  void key_channels();
  // A write that left KYONEX set on `written`: clears it, then keys.
  void key_channels_from(Channel& written);

  // The sets of channel passes: plain C++ (any machine; the others are
  // checked against it), 128-bit SSE2 vectors (every x86-64 machine) and
  // 256-bit AVX2 ones (with the bit instructions BMI1, BMI2 and POPCNT that
  // come with it). All give the same results. Whether this machine runs a
  // set, the fastest it runs, and the set the mixer runs (one this machine
  // runs).
  enum class LanePasses : uint8_t { Plain, Sse2, Avx2 };
  static bool lane_passes_supported(LanePasses passes);
  static LanePasses best_lane_passes();
  LanePasses lane_passes = best_lane_passes();
  // Whether this machine runs the effects program as machine code made when
  // the program is written (x86-64 Linux with AVX, BMI1 and BMI2), and
  // whether the mixer does so; otherwise each step runs from its decoded
  // record, with the same results.
  static bool compiled_dsp_supported();
  bool compiled_dsp = compiled_dsp_supported();
  // The code is made once the program, COEF, MADRS and the ring have stayed
  // the same for this many samples (a sound driver writes a program over
  // many samples; until then it runs step by step). Whether the current
  // program has its code.
  static constexpr uint32_t kDspCodeSettle = 64;
  bool dsp_compiled() const;

  uint64_t dsp_state_writes = 0;
  uint64_t key_ons = 0;
  uint64_t key_offs = 0;
  uint64_t samples = 0;
  uint64_t nonzero_samples = 0;
  const bool* soft_clip = nullptr;
  uint8_t* regs;
  uint8_t* wave_ram;
  Channel* channels = nullptr;
  ChannelLanes* lanes = nullptr;
  uint64_t active_bits = 0;  // bit l: the channel in lane l sounds
  uint8_t lane_channel[64] = {};  // the channel in each lane
  DspTemp temp;
  int32_t mems[32] = {};
  // MIXS, the effects sends summed by input. While no effects program runs
  // nothing reads them each sample, so the sends wait in the lanes (each
  // channel's sample and send gain) until something does (sends_pending);
  // add_sends() makes them.
  int32_t mixs[16] = {};
  bool sends_pending = false;
  void add_sends();
  // Where the sends of each group of eight lanes go, so that a group adds
  // its sends as a whole, in one round when its lanes send to different
  // inputs and in two when no input takes more than two of them: for group
  // g, round r and input k, the lane (0-7) whose send goes there in that
  // round (`pick`) and whether one does (`take`, all ones). `rounds[g]` is
  // 0 for a group that adds its sends one by one. Made anew when a send's
  // input or the lanes change (`stale`).
  struct SendRoutes {
    alignas(32) int32_t pick[8][2][16];
    alignas(32) int32_t take[8][2][16];
    uint8_t rounds[8] = {};
    bool stale = true;
    void make(const int32_t* isel);
  };
  SendRoutes send_routes;
  uint32_t ring_base = 0;
  uint32_t ring_mask = 0x7FFF;
  uint32_t mdec_ct = 1;
  bool dsp_idle = true;
  bool dsp_dirty = true;
  int32_t dsp_length = 0;
  DspStep program[128] = {};

 private:
  uint32_t reg16(uint32_t offset) const { return load16(regs + offset); }
  void set16(uint32_t offset, uint32_t value) { store16(regs + offset, value); }
  void dsp_decode();
  void reset_channel(uint32_t c);
  // The channels' work of one sample: their outputs summed into the dry
  // sums and MIXS, then every sounding channel stepped.
  void mix_channels(int32_t& dry_left, int32_t& dry_right, std::FILE* trace);
  // The 16 effects outputs (EFREG), each at its level and pan, added to the
  // sums.
  void mix_effects(int32_t& left, int32_t& right);

 public:
  // The effects outputs' gains as the vector mix takes them, and the
  // EFSDL/EFPAN words (0x2000-0x203F) they were made from: the mix makes
  // them again when those words differ.
  struct EffectsLevels {
    alignas(32) uint8_t sends[64] = {};
    // By output: the EFSDL gain, the gain for the side EFPAN turns down,
    // and ~0 when the full level goes left.
    alignas(32) int32_t level[16], pan[16], to_left[16];
    EffectsLevels() { make(sends); }  // for words all zero
    void make(const uint8_t* words);
  };

 private:
  EffectsLevels effects_levels;

  // The steps dsp_step runs, in order. A run of all-zero steps only sets ACC
  // from the same TEMP word and FRC_REG each time, so only its last step runs.
  static constexpr uint16_t kZeroKind = 640;
  DspOp dsp_ops[128] = {};
  int32_t dsp_op_count = 0;
  // The program as machine code, and what a run of it works on;
  // dsp_code_due counts down to the sample that makes the code.
  uint32_t dsp_code_due = 0;
  bool dsp_code_made = false;  // made (or tried) for the current program
  // Made and still good: dsp_step runs it straight away (while compiled_dsp
  // holds).
  bool dsp_code_live = false;
  std::unique_ptr<DspCode> dsp_code;
  std::unique_ptr<DspRun> dsp_run;
  // A sample's run of the machine code (TEMP's window moved to the counter
  // first), and dsp_step's way when the code is not there: the program
  // decoded if it changed, the code made once it has held still, else the
  // steps run one by one.
  // (Inline: a call costs as much as what it does.)
  void run_dsp_code() {
    if (temp.turn() != (mdec_ct & 0x7F)) temp.turn_to(mdec_ct & 0x7F);
    DspRun& r = *dsp_run;
    r.window = temp.window();
    r.counter = mdec_ct;
    dsp_code->run(r);
    if (--mdec_ct == 0) mdec_ct = ring_mask + 1;
    temp.turn_down();
  }
  void dsp_step_by_step();
  // Drops the machine code; it is made again once the program, COEF, MADRS
  // and the ring have held still for kDspCodeSettle samples.
  void dsp_code_stale();
};

}  // namespace velt::aica
