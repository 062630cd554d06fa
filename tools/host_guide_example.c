/*
 * The worked example of docs/host-guide.md: one proxy loop with a resolver.
 *
 * A session is made with a blob directory ("offload_dir") and a resolver tool
 * name, and the directory is judged once, as the library judges it at every
 * use, to log a layout it would refuse. An Anthropic Messages request whose
 * tool output is a large JSON array of records is rewritten; the reply's
 * request is what the proxy forwards.
 * The model then calls the resolver with the marker it was shown, and the
 * host answers that call by reading <offload_dir>/<id>.blob. The next turn
 * carries the resolver's output, which the library leaves alone. Last, one
 * grep output goes through qb_compress and its wire through qb_verify.
 *
 * Nothing is sent over a network: forwarding is a print, and the model's
 * resolver call is made up from the marker. Exits 0 when every step behaved
 * as the guide says.
 *
 *   host_guide_example
 */
#define _GNU_SOURCE /* O_PATH */
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include "quillbrook.h"

#define RESOLVER "quillbrook_resolve"

/* A growing text; aborts when memory runs out, as the library does. */
typedef struct {
  char *data;
  size_t len, cap;
} Text;

static void put(Text *t, const char *s, size_t n) {
  if (t->len + n + 1 > t->cap) {
    t->cap = (t->len + n + 1) * 2;
    t->data = realloc(t->data, t->cap);
    if (t->data == NULL) abort();
  }
  memcpy(t->data + t->len, s, n);
  t->len += n;
  t->data[t->len] = '\0';
}

static void puts_(Text *t, const char *s) { put(t, s, strlen(s)); }

/* Appends `s` as a JSON string literal (a real host uses its JSON library). */
static void put_json_string(Text *t, const char *s, size_t n) {
  static const char hex[] = "0123456789abcdef";
  put(t, "\"", 1);
  for (size_t i = 0; i < n; i++) {
    const unsigned char c = (unsigned char)s[i];
    if (c == '"' || c == '\\') {
      const char esc[2] = {'\\', (char)c};
      put(t, esc, 2);
    } else if (c < 0x20) {
      const char esc[6] = {'\\', 'u', '0', '0', hex[c >> 4], hex[c & 15]};
      put(t, esc, 6);
    } else {
      put(t, s + i, 1);
    }
  }
  put(t, "\"", 1);
}

static const char *find(const char *hay, size_t len, const char *needle) {
  const size_t n = strlen(needle);
  for (size_t i = 0; i + n <= len; i++)
    if (memcmp(hay + i, needle, n) == 0) return hay + i;
  return NULL;
}

/*
 * The request inside a qb_rewrite reply {"request":R,"stats":{...}}. "stats"
 * comes last and `,"stats":{` cannot occur inside a JSON string (its quote
 * would be escaped), so its last occurrence ends R.
 */
static int reply_request(const char *reply, size_t len, const char **req, size_t *req_len,
                         const char **stats) {
  static const char head[] = "{\"request\":";
  static const char tail[] = ",\"stats\":{";
  if (len < sizeof head || memcmp(reply, head, sizeof head - 1) != 0) return 0;
  for (size_t i = len - (sizeof tail - 1); i > sizeof head - 1; i--) {
    if (memcmp(reply + i, tail, sizeof tail - 1) == 0) {
      *req = reply + sizeof head - 1;
      *req_len = i - (sizeof head - 1);
      *stats = reply + i + 1;
      return 1;
    }
  }
  return 0;
}

/* The first well-formed marker "<<qbload:" + 16 hexadecimal digits + ">>". */
static int first_marker(const char *text, size_t len, char marker[28]) {
  for (const char *p = text; (p = find(p, len - (size_t)(p - text), "<<qbload:")) != NULL; p++) {
    if ((size_t)(text + len - p) < 27 || memcmp(p + 25, ">>", 2) != 0) continue;
    if (strspn(p + 9, "0123456789abcdef") < 16) continue;
    memcpy(marker, p, 27);
    marker[27] = '\0';
    return 1;
  }
  return 0;
}

/* Whether a directory may be on the way to the blob directory: root's or the
 * user's, and writable by nobody else unless sticky (as /tmp is). */
static int may_pass(const struct stat *st) {
  return (st->st_uid == 0 || st->st_uid == geteuid()) &&
         (!(st->st_mode & (S_IWGRP | S_IWOTH)) || (st->st_mode & S_ISVTX));
}

static int give_up(int dir, int err) {
  if (dir >= 0) close(dir);
  errno = err;
  return -1;
}

/*
 * The blob directory at `path`, judged as the library judges it before it
 * writes or reads a blob there, so that no other user can have put a file
 * under a blob's name (the resolver would hand their text to the model).
 * The path is walked one name at a time from "/" (a relative one through the
 * working directory), without following links: every directory on the way
 * must pass may_pass; a link is followed only where nobody else could have
 * put it (in a directory nobody else may write, or root's or the user's own
 * link in a sticky one), at most 40 of them; the last directory must be the
 * user's own and writable by nobody else. Returns an O_PATH descriptor of it,
 * or -1 with errno EPERM (the layout is refused), ELOOP (too many links),
 * ENOTDIR, or what the system gave (ENOENT for a missing name, EACCES...).
 */
static int open_blob_dir(const char *path) {
  char rest[2 * PATH_MAX], target[PATH_MAX], name[NAME_MAX + 1];
  const char *cwd = "";
  if (path[0] != '/' && (cwd = getcwd(target, sizeof target)) == NULL) return -1;
  if (snprintf(rest, sizeof rest, "%s/%s", cwd, path) >= (int)sizeof rest)
    return give_up(-1, ENAMETOOLONG);
  struct stat at, st; /* the directory reached so far; the name met in it */
  int dir = -1, links = 0;
  for (const char *p = rest;;) {
    if (*p == '/') { /* from "/", at the start and after an absolute link */
      if (dir >= 0) close(dir);
      if ((dir = open("/", O_PATH | O_CLOEXEC)) < 0 || fstat(dir, &at) != 0)
        return give_up(dir, errno);
      if (!may_pass(&at)) return give_up(dir, EPERM);
      p += strspn(p, "/");
    }
    const size_t n = strcspn(p, "/");
    if (n == 0) break;
    if (n > NAME_MAX) return give_up(dir, ENAMETOOLONG);
    memcpy(name, p, n);
    name[n] = '\0';
    p += n + strspn(p + n, "/");
    if (strcmp(name, ".") == 0) continue;
    const int next = openat(dir, name, O_PATH | O_NOFOLLOW | O_CLOEXEC);
    if (next < 0 || fstat(next, &st) != 0) return give_up(dir, errno);
    if (S_ISLNK(st.st_mode)) {
      /* Anyone may make links in a sticky directory: only root's or ours. */
      const int ours = st.st_uid == 0 || st.st_uid == geteuid();
      if ((at.st_mode & (S_IWGRP | S_IWOTH)) && !ours) return close(next), give_up(dir, EPERM);
      if (++links > 40) return close(next), give_up(dir, ELOOP);
      /* "" reads the link judged above, not whatever now has its name. */
      const ssize_t len = readlinkat(next, "", target, sizeof target - 1);
      close(next);
      if (len < 0) return give_up(dir, errno);
      target[len] = '\0';
      /* Its target is walked next: from "/", or from the link's directory. */
      char joined[sizeof rest];
      if (snprintf(joined, sizeof joined, "%s/%s", target, p) >= (int)sizeof joined)
        return give_up(dir, ENAMETOOLONG);
      memcpy(rest, joined, sizeof rest);
      p = rest;
      continue;
    }
    close(dir);
    dir = next;
    at = st;
    if (!S_ISDIR(at.st_mode)) return give_up(dir, ENOTDIR);
    if (!may_pass(&at)) return give_up(dir, EPERM);
  }
  if (at.st_uid != geteuid() || (at.st_mode & (S_IWGRP | S_IWOTH))) return give_up(dir, EPERM);
  return dir;
}

/*
 * The host's resolver: the blob file named by the marker's id, opened through
 * the checked directory. Only 16 hexadecimal digits may name a file; links,
 * other non-regular files and files larger than any blob (256 MiB) are
 * refused. Returns a malloc'd text (the output byte for byte) or NULL.
 */
static char *resolve(const char *offload_dir, const char *marker, size_t *len) {
  if (strlen(marker) != 27 || strncmp(marker, "<<qbload:", 9) != 0 ||
      strcmp(marker + 25, ">>") != 0 || strspn(marker + 9, "0123456789abcdef") != 16)
    return NULL;
  const int dir = open_blob_dir(offload_dir);
  if (dir < 0) return NULL; /* missing, or not to be trusted */
  char name[32];
  snprintf(name, sizeof name, "%.16s.blob", marker + 9);
  const int fd = openat(dir, name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  close(dir);
  if (fd < 0) return NULL; /* gone: expired, removed, never written */
  struct stat st;
  char *text = NULL;
  if (fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size <= (off_t)256 << 20 &&
      (text = malloc((size_t)st.st_size + 1))) {
    size_t got = 0;
    ssize_t n;
    while (got < (size_t)st.st_size && (n = read(fd, text + got, (size_t)st.st_size - got)) > 0)
      got += (size_t)n;
    text[got] = '\0';
    *len = got;
  }
  close(fd);
  return text;
}

/* A tool output the session offloads: 40 records previewed as a table. */
static void make_records(Text *out) {
  static const char *words[] = {"alpha", "bravo", "charlie", "delta", "echo", "foxtrot", "golf",
                                "hotel", "india", "juliet", "kilo", "lima", "mike", "november",
                                "oscar", "papa", "quebec", "romeo", "sierra", "tango"};
  unsigned x = 12345;
  char cell[64];
  puts_(out, "[");
  for (int i = 0; i < 40; i++) {
    snprintf(cell, sizeof cell, "%s{\"id\":%d,\"title\":\"", i ? "," : "", 1000 + i);
    puts_(out, cell);
    for (int w = 0; w < 12; w++) {
      x = x * 1103515245u + 12345u;
      snprintf(cell, sizeof cell, "%s%s%u", w ? " " : "", words[(x >> 16) % 20], (x >> 8) % 97);
      puts_(out, cell);
    }
    puts_(out, i % 3 ? "\",\"state\":\"open\"}" : "\",\"state\":\"closed\"}");
  }
  puts_(out, "]");
}

/* One turn of the conversation; `resolved` adds the resolver's call. */
static void make_request(Text *req, const Text *records, const char *marker, const char *resolved,
                         size_t resolved_len) {
  /* The library never adds the resolver tool: the request declares it. */
  puts_(req,
        "{\"model\":\"claude-sonnet-4-5\",\"max_tokens\":1024,"
        "\"tools\":[{\"name\":\"" RESOLVER "\","
        "\"description\":\"Reads back a tool output that was offloaded: pass its "
        "<<qbload:...>> marker.\","
        "\"input_schema\":{\"type\":\"object\",\"properties\":{\"marker\":{\"type\":\"string\"}},"
        "\"required\":[\"marker\"]}}],"
        "\"messages\":[{\"role\":\"user\",\"content\":\"Which issues are open?\"},"
        "{\"role\":\"assistant\",\"content\":[{\"type\":\"tool_use\",\"id\":\"t1\","
        "\"name\":\"list_issues\",\"input\":{}}]},"
        "{\"role\":\"user\",\"content\":[{\"type\":\"tool_result\",\"tool_use_id\":\"t1\","
        "\"content\":");
  put_json_string(req, records->data, records->len);
  puts_(req, "}]}");
  if (resolved != NULL) {
    puts_(req,
          ",{\"role\":\"assistant\",\"content\":[{\"type\":\"tool_use\",\"id\":\"r1\","
          "\"name\":\"" RESOLVER "\",\"input\":{\"marker\":\"");
    puts_(req, marker);
    puts_(req,
          "\"}}]},{\"role\":\"user\",\"content\":[{\"type\":\"tool_result\","
          "\"tool_use_id\":\"r1\",\"content\":");
    put_json_string(req, resolved, resolved_len);
    puts_(req, "}]}");
  }
  puts_(req, "]}");
}

static int fail(const char *what) {
  fprintf(stderr, "host_guide_example: %s\n", what);
  return 0;
}

/* Rewrites one request and "forwards" it; keeps the marker it carries. */
static int turn(Session *session, const Text *req, const char *want_stats, char marker[28]) {
  size_t len = 0;
  uint8_t *reply = qb_rewrite(session, (const uint8_t *)req->data, req->len, &len);
  const char *fwd, *stats;
  size_t fwd_len;
  int ok = reply_request((const char *)reply, len, &fwd, &fwd_len, &stats);
  if (!ok) {
    /* An error reply: forward the original request unchanged. */
    printf("error reply %.*s: forwarding %zu bytes unchanged\n", (int)len, (const char *)reply,
           req->len);
  } else {
    printf("forwarding %zu bytes instead of %zu\n", fwd_len, req->len);
    printf("  %.*s\n", (int)(len - (size_t)(stats - (const char *)reply) - 1), stats);
    ok = find(stats, len - (size_t)(stats - (const char *)reply), want_stats) != NULL ||
         fail("unexpected statistics");
    if (ok && marker != NULL) ok = first_marker(fwd, fwd_len, marker) || fail("no marker");
  }
  qb_free(reply, len); /* the very length the library reported */
  return ok;
}

static int compress_and_verify(void) {
  Text grep = {0}, req = {0};
  char line[160];
  for (int i = 0; i < 30; i++) {
    snprintf(line, sizeof line, "src/net/%s.c:%d:    if (read_frame(conn, buf, %d) < 0) goto fail;\n",
             i % 3 ? "socket" : "frame", 40 + 7 * i, 16 * i);
    puts_(&grep, line);
  }
  puts_(&req, "{\"block\":");
  put_json_string(&req, grep.data, grep.len);
  puts_(&req, "}");
  size_t len = 0;
  uint8_t *reply = qb_compress((const uint8_t *)req.data, req.len, &len);
  const char *r = (const char *)reply;
  int ok = find(r, len, "\"kind\":\"compressed\"") != NULL || fail("grep output not compressed");
  if (ok) {
    /* The reply's string literals are valid JSON already: the verify
     * request takes them as they stand, from the quote to the closing one. */
    const char *wire = find(r, len, "\"wire\":") + 7;
    const char *hash = find(r, len, "\"hash\":") + 7;
    const char *end = wire + 1;
    while (*end != '"') end += *end == '\\' ? 2 : 1;
    Text check = {0};
    puts_(&check, "{\"wire\":");
    put(&check, wire, (size_t)(end + 1 - wire));
    puts_(&check, ",\"hash\":");
    put(&check, hash, 66); /* a quote, 64 hexadecimal digits, a quote */
    puts_(&check, "}");
    size_t vlen = 0;
    uint8_t *verdict = qb_verify((const uint8_t *)check.data, check.len, &vlen);
    printf("qb_compress: %zu bytes to a %.*s wire; qb_verify: %.*s\n", grep.len, 7,
           find(r, len, "\"transform\":\"") + 13, (int)vlen, (const char *)verdict);
    ok = (vlen == 11 && memcmp(verdict, "{\"ok\":true}", 11) == 0) || fail("wire not verified");
    qb_free(verdict, vlen);
    free(check.data);
  }
  qb_free(reply, len);
  free(grep.data);
  free(req.data);
  return ok;
}

int main(void) {
  char root[] = "/tmp/qb-guide-XXXXXX";
  if (mkdtemp(root) == NULL) return fail("no temporary directory"), 1;
  char blobs[64];
  snprintf(blobs, sizeof blobs, "%s/blobs", root);

  Text config = {0};
  puts_(&config, "{\"offload_dir\":");
  put_json_string(&config, blobs, strlen(blobs));
  puts_(&config, ",\"resolver\":\"" RESOLVER "\"}");
  Session *session = qb_session_new((const uint8_t *)config.data, config.len);

  /* Start-up: the library refuses a blob directory silently, so judge the
   * layout once and log the outcome. The directory is made first (0700, as
   * the library makes it; one that exists is left as it is) so that the walk
   * judges all of it, not only what lies above a missing name. A proxy whose
   * directory is refused still works, without offloads; this example needs
   * them. */
  mkdir(blobs, 0700);
  const int checked = open_blob_dir(blobs);
  int ok = checked >= 0;
  if (ok) {
    printf("blob directory checked: the library will write blobs there\n");
    close(checked);
  } else {
    fprintf(stderr, "host_guide_example: blob directory %s refused (%s): nothing is offloaded\n",
            blobs, strerror(errno));
  }

  Text records = {0}, req1 = {0}, req2 = {0};
  make_records(&records);
  char marker[28] = "";
  size_t resolved_len = 0;
  char *resolved = NULL;

  /* Turn 1: the records become a stub; its blob is written. */
  make_request(&req1, &records, NULL, NULL, 0);
  if (ok) ok = turn(session, &req1, "\"transforms\":[\"offload\"]", marker);

  /* The model calls the resolver with the marker; the host reads the blob. */
  if (ok) {
    resolved = resolve(blobs, marker, &resolved_len);
    ok = (resolved != NULL && resolved_len == records.len &&
          memcmp(resolved, records.data, records.len) == 0) ||
         fail("blob missing or different");
    if (ok) printf("resolved %s: %zu bytes, the tool output byte for byte\n", marker, resolved_len);
  }

  /* Turn 2: the same output gets the same stub (reported before: 0 saved);
   * the resolver's own output is left as it is. */
  if (ok) {
    make_request(&req2, &records, marker, resolved, resolved_len);
    ok = turn(session, &req2,
              "\"blocks_rewritten\":1,\"blocks_first_seen\":0,\"blocks_kept\":0,"
              "\"input_tokens\":0,\"output_tokens\":0,\"tokens_saved\":0,"
              "\"transforms\":[\"offload\"]",
              NULL);
  }
  qb_session_free(session);

  if (ok) ok = compress_and_verify();

  /* The blob directory belongs to the host: clean up this run's. */
  char path[128];
  if (marker[0] != '\0') {
    snprintf(path, sizeof path, "%s/%.16s.blob", blobs, marker + 9);
    unlink(path);
  }
  rmdir(blobs);
  rmdir(root);
  free(resolved);
  free(records.data);
  free(req1.data);
  free(req2.data);
  free(config.data);
  printf(ok ? "host_guide_example: ok\n" : "host_guide_example: FAILED\n");
  return ok ? 0 : 1;
}
