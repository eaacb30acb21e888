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
        """`script` run by sh with $0 the dsmpl binary and $1... `args`."""
        e = clean_env(DSMPL_LIB=LIB, DSMPL_PASSWORD=self.PASSWORD, **self.env)
        e.update(env or {})
        return subprocess.run(["sh", "-c", script, CLI] + list(args), capture_output=True, text=True,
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


if __name__ == "__main__":
    main()
