/* File calls that fail on purpose, for LD_PRELOAD: once armed with k, the
 * process kills itself (SIGKILL) just before the k-th call from then on of
 * those that change what a folder holds or flush it (mkdir, rmdir, rename,
 * renameat2, link, unlink, unlinkat, fsync, fchmod), as a crash there would;
 * armed with a directory, an fsync of that directory waits until a given
 * file exists (at most 20 s) and fails with EIO, as a file system that lost
 * its connection does. Every other call goes to glibc. The Python side
 * (file_call_faults.py) compiles it and arms it through ctypes. */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <signal.h>
#include <stdatomic.h>
#include <string.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

static atomic_long counted; /* calls since arming */
static atomic_long target;  /* the one the process dies at; 0: none */
static char flushed[4096];  /* the directory whose flush fails; "" for none */
static char released[4096]; /* the file that lets it fail */

static void count(void) {
  const long k = atomic_load(&target);
  if (k == 0) return;
  if (atomic_fetch_add(&counted, 1) + 1 == k) kill(getpid(), SIGKILL);
}

#define NEXT(name) ((__typeof__(&name))dlsym(RTLD_NEXT, #name))

/* Dies just before the k-th counted call from now (k > 0). */
void file_calls_kill_at(long k) {
  atomic_store(&counted, 0);
  atomic_store(&target, k);
}

/* Stops counting; returns the calls counted since arming. */
long file_calls_disarm(void) {
  atomic_store(&target, 0);
  return atomic_load(&counted);
}

/* Every fsync of `directory` from now waits for `release` to exist, then
 * fails with EIO; an empty directory stops it. */
void file_calls_fail_flush(const char* directory, const char* release) {
  strncpy(released, release, sizeof released - 1);
  strncpy(flushed, directory, sizeof flushed - 1);
}

int mkdir(const char* path, mode_t mode) { count(); return NEXT(mkdir)(path, mode); }
int rmdir(const char* path) { count(); return NEXT(rmdir)(path); }
int rename(const char* from, const char* to) { count(); return NEXT(rename)(from, to); }
int renameat2(int from_fd, const char* from, int to_fd, const char* to, unsigned flags) {
  count();
  return NEXT(renameat2)(from_fd, from, to_fd, to, flags);
}
int link(const char* existing, const char* name) { count(); return NEXT(link)(existing, name); }
int unlink(const char* path) { count(); return NEXT(unlink)(path); }
int unlinkat(int fd, const char* path, int flags) { count(); return NEXT(unlinkat)(fd, path, flags); }
int fchmod(int fd, mode_t mode) { count(); return NEXT(fchmod)(fd, mode); }

int fsync(int fd) {
  count();
  struct stat of_fd, of_path;
  if (flushed[0] != '\0' && fstat(fd, &of_fd) == 0 && stat(flushed, &of_path) == 0 &&
      of_fd.st_dev == of_path.st_dev && of_fd.st_ino == of_path.st_ino) {
    for (int i = 0; i < 2000 && access(released, F_OK) != 0; ++i) {
      const struct timespec pause = {0, 10000000};
      nanosleep(&pause, NULL);
    }
    errno = EIO;
    return -1;
  }
  return NEXT(fsync)(fd);
}
