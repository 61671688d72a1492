/*
 * Compresses a kernel in memory into a header followed by LZMA data, and checks such a stream by
 * decoding it again with the same SDK. encode translates the settings, writes the header itself,
 * then lets the SDK pull input through read_kernel and push output through write_stream, which
 * appends behind that header. decode_mismatch goes the other way and compares the result with the
 * kernel byte by byte. Encoding reports SDK codes, which sdk_error_text turns into words; the
 * check returns its finding as text, or nothing when all agrees.
 */
#include "lzma_alone.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <new>

#include <lzma/LzmaDec.h>
#include <lzma/LzmaEnc.h>

namespace lzma_alone {
namespace {

void* sdk_alloc(void*, std::size_t size) {
    return std::malloc(size);
}
void sdk_free(void*, void* address) {
    std::free(address);
}
ISzAlloc allocator = {sdk_alloc, sdk_free};

// The SDK's streams are C "objects": a table of functions first, which the
// SDK hands back to every call, so the rest of the object follows it.
struct KernelReader {
    // Must stay the first member: encode passes this member's address as the stream, and the
    // callback casts it back to the whole object.
    ISeqInStream functions;
    const Bytes& kernel;
    // Bytes already handed to the encoder; it never exceeds kernel.size(), so the subtraction in
    // read_kernel cannot wrap.
    std::size_t position;
};

SRes read_kernel(void* self, void* buffer, std::size_t* size) {
    auto& reader = *static_cast<KernelReader*>(self);
    // On entry *size is the room in the buffer, on return the bytes delivered. With 10 bytes,
    // position 8 and room for 4, this call gives 2 and the next gives 0, which the SDK takes as
    // the end of input.
    const std::size_t count = std::min(*size, reader.kernel.size() - reader.position);
    std::memcpy(buffer, reader.kernel.data() + reader.position, count);
    reader.position += count;
    *size = count;
    return SZ_OK;
}

struct StreamWriter {
    ISeqOutStream functions;
    Bytes& stream;
};

// A short count tells the encoder the write failed: it stops with
// SZ_ERROR_WRITE rather than let an exception cross its C frames.
std::size_t write_stream(void* self, const void* buffer, std::size_t size) {
    auto& writer = *static_cast<StreamWriter*>(self);
    const auto* bytes = static_cast<const std::uint8_t*>(buffer);
    try {
        writer.stream.insert(writer.stream.end(), bytes, bytes + size);
    } catch (const std::bad_alloc&) {
        return 0;
    }
    return size;
}

CLzmaEncProps sdk_properties(const Settings& settings) {
    CLzmaEncProps props;
    // Must come before the assignments, as it resets the whole structure to defaults; fields not
    // set below keep those.
    LzmaEncProps_Init(&props);
    props.level = settings.level;
    props.dictSize = settings.dictionary;
    props.lc = static_cast<int>(settings.lc);
    props.lp = static_cast<int>(settings.lp);
    props.pb = static_cast<int>(settings.pb);
    props.fb = static_cast<int>(settings.fast_bytes);
    props.mc = settings.match_cycles;
    props.writeEndMark = settings.end_marker ? 1 : 0;
    // btMode 1 selects binary trees and 0 hash chains; the digit in each name is the number of
    // bytes hashed.
    switch (settings.match_finder) {
        case MatchFinder::bt2:
            props.btMode = 1;
            props.numHashBytes = 2;
            break;
        case MatchFinder::bt3:
            props.btMode = 1;
            props.numHashBytes = 3;
            break;
        case MatchFinder::bt4:
            props.btMode = 1;
            props.numHashBytes = 4;
            break;
        case MatchFinder::hc4:
            props.btMode = 0;
            props.numHashBytes = 4;
            break;
    }
    return props;
}

std::uint64_t read_le64(const std::uint8_t* bytes) {
    std::uint64_t value = 0;
    // Runs from the last byte to the first, so the first ends up lowest: 2C 01 followed by six
    // zeros gives 0x012C, or 300.
    for (int i = 7; i >= 0; --i)
        value = value << 8 | bytes[i];
    return value;
}

}  // namespace

// Replaces whatever stream held and returns SZ_OK or the first SDK error. After an error the
// stream holds a header and perhaps part of the data, and must not be used.
int encode(const Settings& settings, const Bytes& kernel, Bytes& stream) {
    CLzmaEncHandle encoder = LzmaEnc_Create(&allocator);
    if (encoder == nullptr)
        return SZ_ERROR_MEM;

    const CLzmaEncProps props = sdk_properties(settings);
    // The result is carried along: after a failure the later SDK steps are skipped, but control
    // still reaches LzmaEnc_Destroy.
    SRes result = LzmaEnc_SetProps(encoder, &props);

    // The SDK writes only the 5 properties bytes (and rounds the dictionary
    // size up to 2 or 3 times a power of two there); the size field is ours.
    stream.assign(header_size, 0);
    // Holds the available room on entry and the bytes written on return.
    SizeT props_size = LZMA_PROPS_SIZE;
    if (result == SZ_OK)
        result = LzmaEnc_WriteProperties(encoder, stream.data(), &props_size);
    // Stores the size low byte first, whether or not an end marker is used: a kernel of 300 bytes
    // puts 0x2C at index 5 and 0x01 at index 6.
    for (std::size_t i = 0; i < 8; ++i)
        stream[LZMA_PROPS_SIZE + i] =
            static_cast<std::uint8_t>(std::uint64_t{kernel.size()} >> (8 * i));

    KernelReader reader{{read_kernel}, kernel, 0};
    StreamWriter writer{{write_stream}, stream};
    if (result == SZ_OK)
        result = LzmaEnc_Encode(encoder, &writer.functions, &reader.functions, nullptr, &allocator,
                                &allocator);
    LzmaEnc_Destroy(encoder, &allocator, &allocator);
    return result;
}

const char* sdk_error_text(int code) {
    switch (code) {
        case SZ_OK:
            return "no error";
        case SZ_ERROR_DATA:
            return "data error";
        case SZ_ERROR_MEM:
            return "out of memory";
        case SZ_ERROR_UNSUPPORTED:
            return "unsupported properties";
        case SZ_ERROR_PARAM:
            return "settings out of range";
        case SZ_ERROR_INPUT_EOF:
            return "stream ends too early";
        case SZ_ERROR_OUTPUT_EOF:
            return "output buffer full";
        case SZ_ERROR_READ:
            return "read error";
        case SZ_ERROR_WRITE:
            return "write error";
        default:
            return "unknown error";
    }
}

// Returns nothing when the stream decodes exactly to the kernel, else a description of the first
// check that failed.
std::optional<std::string> decode_mismatch(const Bytes& stream, const Bytes& kernel) {
    if (stream.size() < header_size)
        return "stream of " + std::to_string(stream.size()) + " bytes is shorter than the " +
               std::to_string(header_size) + "-byte header";
    const std::uint64_t size = read_le64(stream.data() + LZMA_PROPS_SIZE);
    // Compared before decoding, so the output buffer takes its size from the real kernel and not
    // from the header.
    if (size != kernel.size())
        return "header gives " + std::to_string(size) + " bytes, the kernel has " +
               std::to_string(kernel.size());

    Bytes decoded(kernel.size());
    // Both sizes work in two directions: the room and input offered go in, the bytes produced and
    // consumed come out. The checks below rely on the updated values.
    SizeT decoded_size = decoded.size();
    SizeT data_size = stream.size() - header_size;
    ELzmaStatus status;
    const SRes result =
        LzmaDecode(decoded.data(), &decoded_size, stream.data() + header_size, &data_size,
                   stream.data(), LZMA_PROPS_SIZE, LZMA_FINISH_END, &status, &allocator);
    if (result != SZ_OK)
        return std::string("SDK decoder: ") + sdk_error_text(result);
    // Either ending is accepted, because a stream may carry an end marker or rely on the header's
    // size alone.
    if (status != LZMA_STATUS_FINISHED_WITH_MARK &&
        status != LZMA_STATUS_MAYBE_FINISHED_WITHOUT_MARK)
        return "SDK decoder did not reach the end of the stream";
    if (decoded_size != kernel.size())
        return "SDK decoder gave " + std::to_string(decoded_size) + " of " +
               std::to_string(kernel.size()) + " bytes";
    // Catches trailing bytes: if 1000 are offered and 996 consumed, the message says 4.
    if (data_size != stream.size() - header_size)
        return "SDK decoder finished " + std::to_string(stream.size() - header_size - data_size) +
               " bytes before the end of the stream";
    // The sizes are known to be equal here, which this form of mismatch needs, as it is given no
    // end for the kernel.
    const auto difference = std::mismatch(decoded.begin(), decoded.end(), kernel.begin());
    if (difference.first != decoded.end())
        return "decoded byte " + std::to_string(difference.first - decoded.begin()) +
               " differs from the kernel";
    return std::nullopt;
}

}  // namespace lzma_alone
