/*
 * Checks format_number by its return value and by the bytes it leaves in the caller's buffer. A
 * table pairs each set of arguments with the exact field expected, and one loop runs the whole
 * table; base 1 has a test of its own, since it yields no field. Both tests compare the bytes
 * around the field too, so a stray write fails as surely as a wrong digit.
 */
#include "format_number.h"

#include <gtest/gtest.h>

#include <stdint.h>

#include <array>
#include <string>

namespace {

struct number_case {
    uint32_t value;
    uint32_t base;
    // Asks for a minus sign and leaves value as the magnitude: 0 with this flag gives "-0", and
    // 0x80000000 gives "-2147483648".
    uint32_t negative;
    // A minimum that counts the sign. A width below the natural length, negative ones included,
    // neither pads nor cuts: 123 with a sign and width 2 is still "-123".
    int32_t width;
    // Pads on the right with spaces, even when pad_char is '0': "-123  " for width 6.
    uint32_t left_adjust;
    // '0' goes between sign and digits ("-00123"), any other character before the sign ("**-123").
    uint32_t pad_char;
    uint32_t upper;
    // Its length is also the expected return value.
    std::string field;
};

// Defined ahead of the table, whose initializers read both strings. Width 256 leaves 255 pads
// beside "7" and 254 beside "-7".
const std::string spaces_254(254, ' ');
const std::string spaces_255(255, ' ');

// clang-format off
const number_case number_cases[] = {
    // value       base  neg         width  left     pad    upper  field
    {0,            10,   0,          0,     0,       ' ',   0,     "0"},
    {123,          10,   0,          0,     0,       ' ',   0,     "123"},
    {123,          10,   1,          6,     0,       '0',   0,     "-00123"},
    {123,          10,   1,          5,     0,       '0',   0,     "-0123"},
    {123,          10,   1,          6,     0,       ' ',   0,     "  -123"},
    {123,          10,   1,          6,     1,       '0',   0,     "-123  "},
    {123,          10,   0,          6,     0,       '0',   0,     "000123"},
    {123,          10,   0,          6,     0,       ' ',   0,     "   123"},
    {123,          10,   0,          6,     1,       '0',   0,     "123   "},
    {123,          10,   1,          4,     0,       '0',   0,     "-123"},
    {123,          10,   1,          2,     0,       '0',   0,     "-123"},
    {123,          10,   1,          -5,    0,       ' ',   0,     "-123"},
    {123,          10,   1,          6,     0,       '*',   0,     "**-123"},
    {0x80000000,   10,   1,          0,     0,       ' ',   0,     "-2147483648"},
    {0xFFFFFFFF,   10,   0,          0,     0,       ' ',   0,     "4294967295"},
    {0xFFFFFFFF,   8,    0,          0,     0,       ' ',   0,     "37777777777"},
    {0xFFFFFFFF,   2,    0,          0,     0,       ' ',   0,     std::string(32, '1')},
    {5,            2,    0,          8,     0,       '0',   0,     "00000101"},
    {0xABCDEF,     16,   0,          0,     0,       ' ',   0,     "abcdef"},
    {0xABCDEF,     16,   0,          0,     0,       ' ',   1,     "ABCDEF"},
    {0x80060000,   16,   0,          8,     0,       '0',   0,     "80060000"},
    {0,            10,   1,          0,     0,       ' ',   0,     "-0"},
    {0,            10,   1,          4,     0,       '0',   0,     "-000"},
    {7,            10,   0,          256,   0,       ' ',   0,     spaces_255 + "7"},
    {7,            10,   1,          256,   1,       ' ',   0,     "-7" + spaces_254},
    {35,           36,   0,          0,     0,       ' ',   0,     "z"},
    // Any nonzero word sets a flag, and only pad_char's low 8 bits count.
    {0xAB,         16,   0,          0,     0,       ' ',   0x100, "AB"},
    {123,          10,   0x80000000, 6,     0,       '0',   0,     "-00123"},
    {123,          10,   0,          6,     0x10000, '0',   0,     "123   "},
    {123,          10,   1,          6,     0,       0x130, 0,     "-00123"},
    {123,          10,   0,          6,     0,       0x3020, 0,    "   123"},
};
// clang-format on

// The field goes into the middle of a buffer whose other bytes are
// sentinels, so a write before buf or after the field shows. Each case runs
// over two different earlier contents: the result must not depend on them.
TEST(format_number, writes_exactly_the_field) {
    constexpr size_t margin = 16;
    for (const number_case& c : number_cases) {
        // Against zeros alone, a terminating NUL written after the field would go unnoticed; 0xA5
        // exposes it.
        for (char earlier : {'\xA5', '\0'}) {
            SCOPED_TRACE("field \"" + c.field + "\", earlier byte " +
                         std::to_string(static_cast<uint8_t>(earlier)));
            // The middle 256 bytes just hold the widest field in the table; a wider case needs a
            // larger buffer.
            std::array<char, margin + 256 + margin> buf;
            buf.fill(earlier);
            const int32_t n = format_number(buf.data() + margin, c.value, c.base, c.negative,
                                            c.width, c.left_adjust, c.pad_char, c.upper);
            ASSERT_EQ(n, static_cast<int32_t>(c.field.size()));
            EXPECT_EQ(std::string(buf.data() + margin, c.field.size()), c.field);
            EXPECT_EQ(std::string(buf.data(), margin), std::string(margin, earlier));
            const size_t after = margin + c.field.size();
            EXPECT_EQ(std::string(buf.data() + after, buf.size() - after),
                      std::string(buf.size() - after, earlier));
        }
    }
}

// Base 1 would never shrink the value; it is refused with an empty field.
TEST(format_number, base_one_writes_nothing) {
    for (uint32_t value : {0u, 1u, 0xFFFFFFFFu}) {
        std::array<char, 8> buf;
        buf.fill('\xA5');
        // The sign and zero padding to width 5 are requested on purpose: neither may appear when
        // the base is refused.
        EXPECT_EQ(format_number(buf.data(), value, 1, 1, 5, 0, '0', 0), 0);
        EXPECT_EQ(std::string(buf.data(), buf.size()), std::string(buf.size(), '\xA5'));
    }
}

}  // namespace
