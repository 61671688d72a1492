// Number conversion of lp_Print: one 32-bit value as the text of one field.
#pragma once

#include <stdint.h>

// Writes the field for value in base (the digits, a "-" when negative is
// set, fill up to width) into buf from its first byte and returns its length,
// the larger of width and the count of digits and sign. No NUL is written and
// nothing from buf[length] on is touched; buf must have room for the field.
// The fill is pad_char on the left, or spaces on the right when left_adjust
// is set; with a negative value and "0" as pad_char the zeros go between the
// sign and the digits. Any nonzero flag word counts as set, and only the low
// 8 bits of pad_char count. Base 0 raises the divide-by-zero trap before
// anything is written; base 1 gives an empty field (see format_number.cpp).
extern "C" int32_t format_number(char* buf, uint32_t value, uint32_t base, uint32_t negative,
                                 int32_t width, uint32_t left_adjust, uint32_t pad_char,
                                 uint32_t upper);
