// Linked and loaded at the kernel's entry address: its first instruction is
// the image starting, the jump back to it is a kernel entry.
    .set noreorder
    .text
    .globl start
start:
    lui     $t0, 0x8006
    jr      $t0
    nop
