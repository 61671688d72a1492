# Tests of the packer (the program and its stream check) and of the default
# kernel it packs.

PACKER_TESTS := $(O)/tests/packer_tests

$(O)/host/tests/packer/packer_tests.o: HOST_INCLUDES += -Itools/packer

$(PACKER_TESTS): $(O)/host/tests/packer/packer_tests.o $(PACKER_LIB_OBJS)
	$(quiet) HOSTLD $@
	@mkdir -p $(@D)
	$(Q)$(HOST_CXX) $^ -lgtest -lgtest_main -lpthread -o $@

.PHONY: packer-tests
packer-tests: $(PACKER_TESTS) $(PACKER) $(DEFAULT_KERNEL) $(DEFAULT_KERNEL_ELF)
	$(quiet) TEST $(PACKER_TESTS)
	$(Q)PACKER=$(PACKER) DEFAULT_KERNEL=$(DEFAULT_KERNEL) DEFAULT_KERNEL_ELF=$(DEFAULT_KERNEL_ELF) $(PACKER_TESTS)

CHECK_TARGETS += packer-tests
