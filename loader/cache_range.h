// Which 32-byte cache lines hold the bytes of a range: pure arithmetic, kept
// apart from the cache instructions so host tests can check it.
#pragma once
#include <cstdint>

#include "layout.h"

struct cache_line_span {
    uint32_t first;  // line of the range's first byte
    uint32_t last;   // line of its last byte; both are maintained
};

// For 1 <= size and a range that does not wrap past the top of the address
// space; the boot flow never passes anything else.
constexpr cache_line_span cache_lines_of(uint32_t start, uint32_t size) {
    constexpr uint32_t line_mask = ~(cache_line_size - 1);
    return {start & line_mask, (start + size - 1) & line_mask};
}
