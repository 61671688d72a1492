/*
 * Stands in for the UART's registers on the host. Status reads and data writes go into one log in
 * call order, and one shared state decides whether a read reports busy. Reads count the busy polls
 * down and a write arms them again. The state outlives a test, so a reset call has to come first.
 */
#include "fake_uart.h"

#include "uart_device.h"

namespace fake_uart {
namespace {

// Far more busy polls than any ready-after test uses, so that a wait which
// misreads the line status fails the test instead of hanging it.
constexpr uint32_t default_poll_limit = 100000;

struct state {
    std::vector<register_access> log;
    bool never_ready = false;
    uint32_t busy_polls = 0;
    uint32_t busy_left = 0;
    uint32_t poll_limit = default_poll_limit;
    uint32_t busy_in_a_row = 0;
};

state uart;

void reset(bool never_ready, uint32_t busy_polls, uint32_t poll_limit) {
    uart = state{};
    uart.never_ready = never_ready;
    uart.busy_polls = busy_polls;
    uart.busy_left = busy_polls;
    uart.poll_limit = poll_limit;
}

}  // namespace

std::ostream& operator<<(std::ostream& out, const register_access& a) {
    out << (a.kind == access_kind::lsr_read ? "LSR read " : "THR write ");
    return out << "0x" << std::hex << a.value << std::dec;
}

void reset_ready() {
    reset(false, 0, default_poll_limit);
}

void reset_ready_after(uint32_t busy_polls) {
    reset(false, busy_polls, default_poll_limit);
}

void reset_never_ready(uint32_t poll_limit) {
    reset(true, 0, poll_limit);
}

// Refers to the live log, so a later access or reset changes what the caller sees.
const std::vector<register_access>& accesses() {
    return uart.log;
}

std::vector<uint32_t> thr_writes() {
    std::vector<uint32_t> wire;
    for (const register_access& a : uart.log)
        if (a.kind == access_kind::thr_write)
            wire.push_back(a.value);
    return wire;
}

}  // namespace fake_uart

uint32_t uart_read_lsr() {
    using namespace fake_uart;
    // Checked before logging: with a limit of 3, three busy reads are logged and the fourth
    // throws, leaving the log intact.
    if (uart.busy_in_a_row == uart.poll_limit)
        throw poll_limit_reached{};
    const bool busy = uart.never_ready || uart.busy_left > 0;
    if (uart.busy_left > 0)
        --uart.busy_left;
    uart.busy_in_a_row = busy ? uart.busy_in_a_row + 1 : 0;
    const uint32_t value = busy ? lsr_busy : lsr_ready;
    uart.log.push_back({access_kind::lsr_read, value});
    return value;
}

void uart_write_thr(uint32_t value) {
    using namespace fake_uart;
    uart.log.push_back({access_kind::thr_write, value});
    // After reset_ready_after(2), the reads following each write give busy, busy, ready.
    uart.busy_left = uart.busy_polls;
}
