// The loader's messages. Each is handed to console_printf as the format
// itself, so none holds a "%" but the one directive of starting_kernel_text.
#pragma once

extern "C" {
extern const char banner_text[];
extern const char notice_text[];
extern const char properties_error_text[];
extern const char halted_text[];
extern const char decompressing_text[];
extern const char done_text[];
extern const char failed_text[];
extern const char data_error_text[];
extern const char starting_kernel_text[];
}
