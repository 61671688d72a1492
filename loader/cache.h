// The two cache operations the loader uses, on the primary caches, by line.
#pragma once
#include <cstdint>

namespace cache_op {
inline constexpr unsigned hit_writeback_invalidate_d = 0x15;
inline constexpr unsigned hit_invalidate_i = 0x10;
}  // namespace cache_op

template <unsigned op>
inline void cache_line(uint32_t address) {
    // The memory clobber keeps the decoder's stores ahead of the write-back.
    asm volatile("cache %0, 0(%1)" : : "i"(op), "r"(address) : "memory");
}

inline void dcache_hit_writeback_invalidate(uint32_t address) {
    cache_line<cache_op::hit_writeback_invalidate_d>(address);
}

inline void icache_hit_invalidate(uint32_t address) {
    cache_line<cache_op::hit_invalidate_i>(address);
}
