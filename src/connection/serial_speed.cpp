#include "src/connection/serial_speed.hpp"

#include <asm/termbits.h>
#include <sys/ioctl.h>

namespace zederid_or::connection {

bool set_line_speed(int fd, std::uint32_t baud) noexcept {
  if (baud == 0) return false;
  struct termios2 line {};
  if (::ioctl(fd, TCGETS2, &line) != 0) return false;
  line.c_cflag &= ~(CBAUD | (CBAUD << IBSHIFT));
  line.c_cflag |= BOTHER | (BOTHER << IBSHIFT);
  line.c_ispeed = baud;
  line.c_ospeed = baud;
  if (::ioctl(fd, TCSETS2, &line) != 0) return false;
  // Drivers round to what the hardware can do; one that cannot come close
  // silently keeps another rate, which must not be reported as applied.
  struct termios2 applied {};
  if (::ioctl(fd, TCGETS2, &applied) != 0) return false;
  const auto off = applied.c_ospeed > baud ? applied.c_ospeed - baud : baud - applied.c_ospeed;
  return off <= baud / 50;  // within 2%
}

}  // namespace zederid_or::connection
