/*
 * Example host of libquillbrook: compresses each file given on the command
 * line as one tool output with qb_compress and prints the outcome: its sizes
 * and token counts, then the head of the wire or stub. Each reply is checked
 * with qb_verify, as a proxy would before trusting it: a wire against the
 * certificate of the block that the reply carries, a stub against the id of
 * the marker that the reply names (an offloaded reply has no certificate:
 * the marker's id, the first 16 digits of the block's certificate, stands
 * for it). A block that no encoder shrinks enough comes back offloaded: a
 * stub (a preview, a line feed, the marker) stands in for it. qb_compress
 * keeps the full text only for the length of the call, so a host that wants
 * the marker resolved later uses a session instead.
 * A file whose name ends in ".request.json" is a whole model request
 * instead: it is rewritten twice in one session with qb_rewrite, as a proxy
 * does for each turn of a conversation.
 *
 *   qb_example FILE...
 */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "quillbrook.h"

typedef struct {
  char *data;
  size_t len, cap;
} Buf;

static void buf_put(Buf *b, const char *s, size_t n) {
  if (b->len + n + 1 > b->cap) {
    b->cap = (b->len + n + 1) * 2;
    b->data = realloc(b->data, b->cap);
    if (!b->data) abort();
  }
  memcpy(b->data + b->len, s, n);
  b->len += n;
  b->data[b->len] = '\0';
}

/* Appends `s` as a JSON string literal. */
static void buf_put_json_string(Buf *b, const char *s, size_t n) {
  static const char hex[] = "0123456789abcdef";
  buf_put(b, "\"", 1);
  for (size_t i = 0; i < n; i++) {
    unsigned char c = (unsigned char)s[i];
    if (c == '"' || c == '\\') {
      char esc[2] = {'\\', (char)c};
      buf_put(b, esc, 2);
    } else if (c == '\n') {
      buf_put(b, "\\n", 2);
    } else if (c == '\t') {
      buf_put(b, "\\t", 2);
    } else if (c < 0x20) {
      char esc[6] = {'\\', 'u', '0', '0', hex[c >> 4], hex[c & 15]};
      buf_put(b, esc, 6);
    } else {
      buf_put(b, (const char *)&s[i], 1);
    }
  }
  buf_put(b, "\"", 1);
}

/*
 * Finds `"key":"` in a compact reply and unescapes the string after it into
 * `out`. The replies are flat enough for this; a real host uses its JSON
 * library. Escapes \uXXXX are only needed here for control characters.
 */
static int reply_string(const char *reply, size_t len, const char *key, Buf *out) {
  char pattern[64];
  snprintf(pattern, sizeof pattern, "\"%s\":\"", key);
  const char *p = NULL;
  size_t plen = strlen(pattern);
  for (size_t i = 0; i + plen <= len; i++)
    if (memcmp(reply + i, pattern, plen) == 0) {
      p = reply + i + plen;
      break;
    }
  if (!p) return 0;
  const char *end = reply + len;
  out->len = 0;
  while (p < end && *p != '"') {
    if (*p != '\\') {
      buf_put(out, p++, 1);
      continue;
    }
    char c = p[1], ch;
    p += 2;
    switch (c) {
      case 'n': ch = '\n'; break;
      case 't': ch = '\t'; break;
      case 'r': ch = '\r'; break;
      case 'b': ch = '\b'; break;
      case 'f': ch = '\f'; break;
      case 'u': ch = (char)strtol((char[]){p[0], p[1], p[2], p[3], 0}, NULL, 16); p += 4; break;
      default: ch = c;
    }
    buf_put(out, &ch, 1);
  }
  return 1;
}

/* The number after `"key":` in a compact reply; -1 when the key is absent.
 * The numbers come after the wire or stub, so the search starts from the
 * end (inside a string the quotes would be escaped: only a member matches). */
static long long reply_number(const char *reply, size_t len, const char *key) {
  char pattern[64];
  snprintf(pattern, sizeof pattern, "\"%s\":", key);
  size_t plen = strlen(pattern);
  for (size_t i = len >= plen ? len - plen + 1 : 0; i-- > 0;)
    if (memcmp(reply + i, pattern, plen) == 0) return strtoll(reply + i + plen, NULL, 10);
  return -1;
}

/* Prints the head of a wire or stub: at most 600 bytes of it. */
static void show_head(const char *what, const Buf *text) {
  if (text->len > 600)
    printf("%s (first 600 of %zu bytes):\n%.600s\n...\n", what, text->len, text->data);
  else
    printf("%s:\n%.*s\n", what, (int)text->len, text->data ? text->data : "");
}

/* qb_verify on a text and a hash; nonzero when the answer is {"ok":true}. */
static int verified(const char *what, const Buf *text, const char *hash, size_t hash_len) {
  Buf check = {0};
  buf_put(&check, "{\"wire\":", 8);
  buf_put_json_string(&check, text->data ? text->data : "", text->len);
  buf_put(&check, ",\"hash\":", 8);
  buf_put_json_string(&check, hash, hash_len);
  buf_put(&check, "}", 1);
  size_t ok_len = 0;
  uint8_t *ok = qb_verify((const uint8_t *)check.data, check.len, &ok_len);
  printf("verify %s: %.*s\n", what, (int)ok_len, (const char *)ok);
  int good = ok_len == 11 && memcmp(ok, "{\"ok\":true}", 11) == 0;
  qb_free(ok, ok_len);
  free(check.data);
  return good;
}

static int read_file(const char *path, Buf *out) {
  FILE *f = fopen(path, "rb");
  if (!f) return 0;
  char chunk[65536];
  size_t n;
  while ((n = fread(chunk, 1, sizeof chunk, f)) > 0) buf_put(out, chunk, n);
  fclose(f);
  return 1;
}

/* ---- Whole requests: qb_rewrite in a session ---------------------------- */

/* A JSON string token of `json` starting at `p` (its opening quote): where
 * it ends (one past the closing quote). */
static const char *string_end(const char *p, const char *end) {
  for (p++; p < end && *p != '"'; p++)
    if (*p == '\\') p++;
  return p < end ? p + 1 : end;
}

typedef struct {
  const char **at;
  size_t *len, count, cap;
} Slices;

/* Collects the raw tokens of every string value (not key) of `json`. */
static void string_values(const char *json, size_t len, Slices *out) {
  const char *p = json, *end = json + len;
  while (p < end) {
    if (*p != '"') {
      p++;
      continue;
    }
    const char *q = string_end(p, end), *r = q;
    while (r < end && (*r == ' ' || *r == '\n' || *r == '\r' || *r == '\t')) r++;
    if (r >= end || *r != ':') {
      if (out->count == out->cap) {
        out->cap = out->cap ? out->cap * 2 : 64;
        out->at = realloc(out->at, out->cap * sizeof *out->at);
        out->len = realloc(out->len, out->cap * sizeof *out->len);
        if (!out->at || !out->len) abort();
      }
      out->at[out->count] = p;
      out->len[out->count++] = (size_t)(q - p);
    }
    p = q;
  }
}

static int has_slice(const Slices *s, const char *at, size_t len) {
  for (size_t i = 0; i < s->count; i++)
    if (s->len[i] == len && memcmp(s->at[i], at, len) == 0) return 1;
  return 0;
}

/* Where `,"stats":` begins in a rewrite reply (the last occurrence: the
 * statistics close the reply). Replies are not NUL-terminated. */
static const char *stats_of(const char *reply, size_t len) {
  static const char key[] = ",\"stats\":";
  const size_t k = sizeof key - 1;
  for (size_t i = len >= k ? len - k + 1 : 0; i-- > 0;)
    if (memcmp(reply + i, key, k) == 0) return reply + i;
  return NULL;
}

/* Prints the reply's statistics and every string of the rewritten request
 * that the original request did not hold: the rewritten tool outputs. */
static void show_rewrite(const char *reply, size_t reply_len, const Slices *original) {
  const char *stats = stats_of(reply, reply_len);
  if (!stats) {
    printf("reply: %.*s\n", (int)reply_len, reply);
    return;
  }
  printf("stats: %.*s\n", (int)(reply + reply_len - 1 - stats - 9), stats + 9);
  Slices rewritten = {0};
  string_values(reply, (size_t)(stats - reply), &rewritten);
  for (size_t i = 0; i < rewritten.count; i++) {
    if (has_slice(original, rewritten.at[i], rewritten.len[i])) continue;
    /* Unescape the token through reply_string on a one-member object. */
    Buf obj = {0}, text = {0};
    buf_put(&obj, "\"t\":", 4);
    buf_put(&obj, rewritten.at[i], rewritten.len[i]);
    reply_string(obj.data, obj.len, "t", &text);
    printf("-- rewritten tool output (%zu bytes):\n%.*s%s\n", text.len, text.len > 700 ? 700 : (int)text.len,
           text.data ? text.data : "", text.len > 700 ? "\n..." : "");
    free(obj.data);
    free(text.data);
  }
  free(rewritten.at);
  free(rewritten.len);
}

/* Rewrites one request twice in one session: the second time every tool
 * output is remembered, so nothing is compressed again and nothing counts as
 * first seen. Returns nonzero when a reply is an error. */
static int rewrite_conversation(const char *path, const Buf *request) {
  static const char config[] = "{\"proposers\":true}";
  Session *session = qb_session_new((const uint8_t *)config, sizeof config - 1);
  Slices original = {0};
  string_values(request->data, request->len, &original);
  int failed = 0;
  uint8_t *first = NULL;
  size_t first_len = 0;
  for (int turn = 1; turn <= 2; turn++) {
    size_t reply_len = 0;
    uint8_t *reply = qb_rewrite(session, (const uint8_t *)request->data, request->len, &reply_len);
    printf("\n== %s, rewrite %d of 2 in one session (%zu bytes in, %zu bytes out)\n", path, turn,
           request->len, reply_len);
    if (reply_len >= 8 && memcmp(reply, "{\"kind\":", 8) == 0) {
      printf("reply: %.*s\n", (int)reply_len, (const char *)reply);
      failed = 1;
      qb_free(reply, reply_len);
      continue;
    }
    if (turn == 1) {
      show_rewrite((const char *)reply, reply_len, &original);
      first = reply;
      first_len = reply_len;
      continue;
    }
    /* The second time only the statistics differ: the same replacements,
     * nothing first seen. */
    const char *stats = stats_of((const char *)reply, reply_len);
    const char *first_stats = first ? stats_of((const char *)first, first_len) : NULL;
    if (stats) printf("stats: %.*s\n", (int)((const char *)reply + reply_len - 1 - stats - 9), stats + 9);
    if (stats && first_stats && stats - (const char *)reply == first_stats - (const char *)first &&
        memcmp(reply, first, (size_t)(stats - (const char *)reply)) == 0)
      printf("request: the same as after rewrite 1\n");
    else
      printf("request: differs from rewrite 1\n");
    qb_free(reply, reply_len);
  }
  qb_free(first, first_len);
  free(original.at);
  free(original.len);
  qb_session_free(session);
  return failed;
}

static int is_request_file(const char *path) {
  static const char suffix[] = ".request.json";
  size_t n = strlen(path), k = sizeof suffix - 1;
  return n >= k && strcmp(path + n - k, suffix) == 0;
}

int main(int argc, char **argv) {
  if (argc < 2) {
    fprintf(stderr, "usage: %s FILE...\n", argv[0]);
    return 2;
  }
  printf("libquillbrook ABI version %u\n", qb_abi_version());
  int failures = 0;
  for (int i = 1; i < argc; i++) {
    Buf block = {0}, request = {0}, wire = {0}, hash = {0}, transform = {0}, stub = {0}, marker = {0};
    if (!read_file(argv[i], &block)) {
      fprintf(stderr, "cannot read %s\n", argv[i]);
      return 1;
    }
    if (is_request_file(argv[i])) {
      failures += rewrite_conversation(argv[i], &block);
      free(block.data);
      continue;
    }
    buf_put(&request, "{\"block\":", 9);
    buf_put_json_string(&request, block.data ? block.data : "", block.len);
    buf_put(&request, ",\"model\":\"claude-sonnet-4-5\"}", 29);

    size_t reply_len = 0;
    uint8_t *reply = qb_compress((const uint8_t *)request.data, request.len, &reply_len);
    const char *text = (const char *)reply;
    printf("\n== %s (%zu bytes)\n", argv[i], block.len);
    long long in_tokens = reply_number(text, reply_len, "input_tokens");
    long long out_tokens = reply_number(text, reply_len, "output_tokens");
    long long saved = reply_number(text, reply_len, "tokens_saved");
    if (reply_string(text, reply_len, "wire", &wire) && reply_string(text, reply_len, "hash", &hash) &&
        reply_string(text, reply_len, "transform", &transform)) {
      /* The statistics first, then the head of the wire, then the check. */
      printf("compressed, %s wire: %lld -> %lld bytes, %lld -> %lld tokens (%lld saved)\n", transform.data,
             reply_number(text, reply_len, "input_bytes"), reply_number(text, reply_len, "wire_bytes"),
             in_tokens, out_tokens, saved);
      printf("certificate: %s\n", hash.data);
      show_head("wire", &wire);
      if (!verified("the wire against the certificate", &wire, hash.data, hash.len)) failures++;
    } else if (reply_string(text, reply_len, "stub", &stub) &&
               reply_string(text, reply_len, "marker", &marker)) {
      printf("offloaded: %lld bytes behind %s, %lld -> %lld tokens (%lld saved)\n",
             reply_number(text, reply_len, "input_bytes"), marker.data, in_tokens, out_tokens, saved);
      show_head("stub", &stub);
      /* The stub ends with a line feed and the marker the reply names, and
       * qb_verify knows it by that marker's id. */
      int whole = stub.len > marker.len && stub.data[stub.len - marker.len - 1] == '\n' &&
                  memcmp(stub.data + stub.len - marker.len, marker.data, marker.len) == 0;
      if (!whole) fprintf(stderr, "the stub does not end with its marker\n");
      if (!whole || marker.len != 27 ||
          !verified("the stub against the marker's id", &stub, marker.data + 9, 16))
        failures++;
    } else {
      printf("reply: %.*s\n", (int)reply_len, text);
    }
    qb_free(reply, reply_len);
    free(block.data);
    free(request.data);
    free(wire.data);
    free(hash.data);
    free(transform.data);
    free(stub.data);
    free(marker.data);
  }
  if (failures) fprintf(stderr, "%d check(s) failed\n", failures);
  return failures ? 1 : 0;
}
