/*
 * Runs the cross objdump on an image's loader.elf and turns its text into instruction records.
 * Both public overloads share one parser and differ in the options that select the code.
 */
#include "disassembly.h"

#include <cstdlib>
#include <sstream>
#include <stdexcept>

namespace loader_test {

namespace {

std::string objdump() {
    const char* prefix = std::getenv("CROSS_COMPILE");
    return std::string(prefix != nullptr ? prefix : "mips-linux-gnu-") + "objdump";
}

// Lines of the form "81800000:\t40809000 \tmtc0\tzero,c0_watchlo"; labels,
// headers and blank lines are skipped.
std::vector<Instruction> run_objdump(const Image& image, const std::string& options) {
    const Command dump =
        run_command(objdump() + " -d " + options + " '" + image.dir + "/loader.elf'");
    if (dump.status != 0)
        throw std::runtime_error("objdump failed:\n" + dump.output);
    std::vector<Instruction> code;
    std::istringstream lines(dump.output);
    for (std::string line; std::getline(lines, line);) {
        std::istringstream fields(line);
        std::string address, word;
        // A label such as "81800000 <startup>:" is dropped here because its first field does not
        // end in a colon.
        if (!(fields >> address >> word) || address.size() < 2 || address.back() != ':' ||
            word.size() != 8)
            continue;
        Instruction insn;
        // stoul stops at the colon, so "81800000:" gives 0x81800000; text with no leading hex
        // digits throws and the line is skipped.
        try {
            insn.address = static_cast<uint32_t>(std::stoul(address, nullptr, 16));
            insn.word = static_cast<uint32_t>(std::stoul(word, nullptr, 16));
        } catch (const std::exception&) {
            continue;
        }
        fields >> insn.mnemonic;
        // For an instruction without operands, such as nop, operands stays empty.
        std::getline(fields >> std::ws, insn.operands);
        code.push_back(insn);
    }
    return code;
}

}  // namespace

std::vector<Instruction> disassemble(const Image& image, const std::string& symbol) {
    std::vector<Instruction> code = run_objdump(image, "--disassemble=" + symbol);
    // An empty list would let a caller's loop pass without checking anything.
    if (code.empty())
        throw std::runtime_error("objdump shows no instructions for " + symbol);
    return code;
}

std::vector<Instruction> disassemble(const Image& image) {
    return run_objdump(image, "-j .text");
}

}  // namespace loader_test
