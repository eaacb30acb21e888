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

#include <initializer_list>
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

// Releases a library structure (declared zero-initialised) with its own free
// function when the scope ends.
template <class T, void (*Release)(T *)>
struct dsmpl_scoped {
    T v{};
    dsmpl_scoped() = default;
    dsmpl_scoped(const dsmpl_scoped &) = delete;
    dsmpl_scoped &operator=(const dsmpl_scoped &) = delete;
    ~dsmpl_scoped() { Release(&v); }
};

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
// The path check for the `len` bytes at `p` (a NUL among them fails it).
// For a path that passes, `*plain` (when given) tells whether its JSON
// literal is the path between quotes (no byte of it is escaped).
int dsmpl_path_ok_n(const char *p, size_t len, bool *plain = nullptr);
// dsmpl_name_clean for the name of a list entry, whose bytes may be any (list
// pages are read with invalid UTF-8 allowed): each byte that is not part of a
// well-formed UTF-8 sequence becomes U+FFFD, where dsmpl_name_clean would take
// the fallback.
[[nodiscard]] int dsmpl_name_clean_lax(dsmpl_buf *out, const char *name, const char *fallback);
// dsmpl_name_clean_lax for the name of a list entry: `name` (or null) holds
// `name_n` bytes before its terminating NUL, and the fallback is the last
// component of the entry's path (`path_n` bytes, no NUL), or "item" when
// that is empty; the name is not measured again when it holds no NUL, and
// the fallback is looked for only when the name is unusable.
[[nodiscard]] int dsmpl_name_clean_entry(dsmpl_buf *out, const char *name, size_t name_n,
                                         const char *path, size_t path_n);
// A text borrowed for a call, and whether its JSON literal is the text
// between quotes.
struct dsmpl_view {
    const char *p;
    size_t n;
    bool plain;
};
// The display name of a list entry, as dsmpl_name_clean_entry makes it: the
// name itself where it is already clean (nearly always), else the cleaned
// name in `scratch` (which is emptied first). 0, or -1 when memory ran out.
[[nodiscard]] int dsmpl_name_entry(dsmpl_buf *scratch, const char *name, size_t name_n,
                                   const char *path, size_t path_n, dsmpl_view *out);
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
// pthread_once), for keying hashes that an answer must not be able to steer
// (the path set of a listing).
uint64_t dsmpl_process_seed(void);
// For tests: replaces the seed (a listing reads it at the start of each page,
// so set it before the first page of a listing, never during one).
void dsmpl_process_seed_set(uint64_t seed);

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
// could not be kept (out of memory, too large). With `secret` (an answer
// that carries a session id or a device token) the transport's body is wiped
// before it goes back to the transport or is freed; the copy in `r` is then
// the caller's to wipe.
int dsmpl_http(const quendrel_io *io, const char *url, const char *body_json, dsmpl_resp *r,
               char *msg, size_t mn, bool secret = false);
void dsmpl_resp_free(dsmpl_resp *r);

// The transport of the flat exports. The selected table is copied into
// `*snap` under the selection lock, so a call keeps one whole table even when
// another thread installs a new one meanwhile. Returns `snap`, or null when no
// transport is selected.
const quendrel_io *dsmpl_io_current(quendrel_io *snap);
const quendrel_io *dsmpl_io_curl(void); // the built-in HTTP client: none, null
const quendrel_io *dsmpl_io_fake(void); // the scripted transport's table

// ---------------------------------------------------------------------------
// The four DSM APIs the library uses, by index (dsmpl_wire).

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

// One API of the table: its name and where its path and highest version
// live in a dsmpl_apis. Code that treats the four alike loops over
// k_dsmpl_api, in the order of dsmpl_api_id.
enum dsmpl_api_id { DSMPL_API_AUTH, DSMPL_API_LIST, DSMPL_API_DOWNLOAD, DSMPL_API_TASK };
struct dsmpl_api_desc {
    const char *name;
    char *dsmpl_apis::*path;
    int dsmpl_apis::*max;
};
constexpr int k_dsmpl_api_count = 4;
constexpr dsmpl_api_desc k_dsmpl_api[k_dsmpl_api_count] = {
    {"SYNO.API.Auth", &dsmpl_apis::auth_path, &dsmpl_apis::auth_max},
    {"SYNO.FileStation.List", &dsmpl_apis::fs_list_path, &dsmpl_apis::fs_list_max},
    {"SYNO.FileStation.Download", &dsmpl_apis::fs_dl_path, &dsmpl_apis::fs_dl_max},
    {"SYNO.DownloadStation.Task", &dsmpl_apis::task_path, &dsmpl_apis::task_max},
};

void dsmpl_apis_free(dsmpl_apis *a);
// A copy of an API table; -1 (nothing held) when a copy failed.
[[nodiscard]] int dsmpl_apis_copy(dsmpl_apis *to, const dsmpl_apis *from);

// ---------------------------------------------------------------------------
// DSM answers (dsmpl_wire).

// Reads a body as JSON, strictly (null when it is none): dsmpl_read copies
// what it keeps and leaves the text as it is; dsmpl_read_own parses a body
// held by dsmpl_http in place (its text is consumed: only the document may be
// read afterwards). `more` adds yyjson read flags: list pages are read with
// k_dsmpl_read_page.
yyjson_doc *dsmpl_read(const char *body, size_t len, yyjson_read_flag more = 0);
yyjson_doc *dsmpl_read_own(char *body, size_t len, yyjson_read_flag more = 0);
// List pages: bytes that are not UTF-8 inside strings do not fail the page
// (file names written in a legacy code page exist on real shares); the list
// reader checks the texts it uses. Bad escapes still fail it.
inline constexpr yyjson_read_flag k_dsmpl_read_page = YYJSON_READ_ALLOW_INVALID_UNICODE;

// Judges a read answer (null: no JSON) as the envelope of an answer of the
// API `api`. RTPLG_OK for a success, with `*data` (may be null) pointing into
// the document; otherwise a status with its message: the answer's DSM error
// code mapped for `api` (dsmpl_map_syno), or RTPLG_E_PROTOCOL for an answer
// that is no JSON object or a failure without a code. `*code` receives the
// answer's error code (its low 32 bits; 0 without one), on a success too.
// `data` and `code` may be null.
int dsmpl_envelope(yyjson_doc *doc, const char *api, yyjson_val **data, int *code, char *msg,
                   size_t mn);
// dsmpl_envelope for an answer to the request `url`: an answer that is no
// JSON object names the API and the masked URL in its message.
int dsmpl_envelope_at(yyjson_doc *doc, const char *api, const char *url, yyjson_val **data,
                      int *code, char *msg, size_t mn);
// The message of an answer with a non-2xx HTTP status to the request `url`
// of step `what`: the masked URL and the status, then a hint for a redirect
// of plain HTTP (301/302) and for nginx's page of plain HTTP sent to an
// HTTPS port, else the answer's first line.
void dsmpl_say_http_failure(const char *what, const char *url, const dsmpl_resp *r, char *msg,
                            size_t mn);
int dsmpl_map_status(long long code, int not_found_code);
int dsmpl_map_syno(int code, const char *api_name, char *msg, size_t mn);

// What a DSM code says beyond its status (columns of the code table).
enum : unsigned {
    DSMPL_CODE_SESSION_GONE = 1, // the session id is no longer valid
    DSMPL_CODE_GONE_IF_FIRST = 2, // ... only for the id a call started with (on
                                  // an id a renewal produced it is a permission answer)
    DSMPL_CODE_LOGIN_REFUSED = 4, // a login answer refusing the credentials themselves
    DSMPL_CODE_INNER = 8,         // the answer's `errors` names the code that caused it
};
unsigned dsmpl_code_flags(int code, const char *api_name);

// The API table of an API-info answer (the envelope is the caller's).
int dsmpl_parse_apis(yyjson_doc *doc, dsmpl_apis *out, char *msg, size_t mn);
// The session id of a login answer and, when `token` is not null, its device
// token (data.did, else data.device_id; null when there is none or it is
// longer than 1024 bytes). Both are owned by the caller, who wipes them.
int dsmpl_parse_login(yyjson_doc *doc, char **sid, char **token, char *msg, size_t mn);
// Appends the task ids of a create answer's `data` as JSON string literals
// joined by commas, and sets `*first_n` to the length of the first (0 when
// there is none). An answer without ids is a success that appends nothing;
// only running out of memory fails.
int dsmpl_parse_task_ids(yyjson_val *data, dsmpl_buf *ids, size_t *first_n, char *msg,
                         size_t mn);

// ---------------------------------------------------------------------------
// List pages (dsmpl_list): one reader, whose records go to a sink.

// A record as the reader hands it to its sink. The texts are borrowed for the
// call (the path is the answer's, the name the cleaned display name).
struct dsmpl_entry {
    const char *path; // absolute FileStation path, accepted by dsmpl_path_ok
    size_t path_n;
    const char *name; // never empty
    size_t name_n;
    long long size;     // bytes, -1 when unknown
    long long mtime_ms; // ms since the epoch, -1 when unknown
    int is_dir;         // 1 for a folder
    bool path_plain;    // the JSON literals of the path and the name are the
    bool name_plain;    // texts between quotes (no byte is escaped)
};

// Where the records of a listing go. The reader calls, for every entry with
// a usable path: `probe` (may be null) with its path (and whether its JSON
// literal is the path between quotes), then `same` for each
// earlier record whose path hash is equal, then, for a new path, `take` with
// the record's number (0, 1, ... in reading order). `probe` and `take` return
// 0, or -1 when memory ran out. `expect` (may be null) sizes the sink for
// `n` records in all: only a speed-up.
struct dsmpl_sink {
    int (*probe)(void *to, const char *path, size_t n, bool plain);
    bool (*same)(const void *to, size_t idx, const char *path, size_t n);
    int (*take)(void *to, size_t idx, const dsmpl_entry *e);
    void (*expect)(void *to, size_t n);
};

struct dsmpl_path_slot {
    uint32_t hash; // hash of the path bytes
    uint32_t ref;  // the record's number + 1 (at most 100000); 0 when empty
};

// A listing being read: the sink and its target (both borrowed, set by the
// user), the records delivered so far and the set of their paths (the first
// record of a path wins).
struct dsmpl_listing {
    const dsmpl_sink *sink;
    void *to;
    size_t n;           // records delivered
    dsmpl_path_slot *h; // path set: open addressing, keyed with the process seed
    size_t hcap;        // slots: 0 or 128 times a power of two
    size_t probes = 0;  // slots looked at by the lookups so far (for tests)
};

// Reads one list page whose entries are the array `key` of `data`: RTPLG_OK,
// or RTPLG_E_PROTOCOL with a message. `*page_n` receives the number of
// entries the page holds (left-out ones included), `*total` the total it
// announces (-1: none); both may be null. The document may come from a read
// with k_dsmpl_read_page: an entry whose path is not UTF-8 is left out, a
// display name has its stray bytes replaced.
int dsmpl_parse_list_doc(yyjson_doc *doc, const char *key, dsmpl_listing *l, size_t *page_n,
                         long long *total, char *msg, size_t mn);
// The same for a body that stays as it is (read with dsmpl_read and
// k_dsmpl_read_page).
int dsmpl_parse_list_page(const char *body, size_t len, const char *key, dsmpl_listing *l,
                          size_t *page_n, long long *total, char *msg, size_t mn);
// The path set's hash of the `n` bytes at `p`, keyed with the process seed
// (for tests and the benchmark, which build paths that collide for a seed).
uint32_t dsmpl_path_hash(const char *p, size_t n);
// Sizes the path set and the sink at once for the `total` entries a listing
// announces (at most the largest list), instead of doubling them page after
// page. Only a speed-up: what cannot be had grows as usual.
void dsmpl_list_expect(dsmpl_listing *l, long long total);
// Frees the path set (the sink's target is its owner's).
void dsmpl_list_free(dsmpl_listing *l);

// The records kept, for a caller that looks at them (dsmpl_list).
struct dsmpl_item {
    char *path; // absolute FileStation path
    char *name; // cleaned display name, never empty (both texts are owned by
                // the records' text store)
    long long size;     // bytes, -1 when unknown
    long long mtime_ms; // ms since the epoch, -1 when unknown
    int is_dir;         // 1 for a folder
};

struct dsmpl_records {
    dsmpl_item *v;    // records in reading order
    size_t n;         // records in use
    size_t cap;       // records allocated: 0 or 64 times a power of two
    char *text;       // newest block of the records' path and name texts
    size_t text_size; // its size
    size_t text_left; // bytes still free at its end
};
extern const dsmpl_sink dsmpl_records_sink; // a sink into a dsmpl_records
// The record of this path, or null.
const dsmpl_item *dsmpl_records_find(const dsmpl_records *r, const char *path);
void dsmpl_records_free(dsmpl_records *r);

// ---------------------------------------------------------------------------
// The items document (dsmpl_items): records written as they are read.

// A document being written: dsmpl_items_open writes its opening into `doc`,
// every record taken follows it (with `parent` as its parent id), and
// dsmpl_items_close ends it. No record is kept: the path set compares a
// path's JSON literal with the one written.
struct dsmpl_items {
    dsmpl_buf *doc;     // the document (borrowed)
    const char *parent; // its parent id (borrowed; null for none)
    size_t *at;         // the offset of each record's path literal in `doc`
    size_t cap;         // offsets allocated: 0 or 64 times a power of two
    dsmpl_buf tail;     // the parent id and fixed members ending each record,
                        // made for the first record
    dsmpl_buf lit;      // the path literal of the entry being read, when
                        // its path needs an escape
    dsmpl_view probed;  // the path of the entry being read (borrowed), and
                        // whether it is its own literal between quotes
};
extern const dsmpl_sink dsmpl_items_sink; // a sink into a dsmpl_items
[[nodiscard]] int dsmpl_items_open(dsmpl_items *w, dsmpl_buf *doc, const char *parent);
[[nodiscard]] int dsmpl_items_close(dsmpl_items *w);
void dsmpl_items_free(dsmpl_items *w);

// ---------------------------------------------------------------------------
// Account keys and the session-id cache (dsmpl_cache).

// (base URL, user, password), compared byte for byte.
struct dsmpl_key {
    char *base; // null marks an unused key
    char *user; // may be null
    char *password;
};
bool dsmpl_key_is(const dsmpl_key *k, const dsmpl_cfg *c);
[[nodiscard]] int dsmpl_key_set(dsmpl_key *k, const dsmpl_cfg *c);
void dsmpl_key_free(dsmpl_key *k);

// A session id and an API table in one block: the id, then each offered
// API's path, each NUL-terminated.
struct dsmpl_sess_block {
    char *blk;                   // null when there is none
    size_t n;                    // bytes in blk
    int off[k_dsmpl_api_count];  // offsets of the paths (k_dsmpl_api order); -1: not offered
    int max[k_dsmpl_api_count];
};

// A cache entry: the key and the block of a session, made outside any lock.
struct dsmpl_cache_entry;
// A new entry for this key, id and table; null when memory ran out.
dsmpl_cache_entry *dsmpl_cache_make(const dsmpl_cfg *c, const char *sid, const dsmpl_apis *a);
// Wipes and frees an entry (its password and session id are secrets); null is fine.
void dsmpl_cache_entry_free(dsmpl_cache_entry *e);
// Stores `e` (made for `c`) as the entry of its key (replacing that key's entry, or filling
// a free slot, or replacing the least recently used) and returns the entry it
// replaced (or null), for the caller to free once its locks are released.
dsmpl_cache_entry *dsmpl_cache_swap(const dsmpl_cfg *c, dsmpl_cache_entry *e);
// Empties every slot: the entries they held go into `old`.
constexpr int k_dsmpl_cache_slots = 16;
void dsmpl_cache_swap_all(dsmpl_cache_entry *old[k_dsmpl_cache_slots]);
// A copy of the block cached for this key: 1 on a hit (`out->blk` is the
// caller's), 0 on a miss, -1 when memory ran out. With `dead`, an entry
// holding that id is dropped instead and counts as a miss.
int dsmpl_cache_find(const dsmpl_cfg *c, const char *dead, dsmpl_sess_block *out);

// ---------------------------------------------------------------------------
// Sessions (dsmpl_session).

struct dsmpl_sess {
    const quendrel_io *io; // borrowed
    const dsmpl_cfg *cfg;  // borrowed
    dsmpl_apis apis;       // owned paths
    char *sid;             // owned session id, or null
    int from_cache;        // 1 while sid did not come from this session's own login
    char *hold;            // when set, one block holding sid and the API paths (a cache
                           // hit); sid and apis then point into it and are not freed
};

// A session for a call: a cached id where there is one, else one another
// call's login produced or a login of its own (stored in the cache).
int dsmpl_sess_open(dsmpl_sess *s, const quendrel_io *io, const dsmpl_cfg *cfg, char *msg,
                    size_t mn);
// A session of its own, never from or into the cache: discovery and a login
// (with the device token remembered for the key, or the settings' one, where
// there is one). `*token` receives the device token the login gave, or the
// one remembered for the key, or null; the caller wipes it.
int dsmpl_sess_own(dsmpl_sess *s, const quendrel_io *io, const dsmpl_cfg *cfg, char **token,
                   char *msg, size_t mn);
// Sends the logout of the session's id; the outcome is not used.
void dsmpl_sess_logout(const dsmpl_sess *s);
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

// Request URLs: `webapi`, "/" and a CGI path; query pairs in order, values
// percent-encoded.
struct dsmpl_qparam {
    const char *key;
    const char *val;
};
[[nodiscard]] int dsmpl_url_start(dsmpl_buf *b, const dsmpl_cfg *c, const char *cgi);
[[nodiscard]] int dsmpl_add_params(dsmpl_buf *b, std::initializer_list<dsmpl_qparam> ps);

// A number as text, for a query value.
struct dsmpl_int_text {
    char s[24];
    explicit dsmpl_int_text(long long v);
};

// A growable buffer that may hold secrets (a request URL with a password,
// session id, one-time code or device token): every block it gives up, as it
// grows or when it is released, is wiped first.
struct dsmpl_secret_buf {
    dsmpl_buf v{nullptr, 0, 0, true};
    dsmpl_secret_buf() = default;
    dsmpl_secret_buf(const dsmpl_secret_buf &) = delete;
    dsmpl_secret_buf &operator=(const dsmpl_secret_buf &) = delete;
    ~dsmpl_secret_buf() { dsmpl_buf_free(&v); }
};

// An owned secret text, wiped when the scope ends.
struct dsmpl_secret_text {
    char *p = nullptr;
    dsmpl_secret_text() = default;
    explicit dsmpl_secret_text(char *s) : p(s) {}
    dsmpl_secret_text(const dsmpl_secret_text &) = delete;
    dsmpl_secret_text &operator=(const dsmpl_secret_text &) = delete;
    ~dsmpl_secret_text() { dsmpl_free_secret(p); }
    char *release() {
        char *r = p;
        p = nullptr;
        return r;
    }
};

// The answer to an authenticated request, read once: its body is read as
// JSON at the first need (a 2xx body in place, any other as a copy, so that
// its text can still be quoted), and the document is kept with it.
struct dsmpl_answer {
    dsmpl_resp r;
    yyjson_doc *doc; // what the body read as; null for no JSON or not read yet
    bool read;
    yyjson_read_flag more = 0; // read flags beyond the strict read, set before the
                               // request (k_dsmpl_read_page); kept by dsmpl_answer_free
};
yyjson_doc *dsmpl_answer_doc(dsmpl_answer *a);
void dsmpl_answer_free(dsmpl_answer *a);

// One authenticated request of the API `api` whose answer must carry a 2xx
// status and a success envelope: RTPLG_OK with the read answer in `a` and
// `*data` (may be null) pointing into its document; otherwise the status of a
// request that could not be made, of a failed renewal, of the HTTP answer
// (with `what` and the masked URL in the message; `not_found_code` for 404
// and 410) or of the envelope (dsmpl_envelope). A cached id (or another
// call's) that the answer says is gone is renewed and the request repeated.
int dsmpl_send_api(dsmpl_sess *s, const dsmpl_buf *u, const char *what, int not_found_code,
                   const char *api, dsmpl_answer *a, yyjson_val **data, char *msg, size_t mn);

// ---------------------------------------------------------------------------
// The login memory (dsmpl_accounts): per account key, the device token the
// NAS returned, the one-time code that last logged in, the last refused login
// and the number of refusals in a row, and the generation of the login state
// (dsmpl_cache_clear starts the next one).
//
// Lock rule: the memory has a lock of its own (dsmpl_accounts), sharded, so
// that a login that finds nothing to change writes no shared line; it is
// never held across an HTTP request and no other lock is taken while it is
// held. g_dsmpl_login_lock guards the logins in flight (dsmpl_session); the
// generation is written holding both locks and may be read holding either.
// A login reads the memory in one hold before its first request and stores
// into it in one hold after its answer.
extern dsmpl_lock_t g_dsmpl_login_lock;
extern uint64_t g_dsmpl_login_gen; // written holding g_dsmpl_login_lock and the memory's lock

// How a login proves the second step: a one-time code (asking for a device
// token), a device token, or neither. A code that has already logged in once
// is never sent again: the token returned for it is sent instead.
struct dsmpl_second_step {
    const char *otp = nullptr; // borrowed from the settings
    dsmpl_secret_text token;
};

// These take the memory's lock.
//
// What a login of these settings needs, read in one hold: the status (with
// its message) of a login that is not sent, or 0: a refused login that
// still holds (answered from memory; one whose time is over is forgotten),
// or a one-time code that has logged in once while no device token can be
// sent instead (the two-step message that asks for the current code). For a
// login that is sent, its second step in `*step` (`*copied` false when its
// copy failed). `*gen` receives the generation of the login state.
int dsmpl_login_prepare(const dsmpl_cfg *c, dsmpl_second_step *step, bool *copied, uint64_t *gen,
                        char *msg, size_t mn);
// Starts the next generation of the login state and forgets every account.
// The caller holds g_dsmpl_login_lock.
void dsmpl_accounts_next_gen(void);
// For tests: the shift of the clock that ages remembered refusals (ms).
void dsmpl_login_clock_shift(long long ms);

// A store takes the generation of the login it comes
// from and keeps nothing when the state was forgotten since.
//
// A refusal the NAS sent: answered from memory for 30 s, twice as long after
// each further refusal in a row, at most 15 minutes.
void dsmpl_remember_refusal(const dsmpl_cfg *c, uint64_t gen, int st, const char *msg);
// After a successful login: forgets a refusal of the key and the count of
// refusals, remembers the settings' one-time code as spent and the token the
// login returned (a login without one keeps the earlier token). With `kept`
// and no returned token, `*kept` receives a copy of the remembered token (or
// null); -1 when that copy failed.
[[nodiscard]] int dsmpl_remember_login(const dsmpl_cfg *c, uint64_t gen, const char *token,
                                       char **kept);
void dsmpl_drop_token(const dsmpl_cfg *c, uint64_t gen);

// ---------------------------------------------------------------------------
// The four operations (dsmpl_ops).

// The check of a folder id, made before any request: RTPLG_OK for a null or
// empty id (the share list) and for a FileStation path.
int dsmpl_check_folder(const char *folder_id, char *msg, size_t mn);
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
