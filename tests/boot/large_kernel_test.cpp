// One boot of a kernel as large as real ones, packed by the packer as the
// image build packs it: the wire, every byte of the kernel, and a kernel
// cache pass of hundreds of thousands of lines.
#include <gtest/gtest.h>

#include "boot_run.h"

namespace boot_test {
namespace {

constexpr uint32_t large_kernel_size = 22430637;

TEST(LargeKernel, BootsWithEveryByteInPlaceAndEveryLineMaintained) {
    const Bytes kernel = loader_test::benchmark_kernel(large_kernel_size);
    const Image image = loader_test::image_with_kernel("large-kernel", kernel);

    // No memory watch: each one slows every access of the decoder down.
    board::Config config = config_for(image);
    config.count_instructions = false;
    const Boot boot = run(config);

    EXPECT_EQ(boot.result.end, board::End::KernelEntered) << boot.result.fault;
    EXPECT_EQ(boot.result.wire, loader_test::on_wire(success_text(image)));
    EXPECT_TRUE(boot.memory(kernel_address, kernel.size()) == kernel)
        << "the kernel is not in place";
    EXPECT_TRUE(xz_decode(image) == kernel) << "xz does not read the payload as the kernel";
    EXPECT_EQ(pass_difference(cache_ops_after_startup(boot.result), large_kernel_size), "");
}

}  // namespace
}  // namespace boot_test
