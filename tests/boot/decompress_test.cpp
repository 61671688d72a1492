// The decompression on the board: what it writes for streams that end
// early, that are damaged, that end in a marker or hold more than the header
// asks for; when it touches the workspace; which bytes it reads and writes.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>

#include "boot_run.h"

namespace boot_test {
namespace {

using board::End;
using board::MemoryWatch;
using loader_test::on_wire;

constexpr uint8_t fill_byte = 0xa5;

uint32_t workspace_of(const Bytes& stream) {
    const unsigned properties = stream.at(0);
    return workspace_bytes(properties % 9, properties / 9 % 5);
}

Bytes first_bytes(const Bytes& stream, std::size_t n) {
    return Bytes(stream.begin(), stream.begin() + n);
}

// A header for range-coded data made by hand: lc 3, lp 0, pb 2, 8 MiB.
Bytes handmade(uint32_t size, const Bytes& range_coded) {
    Bytes stream = with_size({0x5d, 0x00, 0x00, 0x80, 0x00, 0, 0, 0, 0, 0, 0, 0, 0}, size);
    stream.insert(stream.end(), range_coded.begin(), range_coded.end());
    stream.resize(stream.size() + 32);
    return stream;
}

// Offsets the decoder wrote in the kernel range, from a write watch over it.
// They must rise one by one from the first byte: the count is returned.
std::size_t bytes_produced(const board::Result& result, int watch) {
    std::size_t produced = 0;
    for (const board::Event& e : result.events) {
        if (e.watch != watch)
            continue;
        EXPECT_EQ(e.address, kernel_address + produced) << "written out of order";
        EXPECT_EQ(e.size, 1u);
        ++produced;
    }
    return produced;
}

struct DataError {
    const char* name;
    Bytes stream;
    bool workspace_filled;      // by the SDK, before it failed
    std::size_t least, most;    // bytes produced before the failure
    bool kernel_first = false;  // what it produced is the small kernel's start
};

// Every failure of the stream alike: the data-error report and the halt,
// no cache pass, no jump; what was decoded before the failure stays.
TEST(Decompression, DataErrorsHaltWithWhatWasDecodedInPlace) {
    const Bytes& kernel = small_kernel();
    const Bytes& stream = small_stream();
    const Bytes end_marked =
        with_size(loader_test::pack("end-marked", kernel, {"--end-marker"}), kernel.size() + 1000);
    ASSERT_LT(end_marked.back(), 0xff);
    const DataError cases[] = {
        // The SDK tries each of the last symbols before it decodes it: the
        // one whose closing byte is missing is never written.
        {"one byte short", first_bytes(stream, stream.size() - 1), true, 1, kernel.size() - 1,
         true},
        {"cut in the middle", first_bytes(stream, 13 + (stream.size() - 13) / 2), true, 1,
         kernel.size() - 1, true},
        {"header alone", first_bytes(stream, 13), false, 0, 0},
        // The SDK starts its range decoder only once it has all five bytes.
        {"four range-coder bytes", first_bytes(stream, 17), false, 0, 0},
        // The SDK refuses a first range-coder byte that is not 0 before it
        // touches the workspace; no encoder writes one.
        {"first range-coder byte 0x01", with_byte(stream, 13, 0x01), false, 0, 0},
        {"first range-coder byte 0xff", with_byte(stream, 13, 0xff), false, 0, 0},
        // The code 0x90000000 lies above the first match bit's bound (half of
        // the full range, at even odds) and below the repeat bit's bound that
        // follows: a plain match as the first symbol, from before the output.
        {"match as the first symbol", handmade(256, {0x00, 0x90, 0x00, 0x00, 0x00}), true, 0, 0},
        // 0xff000000 lies above both bounds: a repeat as the first symbol.
        {"repeat as the first symbol", handmade(256, {0x00, 0xff, 0x00, 0x00, 0x00}), true, 0, 0},
        // Found by a seeded search over single-bit damage to a valid stream:
        // after 816 bytes, a match reaches 1269 bytes back.
        {"match from before the first byte", fixture("match_before_start.lzma"), true, 816, 816},
        // One more in the last byte leaves the end marker as it was and the
        // range code at 1 after it, which the SDK refuses; no encoder writes
        // that. Everything before the marker has been decoded.
        {"range code not 0 after the end marker",
         with_byte(end_marked, end_marked.size() - 1, static_cast<uint8_t>(end_marked.back() + 1)),
         true, kernel.size(), kernel.size(), true},
    };
    for (const DataError& c : cases) {
        SCOPED_TRACE(c.name);
        const Image image = loader_test::image_with_stream(
            case_name(std::string("data-error-") + c.name), c.stream);
        board::Config config = config_for(image);
        config.memory_watches = {
            {{kernel_address, kernel_address + 64 * 1024},
             MemoryWatch::Kind::Write,
             "kernel range"},
            {{image.stack_top(), image.stack_top() + workspace_of(c.stream)},
             MemoryWatch::Kind::Write,
             "workspace",
             0},
        };
        const Boot boot =
            run(config, [](board::Board& b) { fill(b, kernel_address, 64 * 1024, fill_byte); });

        EXPECT_EQ(boot.result.end, End::HaltLoop) << boot.result.fault;
        EXPECT_EQ(boot.result.wire, on_wire(data_error_text(image)));
        EXPECT_TRUE(cache_ops_after_startup(boot.result).empty());
        EXPECT_EQ(boot.result.watch_totals[1].writes > 0, c.workspace_filled);

        const std::size_t produced = bytes_produced(boot.result, 0);
        EXPECT_GE(produced, c.least);
        EXPECT_LE(produced, c.most);
        const Bytes written = boot.memory(kernel_address, produced);
        if (c.kernel_first) {
            EXPECT_TRUE(std::equal(written.begin(), written.end(), kernel.begin()))
                << "not the kernel's first bytes";
        }
        EXPECT_EQ(
            boot.memory(kernel_address + static_cast<uint32_t>(produced), 64 * 1024 - produced),
            Bytes(64 * 1024 - produced, fill_byte));
    }
}

// A size below what the stream holds: exactly that many bytes, also when it
// cuts the long match that codes the kernel's run of zeros, and the rest of
// the range as it was.
TEST(Decompression, HeaderSizeBelowTheStreamsContentStopsThere) {
    Bytes kernel = small_kernel();
    std::fill(kernel.begin() + 2000, kernel.begin() + 2400, 0);
    const Bytes packed = loader_test::pack("zero-run", kernel);
    for (const uint32_t size : {1u, 2100u, static_cast<uint32_t>(kernel.size() - 1)}) {
        SCOPED_TRACE("size " + std::to_string(size));
        const Image image = loader_test::image_with_stream("short-size-" + std::to_string(size),
                                                           with_size(packed, size));
        const Boot boot = run(config_for(image), [&](board::Board& b) {
            fill(b, kernel_address, kernel.size() + 64, fill_byte);
        });

        EXPECT_EQ(boot.result.end, End::KernelEntered) << boot.result.fault;
        EXPECT_EQ(boot.result.wire, on_wire(success_text(image)));
        EXPECT_EQ(boot.memory(kernel_address, size), Bytes(kernel.begin(), kernel.begin() + size));
        EXPECT_EQ(boot.memory(kernel_address + size, kernel.size() + 64 - size),
                  Bytes(kernel.size() + 64 - size, fill_byte));
        EXPECT_EQ(cache_ops_after_startup(boot.result), kernel_pass(size));
    }
}

// An end marker before the header's size: success with the kernel alone
// written, and the cache pass still over the whole size the header gave.
TEST(Decompression, EndMarkerBeforeTheSizeSucceeds) {
    const Bytes& kernel = small_kernel();
    const uint32_t size = static_cast<uint32_t>(kernel.size()) + 1000;
    const Bytes stream = with_size(loader_test::pack("end-marked", kernel, {"--end-marker"}), size);
    const Image image = loader_test::image_with_stream("end-marker-before-size", stream);
    const Boot boot = run(config_for(image),
                          [&](board::Board& b) { fill(b, kernel_address, size + 64, fill_byte); });

    EXPECT_EQ(boot.result.end, End::KernelEntered) << boot.result.fault;
    EXPECT_EQ(boot.result.wire, on_wire(success_text(image)));
    EXPECT_EQ(boot.memory(kernel_address, kernel.size()), kernel);
    EXPECT_EQ(boot.memory(kernel_address + static_cast<uint32_t>(kernel.size()),
                          size + 64 - kernel.size()),
              Bytes(size + 64 - kernel.size(), fill_byte));
    EXPECT_EQ(cache_ops_after_startup(boot.result), kernel_pass(size));
}

// The SDK sets up its workspace only once its range decoder has its five
// start bytes: every cell to 0x400, first to last, after the fifth byte is
// read and before the sixth.
TEST(Decompression, WorkspaceIsSetUpBetweenTheStartBytesAndTheFirstSymbol) {
    const Image image = loader_test::image_with_stream("small-kernel", small_stream());
    const uint32_t data = image.payload_start() + 13;
    const uint32_t cells = workspace_of(small_stream()) / 4;
    board::Config config = config_for(image);
    config.memory_watches = {
        {{data, data + 6}, MemoryWatch::Kind::Read, "start bytes and the next"},
        {{image.stack_top(), image.stack_top() + 4 * cells},
         MemoryWatch::Kind::Write,
         "workspace",
         cells},
    };
    const Boot boot = run(config);
    ASSERT_EQ(boot.result.end, End::KernelEntered) << boot.result.fault;

    std::map<uint32_t, uint64_t> first_read;
    std::vector<board::Event> set_up;
    for (const board::Event& e : boot.result.events) {
        if (e.watch == 0)
            first_read.emplace(e.address, e.seq);
        else if (e.watch == 1)
            set_up.push_back(e);
    }
    ASSERT_EQ(first_read.size(), 6u);
    ASSERT_EQ(set_up.size(), cells);
    for (uint32_t i = 0; i < cells; ++i) {
        ASSERT_EQ(set_up[i].address, image.stack_top() + 4 * i);
        ASSERT_EQ(set_up[i].value, 0x400u);
    }
    EXPECT_GT(set_up.front().seq, first_read.at(data + 4));
    EXPECT_LT(set_up.back().seq, first_read.at(data + 5));
}

// Whether a payload of `size` bytes, in an image of this build, ends off a
// word and at least 4 bytes short of a cache line: then a read past its end,
// by byte or by word, lands on the filler before copy_end, which nothing else
// reads, and not on the state words.
bool ends_inside_a_line(std::size_t size) {
    const uint32_t end = loader_test::default_image().payload_start() + static_cast<uint32_t>(size);
    return end % 4 != 0 && end % 32 < 28;
}

std::size_t cut_inside_a_line(std::size_t size) {
    while (!ends_inside_a_line(size))
        --size;
    return size;
}

// Nothing at or past payload_end is read after start-up, not even as part of
// a word read that starts below it, and nothing outside the kernel range, the
// workspace, the stack (but for its top 16 bytes) and the state words is ever
// written; for a whole stream and for ones cut short, whose last bytes the
// SDK copies aside with memcpy.
TEST(Decompression, ReadsStayInThePayloadAndWritesInTheirRanges) {
    Bytes kernel, whole;
    for (std::size_t size = 3000; whole.empty() || !ends_inside_a_line(whole.size()); ++size) {
        kernel = loader_test::kernel_like(size, 5);
        whole = loader_test::pack("inside-a-line", kernel);
    }
    struct Case {
        const char* name;
        Bytes stream;
        End end;
    };
    const Case cases[] = {
        {"whole", whole, End::KernelEntered},
        {"short of its last bytes", first_bytes(whole, cut_inside_a_line(whole.size() - 1)),
         End::HaltLoop},
        {"cut in the middle", first_bytes(whole, cut_inside_a_line(whole.size() / 2)),
         End::HaltLoop},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const Image image =
            loader_test::image_with_stream(case_name(std::string("bounds-") + c.name), c.stream);
        ASSERT_NE(image.payload_end() % 4, 0u);
        ASSERT_LT(image.payload_end(), image.copy_end());
        const uint32_t state_words_end = image.sym("state_words_end");
        board::Config config = config_for(image);
        config.read_limit = board::ReadLimit{
            {image.payload_end(), image.copy_end()}, image.sym("boot_main"), false};
        // The limit sees accesses that start in its range; this watch the
        // ones that start in the last three bytes and may reach past them.
        config.memory_watches = {
            {{image.payload_end() - 3, image.payload_end()}, MemoryWatch::Kind::Read, "end"}};
        config.write_check = board::WriteCheck{{
            {kernel_address, kernel_address + static_cast<uint32_t>(kernel.size())},
            {image.copy_end(), state_words_end},
            {state_words_end, image.stack_top() - 16},
            {image.stack_top(), image.stack_top() + workspace_of(c.stream)},
        }};
        const Boot boot = run(config);
        EXPECT_EQ(boot.result.end, c.end) << boot.result.fault;
        EXPECT_EQ(boot.result.read_violations, 0u);
        for (const board::Event& e : boot.result.events) {
            if (e.watch == 0) {
                EXPECT_LE(e.address + e.size, image.payload_end())
                    << e.size << " bytes read at 0x" << std::hex << e.address;
            }
        }
        EXPECT_EQ(boot.result.write_violations, 0u);
        for (const board::Violation& v : boot.result.violations)
            ADD_FAILURE() << v.what;
    }
}

// The SDK's look-ahead: from the first symbol that starts with fewer than 20
// bytes of input left, it tries each symbol on a copy of its state before it
// decodes it for real, so the bytes from there to the end are read twice;
// every byte before them is read once.
TEST(Decompression, LastInputBytesAreReadTwice) {
    const Image image = loader_test::image_with_stream("small-kernel", small_stream());
    const uint32_t end = image.payload_end();
    board::Config config = config_for(image);
    config.memory_watches = {{{end - 40, end}, MemoryWatch::Kind::Read, "last bytes"}};
    const Boot boot = run(config);
    ASSERT_EQ(boot.result.end, End::KernelEntered) << boot.result.fault;

    std::vector<unsigned> reads(40);
    for (const board::Event& e : boot.result.events)
        if (e.watch == 0)
            ++reads.at(e.address - (end - 40));
    const auto twice = std::find(reads.begin(), reads.end(), 2u);
    const auto read_twice = reads.end() - twice;
    EXPECT_TRUE(std::all_of(reads.begin(), twice, [](unsigned n) { return n == 1; }));
    EXPECT_TRUE(std::all_of(twice, reads.end(), [](unsigned n) { return n == 2; }));
    EXPECT_GE(read_twice, 1);
    EXPECT_LE(read_twice, 20);
}

}  // namespace
}  // namespace boot_test
