#include "lp_print.h"

#include "format_number.h"
#include "spin_forever.h"
#include "texts.h"
#include "uart.h"

namespace {

// The longest run or field the engine hands over; also the size of the
// field buffer.
constexpr int32_t piece_limit = 256;

// A directive's settings, fresh at each "%", and where its conversion
// character lies in the format.
struct directive {
    bool left_adjust;
    char pad_char;
    int32_t width;
    const char* conversion;
};

inline bool is_digit(char c) {
    return c >= '0' && c <= '9';
}

// fmt points just after the "%". Each step tests the next byte for its own
// character only, in this order: "l", "-", "0", width digits, "." and its
// digits; whatever byte comes next is the conversion character, NUL included.
directive parse_directive(const char* fmt) {
    if (*fmt == 'l')
        ++fmt;
    const bool left_adjust = *fmt == '-';
    if (left_adjust)
        ++fmt;
    const bool zero_fill = *fmt == '0';
    if (zero_fill)
        ++fmt;
    // A written width wraps modulo 2^32; the field rules then read it signed.
    uint32_t width = 0;
    for (; is_digit(*fmt); ++fmt)
        width = width * 10 + static_cast<uint32_t>(*fmt - '0');
    // There is no precision: the "." and its digits are skipped.
    if (*fmt == '.')
        for (++fmt; is_digit(*fmt); ++fmt) {
        }
    return {left_adjust, zero_fill ? '0' : ' ', static_cast<int32_t>(width), fmt};
}

[[noreturn]] void fatal_stop() {
    console_output(0, fatal_message, fatal_message_length);
    spin_forever();
}

inline void fill(char* field, int32_t from, int32_t to) {
    for (int32_t p = from; p < to; ++p)
        field[p] = ' ';
}

// The number conversions. Base 0 marks every other conversion character.
struct number_conversion {
    uint32_t base;
    bool is_signed;
    bool upper;
};

inline number_conversion number_conversion_of(char c) {
    switch (c) {
        case 'b':
            return {2, false, false};
        case 'o':
        case 'O':
            return {8, false, false};
        case 'd':
        case 'D':
            return {10, true, false};
        case 'u':
        case 'U':
            return {10, false, false};
        case 'x':
            return {16, false, false};
        case 'X':
            return {16, false, true};
        default:
            return {0, false, false};
    }
}

int32_t number_field(char* field, const directive& d, const number_conversion& conv,
                     uint32_t word) {
    // A number takes at most 32 characters, so only the width can make the
    // field too long.
    if (d.width > piece_limit)
        fatal_stop();
    uint32_t value = word;
    bool negative = false;
    if (conv.is_signed && static_cast<int32_t>(word) < 0) {
        value = 0u - word;
        negative = true;
    }
    return format_number(field, value, conv.base, negative, d.width, d.left_adjust,
                         static_cast<uint8_t>(d.pad_char), conv.upper);
}

// A width of 0, and a negative one, give the character alone. The fill is
// always spaces.
int32_t char_field(char* field, const directive& d, uint32_t word) {
    if (d.width > piece_limit)
        fatal_stop();
    const int32_t length = d.width > 0 ? d.width : 1;
    const int32_t at = d.left_adjust ? 0 : length - 1;
    fill(field, 0, length);
    field[at] = static_cast<char>(word & 0xFF);
    return length;
}

// The string is copied whole, never cut short; the fill is always spaces.
int32_t string_field(char* field, const directive& d, const char* s) {
    // Counting stops one byte past the limit: by then the field is fatal
    // whatever the width, and the rest of the string need not be read.
    int32_t n = 0;
    while (n <= piece_limit && s[n] != '\0')
        ++n;
    const int32_t length = n < d.width ? d.width : n;
    if (length > piece_limit)
        fatal_stop();
    const int32_t at = d.left_adjust ? 0 : length - n;
    fill(field, 0, length);
    for (int32_t i = 0; i < n; ++i)
        field[at + i] = s[i];
    return length;
}

}  // namespace

void lp_Print(const char* fmt, const arg_word* cursor) {
    char field[piece_limit];

    for (;;) {
        const char* run = fmt;
        while (*fmt != '\0' && *fmt != '%')
            ++fmt;
        if (fmt - run > piece_limit)
            fatal_stop();
        console_output(0, run, static_cast<int32_t>(fmt - run));
        if (*fmt == '\0')
            break;

        const directive d = parse_directive(fmt + 1);
        fmt = d.conversion;
        const char c = *fmt;
        // A NUL conversion character ends the format: the next run is empty.
        if (c == '\0')
            continue;
        ++fmt;

        const number_conversion conv = number_conversion_of(c);
        if (conv.base != 0) {
            console_output(0, field,
                           number_field(field, d, conv, static_cast<uint32_t>(*cursor++)));
        } else if (c == 'c') {
            console_output(0, field, char_field(field, d, static_cast<uint32_t>(*cursor++)));
        } else if (c == 's') {
            const char* s = reinterpret_cast<const char*>(*cursor++);
            console_output(0, field, string_field(field, d, s));
        } else {
            // Any other character is echoed where it stands, and takes no
            // argument.
            console_output(0, d.conversion, 1);
        }
    }
    console_output(0, empty_text, 1);
}
