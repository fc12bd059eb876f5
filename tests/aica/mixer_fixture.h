// A mixer over its own register image and wave RAM, with helpers that write
// registers the way the sound chip forwards them.
#pragma once

#include <cstdint>
#include <cstring>
#include <memory>
#include <vector>

#include "runtime/aica/mixer.h"

namespace velt::test {

// A guest write of `size` bytes at `offset` of the register block, stored
// and forwarded to the mixer (or the reference model) as the sound chip
// forwards it: a 32-bit write reaches the low halfword only, odd halfwords of
// the DSP's registers are dropped.
template <typename M>
void forward_write(M& mixer, uint8_t* regs, uint32_t offset, uint32_t value, uint32_t size) {
  offset &= 0x7FFF & ~(size - 1);
  if (size == 4) {
    size = 2;
    value &= 0xFFFF;
  }
  auto store = [&] {
    regs[offset] = static_cast<uint8_t>(value);
    if (size == 2) regs[offset + 1] = static_cast<uint8_t>(value >> 8);
  };
  if (offset < 0x2000) {
    store();
    mixer.channel_reg_written(offset >> 7, offset & 0x7F, size);
  } else if (offset > 0x2FFF) {
    if (offset & 2) return;
    if (offset >= 0x4000 && offset <= 0x457F) {
      mixer.dsp_state_write(offset, value, size);
      return;
    }
    store();
    if (offset >= 0x3400 && offset <= 0x3BFF) {
      mixer.dsp_program_written();
    } else if (offset < 0x3400) {
      // COEF and MADRS: the mixer's machine code holds them.
      if constexpr (requires { mixer.dsp_coefficients_written(); }) mixer.dsp_coefficients_written();
    }
  } else {
    store();
    if ((offset & ~3u) == 0x2804) mixer.ring_buffer_written();
  }
}

struct MixerRig {
  std::vector<uint8_t> regs = std::vector<uint8_t>(0x8000, 0);
  std::vector<uint8_t> ram = std::vector<uint8_t>(0x200000, 0);
  std::unique_ptr<aica::Mixer> mixer = std::make_unique<aica::Mixer>(regs.data(), ram.data());

  // Master volume at unity.
  MixerRig() { set16(0x2800, 15); }

  uint32_t get16(uint32_t offset) const { return regs[offset] | (uint32_t{regs[offset + 1]} << 8); }
  void set16(uint32_t offset, uint32_t value) {
    regs[offset] = static_cast<uint8_t>(value);
    regs[offset + 1] = static_cast<uint8_t>(value >> 8);
  }
  // A halfword channel-register write.
  void ch_write(uint32_t channel, uint32_t offset, uint32_t value) {
    set16(channel * 0x80 + offset, value);
    mixer->channel_reg_written(channel, offset, 2);
  }
  // A byte channel-register write.
  void ch_write8(uint32_t channel, uint32_t offset, uint32_t value) {
    regs[channel * 0x80 + offset] = static_cast<uint8_t>(value);
    mixer->channel_reg_written(channel, offset, 1);
  }
  aica::Mixer::Channel& ch(uint32_t c) { return mixer->channels[c]; }

  // A channel that plays its data at one source sample per output sample and
  // passes it unchanged to both sides: pitch 1024, envelope and filter off,
  // full direct send, centred.
  void plain_channel(uint32_t c, uint32_t format, uint32_t sa, uint32_t lsa, uint32_t lea, bool loop) {
    ch_write(c, 0x04, sa & 0xFFFF);
    ch_write(c, 0x08, lsa);
    ch_write(c, 0x0C, lea);
    ch_write(c, 0x18, 0);                 // OCT 0, FNS 0
    ch_write(c, 0x24, 0x0F00);            // DISDL 15, DIPAN 0
    ch_write(c, 0x28, 0x0060);            // TL 0, VOFF, LPOFF
    ch_write(c, 0x00, (format << 7) | (loop ? 0x200u : 0u) | ((sa >> 16) & 0x7F));
  }
  void key_on(uint32_t c) {
    const uint32_t r = get16(c * 0x80);
    ch_write(c, 0x00, r | 0xC000);
  }
  void key_off(uint32_t c) {
    const uint32_t r = get16(c * 0x80) & ~0x4000u;
    ch_write(c, 0x00, r | 0x8000);
  }
  void master(uint32_t value) { set16(0x2800, value); }
  std::pair<int, int> sample() {
    short l = 0, r = 0;
    mixer->sample(l, r);
    return {l, r};
  }
  void put16(uint32_t address, int16_t v) {
    ram[address] = static_cast<uint8_t>(v);
    ram[address + 1] = static_cast<uint8_t>(static_cast<uint16_t>(v) >> 8);
  }
};

}  // namespace velt::test
