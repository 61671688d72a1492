// The damage campaign: clean streams, damaged in many ways, each booted on the
// emulated board under watch. Every run must end in one of the loader's three
// ends (the properties halt, the data-error halt, the hand-off at 0x80060000)
// with its exact transcript, within an instruction budget, with no write
// outside the ranges the loader owns and no read of the payload's tail.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "loader_image.h"

namespace damage {

using loader_test::Bytes;
using loader_test::Image;

// splitmix64: a few lines whose sequence is the same on every host and
// library, so that a seed and a case number name one case for good.
class Rng {
public:
    explicit Rng(uint64_t seed) : state_(seed) {}
    uint64_t next();
    uint32_t below(uint32_t n);                 // [0, n), n > 0
    uint32_t between(uint32_t low, uint32_t high);  // [low, high]
    bool percent(uint32_t p) { return below(100) < p; }

private:
    uint64_t state_;
};

inline constexpr std::size_t header_size = 13;

// The payload header's three fields.
struct Header {
    uint8_t properties = 0;
    uint32_t dictionary = 0;
    uint64_t size = 0;

    // What the loader keeps of the size: its low 32 bits.
    uint32_t kernel_size() const { return static_cast<uint32_t>(size); }
    bool properties_valid() const { return properties < 225; }
    // The loader refuses a size of 0 and one beyond the room below itself.
    bool size_valid() const { return kernel_size() != 0 && kernel_size() <= loader_test::kernel_room; }
    // Probability cells the decoder fills for these properties.
    uint32_t workspace_cells() const;
};
Header header_of(const Bytes& stream);
void set_header(Bytes& stream, const Header& header);

enum class Outcome { Properties, DataError, Kernel };
const char* name_of(Outcome outcome);

enum class Kind { BitFlips, ByteRun, Truncation, Properties, Dictionary, Size, Mixed };
inline constexpr Kind all_kinds[] = {Kind::BitFlips, Kind::ByteRun, Kind::Truncation, Kind::Properties,
                                     Kind::Dictionary, Kind::Size, Kind::Mixed};
const char* name_of(Kind kind);

// A clean stream that the campaign damages, and what its clean boot cost.
struct Base {
    std::string name;
    Bytes kernel;
    Bytes stream;
    Image image;
    uint64_t clean_instructions = 0;
};

struct Campaign {
    Base small;
    Base medium;
    // Instructions the decoder spends per probability cell it fills, measured
    // on a stream that ends right after the fill, with the smallest and the
    // largest workspace.
    uint64_t instructions_per_cell = 0;
    std::string properties_transcript;
    std::string data_error_transcript;
    std::string kernel_transcript;

    const Base& base(const std::string& name) const;  // throws for an unknown one
};

// Built on first use: packs both kernels, links their images, boots them
// clean and measures what a budget needs. Throws when any of it fails.
const Campaign& campaign();

struct Case {
    std::string id;  // seed, number, base and kind: also the fixture's name
    const Base* base = nullptr;
    Kind kind = Kind::BitFlips;
    std::string damage;  // what was changed, in words
    Bytes stream;
};

// Case `index` of the campaign with `seed`: the fixed edge cases of both
// bases come first, then random damage.
Case make_case(const Campaign& campaign, uint64_t seed, uint64_t index);
std::size_t edge_case_count(const Campaign& campaign);

// The outcome that the damage leaves no choice about, if any; and on a
// hand-off, how many leading bytes of the kernel must be in place.
struct Expectation {
    std::optional<Outcome> outcome;
    uint32_t intact_bytes = 0;
};
Expectation expect(const Base& base, const Bytes& stream);

// A generous multiple of what the clean boot of `base` needed, grown by the
// extra cells and kernel bytes that `header` asks for.
uint64_t instruction_budget(const Campaign& campaign, const Base& base, const Header& header);

struct Verdict {
    std::optional<Outcome> outcome;  // set when the run ended in one of the three ends
    std::string failure;              // empty when the run ended well
    uint64_t instructions = 0;
    uint64_t budget = 0;
    uint64_t write_violations = 0;
    uint64_t read_violations = 0;
    std::string wire;
};

// Boots `stream`: patched into the base's image when it keeps the length (no
// link), otherwise linked around it as `make image STREAM=` does.
Verdict boot(const Campaign& campaign, const Base& base, const std::string& id, const Bytes& stream);

// Writes DIR/ID.lzma (the stream) and DIR/ID.txt (what it is, what was seen).
void save_fixture(const std::string& dir, const Case& c, const Verdict& verdict);

// The base a fixture's text names on its "base:" line.
std::string fixture_base(const std::string& text_path);

std::string printable(const std::string& wire);

}  // namespace damage
