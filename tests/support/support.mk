# What every emulated-board test binary shares: the board library, the
# helpers that link images around test streams, and how the tests are run.

BOARD_TEST_SUPPORT_OBJS := $(addprefix $(O)/host/tests/support/, loader_image.o disassembly.o)
BOARD_TEST_INCLUDES := -Itools/board -Itests/support
$(BOARD_TEST_SUPPORT_OBJS): HOST_INCLUDES := $(BOARD_TEST_INCLUDES)

BOARD_TEST_LIBS := $(BOARD_TEST_SUPPORT_OBJS) $(BOARD_LIB)
BOARD_TEST_LDLIBS := -lgtest_main -lgtest -lunicorn -lpthread

# The tests link images of their own from the objects of this build, and
# take large kernels from the benchmark's generator (defined after this file,
# hence the deferred expansion).
BOARD_TEST_PREREQS = $(IMAGE_BIN) $(IMAGE_OBJS) $(O)/target/loader/loader.ld $(PACKER) \
	$(DEFAULT_KERNEL) $(MAKE_KERNEL)
BOARD_TEST_ENV = LOADER_BUILD_DIR=$(abspath $(O)) LOADER_SOURCE_DIR=$(CURDIR) \
	LOADER_PACKER=$(abspath $(PACKER)) LOADER_MAKE_KERNEL=$(abspath $(MAKE_KERNEL)) \
	CROSS_COMPILE=$(CROSS_COMPILE)

# $(call board_test_binary,NAME,OBJECTS): links $(O)/tests/NAME.
define board_test_binary
$(O)/tests/$(1): $(2) $(BOARD_TEST_LIBS)
	$$(quiet) LINK $$@
	@mkdir -p $$(@D)
	$$(Q)$$(HOST_CXX) -o $$@ $$^ $$(BOARD_TEST_LDLIBS)
$(2): HOST_INCLUDES := $(BOARD_TEST_INCLUDES)
endef

# $(call board_test_suite,NAME,OBJECTS): the binary $(O)/tests/NAME_tests and
# the phony NAME-tests that `make check` runs.
define board_test_suite
$(call board_test_binary,$(1)_tests,$(2))
.PHONY: $(1)-tests
$(1)-tests: $(O)/tests/$(1)_tests $(BOARD_TEST_PREREQS)
	$$(quiet) TEST $$<
	$$(Q)$$(BOARD_TEST_ENV) $$< --gtest_brief=1
CHECK_TARGETS += $(1)-tests
endef
