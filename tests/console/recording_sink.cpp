/*
 * Keeps the pieces handed to console_output in one shared list, in call order, for tests to
 * inspect.
 */
#include "recording_sink.h"

#include "uart.h"

std::vector<piece>& recorded_pieces() {
    static std::vector<piece> pieces;
    return pieces;
}

void console_output(uint32_t ctx, const char* bytes, int32_t len) {
    std::string text;
    if (len > 0)
        text.assign(bytes, static_cast<size_t>(len));
    recorded_pieces().push_back({ctx, bytes, len, text});
}
