// The console's two UART operations on the real device. Each is one 32-bit
// access through a volatile pointer, so every poll is a fresh read that the
// compiler can neither merge nor drop.
#pragma once

#include <stdint.h>

#include "uart_regs.h"

inline uint32_t uart_read_lsr() {
    return *reinterpret_cast<volatile uint32_t*>(uart_window + uart_lsr_offset);
}

inline void uart_write_thr(uint32_t value) {
    *reinterpret_cast<volatile uint32_t*>(uart_window + uart_thr_offset) = value;
}
