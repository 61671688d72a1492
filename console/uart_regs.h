// The part of the AR7XXX/AR9XXX UART that the console uses: a 16550 register
// set with registers 4 bytes apart, seen through the uncached KSEG1 window so
// that every access reaches the device.
#pragma once

#include <stdint.h>

inline constexpr uint32_t uart_window = 0xB8020000;

// Transmit holding register: written, never read.
inline constexpr uint32_t uart_thr_offset = 0x00;

// Line status register: only THRE is tested; the other bits are ignored.
inline constexpr uint32_t uart_lsr_offset = 0x14;
inline constexpr uint32_t uart_lsr_thre = 0x20;
