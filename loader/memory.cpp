// memcpy for the LZMA decoder, which calls it to keep the last few input
// bytes. Byte by byte on purpose: it may touch only the bytes it is given,
// never whole words past the end of the payload.
#include <cstddef>

extern "C" void* memcpy(void* dest, const void* src, size_t n) {
    auto* d = static_cast<unsigned char*>(dest);
    const auto* s = static_cast<const unsigned char*>(src);
    while (n--)
        *d++ = *s++;
    return dest;
}
