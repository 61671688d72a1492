// packer: turns a raw kernel into the LZMA-alone stream that the image
// carries as its payload.
//
//   packer [options] KERNEL OUTPUT
//
// OUTPUT appears only once the stream has been decoded back to the kernel:
// on any refusal no OUTPUT is left behind, not even one from an earlier run,
// so a build can never pick up a stale stream.

#include "layout.h"
#include "lzma_alone.h"

#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

const char usage[] =
    "usage: packer [options] KERNEL OUTPUT\n"
    "  --help        show this and stop\n"
    "  --lc N        literal context bits, 0..8 (default 1)\n"
    "  --lp N        literal position bits, 0..4 (default 2)\n"
    "  --pb N        position bits, 0..4 (default 2)\n"
    "  --dict N      dictionary size in bytes, 4096..134217728 (default 8388608)\n"
    "  --fb N        longest match the encoder looks for, 5..273 (default 273)\n"
    "  --mf NAME     match finder: bt2, bt3, bt4 or hc4 (default bt4)\n"
    "  --mc N        match finder cycles, 1..1073741824 (default 16 + fb / 2)\n"
    "  --end-marker  end the stream with an end marker\n";

struct Invocation {
    bool help = false;
    lzma_alone::Settings settings;
    std::string kernel;
    std::string output;
};

// The error, or "" when `text` is a number from `low` to `high`.
std::string parse_number(const char* option, const char* text, std::uint64_t low,
                         std::uint64_t high, std::uint64_t& value) {
    char* end = nullptr;
    errno = 0;
    value = std::strtoull(text, &end, 0);
    if (*text == '\0' || *text == '-' || *end != '\0' || errno != 0 || value < low || value > high)
        return std::string(option) + " takes a number from " + std::to_string(low) + " to " +
               std::to_string(high) + ", not \"" + text + "\"";
    return "";
}

std::string parse_match_finder(const std::string& name, lzma_alone::MatchFinder& finder) {
    if (name == "bt2")
        finder = lzma_alone::MatchFinder::bt2;
    else if (name == "bt3")
        finder = lzma_alone::MatchFinder::bt3;
    else if (name == "bt4")
        finder = lzma_alone::MatchFinder::bt4;
    else if (name == "hc4")
        finder = lzma_alone::MatchFinder::hc4;
    else
        return "--mf takes bt2, bt3, bt4 or hc4, not \"" + name + "\"";
    return "";
}

template <typename Field>
std::string parse_field(const char* option, const char* text, std::uint64_t low, std::uint64_t high,
                        Field& field) {
    std::uint64_t value = 0;
    std::string error = parse_number(option, text, low, high, value);
    field = static_cast<Field>(value);
    return error;
}

// The error, or "" when the whole command line made sense. An error does not
// stop the scan, so that the OUTPUT named is still known and can be removed.
std::string parse(int argc, char** argv, Invocation& invocation) {
    lzma_alone::Settings& settings = invocation.settings;
    std::vector<std::string> positional;
    std::string error;
    for (int i = 1; i < argc; ++i) {
        const std::string option = argv[i];
        std::string problem;
        if (option == "--help") {
            invocation.help = true;
        } else if (option == "--end-marker") {
            settings.end_marker = true;
        } else if (option.rfind("--", 0) != 0) {
            positional.push_back(option);
        } else if (i + 1 == argc) {
            problem = option + " needs a value";
        } else {
            const char* value = argv[++i];
            if (option == "--lc")
                problem = parse_field("--lc", value, 0, 8, settings.lc);
            else if (option == "--lp")
                problem = parse_field("--lp", value, 0, 4, settings.lp);
            else if (option == "--pb")
                problem = parse_field("--pb", value, 0, 4, settings.pb);
            else if (option == "--dict")
                problem = parse_field("--dict", value, 1u << 12, 1u << 27, settings.dictionary);
            else if (option == "--fb")
                problem = parse_field("--fb", value, 5, 273, settings.fast_bytes);
            else if (option == "--mc")
                problem = parse_field("--mc", value, 1, 1u << 30, settings.match_cycles);
            else if (option == "--mf")
                problem = parse_match_finder(value, settings.match_finder);
            else
                problem = "unknown option " + option;
        }
        if (error.empty())
            error = problem;
    }
    // With more or fewer names than two, which one is OUTPUT is anyone's
    // guess: none is taken as OUTPUT, so none is removed.
    if (positional.size() == 2) {
        invocation.kernel = positional[0];
        invocation.output = positional[1];
    } else if (error.empty()) {
        error =
            "needs one KERNEL and one OUTPUT, not " + std::to_string(positional.size()) + " names";
    }
    return error;
}

std::string system_error(const std::string& what) {
    return what + ": " + std::strerror(errno);
}

// The error, or "" when `size` bytes fit between the load address and the
// loader.
std::string check_kernel_size(const std::string& path, std::uintmax_t size) {
    char room[128];
    std::snprintf(room, sizeof room,
                  "the %" PRIu32 " bytes from 0x%08" PRIx32 " up to 0x%08" PRIx32, kernel_room,
                  kernel_load_address, link_address);
    if (size == 0)
        return path + ": kernel is empty; it needs at least 1 byte and at most " + room;
    if (size > kernel_room)
        return path + ": kernel is " + std::to_string(size) + " bytes, larger than " + room;
    return "";
}

// The error, or "" once `kernel` holds the whole file and fits.
std::string read_kernel(const std::string& path, lzma_alone::Bytes& kernel) {
    const int fd = ::open(path.c_str(), O_RDONLY);
    if (fd < 0)
        return system_error(path + ": cannot read kernel");
    struct stat status {};
    std::string error;
    if (::fstat(fd, &status) != 0)
        error = system_error(path + ": cannot read kernel");
    else if (S_ISDIR(status.st_mode))
        error = path + ": cannot read kernel: it is a directory";
    else if (S_ISREG(status.st_mode))
        error = check_kernel_size(path, static_cast<std::uintmax_t>(status.st_size));
    std::uint8_t buffer[1 << 16];
    while (error.empty()) {
        const ssize_t count = ::read(fd, buffer, sizeof buffer);
        if (count < 0)
            error = system_error(path + ": cannot read kernel");
        if (count <= 0)
            break;
        kernel.insert(kernel.end(), buffer, buffer + count);
    }
    ::close(fd);
    // Checked again on what was read: a pipe has no size to check beforehand.
    return error.empty() ? check_kernel_size(path, kernel.size()) : error;
}

// Writes a temporary file beside `path` and renames it over `path`, so that
// `path` is either the whole stream or untouched; the temporary never stays.
std::string write_output(const std::string& path, const lzma_alone::Bytes& stream) {
    const std::size_t slash = path.rfind('/');
    const std::string folder = slash == std::string::npos ? "./" : path.substr(0, slash + 1);
    const std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
    std::string temporary = folder + "." + name + ".XXXXXX";
    const int fd = ::mkstemp(temporary.data());
    if (fd < 0)
        return system_error(path + ": cannot create a temporary file in " + folder);

    const mode_t mask = ::umask(0);
    ::umask(mask);
    std::string error;
    if (::fchmod(fd, 0666 & ~mask) != 0)
        error = system_error(temporary + ": cannot set permissions");
    for (std::size_t done = 0; error.empty() && done < stream.size();) {
        const ssize_t count = ::write(fd, stream.data() + done, stream.size() - done);
        if (count < 0)
            error = system_error(temporary + ": cannot write");
        else
            done += static_cast<std::size_t>(count);
    }
    if (::close(fd) != 0 && error.empty())
        error = system_error(temporary + ": cannot write");
    if (error.empty() && ::rename(temporary.c_str(), path.c_str()) != 0)
        error = system_error(path + ": cannot rename " + temporary + " to it");
    if (!error.empty())
        ::unlink(temporary.c_str());
    return error;
}

bool same_file(const std::string& a, const std::string& b) {
    struct stat first {
    }, second{};
    return ::stat(a.c_str(), &first) == 0 && ::stat(b.c_str(), &second) == 0 &&
           first.st_dev == second.st_dev && first.st_ino == second.st_ino;
}

std::string pack(const Invocation& invocation) {
    lzma_alone::Bytes kernel;
    if (std::string error = read_kernel(invocation.kernel, kernel); !error.empty())
        return error;

    lzma_alone::Bytes stream;
    const int result = lzma_alone::encode(invocation.settings, kernel, stream);
    if (result != 0)
        return invocation.kernel + ": LZMA encoder failed: " + lzma_alone::sdk_error_text(result) +
               " (SDK code " + std::to_string(result) + ")";
    if (const auto mismatch = lzma_alone::decode_mismatch(stream, kernel))
        return invocation.kernel +
               ": refusing the stream, it does not decode to the kernel: " + *mismatch;
    return write_output(invocation.output, stream);
}

}  // namespace

int main(int argc, char** argv) {
    Invocation invocation;
    const std::string usage_error = parse(argc, argv, invocation);
    if (invocation.help) {
        std::fputs(usage, stdout);
        return 0;
    }
    std::string error = usage_error;
    // Whatever went wrong, the kernel itself is never the stale output to remove.
    const bool output_is_kernel =
        !invocation.output.empty() && same_file(invocation.kernel, invocation.output);
    if (error.empty() && output_is_kernel)
        error = invocation.output + ": the output would overwrite the kernel";
    if (error.empty())
        error = pack(invocation);
    if (error.empty())
        return 0;

    std::fprintf(stderr, "packer: %s\n", error.c_str());
    if (!usage_error.empty())
        std::fputs(usage, stderr);
    if (!invocation.output.empty() && !output_is_kernel)
        ::unlink(invocation.output.c_str());
    return usage_error.empty() ? 1 : 2;
}
