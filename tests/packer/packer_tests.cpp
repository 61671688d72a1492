// The packer as the build runs it (a program, its exit status, its messages
// and the files it leaves), its streams as xz and the SDK decoder read them,
// the stream check it relies on, and the default kernel it is fed.
//
// The runner passes the programs and files under test in the environment:
// PACKER, DEFAULT_KERNEL and DEFAULT_KERNEL_ELF (see packer_tests.mk).

#include "lzma_alone.h"

#include <elf.h>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <lzma/LzmaDec.h>

namespace {

using lzma_alone::Bytes;
namespace fs = std::filesystem;

// 0x017A0000, or 24772608 bytes: the same figure is spelled out in the refusal messages that the
// tests expect, so both must change together.
constexpr std::size_t kernel_room = 0x81800000 - 0x80060000;

// A missing or empty setting ends the whole test program with status 2 instead of failing one
// test.
std::string from_environment(const char* name) {
    const char* value = std::getenv(name);
    if (value == nullptr || *value == '\0') {
        std::fprintf(stderr, "%s is not set: run these tests with `make packer-tests`\n", name);
        std::exit(2);
    }
    return value;
}

// A file that cannot be opened gives empty bytes and no error, so a caller that needs content has
// to check for it.
Bytes read_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

void write_file(const std::string& path, const Bytes& bytes) {
    std::ofstream out(path, std::ios::binary);
    out.write(reinterpret_cast<const char*>(bytes.data()),
              static_cast<std::streamsize>(bytes.size()));
}

// Something like a kernel, a few KB of it: instruction-like words, text, a
// run of zeros and bytes that do not compress; the same on every run.
Bytes mixed_kernel() {
    Bytes kernel;
    // Writes 512 words high byte first, 2048 bytes in all. The upper half stays 0x27bd and the
    // lower half rises by 4, so word 1 is 27 bd 00 04.
    for (std::uint32_t i = 0; i < 512; ++i) {
        const std::uint32_t word = 0x27bd0000u | (i * 4u & 0xffffu);
        for (int shift = 24; shift >= 0; shift -= 8)
            kernel.push_back(static_cast<std::uint8_t>(word >> shift));
    }
    const char text[] = "Linux version 2.6.31 (mips) #1 Tue Jan 1 00:00:00 UTC 2030\n";
    // One less than the array size leaves out the terminating zero: 59 bytes a time, 708 in all.
    for (int i = 0; i < 12; ++i)
        kernel.insert(kernel.end(), text, text + sizeof text - 1);
    kernel.insert(kernel.end(), 700, 0);
    // A xorshift generator, whose state must start non-zero or it would yield zeros for good. Its
    // 1500 bytes bring the kernel to 4956.
    std::uint32_t state = 0x2545f491;
    for (int i = 0; i < 1500; ++i) {
        state ^= state << 13;
        state ^= state >> 17;
        state ^= state << 5;
        kernel.push_back(static_cast<std::uint8_t>(state));
    }
    return kernel;
}

struct Outcome {
    int status;
    Bytes out;
    std::string err;
};

// Takes over the descriptor and closes it. The child wrote through a duplicate that shares the
// file offset, so the offset stands at the end of the output and must be rewound before reading.
Bytes drain(int fd) {
    Bytes bytes;
    ::lseek(fd, 0, SEEK_SET);
    std::uint8_t buffer[1 << 16];
    ssize_t count;
    while ((count = ::read(fd, buffer, sizeof buffer)) > 0)
        bytes.insert(bytes.end(), buffer, buffer + count);
    ::close(fd);
    return bytes;
}

// Runs a program (found on PATH) and collects its exit status and output.
Outcome run(const std::vector<std::string>& command) {
    // Memory files instead of pipes, because the parent reads only after the child has exited. A
    // pipe would fill up with a large output, such as a 24 MB kernel from xz, and both processes
    // would wait for each other.
    const int out = ::memfd_create("stdout", 0);
    const int err = ::memfd_create("stderr", 0);
    const pid_t child = ::fork();
    if (child == 0) {
        ::dup2(out, 1);
        ::dup2(err, 2);
        // The pointers refer to the strings in `command`, which outlive the exec call. The cast is
        // there because execvp takes non-const pointers, though it does not change the text.
        std::vector<char*> argv;
        for (const std::string& word : command)
            argv.push_back(const_cast<char*>(word.c_str()));
        // execvp finds the end of the arguments by this null pointer.
        argv.push_back(nullptr);
        ::execvp(argv[0], argv.data());
        // Reached only when execvp failed. The message lands in the captured stderr, and _exit
        // leaves without running the exit handlers or flushing the stdio buffers that the child
        // inherited from the test program.
        std::perror(argv[0]);
        ::_exit(127);
    }
    int status = 0;
    ::waitpid(child, &status, 0);
    const Bytes err_bytes = drain(err);
    // A child killed by a signal has no exit status. It is reported as 128, so a crash cannot pass
    // for the 0, 1 or 2 that the packer tests expect.
    return {WIFEXITED(status) ? WEXITSTATUS(status) : 128, drain(out),
            std::string(err_bytes.begin(), err_bytes.end())};
}

// With -dc the result goes to stdout, so decoding adds no file to the folder whose listing the
// tests compare.
Outcome xz_decode(const std::string& stream) {
    return run({"xz", "--format=lzma", "-dc", stream});
}

// The stream as the SDK decoder reads it, given only its header.
struct Decoded {
    SRes result;
    ELzmaStatus status;
    Bytes data;
    // False when the decoder stopped before the last input byte, which shows trailing bytes that a
    // comparison of the output alone would miss.
    bool used_whole_stream;
};

Decoded sdk_decode(const Bytes& stream) {
    // The size is little-endian in bytes 5 to 12, so it is read from the top down: 5c 13 followed
    // by zeros gives 0x135c, 4956. The checked access also throws on a stream shorter than the
    // header, before the subtraction of 13 below could wrap.
    std::uint64_t size = 0;
    for (int i = 12; i >= 5; --i)
        size = size << 8 | stream.at(static_cast<std::size_t>(i));
    Decoded decoded{SZ_OK, LZMA_STATUS_NOT_SPECIFIED, Bytes(size), false};
    // LzmaDecode uses both sizes in two directions: on entry the room and the input available, on
    // return the bytes produced and consumed.
    SizeT out_size = decoded.data.size();
    SizeT in_size = stream.size() - 13;
    ISzAlloc alloc = {[](void*, std::size_t n) { return std::malloc(n); },
                      [](void*, void* p) { std::free(p); }};
    // The decoder gets the first 5 header bytes, properties and dictionary, apart from the data.
    // LZMA_FINISH_END asks that the stream end exactly where the output is full, instead of merely
    // yielding enough bytes.
    decoded.result = LzmaDecode(decoded.data.data(), &out_size, stream.data() + 13, &in_size,
                                stream.data(), 5, LZMA_FINISH_END, &decoded.status, &alloc);
    // Cut to what was really produced, so that a decode that stopped early compares unequal to the
    // kernel.
    decoded.data.resize(out_size);
    decoded.used_whole_stream = in_size == stream.size() - 13;
    return decoded;
}

// Gives a test its own temporary folder. Because the folder starts empty, files() can be compared
// with an exact set of names, which exposes a temporary file left behind as well as a missing
// output.
class Packer : public ::testing::Test {
protected:
    void SetUp() override {
        // mkdtemp replaces the six X characters in place, so it needs a writable string, and
        // `folder` is set only after it has succeeded.
        std::string name = (fs::temp_directory_path() / "packer-tests.XXXXXX").string();
        ASSERT_NE(::mkdtemp(name.data()), nullptr);
        folder = name;
    }
    void TearDown() override { fs::remove_all(folder); }

    std::string path(const std::string& name) const { return folder + "/" + name; }

    // Takes the arguments by value, so that the program's path goes in front of a private copy and
    // the caller's vector stays as it was.
    Outcome pack(std::vector<std::string> arguments) {
        arguments.insert(arguments.begin(), from_environment("PACKER"));
        return run(arguments);
    }

    std::set<std::string> files() const {
        std::set<std::string> names;
        for (const auto& entry : fs::directory_iterator(folder))
            names.insert(entry.path().filename().string());
        return names;
    }

    std::string folder;
};

// Each refusal: non-zero exit, a message naming the kernel and the limit, and
// no output, not even the one a previous run left.
TEST_F(Packer, RefusesKernelsItCannotCarry) {
    struct Case {
        const char* name;
        // Puts the unsuitable kernel at the given path, or leaves the path empty for the missing
        // one.
        std::function<void(const std::string&)> make;
        std::vector<std::string> message;
    };
    const std::string room = "24772608 bytes from 0x80060000 up to 0x81800000";
    const Case cases[] = {
        {"missing", [](const std::string&) {}, {"cannot read kernel", "No such file"}},
        {"directory",
         [](const std::string& p) { fs::create_directory(p); },
         {"cannot read kernel", "directory"}},
        {"empty", [](const std::string& p) { write_file(p, {}); }, {"kernel is empty", room}},
        {"one byte too large",
         [](const std::string& p) {
             write_file(p, {});
             // Growing the empty file gives a kernel one byte over the limit without building 24
             // MB in memory.
             fs::resize_file(p, kernel_room + 1);
         },
         {"kernel is 24772609 bytes, larger than the " + room}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string kernel = path(std::string(c.name) + ".bin");
        const std::string output = path("stream.lzma");
        c.make(kernel);
        write_file(output, {'o', 'l', 'd'});
        // Taken after the bad kernel was made, so the expected listing is this one less the old
        // stream. That covers the missing kernel without a special case and also shows that the
        // packer left its input in place.
        const std::set<std::string> before = files();

        const Outcome outcome = pack({kernel, output});

        // Status 1 stands for trouble with the kernel or the output; bad arguments give 2 in the
        // option tests.
        EXPECT_EQ(outcome.status, 1);
        EXPECT_NE(outcome.err.find("packer: " + kernel + ": "), std::string::npos) << outcome.err;
        for (const std::string& fragment : c.message)
            EXPECT_NE(outcome.err.find(fragment), std::string::npos) << outcome.err;
        std::set<std::string> expected = before;
        expected.erase("stream.lzma");
        EXPECT_EQ(files(), expected);
        // Works alike for a file, a directory and a path where nothing exists.
        fs::remove_all(kernel);
    }
}

TEST_F(Packer, RefusesKernelWithoutReadPermission) {
    if (::geteuid() == 0)
        GTEST_SKIP() << "root reads the file whatever its mode";
    const std::string kernel = path("kernel.bin");
    write_file(kernel, {1, 2, 3});
    // The mode stops reading but not the clean-up, since removing a file needs write permission on
    // its folder, not on the file.
    fs::permissions(kernel, fs::perms::none);
    const Outcome outcome = pack({kernel, path("stream.lzma")});
    EXPECT_EQ(outcome.status, 1);
    EXPECT_NE(outcome.err.find(kernel + ": cannot read kernel: Permission denied"),
              std::string::npos)
        << outcome.err;
    EXPECT_FALSE(fs::exists(path("stream.lzma")));
}

TEST_F(Packer, AcceptsKernelFillingTheWholeRoom) {
    // Exactly the limit, the counterpart of the refusal at one byte more. A pattern that repeats
    // after 64 bytes packs to little, yet unlike zeros it shows a byte out of place.
    Bytes kernel(kernel_room);
    for (std::size_t i = 0; i < kernel.size(); ++i)
        kernel[i] = static_cast<std::uint8_t>(i % 64);
    write_file(path("kernel.bin"), kernel);

    const Outcome outcome = pack({path("kernel.bin"), path("stream.lzma")});

    ASSERT_EQ(outcome.status, 0) << outcome.err;
    EXPECT_EQ(xz_decode(path("stream.lzma")).out, kernel);
    EXPECT_EQ(files(), (std::set<std::string>{"kernel.bin", "stream.lzma"}));
}

TEST_F(Packer, RefusesBadOptionsAndKeepsNoOutput) {
    struct Case {
        std::vector<std::string> options;
        const char* message;
    };
    // Most numbers lie just outside their range, such as 4 and 274 for 5 to 273, so a bound that
    // moves by one is noticed. "32x" starts with a valid number and must still be refused for what
    // follows it.
    const Case cases[] = {
        {{"--lc", "9"}, "--lc takes a number from 0 to 8, not \"9\""},
        {{"--lp", "5"}, "--lp takes a number from 0 to 4"},
        {{"--pb", "-1"}, "--pb takes a number from 0 to 4"},
        {{"--fb", "4"}, "--fb takes a number from 5 to 273"},
        {{"--fb", "274"}, "--fb takes a number from 5 to 273"},
        {{"--fb", "32x"}, "--fb takes a number from 5 to 273"},
        {{"--dict", "4095"}, "--dict takes a number from 4096 to 134217728"},
        {{"--mc", "0"}, "--mc takes a number from 1 to 1073741824"},
        {{"--mf", "bt5"}, "--mf takes bt2, bt3, bt4 or hc4"},
        {{"--level", "9"}, "unknown option --level"},
    };
    write_file(path("kernel.bin"), mixed_kernel());
    for (const Case& c : cases) {
        SCOPED_TRACE(c.message);
        // Written anew for each case, because the refusal before it removed the file. Even an
        // argument error must clear an old output.
        write_file(path("stream.lzma"), {'o', 'l', 'd'});
        std::vector<std::string> arguments = {path("kernel.bin"), path("stream.lzma")};
        // Options go in front of the two paths.
        arguments.insert(arguments.begin(), c.options.begin(), c.options.end());
        const Outcome outcome = pack(arguments);
        EXPECT_EQ(outcome.status, 2);
        EXPECT_NE(outcome.err.find(c.message), std::string::npos) << outcome.err;
        EXPECT_EQ(files(), std::set<std::string>{"kernel.bin"});
    }
}

// An output that names the kernel itself (or a link to it) is refused, and
// the kernel is not removed as a stale output.
TEST_F(Packer, NeverRemovesTheKernel) {
    const Bytes kernel = mixed_kernel();
    write_file(path("kernel.bin"), kernel);
    fs::create_symlink(path("kernel.bin"), path("link.bin"));
    // The first two name the kernel as output, directly and through the link. The others fail on
    // their arguments, where a stale output is removed too: a bad option, a third path that puts
    // the kernel in the output's place, and an option that takes the kernel's path as its value.
    const std::vector<std::vector<std::string>> cases = {
        {path("kernel.bin"), path("kernel.bin")},
        {path("kernel.bin"), path("link.bin")},
        {"--lc", "9", path("kernel.bin"), path("kernel.bin")},
        {path("extra.bin"), path("kernel.bin"), path("stream.lzma")},
        {"--fb", path("kernel.bin")},
    };
    for (const auto& arguments : cases) {
        const Outcome outcome = pack(arguments);
        EXPECT_NE(outcome.status, 0);
        // A removed file reads as empty, so this one comparison catches both a deleted and an
        // overwritten kernel.
        EXPECT_EQ(read_file(path("kernel.bin")), kernel);
    }
}

// Output trouble is reported with the path, and the temporary file the
// stream was written to does not stay behind.
TEST_F(Packer, RefusesOutputItCannotWrite) {
    write_file(path("kernel.bin"), mixed_kernel());
    fs::create_directory(path("taken"));
    struct Case {
        std::string output;
        const char* message;
    };
    // The two fail at different stages. A directory in the output's place stops the final rename,
    // when the temporary file already exists and has to be cleaned up; a missing folder stops the
    // creation of that file.
    const Case cases[] = {
        {path("taken"), "cannot rename"},
        {path("absent/stream.lzma"), "cannot create a temporary file"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.output);
        const Outcome outcome = pack({path("kernel.bin"), c.output});
        EXPECT_EQ(outcome.status, 1);
        EXPECT_NE(outcome.err.find("packer: " + c.output + ": " + c.message), std::string::npos)
            << outcome.err;
        // The directory in the output's place must survive as well.
        EXPECT_EQ(files(), (std::set<std::string>{"kernel.bin", "taken"}));
    }
}

TEST_F(Packer, HeaderHoldsTheImagePropertiesAndTheRealSize) {
    const Bytes kernel = mixed_kernel();
    const std::uint32_t size = static_cast<std::uint32_t>(kernel.size());
    write_file(path("kernel.bin"), kernel);
    // The first byte is (pb * 5 + lp) * 9 + lc, here (2 * 5 + 2) * 9 + 1 = 109, or 0x6d. For the
    // 4956 bytes of the mixed kernel the size field starts with 5c 13.
    const Bytes header = {
        0x6d,  // lc 1, lp 2, pb 2
        0x00,
        0x00,
        0x80,
        0x00,  // 8 MiB dictionary
        static_cast<std::uint8_t>(size),
        static_cast<std::uint8_t>(size >> 8),
        0,
        0,
        0,
        0,
        0,
        0,  // size, high half zero
    };
    // The header above spells out only the two low bytes of the size, so it holds just for kernels
    // under 64 KiB.
    ASSERT_LT(size, 0x10000u);

    struct Case {
        std::vector<std::string> options;
        // Without a marker the decoder stops because the output is full and can only say that the
        // stream may be finished; with one it reads the marker and reports it.
        ELzmaStatus ending;
    };
    const Case cases[] = {
        {{}, LZMA_STATUS_MAYBE_FINISHED_WITHOUT_MARK},
        {{"--end-marker"}, LZMA_STATUS_FINISHED_WITH_MARK},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.options.empty() ? "default" : c.options[0]);
        std::vector<std::string> arguments = c.options;
        arguments.push_back(path("kernel.bin"));
        arguments.push_back(path("stream.lzma"));
        ASSERT_EQ(pack(arguments).status, 0);

        const Bytes stream = read_file(path("stream.lzma"));
        // Stops the test before a short stream would make the 13-byte slice run past its end.
        ASSERT_GT(stream.size(), header.size());
        EXPECT_EQ(Bytes(stream.begin(), stream.begin() + 13), header);
        const Decoded decoded = sdk_decode(stream);
        EXPECT_EQ(decoded.result, SZ_OK);
        EXPECT_EQ(decoded.status, c.ending);
        EXPECT_TRUE(decoded.used_whole_stream);
        EXPECT_EQ(decoded.data, kernel);
    }
}

TEST_F(Packer, XzDecodesWhatItPacks) {
    const std::vector<std::pair<std::string, Bytes>> kernels = {
        {"one byte", {0x42}},
        {"mixed", mixed_kernel()},
        {"default kernel", read_file(from_environment("DEFAULT_KERNEL"))},
    };
    for (const auto& [name, kernel] : kernels) {
        // An unreadable default kernel would come back empty, and the case would no longer test
        // that kernel.
        ASSERT_FALSE(kernel.empty()) << name;
        write_file(path("kernel.bin"), kernel);
        for (const std::vector<std::string>& options :
             {std::vector<std::string>{}, {"--end-marker"}}) {
            SCOPED_TRACE(name + (options.empty() ? "" : " " + options[0]));
            std::vector<std::string> arguments = options;
            arguments.push_back(path("kernel.bin"));
            arguments.push_back(path("stream.lzma"));
            const Outcome packed = pack(arguments);
            ASSERT_EQ(packed.status, 0) << packed.err;
            // A successful run must print nothing on stderr.
            EXPECT_EQ(packed.err, "");

            const Outcome unpacked = xz_decode(path("stream.lzma"));
            EXPECT_EQ(unpacked.status, 0) << unpacked.err;
            EXPECT_EQ(unpacked.out, kernel);
        }
    }
}

// The encoder settings the benchmark and the fixtures choose reach the
// stream; xz takes only lc + lp <= 4, the SDK (and so the loader) up to 8 + 4.
TEST_F(Packer, PassesEncoderSettingsThrough) {
    struct Case {
        std::vector<std::string> options;
        // Computed as (pb * 5 + lp) * 9 + lc: lp 4 and pb 4 give 24 * 9 = 216, and lc 8 raises
        // that to 224, the largest valid value. With lc 4 and lp 1, the default pb of 2 gives 11 *
        // 9 + 4 = 103, or 0x67.
        std::uint8_t properties;
        // The size as the header carries it after rounding: 5000000 lies above 2 << 21, which is
        // 4194304, so it becomes 3 << 21, which is 0x600000.
        std::uint32_t dictionary;
        bool xz_decodes;
    };
    const Case cases[] = {
        {{"--lc", "3", "--lp", "0", "--pb", "0"}, 3, 0x800000, true},
        {{"--lc", "0", "--lp", "4", "--pb", "4"}, 216, 0x800000, true},
        {{"--lc", "8", "--lp", "4", "--pb", "4"}, 224, 0x800000, false},
        {{"--lc", "4", "--lp", "1"}, 0x67, 0x800000, false},
        {{"--dict", "65536"}, 0x6d, 0x10000, true},
        {{"--dict", "5000000"}, 0x6d, 0x600000, true},  // the SDK rounds up to 2 or 3 << n
        {{"--mf", "hc4", "--fb", "5"}, 0x6d, 0x800000, true},
        {{"--mf", "bt2", "--mc", "1", "--end-marker"}, 0x6d, 0x800000, true},
        {{"--mf", "bt3", "--fb", "64"}, 0x6d, 0x800000, true},
    };
    const Bytes kernel = mixed_kernel();
    write_file(path("kernel.bin"), kernel);
    for (const Case& c : cases) {
        std::string label;
        for (const std::string& word : c.options)
            label += word + " ";
        SCOPED_TRACE(label);
        std::vector<std::string> arguments = c.options;
        arguments.push_back(path("kernel.bin"));
        arguments.push_back(path("stream.lzma"));
        const Outcome packed = pack(arguments);
        ASSERT_EQ(packed.status, 0) << packed.err;

        const Bytes stream = read_file(path("stream.lzma"));
        EXPECT_EQ(stream.at(0), c.properties);
        // The dictionary field is little-endian, unlike the words of the kernel's ELF further
        // down.
        EXPECT_EQ(std::uint32_t{stream.at(1)} | std::uint32_t{stream.at(2)} << 8 |
                      std::uint32_t{stream.at(3)} << 16 | std::uint32_t{stream.at(4)} << 24,
                  c.dictionary);
        EXPECT_EQ(sdk_decode(stream).data, kernel);
        if (c.xz_decodes) {
            EXPECT_EQ(xz_decode(path("stream.lzma")).out, kernel);
        }
    }
}

// The check the packer makes before it writes: any stream that does not give
// the kernel back, byte for byte and to its last byte, is refused.
TEST(StreamCheck, RefusesEveryStreamThatDoesNotGiveTheKernelBack) {
    const Bytes kernel = mixed_kernel();
    Bytes good;
    ASSERT_EQ(lzma_alone::encode(lzma_alone::Settings{}, kernel, good), 0);
    // The untouched stream has to pass first; otherwise the damaged ones could be refused for a
    // reason that has nothing to do with their damage.
    ASSERT_EQ(lzma_alone::decode_mismatch(good, kernel), std::nullopt);

    struct Case {
        const char* name;
        // Gets both sides, so that a case can change the expected kernel and leave the stream
        // intact.
        std::function<void(Bytes& stream, Bytes& expected)> damage;
    };
    // Several cases sit right at a limit: 12 bytes is one short of the header, and 225 is one
    // above the largest properties byte. Byte 5 is the lowest of the size, so lowering it turns
    // 4956 into 4955, while byte 9 begins the high half and adds 4 GiB.
    const Case cases[] = {
        {"shorter than the header", [](Bytes& s, Bytes&) { s.resize(12); }},
        {"size one byte short", [](Bytes& s, Bytes&) { --s[5]; }},
        {"size with high half set", [](Bytes& s, Bytes&) { s[9] = 1; }},
        {"unsupported properties", [](Bytes& s, Bytes&) { s[0] = 225; }},
        {"last byte missing", [](Bytes& s, Bytes&) { s.pop_back(); }},
        {"byte after the end", [](Bytes& s, Bytes&) { s.push_back(0); }},
        {"data byte changed", [](Bytes& s, Bytes&) { s[s.size() / 2] ^= 0x10; }},
        {"kernel byte changed", [](Bytes&, Bytes& k) { k[100] ^= 1; }},
    };
    for (const Case& c : cases) {
        // Fresh copies, so that damage does not add up from one case to the next.
        Bytes stream = good;
        Bytes expected = kernel;
        c.damage(stream, expected);
        EXPECT_NE(lzma_alone::decode_mismatch(stream, expected), std::nullopt) << c.name;
    }
}

TEST(StreamCheck, AcceptsEndMarkerAndWidestProperties) {
    const Bytes kernel = mixed_kernel();
    lzma_alone::Settings marked;
    marked.end_marker = true;
    lzma_alone::Settings widest;
    // These three are the upper limits of their options and give the properties byte 224, with an
    // lc + lp of 12 that xz would not take.
    widest.lc = 8;
    widest.lp = 4;
    widest.pb = 4;
    for (const lzma_alone::Settings& settings : {marked, widest}) {
        Bytes stream;
        ASSERT_EQ(lzma_alone::encode(settings, kernel, stream), 0);
        EXPECT_EQ(lzma_alone::decode_mismatch(stream, kernel), std::nullopt);
    }
}

// The default kernel's ELF, read as the big-endian file it is.
class DefaultKernel : public ::testing::Test {
protected:
    void SetUp() override {
        elf = read_file(from_environment("DEFAULT_KERNEL_ELF"));
        flat = read_file(from_environment("DEFAULT_KERNEL"));
        // Must come before the two checks below, whose plain indexing does not test the bounds.
        ASSERT_GE(elf.size(), sizeof(Elf32_Ehdr));
        ASSERT_EQ(elf[EI_CLASS], ELFCLASS32);
        ASSERT_EQ(elf[EI_DATA], ELFDATA2MSB);
    }

    // The bytes 80 06 00 00 give 0x80060000. The checked access throws when a bad offset leads out
    // of the file, which fails the test instead of reading stray memory.
    std::uint32_t word(std::size_t offset) const {
        return std::uint32_t{elf.at(offset)} << 24 | std::uint32_t{elf.at(offset + 1)} << 16 |
               std::uint32_t{elf.at(offset + 2)} << 8 | elf.at(offset + 3);
    }
    std::uint16_t half(std::size_t offset) const {
        return static_cast<std::uint16_t>(elf.at(offset) << 8 | elf.at(offset + 1));
    }
    Bytes elf;
    Bytes flat;
};

TEST_F(DefaultKernel, IsOneFlatBlockEnteredAtItsFirstByte) {
    EXPECT_EQ(half(offsetof(Elf32_Ehdr, e_type)), ET_EXEC);
    EXPECT_EQ(half(offsetof(Elf32_Ehdr, e_machine)), EM_MIPS);
    EXPECT_EQ(word(offsetof(Elf32_Ehdr, e_entry)), 0x80060000u);
    EXPECT_EQ(word(offsetof(Elf32_Ehdr, e_flags)) & (EF_MIPS_PIC | EF_MIPS_CPIC), 0u)
        << "position-independent code";
    ASSERT_FALSE(flat.empty());
    EXPECT_LT(flat.size(), 4096u);

    // One loaded block, at 0x80060000, that the flat file holds whole: its
    // first byte is the entry, and nothing is left for a loader to clear.
    const std::size_t program_headers = word(offsetof(Elf32_Ehdr, e_phoff));
    int loads = 0;
    for (std::size_t i = 0; i < half(offsetof(Elf32_Ehdr, e_phnum)); ++i) {
        // The stride comes from the file's own entry size, not from the size of the host's
        // structure.
        const std::size_t ph = program_headers + i * half(offsetof(Elf32_Ehdr, e_phentsize));
        if (word(ph + offsetof(Elf32_Phdr, p_type)) != PT_LOAD)
            continue;
        ++loads;
        const std::size_t offset = word(ph + offsetof(Elf32_Phdr, p_offset));
        EXPECT_EQ(word(ph + offsetof(Elf32_Phdr, p_vaddr)), 0x80060000u);
        EXPECT_EQ(word(ph + offsetof(Elf32_Phdr, p_filesz)), flat.size());
        // A memory size above the file size would mean space that a loader has to zero, which the
        // flat file does not hold.
        EXPECT_EQ(word(ph + offsetof(Elf32_Phdr, p_memsz)), flat.size());
        // Has to stop the test here, because the iterators below would otherwise run past the end
        // of the file.
        ASSERT_LE(offset + flat.size(), elf.size());
        EXPECT_EQ(Bytes(elf.begin() + static_cast<std::ptrdiff_t>(offset),
                        elf.begin() + static_cast<std::ptrdiff_t>(offset + flat.size())),
                  flat);
    }
    EXPECT_EQ(loads, 1);
}

// Linked alone: no symbol it needs from elsewhere, no relocation left for
// anyone to resolve, `kernel_entry` at the first byte.
TEST_F(DefaultKernel, DependsOnNothingOutsideItself) {
    const std::size_t sections = word(offsetof(Elf32_Ehdr, e_shoff));
    const std::size_t entry_size = half(offsetof(Elf32_Ehdr, e_shentsize));
    const std::size_t count = half(offsetof(Elf32_Ehdr, e_shnum));
    // Section names are offsets into a string table that is itself a section; the ELF header gives
    // its index.
    const std::size_t names_section =
        sections + half(offsetof(Elf32_Ehdr, e_shstrndx)) * entry_size;
    const std::size_t names = word(names_section + offsetof(Elf32_Shdr, sh_offset));
    bool found_entry = false;
    int symbol_tables = 0;
    for (std::size_t i = 0; i < count; ++i) {
        const std::size_t sh = sections + i * entry_size;
        const std::uint32_t type = word(sh + offsetof(Elf32_Shdr, sh_type));
        const char* name = reinterpret_cast<const char*>(
            &elf.at(names + word(sh + offsetof(Elf32_Shdr, sh_name))));
        // Stands before the filter for symbol tables, so that it covers all sections.
        EXPECT_TRUE(type != SHT_REL && type != SHT_RELA) << name;
        if (type != SHT_SYMTAB)
            continue;
        ++symbol_tables;
        const std::size_t symbols = word(sh + offsetof(Elf32_Shdr, sh_offset));
        // For a symbol table, sh_link is the index of the section with its names, which is a
        // different table from the one for section names.
        const std::size_t strings =
            word(sections + word(sh + offsetof(Elf32_Shdr, sh_link)) * entry_size +
                 offsetof(Elf32_Shdr, sh_offset));
        const std::size_t symbol_count =
            word(sh + offsetof(Elf32_Shdr, sh_size)) / sizeof(Elf32_Sym);
        // Starts at 1 because entry 0 of an ELF symbol table is a reserved null symbol. It is
        // marked undefined, so the check below would fail on it.
        for (std::size_t s = 1; s < symbol_count; ++s) {
            const std::size_t sym = symbols + s * sizeof(Elf32_Sym);
            const std::string symbol_name = reinterpret_cast<const char*>(
                &elf.at(strings + word(sym + offsetof(Elf32_Sym, st_name))));
            EXPECT_NE(half(sym + offsetof(Elf32_Sym, st_shndx)), SHN_UNDEF) << symbol_name;
            if (symbol_name == "kernel_entry") {
                found_entry = true;
                EXPECT_EQ(word(sym + offsetof(Elf32_Sym, st_value)), 0x80060000u);
            }
        }
    }
    // A stripped file would have no symbol table, and the loop above would then pass without
    // having looked at a symbol.
    EXPECT_EQ(symbol_tables, 1);
    EXPECT_TRUE(found_entry);
}

}  // namespace
