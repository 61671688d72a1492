/*
 * Checks, from a table of ranges, that cache_lines_of gives the addresses of the first and last
 * 32-byte lines a range touches.
 */
#include <gtest/gtest.h>

#include "cache_range.h"

namespace {

struct LineCase {
    uint32_t start;
    uint32_t size;
    uint32_t first;
    uint32_t last;
};

TEST(CacheLinesOf, FirstAndLastLineOfRange) {
    // The last line follows from the last byte, not the end: 32 bytes from 0x80060000 stay in one
    // line, 33 reach 0x80060020.
    const LineCase cases[] = {
        {0x80060000, 1, 0x80060000, 0x80060000},
        {0x80060000, 32, 0x80060000, 0x80060000},
        {0x80060000, 33, 0x80060000, 0x80060020},
        {0x80060000, 64, 0x80060000, 0x80060020},
        {0x80060000, 65, 0x80060000, 0x80060040},
        {0x8006001F, 2, 0x80060000, 0x80060020},
        {0x80060000, 22430637, 0x80060000, 0x815c43a0},
        // The largest kernel ends on the byte before the link address.
        {0x80060000, 0x017A0000, 0x80060000, 0x817fffe0},
    };
    for (const auto& c : cases) {
        const cache_line_span lines = cache_lines_of(c.start, c.size);
        EXPECT_EQ(lines.first, c.first) << std::hex << c.start << " +" << c.size;
        EXPECT_EQ(lines.last, c.last) << std::hex << c.start << " +" << c.size;
    }
}

}  // namespace
