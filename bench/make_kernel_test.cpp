// The benchmark kernel: exactly the size asked for, the same bytes every
// time, and no content repeated within the dictionary's reach.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>

#include "loader_image.h"

namespace {

using loader_test::Bytes;

constexpr std::size_t kDictionary = 8u << 20;

std::string case_dir() {
    const std::string dir = loader_test::build_dir() + "/cases/make_kernel";
    std::filesystem::create_directories(dir);
    return dir;
}

Bytes kernel(std::size_t size) {
    const std::string path = case_dir() + "/" + std::to_string(size) + ".bin";
    const auto made = loader_test::run_command(loader_test::make_kernel_program() + " " +
                                               std::to_string(size) + " " + path);
    if (made.status != 0)
        throw std::runtime_error(made.output);
    return loader_test::read_file(path);
}

TEST(MakeKernel, SmallerKernelsArePrefixesOfLargerOnes) {
    const Bytes large = kernel(3'000'001);
    const Bytes small = kernel(1'000'003);
    ASSERT_EQ(large.size(), 3'000'001u);
    ASSERT_EQ(small.size(), 1'000'003u);
    EXPECT_TRUE(std::equal(small.begin(), small.end(), large.begin()));
    EXPECT_EQ(kernel(1'000'003), small);
}

// Pieces taken all over the benchmark kernel: none is found again less than
// the dictionary and its margin before itself. (Pieces are long enough that
// what code and text repeat of themselves, a few hundred bytes at a time,
// does not count.)
TEST(MakeKernel, RepeatsLieBeyondTheDictionary) {
    const Bytes k = kernel(22'430'637);
    constexpr std::size_t kPiece = 16 * 1024, kStep = 1u << 18;
    std::size_t checked = 0;
    for (std::size_t at = 0; at + kPiece <= k.size(); at += kStep) {
        const auto piece = k.begin() + static_cast<std::ptrdiff_t>(at);
        if (std::all_of(piece, piece + kPiece, [&](uint8_t b) { return b == *piece; }))
            continue;
        const std::size_t from = at > kDictionary + (1u << 20) ? at - kDictionary - (1u << 20) : 0;
        const auto window = k.begin() + static_cast<std::ptrdiff_t>(from);
        const auto found = std::search(window, piece + kPiece - 1,
                                       std::boyer_moore_horspool_searcher(piece, piece + kPiece));
        EXPECT_EQ(found, piece + kPiece - 1)
            << "the piece at " << at << " is also at " << (found - k.begin());
        ++checked;
    }
    EXPECT_GT(checked, 80u);
}

TEST(MakeKernel, RefusesABadSize) {
    const std::string out = case_dir() + "/bad.bin";
    EXPECT_NE(loader_test::run_command(loader_test::make_kernel_program() + " 12x " + out).status,
              0);
    EXPECT_NE(loader_test::run_command(loader_test::make_kernel_program() + " 0 " + out).status, 0);
    EXPECT_EQ(loader_test::run_command(loader_test::make_kernel_program() + " 100").status, 64);
}

}  // namespace
