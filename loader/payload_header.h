#pragma once
#include <cstdint>

// The next payload byte, 0 to 255; moves payload_cursor on and payload_left
// down. Tests nothing: only the 13 header bytes are read through it.
extern "C" uint32_t payload_read_byte();

// Sets kernel_load_addr, payload_cursor, payload_left, kernel_image_size and
// stream_pb/lp/lc from the payload header, or halts with the properties
// message when the stream cannot be decoded here.
void read_payload_header();
