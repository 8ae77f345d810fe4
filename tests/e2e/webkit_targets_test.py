"""GET /api/simulators/{udid}/webkit/targets through the built service: a simulated device of the
inventory whose inspector socket is served by a plistlib stand-in daemon (a device that is not
booted, so its host runs no daemon of its own; the service finds the stand-in through lsof, as its
socket lies under ".../Devices/<udid>/"), the origin rules of "inspectorUrl", a page that appears while a request
waits, the no-socket answer of a shut-down device (with a monitor) and of unknown UDIDs
(without one, and without threads, descriptors or children however many come), the monitor's debug events, a dropped connection, and a clean stop."""

import concurrent.futures
import json
import os
import re
import shutil
import signal
import tempfile
import threading
import time
import unittest
import uuid

import harness
from fake_webinspectord import FakeWebInspector
from simulated_devices import IOS, PHONE, simdevice

NO_SOCKET = ("No WebKit Remote Inspector socket was found for simulator {}. Boot the simulator and open an "
             "inspectable Safari page or WKWebView.")
FIRST_TARGET_WAIT = 2.2
SAFARI = "com.apple.mobilesafari"


def devices_device_set(testcase):
    """A device set named "Devices", so that a device's directory is ".../Devices/<udid>/", with a
    path short enough for the fake daemon's socket in a device's directory."""
    root = tempfile.mkdtemp(prefix="kd-", dir="/tmp")
    cleanup = testcase.addClassCleanup if isinstance(testcase, type) else testcase.addCleanup
    cleanup(lambda: shutil.rmtree(root, ignore_errors=True))
    path = os.path.join(root, "Devices")
    os.mkdir(path)
    return path


def process_figures(pid):
    """The service's thread and descriptor counts."""
    return len(os.listdir(f"/proc/{pid}/task")), len(os.listdir(f"/proc/{pid}/fd"))


def children_of(pid):
    """The processes whose parent is `pid`."""
    found = []
    for entry in os.listdir("/proc"):
        if entry.isdigit():
            try:
                with open(f"/proc/{entry}/stat") as f:
                    stat = f.read()
            except OSError:
                continue
            if int(stat.rsplit(")", 1)[1].split()[1]) == pid:
                found.append(int(entry))
    return found


def targets(service, udid):
    reply = service.get(f"/api/simulators/{udid}/webkit/targets", headers={"x-kelmora-token": service.token})
    assert reply.status == 200, reply
    return reply


class WebKitTargetsTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.device_set = devices_device_set(cls)
        cls.device = simdevice(cls.device_set, "create", "Web Phone", PHONE, IOS)
        cls.off = simdevice(cls.device_set, "create", "Off Phone", PHONE, IOS)
        cls.socket_path = os.path.join(cls.device_set, cls.device, "com.apple.webinspectord_sim.socket")
        cls.daemon = FakeWebInspector(
            cls.socket_path,
            apps={SAFARI: {"name": "Safari", "bundle": SAFARI, "active": 1},
                  "PID:77": {"name": "Notes", "bundle": "com.example.notes", "proxy": False}},
            pages={SAFARI: {1: {"title": "Example", "url": "https://example.test/"},
                            2: {"title": None, "url": "about:blank"}}})
        cls.addClassCleanup(cls.daemon.close)
        cls.service = harness.start(cls, env={"KELMORA_DEVICE_SET": cls.device_set,
                                              "KELMORA_LOG": "warn,kelmora::webkit=debug"})

    def path(self, udid):
        return f"/api/simulators/{udid}/webkit/targets"

    def targets(self, udid, headers=None):
        headers = dict(headers or {}, **{"x-kelmora-token": self.service.token})
        reply = self.service.get(self.path(udid), headers=headers)
        self.assertEqual(reply.status, 200, reply)
        self.assertEqual(reply.header("Content-Type"), "application/json", reply)
        return reply

    def log(self):
        return self.service.stdout().decode(errors="replace")

    def test_lists_the_pages_of_the_stand_in_daemon(self):
        reply = harness.curl(["-H", f"x-kelmora-token: {self.service.token}", self.service.url(self.path(self.device))])
        self.assertEqual(reply.status, 200, reply)
        answer = json.loads(reply.body)
        self.assertEqual(list(answer.keys()), ["udid", "socketPath", "targets", "warnings"])
        self.assertEqual(answer["udid"], self.device)
        self.assertEqual(answer["socketPath"], self.socket_path)
        self.assertEqual(answer["warnings"], [])
        # The blank page without a title is not listed; the Notes app has no pages.
        self.assertEqual(len(answer["targets"]), 1, answer)
        target = answer["targets"][0]
        target_id = SAFARI.encode().hex() + "-1"
        socket = f"/api/simulators/{self.device}/webkit/targets/{target_id}/socket"
        self.assertEqual(list(target.items()), [
            ("id", target_id), ("appId", SAFARI), ("appName", "Safari"), ("appActive", True), ("pageActive", False),
            ("pageId", 1), ("title", "Example"), ("url", "https://example.test/"), ("kind", "safari-page"),
            ("inspectorUrl", f"/webkit-inspector-ui/Main.html?ws=127.0.0.1:{self.service.port}{socket}"),
            ("webSocketUrl", socket)])
        # The monitor identified itself first and asked for every application's listing.
        self.daemon.wait(lambda requests, _: {r[1] for r in requests} >= {
            "_rpc_reportIdentifier:", "_rpc_getConnectedApplications:", "_rpc_forwardGetListing:"})
        first = self.daemon.requests[0]
        self.assertEqual(first[1], "_rpc_reportIdentifier:")
        self.assertEqual(list(first[2].keys()), ["WIRConnectionIdentifierKey"])
        listed = {r[2].get("WIRApplicationIdentifierKey") for r in self.daemon.requests if r[1] == "_rpc_forwardGetListing:"}
        self.assertEqual(listed, {SAFARI, "PID:77"})

    def test_inspector_url_follows_origin_and_host(self):
        socket = f"/api/simulators/{self.device}/webkit/targets/{SAFARI.encode().hex()}-1/socket"
        cases = [
            ({"Origin": "https://inspect.test:8443"}, "inspect.test:8443" + socket),
            ({"Origin": "http://10.0.0.9:4310"}, "10.0.0.9:4310" + socket),
            ({"Origin": "", "Host": "h.test:1"}, socket),
            ({"Origin": "null"}, socket),
            ({"Origin": "https://caf\xe9.test", "Host": "h.test:2"}, "h.test:2" + socket),
            ({"Host": "h.test:3"}, "h.test:3" + socket),
        ]
        for headers, ws in cases:
            with self.subTest(headers=headers):
                answer = self.targets(self.device, headers=headers).json()
                self.assertEqual(answer["targets"][0]["inspectorUrl"], "/webkit-inspector-ui/Main.html?ws=" + ws)
                self.assertEqual(answer["targets"][0]["webSocketUrl"], socket)

    def listings_received(self):
        return self.log().count("Received WebKit discovery selector selector=_rpc_applicationSentListing:")

    def test_a_page_that_opens_while_a_request_waits_is_answered_then(self):
        self.targets(self.device)  # the monitor is connected
        saved = self.daemon.pages.pop(SAFARI)
        try:
            # Safari closes its pages: nothing to list.
            received = self.listings_received()
            self.daemon.push("_rpc_applicationSentListing:", self.daemon.listing(SAFARI))
            harness.wait_for(self, lambda: self.listings_received() > received)
            waiting = {}
            thread = threading.Thread(target=lambda: waiting.update(
                answer=self.targets(self.device).json(), at=time.monotonic()))
            began = time.monotonic()
            thread.start()
            time.sleep(0.3)
            # A page opens in Notes while the request waits for a first target.
            self.daemon.pages["PID:77"] = {5: {"title": "Later", "url": "https://later.test/"}}
            self.daemon.push("_rpc_applicationSentListing:", self.daemon.listing("PID:77"))
            thread.join(30)
            self.assertLess(waiting["at"] - began, FIRST_TARGET_WAIT)
            [target] = waiting["answer"]["targets"]
            self.assertEqual((target["appName"], target["title"], target["kind"]), ("Notes", "Later", "app-web-content"))
        finally:
            self.daemon.pages[SAFARI] = saved
            self.daemon.pages.pop("PID:77", None)
            for app in (SAFARI, "PID:77"):
                self.daemon.push("_rpc_applicationSentListing:", self.daemon.listing(app))
            harness.wait_for(self, lambda: len(self.targets(self.device).json()["targets"]) == 1)

    def test_daemon_messages_are_followed_and_logged(self):
        self.targets(self.device)
        self.daemon.push("_rpc_reportCurrentState:", {})
        self.daemon.push("_rpc_applicationSentData:", {"WIRDestinationKey": "nobody", "WIRMessageDataKey": b"{}"})
        harness.wait_for(self, lambda: "Ignoring WebKit inspector discovery selector _rpc_applicationSentData:." in self.log())
        log = self.log()
        self.assertIn("Received WebKit discovery selector selector=_rpc_reportCurrentState:", log)
        self.assertIn("Received WebKit discovery selector selector=_rpc_applicationSentListing:", log)
        self.assertNotIn("Ignoring WebKit inspector discovery selector _rpc_reportCurrentState:", log)

    def test_a_dropped_connection_is_made_again(self):
        self.targets(self.device)
        accepted = len(self.daemon.connections)
        self.daemon.drop()
        self.daemon.wait(lambda requests, connections: connections > accepted)
        # The end is the stream's end, or a reset when the close left a request of the monitor's
        # unread, seen by a read or a write.
        ended = harness.wait_for(self, lambda: re.search(
            f"WebKit discovery connection ended for {self.device}: (.*)", self.log()))
        self.assertRegex(ended[1], r"^Unable to (read WebKit packet header: (early eof|Connection reset by peer .*)"
                                   r"|write WebKit packet: .+)$")
        self.assertEqual(len(self.targets(self.device).json()["targets"]), 1)

    def test_a_shut_down_device_has_a_monitor_and_the_no_socket_warning(self):
        began = time.monotonic()
        answer = self.targets(self.off).json()
        self.assertGreaterEqual(time.monotonic() - began, FIRST_TARGET_WAIT)
        self.assertEqual(answer, {"udid": self.off, "socketPath": None, "targets": [],
                                  "warnings": [NO_SOCKET.format(self.off)]})
        # Its monitor asked the device's launchd, which does not answer for a device that is off.
        harness.wait_for(self, lambda: f"Simulator launchd did not report WebKit socket for {self.off}" in self.log())

    def test_an_unknown_udid_is_answered_without_a_monitor(self):
        unknown = "9C1B0E55-0000-4000-8000-00000000F00D"
        answer = self.targets(unknown).json()
        self.assertEqual(answer, {"udid": unknown, "socketPath": None, "targets": [],
                                  "warnings": [NO_SOCKET.format(unknown)]})
        # A monitor would have searched within the time a known device's first answer takes.
        time.sleep(FIRST_TARGET_WAIT)
        self.assertNotIn(unknown, self.log())


class WebKitUnknownUdidsTest(unittest.TestCase):
    """Ids that name no simulator, sent by a token holder, next to a device whose monitor is
    connected (so that nothing of the service searches while the ids come)."""

    def setUp(self):
        device_set = devices_device_set(self)
        self.udid = simdevice(device_set, "create", "Real Phone", PHONE, IOS)
        daemon = FakeWebInspector(os.path.join(device_set, self.udid, "com.apple.webinspectord_sim.socket"),
                                  apps={SAFARI: {"name": "Safari"}},
                                  pages={SAFARI: {1: {"title": "T", "url": "https://t.test/"}}})
        self.addCleanup(daemon.close)
        self.service = harness.start(self, env={"KELMORA_DEVICE_SET": device_set,
                                                "KELMORA_LOG": "warn,kelmora::webkit=debug"})

    def test_many_unknown_udids_leave_no_monitors_threads_or_children(self):
        self.assertEqual(len(targets(self.service, self.udid).json()["targets"]), 1)
        pid = self.service.pid
        # A first burst brings the runtime's own descriptors for concurrent requests to their
        # plateau; what the next one adds is what the ids leave behind.
        with concurrent.futures.ThreadPoolExecutor(32) as pool:
            list(pool.map(lambda _: targets(self.service, str(uuid.uuid4())), range(64)))
        before = process_figures(pid)
        ids = [str(uuid.uuid4()).upper() for _ in range(200)]
        peak_children, done = [0], threading.Event()

        def sample():
            while not done.is_set():
                peak_children[0] = max(peak_children[0], len(children_of(pid)))
                time.sleep(0.01)

        sampler = threading.Thread(target=sample)
        sampler.start()
        try:
            with concurrent.futures.ThreadPoolExecutor(32) as pool:
                answers = list(pool.map(lambda udid: targets(self.service, udid), ids))
            # Long enough for a started monitor to have run its first search.
            time.sleep(FIRST_TARGET_WAIT)
        finally:
            done.set()
            sampler.join()
        after = process_figures(pid)
        print(f"\n200 unknown UDIDs: threads {before[0]} -> {after[0]}, descriptors {before[1]} -> {after[1]}, "
              f"peak children {peak_children[0]}", flush=True)
        for udid, answer in zip(ids, answers):
            self.assertEqual(answer.json(), {"udid": udid, "socketPath": None, "targets": [],
                                             "warnings": [NO_SOCKET.format(udid)]})
        # A monitor per id would add a thread, descriptors and search tools each (hundreds); what
        # the service may add on its own meanwhile (a pool thread, one inventory listing) is a few.
        self.assertLessEqual(after[0], before[0] + 8)
        self.assertLessEqual(after[1], before[1] + 16)
        self.assertLessEqual(peak_children[0], 2)
        log = self.service.stdout().decode(errors="replace")
        for udid in ids:
            self.assertNotIn(udid, log)
        # The real device's monitor still answers.
        self.assertEqual(len(targets(self.service, self.udid).json()["targets"]), 1)


class WebKitMonitorStopTest(unittest.TestCase):
    def stop_ends_the_monitors_and_exits_cleanly(self, env):
        device_set = devices_device_set(self)
        udid = simdevice(device_set, "create", "Stop Phone", PHONE, IOS)
        daemon = FakeWebInspector(os.path.join(device_set, udid, "com.apple.webinspectord_sim.socket"),
                                  apps={SAFARI: {"name": "Safari"}},
                                  pages={SAFARI: {1: {"title": "T", "url": "https://t.test/"}}})
        self.addCleanup(daemon.close)
        service = harness.start(self, env={"KELMORA_DEVICE_SET": device_set, "KELMORA_LOG": "warn,kelmora::server=info",
                                           **env})
        self.assertEqual(len(service.get(f"/api/simulators/{udid}/webkit/targets").json()["targets"]), 1)
        service.signal(signal.SIGTERM)
        self.assertEqual(service.wait_exit(30), 0, service.describe())
        self.assertIn(b"Service stopped", service.stdout())
        self.assertNotIn(b"WARN", service.stdout())
        # The monitor's connection ended with the service.
        daemon.wait(lambda requests, connections: all(c is None for c in daemon.connections))

    def test_stop_ends_the_monitors_and_exits_cleanly(self):
        self.stop_ends_the_monitors_and_exits_cleanly({})

    def test_a_stop_while_gstreamer_initialises_is_as_clean(self):
        # The service's GStreamer (a plugin registry of its own, not made yet) scans a plugin whose
        # loading waits for a gate that opens only after the service ended, as a slow scan on a
        # loaded machine would.
        gate_dir = tempfile.mkdtemp(prefix="kelmora-gate-")
        self.addCleanup(shutil.rmtree, gate_dir, True)
        gate = os.path.join(gate_dir, "open")
        self.addCleanup(lambda: open(gate, "w").close())
        plugins = os.path.join(os.path.dirname(harness.binary()), "held-gst-plugin")
        self.assertTrue(os.path.isdir(plugins), plugins)
        self.stop_ends_the_monitors_and_exits_cleanly({"GST_PLUGIN_PATH": plugins, "KELMORA_TEST_GST_PLUGIN_GATE": gate,
                                                        "GST_REGISTRY": os.path.join(gate_dir, "registry.bin"),
                                                        "GST_REGISTRY_UPDATE": "yes"})


if __name__ == "__main__":
    harness.main()
