// What the boot-flow tests share: booting an image on the board and keeping
// the board for its memory, the transcripts the wire must carry, the kernel
// cache pass as events, and edits of a stream's header.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "board.h"
#include "loader_image.h"

namespace boot_test {

using loader_test::Bytes;
using loader_test::Image;

inline constexpr uint32_t kernel_address = loader_test::kernel_address;
inline constexpr uint32_t link_address = loader_test::link_address;
inline constexpr uint32_t mib = 1u << 20;

// Texts exactly as the loader hands them to console_printf.
std::string greeting(const Image& image);  // the banner, then the notice line
std::string success_text(const Image& image);
std::string data_error_text(const Image& image);
std::string properties_error_text(const Image& image);

// A board that boots `image` from `load_addr`, its payload marked as data so
// that compressed bytes are never taken for cache instructions.
board::Config config_for(const Image& image, uint32_t load_addr = link_address);

// A finished run; the board stays for its memory and its registers.
struct Boot {
    std::unique_ptr<board::Board> board;
    board::Result result;

    uint32_t word(const Image& image, const std::string& symbol) const;
    Bytes memory(uint32_t address, std::size_t size) const;
};

// Runs `config`; `prepare` may write RAM before the image is entered.
Boot run(board::Config config, const std::function<void(board::Board&)>& prepare = {});

// Fills [address, address + size) with `value` before a run.
void fill(board::Board& board, uint32_t address, std::size_t size, uint8_t value);

struct CacheOp {
    uint32_t op;
    uint32_t address;
    bool operator==(const CacheOp&) const = default;
};
std::ostream& operator<<(std::ostream& out, const CacheOp& op);

// The cache operations of boot_main: every one after the first byte on the
// wire, since start-up prints nothing and boot_main prints first of all.
std::vector<CacheOp> cache_ops_after_startup(const board::Result& result);

// The kernel cache pass over `size` bytes from the kernel load address, as
// the loader must issue it.
std::vector<CacheOp> kernel_pass(uint32_t size);

// Where `ops` differs from the kernel cache pass over `size` bytes, or ""
// when it is that pass: a short answer even for a pass of a million lines.
std::string pass_difference(const std::vector<CacheOp>& ops, uint32_t size);

// Sequence number of the n-th byte (0 first) written to the UART.
uint64_t wire_byte_seq(const board::Result& result, std::size_t n);

// Header fields of an LZMA-alone stream.
Bytes with_byte(Bytes stream, std::size_t offset, uint8_t value);
Bytes with_dictionary(Bytes stream, uint32_t size);
Bytes with_size(Bytes stream, uint64_t size);
uint32_t header_size_field(const Bytes& stream);

// Bytes of the probability workspace for lc and lp.
uint32_t workspace_bytes(unsigned lc, unsigned lp);

// `xz --format=lzma -dc` of the payload of `image`.
Bytes xz_decode(const Image& image);

// A few KB that compress like a kernel, and their stream as the packer makes
// it by default.
const Bytes& small_kernel();
const Bytes& small_stream();

// `name` as a folder name for an image: make takes no spaces in paths.
std::string case_name(const std::string& name);

// A stream file kept under tests/boot/fixtures.
Bytes fixture(const std::string& name);

}  // namespace boot_test
