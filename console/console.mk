# Serial console: UART transmit and sink, number conversion, lp_Print.
#
# The same logic sources build for the target and for the host; the include
# path picks the device header: console/target (in TARGET_CXXFLAGS) for the
# real UART, console/host for the fake one that host tests inspect.

CONSOLE_SOURCES := uart format_number lp_print texts

# Linked into the image.
CONSOLE_TARGET_OBJS := $(patsubst %,$(O)/target/console/%.o,$(CONSOLE_SOURCES)) \
	$(O)/target/console/target/spin_forever.o

# For host tests: the engine alone (format_number, lp_Print, the texts and a
# spin_forever that throws), which a test can link against a sink of its own,
# and the real sink with the fake UART behind it.
CONSOLE_HOST_ENGINE_OBJS := $(patsubst %,$(O)/host/console/%.o,format_number lp_print texts) \
	$(O)/host/console/host/spin_forever.o
CONSOLE_HOST_UART_OBJS := $(O)/host/console/uart.o $(O)/host/console/host/fake_uart.o
CONSOLE_HOST_OBJS := $(CONSOLE_HOST_ENGINE_OBJS) $(CONSOLE_HOST_UART_OBJS)

$(CONSOLE_HOST_OBJS): HOST_INCLUDES := -Iconsole -Iconsole/host
