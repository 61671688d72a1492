// A console_output that records the pieces lp_Print hands over instead of
// sending them, linked in place of the real sink so that tests see the
// engine's pieces themselves: where each points, its count and its bytes.
#pragma once

#include <stdint.h>

#include <string>
#include <vector>

struct piece {
    uint32_t ctx;
    const char* bytes;
    int32_t len;
    std::string text;  // a copy of the len bytes, empty for len <= 0
};

std::vector<piece>& recorded_pieces();
