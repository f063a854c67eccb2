/* The floor of the benchmark: reads LSP-framed messages from standard input
 * and answers each with a fixed framed reply that echoes the request's id.
 * No JSON parser: the id is found with a byte scan for "id": followed by a
 * number or a string without escapes. Replies to every whole message in one
 * read go out in one write. The reply is the same whatever the method, so it
 * also stands for the floor of an "initialize" answer in the start-up runs. */
#define _GNU_SOURCE
#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include "bytes.h"

static char in[1 << 20];
static char out[1 << 20];

int main(void) {
  size_t have = 0;
  for (;;) {
    if (have == sizeof in) {
      fprintf(stderr, "floor: message too large\n");
      return 1;
    }
    ssize_t r = read(0, in + have, sizeof in - have);
    if (r < 0) {
      if (errno == EINTR) continue;
      perror("floor: read");
      return 1;
    }
    if (r == 0) return 0;
    have += (size_t)r;

    size_t pos = 0, olen = 0;
    for (;;) {
      const char *hdr = in + pos;
      const char *sep = memmem(hdr, have - pos, "\r\n\r\n", 4);
      if (!sep) break;
      const char *cl = memmem(hdr, (size_t)(sep - hdr), "Content-Length:", 15);
      if (!cl) {
        fprintf(stderr, "floor: no Content-Length\n");
        return 1;
      }
      size_t blen = strtoul(cl + 15, NULL, 10);
      size_t start = (size_t)(sep + 4 - in);
      if (start + blen > have) break;
      const char *id = "null";
      size_t idlen = BENCH_FIND_VALUE(in + start, blen, "id", &id);
      if (idlen == 0) idlen = 4;
      char body[256];
      int n = snprintf(body, sizeof body, "{\"jsonrpc\":\"2.0\",\"id\":%.*s,\"result\":{\"pong\":\"x\"}}",
                       (int)idlen, id);
      if (n < 0 || (size_t)n >= sizeof body) {
        fprintf(stderr, "floor: id too long\n");
        return 1;
      }
      if (olen + (size_t)n + 64 > sizeof out) {
        if (bench_write_all(1, out, olen) != 0) return 1;
        olen = 0;
      }
      olen += (size_t)sprintf(out + olen, "Content-Length: %d\r\n\r\n%s", n, body);
      pos = start + blen;
    }
    if (olen > 0 && bench_write_all(1, out, olen) != 0) return 1;
    memmove(in, in + pos, have - pos);
    have -= pos;
  }
}
