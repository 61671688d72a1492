// The emulated board on Unicorn 2. Behaviour of the engine that shapes this
// file (found by trying, Unicorn 2.0.1):
// - memory and unmapped-access hooks see guest (virtual) addresses, so a
//   watch over physical bytes is hooked at both its KSEG0 and KSEG1 alias;
// - in memory, MMIO and unmapped callbacks the PC register holds the start
//   of the translated block; after a CPU exception it reads 0;
// - uc_emu_stop in a code hook takes effect before that instruction runs,
//   except in a branch delay slot (the branch completes first); in a block
//   hook, before the block runs; in an MMIO callback, right after the access;
// - exceptions are never delivered to the guest: with an interrupt hook the
//   run would resume after the faulting instruction, so the hook stops it;
// - uc_emu_start returns UC_ERR_OK on a timeout.
#include "board.h"

#include <sys/mman.h>
#include <unicorn/unicorn.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <deque>
#include <unordered_map>
#include <utility>

namespace board {

namespace {

// Byte offset of the CP0 probe within the boot ROM. The boot stub starts at offset 0 and takes 19
// words, or 0x4C bytes, so it ends well before 0x100. If the stub grows past this offset, open()
// copies the probe over its tail.
constexpr uint32_t kProbeOffset = 0x100;
constexpr uint32_t kBreakWord = 0x0000000D;
constexpr uint32_t kEhbWord = 0x000000C0;
// Limit for each kind of violation, not for all together. It bounds only the records and events
// kept by violate(); the totals in the result go on counting.
constexpr std::size_t kViolationsKept = 16;

// Encodings of the few instructions the boot ROM needs.
constexpr uint32_t lui(unsigned rt, uint32_t imm) { return 0x3C000000u | rt << 16 | (imm & 0xFFFF); }
constexpr uint32_t ori(unsigned rt, unsigned rs, uint32_t imm) {
    return 0x34000000u | rs << 21 | rt << 16 | (imm & 0xFFFF);
}
constexpr uint32_t mtc0(unsigned rt, unsigned rd, unsigned sel) { return 0x40800000u | rt << 16 | rd << 11 | sel; }
constexpr uint32_t mfc0(unsigned rt, unsigned rd, unsigned sel) { return 0x40000000u | rt << 16 | rd << 11 | sel; }
constexpr uint32_t jr(unsigned rs) { return rs << 21 | 0x08; }
constexpr uint32_t kNop = 0;

// Looks at the major opcode alone, so it matches any base register, operation and offset.
constexpr bool is_cache(uint32_t w) { return w >> 26 == 0x2F; }
// sync with any stype: SPECIAL, rs = rt = rd = 0, function 0x0F.
constexpr bool is_sync(uint32_t w) { return (w & 0xFFFFF83F) == 0x0000000F; }
// BEQL, BNEL, BLEZL, BGTZL and, of REGIMM, BLTZL, BGEZL, BLTZALL, BGEZALL.
constexpr bool is_branch_likely(uint32_t w) {
    // op is the major opcode in the top six bits. For op 1 (REGIMM) the rt field is no register
    // but selects the branch, which is why it is compared with constants.
    const uint32_t op = w >> 26, rt = w >> 16 & 31;
    return (op >= 0x14 && op <= 0x17) || (op == 0x01 && (rt == 0x02 || rt == 0x03 || rt == 0x12 || rt == 0x13));
}
// One whose target is the address after its delay slot (GCC makes the slot
// conditional that way): where the run goes does not tell whether it was
// taken, only its operands do.
constexpr bool is_branch_likely_to_next(uint32_t w) { return is_branch_likely(w) && (w & 0xFFFF) == 1; }
// Takes the values of the two registers, not their numbers. The compares with zero are signed:
// 0xFFFFFFFF counts as -1, so opcode 0x16 is taken and 0x17 is not. In the REGIMM case the lowest
// bit of the rt field picks the test, as in 0x03 and 0x13 (>= 0) against 0x02 and 0x12 (< 0).
// Valid only for words that is_branch_likely() accepts.
constexpr bool branch_likely_taken(uint32_t w, uint32_t rs, uint32_t rt) {
    const auto s = static_cast<int32_t>(rs);
    switch (w >> 26) {
    case 0x14: return rs == rt;
    case 0x15: return rs != rt;
    case 0x16: return s <= 0;
    case 0x17: return s > 0;
    default: return (w >> 16 & 1) ? s >= 0 : s < 0;  // BGEZL, BGEZALL : BLTZL, BLTZALL
    }
}
// The widest load the guest can make, in bytes.
constexpr uint32_t kLongestAccess = 8;

// The filter scan() uses to decide which addresses get a code hook. on_site() classifies the word
// again when it is reached, so a new kind of traced instruction needs both a test here and a
// branch there.
constexpr bool is_traced(uint32_t w) {
    return w == kHaltWord || is_cache(w) || is_sync(w) || w == kEhbWord || is_branch_likely_to_next(w);
}

std::string hex(uint32_t v) {
    char buf[16];
    std::snprintf(buf, sizeof buf, "0x%08x", v);
    return buf;
}

// Assembles the word byte by byte, which makes the result big-endian whatever the byte order of
// the host. Guest memory is big-endian, so words read straight from the host mapping must go
// through here.
uint32_t load_be32(const uint8_t* p) {
    return uint32_t{p[0]} << 24 | uint32_t{p[1]} << 16 | uint32_t{p[2]} << 8 | uint32_t{p[3]};
}

void store_be32(uint8_t* p, uint32_t v) {
    p[0] = static_cast<uint8_t>(v >> 24);
    p[1] = static_cast<uint8_t>(v >> 16);
    p[2] = static_cast<uint8_t>(v >> 8);
    p[3] = static_cast<uint8_t>(v);
}

std::vector<uint8_t> words_to_bytes(const std::vector<uint32_t>& words) {
    std::vector<uint8_t> bytes(words.size() * 4);
    for (std::size_t i = 0; i < words.size(); ++i) store_be32(&bytes[i * 4], words[i]);
    return bytes;
}

// Emits two instructions for every value, which keeps the length of the stub fixed. ori
// zero-extends its immediate, so the upper half needs no correction when bit 15 is set: 0x81808000
// becomes lui 0x8180, then ori 0x8000.
void push_li(std::vector<uint32_t>& code, unsigned reg, uint32_t value) {
    code.push_back(lui(reg, value >> 16));
    code.push_back(ori(reg, reg, value));
}

// What boot firmware does last: processor state, arguments, jump.
std::vector<uint32_t> boot_stub(const Config& cfg) {
    std::vector<uint32_t> code;
    push_li(code, T9, cfg.status);
    code.push_back(mtc0(T9, 12, 0));
    push_li(code, T9, cfg.config);
    code.push_back(mtc0(T9, 16, 0));
    // Clears the execution hazard left by the mtc0 writes, so the instructions after it run with
    // the new Status and Config.
    code.push_back(kEhbWord);
    for (unsigned i = 0; i < 4; ++i) push_li(code, A0 + i, cfg.args[i]);
    // T9 is the scratch register of the stub and is loaded with the entry address last. The image
    // therefore starts with its own load address in T9, not with the value open() put there.
    push_li(code, T9, cfg.load_addr);
    code.push_back(jr(T9));
    // Fills the delay slot of the jump. Without it the word after the stub, a break from the ROM
    // filler, would run before the image is entered.
    code.push_back(kNop);
    return code;
}

// Reads CP0 into t0..t6; the run ends on reaching the final nop.
const std::vector<uint32_t> kProbe = {
    mfc0(T0, 12, 0), mfc0(T1, 13, 0), mfc0(T2, 14, 0), mfc0(T3, 16, 0),
    mfc0(T4, 16, 1), mfc0(T5, 15, 0), mfc0(T6, 30, 0), kNop,
};

// Returns null for a code without a name here; on_exception() then reports the bare number.
const char* exception_name(uint32_t intno) {
    // Numbering of the engine's MIPS exception codes.
    switch (intno) {
    case 12: return "address error on load or fetch";
    case 13: return "address error on store";
    case 15: return "bus error on fetch";
    case 17: return "syscall";
    case 18: return "break";
    case 19: return "coprocessor unusable";
    case 20: return "reserved instruction";
    case 21: return "integer overflow";
    case 22: return "trap";
    case 25:
    case 26: return "TLB miss on load or fetch";
    case 27: return "TLB miss on store";
    case 28: return "bus error on data access";
    default: return nullptr;
    }
}

bool in_rom(uint32_t guest) {
    // The unsigned subtraction wraps for addresses below the ROM and gives a huge value, so the
    // single comparison checks both ends.
    return is_kseg01(guest) && to_phys(guest) - kRomPhys < kRomSize;
}

}  // namespace

std::vector<uint8_t> default_after_image() {
    std::vector<uint32_t> words;
    // The index sits in the low bits, so each word differs: 0xAF7E0000 up to 0xAF7E000F, 64 bytes
    // in all. A stray copy of one of them shows which word it came from.
    for (uint32_t i = 0; i < 16; ++i) words.push_back(0xAF7E0000u | i);
    return words_to_bytes(words);
}

const char* to_string(End end) {
    switch (end) {
    case End::KernelEntered: return "KernelEntered";
    case End::HaltLoop: return "HaltLoop";
    case End::StopAddress: return "StopAddress";
    case End::Fault: return "Fault";
    case End::Budget: return "Budget";
    case End::Timeout: return "Timeout";
    }
    return "?";
}

const char* to_string(EventKind kind) {
    switch (kind) {
    case EventKind::LsrRead: return "LsrRead";
    case EventKind::ThrWrite: return "ThrWrite";
    case EventKind::Cache: return "Cache";
    case EventKind::Sync: return "Sync";
    case EventKind::Ehb: return "Ehb";
    case EventKind::MemRead: return "MemRead";
    case EventKind::MemWrite: return "MemWrite";
    case EventKind::Violation: return "Violation";
    }
    return "?";
}

// Returns copies, in the order in which the events were logged.
std::vector<Event> Result::events_of(EventKind kind) const {
    std::vector<Event> out;
    for (const Event& e : events)
        if (e.kind == kind) out.push_back(e);
    return out;
}

struct Board::Impl {
    // Guest addresses whose instruction the run looks at before it executes.
    struct Site {
        // Flags add up: one address may be a stop, the kernel entry and a scanned instruction at
        // once. It still gets a single hook, and on_site() handles the flags in a fixed order,
        // with stop first.
        bool stop = false;
        bool kernel = false;
        bool arm = false;
        bool scan = false;  // classified by the word found there at the time
    };
    struct WatchHook {
        // The user pointer of a watch callback. It carries the index of the watch as well as the
        // board, because all watches share on_watch().
        Impl* impl;
        int index;
    };

    Config cfg;
    uc_engine* uc = nullptr;
    uint8_t* ram = nullptr;  // behind the RAM mapping, so counting reads it cheaply
    bool ran = false;
    Result res;
    // Set by the first call of finish(). Later endings are ignored, so the first cause is the one
    // reported.
    bool ended = false;
    // Where fail() saw the fault. run() reports this and not the PC register, which no longer
    // holds a useful value after a CPU exception.
    uint32_t fault_pc = 0;
    // One number sequence across all kinds of events, so that UART, cache, memory and violation
    // events can be put in order against each other.
    uint64_t seq = 0;

    // How many more LSR reads will answer busy. Used only in ReadyAfter mode: run() sets it at the
    // start, each THR write reloads it and each valid LSR read takes one off.
    uint32_t busy_polls_left = 0;

    bool counting = false;
    // Instructions run outside the boot ROM. on_block() adds a block whole before it runs, so the
    // number is ahead of the guest until the block ends; on_site() and run() take off what did not
    // execute.
    uint64_t count = 0;
    uint32_t block_start = 0;
    uint32_t block_size = 0;

    std::unordered_map<uint32_t, Site> sites;
    // True while the kernel entry equals the load address and has not been reached yet. The first
    // arrival there is the boot stub entering the image, which must not be taken for the jump to
    // the kernel.
    bool kernel_first_hit_pending = false;
    bool read_armed = false;
    // The engine keeps pointers to these elements. A deque leaves them in place when it grows at
    // the end; a vector could move them and leave the callbacks with dangling pointers.
    std::deque<WatchHook> watch_hooks;
    std::vector<std::size_t> watch_recorded;
    // Indexed by the value of Violation::Kind, so there must be a slot for every enumerator.
    // Adding a kind means enlarging this array.
    std::array<std::size_t, 4> violations_of_kind{};

    explicit Impl(Config c) : cfg(std::move(c)) {}
    ~Impl() {
        // The engine goes first, because the RAM it has mapped is released right after. Both tests
        // matter when open() throws halfway, with one or both not yet created.
        if (uc) uc_close(uc);
        if (ram) munmap(ram, cfg.ram_size);
    }

    void check(uc_err err, const char* what) const {
        if (err != UC_ERR_OK) throw Error(std::string(what) + ": " + uc_strerror(err));
    }

    uint32_t reg(int r) const {
        uint32_t v = 0;
        uc_reg_read(uc, r, &v);
        return v;
    }
    void set_reg(int r, uint32_t v) { check(uc_reg_write(uc, r, &v), "setting a register"); }
    static int gpr_id(unsigned n) { return UC_MIPS_REG_0 + static_cast<int>(n); }

    bool phys_in_ram(uint32_t phys, uint32_t len) const {
        // Written without adding phys and len, whose sum could wrap around 32 bits. The first test
        // also keeps the subtraction from going below zero.
        return phys < cfg.ram_size && len <= cfg.ram_size - phys;
    }

    uint32_t ram_word(uint32_t guest) const {
        const uint32_t phys = to_phys(guest);
        // Anything outside RAM reads as 0, which is a nop, so on_block() finds no branch there and
        // corrects nothing.
        return is_kseg01(guest) && phys_in_ram(phys, 4) ? load_be32(ram + phys) : 0;
    }

    bool word_at(uint32_t guest, uint32_t& w) const {
        if (!is_kseg01(guest)) return false;
        uint8_t b[4];
        // Goes through the engine and not the host mapping, so it can read the ROM as well as RAM.
        // On failure w is left as it was.
        if (uc_mem_read(uc, to_phys(guest), b, 4) != UC_ERR_OK) return false;
        w = load_be32(b);
        return true;
    }

    // Gives back the new event so that the caller can fill in the fields of its kind. Do that at
    // once, before anything else is logged, as another append may move the events.
    Event& log(EventKind kind, uint32_t pc) {
        Event& e = res.events.emplace_back();
        e.seq = seq++;
        e.kind = kind;
        e.pc = pc;
        return e;
    }

    void finish(End end, std::string fault = {}) {
        // A stop request can still let a delay slot or the rest of an instruction run, and its
        // callbacks may ask for an end again. This test keeps the first end and its message.
        if (ended) return;
        ended = true;
        res.end = end;
        res.fault = std::move(fault);
        uc_emu_stop(uc);
    }

    void fail(std::string message, uint32_t pc) {
        if (ended) return;
        // Set only after the check above, so that a later fault cannot change the address of the
        // one already reported.
        fault_pc = pc;
        finish(End::Fault, std::move(message));
    }

    void violate(Violation v, bool stop) {
        auto kind = static_cast<std::size_t>(v.kind);
        // The message and the address are copied before v is moved into the results, since fail()
        // needs them afterwards and must get them even when the record is no longer kept.
        std::string what = v.what;
        uint32_t pc = v.pc;
        if (violations_of_kind[kind]++ < kViolationsKept) {
            Event& e = log(EventKind::Violation, v.pc);
            e.address = v.address;
            e.size = v.size;
            // The index the violation is about to get in res.violations, so it has to be read
            // before the push_back. The first violation gets 0.
            e.value = static_cast<uint32_t>(res.violations.size());
            res.violations.push_back(std::move(v));
        }
        if (stop) fail(std::move(what), pc);
    }

    // ---- the UART

    bool line_busy() const {
        switch (cfg.uart.mode) {
        case Uart::Mode::Ready: return false;
        case Uart::Mode::ReadyAfter: return busy_polls_left > 0;
        case Uart::Mode::NeverReady: return true;
        }
        return false;
    }

    void uart_violation(Violation::Kind kind, uint64_t offset, unsigned size, uint64_t value) {
        Violation v;
        v.kind = kind;
        v.offset = static_cast<uint32_t>(offset);
        // The callback is given only an offset into the device, so the address is rebuilt from a
        // fixed base and does not tell which alias the guest used.
        v.address = kUartGuest + v.offset;
        v.size = size;
        v.value = static_cast<uint32_t>(value);
        v.pc = reg(UC_MIPS_REG_PC);
        char buf[200];
        std::snprintf(buf, sizeof buf,
                      "UART %s of offset 0x%02x (%u bytes) near pc %s: only 32-bit reads of "
                      "LSR (0x14) and 32-bit writes of THR (0x00) are allowed",
                      kind == Violation::Kind::UartRead ? "read" : "write", v.offset, size,
                      hex(v.pc).c_str());
        v.what = buf;
        // A wrong UART access ends the run in every case, unlike the memory checks, whose
        // configuration decides.
        violate(std::move(v), true);
    }

    static uint64_t on_uart_read(uc_engine*, uint64_t offset, unsigned size, void* user) {
        auto* self = static_cast<Impl*>(user);
        if (offset != kUartLsr || size != 4) {
            self->uart_violation(Violation::Kind::UartRead, offset, size, 0);
            return 0;
        }
        // The status is taken before the counter goes down. With busy_polls = 3, the three reads
        // after a THR write answer 0 and the fourth answers kLsrReady. Counting down first would
        // lose one busy answer.
        uint32_t status = self->line_busy() ? 0 : kLsrReady;
        if (self->busy_polls_left > 0) --self->busy_polls_left;
        ++self->res.lsr_reads;
        if (self->cfg.record_uart_events) {
            self->log(EventKind::LsrRead, self->reg(UC_MIPS_REG_PC)).value = status;
        }
        return status;
    }

    static void on_uart_write(uc_engine*, uint64_t offset, unsigned size, uint64_t value, void* user) {
        auto* self = static_cast<Impl*>(user);
        if (offset != kUartThr || size != 4) {
            self->uart_violation(Violation::Kind::UartWrite, offset, size, value);
            return;
        }
        auto word = static_cast<uint32_t>(value);
        auto byte = static_cast<uint8_t>(word);
        // Has to come before the reload below, or in ReadyAfter mode a write to an idle line would
        // count as one made while busy. The byte goes out on the wire either way; the write is
        // only counted.
        if (self->line_busy()) ++self->res.thr_writes_while_busy;
        if (self->cfg.uart.mode == Uart::Mode::ReadyAfter) self->busy_polls_left = self->cfg.uart.busy_polls;
        ++self->res.thr_writes;
        self->res.wire.push_back(static_cast<char>(byte));
        // Keeps the whole word, while the wire gets the low byte only. A test can thus see bits
        // the guest left set above the character.
        self->res.thr_words.push_back(word);
        if (self->cfg.record_uart_events) {
            self->log(EventKind::ThrWrite, self->reg(UC_MIPS_REG_PC)).value = word;
        }
        if (self->cfg.on_wire) self->cfg.on_wire(byte);
    }

    // ---- execution hooks

    static void on_block(uc_engine*, uint64_t address, uint32_t size, void* user) {
        auto* self = static_cast<Impl*>(user);
        auto addr = static_cast<uint32_t>(address);
        if (in_rom(addr)) return;  // boot firmware, not the image
        // A block's size takes in the delay slot of the branch that ends it.
        // A branch-likely that is not taken annuls its slot and falls through
        // to the next block: the block before this one ran one instruction
        // less. One whose target is that same address is settled in on_site.
        if (self->block_size >= 8 && addr == self->block_start + self->block_size) {
            // The branch is the last word but one of the previous block. For a block of 16 bytes
            // at A, the branch is at A+8, its slot at A+12 and this block at A+16, so addr - 8
            // finds it. That block was counted as four instructions but ran three.
            const uint32_t w = self->ram_word(addr - 8);
            if (is_branch_likely(w) && !is_branch_likely_to_next(w)) --self->count;
        }
        uint64_t n = block_instructions(size);
        uint64_t budget = self->cfg.instruction_budget;
        // Tested before the block is added, so the budget is never exceeded but may not be used
        // up. With a budget of 100 and 96 counted, a block of 5 ends the run at 96. A budget of 0
        // means no limit.
        if (budget != 0 && self->count + n > budget) {
            self->finish(End::Budget);
            return;
        }
        self->count += n;
        // Left unchanged when the budget ends the run, since that block never starts. Blocks in
        // the ROM do not touch it either, so it names the last image or kernel block that was
        // entered.
        self->block_start = addr;
        self->block_size = size;
    }

    static void on_site(uc_engine*, uint64_t address, uint32_t, void* user) {
        auto* self = static_cast<Impl*>(user);
        auto addr = static_cast<uint32_t>(address);
        if (self->ended) return;
        const Site& site = self->sites.at(addr);
        if (site.stop) {
            self->finish(End::StopAddress);
            return;
        }
        if (site.kernel) {
            if (self->kernel_first_hit_pending) {
                self->kernel_first_hit_pending = false;
            } else if (!self->cfg.follow_kernel) {
                // The run ends before the first kernel instruction, and res.kernel_entered stays
                // unset. That record is filled only when the kernel is followed.
                self->finish(End::KernelEntered);
                return;
            } else if (!self->res.kernel_entered) {
                // The block hook has already counted this block whole.
                uint64_t not_yet = addr >= self->block_start
                                       ? block_instructions(self->block_start + self->block_size - addr)
                                       : 0;
                // Written at the first arrival only, so a kernel that passes its entry again does
                // not overwrite it. With counting on, a kernel entry 8 bytes into a block of 32
                // leaves (32 - 8) / 4 = 6 instructions not yet run, and these are taken off. The
                // wire length separates the output of the loader from that of the kernel.
                KernelEntry entry{addr, {}, self->count - not_yet, self->res.wire.size()};
                for (unsigned i = 0; i < 4; ++i) entry.args[i] = self->reg(gpr_id(A0 + i));
                self->res.kernel_entered = entry;
            }
        }
        // Stays set for the rest of the run. The hook runs before the instruction, so a read made
        // by the instruction at this very address is already checked.
        if (site.arm) self->read_armed = true;
        uint32_t w = 0;
        // The code may have been overwritten since scan() marked it. A word that is now an
        // ordinary instruction matches none of the tests below and leaves no trace.
        if (!site.scan || !self->word_at(addr, w)) return;
        if (w == kHaltWord) {
            self->finish(End::HaltLoop);
        } else if (is_cache(w)) {
            uint32_t base = self->reg(gpr_id(w >> 21 & 31));
            // The offset is signed, hence the casts through int16_t: 0xFFE0 is -32, so a base of
            // 0x80000020 gives the address 0x80000000.
            auto offset = static_cast<uint32_t>(static_cast<int32_t>(static_cast<int16_t>(w & 0xFFFF)));
            Event& e = self->log(EventKind::Cache, addr);
            e.op = w >> 16 & 31;
            e.address = base + offset;
            ++self->res.cache_ops;
        } else if (is_sync(w)) {
            self->log(EventKind::Sync, addr);
            ++self->res.syncs;
        } else if (w == kEhbWord) {
            self->log(EventKind::Ehb, addr);
            ++self->res.ehbs;
        } else if (is_branch_likely_to_next(w) && self->counting) {
            // The hook runs before the branch, so the registers still hold the operands it will
            // compare. If it is not taken, its slot is annulled although on_block() has counted
            // it.
            if (!branch_likely_taken(w, self->reg(gpr_id(w >> 21 & 31)), self->reg(gpr_id(w >> 16 & 31))))
                --self->count;
        }
    }

    static bool on_unmapped(uc_engine*, uc_mem_type type, uint64_t address, int size, int64_t, void* user) {
        auto* self = static_cast<Impl*>(user);
        const char* what = type == UC_MEM_WRITE_UNMAPPED ? "write to"
                           : type == UC_MEM_FETCH_UNMAPPED ? "instruction fetch from"
                                                           : "read of";
        uint32_t pc = self->reg(UC_MIPS_REG_PC);
        char buf[160];
        std::snprintf(buf, sizeof buf, "%s unmapped address %s (%d bytes) near pc %s", what,
                      hex(static_cast<uint32_t>(address)).c_str(), size, hex(pc).c_str());
        self->fail(buf, pc);
        // False tells the engine that the access was not repaired, so it gives up with an error.
        // The end is already recorded by then, and run() does not replace it with the engine's own
        // message.
        return false;
    }

    static bool on_protected(uc_engine*, uc_mem_type type, uint64_t address, int size, int64_t, void* user) {
        auto* self = static_cast<Impl*>(user);
        uint32_t pc = self->reg(UC_MIPS_REG_PC);
        char buf[160];
        std::snprintf(buf, sizeof buf, "%s of the boot ROM at %s (%d bytes) near pc %s",
                      type == UC_MEM_WRITE_PROT ? "write" : "forbidden access",
                      hex(static_cast<uint32_t>(address)).c_str(), size, hex(pc).c_str());
        self->fail(buf, pc);
        return false;
    }

    static void on_exception(uc_engine*, uint32_t intno, void* user) {
        auto* self = static_cast<Impl*>(user);
        // With counting on, on_block() has noted the block and that address is used, as the PC
        // register is of no help after an exception. Without counting the register is all there
        // is.
        uint32_t pc = self->counting ? self->block_start : self->reg(UC_MIPS_REG_PC);
        std::string name = exception_name(intno) ? exception_name(intno) : "exception " + std::to_string(intno);
        self->fail("CPU exception: " + name + " in the block at " + hex(pc), pc);
    }

    // ---- memory checks

    static void on_watch(uc_engine*, uc_mem_type type, uint64_t address, int size, int64_t value, void* user) {
        auto* hook = static_cast<WatchHook*>(user);
        Impl* self = hook->impl;
        auto index = static_cast<std::size_t>(hook->index);
        bool write = type == UC_MEM_WRITE;
        WatchTotals& totals = self->res.watch_totals[index];
        // Totals take in every access; only the events are limited. With max_events = 2, five
        // writes give a total of 5 and two events.
        ++(write ? totals.writes : totals.reads);
        if (self->watch_recorded[index] >= self->cfg.memory_watches[index].max_events) return;
        ++self->watch_recorded[index];
        Event& e = self->log(write ? EventKind::MemWrite : EventKind::MemRead, self->reg(UC_MIPS_REG_PC));
        e.address = static_cast<uint32_t>(address);
        e.size = static_cast<uint32_t>(size);
        // The hook supplies a value for writes only, so a read event has 0 here whatever was
        // loaded.
        e.value = write ? static_cast<uint32_t>(value) : 0;
        e.watch = hook->index;
    }

    bool write_allowed(uint32_t phys, uint32_t size) const {
        for (const Range& r : cfg.write_check->allowed) {
            uint32_t b = to_phys(r.begin);
            // The whole access must lie in one range. In a range of 16 bytes, a word at offset 12
            // passes (12 + 4 = 16) and one at offset 14 does not. A write across the border of two
            // adjoining ranges is refused even if both are allowed. Comparing physical addresses
            // makes a range hold for both aliases.
            if (phys >= b && phys - b + size <= r.end - r.begin) return true;
        }
        return false;
    }

    static void on_write_check(uc_engine*, uc_mem_type, uint64_t address, int size, int64_t value, void* user) {
        auto* self = static_cast<Impl*>(user);
        auto addr = static_cast<uint32_t>(address);
        auto len = static_cast<uint32_t>(size);
        if (self->write_allowed(to_phys(addr), len)) return;
        ++self->res.write_violations;
        Violation v;
        v.kind = Violation::Kind::WriteOutside;
        v.address = addr;
        v.size = len;
        v.value = static_cast<uint32_t>(value);
        v.pc = self->reg(UC_MIPS_REG_PC);
        v.what = "write of " + std::to_string(len) + " bytes at " + hex(addr) +
                 " outside the allowed ranges, near pc " + hex(v.pc);
        self->violate(std::move(v), self->cfg.write_check->stop);
    }

    static void on_read_limit(uc_engine*, uc_mem_type, uint64_t address, int size, int64_t, void* user) {
        auto* self = static_cast<Impl*>(user);
        if (!self->read_armed) return;
        auto addr = static_cast<uint32_t>(address);
        // The hook starts a few bytes early so that a word read that only
        // ends inside the range is seen too; this keeps what overlaps it.
        const Range& forbidden = self->cfg.read_limit->forbidden;
        const uint32_t phys = to_phys(addr);
        // Both ranges exclude their end. With a forbidden range from 0x1000, a word read at 0xFFC
        // ends exactly there and passes, while one at 0xFFE reaches two bytes in and is reported.
        if (phys + static_cast<uint32_t>(size) <= to_phys(forbidden.begin) ||
            phys >= to_phys(forbidden.end))
            return;
        ++self->res.read_violations;
        Violation v;
        v.kind = Violation::Kind::ForbiddenRead;
        v.address = addr;
        v.size = static_cast<uint32_t>(size);
        v.pc = self->reg(UC_MIPS_REG_PC);
        v.what = "read of " + std::to_string(size) + " bytes at " + hex(addr) +
                 " inside the forbidden range, near pc " + hex(v.pc);
        self->violate(std::move(v), self->cfg.read_limit->stop);
    }

    // ---- set-up

    void validate() const {
        if (cfg.image.empty()) throw Error("the image is empty");
        if (!is_kseg01(cfg.load_addr) || cfg.load_addr % 4 != 0)
            throw Error("load address " + hex(cfg.load_addr) + " is not a word in KSEG0 or KSEG1");
        // The engine maps memory in pages of 4 KiB. The upper limit is the UART's address rounded
        // down to 16 MiB, which keeps RAM from overlapping the device.
        if (cfg.ram_size == 0 || cfg.ram_size % 0x1000 != 0 || cfg.ram_size > (kUartPhys & ~0xFFFFFFu))
            throw Error("RAM size " + hex(cfg.ram_size) + " is not a multiple of 4 KiB up to 384 MiB");
        if (!phys_in_ram(to_phys(cfg.load_addr), static_cast<uint32_t>(cfg.image.size() + cfg.after_image.size())))
            throw Error("the image and the bytes after it do not fit in RAM at " + hex(cfg.load_addr));
        auto check_range = [](const Range& r, const char* what) {
            // Checks the last byte and not the end, which is exclusive. A range may therefore
            // reach the very top of its segment, as with an end of 0xA0000000 for KSEG0. Empty and
            // reversed ranges are refused, so the code that later uses end - 1 is well defined.
            if (!is_kseg01(r.begin) || r.end <= r.begin || to_phys(r.end - 1) < to_phys(r.begin))
                throw Error(std::string(what) + " [" + hex(r.begin) + ", " + hex(r.end) +
                            ") is not a range in KSEG0 or KSEG1");
        };
        for (const MemoryWatch& w : cfg.memory_watches) check_range(w.range, "memory watch");
        for (const Range& r : cfg.data_ranges) check_range(r, "data range");
        if (cfg.write_check)
            for (const Range& r : cfg.write_check->allowed) check_range(r, "allowed write range");
        if (cfg.read_limit) check_range(cfg.read_limit->forbidden, "forbidden read range");
    }

    void open() {
        check(uc_open(UC_ARCH_MIPS, static_cast<uc_mode>(UC_MODE_MIPS32 | UC_MODE_BIG_ENDIAN), &uc), "uc_open");
        // Refused once anything else has been done with the engine.
        check(uc_ctl_set_cpu_model(uc, UC_CPU_MIPS32_24KC), "setting the 24Kc model");
        void* mem = mmap(nullptr, cfg.ram_size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE,
                         -1, 0);
        if (mem == MAP_FAILED) throw Error("cannot allocate " + std::to_string(cfg.ram_size) + " bytes of RAM");
        // Stored before the next check, so the destructor frees the memory if one of the following
        // steps throws.
        ram = static_cast<uint8_t*>(mem);
        check(uc_mem_map_ptr(uc, 0, cfg.ram_size, UC_PROT_ALL, ram), "mapping RAM");
        check(uc_mem_map(uc, kRomPhys, kRomSize, UC_PROT_READ | UC_PROT_EXEC), "mapping the boot ROM");
        check(uc_mmio_map(uc, kUartPhys, kUartSize, on_uart_read, this, on_uart_write, this), "mapping the UART");

        // Stray execution in the ROM stops at once on a break.
        std::vector<uint32_t> rom(kRomSize / 4, kBreakWord);
        std::vector<uint32_t> stub = boot_stub(cfg);
        std::copy(stub.begin(), stub.end(), rom.begin());
        std::copy(kProbe.begin(), kProbe.end(), rom.begin() + kProbeOffset / 4);
        std::vector<uint8_t> rom_bytes = words_to_bytes(rom);
        check(uc_mem_write(uc, kRomPhys, rom_bytes.data(), rom_bytes.size()), "writing the boot ROM");

        uint32_t phys = to_phys(cfg.load_addr);
        check(uc_mem_write(uc, phys, cfg.image.data(), cfg.image.size()), "loading the image");
        check(uc_mem_write(uc, phys + static_cast<uint32_t>(cfg.image.size()), cfg.after_image.data(),
                           cfg.after_image.size()),
              "placing the bytes after the image");

        // Register 0 is fixed at zero and is left out. The rest get non-zero-looking filler first
        // and SP and RA their configured values afterwards, so this order matters. The boot stub
        // then overwrites T9 and A0 to A3.
        for (unsigned n = 1; n < 32; ++n) set_reg(gpr_id(n), entry_junk(n));
        set_reg(gpr_id(SP), cfg.sp);
        set_reg(gpr_id(RA), cfg.ra);
        set_reg(UC_MIPS_REG_HI, entry_junk(32));
        set_reg(UC_MIPS_REG_LO, entry_junk(33));
        set_reg(UC_MIPS_REG_PC, kRomGuest);
    }

    bool is_data(uint32_t link) const {
        for (const Range& r : cfg.data_ranges)
            if (to_phys(link) - to_phys(r.begin) < r.end - r.begin) return true;
        return false;
    }

    // Marks the traced instructions of code at `addr`; the image's are also
    // marked at its link address, except in its data ranges.
    void scan(uint32_t addr, const std::vector<uint8_t>& bytes, bool image) {
        // An image that copies itself runs at both places. Loaded at 0x80100000 and linked at
        // 0x81800000, a traced word at offset 0x40 is marked at 0x80100040 and 0x81800040.
        std::optional<uint32_t> link;
        if (image && cfg.link_addr != addr) link = cfg.link_addr;
        for (std::size_t off = 0; off + 4 <= bytes.size(); off += 4) {
            if (!is_traced(load_be32(&bytes[off]))) continue;
            auto o = static_cast<uint32_t>(off);
            // Data may happen to look like a traced instruction. The ranges are given in link
            // addresses, so the offset is turned into one, and the word is skipped at both places.
            if (image && is_data(cfg.link_addr + o)) continue;
            sites[addr + o].scan = true;
            if (link) sites[*link + o].scan = true;
        }
    }

    void hook(int type, void* callback, void* user, uint64_t begin, uint64_t end) {
        uc_hook h;
        // The engine takes both bounds as inclusive, and a begin above the end, such as 1 and 0,
        // means every address. The handle is dropped, so a hook stays until the engine is closed.
        check(uc_hook_add(uc, &h, type, callback, user, begin, end), "adding a hook");
    }

    // Both KSEG0 and KSEG1 views of a range of physical bytes.
    void hook_aliases(int type, void* callback, void* user, const Range& r) {
        for (uint32_t base : {kKseg0, kKseg1})
            hook(type, callback, user, base | to_phys(r.begin), base | to_phys(r.end - 1));
    }

    void install_hooks() {
        for (uint32_t a : cfg.stop_at) sites[a].stop = true;
        if (cfg.kernel_entry) {
            sites[*cfg.kernel_entry].kernel = true;
            kernel_first_hit_pending = *cfg.kernel_entry == cfg.load_addr;
        }
        if (cfg.read_limit) {
            if (cfg.read_limit->arm_at) sites[*cfg.read_limit->arm_at].arm = true;
            // Without an address to arm at, the limit holds from the first instruction.
            read_armed = !cfg.read_limit->arm_at;
        }
        // Scan what is in RAM, so bytes patched before the run count.
        std::vector<uint8_t> code(cfg.image.size());
        check(uc_mem_read(uc, to_phys(cfg.load_addr), code.data(), code.size()), "reading the image");
        scan(cfg.load_addr, code, true);
        for (const CodeRange& c : cfg.extra_code) scan(c.addr, c.bytes, false);

        // Must follow all the code that fills sites: an address added later would have no hook.
        // Each hook covers a single address, so on_site() finds its entry in the map every time.
        for (const auto& [addr, site] : sites) hook(UC_HOOK_CODE, reinterpret_cast<void*>(on_site), this, addr, addr);

        // A budget needs the count, so it turns counting on even if the result was not asked for
        // it.
        counting = cfg.count_instructions || cfg.instruction_budget != 0;
        if (counting) hook(UC_HOOK_BLOCK, reinterpret_cast<void*>(on_block), this, 1, 0);
        hook(UC_HOOK_MEM_UNMAPPED, reinterpret_cast<void*>(on_unmapped), this, 1, 0);
        hook(UC_HOOK_MEM_PROT, reinterpret_cast<void*>(on_protected), this, 1, 0);
        hook(UC_HOOK_INTR, reinterpret_cast<void*>(on_exception), this, 1, 0);

        res.watch_totals.resize(cfg.memory_watches.size());
        watch_recorded.assign(cfg.memory_watches.size(), 0);
        for (std::size_t i = 0; i < cfg.memory_watches.size(); ++i) {
            const MemoryWatch& w = cfg.memory_watches[i];
            int type = w.kind == MemoryWatch::Kind::Read    ? UC_HOOK_MEM_READ
                       : w.kind == MemoryWatch::Kind::Write ? UC_HOOK_MEM_WRITE
                                                            : UC_HOOK_MEM_READ | UC_HOOK_MEM_WRITE;
            WatchHook& wh = watch_hooks.emplace_back(WatchHook{this, static_cast<int>(i)});
            hook_aliases(type, reinterpret_cast<void*>(on_watch), &wh, w.range);
        }
        if (cfg.write_check)
            hook_aliases(UC_HOOK_MEM_WRITE, reinterpret_cast<void*>(on_write_check), this,
                         Range{kKseg0, kKseg0 + cfg.ram_size});
        if (cfg.read_limit)
            hook_aliases(UC_HOOK_MEM_READ, reinterpret_cast<void*>(on_read_limit), this,
                         {cfg.read_limit->forbidden.begin - (kLongestAccess - 1), cfg.read_limit->forbidden.end});
    }

    Registers registers() const {
        Registers r;
        for (unsigned n = 0; n < 32; ++n) r.gpr[n] = reg(gpr_id(n));
        r.hi = reg(UC_MIPS_REG_HI);
        r.lo = reg(UC_MIPS_REG_LO);
        r.pc = reg(UC_MIPS_REG_PC);
        return r;
    }

    Result run() {
        if (ran) throw Error("a board runs once; make a new one for the next scenario");
        ran = true;
        install_hooks();
        if (cfg.uart.mode == Uart::Mode::ReadyAfter) busy_polls_left = cfg.uart.busy_polls;

        auto t0 = std::chrono::steady_clock::now();
        // The end address is no aligned instruction address, so the run is ended by a hook, an
        // error or the timeout. The engine wants microseconds; widening to 64 bits before
        // multiplying keeps long timeouts from overflowing.
        uc_err err = uc_emu_start(uc, kRomGuest, 0xFFFFFFFF, uint64_t{cfg.timeout_ms} * 1000, 0);
        res.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();

        if (!ended) {
            if (err != UC_ERR_OK) {
                uint32_t pc = counting ? block_start : reg(UC_MIPS_REG_PC);
                fail(std::string(uc_strerror(err)) + " near pc " + hex(pc), pc);
            } else if (cfg.timeout_ms != 0) {
                finish(End::Timeout);
            } else {
                fail("the engine stopped for no known reason", reg(UC_MIPS_REG_PC));
            }
        }
        res.regs = registers();
        res.pc = res.end == End::Fault ? fault_pc : res.regs.pc;
        res.counted = counting;
        if (counting) {
            // A stop on a hook inside a block: the rest of it never ran.
            uint32_t block_end = block_start + block_size;
            bool stopped_on_hook = res.end == End::KernelEntered || res.end == End::HaltLoop ||
                                   res.end == End::StopAddress;
            // The instruction at res.pc has not run either, so it is taken off too. In a block of
            // 32 bytes stopped at offset 20, (32 - 20) / 4 = 3 of the 8 instructions are removed
            // and 5 remain. A budget stop is left out because its block was never added.
            if (stopped_on_hook && res.pc >= block_start && res.pc < block_end)
                count -= block_instructions(block_end - res.pc);
            res.instructions = count;
        }
        return std::move(res);
    }

    Cp0 read_cp0() {
        // The probe runs on the guest's own CPU and overwrites T0 to T6 and the PC, so the whole
        // context is put aside and restored afterwards.
        uc_context* saved = nullptr;
        check(uc_context_alloc(uc, &saved), "allocating a CPU context");
        check(uc_context_save(uc, saved), "saving the CPU context");
        uint32_t begin = kRomGuest + kProbeOffset;
        // The address of the final nop: 8 words give 7 * 4 = 28 bytes past the start. The engine
        // stops on reaching it, after all seven reads are done.
        uint32_t until = begin + static_cast<uint32_t>(kProbe.size() - 1) * 4;
        uc_err err = uc_emu_start(uc, begin, until, 0, 0);
        Cp0 c;
        c.status = reg(gpr_id(T0));
        c.cause = reg(gpr_id(T1));
        c.epc = reg(gpr_id(T2));
        c.config = reg(gpr_id(T3));
        c.config1 = reg(gpr_id(T4));
        c.prid = reg(gpr_id(T5));
        c.error_epc = reg(gpr_id(T6));
        uc_err restored = uc_context_restore(uc, saved);
        uc_context_free(saved);
        // Errors are raised only now, after the registers have been restored and the saved context
        // freed, so a failed probe neither leaks it nor skips the restore.
        check(err, "running the CP0 probe");
        check(restored, "restoring the CPU context");
        return c;
    }
};

Board::Board(Config config) : impl_(std::make_unique<Impl>(std::move(config))) {
    // Comes before open(), which relies on the checked sizes and addresses. If either throws,
    // impl_ is already built and its destructor releases what was created.
    impl_->validate();
    impl_->open();
}

Board::~Board() = default;

Result Board::run() { return impl_->run(); }
Cp0 Board::read_cp0() { return impl_->read_cp0(); }
Registers Board::registers() const { return impl_->registers(); }
const Config& Board::config() const { return impl_->cfg; }

std::vector<uint8_t> Board::read_phys(uint32_t phys, std::size_t len) const {
    std::vector<uint8_t> out(len);
    if (uc_mem_read(impl_->uc, phys, out.data(), len) != UC_ERR_OK)
        throw Error("cannot read " + std::to_string(len) + " bytes at physical " + hex(phys));
    return out;
}

void Board::write_phys(uint32_t phys, std::span<const uint8_t> bytes) {
    // A patch inside the image made before run() is also seen by the tracing, because
    // install_hooks() reads the image back from RAM.
    if (uc_mem_write(impl_->uc, phys, bytes.data(), bytes.size()) != UC_ERR_OK)
        throw Error("cannot write " + std::to_string(bytes.size()) + " bytes at physical " + hex(phys));
}

static uint32_t guest_to_phys(uint32_t guest) {
    // Refuses an address outside the two direct-mapped segments, as there is no fixed physical
    // address for it here. Only the first byte is tested; the rest is left to the engine's own
    // bounds check.
    if (!is_kseg01(guest)) throw Error("address " + hex(guest) + " is not in KSEG0 or KSEG1");
    return to_phys(guest);
}

std::vector<uint8_t> Board::read(uint32_t guest, std::size_t len) const {
    return read_phys(guest_to_phys(guest), len);
}

uint32_t Board::read32(uint32_t guest) const { return load_be32(read(guest, 4).data()); }

void Board::write(uint32_t guest, std::span<const uint8_t> bytes) { write_phys(guest_to_phys(guest), bytes); }

void Board::write32(uint32_t guest, uint32_t value) {
    uint8_t b[4];
    store_be32(b, value);
    write(guest, b);
}

}  // namespace board
