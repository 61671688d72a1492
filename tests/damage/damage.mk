# The damage campaign on the emulated board: `make check` runs a share of
# it, `make fuzz` the whole campaign and prints its figures. Runs that end
# badly are kept in tests/damage/fixtures/, which every run replays.

DAMAGE_TEST_OBJS := $(O)/host/tests/damage/damage_test.o $(O)/host/tests/damage/campaign.o
$(eval $(call board_test_binary,damage_tests,$(DAMAGE_TEST_OBJS)))

# Runs per share (the first few dozen are the fixed edge cases), the seed
# of the random ones, and boards run side by side.
DAMAGE_CASES ?= 300
FUZZ_CASES ?= 50000
DAMAGE_SEED ?= 1
DAMAGE_THREADS ?= 8

DAMAGE_ENV = $(BOARD_TEST_ENV) DAMAGE_SEED=$(DAMAGE_SEED) DAMAGE_THREADS=$(DAMAGE_THREADS)

.PHONY: damage-tests fuzz-after-setup
damage-tests: $(O)/tests/damage_tests $(BOARD_TEST_PREREQS)
	$(quiet) TEST $<
	$(Q)$(DAMAGE_ENV) DAMAGE_CASES=$(DAMAGE_CASES) $< --gtest_brief=1

fuzz-after-setup: $(O)/tests/damage_tests $(BOARD_TEST_PREREQS)
	$(quiet) FUZZ $<
	$(Q)$(DAMAGE_ENV) DAMAGE_CASES=$(FUZZ_CASES) DAMAGE_FIGURES=1 $< --gtest_brief=1

CHECK_TARGETS += damage-tests
