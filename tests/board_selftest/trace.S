// Barriers and cache operations at the load address and, after jumping
// there, at the link address; then enters the kernel with a0..a3 set.
    .set noreorder
    .text
    .globl start
start:
    sync
    la      $t9, linked
    jr      $t9
    nop
    .globl linked
linked:
    lui     $t0, 0x8100
    cache   0x15, 0x20($t0)         // Hit_Writeback_Inv_D 0x81000020
    sync
    addiu   $t1, $t0, 0x100
    cache   0x10, -4($t1)           // Hit_Invalidate_I 0x810000fc
    ehb
    li      $a0, 0x11
    li      $a1, 0x22
    li      $a2, 0x33
    li      $a3, 0x44
    lui     $t9, 0x8006
    jr      $t9
    nop
