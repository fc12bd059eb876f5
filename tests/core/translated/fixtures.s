! SH-4 source of the hand-translated fixtures in this folder. Linked with its
! text at 0x0C000000; each function sits at the address its translated form
! is named after, and each fn_X_end label marks the end of its extent.
        .text
        .global _start
_start:

! vectors.cpp: an exception handler that ends with RTE.
        .org 0x600
fn_0c000600:
        mov     #5,r0
        rte
        nop
fn_0c000600_end:

! A counted loop: r0 = number of iterations of r4 (r4 >= 1).
        .org 0x10100
fn_0c010100:
        mov     #0,r0
.Lloop:
        add     #1,r0
        dt      r4
        bf      .Lloop
        rts
        nop
fn_0c010100_end:

! Calls a function that replaces its own return address with r5, so control
! comes back at the return address of the second call: r0 += 10, setr0 skipped.
        .org 0x10200
fn_0c010200:
        sts.l   pr,@-r15
        mov.l   .Lresume_at,r5
        bsr     fn_0c010240
        nop
        bsr     fn_0c010230
        nop
        add     #10,r0
        lds.l   @r15+,pr
        rts
        nop
fn_0c010200_end:
        .balign 4
.Lresume_at:
        .long   0x0C01020C

        .org 0x10230
fn_0c010230:
        mov     #1,r0
        rts
        nop
fn_0c010230_end:

        .org 0x10240
fn_0c010240:
        lds     r5,pr
        rts
        nop
fn_0c010240_end:

        .org 0x102B0
fn_0c0102b0:
        trapa   #2
        rts
        nop
fn_0c0102b0_end:

! Installs SR from r4, then calls a leaf: the leaf's start is a check point.
        .org 0x10300
fn_0c010300:
        sts.l   pr,@-r15
        ldc     r4,sr
        bsr     fn_0c010320
        nop
        lds.l   @r15+,pr
        rts
        nop
fn_0c010300_end:

        .org 0x10320
fn_0c010320:
        rts
        nop
fn_0c010320_end:

        .org 0x10340
fn_0c010340:
        pref    @r4
        rts
        nop
fn_0c010340_end:

        .org 0x10380
fn_0c010380:
        fadd    fr2,fr0
        rts
        nop
fn_0c010380_end:

        .org 0x103C0
fn_0c0103c0:
        .word   0x0000
fn_0c0103c0_end:

        .org 0x139C0
fn_0c0139c0:
        mov.l   .Ljump_target,r3
        jmp     @r3
        nop
fn_0c0139c0_end:
        .balign 4
.Ljump_target:
        .long   0x8C0633A0

! hooked.cpp: project_camera (a specialised-inline entry).
        .org 0x37134
fn_0c037134:
        fmov    fr1,fr0
        rts
        nop
fn_0c037134_end:

! hooked.cpp: boot_reset.
        .org 0x4C3C0
fn_0c04c3c0:
        mov     #1,r0
        rts
        nop
fn_0c04c3c0_end:

        .org 0x633A0
fn_0c0633a0:
        mov     #42,r0
        rts
        nop
fn_0c0633a0_end:

! hooked.cpp: read_option_field.
        .org 0x6777E
fn_0c06777e:
        mov.l   @r4,r0
        rts
        nop
fn_0c06777e_end:

! One FMOV, then the next function starts.
        .org 0x8524C
fn_0c08524c:
        fmov    fr9,fr2
fn_0c08524c_end:
fn_0c08524e:
        mov     #7,r1
        rts
        nop
fn_0c08524e_end:
