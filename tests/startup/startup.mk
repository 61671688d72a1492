# Emulated-board tests of the image layout and of start-up, on the real
# image and on images linked around streams of chosen lengths.

STARTUP_TEST_OBJS := $(addprefix $(O)/host/tests/startup/, layout_test.o startup_test.o line_images.o)
$(eval $(call board_test_binary,startup_tests,$(STARTUP_TEST_OBJS)))

.PHONY: startup-tests
startup-tests: $(O)/tests/startup_tests $(BOARD_TEST_PREREQS)
	$(quiet) TEST $<
	$(Q)$(BOARD_TEST_ENV) $< --gtest_brief=1

CHECK_TARGETS += startup-tests
