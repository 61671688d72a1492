// The console on the board: the real image booted whole, its messages as
// they leave the UART, the register accesses behind each byte, and the
// stack that printing takes.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <iostream>
#include <string>
#include <vector>

#include "board.h"
#include "disassembly.h"
#include "loader_image.h"

namespace {

using board::EventKind;
using board::Uart;
using loader_test::Bytes;
using loader_test::Image;
using loader_test::on_wire;

const std::string kBanner = "\n\nTarnvik kernel loader for AR7XXX/AR9XXX\n";

std::string hex(uint32_t v) {
    char buf[12];
    std::snprintf(buf, sizeof buf, "0x%08x", v);
    return buf;
}

std::string greeting(const Image& image) {
    return kBanner + loader_test::text_at(image, "notice_text");
}

std::string boot_transcript(const Image& image) {
    return on_wire(greeting(image) + "Decompressing kernel... " + "done!\n" +
                   "Starting kernel at 80060000...\n\n");
}

board::Config config_for(const Image& image, Uart uart) {
    board::Config config = loader_test::boot_config(image);
    config.uart = uart;
    config.data_ranges = {{image.payload_start(), image.payload_end()}};
    return config;
}

board::Result boot(const board::Config& config) {
    board::Board board(config);
    return board.run();
}

// The UART's side of the run, one letter per access: "r" a poll that found
// the holding register empty, "b" one that found it busy, "w" a write.
std::string uart_log(const board::Result& r) {
    std::string log;
    for (const board::Event& e : r.events) {
        if (e.kind == EventKind::LsrRead)
            log += (e.value & 0x20) ? 'r' : 'b';
        else if (e.kind == EventKind::ThrWrite)
            log += 'w';
    }
    return log;
}

// What the log must be for `bytes` written to a line that is busy for
// `busy` polls at the start and after each write: every byte waits for an
// empty holding register before and after its write, polling no more than
// it must, so only the first byte's wait before its write finds it busy.
std::string polled_log(std::size_t bytes, uint32_t busy) {
    const std::string busy_wait = std::string(busy, 'b') + "r", idle_wait = "r";
    std::string log;
    for (std::size_t i = 0; i < bytes; ++i)
        log += (i == 0 ? busy_wait : idle_wait) + "w" + busy_wait;
    return log;
}

// Each byte reaches THR widened as a signed 8-bit character.
std::vector<uint32_t> widened(const std::string& wire) {
    std::vector<uint32_t> out;
    for (char c : wire)
        out.push_back(static_cast<uint32_t>(static_cast<int32_t>(static_cast<int8_t>(c))));
    return out;
}

void expect_clean_uart_use(const board::Result& r, uint32_t busy) {
    EXPECT_TRUE(r.violations.empty()) << r.violations.front().what;
    EXPECT_EQ(r.thr_writes_while_busy, 0u);
    EXPECT_EQ(r.thr_words, widened(r.wire));
    const std::string log = uart_log(r), want = polled_log(r.wire.size(), busy);
    if (log != want) {
        const auto at = static_cast<std::size_t>(
            std::mismatch(log.begin(), log.end(), want.begin(), want.end()).first - log.begin());
        const std::size_t from = at < 20 ? 0 : at - 20;
        ADD_FAILURE() << "UART accesses (r: ready poll, b: busy poll, w: THR write) part at " << at
                      << " of " << want.size() << "\n  expected ..." << want.substr(from, 60)
                      << "\n  got      ..." << log.substr(from, 60);
    }
}

TEST(SerialWire, WholeBootAtAnyLineSpeed) {
    const Image& image = loader_test::default_image();
    for (uint32_t busy : {0u, 1u, 3u, 17u}) {
        SCOPED_TRACE("busy for " + std::to_string(busy) + " polls");
        const board::Result r =
            boot(config_for(image, busy == 0 ? Uart::ready() : Uart::ready_after(busy)));
        ASSERT_EQ(r.end, board::End::KernelEntered) << r.fault;
        EXPECT_EQ(r.wire, boot_transcript(image));
        expect_clean_uart_use(r, busy);
    }
}

TEST(SerialWire, PropertiesErrorHaltsWithItsReason) {
    Bytes stream = loader_test::default_image().payload();
    stream.at(0) = 0xE1;
    const Image image = loader_test::image_with_stream("serial-properties-e1", stream);
    const board::Result r = boot(config_for(image, Uart::ready_after(2)));
    ASSERT_EQ(r.end, board::End::HaltLoop) << r.fault;
    EXPECT_EQ(r.wire, on_wire(greeting(image) + "Incorrect LZMA stream properties!\n" +
                              "\nSystem halted!\n"));
    expect_clean_uart_use(r, 2);
}

// The loader's own texts are ASCII; bytes from 0x80 put into the banner of
// the image where it runs show the target build's widening.
TEST(SerialWire, BytesFrom0x80ReachThrSignExtended) {
    const Image& image = loader_test::default_image();
    board::Board board(config_for(image, Uart::ready()));
    board.write(image.sym("banner_text") + 2, Bytes{0x8A, 0xFF, 0x7F});
    const board::Result r = board.run();
    ASSERT_EQ(r.end, board::End::KernelEntered) << r.fault;

    std::string patched = boot_transcript(image);
    patched.replace(4, 3, "\x8A\xFF\x7F");  // after "\n\r\n\r"
    EXPECT_EQ(r.wire, patched) << "0x8A is not an LF: no CR follows it";
    ASSERT_GE(r.thr_words.size(), 7u);
    EXPECT_EQ(std::vector<uint32_t>(r.thr_words.begin() + 4, r.thr_words.begin() + 7),
              (std::vector<uint32_t>{0xFFFFFF8A, 0xFFFFFFFF, 0x7F}));
}

TEST(SerialWire, UartNeverReadyStopsTheBootInTheBannersFirstPoll) {
    const Image& image = loader_test::default_image();
    const board::Result ready = boot(config_for(image, Uart::ready()));
    ASSERT_EQ(ready.end, board::End::KernelEntered) << ready.fault;

    board::Config config = config_for(image, Uart::never_ready());
    // Twice what a whole boot takes: running out of it means the loader
    // waited, not that it was slow.
    config.instruction_budget = 2 * ready.instructions;
    const uint32_t copy_end = image.copy_end();
    using Kind = board::MemoryWatch::Kind;
    config.memory_watches = {
        {{image.payload_start(), image.payload_end()}, Kind::Read, "payload"},
        {{copy_end, copy_end + 32}, Kind::Write, "state words"},
    };
    const board::Result r = boot(config);
    ASSERT_EQ(r.end, board::End::Budget) << r.fault;
    EXPECT_EQ(r.thr_writes, 0u);
    EXPECT_EQ(r.wire, "");
    EXPECT_TRUE(r.violations.empty());
    EXPECT_EQ(r.watch_totals[0].reads, 0u) << "the payload is not touched before the banner is out";
    // Start-up's clearing, and nothing of the boot flow after it.
    EXPECT_EQ(r.watch_totals[1].writes, 8u);

    // The first poll enters the wait; every later one comes from the same
    // loop block.
    const std::vector<board::Event> polls = r.events_of(EventKind::LsrRead);
    ASSERT_GT(polls.size(), 1000u);
    const uint32_t loop = polls[1].pc;
    std::size_t elsewhere = 0;
    for (const board::Event& e : polls)
        if (e.pc != loop && e.seq != polls.front().seq)
            ++elsewhere;
    EXPECT_EQ(elsewhere, 0u) << "polls outside the loop at " << hex(loop);
}

// The deepest store into the stack during a whole boot. Only a bound is
// asserted: the figure itself is printed for the benchmark to compare.
TEST(SerialStack, PrintingStaysFarInsideTheStack) {
    const Image& image = loader_test::default_image();
    board::Config config = config_for(image, Uart::ready());
    const uint32_t floor = image.copy_end() + 32, top = image.stack_top(), home = top - 16;
    config.memory_watches = {{{floor, top}, board::MemoryWatch::Kind::Write, "stack"}};
    const board::Result r = boot(config);
    ASSERT_EQ(r.end, board::End::KernelEntered) << r.fault;
    ASSERT_EQ(r.events_of(EventKind::MemWrite).size(), r.watch_totals[0].writes)
        << "every store logged";

    uint32_t lowest = home, lowest_pc = 0;
    std::size_t into_home_area = 0;
    for (const board::Event& e : r.events_of(EventKind::MemWrite)) {
        const uint32_t at = board::to_kseg0(e.address);
        if (at + e.size > home)
            ++into_home_area;
        if (at < lowest) {
            lowest = at;
            lowest_pc = e.pc;
        }
    }
    EXPECT_EQ(into_home_area, 0u) << "the 16 bytes below stack_top are boot_main's home area";
    const uint32_t depth = home - lowest;
    EXPECT_LT(depth, 1024u) << "of the " << (top - floor) << "-byte stack";
    std::cout << "stack depth: " << depth << " bytes below stack_top - 16 (lowest store at "
              << hex(lowest) << ", in the block at " << hex(lowest_pc) << ")\n";
    RecordProperty("stack_depth_bytes", static_cast<int>(depth));
}

}  // namespace

namespace {

// A base of 0 must raise the divide-by-zero trap (code 7) before the field
// gets its first byte: the compiler's trap after the division has to come
// ahead of every store into the buffer.
TEST(SerialNumbers, BaseZeroTrapsBeforeAnyByteIsWritten) {
    const auto code = loader_test::disassemble(loader_test::default_image(), "format_number");
    const auto is = [](const loader_test::Instruction& i, const char* m) { return i.mnemonic == m; };
    const auto divide = std::find_if(code.begin(), code.end(), [&](auto& i) { return is(i, "divu"); });
    const auto store = std::find_if(code.begin(), code.end(), [&](auto& i) { return is(i, "sb"); });
    ASSERT_NE(divide, code.end());
    ASSERT_NE(store, code.end());
    const auto trap = std::find_if(divide, store, [&](auto& i) { return is(i, "teq"); });
    ASSERT_NE(trap, store) << "no teq between the first divu and the first sb";
    EXPECT_NE(trap->operands.find(",0x7"), std::string::npos) << trap->operands;
    EXPECT_LT(divide->address, store->address);
}

}  // namespace
