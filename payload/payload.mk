# The default kernel: a small program that reports what it was handed (the
# boot arguments, the processor state) on the UART and stops; the image
# carries it when no KERNEL is given.

DEFAULT_KERNEL := $(O)/payload/kernel.bin
DEFAULT_KERNEL_ELF := $(O)/payload/kernel.elf

$(DEFAULT_KERNEL_ELF): $(O)/target/payload/kernel.o payload/kernel.ld
	$(quiet) LD $@
	@mkdir -p $(@D)
	$(Q)$(TARGET_LD) -EB --no-undefined -T payload/kernel.ld $< -o $@

$(DEFAULT_KERNEL): $(DEFAULT_KERNEL_ELF)
	$(quiet) OBJCOPY $@
	$(Q)$(TARGET_OBJCOPY) -O binary $< $@
