// Images of the loader for the emulated-board tests: the default one that
// `make` built, and images linked on demand around streams and kernels that
// the tests make (through the build itself, so they are what users get).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "board.h"

namespace loader_test {

using Bytes = std::vector<uint8_t>;

inline constexpr uint32_t link_address = 0x81800000;
inline constexpr uint32_t kernel_address = 0x80060000;
inline constexpr uint32_t kernel_room = link_address - kernel_address;

struct Image {
    std::string dir;  // holds loader.bin, loader.elf, loader.map, payload.lzma
    Bytes bin;
    board::Symbols symbols;

    uint32_t sym(const std::string& name) const { return symbols.at(name); }
    uint32_t payload_start() const { return sym("payload_start"); }
    uint32_t payload_end() const { return sym("payload_end"); }
    uint32_t copy_end() const { return sym("copy_end"); }
    uint32_t stack_top() const { return sym("stack_top"); }
    Bytes payload() const;
};

// Paths handed over by the make fragment that runs the tests.
std::string build_dir();
std::string source_dir();
std::string packer();
std::string default_kernel();
std::string make_kernel_program();  // the benchmark's kernel generator

// The image in the build folder, built with the default kernel.
const Image& default_image();

// Links (once per name and content) an image whose payload is `stream`,
// byte for byte, in a folder of its own under the build folder.
Image image_with_stream(const std::string& name, const Bytes& stream);

// Packs `kernel` with the packer (and its options), as `make image KERNEL=`
// would, and links it.
Bytes pack(const std::string& name, const Bytes& kernel,
           const std::vector<std::string>& packer_options = {});
Image image_with_kernel(const std::string& name, const Bytes& kernel,
                        const std::vector<std::string>& packer_options = {});

// What a build command printed and how it ended.
struct Command {
    int status;
    std::string output;
};
Command run_command(const std::string& command);

// A board set up to boot `image` as the boot firmware would: loaded at
// `load_addr` and entered at its first byte.
board::Config boot_config(const Image& image, uint32_t load_addr = link_address);

// Text as it leaves the UART: every LF followed by a CR.
std::string on_wire(const std::string& text);

// The loader's messages, as its image holds them.
std::string text_at(const Image& image, const std::string& symbol);

Bytes read_file(const std::string& path);
void write_file(const std::string& path, const Bytes& bytes);

// The benchmark's kernel of `size` bytes: MIPS code, text and data from the
// cross toolchain's libraries, the same bytes every time (made once per size).
Bytes benchmark_kernel(std::size_t size);

// Deterministic bytes that compress like a kernel would: a mix of
// instruction-like words, text and zero runs.
Bytes kernel_like(std::size_t size, uint32_t seed);

}  // namespace loader_test
