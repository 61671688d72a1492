/*
 * Boots an image on a simulated board and supplies the values its outcome is checked against. A
 * configuration built from the image goes through run, and the Boot that comes back owns the
 * board, so words and memory can still be read after the run ends. The event helpers walk the
 * recorded list front to back and take the first byte on the wire as the end of start-up. The
 * header edits work on copies of a stream.
 */
#include "boot_run.h"

#include <algorithm>
#include <cstdio>
#include <ostream>
#include <sstream>
#include <stdexcept>

namespace boot_test {

// The notice comes out of the image itself, so the expected text follows the image under test,
// while the banner is fixed here.
std::string greeting(const Image& image) {
    return "\n\nTarnvik kernel loader for AR7XXX/AR9XXX\n" +
           loader_test::text_at(image, "notice_text");
}

std::string success_text(const Image& image) {
    return greeting(image) + "Decompressing kernel... " + "done!\n" +
           "Starting kernel at 80060000...\n\n";
}

std::string data_error_text(const Image& image) {
    return greeting(image) + "Decompressing kernel... " + "failed, " + "data error!\n" +
           "\nSystem halted!\n";
}

// Ends before "Decompressing kernel... ", unlike a data error, which is reported after it.
std::string properties_error_text(const Image& image) {
    return greeting(image) + "Incorrect LZMA stream properties!\n" + "\nSystem halted!\n";
}

board::Config config_for(const Image& image, uint32_t load_addr) {
    board::Config config = loader_test::boot_config(image, load_addr);
    config.data_ranges.push_back({image.payload_start(), image.payload_end()});
    return config;
}

uint32_t Boot::word(const Image& image, const std::string& symbol) const {
    return board->read32(image.sym(symbol));
}

Bytes Boot::memory(uint32_t address, std::size_t size) const {
    return board->read(address, size);
}

Boot run(board::Config config, const std::function<void(board::Board&)>& prepare) {
    Boot boot;
    boot.board = std::make_unique<board::Board>(std::move(config));
    if (prepare)
        prepare(*boot.board);
    boot.result = boot.board->run();
    return boot;
}

void fill(board::Board& board, uint32_t address, std::size_t size, uint8_t value) {
    board.write(address, Bytes(size, value));
}

std::ostream& operator<<(std::ostream& out, const CacheOp& op) {
    char text[40];
    std::snprintf(text, sizeof text, "{op 0x%02x, 0x%08x}", op.op, op.address);
    return out << text;
}

std::vector<CacheOp> cache_ops_after_startup(const board::Result& result) {
    // Throws if nothing was printed, so a silent run cannot pass for one without cache operations.
    const uint64_t first_byte = wire_byte_seq(result, 0);
    std::vector<CacheOp> ops;
    for (const board::Event& e : result.events)
        if (e.kind == board::EventKind::Cache && e.seq > first_byte)
            ops.push_back({e.op, e.address});
    return ops;
}

std::vector<CacheOp> kernel_pass(uint32_t size) {
    std::vector<CacheOp> ops;
    // The line holding the last byte: from a line-aligned address, size 32 ends at offset 0 and
    // size 33 at offset 32. Size 0 gives the line below, so the pass is empty.
    const uint32_t last = (kernel_address + size - 1) & ~31u;
    for (uint32_t line = kernel_address & ~31u; line <= last; line += 32) {
        ops.push_back({0x15, line});
        ops.push_back({0x10, line});
    }
    return ops;
}

std::string pass_difference(const std::vector<CacheOp>& ops, uint32_t size) {
    const std::vector<CacheOp> pass = kernel_pass(size);
    std::ostringstream out;
    // Stops at the end of the shorter list, so a pass that is merely cut short or too long falls
    // through to the size comparison.
    const auto [differs, expected] =
        std::mismatch(ops.begin(), ops.end(), pass.begin(), pass.end());
    if (differs != ops.end() && expected != pass.end())
        out << "operation " << differs - ops.begin() << " is " << *differs << ", not " << *expected;
    else if (ops.size() != pass.size())
        out << ops.size() << " operations, not " << pass.size() << " for " << pass.size() / 2
            << " lines";
    return out.str();
}

uint64_t wire_byte_seq(const board::Result& result, std::size_t n) {
    // The kind is tested first, so n counts down on UART writes alone: for n = 2 the third write
    // matches.
    for (const board::Event& e : result.events)
        if (e.kind == board::EventKind::ThrWrite && n-- == 0)
            return e.seq;
    throw std::runtime_error("the wire carries fewer bytes than asked for");
}

Bytes with_byte(Bytes stream, std::size_t offset, uint8_t value) {
    stream.at(offset) = value;
    return stream;
}

Bytes with_dictionary(Bytes stream, uint32_t size) {
    // Little-endian in bytes 1 to 4: 0x00800000 is stored as 00 00 80 00.
    for (std::size_t i = 0; i < 4; ++i)
        stream.at(1 + i) = static_cast<uint8_t>(size >> (8 * i));
    return stream;
}

Bytes with_size(Bytes stream, uint64_t size) {
    for (std::size_t i = 0; i < 8; ++i)
        stream.at(5 + i) = static_cast<uint8_t>(size >> (8 * i));
    return stream;
}

uint32_t header_size_field(const Bytes& stream) {
    uint32_t size = 0;
    // Takes the low four of the eight size bytes. Widening before the shift keeps a top byte of
    // 0x80 or more out of the sign bit.
    for (std::size_t i = 0; i < 4; ++i)
        size |= uint32_t{stream.at(5 + i)} << (8 * i);
    return size;
}

uint32_t workspace_bytes(unsigned lc, unsigned lp) {
    // Four bytes a cell: lc 1 and lp 2 give 1846 + 6144 = 7990 cells, or 31960 bytes.
    return 4 * (1846 + (768u << (lc + lp)));
}

Bytes xz_decode(const Image& image) {
    const std::string output = image.dir + "/payload.xz-decoded";
    const loader_test::Command xz = loader_test::run_command("xz --format=lzma -dc '" + image.dir +
                                                             "/payload.lzma' > '" + output + "'");
    if (xz.status != 0)
        throw std::runtime_error("xz could not decode the payload of " + image.dir + ":\n" +
                                 xz.output);
    return loader_test::read_file(output);
}

const Bytes& small_kernel() {
    static const Bytes kernel = loader_test::kernel_like(4096, 1);
    return kernel;
}

const Bytes& small_stream() {
    // Packed once, on the first call, and then shared by later callers.
    static const Bytes stream = loader_test::pack("small-kernel", small_kernel());
    return stream;
}

std::string case_name(const std::string& name) {
    std::string folder = name;
    for (char& c : folder)
        if (c == ' ')
            c = '-';
    return folder;
}

Bytes fixture(const std::string& name) {
    return loader_test::read_file(loader_test::source_dir() + "/tests/boot/fixtures/" + name);
}

}  // namespace boot_test
