"""Helpers of the end-to-end tests: the simulator as a child process, the
command-line host, and trees generated in temporary folders.

Paths come from the environment that CTest sets: DSM_SIM (the simulator),
DSMPL_CLI (the command-line host) and DSMPL_LIB (the shared object).
"""
import json
import os
import select
import shutil
import ssl
import subprocess
import tempfile
import time
import unittest
import urllib.parse
import urllib.request

SIM = os.environ.get("DSM_SIM", "dsm-sim")
CLI = os.environ.get("DSMPL_CLI", "dsmpl")
LIB = os.environ.get("DSMPL_LIB", "")

STEP_TIMEOUT = 60  # seconds for any one child process step

# Exit codes of the command-line host: 10 + |status|.
EXIT = {
    "OK": 0, "AUTH": 11, "NOTFOUND": 12, "RATE": 13, "NETWORK": 14, "PROTOCOL": 15,
    "NOTSUPPORTED": 16, "REFUSED_WRITE": 17, "CONFIG": 18, "BUFFER": 19, "USAGE": 2,
}


def clean_env(**extra):
    """The environment for child processes: no proxies, no inherited secrets."""
    env = {k: v for k, v in os.environ.items()
           if k.lower() not in ("http_proxy", "https_proxy", "all_proxy", "no_proxy",
                                "dsmpl_password")}
    env["NO_PROXY"] = "*"
    # In sanitizer builds: LeakSanitizer (gcc 12 and clang 14 alike) can crash
    # ("Tracer caught signal 11") while it walks the dynamic TLS of a library
    # loaded with dlopen. Not taking TLS as roots avoids that walk; it can only
    # add leak reports, never hide one.
    env.setdefault("LSAN_OPTIONS", "use_tls=0")
    env.update(extra)
    return env


class Sim:
    """dsm-sim on a free loopback port, stopped by stop() or on exit."""

    def __init__(self, root, *args, users=("admin:s3cret-Pass",), https=False, workdir=None):
        self.root = root
        self.own_workdir = workdir is None
        self.workdir = workdir or tempfile.mkdtemp(prefix="dsm-sim-")
        self.err_path = os.path.join(self.workdir, "sim.stderr")
        cmd = [SIM, "--root", root, "--port", "0", "--die-with-parent", "--lifetime", "300", "--log"]
        if users:
            # Accounts go through a file that only we can read, never argv.
            users_file = os.path.join(self.workdir, "users")
            fd = os.open(users_file, os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o600)
            with os.fdopen(fd, "w") as f:
                f.write("".join(u + "\n" for u in users))
            cmd += ["--users-file", users_file]
        if https:
            cmd += ["--https", "--tls-dir", os.path.join(self.workdir, "tls")]
        cmd += list(args)
        self.cmd = cmd
        self._err = open(self.err_path, "w")
        self.proc = subprocess.Popen(cmd, stdout=subprocess.PIPE, stderr=self._err,
                                     env=clean_env())
        lines = self._read_lines(3 if https else 1)
        first = lines[0]
        if not first.startswith("listening on "):
            self.stop()
            raise RuntimeError("dsm-sim did not start: %r\n%s" % (first, self.stderr()))
        self.url = first[len("listening on "):]
        self.port = int(self.url.rsplit(":", 1)[1])
        self.cert = lines[1][len("certificate "):] if https else None
        self.pin = lines[2][len("pin "):] if https else None

    def _read_lines(self, n):
        fd = self.proc.stdout.fileno()
        data = b""
        deadline = time.monotonic() + 20
        while data.count(b"\n") < n:
            left = deadline - time.monotonic()
            ready = select.select([fd], [], [], max(0, left))[0] if left > 0 else []
            if not ready:
                self.stop()
                raise RuntimeError("dsm-sim gave no address within 20 s\n" + self.stderr())
            chunk = os.read(fd, 4096)
            if not chunk:
                self.stop()
                raise RuntimeError("dsm-sim ended early\n" + self.stderr())
            data += chunk
        return data.decode().split("\n")[:n]

    def stderr(self, tail=40):
        try:
            with open(self.err_path) as f:
                return "".join(f.readlines()[-tail:])
        except OSError:
            return ""

    def control(self, what, **params):
        """GET /sim/WHAT and return its JSON."""
        q = urllib.parse.urlencode(params)
        url = "%s/sim/%s%s" % (self.url, what, "?" + q if q else "")
        ctx = ssl.create_default_context(cafile=self.cert) if self.cert else None
        with urllib.request.urlopen(url, timeout=STEP_TIMEOUT, context=ctx) as r:
            return json.loads(r.read().decode())

    def api(self, cgi, **params):
        """A raw Web API request, for checks the host cannot make."""
        url = "%s/webapi/%s?%s" % (self.url, cgi, urllib.parse.urlencode(params))
        ctx = ssl.create_default_context(cafile=self.cert) if self.cert else None
        with urllib.request.urlopen(url, timeout=STEP_TIMEOUT, context=ctx) as r:
            return json.loads(r.read().decode())

    def api_raw(self, cgi, **params):
        """A raw Web API request: (HTTP status, content type, body bytes);
        HTTP errors raise urllib.error.HTTPError."""
        url = "%s/webapi/%s?%s" % (self.url, cgi, urllib.parse.urlencode(params))
        ctx = ssl.create_default_context(cafile=self.cert) if self.cert else None
        with urllib.request.urlopen(url, timeout=STEP_TIMEOUT, context=ctx) as r:
            return r.status, r.headers.get("Content-Type", ""), r.read()

    def login(self, account, passwd, cgi="entry.cgi", version="6", **extra):
        a = self.api(cgi, api="SYNO.API.Auth", version=version, method="login",
                     account=account, passwd=passwd, format="sid", **extra)
        return a["data"]["sid"]

    def stats(self):
        return self.control("stats")

    def stop(self):
        if self.proc.poll() is None:
            self.proc.terminate()
            try:
                self.proc.wait(10)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait(10)
        if self.proc.stdout:
            self.proc.stdout.close()
        self._err.close()
        if self.own_workdir:
            shutil.rmtree(self.workdir, ignore_errors=True)

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.stop()


class Result:
    def __init__(self, args, cp):
        self.args, self.code, self.out, self.err = args, cp.returncode, cp.stdout, cp.stderr

    def json(self):
        return json.loads(self.out)

    def __str__(self):
        return "dsmpl %s\n  exit %s\n  stdout: %s\n  stderr: %s" % (
            " ".join(self.args), self.code, self.out.strip()[:4000], self.err.strip()[:4000])


def run_cli(args, password=None, env=None, timeout=STEP_TIMEOUT, stdin=None):
    e = clean_env(DSMPL_LIB=LIB)
    if password is not None:
        e["DSMPL_PASSWORD"] = password
    if env:
        e.update(env)
    cp = subprocess.run([CLI] + list(args), capture_output=True, text=True, env=e,
                        timeout=timeout, stdin=subprocess.DEVNULL if stdin is None else stdin)
    return Result(list(args), cp)


def write_file(path, size, data=None, sparse=False):
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "wb") as f:
        if data is not None:
            f.write(data)
        elif sparse:
            f.truncate(size)
        else:
            f.write(os.urandom(size))


def empty_files(folder, pattern, count):
    """`count` empty files named pattern % i in `folder` (made when missing)."""
    os.makedirs(folder, exist_ok=True)
    for i in range(count):
        open(os.path.join(folder, pattern % i), "wb").close()


class E2ETest(unittest.TestCase):
    """A test case with a temporary tree and helpers around the simulator."""

    PASSWORD = "s3cret-Pass"
    maxDiff = None

    def setUp(self):
        self.tmp = tempfile.mkdtemp(prefix="dsmpl-e2e-")
        self.root = os.path.join(self.tmp, "tree")
        os.makedirs(self.root)
        self.sims = []

    def tearDown(self):
        outcome = getattr(self, "_outcome", None)
        failed = outcome is not None and not getattr(outcome, "success", True)
        for s in self.sims:
            s.stop()
            if failed:
                print("---- dsm-sim stderr (%s)\n%s" % (" ".join(s.cmd[1:]), s.stderr()))
        shutil.rmtree(self.tmp, ignore_errors=True)

    def sim(self, *args, **kw):
        s = Sim(self.root, *args, workdir=tempfile.mkdtemp(dir=self.tmp), **kw)
        self.sims.append(s)
        return s

    def cli(self, sim, *args, password=None, user="admin", **kw):
        base = ["--url", sim.url, "--user", user]
        return run_cli(base + list(args), password=self.PASSWORD if password is None else password, **kw)

    def assertExit(self, res, want):
        code = EXIT[want] if isinstance(want, str) else want
        self.assertEqual(res.code, code, "want exit %s\n%s" % (want, res))

    def assertNoSecrets(self, res, *secrets):
        for s in secrets:
            if s:
                self.assertNotIn(s, res.out + res.err, "a secret leaked\n%s" % res)


def main():
    unittest.main(verbosity=2)


# Faults of the library that the simulator shows as a real NAS does, and that
# the library does not handle yet. Each test that shows one is an expected
# failure while its name is here; once the library handles it, taking the name
# out turns the test (and the checks of other tests that hold back for it)
# into plain ones. An expected failure that passes fails the run.
KNOWN_FAULTS = set()


def known_fault(name):
    """Marks a test that shows the library fault `name` as an expected failure
    while the name is in KNOWN_FAULTS."""
    assert name in KNOWN_FAULTS or name in _FIXED_FAULTS, name
    return unittest.expectedFailure if name in KNOWN_FAULTS else (lambda f: f)


# Names taken out of KNOWN_FAULTS go here, so that known_fault() still knows them.
_FIXED_FAULTS = {
    "comma-link",        # each "," of a task link travels as %2C (so %252C on the wire)
    "v1-additional",     # List version 1 (DSM 5) takes `additional` as a comma list
    "backslash-path",    # a Download path holding "\\" goes as a one-element JSON array
    "head-message",      # `dsmpl stream --head` of a file gone: "the NAS did not send the file (HTTP 502)"
}


# ---------------------------------------------------------------------------
# The command-line host on a pseudo-terminal, for what it does only on a
# terminal: prompts, tables, progress.

def run_cli_tty(args, answers=(), password=None, env=None, stdout_tty=False, columns=100,
                timeout=STEP_TIMEOUT):
    """Runs dsmpl with a pseudo-terminal as its controlling terminal and its
    stderr (and stdout when `stdout_tty`). `answers` are (prompt, text) pairs,
    typed in order when the prompt shows. Returns a Result whose `err` is the
    terminal transcript and whose `out` is stdout (the transcript too when
    stdout is the terminal)."""
    import fcntl
    import pty
    import struct
    import termios
    e = clean_env(DSMPL_LIB=LIB)
    if password is not None:
        e["DSMPL_PASSWORD"] = password
    if env:
        e.update(env)
    master, slave = pty.openpty()
    fcntl.ioctl(slave, termios.TIOCSWINSZ, struct.pack("HHHH", 24, columns, 0, 0))

    def become_session_leader():
        os.setsid()
        fcntl.ioctl(0, termios.TIOCSCTTY, 0)

    proc = subprocess.Popen([CLI] + list(args), stdin=slave,
                            stdout=slave if stdout_tty else subprocess.PIPE, stderr=slave,
                            env=e, preexec_fn=become_session_leader)
    os.close(slave)
    pending = list(answers)
    transcript, out = b"", b""
    seen = 0
    deadline = time.monotonic() + timeout
    fds = [master] + ([] if stdout_tty else [proc.stdout.fileno()])
    while fds and time.monotonic() < deadline:
        ready = select.select(fds, [], [], 0.2)[0]
        for fd in ready:
            try:
                chunk = os.read(fd, 65536)
            except OSError:
                chunk = b""
            if not chunk:
                fds.remove(fd)
                continue
            if fd == master:
                transcript += chunk
            else:
                out += chunk
        if pending and pending[0][0].encode() in transcript[seen:]:
            seen = transcript.index(pending[0][0].encode(), seen) + len(pending[0][0])
            os.write(master, pending.pop(0)[1].encode() + b"\n")
        if proc.poll() is not None and not ready:
            break
    try:
        proc.wait(max(1, deadline - time.monotonic()))
    except subprocess.TimeoutExpired:
        proc.kill()
        proc.wait()
    os.close(master)
    if proc.stdout:
        proc.stdout.close()

    class _Done:
        returncode = proc.returncode
        stdout = (transcript if stdout_tty else out).decode(errors="replace")
        stderr = transcript.decode(errors="replace")
    return Result(list(args), _Done)


def sim_has_option(option):
    """True when this build of dsm-sim documents `option` in its --help."""
    cp = subprocess.run([SIM, "--help"], capture_output=True, text=True, timeout=STEP_TIMEOUT)
    return option in cp.stdout + cp.stderr


# Every child gets a configuration folder of the test run's own, so that no
# profile or device token of the machine's user takes part, and none is left.
_CONFIG_HOME = tempfile.mkdtemp(prefix="dsmpl-config-")
_plain_clean_env = clean_env


def clean_env(**extra):  # noqa: F811 - extends the definition above
    env = _plain_clean_env()
    for k in ("DSMPL_PROFILE", "DSMPL_URL", "DSMPL_USER"):
        env.pop(k, None)
    env["XDG_CONFIG_HOME"] = _CONFIG_HOME
    env.update(extra)
    return env


def _drop_config_home():
    shutil.rmtree(_CONFIG_HOME, ignore_errors=True)


import atexit  # noqa: E402
atexit.register(_drop_config_home)


_plain_run_cli = run_cli


def run_cli(*args, **kwargs):  # noqa: F811 - extends the definition above
    """As above, in a session of its own: without a controlling terminal, so
    that dsmpl never prompts on the terminal that runs the tests."""
    plain = subprocess.run

    def detached(*a, **kw):
        kw.setdefault("start_new_session", True)
        return plain(*a, **kw)
    subprocess.run = detached
    try:
        return _plain_run_cli(*args, **kwargs)
    finally:
        subprocess.run = plain
