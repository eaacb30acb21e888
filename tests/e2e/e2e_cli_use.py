#!/usr/bin/env python3
"""End-to-end tests of dsmpl as people use it: first contact with a NAS,
profiles, sessions, scripts and long work, and 2-step logins.

Run one group:  python3 e2e_cli_use.py FirstContact
"""
import json
import os
import shlex
import stat
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from e2e_support import (E2ETest, main, run_cli, run_cli_tty, sim_has_option,  # noqa: E402
                         write_file)


class UseTest(E2ETest):
    """Each test has its own configuration folder."""

    def setUp(self):
        super().setUp()
        self.cfg = os.path.join(self.tmp, "cfg")
        self.env = {"XDG_CONFIG_HOME": self.cfg}
        write_file(os.path.join(self.root, "video/Films/Big Buck Bunny (2008).mkv"), 200000)
        write_file(os.path.join(self.root, "video/readme.txt"), 0, data=b"hello\n")
        write_file(os.path.join(self.root, "music/Album/01 - Intro.flac"), 4096)
        os.makedirs(os.path.join(self.root, "downloads"))

    def run_(self, args, password=None, env=None, **kw):
        e = dict(self.env)
        e.update(env or {})
        return run_cli(list(args), password=self.PASSWORD if password is None else password or None,
                       env=e, **kw)

    def cli(self, sim, *args, password=None, user="admin", env=None, **kw):
        return self.run_(["--url", sim.url, "--user", user] + list(args), password=password, env=env, **kw)

    def tty(self, args, **kw):
        e = dict(self.env)
        e.update(kw.pop("env", {}))
        kw.setdefault("password", self.PASSWORD)
        return run_cli_tty(list(args), env=e, **kw)

    def write_config(self, text):
        os.makedirs(os.path.join(self.cfg, "dsmpl"), exist_ok=True)
        path = os.path.join(self.cfg, "dsmpl", "config")
        with open(path, "w") as f:
            f.write(text)
        return path

    def config(self):
        with open(os.path.join(self.cfg, "dsmpl", "config")) as f:
            return f.read()

    def pins_path(self):
        return os.path.join(self.cfg, "dsmpl", "pins")

    def pins(self):
        """The pins file as {URL: pin}; {} when there is none."""
        if not os.path.exists(self.pins_path()):
            return {}
        with open(self.pins_path()) as f:
            return dict(l.rstrip("\n").split("\t") for l in f if l.strip() and not l.startswith("#"))


class FirstContact(UseTest):
    """A self-signed NAS, failures in words, paths as people type them."""

    def test_certificate_failure_says_what_to_do_and_its_retry_works(self):
        s = self.sim(https=True)
        r = self.cli(s, "ls", "/video")
        self.assertExit(r, "NETWORK")
        self.assertIn("certificate is not trusted", r.err)
        self.assertIn("subject  CN=dsm-sim", r.err)
        self.assertRegex(r.err, r"valid    \d{4}-\d\d-\d\d to \d{4}-\d\d-\d\d")
        self.assertIn("pin      " + s.pin, r.err)
        self.assertIn("dsmpl trust " + s.url, r.err)
        self.assertIn("--cacert FILE", r.err)
        self.assertNotIn("RTPLG_E_NETWORK", r.err)
        retry = [l.strip() for l in r.err.splitlines() if l.strip().startswith("dsmpl --pin-sha256")]
        self.assertEqual(len(retry), 1, r.err)
        argv = shlex.split(retry[0])[1:]
        self.assertEqual(argv[:2], ["--pin-sha256", s.pin])
        r = self.run_(argv)
        self.assertExit(r, "OK")
        self.assertIn("/video/readme.txt", r.out)
        self.assertEqual(s.control("stats")["logins_ok"], 1)

    def test_a_wrong_pin_is_told_apart(self):
        s = self.sim(https=True)
        r = self.cli(s, "--pin-sha256", "sha256//" + "A" * 43 + "=", "ls")
        self.assertExit(r, "NETWORK")
        self.assertIn("does not match the pin", r.err)
        self.assertIn("pin      " + s.pin, r.err)

    def test_trust_keeps_the_pin_after_a_yes_on_the_terminal(self):
        s = self.sim(https=True)
        r = self.run_(["trust", s.url])          # no terminal: shown, not kept, and it failed
        self.assertExit(r, 1)
        self.assertIn(s.pin, r.out)
        self.assertIn("Not kept", r.out)
        self.assertIn("--yes", r.out)
        self.assertFalse(os.path.exists(os.path.join(self.cfg, "dsmpl", "config")))
        self.assertFalse(os.path.exists(self.pins_path()))
        r = self.tty(["trust", s.url], answers=[("[y/N] ", "n")])
        self.assertIn("Not kept.", r.out)
        self.assertExit(r, 1)
        r = self.tty(["trust", s.url], answers=[("[y/N] ", "y")])
        self.assertExit(r, "OK")
        self.assertIn("Kept the pin", r.out)
        cfg = self.config()
        self.assertIn("[default]", cfg)
        self.assertIn("url = " + s.url, cfg)
        self.assertNotIn("pin_sha256", cfg)
        self.assertEqual(self.pins(), {s.url: s.pin})
        for path in (os.path.join(self.cfg, "dsmpl", "config"), self.pins_path()):
            self.assertEqual(stat.S_IMODE(os.stat(path).st_mode), 0o600)
        self.assertEqual(s.control("stats")["requests"], 0)   # looking sends nothing
        r = self.run_(["--user", "admin", "ls", "/video"])      # the profile is enough now
        self.assertExit(r, "OK")

    def test_login_on_a_terminal_offers_the_certificate(self):
        s = self.sim(https=True)
        r = self.tty(["--url", s.url, "--user", "admin", "login"], answers=[("[y/N] ", "n")], password=None)
        self.assertExit(r, "NETWORK")
        self.assertIn("Not trusted; nothing kept.", r.out)
        self.assertEqual(s.control("stats")["requests"], 0)
        r = self.tty(["--url", s.url, "--user", "admin", "login"], password=None,
                     answers=[("[y/N] ", "y"), ("Password for admin: ", self.PASSWORD)])
        self.assertExit(r, "OK")
        self.assertIn("pin      " + s.pin, r.out)
        self.assertEqual(self.pins(), {s.url: s.pin})
        self.assertExit(self.run_(["ls"]), "OK")

    def test_failures_in_words(self):
        s = self.sim("--block-after", "50",
                     users=("admin:" + self.PASSWORD, "off:Off-Pass-1:disabled"))
        tls = self.sim(https=True)
        http_on_tls = tls.url.replace("https://", "http://")
        tls_on_http = s.url.replace("http://", "https://")
        cases = [
            ("wrong password", ["--url", s.url, "--user", "admin", "ls"], "Wrong-1", "AUTH",
             "wrong account or password for admin"),
            ("unknown account", ["--url", s.url, "--user", "nobody", "ls"], None, "AUTH",
             "wrong account or password for nobody"),
            ("disabled", ["--url", s.url, "--user", "off", "ls"], "Off-Pass-1", "AUTH",
             "the account off is disabled"),
            # The HTTPS port answers plain HTTP with nginx's HTTP 400 page.
            ("https port", ["--url", http_on_tls, "--user", "admin", "ls"], None, "PROTOCOL",
             "use " + tls.url),
            ("http port", ["--url", tls_on_http, "--user", "admin", "ls"], None, "NETWORK",
             "this port speaks HTTP, not HTTPS: use " + s.url),
            ("not the Web API", ["--url", s.url + "/sim", "--user", "admin", "ls"], None, "PROTOCOL",
             "does not answer the DSM Web API"),
            ("missing folder", ["--url", s.url, "--user", "admin", "ls", "/video/Nope"], None, "NOTFOUND",
             "no folder Nope in /video"),
            ("missing share", ["--url", s.url, "--user", "admin", "ls", "/nope/deeper"], None, "NOTFOUND",
             "no folder /nope on the NAS"),
            ("file as folder", ["--url", s.url, "--user", "admin", "ls", "video/readme.txt"], None, "NOTFOUND",
             "/video/readme.txt is a file, not a folder"),
            ("folder without files", ["--url", s.url, "--user", "admin", "stream", "/downloads"], None,
             "NOTFOUND", "no file in /downloads"),
            ("missing file", ["--url", s.url, "--user", "admin", "stream", "/video/none.mkv"], None, "NOTFOUND",
             "/video/none.mkv does not exist"),
        ]
        for what, args, pw, want, text in cases:
            with self.subTest(what=what):
                r = self.run_(args, password=pw)
                self.assertExit(r, want)
                self.assertIn(text, r.err)
                self.assertNotIn("RTPLG_", r.err)
                said = [l for l in r.err.splitlines() if l.startswith("dsmpl: ") and "warning" not in l]
                self.assertEqual(len(said), 1, r.err)
                r = self.run_(["--verbose"] + args, password=pw)
                self.assertIn("RTPLG_E_" + want, r.err)

    def test_blocked_address_and_nothing_listening(self):
        s = self.sim("--block-after", "1")
        self.assertExit(self.cli(s, "ls", password="bad-Pass-1"), "AUTH")
        r = self.cli(s, "ls")
        self.assertIn("blocked this address", r.err)
        self.assertIn("Control Panel > Security > Protection", r.err)
        url = s.url
        s.stop()
        r = self.run_(["--url", url, "--user", "admin", "ls"])
        self.assertExit(r, "NETWORK")
        self.assertIn("nothing answers at " + url.split("//")[1], r.err)

    def test_path_forms(self):
        s = self.sim()
        want = self.cli(s, "--json", "ls", "/video").json()
        for form in ("/video/", "video", "video/", "//video"):
            with self.subTest(form=form):
                r = self.cli(s, "--json", "ls", form)
                self.assertExit(r, "OK")
                self.assertEqual(r.json(), want)
        shares = self.cli(s, "--json", "ls").json()
        self.assertEqual(self.cli(s, "--json", "ls", "/").json(), shares)
        self.assertEqual(sorted(i["name"] for i in shares["items"]), ["downloads", "music", "video"])
        r = self.cli(s, "--json", "stream", "video/readme.txt")
        self.assertExit(r, "OK")
        self.assertEqual(r.json()["id"], "/video/readme.txt")

    def test_plain_http_warns_once(self):
        s = self.sim()
        r = self.cli(s, "ls")
        self.assertEqual(r.err.count("password travels unencrypted"), 1, r.err)
        tls = self.sim(https=True)
        r = self.cli(tls, "--pin-sha256", tls.pin, "ls")
        self.assertExit(r, "OK")
        self.assertNotIn("unencrypted", r.err)

    def test_help_says_a_pin_replaces_the_checks(self):
        r = self.run_(["--help"])
        self.assertExit(r, "OK")
        self.assertIn("pin alone replaces the chain and\n                        host-name checks", r.out)


class Profiles(UseTest):
    """The config file, the password's sources, the environment."""

    def test_profiles_are_chosen_by_flag_variable_or_default(self):
        s = self.sim(users=("admin:" + self.PASSWORD, "bob:Bob-Pass-1"))
        self.write_config("# my NAS\n[default]\nurl = %s\nuser = admin\n\n[bob]\nurl = %s\nuser = bob\n"
                          "timeout = 30\n" % (s.url, s.url))
        r = self.run_(["--json", "ls"])
        self.assertExit(r, "OK")
        r = self.run_(["--profile", "bob", "validate", "--table"], password="Bob-Pass-1")
        self.assertExit(r, "OK")
        self.assertIn("logged in as bob at " + s.url + ", 3 shared folders", r.out)
        r = self.run_(["validate", "--table"], password="Bob-Pass-1", env={"DSMPL_PROFILE": "bob"})
        self.assertIn("logged in as bob", r.out)
        r = self.run_(["--profile", "nope", "ls"])
        self.assertExit(r, "USAGE")
        self.assertIn('no profile "nope"', r.err)
        # The environment wins over the profile, a flag over the environment.
        r = self.run_(["validate", "--table"], password="Bob-Pass-1", env={"DSMPL_USER": "bob"})
        self.assertIn("logged in as bob", r.out)
        r = self.run_(["--user", "admin", "validate", "--table"], env={"DSMPL_USER": "bob"})
        self.assertIn("logged in as admin", r.out)
        r = self.run_(["--user", "admin", "validate"], env={"DSMPL_URL": "http://127.0.0.1:1"})
        self.assertExit(r, "NETWORK")

    def test_the_config_never_holds_a_password(self):
        path = self.write_config("[default]\nurl = http://127.0.0.1:1\npassword = hunter2\n")
        r = self.run_(["ls"])
        self.assertExit(r, "USAGE")
        self.assertIn(path + ":3: the config file never holds a password", r.err)
        self.assertNotIn("hunter2", r.err)
        self.write_config("[default]\nurl = http://127.0.0.1:1\ncolour = blue\n")
        r = self.run_(["ls"])
        self.assertExit(r, "USAGE")
        self.assertIn('unknown key "colour"', r.err)

    def test_password_file_must_be_private(self):
        s = self.sim()
        pw = os.path.join(self.tmp, "pw")
        with open(pw, "w") as f:
            f.write(self.PASSWORD + "\n")
        for mode in (0o644, 0o640, 0o604):
            with self.subTest(mode=oct(mode)):
                os.chmod(pw, mode)
                r = self.cli(s, "--password-file", pw, "ls", password="")
                self.assertExit(r, "USAGE")
                self.assertIn("must have mode 0600", r.err)
        self.assertEqual(s.control("stats")["requests"], 0)
        os.chmod(pw, 0o600)
        r = self.cli(s, "--password-file", pw, "ls", password="")
        self.assertExit(r, "OK")
        # The file wins over the variable.
        r = self.cli(s, "--password-file", pw, "ls", password="Wrong-Pass-9")
        self.assertExit(r, "OK")

    def test_password_command(self):
        s = self.sim()
        seen = os.path.join(self.tmp, "seen-env")
        self.write_config("[default]\nurl = %s\nuser = admin\npassword_command = env > %s; printf %%s '%s'\n"
                          % (s.url, seen, self.PASSWORD))
        # Set but empty, DSMPL_PASSWORD counts as not set, and is gone from
        # the environment before the command runs.
        r = self.run_(["ls"], password="", env={"DSMPL_PASSWORD": ""})
        self.assertExit(r, "OK")
        with open(seen) as f:
            child_env = f.read()
        self.assertNotIn(self.PASSWORD, child_env)
        self.assertNotIn("DSMPL_PASSWORD", child_env)
        # Neither the password nor a one-time code is on the command's line
        # or in its environment.
        argv, source = os.path.join(self.tmp, "seen-argv"), os.path.join(self.tmp, "pw-source")
        with open(source, "w") as f:
            f.write(self.PASSWORD)
        self.write_config("[default]\nurl = %s\nuser = admin\npassword_command = env > %s; "
                          "tr '\\000' ' ' < /proc/$$/cmdline > %s; cat %s\n" % (s.url, seen, argv, source))
        self.run_(["--otp", "246810", "ls"], password="")
        for path in (seen, argv):
            with open(path) as f:
                text = f.read()
            if path == argv:
                self.assertIn("/proc/", text)  # the shell's own command line
            self.assertNotIn(self.PASSWORD, text)
            self.assertNotIn("246810", text)
        self.write_config("[default]\nurl = %s\nuser = admin\npassword_command = false\n" % s.url)
        r = self.run_(["ls"], password="")
        self.assertExit(r, "USAGE")
        self.assertIn("gave no password", r.err)

    def test_login_writes_a_profile_without_the_password(self):
        s = self.sim()
        self.write_config("# kept as it is\n[other]\nurl = http://elsewhere:5000\n# note\n\n[home]\nurl = http://old:1\n"
                          "timeout = 5\n")
        r = self.run_(["--url", s.url, "--user", "admin", "--profile", "home", "login"])
        self.assertExit(r, "OK")
        self.assertIn('profile "home" kept', r.out)
        cfg = self.config()
        self.assertEqual(cfg, "# kept as it is\n[other]\nurl = http://elsewhere:5000\n# note\n\n[home]\n"
                              "url = %s\ntimeout = 5\nuser = admin\n" % s.url)
        self.assertNotIn(self.PASSWORD, cfg)
        self.assertExit(self.run_(["--profile", "home", "ls"]), "OK")
        # On a terminal, login asks for what is missing.
        r = self.tty(["--profile", "work", "login"], password=None,
                     answers=[("NAS address", s.url), ("Account: ", "admin"),
                              ("Password for admin: ", self.PASSWORD)])
        self.assertExit(r, "OK")
        self.assertIn("[work]", self.config())
        self.assertNotIn(self.PASSWORD, r.err.split("Password for admin: ", 1)[1])
        self.assertEqual(s.control("stats")["sessions"], 0)

    def test_ctrl_c_at_the_password_prompt_gives_the_echo_back(self):
        import fcntl
        import pty
        import select
        import signal
        import subprocess
        import termios
        import time
        s = self.sim()
        master, slave = pty.openpty()

        def leader():
            os.setsid()
            fcntl.ioctl(0, termios.TIOCSCTTY, 0)
        env = dict(os.environ, XDG_CONFIG_HOME=self.cfg, NO_PROXY="*")
        env.pop("DSMPL_PASSWORD", None)
        proc = subprocess.Popen([os.environ.get("DSMPL_CLI", "dsmpl"), "--url", s.url, "--user", "admin", "ls"],
                                stdin=slave, stdout=slave, stderr=slave, env=env, preexec_fn=leader)
        seen, deadline = b"", time.monotonic() + 20
        while b"Password for admin: " not in seen and time.monotonic() < deadline:
            if select.select([master], [], [], 0.2)[0]:
                seen += os.read(master, 4096)
        self.assertIn(b"Password for admin: ", seen)
        self.assertFalse(termios.tcgetattr(slave)[3] & termios.ECHO)   # asking: no echo
        os.write(master, b"\x03")                                      # Ctrl-C
        proc.wait(20)
        self.assertEqual(proc.returncode, -signal.SIGINT)
        self.assertTrue(termios.tcgetattr(slave)[3] & termios.ECHO)    # echo is back
        os.close(slave)
        os.close(master)
        self.assertEqual(s.control("stats")["requests"], 0)

    def test_version_flag_and_completions(self):
        r = self.run_(["--version"])
        self.assertExit(r, "OK")
        self.assertRegex(r.out, r"^dsmpl    \d+\.\d+\.\d+\n")
        self.assertEqual(run_cli(["--version"]).out, run_cli(["version"]).out)
        self.write_config("[default]\nurl = http://x\n[nas two]\nurl = http://y\n")
        self.assertEqual(self.run_(["__complete", "profiles"]).out, "default\nnas two\n")
        cmds = self.run_(["__complete", "commands"]).out.split()
        self.assertIn("trust", cmds)
        opts = self.run_(["__complete", "options"]).out.split()
        for o in ("--profile", "--otp", "--ndjson", "--retry", "--keep-session"):
            self.assertIn(o, opts)


class Sessions(UseTest):
    """Runs leave no sessions behind; retries are bounded."""

    def test_logout_at_exit(self):
        s = self.sim()
        for args in (["ls"], ["ls", "/video"], ["validate"], ["ls", "/video/nope"],
                     ["stream", "/video/readme.txt", "--head", "2"],
                     ["stream", "/video/readme.txt", "--output", os.path.join(self.tmp, "f")]):
            with self.subTest(args=args):
                self.cli(s, *args)
                self.assertEqual(s.control("stats")["sessions"], 0)
        r = self.cli(s, "--keep-session", "ls")
        self.assertExit(r, "OK")
        self.assertEqual(s.control("stats")["sessions"], 1)
        # A stream URL printed for a player keeps its session, or it would not play.
        r = self.cli(s, "--json", "stream", "/video/readme.txt")
        self.assertEqual(s.control("stats")["sessions"], 2)

    def test_retries_on_502_never_for_a_task(self):
        for fault, want in (("--http502", "NETWORK"), ("--http429", "RATE")):
            for retries, attempts in (("0", 1), ("2", 3), ("4", 5)):
                with self.subTest(fault=fault, retries=retries):
                    s = self.sim(fault, "1")
                    r = self.cli(s, "--retry", retries, "ls")
                    self.assertExit(r, want)
                    self.assertEqual(s.control("stats")["faults_injected"], attempts)
        s = self.sim("--http502", "0.5", "--seed", "7")
        r = self.cli(s, "--retry", "6", "ls", "/video")
        self.assertExit(r, "OK")
        self.assertGreater(s.control("stats")["faults_injected"], 0)
        s = self.sim("--http502", "1", "--fault-api", "SYNO.DownloadStation.Task", "--ds-default-dest", "downloads")
        r = self.cli(s, "--retry", "3", "download", "https://example.com/a.iso", "--allow-writes")
        self.assertExit(r, "NETWORK")
        self.assertEqual(s.control("stats")["faults_injected"], 1)

    def test_retry_after_is_honoured(self):
        # Needs the simulator's Retry-After on injected 429 answers.
        if not sim_has_option("--retry-after"):
            self.skipTest("dsm-sim has no --retry-after yet")
        s = self.sim("--http429", "1", "--retry-after", "1")
        r = self.cli(s, "--verbose", "--retry", "1", "ls")
        self.assertExit(r, "RATE")
        self.assertIn("trying again in 1.0 s as the server asked (Retry-After)", r.err)


class Scripts(UseTest):
    """Output by destination, long work, and the checks made before any request."""

    def test_piped_lines_ndjson_and_sorting(self):
        write_file(os.path.join(self.root, "video/back\\slash, [x].mkv"), 10)
        s = self.sim()
        r = self.cli(s, "ls", "/video")
        self.assertExit(r, "OK")
        lines = r.out.splitlines()
        self.assertEqual(len(lines), 3)
        rows = {l.split("\t")[3]: l.split("\t") for l in lines}
        self.assertEqual(set(rows), {"/video/Films", "/video/readme.txt", "/video/back\\\\slash, [x].mkv"})
        self.assertEqual(rows["/video/readme.txt"][:2], ["file", "6"])
        self.assertRegex(rows["/video/readme.txt"][2], r"^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ$")
        mtime = int(os.stat(os.path.join(self.root, "video/readme.txt")).st_mtime)
        import datetime
        self.assertEqual(rows["/video/readme.txt"][2],
                         datetime.datetime.fromtimestamp(mtime, datetime.timezone.utc).strftime("%Y-%m-%dT%H:%M:%SZ"))
        self.assertEqual(rows["/video/Films"][0], "dir")
        r = self.cli(s, "--ndjson", "ls", "/video", "--sort", "size", "--reverse")
        items = [json.loads(l) for l in r.out.splitlines()]
        self.assertEqual([i["name"] for i in items if not i["folder"]][:2], ["back\\slash, [x].mkv", "readme.txt"])
        for key, field in (("name", "name"), ("size", "size"), ("mtime", "mtime_ms")):
            with self.subTest(sort=key):
                got = self.cli(s, "--json", "ls", "/video", "--sort", key).json()["items"]
                order = (lambda v: (v.lower(), v)) if key == "name" else (lambda v: v)
                self.assertEqual([i[field] for i in got], sorted((i[field] for i in got), key=order))
                rev = self.cli(s, "--json", "ls", "/video", "--sort", key, "--reverse").json()["items"]
                self.assertEqual(rev, got[::-1])
        self.assertExit(self.cli(s, "ls", "--sort", "colour"), "USAGE")

    def test_json_reverse_without_sort(self):
        empty_names = ["b.mkv", "a.mkv", "c.mkv"]
        for n in empty_names:
            write_file(os.path.join(self.root, "video", n), 1)
        s = self.sim()
        plain = self.cli(s, "--json", "ls", "/video").json()["items"]
        rev = self.cli(s, "--json", "--reverse", "ls", "/video").json()["items"]
        self.assertGreater(len(plain), 3)
        self.assertEqual(rev, plain[::-1])
        lines = self.cli(s, "--ndjson", "ls", "/video", "--reverse").out.splitlines()
        self.assertEqual([json.loads(l) for l in lines], plain[::-1])

    def test_a_stalled_download_or_answer_ends(self):
        import time
        write_file(os.path.join(self.root, "video/slow.bin"), 100000)
        s = self.sim("--trickle", "2")
        out = os.path.join(self.tmp, "slow.bin")
        t0 = time.monotonic()
        r = self.cli(s, "stream", "/video/slow.bin", "--output", out, "--stall-timeout", "2")
        self.assertLess(time.monotonic() - t0, 30)
        self.assertExit(r, "NETWORK")
        self.assertIn("less than 1 KiB/s arrived for 2 s (--stall-timeout)", r.err)
        self.assertFalse(os.path.exists(out))
        fake = FakeNas("trickle")
        try:
            r = self.run_(["--url", fake.url, "--user", "admin", "--stall-timeout", "2", "ls"])
        finally:
            fake.close()
        self.assertExit(r, "NETWORK")
        self.assertIn("the NAS at %s stalled: less than 1 KiB/s arrived for 2 s (--stall-timeout)" % fake.url, r.err)
        self.assertExit(self.cli(s, "--stall-timeout", "0", "ls"), "USAGE")

    def test_an_endless_answer_stops_at_the_librarys_bound(self):
        fake = FakeNas("endless")
        try:
            r = self.run_(["--url", fake.url, "--user", "admin", "--verbose", "ls"])
        finally:
            fake.close()
        self.assertExit(r, "PROTOCOL")
        self.assertIn("larger than 32 MiB", r.err)
        self.assertLess(fake.sent, 64 << 20)

    def test_odd_names_keep_one_line_each(self):
        # Paths with control bytes (a Mac's "Icon\r", a tab) are left out by
        # the library; a backslash is written escaped so each line stays one path.
        write_file(os.path.join(self.root, "video/Icon\r"), 0, data=b"")
        write_file(os.path.join(self.root, "video/tab\there.mkv"), 10)
        write_file(os.path.join(self.root, "video/back\\slash.mkv"), 10)
        s = self.sim()
        r = self.cli(s, "ls", "/video")
        self.assertExit(r, "OK")
        paths = sorted(l.split("\t")[3] for l in r.out.splitlines())
        self.assertEqual(paths, ["/video/Films", "/video/back\\\\slash.mkv", "/video/readme.txt"])

    def test_table_on_a_terminal_cuts_long_names(self):
        long = "A very long film name that goes on and on " * 3 + ".mkv"
        write_file(os.path.join(self.root, "video", long), 5 * 1024 * 1024)
        s = self.sim()
        r = self.tty(["--url", s.url, "--user", "admin", "ls", "/video"], stdout_tty=True, columns=70)
        self.assertExit(r, "OK")
        rows = [l for l in r.out.splitlines() if l.startswith("A very long")]
        self.assertEqual(len(rows), 1, r.out)
        self.assertIn("\u2026", rows[0])
        self.assertRegex(rows[0], r"\u2026\s+file\s+5\.0 MiB  \d{4}-")
        self.assertLessEqual(len(rows[0]), 70)
        r = self.tty(["--url", s.url, "--user", "admin", "ls", "/video", "--bytes", "--utc"], stdout_tty=True)
        self.assertRegex(r.out, r"file\s+5242880  \d{4}-\d\d-\d\d \d\d:\d\dZ")

    def test_progress_only_on_a_terminal(self):
        d = os.path.join(self.root, "video", "Big")
        os.makedirs(d)
        for i in range(1200):
            open(os.path.join(d, "Episode %04d.mkv" % i), "w").close()
        write_file(os.path.join(self.root, "video", "big.bin"), 3 * 1024 * 1024)
        s = self.sim()
        r = self.tty(["--url", s.url, "--user", "admin", "ls", "/video/Big"])
        self.assertExit(r, "OK")
        self.assertIn("1200 of 1200 entries, 3 pages", r.err)
        self.assertEqual(len(r.out.splitlines()), 1200)
        r = self.cli(s, "ls", "/video/Big")
        self.assertNotIn("entries", r.err)
        out = os.path.join(self.tmp, "big.bin")
        r = self.tty(["--url", s.url, "--user", "admin", "stream", "/video/big.bin", "--output", out])
        self.assertExit(r, "OK")
        self.assertRegex(r.err, r"3\.0 MiB of 3\.0 MiB, [\d.]+ [KMG]?i?B/s")
        r = self.tty(["--url", s.url, "--user", "admin", "stream", "/video/big.bin", "--output", "-"],
                     stdout_tty=True)
        self.assertExit(r, "USAGE")
        self.assertIn("would write the whole file to the terminal", r.err)
        r = self.cli(s, "stream", "/video/big.bin", "--output", out)
        self.assertNotIn("/s", r.err.replace("http://", ""))

    def test_whole_file_output_is_atomic(self):
        path = "/video/Films/Big Buck Bunny (2008).mkv"
        with open(os.path.join(self.root, path[1:]), "rb") as f:
            data = f.read()
        s = self.sim()
        out = os.path.join(self.tmp, "dl", "film.mkv")
        os.makedirs(os.path.dirname(out))
        r = self.cli(s, "stream", path, "--output", out)
        self.assertExit(r, "OK")
        with open(out, "rb") as f:
            self.assertEqual(f.read(), data)
        self.assertEqual(os.listdir(os.path.dirname(out)), ["film.mkv"])
        umask = os.umask(0)
        os.umask(umask)
        self.assertEqual(stat.S_IMODE(os.stat(out).st_mode), 0o666 & ~umask)
        import subprocess
        cp = subprocess.run(["sh", "-c", 'exec "$0" --url "$1" --user admin stream "$2" --output - | cmp - "$3"',
                             os.environ.get("DSMPL_CLI", "dsmpl"), s.url, path,
                             os.path.join(self.root, path[1:])],
                            env=dict(os.environ, DSMPL_PASSWORD=self.PASSWORD, XDG_CONFIG_HOME=self.cfg),
                            capture_output=True, timeout=60)
        self.assertEqual(cp.returncode, 0, cp.stderr)
        # A failed download leaves the old file and no temporary one.
        with open(out, "wb") as f:
            f.write(b"old")
        s.control("faults", http500="1", apis="SYNO.FileStation.Download")
        r = self.cli(s, "stream", path, "--output", out)
        self.assertNotEqual(r.code, 0, str(r))
        with open(out, "rb") as f:
            self.assertEqual(f.read(), b"old")
        self.assertEqual(os.listdir(os.path.dirname(out)), ["film.mkv"])

    def test_a_full_disk_fails_the_run(self):
        s = self.sim()
        import subprocess
        for args in (["ls", "/video"], ["--json", "ls", "/video"],
                     ["stream", "/video/Films/Big Buck Bunny (2008).mkv", "--output", "-"]):
            with self.subTest(args=args):
                with open("/dev/full", "w") as full:
                    cp = subprocess.run([os.environ.get("DSMPL_CLI", "dsmpl"), "--url", s.url, "--user", "admin"]
                                        + args, stdout=full, stderr=subprocess.PIPE, text=True, timeout=60,
                                        env=dict(os.environ, DSMPL_PASSWORD=self.PASSWORD,
                                                 XDG_CONFIG_HOME=self.cfg, NO_PROXY="*"))
                self.assertEqual(cp.returncode, 1, cp.stderr)
                self.assertIn("No space left on device", cp.stderr)
        # A reader that stops early is no failure to report.
        cp = subprocess.run(["sh", "-c", '"$0" --url "$1" --user admin ls /video | head -c 1 >/dev/null',
                             os.environ.get("DSMPL_CLI", "dsmpl"), s.url],
                            env=dict(os.environ, DSMPL_PASSWORD=self.PASSWORD, XDG_CONFIG_HOME=self.cfg),
                            capture_output=True, text=True, timeout=60)
        self.assertNotIn("cannot write", cp.stderr)

    def test_sizes_and_links_are_checked_before_any_request(self):
        s = self.sim("--ds-default-dest", "downloads")
        for args in (["stream", "/video/readme.txt", "--head", "1x"],
                     ["stream", "/video/readme.txt", "--head", "300M"],
                     ["stream", "/video/readme.txt", "--range", "2k-1k"],
                     ["download", "file:///etc/passwd", "--allow-writes"],
                     ["download", "javascript:alert(1)", "--allow-writes"],
                     ["download", "no-scheme", "--allow-writes"]):
            with self.subTest(args=args):
                r = self.cli(s, *args)
                self.assertExit(r, "USAGE")
        self.assertEqual(s.control("stats")["requests"], 0)
        out = os.path.join(self.tmp, "head.bin")
        r = self.cli(s, "stream", "/video/Films/Big Buck Bunny (2008).mkv", "--head", "1k", "--output", out)
        self.assertExit(r, "OK")
        self.assertEqual(os.path.getsize(out), 1024)
        r = self.cli(s, "stream", "/video/Films/Big Buck Bunny (2008).mkv", "--range", "1k-2KiB", "--output", out)
        self.assertExit(r, "OK")
        self.assertEqual(os.path.getsize(out), 1025)
        for link in ("MAGNET:?xt=urn:btih:abc", "ftps://h/a", "ed2k://|file|a|1|x|/", "thunder://QUFB"):
            with self.subTest(link=link):
                self.assertExit(self.cli(s, "download", link, "--allow-writes"), "OK")

    def test_download_in_words(self):
        s = self.sim("--ds-default-dest", "downloads")
        r = self.cli(s, "--table", "download", "https://example.com/a.iso?passwd=x")
        self.assertExit(r, "REFUSED_WRITE")
        self.assertIn("pass --allow-writes", r.err)
        r = self.cli(s, "--table", "download", "https://example.com/a.iso", "--allow-writes")
        self.assertExit(r, "OK")
        self.assertIn("queued https://example.com/a.iso for DownloadStation, into the NAS's default "
                      "destination", r.out)
        r = self.cli(s, "--table", "download", "https://example.com/b.iso", "--dest", "downloads",
                     "--allow-writes")
        self.assertIn("into downloads", r.out)


class TwoStep(UseTest):
    """2-step accounts: a code once, then the kept device token. These need
    the library's OtpCode/DeviceId settings and the simulator's device tokens."""

    CODE = "123456"

    def setUp(self):
        super().setUp()
        self.users = ("admin:" + self.PASSWORD, "two:Two-Pass-1:otp=" + self.CODE)

    def devices(self):
        p = os.path.join(self.cfg, "dsmpl", "devices")
        if not os.path.exists(p):
            return None
        self.assertEqual(stat.S_IMODE(os.stat(p).st_mode), 0o600)
        with open(p) as f:
            return f.read()

    def test_code_once_then_the_device_token(self):
        s = self.sim(users=self.users)
        r = self.cli(s, "ls", user="two", password="Two-Pass-1")
        self.assertExit(r, "AUTH")
        self.assertIn("uses 2-step verification: give the current code with --otp CODE", r.err)
        r = self.cli(s, "--otp", "000000", "ls", user="two", password="Two-Pass-1")
        self.assertExit(r, "AUTH")
        self.assertIn("was not accepted", r.err)
        r = self.cli(s, "--otp", self.CODE, "ls", "/video", user="two", password="Two-Pass-1")
        self.assertExit(r, "OK")
        self.assertIn("/video/readme.txt", r.out)
        devices = self.devices()
        self.assertIsNotNone(devices, "no device token kept")
        line = [l for l in devices.splitlines() if not l.startswith("#")]
        self.assertEqual(len(line), 1)
        url, account, token, name = line[0].split("\t")
        self.assertEqual((url, account), (s.url, "two"))
        self.assertTrue(token)
        self.assertNoSecrets(r, token, self.CODE, "Two-Pass-1")
        # A new process needs no code.
        r = self.cli(s, "--verbose", "ls", "/video", user="two", password="Two-Pass-1")
        self.assertExit(r, "OK")
        self.assertNoSecrets(r, token, "Two-Pass-1")
        r = self.cli(s, "--json", "validate", user="two", password="Two-Pass-1")
        self.assertExit(r, "OK")
        self.assertNotIn("DeviceId", r.out)
        self.assertEqual(s.control("stats")["sessions"], 0)
        # --forget-device drops it.
        r = self.cli(s, "--forget-device", user="two", password="Two-Pass-1")
        self.assertNotIn(token, self.devices() or "")
        self.assertExit(self.cli(s, "ls", user="two", password="Two-Pass-1"), "AUTH")

    def test_the_terminal_asks_for_the_code_once(self):
        s = self.sim(users=self.users)
        r = self.tty(["--url", s.url, "--user", "two", "ls", "/video"], password="Two-Pass-1",
                     answers=[("2-step code: ", self.CODE)])
        self.assertExit(r, "OK")
        self.assertNotIn(self.CODE, r.err)            # typed without echo
        self.assertIsNotNone(self.devices())
        r = self.tty(["--url", s.url, "--user", "two", "ls", "/video"], password="Two-Pass-1")
        self.assertExit(r, "OK")
        self.assertNotIn("2-step code", r.err)

    def test_the_password_is_asked_once(self):
        s = self.sim(users=self.users)
        r = self.tty(["--url", s.url, "--user", "two", "ls"], password=None,
                     answers=[("Password for two: ", "Two-Pass-1"), ("2-step code: ", self.CODE)])
        self.assertEqual(r.err.count("Password for two: "), 1, r.err)
        self.assertEqual(r.err.count("2-step code: "), 1, r.err)
        self.assertNotIn("Two-Pass-1", r.err)

    def test_a_revoked_device_asks_again(self):
        # Needs the simulator's control route that revokes all device tokens.
        s = self.sim(users=self.users)
        self.assertExit(self.cli(s, "--otp", self.CODE, "validate", user="two", password="Two-Pass-1"), "OK")
        try:
            s.control("revoke")
        except Exception as e:  # noqa: BLE001
            self.skipTest("dsm-sim has no /sim/revoke yet (%s)" % e)
        r = self.cli(s, "ls", user="two", password="Two-Pass-1")
        self.assertExit(r, "AUTH")
        self.assertIn("no longer trusts this computer", r.err)
        self.assertNotIn("\ttwo\t", self.devices() or "")

    def test_a_nas_without_device_tokens_gets_each_code_once(self):
        # DSM 5 (Auth version 3) hands out no device token: the code is sent
        # with the operation itself, once, and the run says a code is needed
        # every time.
        s = self.sim("--layout", "dsm5", users=self.users)
        # Runs of many operations (several files, a recursive listing) say it once.
        runs = [["ls", "/video"], ["--json", "stream", "/video/readme.txt"], ["validate"],
                ["stream", "/video/readme.txt", "--head", "3"],
                ["--tsv", "stream", "/video/readme.txt", "/video/Films"], ["ls", "-R", "/"]]
        for n, args in enumerate(runs):
            with self.subTest(args=args):
                code = self.CODE if n == 0 else s.control("otp", account="two")["code"]
                r = self.cli(s, "--otp", code, *args, user="two", password="Two-Pass-1")
                self.assertExit(r, "OK")
                self.assertEqual(r.err.count("needs a fresh 2-step code on every run"), 1, r.err)
                st = s.stats()
                self.assertEqual((st["otp_ok"], st["otp_failed"]), (n + 1, 0), st)
        self.assertIsNone(self.devices())
        # The typed code too.
        code = s.control("otp", account="two")["code"]
        r = self.tty(["--url", s.url, "--user", "two", "ls", "/video"], password="Two-Pass-1",
                     answers=[("2-step code: ", code)])
        self.assertExit(r, "OK")
        self.assertEqual(s.stats()["otp_failed"], 0)
        self.assertEqual(s.stats()["sessions"], 2)   # the two stream runs', kept for a player

    def test_a_repeated_code_uses_the_kept_token(self):
        for layout in ("dsm7", "dsm6"):
            with self.subTest(layout=layout):
                s = self.sim("--layout", layout, users=self.users)
                for _ in range(2):   # the same command again, from the shell's history
                    r = self.cli(s, "--otp", self.CODE, "ls", "/video", user="two", password="Two-Pass-1")
                    self.assertExit(r, "OK")
                    self.assertNotIn("fresh 2-step code", r.err)
                st = s.stats()
                self.assertEqual((st["otp_ok"], st["otp_failed"]), (1, 0), st)
                self.assertEqual(st["sessions"], 0)

    def test_concurrent_logins_keep_every_token(self):
        import subprocess
        import time
        accounts = ["t%02d" % i for i in range(12)]
        s = self.sim(users=[a + ":Two-Pass-1:otp=" + self.CODE for a in accounts])
        other = self.sim(users=self.users)
        self.assertExit(self.cli(other, "--otp", self.CODE, "validate", user="two", password="Two-Pass-1"), "OK")
        env = dict(os.environ, DSMPL_PASSWORD="Two-Pass-1", XDG_CONFIG_HOME=self.cfg, NO_PROXY="*")
        procs = [subprocess.Popen([os.environ.get("DSMPL_CLI", "dsmpl"), "--url", s.url, "--user", a,
                                   "--otp", self.CODE, "ls"], stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                                  stderr=subprocess.PIPE, env=env, start_new_session=True) for a in accounts]
        deadline = time.monotonic() + 60
        for p in procs:
            out, err = p.communicate(timeout=max(1, deadline - time.monotonic()))
            self.assertEqual(p.returncode, 0, err)
        lines = [l.split("\t") for l in self.devices().splitlines() if not l.startswith("#")]
        self.assertEqual(sorted((l[0], l[1]) for l in lines),
                         sorted([(s.url, a) for a in accounts] + [(other.url, "two")]))
        for a in accounts[:2]:
            self.assertExit(self.cli(s, "ls", user=a, password="Two-Pass-1"), "OK")
        self.assertExit(self.cli(other, "ls", user="two", password="Two-Pass-1"), "OK")

    def test_a_token_that_cannot_be_kept_fails_the_run(self):
        s = self.sim(users=self.users)
        os.makedirs(os.path.join(self.cfg, "dsmpl", "devices"))     # no file can take its place
        r = self.cli(s, "--table", "--otp", self.CODE, "validate", user="two", password="Two-Pass-1")
        self.assertExit(r, 1)
        self.assertIn("its device token could not be kept", r.err)
        self.assertIn("the next run needs a 2-step code again", r.err)
        self.assertNotIn("trusted device", r.out)
        code = s.control("otp", account="two")["code"]
        r = self.cli(s, "--otp", code, "ls", user="two", password="Two-Pass-1")
        self.assertExit(r, 1)
        self.assertIn("/video", r.out)

    def test_the_code_from_stdin_or_the_environment(self):
        import tempfile
        s = self.sim(users=self.users)
        with tempfile.TemporaryFile("w+") as f:
            f.write(self.CODE + "\n")
            f.seek(0)
            r = self.cli(s, "--otp", "-", "ls", "/video", user="two", password="Two-Pass-1", stdin=f)
        self.assertExit(r, "OK")
        self.assertIsNotNone(self.devices())
        self.cli(s, "--forget-device", user="two", password="Two-Pass-1")
        with tempfile.TemporaryFile("w+") as f:
            r = self.cli(s, "--otp", "-", "ls", user="two", password="Two-Pass-1", stdin=f)
        self.assertExit(r, "USAGE")
        self.assertIn("--otp - read no code from stdin", r.err)
        # DSMPL_OTP, gone from the environment before password_command runs.
        seen = os.path.join(self.tmp, "seen-env")
        self.write_config("[default]\nurl = %s\nuser = two\npassword_command = env > %s; printf %%s Two-Pass-1\n"
                          % (s.url, seen))
        code = s.control("otp", account="two")["code"]
        r = self.run_(["ls", "/video"], password="", env={"DSMPL_OTP": code})
        self.assertExit(r, "OK")
        with open(seen) as f:
            child_env = f.read()
        self.assertNotIn("DSMPL_OTP", child_env)
        self.assertNotIn(code, child_env)
        self.assertEqual(s.stats()["otp_failed"], 0)

    def test_repeated_wrong_codes_block_the_address(self):
        s = self.sim("--block-after", "3", users=self.users)
        for _ in range(3):
            self.assertExit(self.cli(s, "--otp", "000000", "ls", user="two", password="Two-Pass-1"), "AUTH")
        r = self.cli(s, "--otp", self.CODE, "ls", user="two", password="Two-Pass-1")
        self.assertExit(r, "RATE")
        self.assertIn("blocked this address", r.err)


class FakeNas:
    """A loopback server that answers every request the same odd way:
    "endless" sends a JSON answer that never ends (counting what it sent),
    "trickle" one byte of an answer every 0.3 s."""

    def __init__(self, mode):
        import socket
        import threading
        self.mode, self.sent, self.stop_ = mode, 0, threading.Event()
        self.sock = socket.socket()
        self.sock.bind(("127.0.0.1", 0))
        self.sock.listen(8)
        self.sock.settimeout(0.2)
        self.url = "http://127.0.0.1:%d" % self.sock.getsockname()[1]
        self.thread = threading.Thread(target=self._serve, daemon=True)
        self.thread.start()

    def _serve(self):
        import socket
        import threading
        while not self.stop_.is_set():
            try:
                conn, _ = self.sock.accept()
            except socket.timeout:
                continue
            threading.Thread(target=self._answer, args=(conn,), daemon=True).start()

    def _answer(self, conn):
        import time
        try:
            conn.recv(65536)
            if self.mode == "endless":
                conn.sendall(b"HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nConnection: close\r\n\r\n"
                             b'{"success":true,"data":"')
                chunk = b"x" * (1 << 20)
                while not self.stop_.is_set() and self.sent < (300 << 20):
                    conn.sendall(chunk)
                    self.sent += len(chunk)
            else:
                conn.sendall(b"HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: 100000\r\n\r\n")
                while not self.stop_.is_set():
                    conn.sendall(b" ")
                    time.sleep(0.3)
        except OSError:
            pass
        finally:
            conn.close()

    def close(self):
        self.stop_.set()
        self.thread.join(5)
        self.sock.close()


STUB_SECRET_TOOL = r"""#!/bin/sh
# A stand-in for secret-tool: one "ATTRIBUTES<TAB>SECRET" line per item in $STUB_STORE.
op=$1; shift
[ "$op" = store ] && shift   # --label=...
key=$(printf '%s ' "$@")
touch "$STUB_STORE"
case $op in
store) pw=$(cat); grep -vF "$key	" "$STUB_STORE" > "$STUB_STORE.new"; printf '%s\t%s\n' "$key" "$pw" >> "$STUB_STORE.new"
       mv "$STUB_STORE.new" "$STUB_STORE" ;;
lookup) line=$(grep -F "$key	" "$STUB_STORE" | tail -n 1); [ -n "$line" ] || exit 1; printf '%s\n' "${line#*	}" ;;
clear) grep -vF "$key	" "$STUB_STORE" > "$STUB_STORE.new"; mv "$STUB_STORE.new" "$STUB_STORE" ;;
*) exit 2 ;;
esac
"""


class Credentials(UseTest):
    """Pins, accounts and passwords belong to their NAS; the keyring; status and logout."""

    def test_a_pin_belongs_to_its_url(self):
        a, b = self.sim(https=True), self.sim(https=True)
        self.assertNotEqual(a.pin, b.pin)
        self.write_config("[default]\nurl = %s\nuser = admin\n" % a.url)
        for url in (a.url, b.url):
            self.assertExit(self.run_(["trust", url, "--yes"]), "OK")
        self.assertEqual(self.pins(), {a.url: a.pin, b.url: b.pin})
        self.assertEqual(self.config(), "[default]\nurl = %s\nuser = admin\n" % a.url)
        self.assertExit(self.run_(["ls"]), "OK")                                   # A with A's pin
        self.assertExit(self.run_(["--url", b.url, "--user", "admin", "ls"]), "OK")  # B with B's
        # The same URL written another way; the host compared without letter case.
        port = a.url.rsplit(":", 1)[1]
        self.assertExit(self.run_(["trust", "HTTPS://LOCALHOST:%s/" % port, "--yes"]), "OK")
        self.assertIn("https://localhost:" + port, self.pins())
        r = self.run_(["--url", "https://Localhost:%s" % port, "--user", "admin", "ls", "/video"])
        self.assertExit(r, "OK")
        self.assertEqual(self.run_(["trust", a.url + "/", "--yes"]).out.count("kept for"), 1)

    def test_a_profile_pin_moves_to_the_pins_file_and_stays_with_its_url(self):
        a, b = self.sim(https=True), self.sim(https=True)
        self.write_config("[default]\nurl = %s\nuser = admin\npin_sha256 = %s\n" % (a.url, a.pin))
        r = self.run_(["--url", b.url, "ls"], password=self.PASSWORD, env={"DSMPL_USER": "admin"})
        self.assertExit(r, "NETWORK")
        self.assertIn("not trusted by this system", r.err)      # not a false "someone is in between"
        self.assertNotIn("does not match", r.err)
        r = self.run_(["ls"])
        self.assertExit(r, "OK")
        self.assertIn("moved the pin of " + a.url, r.err)
        self.assertNotIn("pin_sha256", self.config())
        self.assertEqual(self.pins(), {a.url: a.pin})
        r = self.run_(["ls"])
        self.assertExit(r, "OK")
        self.assertNotIn("moved", r.err)

    def test_a_malformed_pin_is_a_usage_error(self):
        s = self.sim(https=True)
        for pin in ("abc", "sha256//" + "A" * 43, "sha256//" + "A" * 42 + "!=", s.pin + ";nope"):
            with self.subTest(pin=pin):
                r = self.cli(s, "--pin-sha256", pin, "ls")
                self.assertExit(r, "USAGE")
                self.assertIn("--pin-sha256 needs sha256//BASE64", r.err)
        self.assertEqual(s.stats()["requests"], 0)
        self.assertExit(self.cli(s, "--pin-sha256", s.pin[len("sha256//"):], "ls"), "OK")

    def test_a_pin_mismatch_offers_no_line_to_go_on_with(self):
        s, other = self.sim(https=True), self.sim(https=True)
        self.assertExit(self.run_(["trust", other.url, "--yes"]), "OK")
        os.makedirs(os.path.join(self.cfg, "dsmpl"), exist_ok=True)
        with open(self.pins_path(), "w") as f:
            f.write("%s\t%s\n" % (s.url, other.pin))
        r = self.cli(s, "ls")
        self.assertExit(r, "NETWORK")
        self.assertIn("does not match the pin kept for " + s.url, r.err)
        self.assertIn("pin      " + s.pin, r.err)
        self.assertNotIn("--pin-sha256 '", r.err)
        self.assertNotIn("retry with", r.err)
        self.assertIn("Do not go on unless you replaced", r.err)
        self.assertEqual(s.stats()["requests"], 0)

    def test_an_account_and_password_stay_with_their_nas(self):
        a, b = self.sim(), self.sim()
        mark = os.path.join(self.tmp, "password-command-ran")
        self.write_config("[default]\nurl = %s\nuser = admin\npassword_command = echo ran >> %s; printf %%s '%s'\n"
                          % (a.url, mark, self.PASSWORD))
        for how in (["--url", b.url, "ls"], ["ls"]):
            with self.subTest(how=how):
                env = {"DSMPL_URL": b.url} if how == ["ls"] else {}
                r = self.run_(how, password="", env=env)
                self.assertExit(r, "USAGE")
                self.assertIn('profile "default" is for %s: its account and password are not used for %s'
                              % (a.url, b.url), r.err)
                self.assertIn("--user NAME", r.err)
                r = self.run_(["--user", "admin"] + how, password="", env=env)
                self.assertExit(r, "USAGE")
                self.assertIn("no password", r.err)
        self.assertFalse(os.path.exists(mark))
        self.assertEqual(b.stats()["requests"], 0)
        # Given by hand, they are used; on a terminal, both are asked for.
        self.assertExit(self.run_(["--url", b.url, "--user", "admin", "ls"]), "OK")
        r = self.tty(["--url", b.url, "ls"], password=None,
                     answers=[("Account at %s: " % b.url, "admin"), ("Password for admin: ", self.PASSWORD)])
        self.assertExit(r, "OK")
        self.assertFalse(os.path.exists(mark))
        self.assertEqual(b.stats()["logins_ok"], 2)
        # The profile's own URL, written another way, is the same NAS.
        self.assertExit(self.run_(["--url", a.url + "/", "ls"], password=""), "OK")
        self.assertTrue(os.path.exists(mark))

    def stub_keyring(self):
        bindir = os.path.join(self.tmp, "bin")
        os.makedirs(bindir)
        tool = os.path.join(bindir, "secret-tool")
        with open(tool, "w") as f:
            f.write(STUB_SECRET_TOOL)
        os.chmod(tool, 0o755)
        store = os.path.join(self.tmp, "keyring")
        return {"PATH": bindir + ":" + os.environ["PATH"], "STUB_STORE": store}, store

    def test_login_keeps_the_password_in_the_keyring_and_logout_forgets_it(self):
        s = self.sim(users=("admin:" + self.PASSWORD, "two:Two-Pass-1:otp=123456"))
        env, store = self.stub_keyring()
        r = self.tty(["--url", s.url, "--user", "two", "--otp", "123456", "login"], password=None, env=env,
                     answers=[("Password for two: ", "Two-Pass-1"), ("the password in the keyring? [Y/n] ", "")])
        self.assertExit(r, "OK")
        self.assertIn("Kept the password in the keyring", r.out)
        with open(store) as f:
            self.assertIn("\tTwo-Pass-1\n", f.read())
        cfg = self.config()
        self.assertIn("password_command = secret-tool lookup service dsmpl url %s user two" % s.url, cfg)
        self.assertNotIn("Two-Pass-1", cfg)
        # Later runs need neither the password nor a code.
        r = self.run_(["ls", "/video"], password="", env=env)
        self.assertExit(r, "OK")
        r = self.run_(["status"], password="", env=env)
        self.assertExit(r, "OK")
        self.assertRegex(r.out, r"url\s+%s\n" % s.url)
        self.assertRegex(r.out, r"account\s+two\n")
        self.assertIn("from the keyring (secret-tool", r.out)
        self.assertRegex(r.out, r"device\s+trusted")
        self.assertIn("plain HTTP", r.out)
        before = s.stats()["requests"]
        self.run_(["status"], password="", env=env)
        self.assertEqual(s.stats()["requests"], before)   # status sends nothing
        r = self.run_(["logout"], password="", env=env)
        self.assertExit(r, "OK")
        self.assertIn("forgot the password of two", r.out)
        self.assertIn("forgot the trusted-device token of two", r.out)
        with open(store) as f:
            self.assertNotIn("Two-Pass-1", f.read())
        self.assertNotIn("password_command =", self.config())
        with open(os.path.join(self.cfg, "dsmpl", "devices")) as f:
            self.assertNotIn("\ttwo\t", f.read())
        r = self.run_(["status"], password="", env=env)
        self.assertIn("asked on the terminal", r.out)
        self.assertIn("no device token kept", r.out)
        self.assertExit(self.run_(["ls"], password="", env=env), "USAGE")
        r = self.run_(["logout"], password="", env=env)
        self.assertIn("nothing was kept", r.out)

    def test_without_the_keyring_login_says_what_to_use(self):
        s = self.sim()
        env = {"PATH": "/usr/bin:/bin"} if not any(
            os.path.exists(os.path.join(d, "secret-tool")) for d in ("/usr/bin", "/bin")) else None
        if env is None:
            self.skipTest("secret-tool is installed here")
        r = self.run_(["--url", s.url, "--user", "admin", "login"], env=env)
        self.assertExit(r, "OK")
        self.assertIn("set password_command", r.out)
        self.assertIn("--password-file FILE", r.out)
        self.assertNotIn("password_command =", self.config())

    def test_cacert_for_another_name(self):
        import subprocess
        d = os.path.join(self.tmp, "other-name")
        os.makedirs(d)
        cert, key = os.path.join(d, "cert.pem"), os.path.join(d, "key.pem")
        subprocess.run(["openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", key, "-out", cert,
                        "-days", "30", "-subj", "/CN=synology", "-addext", "subjectAltName=DNS:synology"],
                       check=True, capture_output=True, timeout=60)
        s = self.sim("--https", "--cert", cert, "--key", key)
        url = s.url.replace("http://", "https://")
        r = self.run_(["--url", url, "--user", "admin", "--cacert", cert, "ls"])
        self.assertExit(r, "NETWORK")
        self.assertIn("the NAS's certificate is for synology, not 127.0.0.1", r.err)
        self.assertIn("Connect by that name (https://synology:%s" % s.port, r.err)
        self.assertIn("dsmpl trust " + url, r.err)
        self.assertNotIn("use --cacert", r.err)

    def test_the_certificate_is_checked_before_the_password_is_asked(self):
        s = self.sim(https=True)
        r = self.tty(["--url", s.url, "--user", "admin", "ls"], password=None, timeout=20)
        self.assertExit(r, "NETWORK")
        self.assertIn("not trusted by this system", r.err)
        self.assertNotIn("Password for", r.err)
        self.assertEqual(s.stats()["requests"], 0)

    def test_trust_yes_keeps_the_pin_without_a_terminal(self):
        s = self.sim(https=True)
        r = self.run_(["trust", s.url, "--yes"])
        self.assertExit(r, "OK")
        self.assertEqual(self.pins(), {s.url: s.pin})
        r = self.run_(["trust", s.url])
        self.assertExit(r, "OK")
        self.assertIn("kept for %s already" % s.url, r.out)
        self.assertExit(self.run_(["--url", s.url, "--user", "admin", "ls"]), "OK")
        self.assertExit(self.run_(["--yes", "ls"]), "USAGE")

    def test_control_bytes_from_the_config_are_not_printed(self):
        s = self.sim()
        self.write_config("[default]\nurl = %s\nuser = ev\x1b]0;pwned\x07il\x1b[2J\n" % s.url)
        for args in (["ls"], ["status"]):
            with self.subTest(args=args):
                r = self.run_(args)
                self.assertNotIn("\x1b", r.out + r.err)
                self.assertNotIn("\x07", r.out + r.err)
                self.assertIn("ev?]0;pwned?il?[2J", r.out + r.err)
        r = self.tty(["ls"])
        self.assertExit(r, "AUTH")
        self.assertNotIn("\x1b]0;", r.err)


if __name__ == "__main__":
    main()
