/*
 * pkg-config-host - links the library at build time (pkg-config) and uses
 * the exports that need no NAS: the version, the normalised server URL of a
 * settings document, the items document of a list answer the host fetched
 * itself, and the masking of secrets in a URL.
 */
#include <stdio.h>
#include <string.h>

#include "rtplg.h"

int main(void) {
    const char *body =
        "{\"success\":true,\"data\":{\"total\":1,\"files\":[{\"isdir\":false,"
        "\"name\":\"a.mkv\",\"path\":\"/video/a.mkv\",\"additional\":{\"size\":42}}]}}";
    const char *url;
    char out[4096];
    int rc, url_ok;

    printf("library %s, caps 0x%X\n", dsmpl_version(), (unsigned)dsmpl_caps());

    url = dsmpl_full_url("{\"FullUrl\":\"  HTTPS://nas.example:5001/  \"}");
    if (url == NULL) {
        printf("full url: %s\n", dsmpl_last_error());
        return 1;
    }
    printf("server: %s\n", url);
    /* `url` lives in this thread's scratch slot: the dsmpl_redact below
     * replaces it, so it is used up before that. */
    url_ok = strcmp(url, "https://nas.example:5001") == 0;

    rc = dsmpl_parse_items(body, "/video", out, (int)sizeof out);
    if (rc != RTPLG_OK) {
        printf("items: status %d: %s\n", rc, dsmpl_last_error());
        return 1;
    }
    printf("items: %s\n", out);

    printf("masked: %s\n",
           dsmpl_redact("https://nas.example:5001/webapi/entry.cgi?api=SYNO.API.Auth"
                        "&account=demo&passwd=demo-password"));
    return url_ok ? 0 : 1;
}
