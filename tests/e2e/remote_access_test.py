"""Remote access from the command line with the built executable on the simulated platform:
the CoreSimulator service commands against the `xcrun` and `killall` stand-ins, the companion
host-provider commands running the stub scripts with the real `node`, and the Bonjour
advertisement recorded by the `dns-sd` stand-in."""

import json
import os
import shutil
import signal
import subprocess
import tempfile
import unittest

import harness
from simulated_devices import IOS, PHONE, simctl, simdevice

def build_dir():
    """The build tree of the executable under test (known once the harness read its arguments)."""
    return os.path.dirname(os.path.dirname(os.path.abspath(harness.binary())))


def overlay_bin():
    return os.path.join(build_dir(), "share", "kelmora", "platform", "usr", "bin")
DAEMON = "com.apple.CoreSimulator.CoreSimulatorService"


class Sandbox:
    """A temporary HOME, working directory and platform log for one command-line run."""

    def __init__(self, testcase):
        self.dir = tempfile.mkdtemp(prefix="kelmora-remote-")
        testcase.addCleanup(shutil.rmtree, self.dir, True)
        self.home = os.path.join(self.dir, "home")
        self.work = os.path.join(self.dir, "work")
        self.log_dir = os.path.join(self.dir, "platform-log")
        self.record = os.path.join(self.dir, "companion.ndjson")
        for d in (self.home, self.work):
            os.makedirs(d)

    def env(self, **extra):
        env = {k: v for k, v in os.environ.items() if not k.startswith("KELMORA_")}
        env.update(HOME=self.home, TMPDIR=self.dir, KELMORA_PLATFORM_LOG_DIR=self.log_dir,
                   KELMORA_COMPANION_RECORD=self.record)
        env.update(extra)
        return env

    def run(self, args, program=None, **extra):
        done = subprocess.run([program or harness.binary()] + args, cwd=self.work, env=self.env(**extra),
                              stdin=subprocess.DEVNULL, capture_output=True, text=True, timeout=60)
        return done.returncode, done.stdout, done.stderr

    def log(self, name):
        try:
            with open(os.path.join(self.log_dir, name)) as f:
                return f.read().splitlines()
        except FileNotFoundError:
            return []

    def records(self):
        try:
            with open(self.record) as f:
                return [json.loads(line) for line in f]
        except FileNotFoundError:
            return []

    def tool_root(self, tools):
        """A platform root whose usr/bin holds only `tools` ({name: script text or None for the
        stand-in of the build})."""
        root = tempfile.mkdtemp(prefix="root-", dir=self.dir)
        bin_dir = os.path.join(root, "usr", "bin")
        os.makedirs(bin_dir)
        for name, script in tools.items():
            path = os.path.join(bin_dir, name)
            if script is None:
                shutil.copy(os.path.join(overlay_bin(), name), path)
            else:
                with open(path, "w") as f:
                    f.write(script)
            os.chmod(path, 0o755)
        return root


class CoreSimulatorTest(unittest.TestCase):
    def setUp(self):
        self.box = Sandbox(self)
        self.device_set = tempfile.mkdtemp(prefix="kd-", dir="/tmp")
        self.addCleanup(shutil.rmtree, self.device_set, True)

    def run_command(self, *args, **extra):
        return self.box.run(["core-simulator", *args], KELMORA_DEVICE_SET=self.device_set, **extra)

    def expect_status(self, result, action):
        status, out, err = result
        self.assertEqual(status, 0, err)
        self.assertEqual(out, json.dumps({"action": action, "ok": True, "service": DAEMON}, indent=2) + "\n")

    def test_start_prints_only_the_status_object(self):
        self.expect_status(self.run_command("start"), "start")
        self.expect_status(self.box.run(["simctl-service", "start"], KELMORA_DEVICE_SET=self.device_set), "start")

    def test_shutdown_ends_a_running_daemon_and_succeeds_when_none_runs(self):
        # A process under the daemon's name.
        program = os.path.join(self.box.dir, DAEMON)
        shutil.copy("/bin/sleep", program)
        daemon = harness.popen([program, "60"])
        self.addCleanup(lambda: daemon.poll() is None and daemon.kill())
        self.expect_status(self.run_command("shutdown"), "shutdown")
        self.assertEqual(daemon.wait(10), -signal.SIGTERM)
        # Nothing of that name runs now: the stand-in answers "No matching processes".
        self.expect_status(self.run_command("restart"), "restart")
        self.assertEqual(self.box.log("killall.log"), [f"killall signal=TERM names={DAEMON}"] * 2)

    def test_shutdown_and_restart_leave_every_simulator_shut_down(self):
        phones = [simdevice(self.device_set, "create", f"Phone {i}", PHONE, IOS) for i in range(2)]
        self.addCleanup(lambda: simctl(self.device_set, "shutdown", "all"))

        def states():
            listed = json.loads(simctl(self.device_set, "list", "--json", "devices"))["devices"]
            return {d["udid"]: d["state"] for devices in listed.values() for d in devices}

        for udid in phones:
            simdevice(self.device_set, "boot", udid)
        self.expect_status(self.run_command("shutdown"), "shutdown")
        self.assertEqual(states(), dict.fromkeys(phones, "Shutdown"))
        simdevice(self.device_set, "boot", phones[1])
        self.expect_status(self.run_command("restart"), "restart")
        self.assertEqual(states(), dict.fromkeys(phones, "Shutdown"))
        self.assertIn("xcrun simctl shutdown all", "\n".join(self.box.log("xcrun.log")))

    def test_simctl_takes_all_and_booted_for_a_device(self):
        phone = simdevice(self.device_set, "create", "Phone", PHONE, IOS)
        simctl(self.device_set, "shutdown", "all")  # none booted: nothing to do
        simctl(self.device_set, "erase", "all")
        simdevice(self.device_set, "boot", phone)
        self.addCleanup(lambda: simctl(self.device_set, "shutdown", "all"))
        simctl(self.device_set, "ui", "booted", "appearance", "dark")
        self.assertEqual(simctl(self.device_set, "ui", phone, "appearance"), "dark\n")
        with self.assertRaisesRegex(AssertionError, "current state: Booted"):
            simctl(self.device_set, "erase", "all")
        simctl(self.device_set, "shutdown", "booted")
        with self.assertRaisesRegex(AssertionError, "Invalid device: booted"):
            simctl(self.device_set, "shutdown", "booted")
        simctl(self.device_set, "erase", "all")
        self.assertEqual(os.listdir(os.path.join(self.device_set, phone, "data")), [])

    def test_tool_failures_name_the_tool(self):
        failing_killall = "#!/bin/sh\necho xyz\nexit 1\n"
        root = self.box.tool_root({"killall": failing_killall})
        self.assertEqual(self.run_command("shutdown", KELMORA_PLATFORM_ROOT=root),
                         (1, "", "Error: killall CoreSimulatorService failed: xyz\n"))
        # Without xcrun the shutdown of all simulators is skipped, the daemon is stopped, and
        # the device listing fails.
        root = self.box.tool_root({"killall": None})
        status, out, err = self.run_command("restart", KELMORA_PLATFORM_ROOT=root, PATH="/nonexistent")
        self.assertEqual((status, out), (1, ""))
        self.assertTrue(err.startswith("Error: run xcrun\n\nCaused by:\n    No such file or directory"), err)
        listing = self.box.tool_root({"killall": None, "xcrun": "#!/bin/sh\necho 'no developer dir' >&2\nexit 4\n"})
        self.assertEqual(self.run_command("start", KELMORA_PLATFORM_ROOT=listing),
                         (1, "", "Error: xcrun simctl list devices failed: no developer dir\n"))


class WorkingDirectoryToolsTest(unittest.TestCase):
    def test_tools_missing_from_path_are_never_run_from_the_working_directory(self):
        box = Sandbox(self)
        marker = os.path.join(box.dir, "planted-ran")
        for name in ("xcrun", "killall", "node"):
            path = os.path.join(box.work, name)
            with open(path, "w") as f:
                f.write(f"#!/bin/sh\necho {name} >> '{marker}'\n")
            os.chmod(path, 0o755)
        no_tools = box.tool_root({})
        device_set = tempfile.mkdtemp(prefix="kd-", dir=box.dir)
        # Nothing on PATH, then only relative PATH entries that name the working directory.
        for search in ("/nonexistent", ".:./:"):
            with self.subTest(PATH=search):
                status, out, err = box.run(["core-simulator", "shutdown"], KELMORA_PLATFORM_ROOT=no_tools,
                                           KELMORA_DEVICE_SET=device_set, PATH=search)
                self.assertEqual((status, out), (1, ""))
                self.assertIn("No such file or directory", err)
                status, _, err = box.run(["provider", "status"], PATH=search)
                self.assertEqual(status, 1)
                self.assertIn("No such file or directory", err)
                self.assertFalse(os.path.exists(marker))


class ProviderTest(unittest.TestCase):
    def setUp(self):
        self.box = Sandbox(self)

    def test_run_status_and_connect_hand_their_options_to_the_script(self):
        status, out, err = self.box.run(["provider", "run", "--host-id", " ", "--port", "5000"])
        self.assertEqual((status, out), (0, ""), err)
        self.assertIn("Using companion script " + os.path.join(build_dir(), "scripts", "orvane-host-provider.mjs"), err)
        self.assertEqual(self.box.run(["provider", "status", "--config", "c.json"])[0], 0)
        self.assertEqual(self.box.run(["provider", "connect", "--orvane-url", "https://o.example/",
                                       "--host-id", "h1", "--host-token", "secret-token"])[0], 0)
        run, status_record, connect = self.box.records()
        self.assertEqual(run["argv"], ["run", "--max-capacity", "1", "--simulator-template", "iPhone 17 Pro",
                                       "--local-url", "http://127.0.0.1:5000", "--video-codec", "software",
                                       "--stream-quality", "smooth"])
        self.assertEqual(os.path.realpath(run["env"]["KELMORA_BINARY"]), os.path.realpath(harness.binary()))
        self.assertEqual(status_record["argv"], ["status", "--config", "c.json"])
        # The host token travels in the environment, never on the command line.
        self.assertEqual(connect["argv"], ["connect", "--orvane-url", "https://o.example/", "--host-id", "h1"])
        self.assertEqual(connect["env"]["KELMORA_HOST_TOKEN"], "secret-token")
        self.assertNotIn("KELMORA_HOST_TOKEN", run["env"])

    def test_connect_takes_the_host_token_from_the_environment(self):
        connect = ["provider", "connect", "--orvane-url", "u", "--host-id", "h1"]
        self.assertEqual(self.box.run(connect, KELMORA_HOST_TOKEN="from-env")[0], 0)
        record, = self.box.records()
        self.assertEqual(record["argv"], ["connect", "--orvane-url", "u", "--host-id", "h1"])
        self.assertEqual(record["env"]["KELMORA_HOST_TOKEN"], "from-env")
        self.assertEqual(self.box.run(connect), (1, "", "Error: provider connect needs a host token: "
                                                 "pass --host-token or set KELMORA_HOST_TOKEN\n"))
        self.assertEqual(len(self.box.records()), 1)

    def test_the_exit_status_of_the_script_is_judged(self):
        self.assertEqual(self.box.run(["provider", "status"], KELMORA_COMPANION_EXIT="2")[1:],
                         ("", "Using companion script " + os.path.join(build_dir(), "scripts", "orvane-host-provider.mjs")
                          + "\nError: Orvane provider command exited with status exit status: 2\n"))
        status, _, err = self.box.run(["provider", "status"], KELMORA_COMPANION_EXIT="SIGTERM")
        self.assertEqual(status, 1)
        self.assertTrue(err.endswith("exited with status signal: 15 (SIGTERM)\n"), err)
        status, _, err = self.box.run(["provider", "status"], PATH="/nonexistent")
        self.assertEqual(status, 1)
        self.assertIn("Error: run Orvane provider command\n\nCaused by:\n    No such file or directory", err)

    def test_only_the_installed_script_runs_unless_project_copies_are_allowed(self):
        # A project checkout with its own copy in the working directory.
        os.makedirs(os.path.join(self.box.work, ".git"))
        project_script = os.path.join(self.box.work, "scripts", "orvane-host-provider.mjs")
        os.makedirs(os.path.dirname(project_script))
        with open(project_script, "w") as f:
            f.write("import { appendFileSync } from 'node:fs';\n"
                    "appendFileSync(process.env.KELMORA_COMPANION_RECORD, JSON.stringify({script: 'project'}) + '\\n');\n")
        self.assertEqual(self.box.run(["provider", "status"])[0], 0)
        self.assertEqual(self.box.records()[-1]["script"], "orvane-host-provider")
        status, _, err = self.box.run(["provider", "status"], KELMORA_PROJECT_COMPANION_SCRIPTS="1")
        self.assertEqual(status, 0, err)
        self.assertIn("Using companion script " + project_script, err)
        self.assertEqual(self.box.records()[-1], {"script": "project"})

    def test_an_executable_without_installed_scripts_finds_none(self):
        # The executable linked into a prefix of its own (same file system as the build).
        prefix = tempfile.mkdtemp(prefix="prefix-", dir=build_dir())
        self.addCleanup(shutil.rmtree, prefix, True)
        os.makedirs(os.path.join(prefix, "bin"))
        program = os.path.join(prefix, "bin", "kelmora")
        os.link(harness.binary(), program)
        self.assertEqual(self.box.run(["provider", "status"], program=program),
                         (1, "", "Error: Unable to find scripts/orvane-host-provider.mjs.\n"))


def advertisers(pid):
    """Pids of the running `dns-sd` stand-ins started by `pid` (in recording mode the stand-in
    ends as `sleep infinity`)."""
    found = []
    for line in subprocess.run(["ps", "-axo", "pid=,ppid=,stat=,args="], capture_output=True,
                               text=True).stdout.splitlines():
        child, parent, stat, args = line.split(None, 3)
        if int(parent) == pid and not stat.startswith("Z") and ("dns-sd" in args or args == "sleep infinity"):
            found.append(int(child))
    return found


class BonjourTest(unittest.TestCase):
    def test_a_network_bound_service_is_advertised_until_it_ends(self):
        service = harness.start(self, bind="0.0.0.0", args=["--advertise-host", " 192.168.1.20 "])
        log = os.path.join(service.dir, "platform-log", "dns-sd.log")
        # The stand-in creates the log before it writes the line: wait for the whole line.
        def registered():
            try:
                with open(log) as f:
                    return f.read().endswith("\n")
            except FileNotFoundError:
                return False
        harness.wait_for(self, registered)
        with open(log) as f:
            line = f.read().strip()
        self.assertEqual(line, f"register name=KelMora 192.168.1.20 type=_kelmora._tcp. domain=local. "
                               f"port={service.port} txt=sid={harness.server_id(harness.ACCESS_TOKEN)} "
                               f"host= 192.168.1.20  hid={line.split('hid=')[1].split(' ')[0]} "
                               f"hname={harness.short_host_name()} kind=standalone")
        started = advertisers(service.pid)
        self.assertEqual(len(started), 1)
        # A service killed outright takes its advertisement with it.
        os.kill(service.pid, signal.SIGKILL)
        service.wait_exit()
        harness.wait_for(self, lambda: not harness.process_runs(started[0]))

    def test_a_loopback_service_is_not_advertised(self):
        # The advertisement is decided before the service answers its health route.
        service = harness.start(self, bind="127.0.0.1")
        self.assertEqual(advertisers(service.pid), [])
        self.assertFalse(os.path.exists(os.path.join(service.dir, "platform-log", "dns-sd.log")))
        self.assertNotIn(b"Bonjour", service.stderr())


if __name__ == "__main__":
    harness.main()
