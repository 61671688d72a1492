// Start-up on the board: the real image, entered the way boot firmware
// enters it, stopped at boot_main's first instruction. Every figure comes
// from the built image and its symbols.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <map>
#include <stdexcept>
#include <string>
#include <vector>

#include "board.h"
#include "disassembly.h"
#include "line_images.h"
#include "loader_image.h"

namespace {

using board::EventKind;
using loader_test::Bytes;
using loader_test::Image;
using loader_test::kernel_address;
using loader_test::link_address;

constexpr uint32_t kDataOp = 0x15;  // Hit Writeback Invalidate, D
constexpr uint32_t kInstOp = 0x10;  // Hit Invalidate, I
constexpr uint32_t kLine = 32;

std::string hex(uint32_t v) {
    char buf[12];
    std::snprintf(buf, sizeof buf, "0x%08x", v);
    return buf;
}

Bytes words(uint32_t count, uint32_t tag) {
    Bytes out;
    for (uint32_t i = 0; i < count; ++i)
        for (int b = 3; b >= 0; --b)
            out.push_back(static_cast<uint8_t>((tag | i) >> (8 * b)));
    return out;
}

uint32_t be32(const Bytes& bytes, std::size_t at) {
    return uint32_t{bytes.at(at)} << 24 | uint32_t{bytes.at(at + 1)} << 16 |
           uint32_t{bytes.at(at + 2)} << 8 | uint32_t{bytes.at(at + 3)};
}

// Where start-up's detection point lies in the link view: the instruction
// after the bal and its delay slot. The return-address register holds its
// loaded address when boot_main begins.
uint32_t detection_point(const Image& image) {
    static std::map<std::string, uint32_t> found;
    if (auto it = found.find(image.dir); it != found.end())
        return it->second;
    for (const loader_test::Instruction& insn : loader_test::disassemble(image, "startup"))
        if (insn.mnemonic == "bal")
            return found[image.dir] = insn.address + 8;
    throw std::runtime_error("startup has no bal");
}

// What start-up did, as one ordered trace: stores into the watched regions
// (named after their watch), cache operations, barriers, and anything else
// the board logged.
struct Step {
    std::string what;
    uint32_t address = 0;
    uint32_t value = 0;
    bool operator==(const Step&) const = default;
};

std::string describe(const Step& s) {
    return s.what + " " + hex(s.address) + " " + hex(s.value);
}

std::vector<Step> trace_of(const board::Result& r, const board::Config& config) {
    std::vector<Step> steps;
    for (const board::Event& e : r.events) {
        switch (e.kind) {
            case EventKind::MemWrite:
                steps.push_back(
                    {config.memory_watches.at(static_cast<std::size_t>(e.watch)).name +
                         (e.size == 4 ? " store"
                                      : " store of " + std::to_string(e.size) + " bytes"),
                     e.address, e.value});
                break;
            case EventKind::Cache:
                steps.push_back({"cache", e.address, e.op});
                break;
            case EventKind::Sync:
                steps.push_back({"sync"});
                break;
            case EventKind::Ehb:
                steps.push_back({"ehb"});
                break;
            default:
                steps.push_back({board::to_string(e.kind), e.address, e.value});
                break;
        }
    }
    return steps;
}

// The first place where two traces part, or "" when they are the same.
std::string first_difference(const std::vector<Step>& expected, const std::vector<Step>& got) {
    for (std::size_t i = 0; i < std::max(expected.size(), got.size()); ++i) {
        const std::string e = i < expected.size() ? describe(expected[i]) : "(end)";
        const std::string g = i < got.size() ? describe(got[i]) : "(end)";
        if (e != g)
            return "step " + std::to_string(i) + " of " + std::to_string(expected.size()) +
                   ": expected " + e + ", got " + g;
    }
    return "";
}

bool overlaps(uint32_t a, uint32_t a_len, uint32_t b, uint32_t b_len) {
    const uint32_t pa = board::to_phys(a), pb = board::to_phys(b);
    return pa < pb + b_len && pb < pa + a_len;
}

struct Scenario {
    std::string name;
    const Image* image;
    uint32_t load;
    std::array<uint32_t, 4> args;
};

std::vector<Scenario> scenarios() {
    const Image& d = loader_test::default_image();
    const std::array<std::array<uint32_t, 4>, 4> args = {{
        {0, 0, 0, 0},
        {0xFFFFFFFF, 0xFFFFFFFF, 0xFFFFFFFF, 0xFFFFFFFF},
        {link_address, d.payload_start(), d.copy_end(), kernel_address},
        {0x12345678, 0, d.stack_top() - 16, 0x80000000},
    }};
    std::vector<Scenario> out;
    auto add = [&](const std::string& what, const Image& image, uint32_t load) {
        out.push_back({what + " at " + hex(load), &image, load, args[out.size() % args.size()]});
    };
    for (const Image* image :
         {&d, &loader_test::image_ending_at(0), &loader_test::image_ending_at(1)}) {
        const std::string what = image == &d
                                     ? "default image"
                                     : "image with a tail of " +
                                           std::to_string(image->copy_end() - image->payload_end());
        const uint32_t copy_end = image->copy_end();
        add(what, *image, kernel_address);
        add(what, *image, link_address);
        add(what, *image, board::to_kseg1(link_address));
        add(what, *image, copy_end);
        add(what, *image, copy_end + 0x10004);
        add(what, *image, board::to_kseg1(copy_end + 0x2000C));
        // The highest placement below the link range: the load range ends
        // at the link address.
        add(what, *image, link_address - (copy_end - link_address));
    }
    return out;
}

TEST(Startup, ReachesBootMainWithTheImageCopiedAndTheProcessorReady) {
    const std::vector<Scenario> all = scenarios();
    for (std::size_t index = 0; index < all.size(); ++index) {
        const Scenario& s = all[index];
        SCOPED_TRACE(s.name);
        const Image& image = *s.image;
        const uint32_t copy_end = image.copy_end();
        const uint32_t link_len = copy_end - link_address;
        const uint32_t payload_end = image.payload_end();
        const uint32_t home = image.stack_top() - 16;
        const bool copied = s.load != link_address;

        board::Config config = loader_test::boot_config(image, s.load);
        config.args = s.args;
        config.after_image.clear();
        for (uint32_t i = 0; i < 64; ++i)
            config.after_image.push_back(static_cast<uint8_t>(0x31 + 7 * i + 13 * index));
        config.sp = 0x80000FF0;
        config.ra = 0x80000F00;
        config.stop_at = {image.sym("boot_main")};
        config.data_ranges = {{image.payload_start(), payload_end}};
        using Kind = board::MemoryWatch::Kind;
        config.memory_watches = {
            {{link_address, copy_end}, Kind::Write, "copy"},
            {{copy_end, copy_end + 32}, Kind::Write, "state word"},
            {{copy_end + 32, copy_end + 36}, Kind::Write, "stack floor"},
            {{home, home + 16}, Kind::Write, "home area"},
        };
        board::Board board(config);

        // RAM outside the load range holds junk that start-up must replace
        // (link range, state words) or leave (stack floor, home area).
        auto prefill = [&](uint32_t addr, const Bytes& bytes) {
            if (!overlaps(addr, static_cast<uint32_t>(bytes.size()), s.load, link_len))
                board.write(addr, bytes);
        };
        prefill(link_address, words(link_len / 4, 0xBAD00000));
        prefill(copy_end, words(8, 0x5EED0000));
        prefill(copy_end + 32, words(1, 0xF1005000));
        prefill(home, words(4, 0x40E00000));
        const Bytes floor_before = board.read(copy_end + 32, 4);
        const Bytes home_before = board.read(home, 16);

        const board::Result r = board.run();
        if (r.end != board::End::StopAddress || r.pc != image.sym("boot_main")) {
            ADD_FAILURE() << "ended " << board::to_string(r.end) << " at " << hex(r.pc) << ": "
                          << r.fault;
            continue;
        }

        // The link range holds the image, then what followed it where it
        // was loaded (at the link address, what was there already).
        Bytes expected = image.bin;
        expected.insert(expected.end(), config.after_image.begin(),
                        config.after_image.begin() + (copy_end - payload_end));
        EXPECT_TRUE(board.read(link_address, link_len) == expected);

        // The trace: two hazard barriers, the copy word by word upward,
        // per line the data then the instruction operation, one sync, the
        // eight state words cleared in order. Nothing of it at the link
        // address but the barriers and the clearing.
        std::vector<Step> want = {{"ehb"}, {"ehb"}};
        if (copied) {
            for (uint32_t off = 0; off < link_len; off += 4)
                want.push_back({"copy store", link_address + off, be32(expected, off)});
            for (uint32_t line = link_address; line < copy_end; line += kLine) {
                want.push_back({"cache", line, kDataOp});
                want.push_back({"cache", line, kInstOp});
            }
            want.push_back({"sync"});
        }
        for (uint32_t i = 0; i < 8; ++i)
            want.push_back({"state word store", copy_end + 4 * i, 0});
        EXPECT_EQ(first_difference(want, trace_of(r, config)), "");
        EXPECT_EQ(r.watch_totals[0].writes, copied ? link_len / 4 : 0) << "words copied";

        EXPECT_TRUE(board.read(copy_end, 32) == Bytes(32, 0));
        EXPECT_TRUE(board.read(copy_end + 32, 4) == floor_before);
        EXPECT_TRUE(board.read(home, 16) == home_before);

        for (unsigned i = 0; i < 4; ++i)
            EXPECT_EQ(r.gpr(board::A0 + i), s.args[i])
                << "a" << i << " = " << hex(r.gpr(board::A0 + i));
        EXPECT_EQ(r.gpr(board::SP), home);
        EXPECT_EQ(r.gpr(board::RA), s.load + (detection_point(image) - link_address));
        EXPECT_EQ(r.gpr(board::GP), board::entry_junk(board::GP)) << "no global pointer is set";
    }
}

TEST(Startup, LeavesKernelModeInterruptsOffAndKseg0Cached) {
    const Image& image = loader_test::default_image();
    // The 24Kc keeps only the Status bits in 0x1278FF1F and only Config's
    // K0; the other Config bits read as the board's own Config0.
    const uint32_t config0 = board::Config{}.config & ~7u;
    struct Case {
        const char* name;
        uint32_t status_in, status_out;
        uint32_t config_in, config_out;
    };
    const Case cases[] = {
        {"as after reset", 0x00400004, 0x10400000, config0 | 2, config0 | 3},
        {"BEV, IM, ERL, EXL and IE set", 0x0040FF07, 0x1040FF00, config0 | 2, config0 | 3},
        {"every writable bit set", 0x1278FF1F, 0x1278FF00, config0 | 3, config0 | 3},
        {"all clear, K0 write-through", 0x00000000, 0x10000000, config0 | 0, config0 | 3},
        {"user mode bits with EXL", 0x00008812, 0x10008800, config0 | 7, config0 | 3},
    };
    for (const Case& k : cases) {
        for (uint32_t load : {link_address, kernel_address}) {
            SCOPED_TRACE(std::string(k.name) + " at " + hex(load));
            board::Config config = loader_test::boot_config(image, load);
            config.status = k.status_in;
            config.config = k.config_in;
            config.stop_at = {image.sym("boot_main")};
            board::Board board(config);
            const board::Result r = board.run();
            if (r.end != board::End::StopAddress) {
                ADD_FAILURE() << board::to_string(r.end) << ": " << r.fault;
                continue;
            }
            const board::Cp0 cp0 = board.read_cp0();
            EXPECT_EQ(cp0.status, k.status_out) << hex(cp0.status);
            EXPECT_EQ(cp0.config, k.config_out) << hex(cp0.config);
        }
    }
}

// What only the instructions show: before the final jump every transfer is
// PC-relative (the board runs above show it works at every load address;
// this shows no absolute jump hides on a path they did not take), and the
// CP0 writes come in their order with their barriers.
TEST(Startup, CodeIsPositionIndependentUpToTheJumpIntoTheCopy) {
    const Image& image = loader_test::default_image();
    const std::vector<loader_test::Instruction> code = loader_test::disassemble(image, "startup");
    ASSERT_GE(code.size(), 2u);
    const std::vector<std::string> absolute = {"j",    "jal",     "jalx", "jr",   "jr.hb",
                                               "jalr", "jalr.hb", "eret", "deret"};
    for (std::size_t i = 0; i + 2 < code.size(); ++i) {
        SCOPED_TRACE(hex(code[i].address) + " " + code[i].mnemonic + " " + code[i].operands);
        EXPECT_EQ(std::find(absolute.begin(), absolute.end(), code[i].mnemonic), absolute.end());
    }
    EXPECT_EQ(code[code.size() - 2].mnemonic, "jr");
    EXPECT_EQ(code.back().mnemonic, "nop") << "delay slot of the jump into the copy";

    // Destinations in order; "= 0" where the source is the zero register.
    // Config's write is followed by one no-operation.
    std::vector<std::string> cp0;
    for (std::size_t i = 0; i < code.size(); ++i) {
        const loader_test::Instruction& insn = code[i];
        if (insn.mnemonic == "ehb") {
            cp0.push_back("ehb");
        } else if (insn.mnemonic == "mtc0") {
            const std::size_t comma = insn.operands.find(',');
            const std::string dest = insn.operands.substr(comma + 1);
            cp0.push_back(dest + (insn.operands.substr(0, comma) == "zero" ? " = 0" : ""));
            if (dest == "c0_config" && i + 1 < code.size())
                cp0.push_back(code[i + 1].mnemonic);
        }
    }
    EXPECT_EQ(cp0, (std::vector<std::string>{"c0_watchlo = 0", "c0_watchhi = 0", "c0_cause = 0",
                                             "c0_status", "ehb", "c0_config", "nop", "c0_count = 0",
                                             "c0_compare = 0", "ehb"}));

    // Nothing after start-up writes coprocessor 0.
    const uint32_t start = code.front().address, end = code.back().address + 4;
    for (const loader_test::Instruction& insn : loader_test::disassemble(image))
        if (insn.mnemonic == "mtc0") {
            EXPECT_TRUE(insn.address >= start && insn.address < end) << hex(insn.address);
        }
}

}  // namespace
