# The packer: a host program that turns a raw kernel into the LZMA-alone
# stream the image carries, with the LZMA SDK's encoder, and decodes it with
# the SDK's decoder before it writes it.
#
#   $(PACKER) [options] KERNEL OUTPUT      (options: $(PACKER) --help)

LZMA_SDK_DIR ?= /usr/include/lzma

PACKER := $(O)/tools/packer

# The stream format and its SDK calls, apart from the command line, so that
# tests can drive them directly.
PACKER_LIB_OBJS := $(O)/host/tools/packer/lzma_alone.o \
	$(addprefix $(O)/host/tools/packer/sdk/,LzmaEnc.o LzFind.o LzmaDec.o)

# The SDK is C of its own style: it builds with the plain host C flags, not
# the strict C++ ones; single-threaded, as the packer needs no worker thread.
PACKER_SDK_CFLAGS := -D_7ZIP_ST

$(O)/host/tools/packer/sdk/%.o: $(LZMA_SDK_DIR)/%.c
	$(quiet) HOSTCC $<
	@mkdir -p $(@D)
	$(Q)$(HOST_CC) $(HOST_CFLAGS) $(PACKER_SDK_CFLAGS) -c $< -o $@

$(PACKER): $(O)/host/tools/packer/packer.o $(PACKER_LIB_OBJS)
	$(quiet) HOSTLD $@
	@mkdir -p $(@D)
	$(Q)$(HOST_CXX) $^ -o $@

# The kernel's room comes from the loader's own layout.
$(O)/host/tools/packer/packer.o: HOST_INCLUDES := -Iloader
