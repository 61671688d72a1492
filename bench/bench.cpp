// bench: the boot benchmark behind `make bench` (see bench/bench.mk). It
// packs the kernel, links images around it through the build itself, boots
// them on the emulated board and prints one table: the default build stage
// by stage, the decoder builds of bench/variants.txt, the packer's settings
// against xz, and the goals.
#include <algorithm>
#include <array>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include <sys/wait.h>

#include "boot_stages.h"

namespace {

namespace fs = std::filesystem;
using bench::Image;
using bench::Run;

// Goals, as the issue sets them.
constexpr double kFasterGoal = 0.95;
// Inclusive upper limit in bytes: print_goals adds code_bytes and text_bytes of the default image,
// so 9000 still counts as met and 9001 does not.
constexpr uint32_t kCodeAndTextGoal = 9000;
constexpr uint32_t kStackGoal = 464;
// A share of the decompression's instructions, not of the whole boot: with 200,000,000
// instructions of decompression, any other stage has to stay under 2,000,000.
constexpr double kStageShareGoal = 0.01;
constexpr double kXzMargin = 0.001;
// The stack is measured on the kernel's first MiB: a stack watch slows the board.
constexpr std::size_t kSmallKernel = 1u << 20;
// The .lzma header: 1 byte of properties, 4 of dictionary size and 8 of unpacked size. It is
// subtracted from both sides, so that only compressed data is compared.
constexpr std::size_t kStreamHeader = 13;
// Passed to xz and also printed under the packer table. It has to agree with the packer's own
// defaults, or the comparison would measure different settings instead of different encoders.
const char* const kXzSettings = "preset=9,lc=1,lp=2,pb=2,dict=8MiB";

// Filled by parse, which refuses an empty value for every string but kernel_note. jobs is at least
// 1.
struct Options {
    std::string source, build, packer, nm, sdk, clang_flags, kernel, kernel_note, variants;
    bool quick = false;
    unsigned jobs = 1;
};

// One line of the variants file: a name, which also becomes the folder name of the build, then gcc
// or clang, then the rest of the line as flags.
struct Variant {
    std::string name, compiler, flags;
};

// name is only printed; options goes to the packer's command line as it stands.
struct Packing {
    std::string name, options;
};

// Encoder settings compared with the packer's defaults (the first).
const std::vector<Packing> kPackings = {
    {"packer defaults", ""}, {"fb 128", "--fb 128"},
    {"fb 64", "--fb 64"},    {"fb 32", "--fb 32"},
    {"mf bt3", "--mf bt3"},  {"mf bt2", "--mf bt2"},
    {"mf hc4", "--mf hc4"},  {"fb 128, mc 500", "--fb 128 --mc 500"},
};

// Makes a path one word for the shell, so that a space in it does not split it into two arguments.
std::string shell_quoted(const std::string& s) {
    return "'" + s + "'";
}

// Runs a shell command; its output, or an exception with it.
std::string sh(const std::string& command) {
    // Standard error is folded into the pipe, so that the text of the exception carries the tool's
    // own message.
    FILE* pipe = popen((command + " 2>&1").c_str(), "r");
    if (pipe == nullptr)
        throw std::runtime_error("cannot run: " + command);
    std::string out;
    std::array<char, 4096> chunk;
    for (std::size_t n; (n = fread(chunk.data(), 1, chunk.size(), pipe)) > 0;)
        out.append(chunk.data(), n);
    // pclose waits for the command and gives its wait status. A command ended by a signal counts
    // as failed too, not only one with a nonzero exit code.
    const int status = pclose(pipe);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
        throw std::runtime_error(command + " failed:\n" + out);
    return out;
}

// Carries the results from one phase to the next. pack fills the kernels and streams, link turns
// streams into images, boot runs the images, and the print methods only read. The order is fixed:
// link needs the streams on disk, and boot needs the images loaded.
class Bench {
public:
    explicit Bench(Options o) : o_(std::move(o)), dir_(o_.build + "/bench") {}

    // Packs, links, boots and prints; false when the stages do not add up
    // to the whole boot.
    bool run();

private:
    // One decoder build under test. full holds the whole kernel and serves size and speed; small
    // holds the cut kernel and serves the stack run alone. Both are linked from the same objects,
    // so they share one decoder.
    struct Build {
        Variant variant;
        Image full, small;
        uint32_t decoder_bytes = 0;
        Run decompression;
        uint32_t stack = 0;
    };
    // One encoder setting. seconds is the wall time of packing, taken while other tasks may be
    // running, whereas decompression.seconds is emulation time.
    struct Packed {
        Packing packing;
        std::string stream;
        uint64_t bytes = 0;
        double seconds = 0;
        Image image;
        Run decompression;
    };

    void pack();
    void link();
    void boot();
    void print() const;
    void print_stages() const;
    void print_sizes() const;
    void print_builds() const;
    void print_packings() const;
    void print_goals() const;

    std::string make_image(const std::string& objects, const std::string& image_dir,
                           const std::string& stream, const std::string& decoder_flags) const;
    void build_variant(Build& b) const;
    uint32_t decoder_bytes(const Image& image) const;
    std::vector<Variant> read_variants() const;
    // The paths are quoted but the options are not: "--fb 128 --mc 500" has to reach the packer as
    // four words.
    std::string packer(const std::string& options, const std::string& kernel,
                       const std::string& stream) const {
        return shell_quoted(o_.packer) + " " + options + " " + shell_quoted(kernel) + " " +
               shell_quoted(stream);
    }

    bool compare() const { return !o_.quick; }
    // Divides by the size of the unpacked kernel, not of the payload, so that settings with
    // different payload sizes stay comparable. 50,000,000 instructions for a kernel of 2,000,000
    // bytes give 25.00.
    double per_byte(uint64_t instructions) const {
        return static_cast<double>(instructions) / static_cast<double>(kernel_.size());
    }
    // Reads 0 until boot has stored the stages.
    uint64_t decompression() const { return stages_.of(bench::kDecompression); }
    // Range-coded data of the payload and of xz's stream, which always ends
    // with a marker: headers and the marker aside.
    double payload_data() const {
        return static_cast<double>(packed_.front().bytes - kStreamHeader);
    }
    // Valid only when compare() holds. A quick run leaves xz_bytes_ and marker_ at 0, and the
    // unsigned subtraction would wrap to a huge number, which is why the callers check first.
    double xz_data() const { return static_cast<double>(xz_bytes_ - kStreamHeader - marker_); }

    Options o_;
    std::string dir_;
    bench::Bytes kernel_, small_kernel_;
    std::string small_stream_, xz_stream_, marked_stream_;
    std::vector<Packed> packed_;  // the first is the payload: the packer's defaults
    std::vector<Build> builds_;   // the first is the reference
    Image image_, small_image_;   // the default build
    bench::Stages stages_;
    uint32_t stack_ = 0;
    uint64_t xz_bytes_ = 0, marker_ = 0;
};

std::string Bench::make_image(const std::string& objects, const std::string& image_dir,
                              const std::string& stream, const std::string& decoder_flags) const {
    // The bench itself runs under make, so the inherited flags and job server settings are dropped
    // from the environment; the inner make then runs as if started by hand. Objects and image go
    // to separate folders, which lets several images be linked from one set of objects.
    std::string command =
        "env -u MAKEFLAGS -u MFLAGS -u MAKELEVEL make -s --no-print-directory -C " +
        shell_quoted(o_.source) + " O=" + shell_quoted(objects) +
        " IMAGE_DIR=" + shell_quoted(image_dir) + " STREAM=" + shell_quoted(stream);
    // A variable on make's command line overrides the makefile's own assignment even when it is
    // empty, so it is left out entirely when there are no flags to pass.
    if (!decoder_flags.empty())
        command += " LZMA_DECODER_CFLAGS=" + shell_quoted(decoder_flags);
    sh(command + " image");
    return image_dir;
}

// A decoder build in a folder of its own: the SDK's decoder compiled with
// the variant's flags (clang's object is put in place for the build to
// take), linked with the loader's own objects around both streams.
void Bench::build_variant(Build& b) const {
    const std::string objects = dir_ + "/decoder/" + b.variant.name;
    const std::string decoder = objects + "/target/lzma/LzmaDec.o";
    fs::create_directories(fs::path(decoder).parent_path());
    // make compares times, not flags: an object left by an earlier run with other flags would
    // count as up to date and be measured again.
    fs::remove(decoder);
    // Compiled after the removal and before make starts, so that make finds an object newer than
    // its source and leaves it alone. The flags are not quoted, since they have to split into
    // words.
    if (b.variant.compiler == "clang")
        sh("clang " + o_.clang_flags + " " + b.variant.flags + " -c " +
           shell_quoted(o_.sdk + "/LzmaDec.c") + " -o " + shell_quoted(decoder));
    // For clang the variant's flags are already in the object, so make gets none.
    const std::string flags = b.variant.compiler == "clang" ? "" : b.variant.flags;
    b.full =
        bench::load_image(make_image(objects, objects + "/full", packed_.front().stream, flags));
    // Runs after the full image, in the same objects folder, so the decoder object made or placed
    // for the first link serves this one too.
    b.small = bench::load_image(make_image(objects, objects + "/small", small_stream_, flags));
    b.decoder_bytes = decoder_bytes(b.full);
}

// The decoder's share of the code: every function the SDK's file defines.
uint32_t Bench::decoder_bytes(const Image& image) const {
    std::istringstream lines(
        sh(shell_quoted(o_.nm) + " -S " + shell_quoted(image.dir + "/loader.elf")));
    uint32_t bytes = 0;
    for (std::string line; std::getline(lines, line);) {
        std::istringstream fields(line);
        std::string addr, size, type, name;
        // nm -S prints address, size, type and name. A symbol without a size has only three
        // fields, so the fourth read fails and the line is skipped. T and t are global and local
        // code; sizes are hexadecimal, so 00000a10 adds 2576 bytes.
        if (fields >> addr >> size >> type >> name && (type == "T" || type == "t") &&
            (name.starts_with("LzmaDec_") || name.starts_with("LzmaProps_")))
            bytes += static_cast<uint32_t>(std::stoul(size, nullptr, 16));
    }
    return bytes;
}

std::vector<Variant> Bench::read_variants() const {
    std::ifstream in(o_.variants);
    if (!in)
        throw std::runtime_error("cannot read " + o_.variants);
    std::vector<Variant> variants;
    for (std::string line; std::getline(in, line);) {
        std::istringstream fields(line);
        Variant v;
        // Blank lines fail the first read and are skipped like comment lines. After a successful
        // read the name has at least one character, so looking at name[0] is valid.
        if (!(fields >> v.name) || v.name[0] == '#')
            continue;
        if (!(fields >> v.compiler) || (v.compiler != "gcc" && v.compiler != "clang"))
            throw std::runtime_error(o_.variants + ": " + v.name +
                                     ": the compiler is gcc or clang");
        // Takes the rest of the line whole, inner spaces included, after dropping the blanks in
        // front. With nothing left, flags stays empty and the build's own flags apply.
        std::getline(fields >> std::ws, v.flags);
        variants.push_back(v);
        // A quick run keeps the first build, because the goals are measured against it.
        if (o_.quick)
            break;
    }
    // The print methods take builds_.front() without checking, so an empty list has to stop here.
    if (variants.empty())
        throw std::runtime_error(o_.variants + ": no decoder build");
    return variants;
}

// The payload with the packer's defaults, the kernel's first MiB for the
// stack runs, and what the payload is compared with.
void Bench::pack() {
    kernel_ = board::read_file(o_.kernel);
    // A kernel shorter than 1 MiB is taken whole: the smaller of the two sizes sets the end.
    small_kernel_.assign(kernel_.begin(), kernel_.begin() + static_cast<std::ptrdiff_t>(std::min(
                                                                kernel_.size(), kSmallKernel)));
    fs::create_directories(dir_ + "/packer");
    const std::string small_kernel = dir_ + "/small-kernel.bin";
    // The temporary stream is closed at the end of the statement, so the file is complete before a
    // packer task opens it.
    std::ofstream(small_kernel, std::ios::binary)
        .write(reinterpret_cast<const char*>(small_kernel_.data()),
               static_cast<std::streamsize>(small_kernel_.size()));
    small_stream_ = dir_ + "/small.lzma";
    xz_stream_ = dir_ + "/packer/xz.lzma";
    marked_stream_ = dir_ + "/packer/end-marker.lzma";

    for (const Packing& p : kPackings) {
        // The size before the insertion numbers the files: the defaults go to 0.lzma, the next
        // setting to 1.lzma. A quick run stops after the defaults, which are the payload itself.
        packed_.push_back(
            {p, dir_ + "/packer/" + std::to_string(packed_.size()) + ".lzma", 0, 0, {}, {}});
        if (!compare())
            break;
    }
    std::vector<std::function<void()>> tasks;
    // The tasks keep references to elements of packed_, so the vector has to be complete by now: a
    // later push_back could move the elements away from under them.
    for (Packed& p : packed_) {
        tasks.push_back([&] {
            const auto start = std::chrono::steady_clock::now();
            sh(packer(p.packing.options, o_.kernel, p.stream));
            p.seconds =
                std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
            p.bytes = fs::file_size(p.stream);
        });
    }
    tasks.push_back([&] { sh(packer("", small_kernel, small_stream_)); });
    if (compare()) {
        tasks.push_back([&] {
            sh("xz --format=lzma --lzma1=" + std::string(kXzSettings) + " -c " +
               shell_quoted(o_.kernel) + " > " + shell_quoted(xz_stream_));
        });
        tasks.push_back([&] { sh(packer("--end-marker", o_.kernel, marked_stream_)); });
    }
    bench::parallel(tasks, o_.jobs);
    if (compare()) {
        xz_bytes_ = fs::file_size(xz_stream_);
        // The same kernel packed twice with the same settings, once with the marker and once
        // without, differs by the marker's size: 1,000,006 against 1,000,000 bytes gives 6.
        marker_ = fs::file_size(marked_stream_) - packed_.front().bytes;
    }
}

// The default build from this build's objects, each decoder build in a
// folder of its own, each compared stream with the default build.
void Bench::link() {
    // All builds are added before any task is made, since the tasks refer to the elements of
    // builds_.
    for (const Variant& v : read_variants())
        builds_.push_back({v, {}, {}, 0, {}, 0});
    std::vector<std::function<void()>> tasks;
    tasks.push_back([&] {
        image_ = bench::load_image(
            make_image(o_.build, dir_ + "/default/full", packed_.front().stream, ""));
        small_image_ =
            bench::load_image(make_image(o_.build, dir_ + "/default/small", small_stream_, ""));
    });
    for (Build& b : builds_)
        tasks.push_back([&] { build_variant(b); });
    bench::parallel(tasks, o_.jobs);
    // The compared streams are linked from the default build's object folder, so they wait for the
    // first round to end. By then those objects exist, and these makes do not compete with the
    // default build to produce them.
    tasks.clear();
    // Starts at 1 because the first packing is the payload, whose image is the default build's. i
    // is captured by value, as the loop variable changes before the tasks run.
    for (std::size_t i = 1; i < packed_.size(); ++i)
        tasks.push_back([&, i] {
            packed_[i].image = bench::load_image(
                make_image(o_.build, dir_ + "/packer/" + std::to_string(i), packed_[i].stream, ""));
        });
    bench::parallel(tasks, o_.jobs);
    packed_.front().image = image_;
}

// The default build's stages first, with a board for each stop point, then
// everything else.
void Bench::boot() {
    stages_ = bench::measure_stages(image_, kernel_, o_.jobs);
    // The stage runs have already counted the default payload's decompression, so it is not booted
    // again; the loop below starts at 1 for that reason.
    packed_.front().decompression.instructions = decompression();
    std::vector<std::function<void()>> tasks;
    tasks.push_back([&] { stack_ = bench::deepest_stack_use(small_image_, small_kernel_); });
    for (Build& b : builds_) {
        // A build's two tasks write different members, so they can run at the same time without a
        // lock.
        tasks.push_back([&] { b.decompression = bench::measure_decompression(b.full, kernel_); });
        tasks.push_back([&] { b.stack = bench::deepest_stack_use(b.small, small_kernel_); });
    }
    for (std::size_t i = 1; i < packed_.size(); ++i)
        tasks.push_back([&, i] {
            packed_[i].decompression = bench::measure_decompression(packed_[i].image, kernel_);
        });
    bench::parallel(tasks, o_.jobs);
}

const char* met(bool yes) {
    return yes ? "met" : "NOT MET";
}

// whole must not be 0. For a change, pass the difference as part: 190 against 200 is percent(-10,
// 200), or -5.
double percent(double part, double whole) {
    return 100.0 * part / whole;
}

void Bench::print_stages() const {
    const double dec = static_cast<double>(decompression());
    std::printf("\nBoot of the default build, loaded at 0x%08x (instructions executed):\n",
                bench::kLoadAddress);
    std::printf("  %-28s %15s %14s\n", "stage", "instructions", "of decompr.");
    for (const bench::Stage& s : stages_.stages)
        std::printf("  %-28s %15llu %13.4f%%\n", s.name.c_str(),
                    static_cast<unsigned long long>(s.instructions),
                    percent(static_cast<double>(s.instructions), dec));
    // Shows the sum of the stages beside the count of the single uninterrupted run; run() fails
    // the bench when the two differ.
    std::printf("  %-28s %15llu   (one whole run: %llu)\n", "total",
                static_cast<unsigned long long>(stages_.sum()),
                static_cast<unsigned long long>(stages_.total));
    std::printf("  decompression per output byte: %.2f instructions (%zu bytes)\n",
                per_byte(decompression()), kernel_.size());
    std::printf(
        "  image: code %u bytes, texts %u bytes (code and texts %u), payload %u bytes (%.2f%% of "
        "the kernel)\n",
        image_.code_bytes(), image_.text_bytes(), image_.code_bytes() + image_.text_bytes(),
        image_.payload_bytes(),
        percent(image_.payload_bytes(), static_cast<double>(kernel_.size())));
    std::printf("  deepest stack use: %u bytes below stack_top - 16\n", stack_);
    std::printf("  emulation wall time of the whole boot: %.2f s\n", stages_.seconds);
}

void Bench::print_sizes() const {
    std::printf("\nLargest functions of the default build (nm -S --size-sort):\n");
    std::istringstream lines(
        sh(shell_quoted(o_.nm) + " -S --size-sort " + shell_quoted(image_.dir + "/loader.elf")));
    std::vector<std::pair<uint32_t, std::string>> sizes;
    for (std::string line; std::getline(lines, line);) {
        std::istringstream fields(line);
        std::string addr, size, type, name;
        if (fields >> addr >> size >> type >> name && (type == "T" || type == "t" || type == "W"))
            sizes.emplace_back(static_cast<uint32_t>(std::stoul(size, nullptr, 16)), name);
    }
    // Sorting through reverse iterators leaves the largest size first, and equal sizes in
    // descending order of name.
    std::sort(sizes.rbegin(), sizes.rend());
    for (std::size_t i = 0; i < sizes.size() && i < 10; ++i)
        std::printf("  %6u  %s\n", sizes[i].first, sizes[i].second.c_str());
}

void Bench::print_builds() const {
    // The first line of the variants file is the baseline, so its own row shows +0.00% and a build
    // with fewer instructions shows a negative number.
    const double base = static_cast<double>(builds_.front().decompression.instructions);
    std::printf(
        "\nDecoder builds (decompression of the same payload; the first is the reference):\n");
    std::printf("  %-19s %7s %6s %13s %8s %9s %6s %7s  %s\n", "build", "decoder", "image",
                "instructions", "per byte", "vs first", "stack", "wall s", "flags");
    for (const Build& b : builds_) {
        const uint64_t n = b.decompression.instructions;
        std::printf("  %-19s %7u %6u %13llu %8.2f %+8.2f%% %6u %7.2f  %s %s\n",
                    b.variant.name.c_str(), b.decoder_bytes,
                    b.full.code_bytes() + b.full.text_bytes(), static_cast<unsigned long long>(n),
                    per_byte(n), percent(static_cast<double>(n) - base, base), b.stack,
                    b.decompression.seconds, b.variant.compiler.c_str(), b.variant.flags.c_str());
    }
}

void Bench::print_packings() const {
    const double kernel = static_cast<double>(kernel_.size());
    std::printf("\nPacker settings (lc 1, lp 2, pb 2, 8 MiB dictionary; default decoder build):\n");
    std::printf("  %-16s %10s %8s %9s %8s %8s\n", "settings", "payload", "ratio", "vs xz",
                "per byte", "pack s");
    for (const Packed& p : packed_) {
        // The ratio column uses the whole payload, header included, while the comparison with xz
        // uses data only. A payload of 1,001,013 bytes against 1,000,000 bytes of xz data shows
        // +0.100%.
        const double data = static_cast<double>(p.bytes - kStreamHeader);
        std::printf("  %-16s %10llu %7.2f%% %+8.3f%% %8.2f %8.1f\n", p.packing.name.c_str(),
                    static_cast<unsigned long long>(p.bytes),
                    percent(static_cast<double>(p.bytes), kernel),
                    percent(data - xz_data(), xz_data()), per_byte(p.decompression.instructions),
                    p.seconds);
    }
    std::printf(
        "  %-16s %10llu %7.2f%%   (xz --format=lzma --lzma1=%s; its end marker, about %llu bytes, "
        "aside)\n",
        "xz", static_cast<unsigned long long>(xz_bytes_),
        percent(static_cast<double>(xz_bytes_), kernel), kXzSettings,
        static_cast<unsigned long long>(marker_));
}

void Bench::print_goals() const {
    const double dec = static_cast<double>(decompression());
    const Build& ref = builds_.front();
    const double reference = static_cast<double>(ref.decompression.instructions);
    // The lowest count among the default build and all variants. It is only printed, to show how
    // much a change of flags could still gain; the goal is judged on the default build.
    uint64_t best = decompression();
    for (const Build& b : builds_)
        best = std::min(best, b.decompression.instructions);
    std::printf("\nGoals:\n");
    // With a reference of 200,000,000 instructions the limit is 190,000,000, and a default build
    // exactly there prints "met, -5.00%".
    std::printf(
        "  decompression 5%% below %s (%s %s): %s, %+.2f%% (best build compared: %+.2f%%)\n",
        ref.variant.name.c_str(), ref.variant.compiler.c_str(), ref.variant.flags.c_str(),
        met(dec <= kFasterGoal * reference), percent(dec - reference, reference),
        percent(static_cast<double>(best) - reference, reference));
    std::printf("  decompression never above it: %s\n", met(dec <= reference));
    const uint32_t code_text = image_.code_bytes() + image_.text_bytes();
    std::printf("  code and texts at most %u bytes: %s, %u bytes\n", kCodeAndTextGoal,
                met(code_text <= kCodeAndTextGoal), code_text);
    std::printf("  deepest stack use at most %u bytes: %s, %u bytes\n", kStackGoal,
                met(stack_ <= kStackGoal), stack_);
    // Judges every stage apart from the decompression itself, which is the yardstick.
    for (const bench::Stage& s : stages_.stages)
        if (s.name != bench::kDecompression)
            std::printf("  %s below 1%% of the decompression: %s, %.4f%%\n", s.name.c_str(),
                        met(static_cast<double>(s.instructions) < kStageShareGoal * dec),
                        percent(static_cast<double>(s.instructions), dec));
    // Left out of a quick run, which has no xz stream to compare with. With 1,000,000 bytes of xz
    // data, up to 1,001,000 bytes of payload data pass.
    if (compare())
        std::printf("  payload within 0.1%% of xz: %s, %+.3f%%\n",
                    met(payload_data() <= (1 + kXzMargin) * xz_data()),
                    percent(payload_data() - xz_data(), xz_data()));
}

void Bench::print() const {
    print_stages();
    print_sizes();
    print_builds();
    if (compare())
        print_packings();
    print_goals();
}

bool Bench::run() {
    const auto t0 = std::chrono::steady_clock::now();
    // Flushed at once, so that the step shows before its long work starts even when the output
    // goes to a file or a pipe.
    auto step = [](const char* what) {
        std::printf("%s...\n", what);
        std::fflush(stdout);
    };
    step("Packing the kernel");
    pack();
    std::printf("Kernel: %s, %zu bytes\n", o_.kernel.c_str(), kernel_.size());
    // The note is optional: neither a missing option nor a missing file stops the bench.
    if (!o_.kernel_note.empty() && fs::exists(o_.kernel_note))
        std::printf("  %s", sh("cat " + shell_quoted(o_.kernel_note)).c_str());
    step("Linking the images");
    link();
    step("Booting");
    boot();
    print();
    std::printf("\nWall time of the bench: %.0f s (%u boards at a time)\n",
                std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count(),
                o_.jobs);
    // Only this mismatch makes the result false. A goal that is not met is printed but leaves the
    // exit code at 0.
    if (stages_.sum() != stages_.total) {
        std::printf("the stages add up to %llu, the whole boot counts %llu\n",
                    static_cast<unsigned long long>(stages_.sum()),
                    static_cast<unsigned long long>(stages_.total));
        return false;
    }
    std::printf("decompression: %.2f instructions per output byte\n", per_byte(decompression()));
    return true;
}

Options parse(int argc, char** argv) {
    Options o;
    // Maps each option to the member of o that it fills. The pointers refer to the local o, so the
    // map must not outlive this function.
    const std::map<std::string, std::string*> values = {
        {"--source", &o.source},     {"--build", &o.build},
        {"--packer", &o.packer},     {"--nm", &o.nm},
        {"--sdk", &o.sdk},           {"--clang-flags", &o.clang_flags},
        {"--kernel", &o.kernel},     {"--kernel-note", &o.kernel_note},
        {"--variants", &o.variants},
    };
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "--quick") {
            o.quick = true;
        } else if (arg == "--jobs" && i + 1 < argc) {
            // Zero, a negative number or text that is no number all end up as 1, because atoi
            // gives 0 for text without leading digits.
            o.jobs = static_cast<unsigned>(std::max(1, std::atoi(argv[++i])));
        } else if (auto it = values.find(arg); it != values.end() && i + 1 < argc) {
            *it->second = argv[++i];
        } else {
            // Also reached by a known option that stands last without its value, since both
            // branches above ask for a following argument.
            throw std::runtime_error("unknown argument " + arg);
        }
    }
    // Checked after the loop, so the options may come in any order, and an option given with an
    // empty value counts as absent.
    for (const auto& [name, value] : values)
        if (value->empty() && name != "--kernel-note")
            throw std::runtime_error(name + " is needed");
    return o;
}

}  // namespace

int main(int argc, char** argv) {
    try {
        // Exits with 0 when the stages add up, and with 1 when they do not or when any step
        // throws.
        return Bench(parse(argc, argv)).run() ? 0 : 1;
    } catch (const std::exception& e) {
        // Pushes out the progress printed so far, so that the error message follows it when both
        // streams go to the same place.
        std::fflush(stdout);
        std::fprintf(stderr, "bench: %s\n", e.what());
        return 1;
    }
}
