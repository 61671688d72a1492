// boot_main: from the end of start-up to the kernel, or to a halt.
#include <cstdint>

#include "cache.h"
#include "cache_range.h"
#include "console.h"
#include "decompress.h"
#include "halt.h"
#include "layout.h"
#include "messages.h"
#include "payload_header.h"

namespace {

// Every line that holds a byte of the kernel, data cache before instruction
// cache. No barrier follows: only the last message lies before the jump.
void kernel_cache_pass(uint32_t start, uint32_t size) {
    const cache_line_span lines = cache_lines_of(start, size);
    for (uint32_t line = lines.first;; line += cache_line_size) {
        dcache_hit_writeback_invalidate(line);
        icache_hit_invalidate(line);
        if (line == lines.last)
            break;
    }
}

// The boot arguments go back into the registers they came in; the jump is a
// plain jump by register, with nothing but a no-operation in its delay slot.
[[noreturn]] void enter_kernel(uint32_t entry, uint32_t arg0, uint32_t arg1, uint32_t arg2,
                               uint32_t arg3) {
    register uint32_t a0 asm("$4") = arg0;
    register uint32_t a1 asm("$5") = arg1;
    register uint32_t a2 asm("$6") = arg2;
    register uint32_t a3 asm("$7") = arg3;
    asm volatile(".set push\n\t.set noreorder\n\tjr %0\n\tnop\n\t.set pop"
                 :
                 : "r"(entry), "r"(a0), "r"(a1), "r"(a2), "r"(a3)
                 : "memory");
    __builtin_unreachable();
}

}  // namespace

extern "C" [[noreturn]] void boot_main(uint32_t arg0, uint32_t arg1, uint32_t arg2, uint32_t arg3) {
    // Kept in this frame, not in saved registers, and read back only for
    // the hand-off: the loader never looks at them.
    volatile uint32_t boot_args[4] = {arg0, arg1, arg2, arg3};

    console_printf(banner_text);
    console_printf(notice_text);

    read_payload_header();

    console_printf(decompressing_text);
    if (!decompress_kernel()) {
        console_printf(failed_text);
        halt(data_error_text);
    }
    console_printf(done_text);

    const uint32_t entry = kernel_load_addr;
    kernel_cache_pass(entry, kernel_image_size);
    console_printf(starting_kernel_text, entry);
    enter_kernel(entry, boot_args[0], boot_args[1], boot_args[2], boot_args[3]);
}
