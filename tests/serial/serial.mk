# Emulated-board tests of the serial console on the real image: the bytes on
# the wire, the UART accesses behind them, and the stack a print takes.

SERIAL_TEST_OBJS := $(O)/host/tests/serial/serial_test.o
$(eval $(call board_test_suite,serial,$(SERIAL_TEST_OBJS)))
