// Line speed of an open tty, any rate the driver accepts (not only the
// B-constants of <termios.h>). Kept apart: the kernel's termios2 header
// cannot share a translation unit with <termios.h>.
#pragma once

#include <cstdint>

namespace zederid_or::connection {

// Sets input and output speed to `baud`; false when the driver refuses it
// or `baud` is 0 (which would hang the line up).
bool set_line_speed(int fd, std::uint32_t baud) noexcept;

}  // namespace zederid_or::connection
