! Guest code of the machine and replay fixtures, linked at 0x8C000000.
! system_fixtures.cpp holds the hand translation of every function here.
! Scratch words at 0x8C0F0000 (see system_fixtures.h).
        .text
        .little
base:
! ---- exception vectors (VBR = 0x8C000000) ----
        .org 0x100
trap_handler:                   ! 0x8C000100: TRAPA
        mov.l   .Lscratch_t,r0
        mov.l   @(0x20,r0),r1
        add     #1,r1
        mov.l   r1,@(0x20,r0)
        stc     ssr,r1
        mov.l   r1,@(0x24,r0)
        stc     spc,r1
        mov.l   r1,@(0x28,r0)
        stc     sr,r1
        mov.l   r1,@(0x2c,r0)
        mov.l   .Lexpevt,r2
        mov.l   @r2,r1
        mov.l   r1,@(0x30,r0)
        mov.l   .Ltra,r2
        mov.l   @r2,r1
        mov.l   r1,@(0x34,r0)
        rte
        nop
        .align 2
.Lscratch_t: .long 0x8C0F0000
.Lexpevt:    .long 0xFF000024
.Ltra:       .long 0xFF000020

        .org 0x400
tlb_handler:                    ! 0x8C000400: never entered by the machine
        mov.l   .Lscratch_4,r0
        mov.l   @(0x3c,r0),r1
        add     #1,r1
        mov.l   r1,@(0x3c,r0)
        rte
        nop
        .align 2
.Lscratch_4: .long 0x8C0F0000

        .org 0x600
irq_handler:                    ! 0x8C000600: interrupts
        mov.l   .Lscratch_i,r0
        mov.l   @r0,r1
        add     #1,r1
        mov.l   r1,@r0
        stc     ssr,r1
        mov.l   r1,@(0x04,r0)
        stc     spc,r1
        mov.l   r1,@(0x08,r0)
        stc     sr,r1
        mov.l   r1,@(0x0c,r0)
        mov.l   .Lintevt,r2
        mov.l   @r2,r3
        mov.l   r3,@(0x10,r0)
        mov.l   @(0x14,r0),r4   ! flags
        ! flag 2: an IRL2 interrupt opens the block and waits for a nested one
        mov     r4,r0
        tst     #2,r0
        bt      .Lno_nest
        mov     #0x3a,r1
        shll2   r1
        shll2   r1
        cmp/eq  r1,r3
        bf      .Lno_nest
        stc.l   ssr,@-r15
        stc.l   spc,@-r15
        stc     sr,r1
        mov.l   .Lopen,r2
        and     r2,r1
        mov     #0x20,r2
        or      r2,r1
        ldc     r1,sr
        mov     #100,r5         ! r0-r4 belong to a nested handler
.Lspin:
        dt      r5
        bf      .Lspin
        stc     sr,r1
        mov.l   .Lblock,r2
        or      r2,r1
        ldc     r1,sr
        ldc.l   @r15+,spc
        ldc.l   @r15+,ssr
.Lno_nest:
        ! flag 1: acknowledge the timer and Holly sources
        mov     r4,r0
        tst     #1,r0
        bt      .Lno_ack
        mov.l   .Ltcr0,r2
        mov     #0x20,r1
        mov.w   r1,@r2
        mov.l   .Listnrm,r2
        mov     #-1,r1
        mov.l   r1,@r2
.Lno_ack:
        ! flag 4: return to the address in scratch word 0x18 (a task switch)
        mov     r4,r0
        tst     #4,r0
        bt      .Lno_switch
        mov.l   .Lscratch_i,r0
        mov.l   @(0x18,r0),r1
        ldc     r1,spc
.Lno_switch:
        ! flag 8: call the BIOS entry point at 0x8C001000
        mov     r4,r0
        tst     #8,r0
        bt      .Lreturn
        sts.l   pr,@-r15
        mov.l   .Lbios_i,r1
        jsr     @r1
        nop
        lds.l   @r15+,pr
.Lreturn:
        rte
        nop
        .align 2
.Lscratch_i: .long 0x8C0F0000
.Lintevt:    .long 0xFF000028
.Lopen:      .long 0xEFFFFF0F
.Lblock:     .long 0x10000000
.Ltcr0:      .long 0xFFD80010
.Listnrm:    .long 0xA05F6900
.Lbios_i:    .long 0x8C001000

        .org 0x1000
bios_entry:                     ! 0x8C001000: stands in for a BIOS entry point
        rts
        mov     #77,r6

! ---- interrupted code ----
        .org 0x10000
fn_trap:                        ! 0x8C010000
        trapa   #0x21
        rts
        nop

        .org 0x10010
fn_spin:                        ! 0x8C010010: spins r4 times
        dt      r4
        bf      fn_spin
        rts
        nop

        .org 0x10030
fn_inc:                         ! 0x8C010030
        rts
        add     #1,r0

        .org 0x10040
fn_via_untranslated:            ! 0x8C010040: calls untranslated code
        sts.l   pr,@-r15
        mov.l   .Luntranslated,r1
        jsr     @r1
        nop
        add     #4,r0
        lds.l   @r15+,pr
        rts
        nop
        .align 2
.Luntranslated: .long 0x8C011000

        .org 0x10080
fn_bios_call:                   ! 0x8C010080: calls the BIOS entry point
        sts.l   pr,@-r15
        mov.l   .Lbios,r1
        jsr     @r1
        nop
        lds.l   @r15+,pr
        rts
        nop
        .align 2
.Lbios: .long 0x8C001000

        .org 0x11000
untranslated:                   ! 0x8C011000: no translation; calls fn_inc
        sts.l   pr,@-r15
        bsr     fn_inc
        nop
        add     #2,r0
        lds.l   @r15+,pr
        rts
        nop

! ---- replay fixtures ----
        .org 0x20000
fn_sum:                         ! 0x8C020000: agrees
        mov     r4,r0
        add     r5,r0
        mov.l   r0,@r6
        mov.l   r4,@(4,r6)
        rts
        nop

        .org 0x20020
fn_bad_register:                ! 0x8C020020: translation computes r1 wrong
        mov     r4,r1
        add     r5,r1
        rts
        nop

        .org 0x20040
fn_bad_store:                   ! 0x8C020040: translation misplaces store 2
        mov.l   r4,@r6
        mov.l   r4,@(4,r6)
        mov.l   r4,@(8,r6)
        rts
        nop

        .org 0x20060
fn_extra_store:                 ! 0x8C020060: translation stores once more
        mov.l   r4,@r6
        rts
        nop

        .org 0x20080
fn_nested:                      ! 0x8C020080: calls fn_sum
        sts.l   pr,@-r15
        bsr     fn_sum
        nop
        lds.l   @r15+,pr
        rts
        nop

        .org 0x200a0
fn_slow_clock:                  ! 0x8C0200A0: translation counts 1 cycle a pass
        dt      r4
        bf      fn_slow_clock
        rts
        nop

        .org 0x200c0
fn_refused:                     ! 0x8C0200C0: the interpreter refuses 0x0000
        .word   0x0000
        rts
        mov     #9,r0

        .org 0x200e0
fn_device:                      ! 0x8C0200E0: reads ISTNRM
        mov.l   .Listnrm2,r1
        mov.l   @r1,r0
        rts
        nop
        .align 2
.Listnrm2: .long 0xA05F6900

        .org 0x20100
fn_pr0:                         ! 0x8C020100: translated for FPSCR.PR = 0
        rts
        nop

        .org 0x20120
fn_recurse:                     ! 0x8C020120: calls itself r4 times
        tst     r4,r4
        bt      .Lrecurse_done
        sts.l   pr,@-r15
        bsr     fn_recurse
        add     #-1,r4
        lds.l   @r15+,pr
.Lrecurse_done:
        rts
        nop
