/*
 * startup: the image's first instruction, entered by the boot firmware.
 *
 * Live at entry: a0..a3, the boot arguments. They are never written here and
 * reach boot_main untouched. Nothing else is relied on: sp, gp and every
 * other register are whatever the boot firmware left.
 * Clobbered: t0..t6, ra (by the bal that finds the load address) and sp.
 *
 * Until the final jump this code runs wherever the image was loaded, so every
 * transfer before it is PC-relative; the link addresses loaded with lui/addiu
 * below are data, never branch targets.
 */
#include "layout.h"

#define CP0_COUNT	$9
#define CP0_COMPARE	$11
#define CP0_STATUS	$12
#define CP0_CAUSE	$13
#define CP0_CONFIG	$16
#define CP0_WATCHLO	$18
#define CP0_WATCHHI	$19

#define STATUS_CU0		0x10000000
#define STATUS_KSU_ERL_EXL_IE	0x1f
#define CONFIG_K0_MASK		0x7
#define CONFIG_K0_CACHABLE	3	/* cacheable, non-coherent, write-back */

#define HIT_WRITEBACK_INV_D	0x15
#define HIT_INVALIDATE_I	0x10

/* Registers by role. */
#define displacement	$t0
#define dst		$t1
#define src		$t2
#define limit		$t3
#define word		$t4
#define scratch		$t5
#define more		$t6

	.section .entry, "ax"
	.set	noreorder
	.set	noat
	.globl	startup
	.type	startup, @function
	.ent	startup
startup:
	/* Processor state: no watchpoint, no software interrupt requests, kernel
	 * mode with interrupts off and CU0 set; BEV and IM stay as the boot
	 * firmware had them. */
	mtc0	$zero, CP0_WATCHLO
	mtc0	$zero, CP0_WATCHHI
	mtc0	$zero, CP0_CAUSE
	mfc0	word, CP0_STATUS
	lui	scratch, %hi(STATUS_CU0 | STATUS_KSU_ERL_EXL_IE)
	ori	scratch, scratch, %lo(STATUS_CU0 | STATUS_KSU_ERL_EXL_IE)
	or	word, word, scratch
	xori	word, word, STATUS_KSU_ERL_EXL_IE
	mtc0	word, CP0_STATUS
	ehb

	/* KSEG0 cacheable write-back, before the copy runs through it. */
	mfc0	word, CP0_CONFIG
	li	scratch, ~CONFIG_K0_MASK
	and	word, word, scratch
	ori	word, word, CONFIG_K0_CACHABLE
	mtc0	word, CP0_CONFIG
	nop

	/* Timer restarted, its pending interrupt withdrawn. */
	mtc0	$zero, CP0_COUNT
	mtc0	$zero, CP0_COMPARE
	ehb

	/* Where am I: bal leaves in ra the address at which "here" lies. */
	lui	scratch, %hi(here)
	addiu	scratch, scratch, %lo(here)
	bal	here
	 nop
here:
	subu	displacement, $ra, scratch
	beq	displacement, $zero, clear_state_words
	 nop

	/* Copy the link range's worth of words up to the link address, lowest
	 * first; the test comes last, so the first word goes before any compare.
	 * A signed compare orders KSEG0 addresses as an unsigned one would. */
	lui	dst, %hi(LINK_ADDRESS)
	addiu	dst, dst, %lo(LINK_ADDRESS)
	lui	limit, %hi(copy_end)
	addiu	limit, limit, %lo(copy_end)
	addu	src, dst, displacement
copy_word:
	lw	word, 0(src)
	sw	word, 0(dst)
	addiu	dst, dst, 4
	addiu	src, src, 4
	slt	more, dst, limit
	bne	more, $zero, copy_word
	 nop

	/* Make the copy visible to instruction fetch, line by line over the link
	 * range: data cache written back first, then the stale instruction line
	 * dropped. One sync orders it all before the jump into the copy. */
	lui	dst, %hi(LINK_ADDRESS)
	addiu	dst, dst, %lo(LINK_ADDRESS)
	beq	dst, limit, cache_pass_done
	 nop
cache_line:
	cache	HIT_WRITEBACK_INV_D, 0(dst)
	cache	HIT_INVALIDATE_I, 0(dst)
	addiu	dst, dst, CACHE_LINE_SIZE
	bne	dst, limit, cache_line
	 nop
cache_pass_done:
	sync

clear_state_words:
	/* The eight loader state words, and nothing else. */
	lui	dst, %hi(copy_end)
	addiu	dst, dst, %lo(copy_end)
	lui	limit, %hi(state_words_end)
	addiu	limit, limit, %lo(state_words_end)
	beq	dst, limit, set_stack
	 nop
clear_word:
	sw	$zero, 0(dst)
	addiu	dst, dst, 4
	bne	dst, limit, clear_word
	 nop

set_stack:
	/* The 16 bytes below stack_top are boot_main's home area for a0..a3. */
	lui	$sp, %hi(stack_top - 16)
	addiu	$sp, $sp, %lo(stack_top - 16)

	/* Into the copy: the first transfer that depends on the link address. */
	lui	scratch, %hi(boot_main)
	addiu	scratch, scratch, %lo(boot_main)
	jr	scratch
	 nop
	.end	startup
	.size	startup, . - startup
