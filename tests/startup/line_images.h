// Images whose payload ends at a chosen place within a 32-byte line, so the
// tail of the relocation copy takes every length the layout allows.
#pragma once

#include <cstdint>

#include "loader_image.h"

namespace loader_test {

// The default stream with bytes appended until payload_end lies `residue`
// bytes past a multiple of 32 (0 to 31), linked once per run. The appended
// bytes follow a size-terminated stream, so the image still boots.
const Image& image_ending_at(uint32_t residue);

}  // namespace loader_test
