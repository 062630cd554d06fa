/*
 * quillbrook — shrink the tool outputs of a model request.
 *
 * Every call takes JSON text as a pointer and a byte count (UTF-8, no
 * terminating NUL needed; a NULL pointer counts as invalid JSON) and, where it
 * answers, returns a buffer allocated by the library holding one compact JSON
 * value. The buffer's length is stored through `out_len` when that pointer is
 * not NULL. Give every returned buffer back with qb_free(ptr, len), passing the
 * very length that was reported.
 *
 * Failures are replies, never NULL: {"kind":"error","error":"<message>"}.
 * No C++ exception or stack unwind ever leaves the library. Every function may
 * be called from several threads at once; a session may be shared by threads
 * but must not be freed while another call on it is running.
 */
#ifndef QUILLBROOK_H
#define QUILLBROOK_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#if defined(QB_BUILDING_LIBRARY)
#define QB_API __attribute__((visibility("default")))
#else
#define QB_API
#endif

/* Opaque per-conversation state: rewrite memory, offload store, settings. */
typedef struct Session Session;

/*
 * A host function that answers a text for a text: the codec's encode (block
 * -> wire), the codec's decode (wire -> block) and the store's get (offload id
 * -> stored text). `text` is valid only during the call. Answer a pointer to
 * the result's bytes and store their count through `out_len`, or answer NULL
 * for "no result". The library copies the answer at once and never frees,
 * keeps or writes it. Answers that are not valid UTF-8 count as no result.
 * May be called from several threads at once, with no library lock held.
 */
typedef const uint8_t *(*TextCallback)(void *user, const uint8_t *text,
                                       size_t text_len, size_t *out_len);

/*
 * The store's put: keep `text` under `id` (16 lowercase hexadecimal
 * characters). Answer nonzero when stored, zero otherwise. Both buffers are
 * valid only during the call.
 */
typedef int (*PutCallback)(void *user, const uint8_t *id, size_t id_len,
                           const uint8_t *text, size_t text_len);

/* Version of this calling interface: 1. */
QB_API uint32_t qb_abi_version(void);

/* A zero-filled library buffer of `len` bytes (NULL for 0), for qb_free. */
QB_API uint8_t *qb_alloc(size_t len);

/* Releases a buffer of the library. NULL or a length of 0 does nothing. */
QB_API void qb_free(uint8_t *ptr, size_t len);

/*
 * Compresses one block: {"block": "<text>", "model": "<name>"?}.
 * Answers the outcome: compressed (wire and certificate), offloaded or kept.
 */
QB_API uint8_t *qb_compress(const uint8_t *input, size_t len, size_t *out_len);

/*
 * Checks a text against a certificate: {"wire": "<text>", "hash": "<hex>"}.
 * Answers {"ok": true|false}.
 */
QB_API uint8_t *qb_verify(const uint8_t *input, size_t len, size_t *out_len);

/*
 * Rewrites one model request (Anthropic Messages, OpenAI chat, OpenAI
 * Responses, Bedrock Converse). Answers {"request": ..., "stats": ...}.
 */
QB_API uint8_t *qb_rewrite(Session *session, const uint8_t *input, size_t len,
                           size_t *out_len);

/*
 * Session configuration (all keys optional; bad configuration means defaults):
 *   "offload_dir": directory for offloaded outputs (built-in store only)
 *   "resolver":    name of the host's resolver tool
 *   "home":        base directory of the usage-event file
 *   "proposers":   false turns the host codec off for rewrites (default true)
 * Constructors never return NULL; free the handle with qb_session_free.
 */
QB_API Session *qb_session_new(const uint8_t *config, size_t len);

/* A session whose rewrites may also try the host's text codec. Both callbacks
 * must be non-NULL for the codec to be used. */
QB_API Session *qb_session_new_with_codec(const uint8_t *config, size_t len,
                                          void *user, TextCallback encode,
                                          TextCallback decode);

/* A session whose offloaded outputs are kept by the host through put/get. */
QB_API Session *qb_session_new_with_store(const uint8_t *config, size_t len,
                                          void *user, PutCallback put,
                                          TextCallback get);

/* Destroys a session. NULL does nothing. Calls no callback. */
QB_API void qb_session_free(Session *session);

#ifdef __cplusplus
}
#endif

#endif /* QUILLBROOK_H */
