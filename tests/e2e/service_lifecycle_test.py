"""The background service's lifecycle with the built executable: `service start` under the
supervisor, reuse, status, restart, stop, the kill-all commands, and `service on`/`off` through the
job loader stand-in.

Kill-all ends every `service run` process it can see, so the module runs in a PID (and network)
namespace of its own: its `ps` sees only this test's processes, its 127.0.0.1 is its own, and
this Python process is the namespace's init, which reaps what the tests leave behind.
"""

import json
import os
import shutil
import signal
import stat
import subprocess
import sys
import tempfile
import unittest
import urllib.request

import harness

NAMESPACE_MARK = "KELMORA_LIFECYCLE_NAMESPACE"
LABEL = "org.tesselweaver.kelmora"
HERE = os.path.dirname(os.path.abspath(__file__))


def overlay_bin():
    return os.path.join(os.path.dirname(os.path.dirname(harness.binary())), "share", "kelmora", "platform", "bin")


class Sandbox:
    """A HOME, runtime directory, TMPDIR and working directory of one test, and the CLI in it."""

    def __init__(self):
        self.dir = tempfile.mkdtemp(prefix="kelmora-lifecycle-")
        self.home = os.path.join(self.dir, "home")
        self.run_dir = os.path.join(self.dir, "run")
        self.work = os.path.join(self.dir, "work")
        self.log_dir = os.path.join(self.dir, "platform-log")
        for d in (self.home, os.path.join(self.dir, "tmp"), self.work):
            os.makedirs(d)
        os.makedirs(self.run_dir, mode=0o700)
        env = {k: v for k, v in os.environ.items() if not k.startswith("KELMORA_")}
        env.update(HOME=self.home, XDG_RUNTIME_DIR=self.run_dir, TMPDIR=os.path.join(self.dir, "tmp"),
                   XDG_DATA_HOME=os.path.join(self.home, ".local", "share"), KELMORA_PLATFORM_LOG_DIR=self.log_dir,
                   PATH=overlay_bin() + os.pathsep + os.environ.get("PATH", "/usr/bin:/bin"))
        self.env = env

    @property
    def metadata_path(self):
        return os.path.join(self.home, ".kelmora", "service.json")

    @property
    def plist_path(self):
        return os.path.join(self.home, "Library", "LaunchAgents", LABEL + ".plist")

    def cli(self, *args, argv0=None, timeout=60, env_extra=None):
        program = [argv0 or harness.binary()] + [str(a) for a in args]
        return subprocess.run(program, executable=harness.binary(), cwd=self.work, env=dict(self.env, **(env_extra or {})),
                              capture_output=True, text=True, timeout=timeout)

    def json(self, *args, **kwargs):
        done = self.cli(*args, **kwargs)
        if done.returncode != 0:
            raise AssertionError(f"kelmora {' '.join(map(str, args))} failed ({done.returncode}):\n{done.stderr}")
        return json.loads(done.stdout)

    def metadata(self):
        with open(self.metadata_path) as f:
            return json.load(f)

    def launchctl(self, *args):
        return subprocess.run([os.path.join(overlay_bin(), "launchctl")] + list(args), env=self.env,
                              capture_output=True, text=True, timeout=30)

    def job_pid(self):
        out = self.launchctl("print", f"gui/{os.getuid()}/{LABEL}").stdout
        for line in out.splitlines():
            line = line.strip()
            if line.startswith("pid = ") and line[6:].isdigit():
                return int(line[6:])
        return None

    def remove(self):
        shutil.rmtree(self.dir, ignore_errors=True)


def healthy(port):
    try:
        with urllib.request.urlopen(f"http://127.0.0.1:{port}/api/health", timeout=5) as reply:
            return reply.status == 200
    except OSError:
        return False


def processes():
    """(pid, ppid, pgid, state, command) of every process in the namespace but `ps` itself."""
    out = subprocess.run(["ps", "-axo", "pid=,ppid=,pgid=,stat=,args="], capture_output=True, text=True).stdout
    rows = []
    for line in out.splitlines():
        parts = line.split(None, 4)
        if len(parts) == 5 and not parts[4].startswith("ps -axo"):
            rows.append((int(parts[0]), int(parts[1]), int(parts[2]), parts[3], parts[4]))
    return rows


def reap():
    """Reaps what the tests' commands left to this process (the namespace's init)."""
    if os.getpid() != 1:
        return
    while True:
        try:
            pid, _ = os.waitpid(-1, os.WNOHANG)
        except ChildProcessError:
            return
        if pid == 0:
            return


def ours_running():
    """Processes this module started that still run: anything but this process."""
    reap()
    return [row for row in processes() if row[0] != os.getpid() and not row[3].startswith("Z")]


class LifecycleCase(unittest.TestCase):
    def setUp(self):
        self.box = Sandbox()

    def tearDown(self):
        try:
            # Whatever a failed test left running is ended, then the test still fails below.
            self.box.cli("kill", timeout=120)
            harness.wait_for(self, lambda: not ours_running(), timeout=10)
        finally:
            self.box.remove()

    def assertNothingRunning(self):
        harness.wait_for(self, lambda: not ours_running(), timeout=10)


class DetachedService(LifecycleCase):
    def test_start_reuse_status_restart_and_stop(self):
        port = harness.free_port()
        first = self.box.json("service", "start", "--port", port)
        self.assertEqual(sorted(first), ["ok", "pairingCode", "pid", "projectRoot", "started", "url"])
        self.assertTrue(first["started"])
        self.assertEqual(first["url"], f"http://127.0.0.1:{port}")
        self.assertTrue(healthy(port))
        record = self.box.metadata()
        self.assertEqual(stat.S_IMODE(os.stat(self.box.metadata_path).st_mode), 0o600)
        self.assertEqual(record["pid"], first["pid"])
        self.assertEqual(record["streamQualityProfile"], "full")
        # The recorded pid leads the group: the supervisor shell, with the service as its child.
        rows = {row[0]: row for row in processes()}
        supervisor = rows[first["pid"]]
        self.assertEqual(supervisor[2], first["pid"])
        self.assertIn("kelmora-supervisor", supervisor[4])
        children = [row for row in rows.values() if row[1] == first["pid"]]
        self.assertEqual(len(children), 1)
        self.assertIn(" service run --metadata-path ", children[0][4])
        # The credentials are on no command line.
        for row in rows.values():
            self.assertNotIn(record["accessToken"], row[4])
            self.assertNotIn("--pairing-code", row[4])

        again = self.box.json("service", "start", "--port", port)
        self.assertFalse(again["started"])
        self.assertEqual((again["pid"], again["pairingCode"]), (first["pid"], first["pairingCode"]))

        status = self.box.json("service", "status")
        self.assertEqual((status["healthy"], status["running"], status["processRunning"], status["stale"]),
                         (True, True, True, False))
        self.assertEqual(status["service"]["pid"], first["pid"])
        self.assertIsNone(status["staleService"])

        restarted = self.box.json("service", "restart")
        self.assertTrue(restarted["started"])
        self.assertNotEqual(restarted["pid"], first["pid"])
        self.assertEqual(restarted["url"], first["url"], "restart keeps the recorded port")
        self.assertNotIn(first["pid"], [row[0] for row in ours_running()])

        stopped = self.box.json("service", "stop")
        self.assertEqual(stopped, {"killedPid": restarted["pid"], "ok": True, "pid": restarted["pid"],
                                   "running": False})
        self.assertFalse(os.path.exists(self.box.metadata_path))
        self.assertNothingRunning()
        self.assertEqual(self.box.json("service", "stop"), {"ok": True, "running": False})
        self.assertEqual(self.box.json("service", "status"),
                         {"healthy": False, "processRunning": False, "running": False, "service": None,
                          "stale": False, "staleService": None})

    def test_service_records_what_it_was_started_with(self):
        # The service's own record, written before it answers, keeps the requested profile and
        # realtime flag: a second start with the same options finds a match instead of replacing it.
        port = harness.free_port()
        for options in (["--low-latency"], ["--stream-quality", "economy", "--local-stream-fps", "24"]):
            first = self.box.json("service", "start", "--port", port, *options)
            again = self.box.json("service", "start", "--port", port, *options)
            self.assertFalse(again["started"], options)
            self.assertEqual(again["pid"], first["pid"], options)
        record = self.box.metadata()
        self.assertEqual((record["streamQualityProfile"], record["realtimeStream"], record["localStreamFps"]),
                         ("economy", True, 24))

    def test_stale_record_is_reported_then_replaced(self):
        dead = harness.popen(["true"])
        dead.wait()
        port = harness.free_port()
        stale = {"projectRoot": self.box.work, "pid": dead.pid, "httpUrl": f"http://127.0.0.1:{port}", "port": port,
                 "bind": "127.0.0.1", "accessToken": "a" * 64, "pairingCode": "000000",
                 "binaryPath": harness.binary(), "startedAt": 1, "videoCodec": "auto", "androidGpu": "host",
                 "lowLatency": False, "realtimeStream": True, "streamQualityProfile": "full"}
        os.makedirs(os.path.dirname(self.box.metadata_path))
        with open(self.box.metadata_path, "w") as f:
            json.dump(stale, f)
        status = self.box.json("service", "status")
        self.assertTrue(status["stale"])
        self.assertEqual(status["staleService"]["pid"], dead.pid)
        self.assertFalse(os.path.exists(self.box.metadata_path))
        self.assertIsNone(self.box.json("service", "status")["staleService"])

        with open(self.box.metadata_path, "w") as f:
            json.dump(stale, f)
        started = self.box.json("service", "start", "--port", port)
        self.assertTrue(started["started"])
        self.assertNotEqual(started["pid"], dead.pid)
        self.assertNotEqual(self.box.metadata()["accessToken"], "a" * 64)
        self.assertTrue(healthy(port))

    def test_a_wall_clock_step_after_the_start_does_not_hide_the_service(self):
        # A clock stepped an hour on since the record was written (a time sync after boot, a VM
        # resumed) moves the kernel's start of every process an hour on: to the record the
        # service then seems an hour younger than its record.
        first = self.box.json("service", "start", "--port", harness.free_port())
        record = self.box.metadata()
        record["startedAt"] -= 3600
        with open(self.box.metadata_path, "w") as f:
            json.dump(record, f)
        self.assertEqual(self.box.json("service", "stop"),
                         {"killedPid": first["pid"], "ok": True, "pid": first["pid"], "running": False})
        self.assertNothingRunning()

    def test_a_service_whose_executable_was_replaced_still_stops(self):
        # Started by its bare name through PATH, and the file rebuilt under it since: the kernel
        # then shows the executable as "<path> (deleted)".
        bin_dir = os.path.dirname(os.path.abspath(harness.binary()))
        name = f"kelmora-replaced-{os.getpid()}-{self.box.dir.rsplit('-', 1)[-1]}"
        copy = os.path.join(bin_dir, name)
        shutil.copy2(harness.binary(), copy)
        port = harness.free_port()
        service = None
        try:
            service = harness.popen([name, "service", "run", "--port", str(port), "--metadata-path",
                                     self.box.metadata_path],
                                    env=dict(self.box.env, PATH=bin_dir + os.pathsep + self.box.env["PATH"]),
                                    cwd=self.box.work, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                                    start_new_session=True)
            harness.wait_for(self, lambda: healthy(port))
            self.assertEqual(self.box.metadata()["pid"], service.pid)
            shutil.copy2(harness.binary(), copy + ".new")
            os.replace(copy + ".new", copy)
            self.assertTrue(os.readlink(f"/proc/{service.pid}/exe").endswith(" (deleted)"))

            self.assertEqual(self.box.json("service", "stop"),
                             {"killedPid": service.pid, "ok": True, "pid": service.pid, "running": False})
            self.assertEqual(service.wait(timeout=10), 0)
        finally:
            if service and service.poll() is None:
                service.kill()
                service.wait()
            for path in (copy, copy + ".new"):
                if os.path.exists(path):
                    os.remove(path)

    def test_taken_port_is_refused(self):
        with harness.socket.socket() as holder:
            holder.bind(("127.0.0.1", 0))
            holder.listen(1)
            port = holder.getsockname()[1]
            done = self.box.cli("service", "start", "--port", port)
        self.assertEqual(done.returncode, 1)
        self.assertIn(f"KelMora service port {port} is already in use", done.stderr)
        self.assertFalse(os.path.exists(self.box.metadata_path))


class StaleRecord(LifecycleCase):
    """A record outlives its service (a crash, `kill -9`, a reboot) and its pid is another
    process's by now: no road signals that process, each drops the record."""

    def plant(self, pid):
        record = {"projectRoot": self.box.work, "pid": pid, "httpUrl": f"http://127.0.0.1:{harness.free_port()}",
                  "bind": "127.0.0.1", "accessToken": "a" * 64, "pairingCode": "000000",
                  "binaryPath": harness.binary(), "startedAt": 1, "videoCodec": "auto", "androidGpu": "host"}
        os.makedirs(os.path.dirname(self.box.metadata_path), mode=0o700, exist_ok=True)
        with open(self.box.metadata_path, "w") as f:
            json.dump(record, f)

    def test_no_road_signals_the_process_that_took_the_pid(self):
        # Leading a session and a group of its own (as `setsid` gives it), as a service under its
        # supervisor does.
        victim = harness.popen(["sleep", "300"], start_new_session=True)
        try:
            port = harness.free_port()
            cases = [
                (["service", "status"], lambda out: (out["stale"], out["processRunning"]) == (True, False)),
                (["service", "stop"], lambda out: out == {"ok": True, "running": False, "stalePid": victim.pid}),
                (["service", "restart", "--port", port], lambda out: out["started"]),
                (["service", "start", "--port", port], lambda out: out["started"]),
                (["kill"], lambda out: out == {"killed": [], "killedCount": 0, "ok": True, "staleCount": 0}),
            ]
            for args, check in cases:
                with self.subTest(args):
                    self.plant(victim.pid)
                    out = self.box.json(*args)
                    self.assertTrue(check(out), out)
                    self.assertIsNone(victim.poll(), "the process that took the pid was signalled")
                    if os.path.exists(self.box.metadata_path):
                        self.assertNotEqual(self.box.metadata()["pid"], victim.pid, "the stale record was kept")
                        # The service started in its place still stops by the record.
                        self.assertTrue(self.box.json("service", "stop")["killedPid"])
                        self.assertFalse(healthy(port))
        finally:
            victim.kill()
            victim.wait()

    def test_kill_ends_service_processes_only_and_spares_the_groups_they_are_in(self):
        # A program whose command line only reads like a service's, and a service started by a
        # shell in the shell's own group.
        bystander = harness.popen([sys.executable, "-c", "import time; time.sleep(300)", "service", "run",
                                   "--metadata-path", os.path.join(self.box.dir, "nowhere.json")],
                                  start_new_session=True)
        port = harness.free_port()
        elsewhere = os.path.join(self.box.dir, "elsewhere.json")
        shell = harness.popen(["sh", "-c", f"'{harness.binary()}' service run --port {port} --metadata-path "
                                           f"'{elsewhere}' & sleep 300; :"],
                              env=dict(self.box.env, HOME=os.path.join(self.box.dir, "other-home")),
                              cwd=self.box.work, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                              start_new_session=True)
        try:
            harness.wait_for(self, lambda: healthy(port))
            (service,) = [row[0] for row in processes() if row[1] == shell.pid and " service run " in row[4]]
            summary = self.box.json("kill", timeout=120)
            self.assertEqual(summary["killed"], [{"metadataPath": elsewhere, "pid": service, "process": True}])
            harness.wait_for(self, lambda: not healthy(port))
            self.assertIsNone(bystander.poll(), "a program that is no service was signalled")
            self.assertIsNone(shell.poll(), "the shell's group was signalled")
        finally:
            for process in (bystander, shell):
                os.killpg(process.pid, signal.SIGKILL)
                process.wait()


class ReplacedService(LifecycleCase):
    def test_a_gone_service_is_replaced_with_its_options_and_said_so(self):
        sdk = os.path.join(os.path.dirname(overlay_bin()), "Library", "Android", "sdk")
        avd = os.path.join(self.box.dir, "avd")
        os.makedirs(avd)
        port = harness.free_port()
        started = self.box.json("service", "start", "--port", port, "--low-latency",
                                argv0=None, env_extra={"ANDROID_HOME": sdk, "ANDROID_AVD_HOME": avd})
        self.assertEqual(self.box.metadata()["environment"], {"ANDROID_HOME": sdk, "ANDROID_AVD_HOME": avd})
        # The service crashes, its supervisor with it: the record stays behind.
        def replaced_line(gone, started_pid):
            return (f"kelmora: the KelMora service recorded at http://127.0.0.1:{port} (pid {gone}) was gone; "
                    f"started another at http://127.0.0.1:{port} (pid {started_pid}) with --port {port} --bind "
                    f"127.0.0.1 --video-codec auto --android-gpu host --low-latency ANDROID_HOME={sdk} "
                    f"ANDROID_AVD_HOME={avd}\n")

        os.killpg(started["pid"], signal.SIGKILL)
        harness.wait_for(self, lambda: not healthy(port) and not ours_running())

        # The next command, from a shell without the Android settings, finds it gone.
        done = self.box.cli("list", "--format", "json")
        self.assertEqual(done.returncode, 0, done.stderr)
        record = self.box.metadata()
        self.assertEqual(done.stderr, replaced_line(started["pid"], record["pid"]))
        self.assertEqual((record["port"], record["lowLatency"], record["environment"]),
                         (port, True, {"ANDROID_HOME": sdk, "ANDROID_AVD_HOME": avd}))
        self.assertTrue(healthy(port))
        (service,) = [row[0] for row in processes() if row[1] == record["pid"]]
        with open(f"/proc/{service}/environ", "rb") as f:
            environ = f.read().split(b"\0")
        self.assertIn(f"ANDROID_HOME={sdk}".encode(), environ)
        self.assertIn(f"ANDROID_AVD_HOME={avd}".encode(), environ)

        # A service that answers is used as it is, without a word.
        again = self.box.cli("list", "--format", "json")
        self.assertEqual((again.returncode, again.stderr), (0, ""))

        # The default road alike.
        os.killpg(record["pid"], signal.SIGKILL)
        harness.wait_for(self, lambda: not healthy(port) and not ours_running())
        road = self.box.cli()
        self.assertEqual(road.returncode, 0, road.stderr)
        replaced = self.box.metadata()
        self.assertEqual(road.stderr, replaced_line(record["pid"], replaced["pid"]))
        self.assertIn(f"Local:   http://127.0.0.1:{port}\n", road.stdout)


class Supervisor(LifecycleCase):
    def test_restarts_after_status_75_and_kill_and_ends_with_zero_on_term(self):
        # Started under the name of a wrapper, the supervisor runs the wrapper: its first run
        # exits with the restart status, later runs are the real service.
        wrapper = os.path.join(self.box.dir, "kelmora")
        marker = os.path.join(self.box.dir, "exited-once")
        with open(wrapper, "w") as f:
            f.write(f"#!/bin/sh\nif [ ! -e '{marker}' ]; then : > '{marker}'; exit 75; fi\n"
                    f"exec '{harness.binary()}' \"$@\"\n")
        os.chmod(wrapper, 0o755)
        port = harness.free_port()
        started = self.box.json("service", "start", "--port", port, argv0=wrapper)
        supervisor = started["pid"]
        log_path = os.path.join(self.box.home, ".kelmora", "service.log")
        with open(log_path) as f:
            self.assertIn("[kelmora-supervisor] service exited with status 75; restarting\n", f.read())
        token = self.box.metadata()["accessToken"]

        child = [row[0] for row in processes() if row[1] == supervisor]
        self.assertEqual(len(child), 1)
        os.kill(child[0], signal.SIGKILL)
        # A new child of the same supervisor, answering on the same port.
        harness.wait_for(self, lambda: healthy(port) and [r for r in processes()
                                                           if r[1] == supervisor and r[0] != child[0]])
        with open(log_path) as f:
            self.assertIn("service exited with status 137; restarting", f.read())
        self.assertEqual(self.box.metadata()["accessToken"], token, "the same credentials after a restart")

        os.killpg(supervisor, signal.SIGTERM)
        status = harness.wait_for(self, lambda: self._exit_status(supervisor), timeout=10)
        self.assertEqual(status, ("exit", 0))
        with open(log_path) as f:
            self.assertEqual(f.read().count("restarting"), 2)
        self.assertNothingRunning()

    @staticmethod
    def _exit_status(pid):
        # The supervisor's parent (the CLI) is gone: it is this process's to reap.
        try:
            done, status = os.waitpid(pid, os.WNOHANG)
        except ChildProcessError:
            return None
        if done != pid:
            return None
        return ("exit", os.WEXITSTATUS(status)) if os.WIFEXITED(status) else ("signal", os.WTERMSIG(status))


class LaunchAgent(LifecycleCase):
    def test_on_restarts_the_job_after_kill_and_off_leaves_nothing(self):
        port = harness.free_port()
        result = self.box.json("service", "on", "--port", port)
        self.assertEqual(result, {"ok": True, "plist": self.box.plist_path, "port": port, "service": LABEL,
                                  "stderrLog": os.path.join(self.box.home, "Library", "Logs", "kelmora.err.log"),
                                  "stdoutLog": os.path.join(self.box.home, "Library", "Logs", "kelmora.log")})
        self.assertEqual(stat.S_IMODE(os.stat(self.box.plist_path).st_mode), 0o600)
        with open(self.box.plist_path) as f:
            plist = f.read()
        self.assertNotIn("--access-token", plist)
        self.assertIn("<key>KELMORA_ACCESS_TOKEN</key>", plist)
        harness.wait_for(self, lambda: healthy(port))
        pid = self.box.job_pid()
        self.assertIsNotNone(pid)

        status = self.box.json("service", "status")
        self.assertTrue(status["healthy"] and status["processRunning"])
        self.assertEqual((status["service"]["pid"], status["service"]["port"]), (0, port))
        self.assertEqual(len(status["service"]["accessToken"]), 64)

        # The same options reuse the running job: no second bootstrap.
        self.assertEqual(self.box.json("service", "on", "--port", port), result)
        with open(os.path.join(self.box.log_dir, "launchctl.log")) as f:
            self.assertEqual(f.read().count("launchctl bootstrap "), 1)

        os.kill(pid, signal.SIGKILL)
        # The keeper starts the job again a second after it died.
        harness.wait_for(self, lambda: (self.box.job_pid() or pid) != pid and healthy(port), timeout=10)

        off = self.box.json("service", "off")
        self.assertEqual(off, {"ok": True, "plist": self.box.plist_path, "service": LABEL})
        self.assertFalse(os.path.exists(self.box.plist_path))
        self.assertEqual(self.box.launchctl("print", f"gui/{os.getuid()}/{LABEL}").returncode, 113)
        self.assertNothingRunning()
        self.assertEqual(self.box.json("service", "off"), off, "off with nothing installed")

    def test_reset_renews_the_pairing_code_and_restart_keeps_it(self):
        port = harness.free_port()
        self.box.json("service", "on", "--port", port)
        code = self._installed("KELMORA_PAIRING_CODE")
        token = self._installed("KELMORA_ACCESS_TOKEN")
        self.box.json("service", "restart")
        self.assertEqual((self._installed("KELMORA_PAIRING_CODE"), self._installed("KELMORA_ACCESS_TOKEN")),
                         (code, token))
        self.box.json("service", "reset", "--port", port, "--access-token", "b" * 64)
        self.assertNotEqual(self._installed("KELMORA_PAIRING_CODE"), code)
        self.assertEqual(self._installed("KELMORA_ACCESS_TOKEN"), "b" * 64)
        harness.wait_for(self, lambda: healthy(port))

    def test_loader_faults_reach_the_command_line(self):
        port = harness.free_port()
        self.box.env["KELMORA_LAUNCHCTL_FAULTS"] = "bootstrap-fail"
        done = self.box.cli("service", "on", "--port", port)
        self.assertEqual(done.returncode, 1)
        self.assertEqual(done.stdout, "")
        self.assertIn(f"Error: launchctl bootstrap gui/{os.getuid()} {self.box.plist_path} failed: "
                      "Bootstrap failed: 5: Input/output error", done.stderr)

        # A "pid = abc" line before the real one is skipped.
        self.box.env["KELMORA_LAUNCHCTL_FAULTS"] = "print-bad-pid"
        self.box.json("service", "on", "--port", port)
        harness.wait_for(self, lambda: healthy(port))
        self.assertTrue(self.box.json("service", "status")["processRunning"])
        # Loading a loaded label is refused.
        again = self.box.launchctl("bootstrap", f"gui/{os.getuid()}", self.box.plist_path)
        self.assertEqual((again.returncode, again.stderr), (5, "Bootstrap failed: 5: Input/output error\n"))

    def test_a_folder_that_cannot_be_made_is_named_above_its_reason(self):
        library = os.path.join(self.box.home, "Library")
        with open(library, "w"):
            pass
        done = self.box.cli("service", "on", "--port", harness.free_port())
        self.assertEqual((done.returncode, done.stdout), (1, ""))
        self.assertEqual(done.stderr, f"Error: create LaunchAgents directory {library}/LaunchAgents\n\n"
                                      "Caused by:\n    Not a directory (os error 20)\n")

    def _installed(self, name):
        import plistlib
        with open(self.box.plist_path, "rb") as f:
            return plistlib.load(f)["EnvironmentVariables"][name]


class KillAll(LifecycleCase):
    def test_kill_stops_every_kind_of_service_and_killall_finds_nothing_after(self):
        detached_port, agent_port, other_port = (harness.free_port() for _ in range(3))
        detached = self.box.json("service", "start", "--port", detached_port)
        self.box.json("service", "on", "--port", agent_port)
        harness.wait_for(self, lambda: healthy(agent_port))
        agent_pid = self.box.job_pid()
        # A service of another HOME, found only in the process table.
        other_home = os.path.join(self.box.dir, "other-home")
        os.makedirs(other_home)
        elsewhere = os.path.join(self.box.dir, "elsewhere.json")
        other = harness.popen([harness.binary(), "service", "run", "--port", str(other_port), "--metadata-path",
                               elsewhere], env=dict(self.box.env, HOME=other_home), cwd=self.box.work,
                              stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, start_new_session=True)
        harness.wait_for(self, lambda: healthy(other_port))
        records = os.path.join(self.box.run_dir, "kelmora")
        os.makedirs(records, exist_ok=True)
        with open(os.path.join(records, "broken.json"), "w") as f:
            f.write("{not json")

        summary = self.box.json("kill", timeout=120)
        other.wait(timeout=10)
        entries = sorted(summary["killed"], key=lambda e: e["pid"])
        expected = sorted([
            {"launchAgent": True, "pid": agent_pid},
            {"pid": detached["pid"], "projectRoot": detached["projectRoot"], "url": detached["url"]},
            {"metadataPath": elsewhere, "pid": other.pid, "process": True},
        ], key=lambda e: e["pid"])
        self.assertEqual(entries, expected)
        self.assertEqual((summary["killedCount"], summary["ok"], summary["staleCount"]), (3, True, 1))
        self.assertFalse(os.path.exists(os.path.join(records, "broken.json")))
        self.assertFalse(os.path.exists(self.box.metadata_path))
        self.assertFalse(os.path.exists(self.box.plist_path))
        self.assertNothingRunning()

        nothing = {"killed": [], "killedCount": 0, "ok": True, "staleCount": 0}
        for command in (["killall"], ["service", "kill"], ["service", "killall"]):
            self.assertEqual(self.box.json(*command), nothing, command)


class LoaderState(unittest.TestCase):
    """The job loader stand-in believes only records of its own user in a private directory, so
    no one else can have it signal a pid of their choosing."""

    def setUp(self):
        self.box = Sandbox()
        self.addCleanup(self.box.remove)
        self.state = os.path.join(self.box.dir, "launchd")
        self.box.env["KELMORA_LAUNCHD_DIR"] = self.state
        self.target = f"gui/{os.getuid()}/{LABEL}"
        self.victim = harness.popen(["sleep", "60"])
        self.addCleanup(lambda: (self.victim.kill(), self.victim.wait()))

    def plant(self, path, keeper_start=None):
        if keeper_start is None:
            with open(f"/proc/{self.victim.pid}/stat") as f:
                keeper_start = int(f.read().rsplit(")", 1)[1].split()[19])
        with open(path, "w") as f:
            json.dump({"label": LABEL, "plist": "p", "keeper": self.victim.pid, "keeperStart": keeper_start,
                       "job": self.victim.pid, "runs": 1, "attempts": 1}, f)

    @staticmethod
    def give_away(path):
        try:
            os.chown(path, 65534, 65534)
            return True
        except OSError:
            return False

    def assertRefused(self):
        self.assertEqual(self.box.launchctl("print", self.target).returncode, 113)
        self.assertEqual(self.box.launchctl("bootout", self.target).returncode, 3)
        self.assertIsNone(self.victim.poll())

    def test_only_private_records_of_ours_are_believed(self):
        os.makedirs(self.state)
        os.chmod(self.state, 0o777)
        record = os.path.join(self.state, LABEL + ".json")
        # The fixture itself is believed when it is a record of ours (and the directory is made private).
        self.plant(record)
        done = self.box.launchctl("print", self.target)
        self.assertEqual(done.returncode, 0, done.stderr)
        self.assertIn(f"keeper = {self.victim.pid}", done.stdout)
        self.assertEqual(stat.S_IMODE(os.stat(self.state).st_mode), 0o700)

        # A record that outlived its keeper: the pid is another process's, started later.
        self.plant(record, keeper_start=0)
        self.assertRefused()
        self.assertFalse(os.path.exists(record), "the stale record was kept")

        # A link to a record elsewhere.
        elsewhere = os.path.join(self.box.dir, "elsewhere.json")
        self.plant(elsewhere)
        os.symlink(elsewhere, record)
        self.assertRefused()
        os.remove(record)
        if not self.give_away(elsewhere):
            return  # no other user to hand files to
        # A record of another user, then a directory of another user.
        self.plant(record)
        self.give_away(record)
        self.assertRefused()
        os.remove(record)
        self.plant(record)
        self.give_away(self.state)
        self.assertRefused()
        plist = os.path.join(self.box.dir, "job.plist")
        with open(plist, "wb") as f:
            import plistlib
            plistlib.dump({"Label": LABEL, "ProgramArguments": ["/bin/sleep", "60"]}, f)
        done = self.box.launchctl("bootstrap", f"gui/{os.getuid()}", plist)
        self.assertEqual(done.returncode, 5)
        self.assertIn("it is owned by another user", done.stderr)


def enter_own_namespaces():
    """Runs this module again as the init of a PID and network namespace of its own."""
    if os.environ.get(NAMESPACE_MARK) == "1":
        subprocess.run(["ip", "link", "set", "lo", "up"], check=False, capture_output=True)
        return
    # --kill-child: the namespace's init, and with it every process inside, ends with unshare,
    # which ends with this process.
    unshare = ["unshare", "--pid", "--fork", "--kill-child", "--mount-proc", "--net"]
    if os.geteuid() != 0:
        unshare.insert(1, "--map-root-user")
    probe = subprocess.run(unshare + ["true"], capture_output=True, text=True)
    if probe.returncode != 0 or shutil.which("ip") is None:
        reason = f"PID and network namespaces unavailable: {probe.stderr.strip() or 'no ip tool'}"
        if harness.in_ci():
            print(reason, file=sys.stderr)
            sys.exit(1)
        print(reason, file=sys.stderr)
        sys.exit(harness.SKIP_EXIT)
    sys.exit(subprocess.call(unshare + [sys.executable, os.path.abspath(sys.argv[0])] + sys.argv[1:],
                             env=dict(os.environ, **{NAMESPACE_MARK: "1"}), preexec_fn=harness.ends_with_test()))


if __name__ == "__main__":
    enter_own_namespaces()
    harness.main(recorded_services=True)
