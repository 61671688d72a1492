# spin_forever: a branch to itself, so the processor stays here with
# interrupts as they are (off, in this system) and nothing after it runs.
# Written in assembly so that the compiler cannot treat the loop as
# undefined behaviour or fold it into its callers.

	.section .text.spin_forever, "ax", @progbits
	.align	2
	.set	noreorder
	.globl	spin_forever
	.type	spin_forever, @function
	.ent	spin_forever
spin_forever:
1:	b	1b
	 nop			# delay slot
	.end	spin_forever
	.size	spin_forever, . - spin_forever
