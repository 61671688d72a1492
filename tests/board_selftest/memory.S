// Copies four words from src (read through KSEG1) to dst, then, past the
// label `armed`, reads src once more and writes one word outside dst.
    .set noreorder
    .text
    .globl start
start:
    la      $t0, src
    lui     $t3, 0x2000
    or      $t0, $t0, $t3           // KSEG1 alias of src
    la      $t1, dst
    li      $t2, 4
copy:
    lw      $t4, 0($t0)
    sw      $t4, 0($t1)
    addiu   $t0, $t0, 4
    addiu   $t2, $t2, -1
    bnez    $t2, copy
    addiu   $t1, $t1, 4
    .globl armed
armed:
    la      $t5, src
    lw      $t6, 12($t5)
    la      $t5, stray
    sw      $t6, 0($t5)
    b       .
    nop
    .align  4
    .globl src
src:
    .word   0x11111111, 0x22222222, 0x33333333, 0x44444444
    .globl dst
dst:
    .space  16
    .globl stray
stray:
    .word   0
