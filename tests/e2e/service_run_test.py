"""`service run` as a process: how it ends, the quit key, the metadata file, limits and logs."""

import errno
import json
import os
import resource
import shutil
import signal
import socket
import stat
import subprocess
import time
import unittest

import harness

METADATA_KEYS = ["projectRoot", "pid", "httpUrl", "port", "bind", "advertiseHost", "clientRoot", "accessToken",
                 "pairingCode", "binaryPath", "startedAt", "logPath", "videoCodec", "androidGpu", "lowLatency",
                 "realtimeStream", "streamQualityProfile", "localStreamFps", "environment", "processStart"]
# The settings a record keeps of the service's environment, in the record's order.
RECORDED_SETTINGS = ["ANDROID_HOME", "ANDROID_SDK_ROOT", "ANDROID_USER_HOME", "ANDROID_EMULATOR_HOME", "ANDROID_AVD_HOME",
                     "ANDROID_SDK_HOME", "JAVA_HOME", "DEVELOPER_DIR", "KELMORA_PLATFORM_ROOT",
                     "KELMORA_WEBRTC_ICE_SERVERS", "KELMORA_CHROME_DEVTOOLS_FRONTEND_ROOT"]


def recorded_environment():
    """What the record of a service the harness started keeps of its environment."""
    given = {k: v for k, v in os.environ.items() if not k.startswith("KELMORA_")}
    if os.path.isdir(harness.DEVTOOLS_FRONTEND):
        given["KELMORA_CHROME_DEVTOOLS_FRONTEND_ROOT"] = harness.DEVTOOLS_FRONTEND
    return [(name, given[name]) for name in RECORDED_SETTINGS if given.get(name)]


class EndingsTest(unittest.TestCase):
    def test_signals_end_the_service_cleanly(self):
        for sig in (signal.SIGTERM, signal.SIGHUP, signal.SIGINT):
            with self.subTest(sig.name):
                service = harness.start(self)
                service.signal(sig)
                self.assertEqual(service.wait_exit(), 0, service.describe())
                self.assertEqual(service.stderr(), b"")
                with self.assertRaises(OSError):
                    socket.create_connection(("127.0.0.1", service.port), timeout=2).close()

    def test_a_stop_signal_that_comes_again_while_it_stops_still_ends_it_cleanly(self):
        # A stop road signals a service's group and then the service itself: the second signal may
        # come at any moment of the stop, up to the process's last instant.
        for sig in (signal.SIGTERM, signal.SIGHUP):
            with self.subTest(sig.name):
                service = harness.start(self)
                while service.proc.poll() is None:
                    try:
                        os.kill(service.pid, sig)
                    except ProcessLookupError:
                        break
                    time.sleep(0.0005)
                self.assertEqual(service.wait_exit(), 0, service.describe())

    def test_port_in_use(self):
        with socket.socket() as holder:
            holder.bind(("127.0.0.1", 0))
            holder.listen()
            port = holder.getsockname()[1]
            service = harness.spawn(self, port=port)
            self.assertEqual(service.wait_exit(), 1, service.describe())
        err = service.stderr().decode()
        self.assertTrue(err.startswith(f"Error: bind HTTP listener on 127.0.0.1:{port}\n\nCaused by:\n    "
                                       + os.strerror(errno.EADDRINUSE)), err)
        self.assertTrue(err.endswith("\n"), err)

    def test_profile_is_checked_by_the_parser(self):
        service = harness.spawn(self, args=["--stream-quality", "Low"])
        self.assertEqual(service.wait_exit(), 2, service.describe())
        self.assertIn(b"Low", service.stderr())
        for bad in (["--local-stream-fps", "14"], ["--local-stream-fps", "241"], ["--video-codec", "Software"]):
            with self.subTest(bad):
                service = harness.spawn(self, args=bad)
                self.assertEqual(service.wait_exit(), 2, service.describe())


def stty(fd):
    """The terminal's settings as `stty -a` lists them, as a set of words."""
    out = subprocess.run(["stty", "-a"], stdin=fd, capture_output=True, text=True, check=True).stdout
    return set(out.replace(";", " ").split())


class QuitKeyTest(unittest.TestCase):
    def test_quit_key_restores_the_terminal(self):
        for key in (b"q", b"Q"):
            with self.subTest(key=key):
                master, slave = os.openpty()
                self.addCleanup(os.close, master)
                self.addCleanup(os.close, slave)
                before = stty(slave)
                self.assertTrue({"echo", "icanon"} <= before, before)

                service = harness.start(self, stdin=slave)
                deadline = time.monotonic() + 20
                while not {"-echo", "-icanon"} <= stty(slave):
                    self.assertLess(time.monotonic(), deadline, "the quit-key listener never took the terminal")
                    time.sleep(0.05)
                os.write(master, b"x")  # any other key is ignored
                self.assertEqual(service.get("/api/health").status, 200)
                self.assertIsNone(service.proc.poll())

                os.write(master, key)
                self.assertEqual(service.wait_exit(), 0, service.describe())
                after = stty(slave)
                self.assertTrue({"echo", "icanon"} <= after, after)
                self.assertEqual(after, before)


class MetadataTest(unittest.TestCase):
    def test_metadata_file(self):
        # A relative path names a file in the service's working directory.
        service = harness.start(self, args=["--metadata-path", "service-copy.json"])
        state_file = os.path.join(service.home, ".kelmora", "service.json")
        copy_file = os.path.join(service.work, "service-copy.json")
        # The state directory holds the token: it is the user's alone (the copy's folder is left as it is).
        self.assertEqual(stat.S_IMODE(os.stat(os.path.dirname(state_file)).st_mode), 0o700)
        for path in (state_file, copy_file):
            with self.subTest(path=os.path.basename(path)):
                self.assertEqual(stat.S_IMODE(os.stat(path).st_mode), 0o600)
                with open(path) as f:
                    text = f.read()
                self.assertTrue(text.startswith('{\n  "projectRoot": '), text)
                record = json.loads(text)
                environment = recorded_environment()
                absent = ("advertiseHost", "localStreamFps") + (() if environment else ("environment",))
                self.assertEqual(list(record), [k for k in METADATA_KEYS if k not in absent])
                self.assertEqual(list(record.get("environment", {}).items()), environment)
                self.assertEqual(record["pid"], service.pid)
                self.assertEqual(record["httpUrl"], f"http://127.0.0.1:{service.port}")
                self.assertEqual(record["port"], service.port)
                self.assertEqual(record["bind"], "127.0.0.1")
                self.assertEqual(record["clientRoot"], service.client_root)
                self.assertEqual(record["accessToken"], harness.ACCESS_TOKEN)
                self.assertEqual(record["pairingCode"], harness.PAIRING_CODE)
                self.assertEqual(os.path.realpath(record["binaryPath"]), os.path.realpath(harness.binary()))
                self.assertAlmostEqual(record["startedAt"], time.time(), delta=120)
                # The pid's start in ticks since boot, which a stop compares whatever the clock did since.
                with open(f"/proc/{service.pid}/stat") as f:
                    self.assertEqual(record["processStart"], int(f.read().rsplit(")", 1)[1].split()[19]))
                self.assertEqual((record["videoCodec"], record["androidGpu"]), ("auto", "host"))
                self.assertEqual((record["lowLatency"], record["realtimeStream"]), (False, True))
                self.assertEqual(record["streamQualityProfile"], "full")

        service = harness.start(self, args=["--metadata-path", "m.json", "--local-stream-fps", "30",
                                            "--advertise-host", "kelmora.test", "--low-latency"])
        with open(os.path.join(service.home, ".kelmora", "service.json")) as f:
            record = json.load(f)
        # Low latency without a profile: no profile is in force.
        absent = ("streamQualityProfile",) + (() if recorded_environment() else ("environment",))
        self.assertEqual(list(record), [k for k in METADATA_KEYS if k not in absent])
        self.assertEqual((record["advertiseHost"], record["localStreamFps"]), ("kelmora.test", 30))
        self.assertEqual((record["lowLatency"], record["realtimeStream"]), (True, True))

    def test_no_metadata_without_the_option(self):
        service = harness.start(self)
        self.assertFalse(os.path.exists(os.path.join(service.home, ".kelmora", "service.json")))


class StartUpLogTest(unittest.TestCase):
    def log_of(self, service):
        service.signal(signal.SIGTERM)
        self.assertEqual(service.wait_exit(), 0, service.describe())
        return (service.stdout() + service.stderr()).decode()

    def test_the_log_says_where_the_token_is_kept_and_warns_of_a_missing_client_folder(self):
        # The client folder goes before the service starts (the child removes it before exec).
        service = harness.start(self, args=["--metadata-path", "m.json"], env={"KELMORA_LOG": "info"},
                                preexec=lambda: shutil.rmtree(os.path.abspath("../client")))
        log = self.log_of(service)
        record = os.path.join(service.home, ".kelmora", "service.json")
        self.assertIn("API requests require the access token (header x-kelmora-token, or the pairing flow); it is "
                      f'kept in the service metadata file {record} ("accessToken")', log)
        warnings = [line for line in log.splitlines() if "WARN" in line and "Client folder" in line]
        self.assertEqual(len(warnings), 1, log)
        self.assertIn(f"Client folder {service.client_root} does not exist", warnings[0])
        self.assertNotIn(harness.ACCESS_TOKEN, log)

        # A login job's service points at its property list; one given its token by its starter,
        # at the starter; one that made its token up says that no script can read it.
        plist = os.path.join("{home}", "Library", "LaunchAgents", "org.tesselweaver.kelmora.plist")
        for args, token, kept in (
                (["--server-kind", "launch-agent"], harness.ACCESS_TOKEN,
                 f"in the login job's property list {plist} (EnvironmentVariables, KELMORA_ACCESS_TOKEN)"),
                ([], harness.ACCESS_TOKEN, "by whoever started the service"),
                ([], None, "nowhere a script can read it")):
            with self.subTest(args=args, token=token):
                service = harness.start(self, args=args, token=token, env={"KELMORA_LOG": "info"})
                log = self.log_of(service)
                self.assertIn("API requests require the access token (header x-kelmora-token, or the pairing flow); "
                              "it is kept " + kept.format(home=service.home), log)
                self.assertNotIn("Client folder", log)


class ProcessSettingsTest(unittest.TestCase):
    def test_open_file_limit_is_raised(self):
        _, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
        low = 256
        if hard != resource.RLIM_INFINITY and hard <= low:
            self.skipTest(f"hard open file limit {hard} leaves nothing to raise")
        service = harness.start(self, preexec=lambda: resource.setrlimit(resource.RLIMIT_NOFILE, (low, hard)))
        with open(f"/proc/{service.pid}/limits") as f:
            line = next(l for l in f if l.startswith("Max open files"))
        fields = line.split()
        limit_soft = fields[3]
        expected = "unlimited" if hard == resource.RLIM_INFINITY else str(hard)
        self.assertEqual(limit_soft, expected, line)

    def test_trace_log_leaves_out_the_query(self):
        service = harness.start(self, env={"KELMORA_LOG": "debug"})
        reply = service.get(f"/api/health?kelmoraToken={harness.ACCESS_TOKEN}&probe=SECRET-QUERY-TEXT",
                            headers={"Host": service.host("evil.test")})
        self.assertEqual(reply.status, 200, reply)  # admitted by the query token
        service.signal(signal.SIGTERM)
        self.assertEqual(service.wait_exit(), 0)
        output = service.stdout() + service.stderr()
        self.assertIn(b"/api/health", output, "the trace layer logged nothing at debug level")
        self.assertNotIn(b"SECRET-QUERY-TEXT", output)
        self.assertNotIn(harness.ACCESS_TOKEN.encode(), output)


if __name__ == "__main__":
    harness.main(recorded_services=True)
