// Sends "Hi\n\r" the way the loader must: poll LSR for THRE with 32-bit
// reads, write each byte to THR with a 32-bit store; then a halt loop.
    .set noreorder
    .text
    .globl start
start:
    lui     $t0, 0xB802             // UART window in KSEG1
    la      $t1, message
next:
    lbu     $t2, 0($t1)
    beqz    $t2, halt
    nop
    .globl poll
poll:
    lw      $t3, 0x14($t0)          // LSR
    andi    $t3, $t3, 0x20          // THRE
    beqz    $t3, poll
    nop
    sw      $t2, 0($t0)             // THR
    b       next
    addiu   $t1, $t1, 1
    .globl halt
halt:
    b       .
    nop
message:
    .asciz  "Hi\n\r"
