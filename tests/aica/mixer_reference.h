// A slow, literal model of the sound chip's mixer for tests to judge the
// real one by: one channel at a time, one step at a time, no lanes, no
// caches, the effects program decoded and run field by field. It keeps its
// own state over a register image and wave RAM that the test writes the same
// way as the mixer's; the gain and pitch tables are the mixer's (their own
// tests check them against their formulas).
#pragma once

#include <cstdint>
#include <vector>

namespace velt::test {

class ReferenceMixer {
 public:
  enum Format : uint32_t { kPcm16 = 0, kPcm8 = 1, kAdpcm = 2, kAdpcmStream = 3, kNoise = 4 };

  struct Channel {
    uint32_t start = 0, position = 0, fraction = 0, step = 0;
    int32_t s0 = 0, s1 = 0;
    uint32_t loop_start = 0, loop_end = 0;
    bool looped = false;
    int32_t adpcm_step = 127, saved_step = 0, saved_sample = 0;
    bool saved = false;
    uint32_t noise_seed = 0;
    uint32_t att_left = 0, att_right = 0, att_dsp = 0, isel = 0;
    int32_t aeg_level = 0;
    uint32_t aeg_state = 0;
    uint32_t attack = 0, decay1 = 0, decay_level = 0, decay2 = 0, release = 0;
    uint32_t feg_level = 0, feg_state = 0;
    int32_t filter_y1 = 0, filter_y2 = 0, filter_error = 0, filter_q = 0;
    uint32_t feg_rate[4] = {};
    bool filter_on = false;
    int32_t lfo_countdown = 0, lfo_period = 0;
    uint8_t lfo_phase = 0, alfo = 0, alfo_shift = 8;
    int32_t plfo = 0;
    uint32_t plfo_row = 0, alfo_wave = 0, plfo_wave = 0;
    bool active = false;
    // The stream chosen by the registers: format, LPCTL, LPSLNK.
    Format format = kPcm16;
    bool loop = false, link = false;
  };

  ReferenceMixer(uint8_t* regs, uint8_t* ram);

  // The register block's hooks, as the sound chip calls them.
  void channel_reg_written(uint32_t c, uint32_t offset, uint32_t size);
  void dsp_program_written() { dsp_dirty = true; }
  void ring_buffer_written();
  uint32_t dsp_state_read(uint32_t offset, uint32_t size) const;
  void dsp_state_write(uint32_t offset, uint32_t value, uint32_t size);
  void common_reg_read(uint32_t offset, bool byte);
  void sample(short& left, short& right);

  Channel channels[64];
  int32_t temp[128] = {}, mems[32] = {}, mixs[16] = {};
  uint32_t ring_base = 0, ring_mask = 0x7FFF, mdec_ct = 1;
  uint64_t key_ons = 0, key_offs = 0, nonzero_samples = 0;
  bool soft_clip = false;

 private:
  uint32_t reg(uint32_t offset) const;
  void set_reg(uint32_t offset, uint32_t value);
  uint32_t creg(uint32_t c, uint32_t offset) const { return reg(c * 0x80 + offset); }
  void clear_kyonb(uint32_t c);

  void select(uint32_t c);
  void update_start(uint32_t c);
  uint32_t rate(uint32_t c, uint32_t r) const;
  void update_envelope(uint32_t c);
  void update_filter(uint32_t c);
  void update_sends(uint32_t c);
  void update_lfo(uint32_t c);
  void lfo_evaluate(uint32_t c);
  void key(uint32_t written);
  void end_channel(uint32_t c);

  int32_t pcm(uint32_t c, Format f, uint32_t i) const;
  uint32_t nibble(uint32_t c, uint32_t i) const;
  int32_t noise(uint32_t c);
  void decode_initial(uint32_t c);
  void stream_step(uint32_t c);
  // False when the release ran out and the channel ended.
  bool envelope_step(uint32_t c);
  void filter_envelope_step(uint32_t c);
  int32_t filter(uint32_t c, int32_t x);
  void dsp_step();

  uint8_t* regs;
  uint8_t* ram;
  bool dsp_dirty = true, dsp_idle = true;
  std::vector<uint64_t> program;  // the non-zero prefix of the program
};

}  // namespace velt::test
