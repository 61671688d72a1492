// The one way the system stops for good: an endless loop that no compiler
// can remove, merge or return from. The console's fatal stop uses it, and so
// does the loader's halt. Host builds replace it with a routine that tests
// can observe (host/console_stopped.h).
#pragma once

extern "C" [[noreturn]] void spin_forever();
