// The emulated router board: a big-endian MIPS32r2 24Kc on Unicorn 2 with
// RAM at physical 0, a 16550 UART window and a boot ROM that enters an image
// the way boot firmware does. Tests drive it directly; tools/board/main.cpp
// is the command-line front end.
//
// Addresses called "guest" are what the processor uses: KSEG0 (0x8xxxxxxx)
// or KSEG1 (0xAxxxxxxx), both reaching physical memory at addr & 0x1FFFFFFF.
// Addresses called "phys" are physical.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <vector>

namespace board {

// Raised for mistakes of the host side (bad configuration, an address outside
// RAM, a second run); never for anything the guest does.
struct Error : std::runtime_error {
    using std::runtime_error::runtime_error;
};

inline constexpr uint32_t kKseg0 = 0x80000000;
inline constexpr uint32_t kKseg1 = 0xA0000000;
inline constexpr uint32_t kUartPhys = 0x18020000;
inline constexpr uint32_t kUartGuest = kKseg1 | kUartPhys;
inline constexpr uint32_t kUartSize = 0x1000;
inline constexpr uint32_t kUartThr = 0x00;
inline constexpr uint32_t kUartLsr = 0x14;
inline constexpr uint32_t kLsrReady = 0x60;  // THRE | TEMT
inline constexpr uint32_t kRomPhys = 0x1FC00000;
inline constexpr uint32_t kRomGuest = kKseg1 | kRomPhys;
inline constexpr uint32_t kRomSize = 0x1000;
inline constexpr uint32_t kHaltWord = 0x1000FFFF;  // b . (branch to itself)

constexpr bool is_kseg01(uint32_t guest) { return (guest & 0xC0000000) == 0x80000000; }
constexpr uint32_t to_phys(uint32_t guest) { return guest & 0x1FFFFFFF; }
constexpr uint32_t to_kseg0(uint32_t guest) { return kKseg0 | to_phys(guest); }
constexpr uint32_t to_kseg1(uint32_t guest) { return kKseg1 | to_phys(guest); }

// Register numbers, to index Registers::gpr.
enum Gpr : unsigned {
    ZERO, AT, V0, V1, A0, A1, A2, A3,
    T0, T1, T2, T3, T4, T5, T6, T7,
    S0, S1, S2, S3, S4, S5, S6, S7,
    T8, T9, K0, K1, GP, SP, FP, RA,
};

// What every GPR the boot ROM does not set holds at entry (nn = register
// number; hi is 0x20, lo 0x21), so a test can tell when start-up code used a
// register it never wrote.
constexpr uint32_t entry_junk(unsigned reg) { return 0xDEAD0000u | reg; }

struct Registers {
    std::array<uint32_t, 32> gpr{};
    uint32_t hi = 0;
    uint32_t lo = 0;
    uint32_t pc = 0;
    bool operator==(const Registers&) const = default;
};

struct Cp0 {
    uint32_t status = 0;
    uint32_t cause = 0;
    uint32_t epc = 0;
    uint32_t config = 0;
    uint32_t config1 = 0;
    uint32_t prid = 0;
    uint32_t error_epc = 0;
};

// How the UART's line status answers polls. ReadyAfter(N): at the start of
// the run and after each THR write, the next N LSR reads show THRE clear.
struct Uart {
    enum class Mode { Ready, ReadyAfter, NeverReady };
    Mode mode = Mode::Ready;
    uint32_t busy_polls = 0;

    static Uart ready() { return {}; }
    static Uart ready_after(uint32_t polls) { return {Mode::ReadyAfter, polls}; }
    static Uart never_ready() { return {Mode::NeverReady, 0}; }
};

// [begin, end) in guest addresses; KSEG0 and KSEG1 views of the same bytes
// are the same range.
struct Range {
    uint32_t begin = 0;
    uint32_t end = 0;
};

struct MemoryWatch {
    enum class Kind { Read, Write, Both };
    Range range;
    Kind kind = Kind::Both;
    std::string name;
    // Accesses recorded in the event log; the totals count all of them.
    std::size_t max_events = SIZE_MAX;
};

// Guest writes to RAM outside `allowed` are violations.
struct WriteCheck {
    std::vector<Range> allowed;
    bool stop = false;  // end the run (end = Fault) at the first one
};

// Guest reads inside `forbidden` are violations once execution has reached
// `arm_at` (from the start when unset).
struct ReadLimit {
    Range forbidden;
    std::optional<uint32_t> arm_at;
    bool stop = false;
};

// Code that will be at `addr` during the run besides the image (the default
// kernel, say): scanned like the image for halt loops and cache/sync/ehb.
struct CodeRange {
    uint32_t addr = 0;
    std::vector<uint8_t> bytes;
};

// 64 bytes placed after the image by default: the words 0xAF7E0000..0xAF7E000F.
std::vector<uint8_t> default_after_image();

struct Config {
    std::vector<uint8_t> image;
    uint32_t load_addr = 0x81800000;
    std::vector<uint8_t> after_image = default_after_image();
    std::array<uint32_t, 4> args{};  // a0..a3 at entry
    // Entry Status: BEV | ERL, as after reset. Unicorn's 24Kc keeps only the
    // bits in 0x1278FF1F (CU1..CU3 cannot be set).
    uint32_t status = 0x00400004;
    // Entry Config: the 24Kc's own Config0 (M, BE, AR=1, MT=TLB) with K0=2
    // (uncached), as after reset. Only K0 is writable; the rest is ignored.
    uint32_t config = 0x80008482;
    uint32_t sp = 0;
    uint32_t ra = 0;
    uint32_t ram_size = 64u << 20;
    Uart uart;
    // Instructions the image may execute (0 = unlimited); the boot ROM's are
    // not counted. Past it the run ends for good with End::Budget.
    uint64_t instruction_budget = 0;
    // Count executed instructions even without a budget (costs ~20% speed).
    bool count_instructions = true;
    uint32_t timeout_ms = 0;  // 0 = none
    // Reaching one of these ends the run before the instruction executes
    // (except in a branch delay slot: there the branch completes first).
    std::vector<uint32_t> stop_at;
    // Reaching it ends the run with End::KernelEntered. When the image itself
    // is loaded there, its first instruction does not count.
    std::optional<uint32_t> kernel_entry = 0x80060000;
    // Go on into the kernel instead of ending there: the entry is recorded
    // in Result::kernel_entered (give the kernel's code as extra_code, so
    // that its halt loop ends the run).
    bool follow_kernel = false;
    // Where the image runs after relocating itself; its code is traced at
    // both the load and the link address.
    uint32_t link_addr = 0x81800000;
    // Ranges of the image that hold data, not code (as link addresses, e.g.
    // payload_start..payload_end): not scanned for halt loops and
    // cache/sync/ehb. Worth giving for a large payload: about one word in 64
    // of compressed data looks like a cache instruction, and every hooked
    // address slows down the translation of every instruction.
    std::vector<Range> data_ranges;
    std::vector<CodeRange> extra_code;
    std::vector<MemoryWatch> memory_watches;
    std::optional<WriteCheck> write_check;
    std::optional<ReadLimit> read_limit;
    // LSR reads and THR writes in the event log; counted either way.
    bool record_uart_events = true;
    // Called with each byte as it goes on the wire.
    std::function<void(uint8_t)> on_wire;
};

enum class End { KernelEntered, HaltLoop, StopAddress, Fault, Budget, Timeout };
const char* to_string(End end);

enum class EventKind { LsrRead, ThrWrite, Cache, Sync, Ehb, MemRead, MemWrite, Violation };
const char* to_string(EventKind kind);

// One entry of the run log. `seq` comes from one counter for all kinds.
struct Event {
    uint64_t seq = 0;
    EventKind kind = EventKind::Sync;
    // Exact for Cache/Sync/Ehb; the start of the translated block otherwise.
    uint32_t pc = 0;
    // Cache: effective address. MemRead/MemWrite/Violation: the guest address
    // accessed (for UART violations, the UART guest address).
    uint32_t address = 0;
    // ThrWrite: the 32-bit word written. LsrRead: the status returned.
    // MemWrite: the value written. Violation: index into Result::violations.
    uint32_t value = 0;
    uint32_t size = 0;
    uint32_t op = 0;  // Cache: bits 20..16 of the instruction
    int watch = -1;   // MemRead/MemWrite: index into Config::memory_watches
};

struct Violation {
    enum class Kind { UartRead, UartWrite, WriteOutside, ForbiddenRead };
    Kind kind = Kind::UartRead;
    uint32_t address = 0;  // guest address (UART: kUartGuest + offset)
    uint32_t offset = 0;   // UART register offset
    uint32_t size = 0;
    uint32_t value = 0;    // for writes
    uint32_t pc = 0;       // start of the translated block
    std::string what;
};

struct WatchTotals {
    uint64_t reads = 0;
    uint64_t writes = 0;
};

// The moment the kernel was entered, when the run followed it.
struct KernelEntry {
    uint32_t pc = 0;
    std::array<uint32_t, 4> args{};  // a0..a3 as the kernel received them
    uint64_t instructions = 0;       // executed by then
    std::size_t wire_bytes = 0;      // on the wire by then
};

struct Result {
    End end = End::Fault;
    std::optional<KernelEntry> kernel_entered;
    uint32_t pc = 0;  // for faults: the start of the translated block
    Registers regs;
    std::string wire;
    std::vector<uint32_t> thr_words;  // every THR write, in order
    std::vector<Event> events;
    uint64_t lsr_reads = 0;
    uint64_t thr_writes = 0;
    uint64_t thr_writes_while_busy = 0;  // THR written while LSR showed busy
    uint64_t cache_ops = 0;
    uint64_t syncs = 0;
    uint64_t ehbs = 0;
    bool counted = false;    // instructions below is meaningful
    uint64_t instructions = 0;
    std::string fault;
    std::vector<Violation> violations;  // the first 16 of each kind
    uint64_t write_violations = 0;
    uint64_t read_violations = 0;
    std::vector<WatchTotals> watch_totals;  // per Config::memory_watches
    double seconds = 0;

    std::vector<Event> events_of(EventKind kind) const;
    uint32_t gpr(unsigned reg) const { return regs.gpr.at(reg); }
};

class Board {
public:
    explicit Board(Config config);
    ~Board();
    Board(const Board&) = delete;
    Board& operator=(const Board&) = delete;

    // Enters the image through the boot ROM and runs until an end. Once only.
    Result run();

    // Status, Config, Cause... as the guest reads them with mfc0, by running a
    // probe in the boot ROM; registers, PC and memory are left as they were.
    Cp0 read_cp0();
    Registers registers() const;

    std::vector<uint8_t> read(uint32_t guest, std::size_t len) const;
    uint32_t read32(uint32_t guest) const;  // big-endian
    void write(uint32_t guest, std::span<const uint8_t> bytes);
    void write32(uint32_t guest, uint32_t value);
    std::vector<uint8_t> read_phys(uint32_t phys, std::size_t len) const;
    void write_phys(uint32_t phys, std::span<const uint8_t> bytes);

    const Config& config() const;

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

// Instructions a translated block of `size` bytes holds, the delay slot of
// the branch that ends it included. The run takes one back for each
// branch-likely that is not taken, as that annuls its slot: from where the
// run goes next, or, for one whose target is the address after its slot,
// from its operands (found in the scanned code: the image and extra_code).
constexpr uint64_t block_instructions(uint32_t size) { return size / 4; }

// Name to address, from an ELF32 big-endian file's symbol table.
class Symbols {
public:
    std::map<std::string, uint32_t> table;

    uint32_t at(const std::string& name) const;  // throws Error naming it
    std::optional<uint32_t> find(const std::string& name) const;
};
Symbols load_symbols(const std::string& elf_path);

std::vector<uint8_t> read_file(const std::string& path);

}  // namespace board
