#!/usr/bin/env python3
"""End-to-end tests of the API layouts and of folders as NAS owners have them:
the command-line host (its --json documents), the shared object it loads and
the DSM simulator, over loopback. Also the simulator's own rules, which the
other tests rely on to be as strict as a real NAS.

Run one group:  python3 e2e_layouts.py Layouts   (CTest runs each group)
"""
import http.client
import json
import os
import sys
import time
import urllib.error
import urllib.parse

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from e2e_support import (KNOWN_FAULTS, STEP_TIMEOUT, E2ETest, empty_files, known_fault,  # noqa: E402
                         main, write_file)

LAYOUTS = ("dsm7", "dsm6", "dsm5")
LINK = "https://example.org/media/Some Show S01E01.mkv"


def names_of(doc):
    return [i["name"] for i in doc["items"]]


class Layouts(E2ETest):
    """Each layout through dsmpl: shares, a folder, a stream that plays, a task."""

    def setUp(self):
        super().setUp()
        self.movie = os.urandom(70000)
        write_file(os.path.join(self.root, "video/Films/Film (2001) [1080p].mkv"), 0, data=self.movie)
        write_file(os.path.join(self.root, "video/Films/notes.txt"), 0, data=b"notes\n")
        os.makedirs(os.path.join(self.root, "video/incoming"))
        os.makedirs(os.path.join(self.root, "music"))

    def test_list_stream_and_queue_on_every_layout(self):
        for layout in LAYOUTS:
            with self.subTest(layout=layout):
                s = self.sim("--layout", layout)
                r = self.cli(s, "--json", "ls")
                self.assertExit(r, "OK")
                self.assertEqual(sorted(names_of(r.json())), ["music", "video"])
                r = self.cli(s, "--json", "ls", "/video/Films")
                self.assertExit(r, "OK")
                self.assertEqual(sorted(names_of(r.json())), ["Film (2001) [1080p].mkv", "notes.txt"])

                out = os.path.join(self.tmp, "range-%s.bin" % layout)
                before = s.stats()["list_requests"]
                r = self.cli(s, "--json", "stream", "/video/Films/Film (2001) [1080p].mkv",
                             "--range", "100-9099", "--output", out)
                self.assertExit(r, "OK")
                # DSM 5 ignores the JSON array of `additional` (FieldFaults shows it).
                if layout != "dsm5" or "v1-additional" not in KNOWN_FAULTS:
                    self.assertEqual(r.json()["size"], len(self.movie))
                with open(out, "rb") as f:
                    self.assertEqual(f.read(), self.movie[100:9100])
                self.assertEqual(s.stats()["list_requests"] - before, 1, "one list request per stream")

                r = self.cli(s, "--json", "download", LINK, "--dest", "video/incoming", "--allow-writes")
                self.assertExit(r, "OK")
                tasks = s.control("tasks")["tasks"]
                self.assertEqual([(t["additional"]["detail"]["uri"], t["additional"]["detail"]["destination"])
                                  for t in tasks], [(LINK, "video/incoming")])
                st = s.stats()
                self.assertEqual(st["logins_failed"], 0)
                self.assertEqual(st["discoveries"], st["logins_ok"], "one discovery per process")

    def test_without_download_station_on_every_layout(self):
        for layout in LAYOUTS:
            with self.subTest(layout=layout):
                s = self.sim("--layout", layout, "--no-download-station")
                self.assertExit(self.cli(s, "ls", "/video/Films"), "OK")
                r = self.cli(s, "download", LINK, "--dest", "video/incoming", "--allow-writes")
                self.assertExit(r, "NOTSUPPORTED")
                self.assertIn("SYNO.DownloadStation.Task", r.err)


class RealWorldNames(E2ETest):
    """A folder as a Mac-using NAS owner has it. Entries whose path the library
    cannot use (a CR, a tab) are left out; every other name lists and streams,
    each stream with one filtered list request."""

    USABLE = [
        "Film [1080p].mkv",
        "[x] Special.mkv",
        "Star * Wars.mkv",
        "What? Why?.mkv",
        "Show, The (2001).mkv",
        "a,b,c.mkv",
        "back\\slash.mkv",
        "Ünïcödé – 日本語.mkv",
        "quote 'single' \"double\".mkv",
        "brace {1} & co #2.mkv",
    ]
    UNUSABLE = ["Icon\r", "tab\there.mkv", "line\nfeed.mkv"]
    FOLDER = "/video/Mac Share"
    # Fillers that sort before every other name, so that the first left-out
    # entry ("Icon\r") opens the second page of 500.
    FILLERS = 496

    def setUp(self):
        super().setUp()
        self.data = {}
        base = os.path.join(self.root, self.FOLDER[1:])
        for i, n in enumerate(self.USABLE + self.UNUSABLE):
            blob = os.urandom(2000 + i)
            self.data[n] = blob
            write_file(os.path.join(base, n), 0, data=blob)
        empty_files(base, "0 filler %04d.mkv", self.FILLERS)

    def test_listing_leaves_out_only_the_unusable_entries(self):
        s = self.sim()
        r = self.cli(s, "--json", "ls", self.FOLDER)
        self.assertExit(r, "OK")
        got = names_of(r.json())
        want = self.USABLE + ["0 filler %04d.mkv" % i for i in range(self.FILLERS)]
        self.assertEqual(sorted(got), sorted(want))
        self.assertEqual(len(set(i["path"] for i in r.json()["items"])), len(want))
        self.assertEqual(s.stats()["list_requests"], 2)

    def test_each_name_streams_with_one_list_request(self):
        s = self.sim()
        out = os.path.join(self.tmp, "range.bin")
        for n in self.USABLE:
            if "\\" in n and "backslash-path" in KNOWN_FAULTS:
                continue  # the server reads "\\" as an escape: FieldFaults shows it
            with self.subTest(name=n):
                before = s.stats()["list_requests"]
                path = self.FOLDER + "/" + n
                r = self.cli(s, "--json", "stream", path, "--range", "0-1499", "--output", out)
                self.assertExit(r, "OK")
                self.assertEqual((r.json()["id"], r.json()["size"]), (path, len(self.data[n])))
                with open(out, "rb") as f:
                    self.assertEqual(f.read(), self.data[n][:1500])
                self.assertEqual(s.stats()["list_requests"] - before, 1)

    def test_unusable_entry_does_not_break_its_neighbours(self):
        s = self.sim()
        for n in self.UNUSABLE:
            with self.subTest(name=repr(n)):
                r = self.cli(s, "stream", self.FOLDER + "/" + n)
                self.assertNotEqual(r.code, 0, str(r))
        r = self.cli(s, "--json", "stream", self.FOLDER + "/Film [1080p].mkv")
        self.assertExit(r, "OK")


class Churn(E2ETest):
    """A folder that gains and loses entries while it is paged through: the
    listing ends, succeeds and holds every path once."""

    COUNT = 1700

    def test_listing_of_a_changing_folder(self):
        base = os.path.join(self.root, "video/Busy")
        empty_files(base, "Clip %05d.mkv", self.COUNT)
        s = self.sim("--churn", "/video/Busy")
        r = self.cli(s, "--json", "ls", "/video/Busy", timeout=120)
        self.assertExit(r, "OK")
        paths = [i["path"] for i in r.json()["items"]]
        self.assertEqual(len(paths), len(set(paths)), "a path listed twice")
        self.assertTrue(all(p.startswith("/video/Busy/") for p in paths))
        pages = s.stats()["list_requests"]
        self.assertGreaterEqual(pages, 4)
        added = [n for n in os.listdir(base) if n.startswith("!new ")]
        self.assertEqual(len(added), 3 * pages)
        # Entries that were there all along and never moved behind the
        # reader are all listed.
        self.assertIn("/video/Busy/Clip 00000.mkv", paths)


class HugeFolder(E2ETest):
    """100,000 entries through dsmpl and the simulator; the time is printed."""

    COUNT = 100000

    def test_hundred_thousand_entries(self):
        empty_files(os.path.join(self.root, "video/Huge"), "Episode %06d.mkv", self.COUNT)
        s = self.sim()
        started = time.monotonic()
        r = self.cli(s, "--json", "ls", "/video/Huge", timeout=240)
        elapsed = time.monotonic() - started
        self.assertExit(r, "OK")
        items = r.json()["items"]
        self.assertEqual(len(items), self.COUNT)
        self.assertEqual(len({i["path"] for i in items}), self.COUNT)
        self.assertEqual(s.stats()["list_requests"], self.COUNT // 500)
        pages = self.page_times(s, "/video/Huge")
        print("\nHugeFolder: %d entries listed through dsmpl in %.2f s (%d pages); one page of 500 "
              "from the simulator: median %.2f ms, slowest %.2f ms of %d; load %.2f"
              % (self.COUNT, elapsed, self.COUNT // 500, pages[len(pages) // 2] * 1000,
                 pages[-1] * 1000, len(pages), os.getloadavg()[0]))

    def test_over_the_limit_is_said_in_words(self):
        # One more than one listing returns: the library's limit, said as such.
        empty_files(os.path.join(self.root, "video/Huger"), "Episode %06d.mkv", self.COUNT + 1)
        empty_files(os.path.join(self.root, "video/Huger/Season 1"), "Episode %02d.mkv", 3)
        s = self.sim()
        r = self.cli(s, "-q", "ls", "/video/Huger", timeout=240)
        self.assertExit(r, "PROTOCOL")
        self.assertEqual(r.err, "dsmpl: ls: this folder holds more than 100,000 entries, the most one listing "
                                "returns: list a subfolder\n")
        r = self.cli(s, "-q", "ls", "/video/Huger/Season 1")
        self.assertExit(r, "OK")
        self.assertEqual(len(r.out.splitlines()), 3)

    def page_times(self, s, folder):
        """Seconds per page of 500 with all extra fields, over one keep-alive
        connection, sorted."""
        sid = s.login("admin", self.PASSWORD)
        conn = http.client.HTTPConnection("127.0.0.1", s.port, timeout=60)
        times = []
        for offset in range(0, self.COUNT, 5000):
            q = urllib.parse.urlencode(dict(
                api="SYNO.FileStation.List", version="2", method="list", folder_path=folder,
                offset=offset, limit=500, additional='["real_path","size","owner","time","type"]',
                _sid=sid))
            started = time.perf_counter()
            conn.request("GET", "/webapi/entry.cgi?" + q)
            answer = conn.getresponse().read()
            times.append(time.perf_counter() - started)
            self.assertEqual(len(json.loads(answer)["data"]["files"]), 500)
        conn.close()
        return sorted(times)


class FieldFaults(E2ETest):
    """What real servers do to the library in the field, through dsmpl: a
    comma in a task link, List version 1 of DSM 5, a backslash in a stream
    path, a file gone after its URL was made. Tests marked with known_fault()
    show a fault the library does not handle yet."""

    COMMA_LINKS = [
        "http://example.org/media/a,b.mkv",
        "magnet:?xt=urn:btih:0123456789abcdef0123456789abcdef01234567&dn=Show, The S01",
    ]

    def setUp(self):
        super().setUp()
        self.data = {n: os.urandom(3000 + i) for i, n in enumerate(["plain.mkv", "back\\slash.mkv",
                                                                     "two\\\\back, and comma.mkv"])}
        for n, blob in self.data.items():
            write_file(os.path.join(self.root, "video/Films", n), 0, data=blob)
        os.makedirs(os.path.join(self.root, "video/incoming"))

    @known_fault("comma-link")
    def test_link_with_a_comma_is_one_task(self):
        # Each "," of the link goes as %2C inside the one URI; the server's
        # one decoding leaves "%2C", which it does not split.
        for layout in LAYOUTS:
            for link in self.COMMA_LINKS:
                with self.subTest(layout=layout, link=link):
                    s = self.sim("--layout", layout)
                    r = self.cli(s, "--json", "download", link, "--dest", "video/incoming", "--allow-writes")
                    self.assertExit(r, "OK")
                    tasks = s.control("tasks")["tasks"]
                    self.assertEqual([t["additional"]["detail"]["uri"] for t in tasks],
                                     [link.replace(",", "%2C")])
                    self.assertEqual(s.stats()["task_creates"], 1)

    @known_fault("v1-additional")
    def test_dsm5_listing_has_sizes_and_times(self):
        s = self.sim("--layout", "dsm5")
        r = self.cli(s, "--json", "ls", "/video/Films")
        self.assertExit(r, "OK")
        items = {i["name"]: i for i in r.json()["items"]}
        self.assertEqual(sorted(items), sorted(self.data))
        for n, blob in self.data.items():
            with self.subTest(name=n):
                self.assertEqual(items[n]["size"], len(blob))
                mtime = os.stat(os.path.join(self.root, "video/Films", n)).st_mtime
                self.assertEqual(items[n]["mtime_ms"] // 1000, int(mtime))
        out = os.path.join(self.tmp, "dsm5.bin")
        r = self.cli(s, "--json", "stream", "/video/Films/plain.mkv", "--range", "0-99", "--output", out)
        self.assertExit(r, "OK")
        self.assertEqual(r.json()["size"], len(self.data["plain.mkv"]))

    @known_fault("backslash-path")
    def test_backslash_path_streams(self):
        # The server reads "\\" in a raw path as the escape of the next
        # character: such a path goes as a one-element JSON array.
        out = os.path.join(self.tmp, "bs.bin")
        for layout in LAYOUTS:
            s = self.sim("--layout", layout)
            for n in ("back\\slash.mkv", "two\\\\back, and comma.mkv"):
                with self.subTest(layout=layout, name=n):
                    r = self.cli(s, "--json", "stream", "/video/Films/" + n, "--range", "10-1009",
                                 "--output", out)
                    self.assertExit(r, "OK")
                    with open(out, "rb") as f:
                        self.assertEqual(f.read(), self.data[n][10:1010])

    def stream_gone_file(self, layout):
        """dsmpl stream --head of a file that --churn takes away after its
        page was listed: after stream found it, before it is fetched."""
        folder = os.path.join(self.root, "video/Busy-" + layout)
        write_file(os.path.join(folder, "a.mkv"), 0, data=b"a" * 100)
        write_file(os.path.join(folder, "z.mkv"), 0, data=b"z" * 100)
        s = self.sim("--layout", layout, "--churn", "/video/Busy-" + layout)
        r = self.cli(s, "stream", "/video/Busy-%s/z.mkv" % layout, "--head", "16",
                     "--output", os.path.join(self.tmp, "gone.bin"))
        self.assertFalse(os.path.exists(os.path.join(folder, "z.mkv")))
        return r

    def test_file_gone_after_its_url_was_made(self):
        for layout, status in (("dsm7", "HTTP 502"), ("dsm6", "HTTP 404"), ("dsm5", "HTTP 404")):
            with self.subTest(layout=layout):
                r = self.stream_gone_file(layout)
                self.assertExit(r, "PROTOCOL")
                self.assertIn("(%s" % status, r.err)
                self.assertNotIn("<html>", r.err)

    @known_fault("head-message")
    def test_file_gone_is_told_as_not_sent(self):
        r = self.stream_gone_file("dsm7")
        self.assertExit(r, "PROTOCOL")
        self.assertIn("the NAS did not send the file (HTTP 502)", r.err)


class SimulatorRules(E2ETest):
    """The simulator's strictness, through raw Web API requests."""

    def setUp(self):
        super().setUp()
        write_file(os.path.join(self.root, "video/Show, The.mkv"), 0, data=b"S" * 3000)
        write_file(os.path.join(self.root, "video/Show.mkv"), 0, data=b"s" * 10)
        write_file(os.path.join(self.root, "video/ Theatre.mkv"), 0, data=b"t" * 10)
        write_file(os.path.join(self.root, "video/Ünï 1.mkv"), 0, data=b"u")
        write_file(os.path.join(self.root, "video/日本.mkv"), 0, data=b"j")

    def list_call(self, s, sid, cgi="entry.cgi", version="2", **params):
        return s.api(cgi, api="SYNO.FileStation.List", version=version, method="list",
                     folder_path="/video", _sid=sid, **params)

    def download(self, s, sid, path, cgi="entry.cgi", version="2"):
        try:
            return s.api_raw(cgi, api="SYNO.FileStation.Download", version=version,
                             method="download", mode="open", path=path, _sid=sid)
        except urllib.error.HTTPError as e:
            return e.code, e.headers.get("Content-Type", ""), e.read()

    @staticmethod
    def paths(layout):
        """(auth CGI, list CGI, list version, download CGI, download version) of a layout."""
        if layout == "dsm5":
            return ("auth.cgi", "FileStation/file_share.cgi", "1", "FileStation/file_download.cgi", "1")
        return ("entry.cgi" if layout == "dsm7" else "auth.cgi", "entry.cgi", "2", "entry.cgi", "2")

    @staticmethod
    def get_from(s, source, cgi, **params):
        """A Web API GET sent from the loopback address `source`: (HTTP status, body bytes)."""
        conn = http.client.HTTPConnection("127.0.0.1", s.port, timeout=STEP_TIMEOUT,
                                          source_address=(source, 0))
        try:
            conn.request("GET", "/webapi/%s?%s" % (cgi, urllib.parse.urlencode(params)))
            r = conn.getresponse()
            return r.status, r.read()
        finally:
            conn.close()

    def test_session_bound_to_the_login_address(self):
        for layout in LAYOUTS:
            auth, lcgi, lv, dcgi, dv = self.paths(layout)
            calls = [  # cgi, parameters, body of a success
                (lcgi, dict(api="SYNO.FileStation.List", version=lv, method="list_share"), None),
                (dcgi, dict(api="SYNO.FileStation.Download", version=dv, method="download",
                            path='["/video/Show.mkv"]'), b"s" * 10),
                ("DownloadStation/task.cgi", dict(api="SYNO.DownloadStation.Task", version="1", method="list"),
                 None),
            ]
            for check in (True, False):
                with self.subTest(layout=layout, ip_check=check):
                    s = self.sim("--layout", layout, *(["--ip-check"] if check else []))
                    _, body = self.get_from(s, "127.0.0.1", auth, api="SYNO.API.Auth", version="3",
                                            method="login", account="admin", passwd=self.PASSWORD,
                                            format="sid")
                    sid = json.loads(body)["data"]["sid"]
                    for source in ("127.0.0.2", "127.0.0.1"):
                        for cgi, params, whole in calls:
                            status, body = self.get_from(s, source, cgi, _sid=sid, **params)
                            self.assertEqual(status, 200)
                            if check and source != "127.0.0.1":
                                self.assertEqual(json.loads(body), {"error": {"code": 150}, "success": False})
                            elif whole is not None:
                                self.assertEqual(body, whole)
                            else:
                                self.assertTrue(json.loads(body)["success"], body)
                    # The session lives on for the address that logged in.
                    st = s.stats()
                    self.assertEqual((st["ip_mismatch"], st["sessions"], st["logins_ok"]),
                                     (3 if check else 0, 1, 1))
                    self.assertEqual(st["logins_per_account"], {"admin": 1})

    def test_task_links_split_on_decoded_commas(self):
        magnet = "magnet:?xt=urn:btih:0123456789abcdef0123456789abcdef01234567&dn=Show, The S01"
        cases = [  # uri as sent (before the one encoding of the query), error, uris queued
            ("http://example.org/a,b.mkv", 101, ["http://example.org/a"]),
            (magnet, 101, [magnet.split(",")[0]]),
            ("http://example.org/a%2Cb.mkv", None, ["http://example.org/a%2Cb.mkv"]),
            (magnet.replace(",", "%2C"), None, [magnet.replace(",", "%2C")]),
            ("http://example.org/1.mkv,ftp://example.org/2.mkv", None,
             ["http://example.org/1.mkv", "ftp://example.org/2.mkv"]),
        ]
        for layout in LAYOUTS:
            s = self.sim("--layout", layout)
            sid = s.login("admin", self.PASSWORD, cgi=self.paths(layout)[0], version="3")
            queued = 0
            for uri, code, want in cases:
                with self.subTest(layout=layout, uri=uri):
                    a = s.api("DownloadStation/task.cgi", api="SYNO.DownloadStation.Task", version="1",
                              method="create", uri=uri, destination="video", _sid=sid)
                    self.assertEqual(a, {"error": {"code": code}, "success": False} if code else {"success": True})
                    tasks = s.control("tasks")["tasks"][queued:]
                    self.assertEqual([t["additional"]["detail"]["uri"] for t in tasks], want)
                    queued += len(want)
            st = s.stats()
            self.assertEqual((st["task_creates"], st["tasks_created"]), (len(cases), queued))

    def test_additional_forms_per_layout(self):
        comma, array = "real_path,owner,time,size", '["real_path","owner","time","size"]'
        # layout, form, extra fields present
        cases = [("dsm5", comma, True), ("dsm5", array, False),
                 ("dsm6", comma, False), ("dsm6", array, True),
                 ("dsm7", comma, False), ("dsm7", array, True)]
        sims = {l: self.sim("--layout", l) for l in LAYOUTS}
        sids = {l: sims[l].login("admin", self.PASSWORD, cgi=self.paths(l)[0], version="3") for l in LAYOUTS}
        for layout, form, extra in cases:
            with self.subTest(layout=layout, form=form):
                _, lcgi, lv, _, _ = self.paths(layout)
                a = self.list_call(sims[layout], sids[layout], cgi=lcgi, version=lv, additional=form,
                                   pattern="Show.mkv")
                f = a["data"]["files"][0]
                self.assertEqual(f["name"], "Show.mkv")
                if extra:
                    self.assertEqual(f["additional"]["size"], 10)
                    self.assertGreater(f["additional"]["time"]["mtime"], 1000000000)
                    self.assertEqual(f["additional"]["real_path"], "/volume1/video/Show.mkv")
                else:
                    self.assertNotIn("additional", f)

    def test_plain_http_to_the_https_port(self):
        for layout in LAYOUTS:
            with self.subTest(layout=layout):
                s = self.sim("--layout", layout, https=True)
                for _ in range(2):
                    conn = http.client.HTTPConnection("127.0.0.1", s.port, timeout=STEP_TIMEOUT)
                    conn.request("GET", "/webapi/query.cgi?api=SYNO.API.Info&version=1&method=query&query=all")
                    r = conn.getresponse()
                    body = r.read().decode()
                    conn.close()
                    self.assertEqual((r.status, r.headers["Server"], r.headers["Content-Type"]),
                                     (400, "nginx", "text/html"))
                    self.assertIn("<title>400 The plain HTTP request was sent to HTTPS port</title>", body)
                # HTTPS on the same port goes on as before.
                a = s.api("query.cgi", api="SYNO.API.Info", version="1", method="query", query="SYNO.API.Auth")
                self.assertTrue(a["success"])
                st = s.stats()
                self.assertEqual((st["plain_to_https"], st["discoveries"]), (2, 1))

    def test_redirect_to_https(self):
        for layout in LAYOUTS:
            with self.subTest(layout=layout):
                tls = self.sim("--layout", layout, https=True)
                s = self.sim("--layout", layout, "--redirect-https", str(tls.port))
                target = "/webapi/query.cgi?api=SYNO.API.Info&version=1&method=query&query=all"
                for host in ("127.0.0.1", "localhost"):
                    conn = http.client.HTTPConnection("127.0.0.1", s.port, timeout=STEP_TIMEOUT)
                    conn.request("GET", target, headers={"Host": "%s:%d" % (host, s.port)})
                    r = conn.getresponse()
                    body = r.read()
                    conn.close()
                    self.assertEqual((r.status, r.headers["Location"]),
                                     (301, "https://%s:%d%s" % (host, tls.port, target)))
                    self.assertIn(b"301 Moved Permanently", body)
                st = s.stats()   # the control routes still answer
                self.assertEqual((st["redirects"], st["discoveries"]), (2, 0))

    def test_account_without_file_station(self):
        for layout in LAYOUTS:
            with self.subTest(layout=layout):
                auth, lcgi, lv, dcgi, dv = self.paths(layout)
                s = self.sim("--layout", layout, users=["admin:" + self.PASSWORD, "tv:Tv-Pass-1:no-filestation"])
                sid = s.login("tv", "Tv-Pass-1", cgi=auth, version="3")
                a = s.api(lcgi, api="SYNO.FileStation.List", version=lv, method="list_share", _sid=sid)
                self.assertEqual(a, {"error": {"code": 160}, "success": False})
                status, _, body = self.download(s, sid, '["/video/Show.mkv"]', cgi=dcgi, version=dv)
                self.assertEqual((status, json.loads(body)), (200, {"error": {"code": 160}, "success": False}))
                a = s.api("DownloadStation/task.cgi", api="SYNO.DownloadStation.Task", version="1",
                          method="list", _sid=sid)
                self.assertTrue(a["success"], a)
                sid = s.login("admin", self.PASSWORD, cgi=auth, version="3")
                a = s.api(lcgi, api="SYNO.FileStation.List", version=lv, method="list_share", _sid=sid)
                self.assertTrue(a["success"], a)
                self.assertEqual(s.stats()["logins_per_account"], {"admin": 1, "tv": 1})

    def test_device_id_on_every_login_that_asks_on_dsm7(self):
        cases = [  # layout, cgi, version, enable_device_token, key, token given
            ("dsm7", "entry.cgi", "6", "yes", "device_id", True),
            ("dsm7", "entry.cgi", "6", None, "device_id", False),
            ("dsm7", "entry.cgi", "7", "yes", "device_id", False),
            ("dsm6", "auth.cgi", "6", "yes", "did", False),
        ]
        for layout, cgi, version, enable, key, given in cases:
            with self.subTest(layout=layout, version=version, enable=enable):
                s = self.sim("--layout", layout)
                extra = {"enable_device_token": enable, "device_name": "tv"} if enable else {}
                a = s.api(cgi, api="SYNO.API.Auth", version=version, method="login", account="admin",
                          passwd=self.PASSWORD, format="sid", **extra)
                self.assertTrue(a["success"], a)
                if given:
                    self.assertRegex(a["data"][key], r"^[A-Za-z0-9_-]{20,}$")
                elif layout == "dsm7":
                    self.assertEqual(a["data"][key], "")
                else:
                    self.assertNotIn(key, a["data"])
                self.assertEqual(s.stats()["tokens_issued"], 1 if given else 0)

    def test_versions_and_paths_per_layout(self):
        cases = [  # layout, cgi, api, version, want error (None: success)
            ("dsm7", "entry.cgi", "SYNO.FileStation.List", "3", 104),
            ("dsm6", "entry.cgi", "SYNO.FileStation.List", "2", None),
            ("dsm6", "DownloadStation/task.cgi", "SYNO.DownloadStation.Task", "3", 104),
            ("dsm6", "DownloadStation/task.cgi", "SYNO.DownloadStation.Task", "1", None),
            ("dsm5", "FileStation/file_share.cgi", "SYNO.FileStation.List", "2", 104),
            ("dsm5", "FileStation/file_share.cgi", "SYNO.FileStation.List", "1", None),
            ("dsm5", "entry.cgi", "SYNO.FileStation.List", "1", 102),
        ]
        sims = {l: self.sim("--layout", l) for l in LAYOUTS}
        sids = {l: sims[l].login("admin", self.PASSWORD, cgi="entry.cgi" if l == "dsm7" else "auth.cgi",
                                 version="3") for l in LAYOUTS}
        for layout, cgi, api, version, code in cases:
            with self.subTest(layout=layout, cgi=cgi, version=version):
                method = "list"
                a = sims[layout].api(cgi, api=api, version=version, method=method, folder_path="/video",
                                     _sid=sids[layout])
                if code is None:
                    self.assertTrue(a["success"], a)
                else:
                    self.assertEqual(a, {"error": {"code": code}, "success": False})
        # Auth lives only where the layout says.
        a = sims["dsm6"].api("entry.cgi", api="SYNO.API.Auth", version="6", method="login",
                             account="admin", passwd=self.PASSWORD)
        self.assertEqual(a["error"]["code"], 102)
        self.assertEqual(sims["dsm6"].stats()["discoveries"], 0)

    def test_dead_session_answers(self):
        s = self.sim("--dead-session", "SYNO.FileStation.Download=106")
        sid = s.login("admin", self.PASSWORD)
        self.assertTrue(self.list_call(s, sid)["success"])
        self.assertEqual(self.list_call(s, "never-handed-out")["error"]["code"], 119)
        self.assertEqual(s.control("expire")["expired"], 1)
        self.assertEqual(self.list_call(s, sid)["error"]["code"], 119)   # the default
        for code in (105, 106, 107, 119):
            with self.subTest(code=code):
                sid = s.login("admin", self.PASSWORD)
                self.assertEqual(s.control("expire", code=str(code), api="SYNO.FileStation.List")["expired"], 1)
                self.assertEqual(self.list_call(s, sid), {"error": {"code": code}, "success": False})
                status, ctype, body = self.download(s, sid, "/video/Show.mkv")
                self.assertEqual((status, json.loads(body)), (200, {"error": {"code": 106}, "success": False}))
                self.assertEqual(self.list_call(s, "never-handed-out")["error"]["code"], 119)
        # A logged-out id counts as ended too; a code for every API at once.
        s.control("deadcode", code="107")
        sid = s.login("admin", self.PASSWORD)
        s.api("entry.cgi", api="SYNO.API.Auth", version="6", method="logout", _sid=sid)
        a = s.api("DownloadStation/task.cgi", api="SYNO.DownloadStation.Task", version="1",
                  method="list", _sid=sid)
        self.assertEqual(a["error"]["code"], 107)
        self.assertEqual(s.stats()["sessions"], 0)

    def test_denied_folder(self):
        os.makedirs(os.path.join(self.root, "private"))
        write_file(os.path.join(self.root, "private/secret.mkv"), 0, data=b"x")
        s = self.sim("--deny", "/private")
        sid = s.login("admin", self.PASSWORD)
        a = s.api("entry.cgi", api="SYNO.FileStation.List", version="2", method="list",
                  folder_path="/private", _sid=sid)
        self.assertEqual(a, {"error": {"code": 105}, "success": False})
        status, _, body = self.download(s, sid, '["/private/secret.mkv"]')
        self.assertEqual((status, json.loads(body)["error"]["code"]), (200, 105))
        self.assertTrue(self.list_call(s, sid)["success"])

    def test_account_refusals(self):
        states = [("disabled", 401), ("otp-not-set-up", 406), ("expired-cannot-change", 408),
                  ("expired", 409), ("must-change", 410)]
        s = self.sim(users=["admin:" + self.PASSWORD] +
                     ["u-%s:Pass-%s:%s" % (f, f, f) for f, _ in states])
        for flag, code in states:
            with self.subTest(flag=flag):
                a = s.api("entry.cgi", api="SYNO.API.Auth", version="6", method="login",
                          account="u-" + flag, passwd="Pass-" + flag, format="sid")
                self.assertEqual(a, {"error": {"code": code}, "success": False})
                a = s.api("entry.cgi", api="SYNO.API.Auth", version="6", method="login",
                          account="u-" + flag, passwd="wrong", format="sid")
                self.assertEqual(a["error"]["code"], 400)
        st = s.stats()
        self.assertEqual((st["logins_ok"], st["logins_failed"]), (0, 2 * len(states)))

    def test_download_path_forms(self):
        write_file(os.path.join(self.root, "video/back\\slash.mkv"), 0, data=b"B" * 20)
        missing = "missing"
        cases = [  # path parameter, HTTP status, content type start, body start
            ("/video/Show, The.mkv", missing, None, None),
            ('["/video/Show, The.mkv"]', 200, "video/x-matroska", b"SSS"),
            ('["/video/Show.mkv"," Theatre.mkv"]', missing, None, None),
            ("/video/Show.mkv,/video/ Theatre.mkv", 200, "application/zip", b"PK\x05\x06"),
            ('["/video/Show.mkv","/video/ Theatre.mkv"]', 200, "application/zip", b"PK\x05\x06"),
            ('["/video/Show.mkv"', missing, None, None),
            ("/video/Show.mkv", 200, "video/x-matroska", b"ssss"),
            # A backslash escapes the next character of a comma list.
            ("/video/back\\slash.mkv", missing, None, None),
            ("/video/back\\\\slash.mkv", 200, "video/x-matroska", b"BBB"),
            ("/video/Show\\, The.mkv", 200, "video/x-matroska", b"SSS"),
            ('["/video/back\\\\slash.mkv"]', 200, "video/x-matroska", b"BBB"),
        ]
        # A missing file: 404 with error 408 as the guide says; DSM 7 answers
        # its web server's 502 page.
        gone = {"dsm7": (502, "text/html", b"<html>"), "dsm6": (404, "text/plain", b'{"error":{"code":408}'),
                "dsm5": (404, "text/plain", b'{"error":{"code":408}')}
        for layout in LAYOUTS:
            s = self.sim("--layout", layout)
            auth, _, _, cgi, version = self.paths(layout)
            sid = s.login("admin", self.PASSWORD, cgi=auth, version="3")
            for path, status, ctype, start in cases:
                with self.subTest(layout=layout, path=path):
                    if status == missing:
                        status, ctype, start = gone[layout]
                    got_status, got_type, body = self.download(s, sid, path, cgi=cgi, version=version)
                    self.assertEqual(got_status, status, body[:100])
                    self.assertTrue(got_type.startswith(ctype), got_type)
                    self.assertTrue(body.startswith(start), body[:100])

    def test_patterns(self):
        s = self.sim()
        sid = s.login("admin", self.PASSWORD)
        cases = [
            ("Show? The.mkv", ["Show, The.mkv"]),           # ? is one character
            ("show?the.mkv", []),                            # ... exactly one
            ("SHOW", ["Show, The.mkv", "Show.mkv"]),         # a substring, any case
            ("ÜNÏ", ["Ünï 1.mkv"]),                          # case-insensitive beyond ASCII
            ("?? 1.mkv", []),                                # ? is not a byte
            ("??? 1.mkv", ["Ünï 1.mkv"]),
            ("??.mkv", ["日本.mkv"]),
            ("*.mkv,*theatre*", [" Theatre.mkv", "Show, The.mkv", "Show.mkv", "Ünï 1.mkv", "日本.mkv"]),
            ("theatre,日本", [" Theatre.mkv", "日本.mkv"]),   # several patterns
        ]
        for pattern, want in cases:
            with self.subTest(pattern=pattern):
                a = self.list_call(s, sid, pattern=pattern)
                self.assertTrue(a["success"], a)
                self.assertEqual(sorted(f["name"] for f in a["data"]["files"]), sorted(want))

    def test_faults_limited_in_number_with_retry_after(self):
        s = self.sim("--http429", "1", "--fault-count", "2", "--retry-after", "7",
                     "--fault-api", "SYNO.API.Info")
        for _ in range(2):
            with self.assertRaises(urllib.error.HTTPError) as e:
                s.api("query.cgi", api="SYNO.API.Info", version="1", method="query", query="all")
            self.assertEqual((e.exception.code, e.exception.headers["Retry-After"]), (429, "7"))
        a = s.api("query.cgi", api="SYNO.API.Info", version="1", method="query", query="all")
        self.assertTrue(a["success"])
        s.control("faults", http429="0", http503="1", count="1", apis="")
        with self.assertRaises(urllib.error.HTTPError) as e:
            s.login("admin", self.PASSWORD)
        self.assertEqual(e.exception.code, 503)
        s.login("admin", self.PASSWORD)
        st = s.stats()
        self.assertEqual((st["faults_injected"], st["logins_ok"], st["discoveries"]), (3, 1, 1))

    def test_listing_cache_follows_the_folder(self):
        s = self.sim()
        sid = s.login("admin", self.PASSWORD)
        self.assertEqual(self.list_call(s, sid)["data"]["total"], 5)
        write_file(os.path.join(self.root, "video/new.mkv"), 0, data=b"n")
        os.unlink(os.path.join(self.root, "video/Show.mkv"))
        names = [f["name"] for f in self.list_call(s, sid)["data"]["files"]]
        self.assertIn("new.mkv", names)
        self.assertNotIn("Show.mkv", names)


class TwoStep(E2ETest):
    """Two-step verification as the simulator plays it."""

    USER = "twostep"
    PW = "Two-Pass-1"

    def login(self, s, version="6", cgi="entry.cgi", **extra):
        return s.api(cgi, api="SYNO.API.Auth", version=version, method="login", account=self.USER,
                     passwd=self.PW, format="sid", **extra)

    def code(self, s):
        return s.control("otp", account=self.USER)["code"]

    def test_codes_are_single_use_and_wrong_ones_count(self):
        s = self.sim("--block-after", "3", users=["%s:%s:otp=123456" % (self.USER, self.PW)])
        a = self.login(s)
        self.assertEqual(a["error"]["code"], 403)
        self.assertEqual(a["error"]["errors"]["types"], [{"type": "otp"}])
        first = self.code(s)
        self.assertEqual(first, "123456")
        self.assertTrue(self.login(s, otp_code=first)["success"])
        second = self.code(s)
        self.assertRegex(second, r"^\d{6}$")
        self.assertNotEqual(second, first)
        self.assertEqual(self.login(s, otp_code=first)["error"]["code"], 404)   # used up
        self.assertEqual(self.login(s, otp_code="000000" if second != "000000" else "111111")["error"]["code"], 404)
        self.assertEqual(self.login(s, otp_code=first)["error"]["code"], 404)
        # Three failed codes: the address is blocked, even for the right code.
        self.assertEqual(self.login(s, otp_code=second)["error"]["code"], 407)
        s.control("unblock")
        self.assertTrue(self.login(s, otp_code=second)["success"])
        st = s.stats()
        self.assertEqual((st["otp_ok"], st["otp_failed"], st["logins_ok"]), (2, 3, 2))

    def test_device_tokens_per_layout(self):
        for layout, cgi, key in (("dsm6", "auth.cgi", "did"), ("dsm7", "entry.cgi", "device_id")):
            with self.subTest(layout=layout):
                s = self.sim("--layout", layout, users=["%s:%s:otp=654321" % (self.USER, self.PW)])
                a = self.login(s, cgi=cgi, otp_code=self.code(s), enable_device_token="yes",
                               device_name="living room")
                self.assertTrue(a["success"], a)
                token = a["data"][key]
                self.assertRegex(token, r"^[A-Za-z0-9_-]{20,}$")
                a = self.login(s, cgi=cgi, device_name="living room", device_id=token)
                self.assertTrue(a["success"], a)
                self.assertEqual(self.login(s, cgi=cgi, device_name="kitchen", device_id=token)["error"]["code"], 403)
                self.assertEqual(self.login(s, cgi=cgi, version="5", device_name="living room",
                                            device_id=token)["error"]["code"], 403)
                self.assertEqual(s.control("revoke")["revoked"], 1)
                self.assertEqual(self.login(s, cgi=cgi, device_name="living room", device_id=token)["error"]["code"], 403)
                st = s.stats()
                self.assertEqual((st["tokens_issued"], st["device_logins"]), (1, 1))

    def test_version_seven_login_gets_no_token(self):
        s = self.sim(users=["%s:%s:otp=111222" % (self.USER, self.PW)])
        a = self.login(s, version="7", otp_code=self.code(s), enable_device_token="yes", device_name="tv")
        self.assertTrue(a["success"], a)
        self.assertEqual(a["data"]["device_id"], "")

    def test_code_route_for_an_account_without_two_step(self):
        s = self.sim()
        with self.assertRaises(urllib.error.HTTPError) as e:
            s.control("otp", account="admin")
        self.assertEqual(e.exception.code, 404)


if __name__ == "__main__":
    main()
