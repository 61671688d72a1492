// console_printf: the loader core's only way to print.
#pragma once

#include <stdint.h>

#include <concepts>

#include "lp_print.h"

// Integers travel as their low 32 bits, pointers (for "%s") as addresses.
template <std::integral T>
inline arg_word to_arg_word(T value) {
    return static_cast<uint32_t>(value);
}

template <typename T>
inline arg_word to_arg_word(const T* pointer) {
    return reinterpret_cast<uintptr_t>(pointer);
}

// Lays the arguments out one word after another, in call order, and hands
// their address to lp_Print; returns once the output is on the wire. The
// array always has an element, so a call without arguments still passes a
// valid cursor; it is not const, so the compiler builds it on the stack
// rather than in a read-only table. Kept out of line so that each use is a
// routine named console_printf in the image.
template <typename... Args>
[[gnu::noinline]] void console_printf(const char* fmt, Args... args) {
    arg_word words[sizeof...(Args) > 0 ? sizeof...(Args) : 1] = {to_arg_word(args)...};
    lp_Print(fmt, words);
}
