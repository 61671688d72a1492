# Emulated-board tests of the image layout and of start-up, on the real
# image and on images linked around streams of chosen lengths.

STARTUP_TEST_OBJS := $(addprefix $(O)/host/tests/startup/, layout_test.o startup_test.o line_images.o)
$(eval $(call board_test_suite,startup,$(STARTUP_TEST_OBJS)))
