// Switches KSEG0 to cacheable (Config.K0 = 3), touching only t0, then halts:
// everything else is as the boot ROM left it.
    .set noreorder
    .text
    .globl start
start:
    mfc0    $t0, $16
    ins     $t0, $zero, 0, 3
    ori     $t0, $t0, 3
    mtc0    $t0, $16
    ehb
    b       .
    nop
