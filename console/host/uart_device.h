// The console's two UART operations in host builds: they go to the fake UART
// (fake_uart.h), which records every access for the tests.
#pragma once

#include <stdint.h>

uint32_t uart_read_lsr();
void uart_write_thr(uint32_t value);
