// The console's two texts. Each is a definition of its own, placed in its own
// section, so the linker script can put the image's texts in order.
#pragma once

#include <stdint.h>

inline constexpr int32_t fatal_message_length = 24;

extern "C" {

// The closing piece points at this single NUL.
extern const char empty_text[1];

// Sent, without a line end, when a run or a field is too long.
extern const char fatal_message[fatal_message_length + 1];
}
