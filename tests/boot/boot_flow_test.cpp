// The whole boot on the board, from the image's first byte to the kernel:
// what the wire carries, what lands at the kernel load address, the state the
// kernel is entered with, the kernel cache pass, and the order of the steps.
#include <gtest/gtest.h>

#include <array>
#include <cstdio>

#include "boot_run.h"

namespace boot_test {
namespace {

using board::End;
using board::EventKind;
using loader_test::default_image;
using loader_test::on_wire;

std::string hex8(uint32_t value) {
    char text[9];
    std::snprintf(text, sizeof text, "%08x", value);
    return text;
}

const Bytes& default_kernel() {
    static const Bytes kernel = loader_test::read_file(loader_test::default_kernel());
    return kernel;
}

void expect_entered_with(const Boot& boot, const std::array<uint32_t, 4>& args) {
    EXPECT_EQ(boot.result.end, End::KernelEntered) << boot.result.fault;
    EXPECT_EQ(boot.result.pc, kernel_address);
    EXPECT_EQ(boot.result.gpr(board::A0), args[0]);
    EXPECT_EQ(boot.result.gpr(board::A1), args[1]);
    EXPECT_EQ(boot.result.gpr(board::A2), args[2]);
    EXPECT_EQ(boot.result.gpr(board::A3), args[3]);
}

TEST(BootFlow, DefaultKernelBootsWithTheGoldenTranscript) {
    const Image& image = default_image();
    const Boot boot = run(config_for(image));

    EXPECT_EQ(boot.result.wire, on_wire(success_text(image)));
    expect_entered_with(boot, {0, 0, 0, 0});

    const Bytes kernel = boot.memory(kernel_address, default_kernel().size());
    EXPECT_EQ(kernel, default_kernel());
    EXPECT_EQ(kernel, xz_decode(image));
}

// What the boot flow and the header stage leave in the state words for the
// kernel: the stream fully described, the workspace placed, the kernel's range.
TEST(BootFlow, StateWordsAtTheHandOff) {
    const Image& image = default_image();
    const Boot boot = run(config_for(image));
    ASSERT_EQ(boot.result.end, End::KernelEntered) << boot.result.fault;

    const Bytes payload = image.payload();
    const unsigned properties = payload[0];
    EXPECT_EQ(boot.word(image, "payload_left"), payload.size() - 13);
    EXPECT_EQ(boot.word(image, "payload_cursor"), image.payload_start() + 13);
    EXPECT_EQ(boot.word(image, "stream_lc"), properties % 9);
    EXPECT_EQ(boot.word(image, "stream_lp"), properties / 9 % 5);
    EXPECT_EQ(boot.word(image, "stream_pb"), properties / 45);
    EXPECT_EQ(boot.word(image, "prob_workspace"), image.stack_top());
    EXPECT_EQ(boot.word(image, "kernel_image_size"), default_kernel().size());
    EXPECT_EQ(boot.word(image, "kernel_load_addr"), kernel_address);
}

// The default kernel runs on and reports what it was handed: the boot
// arguments as the image received them, and the processor state that
// start-up left for boot_main (read here at boot_main's entry).
TEST(BootFlow, DefaultKernelReportsWhatTheImageReceived) {
    const Image& image = default_image();
    const std::array<uint32_t, 4> args = {0x01234567, 0x89abcdef, 0xfedcba98, 0x76543210};

    board::Config at_boot_main = config_for(image);
    at_boot_main.args = args;
    at_boot_main.stop_at = {image.sym("boot_main")};
    Boot startup = run(at_boot_main);
    ASSERT_EQ(startup.result.end, End::StopAddress) << startup.result.fault;
    const board::Cp0 cp0 = startup.board->read_cp0();

    board::Config config = config_for(image);
    config.args = args;
    config.kernel_entry = std::nullopt;
    config.extra_code = {{kernel_address, default_kernel()}};
    const Boot boot = run(config);

    EXPECT_EQ(boot.result.end, End::HaltLoop) << boot.result.fault;
    const std::string report = "kernel: a0=" + hex8(args[0]) + " a1=" + hex8(args[1]) +
                               " a2=" + hex8(args[2]) + " a3=" + hex8(args[3]) +
                               "\nkernel: status=" + hex8(cp0.status) +
                               " config=" + hex8(cp0.config) + " cause=" + hex8(cp0.cause) + "\n";
    EXPECT_EQ(boot.result.wire, on_wire(success_text(image) + report));
}

// Wherever the boot firmware puts the image (on the kernel's own place, on
// the link address, or clear above the link range), the kernel is entered
// with a0..a3 exactly as the image was, whatever they hold.
TEST(BootFlow, ArgumentsReachTheKernelFromEveryPlacement) {
    const Image& image = default_image();
    const uint32_t placements[] = {kernel_address, link_address, image.copy_end()};
    const std::array<uint32_t, 4> patterns[] = {
        {0, 0, 0, 0},
        {0xffffffff, 0xffffffff, 0xffffffff, 0xffffffff},
        {kernel_address, image.payload_start(), image.copy_end(), image.stack_top() - 16},
        {0x80000001, 0x7fffffff, 0xdeadbeef, 0x00000080},
    };
    for (const uint32_t load : placements) {
        for (const auto& args : patterns) {
            SCOPED_TRACE("loaded at 0x" + hex8(load) + ", a0=0x" + hex8(args[0]));
            board::Config config = config_for(image, load);
            config.args = args;
            const Boot boot = run(config);
            expect_entered_with(boot, args);
            EXPECT_EQ(boot.result.wire, on_wire(success_text(image)));
            EXPECT_EQ(boot.memory(kernel_address, default_kernel().size()), default_kernel());
        }
    }
}

// Kernels of exactly these sizes: one line, a whole line, one byte into the
// next, two whole lines, one byte into the third.
TEST(BootFlow, KernelCachePassCoversEveryLineOfTheKernel) {
    for (const uint32_t size : {1u, 32u, 33u, 64u, 65u}) {
        SCOPED_TRACE("kernel of " + std::to_string(size) + " bytes");
        const Bytes kernel = loader_test::kernel_like(size, size);
        const Image image =
            loader_test::image_with_kernel("cache-pass-" + std::to_string(size), kernel);
        const Boot boot = run(config_for(image));
        ASSERT_EQ(boot.result.end, End::KernelEntered) << boot.result.fault;
        EXPECT_EQ(boot.result.wire, on_wire(success_text(image)));
        EXPECT_EQ(boot.memory(kernel_address, size), kernel);

        EXPECT_EQ(cache_ops_after_startup(boot.result), kernel_pass(size));

        // The pass lies between "done!\n" and the start message, and nothing
        // but that message follows it: no barrier before the jump.
        const std::string before_pass =
            on_wire(success_text(image).substr(0, success_text(image).find("Starting")));
        const uint64_t done_sent = wire_byte_seq(boot.result, before_pass.size() - 1);
        const uint64_t start_sent = wire_byte_seq(boot.result, before_pass.size());
        uint64_t last_op = 0;
        for (const board::Event& e : boot.result.events) {
            if (e.kind == EventKind::Cache && e.seq > done_sent) {
                EXPECT_LT(e.seq, start_sent);
                last_op = e.seq;
            }
        }
        for (const board::Event& e : boot.result.events) {
            if (e.seq > last_op) {
                EXPECT_NE(e.kind, EventKind::Sync) << "at pc 0x" << hex8(e.pc);
                EXPECT_NE(e.kind, EventKind::Ehb) << "at pc 0x" << hex8(e.pc);
            }
        }
    }
}

// The banner and the notice line are out, every byte of them handed to the
// UART and the transmitter seen free again, before the first payload byte is
// read and before any state word is written; "Decompressing kernel... " is
// out before the workspace is touched. Loaded at the link address, so no
// copy reads the payload first.
TEST(BootFlow, MessagesGoOutBeforeTheWorkTheyAnnounce) {
    const Image& image = default_image();
    const uint32_t state_words = image.copy_end();
    board::Config config = config_for(image);
    config.memory_watches = {
        {{image.payload_start(), image.payload_end()},
         board::MemoryWatch::Kind::Read,
         "payload",
         1},
        {{state_words, state_words + 32}, board::MemoryWatch::Kind::Write, "state words"},
        {{image.stack_top(), image.stack_top() + workspace_bytes(1, 2)},
         board::MemoryWatch::Kind::Write,
         "workspace",
         1},
    };
    const Boot boot = run(config);
    ASSERT_EQ(boot.result.end, End::KernelEntered) << boot.result.fault;
    ASSERT_EQ(image.payload()[0], 0x6d) << "the workspace watch assumes lc 1, lp 2";

    auto first = [&](int watch) {
        for (const board::Event& e : boot.result.events)
            if (e.watch == watch)
                return e;
        ADD_FAILURE() << "watch " << watch << " saw nothing";
        return board::Event{};
    };
    const board::Event payload_read = first(0);
    const board::Event workspace_write = first(2);
    EXPECT_EQ(payload_read.address, image.payload_start());

    const uint64_t notice_sent = wire_byte_seq(boot.result, on_wire(greeting(image)).size() - 1);
    bool drained = false;
    for (const board::Event& e : boot.result.events)
        if (e.kind == EventKind::LsrRead && e.seq > notice_sent && e.seq < payload_read.seq &&
            (e.value & 0x20))
            drained = true;
    EXPECT_TRUE(drained) << "the transmitter was not seen free after the notice line";
    EXPECT_GT(payload_read.seq, notice_sent);

    const uint64_t banner_starts = wire_byte_seq(boot.result, 0);
    for (const board::Event& e : boot.result.events) {
        if (e.watch == 1 && e.seq > banner_starts) {
            EXPECT_GT(e.seq, notice_sent)
                << "state word 0x" << hex8(e.address) << " written during the greeting";
        }
    }

    const std::string decompressing = on_wire(greeting(image) + "Decompressing kernel... ");
    EXPECT_GT(workspace_write.seq, wire_byte_seq(boot.result, decompressing.size() - 1));
    EXPECT_EQ(workspace_write.address, image.stack_top());
}

}  // namespace
}  // namespace boot_test
