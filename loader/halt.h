#pragma once

// Prints the reason, then "\nSystem halted!\n", then loops forever with
// interrupts off. Nothing follows it.
extern "C" [[noreturn]] void halt(const char* reason);
