// The header stage on the board: which properties bytes and sizes it lets
// through to the decoder, what it refuses with the properties message, and
// the header fields that must change nothing.
#include <gtest/gtest.h>

#include <cstdio>

#include "boot_run.h"

namespace boot_test {
namespace {

using board::End;
using loader_test::on_wire;

std::string hex(uint64_t value) {
    char text[24];
    std::snprintf(text, sizeof text, "0x%llx", static_cast<unsigned long long>(value));
    return text;
}

board::MemoryWatch workspace_writes(const Image& image, uint32_t bytes) {
    return {{image.stack_top(), image.stack_top() + bytes},
            board::MemoryWatch::Kind::Write,
            "workspace",
            0};
}

// A halt from the header stage: its message alone, nothing of the
// decompression after it, no cache operation, no jump.
void expect_refused(const Image& image, const Boot& boot) {
    EXPECT_EQ(boot.result.end, End::HaltLoop) << boot.result.fault;
    EXPECT_EQ(boot.result.wire, on_wire(properties_error_text(image)));
    EXPECT_TRUE(cache_ops_after_startup(boot.result).empty());
    EXPECT_EQ(boot.word(image, "prob_workspace"), 0u);
    ASSERT_EQ(boot.result.watch_totals.size(), 1u);
    EXPECT_EQ(boot.result.watch_totals[0].writes, 0u) << "the workspace was touched";
}

TEST(HeaderStage, PropertiesFrom225AreRefusedBeforeAnyStreamWordIsSet) {
    for (const uint8_t properties : {uint8_t{0xe1}, uint8_t{0xff}}) {
        SCOPED_TRACE("properties " + hex(properties));
        const Bytes stream = with_byte(small_stream(), 0, properties);
        const Image image = loader_test::image_with_stream("properties-" + hex(properties), stream);
        board::Config config = config_for(image);
        config.memory_watches = {workspace_writes(image, workspace_bytes(8, 4))};
        const Boot boot = run(config);
        expect_refused(image, boot);

        // The stage got as far as the size and stopped at the test.
        EXPECT_EQ(boot.word(image, "kernel_load_addr"), kernel_address);
        EXPECT_EQ(boot.word(image, "payload_cursor"), image.payload_start() + 13);
        EXPECT_EQ(boot.word(image, "payload_left"), stream.size() - 13);
        EXPECT_EQ(boot.word(image, "kernel_image_size"), small_kernel().size());
        EXPECT_EQ(boot.word(image, "stream_lc"), 0u);
        EXPECT_EQ(boot.word(image, "stream_lp"), 0u);
        EXPECT_EQ(boot.word(image, "stream_pb"), 0u);
    }
}

// Every properties byte below 225 decodes, up to lc 8 and lp 4 (0xe0), whose
// 12.6 MB workspace needs more RAM than the board has by default; the whole
// workspace is set up, and not one cell past its end.
TEST(HeaderStage, PropertiesBelow225DecodeWithTheirWholeWorkspace) {
    struct Case {
        uint8_t properties;
        unsigned lc, lp, pb;
        uint32_t ram_size;
    };
    const Case cases[] = {
        {0x00, 0, 0, 0, 64 * mib},
        {0x5d, 3, 0, 2, 64 * mib},
        {0xe0, 8, 4, 4, 128 * mib},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE("properties " + hex(c.properties));
        const Bytes stream =
            loader_test::pack("properties-" + hex(c.properties), small_kernel(),
                              {"--lc", std::to_string(c.lc), "--lp", std::to_string(c.lp), "--pb",
                               std::to_string(c.pb)});
        ASSERT_EQ(stream[0], c.properties);
        const Image image =
            loader_test::image_with_stream("properties-" + hex(c.properties), stream);

        const uint32_t workspace_end = image.stack_top() + workspace_bytes(c.lc, c.lp);
        board::Config config = config_for(image);
        config.ram_size = c.ram_size;
        config.memory_watches = {
            {{workspace_end - 4, workspace_end}, board::MemoryWatch::Kind::Write, "last cell", 0},
            {{workspace_end, workspace_end + 64},
             board::MemoryWatch::Kind::Write,
             "past the workspace",
             0},
        };
        const Boot boot = run(config);

        EXPECT_EQ(boot.result.end, End::KernelEntered) << boot.result.fault;
        EXPECT_EQ(boot.result.wire, on_wire(success_text(image)));
        EXPECT_EQ(boot.memory(kernel_address, small_kernel().size()), small_kernel());
        EXPECT_EQ(boot.word(image, "stream_lc"), c.lc);
        EXPECT_EQ(boot.word(image, "stream_lp"), c.lp);
        EXPECT_EQ(boot.word(image, "stream_pb"), c.pb);
        EXPECT_GE(boot.result.watch_totals[0].writes, 1u) << "the last cell was never set up";
        EXPECT_EQ(boot.result.watch_totals[1].writes, 0u)
            << "a cell past the workspace was written";
    }
}

// The header stage's last step: a size the kernel range cannot hold, or none
// at all, is refused like a bad properties byte, after every other step of
// the stage has run.
TEST(HeaderStage, SizesOutsideTheRoomBelowTheLoaderAreRefused) {
    const uint64_t sizes[] = {0, uint64_t{loader_test::kernel_room} + 1, 0xffffffff,
                              0xffffffffffffffff};
    for (const uint64_t size : sizes) {
        SCOPED_TRACE("size " + hex(size));
        const Bytes stream = with_size(small_stream(), size);
        const Image image = loader_test::image_with_stream("size-" + hex(size), stream);
        board::Config config = config_for(image);
        config.memory_watches = {workspace_writes(image, workspace_bytes(1, 2))};
        const Boot boot = run(config);
        expect_refused(image, boot);

        EXPECT_EQ(boot.word(image, "kernel_image_size"), static_cast<uint32_t>(size));
        EXPECT_EQ(boot.word(image, "stream_lc"), 1u);
        EXPECT_EQ(boot.word(image, "stream_lp"), 2u);
        EXPECT_EQ(boot.word(image, "stream_pb"), 2u);
    }
}

// The largest size, all of the room up to the link address: an end-marked
// stream of a small kernel decodes under it, and the cache pass runs over the
// whole room, its last line the one right below the loader.
TEST(HeaderStage, TheWholeRoomBelowTheLoaderIsAccepted) {
    const uint32_t room = loader_test::kernel_room;
    const Bytes stream =
        with_size(loader_test::pack("end-marked", small_kernel(), {"--end-marker"}), room);
    const Image image = loader_test::image_with_stream("size-whole-room", stream);
    const Boot boot = run(config_for(image));

    EXPECT_EQ(boot.result.end, End::KernelEntered) << boot.result.fault;
    EXPECT_EQ(boot.result.wire, on_wire(success_text(image)));
    EXPECT_EQ(boot.word(image, "kernel_image_size"), room);
    const std::vector<CacheOp> pass = cache_ops_after_startup(boot.result);
    EXPECT_EQ(pass_difference(pass, room), "");
    ASSERT_FALSE(pass.empty());
    EXPECT_EQ(pass.back(), (CacheOp{0x10, link_address - 32}));
}

// The dictionary size bounds nothing: the kernel is noise that repeats itself
// 6000 bytes back, further than the smallest dictionary (4 KiB) reaches, and
// decodes the same under a header that claims no dictionary, the smallest,
// or all of the address space.
TEST(HeaderStage, DictionarySizeChangesNothing) {
    Bytes kernel(12000);
    uint32_t x = 9;
    for (std::size_t i = 0; i < 6000; ++i) {
        x = x * 1103515245 + 12345;
        kernel[i] = kernel[i + 6000] = static_cast<uint8_t>(x >> 23);
    }
    const Bytes packed = loader_test::pack("far-repeat", kernel);
    for (const uint32_t dictionary : {0u, 4096u, 0xffffffffu}) {
        SCOPED_TRACE("dictionary " + hex(dictionary));
        const Image image = loader_test::image_with_stream("dictionary-" + hex(dictionary),
                                                           with_dictionary(packed, dictionary));
        const Boot boot = run(config_for(image));
        EXPECT_EQ(boot.result.end, End::KernelEntered) << boot.result.fault;
        EXPECT_EQ(boot.result.wire, on_wire(success_text(image)));
        EXPECT_EQ(boot.memory(kernel_address, kernel.size()), kernel);
    }
}

}  // namespace
}  // namespace boot_test
