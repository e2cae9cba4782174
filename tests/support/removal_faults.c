/* A preloaded library that brings about what a removal meets on a user's
 * disk, at a chosen step.
 *
 * VUMI_FAULT_RENAME_INTO=TEXT: a renameat2 whose destination directory (as
 * /proc/self/fd shows it) contains TEXT fails with ENOSPC, as on an ext4
 * disk where that directory would have to grow.
 *
 * VUMI_FAULT_MOVE_DIR=NAME, VUMI_FAULT_MOVE_AFTER=N, VUMI_FAULT_MOVE_TO=PATH:
 * right after the Nth unlinkat in a directory named NAME, that directory (or
 * with VUMI_FAULT_MOVE_UP=K its ancestor K levels up) is renamed to PATH (as
 * a user rescuing it would), an empty file "later" is made in it, and with
 * VUMI_FAULT_MOVE_LINK=1 a symbolic link to PATH is put where it was.
 * Once.
 *
 * VUMI_FAULT_UNLINK_PAUSE_US=N: every unlinkat waits N microseconds first,
 * as on a slow disk: a removal frees at most so many entries in a time,
 * however fast the machine.
 *
 * VUMI_FAULT_NO_BIRTH_TIME=1: statx tells no birth time, as on NFSv3 and
 * many FUSE file systems. */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <stdatomic.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#define NEXT(name) ((__typeof__(&name))dlsym(RTLD_NEXT, #name))

/* The path of the directory `dirfd`, or "" when it cannot be read. */
static void directory_path(int dirfd, char* out, size_t size) {
  char link[64];
  snprintf(link, sizeof link, "/proc/self/fd/%d", dirfd);
  ssize_t n = readlink(link, out, size - 1);
  out[n > 0 ? n : 0] = '\0';
}

int renameat2(int olddirfd, const char* oldpath, int newdirfd, const char* newpath, unsigned int flags) {
  const char* text = getenv("VUMI_FAULT_RENAME_INTO");
  if (text != NULL && *text != '\0') {
    char where[4096];
    directory_path(newdirfd, where, sizeof where);
    if (strstr(where, text) != NULL) {
      errno = ENOSPC;
      return -1;
    }
  }
  return NEXT(renameat2)(olddirfd, oldpath, newdirfd, newpath, flags);
}

static atomic_long unlinked;
static atomic_int moved;

static void move_away(char* from) {
  const char* up = getenv("VUMI_FAULT_MOVE_UP");
  for (long k = up ? atol(up) : 0; k > 0; --k) {
    char* last = strrchr(from, '/');
    if (last == NULL || last == from) abort();
    *last = '\0';
  }
  const char* to = getenv("VUMI_FAULT_MOVE_TO");
  if (to == NULL || rename(from, to) != 0) {
    perror("removal_faults: the move");
    abort();
  }
  char later[4096];
  snprintf(later, sizeof later, "%s/later", to);
  const int fd = open(later, O_CREAT | O_WRONLY | O_CLOEXEC, 0644);
  if (fd < 0) {
    perror("removal_faults: the later file");
    abort();
  }
  close(fd);
  const char* link = getenv("VUMI_FAULT_MOVE_LINK");
  if (link != NULL && strcmp(link, "1") == 0 && symlink(to, from) != 0) {
    perror("removal_faults: the link");
    abort();
  }
}

int unlinkat(int dirfd, const char* path, int flags) {
  const char* pause = getenv("VUMI_FAULT_UNLINK_PAUSE_US");
  if (pause != NULL && *pause != '\0') usleep((useconds_t)atol(pause));
  const int result = NEXT(unlinkat)(dirfd, path, flags);
  const char* name = getenv("VUMI_FAULT_MOVE_DIR");
  if (result != 0 || name == NULL || *name == '\0' || atomic_load(&moved)) return result;
  const int err = errno;
  char where[4096];
  directory_path(dirfd, where, sizeof where);
  const char* last = strrchr(where, '/');
  if (last != NULL && strcmp(last + 1, name) == 0) {
    const char* after = getenv("VUMI_FAULT_MOVE_AFTER");
    if (atomic_fetch_add(&unlinked, 1) + 1 == (after ? atol(after) : 1) && !atomic_exchange(&moved, 1)) {
      move_away(where);
    }
  }
  errno = err;
  return result;
}

int statx(int dirfd, const char* path, int flags, unsigned int mask, struct statx* out) {
  const int result = NEXT(statx)(dirfd, path, flags, mask, out);
  const char* hide = getenv("VUMI_FAULT_NO_BIRTH_TIME");
  if (result == 0 && hide != NULL && strcmp(hide, "1") == 0) out->stx_mask &= ~(unsigned int)STATX_BTIME;
  return result;
}
