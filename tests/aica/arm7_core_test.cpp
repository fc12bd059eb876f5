// The sound CPU's state machine: power-on state, hold and release, the run
// loop's cycle balance, the FIQ latch, banked registers, exception entries and
// returns, status-register transfers, and the VELT_ARM7_WATCH lines.
#include "aica/arm7_harness.h"
#include "support/arm_toolchain.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <string>

namespace velt::test {
namespace {

using aica::Arm7;

// Switches the rig to `mode` the way an exception return would, with fresh
// values in the new mode's r13/r14 so that banking shows.
void enter_mode(Arm7& arm, uint32_t mode) { arm.switch_mode(static_cast<int>(mode), true); }

TEST(Arm7Core, PowerOnHoldAndRelease) {
  TestArmBus bus;
  Arm7 arm(bus);
  EXPECT_FALSE(arm.enabled);
  EXPECT_EQ(arm.mode, aica::kArmSupervisor);
  arm.reset();
  arm.set_enabled(false);
  arm.run(512);
  EXPECT_EQ(arm.instruction_count, 0u);
  EXPECT_EQ(arm.cycle_balance, 0);
  arm.set_enabled(true);
  EXPECT_EQ(arm.regs[13], 0x03007F00u);
  EXPECT_EQ(arm.irq_bank.r13, 0x03007FA0u);
  EXPECT_EQ(arm.cpsr(), 0x53u);
  EXPECT_EQ(arm.pc, 0u);
  EXPECT_TRUE(arm.irq_enabled);
  EXPECT_FALSE(arm.fiq_enabled);

  // Releasing a running processor changes nothing; hold then release resets.
  bus.put32(0, 0xE3A00005u);  // mov r0, #5
  bus.put32(4, 0xEAFFFFFEu);  // b .
  arm.run(20);
  EXPECT_EQ(arm.regs[0], 5u);
  const uint32_t pc = arm.pc;
  arm.set_enabled(true);
  EXPECT_EQ(arm.regs[0], 5u);
  EXPECT_EQ(arm.pc, pc);
  arm.set_enabled(false);
  EXPECT_EQ(arm.regs[0], 5u);  // holding keeps the registers
  arm.set_enabled(true);
  EXPECT_EQ(arm.regs[0], 0u);
  EXPECT_EQ(arm.pc, 0u);
  EXPECT_EQ(arm.cycle_balance, 0);
}

TEST(Arm7Core, RunCarriesTheOvershoot) {
  ArmRig rig;
  rig.bus.put32(0, 0xEAFFFFFEu);  // b . (9 cycles)
  rig.arm.run(100);
  EXPECT_EQ(rig.arm.instruction_count, 12u);
  EXPECT_EQ(rig.arm.cycle_balance, 8);
  rig.arm.run(100);
  EXPECT_EQ(rig.arm.instruction_count, 23u);
  EXPECT_EQ(rig.arm.cycle_balance, 7);
  // A balance at or above the grant runs nothing and pays the grant.
  rig.arm.cycle_balance = 600;
  rig.arm.run(512);
  EXPECT_EQ(rig.arm.instruction_count, 23u);
  EXPECT_EQ(rig.arm.cycle_balance, 88);
  // Over many calls exactly the granted cycles run.
  rig.arm.cycle_balance = 0;
  for (int i = 0; i < 9; ++i) rig.arm.run(512);
  EXPECT_EQ(rig.arm.instruction_count, 23u + 512u);
  EXPECT_EQ(rig.arm.cycle_balance, 0);
}

// Program for the FIQ tests: at 0 a loop that counts in r0; at 0x1C a
// handler that counts in r8 (FIQ's own) and returns without acknowledging.
void place_fiq_program(ArmRig& rig) {
  rig.bus.put32(0x00, 0xE2800001u);  // add r0, r0, #1
  rig.bus.put32(0x04, 0xEAFFFFFDu);  // b 0
  rig.bus.put32(0x1C, 0xE2888001u);  // add r8, r8, #1
  rig.bus.put32(0x20, 0xE25EF004u);  // subs pc, r14, #4
}

void clear_f(Arm7& arm) {
  arm.fiq_enabled = true;
  arm.update_intc();
}

TEST(Arm7Core, FiqLatch) {
  struct Step {
    const char* what;
    int action;  // 0 line(level), 1 line low, 2 accept, 3 clear F
    uint32_t level;
    bool latched, ready;
    uint32_t fiq_level;
  };
  const Step steps[] = {
      {"asserted while F set: latched, not ready", 0, 3, true, false, 3},
      {"a second assertion keeps the first level", 0, 5, true, false, 3},
      {"line dropped: still latched", 1, 0, true, false, 3},
      {"F cleared: ready", 3, 0, true, true, 3},
      {"acknowledge with line low clears", 2, 0, false, false, 3},
      {"asserted again", 0, 6, true, true, 6},
      {"line level changes", 0, 2, true, true, 6},
      {"acknowledge while asserted relatches the current level", 2, 0, true, true, 2},
  };
  TestArmBus bus;
  Arm7 arm(bus);
  arm.reset();  // held: the latch still works
  for (const Step& s : steps) {
    SCOPED_TRACE(s.what);
    switch (s.action) {
      case 0: arm.interrupt_change(1, s.level); break;
      case 1: arm.interrupt_change(0, 0); break;
      case 2: arm.accept_interrupt(); break;
      default: clear_f(arm); break;
    }
    EXPECT_EQ(arm.fiq_latched, s.latched);
    EXPECT_EQ(arm.fiq_ready, s.ready);
    EXPECT_EQ(arm.fiq_level, s.fiq_level);
  }
}

TEST(Arm7Core, FiqIsTakenBetweenInstructionsAndReenteredUntilAcknowledged) {
  ArmRig rig;
  place_fiq_program(rig);
  rig.arm.interrupt_change(1, 1);
  rig.arm.run(60);
  EXPECT_EQ(rig.arm.fiq_count, 0u);  // F masked at power-on
  EXPECT_GT(rig.arm.regs[0], 0u);
  clear_f(rig.arm);
  rig.arm.regs[8] = 0;
  rig.arm.regs[9] = 0x99;
  rig.arm.cycle_balance = 0;
  // The first instruction of the next call is the handler's.
  rig.arm.run(1);
  EXPECT_EQ(rig.arm.fiq_count, 1u);
  EXPECT_EQ(rig.arm.mode, aica::kArmFiq);
  EXPECT_EQ(rig.arm.pc, 0x20u);
  EXPECT_EQ(rig.arm.regs[8], 1u);            // FIQ's own r8
  EXPECT_EQ(rig.arm.fiq_bank.r8_12[0], 0u);  // supervisor's r8 put away
  EXPECT_EQ(rig.arm.regs[9], 0u);
  EXPECT_EQ(rig.arm.spsr, 0x13u);            // supervisor, F clear, I clear
  EXPECT_FALSE(rig.arm.irq_enabled);
  EXPECT_FALSE(rig.arm.fiq_enabled);
  EXPECT_FALSE(rig.arm.fiq_ready);
  // subs pc, r14, #4 returns; the latch still holds, so it is entered again.
  rig.arm.cycle_balance = 0;
  rig.arm.run(1);
  EXPECT_EQ(rig.arm.mode, aica::kArmSupervisor);
  EXPECT_EQ(rig.arm.regs[9], 0x99u);
  EXPECT_TRUE(rig.arm.fiq_enabled);
  rig.arm.cycle_balance = 0;
  rig.arm.run(1);
  EXPECT_EQ(rig.arm.fiq_count, 2u);
  EXPECT_EQ(rig.arm.regs[8], 2u);
  // Acknowledged with the line low: not entered again.
  rig.arm.interrupt_change(0, 0);
  rig.arm.accept_interrupt();
  rig.arm.run(30);
  EXPECT_EQ(rig.arm.fiq_count, 2u);
  EXPECT_EQ(rig.arm.mode, aica::kArmSupervisor);
}

TEST(Arm7Core, SwiFromUserMode) {
  ArmRig rig;
  rig.bus.put32(0x100, 0xEF123456u);  // swi
  rig.arm.switch_mode(aica::kArmUser, false);
  rig.arm.irq_enabled = true;
  rig.arm.fiq_enabled = true;
  rig.arm.flag_z = rig.arm.flag_c = true;
  rig.arm.regs[13] = 0x1111;
  rig.arm.pc = 0x100;
  EXPECT_EQ(rig.step(), 9);
  EXPECT_EQ(rig.arm.mode, aica::kArmSupervisor);
  EXPECT_EQ(rig.arm.spsr, 0x60000010u);
  EXPECT_EQ(rig.arm.regs[14], 0x104u);
  EXPECT_EQ(rig.arm.regs[13], 0x03007F00u);  // supervisor's own stack
  EXPECT_EQ(rig.arm.usr_bank.r13, 0x1111u);
  EXPECT_FALSE(rig.arm.irq_enabled);
  EXPECT_TRUE(rig.arm.fiq_enabled);
  EXPECT_TRUE(rig.arm.flag_z && rig.arm.flag_c);
  EXPECT_EQ(rig.arm.pc, 8u);
  EXPECT_EQ(rig.arm.swi_count, 1u);
}

TEST(Arm7Core, ExceptionReturns) {
  SKIP_WITHOUT_AS();
  {
    SCOPED_TRACE("MOVS pc, r14 from IRQ mode to user");
    ArmRig rig;
    rig.arm.usr_bank = {0x5013, 0x5014};
    enter_mode(rig.arm, aica::kArmIrq);
    rig.arm.spsr = 0x80000010u;  // user, N, masks clear
    rig.arm.regs[14] = 0x2003;
    place(rig, 0x100, "movs pc, r14");
    EXPECT_EQ(rig.step(), 7);
    EXPECT_EQ(rig.arm.mode, aica::kArmUser);
    EXPECT_EQ(rig.arm.regs[13], 0x5013u);
    EXPECT_EQ(rig.arm.regs[14], 0x5014u);
    EXPECT_TRUE(rig.arm.flag_n);
    EXPECT_TRUE(rig.arm.fiq_enabled && rig.arm.irq_enabled);
    EXPECT_EQ(rig.arm.pc, 0x2000u);
  }
  {
    SCOPED_TRACE("LDMFD r13!, {r0, pc}^ from IRQ mode to supervisor");
    ArmRig rig;
    rig.arm.regs[13] = 0x7F00;  // supervisor's
    enter_mode(rig.arm, aica::kArmIrq);
    rig.arm.regs[13] = 0x1000;
    rig.arm.spsr = 0x40000013u;
    rig.bus.put32(0x1000, 0x77);
    rig.bus.put32(0x1004, 0x3001);
    place(rig, 0x100, "ldmfd r13!, {r0, pc}^");
    EXPECT_EQ(rig.step(), 13);
    EXPECT_EQ(rig.arm.mode, aica::kArmSupervisor);
    EXPECT_EQ(rig.arm.regs[13], 0x7F00u);
    EXPECT_EQ(rig.arm.irq_bank.r13, 0x1008u);
    EXPECT_EQ(rig.arm.regs[0], 0x77u);
    EXPECT_TRUE(rig.arm.flag_z);
    EXPECT_EQ(rig.arm.pc, 0x3000u);
  }
  {
    SCOPED_TRACE("STMIA r0, {r13, r14}^ stores the user registers");
    ArmRig rig;
    rig.arm.usr_bank = {0xAAAA, 0xBBBB};
    rig.arm.regs[0] = 0x1000;
    place(rig, 0x100, "stmia r0, {r13, r14}^");
    rig.step();
    EXPECT_EQ(rig.bus.get32(0x1000), 0xAAAAu);
    EXPECT_EQ(rig.bus.get32(0x1004), 0xBBBBu);
  }
  {
    SCOPED_TRACE("LDMIA with S, no pc, loads the user registers in FIQ mode");
    ArmRig rig;
    enter_mode(rig.arm, aica::kArmFiq);
    rig.arm.regs[0] = 0x1000;
    rig.arm.regs[8] = 0x88;
    rig.bus.put32(0x1000, 1);
    rig.bus.put32(0x1004, 2);
    place(rig, 0x100, "ldmia r0, {r8, r13}^");
    rig.step();
    EXPECT_EQ(rig.arm.regs[8], 0x88u);
    EXPECT_EQ(rig.arm.fiq_bank.r8_12[0], 1u);
    EXPECT_EQ(rig.arm.usr_bank.r13, 2u);
  }
  {
    SCOPED_TRACE("STMDB r13!, {r13}^ in supervisor mode stores the user copy unchanged");
    ArmRig rig;
    rig.arm.usr_bank.r13 = 0x5555;
    rig.arm.regs[13] = 0x1010;
    rig.arm.regs[0] = 1;
    place(rig, 0x100, "stmdb r13!, {r0, r13}^");
    rig.step();
    EXPECT_EQ(rig.bus.get32(0x100C), 0x5555u);
    EXPECT_EQ(rig.arm.regs[13], 0x1008u);
  }
  {
    SCOPED_TRACE("a test with Rd = r15 restores the CPSR and skips an instruction");
    ArmRig rig;
    enter_mode(rig.arm, aica::kArmUndefined);
    rig.arm.spsr = 0x13;
    rig.arm.regs[1] = 0;
    rig.bus.put32(0x100, 0xE131F001u);  // teq r1, r1 with Rd = 15
    rig.arm.pc = 0x100;
    EXPECT_EQ(rig.step(), 7);
    EXPECT_EQ(rig.arm.mode, aica::kArmSupervisor);
    EXPECT_EQ(rig.arm.pc, 0x108u);
  }
}

TEST(Arm7Core, StatusRegisterTransfers) {
  SKIP_WITHOUT_AS();
  {
    SCOPED_TRACE("MSR CPSR_c, #0xD2 in supervisor mode");
    ArmRig rig;
    rig.arm.irq_bank.spsr = 0x1234;
    rig.arm.flag_c = true;
    place(rig, 0x100, "msr cpsr_c, #0xD2");
    EXPECT_EQ(rig.step(), 6);
    EXPECT_EQ(rig.arm.mode, aica::kArmIrq);
    EXPECT_EQ(rig.arm.regs[13], 0x03007FA0u);
    EXPECT_EQ(rig.arm.svc_bank.r13, 0x03007F00u);
    EXPECT_FALSE(rig.arm.irq_enabled);
    EXPECT_FALSE(rig.arm.fiq_enabled);
    EXPECT_TRUE(rig.arm.flag_c);
    EXPECT_EQ(rig.arm.spsr, 0x1234u);
  }
  {
    SCOPED_TRACE("MSR in user mode: control ignored, flags taken");
    ArmRig rig;
    rig.arm.switch_mode(aica::kArmUser, false);
    rig.arm.irq_enabled = false;
    place(rig, 0x100, "msr cpsr_c, #0x1F\nmsr cpsr_f, #0xF0000000");
    rig.step();
    EXPECT_EQ(rig.arm.mode, aica::kArmUser);
    EXPECT_FALSE(rig.arm.irq_enabled);
    rig.step();
    EXPECT_TRUE(rig.arm.flag_n && rig.arm.flag_z && rig.arm.flag_c && rig.arm.flag_v);
    EXPECT_EQ(rig.arm.mode, aica::kArmUser);
  }
  {
    SCOPED_TRACE("MSR SPSR_fc in system mode changes nothing; in IRQ mode it does");
    ArmRig rig;
    rig.arm.switch_mode(aica::kArmSystem, false);
    rig.arm.spsr = 0x10;
    rig.arm.regs[0] = 0xF00000D3u;
    place(rig, 0x100, "msr spsr_fc, r0");
    rig.step();
    EXPECT_EQ(rig.arm.spsr, 0x10u);
    enter_mode(rig.arm, aica::kArmIrq);
    rig.arm.pc = 0x100;
    rig.step();
    EXPECT_EQ(rig.arm.spsr, 0xF00000D3u);
    place(rig, 0x104, "mrs r1, spsr");
    rig.step();
    EXPECT_EQ(rig.arm.regs[1], 0xF00000D3u);
  }
  {
    SCOPED_TRACE("MSR to mode 0x15 stops the processor");
    ArmRig rig;
    place(rig, 0, "mov r0, #1\nmsr cpsr_c, #0xD5\nmov r1, #1\nmov r2, #1");
    rig.arm.run(512);
    EXPECT_FALSE(rig.arm.enabled);
    EXPECT_EQ(rig.arm.regs[0], 1u);
    EXPECT_EQ(rig.arm.regs[1], 0u);
    EXPECT_EQ(rig.arm.instruction_count, 2u);
    rig.arm.run(512);
    EXPECT_EQ(rig.arm.instruction_count, 2u);
    rig.arm.set_enabled(true);
    EXPECT_EQ(rig.arm.mode, aica::kArmSupervisor);
    EXPECT_EQ(rig.arm.pc, 0u);
  }
}

// The watch setting is read once per process, so each setting runs this
// program in a fresh copy of the test binary (the disabled test below).
TEST(Arm7Core, DISABLED_WatchChild) {
  ArmRig rig;
  rig.bus.put32(0x100, 0xE2800001u);  // add r0, r0, #1
  rig.bus.put32(0x104, 0xEAFFFFFDu);  // b 0x100
  rig.arm.pc = 0x100;
  rig.arm.regs[14] = 0xE;
  for (int i = 0; i < 10; ++i) rig.arm.run(512);
}

std::string watch_output(const char* setting) {
  setenv("VELT_ARM7_WATCH", setting, 1);
  std::string out, err;
  const int rc = run_command({"/proc/self/exe", "--gtest_filter=Arm7Core.DISABLED_WatchChild",
                              "--gtest_also_run_disabled_tests"},
                             &out, &err, 60);
  unsetenv("VELT_ARM7_WATCH");
  EXPECT_EQ(rc, 0) << out;
  return err;
}

TEST(Arm7Core, WatchLines) {
  const std::string two = watch_output("0x100,2");
  EXPECT_EQ(two,
            "arm7 @00000100: r0=00000000 r1=00000000 r2=00000000 r3=00000000 r4=00000000 r5=00000000 "
            "r6=00000000 r7=00000000 r8=00000000 r9=00000000 r10=00000000 r11=00000000 r12=00000000 "
            "r13=03007f00 r14=0000000e mode=13\n"
            "arm7 @00000100: r0=00000001 r1=00000000 r2=00000000 r3=00000000 r4=00000000 r5=00000000 "
            "r6=00000000 r7=00000000 r8=00000000 r9=00000000 r10=00000000 r11=00000000 r12=00000000 "
            "r13=03007f00 r14=0000000e mode=13\n");
  const std::string eight = watch_output("256");
  EXPECT_EQ(std::count(eight.begin(), eight.end(), '\n'), 8);
  EXPECT_EQ(watch_output("0x104,0"), "");
}

}  // namespace
}  // namespace velt::test
