// LZMA-alone streams as the image carries them: a 13-byte header (the
// properties byte, the dictionary size in 4 bytes and the kernel's size in 8,
// both little-endian) followed by the range-coded data, all made and checked
// with the LZMA SDK.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace lzma_alone {

using Bytes = std::vector<std::uint8_t>;

inline constexpr std::size_t header_size = 13;

enum class MatchFinder { bt2, bt3, bt4, hc4 };

// Every encoder setting, in one place. The defaults are the image's: lc 1,
// lp 2, pb 2 (properties byte 0x6d) suit the kernel's 4-byte instruction
// words, an 8 MiB dictionary, and the SDK's level 9 with the longest match
// length the format has (273), so the payload is as small as the SDK makes it.
struct Settings {
    unsigned lc = 1;
    unsigned lp = 2;
    unsigned pb = 2;
    std::uint32_t dictionary = 8u << 20;
    int level = 9;
    unsigned fast_bytes = 273;
    MatchFinder match_finder = MatchFinder::bt4;
    // 0 leaves the choice to the SDK: 16 + fast_bytes / 2 (half that for hc4).
    std::uint32_t match_cycles = 0;
    bool end_marker = false;
};

// Encodes `kernel` into `stream` (header included). Returns the SDK's result
// code: 0 on success, otherwise see sdk_error_text.
int encode(const Settings& settings, const Bytes& kernel, Bytes& stream);

// What an SDK result code means, for messages.
const char* sdk_error_text(int code);

// Decodes `stream` with the SDK decoder, trusting only its header, and says
// why it does not give back exactly `kernel`; nothing when it does.
std::optional<std::string> decode_mismatch(const Bytes& stream, const Bytes& kernel);

}  // namespace lzma_alone
