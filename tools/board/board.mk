# The emulated board: a host library on Unicorn 2 and its front end.

BOARD_LIB := $(O)/tools/libboard.a
BOARD := $(O)/tools/board
BOARD_LDLIBS := -lunicorn -lpthread

BOARD_OBJS := $(O)/host/tools/board/board.o $(O)/host/tools/board/elf.o
BOARD_MAIN_OBJ := $(O)/host/tools/board/main.o

$(BOARD_OBJS) $(BOARD_MAIN_OBJ): HOST_INCLUDES := -Itools/board

$(BOARD_LIB): $(BOARD_OBJS)
	$(quiet) AR $@
	@mkdir -p $(@D)
	$(Q)rm -f $@ && ar rcs $@ $^

$(BOARD): $(BOARD_MAIN_OBJ) $(BOARD_LIB)
	$(quiet) HOSTLD $@
	@mkdir -p $(@D)
	$(Q)$(HOST_CXX) -o $@ $^ $(BOARD_LDLIBS)
