#!/usr/bin/env python3
"""End-to-end tests: the command-line host, the shared object it loads and the
DSM simulator, talking HTTP(S) over loopback.

Run one group:  python3 e2e_cli.py Basic   (CTest runs each group as a test)
"""
import json
import os
import socket
import stat
import sys
import urllib.error

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from e2e_support import E2ETest, main, run_cli, write_file  # noqa: E402


def disk_items(root, folder):
    """name -> (is_dir, size, mtime) of a folder of the served tree."""
    d = os.path.join(root, folder.strip("/"))
    out = {}
    for n in os.listdir(d):
        st = os.stat(os.path.join(d, n))
        out[n] = (stat.S_ISDIR(st.st_mode), st.st_size, int(st.st_mtime))
    return out


def listed_items(doc):
    return {i["name"]: (i["folder"], i["size"], i["mtime_ms"] // 1000) for i in doc["items"]}


class Basic(E2ETest):
    """validate, ls, stream and the offline commands against a small tree."""

    def setUp(self):
        super().setUp()
        write_file(os.path.join(self.root, "video/Films/Big Buck Bunny (2008).mkv"), 200000)
        write_file(os.path.join(self.root, "video/readme.txt"), 0, data=b"hello\n")
        write_file(os.path.join(self.root, "music/Album/01 - Intro.flac"), 4096)
        os.makedirs(os.path.join(self.root, "downloads"))

    def test_validate_reports_url_and_new_id(self):
        s = self.sim()
        r = self.cli(s, "--json", "validate")
        self.assertExit(r, "OK")
        doc = r.json()
        self.assertEqual(doc["URL"], s.url)
        self.assertRegex(doc["ID"], r"^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$")
        self.assertEqual(s.control("stats")["logouts"], 1)

    def test_list_shares_and_folders_match_the_tree(self):
        s = self.sim()
        r = self.cli(s, "--json", "ls")
        self.assertExit(r, "OK")
        self.assertEqual(sorted(i["name"] for i in r.json()["items"]), ["downloads", "music", "video"])
        self.assertTrue(all(i["folder"] for i in r.json()["items"]))
        for folder in ("/video", "/video/Films", "/music/Album", "/downloads"):
            with self.subTest(folder=folder):
                r = self.cli(s, "--json", "ls", folder)
                self.assertExit(r, "OK")
                got = listed_items(r.json())
                want = disk_items(self.root, folder)
                self.assertEqual(set(got), set(want))
                for n, (is_dir, size, mtime) in want.items():
                    self.assertEqual(got[n][0], is_dir, n)
                    self.assertEqual(got[n][2], mtime, n)
                    if not is_dir:
                        self.assertEqual(got[n][1], size, n)
                self.assertTrue(all(i["parent_id"] == folder for i in r.json()["items"]))

    def test_table_output_is_readable(self):
        s = self.sim()
        r = self.cli(s, "--table", "ls", "/video/Films")
        self.assertExit(r, "OK")
        self.assertRegex(r.out, r"NAME\s+KIND\s+SIZE\s+MODIFIED")
        self.assertRegex(r.out, r"Big Buck Bunny \(2008\)\.mkv\s+file\s+195\.3 KiB\s+\d{4}-\d\d-\d\d \d\d:\d\d")
        self.assertIn("1 item: 1 file (195.3 KiB), 0 folders", r.out)

    def test_missing_folder_and_file_are_not_found(self):
        s = self.sim()
        r = self.cli(s, "ls", "/video/nothing")
        self.assertExit(r, "NOTFOUND")
        self.assertIn("no folder nothing in /video", r.err)
        r = self.cli(s, "--verbose", "ls", "/video/nothing")
        self.assertIn("SYNO error 408", r.err)
        r = self.cli(s, "stream", "/video/none.mkv")
        self.assertExit(r, "NOTFOUND")
        # A folder stands for its files; one without files is not found.
        r = self.cli(s, "stream", "/video/Films")
        self.assertExit(r, "OK")
        self.assertIn("Big%20Buck%20Bunny", r.out)
        os.makedirs(os.path.join(self.root, "video/Empty"))
        r = self.cli(s, "stream", "/video/Empty")
        self.assertExit(r, "NOTFOUND")
        self.assertIn("no file in /video/Empty", r.err)

    def test_path_outside_the_tree_is_refused(self):
        outside = os.path.join(self.tmp, "secret.txt")
        write_file(outside, 0, data=b"outside\n")
        os.symlink(outside, os.path.join(self.root, "video", "link.txt"))
        os.symlink(self.tmp, os.path.join(self.root, "video", "up"))
        s = self.sim()
        r = self.cli(s, "--json", "ls", "/video")
        self.assertExit(r, "OK")
        self.assertNotIn("link.txt", r.out)
        self.assertNotIn('"up"', r.out)
        sid = s.login("admin", self.PASSWORD)
        for folder in ("/video/../..", "/video/up", "/video/up/..", "/../etc"):
            with self.subTest(folder=folder):
                a = s.api("entry.cgi", api="SYNO.FileStation.List", version="2", method="list",
                          folder_path=folder, _sid=sid)
                self.assertFalse(a["success"], a)
        for p in ("/video/link.txt", "/video/up/secret.txt", "/video/../../secret.txt"):
            with self.subTest(path=p):
                with self.assertRaises(urllib.error.HTTPError) as e:
                    s.api("entry.cgi", api="SYNO.FileStation.Download", version="2",
                          method="download", mode="open", path=p, _sid=sid)
                # Refused like a missing file, which the DSM 7 layout answers
                # with its web server's 502 page.
                self.assertEqual(e.exception.code, 502)
                r = self.cli(s, "stream", p, "--head", "8")
                self.assertNotEqual(r.code, 0, str(r))
                self.assertNotIn("outside", r.out)

    def test_settings_file_and_host_port_flags(self):
        s = self.sim()
        settings = os.path.join(self.tmp, "nas.json")
        with open(settings, "w") as f:
            json.dump({"Host": "127.0.0.1", "Port": s.port, "UserName": "admin", "ID": "fixed-id"}, f)
        r = run_cli(["--json", "--settings", settings, "validate"], password=self.PASSWORD)
        self.assertExit(r, "OK")
        self.assertEqual(r.json(), {"URL": s.url})
        r = run_cli(["--json", "--host", "127.0.0.1", "--port", str(s.port), "--user", "admin", "ls"],
                    password=self.PASSWORD)
        self.assertExit(r, "OK")
        # A password in a settings file counts only when others cannot read it.
        with open(settings, "w") as f:
            json.dump({"URL": s.url, "UserName": "admin", "Password": self.PASSWORD}, f)
        os.chmod(settings, 0o644)
        r = run_cli(["--settings", settings, "ls"])
        self.assertExit(r, "USAGE")
        self.assertIn("chmod 600", r.err)
        os.chmod(settings, 0o600)
        r = run_cli(["--settings", settings, "ls"])
        self.assertExit(r, "OK")

    def test_password_never_on_the_command_line_nor_in_output(self):
        s = self.sim()
        r = run_cli(["--url", s.url, "--user", "admin", "--password", self.PASSWORD, "ls"])
        self.assertExit(r, "USAGE")
        r = run_cli(["--url", s.url, "--user", "admin", "ls"])  # no terminal, no variable
        self.assertExit(r, "USAGE")
        self.assertIn("DSMPL_PASSWORD", r.err)
        r = self.cli(s, "--verbose", "--json", "stream", "/video/readme.txt")
        self.assertExit(r, "OK")
        sid = r.json()["url"].rsplit("_sid=", 1)[1]
        self.assertEqual(len(sid), 86)
        self.assertNoSecrets(r, self.PASSWORD)
        self.assertNotIn(sid, r.err)          # the verbose log masks the session id
        self.assertIn("_sid=***", r.err)
        self.assertIn("passwd=***", r.err)
        r = self.cli(s, "--verbose", "ls", "/video/none", password="Wrong-Pass-123")
        self.assertNoSecrets(r, "Wrong-Pass-123", self.PASSWORD)

    def test_stream_url_plays_a_byte_range(self):
        s = self.sim()
        path = "/video/Films/Big Buck Bunny (2008).mkv"
        with open(os.path.join(self.root, path[1:]), "rb") as f:
            data = f.read()
        out = os.path.join(self.tmp, "part.bin")
        r = self.cli(s, "--table", "stream", path, "--head", "1024", "--output", out)
        self.assertExit(r, "OK")
        self.assertIn("HTTP 206", r.out)
        self.assertIn("Content-Range: bytes 0-1023/200000", r.out)
        self.assertIn("video/x-matroska", r.out)
        with open(out, "rb") as f:
            self.assertEqual(f.read(), data[:1024])
        r = self.cli(s, "--json", "stream", path, "--range", "199000-199999", "--output", out)
        self.assertExit(r, "OK")
        doc = r.json()
        self.assertEqual((doc["id"], doc["name"], doc["size"], doc["range"]),
                         (path, "Big Buck Bunny (2008).mkv", 200000, True))
        with open(out, "rb") as f:
            self.assertEqual(f.read(), data[199000:])

    def test_older_layouts(self):
        s = self.sim("--layout", "dsm6")
        self.assertExit(self.cli(s, "validate"), "OK")
        r = self.cli(s, "--json", "ls", "/video")
        self.assertExit(r, "OK")
        self.assertIn("readme.txt", r.out)

    def test_without_the_download_api(self):
        s = self.sim("--no-fs-download")
        self.assertExit(self.cli(s, "ls", "/video"), "OK")
        r = self.cli(s, "stream", "/video/readme.txt")
        self.assertExit(r, "NOTSUPPORTED")
        self.assertIn("SYNO.FileStation.Download", r.err)

    def test_without_download_station(self):
        s = self.sim("--no-download-station")
        self.assertExit(self.cli(s, "validate"), "OK")
        self.assertExit(self.cli(s, "ls", "/video"), "OK")

    def test_offline_commands(self):
        r = run_cli(["--json", "version"])
        self.assertExit(r, "OK")
        v = r.json()
        self.assertEqual((v["library"], v["runtime_type"], v["caps"]), ("1.0.0", "SYNOLOGY", 47))
        r = run_cli(["redact", "https://u:pw@nas:5001/webapi/auth.cgi?account=a&passwd=hunter22&_sid=abcdef"])
        self.assertExit(r, "OK")
        self.assertEqual(r.out.strip(), "https://nas:5001/webapi/auth.cgi?account=a&passwd=***&_sid=***")

        s = self.sim()
        sid = s.login("admin", self.PASSWORD)
        answer = s.api("entry.cgi", api="SYNO.FileStation.List", version="2", method="list",
                       folder_path="/video", additional='["size","time"]', _sid=sid)
        saved = os.path.join(self.tmp, "answer.json")
        with open(saved, "w") as f:
            json.dump(answer, f)
        r = run_cli(["--json", "parse-items", saved, "--parent", "/video"])
        self.assertExit(r, "OK")
        self.assertEqual(listed_items(r.json()), {
            k: v for k, v in listed_items(self.cli(s, "--json", "ls", "/video").json()).items()})
        with open(saved, "w") as f:
            f.write("not json")
        r = run_cli(["parse-items", saved])
        self.assertExit(r, "PROTOCOL")

    def test_without_the_library(self):
        # The tool's version still shows; every load failure says where the
        # library can be named.
        missing = os.path.join(self.tmp, "no-such-lib.so")
        cases = (
            (["--version"], {"DSMPL_LIB": missing}, "dsmpl    1.0.0\nlibrary  not loaded\n"),
            (["--json", "--lib", missing, "version"], {}, '{"cli":"1.0.0","library":null}\n'),
            (["--lib", missing, "redact", "https://nas/"], {}, ""),
        )
        for args, env, out in cases:
            with self.subTest(args=args):
                r = run_cli(args, env=env)
                self.assertExit(r, 1)
                self.assertEqual(r.out, out)
                for word in ("cannot load", "--lib", "DSMPL_LIB", "ldconfig"):
                    self.assertIn(word, r.err)
                self.assertEqual(r.err.count("\n"), 1, r.err)

    def test_help_for_every_command(self):
        for cmd in ("validate", "ls", "stream", "download", "parse-items", "redact", "version"):
            with self.subTest(cmd=cmd):
                r = run_cli([cmd, "--help"])
                self.assertExit(r, "OK")
                self.assertIn("usage: dsmpl", r.out)
        self.assertExit(run_cli(["frobnicate"]), "USAGE")
        self.assertExit(run_cli(["ls", "--dest", "x"]), "USAGE")


class LargeFolder(E2ETest):
    """A folder of several thousand entries, read in pages of 500."""

    COUNT = 3456

    def test_all_pages_match_the_tree(self):
        d = os.path.join(self.root, "video", "Big")
        os.makedirs(d)
        for i in range(self.COUNT):
            name = "Episode %04d - Ünïcode & more.mkv" % i if i % 3 else "Folder %04d" % i
            p = os.path.join(d, name)
            if i % 3:
                with open(p, "wb") as f:
                    f.truncate(i * 1000)
            else:
                os.mkdir(p)
        s = self.sim()
        r = self.cli(s, "--json", "ls", "/video/Big", timeout=120)
        self.assertExit(r, "OK")
        got = listed_items(r.json())
        want = disk_items(self.root, "/video/Big")
        self.assertEqual(len(got), self.COUNT)
        self.assertEqual(set(got), set(want))
        for n, (is_dir, size, _) in want.items():
            self.assertEqual(got[n][0], is_dir, n)
            if not is_dir:
                self.assertEqual(got[n][1], size, n)
        self.assertEqual(len({i["path"] for i in r.json()["items"]}), self.COUNT)
        pages = -(-self.COUNT // 500)
        self.assertEqual(s.control("stats")["list_requests"], pages)


class Names(E2ETest):
    """Names with non-ASCII letters and characters that URLs and patterns treat apart."""

    NAMES = [
        "Ünïcödé – 日本語のタイトル.mkv",
        "with  two spaces.mp4",
        "Tom & Jerry.mkv",
        "comma, separated.mkv",
        "hash #1.mkv",
        "plus+sign=equal.mkv",
        "percent 100% %41.mkv",
        "[bracket] (paren) {brace}.mkv",
        "Movie [2010].mkv",
        "question?.mkv",
        "star*.mkv",
        "quote's \"double\".mkv",
        "semi;colon@at.mkv",
        "emoji 🎬.mkv",
        ".hidden.mkv",
    ]
    FOLDER = "/video/Sub Folder & Co [x] #1"

    def setUp(self):
        super().setUp()
        self.data = {}
        for i, n in enumerate(self.NAMES):
            blob = os.urandom(3000 + i)
            self.data[n] = blob
            write_file(os.path.join(self.root, self.FOLDER[1:], n), 0, data=blob)

    def test_list_and_stream_every_name(self):
        s = self.sim()
        r = self.cli(s, "--json", "ls", self.FOLDER)
        self.assertExit(r, "OK")
        items = r.json()["items"]
        self.assertEqual(sorted(i["name"] for i in items), sorted(self.NAMES))
        for i in items:
            self.assertEqual(i["path"], self.FOLDER + "/" + i["name"])
        r = self.cli(s, "--json", "ls", "/video")
        self.assertExit(r, "OK")
        self.assertEqual([i["name"] for i in r.json()["items"]], [self.FOLDER.rsplit("/", 1)[1]])
        out = os.path.join(self.tmp, "range.bin")
        for n in self.NAMES:
            with self.subTest(name=n):
                path = self.FOLDER + "/" + n
                r = self.cli(s, "--json", "stream", path, "--range", "1000-2499", "--output", out)
                self.assertExit(r, "OK")
                doc = r.json()
                self.assertEqual((doc["id"], doc["name"], doc["size"]), (path, n, len(self.data[n])))
                with open(out, "rb") as f:
                    self.assertEqual(f.read(), self.data[n][1000:2500])


class Auth(E2ETest):
    """Login failures as DSM reports them."""

    def setUp(self):
        super().setUp()
        os.makedirs(os.path.join(self.root, "video"))

    def test_wrong_password_disabled_and_two_step_accounts(self):
        s = self.sim(users=("admin:" + self.PASSWORD, "off:Off-Pass-1:disabled",
                            "twostep:Two-Pass-1:otp=123456"))
        r = self.cli(s, "ls", password="not-the-password")
        self.assertExit(r, "AUTH")
        self.assertIn("wrong account or password for admin", r.err)
        self.assertNotIn("RTPLG_E_AUTH", r.err)
        r = self.cli(s, "--verbose", "ls", password="not-the-password")
        self.assertIn("RTPLG_E_AUTH", r.err)
        self.assertNoSecrets(r, "not-the-password")
        r = self.cli(s, "ls", user="nobody")
        self.assertExit(r, "AUTH")
        r = self.cli(s, "validate", user="off", password="Off-Pass-1")
        self.assertExit(r, "AUTH")
        self.assertIn("the account off is disabled on the NAS", r.err)
        r = self.cli(s, "ls", user="twostep", password="Two-Pass-1")
        self.assertExit(r, "AUTH")
        self.assertIn("uses 2-step verification: give the current code with --otp CODE", r.err)
        self.assertNoSecrets(r, "Two-Pass-1")
        self.assertEqual(s.control("stats")["logins_ok"], 0)

    def test_blocked_ip_after_failed_logins(self):
        s = self.sim("--block-after", "3")
        for _ in range(3):
            self.assertExit(self.cli(s, "ls", password="bad-Pass-1"), "AUTH")
        # Blocked now (DSM error 407): even the right password is refused.
        r = self.cli(s, "ls")
        self.assertIn(r.code, (11, 13, 15), str(r))
        self.assertEqual(s.control("stats")["logins_ok"], 0)
        s.control("unblock")
        self.assertExit(self.cli(s, "ls"), "OK")


class Download(E2ETest):
    """DownloadStation tasks, refused and allowed."""

    LINK = "https://example.com/media/Some Show S01E01.mkv?token=a&b=c"

    def setUp(self):
        super().setUp()
        os.makedirs(os.path.join(self.root, "downloads"))
        os.makedirs(os.path.join(self.root, "video", "incoming"))

    def test_writes_refused_then_allowed(self):
        s = self.sim("--ds-default-dest", "downloads")
        r = self.cli(s, "download", self.LINK)
        self.assertExit(r, "REFUSED_WRITE")
        self.assertIn("writes are not allowed", r.err)
        self.assertEqual(s.control("tasks")["tasks"], [])

        r = self.cli(s, "--json", "download", self.LINK, "--allow-writes")
        self.assertExit(r, "OK")
        r = self.cli(s, "--json", "download", "magnet:?xt=urn:btih:abc", "--dest", "/video/incoming",
                     "--allow-writes")
        self.assertExit(r, "OK")
        tasks = s.control("tasks")["tasks"]
        self.assertEqual([(t["id"], t["additional"]["detail"]["uri"], t["additional"]["detail"]["destination"])
                          for t in tasks],
                         [("dbid_1", self.LINK, "downloads"),
                          ("dbid_2", "magnet:?xt=urn:btih:abc", "video/incoming")])
        # The same tasks through the DownloadStation API itself.
        sid = s.login("admin", self.PASSWORD)
        a = s.api("DownloadStation/task.cgi", api="SYNO.DownloadStation.Task", version="1",
                  method="list", additional="detail", _sid=sid)
        self.assertTrue(a["success"], a)
        self.assertEqual(a["data"]["total"], 2)
        self.assertEqual([t["id"] for t in a["data"]["tasks"]], ["dbid_1", "dbid_2"])

    def test_task_errors(self):
        s = self.sim()
        r = self.cli(s, "download", self.LINK, "--allow-writes")   # no default destination
        self.assertExit(r, "CONFIG")
        r = self.cli(s, "download", self.LINK, "--dest", "nowhere", "--allow-writes")
        self.assertExit(r, "NOTFOUND")
        self.assertIn("Destination does not exist", r.err)
        for code, want, text in ((401, "RATE", "Max number of tasks reached"),
                                 (402, "AUTH", "Destination denied"),
                                 (403, "NOTFOUND", "Destination does not exist"),
                                 (406, "CONFIG", "No default destination")):
            with self.subTest(code=code):
                s2 = self.sim("--ds-error", str(code))
                r = self.cli(s2, "download", self.LINK, "--dest", "downloads", "--allow-writes")
                self.assertExit(r, want)
                self.assertIn(text, r.err)
                self.assertEqual(s2.control("tasks")["tasks"], [])


class Https(E2ETest):
    """TLS: a CA file, a pinned key, and an unknown certificate."""

    def setUp(self):
        super().setUp()
        write_file(os.path.join(self.root, "video", "clip.mp4"), 0, data=bytes(range(256)) * 40)

    def test_trust_by_ca_file_or_pinned_key(self):
        s = self.sim(https=True)
        self.assertTrue(s.url.startswith("https://127.0.0.1:"))
        r = self.cli(s, "--cacert", s.cert, "--json", "ls", "/video")
        self.assertExit(r, "OK")
        self.assertIn("clip.mp4", r.out)
        r = self.cli(s, "--pin-sha256", s.pin, "validate")
        self.assertExit(r, "OK")
        out = os.path.join(self.tmp, "head.bin")
        r = self.cli(s, "--pin-sha256", s.pin[len("sha256//"):], "stream", "/video/clip.mp4",
                     "--head", "300", "--output", out)
        self.assertExit(r, "OK")
        with open(out, "rb") as f:
            self.assertEqual(f.read(), (bytes(range(256)) * 2)[:300])

    def test_unknown_certificate_is_refused(self):
        s = self.sim(https=True)
        r = self.cli(s, "ls")
        self.assertExit(r, "NETWORK")
        self.assertRegex(r.err.lower(), "certificate|ssl")
        wrong = "sha256//" + "A" * 43 + "="
        r = self.cli(s, "--pin-sha256", wrong, "ls")
        self.assertExit(r, "NETWORK")
        self.assertEqual(s.control("stats")["logins_ok"], 0)
        r = self.cli(s, "--insecure", "ls")
        self.assertExit(r, "OK")
        self.assertIn("warning: --insecure", r.err)


class Faults(E2ETest):
    """Server failures reach the host with the right status."""

    def setUp(self):
        super().setUp()
        os.makedirs(os.path.join(self.root, "video"))

    def test_http_errors_and_garbage(self):
        for args, want, text in ((["--http500", "1"], "NETWORK", "answered HTTP 500"),
                                 (["--http502", "1"], "NETWORK", "answered HTTP 502"),
                                 (["--http429", "1"], "RATE", "answered HTTP 429"),
                                 (["--non-json", "1"], "PROTOCOL", "not a JSON object"),
                                 (["--truncate", "1"], "PROTOCOL", "not a JSON object")):
            with self.subTest(fault=args[0]):
                s = self.sim(*args)
                r = self.cli(s, "--verbose", "--retry", "0", "ls")
                self.assertExit(r, want)
                self.assertIn(text, r.err)
                self.assertGreater(s.control("stats")["faults_injected"], 0)

    def test_fault_on_one_api_after_login(self):
        s = self.sim("--http500", "1", "--fault-api", "SYNO.FileStation.List")
        r = self.cli(s, "--verbose", "ls", "/video")
        self.assertExit(r, "NETWORK")
        self.assertIn("the NAS failed (HTTP 500)", r.err)
        self.assertIn("list: ", r.err)
        self.assertEqual(s.control("stats")["logins_ok"], 1)
        s.control("faults", http500="0")
        self.assertExit(self.cli(s, "ls", "/video"), "OK")
        s.control("faults", truncate="1", apis="SYNO.FileStation.List")
        self.assertExit(self.cli(s, "ls", "/video"), "PROTOCOL")

    def test_slow_and_absent_servers(self):
        s = self.sim("--latency-ms", "3000")
        r = self.cli(s, "--timeout", "0.5", "ls")
        self.assertExit(r, "NETWORK")
        self.assertIn("did not answer within 0.5 s", r.err)
        s.stop()
        # A port bound but not listening refuses connections, and no other
        # test can take it meanwhile.
        with socket.socket() as closed:
            closed.bind(("127.0.0.1", 0))
            url = "http://127.0.0.1:%d" % closed.getsockname()[1]
            r = run_cli(["--url", url, "--user", "admin", "ls"], password=self.PASSWORD)
        self.assertExit(r, "NETWORK")
        self.assertIn("nothing answers at 127.0.0.1:", r.err)


class Simulator(E2ETest):
    """The simulator answers as the DSM guides describe, so the other groups
    test the library against realistic answers."""

    def setUp(self):
        super().setUp()
        for n, size in (("Alpha.MKV", 300), ("beta.mp4", 100), ("Gamma [1].srt", 200),
                        ("delta.txt", 400), ("e?.mkv", 1)):
            write_file(os.path.join(self.root, "video", n), size)
        os.makedirs(os.path.join(self.root, "video", "Zeta dir"))
        os.makedirs(os.path.join(self.root, "music"))

    def names(self, s, sid, **params):
        a = s.api("entry.cgi", api="SYNO.FileStation.List", version="2", method="list",
                  folder_path="/video", _sid=sid, **params)
        self.assertTrue(a["success"], a)
        return [f["name"] for f in a["data"]["files"]], a["data"]

    def test_login_list_patterns_and_sorting(self):
        s = self.sim()
        info = s.api("query.cgi", api="SYNO.API.Info", version="1", method="query", query="all")["data"]
        self.assertEqual(info["SYNO.API.Auth"], {"maxVersion": 7, "minVersion": 1, "path": "entry.cgi"})
        self.assertEqual(info["SYNO.DownloadStation.Task"]["path"], "DownloadStation/task.cgi")
        sid = s.login("admin", self.PASSWORD)
        self.assertRegex(sid, r"^[A-Za-z0-9_-]{86}$")
        self.assertEqual(self.names(s, sid)[0],
                         ["Alpha.MKV", "beta.mp4", "delta.txt", "e?.mkv", "Gamma [1].srt", "Zeta dir"])
        cases = [
            ({"pattern": "*.mkv"}, ["Alpha.MKV", "e?.mkv"]),
            ({"pattern": "ALPHA"}, ["Alpha.MKV"]),                 # no * or ?: a substring
            ({"pattern": "*.mp4,*.txt"}, ["beta.mp4", "delta.txt"]),
            ({"pattern": "[ab]*"}, ["Alpha.MKV", "beta.mp4"]),
            ({"pattern": "?.mkv"}, []),
            ({"pattern": "e?.mkv"}, ["e?.mkv"]),
            ({"pattern": "Gamma [1].srt"}, []),                     # [1] is a class, as a glob
            ({"filetype": "dir"}, ["Zeta dir"]),
            ({"filetype": "file", "sort_by": "size", "sort_direction": "desc"},
             ["delta.txt", "Alpha.MKV", "Gamma [1].srt", "beta.mp4", "e?.mkv"]),
            ({"offset": "2", "limit": "2"}, ["delta.txt", "e?.mkv"]),
        ]
        for params, want in cases:
            with self.subTest(params=params):
                got, data = self.names(s, sid, **params)
                self.assertEqual(got, want)
        _, data = self.names(s, sid, offset="2", limit="2")
        self.assertEqual((data["offset"], data["total"]), (2, 6))
        a = s.api("entry.cgi", api="SYNO.FileStation.List", version="2", method="list",
                  folder_path="/video", pattern="beta", additional='["real_path","size","owner","time"]',
                  _sid=sid)["data"]["files"][0]
        self.assertEqual(a["additional"]["real_path"], "/volume1/video/beta.mp4")
        self.assertEqual(a["additional"]["size"], 100)
        self.assertEqual(set(a["additional"]["time"]), {"atime", "mtime", "ctime", "crtime"})
        a = s.api("entry.cgi", api="SYNO.FileStation.List", version="2", method="list",
                  folder_path="/video", additional="real_path,size", _sid=sid)["data"]["files"][0]
        self.assertNotIn("additional", a)                       # only a JSON array counts
        for params, code in (({"api": "SYNO.FileStation.List", "version": "3", "method": "list"}, 104),
                             ({"api": "SYNO.Nope", "version": "1", "method": "x"}, 102),
                             ({"api": "SYNO.FileStation.List", "version": "2", "method": "nope"}, 103),
                             ({"api": "SYNO.FileStation.List", "version": "2", "method": "list",
                               "folder_path": "/nope"}, 408),
                             ({"api": "SYNO.FileStation.List", "version": "2", "method": "list",
                               "folder_path": "/video", "_sid": "dead"}, 119)):
            with self.subTest(code=code):
                params.setdefault("_sid", sid)
                a = s.api("entry.cgi", **params)
                self.assertEqual(a, {"error": {"code": code}, "success": False})
        s.api("entry.cgi", api="SYNO.API.Auth", version="6", method="logout", _sid=sid)
        self.assertEqual(s.api("entry.cgi", api="SYNO.FileStation.List", version="2",
                               method="list_share", _sid=sid),
                         {"error": {"code": 119}, "success": False})

    def test_config_file(self):
        cfg = os.path.join(self.tmp, "sim.conf")
        with open(cfg, "w") as f:
            f.write("# accounts\nuser = admin:%s\nuser = other:Other-1:disabled\n"
                    "layout = dsm6\nno-download-station\n" % self.PASSWORD)
        s = self.sim("--config", cfg, users=())
        info = s.api("query.cgi", api="SYNO.API.Info", version="1", method="query", query="all")["data"]
        self.assertEqual(info["SYNO.API.Auth"]["path"], "auth.cgi")
        self.assertNotIn("SYNO.DownloadStation.Task", info)
        self.assertExit(self.cli(s, "ls"), "OK")
        self.assertExit(self.cli(s, "ls", user="other", password="Other-1"), "AUTH")


if __name__ == "__main__":
    main()
