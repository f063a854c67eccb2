/* The floor of the terminal benchmark: runs one shell command on a new
 * pseudo-terminal (the same setup the helper gives a remote terminal: a new
 * session, the terminal as controlling terminal and standard streams, 80x24)
 * and reads the controlling side in 8192-byte reads until the command is
 * gone. Prints "TERMFLOOR <bytes> <nanoseconds>", the time running from just
 * before the fork to the end of the output.
 *
 *   quillmar-bench-terminal-floor 'head -c 64M /dev/zero | tr "\0" x'   */
#define _GNU_SOURCE
#include <errno.h>
#include <fcntl.h>
#include <pty.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

static long long now_ns(void) {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return (long long)ts.tv_sec * 1000000000LL + ts.tv_nsec;
}

int main(int argc, char **argv) {
  if (argc != 2) {
    fprintf(stderr, "usage: %s COMMAND\n", argv[0]);
    return 2;
  }
  struct winsize ws = {.ws_row = 24, .ws_col = 80};
  int master, slave;
  long long start = now_ns();
  if (openpty(&master, &slave, NULL, NULL, &ws) != 0) {
    perror("openpty");
    return 1;
  }
  pid_t pid = fork();
  if (pid < 0) {
    perror("fork");
    return 1;
  }
  if (pid == 0) {
    close(master);
    setsid();
    ioctl(slave, TIOCSCTTY, 0);
    dup2(slave, 0);
    dup2(slave, 1);
    dup2(slave, 2);
    if (slave > 2) close(slave);
    execl("/bin/sh", "sh", "-c", argv[1], (char *)NULL);
    _exit(127);
  }
  close(slave);
  static char buf[8192];
  long long bytes = 0;
  for (;;) {
    ssize_t n = read(master, buf, sizeof buf);
    if (n > 0) {
      bytes += n;
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    break; /* EIO once the command is gone */
  }
  int status;
  waitpid(pid, &status, 0);
  long long elapsed = now_ns() - start;
  printf("TERMFLOOR %lld %lld\n", bytes, elapsed);
  return WIFEXITED(status) && WEXITSTATUS(status) == 0 ? 0 : 1;
}
