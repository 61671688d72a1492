#include "uart.h"
#include "console.h"
#include "console_stopped.h"
#include "fake_uart.h"

#include <gtest/gtest.h>

#include <stdint.h>

#include <string>
#include <vector>

using namespace std::string_literals;
using fake_uart::access_kind;
using fake_uart::register_access;

namespace {

const register_access ready_read{access_kind::lsr_read, fake_uart::lsr_ready};
const register_access busy_read{access_kind::lsr_read, fake_uart::lsr_busy};

register_access thr_write(uint32_t value) {
    return {access_kind::thr_write, value};
}

// What a UART that is always ready sees for these bytes: one LSR read before
// and one after each THR write, and nothing else.
std::vector<register_access> ready_log(const std::vector<uint32_t>& wire) {
    std::vector<register_access> log;
    for (uint32_t value : wire) {
        log.push_back(ready_read);
        log.push_back(thr_write(value));
        log.push_back(ready_read);
    }
    return log;
}

std::vector<uint32_t> wire_of(const std::string& bytes) {
    std::vector<uint32_t> wire;
    for (char c : bytes)
        wire.push_back(static_cast<uint8_t>(c));
    return wire;
}

struct sink_case {
    std::string bytes;  // nothing: the piece is a null pointer, which must not be read
    int32_t len;
    std::vector<uint32_t> wire;
};

const sink_case sink_cases[] = {
    {"\0"s, 1, {}},
    {"\0A"s, 2, {0x00, 0x41}},
    {" \0"s, 2, {0x20, 0x00}},
    {"A", 1, {0x41}},
    {"", 0, {}},
    {"", -1, {}},
    {"", INT32_MIN, {}},
    {"\n", 1, {0x0A, 0x0D}},
    {"\n\n", 2, {0x0A, 0x0D, 0x0A, 0x0D}},
    {"\r", 1, {0x0D}},
    {"\r\n", 2, {0x0D, 0x0A, 0x0D}},
    {"a\0b"s, 3, {0x61, 0x00, 0x62}},
    {"\t", 1, {0x09}},
    {"\x8A", 1, {0xFFFFFF8A}},
    {"\xFF", 1, {0xFFFFFFFF}},
    {"\x7F", 1, {0x7F}},
    {"abc", 2, {0x61, 0x62}},
};

// Each piece lies in a buffer followed by sentinel bytes, so a sink that
// reads past the count sends them. The context word changes nothing.
TEST(console_output, sends_a_piece_by_the_rules) {
    for (const sink_case& c : sink_cases) {
        for (uint32_t ctx : {0u, 0xFFFFFFFFu}) {
            SCOPED_TRACE("count " + std::to_string(c.len) + ", ctx " + std::to_string(ctx));
            const std::string buffer = c.bytes + "ZZZZ";
            fake_uart::reset_ready();
            console_output(ctx, c.bytes.empty() ? nullptr : buffer.data(), c.len);
            EXPECT_EQ(fake_uart::accesses(), ready_log(c.wire));
        }
    }
}

// Both waits poll until THRE is set and not a read longer; with a slow UART
// nothing is lost or reordered.
TEST(uart_put_char, waits_before_and_after_each_write) {
    fake_uart::reset_ready_after(2);
    console_output(0, "a\n", 2);
    const std::vector<register_access> expected = {
        busy_read,  busy_read,       ready_read,      thr_write(0x61), busy_read,  busy_read,
        ready_read, ready_read,      thr_write(0x0A), busy_read,       busy_read,  ready_read,
        ready_read, thr_write(0x0D), busy_read,       busy_read,       ready_read,
    };
    EXPECT_EQ(fake_uart::accesses(), expected);
}

TEST(uart_put_char, never_writes_while_the_uart_is_busy) {
    fake_uart::reset_never_ready(1000);
    EXPECT_THROW(uart_put_char('A'), fake_uart::poll_limit_reached);
    EXPECT_EQ(fake_uart::accesses(), std::vector<register_access>(1000, busy_read));
}

TEST(uart_put_char, writes_the_whole_word) {
    fake_uart::reset_ready();
    uart_put_char(static_cast<int32_t>(0x80000141));
    EXPECT_EQ(fake_uart::thr_writes(), std::vector<uint32_t>{0x80000141});
}

// The engine and the sink together, as the loader uses them.
TEST(console_printf, on_the_wire) {
    fake_uart::reset_ready();
    console_printf("Starting kernel at %08x...\n\n", uint32_t{0x80060000});
    EXPECT_EQ(fake_uart::accesses(), ready_log(wire_of("Starting kernel at 80060000...\n\r\n\r")));

    // A NUL character is dropped like the closing piece: not a register read.
    fake_uart::reset_ready();
    console_printf("%c", 0);
    EXPECT_EQ(fake_uart::accesses(), std::vector<register_access>{});

    fake_uart::reset_ready();
    console_printf("%2c|%c", 0, '\n');
    EXPECT_EQ(fake_uart::accesses(), ready_log({0x20, 0x00, '|', 0x0A, 0x0D}));
}

TEST(console_printf, fatal_message_on_the_wire) {
    fake_uart::reset_ready();
    const std::string fmt = "ok\n%%" + std::string(257, 'a');
    EXPECT_THROW(console_printf(fmt.c_str()), console_stopped);
    EXPECT_EQ(fake_uart::accesses(), ready_log(wire_of("ok\n\r%fatal error in lp_Print!")));
}

}  // namespace
