#include "format_number.h"

namespace {

// Digit characters are computed, not looked up, so the console carries no
// table in the image.
inline char digit_char(uint32_t digit, bool upper) {
    if (digit < 10)
        return static_cast<char>('0' + digit);
    return static_cast<char>((upper ? 'A' : 'a') + (digit - 10));
}

inline void fill(char* buf, int32_t from, int32_t to, char c) {
    for (int32_t p = from; p < to; ++p)
        buf[p] = c;
}

inline void reverse(char* buf, int32_t length) {
    for (int32_t first = 0, last = length - 1; first < last; ++first, --last) {
        const char c = buf[first];
        buf[first] = buf[last];
        buf[last] = c;
    }
}

}  // namespace

int32_t format_number(char* buf, uint32_t value, uint32_t base, uint32_t negative, int32_t width,
                      uint32_t left_adjust, uint32_t pad_char, uint32_t upper) {
    // Base 1 has no digit that ever shrinks the value, so the digit loop
    // would run on past any buffer. No caller passes it; it is refused with
    // an empty field and nothing written. Base 0 is not caught here: its
    // first division raises the divide-by-zero trap, still before any store.
    if (base == 1)
        return 0;

    // Least significant digit first; the field is put into reading order
    // at the end by one reversal.
    int32_t k = 0;
    for (;;) {
        const uint32_t quotient = value / base;
        const uint32_t digit = value % base;
        buf[k++] = digit_char(digit, upper != 0);
        if (value < base)
            break;
        value = quotient;
    }
    if (negative != 0)
        buf[k++] = '-';

    const int32_t n = k < width ? width : k;
    const char pad = static_cast<char>(pad_char & 0xFF);

    if (left_adjust != 0) {
        fill(buf, k, n, ' ');
        reverse(buf, k);
    } else if (negative != 0 && pad == '0') {
        // The zeros start over the sign, which is then written again as the
        // last byte, so that the reversal puts it in front of them.
        fill(buf, k - 1, n - 1, '0');
        buf[n - 1] = '-';
        reverse(buf, n);
    } else {
        fill(buf, k, n, pad);
        reverse(buf, n);
    }
    return n;
}
