/*
 * Throws console_stopped in place of looping, so host tests regain control.
 */
#include "spin_forever.h"

#include "console_stopped.h"

void spin_forever() {
    throw console_stopped{};
}
