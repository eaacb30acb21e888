#!/usr/bin/env python3
"""End-to-end tests of dsmpl for daily use: many files in one run through one
session, downloads that survive a signal or a cut connection and resume,
players that check the NAS's certificate, and the small things a household
meets every day (pipes, counts, messages, usage, completion).

Run one group:  python3 e2e_cli_daily.py ManyFiles
"""
import json
import os
import select
import shutil
import signal
import socket
import stat
import subprocess
import sys
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from e2e_support import (CLI, LIB, STEP_TIMEOUT, E2ETest, clean_env, main, run_cli,  # noqa: E402
                         run_cli_tty, write_file)


class DailyTest(E2ETest):
    """A configuration folder of the test's own, and a small media tree."""

    EPISODES = ["Show - S01E%02d.mkv" % i for i in range(1, 5)]

    def setUp(self):
        super().setUp()
        self.cfg = os.path.join(self.tmp, "cfg")
        self.env = {"XDG_CONFIG_HOME": self.cfg}
        self.data = {}
        for i, n in enumerate(self.EPISODES):
            self.data[n] = os.urandom(20000 + i)
            write_file(os.path.join(self.root, "video/Show", n), 0, data=self.data[n])
        write_file(os.path.join(self.root, "video/Show/notes.txt"), 0, data=b"notes\n")
        write_file(os.path.join(self.root, "video/Show/Extras/Making of.mkv"), 0, data=b"m" * 1000)
        write_file(os.path.join(self.root, "video/Show/Extras/Deep/Deeper.mkv"), 0, data=b"d" * 10)
        self.big = os.urandom(2 * 1024 * 1024)
        write_file(os.path.join(self.root, "video/big.mkv"), 0, data=self.big)
        self.out = os.path.join(self.tmp, "out")
        os.makedirs(self.out)

    def cli(self, sim, *args, password=None, user="admin", env=None, **kw):
        e = dict(self.env)
        e.update(env or {})
        return run_cli(["--url", sim.url, "--user", user] + list(args),
                       password=self.PASSWORD if password is None else password, env=e, **kw)

    def sh(self, script, *args, env=None):
        """`script` run by bash with $0 the dsmpl binary and $1... `args`."""
        e = clean_env(DSMPL_LIB=LIB, DSMPL_PASSWORD=self.PASSWORD, **self.env)
        e.update(env or {})
        return subprocess.run(["bash", "-c", script, CLI] + list(args), capture_output=True, text=True,
                              env=e, timeout=STEP_TIMEOUT, start_new_session=True)

    def sessions_left(self, s):
        st = s.stats()
        return st["sessions"]


class ManyFiles(DailyTest):
    """stream and ls -R: one run, many files, one session."""

    def test_several_paths_and_a_folder_use_one_session(self):
        s = self.sim()
        paths = ["/video/Show/" + n for n in self.EPISODES]
        r = self.cli(s, "--json", "stream", *paths)
        self.assertExit(r, "OK")
        docs = [json.loads(l) for l in r.out.splitlines()]
        self.assertEqual([d["name"] for d in docs], self.EPISODES)
        st = s.stats()
        self.assertEqual((st["logins_ok"], st["sessions"]), (1, 1), "one login, one session kept for the URLs")
        # A folder stands for its files (not its subfolders), in name order.
        r = self.cli(s, "--tsv", "stream", "/video/Show")
        self.assertExit(r, "OK")
        urls = r.out.splitlines()
        self.assertEqual(len(urls), len(self.EPISODES) + 1)
        self.assertIn("notes.txt", urls[-1])
        self.assertEqual(s.stats()["logins_ok"], 2)
        r = self.cli(s, "--tsv", "stream", "/video/Show", "--include", "*.MKV")
        self.assertEqual(len(r.out.splitlines()), len(self.EPISODES))

    def test_m3u_playlist(self):
        s = self.sim()
        m3u = os.path.join(self.out, "show.m3u")
        r = self.cli(s, "stream", "/video/Show", "--include", "*.mkv", "--m3u", m3u)
        self.assertExit(r, "OK")
        self.assertEqual(stat.S_IMODE(os.stat(m3u).st_mode), 0o600)
        with open(m3u) as f:
            lines = f.read().splitlines()
        self.assertEqual(lines[0], "#EXTM3U")
        self.assertEqual(lines[1::2], ["#EXTINF:-1," + n for n in self.EPISODES])
        # Each URL plays, through the one session the run kept.
        import urllib.request
        for url, n in zip(lines[2::2], self.EPISODES):
            with urllib.request.urlopen(url, timeout=STEP_TIMEOUT) as a:
                self.assertEqual(a.read(), self.data[n])
        st = s.stats()
        self.assertEqual((st["logins_ok"], st["sessions"]), (1, 1))
        r = self.cli(s, "stream", "/video/Show/" + self.EPISODES[0], "--m3u", "-")
        self.assertTrue(r.out.startswith("#EXTM3U\n#EXTINF:-1," + self.EPISODES[0] + "\nhttp"), r)
        for bad in (["--m3u", m3u, "--output", self.out], ["--m3u", m3u, "--head", "10"]):
            with self.subTest(args=bad):
                self.assertExit(self.cli(s, "stream", "/video/Show", *bad), "USAGE")

    def test_recursive_listing(self):
        s = self.sim()
        r = self.cli(s, "ls", "-R", "/video/Show")
        self.assertExit(r, "OK")
        paths = [l.split("\t")[3] for l in r.out.splitlines()]
        self.assertEqual(sorted(paths), sorted(
            ["/video/Show/" + n for n in self.EPISODES + ["notes.txt", "Extras"]]
            + ["/video/Show/Extras/Making of.mkv", "/video/Show/Extras/Deep", "/video/Show/Extras/Deep/Deeper.mkv"]))
        st = s.stats()
        self.assertEqual((st["logins_ok"], st["sessions"], st["list_requests"]), (1, 0, 3))
        cases = (
            (["--max-depth", "1"], 6),
            (["-R", "--max-depth", "2"], 8),
            (["-R", "--include", "*.mkv"], 6),
            (["-R", "--include", "deep*"], 2),
        )
        for args, count in cases:
            with self.subTest(args=args):
                r = self.cli(s, "ls", "/video/Show", *args)
                self.assertExit(r, "OK")
                self.assertEqual(len(r.out.splitlines()), count, r)
        r = self.cli(s, "--json", "ls", "-R", "/video/Show", "--include", "*.mkv")
        self.assertEqual(sorted(i["name"] for i in r.json()["items"]),
                         sorted(self.EPISODES + ["Making of.mkv", "Deeper.mkv"]))
        r = self.cli(s, "--table", "ls", "-R", "/video/Show", "--include", "Deeper*")
        self.assertRegex(r.out, r"Extras/Deep/Deeper\.mkv\s+file")
        self.assertExit(self.cli(s, "ls", "/video", "--include", "*.mkv"), "USAGE")
        self.assertExit(self.cli(s, "ls", "-R", "/video", "--max-depth", "0"), "USAGE")


class Downloads(DailyTest):
    """--output DIR, -O, and the partial file kept for --continue."""

    def test_output_folder_and_remote_name(self):
        s = self.sim()
        name = self.EPISODES[0]
        for out in (self.out, self.out + "/"):
            with self.subTest(output=out):
                r = self.cli(s, "stream", "/video/Show/" + name, "--output", out)
                self.assertExit(r, "OK")
                with open(os.path.join(self.out, name), "rb") as f:
                    self.assertEqual(f.read(), self.data[name])
                os.unlink(os.path.join(self.out, name))
        # A folder named with "/" that is not there fails before any request.
        before = s.stats()["requests"]
        r = self.cli(s, "stream", "/video/Show/" + name, "--output", os.path.join(self.out, "nope") + "/")
        self.assertExit(r, "USAGE")
        self.assertIn("no folder", r.err)
        r = self.cli(s, "stream", "/video/big.mkv", "--output", os.path.join(self.out, "nope", "big.mkv"))
        self.assertExit(r, 1)
        self.assertIn("cannot write in", r.err)
        self.assertEqual(s.stats()["requests"], before)
        # -O: the remote name, here; several files and a folder into a folder.
        e = clean_env(DSMPL_LIB=LIB, DSMPL_PASSWORD=self.PASSWORD, **self.env)
        cp = subprocess.run([CLI, "--url", s.url, "--user", "admin", "stream", "/video/big.mkv", "-O"],
                            cwd=self.out, env=e, capture_output=True, text=True, timeout=STEP_TIMEOUT,
                            start_new_session=True)
        self.assertEqual(cp.returncode, 0, cp.stderr)
        with open(os.path.join(self.out, "big.mkv"), "rb") as f:
            self.assertEqual(f.read(), self.big)
        self.assertExit(self.cli(s, "stream", "/video/big.mkv", "-O", "--output", "x"), "USAGE")
        dest = os.path.join(self.out, "season")
        os.makedirs(dest)
        logins = s.stats()["logins_ok"]
        r = self.cli(s, "stream", "/video/Show", "--include", "*.mkv", "--output", dest)
        self.assertExit(r, "OK")
        self.assertEqual(sorted(os.listdir(dest)), self.EPISODES)
        st = s.stats()
        self.assertEqual((st["logins_ok"] - logins, st["sessions"]), (1, 0))
        self.assertExit(self.cli(s, "stream", "/video/Show/" + name, "/video/big.mkv", "--output",
                                 os.path.join(dest, "one.mkv")), "USAGE")

    def start_slow_download(self, s, target, path="/video/big.mkv", rate="128k"):
        e = clean_env(DSMPL_LIB=LIB, DSMPL_PASSWORD=self.PASSWORD, **self.env)
        p = subprocess.Popen([CLI, "--url", s.url, "--user", "admin", "stream", path,
                              "--output", target, "--limit-rate", rate],
                             env=e, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True,
                             start_new_session=True)
        part = target + ".part"
        deadline = time.monotonic() + 20
        while time.monotonic() < deadline:
            if os.path.exists(part) and os.path.getsize(part) > 100000:
                return p
            time.sleep(0.05)
        p.kill()
        p.wait()
        self.fail("no partial download appeared")

    def test_signals_log_out_and_keep_the_partial_file(self):
        s = self.sim()
        for sig in (signal.SIGINT, signal.SIGTERM, signal.SIGHUP):
            with self.subTest(signal=sig.name):
                folder = os.path.join(self.out, sig.name)
                os.makedirs(folder)
                target = os.path.join(folder, "big.mkv")
                p = self.start_slow_download(s, target)
                p.send_signal(sig)
                out, err = p.communicate(timeout=STEP_TIMEOUT)
                self.assertEqual(p.returncode, -sig, err)
                self.assertEqual(sorted(os.listdir(folder)), ["big.mkv.part", "big.mkv.part.meta"])
                part = target + ".part"
                self.assertEqual(stat.S_IMODE(os.stat(part).st_mode), 0o600)
                self.assertIn("the partial download is kept in " + part, err)
                st = s.stats()
                self.assertEqual(st["sessions"], 0, "the signal's logout")
                self.assertEqual(st["logouts"], st["logins_ok"])
                # --continue asks for the rest only: a byte changed in the
                # partial file stays changed.
                with open(part, "r+b") as f:
                    first = f.read(1)
                    f.seek(0)
                    f.write(bytes([first[0] ^ 0xFF]))
                kept = os.path.getsize(part)
                r = self.cli(s, "stream", "/video/big.mkv", "--output", target)
                self.assertExit(r, "USAGE")
                self.assertIn("--continue", r.err)
                r = self.cli(s, "--table", "stream", "/video/big.mkv", "--output", target, "--continue")
                self.assertExit(r, "OK")
                self.assertIn("%d of them from before" % kept, r.out)
                with open(target, "rb") as f:
                    got = f.read()
                self.assertEqual(got[1:], self.big[1:])
                self.assertNotEqual(got[0], self.big[0])
                self.assertEqual(os.listdir(folder), ["big.mkv"])
                umask = os.umask(0)
                os.umask(umask)
                self.assertEqual(stat.S_IMODE(os.stat(target).st_mode), 0o666 & ~umask)

    def test_a_changed_remote_file_starts_over(self):
        s = self.sim()
        target = os.path.join(self.out, "big.mkv")
        p = self.start_slow_download(s, target)
        p.send_signal(signal.SIGTERM)
        p.communicate(timeout=STEP_TIMEOUT)
        remote = os.path.join(self.root, "video/big.mkv")
        new = os.urandom(len(self.big) + 10)
        with open(remote, "wb") as f:
            f.write(new)
        os.utime(remote, (time.time() + 100, time.time() + 100))
        os.utime(os.path.dirname(remote), None)
        r = self.cli(s, "stream", "/video/big.mkv", "--output", target, "--continue")
        self.assertExit(r, "OK")
        self.assertIn("changed on the NAS", r.err)
        with open(target, "rb") as f:
            self.assertEqual(f.read(), new)
        self.assertEqual(os.listdir(self.out), ["big.mkv"])

    def test_a_network_failure_keeps_the_partial_file(self):
        # Larger than what the sockets between hold, so that the end of the
        # server is seen before the end of the file.
        huge = os.path.join(self.root, "video/huge.mkv")
        write_file(huge, 0, data=b"H" * 4096)
        with open(huge, "r+b") as f:
            f.truncate(64 * 1024 * 1024)
        s = self.sim()
        target = os.path.join(self.out, "huge.mkv")
        p = self.start_slow_download(s, target, "/video/huge.mkv", "4M")
        s.proc.kill()  # the NAS goes away mid-transfer
        s.proc.wait()
        out, err = p.communicate(timeout=STEP_TIMEOUT)
        self.assertEqual(p.returncode, 14, err)
        self.assertIn("the partial download is kept in " + target + ".part", err)
        self.assertTrue(os.path.getsize(target + ".part") > 0)
        self.assertFalse(os.path.exists(target))
        s2 = self.sim()
        r = self.cli(s2, "stream", "/video/huge.mkv", "--output", target, "--continue")
        self.assertExit(r, "OK")
        with open(target, "rb") as f, open(huge, "rb") as g:
            self.assertTrue(f.read() == g.read())


STUB_PLAYER = r"""#!/usr/bin/env python3
# A stand-in media player: records its arguments, and plays (fetches) every
# URL of the playlist or command line the way the real one would, checking
# the certificate it is told to check.
import json, os, ssl, sys, urllib.request
args = sys.argv[1:]
ca = None
for i, a in enumerate(args):
    if a.startswith("--tls-ca-file="):
        ca = a.split("=", 1)[1]
    if a == "-ca_file":
        ca = args[i + 1]
urls = [a for a in args if a.startswith("http")]
for a in args:
    if a.startswith("--playlist="):
        with open(a.split("=", 1)[1]) as f:
            urls += [l.strip() for l in f if l.startswith("http")]
got = []
for u in urls:
    ctx = ssl.create_default_context(cafile=ca) if u.startswith("https") else None
    with urllib.request.urlopen(u, timeout=30, context=ctx) as r:
        got.append(len(r.read()))
with open(os.environ["STUB_LOG"], "a") as f:
    f.write(json.dumps({"argv": sys.argv, "fetched": got}) + "\n")
sys.exit(int(os.environ.get("STUB_EXIT", "0")))
"""


class Players(DailyTest):
    """play with a stub player; the stream URLs through ffprobe, with a seek."""

    def stub(self, name):
        d = os.path.join(self.tmp, "bin-" + name)
        os.makedirs(d, exist_ok=True)
        path = os.path.join(d, name)
        with open(path, "w") as f:
            f.write(STUB_PLAYER)
        os.chmod(path, 0o755)
        return path

    def log(self):
        with open(os.path.join(self.tmp, "player.log")) as f:
            return [json.loads(l) for l in f]

    def test_save_cert_writes_the_pem(self):
        s = self.sim(https=True)
        cert = os.path.join(self.out, "nas.pem")
        r = run_cli(["trust", s.url, "--save-cert", cert, "--pin-sha256", s.pin], env=self.env)
        self.assertExit(r, "OK")
        with open(cert) as f, open(s.cert) as g:
            self.assertEqual(f.read().strip(), g.read().strip())
        # Without a pin that matches, only a yes on the terminal saves it.
        os.unlink(cert)
        r = run_cli(["trust", s.url, "--save-cert", cert], env=self.env)
        self.assertFalse(os.path.exists(cert), r)
        r = run_cli_tty(["trust", s.url, "--save-cert", cert], answers=[("[y/N]", "y")], env=self.env)
        self.assertExit(r, "OK")
        self.assertIn("Saved the certificate to " + cert, r.out)
        self.assertTrue(os.path.exists(cert))
        # Once its pin is kept for the URL, no question is asked again.
        os.unlink(cert)
        r = run_cli(["trust", s.url, "--save-cert", cert], env=self.env)
        self.assertExit(r, "OK")
        self.assertIn("Its pin is kept for", r.out)
        with open(cert) as f, open(s.cert) as g:
            self.assertEqual(f.read().strip(), g.read().strip())

    def test_play_hands_the_player_what_it_needs_and_logs_out(self):
        s = self.sim(https=True)
        env = {"STUB_LOG": os.path.join(self.tmp, "player.log")}
        cases = (("mpv", ["--ytdl=no", "--tls-verify=yes"]), ("ffplay", ["-tls_verify", "1", "-ca_file"]))
        for name, flags in cases:
            with self.subTest(player=name):
                player = self.stub(name)
                before = s.stats()
                r = self.cli(s, "--pin-sha256", s.pin, "play", "/video/Show", "--include", "*.mkv",
                             env=dict(env, DSMPL_PLAYER=player))
                self.assertExit(r, "OK")
                calls = [c for c in self.log() if c["argv"][0] == player]
                argv = [a for c in calls for a in c["argv"]]
                for flag in flags:
                    self.assertIn(flag, argv)
                fetched = [n for c in calls for n in c["fetched"]]
                self.assertEqual(fetched, [len(self.data[n]) for n in self.EPISODES])
                if name == "mpv":
                    # The URLs (and their session id) go through a private playlist, not argv.
                    self.assertEqual(len(calls), 1)
                    self.assertFalse(any("_sid" in a for a in argv), argv)
                    ca = [a for a in argv if a.startswith("--tls-ca-file=")][0].split("=", 1)[1]
                    self.assertFalse(os.path.exists(ca), "the private folder is removed")
                else:
                    self.assertEqual(len(calls), len(self.EPISODES))
                st = s.stats()
                self.assertEqual(st["logins_ok"] - before["logins_ok"], 1)
                self.assertEqual(st["sessions"], 0, "logged out when the player ended")
        # --player wins; --cacert is handed on; a failing player fails the run.
        cert = os.path.join(self.out, "nas.pem")
        shutil.copy(s.cert, cert)
        player = self.stub("mpv")
        open(os.path.join(self.tmp, "player.log"), "w").close()
        r = self.cli(s, "--cacert", cert, "play", "/video/Show/" + self.EPISODES[0], "--player", player,
                     env=dict(env, DSMPL_PLAYER="/nonexistent", STUB_EXIT="3"))
        self.assertExit(r, 1)
        self.assertIn("ended with status 3", r.err)
        self.assertIn("--tls-ca-file=" + cert, self.log()[0]["argv"])
        self.assertEqual(s.stats()["sessions"], 0)
        r = self.cli(s, "--pin-sha256", s.pin, "play", "/video/Show", env={"DSMPL_PLAYER": "/nonexistent/mpv"})
        self.assertExit(r, 1)
        self.assertIn("is not found", r.err)

    def test_play_checks_against_the_pin_kept_for_the_url(self):
        # No --pin-sha256: the pin trust kept for the URL picks the certificate.
        s = self.sim(https=True)
        self.assertExit(run_cli(["trust", s.url, "--yes"], env=self.env), "OK")
        player = self.stub("mpv")
        r = self.cli(s, "play", "/video/Show/" + self.EPISODES[0],
                     env={"STUB_LOG": os.path.join(self.tmp, "player.log"), "DSMPL_PLAYER": player})
        self.assertExit(r, "OK")
        argv = self.log()[0]["argv"]
        self.assertTrue(any(a.startswith("--tls-ca-file=") for a in argv), argv)
        self.assertEqual(self.log()[0]["fetched"], [len(self.data[self.EPISODES[0]])])

    def probe(self, url, *extra):
        cp = subprocess.run(["ffprobe", "-v", "error"] + list(extra) + [url], capture_output=True, text=True,
                            timeout=STEP_TIMEOUT)
        return cp

    @unittest.skipUnless(shutil.which("ffprobe") and shutil.which("ffmpeg"), "ffmpeg is not installed")
    def test_ffprobe_reads_and_seeks_the_stream_urls(self):
        # An MP4 with its index (moov) at the end: reading it needs Range requests.
        media = os.path.join(self.root, "video/Clip, the test.mp4")
        cp = subprocess.run(["ffmpeg", "-v", "error", "-y", "-f", "lavfi", "-i",
                             "testsrc=duration=6:size=128x96:rate=10", "-c:v", "mpeg4", "-g", "10", media],
                            capture_output=True, text=True, timeout=STEP_TIMEOUT)
        self.assertEqual(cp.returncode, 0, cp.stderr)
        with open(media, "rb") as f:
            blob = f.read()
        self.assertGreater(blob.find(b"moov"), blob.find(b"mdat"))
        for https in (False, True):
            with self.subTest(https=https):
                s = self.sim(https=https)
                tls = []
                conn = []
                if https:
                    cert = os.path.join(self.out, "nas.pem")
                    self.assertExit(run_cli(["trust", s.url, "--save-cert", cert, "--pin-sha256", s.pin],
                                            env=self.env), "OK")
                    tls = ["-tls_verify", "1", "-ca_file", cert]
                    conn = ["--pin-sha256", s.pin]
                r = self.cli(s, *conn, "--tsv", "stream", "/video/Clip, the test.mp4")
                self.assertExit(r, "OK")
                url = r.out.strip()
                cp = self.probe(url, *tls, "-show_entries", "format=duration", "-of", "csv=p=0")
                self.assertEqual(cp.returncode, 0, cp.stderr)
                self.assertAlmostEqual(float(cp.stdout), 6.0, delta=0.2)
                cp = self.probe(url, *tls, "-read_intervals", "4%+0.5", "-select_streams", "v",
                                "-show_entries", "frame=pts_time", "-of", "csv=p=0")
                self.assertEqual(cp.returncode, 0, cp.stderr)
                times = [float(t) for t in cp.stdout.split()]
                self.assertTrue(times and 3.0 <= times[0] <= 4.6, times)
                if https:
                    # With checking on and no certificate to check against, it refuses.
                    cp = self.probe(url, "-tls_verify", "1", "-show_entries", "format=duration")
                    self.assertNotEqual(cp.returncode, 0)


class Polish(DailyTest):
    """Pipes, counts, messages, usage and completion."""

    def test_a_closed_pipe_is_no_failure_and_stops_the_listing(self):
        for i in range(12):
            write_file(os.path.join(self.root, "video/Tree/F%02d/a.mkv" % i), 0, data=b"a")
        empty = os.path.join(self.root, "video/Big")
        os.makedirs(empty)
        for i in range(3000):
            open(os.path.join(empty, "E%04d.mkv" % i), "w").close()
        s = self.sim("--latency-ms", "150")
        # More than a pipe holds: the writes after head has gone fail (EPIPE).
        cp = self.sh('set -o pipefail; "$0" --url "$1" --user admin -q ls /video/Big | head -1', s.url)
        self.assertEqual(cp.returncode, 0, cp.stderr)
        self.assertEqual(len(cp.stdout.splitlines()), 1)
        self.assertEqual(cp.stderr, "")
        # The reader goes away while pages are fetched: no more pages.
        before = s.stats()["list_requests"]
        cp = self.sh('set -o pipefail; "$0" --url "$1" --user admin -q ls /video/Big | true', s.url)
        self.assertEqual(cp.returncode, 0, cp.stderr)
        self.assertLess(s.stats()["list_requests"] - before, 6, "6 pages, the reader gone after the first")
        # ls -R prints folder by folder and stops once the reader is gone.
        before = s.stats()["list_requests"]
        cp = self.sh('"$0" --url "$1" --user admin -q ls -R /video/Tree >/dev/null', s.url)
        self.assertEqual(cp.returncode, 0, cp.stderr)
        every = s.stats()["list_requests"] - before
        self.assertEqual(every, 13)
        before = s.stats()["list_requests"]
        cp = self.sh('set -o pipefail; "$0" --url "$1" --user admin -q ls -R /video/Tree | head -1', s.url)
        self.assertEqual(cp.returncode, 0, cp.stderr)
        self.assertLess(s.stats()["list_requests"] - before, every)
        self.assertEqual(s.stats()["sessions"], 0)

    def test_entries_left_out_are_counted(self):
        write_file(os.path.join(self.root, "video/Odd/Icon\r"), 0, data=b"")
        write_file(os.path.join(self.root, "video/Odd/tab\there.mkv"), 0, data=b"t")
        write_file(os.path.join(self.root, "video/Odd/fine.mkv"), 0, data=b"f")
        s = self.sim()
        for form in ("--tsv", "--table", "--ndjson"):
            with self.subTest(form=form):
                r = self.cli(s, "-q", form, "ls", "/video/Odd")
                self.assertExit(r, "OK")
                self.assertIn("2 entries of /video/Odd left out for their names", r.err)
        r = self.cli(s, "-q", "--json", "ls", "/video/Odd")
        self.assertEqual(r.err, "")
        self.assertEqual([i["name"] for i in r.json()["items"]], ["fine.mkv"])
        r = self.cli(s, "-q", "ls", "/video/Show")
        self.assertEqual(r.err, "")

    def test_quiet_silences_the_plain_http_warning(self):
        s = self.sim()
        self.assertIn("travels unencrypted", self.cli(s, "ls").err)
        for flag in ("-q", "--quiet"):
            r = self.cli(s, flag, "ls")
            self.assertExit(r, "OK")
            self.assertEqual(r.err, "")

    def test_short_messages_for_5xx_and_connect_timeouts(self):
        for code in ("500", "502", "503", "504"):
            with self.subTest(http=code):
                s = self.sim("--http" + code, "1")
                r = self.cli(s, "-q", "--retry", "0", "ls")
                self.assertExit(r, "NETWORK")
                self.assertEqual(r.err, "dsmpl: ls: the NAS failed (HTTP %s): try again later\n" % code)
        # A listener whose queue is full: the handshake is never answered.
        with socket.socket() as full:
            full.bind(("127.0.0.1", 0))
            full.listen(0)
            port = full.getsockname()[1]
            fillers = []
            for _ in range(8):
                c = socket.socket()
                c.setblocking(False)
                c.connect_ex(("127.0.0.1", port))
                fillers.append(c)
            time.sleep(0.2)
            r = run_cli(["--url", "http://127.0.0.1:%d" % port, "--user", "admin", "-q", "--connect-timeout", "1",
                         "ls"], password=self.PASSWORD, env=self.env)
            for c in fillers:
                c.close()
        self.assertExit(r, "NETWORK")
        self.assertEqual(r.err, "dsmpl: ls: could not connect within 1 s (--connect-timeout)\n")

    def test_dev_full_says_it_once(self):
        s = self.sim()
        for args in (["ls", "/video/Show"], ["stream", "/video/big.mkv", "--output", "-"]):
            with self.subTest(args=args):
                with open("/dev/full", "w") as full:
                    e = clean_env(DSMPL_LIB=LIB, DSMPL_PASSWORD=self.PASSWORD, **self.env)
                    cp = subprocess.run([CLI, "--url", s.url, "--user", "admin", "-q"] + args, stdout=full,
                                        stderr=subprocess.PIPE, text=True, timeout=STEP_TIMEOUT, env=e,
                                        start_new_session=True)
                self.assertEqual(cp.returncode, 1)
                self.assertEqual(len(cp.stderr.splitlines()), 1, cp.stderr)
                self.assertIn("No space left on device", cp.stderr)
                self.assertNotIn("Success", cp.stderr)

    def test_usage_errors_and_help(self):
        s = self.sim()
        cases = (
            (["ls", "--bogus"], "usage: dsmpl [connection options] ls"),
            (["--json", "--tsv", "ls"], "usage: dsmpl [connection options] ls"),
            (["--table", "--ndjson", "stream", "/video/big.mkv"], "usage: dsmpl [connection options] stream"),
            (["stream", "/video/big.mkv", "-O", "--output", "x"], "usage: dsmpl [connection options] stream"),
            (["stream", "/video/big.mkv", "--continue"], "usage: dsmpl [connection options] stream"),
            (["--url", "http://x", "frobnicate"], "usage: dsmpl [options] COMMAND"),
        )
        for args, usage in cases:
            with self.subTest(args=args):
                r = run_cli(args, password=self.PASSWORD, env=self.env)
                self.assertExit(r, "USAGE")
                self.assertIn(usage, r.err)
                self.assertEqual(r.out, "")
        self.assertEqual(s.stats()["requests"], 0)
        r = run_cli(["ls", "--help"], env=self.env)
        for word in ("100,000 entries", "--max-depth N", "--include GLOB", "-R, --recursive", "--sort"):
            self.assertIn(word, r.out)
        r = run_cli(["stream", "--help"], env=self.env)
        for word in ("--m3u FILE", "--continue", "-O, --remote-name", ".part"):
            self.assertIn(word, r.out)
        self.assertIn("--save-cert FILE", run_cli(["trust", "--help"], env=self.env).out)
        self.assertIn("--player CMD", run_cli(["play", "--help"], env=self.env).out)

    def test_bash_completion_offers_commands_after_option_values(self):
        script = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "tools", "dsmpl-cli",
                              "completions", "dsmpl.bash")
        bindir = os.path.join(self.tmp, "bin")
        os.makedirs(bindir)
        os.symlink(CLI, os.path.join(bindir, "dsmpl"))

        def complete(*words):
            line = "source %s; COMP_WORDS=(dsmpl %s); COMP_CWORD=%d; _dsmpl; printf '%%s\\n' \"${COMPREPLY[@]}\"" % (
                script, " ".join("'%s'" % w for w in words), len(words))
            e = clean_env(DSMPL_LIB=LIB, PATH=bindir + ":" + os.environ["PATH"], **self.env)
            cp = subprocess.run(["bash", "-c", line], capture_output=True, text=True, env=e, timeout=STEP_TIMEOUT)
            return cp.stdout.split()

        self.assertIn("ls", complete("--url", "http://nas:5000", "--user", "alice", ""))
        self.assertIn("play", complete("-q", "--profile", "home", "pl"))
        self.assertIn("stream", complete("--json", "st"))
        self.assertNotIn("ls", complete("--url", "http://nas:5000", "ls", ""))
        self.assertIn("--m3u", complete("stream", "--m"))


if __name__ == "__main__":
    main()
