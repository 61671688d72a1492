// Self-test of the emulated board on the guest programs beside this file.
#include "board.h"

#include <gtest/gtest.h>

#include <sys/wait.h>

#include <cstdio>
#include <map>
#include <string>
#include <vector>

namespace {

using board::Config;
using board::End;
using board::EventKind;
using board::Result;
using board::Uart;
using board::Violation;

// A guest program in both forms the tests need: the raw bytes for Config::image, and the symbols
// of the matching .elf, which turn labels into addresses.
struct Guest {
    std::vector<uint8_t> image;
    board::Symbols symbols;
};

std::string guest_path(const std::string& name, const char* ext) {
    return std::string(BOARD_SELFTEST_GUESTS) + "/" + name + ext;
}

// Reads a guest's two files on first use and keeps them for the rest of the process.
const Guest& guest(const std::string& name) {
    static std::map<std::string, Guest> loaded;
    auto it = loaded.find(name);
    if (it == loaded.end()) {
        Guest g{board::read_file(guest_path(name, ".bin")), board::load_symbols(guest_path(name, ".elf"))};
        it = loaded.emplace(name, std::move(g)).first;
    }
    // The reference stays valid while further guests are loaded, because std::map never moves its
    // nodes. A container that relocates its elements would break callers.
    return it->second;
}

// The address as linked. A board that loads the image elsewhere, as the trace test does, starts at
// a different address.
uint32_t sym(const std::string& name, const std::string& symbol) { return guest(name).symbols.at(symbol); }

// A board that runs away fails its test instead of hanging it.
constexpr uint32_t kGuardMs = 5000;

// The image is copied, so a test can change its Config without touching the cached guest.
Config config_for(const std::string& name) {
    Config c;
    c.image = guest(name).image;
    c.timeout_ms = kGuardMs;
    return c;
}

// A fresh board for one run, since a second run() on the same board throws. Tests that inspect the
// board itself build their own.
Result run(const Config& c) {
    board::Board b(c);
    return b.run();
}

// ---------------------------------------------------------------- UART

TEST(BoardUart, LineStatusModes) {
    // A budget of 0 is passed on as it stands, while a timeout_ms of 0 leaves the guard from
    // config_for in place.
    struct Case {
        const char* name;
        Uart uart;
        uint64_t budget;
        uint32_t timeout_ms;
        End end;
        std::string wire;
        uint64_t lsr_reads;  // 0: not checked (depends on how far it ran)
    };
    // uart_hello polls before a byte and not after it. With the UART ready, four bytes cost 4 LSR
    // reads; with three busy polls per byte they cost 4 * (3 + 1) = 16. A UART that is never ready
    // lets no byte out, so a budget or a timeout has to end the run.
    const Case cases[] = {
        {"ready", Uart::ready(), 0, 0, End::HaltLoop, "Hi\n\r", 4},
        {"ready after 3 polls", Uart::ready_after(3), 0, 0, End::HaltLoop, "Hi\n\r", 16},
        {"never ready, budget", Uart::never_ready(), 10000, 0, End::Budget, "", 0},
        {"never ready, timeout", Uart::never_ready(), 0, 50, End::Timeout, "", 0},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        Config c = config_for("uart_hello");
        c.uart = k.uart;
        c.instruction_budget = k.budget;
        if (k.timeout_ms != 0) {
            c.timeout_ms = k.timeout_ms;
        }
        Result r = run(c);
        EXPECT_EQ(r.end, k.end) << r.fault;
        EXPECT_EQ(r.wire, k.wire);
        // For the never-ready cases this demands zero writes: the guest must not give up waiting
        // and store anyway.
        EXPECT_EQ(r.thr_writes, k.wire.size());
        EXPECT_EQ(r.thr_writes_while_busy, 0u);
        if (k.lsr_reads != 0) {
            EXPECT_EQ(r.lsr_reads, k.lsr_reads);
        }
        if (k.end == End::HaltLoop) {
            EXPECT_EQ(r.pc, sym("uart_hello", "halt"));
        }
        if (k.end == End::Budget) {
            // It stops at a block boundary without going over; the poll
            // loop is one block of four instructions.
            EXPECT_LE(r.instructions, k.budget);
            // With a budget of 10000 the count must land in 9997..10000. That allows at most 10000
            // / 4 = 2500 polls, and the bound of 2000 below leaves room for other code.
            EXPECT_GT(r.instructions, k.budget - 4);
            EXPECT_GT(r.lsr_reads, 2000u);
        }
    }
}

TEST(BoardUart, LogKeepsPollsAndBytesInOrder) {
    Config c = config_for("uart_hello");
    c.uart = Uart::ready_after(2);
    Result r = run(c);
    ASSERT_EQ(r.end, End::HaltLoop) << r.fault;

    std::vector<std::pair<EventKind, uint32_t>> expected;
    // Two busy polls, one ready poll, then the write: 4 events per byte, 16 in all. The busy count
    // starts afresh after a write. Totals alone would miss a write that came before its polls.
    for (char ch : std::string("Hi\n\r")) {
        expected.insert(expected.end(), {{EventKind::LsrRead, 0}, {EventKind::LsrRead, 0},
                                         {EventKind::LsrRead, board::kLsrReady},
                                         {EventKind::ThrWrite, static_cast<uint32_t>(ch)}});
    }
    std::vector<std::pair<EventKind, uint32_t>> got;
    for (std::size_t i = 0; i < r.events.size(); ++i) {
        got.emplace_back(r.events[i].kind, r.events[i].value);
        if (i > 0) {
            EXPECT_GT(r.events[i].seq, r.events[i - 1].seq);
        }
    }
    EXPECT_EQ(got, expected);
    EXPECT_EQ(r.thr_words, (std::vector<uint32_t>{'H', 'i', '\n', '\r'}));
}

// The byte reaches the wire whatever the line status says, so the wire cannot reveal a missing
// wait. The busy counter does: 0 on a ready UART, 1 on one that is never ready.
TEST(BoardUart, CountsBytesWrittenWithoutWaitingForTheLine) {
    for (auto [uart, busy] : {std::pair{Uart::ready(), 0u}, std::pair{Uart::never_ready(), 1u}}) {
        Config c = config_for("faults");
        // The faults guest takes the address of the routine to run as its first boot argument, so
        // one image serves many cases.
        c.args[0] = sym("faults", "blind_write");
        c.uart = uart;
        Result r = run(c);
        EXPECT_EQ(r.end, End::HaltLoop) << r.fault;
        EXPECT_EQ(r.wire, "X");
        EXPECT_EQ(r.thr_writes_while_busy, busy);
    }
}

TEST(BoardUart, EventRecordingCanBeOffWhileCountsGoOn) {
    Config c = config_for("uart_hello");
    // Turning the log off must leave the counters, the collected wire and the on_wire callback
    // working.
    c.record_uart_events = false;
    std::string streamed;
    c.on_wire = [&streamed](uint8_t b) { streamed.push_back(static_cast<char>(b)); };
    Result r = run(c);
    EXPECT_TRUE(r.events.empty());
    EXPECT_EQ(r.lsr_reads, 4u);
    EXPECT_EQ(r.wire, "Hi\n\r");
    EXPECT_EQ(streamed, "Hi\n\r");
}

// ---------------------------------------------------------------- entry

TEST(BoardEntry, EntersLikeBootFirmware) {
    struct Case {
        uint32_t status;
        uint32_t status_read;  // what the 24Kc keeps of it
    };
    // The middle case sets bit 29 of Status, the coprocessor 1 enable, and expects it to read back
    // clear: 0x30400004 becomes 0x10400004. The other two values come back unchanged.
    for (auto [status, status_read] : {Case{0x10400004, 0x10400004}, Case{0x30400004, 0x10400004},
                                       Case{0x00000000, 0x00000000}}) {
        SCOPED_TRACE(status);
        Config c = config_for("entry");
        c.args = {0x00000000, 0x81F00000, 0xFFFFFFFF, 0x12345678};
        c.sp = 0x8FFFFFF0;
        c.ra = 0xBADC0DE0;
        c.status = status;
        board::Board b(c);
        // Checked before the run, while the guest cannot have written there yet.
        EXPECT_EQ(b.read(c.load_addr + static_cast<uint32_t>(c.image.size()), 64), board::default_after_image());
        Result r = b.run();
        ASSERT_EQ(r.end, End::HaltLoop) << r.fault;

        for (unsigned i = 0; i < 4; ++i) EXPECT_EQ(r.gpr(board::A0 + i), c.args[i]);
        EXPECT_EQ(r.gpr(board::T9), c.load_addr);
        EXPECT_EQ(r.gpr(board::SP), c.sp);
        EXPECT_EQ(r.gpr(board::RA), c.ra);
        EXPECT_EQ(r.gpr(board::ZERO), 0u);
        // A sample of the registers that carry no boot value: they hold known junk, so guest code
        // cannot count on finding zero there. Indexes 32 and 33 of the same junk stand for hi and
        // lo.
        for (unsigned n : {1u, 2u, 3u, 9u, 15u, 16u, 24u, 26u, 27u, 28u, 30u})
            EXPECT_EQ(r.gpr(n), board::entry_junk(n)) << "register " << n;
        EXPECT_EQ(r.regs.hi, board::entry_junk(32));
        EXPECT_EQ(r.regs.lo, board::entry_junk(33));

        // Reading CP0 must not disturb the CPU: the registers are compared before and after, and a
        // second read must give the same Config.
        board::Registers before = b.registers();
        board::Cp0 cp0 = b.read_cp0();
        EXPECT_EQ(cp0.status, status_read);
        EXPECT_EQ(cp0.config, 0x80008483u);  // the guest set K0 = 3
        EXPECT_EQ(b.registers(), before);
        EXPECT_EQ(b.read_cp0().config, cp0.config);
    }
}

// ---------------------------------------------------------------- trace

TEST(BoardTrace, CacheOpsAndBarriersAtLoadAndLinkAddresses) {
    const uint32_t link = 0x81800000;
    const uint32_t linked = sym("trace", "linked");
    // The second pass loads at the uncached alias of the link address. Execution starts at the
    // load address and goes on at the linked one, so in both passes the first Sync is expected at
    // load and the later events at linked + n.
    for (uint32_t load : {link, board::to_kseg1(link)}) {
        SCOPED_TRACE(load);
        Config c = config_for("trace");
        c.load_addr = load;
        c.link_addr = link;
        Result r = run(c);
        ASSERT_EQ(r.end, End::KernelEntered) << r.fault;
        EXPECT_EQ(r.pc, 0x80060000u);
        EXPECT_EQ(r.gpr(board::A0), 0x11u);
        EXPECT_EQ(r.gpr(board::A3), 0x44u);
        EXPECT_EQ(r.instructions, 18u);  // exact although the stop is mid-block

        struct Want {
            EventKind kind;
            uint32_t pc;
            uint32_t op;
            uint32_t address;
        };
        // Barriers carry 0 for op and address. The address 0x810000FC is not a multiple of 32: the
        // trace reports what the guest gave, not the start of the cache line.
        const Want want[] = {
            {EventKind::Sync, load, 0, 0},
            {EventKind::Cache, linked + 4, 0x15, 0x81000020},
            {EventKind::Sync, linked + 8, 0, 0},
            {EventKind::Cache, linked + 16, 0x10, 0x810000FC},
            {EventKind::Ehb, linked + 20, 0, 0},
        };
        ASSERT_EQ(r.events.size(), std::size(want));
        for (std::size_t i = 0; i < std::size(want); ++i) {
            SCOPED_TRACE(i);
            EXPECT_EQ(r.events[i].kind, want[i].kind);
            EXPECT_EQ(r.events[i].pc, want[i].pc);
            EXPECT_EQ(r.events[i].op, want[i].op);
            EXPECT_EQ(r.events[i].address, want[i].address);
        }
        EXPECT_EQ(r.cache_ops, 2u);
        EXPECT_EQ(r.syncs, 2u);
        EXPECT_EQ(r.ehbs, 1u);
    }
}

TEST(BoardTrace, DataRangesAreNotTraced) {
    const uint32_t linked = sym("trace", "linked");
    Config c = config_for("trace");
    // The range is half-open and ends just past the last traced instruction, at linked + 20. It
    // hides both cache operations, the second sync and the ehb, although they still execute; the
    // sync at the load address is left.
    c.data_ranges = {{linked, linked + 24}};
    Result r = run(c);
    ASSERT_EQ(r.end, End::KernelEntered) << r.fault;
    ASSERT_EQ(r.events.size(), 1u);
    EXPECT_EQ(r.events[0].kind, EventKind::Sync);
    EXPECT_EQ(r.events[0].pc, c.load_addr);
}

// Runs `c` with `kernel` in RAM at 0x80060000 and known to the board as code.
Result run_with_kernel(Config c, const std::vector<uint8_t>& kernel) {
    // The Config is a copy, so adding the kernel leaves the caller's as it was. The bytes must be
    // in RAM before run(), which works once per board.
    c.extra_code = {{0x80060000, kernel}};
    board::Board b(c);
    b.write(0x80060000, kernel);
    return b.run();
}

TEST(BoardTrace, ExtraCodeIsTracedLikeTheImage) {
    // What the kernel at 0x80060000 would be: sync; b .; nop
    const std::vector<uint8_t> kernel = {0x00, 0x00, 0x00, 0x0F, 0x10, 0x00, 0xFF, 0xFF, 0, 0, 0, 0};
    Config c = config_for("trace");
    // With no entry address set, reaching 0x80060000 does not end the run. The kernel's sync is
    // traced, then its branch to itself at 0x80060004 counts as the halt loop.
    c.kernel_entry.reset();
    Result r = run_with_kernel(c, kernel);
    EXPECT_EQ(r.end, End::HaltLoop) << r.fault;
    EXPECT_EQ(r.pc, 0x80060004u);
    ASSERT_FALSE(r.events.empty());
    EXPECT_EQ(r.events.back().kind, EventKind::Sync);
    EXPECT_EQ(r.events.back().pc, 0x80060000u);
}

TEST(BoardTrace, FollowedKernelIsRecordedAndRunsOn) {
    const std::vector<uint8_t> kernel = {0x10, 0x00, 0xFF, 0xFF, 0, 0, 0, 0};  // b .; nop
    Config c = config_for("trace");
    // The entry is noted in kernel_entered instead of ending the run. This kernel spins on its
    // first instruction, so the halt loop lies at the entry address itself.
    c.follow_kernel = true;
    Result r = run_with_kernel(c, kernel);
    EXPECT_EQ(r.end, End::HaltLoop) << r.fault;
    EXPECT_EQ(r.pc, 0x80060000u);
    ASSERT_TRUE(r.kernel_entered);
    EXPECT_EQ(r.kernel_entered->pc, 0x80060000u);
    // The kernel's loop leaves a0..a3 as they were at its entry.
    for (unsigned i = 0; i < 4; ++i) EXPECT_EQ(r.kernel_entered->args[i], r.gpr(board::A0 + i));
    // Nothing of the kernel had run yet when it was entered.
    EXPECT_EQ(r.kernel_entered->instructions, r.instructions);
}

// The first instruction already lies at the kernel entry, so a bare address test would stop after
// 0 instructions. The count of 3 shows that the entry is reported when the guest comes back there.
TEST(BoardTrace, ImageLoadedAtKernelEntryIsNotYetTheKernel) {
    Config c = config_for("self_entry");
    c.load_addr = 0x80060000;
    c.link_addr = 0x80060000;
    Result r = run(c);
    EXPECT_EQ(r.end, End::KernelEntered) << r.fault;
    EXPECT_EQ(r.pc, 0x80060000u);
    EXPECT_EQ(r.instructions, 3u);
}

TEST(BoardTrace, StopAddressEndsBeforeTheInstruction) {
    Config c = config_for("uart_hello");
    c.stop_at = {sym("uart_hello", "poll")};
    Result r = run(c);
    EXPECT_EQ(r.end, End::StopAddress) << r.fault;
    EXPECT_EQ(r.pc, sym("uart_hello", "poll"));
    // The loop at poll reads LSR, so a count of 0 shows that the run ended before its first pass.
    EXPECT_EQ(r.lsr_reads, 0u);
}

// ---------------------------------------------------------------- faults

TEST(BoardFaults, BadAccessesStopTheRun) {
    // An empty uart marks a case that leaves no violation record; offset and size are then not
    // looked at.
    struct Case {
        const char* label;
        uint32_t ram_mib;
        End end;
        const char* message;
        std::optional<Violation::Kind> uart;
        uint32_t offset;
        uint32_t size;
        uint32_t pc = 0;  // where the fault is reported; 0: the label's block
    };
    // UART accesses must be whole words. Offsets 0x17 and 0x03 are the low-order bytes of LSR and
    // THR on this big-endian board: 0x14 + 3 and 0x00 + 3. The load at 200 MiB, 0x80000000 +
    // 0x0C800000, lies beyond 64 MiB of RAM but inside 256 MiB, so it appears with both outcomes.
    const Case cases[] = {
        {"unmapped_load", 64, End::Fault, "read of unmapped address 0xb8000000", {}, 0, 0},
        {"uart_other_register", 64, End::Fault, "UART read of offset 0x04", Violation::Kind::UartRead, 0x04, 4},
        {"uart_byte_read", 64, End::Fault, "UART read of offset 0x17", Violation::Kind::UartRead, 0x17, 1},
        {"uart_read_thr", 64, End::Fault, "UART read of offset 0x00", Violation::Kind::UartRead, 0x00, 4},
        {"uart_write_lsr", 64, End::Fault, "UART write of offset 0x14", Violation::Kind::UartWrite, 0x14, 4},
        {"uart_byte_write", 64, End::Fault, "UART write of offset 0x03", Violation::Kind::UartWrite, 0x03, 1},
        {"fetch_past_ram", 64, End::Fault, "instruction fetch from unmapped address 0x84000000", {}, 0, 0,
         0x84000000},
        {"rom_write", 64, End::Fault, "write of the boot ROM at 0xbfc00000", {}, 0, 0},
        {"break_insn", 64, End::Fault, "CPU exception: break", {}, 0, 0},
        {"load_at_200mib", 64, End::Fault, "read of unmapped address 0x8c800000", {}, 0, 0},
        {"load_at_200mib", 256, End::HaltLoop, "", {}, 0, 0},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(std::string(k.label) + " with " + std::to_string(k.ram_mib) + " MiB");
        Config c = config_for("faults");
        c.args[0] = sym("faults", k.label);
        // 64 << 20 is 0x04000000, which puts the end of RAM at 0x84000000, the address
        // fetch_past_ram expects.
        c.ram_size = k.ram_mib << 20;
        Result r = run(c);
        EXPECT_EQ(r.end, k.end);
        EXPECT_NE(r.fault.find(k.message), std::string::npos) << r.fault;
        if (k.end == End::Fault) {
            EXPECT_EQ(r.pc, k.pc != 0 ? k.pc : c.args[0]);
        }
        // Other faults are told by r.fault alone; a refused UART access is also recorded, once
        // here and once in the event log.
        ASSERT_EQ(r.violations.size(), k.uart ? 1u : 0u);
        if (k.uart) {
            EXPECT_EQ(r.violations[0].kind, *k.uart);
            EXPECT_EQ(r.violations[0].offset, k.offset);
            EXPECT_EQ(r.violations[0].size, k.size);
            ASSERT_EQ(r.events_of(EventKind::Violation).size(), 1u);
        }
        EXPECT_TRUE(r.wire.empty());
    }
}

// ---------------------------------------------------------------- memory

TEST(BoardMemory, WatchesCountBothAliasesAndBoundTheLog) {
    const uint32_t src = sym("memory", "src");
    const uint32_t dst = sym("memory", "dst");
    Config c = config_for("memory");
    // A watch is known by its position: 0 is dst, 1 is src, in Event::watch and in watch_totals.
    // The last field caps the logged events and not the totals, so of 5 reads of src 2 are logged.
    c.memory_watches = {
        {{dst, dst + 16}, board::MemoryWatch::Kind::Write, "dst", SIZE_MAX},
        {{src, src + 16}, board::MemoryWatch::Kind::Read, "src", 2},
    };
    Result r = run(c);
    ASSERT_EQ(r.end, End::HaltLoop) << r.fault;

    std::vector<board::Event> writes = r.events_of(EventKind::MemWrite);
    ASSERT_EQ(writes.size(), 4u);
    for (uint32_t i = 0; i < 4; ++i) {
        EXPECT_EQ(writes[i].address, dst + 4 * i);
        EXPECT_EQ(writes[i].size, 4u);
        EXPECT_EQ(writes[i].value, 0x11111111u * (i + 1));
        EXPECT_EQ(writes[i].watch, 0);
    }
    std::vector<board::Event> reads = r.events_of(EventKind::MemRead);
    ASSERT_EQ(reads.size(), 2u);
    // The guest reads through the uncached alias while the watch names the linked address. The
    // event keeps the address the guest used.
    EXPECT_EQ(reads[0].address, board::to_kseg1(src));
    EXPECT_EQ(reads[0].watch, 1);
    EXPECT_LT(reads[0].seq, writes[0].seq);
    EXPECT_EQ(r.watch_totals[0].writes, 4u);
    EXPECT_EQ(r.watch_totals[0].reads, 0u);
    EXPECT_EQ(r.watch_totals[1].reads, 5u);
}

TEST(BoardMemory, WriteCheckReportsWritesOutsideAllowedRanges) {
    const uint32_t dst = sym("memory", "dst");
    const uint32_t stray = sym("memory", "stray");
    for (bool stop : {false, true}) {
        SCOPED_TRACE(stop);
        Config c = config_for("memory");
        // The allowed range is given by its uncached alias although the guest writes dst through
        // the linked address, so both must be matched as the same memory. The store to stray is
        // then the one violation, whether or not it stops the run.
        c.write_check = board::WriteCheck{{{board::to_kseg1(dst), board::to_kseg1(dst) + 16}}, stop};
        Result r = run(c);
        EXPECT_EQ(r.end, stop ? End::Fault : End::HaltLoop);
        EXPECT_EQ(r.write_violations, 1u);
        ASSERT_EQ(r.violations.size(), 1u);
        EXPECT_EQ(r.violations[0].kind, Violation::Kind::WriteOutside);
        EXPECT_EQ(r.violations[0].address, stray);
        EXPECT_EQ(r.violations[0].value, 0x44444444u);
        if (stop) {
            EXPECT_NE(r.fault.find("outside the allowed ranges"), std::string::npos) << r.fault;
        }
    }
}

TEST(BoardMemory, ReadLimitCountsOnlyAfterArming) {
    const uint32_t src = sym("memory", "src");
    struct Case {
        std::optional<uint32_t> arm_at;
        uint64_t violations;
    };
    // The guest reads words of src 5 times. Armed at the label, the limit ignores the first four
    // and counts 1; with no arm address it holds from the start and counts 5. Either way the last
    // is the word at src + 12.
    for (auto [arm_at, violations] : {Case{sym("memory", "armed"), 1}, Case{std::nullopt, 5}}) {
        Config c = config_for("memory");
        c.read_limit = board::ReadLimit{{src, src + 16}, arm_at, false};
        Result r = run(c);
        EXPECT_EQ(r.end, End::HaltLoop) << r.fault;
        EXPECT_EQ(r.read_violations, violations);
        ASSERT_FALSE(r.violations.empty());
        EXPECT_EQ(r.violations.back().address, src + 12);
    }
}

TEST(BoardMemory, ReadLimitSeesWordsThatEndInsideTheRange) {
    // Only the last byte of src's last word is forbidden; the word reads of
    // it, before and after arming, still reach into the range.
    const uint32_t src = sym("memory", "src");
    Config c = config_for("memory");
    // A word read at src + 12 covers src + 12 to src + 15, so it overlaps this one-byte range
    // though it starts below it. Testing the start address alone would give 0, not 2.
    c.read_limit = board::ReadLimit{{src + 15, src + 16}, std::nullopt, false};
    Result r = run(c);
    EXPECT_EQ(r.end, End::HaltLoop) << r.fault;
    EXPECT_EQ(r.read_violations, 2u);
}

// ---------------------------------------------------------------- host side

TEST(BoardHost, MemoryHelpersReachPhysicalMemoryThroughBothSegments) {
    board::Board b(config_for("uart_hello"));
    // 0xA0001000 and 0x80001000 are two views of physical 0x1000. The first two bytes are CA FE
    // because the board is big-endian.
    b.write32(0xA0001000, 0xCAFEF00D);
    EXPECT_EQ(b.read32(0x80001000), 0xCAFEF00Du);
    EXPECT_EQ(b.read_phys(0x1000, 2), (std::vector<uint8_t>{0xCA, 0xFE}));
    // A bare physical address is refused, even where RAM exists. The next read starts 2 bytes
    // below the end of RAM and asks for 4.
    EXPECT_THROW(b.read32(0x00001000), board::Error);
    EXPECT_THROW(b.read(0x84000000 - 2, 4), board::Error);
}

TEST(BoardHost, RefusesImpossibleSetUps) {
    Config outside = config_for("uart_hello");
    outside.load_addr = 0x83FFFFF0;
    Config not_kseg = config_for("uart_hello");
    not_kseg.load_addr = 0x01800000;
    Config bad_watch = config_for("uart_hello");
    bad_watch.memory_watches = {{{0x80001000, 0x80001000}, board::MemoryWatch::Kind::Both, "empty", SIZE_MAX}};
    // The constructor itself must throw: 0x83FFFFF0 leaves 16 bytes of RAM for the image,
    // 0x01800000 lies in neither segment, and the watch ends where it starts.
    for (const Config& c : {outside, not_kseg, bad_watch}) EXPECT_THROW(board::Board{c}, board::Error);

    board::Board b(config_for("uart_hello"));
    b.run();
    EXPECT_THROW(b.run(), board::Error);
}

// ---------------------------------------------------------------- front end

TEST(BoardCli, ExitStatusAndSummary) {
    const std::string bin = guest_path("uart_hello", ".bin");
    const std::string elf = guest_path("uart_hello", ".elf");
    struct Case {
        std::string args;
        int status;
        std::string output;  // expected in stdout + stderr
    };
    char poll[16];
    std::snprintf(poll, sizeof poll, "0x%08x", sym("uart_hello", "poll"));
    char halt[16];
    std::snprintf(halt, sizeof halt, "0x%08x", sym("uart_hello", "halt"));
    // The exit status tells how the run ended: 0 at a stop address, 1 in a halt loop, 2 with the
    // budget spent, 64 for a command line that cannot be used.
    const Case cases[] = {
        {bin, 1, std::string("Hi\n\r--- board: halt loop at ") + halt},
        {"--uart never --budget 5000 " + bin, 2, "--- board: instruction budget of 5000 spent"},
        {"--stop-at poll --elf " + elf + " " + bin, 0, std::string("--- board: stopped at ") + poll},
        {"--quiet-wire --uart=after:5 " + bin, 1, "--- board: halt loop"},
        {"--args 1,2,3 " + bin, 64, "four values needed"},
        {"--stop-at poll " + bin, 64, "needs --elf"},
        {"--bogus " + bin, 64, "unknown option --bogus"},
        {"", 64, "no image given"},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.args);
        // popen gives one pipe, so stderr is folded into stdout. The guard timeout comes first and
        // applies to all rows.
        std::string cmd = std::string(BOARD_SELFTEST_CLI) + " --timeout " + std::to_string(kGuardMs) + " " +
                          k.args + " 2>&1";
        FILE* p = popen(cmd.c_str(), "r");
        ASSERT_NE(p, nullptr);
        std::string out;
        char buf[4096];
        while (std::size_t n = std::fread(buf, 1, sizeof buf, p)) out.append(buf, n);
        int status = pclose(p);
        // pclose returns a wait status, from which WEXITSTATUS is meaningful only after a normal
        // exit.
        ASSERT_TRUE(WIFEXITED(status));
        EXPECT_EQ(WEXITSTATUS(status), k.status) << out;
        EXPECT_NE(out.find(k.output), std::string::npos) << out;
        if (k.args.find("--quiet-wire") != std::string::npos) {
            EXPECT_EQ(out.find("Hi"), std::string::npos);
        }
    }
}

}  // namespace
