# Host unit tests of the serial console, in two binaries:
#   console_tests       format_number and lp_Print, with a recording sink
#                       linked in place of console_output, so the engine's
#                       pieces can be checked one by one;
#   console_uart_tests  the real sink and uart_put_char against the fake UART,
#                       and console_printf down to the register accesses.

CONSOLE_TEST_OBJ_DIR := $(O)/host/tests/console

CONSOLE_ENGINE_TEST_OBJS := $(patsubst %,$(CONSOLE_TEST_OBJ_DIR)/%.o,format_number_test lp_print_test recording_sink)
CONSOLE_UART_TEST_OBJS := $(CONSOLE_TEST_OBJ_DIR)/uart_test.o

$(CONSOLE_ENGINE_TEST_OBJS) $(CONSOLE_UART_TEST_OBJS): HOST_INCLUDES := -Iconsole -Iconsole/host -Itests/console

CONSOLE_TEST_BINS := $(O)/tests/console_tests $(O)/tests/console_uart_tests

$(O)/tests/console_tests: $(CONSOLE_ENGINE_TEST_OBJS) $(CONSOLE_HOST_ENGINE_OBJS)
$(O)/tests/console_uart_tests: $(CONSOLE_UART_TEST_OBJS) $(CONSOLE_HOST_OBJS)

$(CONSOLE_TEST_BINS):
	$(quiet) HOSTLD $@
	@mkdir -p $(@D)
	$(Q)$(HOST_CXX) $^ -lgtest_main -lgtest -lpthread -o $@

.PHONY: console-tests
console-tests: $(CONSOLE_TEST_BINS)
	$(quiet) TEST $(O)/tests/console_tests
	$(Q)$(O)/tests/console_tests --gtest_brief=1
	$(quiet) TEST $(O)/tests/console_uart_tests
	$(Q)$(O)/tests/console_uart_tests --gtest_brief=1

CHECK_TARGETS += console-tests
