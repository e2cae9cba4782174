/* A preloaded library that slows writes to some files, to give the storage
 * writer a disk slower than the board.
 *
 * Every write, pwrite or writev to a file whose path (as /proc/self/fd shows
 * it) contains VUMI_SLOW_WRITE_PATH first sleeps VUMI_SLOW_WRITE_US
 * microseconds. Without VUMI_SLOW_WRITE_PATH nothing is slowed. */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/types.h>
#include <sys/uio.h>
#include <time.h>
#include <unistd.h>

static void slow_down(int fd) {
  const char* marker = getenv("VUMI_SLOW_WRITE_PATH");
  if (marker == NULL || *marker == '\0' || fd < 0) return;
  char link[64];
  char target[4096];
  snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
  ssize_t n = readlink(link, target, sizeof target - 1);
  if (n <= 0) return;
  target[n] = '\0';
  if (strstr(target, marker) == NULL) return;
  const char* us = getenv("VUMI_SLOW_WRITE_US");
  long delay = us ? strtol(us, NULL, 10) : 1000;
  struct timespec t = {delay / 1000000, (delay % 1000000) * 1000};
  while (nanosleep(&t, &t) != 0) {
  }
}

#define NEXT(name) ((__typeof__(&name))dlsym(RTLD_NEXT, #name))

ssize_t write(int fd, const void* buf, size_t count) {
  slow_down(fd);
  return NEXT(write)(fd, buf, count);
}

ssize_t pwrite(int fd, const void* buf, size_t count, off_t offset) {
  slow_down(fd);
  return NEXT(pwrite)(fd, buf, count, offset);
}

ssize_t pwrite64(int fd, const void* buf, size_t count, off64_t offset) {
  slow_down(fd);
  return NEXT(pwrite64)(fd, buf, count, offset);
}

ssize_t writev(int fd, const struct iovec* iov, int count) {
  slow_down(fd);
  return NEXT(writev)(fd, iov, count);
}

ssize_t pwritev(int fd, const struct iovec* iov, int count, off_t offset) {
  slow_down(fd);
  return NEXT(pwritev)(fd, iov, count, offset);
}
