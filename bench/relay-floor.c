/* The floor of the relay benchmark: starts the agent named by its arguments
 * on pipes and relays without parsing. Every line the agent writes goes to
 * standard output as one LSP frame (Content-Length header, the line without
 * its newline); every frame read on standard input goes to the agent as one
 * line. All whole lines of one read leave in one write. Ends when the agent's
 * output ends; the end of standard input closes the agent's input.
 *
 *   quillmar-bench-relay-floor AGENT [ARGS...] */
#define _GNU_SOURCE
#include <errno.h>
#include <poll.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/wait.h>
#include <unistd.h>

#include "bytes.h"

static char from_agent[1 << 20];
static char to_client[(1 << 20) + (1 << 16)];
static char from_client[1 << 20];

int main(int argc, char **argv) {
  if (argc < 2) {
    fprintf(stderr, "usage: quillmar-bench-relay-floor AGENT [ARGS...]\n");
    return 2;
  }
  signal(SIGPIPE, SIG_IGN);
  int in_pipe[2], out_pipe[2];
  if (pipe(in_pipe) != 0 || pipe(out_pipe) != 0) return 1;
  pid_t pid = fork();
  if (pid < 0) return 1;
  if (pid == 0) {
    dup2(in_pipe[0], 0);
    dup2(out_pipe[1], 1);
    close(in_pipe[0]);
    close(in_pipe[1]);
    close(out_pipe[0]);
    close(out_pipe[1]);
    execvp(argv[1], argv + 1);
    _exit(127);
  }
  close(in_pipe[0]);
  close(out_pipe[1]);
  int agent_in = in_pipe[1], agent_out = out_pipe[0];

  size_t a_have = 0, c_have = 0;
  int client_open = 1;
  for (;;) {
    struct pollfd fds[2] = {{agent_out, POLLIN, 0}, {client_open ? 0 : -1, POLLIN, 0}};
    if (poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return 1;
    }
    if (fds[0].revents) {
      ssize_t r = read(agent_out, from_agent + a_have, sizeof from_agent - a_have);
      if (r < 0 && errno == EINTR) continue;
      if (r <= 0) break;
      a_have += (size_t)r;
      size_t start = 0, o = 0;
      for (;;) {
        char *nl = memchr(from_agent + start, '\n', a_have - start);
        if (!nl) break;
        size_t len = (size_t)(nl - (from_agent + start));
        if (o + len + 64 > sizeof to_client) {
          if (bench_write_all(1, to_client, o) != 0) return 1;
          o = 0;
        }
        o += (size_t)sprintf(to_client + o, "Content-Length: %zu\r\n\r\n", len);
        memcpy(to_client + o, from_agent + start, len);
        o += len;
        start += len + 1;
      }
      if (o && bench_write_all(1, to_client, o) != 0) return 1;
      memmove(from_agent, from_agent + start, a_have - start);
      a_have -= start;
      if (a_have == sizeof from_agent) {
        fprintf(stderr, "relay floor: agent line too long\n");
        return 1;
      }
    }
    if (client_open && fds[1].revents) {
      ssize_t r = read(0, from_client + c_have, sizeof from_client - c_have);
      if (r < 0 && errno == EINTR) continue;
      if (r <= 0) {
        client_open = 0;
        close(agent_in);
        continue;
      }
      c_have += (size_t)r;
      size_t start = 0;
      for (;;) {
        char *hdr_end = memmem(from_client + start, c_have - start, "\r\n\r\n", 4);
        if (!hdr_end) break;
        char *cl = memmem(from_client + start, (size_t)(hdr_end - (from_client + start)), "Content-Length:", 15);
        if (!cl) {
          fprintf(stderr, "relay floor: frame without Content-Length\n");
          return 1;
        }
        size_t len = strtoul(cl + 15, NULL, 10);
        size_t body = (size_t)(hdr_end - from_client) + 4;
        if (body + len > c_have) break;
        /* The agent reads one message per line. */
        if (bench_write_all(agent_in, from_client + body, len) != 0 || bench_write_all(agent_in, "\n", 1) != 0) return 1;
        start = body + len;
      }
      memmove(from_client, from_client + start, c_have - start);
      c_have -= start;
      if (c_have == sizeof from_client) {
        fprintf(stderr, "relay floor: frame too large\n");
        return 1;
      }
    }
  }
  int status = 0;
  if (client_open) close(agent_in);
  waitpid(pid, &status, 0);
  return 0;
}
