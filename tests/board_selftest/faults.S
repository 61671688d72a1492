// One bad access per label; the board enters at start with the label's
// address in a0.
    .set noreorder
    .text
    .globl start
start:
    jr      $a0
    nop

    .globl unmapped_load
unmapped_load:
    lui     $t0, 0xB800
    lw      $t1, 0($t0)
    b       .
    nop

    .globl uart_other_register
uart_other_register:
    lui     $t0, 0xB802
    lw      $t1, 0x04($t0)          // IER
    b       .
    nop

    .globl uart_byte_read
uart_byte_read:
    lui     $t0, 0xB802
    lbu     $t1, 0x17($t0)          // low byte of LSR
    b       .
    nop

    .globl uart_read_thr
uart_read_thr:
    lui     $t0, 0xB802
    lw      $t1, 0x00($t0)
    b       .
    nop

    .globl uart_write_lsr
uart_write_lsr:
    lui     $t0, 0xB802
    sw      $zero, 0x14($t0)
    b       .
    nop

    .globl uart_byte_write
uart_byte_write:
    lui     $t0, 0xB802
    sb      $zero, 0x03($t0)        // low byte of THR
    b       .
    nop

    .globl fetch_past_ram
fetch_past_ram:
    lui     $t0, 0x8400             // first byte past 64 MiB
    jr      $t0
    nop

    .globl rom_write
rom_write:
    lui     $t0, 0xBFC0
    sw      $zero, 0($t0)
    b       .
    nop

    .globl break_insn
break_insn:
    break
    b       .
    nop

    .globl blind_write
blind_write:
    lui     $t0, 0xB802
    li      $t1, 0x58               // 'X', without polling LSR first
    sw      $t1, 0x00($t0)
    b       .
    nop

    .globl load_at_200mib
load_at_200mib:
    lui     $t0, 0x8C80
    lw      $t1, 0($t0)
    b       .
    nop
