// On the host, spin_forever throws this instead of looping, so that a test
// can catch the stop and then check what was sent before it.
#pragma once

struct console_stopped {};
