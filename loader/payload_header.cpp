#include "payload_header.h"

#include <LzmaDec.h>

#include "halt.h"
#include "layout.h"
#include "messages.h"

extern "C" [[gnu::noinline]] uint32_t payload_read_byte() {
    const auto* next = reinterpret_cast<const uint8_t*>(payload_cursor);
    payload_left = payload_left - 1;
    payload_cursor = payload_cursor + 1;
    return *next;
}

// Header: properties byte, dictionary size (4 bytes), uncompressed size
// (8 bytes), all little-endian; the range-coded data follows.
void read_payload_header() {
    kernel_load_addr = kernel_load_address;
    payload_cursor = address_of(payload_start);
    payload_left = static_cast<uint32_t>(payload_end - payload_start);

    Byte properties[LZMA_PROPS_SIZE];
    for (Byte& byte : properties)
        byte = static_cast<Byte>(payload_read_byte());

    uint32_t size = 0;
    for (unsigned shift = 0; shift < 32; shift += 8)
        size += payload_read_byte() << shift;
    kernel_image_size = size;

    // The upper half of the size is never looked at.
    for (int i = 0; i < 4; ++i)
        payload_read_byte();

    // Decoded into a local: the SDK also writes a dictionary size, which
    // must not land on prob_workspace beside the three words it shares
    // the record's shape with.
    CLzmaProps decoded;
    if (LzmaProps_Decode(&decoded, properties, LZMA_PROPS_SIZE) != SZ_OK)
        halt(properties_error_text);
    stream_pb = decoded.pb;
    stream_lp = decoded.lp;
    stream_lc = decoded.lc;

    // A size of 0 leaves no range for the kernel cache pass, and one beyond
    // the room below the link address (the all-ones "unknown" size among
    // them) would have the decoder overwrite the loader itself.
    if (kernel_image_size == 0 || kernel_image_size > kernel_room)
        halt(properties_error_text);
}
