# Self-test of the emulated board, on tiny guest programs assembled here.

BOARD_SELFTEST := $(O)/tests/board_selftest
BOARD_SELFTEST_GUEST_DIR := $(O)/target/tests/board_selftest
BOARD_SELFTEST_GUESTS := uart_hello entry trace faults memory self_entry
BOARD_SELFTEST_ELFS := $(BOARD_SELFTEST_GUESTS:%=$(BOARD_SELFTEST_GUEST_DIR)/%.elf)
BOARD_SELFTEST_BINS := $(BOARD_SELFTEST_ELFS:.elf=.bin)
BOARD_SELFTEST_OBJS := $(O)/host/tests/board_selftest/board_selftest.o

# Each guest runs where it is linked: at the loader's default load address,
# or for self_entry at the kernel's entry.
BOARD_SELFTEST_TEXT = 0x81800000
$(BOARD_SELFTEST_GUEST_DIR)/self_entry.elf: BOARD_SELFTEST_TEXT = 0x80060000

$(BOARD_SELFTEST_ELFS): %.elf: %.o
	$(quiet) LD $@
	$(Q)$(TARGET_LD) -EB -e start -Ttext=$(BOARD_SELFTEST_TEXT) -o $@ $<

$(BOARD_SELFTEST_BINS): %.bin: %.elf
	$(quiet) OBJCOPY $@
	$(Q)$(TARGET_OBJCOPY) -O binary -j .text $< $@

$(BOARD_SELFTEST_OBJS): HOST_INCLUDES := -Itools/board \
	-DBOARD_SELFTEST_GUESTS='"$(abspath $(BOARD_SELFTEST_GUEST_DIR))"' \
	-DBOARD_SELFTEST_CLI='"$(abspath $(BOARD))"'

# The guests and the front end are files the test opens at run time.
$(BOARD_SELFTEST): $(BOARD_SELFTEST_OBJS) $(BOARD_LIB) | $(BOARD_SELFTEST_BINS) $(BOARD)
	$(quiet) HOSTLD $@
	@mkdir -p $(@D)
	$(Q)$(HOST_CXX) -o $@ $(BOARD_SELFTEST_OBJS) $(BOARD_LIB) -lgtest -lgtest_main $(BOARD_LDLIBS)

.PHONY: board-selftest
board-selftest: $(BOARD_SELFTEST)
	$(quiet) TEST $<
	$(Q)$<

CHECK_TARGETS += board-selftest
