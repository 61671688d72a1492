# The loader core and the image link.

LZMA_SDK := /usr/include/lzma

LOADER_TARGET_OBJS := $(addprefix $(O)/target/loader/, \
	startup.o boot_main.o payload_header.o decompress.o halt.o messages.o memory.o)
LZMA_DECODER_OBJ := $(O)/target/lzma/LzmaDec.o

$(LOADER_TARGET_OBJS): TARGET_CXXFLAGS += -isystem $(LZMA_SDK) -D_LZMA_PROB32

# The SDK's decoder with 32-bit probability cells. It is the loader's hot
# loop, so its flags are its own; the SDK is not ours to make warning-free.
LZMA_DECODER_CFLAGS ?= -Os -mtune=24kc -fcall-used-gp -fira-region=all -fira-loop-pressure -fno-tree-loop-optimize -fno-if-conversion
# Rebuilt when its flags (in this file) change.
$(LZMA_DECODER_OBJ): $(LZMA_SDK)/LzmaDec.c loader/loader.mk
	$(quiet) CC $<
	@mkdir -p $(@D)
	$(Q)$(TARGET_CC) $(filter-out -Werror -Wextra -Os -mtune=%,$(TARGET_COMMON)) \
		-std=gnu99 $(LZMA_DECODER_CFLAGS) -D_LZMA_PROB32 -c $< -o $@

$(O)/target/loader/loader.ld: loader/loader.ld.S loader/layout.h
	$(quiet) LDS $<
	@mkdir -p $(@D)
	$(Q)$(TARGET_CC) -E -P -undef -x c -Iloader $< -o $@

# ---------------------------------------------------------------- the image

IMAGE_ELF := $(IMAGE_DIR)/loader.elf
IMAGE_BIN := $(IMAGE_DIR)/loader.bin
IMAGE_MAP := $(IMAGE_DIR)/loader.map
PAYLOAD_STREAM := $(IMAGE_DIR)/payload.lzma
PAYLOAD_OBJ := $(IMAGE_DIR)/payload.o
PAYLOAD_ORIGIN := $(IMAGE_DIR)/payload.origin
# The shortest stream the loader can read: its header.
STREAM_HEADER_SIZE := 13

image: $(IMAGE_BIN)

# A file named on the command line that does not exist must still reach its
# guard (packer or stream check), which says what is wrong with it.
existing_or_force = $(if $(wildcard $(1)),$(1),FORCE)

# What the payload is made from: the input's name and, since a file swapped
# in place may carry an older date, its size, dates and inode. Any change
# repacks, so a guard never misses a replaced input.
payload_input := $(or $(STREAM),$(KERNEL),$(DEFAULT_KERNEL))
payload_origin := $(if $(STREAM),stream,kernel) $(abspath $(payload_input)) \
	$(shell stat -c '%s %Y %Z %i' '$(payload_input)' 2>/dev/null)
$(PAYLOAD_ORIGIN): FORCE
	@mkdir -p $(@D)
	@echo '$(payload_origin)' | cmp -s - $@ 2>/dev/null || echo '$(payload_origin)' > $@

# Any failure leaves no image behind, neither a new one nor a stale one.
remove_image = rm -f $(IMAGE_BIN) $(IMAGE_ELF) $(IMAGE_MAP) $(PAYLOAD_OBJ) $(PAYLOAD_STREAM)

ifneq ($(STREAM),)
$(PAYLOAD_STREAM): $(call existing_or_force,$(STREAM)) $(PAYLOAD_ORIGIN)
	$(quiet) STREAM $(STREAM)
	@$(remove_image)
	$(Q)if [ ! -f '$(STREAM)' ] || [ ! -r '$(STREAM)' ]; then \
		echo "loader: $(STREAM): stream is missing or unreadable" >&2; exit 1; fi; \
	size=$$(stat -c %s '$(STREAM)'); \
	if [ $$size -lt $(STREAM_HEADER_SIZE) ]; then \
		echo "loader: $(STREAM): stream is $$size bytes, shorter than the $(STREAM_HEADER_SIZE)-byte LZMA-alone header" >&2; \
		exit 1; fi
	$(Q)cp '$(STREAM)' $@.tmp && mv $@.tmp $@
else
# The default kernel is built here; a kernel named by the user is only read.
PAYLOAD_KERNEL := $(or $(KERNEL),$(DEFAULT_KERNEL))
$(PAYLOAD_STREAM): $(if $(KERNEL),$(call existing_or_force,$(KERNEL)),$(DEFAULT_KERNEL)) \
		$(PACKER) $(PAYLOAD_ORIGIN)
	$(quiet) PACK $(PAYLOAD_KERNEL)
	@$(remove_image)
	$(Q)$(PACKER) '$(PAYLOAD_KERNEL)' $@
endif

$(PAYLOAD_OBJ): $(PAYLOAD_STREAM)
	$(Q)$(TARGET_OBJCOPY) -I binary -O elf32-tradbigmips -B mips \
		--rename-section .data=.payload,alloc,load,readonly,data,contents \
		--strip-all $< $@

IMAGE_OBJS := $(LOADER_TARGET_OBJS) $(CONSOLE_TARGET_OBJS) $(LZMA_DECODER_OBJ)

$(IMAGE_ELF): $(IMAGE_OBJS) $(PAYLOAD_OBJ) $(O)/target/loader/loader.ld
	$(quiet) LD $@
	$(Q)$(TARGET_LD) -EB -nostdlib --gc-sections --orphan-handling=error \
		-T $(O)/target/loader/loader.ld -Map $(IMAGE_MAP) \
		-o $@ $(IMAGE_OBJS) $(PAYLOAD_OBJ) || { $(remove_image); exit 1; }

$(IMAGE_BIN): $(IMAGE_ELF)
	$(quiet) OBJCOPY $@
	$(Q)$(TARGET_OBJCOPY) -O binary $< $@
