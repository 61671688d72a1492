// Where a boot's instructions go, stage by stage, measured on the emulated
// board. A run is bounded by stop points: the board counts the instructions
// executed before the first reach of a stop, so the difference of two such
// counts is what ran between the two points. The points are the start-up
// routine's loop labels and the call sites in boot_main, found in the image.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "board.h"

namespace bench {

inline constexpr uint32_t kLinkAddress = 0x81800000;
// Where the bench's boot firmware puts the image: the kernel's own address,
// so start-up copies the image up to its link address, as it does on a router.
inline constexpr uint32_t kLoadAddress = 0x80060000;
inline constexpr uint32_t kKernelAddress = 0x80060000;

using Bytes = std::vector<uint8_t>;

struct Image {
    std::string dir;
    std::vector<uint8_t> bin;
    board::Symbols symbols;

    uint32_t sym(const std::string& name) const { return symbols.at(name); }
    uint32_t code_bytes() const { return sym("code_end") - kLinkAddress; }
    uint32_t text_bytes() const { return sym("payload_start") - sym("code_end"); }
    uint32_t payload_bytes() const { return sym("payload_end") - sym("payload_start"); }
    uint32_t word(uint32_t link) const;
};

// Runs the tasks, `jobs` at a time (each board is an engine of its own);
// the first failure is rethrown once all have ended.
void parallel(const std::vector<std::function<void()>>& tasks, unsigned jobs);

// The image that `make image` left in `dir` (loader.bin, loader.elf).
Image load_image(const std::string& dir);

struct Run {
    bool reached = false;  // the stop point (or the kernel entry) was reached
    uint64_t instructions = 0;
    double seconds = 0;
};

// Boots the image and counts the instructions executed before `stop` is
// first reached, or before the kernel entry when there is no stop. Given
// `kernel`, the run also checks that the decoder put exactly its bytes at
// the kernel's address (call it only where the decoder is done).
Run run_to(const Image& image, std::optional<uint32_t> stop, const Bytes* kernel = nullptr);

// The deepest stack use: how far below its starting point (stack_top - 16)
// the lowest byte written to the stack lies, over a whole boot. The run
// watches every write to the stack, which slows the board: give it an
// image with a small kernel.
uint32_t deepest_stack_use(const Image& image, const Bytes& kernel);

struct Stage {
    std::string name;
    uint64_t instructions = 0;
};

struct Stages {
    std::vector<Stage> stages;  // start-up's first, then boot_main's in boot order
    uint64_t total = 0;         // the whole boot, counted in one run
    double seconds = 0;         // emulation time of that run

    uint64_t of(const std::string& name) const;
    uint64_t sum() const;
};

inline const std::string kCopy = "start-up: relocation copy";
inline const std::string kCachePass = "start-up: cache pass";
inline const std::string kStartupRest = "start-up: the rest";
inline const std::string kConsole = "console output";
inline const std::string kHeader = "header stage";
inline const std::string kDecompression = "decompression";
inline const std::string kKernelCachePass = "kernel cache pass";
inline const std::string kBootMainRest = "boot_main: the rest";

// Every stage of the boot, from runs to each stop point, `jobs` at a time.
Stages measure_stages(const Image& image, const Bytes& kernel, unsigned jobs);

// The decompression alone: from the call of decompress_kernel to its return.
Run measure_decompression(const Image& image, const Bytes& kernel);

}  // namespace bench
