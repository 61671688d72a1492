// Symbols from the images' ELF files (ELF32, big-endian), so tests and the
// front end can name addresses such as boot_main or payload_end.
#include "board.h"

#include <fstream>
#include <iterator>

namespace board {

namespace {

constexpr uint32_t kShtSymtab = 2;
constexpr unsigned kSttSection = 3;
constexpr unsigned kSttFile = 4;
constexpr unsigned kStbLocal = 0;

// Each fixed-width read is bounds-checked through need(), so an offset taken from a damaged file
// ends in an Error naming the path and not in a read past the buffer. Strings carry their own
// bounds.
class ElfReader {
public:
    ElfReader(std::vector<uint8_t> bytes, std::string path) : b_(std::move(bytes)), path_(std::move(path)) {}

    uint32_t u32(std::size_t off) const {
        need(off, 4);
        // Built byte by byte, so the result does not depend on the host's byte order: 12 34 56 78
        // gives 0x12345678.
        return uint32_t{b_[off]} << 24 | uint32_t{b_[off + 1]} << 16 | uint32_t{b_[off + 2]} << 8 |
               uint32_t{b_[off + 3]};
    }
    uint32_t u16(std::size_t off) const {
        need(off, 2);
        return uint32_t{b_[off]} << 8 | uint32_t{b_[off + 1]};
    }
    uint8_t u8(std::size_t off) const {
        need(off, 1);
        return b_[off];
    }
    // Ends at a NUL, at table_end or at the end of the file, whichever comes first. An offset
    // already past either limit gives an empty string, not an error.
    std::string str(std::size_t off, std::size_t table_end) const {
        std::string s;
        while (off < table_end && off < b_.size() && b_[off] != 0) s.push_back(static_cast<char>(b_[off++]));
        return s;
    }
    [[noreturn]] void bad(const std::string& why) const { throw Error(path_ + ": " + why); }

private:
    void need(std::size_t off, std::size_t len) const {
        // Compares with the bytes left so that off + len is never formed and cannot wrap: in a
        // 100-byte file, off 98 and len 4 fail because only 2 bytes remain.
        if (off > b_.size() || len > b_.size() - off) bad("truncated ELF file");
    }

    std::vector<uint8_t> b_;
    std::string path_;
};

}  // namespace

std::vector<uint8_t> read_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) throw Error("cannot open " + path);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

uint32_t Symbols::at(const std::string& name) const {
    auto it = table.find(name);
    if (it == table.end()) throw Error("no symbol named " + name);
    return it->second;
}

std::optional<uint32_t> Symbols::find(const std::string& name) const {
    auto it = table.find(name);
    if (it == table.end()) return std::nullopt;
    return it->second;
}

Symbols load_symbols(const std::string& elf_path) {
    ElfReader elf(read_file(elf_path), elf_path);
    // Identification: magic, 32-bit class, big-endian data.
    if (elf.u32(0) != 0x7F454C46 || elf.u8(4) != 1 || elf.u8(5) != 2) elf.bad("not an ELF32 big-endian file");
    uint32_t shoff = elf.u32(0x20);
    uint32_t shentsize = elf.u16(0x2E);
    uint32_t shnum = elf.u16(0x30);
    // The last header field read below is at 0x24 and 4 bytes long, so it ends at byte 40; a
    // smaller entry would make it overlap the next header.
    if (shentsize < 40) elf.bad("unexpected section header size");

    Symbols syms;
    // Holds the binding of whichever symbol now stands in syms.table under that name.
    std::map<std::string, bool> is_global;
    bool found = false;
    for (uint32_t i = 0; i < shnum; ++i) {
        std::size_t sh = shoff + std::size_t{i} * shentsize;
        if (elf.u32(sh + 4) != kShtSymtab) continue;
        found = true;
        uint32_t offset = elf.u32(sh + 0x10);
        uint32_t size = elf.u32(sh + 0x14);
        uint32_t link = elf.u32(sh + 0x18);
        uint32_t entsize = elf.u32(sh + 0x24);
        // An entsize of 0 would keep the loop below from advancing, and link must index an
        // existing section, as it selects the string table.
        if (entsize < 16 || link >= shnum) elf.bad("malformed symbol table");
        std::size_t strsh = shoff + std::size_t{link} * shentsize;
        std::size_t str_off = elf.u32(strsh + 0x10);
        std::size_t str_end = str_off + elf.u32(strsh + 0x14);
        // Starts at the second entry, since ELF reserves the first as a null symbol. With size 48
        // and entsize 16 it visits offsets 16 and 32.
        for (uint32_t s = entsize; s + 16 <= size; s += entsize) {
            std::size_t sym = std::size_t{offset} + s;
            uint8_t info = elf.u8(sym + 12);
            unsigned type = info & 0xF;
            bool global = (info >> 4) != kStbLocal;
            if (type == kSttSection || type == kSttFile) continue;
            std::string name = elf.str(str_off + elf.u32(sym), str_end);
            if (name.empty()) continue;
            // A global wins over a local of the same name; else the first seen.
            auto [it, inserted] = is_global.try_emplace(name, global);
            // A local seen first is replaced by a later global, but a second global, or a local
            // after a global, leaves the address alone.
            if (inserted || (global && !it->second)) {
                syms.table[name] = elf.u32(sym + 4);
                it->second = global;
            }
        }
    }
    if (!found) elf.bad("no symbol table");
    return syms;
}

}  // namespace board
