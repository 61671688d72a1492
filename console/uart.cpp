#include "uart.h"

#include "uart_device.h"
#include "uart_regs.h"

namespace {

// No time limit: a UART that never drains stops the boot here, which is
// better than losing bytes.
inline void wait_for_empty_holding_register() {
    while ((uart_read_lsr() & uart_lsr_thre) == 0) {
    }
}

}  // namespace

void uart_put_char(int32_t ch) {
    // The wait before covers what the boot firmware was still sending; the
    // wait after lets every message end with the holding register empty.
    wait_for_empty_holding_register();
    uart_write_thr(static_cast<uint32_t>(ch));
    wait_for_empty_holding_register();
}

// Contract: a one-byte piece holding NUL (the closing piece) and a piece of 0
// or fewer bytes send nothing and read no UART register; otherwise the len
// bytes go out in order, each widened as a signed 8-bit character, and every
// LF is followed by a CR. Nothing else is translated: a NUL inside a longer
// piece, a CR and bytes 0x80..0xFF go out as they are.
void console_output([[maybe_unused]] uint32_t ctx, const char* bytes, int32_t len) {
    if (len == 1 && bytes[0] == '\0')
        return;
    if (len <= 0)
        return;
    for (int32_t i = 0; i < len; ++i) {
        const int32_t ch = static_cast<int8_t>(bytes[i]);
        uart_put_char(ch);
        if (ch == '\n')
            uart_put_char('\r');
    }
}
