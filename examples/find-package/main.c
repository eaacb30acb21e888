/*
 * find-package-host - links the library at build time (CMake package
 * quendrel::dsm-client) and lists the shares of a NAS that is played by the
 * library's built-in scripted transport: each request URL the library will
 * send is given its canned answer with dsmpl_fake_set.
 */
#include <stdio.h>
#include <string.h>

#include "rtplg.h"

/* Runs one share listing against scripted answers and exits 0 only if the shared folder comes
   back. The routes are set before dsmpl_list runs, and they chain: the API-info answer gives the
   script path for the login and list URLs, and the login answer gives the session id that ends the
   list URL. */
#define WEBAPI "http://nas.example:5000/webapi/"

/* No scheme or port is given, so the routes count on the library filling in http and 5000, as
   WEBAPI spells them. */
static const char SETTINGS[] =
    "{\"Host\":\"nas.example\",\"UserName\":\"demo\",\"Password\":\"demo-password\"}";

int main(void) {
    char out[16384];
    int rc;

    printf("library %s (%s)\n", dsmpl_version(), dsmpl_runtime_type());

    dsmpl_use_fake();
    dsmpl_fake_reset();
    dsmpl_fake_set("GET", WEBAPI "query.cgi?api=SYNO.API.Info&version=1&method=query&query=all",
                   200,
                   "{\"success\":true,\"data\":{"
                   "\"SYNO.API.Auth\":{\"path\":\"entry.cgi\",\"maxVersion\":7},"
                   "\"SYNO.FileStation.List\":{\"path\":\"entry.cgi\",\"maxVersion\":2},"
                   "\"SYNO.FileStation.Download\":{\"path\":\"entry.cgi\",\"maxVersion\":2},"
                   "\"SYNO.DownloadStation.Task\":{\"path\":\"DownloadStation/task.cgi\","
                   "\"maxVersion\":3}}}");
    /* The account and password repeat those in SETTINGS; change them together, or the login
       request finds no route. */
    dsmpl_fake_set("GET",
                   WEBAPI "entry.cgi?api=SYNO.API.Auth&version=6&method=login"
                          "&account=demo&passwd=demo-password&format=sid",
                   200, "{\"success\":true,\"data\":{\"sid\":\"fp-demo-sid\"}}");
    /* The additional value is the percent-encoded list ["real_path","owner","time","size"]. */
    dsmpl_fake_set("GET",
                   WEBAPI "entry.cgi?api=SYNO.FileStation.List&version=2&method=list_share"
                          "&offset=0&limit=500&sort_by=name&sort_direction=asc&filetype=all"
                          "&additional=%5B%22real_path%22%2C%22owner%22%2C%22time%22%2C%22size%22%5D"
                          "&session=FileStation&_sid=fp-demo-sid",
                   200,
                   "{\"success\":true,\"data\":{\"total\":1,\"shares\":"
                   "[{\"isdir\":true,\"name\":\"video\",\"path\":\"/video\"}]}}");

    /* The NULL folder asks for the shares rather than a folder's contents. */
    rc = dsmpl_list(SETTINGS, NULL, out, (int)sizeof out);
    if (rc != RTPLG_OK) {
        /* The last URL shows which request stopped the call, for instance one that differs from
           its scripted route. */
        printf("list: status %d: %s\n(last request: %s)\n", rc, dsmpl_last_error(),
               dsmpl_fake_last_url());
        return 1;
    }
    printf("shares: %s\n", out);
    printf("requests: %d\n", dsmpl_fake_calls(NULL, NULL));
    return strstr(out, "\"path\":\"/video\"") != NULL ? 0 : 1;
}
