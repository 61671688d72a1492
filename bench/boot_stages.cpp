/*
 * Boots an image on the emulated board again and again, each time up to another stop point, and
 * turns the differences of the instruction counts into stages. measure_stages finds the points
 * from the symbols and from the jal instructions of boot_main, boots them in parallel through
 * run_to, and joins the intervals end to end from reset to the kernel's entry.
 * measure_decompression does the same for one call only, and deepest_stack_use watches writes
 * instead of counting. Boards share no state, so runs can go side by side; a boot that ends
 * anywhere unexpected throws.
 */
#include "boot_stages.h"

#include <algorithm>
#include <atomic>
#include <functional>
#include <map>
#include <stdexcept>
#include <thread>

namespace bench {

namespace {

// Both are MIPS primary opcodes, the top six bits of an instruction word, hence the shifts by 26
// below.
constexpr uint32_t kJalOpcode = 0x03;
constexpr uint32_t kCacheOpcode = 0x2F;

board::Config boot_config(const Image& image) {
    board::Config cfg;
    cfg.image = image.bin;
    cfg.load_addr = kLoadAddress;
    cfg.link_addr = kLinkAddress;
    // The payload is data: scanned as code, its cache-like words would be
    // hooked and slow down every translation.
    cfg.data_ranges = {{image.sym("payload_start"), image.sym("payload_end")}};
    cfg.record_uart_events = false;
    return cfg;
}

std::string describe(const board::Result& r) {
    return std::string(board::to_string(r.end)) + (r.fault.empty() ? "" : ": " + r.fault);
}

// Where start-up runs before its jump to the link address.
uint32_t load_view(uint32_t link) {
    // Symbols carry link addresses, but these labels run before the jump, in the copy at the load
    // address: 0x81800040 becomes 0x80060040. boot_main runs at its link address and must not be
    // converted.
    return link - kLinkAddress + kLoadAddress;
}

std::string stage_of_callee(const std::string& name) {
    // Matches a part of the name, so mangled C++ names are found too. A callee that fits none of
    // the four counts as boot_main's own work.
    if (name.find("console_printf") != std::string::npos)
        return kConsole;
    if (name.find("read_payload_header") != std::string::npos)
        return kHeader;
    if (name.find("decompress_kernel") != std::string::npos)
        return kDecompression;
    if (name.find("kernel_cache_pass") != std::string::npos)
        return kKernelCachePass;
    return kBootMainRest;
}

struct Call {
    // The 8 bytes are the jal and its delay slot, both of which run before the return point, so
    // they are counted with the callee.
    uint32_t site;  // the jal; the call returns to site + 8
    std::string stage;
};

// The end of the routine that starts at `start`: the next symbol's address.
uint32_t routine_end(const Image& image, uint32_t start) {
    // The table is not assumed to be sorted by address, so the whole of it is searched. A symbol
    // inside the routine would end it early, and without a later symbol the end stays UINT32_MAX,
    // where reading words soon throws.
    uint32_t end = UINT32_MAX;
    for (const auto& [name, addr] : image.symbols.table)
        if (addr > start && addr < end)
            end = addr;
    return end;
}

std::string name_at(const Image& image, uint32_t addr) {
    // Several symbols can share one address. One that names a stage wins, or the call would fall
    // under the rest.
    for (const auto& [name, a] : image.symbols.table)
        if (a == addr && stage_of_callee(name) != kBootMainRest)
            return name;
    for (const auto& [name, a] : image.symbols.table)
        if (a == addr)
            return name;
    return "";
}

std::vector<Call> calls_of(const Image& image, uint32_t begin, uint32_t end) {
    std::vector<Call> calls;
    for (uint32_t pc = begin; pc < end; pc += 4) {
        const uint32_t w = image.word(pc);
        if (w >> 26 != kJalOpcode)
            continue;
        // A jal holds a word index within the 256 MiB region of its delay slot. At 0x81800300 the
        // word 0x0C600040 gives 0x80000000 | 0x600040 << 2, which is 0x81800100.
        const uint32_t target = ((pc + 4) & 0xF0000000) | (w & 0x03FFFFFF) << 2;
        calls.push_back({pc, stage_of_callee(name_at(image, target))});
    }
    return calls;
}

bool holds_cache_op(const Image& image, uint32_t begin, uint32_t end) {
    for (uint32_t pc = begin; pc < end; pc += 4)
        if (image.word(pc) >> 26 == kCacheOpcode)
            return true;
    return false;
}

// Runs every stop point, `jobs` boards at a time.
std::map<uint32_t, Run> run_all(const Image& image, const std::vector<uint32_t>& points,
                                unsigned jobs) {
    // Sized before the tasks start, so each writes its own slot without a lock; the map is filled
    // afterwards by one thread.
    std::vector<Run> runs(points.size());
    std::vector<std::function<void()>> tasks;
    for (std::size_t i = 0; i < points.size(); ++i)
        tasks.push_back([&, i] { runs[i] = run_to(image, points[i]); });
    parallel(tasks, jobs);
    std::map<uint32_t, Run> by_point;
    for (std::size_t i = 0; i < points.size(); ++i)
        by_point[points[i]] = runs[i];
    return by_point;
}

void check_kernel(const Image& image, const board::Board& b, const Bytes& kernel) {
    // Compares the full length, so a single wrong byte discards the measurement: a count from a
    // broken decoder means nothing.
    if (b.read(kKernelAddress, kernel.size()) != kernel)
        throw std::runtime_error(image.dir + ": the decoder did not give back the kernel");
}

}  // namespace

void parallel(const std::vector<std::function<void()>>& tasks, unsigned jobs) {
    std::atomic<std::size_t> next{0};
    std::exception_ptr failure;
    std::atomic<bool> failed{false};
    std::vector<std::thread> workers;
    // Workers draw the next index from a shared counter, so a long boot holds up only one of them.
    // Zero jobs still gives one worker.
    for (unsigned j = 0; j < std::max(1u, jobs); ++j) {
        workers.emplace_back([&] {
            for (std::size_t i; (i = next++) < tasks.size();) {
                try {
                    tasks[i]();
                } catch (...) {
                    // Only the first thread to flip the flag stores its exception, and failure is
                    // read after the joins, so it needs no lock. The remaining tasks still run.
                    if (!failed.exchange(true))
                        failure = std::current_exception();
                }
            }
        });
    }
    for (std::thread& t : workers)
        t.join();
    if (failure)
        std::rethrow_exception(failure);
}

uint32_t Image::word(uint32_t link) const {
    const std::size_t off = link - kLinkAddress;
    // An address below the base wraps off to a huge value, so it is tested by itself. With 100
    // bytes in bin, offset 96 is the last one accepted.
    if (link < kLinkAddress || off + 4 > bin.size())
        throw std::runtime_error("address outside the image");
    // The image is big-endian: the byte at the lowest address is the highest of the word.
    return uint32_t{bin[off]} << 24 | uint32_t{bin[off + 1]} << 16 | uint32_t{bin[off + 2]} << 8 |
           bin[off + 3];
}

Image load_image(const std::string& dir) {
    return {dir, board::read_file(dir + "/loader.bin"), board::load_symbols(dir + "/loader.elf")};
}

Run run_to(const Image& image, std::optional<uint32_t> stop, const Bytes* kernel) {
    board::Config cfg = boot_config(image);
    if (stop)
        cfg.stop_at = {*stop};
    board::Board b(std::move(cfg));
    const board::Result r = b.run();
    Run run;
    run.instructions = r.instructions;
    run.seconds = r.seconds;
    // When a stop was missed, instructions holds the count of the whole boot, so callers have to
    // look at reached before they use it.
    run.reached = r.end == (stop ? board::End::StopAddress : board::End::KernelEntered);
    // A stop on a path the boot does not take (an error path) lets it run on
    // to the kernel; any other end is a broken boot.
    if (!run.reached && r.end != board::End::KernelEntered)
        throw std::runtime_error(image.dir + ": the boot ended in " + describe(r));
    if (kernel && run.reached)
        check_kernel(image, b, *kernel);
    return run;
}

uint32_t deepest_stack_use(const Image& image, const Bytes& kernel) {
    board::Config cfg = boot_config(image);
    const uint32_t start = image.sym("stack_top") - 16;
    board::MemoryWatch watch;
    watch.range = {image.sym("state_words_end"), start};
    watch.kind = board::MemoryWatch::Kind::Write;
    watch.name = "stack";
    cfg.memory_watches = {watch};
    board::Board b(std::move(cfg));
    const board::Result r = b.run();
    if (r.end != board::End::KernelEntered)
        throw std::runtime_error(image.dir + ": the boot ended in " + describe(r));
    check_kernel(image, b, kernel);
    // Stays at start, giving 0, when nothing was written. With start at 0x81900000 and the lowest
    // write at 0x818FFE40, the result is 448.
    uint32_t lowest = start;
    for (const board::Event& e : r.events)
        if (e.kind == board::EventKind::MemWrite && e.watch == 0)
            lowest = std::min(lowest, board::to_kseg0(e.address));
    return start - lowest;
}

uint64_t Stages::of(const std::string& name) const {
    for (const Stage& s : stages)
        if (s.name == name)
            return s.instructions;
    // A stage that did not occur reads as 0, the same as one that ran no instructions.
    return 0;
}

uint64_t Stages::sum() const {
    uint64_t n = 0;
    for (const Stage& s : stages)
        n += s.instructions;
    return n;
}

Stages measure_stages(const Image& image, const Bytes& kernel, unsigned jobs) {
    const uint32_t copy = load_view(image.sym("copy_word"));
    const uint32_t cache_pass = load_view(image.sym("cache_line"));
    const uint32_t cache_done = load_view(image.sym("cache_pass_done"));
    const uint32_t main = image.sym("boot_main");
    const uint32_t main_end = routine_end(image, main);
    const std::vector<Call> calls = calls_of(image, main, main_end);

    std::vector<uint32_t> points = {copy, cache_pass, cache_done, main};
    for (const Call& c : calls) {
        points.push_back(c.site);
        points.push_back(c.site + 8);
    }
    std::map<uint32_t, Run> at = run_all(image, points, jobs);
    const Run whole = run_to(image, std::nullopt, &kernel);
    for (uint32_t p : {copy, cache_pass, cache_done, main})
        if (!at[p].reached)
            throw std::runtime_error(image.dir + ": start-up never reached one of its labels");

    Stages result;
    result.total = whole.instructions;
    result.seconds = whole.seconds;
    auto add = [&](const std::string& name, uint64_t from, uint64_t to) {
        // Counts are unsigned, so a reversed pair would wrap to a huge stage; it throws instead.
        // Intervals with the same name are merged into one row, so several console calls make one
        // stage.
        if (to < from)
            throw std::runtime_error(image.dir + ": stop points out of order in " + name);
        auto it = std::find_if(result.stages.begin(), result.stages.end(),
                               [&](const Stage& s) { return s.name == name; });
        if (it == result.stages.end())
            result.stages.push_back({name, to - from});
        else
            it->instructions += to - from;
    };
    add(kCopy, at[copy].instructions, at[cache_pass].instructions);
    add(kCachePass, at[cache_pass].instructions, at[cache_done].instructions);
    add(kStartupRest, 0, at[copy].instructions);
    add(kStartupRest, at[cache_done].instructions, at[main].instructions);

    // The calls the boot makes, in the order it makes them; between them
    // runs boot_main's own code, which holds the kernel cache pass.
    std::vector<Call> made;
    // Calls on paths not taken are dropped, since their runs went on to the kernel and their
    // counts are no positions in the boot.
    for (const Call& c : calls)
        if (at[c.site].reached && at[c.site + 8].reached)
            made.push_back(c);
    // Sorted by when they ran, not by address, because code can be laid out in another order than
    // it runs.
    std::sort(made.begin(), made.end(), [&](const Call& a, const Call& b) {
        return at[a.site].instructions < at[b.site].instructions;
    });
    uint32_t from_pc = main;
    uint64_t from = at[main].instructions;
    // The next call can lie below the last return, hence the min and max. The whole stretch goes
    // to the cache pass if it holds a single cache instruction.
    auto glue = [&](uint32_t to_pc, uint64_t to) {
        add(holds_cache_op(image, std::min(from_pc, to_pc), std::max(from_pc, to_pc))
                ? kKernelCachePass
                : kBootMainRest,
            from, to);
    };
    for (const Call& c : made) {
        glue(c.site, at[c.site].instructions);
        add(c.stage, at[c.site].instructions, at[c.site + 8].instructions);
        from_pc = c.site + 8;
        from = at[c.site + 8].instructions;
    }
    // Closes the chain from the last return to the kernel's entry. Every interval starts where
    // another ended, so the sum equals total; a new stage has to keep it unbroken.
    glue(main_end, whole.instructions);
    return result;
}

Run measure_decompression(const Image& image, const Bytes& kernel) {
    const uint32_t main = image.sym("boot_main");
    for (const Call& c : calls_of(image, main, routine_end(image, main))) {
        if (c.stage != kDecompression)
            continue;
        const Run before = run_to(image, c.site);
        Run after = run_to(image, c.site + 8, &kernel);
        if (!before.reached || !after.reached)
            throw std::runtime_error(image.dir + ": decompress_kernel never ran");
        // Takes off only the instructions before the call. seconds remains the emulation time from
        // reset up to the return.
        after.instructions -= before.instructions;
        return after;
    }
    throw std::runtime_error(image.dir + ": boot_main does not call decompress_kernel");
}

}  // namespace bench
