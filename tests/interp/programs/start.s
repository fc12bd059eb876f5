! Entry of the freestanding test programs: call main, exit with its result.
	.text
	.global _start
_start:
	mov.l	.Lmain, r0
	jsr	@r0
	nop
	mov	r0, r4
	mov	#1, r3
	trapa	#0x13
0:	bra	0b
	nop
	.align 2
.Lmain:	.long	main
