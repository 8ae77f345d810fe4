"""`kelmora` without a command, with the built executable: the first call starts the background
service and prints where it can be reached, later calls reuse it, `--open` hands the client URL
to the `open` tool, and `--autostart` moves the service to the login job.

The default road listens on the fixed port 4310 and the clean-up ends every service it can see,
so the module runs in a PID and network namespace of its own, as the lifecycle tests do.
"""

import os
import stat
import unittest
import urllib.request

import harness
from service_lifecycle_test import LifecycleCase, Sandbox, enter_own_namespaces, healthy, ours_running
from simulated_devices import IOS, PHONE, simdevice

TAILSCALE = "100.101.102.103"


NO_CLIENT = "No browser client is installed (the service serves no client folder); its API is at:\n\n"


def address_block(heading, url, code, device="", client=True, tailscale=False):
    """The road's text: the client's URLs with the device, or the API's without; the private-network
    address only for a service that listens beyond loopback."""
    suffix = f"/?device={device}" if device and client else ""
    port = url.rsplit(":", 1)[1]
    return (f"{heading}\n\n" + ("" if client else NO_CLIENT) +
            f"      Local:   {url}{suffix}\n" +
            (f"  Tailscale:   http://{TAILSCALE}:{port}{suffix}\n" if tailscale else "") +
            f"       Pair:   {code[:3]} {code[3:]}\n")


def install_client(work):
    """A client folder where the service looks for one by default: under its working directory."""
    dist = os.path.join(work, "packages", "client", "dist")
    os.makedirs(dist, exist_ok=True)
    with open(os.path.join(dist, "index.html"), "w") as f:
        f.write("<!doctype html><title>client</title>\n")


def service_pids():
    """The supervisor's and the service's pids."""
    return sorted(row[0] for row in ours_running() if "service run" in row[4])


class DefaultRoad(LifecycleCase):
    def setUp(self):
        super().setUp()
        self.box.env["KELMORA_TAILSCALE_IPV4"] = TAILSCALE

    def default(self, *args):
        done = self.box.cli(*args)
        self.assertEqual((done.returncode, done.stderr), (0, ""), args)
        return done.stdout

    def open_calls(self):
        try:
            with open(os.path.join(self.box.log_dir, "open.log")) as f:
                return f.read().splitlines()
        except FileNotFoundError:
            return []

    def test_first_call_starts_the_service_and_later_calls_reuse_it(self):
        self.assertFalse(os.path.exists(self.box.metadata_path))
        install_client(self.box.work)
        # A device to select by name: a lone word must be one the service lists.
        device_set = os.path.join(self.box.home, ".local", "share", "kelmora", "simulated", "Devices")
        os.makedirs(device_set, exist_ok=True)
        simdevice(device_set, "create", "iPhone 16", PHONE, IOS)
        out = self.default()
        record = self.box.metadata()
        self.assertEqual(record["httpUrl"], "http://127.0.0.1:4310")
        self.assertEqual(record["streamQualityProfile"], "full")
        self.assertTrue(healthy(4310))
        code = record["pairingCode"]
        self.assertRegex(code, r"^\d{6}$")
        self.assertEqual(out, address_block("KelMora service is running", record["httpUrl"], code))
        self.assertEqual(self.open_calls(), [])
        # Compared by pid: the service's own short-lived children (GStreamer's plugin scanner on a
        # fresh home) come and go.
        services = service_pids()

        base = record["httpUrl"]
        # Whatever the options, a healthy service of this executable is reused unchanged.
        cases = [
            ([], "", None),
            (["--open"], "", f"open {base}"),
            (["iPhone 16", "--open", "--low-latency", "--stream-quality", "fast"], "iPhone%2016",
             f"open {base}/?device=iPhone%2016"),
            (["", "--video-codec=software"], "", None),
        ]
        opened = []
        for args, device, call in cases:
            with self.subTest(args):
                self.assertEqual(self.default(*args),
                                 address_block("KelMora service is already running", base, code, device))
                if call:
                    opened.append(call)
                self.assertEqual(self.open_calls(), opened)
                self.assertEqual(self.box.metadata(), record)
        self.assertEqual(service_pids(), services)

    def test_open_tool_that_cannot_start_fails_before_anything_is_printed(self):
        install_client(self.box.work)
        self.default()
        root = os.path.join(self.box.dir, "platform-root")
        broken = os.path.join(root, "usr", "bin", "open")
        os.makedirs(os.path.dirname(broken))
        with open(broken, "w") as f:
            f.write("#!/nonexistent/interpreter\n")
        os.chmod(broken, stat.S_IRWXU)
        self.box.env["KELMORA_PLATFORM_ROOT"] = root
        done = self.box.cli("--open")
        self.assertEqual((done.returncode, done.stdout), (1, ""))
        self.assertTrue(done.stderr.startswith("Error: open KelMora UI\n\nCaused by:\n    "), done.stderr)

    def test_explicit_port_starts_there(self):
        port = harness.free_port()
        out = self.default("--port", f"+{port}")
        record = self.box.metadata()
        self.assertEqual(record["port"], port)
        self.assertEqual(out, address_block("KelMora service is running", f"http://127.0.0.1:{port}",
                                            record["pairingCode"], client=False))
        self.assertTrue(healthy(port))

    def test_only_addresses_that_answer_are_printed_or_opened(self):
        # No client folder, and listening on every address: the API's base URLs, the private
        # network's among them; nothing to open.
        port = harness.free_port()
        out = self.default("--port", port, "--bind", "0.0.0.0")
        base = f"http://127.0.0.1:{port}"
        code = self.box.metadata()["pairingCode"]
        self.assertEqual(out, address_block("KelMora service is running", base, code, client=False, tailscale=True))
        with urllib.request.urlopen(base + "/api/health", timeout=5) as reply:
            self.assertEqual(reply.status, 200)
        done = self.box.cli("--open")
        self.assertEqual((done.returncode, done.stdout, done.stderr),
                         (1, "", "Error: open KelMora UI\n\nCaused by:\n    No browser client is installed: the "
                                 f"service at {base} serves no page\n"))
        self.assertEqual(self.open_calls(), [])

        # With a client folder, its URL is printed and answers.
        self.box.cli("service", "stop")
        install_client(self.box.work)
        out = self.default("--port", port, "--bind", "0.0.0.0")
        code = self.box.metadata()["pairingCode"]
        self.assertEqual(out, address_block("KelMora service is running", base, code, tailscale=True))
        with urllib.request.urlopen(base + "/", timeout=5) as reply:
            self.assertEqual(reply.status, 200)

    def test_autostart_replaces_the_detached_service_with_the_login_job(self):
        install_client(self.box.work)
        self.default()
        detached = self.box.metadata()["pid"]
        out = self.default("--autostart")
        self.assertTrue(out.startswith("KelMora service is running\n\n      Local:   http://127.0.0.1:4310\n"), out)
        self.assertRegex(out, r"\n       Pair:   \d{3} \d{3}\n$")
        self.assertFalse(os.path.exists(self.box.metadata_path))
        self.assertTrue(os.path.exists(self.box.plist_path))
        self.assertIsNotNone(self.box.job_pid())
        self.assertNotIn(detached, [row[0] for row in ours_running()])
        self.assertTrue(healthy(4310))
        # The active job is found first from now on.
        self.assertEqual(self.default().replace("already running", "running"), out)

    def refused(self, *args):
        """(status, stdout, first line of stderr) of a line the road refuses."""
        done = self.box.cli(*args)
        return done.returncode, done.stdout, done.stderr.split("\n")[0]

    def test_a_named_service_is_the_one_reported_and_none_is_started(self):
        other = Sandbox()
        self.addCleanup(other.remove)
        port = harness.free_port()
        install_client(other.work)
        other.json("service", "start", "--port", port)
        device_set = os.path.join(other.home, ".local", "share", "kelmora", "simulated", "Devices")
        os.makedirs(device_set, exist_ok=True)
        simdevice(device_set, "create", "Road Phone", PHONE, IOS)
        url = f"http://127.0.0.1:{port}"
        services = service_pids()

        self.box.env["KELMORA_SERVER_URL"] = url
        self.assertEqual(self.default(), f"KelMora service is already running\n\n        URL:   {url}\n")
        self.assertEqual(self.default("Road Phone"),
                         f"KelMora service is already running\n\n        URL:   {url}/?device=Road%20Phone\n")
        del self.box.env["KELMORA_SERVER_URL"]
        self.assertEqual(self.default("--server-url", url + "/"), f"KelMora service is already running\n\n        URL:   {url}\n")

        # A lone word that is neither a command nor a device of the named service's list.
        self.box.env["KELMORA_SERVER_URL"] = url
        cases = [
            (["lsit"], (2, "", "error: `lsit` is neither a command nor a device that `kelmora list` shows; "
                               "did you mean `list`?")),
            (["screnshot", "--open"], (2, "", "error: `screnshot` is neither a command nor a device that "
                                              "`kelmora list` shows; did you mean `screenshot`?")),
            (["No Such Phone"], (2, "", "error: `No Such Phone` is neither a command nor a device that "
                                        "`kelmora list` shows")),
            (["--port", "4310"], (2, "", "error: --port and --autostart start a service, and --server-url or "
                                         "KELMORA_SERVER_URL names one; give one of them")),
            (["--server-url", f"http://127.0.0.1:{harness.free_port()}"],
             (1, "", "Error: KelMora service at http://127.0.0.1:{} does not answer (named by --server-url or "
                     "KELMORA_SERVER_URL; no service is started in its place)")),
        ]
        for args, expected in cases:
            with self.subTest(args):
                got = self.refused(*args)
                if expected[0] == 1:
                    dead = args[1].rsplit(":", 1)[1]
                    expected = (1, "", expected[2].format(dead))
                self.assertEqual(got, expected)
        self.assertEqual(self.open_calls(), [])
        self.assertFalse(os.path.exists(self.box.metadata_path))
        self.assertFalse(healthy(4310))
        self.assertEqual(service_pids(), services)

    def test_a_mistyped_command_is_refused_also_when_the_road_starts_the_service(self):
        self.assertEqual(self.refused("lsit"), (2, "", "error: `lsit` is neither a command nor a device that "
                                                       "`kelmora list` shows; did you mean `list`?"))


if __name__ == "__main__":
    enter_own_namespaces()
    harness.main(recorded_services=True)
