/*
 * Builds, loads and caches the images and kernels the tests boot, working through shell commands
 * and files under the build directory. A kernel is packed into a stream, make links the stream
 * into an image, and the resulting loader.bin and ELF symbols are read back into an Image. Each
 * named case has its own directory, where outputs stay between runs. Environment variables supply
 * the paths, and a missing variable, failed command or unreadable file throws.
 */
#include "loader_image.h"

#include <array>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <stdexcept>

#include <sys/wait.h>

namespace loader_test {

namespace {

std::string env_or_throw(const char* name) {
    const char* value = std::getenv(name);
    // An empty value counts as unset, so no path is built from an empty root.
    if (value == nullptr || *value == '\0')
        throw std::runtime_error(std::string("tests need ") + name + " (set by make)");
    return value;
}

// The text must not contain a single quote, which would end the shell quoting early.
std::string quoted(const std::string& s) {
    return "'" + s + "'";
}

Image load_image(const std::string& dir) {
    Image image;
    image.dir = dir;
    image.bin = read_file(dir + "/loader.bin");
    image.symbols = board::load_symbols(dir + "/loader.elf");
    return image;
}

// make cannot take paths with spaces, so a case's name becomes a plain one.
std::string case_dir(const std::string& name) {
    std::string plain = name;
    // Names that differ only in replaced characters, such as "a b" and "a_b", map to the same
    // directory, so callers must keep the plain forms distinct.
    for (char& c : plain)
        if (!std::isalnum(static_cast<unsigned char>(c)) && c != '-' && c != '.')
            c = '_';
    return build_dir() + "/cases/" + plain;
}

}  // namespace

std::string build_dir() {
    return env_or_throw("LOADER_BUILD_DIR");
}
std::string source_dir() {
    return env_or_throw("LOADER_SOURCE_DIR");
}
std::string packer() {
    return env_or_throw("LOADER_PACKER");
}
std::string default_kernel() {
    return build_dir() + "/payload/kernel.bin";
}

std::string make_kernel_program() {
    return env_or_throw("LOADER_MAKE_KERNEL");
}

Bytes Image::payload() const {
    // bin begins at link_address, so subtracting that from a symbol's address gives an offset into
    // bin. The end is exclusive.
    const uint32_t start = payload_start() - link_address;
    const uint32_t end = payload_end() - link_address;
    return Bytes(bin.begin() + start, bin.begin() + end);
}

const Image& default_image() {
    // Loaded on first use and kept for the whole run, so references to it stay valid; if loading
    // throws, the next call tries again.
    static const Image image = load_image(build_dir());
    return image;
}

Command run_command(const std::string& command) {
    Command result{-1, {}};
    // Standard error joins the output, so the exceptions thrown by callers carry the tool's own
    // messages.
    FILE* pipe = popen((command + " 2>&1").c_str(), "r");
    if (pipe == nullptr)
        throw std::runtime_error("cannot run: " + command);
    std::array<char, 4096> chunk;
    std::size_t n;
    // The pipe is drained before pclose waits, as a child blocked on a full pipe would never exit.
    while ((n = fread(chunk.data(), 1, chunk.size(), pipe)) > 0)
        result.output.append(chunk.data(), n);
    const int status = pclose(pipe);
    // A command ended by a signal has no exit code and reports -1, which callers treat as failure
    // like any other nonzero status.
    result.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return result;
}

Image image_with_stream(const std::string& name, const Bytes& stream) {
    const std::string dir = case_dir(name);
    std::filesystem::create_directories(dir);
    const std::string input = dir + "/input.lzma";
    // Rewritten only when it changes, so make sees an unchanged case as done.
    if (!std::filesystem::exists(input) || read_file(input) != stream)
        write_file(input, stream);
    // The tests may run under make themselves; unsetting these variables keeps the outer run's
    // flags and job control out of this one.
    const Command make =
        run_command("env -u MAKEFLAGS -u MFLAGS -u MAKELEVEL make -s --no-print-directory -C " +
                    quoted(source_dir()) + " O=" + quoted(build_dir()) +
                    " IMAGE_DIR=" + quoted(dir) + " STREAM=" + quoted(input) + " image");
    if (make.status != 0)
        throw std::runtime_error("linking image " + name + " failed:\n" + make.output);
    return load_image(dir);
}

Bytes pack(const std::string& name, const Bytes& kernel,
           const std::vector<std::string>& packer_options) {
    const std::string dir = case_dir(name);
    std::filesystem::create_directories(dir);
    const std::string kernel_path = dir + "/kernel.bin";
    const std::string stream_path = dir + "/packed.lzma";
    write_file(kernel_path, kernel);
    std::string command = quoted(packer());
    // Options go in unquoted, so the shell splits one that contains a space into separate
    // arguments.
    for (const auto& option : packer_options)
        command += " " + option;
    const Command packed =
        run_command(command + " " + quoted(kernel_path) + " " + quoted(stream_path));
    if (packed.status != 0)
        throw std::runtime_error("packing " + name + " failed:\n" + packed.output);
    return read_file(stream_path);
}

Image image_with_kernel(const std::string& name, const Bytes& kernel,
                        const std::vector<std::string>& packer_options) {
    // Both steps share the case directory. The packer writes packed.lzma, and its bytes reach
    // input.lzma only if they differ, so repacking to the same stream does not trigger a relink.
    return image_with_stream(name, pack(name, kernel, packer_options));
}

board::Config boot_config(const Image& image, uint32_t load_addr) {
    board::Config config;
    config.image = image.bin;
    config.load_addr = load_addr;
    config.link_addr = link_address;
    // The payload is data: scanning it for instructions to trace would hook
    // thousands of words that merely look like cache instructions.
    config.data_ranges = {{image.payload_start(), image.payload_end()}};
    return config;
}

std::string on_wire(const std::string& text) {
    std::string wire;
    for (char c : text) {
        wire += c;
        // The carriage return follows the line feed: "ok\n" becomes "ok\n\r".
        if (c == '\n')
            wire += '\r';
    }
    return wire;
}

std::string text_at(const Image& image, const std::string& symbol) {
    const uint32_t offset = image.sym(symbol) - link_address;
    std::string text;
    // Stops at the terminating zero or at the end of the image, whichever comes first.
    for (uint32_t i = offset; i < image.bin.size() && image.bin[i] != 0; ++i)
        text += static_cast<char>(image.bin[i]);
    return text;
}

Bytes read_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in)
        throw std::runtime_error("cannot read " + path);
    return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

void write_file(const std::string& path, const Bytes& bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(bytes.data()),
              static_cast<std::streamsize>(bytes.size()));
    if (!out)
        throw std::runtime_error("cannot write " + path);
}

Bytes benchmark_kernel(std::size_t size) {
    const std::string path = case_dir("benchmark-kernel-" + std::to_string(size)) + ".bin";
    // The size is part of the file name, so an existing file is reused, even by later runs. After
    // a change to the generator program the old file must be deleted to take effect.
    if (!std::filesystem::exists(path)) {
        std::filesystem::create_directories(build_dir() + "/cases");
        const Command made = run_command(quoted(make_kernel_program()) + " " +
                                         std::to_string(size) + " " + quoted(path));
        if (made.status != 0)
            throw std::runtime_error("making the benchmark kernel failed:\n" + made.output);
    }
    return read_file(path);
}

// Mixes code-like words, text, zero runs and noise in blocks chosen by a xorshift generator, so
// the data has both compressible and incompressible stretches. The state starts from the seed
// alone, so within one build the same size and seed give the same bytes.
Bytes kernel_like(std::size_t size, uint32_t seed) {
    static const char words[] = "kernel driver memory interrupt device register buffer ";
    Bytes out;
    out.reserve(size);
    uint32_t x = seed * 2654435761u + 1;
    auto next = [&x] {
        x ^= x << 13;
        x ^= x >> 17;
        x ^= x << 5;
        return x;
    };
    while (out.size() < size) {
        const uint32_t pick = next();
        switch (pick % 4) {
            case 0: {  // a few instruction-like words: opcodes from a small set
                static const uint32_t ops[] = {0x27bdffe0, 0xafbf001c, 0x8fbf001c, 0x03e00008,
                                               0x00000000, 0x3c028180, 0x24420000, 0x0c600000};
                for (int i = 0; i < 8; ++i) {
                    // The random low byte is ORed in, so it can set bits of the pattern but not
                    // clear them; the upper 24 bits stay as listed.
                    const uint32_t w = ops[next() % 8] | (next() & 0xff);
                    // Most significant byte first, the big-endian order.
                    for (int b = 3; b >= 0; --b)
                        out.push_back(static_cast<uint8_t>(w >> (8 * b)));
                }
                break;
            }
            case 1:  // text
                // One draw sets the block type, length and starting point. For pick = 41, 41 % 4
                // selects this case, n is 8 + 1 = 9 and the text starts at index 5, giving "l
                // driver ".
                for (std::size_t i = 0, n = 8 + pick % 40; i < n; ++i)
                    out.push_back(static_cast<uint8_t>(words[(pick / 7 + i) % (sizeof words - 1)]));
                break;
            case 2:  // zero fill
                out.insert(out.end(), 4 + pick % 60, 0);
                break;
            default:  // noise
                for (int i = 0; i < 6; ++i)
                    out.push_back(static_cast<uint8_t>(next()));
                break;
        }
    }
    // Blocks are appended whole and can overshoot: for size 10, a first block of 32 instruction
    // bytes is cut back to 10.
    out.resize(size);
    return out;
}

}  // namespace loader_test
