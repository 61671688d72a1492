#pragma once

// Decodes the payload's range-coded data into the kernel range at
// 0x80060000. True on success; every failure of the stream is one data error.
bool decompress_kernel();
