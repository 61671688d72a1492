// The built image as objdump disassembles it, for the properties that only
// the instructions show (which transfers are PC-relative, which CP0
// registers are written where).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "loader_image.h"

namespace loader_test {

struct Instruction {
    uint32_t address = 0;
    uint32_t word = 0;
    std::string mnemonic;
    std::string operands;  // as objdump prints them, e.g. "zero,c0_watchlo"
};

// The routine `symbol` of the image's ELF, over the symbol's size.
std::vector<Instruction> disassemble(const Image& image, const std::string& symbol);

// All code of the image.
std::vector<Instruction> disassemble(const Image& image);

}  // namespace loader_test
