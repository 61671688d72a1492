// make_kernel: writes a deterministic stand-in for a raw MIPS kernel image,
// made from what the cross toolchain installs, for the boot benchmark and
// the large-kernel tests.
//
//   make_kernel SIZE OUTPUT
//
// The content is a pool laid out like a kernel image, each region page-aligned:
// the big-endian MIPS machine code of the toolchain's libraries (.text), their
// read-only data followed by text (the kernel's own UAPI headers, standing in
// for its strings), a symbol table (the kernel's kallsyms) and their writable
// data. Files are read in sorted order and every section is taken once.
//
// The pool holds nothing the dictionary could find twice. Identical sections
// are dropped, and so is archive code whose library is also installed as a
// shared library: libc.a and libc.so.6 carry the same functions, unlinked
// and linked; side by side the dictionary finds one in the other, and the
// whole kernel compresses to 13.8% instead of 25%. What is left is less
// unique code than a large kernel holds, so the pool repeats whole; it is
// longer than the packer's 8 MiB dictionary plus a margin, so no repeat lies
// within the dictionary's reach. SIZE cuts the last repeat short: a smaller
// kernel is a prefix of a larger one.
#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace {

namespace fs = std::filesystem;

constexpr std::size_t kPage = 4096;
constexpr std::size_t kDictionary = 8u << 20;
constexpr std::size_t kRepeatMargin = 1u << 20;
constexpr std::size_t kPoolSize = kDictionary + kRepeatMargin;

const char* const kSharedDir = "/usr/mips-linux-gnu/lib";
const char* const kArchiveDirs[] = {"/usr/mips-linux-gnu/lib",
                                    "/usr/lib/gcc-cross/mips-linux-gnu/12"};
const char* const kTextDir = "/usr/mips-linux-gnu/include/linux";

enum Region { kCode, kReadOnly, kText, kSymbols, kData, kRegions };
constexpr const char* kRegionNames[kRegions] = {"code", "read-only data", "text", "symbol table",
                                                "writable data"};

struct Piece {
    std::string_view bytes;
    std::size_t align;
};

// What the pool is made of, region by region in reading order, each distinct
// content once. The pieces point into `files`.
struct Found {
    std::vector<std::string> files;
    std::vector<Piece> regions[kRegions];
    std::set<std::string_view> seen;
    std::set<std::string, std::less<>> exported;      // functions the shared libraries define
    std::set<std::string, std::less<>> shared_stems;  // "libc" for libc.so.6
    std::size_t objects = 0;
    std::size_t duplicates = 0;
    std::size_t archive_members_left_out = 0;
};

uint32_t be16(std::string_view d, std::size_t at) {
    return uint32_t{static_cast<uint8_t>(d[at])} << 8 | static_cast<uint8_t>(d[at + 1]);
}

uint32_t be32(std::string_view d, std::size_t at) {
    return be16(d, at) << 16 | be16(d, at + 2);
}

void add(Found& found, Region region, std::string_view bytes, std::size_t align) {
    if (bytes.empty())
        return;
    if (!found.seen.insert(bytes).second) {
        ++found.duplicates;
        return;
    }
    found.regions[region].push_back({bytes, std::clamp<std::size_t>(align, 1, 64)});
}

// What the pool takes from an ELF32 big-endian MIPS file.
class Elf {
public:
    static constexpr uint32_t kProgbits = 1, kSymtab = 2, kDynsym = 11;
    static constexpr uint32_t kWrite = 0x1, kAlloc = 0x2, kExec = 0x4;
    struct Section {
        uint32_t type, flags, offset, size, link, align;
    };

    // Anything else (a linker script named like a library, another machine)
    // gives an Elf with no sections.
    explicit Elf(std::string_view d) : d_(d) {
        constexpr std::size_t kEhdr = 52, kShdr = 40;
        const std::string_view magic("\177ELF", 4);
        if (d.size() < kEhdr || !d.starts_with(magic) || d[4] != 1 || d[5] != 2 || be16(d, 18) != 8)
            return;
        const std::size_t shoff = be32(d, 32), shnum = be16(d, 48);
        if (be16(d, 46) != kShdr || shoff > d.size() || shnum > (d.size() - shoff) / kShdr)
            return;
        for (std::size_t i = 0; i < shnum; ++i) {
            const std::size_t h = shoff + i * kShdr;
            sections_.push_back({be32(d, h + 4), be32(d, h + 8), be32(d, h + 16), be32(d, h + 20),
                                 be32(d, h + 24), be32(d, h + 32)});
        }
    }

    bool valid() const { return !sections_.empty(); }
    const std::vector<Section>& sections() const { return sections_; }

    std::string_view bytes(const Section& s) const {
        return s.offset <= d_.size() && s.size <= d_.size() - s.offset ? d_.substr(s.offset, s.size)
                                                                       : std::string_view{};
    }
    std::string_view bytes(uint32_t index) const {
        return index < sections_.size() ? bytes(sections_[index]) : std::string_view{};
    }

    // Calls f(name) for every global or weak function the file defines, from
    // the symbol table of the given type.
    template <typename F>
    void defined_functions(uint32_t table_type, F f) const {
        constexpr std::size_t kSym = 16;
        constexpr unsigned kFunc = 2;
        for (const Section& s : sections_) {
            if (s.type != table_type)
                continue;
            const std::string_view table = bytes(s), names = bytes(s.link);
            for (std::size_t at = 0; at + kSym <= table.size(); at += kSym) {
                const uint32_t name = be32(table, at);
                const auto info = static_cast<uint8_t>(table[at + 12]);
                const uint32_t shndx = be16(table, at + 14);
                if (shndx == 0 || (info & 0xF) != kFunc || (info >> 4) == 0 || name >= names.size())
                    continue;
                const std::string_view rest = names.substr(name);
                f(rest.substr(0, rest.find('\0')));
            }
        }
    }

private:
    std::string_view d_;
    std::vector<Section> sections_;
};

void add_elf(Found& found, const Elf& elf) {
    ++found.objects;
    for (const Elf::Section& s : elf.sections()) {
        if (s.type == Elf::kProgbits && (s.flags & Elf::kAlloc)) {
            const Region region = (s.flags & Elf::kExec)    ? kCode
                                  : (s.flags & Elf::kWrite) ? kData
                                                            : kReadOnly;
            add(found, region, elf.bytes(s), s.align);
        } else if (s.type == Elf::kSymtab || s.type == Elf::kDynsym) {
            // Entries, then the names they point into, as kallsyms keeps them.
            add(found, kSymbols, elf.bytes(s), 4);
            add(found, kSymbols, elf.bytes(s.link), 1);
        }
    }
}

// An archive member whose functions a shared library exports is that
// library's code again, unlinked.
bool in_shared_library(const Found& found, const Elf& elf) {
    bool covered = false;
    elf.defined_functions(Elf::kSymtab, [&](std::string_view name) {
        covered = covered || found.exported.contains(name);
    });
    return covered;
}

// A GNU archive: every member but the symbol and long-name tables.
void add_archive(Found& found, std::string_view d) {
    constexpr std::size_t kMagic = 8, kHeader = 60;
    std::size_t at = kMagic;
    while (d.size() - at >= kHeader) {
        const std::string_view header = d.substr(at, kHeader);
        const std::size_t size =
            std::strtoul(std::string(header.substr(48, 10)).c_str(), nullptr, 10);
        at += kHeader;
        if (size > d.size() - at)
            return;
        const bool table = header[0] == '/' && !(header[1] >= '0' && header[1] <= '9');
        if (!table) {
            const Elf elf(d.substr(at, size));
            if (elf.valid() && in_shared_library(found, elf))
                ++found.archive_members_left_out;
            else if (elf.valid())
                add_elf(found, elf);
        }
        at += size + (size & 1);
    }
}

// Regular files (not links to them) in `dir` whose names pass `keep`, sorted.
template <typename Keep>
std::vector<fs::path> files_in(const fs::path& dir, bool recursive, Keep keep) {
    std::vector<fs::path> paths;
    auto take = [&](const fs::directory_entry& e) {
        if (!e.is_symlink() && e.is_regular_file() && keep(e.path().filename().string()))
            paths.push_back(e.path());
    };
    std::error_code ec;
    if (recursive) {
        for (const auto& e : fs::recursive_directory_iterator(dir, ec))
            take(e);
    } else {
        for (const auto& e : fs::directory_iterator(dir, ec))
            take(e);
    }
    std::sort(paths.begin(), paths.end());
    return paths;
}

const std::string& read(Found& found, const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return found.files.emplace_back(std::istreambuf_iterator<char>(in),
                                    std::istreambuf_iterator<char>());
}

Found scan_sources() {
    Found found;
    auto is_shared = [](const std::string& name) { return name.find(".so") != std::string::npos; };
    auto is_archive = [](const std::string& name) {
        return name.size() > 2 && name.ends_with(".a");
    };
    const std::vector<fs::path> shared = files_in(kSharedDir, false, is_shared);
    std::vector<fs::path> archives;
    for (const char* dir : kArchiveDirs)
        for (const fs::path& p : files_in(dir, false, is_archive))
            archives.push_back(p);
    const std::vector<fs::path> texts =
        files_in(kTextDir, true, [](const std::string&) { return true; });
    // Pieces point into the files: with their room reserved, none moves.
    found.files.reserve(shared.size() + archives.size() + texts.size());

    for (const fs::path& path : shared) {
        const Elf elf(read(found, path));
        if (!elf.valid())
            continue;
        add_elf(found, elf);
        elf.defined_functions(Elf::kDynsym,
                              [&](std::string_view name) { found.exported.emplace(name); });
        const std::string name = path.filename().string();
        found.shared_stems.insert(name.substr(0, name.find(".so")));
    }
    for (const fs::path& path : archives) {
        const std::string name = path.filename().string();
        if (found.shared_stems.contains(name.substr(0, name.size() - 2)))
            continue;
        const std::string_view d = read(found, path);
        if (d.starts_with("!<arch>\n")) {
            add_archive(found, d);
        } else if (const Elf elf(d); elf.valid()) {
            add_elf(found, elf);
        }
    }
    for (const fs::path& path : texts)
        add(found, kText, read(found, path), 1);
    return found;
}

// The pieces of one region, each at its alignment from the region's start (a
// page, whose size every alignment divides), until `limit` bytes.
std::string region_bytes(const Found& found, Region region, std::size_t limit = SIZE_MAX) {
    std::string out;
    for (const Piece& piece : found.regions[region]) {
        out.resize((out.size() + piece.align - 1) / piece.align * piece.align, '\0');
        if (out.size() >= limit)
            break;
        out += piece.bytes.substr(0, limit - out.size());
    }
    return out;
}

struct Pool {
    std::string bytes;
    std::size_t region_size[kRegions] = {};
};

// Every region whole but the text, which is taken as far as the pool needs to
// pass its size. The text goes on from the read-only data, as strings do in
// .rodata; every other region starts on a page.
Pool build_pool(const Found& found) {
    std::string regions[kRegions];
    std::size_t others = 0;
    for (Region r : {kCode, kReadOnly, kSymbols, kData}) {
        regions[r] = region_bytes(found, r);
        others += regions[r].size();
    }
    regions[kText] = region_bytes(found, kText, others < kPoolSize ? kPoolSize + 1 - others : 0);

    Pool pool;
    for (int r = 0; r < kRegions; ++r) {
        pool.bytes += regions[r];
        if (r != kReadOnly)
            pool.bytes.resize((pool.bytes.size() + kPage - 1) / kPage * kPage, '\0');
        pool.region_size[r] = regions[r].size();
    }
    return pool;
}

[[noreturn]] void fail(const std::string& message) {
    std::fprintf(stderr, "make_kernel: %s\n", message.c_str());
    std::exit(1);
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 3) {
        std::fprintf(stderr, "usage: make_kernel SIZE OUTPUT\n");
        return 64;
    }
    errno = 0;
    char* end = nullptr;
    const unsigned long long size = std::strtoull(argv[1], &end, 10);
    if (errno != 0 || *end != '\0' || argv[1][0] == '-' || size == 0 || size > (1ull << 31))
        fail(std::string("bad size '") + argv[1] + "'");

    const Found found = scan_sources();
    const Pool pool = build_pool(found);
    if (pool.bytes.size() <= kPoolSize)
        fail("only " + std::to_string(pool.bytes.size()) +
             " bytes of unique content found; more than " + std::to_string(kPoolSize) +
             " needed so that repeats lie beyond the dictionary");

    const std::string tmp = std::string(argv[2]) + ".tmp";
    {
        std::ofstream out(tmp, std::ios::binary);
        for (unsigned long long left = size; left > 0;) {
            const std::size_t n = std::min<std::size_t>(pool.bytes.size(), left);
            out.write(pool.bytes.data(), static_cast<std::streamsize>(n));
            left -= n;
        }
        if (!out)
            fail(std::string("cannot write ") + argv[2]);
    }
    if (std::rename(tmp.c_str(), argv[2]) != 0)
        fail(std::string("cannot write ") + argv[2]);

    const auto share = [&](std::size_t n) {
        return 100.0 * static_cast<double>(n) / static_cast<double>(pool.bytes.size());
    };
    std::printf("make_kernel: %llu bytes, a pool of %zu bytes repeated:", size, pool.bytes.size());
    std::size_t fill = pool.bytes.size();
    for (int r = 0; r < kRegions; ++r) {
        std::printf(" %s %zu (%.1f%%),", kRegionNames[r], pool.region_size[r],
                    share(pool.region_size[r]));
        fill -= pool.region_size[r];
    }
    std::printf(
        " page fill %zu (%.1f%%); from %zu files, %zu ELF objects (%zu identical sections and %zu"
        " archive members of shared libraries left out)\n",
        fill, share(fill), found.files.size(), found.objects, found.duplicates,
        found.archive_members_left_out);
    return 0;
}
