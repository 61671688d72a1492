// UART transmit and the output sink of lp_Print.
#pragma once

#include <stdint.h>

extern "C" {

// Sends the byte in bits 0..7 of ch, waiting for an empty transmit holding
// register before and after the write, with no time limit.
void uart_put_char(int32_t ch);

// The sink for every piece that lp_Print hands over; ctx is never read.
void console_output(uint32_t ctx, const char* bytes, int32_t len);
}
