/* The relay benchmark's agent: speaks ACP (one JSON message per line) on its
 * standard input and output with byte scans, no JSON parser. It answers
 * "initialize" and "session/new" ("bench-1"); a "session/prompt" whose first
 * text reads "COUNT INTERVAL_US" streams COUNT "session/update" notifications
 * of kind "agent_message_chunk", whose text is "SEQ NS": the sequence number
 * from 0 and the CLOCK_MONOTONIC time the line was made, in nanoseconds. Then
 * it answers the prompt with "end_turn". With an interval of 0 the lines are
 * written in 64 KiB batches (a burst); otherwise every line is written on its
 * own at its absolute deadline, so its stamp is the moment it left. Any other
 * request gets "Method not found"; notifications are ignored. */
#define _GNU_SOURCE
#include <errno.h>
#include <inttypes.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

#include "bytes.h"

static char in[1 << 20];
static char out[1 << 16];
static size_t out_len;

static void flush(void) {
  if (out_len && bench_write_all(1, out, out_len) != 0) exit(1);
  out_len = 0;
}

static void put(const char *p, size_t n) {
  if (out_len + n > sizeof out) flush();
  memcpy(out + out_len, p, n);
  out_len += n;
}

static uint64_t now_ns(void) {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return (uint64_t)ts.tv_sec * 1000000000u + (uint64_t)ts.tv_nsec;
}

static void reply(const char *id, size_t id_len, const char *result) {
  char buf[512];
  int n = snprintf(buf, sizeof buf, "{\"jsonrpc\":\"2.0\",\"id\":%.*s,\"result\":%s}\n", (int)id_len, id, result);
  put(buf, (size_t)n);
  flush();
}

static void stream(const char *id, size_t id_len, unsigned long count, unsigned long interval_us) {
  char buf[256];
  uint64_t next = now_ns();
  for (unsigned long i = 0; i < count; i++) {
    if (interval_us) {
      next += (uint64_t)interval_us * 1000u;
      struct timespec ts = {(time_t)(next / 1000000000u), (long)(next % 1000000000u)};
      while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &ts, NULL) == EINTR) {
      }
    }
    int n = snprintf(buf, sizeof buf,
                     "{\"jsonrpc\":\"2.0\",\"method\":\"session/update\",\"params\":{\"sessionId\":\"bench-1\","
                     "\"update\":{\"sessionUpdate\":\"agent_message_chunk\",\"content\":{\"type\":\"text\","
                     "\"text\":\"%lu %" PRIu64 "\"}}}}\n",
                     i, now_ns());
    put(buf, (size_t)n);
    if (interval_us) flush();
  }
  reply(id, id_len, "{\"stopReason\":\"end_turn\"}");
}

static void handle(const char *line, size_t len) {
  const char *id = NULL, *method = NULL;
  size_t id_len = BENCH_FIND_VALUE(line, len, "id", &id);
  size_t m_len = BENCH_FIND_VALUE(line, len, "method", &method);
  if (!m_len || !id_len) return; /* a notification, or a reply to nothing we asked */
#define IS(name) (m_len == sizeof(name) + 1 && memcmp(method + 1, name, sizeof(name) - 1) == 0)
  if (IS("initialize")) {
    reply(id, id_len,
          "{\"protocolVersion\":1,\"agentCapabilities\":{},\"agentInfo\":{\"name\":\"bench-agent\",\"version\":\"1.0.0\"},"
          "\"authMethods\":[]}");
  } else if (IS("session/new")) {
    reply(id, id_len, "{\"sessionId\":\"bench-1\"}");
  } else if (IS("session/prompt")) {
    const char *text = NULL;
    size_t t_len = BENCH_FIND_VALUE(line, len, "text", &text);
    unsigned long count = 0, interval = 0;
    if (t_len < 2 || sscanf(text + 1, "%lu %lu", &count, &interval) < 1) {
      reply(id, id_len, "{\"stopReason\":\"refusal\"}");
      return;
    }
    stream(id, id_len, count, interval);
  } else {
    char buf[512];
    int n = snprintf(buf, sizeof buf,
                     "{\"jsonrpc\":\"2.0\",\"id\":%.*s,\"error\":{\"code\":-32601,\"message\":\"Method not found\"}}\n",
                     (int)id_len, id);
    put(buf, (size_t)n);
    flush();
  }
#undef IS
}

int main(void) {
  size_t have = 0;
  for (;;) {
    if (have == sizeof in) {
      fprintf(stderr, "bench agent: line too long\n");
      return 1;
    }
    ssize_t r = read(0, in + have, sizeof in - have);
    if (r < 0) {
      if (errno == EINTR) continue;
      return 1;
    }
    if (r == 0) return 0;
    have += (size_t)r;
    size_t start = 0;
    for (;;) {
      char *nl = memchr(in + start, '\n', have - start);
      if (!nl) break;
      handle(in + start, (size_t)(nl - (in + start)));
      start = (size_t)(nl - in) + 1;
    }
    memmove(in, in + start, have - start);
    have -= start;
  }
}
