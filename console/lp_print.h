// The formatting engine behind console_printf.
#pragma once

#include <stdint.h>

// One argument of a print: a number, a character in its low 8 bits, or the
// address of a NUL-ended string. A word holds a pointer on any host; the
// conversions use its low 32 bits only, so on the 32-bit target it is
// exactly the 32-bit argument word.
using arg_word = uintptr_t;

// Walks fmt once and hands the sink (console_output) every literal run, as
// it lies in fmt, and one piece per directive, taking one word from cursor
// for each conversion that has an argument; ends with the closing piece.
// A run or a field longer than 256 bytes sends the fatal message instead and
// never returns.
extern "C" void lp_Print(const char* fmt, const arg_word* cursor);
