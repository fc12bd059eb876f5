#include "runtime/aica/arm7.h"

namespace velt::aica {

Arm7::Arm7(ArmBus& bus) : bus(bus) {}

void Arm7::reset() {
  enabled = false;
  fiq_line = false;
  fiq_latched = false;
  line_level = 0;
  fiq_level = 0;
  for (uint32_t& r : regs) r = 0;
  cpsr_word = 0;
  spsr = 0;
  irq_bank = {};
  usr_bank = {};
  svc_bank = {};
  abt_bank = {};
  und_bank = {};
  fiq_bank = {};
  pc = 0;
  fiq_ready = false;
  regs[13] = 0x03007F00u;
  irq_bank.r13 = 0x03007FA0u;
  irq_enabled = true;
  fiq_enabled = false;
  cpsr_word = 0x53u;
  flag_n = flag_z = flag_c = flag_v = false;
  mode = kArmSupervisor;
  cycle_balance = 0;
}

void Arm7::set_enabled(bool on) {
  if (on && !enabled) reset();
  enabled = on;
}

void Arm7::run(int cycles) {
  if (!enabled) return;
}

}  // namespace velt::aica
