// The damage campaign, run on parallel boards, and the replay of every
// fixture that an earlier run kept. Settings come from the environment (the
// make fragment sets them): DAMAGE_CASES, DAMAGE_SEED, DAMAGE_THREADS, and
// DAMAGE_FIGURES=1 for the full table of figures.
#include "campaign.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <thread>

namespace {

using namespace damage;

// The number is parsed with base 0, so DAMAGE_SEED=0x10 means 16 and a leading 0 means octal. An
// empty variable counts as unset and gives the fallback, but text that is no number gives 0.
uint64_t setting(const char* name, uint64_t fallback) {
    const char* text = std::getenv(name);
    return text != nullptr && *text != '\0' ? std::strtoull(text, nullptr, 0) : fallback;
}

// The two tests meet in this directory of the source tree: the campaign saves failing cases here
// and the replay test boots what it finds.
std::string fixtures_dir() { return loader_test::source_dir() + "/tests/damage/fixtures"; }

struct CaseRun {
    Kind kind = Kind::BitFlips;
    std::string id;
    Verdict verdict;
    bool ran = false;  // false: the harness itself could not boot the case
};

// Outcome counts of one kind of damage; the last column counts failures.
using Tally = std::array<uint64_t, 4>;

void print_figures(const std::vector<CaseRun>& runs, uint64_t seed, uint64_t threads, double seconds, bool table) {
    std::map<Kind, Tally> by_kind;
    Tally all{};
    uint64_t writes = 0;
    uint64_t reads = 0;
    double max_fraction = 0;
    double sum_fraction = 0;
    std::string max_id;
    for (const CaseRun& r : runs) {
        // The failure is tested first because a failed run may have no outcome to dereference.
        // Otherwise the order of the Outcome enumerators picks the column, 0 properties, 1
        // data-error, 2 hand-off, and must stay in step with the printed headings.
        const std::size_t column = !r.verdict.failure.empty() ? 3 : static_cast<std::size_t>(*r.verdict.outcome);
        ++by_kind[r.kind][column];
        ++all[column];
        writes += r.verdict.write_violations;
        reads += r.verdict.read_violations;
        // A case that could not boot keeps its default budget of 0, which must not become a
        // divisor.
        if (r.verdict.budget == 0)
            continue;
        const double fraction = static_cast<double>(r.verdict.instructions) / static_cast<double>(r.verdict.budget);
        sum_fraction += fraction;
        if (fraction > max_fraction) {
            max_fraction = fraction;
            max_id = r.id;
        }
    }
    // With DAMAGE_CASES=0 there are no runs, and the division would be 0/0.
    const double mean_fraction = runs.empty() ? 0 : sum_fraction / static_cast<double>(runs.size());
    if (!table) {
        std::printf("  damage campaign: %zu runs: %llu properties, %llu data-error, %llu hand-off, %llu failed; "
                    "%llu violations; budget used max %.3f, mean %.3f; %.1f s\n",
                    runs.size(), static_cast<unsigned long long>(all[0]), static_cast<unsigned long long>(all[1]),
                    static_cast<unsigned long long>(all[2]), static_cast<unsigned long long>(all[3]),
                    static_cast<unsigned long long>(writes + reads), max_fraction, mean_fraction, seconds);
        return;
    }
    std::printf("damage campaign: %zu runs, seed %llu, %llu threads, %.1f s\n", runs.size(),
                static_cast<unsigned long long>(seed), static_cast<unsigned long long>(threads), seconds);
    std::printf("  %-12s %8s %11s %11s %9s %7s\n", "damage", "runs", "properties", "data-error", "hand-off",
                "failed");
    auto row = [](const char* name, const Tally& t) {
        std::printf("  %-12s %8llu %11llu %11llu %9llu %7llu\n", name,
                    static_cast<unsigned long long>(t[0] + t[1] + t[2] + t[3]), static_cast<unsigned long long>(t[0]),
                    static_cast<unsigned long long>(t[1]), static_cast<unsigned long long>(t[2]),
                    static_cast<unsigned long long>(t[3]));
    };
    // Indexing the map creates a zeroed tally for a kind that no case had, so its row still
    // prints.
    for (Kind kind : all_kinds)
        row(name_of(kind), by_kind[kind]);
    row("all", all);
    std::printf("  violations: %llu writes outside the loader's ranges, %llu reads past payload_end\n",
                static_cast<unsigned long long>(writes), static_cast<unsigned long long>(reads));
    std::printf("  instructions: max %.3f of the budget (%s), mean %.3f\n", max_fraction, max_id.c_str(),
                mean_fraction);
    std::fflush(stdout);
}

// Building a case twice must give equal results, since the campaign test keeps no streams and
// rebuilds a failing case from its seed and index.
TEST(DamageCampaign, ACaseIsNamedByItsSeedAndNumber) {
    const Campaign& c = campaign();
    const uint64_t first_random = edge_case_count(c);
    for (uint64_t index = 0; index < first_random + 2000; ++index) {
        const Case a = make_case(c, 7, index);
        const Case b = make_case(c, 7, index);
        ASSERT_EQ(a.id, b.id);
        ASSERT_EQ(a.damage, b.damage) << a.id;
        ASSERT_EQ(a.stream, b.stream) << a.id;
        // A truncation keeps the whole header: the build refuses less.
        ASSERT_GE(a.stream.size(), header_size) << a.id;
        ASSERT_LE(a.stream.size(), a.base->stream.size()) << a.id;
    }
    // The edge cases do not depend on the seed, so two seeds are compared at the first random
    // index.
    EXPECT_NE(make_case(c, 7, first_random).stream, make_case(c, 8, first_random).stream);
}

TEST(DamageCampaign, EveryRunEndsInAHaltWithItsReasonOrInTheKernel) {
    const uint64_t cases = setting("DAMAGE_CASES", 300);
    const uint64_t seed = setting("DAMAGE_SEED", 1);
    // At least one worker is needed: with none, the result slots would stay empty, with neither a
    // failure nor an outcome for print_figures to read. A setting of 0 becomes 1, and 20 becomes
    // 8.
    const uint64_t threads = std::clamp<uint64_t>(setting("DAMAGE_THREADS", 8), 1, 8);
    const bool table = setting("DAMAGE_FIGURES", 0) != 0;
    // Built before the workers start, so that an exception from it surfaces in the test's own
    // thread and its cost stays out of the measured time.
    const Campaign& c = campaign();

    // Sized once and not grown afterwards, so references into it stay valid while the workers run.
    // A worker writes just the slot whose index it claimed, which is why no lock is needed.
    std::vector<CaseRun> runs(cases);
    std::atomic<uint64_t> next{0};
    std::atomic<uint64_t> done{0};
    const auto start = std::chrono::steady_clock::now();
    auto work = [&] {
        // The atomic increment gives an index to one worker only, and a worker that draws a number
        // past the end stops. Slow cases therefore do not hold up a fixed share of the others.
        for (uint64_t index; (index = next++) < cases;) {
            const Case k = make_case(c, seed, index);
            CaseRun& r = runs[index];
            r.kind = k.kind;
            r.id = k.id;
            // An exception that left a thread would end the whole program, so it becomes the
            // failure text of this case.
            try {
                r.verdict = boot(c, *k.base, k.id, k.stream);
                r.ran = true;
            } catch (const std::exception& e) {
                r.verdict.failure = std::string("could not boot: ") + e.what();
            }
            // The result of the increment is kept because it is unique to this worker; reading the
            // counter again could skip or repeat a progress line.
            const uint64_t finished = ++done;
            if (table && finished % 5000 == 0)
                std::fprintf(stderr, "  damage campaign: %llu of %llu runs\n",
                             static_cast<unsigned long long>(finished), static_cast<unsigned long long>(cases));
        }
    };
    std::vector<std::thread> pool;
    for (uint64_t i = 0; i < threads; ++i)
        pool.emplace_back(work);
    for (std::thread& t : pool)
        t.join();
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    print_figures(runs, seed, threads, seconds, table);

    std::size_t reported = 0;
    // Reporting waits until the workers have joined and goes by index, so the order of messages
    // does not depend on scheduling.
    for (uint64_t index = 0; index < cases; ++index) {
        const CaseRun& r = runs[index];
        if (r.verdict.failure.empty())
            continue;
        const Case k = make_case(c, seed, index);
        if (r.ran)
            save_fixture(fixtures_dir(), k, r.verdict);
        // Only the first 20 failures are printed, but the counter goes on and fixtures are saved
        // for the later ones too.
        if (reported++ < 20)
            ADD_FAILURE() << k.id << " (" << k.damage << "): " << r.verdict.failure
                          << (r.ran ? "\n  kept as tests/damage/fixtures/" + k.id + ".lzma" : "");
    }
    EXPECT_EQ(reported, 0u) << "runs that did not end well";
}

TEST(DamageFixtures, EveryKeptFixtureEndsInAHaltWithItsReasonOrInTheKernel) {
    std::vector<std::filesystem::path> streams;
    // Without this test, the iterator would throw when no fixture directory exists.
    if (std::filesystem::is_directory(fixtures_dir()))
        for (const auto& entry : std::filesystem::directory_iterator(fixtures_dir()))
            if (entry.path().extension() == ".lzma")
                streams.push_back(entry.path());
    std::sort(streams.begin(), streams.end());
    const Campaign& c = campaign();
    for (const std::filesystem::path& stream : streams) {
        SCOPED_TRACE(stream.filename().string());
        std::filesystem::path text = stream;
        text.replace_extension(".txt");
        try {
            // The stream alone does not tell which base it was made from, so the text file beside
            // it must be there to name one.
            const Base& base = c.base(fixture_base(text.string()));
            const Verdict v =
                boot(c, base, "fixture-" + stream.stem().string(), loader_test::read_file(stream.string()));
            EXPECT_EQ(v.failure, "") << "wire: " << printable(v.wire);
        } catch (const std::exception& e) {
            ADD_FAILURE() << "could not replay: " << e.what();
        }
    }
}

}  // namespace
