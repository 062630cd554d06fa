/*
 * quillbrook — shrink the tool outputs of a model request.
 *
 * docs/host-guide.md is the host's guide: every reply field, every error,
 * offloading and the resolver, request shapes, and a worked proxy loop.
 *
 * Inputs. Every call takes JSON text as a pointer and a byte count: UTF-8,
 * no terminating NUL needed (a NUL byte inside is invalid JSON), read only
 * during the call, never kept or changed. A NULL pointer or a length of 0
 * counts as invalid JSON. The reader is strict RFC 8259: arrays and objects
 * nested 128 deep (the outermost counting as 1), strings holding a lone
 * surrogate escape such as "\ud800", invalid UTF-8, trailing commas and the
 * like make the whole input invalid JSON. Of repeated keys the last wins.
 *
 * Replies. qb_compress, qb_verify and qb_rewrite always answer a buffer
 * allocated by the library holding one compact JSON value (UTF-8, no
 * whitespace, never NUL-terminated: use the length). Its length is stored
 * through `out_len`; pass a non-NULL `out_len`, since qb_free needs that very
 * length. The host owns the buffer until it gives it back with
 * qb_free(ptr, len).
 *
 * Errors are replies, never NULL:
 *   {"kind":"error","error":"input is not valid JSON"}  the three below
 *   {"kind":"error","error":"missing string field: block"}    qb_compress
 *   {"kind":"error","error":"missing string fields: wire, hash"}  qb_verify
 *   {"kind":"error","error":"null session handle"}            qb_rewrite
 *   {"kind":"error","error":"internal error"}   a defect of the library
 * No C++ exception or stack unwind ever leaves the library. Exhausted memory
 * ends the process (abort), in every call, constructors included.
 *
 * Threads. Every function may be called from several threads at once.
 * qb_compress and qb_verify share no state. A session may be used by several
 * threads at once (qb_rewrite on one session from many threads is safe), but
 * must not be freed while another call on it is running. Sessions are
 * independent of each other, also when they share a blob directory or a home.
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

/*
 * Opaque per-conversation state: the rewrite memory (what was decided for
 * each tool output met so far, so the same output gets the same replacement
 * in every later request), the offload store, the settings and callbacks.
 * Use one session per conversation (or per agent process).
 */
typedef struct Session Session;

/*
 * A host function that answers a text for a text: the codec's encode (block
 * -> wire), the codec's decode (wire -> block) and the store's get (offload id,
 * 16 lowercase hexadecimal characters -> the text put under it). `user` is the
 * pointer given to the constructor, passed back unchanged and never
 * dereferenced. `text` is valid only during the call. Answer a pointer to the
 * result's bytes and store their count through `out_len`, or answer NULL for
 * "no result". The answer must stay valid after the callback returns until
 * the library has copied it, which it does at once, on the same thread,
 * before it calls any callback again; the library never frees, keeps or
 * writes it (a buffer the host reuses on every call of the thread is fine;
 * the host frees its own buffers). Answers that are not valid UTF-8 count as
 * no result. Called only from inside qb_rewrite on the session, possibly from
 * several threads at once (also for the same text or id), with no library
 * lock held; never from qb_session_free or after it.
 */
typedef const uint8_t *(*TextCallback)(void *user, const uint8_t *text,
                                       size_t text_len, size_t *out_len);

/*
 * The store's put: keep `text` under `id` (16 lowercase hexadecimal
 * characters, `id_len` is 16). `text` is the tool output byte for byte as the
 * request held it; its marker is "<<qbload:" id ">>". Answer nonzero when
 * stored, zero otherwise. Both buffers are valid only during the call: copy
 * what you keep. After a nonzero answer the library calls get(id) and uses the
 * marker only when it gives back exactly these bytes. A rewrite calls put only
 * for a text whose marker it sends in its reply. The same threading rules as
 * TextCallback apply.
 */
typedef int (*PutCallback)(void *user, const uint8_t *id, size_t id_len,
                           const uint8_t *text, size_t text_len);

/* Version of this calling interface: 1. Never fails. */
QB_API uint32_t qb_abi_version(void);

/*
 * A zero-filled buffer of `len` bytes owned by the caller and released with
 * qb_free(ptr, len), like a reply; NULL for 0. No call of the library needs
 * it (callback answers are copied, never freed): it serves a host or a
 * language binding that wants its own buffers under the same rule as the
 * replies. Exhausted memory ends the process.
 */
QB_API uint8_t *qb_alloc(size_t len);

/*
 * Releases a buffer of the library (a reply or a qb_alloc buffer), given the
 * length the library reported for it. NULL or a length of 0 does nothing, so
 * a buffer whose length was not kept is leaked: always pass `out_len`.
 */
QB_API void qb_free(uint8_t *ptr, size_t len);

/*
 * Decides for one tool output: {"block": "<text>", "model": "<name>"?}.
 * "block" must be a string at the top of an object (else "missing string
 * field: block"); "model" is optional and only a name of the library's rate
 * table replaces the default "claude-sonnet-4-5". Other members are ignored.
 * Answers one of (members in this order; token counts are cl100k):
 *   {"kind":"compressed","transform":id,"wire":text,"input_bytes":n,
 *    "wire_bytes":n,"input_tokens":n,"output_tokens":n,"tokens_saved":n,
 *    "certificate":{"hash":hex}}
 *     transform is "columnar", "norm", "nested", "doc" (JSON blocks) or
 *     "grouped", "tree", "lock" (text blocks); hash is the block's
 *     certificate: BLAKE3, 64 lowercase hexadecimal digits, of the block's
 *     canonical JSON when the whole block is JSON, else of its bytes.
 *   {"kind":"offloaded","stub":text,"marker":"<<qbload:" id ">>",
 *    "input_bytes":n,"input_tokens":n,"output_tokens":n,"tokens_saved":n}
 *     The full text goes to a memory store that lives for this call only:
 *     nothing can resolve the marker afterwards. A host that sends the stub
 *     keeps the block itself under the marker's id.
 *   {"kind":"verbatim","input_bytes":n,"input_tokens":n,"tokens_saved":0}
 *     Nothing paid: send the block as it is.
 * Uses no session, no blob directory, no host codec and no environment
 * variable.
 */
QB_API uint8_t *qb_compress(const uint8_t *input, size_t len, size_t *out_len);

/*
 * Checks a text against a certificate: {"wire": "<text>", "hash": "<hex>"}
 * (both strings, else "missing string fields: wire, hash"). Answers
 * {"ok":true} or {"ok":false}. A text that ends as a stub does, with a line
 * feed and a well-formed marker "<<qbload:" id ">>" as its last bytes, is
 * accepted when that marker's id is the first 16 characters of "hash",
 * whatever its preview quotes before (a stub names its block by that id
 * alone; the preview and the store are not checked). A text that does not
 * end in a marker is accepted when its first "<<qbload:" opens a
 * well-formed marker with that id. Any other text, one holding a marker of
 * another id included, is decoded by the first wire decoder that accepts
 * it, or else taken as it is, and accepted when the BLAKE3 of that
 * content's canonical form equals "hash" exactly (64 lowercase hexadecimal
 * digits). A host codec's wires ("custom") are not
 * known to the verifier and answer false.
 */
QB_API uint8_t *qb_verify(const uint8_t *input, size_t len, size_t *out_len);

/*
 * Rewrites one model request (Anthropic Messages, OpenAI chat completions,
 * OpenAI Responses, Bedrock Converse): every tool output it finds is
 * replaced by a wire, the host codec's output or an offload stub, or left as
 * it is. Answers
 *   {"request":<the request to forward>,"stats":{"blocks_rewritten":n,
 *    "blocks_first_seen":n,"blocks_kept":n,"input_tokens":n,
 *    "output_tokens":n,"tokens_saved":n,"transforms":[id,...]}}
 * The request comes back written compactly (same JSON value, no
 * whitespace; of repeated keys only the last). A request of no known shape,
 * or any JSON value that is no request, comes back unchanged with zero
 * statistics. Token totals count only blocks this session reports for the
 * first time, so a repeated request reports 0 saved; an output met before
 * in the session gets the same replacement again. Offloading needs a
 * resolver tool (the session's "resolver", or one the request declares) and
 * a store the host can read back (an "offload_dir" or the host's store), and
 * applies only to JSON records previewed as a content table; the text is
 * stored only when its marker is sent. The library never adds the resolver
 * tool to the request's "tools", and leaves the outputs of its calls alone.
 * Errors: "null session handle" for a NULL session, "input is not valid
 * JSON". On any error reply forward the original request unchanged (a
 * request nested too deep or holding a lone surrogate escape may still be
 * valid for the model API).
 */
QB_API uint8_t *qb_rewrite(Session *session, const uint8_t *input, size_t len,
                           size_t *out_len);

/*
 * Session configuration: a JSON object, read only during the call. All keys
 * are optional; NULL, invalid JSON, a value that is no object, unknown keys
 * and keys of the wrong type are ignored (the default applies), never
 * reported.
 *   "offload_dir" string: directory of blob files "<id>.blob" holding
 *                 offloaded outputs (created with its parents, the directory
 *                 itself 0700, blobs 0600; kept 24 hours since last written
 *                 or touched). Used only while no other user can write to
 *                 it or replace it: the directory reached must be owned by
 *                 the process's effective user and not writable by group or
 *                 others, and its parent owned by root or that user and not
 *                 writable by group or others unless sticky; judged at every
 *                 blob write and read, and otherwise nothing is offloaded
 *                 or read there. "" is the working directory; a path
 *                 holding a NUL byte is refused. Not given: no offloading
 *                 in rewrites. Ignored by qb_session_new_with_store.
 *   "resolver"    string: name of the host's resolver tool, used as given;
 *                 when absent, the request's own declaration is sought.
 *   "home"        string: one line per newly reported block is appended to
 *                 <home>/.quillbrook/events/events.jsonl (best effort),
 *                 only while .quillbrook and events pass the same test as
 *                 "offload_dir". Not given: no events.
 *   "proposers"   bool, default true: false turns the host codec off.
 * Constructors never return NULL; free the handle with qb_session_free.
 */
QB_API Session *qb_session_new(const uint8_t *config, size_t len);

/*
 * A session (built-in store, as qb_session_new) whose rewrites may also try
 * the host's text codec on text outputs that no built-in wire takes: encode
 * gives a wire, decode must give the output back byte for byte; the wire must
 * save tokens and pass the detectors, and is reported as "custom". Both
 * callbacks must be non-NULL for the codec to be used.
 */
QB_API Session *qb_session_new_with_codec(const uint8_t *config, size_t len,
                                          void *user, TextCallback encode,
                                          TextCallback decode);

/*
 * A session whose offloaded outputs are kept by the host through put and get
 * ("offload_dir" is ignored). The host's resolver answers a marker
 * "<<qbload:" id ">>" with what it keeps under id. get is also called to read
 * back a put and to check, before a remembered stub is sent again, that the
 * text is still there (when it is not, the text is put again). Both
 * callbacks must be non-NULL, else nothing is ever offloaded.
 */
QB_API Session *qb_session_new_with_store(const uint8_t *config, size_t len,
                                          void *user, PutCallback put,
                                          TextCallback get);

/*
 * Destroys a session and its rewrite memory. NULL does nothing. Calls no
 * callback and removes no blob file. No call on the session may be running.
 */
QB_API void qb_session_free(Session *session);

#ifdef __cplusplus
}
#endif

#endif /* QUILLBROOK_H */
