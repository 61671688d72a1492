#include "decompress.h"

#include <LzmaDec.h>

#include "layout.h"

// Not inlined: the decoder's state (about 116 bytes) lives in this frame
// alone and never adds to the depth of boot_main's prints.
[[gnu::noinline]] bool decompress_kernel() {
    decoder_state.workspace = address_of(stack_top);

    // The output is its own window and nothing is allocated: the decoder
    // gets the record's parameters, the workspace cells and the kernel range.
    CLzmaDec decoder;
    decoder.prop.lc = decoder_state.lc;
    decoder.prop.lp = decoder_state.lp;
    decoder.prop.pb = decoder_state.pb;
    // The header's dictionary size bounds nothing: with the output as the
    // window, every distance up to the bytes produced so far is valid.
    decoder.prop.dicSize = 0xFFFFFFFF;
    decoder.probs = reinterpret_cast<CLzmaProb*>(decoder_state.workspace);
    decoder.dic = reinterpret_cast<Byte*>(kernel_load_address);
    const uint32_t size = kernel_image_size;
    decoder.dicBufSize = size;
    LzmaDec_Init(&decoder);

    // The SDK writes the consumed length back: payload_left keeps its value.
    SizeT input_left = payload_left;
    ELzmaStatus status;
    const SRes result =
        LzmaDec_DecodeToDic(&decoder, size, reinterpret_cast<const Byte*>(payload_cursor),
                            &input_left, LZMA_FINISH_ANY, &status);
    return result == SZ_OK && status != LZMA_STATUS_NEEDS_MORE_INPUT;
}
