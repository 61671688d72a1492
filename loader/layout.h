// The fixed places of the loader: shared by the linker script, the start-up
// assembly and the C++ code, so each number is written once.
#pragma once

#define LINK_ADDRESS 0x81800000
#define KERNEL_LOAD_ADDRESS 0x80060000
#define STACK_SIZE 8192
#define STATE_WORDS_SIZE 32
// A fixed line size: the processor's cache geometry is never read.
#define CACHE_LINE_SIZE 32

#if !defined(__ASSEMBLER__) && !defined(LINKER_SCRIPT)
#include <cstdint>

inline constexpr uint32_t link_address = LINK_ADDRESS;
inline constexpr uint32_t kernel_load_address = KERNEL_LOAD_ADDRESS;
// Room for the kernel below the loader: 24,772,608 bytes.
inline constexpr uint32_t kernel_room = LINK_ADDRESS - KERNEL_LOAD_ADDRESS;
inline constexpr uint32_t cache_line_size = CACHE_LINE_SIZE;

// Boundaries and state words come from the linker script. Byte arrays for the
// boundaries (plain char is signed on MIPS).
extern "C" {
extern unsigned char payload_start[];
extern unsigned char payload_end[];
extern unsigned char copy_end[];
extern unsigned char stack_top[];

// The loader state words, in their order from copy_end. Volatile: their
// order of writes is part of the boot's contract, and calls between them
// must not let the compiler sink or merge a store.
extern volatile uint32_t payload_left;
extern volatile uint32_t payload_cursor;
extern volatile uint32_t stream_lc;
extern volatile uint32_t stream_lp;
extern volatile uint32_t stream_pb;
extern volatile uint32_t prob_workspace;
extern volatile uint32_t kernel_image_size;
extern volatile uint32_t kernel_load_addr;

// stream_lc, stream_lp, stream_pb and prob_workspace seen as the one record
// that the decoder is given.
struct decoder_record {
    uint32_t lc;
    uint32_t lp;
    uint32_t pb;
    uint32_t workspace;
};
extern volatile decoder_record decoder_state;
}

inline uint32_t address_of(const void* p) {
    return static_cast<uint32_t>(reinterpret_cast<uintptr_t>(p));
}
#endif
