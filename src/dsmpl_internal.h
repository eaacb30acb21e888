// dsmpl_internal.h - types and functions shared by the library's sources.
//
// Ground rules for everything declared here:
//  - No exceptions, no RTTI, no operator new: heap work goes through
//    malloc/realloc/free so that running out of memory is an ordinary path.
//  - Every structure is declared zero-initialised by its user and released by
//    its own free function, which is safe on a zeroed structure and leaves it
//    zeroed.
//  - Functions that fail with a message take a caller buffer `msg` of `mn`
//    bytes and write one line into it with snprintf semantics.
//  - Small builders return 0 or -1; operations return an RTPLG_* status.
#ifndef DSMPL_INTERNAL_H
#define DSMPL_INTERNAL_H

#include <pthread.h>
#include <stddef.h>
#include <stdint.h>
#include <stdlib.h>

#include <memory>

#include <yyjson.h>

#include "quendrel-io.h"
#include "rtplg.h"

#if defined(__GNUC__)
#define DSMPL_PRINTF(f, a) __attribute__((format(printf, f, a)))
#else
#define DSMPL_PRINTF(f, a)
#endif

// ---------------------------------------------------------------------------
// Ownership helpers (no allocation of their own).

struct dsmpl_free_deleter {
    void operator()(void *p) const noexcept { free(p); }
};
// An owned heap text, released with free().
using dsmpl_text = std::unique_ptr<char, dsmpl_free_deleter>;

struct dsmpl_doc_deleter {
    void operator()(yyjson_doc *d) const noexcept { yyjson_doc_free(d); }
};
// An owned parsed JSON document.
using dsmpl_doc = std::unique_ptr<yyjson_doc, dsmpl_doc_deleter>;

// The library's mutex: a plain POSIX mutex, statically initialised with
// DSMPL_LOCK_INIT.
using dsmpl_lock_t = pthread_mutex_t;
#define DSMPL_LOCK_INIT PTHREAD_MUTEX_INITIALIZER

// Holds a dsmpl_lock_t for the lifetime of the guard.
class dsmpl_guard {
public:
    explicit dsmpl_guard(dsmpl_lock_t *l) noexcept : l_(l) { pthread_mutex_lock(l_); }
    ~dsmpl_guard() { pthread_mutex_unlock(l_); }
    dsmpl_guard(const dsmpl_guard &) = delete;
    dsmpl_guard &operator=(const dsmpl_guard &) = delete;

private:
    dsmpl_lock_t *l_;
};

// A reader-writer lock whose readers write no line shared with other
// threads: each reader counts itself in the shard of its thread (one cache
// line each), then checks that no writer is announced; a writer announces
// itself and waits until every shard is empty. Readers are short (a copy
// of a few hundred bytes); writers are rare (a login, a forget, a new
// transport) and never wait for a writer of the same lock while they hold
// it. Statically initialised with DSMPL_SHARDED_INIT.
constexpr int k_dsmpl_shards = 32;

struct alignas(64) dsmpl_shard {
    int readers; // atomic
};

struct dsmpl_sharded_lock {
    dsmpl_lock_t writers;  // one writer at a time
    int writing;           // atomic; 1 while a writer holds or waits for the lock
    dsmpl_shard shard[k_dsmpl_shards];
};
#define DSMPL_SHARDED_INIT {DSMPL_LOCK_INIT, 0, {}}

// The shard of the calling thread, handed out round-robin at its first use.
int dsmpl_shard_index(void);

void dsmpl_read_lock(dsmpl_sharded_lock *l, int shard);
void dsmpl_read_unlock(dsmpl_sharded_lock *l, int shard);
void dsmpl_write_lock(dsmpl_sharded_lock *l);
void dsmpl_write_unlock(dsmpl_sharded_lock *l);

class dsmpl_read_guard {
public:
    explicit dsmpl_read_guard(dsmpl_sharded_lock *l) noexcept : l_(l), i_(dsmpl_shard_index()) {
        dsmpl_read_lock(l_, i_);
    }
    ~dsmpl_read_guard() { dsmpl_read_unlock(l_, i_); }
    dsmpl_read_guard(const dsmpl_read_guard &) = delete;
    dsmpl_read_guard &operator=(const dsmpl_read_guard &) = delete;

private:
    dsmpl_sharded_lock *l_;
    int i_;
};

class dsmpl_write_guard {
public:
    explicit dsmpl_write_guard(dsmpl_sharded_lock *l) noexcept : l_(l) { dsmpl_write_lock(l_); }
    ~dsmpl_write_guard() { dsmpl_write_unlock(l_); }
    dsmpl_write_guard(const dsmpl_write_guard &) = delete;
    dsmpl_write_guard &operator=(const dsmpl_write_guard &) = delete;

private:
    dsmpl_sharded_lock *l_;
};

// ---------------------------------------------------------------------------
// Growable buffer and encoders (dsmpl_buf).

struct dsmpl_buf {
    char *p;    // heap block; null until the first successful append
    size_t n;   // bytes in use, not counting the terminating NUL
    size_t cap; // size of the block: 0 or 256 times a power of two
    bool secret; // holds secrets: every block it gives up is wiped first, so
                 // growth copies into a new block instead of realloc()
};

[[nodiscard]] int dsmpl_buf_add(dsmpl_buf *b, const void *s, size_t n);
[[nodiscard]] int dsmpl_buf_adds(dsmpl_buf *b, const char *s);
[[nodiscard]] int dsmpl_buf_addf(dsmpl_buf *b, const char *fmt, ...) DSMPL_PRINTF(2, 3);
// Room for `extra` more bytes (and the NUL), without changing the content.
[[nodiscard]] int dsmpl_buf_reserve(dsmpl_buf *b, size_t extra);
// Appends `s` as a JSON string literal, or `null` for a null `s`.
[[nodiscard]] int dsmpl_buf_json_str(dsmpl_buf *b, const char *s);
// The same for the `n` bytes at `s` (a NUL among them is escaped).
[[nodiscard]] int dsmpl_buf_json_strn(dsmpl_buf *b, const char *s, size_t n);
// The length of the leading bytes of s[0, n) that a JSON string literal
// carries as they are (n when the text needs no escape).
size_t dsmpl_json_plain_len(const char *s, size_t n);
[[nodiscard]] int dsmpl_buf_query(dsmpl_buf *b, const char *key, const char *val);
[[nodiscard]] int dsmpl_buf_addq(dsmpl_buf *b, const char *val);
void dsmpl_buf_free(dsmpl_buf *b);

// Writes one formatted line into a caller's message buffer of `mn` bytes
// (cut to fit, always terminated; nothing at all for a capacity of 0).
void dsmpl_say(char *msg, size_t mn, const char *fmt, ...) DSMPL_PRINTF(3, 4);
// Writes the library's out-of-memory message as dsmpl_say does, and returns
// `status`: `return dsmpl_oom(msg, mn, RTPLG_E_PROTOCOL);`.
int dsmpl_oom(char *msg, size_t mn, int status);

// Wipes a NUL-terminated text, then frees it; null is fine.
void dsmpl_free_secret(char *s);

// Both return a new text owned by the caller, or null (for null input too).
char *dsmpl_strdup(const char *s);
char *dsmpl_strndup(const char *s, size_t n);

// ---------------------------------------------------------------------------
// Input checks and names (dsmpl_checks).

int dsmpl_utf8_ok(const char *s, size_t n);
int dsmpl_path_ok(const char *p);
const char *dsmpl_basename(const char *p);
[[nodiscard]] int dsmpl_name_clean(dsmpl_buf *out, const char *name, const char *fallback);
// The same for texts of a strictly parsed JSON document, whose UTF-8 yyjson
// has already checked (it refuses what dsmpl_utf8_ok refuses, escaped lone
// surrogates included): the check is not made twice. The path has `len`
// bytes, none of them a NUL.
int dsmpl_path_ok_utf8(const char *p, size_t len);
[[nodiscard]] int dsmpl_name_clean_utf8(dsmpl_buf *out, const char *name, const char *fallback);
// A new random (version 4) GUID text of 36 characters into `out`; 0 when
// `n` has no room for it and its NUL.
int dsmpl_new_guid(char *out, size_t n);
// Drops, in place, every byte of `s` that is not part of a well-formed UTF-8
// sequence (a message cut to its buffer may end inside a character).
void dsmpl_utf8_repair(char *s);

// ---------------------------------------------------------------------------
// What the C libraries of the targets name differently (dsmpl_platform).

// Overwrites `n` bytes at `p` with zeros in a way the compiler cannot drop
// (for copies of secrets before their memory is released).
void dsmpl_wipe(void *p, size_t n);
// The wipe this build uses: "memset_explicit", "explicit_bzero" or
// "portable" (a memset through a volatile function pointer).
const char *dsmpl_wipe_kind(void);
// Fills `n` bytes at `p` with random bytes. Never fails: the C library's
// call, else /dev/urandom, else a mix of clocks, addresses and a counter.
void dsmpl_random_bytes(void *p, size_t n);
// For tests: fills from one source alone; 0 when it is not available in this
// build or failed (the mix never fails).
enum dsmpl_random_source { dsmpl_random_libc, dsmpl_random_device, dsmpl_random_mix };
int dsmpl_random_from(dsmpl_random_source src, void *p, size_t n);
// Eight random bytes drawn once per process, at the first call (under
// pthread_once), for keying hashes that an answer must not be able to steer.
uint64_t dsmpl_process_seed(void);

// ---------------------------------------------------------------------------
// Settings and base URL (dsmpl_settings).

struct dsmpl_cfg {
    char *base;     // normalised base URL, never null after a parse
    char *webapi;   // base + "/webapi" (without doubling it)
    char *user;     // trimmed "UserName", or null
    char *password; // "Password" unchanged, "" when absent; never null
    char *id;       // trimmed "ID", or null
    char *otp;         // "OtpCode": the one-time code, or null (a secret)
    char *device_id;   // "DeviceId": the trusted-device token, or null (a secret)
    char *device_name; // "DeviceName", or the default name; never null after a parse
};

int dsmpl_cfg_parse(const char *settings_json, int creds, dsmpl_cfg *c, char *msg, size_t mn);
void dsmpl_cfg_free(dsmpl_cfg *c);
char *dsmpl_norm_base(const char *full_url, char *msg, size_t mn);

// ---------------------------------------------------------------------------
// Secret masking (dsmpl_mask).

void dsmpl_redact_into(const char *url, char *out, size_t n);
void dsmpl_scrub(char *s, const dsmpl_cfg *c, const char *sid);
void dsmpl_body_line(const char *body, char *out, size_t n);
// The first line of a text (as dsmpl_body_line) with the values of secret
// query parameters masked (as dsmpl_redact_into): for quoting what a
// transport or a server said, which may echo the request URL.
void dsmpl_quote_line(const char *text, char *out, size_t n);
// The secrets of the call in progress on this thread, masked in every
// foreign text before it is quoted in a message. The runner opens the set
// with the call's settings (password, one-time code, device token); the
// session adds each session id or remembered device token as soon as it is
// known; the runner closes the set when the call ends.
void dsmpl_secrets_begin(const dsmpl_cfg *c);
void dsmpl_secrets_add(const char *secret);
void dsmpl_secrets_end(void);

// ---------------------------------------------------------------------------
// HTTP exchange (dsmpl_http) and transport selection (dsmpl_exports).

struct dsmpl_resp {
    long long code; // HTTP status; 0 when no answer was obtained
    char *body;     // heap copy of the body, NUL-terminated and followed by
                    // YYJSON_PADDING_SIZE zero bytes (so it can be parsed in
                    // place), or null
    size_t len;     // length of body without the terminator
};

// RTPLG_OK when `r` holds an answer (whatever its HTTP status); otherwise,
// with a message, RTPLG_E_NETWORK when no answer was obtained (no transport,
// an over-long URL, a transport failure) and RTPLG_E_PROTOCOL when the answer
// could not be kept (out of memory, too large).
int dsmpl_http(const quendrel_io *io, const char *url, const char *body_json, dsmpl_resp *r,
               char *msg, size_t mn);
void dsmpl_resp_free(dsmpl_resp *r);

// The transport of the flat exports. The selected table is copied into
// `*snap` under the selection lock, so a call keeps one whole table even when
// another thread installs a new one meanwhile. Returns `snap`, or null when no
// transport is selected.
const quendrel_io *dsmpl_io_current(quendrel_io *snap);
const quendrel_io *dsmpl_io_curl(void); // the built-in HTTP client: none, null
const quendrel_io *dsmpl_io_fake(void); // the scripted transport's table

// ---------------------------------------------------------------------------
// DSM answers (dsmpl_wire).

// Parses an answer body held by dsmpl_http in place (its text is consumed:
// only the document may be read afterwards), or null when it is no JSON.
yyjson_doc *dsmpl_read_own(char *body, size_t len);
// The judgement of dsmpl_parse_envelope on an already parsed document (null:
// not JSON); `doc` stays with the caller, `data` points into it.
int dsmpl_envelope_judge(yyjson_doc *doc, yyjson_val **data, int *err_code, char *msg, size_t mn);
int dsmpl_parse_envelope(const char *body, size_t len, yyjson_doc **doc, yyjson_val **data,
                         int *err_code, char *msg, size_t mn);
int dsmpl_map_status(long long code, int not_found_code);
int dsmpl_map_syno(int code, const char *api_name, char *msg, size_t mn);

struct dsmpl_item {
    char *path;         // absolute FileStation path, accepted by dsmpl_path_ok
    char *name;         // cleaned display name, never empty (both texts are
                        // owned by the list's text store)
    long long size;     // bytes, -1 when unknown
    long long mtime_ms; // ms since the epoch, -1 when unknown
    int is_dir;         // 1 for a folder
};

struct dsmpl_path_slot {
    uint32_t hash; // hash of the path bytes
    uint32_t ref;  // the record's number + 1 (at most 100000); 0 when empty
};

// The records of a listing. A list is either kept (records in `v`) or
// written: opened with dsmpl_items_open, it writes each record into the
// items document as it is read and keeps none (`v` stays empty, `n` counts).
struct dsmpl_items {
    dsmpl_item *v; // records in insertion order
    size_t *at;    // a written list's records: the offset of each one's path
                   // literal in the document
    size_t n;      // records in use
    size_t cap;    // records allocated (in `v` or `at`): 0 or 64 times a power of two
    dsmpl_path_slot *h; // path set: open addressing
    size_t hcap;        // slots: 0 or 128 times a power of two
    char *text;       // newest block of the records' path and name texts
    size_t text_size; // its size
    size_t text_left; // bytes still free at its end
    dsmpl_buf *doc; // a written list's document (borrowed), or null
    const char *parent; // ... its parent id (borrowed; null for none)
    dsmpl_buf tail; // ... the parent id and fixed members ending each record,
                    // made for the first record
    dsmpl_buf lit;  // ... the path literal of the entry being read
};

int dsmpl_parse_list_page(const char *body, size_t len, const char *key, dsmpl_items *acc,
                          size_t *page_n, long long *total, char *msg, size_t mn);
// The same reader on an answer that is already parsed (null reads as an
// answer that is not a JSON object), so that a page is parsed only once. The
// document must come from a strict read (no YYJSON_READ_ALLOW_INVALID_UNICODE):
// the texts of its entries are not checked for UTF-8 again.
int dsmpl_parse_list_doc(yyjson_doc *doc, const char *key, dsmpl_items *acc, size_t *page_n,
                         long long *total, char *msg, size_t mn);
// The items document of a kept list.
[[nodiscard]] int dsmpl_items_json(dsmpl_buf *b, const dsmpl_items *it, const char *parent);
// Makes an empty list a written one: the document's opening goes into `doc`,
// and every record read later follows it (with `parent` as its parent id).
// dsmpl_items_close ends the document. The two give the same bytes as
// dsmpl_items_json of the same records kept.
[[nodiscard]] int dsmpl_items_open(dsmpl_items *it, dsmpl_buf *doc, const char *parent);
[[nodiscard]] int dsmpl_items_close(dsmpl_items *it);
// Sizes the records and the path set at once for the `total` entries a
// listing announces (at most the largest list), instead of doubling them
// page after page. Only a speed-up: what cannot be had grows as usual.
void dsmpl_items_expect(dsmpl_items *it, long long total);
void dsmpl_items_free(dsmpl_items *it);

struct dsmpl_apis {
    char *auth_path; // SYNO.API.Auth, relative to the webapi prefix
    int auth_max;
    char *fs_list_path; // SYNO.FileStation.List
    int fs_list_max;
    char *fs_dl_path; // SYNO.FileStation.Download; null when not offered
    int fs_dl_max;
    char *task_path; // SYNO.DownloadStation.Task; null when not offered
    int task_max;
};

int dsmpl_parse_apis(const char *body, size_t len, dsmpl_apis *out, char *msg, size_t mn);
void dsmpl_apis_free(dsmpl_apis *a);
int dsmpl_parse_login(const char *body, size_t len, char **sid, char *msg, size_t mn);
// Appends the task ids of a create answer's `data` as JSON string literals
// joined by commas, and sets `*first_n` to the length of the first (0 when
// there is none). An answer without ids is a success that appends nothing;
// only running out of memory fails.
int dsmpl_parse_task_ids(yyjson_val *data, dsmpl_buf *ids, size_t *first_n, char *msg,
                         size_t mn);

// ---------------------------------------------------------------------------
// Sessions and operations (dsmpl_dialect).

struct dsmpl_sess {
    const quendrel_io *io; // borrowed
    const dsmpl_cfg *cfg;  // borrowed
    dsmpl_apis apis;       // owned paths
    char *sid;             // owned session id, or null
    int from_cache;        // 1 while sid did not come from this session's own login
    char *hold;            // when set, one block holding sid and the API paths (a cache
                           // hit); sid and apis then point into it and are not freed
};

int dsmpl_sess_open(dsmpl_sess *s, const quendrel_io *io, const dsmpl_cfg *cfg, char *msg,
                    size_t mn);
void dsmpl_sess_close(dsmpl_sess *s);
// Forgets every cached session id, remembered device token and remembered
// refused login.
void dsmpl_cache_clear(void);
// For tests: the bound of a wait for another call's login (ms; 0 restores
// the default of 60 s) and a shift of the clock that ages remembered refused
// logins (ms).
void dsmpl_login_tune(long wait_ms, long long clock_shift_ms);
// For tests: the number of calls waiting for another call's login.
int dsmpl_login_waiters(void);

// Writes the items document of the folder (the share list for a null or
// empty id) into `doc`.
int dsmpl_do_list(dsmpl_sess *s, const char *folder_id, dsmpl_buf *doc, char *msg, size_t mn);
int dsmpl_do_stream(dsmpl_sess *s, const char *path, dsmpl_buf *out, char *msg, size_t mn);
int dsmpl_do_download(dsmpl_sess *s, const char *link, const char *destination, dsmpl_buf *out,
                      char *msg, size_t mn);
int dsmpl_do_validate(const quendrel_io *io, const dsmpl_cfg *cfg, const char *settings_id,
                      dsmpl_buf *out, char *msg, size_t mn);

// ---------------------------------------------------------------------------
// Per-thread slots (dsmpl_slots).

// One slot of the calling thread: a heap text owned by the slot (null reads
// as the empty text), and what its block may be used for next. The slots
// are released when the thread ends.
struct dsmpl_slot {
    char *text;  // owned, or null
    size_t keep; // the block's capacity when it may hold the thread's next
                 // document (dsmpl_slot_lend); 0 otherwise
    bool secret; // the text holds a secret: it is wiped before its block is
                 // released, and the block is never lent
};

// Declared constinit: an access from another source file then needs no call
// to an initialisation function.
extern constinit thread_local dsmpl_slot t_error;   // the last call's message
extern constinit thread_local dsmpl_slot t_result;  // the last call's result text
extern constinit thread_local dsmpl_slot t_scratch; // dsmpl_full_url's and dsmpl_redact's text
extern constinit thread_local dsmpl_slot t_ret;     // the fake transport's inspection texts

// Stores a fresh copy of `text` (null counts as "") into the slot, freeing
// the old text; a failed copy leaves the slot null.
void dsmpl_slot_put(dsmpl_slot *s, const char *text);
// The slot becomes the owner of the heap text `text` (may be null).
void dsmpl_slot_adopt(dsmpl_slot *s, char *text);

// The slot takes the finished document's block (which may be null); a block
// of a reasonable size that holds no secret is kept for the thread's next
// document. `doc` is left empty.
void dsmpl_slot_take(dsmpl_slot *s, dsmpl_buf *doc);
// Lends the slot's kept block to the empty buffer `b` for the next document,
// unless a text still read by the call (`in_use`, `in_use2`: arguments of the
// host, which may be the slot's own text) points into it. The slot then
// reads as "" until the document is taken back.
void dsmpl_slot_lend(dsmpl_slot *s, dsmpl_buf *b, const void *in_use, const void *in_use2);

// t_error receives `err` for a failure (rc not RTPLG_OK) and "" for a
// success; t_result receives `json`.
void dsmpl_publish(int rc, const char *err, const char *json);

// ---------------------------------------------------------------------------
// The runner and the delivery step (dsmpl_handler).

// The operations the runner runs, one line each in its table.
enum class dsmpl_op : unsigned char { validate, list, stream, download };

// Runs one operation from start to end: the write gate when it writes, its
// argument (`arg`, the host's text; may be null), the settings, the session,
// the operation, and the delivery (dsmpl_finish). Every handler of the table
// and every flat export is this call.
int dsmpl_run(dsmpl_op op, const quendrel_io *io, const char *settings_json, const char *arg,
              char *out, int cap);

// Delivers the outcome of one call: the document or {"error":...} into a
// usable caller buffer, and status, message and document into the thread's
// slots. On failure `msg` is scrubbed of the call's secrets first. A
// successful document moves into the result slot: `ok` is left empty. A
// success whose document does not fit, or finds no usable buffer, is
// RTPLG_E_BUFFER.
int dsmpl_finish(int rc, dsmpl_buf *ok, char *msg, const dsmpl_cfg *cfg, const char *sid,
                 char *out, int cap);

#endif // DSMPL_INTERNAL_H
