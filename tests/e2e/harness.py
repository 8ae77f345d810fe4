"""Starts the built executable as a service in a sandbox of its own and talks HTTP to it.

Every service gets a fresh temporary HOME, XDG_RUNTIME_DIR, TMPDIR, working directory and
client root, a free port, and is killed with its whole process group when the test ends; a test
process that is killed takes its services with it (`ends_with_test`).
Test modules call `main()`; modules whose tests need a non-loopback address, or bind fixed
ports, call `main(netns=True)`, which runs the module again inside a private network namespace.
Modules that boot Android emulators add `private_shm=True`: the emulator's shared-memory names
follow its console port, so a namespace of its own needs a /dev/shm of its own too.
"""

import contextlib
import ctypes
import fcntl
import hashlib
import http.client
import json
import os
import select
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import time
import unittest

SKIP_EXIT = 77  # CTest SKIP_RETURN_CODE
LAN_ADDRESS = "10.203.0.1"

ACCESS_TOKEN = "e2e0" * 16
PAIRING_CODE = "123456"

_binary = None


def binary():
    """Path of the executable under test (`--kelmora PATH`, else the default build)."""
    if _binary:
        return _binary
    here = os.path.dirname(os.path.abspath(__file__))
    return os.path.join(here, "..", "..", "build", "default", "bin", "kelmora")


def server_id(token):
    return hashlib.sha256(token.encode()).hexdigest()[:16]


def free_port(host="127.0.0.1"):
    family = socket.AF_INET6 if ":" in host else socket.AF_INET
    with socket.socket(family, socket.SOCK_STREAM) as s:
        s.bind((host, 0))
        return s.getsockname()[1]


def short_host_name():
    """The host name as the service reports it: no ".local" suffix, text before the first dot."""
    name = socket.gethostname().strip()
    while name.endswith(".local"):
        name = name[: -len(".local")]
    name = name.rstrip(".").split(".")[0]
    return name or "localhost"


# --- child processes ----------------------------------------------------------------------

_PR_SET_PDEATHSIG = 1
_libc = ctypes.CDLL(None, use_errno=True)


def ends_with_test(preexec=None):
    """A `preexec_fn` that has the child killed (SIGKILL) when the thread that started it ends,
    then runs `preexec`. Started from the main thread, the child ends with the test process
    however that ends, even killed; a child that a worker thread starts ends with that thread."""
    parent = os.getpid()

    def in_child():
        _libc.prctl(_PR_SET_PDEATHSIG, signal.SIGKILL)
        if os.getppid() != parent:  # the parent ended before the signal was set
            os.kill(os.getpid(), signal.SIGKILL)
        if preexec:
            preexec()
    return in_child


def popen(command, preexec_fn=None, **kwargs):
    """`subprocess.Popen` for a process that must not outlive the test (`ends_with_test`)."""
    return subprocess.Popen(command, preexec_fn=ends_with_test(preexec_fn), **kwargs)


# --- client fixture -----------------------------------------------------------------------

INDEX_HTML = b"<!doctype html><html><head><title>fixture</title></head><body>index</body></html>\n"

CLIENT_FILES = {
    "index.html": INDEX_HTML,
    "assets/app.js": b"console.log('app');\n",
    "assets/App.JS": b"console.log('upper');\n",
    "styles/site.css": b"body { color: black; }\n",
    "data.json": b'{"fixture": true}\n',
    "logo.png": b"\x89PNG\r\n\x1a\nnot-really-a-png",
    "module.wasm": b"\x00asm\x01\x00\x00\x00",
    "a/b.css": b"a b { }\n",
    "my%20file.txt": b"literal percent name\n",
    ".html": b"dot html\n",
}


# An ordinary user's HOME is longer than a Unix socket address allows for much below it: every
# service and device fixture gets a HOME (and device set) this deep.
HOME_LENGTH = 120


def long_home(parent):
    """The path of a folder `HOME_LENGTH` characters long under `parent` (not made)."""
    name = "home-"
    return os.path.join(parent, name + "h" * max(1, HOME_LENGTH - len(parent) - 1 - len(name)))


def write_tree(root, files):
    for relative, content in files.items():
        path = os.path.join(root, relative)
        os.makedirs(os.path.dirname(path), exist_ok=True)
        with open(path, "wb") as f:
            f.write(content)


# --- HTTP ---------------------------------------------------------------------------------


class Reply:
    def __init__(self, status, headers, body):
        self.status = status
        self.headers = headers  # list of (name, value) in arrival order
        self.body = body

    def header(self, name):
        for key, value in self.headers:
            if key.lower() == name.lower():
                return value
        return None

    def names(self):
        return {key.lower() for key, _ in self.headers}

    def json(self):
        return json.loads(self.body)

    def __repr__(self):
        return f"Reply({self.status}, {self.headers!r}, {self.body[:200]!r})"


def request(address, port, method, path, headers=None, body=None, source=None, timeout=20):
    """One request on its own connection. `headers` may carry Host to override the default."""
    source_address = (source, 0) if source else None
    conn = http.client.HTTPConnection(address, port, timeout=timeout, source_address=source_address)
    try:
        conn.request(method, path, body=body, headers=headers or {})
        response = conn.getresponse()
        data = response.read()
        return Reply(response.status, response.getheaders(), data)
    finally:
        conn.close()


def curl(args, timeout=60):
    """Runs curl; returns a Reply built from its dumped headers and body (with -I the body
    holds curl's header dump, not an answer body)."""
    with tempfile.TemporaryDirectory() as tmp:
        head = os.path.join(tmp, "head")
        out = os.path.join(tmp, "body")
        done = subprocess.run(
            ["curl", "--silent", "--show-error", "--noproxy", "*", "--max-time", str(timeout), "-D", head, "-o", out]
            + list(args),
            capture_output=True,
            timeout=timeout + 10,
            preexec_fn=ends_with_test(),
        )
        if done.returncode != 0:
            raise AssertionError(f"curl {args} failed: {done.stderr.decode(errors='replace')}")
        with open(head, "rb") as f:
            raw = f.read().decode("latin-1")
        body = b""
        if os.path.exists(out):
            with open(out, "rb") as f:
                body = f.read()
    # The last header block is the final answer (a 100 Continue may come first).
    blocks = [b for b in raw.split("\r\n\r\n") if b.strip()]
    lines = blocks[-1].split("\r\n")
    status = int(lines[0].split()[1])
    headers = []
    for line in lines[1:]:
        name, _, value = line.partition(":")
        headers.append((name.strip(), value.strip()))
    return Reply(status, headers, body)


# --- service ------------------------------------------------------------------------------

# The Chrome DevTools front end that npm installs for the tests; services are pointed at it.
DEVTOOLS_FRONTEND = os.path.join(os.path.dirname(os.path.abspath(__file__)), "node_modules", "@react-native",
                                 "debugger-frontend", "dist", "third-party", "front_end")


class Service:
    """One `kelmora service run` process in a sandbox directory of its own."""

    def __init__(self, args=(), env=None, bind="127.0.0.1", port=None, token=ACCESS_TOKEN, pairing=PAIRING_CODE,
                 client_files=None, stdin=None, preexec=None, program=None):
        self.dir = tempfile.mkdtemp(prefix="kelmora-e2e-")
        self.home = long_home(self.dir)
        self.client_root = os.path.join(self.dir, "client")
        run_dir = os.path.join(self.dir, "run")
        tmp_dir = os.path.join(self.dir, "tmp")
        self.work = os.path.join(self.dir, "work")
        for d in (self.home, self.client_root, tmp_dir, self.work):
            os.makedirs(d)
        os.makedirs(run_dir, mode=0o700)
        write_tree(self.client_root, CLIENT_FILES if client_files is None else client_files)
        with open(os.path.join(self.dir, "secret"), "wb") as f:
            f.write(b"outside the client root\n")

        self.bind = bind
        self.port = port or free_port(bind if bind not in ("0.0.0.0", "::") else "127.0.0.1")
        self.token = token
        # Where requests go by default: the bound address, or loopback for an unspecified one.
        self.address = "127.0.0.1" if bind in ("0.0.0.0", "::") else bind
        # `program` replaces the command that starts the service (a launcher script, say).
        command = (list(program) if program else [binary(), "service", "run"]) + [
            "--port", str(self.port), "--bind", bind, "--client-root", self.client_root]
        if token is not None:
            command += ["--access-token", token]
        if pairing is not None:
            command += ["--pairing-code", pairing]
        command += list(args)

        environment = {k: v for k, v in os.environ.items() if not k.startswith("KELMORA_")}
        if os.path.isdir(DEVTOOLS_FRONTEND):
            environment["KELMORA_CHROME_DEVTOOLS_FRONTEND_ROOT"] = DEVTOOLS_FRONTEND
        # A DevTools target list gives up on its discovery after 900 ms and answers an empty list,
        # and inside it lsof gets 500 ms and each port's request steps of 300 ms; on a loaded
        # machine lsof and the tests' endpoints may take longer than that. No e2e test is about
        # those limits (the unit tests of the route and the discovery are), so the services of
        # these tests wait longer: the route 120 s, the discovery's own waits ten times as long.
        environment["KELMORA_TEST_DEVTOOLS_DISCOVERY_LIMIT_MS"] = "120000"
        environment["KELMORA_TEST_DEVTOOLS_WAIT_SCALE"] = "10"
        environment.update(HOME=self.home, XDG_RUNTIME_DIR=run_dir, TMPDIR=tmp_dir,
                           XDG_DATA_HOME=os.path.join(self.home, ".local", "share"),
                           KELMORA_PLATFORM_LOG_DIR=os.path.join(self.dir, "platform-log"))
        environment.update(env or {})
        self.stdout_path = os.path.join(self.dir, "stdout")
        self.stderr_path = os.path.join(self.dir, "stderr")
        self._out = open(self.stdout_path, "wb")
        self._err = open(self.stderr_path, "wb")
        self.proc = popen(command, cwd=self.work, env=environment,
                          stdin=subprocess.DEVNULL if stdin is None else stdin,
                          stdout=self._out, stderr=self._err, start_new_session=True, preexec_fn=preexec)
        self.pid = self.proc.pid
        self._closed = False

    # Output ------------------------------------------------------------------------------

    def stdout(self):
        with open(self.stdout_path, "rb") as f:
            return f.read()

    def stderr(self):
        with open(self.stderr_path, "rb") as f:
            return f.read()

    def describe(self):
        return (f"exit={self.proc.poll()}\n--- stdout ---\n{self.stdout().decode(errors='replace')[-4000:]}"
                f"\n--- stderr ---\n{self.stderr().decode(errors='replace')[-4000:]}")

    # Life cycle --------------------------------------------------------------------------

    def wait_healthy(self, timeout=60):
        """Polls /api/health (with the token) until it answers 200; fails if the process ends."""
        deadline = time.monotonic() + timeout
        last = None
        while time.monotonic() < deadline:
            if self.proc.poll() is not None:
                raise AssertionError("service ended before it was healthy\n" + self.describe())
            try:
                headers = {"x-kelmora-token": self.token} if self.token else {}
                reply = self.get("/api/health", headers=headers, timeout=5)
                if reply.status == 200:
                    return self
                last = reply
            except OSError as e:
                last = e
            time.sleep(0.05)
        raise AssertionError(f"service not healthy after {timeout}s (last: {last!r})\n" + self.describe())

    def wait_exit(self, timeout=30):
        try:
            return self.proc.wait(timeout)
        except subprocess.TimeoutExpired:
            raise AssertionError(f"service still running after {timeout}s\n" + self.describe())

    def signal(self, sig):
        self.proc.send_signal(sig)

    def close(self):
        """Kills the process group (the service and any child it started) and removes the sandbox."""
        if self._closed:
            return
        self._closed = True
        # The group outlives an exited leader while a child it started is still running.
        try:
            os.killpg(self.pid, signal.SIGKILL)
        except (ProcessLookupError, PermissionError):
            pass
        self.proc.wait(30)
        self._out.close()
        self._err.close()
        shutil.rmtree(self.dir, ignore_errors=True)

    # Requests ----------------------------------------------------------------------------

    def origin(self, host="127.0.0.1"):
        return f"http://{host}:{self.port}"

    def host(self, name="127.0.0.1"):
        return f"{name}:{self.port}"

    def request(self, method, path, headers=None, body=None, address=None, source=None, timeout=20):
        headers = dict(headers or {})
        if not any(k.lower() == "host" for k in headers):
            target = address or self.address
            headers["Host"] = f"[{target}]:{self.port}" if ":" in target else f"{target}:{self.port}"
        return request(address or self.address, self.port, method, path, headers, body, source, timeout)

    def get(self, path, **kwargs):
        return self.request("GET", path, **kwargs)

    def url(self, path="/", host=None):
        target = host or self.address
        if ":" in target:
            target = f"[{target}]"
        return f"http://{target}:{self.port}{path}"


def process_runs(pid):
    """Whether `pid` runs: an ended process its parent has not reaped yet does not, and one
    reaped between the open and the read (ESRCH) is gone."""
    try:
        with open(f"/proc/{pid}/stat") as f:
            return f.read().rsplit(")", 1)[1].split()[0] != "Z"
    except OSError:
        return False


def wait_for(testcase, predicate, timeout=15, failure=None):
    """The first truthy value of `predicate` within `timeout` seconds; fails the test otherwise,
    with the text `failure()` gives when it is given. The pause between tries grows from 50 to
    250 ms: many predicates make the service start tools, which a long wait on a loaded machine
    would otherwise run twenty times a second."""
    deadline = time.monotonic() + timeout
    pause = 0.05
    while time.monotonic() < deadline:
        found = predicate()
        if found:
            return found
        time.sleep(pause)
        pause = min(pause * 1.5, 0.25)
    testcase.fail(failure() if failure else "condition not met in time")


def start(testcase, **kwargs):
    """Starts a healthy service whose clean-up is registered on `testcase` (a TestCase or its class).

    A port picked here can be taken by another process before the service binds it; then the
    service is started again on another port."""
    cleanup = testcase.addClassCleanup if isinstance(testcase, type) else testcase.addCleanup
    for attempt in range(3):
        service = Service(**kwargs)
        cleanup(service.close)
        try:
            return service.wait_healthy()
        except AssertionError:
            lost_port = "port" not in kwargs and service.proc.poll() == 1 and b"bind HTTP listener" in service.stderr()
            if not lost_port or attempt == 2:
                raise
            service.close()


def spawn(testcase, **kwargs):
    """Starts a service without waiting for health (for start-up failures)."""
    service = Service(**kwargs)
    cleanup = testcase.addClassCleanup if isinstance(testcase, type) else testcase.addCleanup
    cleanup(service.close)
    return service


# --- network namespace --------------------------------------------------------------------

NETNS_MARK = "KELMORA_E2E_IN_NETNS"


PRIVATE_SHM_MARK = "KELMORA_E2E_PRIVATE_SHM"


def _unshare_command(private_shm=False):
    command = ["unshare", "-n"] if os.geteuid() == 0 else ["unshare", "-rn"]
    if private_shm:
        command.append("-m")  # mounts made inside stay private (util-linux's default propagation)
    return command


def in_ci():
    """CI=true: every road must run there, so a missing facility fails instead of skipping."""
    return os.environ.get("CI", "").strip().lower() in ("1", "true", "yes")


def unavailable(testcase, reason):
    """The test needs something this machine lacks: a skip, or a failure in CI."""
    if in_ci():
        testcase.fail(f"required in CI, unavailable here: {reason}")
    testcase.skipTest(reason)


def add_loopback_addresses(peers):
    """Adds each address of `peers` to the loopback device of the test's network namespace, for LAN
    peers; one that cannot be added skips the test class, or fails it in CI."""
    for peer in peers:
        added = _run(["ip", "addr", "add", f"{peer}/32", "dev", "lo"])
        if added.returncode != 0 and "exists" not in added.stderr:
            reason = f"cannot add {peer}: {added.stderr.strip()}"
            if in_ci():
                raise AssertionError(f"required in CI, unavailable here: {reason}")
            raise unittest.SkipTest(reason)


CHROMIUM = os.environ.get("KELMORA_CHROMIUM", "/usr/bin/chromium")


def require_browser(testcase):
    """What the Chromium page tests run with (node, Chromium, playwright-core); a missing one is
    `unavailable`."""
    if shutil.which("node") is None:
        unavailable(testcase, "node is not installed")
    if not os.access(CHROMIUM, os.X_OK):
        unavailable(testcase, f"no Chromium at {CHROMIUM}")
    modules = os.path.join(os.path.dirname(os.path.abspath(__file__)), "node_modules", "playwright-core")
    if not os.path.isdir(modules):
        unavailable(testcase, "playwright-core is not installed (scripts/install-deps runs npm ci in tests/e2e)")


def command_lines():
    """(pid, its arguments as bytes) of every process of the machine that can be read."""
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            with open(f"/proc/{entry}/cmdline", "rb") as f:
                yield int(entry), f.read().split(b"\0")
        except OSError:
            continue


def processes_naming(path):
    """The pids of the running processes whose arguments name `path` or a path below it."""
    needle = os.fsencode(path.rstrip("/") + "/")
    return [pid for pid, argv in command_lines() if needle in b"/".join(argv) and process_runs(pid)]


def kill_and_wait(pid, deadline):
    """SIGKILL to `pid`, then a wait (until `deadline`, a monotonic time) for it to end."""
    try:
        fd = os.pidfd_open(pid)
    except ProcessLookupError:
        return
    try:
        signal.pidfd_send_signal(fd, signal.SIGKILL)
        select.select([fd], [], [], max(0, deadline - time.monotonic()))  # readable once it has ended
    except ProcessLookupError:
        pass
    finally:
        os.close(fd)


def browser_folder(testcase):
    """(profile, tmp): a fresh Chromium profile folder and a folder for the TMPDIR of the browser's
    run (Chromium's singleton socket, a profile the browser library makes), both in one folder that
    clean-up removes once no process of the run is left. Every Chromium process names its profile
    folder in its arguments; those still running at clean-up (a killed browser's helpers, still
    writing into the profile) are killed first."""
    folder = tempfile.mkdtemp(prefix="kelmora-chromium-")
    profile, tmp = os.path.join(folder, "profile"), os.path.join(folder, "tmp")
    os.makedirs(tmp)

    def remove():
        deadline = time.monotonic() + 30
        # Killed, each is waited for until it ends; a process started meanwhile is found next pass.
        while (left := processes_naming(folder)) and time.monotonic() < deadline:
            for pid in left:
                kill_and_wait(pid, deadline)
        shutil.rmtree(folder, ignore_errors=True)
    (testcase.addClassCleanup if isinstance(testcase, type) else testcase.addCleanup)(remove)
    return profile, tmp


def run_page_checks(testcase, script, *args, service, timeout=240):
    """Runs the browser check script `script` (in tests/e2e/browser) with `args` and then a fresh
    Chromium profile folder, with the HOME of `service`; prints its lines and fails `testcase`
    unless every check passed."""
    browser = os.path.join(os.path.dirname(os.path.abspath(__file__)), "browser")
    profile, tmp = browser_folder(testcase)
    done = subprocess.run(["node", os.path.join(browser, script), *args, profile], cwd=browser,
                          env=dict(os.environ, HOME=service.home, TMPDIR=tmp), capture_output=True, text=True,
                          timeout=timeout, preexec_fn=ends_with_test())
    print(done.stdout, end="")
    testcase.assertEqual(done.returncode, 0, done.stdout + done.stderr + "\n" + service.describe())


def run_viewer(script, *args, home, tmp):
    """Runs the browser script `script` (in tests/e2e/browser) with `args`, HOME `home` and TMPDIR
    `tmp` (of `browser_folder`); returns ({step: its JSON line}, everything it printed)."""
    e2e = os.path.dirname(os.path.abspath(__file__))
    done = subprocess.run(["node", os.path.join(e2e, "browser", script), *args], cwd=e2e,
                          env=dict(os.environ, HOME=home, TMPDIR=tmp), capture_output=True, text=True, timeout=180,
                          preexec_fn=ends_with_test())
    steps = {}
    for line in done.stdout.splitlines():
        try:
            record = json.loads(line)
            steps[record["step"]] = record
        except (ValueError, KeyError, TypeError):
            pass
    return steps, done.stdout + done.stderr


def webrtc_peer():
    """The scripted WebRTC viewer built beside the service (KELMORA_WEBRTC_PEER names another)."""
    return os.environ.get("KELMORA_WEBRTC_PEER") or os.path.join(
        os.path.dirname(binary()), "..", "tests", "support", "webrtc_peer", "kelmora-webrtc-peer")


def require_webrtc_peer(testcase):
    """The viewer's path; a missing one is `unavailable` (from `setUpClass`, pass the class)."""
    path = webrtc_peer()
    if not os.access(path, os.X_OK):
        reason = f"no scripted viewer at {path}"
        if isinstance(testcase, type):
            if in_ci():
                raise AssertionError(f"required in CI, unavailable here: {reason}")
            raise unittest.SkipTest(reason)
        unavailable(testcase, reason)
    return path


def _skip(reason):
    if in_ci():
        print(f"FAILED: required in CI, unavailable here: {reason}", file=sys.stderr, flush=True)
        sys.exit(1)
    print(f"SKIPPED: {reason}", flush=True)
    sys.exit(SKIP_EXIT)


def _run(args):
    return subprocess.run(args, capture_output=True, text=True, preexec_fn=ends_with_test())


def _mount_private_shm():
    """A fresh /dev/shm, seen only inside this mount namespace."""
    mounted = _run(["mount", "-t", "tmpfs", "-o", "mode=1777,nosuid,nodev", "kelmora-shm", "/dev/shm"])
    if mounted.returncode != 0:
        _skip(f"cannot mount a private /dev/shm in the namespace: {mounted.stderr.strip()}")


def _setup_netns_interfaces():
    """Loopback up, plus LAN_ADDRESS on a dummy device (a veth pair, else an alias on lo)."""
    if shutil.which("ip") is None:
        _skip("the `ip` tool (iproute2) is not installed")
    up = _run(["ip", "link", "set", "lo", "up"])
    if up.returncode != 0:
        _skip(f"cannot bring up loopback in the network namespace: {up.stderr.strip()}")
    # The added links get no IPv6 link-local address: one would turn from tentative to usable a
    # second after the link comes up, and Chromium aborts every load in flight on that change
    # (ERR_NETWORK_CHANGED).
    device = None
    if _run(["ip", "link", "add", "kmdummy0", "type", "dummy"]).returncode == 0:
        device = "kmdummy0"
        _run(["ip", "link", "set", device, "addrgenmode", "none"])
    elif _run(["ip", "link", "add", "kmveth0", "type", "veth", "peer", "name", "kmveth1"]).returncode == 0:
        for end in ("kmveth0", "kmveth1"):
            _run(["ip", "link", "set", end, "addrgenmode", "none"])
        _run(["ip", "link", "set", "kmveth1", "up"])
        device = "kmveth0"
    else:
        device = "lo"
    added = _run(["ip", "addr", "add", f"{LAN_ADDRESS}/24", "dev", device])
    if added.returncode != 0:
        _skip(f"cannot add {LAN_ADDRESS} in the network namespace: {added.stderr.strip()}")
    _run(["ip", "link", "set", device, "up"])


def _enter_netns(private_shm=False):
    if os.environ.get(NETNS_MARK) == "1":
        if os.environ.get(PRIVATE_SHM_MARK) == "1":
            _mount_private_shm()
        _setup_netns_interfaces()
        return
    if shutil.which("unshare") is None:
        _skip("network namespaces unavailable: `unshare` (util-linux) is not installed")
    command = _unshare_command(private_shm)
    probe = _run(command + ["true"])
    if probe.returncode != 0:
        _skip(f"network namespaces unavailable ({' '.join(command)}: {probe.stderr.strip()})")
    environment = dict(os.environ)
    environment[NETNS_MARK] = "1"
    environment[PRIVATE_SHM_MARK] = "1" if private_shm else "0"
    # unshare runs the module in its own process (no fork), which keeps the parent-death signal.
    sys.exit(subprocess.call(command + [sys.executable, os.path.abspath(sys.argv[0])] + sys.argv[1:],
                             env=environment, preexec_fn=ends_with_test()))


# --- entry --------------------------------------------------------------------------------


def _shard_of_module(shard, count):
    """Share `shard` (1-based) of `count` of the module's tests: whole test classes dealt in turn
    when the module has at least `count` of them (each class's set-up then runs once), else its
    tests dealt in turn. A test added to the module lands in one share without being named."""
    loaded = unittest.defaultTestLoader.loadTestsFromModule(sys.modules["__main__"])

    def flat(suite):
        for item in suite:
            if isinstance(item, unittest.TestSuite):
                yield from flat(item)
            else:
                yield item
    tests = sorted(flat(loaded), key=lambda test: test.id())
    classes = sorted({type(test).__qualname__ for test in tests})
    if len(classes) >= count:
        mine = set(classes[shard - 1::count])
        picked = [test for test in tests if type(test).__qualname__ in mine]
    else:
        picked = tests[shard - 1::count]
    return unittest.TestSuite(picked)


def recorded_services_lock_path():
    """The lock of the tests whose services have record paths and of those that run `kill`, which
    stops every such service of the user whatever its HOME: shared by every suite on the machine
    (ctest's RESOURCE_LOCK keeps them apart within one suite; this, suites of other checkouts
    running at once). The bench smoke runs take the same file with flock(1)."""
    return os.path.join(os.environ.get("TMPDIR") or "/tmp", "kelmora-recorded-services.lock")


def _hold_recorded_services_lock():
    lock = open(recorded_services_lock_path(), "a")
    fcntl.flock(lock, fcntl.LOCK_EX)
    return lock  # held until this process ends


def main(netns=False, private_shm=False, recorded_services=False):
    """Runs the module's tests (`--kelmora PATH`, `--shard K/N`); `netns` in a private network
    namespace, `recorded_services` holding the lock of `recorded_services_lock_path`."""
    global _binary
    argv = [sys.argv[0]]
    rest = sys.argv[1:]
    shard = None
    while rest:
        arg = rest.pop(0)
        if arg == "--kelmora" and rest:
            _binary = os.path.abspath(rest.pop(0))
        elif arg == "--shard" and rest:
            # K/N: the K-th of N shares of the module (a long module run as several tests).
            shard = tuple(int(n) for n in rest.pop(0).split("/"))
        else:
            argv.append(arg)
    if _binary:
        sys.argv = [sys.argv[0], "--kelmora", _binary] + (["--shard", "/".join(map(str, shard))] if shard else []) + argv[1:]
    if not os.access(binary(), os.X_OK):
        print(f"executable not found: {binary()}", file=sys.stderr)
        sys.exit(1)
    if recorded_services and os.environ.get(NETNS_MARK) != "1":
        held = _hold_recorded_services_lock()  # noqa: F841 (kept open for the run)
    if netns:
        _enter_netns(private_shm)
    if shard:
        result = unittest.TextTestRunner(verbosity=2).run(_shard_of_module(*shard))
    else:
        result = unittest.main(module="__main__", argv=argv, exit=False, verbosity=2).result
    if not result.wasSuccessful():
        sys.exit(1)
    if result.testsRun and len(result.skipped) == result.testsRun:
        sys.exit(SKIP_EXIT)
    sys.exit(0)
