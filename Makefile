# Tarnvik kernel loader for AR7XXX/AR9XXX: top-level build.
#
#   make [image]   $(O)/loader.bin, $(O)/loader.elf, $(O)/loader.map
#   make run       build the image and boot it on the emulated board
#   make check     every test: host unit tests and emulated-board tests
#   make bench     the boot benchmark
#   make fuzz      the long damage campaign on the emulated board
#   make setup     install the Debian packages the build needs (when missing)
#   make clean     remove $(O)
#
# Variables: CROSS_COMPILE, O, KERNEL, STREAM, V (see README.md).

CROSS_COMPILE ?= mips-linux-gnu-
O ?= build
V ?= 0
KERNEL ?=
STREAM ?=
# Where the image files land; tests point it at a folder of their own so that
# many images share the objects built once in $(O).
IMAGE_DIR ?= $(O)

ifeq ($(V),1)
Q :=
quiet = @true
else
Q := @
quiet = @printf '  %-8s %s\n'
endif

.DEFAULT_GOAL := image
.DELETE_ON_ERROR:
.SUFFIXES:
.PHONY: image run check bench fuzz setup clean FORCE

# Targets that need the toolchain and libraries set up first re-enter make
# once `setup` is done, so nothing is built against a missing package.
run check bench fuzz: setup
	$(Q)$(MAKE) --no-print-directory $@-after-setup

# Fragments append the phony targets that run their tests to CHECK_TARGETS.
CHECK_TARGETS :=

# ---------------------------------------------------------------- toolchains

TARGET_CC      := $(CROSS_COMPILE)gcc
TARGET_CXX     := $(CROSS_COMPILE)g++
TARGET_LD      := $(CROSS_COMPILE)ld
TARGET_OBJCOPY := $(CROSS_COMPILE)objcopy
TARGET_NM      := $(CROSS_COMPILE)nm

# Big-endian MIPS32r2, o32, absolute addressing: no PIC, no abicalls (Debian's
# default would turn every `la` into a GOT load through $gp), no small data.
TARGET_ARCH := -EB -march=mips32r2 -mabi=32 -mno-abicalls -fno-pic -G0

# Nothing of the image may live outside its code and texts: no jump tables,
# no unwind tables, no calls of memcpy/memset that a loop turns into.
TARGET_COMMON := $(TARGET_ARCH) -ffreestanding -nostdlib \
	-ffunction-sections -fdata-sections -fno-common -fno-jump-tables \
	-fno-tree-loop-distribute-patterns \
	-fno-asynchronous-unwind-tables -fno-unwind-tables \
	-Wall -Wextra -Werror -MMD -MP

TARGET_CXXFLAGS := $(TARGET_COMMON) -std=c++20 -Os -mtune=24kc \
	-fno-exceptions -fno-rtti -fno-threadsafe-statics \
	-Iconsole -Iconsole/target -Iloader
TARGET_ASFLAGS := $(TARGET_ARCH) -MMD -MP -Iloader

HOST_CXX := g++
HOST_CC := gcc
HOST_CXXFLAGS := -std=c++20 -O2 -g -Wall -Wextra -Wshadow -Wconversion -Werror -MMD -MP
HOST_CFLAGS := -std=gnu99 -O2 -g -MMD -MP

# ---------------------------------------------------------------- objects

$(O)/target/%.o: %.cpp
	$(quiet) CXX $<
	@mkdir -p $(@D)
	$(Q)$(TARGET_CXX) $(TARGET_CXXFLAGS) -c $< -o $@

$(O)/target/%.o: %.S
	$(quiet) AS $<
	@mkdir -p $(@D)
	$(Q)$(TARGET_CC) $(TARGET_ASFLAGS) -c $< -o $@

$(O)/host/%.o: %.cpp
	$(quiet) HOSTCXX $<
	@mkdir -p $(@D)
	$(Q)$(HOST_CXX) $(HOST_CXXFLAGS) $(HOST_INCLUDES) -c $< -o $@

# Each folder adds its sources and rules.
# Each folder adds its sources and rules; the image's link comes last, as it
# takes the other folders' outputs.
include console/console.mk
include payload/payload.mk
include tools/packer/packer.mk
include tools/board/board.mk
include loader/loader.mk
include tests/support/support.mk
include bench/bench.mk
include $(filter-out tests/support/support.mk,$(sort $(wildcard tests/*/*.mk)))

check-after-setup: $(CHECK_TARGETS)
	@echo "  CHECK    all tests passed"

# With the default kernel the run goes on into it and shows its report too;
# any other kernel is shown entered and left alone.
run-after-setup: $(IMAGE_BIN) $(BOARD)
	$(Q)$(BOARD) --elf $(IMAGE_ELF) $(if $(STREAM)$(KERNEL),,--kernel $(DEFAULT_KERNEL)) \
		--args 0x00000001,0x80f00000,0x81f00000,0x0000ff00 $(IMAGE_BIN)

# ---------------------------------------------------------------- set-up

SETUP_PACKAGES := make g++ gcc-mips-linux-gnu g++-mips-linux-gnu \
	binutils-mips-linux-gnu libunicorn-dev lzma-dev xz-utils \
	googletest libgtest-dev clang
SETUP_STAMP := $(O)/.setup-done

setup: $(SETUP_STAMP)

$(SETUP_STAMP): Makefile
	$(Q)missing=$$(for p in $(SETUP_PACKAGES); do \
		dpkg-query -W -f='$${Status}\n' $$p 2>/dev/null | grep -q 'install ok installed' || echo $$p; done); \
	if [ -n "$$missing" ]; then \
		echo "  SETUP    installing:" $$missing; \
		if [ "$$(id -u)" = 0 ]; then SUDO=; else SUDO=sudo; fi; \
		$$SUDO apt-get update -qq && \
		DEBIAN_FRONTEND=noninteractive $$SUDO apt-get install -y -qq --no-install-recommends $$missing; \
	fi
	@mkdir -p $(@D)
	@touch $@

clean:
	$(quiet) CLEAN $(O)
	$(Q)rm -rf $(O)

FORCE:

-include $(shell find $(O) -name '*.d' 2>/dev/null)
