/*
 * Damages the packed streams of two clean kernels, boots the results on a board::Board and judges
 * how each boot ended. campaign() does the set-up once: the transcripts to compare with come
 * first, then the two bases, then boots that measure what a clean run and a workspace cell cost.
 * make_case() turns a seed and an index into a damaged stream by applying Edits in order. boot()
 * works out an instruction budget from the damaged header and passes the stream to run(), which
 * compares the end, the wire, the memory accesses and the kernel bytes with what expect()
 * predicts. A Verdict with an empty failure text means that nothing was wrong.
 */
#include "campaign.h"

#include <algorithm>
#include <array>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <stdexcept>

namespace damage {

namespace {

using loader_test::kernel_address;
using loader_test::kernel_room;
using loader_test::link_address;

// Sizes of the two kernels the campaign damages. Each is made afresh from
// the next seed until its payload leaves a tail of at least min_tail bytes
// before copy_end, so that a read past payload_end has somewhere to land.
constexpr std::size_t small_kernel_size = 6000;
constexpr std::size_t medium_kernel_size = 200000;
// Payload ends are padded to a multiple of 32, so a tail has 0 to 31 bytes; asking for 16 accepts
// about half of the possible stream lengths.
constexpr uint32_t min_tail = 16;

// Headroom over what a clean boot needs: damaged data can decode into
// nothing but literals, over three times dearer per byte than a kernel's
// mix (data of all zeros does).
constexpr uint64_t budget_multiple = 8;

// Only for the set-up's own boots, whose budget is not known yet: a run
// that never ends fails the set-up instead of hanging it.
constexpr uint32_t calibration_guard_ms = 60000;

// Four different values, so that a register that is lost or swapped on the way to the kernel shows
// up in the comparison in run().
constexpr std::array<uint32_t, 4> boot_args = {0x0A0A0A0A, 0x8181F00D, 0xFFFFFFFF, 0x80060000};

uint32_t u32(std::size_t n) { return static_cast<uint32_t>(n); }

// `digits` is a minimum: shorter values get leading zeros and longer ones are printed whole. The
// buffer has room for the prefix and the 16 digits a 64-bit value can need.
std::string hex(uint64_t value, int digits = 8) {
    char buf[32];
    std::snprintf(buf, sizeof buf, "0x%0*llx", digits, static_cast<unsigned long long>(value));
    return buf;
}

// The board's image begins at link_address, so this turns the payload's address into an index into
// config.image.
uint32_t payload_offset(const Image& image) { return image.payload_start() - link_address; }

// ---------------------------------------------------------------- damage

// One change to a stream; it says what it changed, in words.
using Edit = std::function<std::string(Bytes&)>;

template <typename Field>
Edit set_field(const char* name, Field Header::*field, Field value, int digits) {
    // The header is read when the edit is applied, not when it is made. In mixed damage the text
    // therefore shows the value an earlier edit left behind, and the other header fields keep what
    // they hold by then.
    return [=](Bytes& s) {
        Header h = header_of(s);
        const std::string what = std::string(name) + " " + hex(h.*field, digits) + " -> " + hex(value, digits);
        h.*field = value;
        set_header(s, h);
        return what;
    };
}

Edit set_properties(uint8_t value) { return set_field("properties", &Header::properties, value, 2); }
Edit set_dictionary(uint32_t value) { return set_field("dictionary size", &Header::dictionary, value, 8); }
Edit set_size(uint64_t value) { return set_field("size", &Header::size, value, 16); }

Edit cut_to(std::size_t length) {
    return [length](Bytes& s) {
        const std::string what = "cut to " + std::to_string(length) + " of " + std::to_string(s.size()) + " bytes";
        // A length above the current size would append zeros instead of cutting; the callers pass
        // lengths below the clean stream's.
        s.resize(length);
        return what;
    };
}

// Sets the stream bytes [begin, end) to `value`.
Edit set_data(std::size_t begin, std::size_t end, uint8_t value, const std::string& name) {
    return [begin, end, value, name](Bytes& s) {
        // Only the end is clamped to the stream. `begin` must lie inside it already, or the
        // iterators below would run past the buffer.
        const std::size_t stop = std::min(end, s.size());
        std::fill(s.begin() + static_cast<std::ptrdiff_t>(begin), s.begin() + static_cast<std::ptrdiff_t>(stop),
                  value);
        return "bytes " + hex(begin, 4) + ".." + hex(stop, 4) + " set to " + name;
    };
}

// Flips one or more bits behind the header. The table makes a single flip the outcome in three
// draws of six. The positions are drawn here and kept in the edit, so applying it uses no further
// random numbers, but the stream it is applied to must be at least `length` bytes long.
Edit flip_bits(Rng& rng, std::size_t length) {
    static const uint32_t counts[] = {1, 1, 1, 2, 3, 8};
    const uint32_t count = counts[rng.below(6)];
    std::vector<std::pair<uint32_t, uint32_t>> flips;
    for (uint32_t i = 0; i < count; ++i)
        flips.emplace_back(rng.between(u32(header_size), u32(length - 1)), rng.below(8));
    return [flips](Bytes& s) {
        std::string what = "bits flipped:";
        for (const auto& [at, bit] : flips) {
            // Two flips of the same bit cancel out, so the stream can come out unchanged. That
            // does no harm to the verdict, since expect() looks at the bytes and not at the kind
            // of damage.
            s[at] = static_cast<uint8_t>(s[at] ^ (1u << bit));
            what += " " + hex(at, 4) + "." + std::to_string(bit);
        }
        return what;
    };
}

// Overwrites a run of stream bytes behind the header. Everything the edit needs is drawn up front,
// including a seed for the fill, so that applying it again to an equal stream gives the same
// bytes.
Edit change_run(Rng& rng, std::size_t length) {
    static const uint32_t longest[] = {4, 32, 256, 4096};
    const uint32_t begin = rng.between(u32(header_size), u32(length - 1));
    // The run is clipped at the end of the stream: with length 100 and begin 98, a drawn run of 4
    // becomes 2.
    const uint32_t run = std::min(rng.between(1, longest[rng.below(4)]), u32(length) - begin);
    const uint32_t mode = rng.below(5);
    const uint64_t seed = rng.next();
    // The source range is never empty: run is at most length - begin, so length - run is at least
    // begin, which is at least header_size.
    const uint32_t source = rng.between(u32(header_size), u32(length) - run);
    return [=](Bytes& s) {
        static const char* const names[] = {"random bytes", "zeros", "0xff", "one repeated byte",
                                            "a copy of other stream bytes"};
        Rng fill(seed);
        const auto repeated = static_cast<uint8_t>(fill.next());
        // Copied before anything is written, because the source may overlap the run and would
        // otherwise be read after it had been changed.
        const Bytes before(s.begin() + source, s.begin() + source + run);
        for (uint32_t i = 0; i < run; ++i) {
            uint8_t& byte = s[begin + i];
            switch (mode) {
            case 0: byte = static_cast<uint8_t>(fill.next()); break;
            case 1: byte = 0; break;
            case 2: byte = 0xff; break;
            case 3: byte = repeated; break;
            default: byte = before[i]; break;
            }
        }
        std::string what = "bytes " + hex(begin, 4) + "+" + std::to_string(run) + " set to " + names[mode];
        if (mode == 4)
            what += " from " + hex(source, 4);
        return what;
    };
}

Edit random_properties(Rng& rng, uint8_t current) {
    // Draws from the 255 values other than the current one by stepping over it. With current 93, a
    // draw of 92 stays, 93 becomes 94 and 254 becomes 255, so the edit changes the byte of a clean
    // stream for certain.
    auto value = static_cast<uint8_t>(rng.below(255));
    if (value >= current)
        ++value;
    return set_properties(value);
}

// Picks between the two extremes, a single set bit and an arbitrary word, since a uniform draw
// would hardly ever give a small size.
Edit random_dictionary(Rng& rng) {
    switch (rng.below(4)) {
    case 0: return set_dictionary(0);
    case 1: return set_dictionary(0xFFFFFFFF);
    case 2: return set_dictionary(1u << rng.below(32));
    default: return set_dictionary(static_cast<uint32_t>(rng.next()));
    }
}

Edit random_size(Rng& rng, uint32_t kernel_size) {
    // The | 1 ends up as bit 32, so an upper half that is asked for cannot turn out as zero by
    // chance.
    const uint64_t upper = rng.percent(20) ? (rng.next() | 1) << 32 : 0;
    uint32_t low = 0;
    switch (rng.below(8)) {
    case 0: low = rng.percent(50) ? 0 : 0xFFFFFFFF; break;
    case 1: low = rng.between(1, kernel_size); break;
    // Takes in the clean size itself (a draw of 0), which together with a zero upper half leaves
    // the field as it was.
    case 2: low = kernel_size - rng.below(4); break;
    case 3: low = kernel_size + rng.between(1, 4); break;
    case 4: low = kernel_size + rng.between(1, 1u << 20); break;
    // Either exactly the room for a kernel or one byte more, the two sides of that limit.
    case 5: low = kernel_room + rng.below(2); break;
    case 6: low = rng.between(kernel_room + 1, 0xFFFFFFFF); break;
    default: low = static_cast<uint32_t>(rng.next()); break;
    }
    return set_size(upper | low);
}

// Mostly near the ends, where the decoder's start and its last
// normalisation are.
Edit random_cut(Rng& rng, std::size_t length) {
    // At least one byte goes and the header stays whole, because header_of() throws on anything
    // shorter.
    const uint32_t longest_cut = u32(length) - 1;
    // Limits the two near-the-end cases to the allowed lengths when the stream is short. With a
    // 13-byte header and length 100, longest_cut is 99 and span 32, so they give lengths 13 to 45
    // and 67 to 99.
    const uint32_t span = std::min<uint32_t>(32, longest_cut - u32(header_size));
    switch (rng.below(4)) {
    case 0: return cut_to(header_size + rng.below(span + 1));
    case 1: return cut_to(longest_cut - rng.below(span + 1));
    default: return cut_to(rng.between(u32(header_size), longest_cut));
    }
}

// Makes the edit for a single kind. `length` is the size of the stream the edit will be applied
// to, and offsets are drawn from it. Mixed is not an edit of its own: make_case() builds it from
// several calls with other kinds, so getting here with it is a programming error.
Edit one_random_edit(Rng& rng, Kind kind, const Base& base, std::size_t length) {
    switch (kind) {
    case Kind::BitFlips: return flip_bits(rng, length);
    case Kind::ByteRun: return change_run(rng, length);
    case Kind::Truncation: return random_cut(rng, length);
    case Kind::Properties: return random_properties(rng, header_of(base.stream).properties);
    case Kind::Dictionary: return random_dictionary(rng);
    case Kind::Size: return random_size(rng, u32(base.kernel.size()));
    case Kind::Mixed: break;
    }
    throw std::logic_error("no single edit for mixed damage");
}

struct EdgeCase {
    Kind kind;
    Edit edit;
};

// The boundaries of each header field and of the stream's length, and the
// data bytes the decoder treats specially (its first and last).
std::vector<EdgeCase> edge_cases(const Base& base) {
    const auto k = u32(base.kernel.size());
    const std::size_t n = base.stream.size();
    std::vector<EdgeCase> edges;
    // A properties byte packs lc, lp and pb as (pb * 5 + lp) * 9 + lc, which makes 0xE0 (224) the
    // largest valid one and 0xE1 the first beyond it. 0x5D is the common setting lc 3, lp 0, pb 2.
    for (uint8_t p : {uint8_t{0xE0}, uint8_t{0xE1}, uint8_t{0xFF}, uint8_t{0x00}, uint8_t{0x5D}})
        edges.push_back({Kind::Properties, set_properties(p)});
    for (uint32_t d : {0u, 0xFFFFFFFFu})
        edges.push_back({Kind::Dictionary, set_dictionary(d)});
    // The last value has the right low half under a nonzero upper half, which catches a loader
    // that looks at 32 bits only.
    for (uint64_t s : {uint64_t{0}, uint64_t{1}, uint64_t{k} - 1, uint64_t{k} + 1, uint64_t{kernel_room},
                       uint64_t{kernel_room} + 1, uint64_t{0xFFFFFFFF}, ~uint64_t{0}, uint64_t{k} | uint64_t{1} << 32})
        edges.push_back({Kind::Size, set_size(s)});
    // The range decoder starts from five bytes, so the cuts from header_size to header_size + 6
    // fall before, at and just after a complete start.
    for (std::size_t length : {header_size, header_size + 1, header_size + 4, header_size + 5, header_size + 6,
                               n / 2, n - 5, n - 2, n - 1})
        edges.push_back({Kind::Truncation, cut_to(length)});
    // LZMA data begins with a zero byte, so this damages the one byte whose value is fixed.
    edges.push_back({Kind::ByteRun, set_data(header_size, header_size + 1, 0x01, "0x01")});
    // The complement differs from the old byte whatever that was, so this edit cannot turn out to
    // change nothing.
    edges.push_back({Kind::ByteRun, set_data(n - 1, n, static_cast<uint8_t>(~base.stream[n - 1]), "its complement")});
    edges.push_back({Kind::ByteRun, set_data(header_size, n, 0x00, "zeros")});
    // Starts one byte later than the zeros above, to leave the fixed first byte intact and let the
    // decoder get as far as the damaged data.
    edges.push_back({Kind::ByteRun, set_data(header_size + 1, n, 0xFF, "0xff")});
    return edges;
}

// The name becomes part of the case id and so of file names, hence no spaces: "bit flips" gives
// "bit-flips".
std::string kind_slug(Kind kind) {
    std::string slug = name_of(kind);
    std::replace(slug.begin(), slug.end(), ' ', '-');
    return slug;
}

std::string number(uint64_t value, int width) {
    std::string digits = std::to_string(value);
    // Pads to at least `width` digits, so 7 with width 6 gives "000007". The max() matters for
    // numbers that are longer: a negative count cast to size_t would ask for an enormous string.
    return std::string(static_cast<std::size_t>(std::max(0, width - static_cast<int>(digits.size()))), '0') + digits;
}

// ---------------------------------------------------------------- the board

std::vector<board::Range> allowed_writes(const Image& image, const Header& header) {
    // The state words and the stack, then what the header makes room for.
    std::vector<board::Range> allowed = {{image.copy_end(), image.stack_top()}};
    // The workspace starts where the stack ends and takes 4 bytes a cell. Properties 0x5D give
    // 7990 cells, so 31960 bytes are writable. With invalid properties the loader has no business
    // there and the range is left out.
    if (header.properties_valid())
        allowed.push_back({image.stack_top(), image.stack_top() + 4 * header.workspace_cells()});
    // Bounded by the size the damaged header claims, not by the real kernel's, so that one byte
    // written beyond the claimed size counts as a violation.
    if (header.size_valid())
        allowed.push_back({kernel_address, kernel_address + header.kernel_size()});
    return allowed;
}

// Gives the text of the first recorded violation of one kind, or an empty string if the list has
// none. run() asks for it once the matching counter is nonzero.
std::string first_violation(const board::Result& result, board::Violation::Kind kind) {
    for (const board::Violation& v : result.violations)
        if (v.kind == kind)
            return v.what;
    return "";
}

// Boots `stream` in `image` (whose payload has the stream's length) with
// every check, and judges how it ended.
Verdict run(const Campaign& c, const Base& base, const Image& image, const Bytes& stream,
            std::optional<uint64_t> budget) {
    // The payload's bounds are fixed when an image is linked, so a stream of another length would
    // leave the loader reading old bytes or missing some.
    if (image.payload_end() - image.payload_start() != stream.size())
        throw std::logic_error("the stream does not fit the payload of " + image.dir);
    board::Config config = loader_test::boot_config(image);
    std::copy(stream.begin(), stream.end(), config.image.begin() + payload_offset(image));
    config.args = boot_args;
    config.data_ranges = {{image.payload_start(), image.payload_end()}};
    config.record_uart_events = false;
    const Header header = header_of(stream);
    // Taken from the damaged header, since that is what the loader acts on.
    config.write_check = board::WriteCheck{allowed_writes(image, header), false};
    // Forbids reads in the gap between the end of the payload and the end of the copied image.
    // Without a gap there is nothing to watch, and no limit is set.
    if (image.payload_end() < image.copy_end())
        config.read_limit = board::ReadLimit{{image.payload_end(), image.copy_end()}, image.sym("boot_main"), false};
    // No budget means one of the set-up's own boots, which are held by the wall-clock guard
    // instead.
    if (budget)
        config.instruction_budget = *budget;
    else
        config.timeout_ms = calibration_guard_ms;

    board::Board b(std::move(config));
    const board::Result result = b.run();

    Verdict v;
    v.instructions = result.instructions;
    v.budget = budget.value_or(0);
    v.write_violations = result.write_violations;
    v.read_violations = result.read_violations;
    v.wire = result.wire;
    // Problems are collected rather than returned at the first one, so a failure text shows all
    // that went wrong in the run. In the switch, each path either sets v.outcome or adds a
    // problem; require() relies on that.
    std::vector<std::string> problems;
    switch (result.end) {
    case board::End::HaltLoop:
        // The loader halts the same way after either error, so only the complete wire output tells
        // the two ends apart.
        if (result.wire == c.properties_transcript)
            v.outcome = Outcome::Properties;
        else if (result.wire == c.data_error_transcript)
            v.outcome = Outcome::DataError;
        else
            problems.push_back("halted after a transcript that is none of the loader's");
        break;
    case board::End::KernelEntered:
        if (result.wire != c.kernel_transcript)
            problems.push_back("entered the kernel after a transcript other than the boot's");
        else if (result.gpr(board::A0) != boot_args[0] || result.gpr(board::A1) != boot_args[1] ||
                 result.gpr(board::A2) != boot_args[2] || result.gpr(board::A3) != boot_args[3])
            problems.push_back("entered the kernel without the boot arguments in a0..a3");
        else
            v.outcome = Outcome::Kernel;
        break;
    case board::End::Budget:
        problems.push_back("spent its instruction budget of " + std::to_string(v.budget));
        break;
    case board::End::Fault:
        problems.push_back("fault: " + result.fault);
        break;
    default:
        problems.push_back(std::string("ended with ") + board::to_string(result.end) + " at " + hex(result.pc));
        break;
    }
    if (result.write_violations != 0)
        problems.push_back(std::to_string(result.write_violations) + " writes outside the loader's ranges, first: " +
                           first_violation(result, board::Violation::Kind::WriteOutside));
    if (result.read_violations != 0)
        problems.push_back(std::to_string(result.read_violations) + " reads past payload_end, first: " +
                           first_violation(result, board::Violation::Kind::ForbiddenRead));

    // Judged from the bytes of the stream alone, so damage that happens to change nothing is held
    // to the clean result.
    const Expectation expected = expect(base, stream);
    // An empty expected outcome means that any of the three ends will do, and an empty actual one
    // already has its own problem text.
    if (expected.outcome && v.outcome && *expected.outcome != *v.outcome)
        problems.push_back(std::string("ended in the ") + name_of(*v.outcome) + " end where only the " +
                           name_of(*expected.outcome) + " end is right");
    if (v.outcome == Outcome::Kernel && expected.intact_bytes != 0) {
        // expect() keeps intact_bytes within the clean kernel's size, so the comparison cannot run
        // past the end of base.kernel.
        const Bytes out = b.read(kernel_address, expected.intact_bytes);
        const auto diff = std::mismatch(out.begin(), out.end(), base.kernel.begin());
        if (diff.first != out.end())
            problems.push_back("the kernel differs from offset " + std::to_string(diff.first - out.begin()));
    }

    for (const std::string& p : problems)
        v.failure += (v.failure.empty() ? "" : "; ") + p;
    return v;
}

Base make_base(const std::string& name, std::size_t size, uint32_t seed) {
    // The default image's payload address serves as a forecast, so that a stream's tail can be
    // worked out before an image is linked for it. The check after linking confirms the forecast.
    const uint32_t payload_start = loader_test::default_image().payload_start();
    for (uint32_t tries = 0; tries < 64; ++tries) {
        Bytes kernel = loader_test::kernel_like(size, seed + tries);
        Bytes stream = loader_test::pack("damage/" + name, kernel);
        const uint32_t end = payload_start + u32(stream.size());
        // Bytes from the payload's end to the next multiple of 32. An end with remainder 10 leaves
        // 22 and is taken; remainder 20 leaves 12 and is passed over. The outer % 32 turns the 32
        // of an aligned end into 0.
        const uint32_t tail = (32 - end % 32) % 32;
        if (tail < min_tail)
            continue;
        Base base{name, std::move(kernel), std::move(stream), {}, 0};
        base.image = loader_test::image_with_stream("damage/" + name, base.stream);
        if (base.image.copy_end() - base.image.payload_end() != tail)
            throw std::runtime_error("the " + name + " image's tail is not what its payload_start promised");
        return base;
    }
    throw std::runtime_error("no " + name + " kernel size near " + std::to_string(size) + " leaves a payload tail");
}

// Stops the set-up with an exception if a calibration boot went wrong, because costs measured on
// such a run would make later budgets meaningless.
void require(const Verdict& v, Outcome outcome, const std::string& what) {
    if (v.failure.empty() && v.outcome == outcome)
        return;
    // An empty failure text implies that run() set an outcome, so the dereference has a value to
    // read.
    const std::string seen = v.failure.empty() ? std::string("it ended in the ") + name_of(*v.outcome) + " end"
                                               : v.failure;
    throw std::runtime_error(what + " did not end in the " + name_of(outcome) + " end: " + seen);
}

// The order counts: run() compares with the transcripts, so they must be complete before the first
// boot, and the clean boots must pass before anything is measured against them.
Campaign build_campaign() {
    Campaign c;
    const Image& image = loader_test::default_image();
    const std::string banner = loader_test::text_at(image, "banner_text") + loader_test::text_at(image, "notice_text");
    const std::string halted = loader_test::text_at(image, "halted_text");
    const std::string decompressing = loader_test::text_at(image, "decompressing_text");
    std::string starting = loader_test::text_at(image, "starting_kernel_text");
    // The loader formats the load address into this text, so the expected transcript needs the
    // digits in place of the directive.
    starting.replace(starting.find("%08x"), 4, "80060000");
    // There is no decompressing text in this one: a header that is refused ends the boot before
    // that message.
    c.properties_transcript = loader_test::on_wire(banner + loader_test::text_at(image, "properties_error_text") + halted);
    c.data_error_transcript = loader_test::on_wire(banner + decompressing + loader_test::text_at(image, "failed_text") +
                                                   loader_test::text_at(image, "data_error_text") + halted);
    c.kernel_transcript =
        loader_test::on_wire(banner + decompressing + loader_test::text_at(image, "done_text") + starting);

    c.small = make_base("small", small_kernel_size, 1);
    c.medium = make_base("medium", medium_kernel_size, 2);
    for (Base* base : {&c.small, &c.medium}) {
        const Verdict clean = run(c, *base, base->image, base->stream, std::nullopt);
        require(clean, Outcome::Kernel, "the clean " + base->name + " stream");
        // From here on instruction_budget() can work for this base; until then the field holds 0.
        base->clean_instructions = clean.instructions;
    }

    // The header and the five bytes that start the range decoder: the SDK
    // fills the workspace once it has those, then fails for want of the
    // next byte. The difference between the largest and the smallest
    // workspace is the cost of the cells alone.
    const Bytes range_start(c.small.stream.begin(), c.small.stream.begin() + header_size + 5);
    const Image range_start_image = loader_test::image_with_stream("damage/range-start", range_start);
    uint64_t instructions[2] = {};
    uint32_t cells[2] = {};
    const uint8_t properties[2] = {0x00, 0xE0};
    for (int i = 0; i < 2; ++i) {
        Bytes stream = range_start;
        // Makes the edit and applies it at once; the description it returns is not needed.
        set_properties(properties[i])(stream);
        const Verdict v = run(c, c.small, range_start_image, stream, std::nullopt);
        require(v, Outcome::DataError, "the range decoder's start with properties " + hex(properties[i], 2));
        instructions[i] = v.instructions;
        cells[i] = header_of(stream).workspace_cells();
    }
    // Checked before the subtraction below, which is unsigned and would wrap to a huge cost per
    // cell.
    if (instructions[1] <= instructions[0])
        throw std::runtime_error("a larger workspace did not cost more instructions");
    const uint64_t cell_span = cells[1] - cells[0];
    // Rounded up so that the cost is not understated: 25 instructions over 10 cells count as 3 a
    // cell, not 2. The cell counts compared are 2614 for properties 0x00 and 3147574 for 0xE0.
    c.instructions_per_cell = (instructions[1] - instructions[0] + cell_span - 1) / cell_span;
    return c;
}

}  // namespace

// ---------------------------------------------------------------- public

uint64_t Rng::next() {
    // This is the SplitMix64 generator: the state moves on by an odd constant, so it takes on all
    // 2^64 values before it repeats, and the steps below scramble a copy of it.
    state_ += 0x9E3779B97F4A7C15ull;
    uint64_t z = state_;
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    return z ^ (z >> 31);
}

// Scales the upper 32 random bits to 0..n-1 by multiplying and keeping the high half. With n = 6,
// upper bits of 0x80000000 give 3. An n of 0 gives 0.
uint32_t Rng::below(uint32_t n) { return static_cast<uint32_t>(((next() >> 32) * n) >> 32); }

uint32_t Rng::between(uint32_t low, uint32_t high) {
    // Both ends are included. The span is 64 bits wide because the full range 0 to 0xFFFFFFFF has
    // 2^32 values, which would wrap to 0 in 32 bits. `high` must not be below `low`.
    const uint64_t span = uint64_t{high} - low + 1;
    return low + static_cast<uint32_t>(((next() >> 32) * span) >> 32);
}

// Undoes the packing of the properties byte as far as lc and lp. For 0x5D (93), lc is 3 and lp is
// 10 % 5 = 0, giving 1846 + 768 * 8 = 7990. An invalid byte gives a number as well, so callers
// test properties_valid() first.
uint32_t Header::workspace_cells() const {
    const uint32_t lc = properties % 9u;
    const uint32_t lp = properties / 9u % 5u;
    return 1846 + (768u << (lc + lp));
}

// Decodes the header fields, which are stored with the lowest byte first; the loops go from the
// highest byte down and shift each one in. The stream must hold a whole header, or this throws.
Header header_of(const Bytes& stream) {
    if (stream.size() < header_size)
        throw std::runtime_error("a stream of " + std::to_string(stream.size()) + " bytes has no header");
    Header h;
    h.properties = stream[0];
    for (int i = 3; i >= 0; --i)
        h.dictionary = h.dictionary << 8 | stream[1 + static_cast<std::size_t>(i)];
    for (int i = 7; i >= 0; --i)
        h.size = h.size << 8 | stream[5 + static_cast<std::size_t>(i)];
    return h;
}

// The inverse of header_of(). It does not check the length itself; set_field() has already had
// header_of() do so.
void set_header(Bytes& stream, const Header& header) {
    stream[0] = header.properties;
    for (std::size_t i = 0; i < 4; ++i)
        stream[1 + i] = static_cast<uint8_t>(header.dictionary >> (8 * i));
    for (std::size_t i = 0; i < 8; ++i)
        stream[5 + i] = static_cast<uint8_t>(header.size >> (8 * i));
}

const char* name_of(Outcome outcome) {
    switch (outcome) {
    case Outcome::Properties: return "properties";
    case Outcome::DataError: return "data-error";
    case Outcome::Kernel: return "hand-off";
    }
    return "?";
}

// These words appear in failure texts and fixture files, and through kind_slug() in case ids, so
// changing one renames the cases.
const char* name_of(Kind kind) {
    switch (kind) {
    case Kind::BitFlips: return "bit flips";
    case Kind::ByteRun: return "byte run";
    case Kind::Truncation: return "truncation";
    case Kind::Properties: return "properties";
    case Kind::Dictionary: return "dictionary";
    case Kind::Size: return "size";
    case Kind::Mixed: return "mixed";
    }
    return "?";
}

const Base& Campaign::base(const std::string& name) const {
    if (name == small.name)
        return small;
    if (name == medium.name)
        return medium;
    throw std::runtime_error("no base stream named \"" + name + "\"");
}

// Built on the first call, boots included, and then shared. If the set-up throws, the next call
// tries it again. Cases point into this object, which stays in place until the program ends.
const Campaign& campaign() {
    static const Campaign built = build_campaign();
    return built;
}

// Indices below this count select edge cases in make_case(); the random cases start at it.
std::size_t edge_case_count(const Campaign& c) { return edge_cases(c.small).size() + edge_cases(c.medium).size(); }

// Depends on nothing but the campaign, the seed and the index, so a single case can be made again
// without those before it. The returned Case points into `c`, which must outlive it.
Case make_case(const Campaign& c, uint64_t seed, uint64_t index) {
    Case out;
    const std::vector<EdgeCase> small_edges = edge_cases(c.small);
    const std::vector<EdgeCase> medium_edges = edge_cases(c.medium);
    std::vector<Edit> edits;
    if (index < small_edges.size() + medium_edges.size()) {
        const bool small = index < small_edges.size();
        // The small base's cases come first. Each base has 29, so index 28 is the small base's
        // last and index 29 the medium one's first.
        const EdgeCase& edge = small ? small_edges[index] : medium_edges[index - small_edges.size()];
        out.base = small ? &c.small : &c.medium;
        out.kind = edge.kind;
        edits.push_back(edge.edit);
        out.id = "edge-" + number(index, 2);
    } else {
        // The multiplier is odd, so for one seed no two indices give the generator the same
        // starting state.
        Rng rng(seed ^ (index * 0xD1B54A32D192ED03ull));
        out.base = rng.percent(50) ? &c.small : &c.medium;
        static const std::pair<Kind, uint32_t> weights[] = {
            {Kind::BitFlips, 30}, {Kind::ByteRun, 25}, {Kind::Truncation, 5}, {Kind::Properties, 10},
            {Kind::Dictionary, 5}, {Kind::Size, 10},   {Kind::Mixed, 15}};
        // The weights add up to 100. A pick of 57 goes past bit flips (27 left) and byte run (2
        // left) and stops at truncation, as 2 is below 5.
        uint32_t pick = rng.below(100);
        for (const auto& [kind, weight] : weights) {
            out.kind = kind;
            if (pick < weight)
                break;
            pick -= weight;
        }
        const std::size_t length = out.base->stream.size();
        if (out.kind == Kind::Mixed) {
            // Truncation is left out because the other edits draw their offsets for the full
            // length and would reach past the end of a shortened stream.
            static const Kind parts[] = {Kind::BitFlips, Kind::ByteRun, Kind::Properties, Kind::Dictionary, Kind::Size};
            for (uint32_t i = 0, n = rng.between(2, 3); i < n; ++i)
                edits.push_back(one_random_edit(rng, parts[rng.below(5)], *out.base, length));
        } else {
            edits.push_back(one_random_edit(rng, out.kind, *out.base, length));
        }
        out.id = "s" + std::to_string(seed) + "-" + number(index, 6);
    }
    // Gives ids such as "edge-07-small-size", which also serve as folder and file names.
    out.id += "-" + out.base->name + "-" + kind_slug(out.kind);
    out.stream = out.base->stream;
    // Edits are applied in the order they were drawn, each to what the one before it left.
    for (const Edit& edit : edits)
        out.damage += (out.damage.empty() ? "" : "; ") + edit(out.stream);
    return out;
}

// Predicts the end from the header and the data, and promises nothing where the damage makes the
// result open. The dictionary size is not consulted, so a change to that field alone still calls
// for the clean kernel.
Expectation expect(const Base& base, const Bytes& stream) {
    const Header h = header_of(stream);
    // An unusable size ends in the same way as unusable properties, so both map to one outcome.
    if (!h.properties_valid() || !h.size_valid())
        return {Outcome::Properties, 0};
    if (h.properties != header_of(base.stream).properties || stream.size() > base.stream.size())
        return {};
    const auto data = stream.begin() + header_size;
    if (!std::equal(data, stream.end(), base.stream.begin() + header_size))
        return {};
    // The data is the clean data or a cut of it. Decoded with the clean
    // parameters it gives the kernel's bytes for as long as it lasts; it
    // lasts to the kernel's end only in full.
    const uint32_t kernel_size = u32(base.kernel.size());
    // A smaller size merely stops the decoder earlier. For a 6000-byte kernel, a size field of
    // 5990 must still reach the kernel, with its first 5990 bytes intact.
    if (stream.size() == base.stream.size() && h.kernel_size() <= kernel_size)
        return {Outcome::Kernel, h.kernel_size()};
    // Data that has been cut cannot yield the whole kernel, so asking for at least that much must
    // fail. If less is asked for, the remaining data may or may not be enough, and no end is
    // predicted.
    if (stream.size() < base.stream.size() && h.kernel_size() >= kernel_size)
        return {Outcome::DataError, 0};
    return {};
}

// Starts from the cost of the clean boot and adds what the damaged header can demand on top: a
// larger workspace to fill and more bytes to decode. Smaller demands do not lower the budget, and
// the comparisons also keep the unsigned subtractions from wrapping.
uint64_t instruction_budget(const Campaign& c, const Base& base, const Header& header) {
    const Header clean = header_of(base.stream);
    uint64_t need = base.clean_instructions;
    if (header.properties_valid() && header.workspace_cells() > clean.workspace_cells())
        need += c.instructions_per_cell * (header.workspace_cells() - clean.workspace_cells());
    const uint64_t kernel_size = base.kernel.size();
    if (header.size_valid() && header.kernel_size() > kernel_size) {
        // The whole clean run divided by the kernel's bytes, rounded up. If 6000 bytes took 600000
        // instructions, that is 100 a byte; a claimed size of 6100 then adds 10000, and the budget
        // becomes 8 * 610000 = 4880000.
        const uint64_t per_byte = (base.clean_instructions + kernel_size - 1) / kernel_size;
        need += per_byte * (header.kernel_size() - kernel_size);
    }
    return budget_multiple * need;
}

Verdict boot(const Campaign& c, const Base& base, const std::string& id, const Bytes& stream) {
    const uint64_t budget = instruction_budget(c, base, header_of(stream));
    // Damage that keeps the length fits the image already linked for the base, which spares a link
    // for each such case.
    if (stream.size() == base.stream.size())
        return run(c, base, base.image, stream, budget);
    // Its own link: the payload's bounds are constants in the code. The
    // folder goes once the image is loaded, or a long campaign fills the disk.
    const Image image = loader_test::image_with_stream("damage/" + id, stream);
    std::filesystem::remove_all(image.dir);
    return run(c, base, image, stream, budget);
}

// Writes the stream and a readable account of the case side by side under its id. The expectation
// is worked out again here because a Verdict does not carry it.
void save_fixture(const std::string& dir, const Case& c, const Verdict& verdict) {
    std::filesystem::create_directories(dir);
    loader_test::write_file(dir + "/" + c.id + ".lzma", c.stream);
    const Header h = header_of(c.stream);
    const Expectation e = expect(*c.base, c.stream);
    std::ofstream text(dir + "/" + c.id + ".txt");
    // fixture_base() looks for this exact prefix, so the two must be changed together.
    text << "base: " << c.base->name << "\n"
         << "damage: " << name_of(c.kind) << ": " << c.damage << "\n"
         << "length: " << c.stream.size() << " bytes (clean " << c.base->stream.size() << ")\n"
         << "header: properties " << hex(h.properties, 2) << ", dictionary " << hex(h.dictionary) << ", size "
         << hex(h.size, 16) << "\n"
         << "expected: " << (e.outcome ? name_of(*e.outcome) : "any of the three ends") << "\n"
         << "seen: " << verdict.failure << "\n"
         << "instructions: " << verdict.instructions << " of a budget of " << verdict.budget << "\n"
         << "wire: " << printable(verdict.wire) << "\n";
    // A file that could not be opened is caught here too, since output to a failed stream does
    // nothing and leaves it failed.
    if (!text)
        throw std::runtime_error("cannot write the fixture " + c.id);
}

std::string fixture_base(const std::string& text_path) {
    std::ifstream in(text_path);
    std::string line;
    while (std::getline(in, line))
        if (line.rfind("base: ", 0) == 0)
            return line.substr(6);
    throw std::runtime_error(text_path + " has no \"base:\" line");
}

std::string printable(const std::string& wire) {
    std::string out;
    for (char ch : wire) {
        // Where char is signed, a byte such as 0xE9 would be negative and slip into the wrong
        // branch; as unsigned it is at least 0x7F and is written as \xe9.
        const auto byte = static_cast<unsigned char>(ch);
        if (byte == '\n')
            out += "\\n";
        else if (byte == '\r')
            out += "\\r";
        else if (byte < 0x20 || byte >= 0x7F)
            out += "\\x" + hex(byte, 2).substr(2);
        else
            out += ch;
    }
    return out;
}

}  // namespace damage
