// board: boot an image on the emulated board, show the serial console as it
// comes, then how the boot ended.
//
// Exit status: 0 kernel entered (followed or not) or stopped at a requested
// address, 1 halt loop, 2 fault, budget spent or timeout, 64 usage error.
#include "board.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

namespace {

constexpr int kExitUsage = 64;

const char kUsage[] =
    "usage: board [options] IMAGE.bin\n"
    "  --load ADDR          load (and entry) address, default 0x81800000\n"
    "  --args A0,A1,A2,A3   boot arguments in hex, default 0,0,0,0\n"
    "  --ram MIB            RAM size in MiB, default 64\n"
    "  --status HEX         CP0 Status at entry, default 0x00400004\n"
    "  --config HEX         CP0 Config at entry, default 0x80008482\n"
    "  --stop-at ADDR|SYM   stop on reaching ADDR (a symbol needs --elf); repeatable\n"
    "  --elf FILE           ELF file of the image: symbol names for --stop-at, and\n"
    "                       payload_start..payload_end is not scanned as code\n"
    "  --budget N           stop after N instructions of the image\n"
    "  --timeout MS         stop after MS milliseconds\n"
    "  --uart ready|never|after:N\n"
    "                       line status: always ready, never ready, or busy for N\n"
    "                       polls after each byte\n"
    "  --kernel FILE        go on into the kernel, whose code FILE holds (loaded\n"
    "                       by the image at 0x80060000), until its halt loop\n"
    "  --quiet-wire         do not print the serial output\n";

// Carries mistakes in the command line, apart from board::Error, so that main can point to --help
// for these alone. Both lead to exit status 64.
struct UsageError {
    std::string message;
};

// Accepts text only when all of it is a number no greater than max; what is the option's name and
// begins the error message.
uint64_t parse_number(const std::string& text, int base, uint64_t max, const std::string& what) {
    if (text.empty()) throw UsageError{what + ": missing number"};
    // strtoull sets errno on overflow but does not clear it on success, so an old value would make
    // a good number look bad.
    errno = 0;
    char* end = nullptr;
    unsigned long long v = std::strtoull(text.c_str(), &end, base);
    // The sign is tested because strtoull accepts a minus and wraps the result: "-1" would
    // otherwise become the largest 64-bit value and pass for --budget.
    if (errno != 0 || *end != '\0' || v > max || text[0] == '-')
        throw UsageError{what + ": bad number '" + text + "'"};
    return v;
}

uint32_t parse_address(const std::string& text, const std::string& what) {
    // Base 0 lets the prefix choose: 0x10 is 16, 010 is octal 8 and 10 is ten.
    return static_cast<uint32_t>(parse_number(text, 0, 0xFFFFFFFF, what));
}

uint32_t parse_hex(const std::string& text, const std::string& what) {
    // The base is fixed at 16 and the 0x prefix is optional, so "10" and "0x10" both mean 16.
    return static_cast<uint32_t>(parse_number(text, 16, 0xFFFFFFFF, what));
}

// The stop addresses and file names stay as text here. A symbol can be resolved only once the
// whole command line is known, as --elf may follow the --stop-at that needs it.
struct Options {
    board::Config cfg;
    std::string image;
    std::string elf;
    std::string kernel;
    std::vector<std::string> stop_at;
    bool quiet_wire = false;
};

Options parse(int argc, char** argv) {
    Options o;
    std::vector<std::string> args(argv + 1, argv + argc);
    for (std::size_t i = 0; i < args.size(); ++i) {
        std::string opt = args[i];
        std::string value;
        bool has_value = false;
        // Only arguments starting with "--" are split, at the first '=': "--load=0x80001000"
        // becomes "--load" and "0x80001000", while an image path containing '=' stays whole.
        if (auto eq = opt.find('='); opt.rfind("--", 0) == 0 && eq != std::string::npos) {
            value = opt.substr(eq + 1);
            opt = opt.substr(0, eq);
            has_value = true;
        }
        // Without an attached value this takes the next argument and moves i past it, so a branch
        // must call it no more than once. The next argument is taken as it is, even if it starts
        // with a dash.
        auto arg = [&]() -> std::string {
            if (has_value) return value;
            if (i + 1 >= args.size()) throw UsageError{opt + " needs a value"};
            return args[++i];
        };
        if (opt == "--help" || opt == "-h") {
            // Acts as soon as it is met, so arguments after it are not checked, while a mistake
            // before it is still reported.
            std::fputs(kUsage, stdout);
            std::exit(0);
        } else if (opt == "--load") {
            o.cfg.load_addr = parse_address(arg(), opt);
        } else if (opt == "--args") {
            std::string list = arg();
            std::size_t n = 0, start = 0;
            while (true) {
                std::size_t comma = list.find(',', start);
                // Tested before the store, so a fifth value is refused before it could be written
                // past the four-element array.
                if (n == 4) throw UsageError{opt + ": more than four values"};
                // For the last value comma is npos, and the huge count that results makes substr
                // take the rest of the list. In "1,2,3,4" the first piece has start 0 and comma 1,
                // hence length 1.
                o.cfg.args[n++] = parse_hex(list.substr(start, comma - start), opt);
                if (comma == std::string::npos) break;
                start = comma + 1;
            }
            if (n != 4) throw UsageError{opt + ": four values needed, A0,A1,A2,A3"};
        } else if (opt == "--ram") {
            // 384 MiB is 0x18000000 bytes, so the largest RAM ends below the UART window at
            // physical 0x18020000, and the shifted size fits in 32 bits.
            uint64_t mib = parse_number(arg(), 10, 384, opt);
            if (mib == 0) throw UsageError{opt + ": RAM cannot be empty"};
            o.cfg.ram_size = static_cast<uint32_t>(mib << 20);
        } else if (opt == "--status") {
            o.cfg.status = parse_hex(arg(), opt);
        } else if (opt == "--config") {
            o.cfg.config = parse_hex(arg(), opt);
        } else if (opt == "--stop-at") {
            o.stop_at.push_back(arg());
        } else if (opt == "--elf") {
            o.elf = arg();
        } else if (opt == "--kernel") {
            o.kernel = arg();
        } else if (opt == "--budget") {
            o.cfg.instruction_budget = parse_number(arg(), 10, UINT64_MAX, opt);
        } else if (opt == "--timeout") {
            o.cfg.timeout_ms = static_cast<uint32_t>(parse_number(arg(), 10, UINT32_MAX, opt));
        } else if (opt == "--uart") {
            std::string mode = arg();
            if (mode == "ready") {
                o.cfg.uart = board::Uart::ready();
            } else if (mode == "never") {
                o.cfg.uart = board::Uart::never_ready();
            } else if (mode.rfind("after:", 0) == 0) {
                // The number begins after the six characters of "after:", so "after:3" gives 3
                // busy polls, and "after:" alone is reported as a missing number.
                o.cfg.uart = board::Uart::ready_after(
                    static_cast<uint32_t>(parse_number(mode.substr(6), 10, UINT32_MAX, opt)));
            } else {
                throw UsageError{opt + ": unknown mode '" + mode + "' (ready, never or after:N)"};
            }
        } else if (opt == "--quiet-wire") {
            if (has_value) throw UsageError{opt + " takes no value"};
            // A lone "-" fails the length test and is taken as an image name by the next branch.
            o.quiet_wire = true;
        } else if (opt.rfind("-", 0) == 0 && opt.size() > 1) {
            throw UsageError{"unknown option " + opt};
        } else if (o.image.empty()) {
            o.image = opt;
        } else {
            throw UsageError{"more than one image: " + o.image + " and " + opt};
        }
    }
    if (o.image.empty()) throw UsageError{"no image given"};
    return o;
}

// Symbols from --elf: stop addresses by name, and the payload as data so its
// bytes are not hooked as code.
void use_symbols(Options& o) {
    std::optional<board::Symbols> syms;
    if (!o.elf.empty()) {
        syms = board::load_symbols(o.elf);
        auto begin = syms->find("payload_start");
        auto end = syms->find("payload_end");
        // The range is added only if both symbols exist and enclose at least one byte; otherwise
        // the whole image is scanned as code.
        if (begin && end && *begin < *end) o.cfg.data_ranges.push_back({*begin, *end});
    }
    for (const std::string& s : o.stop_at) {
        char* end = nullptr;
        // A number is tried first, so a symbol whose name reads as a number cannot be selected.
        // For a name such as boot_main the conversion stops at the first letter, *end is not NUL,
        // and the lookup below takes over.
        unsigned long v = std::strtoul(s.c_str(), &end, 0);
        if (!s.empty() && *end == '\0' && v <= 0xFFFFFFFF) {
            o.cfg.stop_at.push_back(static_cast<uint32_t>(v));
            continue;
        }
        if (!syms) throw UsageError{"--stop-at " + s + ": a symbol name needs --elf FILE"};
        auto addr = syms->find(s);
        if (!addr) throw UsageError{"--stop-at " + s + ": no such symbol in " + o.elf};
        o.cfg.stop_at.push_back(*addr);
    }
}

// Prints one line on how the run ended and one of counters. A followed kernel adds a line before
// them, and writes to a busy UART add one after.
void print_summary(const board::Result& r, const board::Config& cfg) {
    // These values were saved at the moment of entry. The registers in r belong to the end of the
    // run, when the kernel may have changed them.
    if (const auto& k = r.kernel_entered)
        std::printf("--- board: kernel entered at 0x%08x, a0..a3 = 0x%08x 0x%08x 0x%08x 0x%08x, "
                    "%llu instructions\n",
                    k->pc, k->args[0], k->args[1], k->args[2], k->args[3],
                    static_cast<unsigned long long>(k->instructions));
    std::printf("--- board: ");
    switch (r.end) {
    case board::End::KernelEntered:
        std::printf("kernel entered at 0x%08x, a0..a3 = 0x%08x 0x%08x 0x%08x 0x%08x", r.pc,
                    r.gpr(board::A0), r.gpr(board::A1), r.gpr(board::A2), r.gpr(board::A3));
        break;
    case board::End::HaltLoop: std::printf("halt loop at 0x%08x", r.pc); break;
    case board::End::StopAddress: std::printf("stopped at 0x%08x", r.pc); break;
    case board::End::Fault: std::printf("fault: %s", r.fault.c_str()); break;
    case board::End::Budget:
        // The budget comes from the configuration, since the result holds only the instructions
        // that were executed.
        std::printf("instruction budget of %llu spent at pc 0x%08x",
                    static_cast<unsigned long long>(cfg.instruction_budget), r.pc);
        break;
    case board::End::Timeout: std::printf("timeout after %u ms at pc 0x%08x", cfg.timeout_ms, r.pc); break;
    }
    std::printf(", %llu instructions\n", static_cast<unsigned long long>(r.instructions));
    std::printf("--- board: cache operations %llu, syncs %llu, ehbs %llu; wire bytes %llu; %.3f s\n",
                static_cast<unsigned long long>(r.cache_ops), static_cast<unsigned long long>(r.syncs),
                static_cast<unsigned long long>(r.ehbs), static_cast<unsigned long long>(r.wire.size()),
                r.seconds);
    if (r.thr_writes_while_busy != 0)
        std::printf("--- board: %llu bytes written while the line was busy\n",
                    static_cast<unsigned long long>(r.thr_writes_while_busy));
}

int exit_status(const board::Result& r) {
    // A kernel that was followed ends in a loop of its own: the boot worked.
    if (r.kernel_entered) return 0;
    // Without the test above, a followed kernel that reached its halt loop would return 1 here,
    // the status of a boot that hung.
    switch (r.end) {
    case board::End::KernelEntered:
    case board::End::StopAddress: return 0;
    case board::End::HaltLoop: return 1;
    case board::End::Fault:
    case board::End::Budget:
    case board::End::Timeout: return 2;
    }
    // Reached only if end holds a value outside the enumeration, which then counts as a failed
    // run.
    return 2;
}

}  // namespace

// Works in two stages: the first gathers options, symbols and files, the second builds the board
// and runs it. An Error in either gives 64, so statuses 1 and 2 come only from a run that returned
// a result.
int main(int argc, char** argv) {
    Options o;
    try {
        o = parse(argc, argv);
        // Needs the complete options, and must run before the board is built because it fills
        // cfg.stop_at and cfg.data_ranges.
        use_symbols(o);
        o.cfg.image = board::read_file(o.image);
        if (!o.kernel.empty() && o.cfg.kernel_entry) {
            o.cfg.follow_kernel = true;
            // This describes the kernel's code for scanning, so that its halt loop is recognised;
            // putting the kernel at that address remains the image's job.
            o.cfg.extra_code.push_back({*o.cfg.kernel_entry, board::read_file(o.kernel)});
        }
    } catch (const UsageError& e) {
        std::fprintf(stderr, "board: %s (see board --help)\n", e.message.c_str());
        return kExitUsage;
    } catch (const board::Error& e) {
        std::fprintf(stderr, "board: %s\n", e.what());
        return kExitUsage;
    }

    // The summary uses only the UART totals, which are counted without the log, so a long console
    // output need not fill the event list.
    o.cfg.record_uart_events = false;
    // The callback below holds a reference to this, so it must outlive the run. It starts true so
    // that a run with no printed output gets no extra newline.
    bool at_line_start = true;
    if (!o.quiet_wire) {
        o.cfg.on_wire = [&at_line_start](uint8_t byte) {
            std::fputc(byte, stdout);
            at_line_start = byte == '\n' || byte == '\r';
            // Flushing at each line end shows the console as it comes even when stdout is a pipe,
            // without a flush for every byte.
            if (at_line_start) std::fflush(stdout);
        };
    }
    try {
        board::Board b(o.cfg);
        board::Result r = b.run();
        // Ends an unfinished console line, such as a prompt, so that the summary starts in the
        // first column.
        if (!at_line_start) std::fputc('\n', stdout);
        print_summary(r, b.config());
        std::fflush(stdout);
        return exit_status(r);
    } catch (const board::Error& e) {
        // Pushes out buffered console bytes first, so that they appear before the message on
        // stderr.
        std::fflush(stdout);
        std::fprintf(stderr, "board: %s\n", e.what());
        return kExitUsage;
    }
}
