/*
 * c-host - a minimal host of the DSM client plug-in, written the way a media
 * player uses it:
 *
 *   1. dlopen the shared object by name and look up the exports by name;
 *   2. install a transport of its own with dsmpl_set_io (here: one that
 *      answers from a few canned in-memory DSM answers, so no NAS is needed);
 *   3. check the settings, list the shares and a folder, ask for a stream URL,
 *      and print what comes back.
 *
 * Usage: c-host [path-to-the-shared-object]
 * Without an argument the library is loaded by its plain name, so the dynamic
 * loader's search path decides (LD_LIBRARY_PATH, the run path, the system).
 */
#define _POSIX_C_SOURCE 200809L
#include <dlfcn.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "rtplg.h"

#define LIBRARY_NAME "libquendrel-marlovane-synology-dsm-client.so"

/* ---------------------------------------------------------------------------
 * The exports this host uses, resolved by name.
 */
static struct {
    const char *(*version)(void);
    const char *(*runtime_type)(void);
    int (*caps)(void);
    const rtplg_handler *(*get)(void);
    int (*set_io)(const quendrel_io *io);
    int (*validate)(const char *settings, char *out, int cap);
    int (*list)(const char *settings, const char *folder, char *out, int cap);
    int (*stream_url)(const char *settings, const char *entry, char *out, int cap);
    const char *(*last_error)(void);
    const char *(*result_json)(void);
    void (*forget_tokens)(void);
} lib;

static int resolve(void *handle) {
    const struct {
        const char *name;
        void *slot; /* address of the function pointer in `lib` */
    } syms[] = {
        {"dsmpl_version", &lib.version},         {"dsmpl_runtime_type", &lib.runtime_type},
        {"dsmpl_caps", &lib.caps},               {"rtplg_get", &lib.get},
        {"dsmpl_set_io", &lib.set_io},           {"dsmpl_validate", &lib.validate},
        {"dsmpl_list", &lib.list},               {"dsmpl_stream_url", &lib.stream_url},
        {"dsmpl_last_error", &lib.last_error},   {"dsmpl_result_json", &lib.result_json},
        {"dsmpl_forget_tokens", &lib.forget_tokens},
    };
    size_t i;
    for (i = 0; i < sizeof syms / sizeof syms[0]; i++) {
        void *p = dlsym(handle, syms[i].name);
        if (p == NULL) {
            fprintf(stderr, "c-host: %s: %s\n", syms[i].name, dlerror());
            return -1;
        }
        /* POSIX guarantees that a function pointer fits a void *; ISO C has
         * no cast between the two, so the bits are copied. */
        memcpy(syms[i].slot, &p, sizeof p);
    }
    return 0;
}

/* ---------------------------------------------------------------------------
 * The host transport: a tiny in-memory NAS. It routes on the `api` and
 * `method` query parameters of the request URL and answers like DSM 7 does.
 */
struct canned_nas {
    int requests; /* this host calls from one thread; a real transport locks */
};

static const char INFO_ANSWER[] =
    "{\"success\":true,\"data\":{"
    "\"SYNO.API.Auth\":{\"path\":\"entry.cgi\",\"minVersion\":1,\"maxVersion\":7},"
    "\"SYNO.FileStation.List\":{\"path\":\"entry.cgi\",\"minVersion\":1,\"maxVersion\":2},"
    "\"SYNO.FileStation.Download\":{\"path\":\"entry.cgi\",\"minVersion\":1,\"maxVersion\":2},"
    "\"SYNO.DownloadStation.Task\":{\"path\":\"DownloadStation/task.cgi\",\"minVersion\":1,"
    "\"maxVersion\":3}}}";
static const char LOGIN_ANSWER[] = "{\"success\":true,\"data\":{\"sid\":\"c-host-demo-sid-01\"}}";
static const char WRONG_PASSWORD[] = "{\"success\":false,\"error\":{\"code\":400}}";
static const char LOGOUT_ANSWER[] = "{\"success\":true}";
static const char SHARES_ANSWER[] =
    "{\"success\":true,\"data\":{\"total\":2,\"offset\":0,\"shares\":["
    "{\"isdir\":true,\"name\":\"music\",\"path\":\"/music\"},"
    "{\"isdir\":true,\"name\":\"video\",\"path\":\"/video\"}]}}";
static const char VIDEO_ANSWER[] =
    "{\"success\":true,\"data\":{\"total\":3,\"offset\":0,\"files\":["
    "{\"isdir\":true,\"name\":\"Series\",\"path\":\"/video/Series\"},"
    "{\"isdir\":false,\"name\":\"Big Buck Bunny.mkv\",\"path\":\"/video/Big Buck Bunny.mkv\","
    "\"additional\":{\"size\":276134947,\"time\":{\"mtime\":1700000000}}},"
    "{\"isdir\":false,\"name\":\"trailer.mp4\",\"path\":\"/video/trailer.mp4\","
    "\"additional\":{\"size\":10485760,\"time\":{\"mtime\":1690000000}}}]}}";
static const char NO_SUCH_FOLDER[] = "{\"success\":false,\"error\":{\"code\":408}}";

static int hexval(int c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return -1;
}

/* The percent-decoded value of query parameter `key`, or "" when absent. */
static void query_param(const char *url, const char *key, char *out, size_t n) {
    size_t klen = strlen(key), o = 0;
    const char *p = strchr(url, '?');
    out[0] = '\0';
    while (p != NULL) {
        p++;
        if (strncmp(p, key, klen) == 0 && p[klen] == '=') {
            p += klen + 1;
            while (*p != '\0' && *p != '&' && o + 1 < n) {
                if (*p == '%' && hexval(p[1]) >= 0 && hexval(p[2]) >= 0) {
                    out[o++] = (char)(hexval(p[1]) * 16 + hexval(p[2]));
                    p += 3;
                } else {
                    out[o++] = *p++;
                }
            }
            out[o] = '\0';
            return;
        }
        p = strchr(p, '&');
    }
}

static char *copy_text(const char *s) {
    size_t n = strlen(s) + 1;
    char *c = malloc(n);
    if (c != NULL) memcpy(c, s, n);
    return c;
}

static int nas_get(void *ctx, const char *url, char **body, int64_t *code, char **err) {
    struct canned_nas *nas = ctx;
    char api[64], method[32], arg[256];
    const char *answer = NULL;

    nas->requests++;
    query_param(url, "api", api, sizeof api);
    query_param(url, "method", method, sizeof method);
    if (strcmp(api, "SYNO.API.Info") == 0) {
        answer = INFO_ANSWER;
    } else if (strcmp(api, "SYNO.API.Auth") == 0 && strcmp(method, "login") == 0) {
        query_param(url, "passwd", arg, sizeof arg);
        answer = strcmp(arg, "demo-password") == 0 ? LOGIN_ANSWER : WRONG_PASSWORD;
    } else if (strcmp(api, "SYNO.API.Auth") == 0 && strcmp(method, "logout") == 0) {
        answer = LOGOUT_ANSWER;
    } else if (strcmp(api, "SYNO.FileStation.List") == 0 && strcmp(method, "list_share") == 0) {
        answer = SHARES_ANSWER;
    } else if (strcmp(api, "SYNO.FileStation.List") == 0 && strcmp(method, "list") == 0) {
        query_param(url, "folder_path", arg, sizeof arg);
        answer = strcmp(arg, "/video") == 0 ? VIDEO_ANSWER : NO_SUCH_FOLDER;
    }

    if (answer == NULL) {
        *code = 404;
        answer = "<html><body>page not found</body></html>";
    } else {
        *code = 200;
    }
    *body = copy_text(answer);
    if (*body == NULL) {
        *err = copy_text("out of memory in the host transport");
        return -1;
    }
    return 0;
}

static int nas_post(void *ctx, const char *url, const char *req, const char *type, char **body,
                    int64_t *code, char **err) {
    (void)req;
    (void)type;
    return nas_get(ctx, url, body, code, err); /* the library sends only GETs */
}

static void nas_free(void *ctx, void *p) {
    (void)ctx;
    free(p);
}

/* ---------------------------------------------------------------------------
 * Printing an items document. Its records are compact objects whose members
 * come in a fixed order, each record starting with {"name": ...
 */
static const char *json_string(const char *p, char *out, size_t n) {
    size_t o = 0;
    if (*p != '"') return NULL;
    for (p++; *p != '\0' && *p != '"'; p++) {
        if (*p == '\\' && p[1] != '\0') p++; /* keep the escaped byte (demo only) */
        if (o + 1 < n) out[o++] = *p;
    }
    out[o] = '\0';
    return *p == '"' ? p + 1 : NULL;
}

static void print_items(const char *doc) {
    const char *p = doc;
    int count = 0;
    while ((p = strstr(p, "{\"name\":")) != NULL) {
        char name[256], path[1024];
        const char *size;
        p = json_string(p + 8, name, sizeof name);
        if (p == NULL || strncmp(p, ",\"path\":", 8) != 0) break;
        p = json_string(p + 8, path, sizeof path);
        if (p == NULL) break;
        size = strstr(p, "\"size\":");
        if (strncmp(p, ",\"folder\":true", 14) == 0)
            printf("  [dir ] %-28s %s\n", name, path);
        else
            printf("  [file] %-28s %s (%lld bytes)\n", name, path,
                   size ? strtoll(size + 7, NULL, 10) : -1LL);
        count++;
    }
    printf("  %d item(s)\n", count);
}

/* ---------------------------------------------------------------------------
 */
static char out[64 * 1024];

/* The result of a call: the caller buffer, or the per-thread slot when the
 * document did not fit. */
static int report(const char *what, int rc) {
    if (rc == RTPLG_E_BUFFER) {
        printf("%s: the document needs a larger buffer; from the slot: %s\n", what,
               lib.result_json());
        return 0;
    }
    if (rc != RTPLG_OK) {
        printf("%s: status %d: %s\n", what, rc, lib.last_error());
        return rc;
    }
    return 0;
}

int main(int argc, char **argv) {
    const char *path = argc > 1 ? argv[1] : LIBRARY_NAME;
    const char *settings =
        "{\"Host\":\"nas.example\",\"Port\":5001,\"UseHttps\":true,"
        "\"UserName\":\"demo\",\"Password\":\"demo-password\"}";
    const char *bad_password =
        "{\"Host\":\"nas.example\",\"Port\":5001,\"UseHttps\":true,"
        "\"UserName\":\"demo\",\"Password\":\"guess\"}";
    struct canned_nas nas = {0};
    quendrel_io io;
    const rtplg_handler *table;
    void *handle;
    int rc, failures = 0;

    handle = dlopen(path, RTLD_NOW | RTLD_LOCAL);
    if (handle == NULL) {
        fprintf(stderr, "c-host: cannot load %s: %s\n", path, dlerror());
        return 2;
    }
    if (resolve(handle) != 0) return 2;
    printf("library %s, runtime %s, caps 0x%X\n", lib.version(), lib.runtime_type(),
           (unsigned)lib.caps());

    /* The table is copied by the library; `nas` must outlive its use. */
    io.ctx = &nas;
    io.http_get = nas_get;
    io.http_post = nas_post;
    io.free_buf = nas_free;
    if (lib.set_io(&io) != RTPLG_OK) {
        fprintf(stderr, "c-host: the transport was refused\n");
        return 2;
    }

    rc = lib.validate(settings, out, (int)sizeof out);
    failures += report("check", rc) != 0;
    if (rc == RTPLG_OK) printf("check: %s\n", out);

    rc = lib.list(settings, NULL, out, (int)sizeof out);
    failures += report("shares", rc) != 0;
    if (rc == RTPLG_OK) {
        printf("shares:\n");
        print_items(out);
    }

    /* The handler table takes the transport with each call. */
    table = lib.get();
    rc = table->list(&io, settings, "/video", out, (int)sizeof out);
    failures += report("/video", rc) != 0;
    if (rc == RTPLG_OK) {
        printf("/video:\n");
        print_items(out);
    }

    rc = lib.stream_url(settings, "{\"id\":\"/video/Big Buck Bunny.mkv\"}", out, (int)sizeof out);
    failures += report("stream", rc) != 0;
    if (rc == RTPLG_OK) printf("stream: %s\n", out);

    /* Two failures, as a host sees them. */
    rc = lib.list(settings, "/missing", out, (int)sizeof out);
    printf("/missing: status %d, document %s\n", rc, out);
    failures += rc != RTPLG_E_NOTFOUND;
    rc = lib.validate(bad_password, out, (int)sizeof out);
    printf("wrong password: status %d, message \"%s\"\n", rc, lib.last_error());
    failures += rc != RTPLG_E_AUTH;

    printf("%d request(s) reached the host transport\n", nas.requests);
    /* Before unloading: the library has no teardown of its own, so the host
     * empties the session-id cache (and uninstalls its transport, whose
     * context is about to go away). */
    lib.set_io(NULL);
    lib.forget_tokens();
    dlclose(handle);
    return failures == 0 ? 0 : 1;
}
