"""Pairing, links, the project default device and the companion bridge with the built
executable: `pair` through the job loader stand-in, `link`, `use` and `orvane expose` against a
service started under the supervisor.

The module runs as the init of a PID and network namespace of its own (as the lifecycle tests
do): the namespace's LAN address (a dummy device, or an alias on lo) is the route probe finds, the `tailscale` stand-in
names a private-network address, and kill-all at the end of each test sees only its processes.
"""

import json
import os
import shutil
import subprocess
import sys
import tempfile
import unittest

import harness
import service_lifecycle_test as lifecycle
import simulated_devices
from pairing_qr import decode_block

LAN = harness.LAN_ADDRESS
TAILSCALE = "100.101.1.2"
def build_dir():
    """The build tree of the executable under test (known once the harness read its arguments)."""
    return os.path.dirname(os.path.dirname(os.path.abspath(harness.binary())))




class RemoteCase(lifecycle.LifecycleCase):
    def setUp(self):
        super().setUp()
        self.record = os.path.join(self.box.dir, "companion.ndjson")
        self.device_set = simulated_devices.short_device_set(self)
        self.box.env.update(KELMORA_LAN_PROBE_TARGETS="10.203.0.9,10.203.0.8", KELMORA_TAILSCALE_IPV4=TAILSCALE,
                            KELMORA_COMPANION_RECORD=self.record, KELMORA_DEVICE_SET=self.device_set,
                            KELMORA_LOG="warn")

    def tearDown(self):
        for udid in getattr(self, "booted", []):
            subprocess.run([os.path.join(os.path.dirname(harness.binary()), "kelmora-simdevice"), "--set",
                            self.device_set, "shutdown", udid], capture_output=True, timeout=60)
        super().tearDown()

    def create(self, name, boot=False):
        udid = simulated_devices.simdevice(self.device_set, "create", name, simulated_devices.PHONE,
                                           simulated_devices.IOS)
        if boot:
            simulated_devices.simdevice(self.device_set, "boot", udid)
            self.booted = getattr(self, "booted", []) + [udid]
        return udid

    def records(self):
        with open(self.record) as f:
            return [json.loads(line) for line in f]


class PairTest(RemoteCase):
    def test_pair_installs_the_login_job_and_prints_its_link(self):
        port = harness.free_port()
        done = self.box.cli("pair", "--json", "--port", port)
        self.assertEqual(done.returncode, 0, done.stderr)
        first = json.loads(done.stdout)
        code = first["pairingCode"]
        self.assertRegex(code, r"^\d{6}$")
        self.assertEqual(first["addresses"], [{"kind": "local", "url": f"http://127.0.0.1:{port}"},
                                              {"kind": "lan", "url": f"http://{LAN}:{port}"},
                                              {"kind": "tailscale", "url": f"http://{TAILSCALE}:{port}"}])
        self.assertEqual(first["pairUrl"], f"kelmora://pair?u={LAN}%3A{port}&c={code}&s={first['serverId']}"
                                           f"&a={TAILSCALE}%3A{port}")
        self.assertEqual((first["started"], first["target"], first["pid"], first["projectRoot"], first["url"]),
                         (True, "service", None, None, f"http://127.0.0.1:{port}"))
        self.assertEqual(list(first), sorted(first))
        self.assertEqual([line.split(": ", 1)[1].split(" ")[0] for line in done.stderr.splitlines()][:6],
                         ["requesting", "detecting", "starting", "installed", "advertising", "waiting"])
        self.assertIn(f"kelmora pair: advertising {LAN}:{port}\n", done.stderr)
        # The code and token stay off every command line.
        for row in lifecycle.processes():
            self.assertNotIn(code, row[4])

        # Again: the running job is reused, with the same code; the text form carries the QR code.
        done = self.box.cli("pair", "--port", port)
        self.assertEqual(done.returncode, 0, done.stderr)
        self.assertIn("kelmora pair: using ", done.stderr)
        lines = done.stdout.split("\n")
        self.assertEqual(lines[:6], ["🔐 KelMora pairing", "", f"      Local:   http://127.0.0.1:{port}",
                                     f"        LAN:   http://{LAN}:{port}",
                                     f"  Tailscale:   http://{TAILSCALE}:{port}",
                                     f"       Pair:   {code[:3]} {code[3:]}"])
        self.assertEqual(lines[6:9], ["", "Scan this with KelMora for iOS:", ""])
        block = "\n".join(lines[9:-2])
        self.assertEqual(lines[-2], f"  Deep Link:   {first['pairUrl']}")
        self.assertEqual(decode_block(block, self.box.dir), first["pairUrl"])

    def test_without_network_addresses_pairing_is_local(self):
        self.box.env.update(KELMORA_LAN_PROBE_TARGETS="127.0.0.1,127.0.0.2")
        del self.box.env["KELMORA_TAILSCALE_IPV4"]
        port = harness.free_port()
        done = self.box.cli("pair", "--json", "--port", port)
        self.assertEqual(done.returncode, 0, done.stderr)
        self.assertIn("kelmora pair: no LAN or Tailscale address detected; local pairing only\n", done.stderr)
        paired = json.loads(done.stdout)
        self.assertEqual(paired["addresses"], [{"kind": "local", "url": f"http://127.0.0.1:{port}"}])
        self.assertTrue(paired["pairUrl"].startswith(f"kelmora://pair?u=127.0.0.1%3A{port}&c="), paired["pairUrl"])
        self.assertNotIn("&a=", paired["pairUrl"])

    def test_a_foreground_service_on_the_port_gives_way(self):
        port = harness.free_port()
        started = self.box.json("service", "start", "--port", port)
        done = self.box.cli("pair", "--json", "--port", port, "--advertise-host", "127.0.0.1")
        self.assertEqual(done.returncode, 0, done.stderr)
        self.assertIn(f"kelmora pair: stopped foreground service on port {port} before installing LaunchAgent",
                      done.stderr)
        self.assertFalse(os.path.exists(self.box.metadata_path))
        self.assertNotIn(started["pid"], [row[0] for row in lifecycle.ours_running()])


class LinkAndUseTest(RemoteCase):
    def test_link_names_the_selected_simulator_and_the_addresses(self):
        pro = self.create("iPhone 16 Pro", boot=True)
        plain = self.create("iPhone 16")
        port = harness.free_port()
        # Listening beyond loopback: the namespace's LAN and private-network addresses reach it.
        self.box.json("service", "start", "--port", port, "--bind", "0.0.0.0")
        base = "https://links.example/app/"
        # An exact name wins over a name that only contains it.
        linked = self.box.json("link", "iPhone 16", "--base", base, "--json")
        self.assertEqual(list(linked), ["addresses", "name", "ok", "runtimeName", "udid", "url"])
        self.assertEqual((linked["name"], linked["udid"]), ("iPhone 16", plain))
        self.assertEqual(linked["url"], f"https://links.example/app/open?u={LAN}%3A{port}&udid={plain}"
                                        f"&a={TAILSCALE}%3A{port}")
        # Without a device: the one booted simulator.
        done = self.box.cli("link", "--base", base)
        self.assertEqual(done.stdout, f"https://links.example/app/open?u={LAN}%3A{port}&udid={pro}"
                                      f"&a={TAILSCALE}%3A{port}\n", done.stderr)
        unknown = self.box.json("link", "Not A Simulator", "--base", base, "--json")
        self.assertEqual((unknown["udid"], unknown["name"], unknown["runtimeName"]), ("Not A Simulator", None, None))

        # `use` makes the shut-down phone the project's default.
        used = self.box.json("use", "iphone 16")
        self.assertEqual((used["action"], used["udid"], used["name"], used["projectRoot"]),
                         ("use", plain, "iPhone 16", self.box.work))
        self.assertTrue(used["path"].startswith(os.path.join(self.box.home, ".kelmora", "default-devices")))
        self.assertEqual(self.box.json("link", "--base", base, "--json")["udid"], plain)
        done = self.box.cli("use", "no such")
        self.assertEqual((done.returncode, done.stderr),
                         (1, 'Error: No simulator matched "no such". Run `kelmora list` to see available UDIDs.\n'))

    def test_link_carries_only_addresses_that_reach_the_service(self):
        # Bound to loopback, the service is reached from this machine only.
        port = harness.free_port()
        self.box.json("service", "start", "--port", port)
        linked = self.box.json("link", "ABC", "--base", "https://links.example", "--json")
        self.assertEqual((linked["addresses"], linked["url"]),
                         ([{"kind": "local", "url": f"http://127.0.0.1:{port}"}],
                          f"https://links.example/open?u=127.0.0.1%3A{port}&udid=ABC"))

    def test_link_finds_the_service_as_every_command_does(self):
        # A service of another HOME, named by its URL only: no record of this HOME names it.
        other = lifecycle.Sandbox()
        self.addCleanup(other.remove)
        self.addCleanup(lambda: other.cli("service", "stop", timeout=60))
        port = harness.free_port()
        other.json("service", "start", "--port", port)
        url = f"http://127.0.0.1:{port}"
        expected = {"addresses": [{"kind": "local", "url": url}], "name": None, "ok": True, "runtimeName": None,
                    "udid": "ABC", "url": f"https://links.example/open?u=127.0.0.1%3A{port}&udid=ABC"}
        self.box.env["KELMORA_SERVER_URL"] = url
        self.assertEqual(self.box.json("link", "ABC", "--base", "https://links.example", "--json"), expected)
        del self.box.env["KELMORA_SERVER_URL"]
        self.assertEqual(self.box.json("link", "ABC", "--base", "https://links.example", "--json",
                                       "--server-url", url), expected)
        self.assertFalse(os.path.exists(self.box.metadata_path), "no service was started for this HOME")


class ExposeTest(RemoteCase):
    def test_expose_boots_the_first_simulator_and_hands_the_service_to_the_bridge(self):
        udid = self.create("iPhone 15")
        self.booted = [udid]
        port = harness.free_port()
        done = self.box.cli("orvane", "expose", "--port", port, "--orvane-url", "https://orvane.example//")
        self.assertEqual(done.returncode, 0, done.stderr)
        self.assertEqual(done.stdout.splitlines(), ["Exposing iPhone 15 through KelMora Orvane...",
                                                    "Stream: software, realtime, quality=smooth",
                                                    "Press Ctrl-C to stop the Orvane bridge."])
        self.assertIn("Using companion script " + os.path.join(build_dir(), "scripts", "orvane-provider-bridge.mjs"),
                      done.stderr)
        record = self.box.metadata()
        (run,) = self.records()
        self.assertEqual(run["argv"], [])
        env = run["env"]
        self.assertEqual({k: env[k] for k in env if k.startswith("KELMORA_") and k not in self.box.env}, {
            "KELMORA_CLOUD_URL": "https://orvane.example",
            "KELMORA_LOCAL_URL": f"http://127.0.0.1:{port}",
            "KELMORA_LOCAL_TOKEN": record["accessToken"],
            "KELMORA_LOCAL_SERVICE_PID": str(record["pid"]),
            "KELMORA_LOCAL_SERVICE_COMMAND": env["KELMORA_LOCAL_SERVICE_COMMAND"],
            "KELMORA_LOCAL_SERVICE_RESTART_ARGS_JSON": json.dumps(
                ["service", "restart", "--port", str(port), "--bind", "127.0.0.1", "--video-codec", "software",
                 "--stream-quality", "smooth"], separators=(",", ":")),
            "KELMORA_LOCAL_SERVICE_STATUS_ARGS_JSON": '["service","status"]',
            "KELMORA_PROVIDER_PARENT_PID": str(run["ppid"]),
            "KELMORA_LOCAL_SERVICE_LOG": record.get("logPath", ""),
            "KELMORA_ORVANE_SIMULATOR_NAME": "iPhone 15",
            "KELMORA_ORVANE_SIMULATOR_UDID": udid,
            "KELMORA_ORVANE_RUNTIME_NAME": env["KELMORA_ORVANE_RUNTIME_NAME"],
        })
        self.assertTrue(env["KELMORA_ORVANE_RUNTIME_NAME"])
        self.assertEqual(os.path.realpath(env["KELMORA_LOCAL_SERVICE_COMMAND"]), os.path.realpath(harness.binary()))

        # The bridge's failure is the command's; low latency forces the software codec.
        self.box.env["KELMORA_COMPANION_EXIT"] = "3"
        done = self.box.cli("orvane", "expose", "no such simulator", "--port", port, "--low-latency",
                            "--video-codec", "hardware")
        self.assertEqual(done.returncode, 1)
        self.assertTrue(done.stdout.startswith("Exposing the selected simulator through KelMora Orvane...\n"))
        self.assertTrue(done.stderr.endswith("Error: Orvane provider bridge exited with status exit status: 3\n"),
                        done.stderr)
        env = self.records()[-1]["env"]
        self.assertEqual((env["KELMORA_ORVANE_SIMULATOR_NAME"], env["KELMORA_ORVANE_SIMULATOR_UDID"]),
                         ("Local Mac simulator", ""))
        self.assertEqual(json.loads(env["KELMORA_LOCAL_SERVICE_RESTART_ARGS_JSON"])[-3:],
                         ["--video-codec", "software", "--low-latency"])


def enter_namespaces():
    lifecycle.enter_own_namespaces()
    harness._setup_netns_interfaces()


if __name__ == "__main__":
    enter_namespaces()
    harness.main(recorded_services=True)
