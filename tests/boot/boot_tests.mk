# Emulated-board tests of the boot flow: header stage, decompression, kernel
# cache pass and hand-off, on real images linked around the tests' streams.

BOOT_TEST_OBJS := $(addprefix $(O)/host/tests/boot/, boot_run.o boot_flow_test.o header_test.o decompress_test.o large_kernel_test.o)
$(eval $(call board_test_suite,boot,$(BOOT_TEST_OBJS)))
