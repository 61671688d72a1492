// Each text has a section of its own, so it is stored once, in its own
// 4-byte slot; the linker script lays the slots out in the order of their
// section names (the console's two texts take .texts.01 and .texts.02).
#include "messages.h"

#define TEXT_SLOT(n) [[gnu::section(".texts." n)]] alignas(4)

TEXT_SLOT("03") const char banner_text[] = "\n\nTarnvik kernel loader for AR7XXX/AR9XXX\n";
TEXT_SLOT("04") const char notice_text[] = "Self-relocating image: LZMA kernel to 0x80060000\n";
TEXT_SLOT("05") const char properties_error_text[] = "Incorrect LZMA stream properties!\n";
TEXT_SLOT("06") const char halted_text[] = "\nSystem halted!\n";
TEXT_SLOT("07") const char decompressing_text[] = "Decompressing kernel... ";
TEXT_SLOT("08") const char done_text[] = "done!\n";
TEXT_SLOT("09") const char failed_text[] = "failed, ";
TEXT_SLOT("10") const char data_error_text[] = "data error!\n";
TEXT_SLOT("11") const char starting_kernel_text[] = "Starting kernel at %08x...\n\n";
