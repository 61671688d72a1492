/*
 * Pads the default stream until the payload ends at a chosen offset.
 */
#include "line_images.h"

#include <map>
#include <string>

namespace loader_test {

const Image& image_ending_at(uint32_t residue) {
    static std::map<uint32_t, Image> linked;
    if (auto it = linked.find(residue); it != linked.end())
        return it->second;
    const Image& base = default_image();
    Bytes stream = base.payload();
    const uint32_t end = base.payload_end() % 32;
    // With end 30 and residue 1 this appends 3 bytes; when the two already match it appends none.
    stream.resize(stream.size() + (residue + 32 - end) % 32, 0xA5);
    return linked
        .emplace(residue,
                 image_with_stream("startup-payload-end-" + std::to_string(residue), stream))
        .first->second;
}

}  // namespace loader_test
