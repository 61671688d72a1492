# The build's bad inputs (a missing, empty or too large KERNEL, a STREAM
# shorter than its header), given to `make image` itself.

BUILD_INPUT_TEST_OBJS := $(O)/host/tests/build_inputs/build_inputs_test.o
$(eval $(call board_test_binary,build_input_tests,$(BUILD_INPUT_TEST_OBJS)))

.PHONY: build-input-tests
build-input-tests: $(O)/tests/build_input_tests $(BOARD_TEST_PREREQS)
	$(quiet) TEST $<
	$(Q)$(BOARD_TEST_ENV) $< --gtest_brief=1

CHECK_TARGETS += build-input-tests
