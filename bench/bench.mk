# The boot benchmark: where the boot's instructions go, which build of the
# LZMA decoder decodes with the fewest, and what the packer's settings cost.
# bench/RESULTS.md holds the figures and the command that made them.
#
#   make bench                  the benchmark kernel, with every comparison
#   make bench KERNEL=file      any raw kernel instead of the benchmark kernel
#   make bench BENCH_QUICK=1    the default build against the -Os one only
#
# $(MAKE_KERNEL) SIZE OUTPUT writes the deterministic benchmark kernel (see
# bench/make_kernel.cpp); the large-kernel tests use it too.

BENCH_DIR := $(O)/bench
MAKE_KERNEL := $(BENCH_DIR)/make_kernel

$(MAKE_KERNEL): $(O)/host/bench/make_kernel.o
	$(quiet) HOSTLD $@
	@mkdir -p $(@D)
	$(Q)$(HOST_CXX) -o $@ $^

BENCH := $(BENCH_DIR)/bench
BENCH_KERNEL_SIZE ?= 22430637
BENCH_VARIANTS ?= bench/variants.txt
BENCH_JOBS ?= 8
BENCH_QUICK ?=
BENCH_GENERATED_KERNEL := $(BENCH_DIR)/kernel.bin
BENCH_KERNEL := $(or $(KERNEL),$(BENCH_GENERATED_KERNEL))

BENCH_OBJS := $(O)/host/bench/bench.o $(O)/host/bench/boot_stages.o
$(BENCH_OBJS): HOST_INCLUDES := -Itools/board

$(BENCH): $(BENCH_OBJS) $(BOARD_LIB)
	$(quiet) HOSTLD $@
	@mkdir -p $(@D)
	$(Q)$(HOST_CXX) -o $@ $^ $(BOARD_LDLIBS)

# Made again when its size changes; what it is made of goes beside it.
$(BENCH_DIR)/kernel.size: FORCE
	@mkdir -p $(@D)
	@echo '$(BENCH_KERNEL_SIZE)' | cmp -s - $@ 2>/dev/null || echo '$(BENCH_KERNEL_SIZE)' > $@

$(BENCH_GENERATED_KERNEL): $(MAKE_KERNEL) $(BENCH_DIR)/kernel.size
	$(quiet) KERNEL $@
	$(Q)$(MAKE_KERNEL) $(BENCH_KERNEL_SIZE) $@ > $@.txt

# clang builds of the decoder take the image's flags for every target file
# but those GCC alone knows.
BENCH_CLANG_FLAGS := --target=mips-linux-gnu -std=gnu99 -D_LZMA_PROB32 \
	$(filter-out -Werror -Wextra -Os -mtune=% -MMD -MP \
		-fno-tree-loop-distribute-patterns,$(TARGET_COMMON))

# The images link this build's objects, which are made first.
bench-after-setup: $(BENCH) $(PACKER) $(BENCH_KERNEL) $(IMAGE_OBJS) $(O)/target/loader/loader.ld
	$(quiet) BENCH $(BENCH_KERNEL)
	$(Q)$(BENCH) --source $(CURDIR) --build $(abspath $(O)) --packer $(abspath $(PACKER)) \
		--nm $(TARGET_NM) --sdk $(LZMA_SDK) --clang-flags '$(BENCH_CLANG_FLAGS)' \
		--kernel $(abspath $(BENCH_KERNEL)) \
		$(if $(KERNEL),,--kernel-note $(abspath $(BENCH_GENERATED_KERNEL)).txt) \
		--variants $(abspath $(BENCH_VARIANTS)) --jobs $(BENCH_JOBS) $(if $(BENCH_QUICK),--quick)

# The cross-check of the board's instruction count, the kernel's own tests
# and what the decoder's default flags rely on, in `make check`.
BENCH_TEST_OBJS := $(addprefix $(O)/host/bench/, \
	count_check_test.o make_kernel_test.o decoder_build_test.o)
$(eval $(call board_test_binary,bench_tests,$(BENCH_TEST_OBJS)))

.PHONY: bench-tests
bench-tests: $(O)/tests/bench_tests $(BOARD_TEST_PREREQS) $(MAKE_KERNEL)
	$(quiet) TEST $<
	$(Q)$(BOARD_TEST_ENV) $< --gtest_brief=1

CHECK_TARGETS += bench-tests
