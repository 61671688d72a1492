/*
 * Link layout of the flat image. The file holds exactly the bytes from the
 * link address to payload_end: code (startup first), the eleven texts, the
 * payload. Everything after payload_end is placed here but takes no room in
 * the file: the tail of the copy up to copy_end, the eight state words, the
 * stack and the start of the probability workspace.
 */
#define LINKER_SCRIPT
#include "layout.h"

OUTPUT_FORMAT("elf32-tradbigmips")
OUTPUT_ARCH(mips)
ENTRY(startup)

SECTIONS
{
	. = LINK_ADDRESS;

	.text : {
		/* The boot firmware jumps to the image's first byte. */
		KEEP(*(.entry))
		*(.text .text.*)
		code_end = .;
		/* Nothing may land here: the image carries no data, tables or
		 * literal pools beside its instructions and texts. */
		*(.rodata .rodata.* .data .data.* .sdata .sdata.* .lit4 .lit8)
		*(.bss .bss.* .sbss .sbss.* COMMON .got .got.*)
		stray_end = .;
	}

	/* One slot per text, in slot order: each input section is 4-aligned and
	 * the gap after each NUL is zero fill. */
	.texts : ALIGN(4) {
		KEEP(*(SORT_BY_NAME(.texts.*)))
		. = ALIGN(4);
	}

	.payload : {
		payload_start = .;
		KEEP(*(.payload))
		payload_end = .;
	}

	/* The relocation copy and both cache passes go by whole 32-byte lines. */
	copy_end = ALIGN(payload_end, CACHE_LINE_SIZE);

	payload_left      = copy_end + 0;
	payload_cursor    = copy_end + 4;
	stream_lc         = copy_end + 8;
	stream_lp         = copy_end + 12;
	stream_pb         = copy_end + 16;
	prob_workspace    = copy_end + 20;
	kernel_image_size = copy_end + 24;
	kernel_load_addr  = copy_end + 28;
	decoder_state     = stream_lc;
	state_words_end   = copy_end + STATE_WORDS_SIZE;

	stack_top = state_words_end + STACK_SIZE;

	/DISCARD/ : {
		*(.MIPS.abiflags) *(.reginfo) *(.pdr) *(.gnu.attributes)
		*(.mdebug.*) *(.comment) *(.note.*) *(.eh_frame*)
	}
}

ASSERT(startup == LINK_ADDRESS, "loader: startup must be the image's first instruction")
ASSERT(stray_end == code_end, "loader: data, bss, read-only tables or literals found in the image (see loader.map); only code and texts may precede the payload")
ASSERT(payload_start % 4 == 0, "loader: payload_start must follow the 4-byte text slots")
ASSERT(copy_end % CACHE_LINE_SIZE == 0, "loader: copy_end must be a whole cache line")
ASSERT(stack_top - state_words_end == STACK_SIZE, "loader: the stack must be 8 KiB")
