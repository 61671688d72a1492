/*
 * The default kernel: what the loader starts when no real kernel is given.
 * It reports what it was handed, the four boot arguments and the processor
 * state, on the UART, one line each, then stops:
 *
 *   kernel: a0=XXXXXXXX a1=XXXXXXXX a2=XXXXXXXX a3=XXXXXXXX
 *   kernel: status=XXXXXXXX config=XXXXXXXX cause=XXXXXXXX
 *
 * Entered at its first byte, at its link address 0x80060000, with the boot
 * arguments in a0..a3. a0..a3 are only read, never written; everything else
 * below is scratch. No stack: put_text and put_hex call only put_char, a
 * leaf, and keep their own return address in `link`.
 */

#define UART_BASE	0xb8020000	/* KSEG1: uncached register window */
#define UART_THR	0x00		/* transmit holding register */
#define UART_LSR	0x14		/* line status register */
#define UART_LSR_THRE	0x20		/* transmit holding register empty */

#define CP0_STATUS	$12
#define CP0_CAUSE	$13
#define CP0_CONFIG	$16

#define uart		$t0	/* UART register window */
#define lsr		$t1	/* line status, as polled */
#define ch		$t2	/* byte to send */
#define text		$t3	/* next byte of the labels */
#define value		$t4	/* number being printed, top digit first */
#define digits		$t5	/* digits still to print */
#define digit		$t6
#define link		$t7	/* a print routine's return address */
#define status		$s0
#define config		$s1
#define cause		$s2

	.set	noreorder

	/* One field: its label (the labels are used in order), then its value. */
	.macro	field reg
	bal	put_text
	 nop
	bal	put_hex
	 move	value, \reg
	.endm

	/* The link script puts this section at the first byte. */
	.section .kernel_entry, "ax"
	.globl	kernel_entry
	.ent	kernel_entry
kernel_entry:
	/* Processor state as the loader left it. */
	mfc0	status, CP0_STATUS
	mfc0	config, CP0_CONFIG
	mfc0	cause, CP0_CAUSE

	/* The report, field by field. */
	li	uart, UART_BASE
	la	text, labels
	field	$a0
	field	$a1
	field	$a2
	field	$a3
	field	status
	field	config
	field	cause
	bal	put_text		/* the last label ends the line */
	 nop

	/* Done: stop here for good. */
halt:
	b	halt
	 nop
	.end	kernel_entry

/* Sends the label at `text` and leaves `text` at the next one. */
	.ent	put_text
put_text:
	move	link, $ra
1:	lbu	ch, 0(text)
	beqz	ch, 2f
	 addiu	text, text, 1
	bal	put_char
	 nop
	b	1b
	 nop
2:	jr	link
	 nop
	.end	put_text

/* Sends `value` as 8 lower-case hexadecimal digits. */
	.ent	put_hex
put_hex:
	move	link, $ra
	li	digits, 8
1:	srl	digit, value, 28
	sll	value, value, 4
	sltiu	ch, digit, 10
	bnez	ch, 2f
	 addiu	ch, digit, '0'
	addiu	ch, digit, 'a' - 10
2:	bal	put_char
	 addiu	digits, digits, -1
	bnez	digits, 1b
	 nop
	jr	link
	 nop
	.end	put_hex

/*
 * Sends `ch` once the transmit holding register is free; an LF is followed
 * by a CR, as the loader's own output is.
 */
	.ent	put_char
put_char:
	lw	lsr, UART_LSR(uart)
	andi	lsr, lsr, UART_LSR_THRE
	beqz	lsr, put_char
	 nop
	sw	ch, UART_THR(uart)
	xori	lsr, ch, '\n'
	bnez	lsr, 1f
	 nop
	b	put_char
	 li	ch, '\r'
1:	jr	$ra
	 nop
	.end	put_char

	.section .rodata, "a"
/* The labels, one before each value and one to end the last line. */
labels:
	.asciz	"kernel: a0="
	.asciz	" a1="
	.asciz	" a2="
	.asciz	" a3="
	.asciz	"\nkernel: status="
	.asciz	" config="
	.asciz	" cause="
	.asciz	"\n"
