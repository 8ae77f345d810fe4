"""A first run as `make run` makes it, for a user whose HOME is 120 characters long:
scripts/run-service over the build seeds the default device set under that HOME, boots the first
phone (its sockets in the short runtime folder, not under HOME) and starts the service; the
example app lies beside the executable, is installed on the seeded phones and the iPad, and its
form works; the service boots another seeded phone as well."""

import json
import os
import stat
import subprocess
import unittest

import harness
from simulated_devices import find_node

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
MAX_SOCKET_PATH = 107


def build_dir():
    return os.path.dirname(os.path.dirname(os.path.abspath(harness.binary())))


class FirstRunTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        # No runtime directory or data home of the session: the defaults under TMPDIR and HOME.
        cls.service = harness.start(cls, program=[os.path.join(ROOT, "scripts", "run-service")],
                                    env={"KELMORA_BUILD_DIR": build_dir(), "XDG_RUNTIME_DIR": "", "XDG_DATA_HOME": ""})
        cls.device_set = os.path.join(cls.service.home, ".local", "share", "kelmora", "simulated", "Devices")
        cls.devices = {d["name"]: d for d in cls.service.get("/api/simulators", timeout=60).json()["simulators"]}
        cls.addClassCleanup(cls.shutdown_all)

    @classmethod
    def shutdown_all(cls):
        xcrun = os.path.join(build_dir(), "share", "kelmora", "platform", "usr", "bin", "xcrun")
        env = {k: v for k, v in os.environ.items() if not k.startswith("KELMORA_")}
        subprocess.run([xcrun, "simctl", "shutdown", "all"], env={**env, "KELMORA_DEVICE_SET": cls.device_set},
                       capture_output=True, timeout=60)

    def host(self, udid):
        with open(os.path.join(self.device_set, udid, "host.json")) as f:
            return json.load(f)

    def action(self, udid, body):
        reply = self.service.request("POST", f"/api/simulators/{udid}/action", body=json.dumps(body).encode(),
                                     headers={"Origin": self.service.origin(), "Content-Type": "application/json"},
                                     timeout=120)
        self.assertEqual(reply.status, 200, reply.body)

    def root(self, udid):
        return self.service.get(f"/api/simulators/{udid}/accessibility-tree", timeout=60).json()["roots"][0]

    def expect_short_sockets(self, udid):
        host = self.host(udid)
        for key in ("socket", "inspectorSocket"):
            path = host[key]
            self.assertLessEqual(len(path), MAX_SOCKET_PATH, path)
            self.assertFalse(path.startswith(self.service.home), path)
            self.assertTrue(stat.S_ISSOCK(os.stat(path).st_mode), path)
            self.assertEqual(stat.S_IMODE(os.stat(os.path.dirname(path)).st_mode), 0o700, path)

    def test_the_seeded_devices_live_under_home_and_their_sockets_do_not(self):
        self.assertEqual(len(self.service.home), harness.HOME_LENGTH)
        self.assertEqual({"iPhone 15", "iPhone SE (3rd generation)", "iPad (10th generation)",
                          "Apple Watch Series 9 (45mm)"} - set(self.devices), set())
        phone = self.devices["iPhone 15"]
        self.assertEqual(phone["state"], "Booted")
        self.assertGreater(len(os.path.join(self.device_set, phone["udid"], "host.sock")), MAX_SOCKET_PATH)
        self.expect_short_sockets(phone["udid"])

    def test_the_example_app_is_installed_on_the_seeded_phones_and_the_ipad(self):
        example = os.path.join(build_dir(), "share", "kelmora", "examples", "Example.app")
        self.assertTrue(os.path.isfile(os.path.join(example, "Scene.json")))
        for name, installed in [("iPhone 15", True), ("iPhone SE (3rd generation)", True),
                                ("iPad (10th generation)", True), ("Apple Watch Series 9 (45mm)", False)]:
            containers = os.path.join(self.device_set, self.devices[name]["udid"], "data", "Containers", "Bundle",
                                      "Application")
            bundles = [b for c in (os.listdir(containers) if os.path.isdir(containers) else [])
                       for b in os.listdir(os.path.join(containers, c))]
            self.assertEqual("Example.app" in bundles, installed, name)

    def test_the_example_app_opens_from_its_icon_and_its_form_works(self):
        udid = self.devices["iPhone 15"]["udid"]
        self.action(udid, {"action": "home"})
        self.action(udid, {"action": "tap", "selector": {"label": "Example"}, "waitTimeoutMs": 5000})
        harness.wait_for(self, lambda: find_node(self.root(udid), "AXLabel", "Create an Account"))
        self.action(udid, {"action": "tap", "selector": {"id": "example.email"}, "waitTimeoutMs": 5000})
        self.action(udid, {"action": "type", "text": "ada@example.com"})
        self.action(udid, {"action": "tap", "selector": {"id": "example.news"}, "waitTimeoutMs": 5000})
        root = harness.wait_for(self, lambda: (r := self.root(udid))
                                and find_node(r, "AXUniqueId", "example.news").get("AXValue") == "1" and r)
        self.assertEqual(find_node(root, "AXUniqueId", "example.email")["AXValue"], "ada@example.com")
        self.action(udid, {"action": "tap", "selector": {"label": "Create Account"}, "waitTimeoutMs": 5000})
        welcome = harness.wait_for(self, lambda: find_node(self.root(udid), "AXUniqueId", "example.welcome"))
        self.assertEqual(welcome["AXValue"], "Your account is ready")
        self.action(udid, {"action": "tap", "selector": {"label": "Back to the Form"}, "waitTimeoutMs": 5000})
        harness.wait_for(self, lambda: find_node(self.root(udid), "AXLabel", "Create an Account"))

    def test_the_service_boots_another_seeded_phone(self):
        udid = self.devices["iPhone SE (3rd generation)"]["udid"]
        reply = self.service.request("POST", f"/api/simulators/{udid}/boot", headers={"Origin": self.service.origin()},
                                     timeout=120)
        self.assertEqual(reply.status, 200, reply.body)
        self.expect_short_sockets(udid)
        self.assertTrue(find_node(self.root(udid), "AXUniqueId", "com.kelmora.example"))


if __name__ == "__main__":
    harness.main(netns=True, private_shm=True, recorded_services=True)
