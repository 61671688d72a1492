#include "lp_print.h"
#include "console.h"
#include "console_stopped.h"
#include "recording_sink.h"
#include "texts.h"

#include <gtest/gtest.h>

#include <stdint.h>

#include <string>
#include <vector>

using namespace std::string_literals;

namespace {

// A 32-bit argument as the target would carry it.
arg_word i32(int32_t value) {
    return static_cast<uint32_t>(value);
}

arg_word str(const char* s) {
    return reinterpret_cast<arg_word>(s);
}

std::string spaces(size_t n) {
    return std::string(n, ' ');
}

const std::string text_256(256, 'a');
const std::string text_257(257, 'a');

struct printed {
    std::vector<piece> pieces;
    bool stopped;
};

// Runs lp_Print with a copy of the argument words and collects its pieces.
printed print(const std::string& fmt, std::vector<arg_word> args) {
    recorded_pieces().clear();
    args.push_back(0);  // so that a case without arguments has a cursor
    bool stopped = false;
    try {
        lp_Print(fmt.c_str(), args.data());
    } catch (const console_stopped&) {
        stopped = true;
    }
    return {recorded_pieces(), stopped};
}

std::string joined(const std::vector<piece>& pieces, size_t count) {
    std::string text;
    for (size_t i = 0; i < count; ++i)
        text += pieces[i].text;
    return text;
}

bool is_closing(const piece& p) {
    return p.bytes == empty_text && p.len == 1;
}

// The output ends in exactly one closing piece, and every piece carries a
// context word of 0 and a count within the limit. Returns the bytes of the
// pieces before the closing one.
std::string finished_output(const printed& out) {
    EXPECT_FALSE(out.stopped);
    if (out.pieces.empty() || !is_closing(out.pieces.back())) {
        ADD_FAILURE() << "no closing piece at the end";
        return {};
    }
    for (size_t i = 0; i < out.pieces.size(); ++i) {
        const piece& p = out.pieces[i];
        EXPECT_EQ(p.ctx, 0u) << "piece " << i;
        EXPECT_TRUE(p.len >= 0 && p.len <= 256) << "piece " << i << " has count " << p.len;
        if (i + 1 < out.pieces.size()) {
            EXPECT_NE(p.bytes, empty_text) << "closing piece in the middle, at " << i;
        }
    }
    return joined(out.pieces, out.pieces.size() - 1);
}

struct grammar_case {
    std::string fmt;
    std::vector<arg_word> args;
    std::string output;
};

// Outputs are the bytes of the pieces before the closing one; the sink
// (tested in uart_test.cpp) decides what of them reaches the wire.
const grammar_case grammar_cases[] = {
    {"", {}, ""},
    {"line\n\xE9 end", {}, "line\n\xE9 end"},
    // Flags count only in their own place and order: l, -, 0, width, ".".
    {"%0-5d|%d", {7}, "-5d|7"},
    {"%ld", {i32(-3)}, "-3"},
    {"%l-5d|", {3}, "3    |"},
    {"%l08x", {0x1234}, "00001234"},
    {"%-ld", {}, "ld"},
    {"%ll5d", {}, "l5d"},
    {"%L5d", {}, "L5d"},
    {"%--5d|", {}, "-5d|"},
    {"%00d|", {5}, "5|"},
    {"%007d|", {5}, "0000005|"},
    {"%-07d|", {5}, "5      |"},
    {"%05d", {i32(-42)}, "-0042"},
    {"%-05d|", {i32(-42)}, "-42  |"},
    {"%5.3d|", {7}, "    7|"},
    {"%.d|", {7}, "7|"},
    {"%.3s", {str("abcdef")}, "abcdef"},
    {"%5.3.2d|", {}, ".2d|"},
    // Widths wrap modulo 2^32 and are then read as signed.
    {"%4294967297d|", {5}, "5|"},
    {"%4294967295d|", {5}, "5|"},
    {"%2147483648d|", {5}, "5|"},
    {"%2147483648s|", {str("ab")}, "ab|"},
    // Echoes: one byte, no argument, no padding.
    {"%%", {}, "%"},
    {"%5%|%d", {9}, "%|9"},
    {"%y", {}, "y"},
    {"%B|%C|%S|%i|%p", {}, "B|C|S|i|p"},
    {"%+d|%#x|%hd", {}, "+d|#x|hd"},
    {"%\xE9", {}, "\xE9"},
    // A NUL anywhere in a directive ends the format.
    {"ab%", {}, "ab"},
    {"ab%l", {}, "ab"},
    {"ab%-", {}, "ab"},
    {"ab%0", {}, "ab"},
    {"ab%5", {}, "ab"},
    {"ab%5.", {}, "ab"},
    {"ab%.3", {}, "ab"},
    // Characters: the low 8 bits, spaces as fill whatever the flags.
    {"%c", {0x141}, "A"},
    {"%3c|", {0x41}, "  A|"},
    {"%-3c|", {0x41}, "A  |"},
    {"%03c|", {0x41}, "  A|"},
    {"%c", {0}, "\0"s},
    {"%2c", {0}, " \0"s},
    {"%c", {0x0A}, "\n"},
    // Strings: never cut, spaces as fill, copied without interpretation.
    {"%s", {str("")}, ""},
    {"%1s", {str("")}, " "},
    {"%5s|", {str("ab")}, "   ab|"},
    {"%-5s|", {str("ab")}, "ab   |"},
    {"%08s|", {str("ab")}, "      ab|"},
    {"%s|%d", {str("a%d"), 7}, "a%d|7"},
    // Every conversion of the table, one argument word each, in order.
    {"%x %X", {0x1234ABCD, 0x1234ABCD}, "1234abcd 1234ABCD"},
    {"%o %O %b %u %U %D",
     {8, 9, 5, 0xFFFFFFFF, 7, 0x80000000},
     "10 11 101 4294967295 7 -2147483648"},
    {"%d %c %s %d", {1, 0x42, str("ab"), 4}, "1 B ab 4"},
    {"%d %d %d %d %d %d", {1, 2, 3, 4, 5, 6}, "1 2 3 4 5 6"},
    // The limit is 256 bytes per run and per field, not per output.
    {text_256, {}, text_256},
    {std::string(200, 'a') + "%d" + std::string(200, 'b'),
     {5},
     std::string(200, 'a') + "5" + std::string(200, 'b')},
    {"%256d", {5}, spaces(255) + "5"},
    {"%-256d|", {5}, "5" + spaces(255) + "|"},
    {"%256c", {0x41}, spaces(255) + "A"},
    {"%-256c", {0x41}, "A" + spaces(255)},
    {"%256s", {str("ab")}, spaces(254) + "ab"},
    {"%s", {str(text_256.c_str())}, text_256},
};

TEST(lp_Print, grammar) {
    for (const grammar_case& c : grammar_cases) {
        SCOPED_TRACE("format \"" + c.fmt + "\"");
        EXPECT_EQ(finished_output(print(c.fmt, c.args)), c.output);
    }
}

// The sign of "d" and every digit come from the word's low 32 bits, however
// wide a word is on this host.
TEST(lp_Print, uses_the_low_32_bits_of_a_word) {
    const arg_word high = static_cast<arg_word>(UINTPTR_MAX) & ~static_cast<arg_word>(UINT32_MAX);
    EXPECT_EQ(finished_output(print("%d|%x|%c", {high | 5, high | 0xABC, high | 0x41})), "5|abc|A");
    EXPECT_EQ(finished_output(print("%d", {0xFFFFFFFD})), "-3");
}

struct fatal_case {
    std::string fmt;
    std::vector<arg_word> args;
    std::string sent_before;
};

const fatal_case fatal_cases[] = {
    {text_257, {}, ""},
    {"abc%d" + text_257, {5}, "abc5"},
    {"x%1000d", {5}, "x"},
    {"%257d", {5}, ""},
    {"ab%-257x", {5}, "ab"},
    {"%2147483647u", {5}, ""},
    {"%257c", {0x41}, ""},
    {"%-257c", {0x41}, ""},
    {"%257s", {str("ab")}, ""},
    {"%s", {str(text_257.c_str())}, ""},
    {"%4294967295s", {str(text_257.c_str())}, ""},
};

// Nothing of the run or field that is too long is handed over; the fatal
// message is the last piece, with no closing piece after it.
TEST(lp_Print, fatal_stop) {
    for (const fatal_case& c : fatal_cases) {
        SCOPED_TRACE("format \"" + c.fmt + "\"");
        const printed out = print(c.fmt, c.args);
        EXPECT_TRUE(out.stopped);
        ASSERT_FALSE(out.pieces.empty());
        const piece& last = out.pieces.back();
        EXPECT_EQ(last.ctx, 0u);
        EXPECT_EQ(last.bytes, fatal_message);
        EXPECT_EQ(last.len, 24);
        EXPECT_EQ(last.text, "fatal error in lp_Print!");
        EXPECT_EQ(joined(out.pieces, out.pieces.size() - 1), c.sent_before);
    }
}

struct expected_piece {
    const char* bytes;  // where the piece must point, or nullptr for a field
    std::string text;
};

void expect_pieces(const printed& out, const std::vector<expected_piece>& expected) {
    finished_output(out);
    ASSERT_EQ(out.pieces.size(), expected.size());
    for (size_t i = 0; i < expected.size(); ++i) {
        SCOPED_TRACE("piece " + std::to_string(i));
        if (expected[i].bytes != nullptr) {
            EXPECT_EQ(out.pieces[i].bytes, expected[i].bytes);
        }
        EXPECT_EQ(out.pieces[i].len, static_cast<int32_t>(expected[i].text.size()));
        EXPECT_EQ(out.pieces[i].text, expected[i].text);
    }
}

// Runs and echoes point into the format where they lie, every run is a piece
// of its own (an empty one too), and the closing piece comes last.
TEST(lp_Print, pieces) {
    const std::string empty;
    expect_pieces(print(empty, {}), {{empty.c_str(), ""}, {empty_text, "\0"s}});

    const std::string cut = "ab%";
    expect_pieces(print(cut, {}),
                  {{cut.c_str(), "ab"}, {cut.c_str() + 3, ""}, {empty_text, "\0"s}});

    const std::string mixed = "%d%%";
    expect_pieces(print(mixed, {5}), {
                                         {mixed.c_str(), ""},
                                         {nullptr, "5"},
                                         {mixed.c_str() + 2, ""},
                                         {mixed.c_str() + 3, "%"},
                                         {mixed.c_str() + 4, ""},
                                         {empty_text, "\0"s},
                                     });
}

TEST(console_printf, starting_kernel_pieces) {
    recorded_pieces().clear();
    const char* fmt = "Starting kernel at %08x...\n\n";
    const uint32_t kernel_load_addr = 0x80060000;
    console_printf(fmt, kernel_load_addr);
    expect_pieces({recorded_pieces(), false}, {
                                                  {fmt, "Starting kernel at "},
                                                  {nullptr, "80060000"},
                                                  {fmt + 23, "...\n\n"},
                                                  {empty_text, "\0"s},
                                              });
}

// The front end lays out its arguments in call order, integers by their low
// 32 bits and pointers whole.
TEST(console_printf, lays_out_words_in_call_order) {
    const auto printed_by = [](auto... args) {
        recorded_pieces().clear();
        console_printf(args...);
        return finished_output({recorded_pieces(), false});
    };
    EXPECT_EQ(printed_by("no arguments"), "no arguments");
    char name[] = "ab";
    EXPECT_EQ(printed_by("%d %c %s %s %d", 1, 'B', "cd", name, 4), "1 B cd ab 4");
    EXPECT_EQ(printed_by("%d|%u|%x|%d", int8_t{-3}, int64_t{0x100000005}, uint16_t{0xBEEF}, true),
              "-3|5|beef|1");
}

}  // namespace
