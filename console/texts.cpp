#include "texts.h"

// The arrays are initialised in place; no string object is made, so nothing
// lands in a merged string section. An initialiser of the wrong length
// conflicts with the bound declared in texts.h.
alignas(4) [[gnu::section(".texts.01")]] const char empty_text[] = "";

alignas(4) [[gnu::section(".texts.02")]] const char fatal_message[] = "fatal error in lp_Print!";
