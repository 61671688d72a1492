// Cross-check of the board's instruction count, which goes by translated
// blocks, against a count of every instruction as it executes, on a boot of
// a small benchmark kernel. The second count is made here, on an engine of
// its own with a hook on every instruction, and settles annulled delay
// slots on its own: a branch-likely's operands are read before it executes.
#include <gtest/gtest.h>

#include <unicorn/unicorn.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "board.h"
#include "loader_image.h"

namespace {

using loader_test::Bytes;

constexpr uint32_t kLoadAddress = 0x80060000;  // the kernel's address: start-up copies the image
constexpr std::size_t kKernelSize = 128 * 1024;

// What the hook sees of one boot.
struct Count {
    uint64_t executed = 0;
    uint64_t annulled = 0;          // delay slots of branch-likelies not taken
    uint64_t annulled_to_next = 0;  // of those, branches whose target is the address after the slot
};

struct Engine {
    uc_engine* uc = nullptr;
    Count count;
    bool started = false;
    bool annul_next = false;
    uint32_t slot = 0;

    uint32_t reg(unsigned n) const {
        uint32_t v = 0;
        uc_reg_read(uc, UC_MIPS_REG_0 + static_cast<int>(n), &v);
        return v;
    }

    // Whether the word is a branch-likely, and then whether it is taken.
    std::optional<bool> branch_likely(uint32_t w) const {
        const uint32_t op = w >> 26, rt = w >> 16 & 31;
        const auto s = static_cast<int32_t>(reg(w >> 21 & 31));
        switch (op) {
            case 0x14:
                return reg(w >> 21 & 31) == reg(rt);  // BEQL
            case 0x15:
                return reg(w >> 21 & 31) != reg(rt);  // BNEL
            case 0x16:
                return s <= 0;  // BLEZL
            case 0x17:
                return s > 0;  // BGTZL
            case 0x01:
                if (rt == 0x02 || rt == 0x12)
                    return s < 0;  // BLTZL, BLTZALL
                if (rt == 0x03 || rt == 0x13)
                    return s >= 0;  // BGEZL, BGEZALL
                return std::nullopt;
            default:
                return std::nullopt;
        }
    }

    static void on_code(uc_engine* uc, uint64_t address, uint32_t, void* user) {
        auto* self = static_cast<Engine*>(user);
        const auto pc = static_cast<uint32_t>(address);
        // The image starts at the kernel's address; coming back there is the hand-off.
        if (pc == kLoadAddress && self->started) {
            uc_emu_stop(uc);
            return;
        }
        self->started = true;
        // The engine reports an annulled slot as if it ran.
        if (self->annul_next && pc == self->slot) {
            self->annul_next = false;
            return;
        }
        self->annul_next = false;
        ++self->count.executed;
        uint8_t b[4];
        uc_mem_read(uc, address & 0x1FFFFFFF, b, 4);
        const uint32_t w = uint32_t{b[0]} << 24 | uint32_t{b[1]} << 16 | uint32_t{b[2]} << 8 | b[3];
        if (const auto taken = self->branch_likely(w); taken && !*taken) {
            self->annul_next = true;
            self->slot = pc + 4;
            ++self->count.annulled;
            if ((w & 0xFFFF) == 1)
                ++self->count.annulled_to_next;
        }
    }

    static uint64_t on_uart_read(uc_engine*, uint64_t offset, unsigned, void*) {
        return offset == board::kUartLsr ? board::kLsrReady : 0;
    }
    static void on_uart_write(uc_engine*, uint64_t, unsigned, uint64_t, void*) {}

    explicit Engine(const Bytes& image) {
        uc_open(UC_ARCH_MIPS, static_cast<uc_mode>(UC_MODE_MIPS32 | UC_MODE_BIG_ENDIAN), &uc);
        uc_ctl_set_cpu_model(uc, UC_CPU_MIPS32_24KC);
        uc_mem_map(uc, 0, 64u << 20, UC_PROT_ALL);
        uc_mmio_map(uc, board::kUartPhys, board::kUartSize, on_uart_read, nullptr, on_uart_write,
                    nullptr);
        uc_mem_write(uc, board::to_phys(kLoadAddress), image.data(), image.size());
        uc_hook hook;
        uc_hook_add(uc, &hook, UC_HOOK_CODE, reinterpret_cast<void*>(on_code), this, 1, 0);
    }
    ~Engine() { uc_close(uc); }

    Count run() {
        uc_emu_start(uc, kLoadAddress, 0xFFFFFFFF, 0, 0);
        return count;
    }
};

TEST(InstructionCount, BlocksCountWhatEachInstructionCounts) {
    const loader_test::Image image =
        loader_test::image_with_kernel("count_check", loader_test::benchmark_kernel(kKernelSize));

    board::Config cfg = loader_test::boot_config(image, kLoadAddress);
    cfg.data_ranges = {{image.payload_start(), image.payload_end()}};
    board::Board b(cfg);
    const board::Result by_blocks = b.run();
    ASSERT_EQ(by_blocks.end, board::End::KernelEntered) << by_blocks.fault;

    Engine engine(image.bin);
    const Count each = engine.run();
    EXPECT_EQ(by_blocks.instructions, each.executed);
    // Both kinds of annulled slot were on the way, so both corrections counted.
    EXPECT_GT(each.annulled - each.annulled_to_next, 0u);
    EXPECT_GT(each.annulled_to_next, 0u);
}

}  // namespace
