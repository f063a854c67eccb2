/* Byte-level pieces the C bench programs share: a write that finishes, and a
 * JSON value found with a byte scan (no JSON parser). Include after
 * _GNU_SOURCE is defined (memmem). */
#ifndef QUILLMAR_BENCH_BYTES_H
#define QUILLMAR_BENCH_BYTES_H

#include <errno.h>
#include <string.h>
#include <unistd.h>

/* Writes all n bytes of p to fd, again after an interruption; -1 on failure. */
static inline int bench_write_all(int fd, const char* p, size_t n) {
  while (n > 0) {
    ssize_t w = write(fd, p, n);
    if (w < 0) {
      if (errno == EINTR) continue;
      return -1;
    }
    p += w;
    n -= (size_t)w;
  }
  return 0;
}

/* The JSON text after the first KEY in text (KEY is the quoted name and its
 * colon, e.g. "\"id\":"): a number, or a string with its quotes and without
 * escapes. Its length, or 0 when there is none. */
static inline size_t bench_find_value(const char* text, size_t len, const char* key, size_t key_len, const char** val) {
  const char* end = text + len;
  const char* p = memmem(text, len, key, key_len);
  if (!p) return 0;
  p += key_len;
  while (p < end && *p == ' ') p++;
  const char* s = p;
  if (p < end && *p == '"') {
    p++;
    while (p < end && *p != '"') p++;
    if (p == end) return 0;
    p++;
  } else {
    while (p < end && ((*p >= '0' && *p <= '9') || *p == '-')) p++;
  }
  *val = s;
  return (size_t)(p - s);
}

/* bench_find_value for a member NAME given as a string literal. */
#define BENCH_FIND_VALUE(text, len, name, val) \
  bench_find_value((text), (len), "\"" name "\":", sizeof("\"" name "\":") - 1, (val))

#endif
