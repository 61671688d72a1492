# Emulated-board tests of the serial console on the real image: the bytes on
# the wire, the UART accesses behind them, and the stack a print takes.

SERIAL_TEST_OBJS := $(O)/host/tests/serial/serial_test.o
$(eval $(call board_test_binary,serial_tests,$(SERIAL_TEST_OBJS)))

.PHONY: serial-tests
serial-tests: $(O)/tests/serial_tests $(BOARD_TEST_PREREQS)
	$(quiet) TEST $<
	$(Q)$(BOARD_TEST_ENV) $< --gtest_brief=1

CHECK_TARGETS += serial-tests
