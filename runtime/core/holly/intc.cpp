/*
 * Collects device interrupts in three status words and turns them into three SH-4 interrupt lines.
 * Devices call raise() and clear(), while the guest acknowledges bits and sets masks through
 * write(). Each such change ends in update_lines(), without which the SH-4 controller would keep
 * stale lines.
 */
#include "runtime/core/holly/intc.h"

namespace velt::holly {

uint32_t* Intc::register_at(uint32_t address) {
  switch (address) {
    case 0x5F6900u: return &istnrm;
    case 0x5F6904u: return &istext;
    case 0x5F6908u: return &isterr;
    case 0x5F6910u: return &iml2nrm;
    case 0x5F6914u: return &iml2ext;
    case 0x5F6918u: return &iml2err;
    case 0x5F6920u: return &iml4nrm;
    case 0x5F6924u: return &iml4ext;
    case 0x5F6928u: return &iml4err;
    case 0x5F6930u: return &iml6nrm;
    case 0x5F6934u: return &iml6ext;
    case 0x5F6938u: return &iml6err;
    default: return nullptr;
  }
}

uint32_t Intc::read(uint32_t address, uint32_t) {
  // Bits 30 and 31 are computed on each read: with kIrqAica (33) raised, istext is 2 and bit 30
  // reads as 1.
  if (address == kIstnrm) {
    return (istnrm & 0x3FFFFFFFu) | (istext ? 1u << 30 : 0) | (isterr ? 1u << 31 : 0);
  }
  uint32_t* reg = register_at(address);
  return reg ? *reg : 0;
}

void Intc::write(uint32_t address, uint32_t value, uint32_t) {
  uint32_t* reg = register_at(address);
  if (!reg) return;
  // Writing 1 acknowledges a bit: 0x8 clears bit 3 and leaves the others pending.
  if (reg == &istnrm || reg == &isterr)
    *reg &= ~value;
  else if (reg != &istext)  // external status is cleared by its devices only
    *reg = value;
  update_lines();
}

void Intc::raise(Irq irq) {
  *status_of(irq) |= 1u << (irq & 31);
  update_lines();
}

void Intc::clear(Irq irq) {
  *status_of(irq) &= ~(1u << (irq & 31));
  update_lines();
}

bool Intc::raised(Irq irq) const {
  uint32_t status = irq < 32 ? istnrm : irq < 64 ? istext : isterr;
  return (status >> (irq & 31)) & 1;
}

void Intc::reset() {
  istnrm = istext = isterr = 0;
  iml2nrm = iml2ext = iml2err = 0;
  iml4nrm = iml4ext = iml4err = 0;
  iml6nrm = iml6ext = iml6err = 0;
  update_lines();
}

// A status bit enabled in several masks drives several lines, and a line falls only when no
// enabled bit is left.
void Intc::update_lines() {
  bool l6 = (istnrm & iml6nrm) | (istext & iml6ext) | (isterr & iml6err);
  bool l4 = (istnrm & iml4nrm) | (istext & iml4ext) | (isterr & iml4err);
  bool l2 = (istnrm & iml2nrm) | (istext & iml2ext) | (isterr & iml2err);
  sh4_intc.set_pending(sh4::kIrqIrl6, l6);
  sh4_intc.set_pending(sh4::kIrqIrl4, l4);
  sh4_intc.set_pending(sh4::kIrqIrl2, l2);
}

}  // namespace velt::holly
