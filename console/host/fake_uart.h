// A stand-in for the UART in host tests. It logs every register access in
// order, and its line status follows one of three behaviours so that tests
// can see the waits before and after each write.
#pragma once

#include <stdint.h>

#include <ostream>
#include <vector>

namespace fake_uart {

enum class access_kind : uint8_t { lsr_read, thr_write };

// One register access: for a read the value returned, for a write the value
// stored.
struct register_access {
    access_kind kind;
    uint32_t value;

    bool operator==(const register_access&) const = default;
};

std::ostream& operator<<(std::ostream& out, const register_access& a);

// What LSR returns: THRE alone when ready (so code that tests any other bit
// never sees the UART ready), every bit but THRE when busy.
inline constexpr uint32_t lsr_ready = 0x20;
inline constexpr uint32_t lsr_busy = 0xFFFFFFDF;

// Thrown by an LSR read once the UART has been polled busy poll_limit times
// in a row: a wait that would never end shows up as this exception.
struct poll_limit_reached {};

// Each reset clears the log. Busy polls count again from zero after every
// THR write, which models a transmitter that takes a while per byte.
void reset_ready();
void reset_ready_after(uint32_t busy_polls);
void reset_never_ready(uint32_t poll_limit);

const std::vector<register_access>& accesses();

// The values stored into THR, in order: what went out on the wire.
std::vector<uint32_t> thr_writes();

}  // namespace fake_uart
