// The decoder's default flags (loader/loader.mk) give it $gp as one more
// register for its loops (-fcall-used-gp). That holds only while nothing
// else in the image uses $gp: no small data (-G0), no abicalls.
#include <gtest/gtest.h>

#include <set>
#include <string>

#include "disassembly.h"
#include "loader_image.h"

namespace {

bool is_decoder(const std::string& symbol) {
    return symbol.starts_with("LzmaDec_") || symbol.starts_with("LzmaProps_");
}

TEST(DecoderBuild, OnlyTheDecoderUsesGp) {
    const loader_test::Image& image = loader_test::default_image();
    std::set<uint32_t> decoder;
    for (const auto& [name, addr] : image.symbols.table)
        if (is_decoder(name))
            for (const loader_test::Instruction& i : loader_test::disassemble(image, name))
                decoder.insert(i.address);
    ASSERT_FALSE(decoder.empty());
    for (const loader_test::Instruction& i : loader_test::disassemble(image)) {
        if (i.operands.find("gp") == std::string::npos) continue;
        EXPECT_TRUE(decoder.contains(i.address))
            << std::hex << i.address << ": " << i.mnemonic << " " << i.operands;
    }
}

}  // namespace
