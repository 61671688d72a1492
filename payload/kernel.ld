/*
 * The default kernel: one flat block from its load address, entered at its
 * first byte.
 */
OUTPUT_ARCH(mips)
ENTRY(kernel_entry)

SECTIONS
{
	. = 0x80060000;

	.text : {
		KEEP(*(.kernel_entry))
		*(.text .text.*)
		*(.rodata .rodata.*)
	}

	/* Nothing may follow the text: the flat file is all there is. */
	.data : { *(.data .data.* .sdata .sdata.*) }
	.bss : { *(.bss .bss.* .sbss .sbss.* COMMON) }
	ASSERT(SIZEOF(.data) == 0 && SIZEOF(.bss) == 0, "the default kernel has no data of its own")
	ASSERT(kernel_entry == 0x80060000, "kernel_entry must be the first byte")

	/* ABI records for a loader of ELF files; this one is run as raw bytes. */
	/DISCARD/ : {
		*(.MIPS.abiflags) *(.reginfo) *(.pdr) *(.gnu.attributes)
		*(.comment) *(.note .note.*)
	}
}
