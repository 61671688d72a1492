/*
 * Sends reason as the format itself, adds halted_text, never returns.
 */
#include "halt.h"

#include "console.h"
#include "messages.h"
#include "spin_forever.h"

extern "C" void halt(const char* reason) {
    console_printf(reason);
    console_printf(halted_text);
    spin_forever();
}
