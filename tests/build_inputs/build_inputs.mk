# The build's bad inputs (a missing, empty or too large KERNEL, a STREAM
# shorter than its header), given to `make image` itself.

BUILD_INPUT_TEST_OBJS := $(O)/host/tests/build_inputs/build_inputs_test.o
$(eval $(call board_test_suite,build-input,$(BUILD_INPUT_TEST_OBJS)))
