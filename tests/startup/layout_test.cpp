// The image as the build leaves it: what the flat file holds, in which
// order, and where the link step puts every boundary. Every figure comes
// from the built image and its symbols.
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "disassembly.h"
#include "line_images.h"
#include "loader_image.h"

namespace {

using loader_test::Bytes;
using loader_test::Image;
using loader_test::link_address;

// Assembles the value most significant byte first, whatever the host's byte order: 80 06 00 00
// reads as 0x80060000. Each byte is widened to uint32_t before its shift, so a top byte of 0x80 or
// more never lands in the sign bit of an int. at() throws when the read runs past the end, which
// fails the test instead of yielding garbage.
uint32_t be32(const Bytes& bytes, std::size_t at) {
    return uint32_t{bytes.at(at)} << 24 | uint32_t{bytes.at(at + 1)} << 16 |
           uint32_t{bytes.at(at + 2)} << 8 | uint32_t{bytes.at(at + 3)};
}

uint16_t be16(const Bytes& bytes, std::size_t at) {
    return static_cast<uint16_t>(bytes.at(at) << 8 | bytes.at(at + 1));
}

// The constructor of Elf fills these by position, and five of the six are uint32_t, so reordering
// them would still compile and silently swap values. addr is where the section sits in memory,
// offset where its bytes sit in the file.
struct Section {
    std::string name;
    uint32_t type;
    uint32_t flags;
    uint32_t addr;
    uint32_t offset;
    uint32_t size;
};

// A memsz above filesz means memory beyond the file's bytes that is to be zero-filled.
struct Segment {
    uint32_t type;
    uint32_t vaddr;
    uint32_t filesz;
    uint32_t memsz;
};

// From the ELF standard: a section of this type takes up no space in the file.
constexpr uint32_t kShtNobits = 8;
// A bit in the flags word, so it is tested with & and not by equality.
constexpr uint32_t kShfAlloc = 2;
constexpr uint32_t kPtLoad = 1;

// The section and program headers of an ELF32 big-endian file.
struct Elf {
    Bytes file;
    std::vector<Section> sections;
    std::vector<Segment> segments;

    // Walks the section header table, then the program header table, each located by offset, entry
    // size and count from the file header. The fixed offsets are those of the 32-bit format; a
    // 64-bit file puts these fields elsewhere.
    explicit Elf(const std::string& path) : file(loader_test::read_file(path)) {
        const uint32_t shoff = be32(file, 0x20);
        const uint16_t shentsize = be16(file, 0x2E);
        const uint16_t shnum = be16(file, 0x30);
        const uint16_t shstrndx = be16(file, 0x32);
        // Section names live in a string section of their own, picked by shstrndx; 16 is the place
        // of the file offset within its header.
        const uint32_t names = be32(file, shoff + shstrndx * shentsize + 16u);
        for (uint32_t i = 0; i < shnum; ++i) {
            const uint32_t h = shoff + i * shentsize;
            std::string name;
            // The header's first word is the name's offset into the string table, and the name
            // runs up to its NUL.
            for (uint32_t p = names + be32(file, h); file.at(p) != 0; ++p)
                name += static_cast<char>(file[p]);
            sections.push_back({name, be32(file, h + 4), be32(file, h + 8), be32(file, h + 12),
                                be32(file, h + 16), be32(file, h + 20)});
        }
        const uint32_t phoff = be32(file, 0x1C);
        const uint16_t phentsize = be16(file, 0x2A);
        const uint16_t phnum = be16(file, 0x2C);
        for (uint32_t i = 0; i < phnum; ++i) {
            const uint32_t h = phoff + i * phentsize;
            // The words at 4 and 12, file offset and physical address, are skipped because no test
            // needs them.
            segments.push_back(
                {be32(file, h), be32(file, h + 8), be32(file, h + 16), be32(file, h + 20)});
        }
    }

    Bytes contents(const Section& s) const {
        return Bytes(file.begin() + s.offset, file.begin() + s.offset + s.size);
    }
};

// Multiples of 32 stay put and anything else moves up: 0 gives 0, 1 gives 32, 32 gives 32, 33
// gives 64.
uint32_t round_up_32(uint32_t a) {
    return (a + 31) & ~31u;
}

// ---------------------------------------------------------------- the file

TEST(Layout, FileIsTheLoadedSectionsAndNothingElse) {
    const Image& image = loader_test::default_image();
    const Elf elf(image.dir + "/loader.elf");

    std::vector<Section> loaded;
    for (const Section& s : elf.sections)
        if (s.flags & kShfAlloc)
            loaded.push_back(s);
    // The header table need not be in address order, and the walk below compares each start with
    // the end of the section before it.
    std::sort(loaded.begin(), loaded.end(),
              [](const Section& a, const Section& b) { return a.addr < b.addr; });
    std::vector<std::string> names;
    for (const Section& s : loaded)
        names.push_back(s.name);
    // Fatal on mismatch, since loaded[1] and loaded[2] are indexed further down.
    ASSERT_EQ(names, (std::vector<std::string>{".text", ".texts", ".payload"}));

    // Back to back from the link address to payload_end, every byte carried
    // in the file, and the flat file is exactly those bytes.
    uint32_t at = link_address;
    Bytes joined;
    for (const Section& s : loaded) {
        SCOPED_TRACE(s.name);
        EXPECT_NE(s.type, kShtNobits);
        EXPECT_EQ(s.addr, at);
        const Bytes bytes = elf.contents(s);
        joined.insert(joined.end(), bytes.begin(), bytes.end());
        // The next section must start exactly here, so a gap or an overlap fails the address check
        // on the next round.
        at = s.addr + s.size;
    }
    EXPECT_EQ(loaded[1].addr, image.sym("empty_text"));
    EXPECT_EQ(loaded[2].addr, image.payload_start());
    EXPECT_EQ(at, image.payload_end());
    EXPECT_EQ(image.bin.size(), image.payload_end() - link_address);
    EXPECT_TRUE(joined == image.bin);

    // One loaded segment, as large in memory as in the file: no BSS in it.
    std::vector<Segment> loads;
    for (const Segment& p : elf.segments)
        if (p.type == kPtLoad)
            loads.push_back(p);
    ASSERT_EQ(loads.size(), 1u);
    EXPECT_EQ(loads[0].vaddr, link_address);
    EXPECT_EQ(loads[0].filesz, image.bin.size());
    EXPECT_EQ(loads[0].memsz, image.bin.size());
}

TEST(Layout, MapShowsNoDataReadOnlyOrBssContributions) {
    const Image& image = loader_test::default_image();
    std::ifstream map(image.dir + "/loader.map");
    ASSERT_TRUE(map) << image.dir << "/loader.map";

    // Input sections are listed as " NAME ADDRESS SIZE FILE", the address
    // and size on the next line when the name is long. Discarded ones are
    // listed before the memory map and do not count.
    const std::vector<std::string> kinds = {".rodata", ".data", ".bss", ".sdata", ".sbss",
                                            ".lit4",   ".lit8", ".got", "COMMON"};
    // Matches a kind itself or a dotted suffix of it: ".data" and ".data.rel" count, ".database"
    // does not.
    auto forbidden = [&kinds](const std::string& name) {
        for (const std::string& k : kinds)
            if (name == k || name.rfind(k + ".", 0) == 0)
                return true;
        return false;
    };
    bool in_memory_map = false;
    // A long name seen alone on its line, kept until the next line supplies its address and size;
    // empty otherwise.
    std::string pending;
    std::vector<std::string> found;
    for (std::string line; std::getline(map, line);) {
        if (line.rfind("Linker script and memory map", 0) == 0) {
            in_memory_map = true;
            continue;
        }
        if (!in_memory_map)
            continue;
        std::istringstream fields(line);
        std::vector<std::string> f;
        for (std::string w; fields >> w;)
            f.push_back(w);
        if (!pending.empty()) {
            // With the name on the previous line, the size is field 1 here, against field 2 in the
            // one-line form. Contributions of size 0x0 add nothing to the image and are let
            // through.
            if (f.size() >= 2 && std::stoul(f[1], nullptr, 16) != 0)
                found.push_back(pending + " " + line);
            pending.clear();
            continue;
        }
        // Exactly one leading blank marks an input section; output sections start in the first
        // column, and symbols and continuation lines are indented further.
        if (line.size() < 2 || line[0] != ' ' || line[1] == ' ' || f.empty() || !forbidden(f[0]))
            continue;
        if (f.size() == 1)
            pending = f[0];
        else if (f.size() >= 3 && std::stoul(f[2], nullptr, 16) != 0)
            found.push_back(line);
    }
    // Joined into one string so that a failure shows every offending line at once.
    std::string listed;
    for (const std::string& f : found)
        listed += f + "\n";
    EXPECT_EQ(listed, "");
}

TEST(Layout, FirstWordIsStartupsFirstInstruction) {
    const Image& image = loader_test::default_image();
    ASSERT_EQ(image.sym("startup"), link_address);
    const std::vector<loader_test::Instruction> startup =
        loader_test::disassemble(image, "startup");
    ASSERT_EQ(startup.front().address, link_address);
    EXPECT_EQ(be32(image.bin, 0), startup.front().word);
    // Its first step clears the first watchpoint; no header comes before it.
    EXPECT_EQ(startup.front().mnemonic, "mtc0");
    EXPECT_EQ(startup.front().operands, "zero,c0_watchlo");
}

// ---------------------------------------------------------------- the texts

TEST(Layout, TextsFillTheirSlotsInOrderUpToThePayload) {
    const Image& image = loader_test::default_image();
    struct Slot {
        const char* symbol;
        std::string text;  // empty for the notice line, which is ours to word
    };
    // The array order is the expected memory order. A text added to the image needs its entry at
    // the matching place, or the next address check fails.
    const Slot slots[] = {
        {"empty_text", ""},
        {"fatal_message", "fatal error in lp_Print!"},
        {"banner_text", "\n\nTarnvik kernel loader for AR7XXX/AR9XXX\n"},
        {"notice_text", ""},
        {"properties_error_text", "Incorrect LZMA stream properties!\n"},
        {"halted_text", "\nSystem halted!\n"},
        {"decompressing_text", "Decompressing kernel... "},
        {"done_text", "done!\n"},
        {"failed_text", "failed, "},
        {"data_error_text", "data error!\n"},
        {"starting_kernel_text", "Starting kernel at %08x...\n\n"},
    };
    const Bytes& bin = image.bin;
    const uint32_t text_region = image.sym("empty_text");
    uint32_t at = text_region;
    for (const Slot& slot : slots) {
        SCOPED_TRACE(slot.symbol);
        const uint32_t addr = image.sym(slot.symbol);
        EXPECT_EQ(addr, at) << "slots are consecutive, in order";
        EXPECT_EQ(addr % 4, 0u);
        std::string text = loader_test::text_at(image, slot.symbol);
        // Its wording is free, so only its shape is checked.
        if (std::string(slot.symbol) == "notice_text") {
            ASSERT_FALSE(text.empty());
            EXPECT_EQ(text.back(), '\n');
            EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 1) << "one line";
            EXPECT_EQ(text.find('%'), std::string::npos);
        } else {
            EXPECT_EQ(text, slot.text);
        }
        // The text, its NUL, then zero bytes to the next multiple of 4.
        const uint32_t slot_size = static_cast<uint32_t>(text.size() / 4 * 4 + 4);
        // The slot size always leaves room for the NUL: "done!\n" has 6 characters and takes 8
        // bytes, "failed, " has 8 and takes 12, an empty text takes 4. Subtracting link_address
        // turns an address into an offset in the flat file.
        const uint32_t off = addr - link_address;
        // Keeps the comparison below inside the file.
        ASSERT_LE(off + slot_size, bin.size());
        Bytes expected(text.begin(), text.end());
        expected.resize(slot_size, 0);
        EXPECT_TRUE(std::equal(expected.begin(), expected.end(), bin.begin() + off));

        // Stored once: no merged or second copy anywhere before the payload.
        if (!text.empty()) {
            // The count stops at the payload, whose compressed bytes are not texts. It includes
            // the slot itself, hence the expected 1, and resumes one byte after each match so that
            // overlapping copies are found too.
            const auto region_end = bin.begin() + (image.payload_start() - link_address);
            std::size_t copies = 0;
            for (auto it = bin.begin();
                 (it = std::search(it, region_end, text.begin(), text.end())) != region_end; ++it)
                ++copies;
            EXPECT_EQ(copies, 1u);
        }
        at = addr + slot_size;
    }
    EXPECT_EQ(image.payload_start(), at) << "the payload follows the last slot directly";
}

// ---------------------------------------------------------------- boundaries

TEST(Layout, BoundariesFollowThePayloadsEnd) {
    struct Case {
        const char* name;
        const Image& image;
        int tail;  // copy_end - payload_end where the case fixes it, else -1
    };
    const Case cases[] = {
        {"default image", loader_test::default_image(), -1},
        {"payload ends on a line", loader_test::image_ending_at(0), 0},
        {"payload ends 1 byte past a line", loader_test::image_ending_at(1), 31},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        const Image& image = k.image;
        const Bytes stream = loader_test::read_file(image.dir + "/payload.lzma");
        EXPECT_EQ(image.bin.size(), image.payload_end() - link_address);
        EXPECT_EQ(image.payload_end() - image.payload_start(), stream.size());
        EXPECT_TRUE(image.payload() == stream) << "the image ends with the stream, byte for byte";

        const uint32_t copy_end = image.copy_end();
        EXPECT_EQ(copy_end, round_up_32(image.payload_end()));
        // The default payload's length is not pinned, so its tail is not either; the other two
        // check the rounding at its extremes, 0 and 32 - 1 = 31.
        if (k.tail >= 0) {
            EXPECT_EQ(copy_end - image.payload_end(), static_cast<uint32_t>(k.tail));
        }
        // Eight 4-byte words in this order fill the 32 bytes from copy_end, the last starting at
        // copy_end + 28.
        const char* const words[] = {"payload_left",      "payload_cursor",  "stream_lc",
                                     "stream_lp",         "stream_pb",       "prob_workspace",
                                     "kernel_image_size", "kernel_load_addr"};
        for (uint32_t i = 0; i < 8; ++i)
            EXPECT_EQ(image.sym(words[i]), copy_end + 4 * i) << words[i];
        // The same address as stream_lc, the third word.
        EXPECT_EQ(image.sym("decoder_state"), copy_end + 8);
        // The 32 bytes of state words, then 8192 bytes of stack growing down towards them.
        EXPECT_EQ(image.stack_top(), copy_end + 32 + 8192);
        EXPECT_EQ((image.stack_top() - 16) % 16, 0u);
    }
}

}  // namespace
