# Host tests of the loader's pure logic.

LOADER_HOST_TESTS := $(O)/tests/loader_host_tests
LOADER_HOST_TEST_OBJS := $(O)/host/tests/loader/cache_range_test.o

$(LOADER_HOST_TEST_OBJS): HOST_INCLUDES := -Iloader

$(LOADER_HOST_TESTS): $(LOADER_HOST_TEST_OBJS)
	$(quiet) LINK $@
	@mkdir -p $(@D)
	$(Q)$(HOST_CXX) -o $@ $^ -lgtest -lgtest_main -lpthread

.PHONY: loader-host-tests
loader-host-tests: $(LOADER_HOST_TESTS)
	$(quiet) TEST $<
	$(Q)$< --gtest_brief=1

CHECK_TARGETS += loader-host-tests
