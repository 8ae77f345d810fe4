"""Process listing, performance snapshots and stack samples on a running service, against real
host processes: copies of a small spinner program laid out as a simulated device's app, app
extension and web-content processes (their command lines name the device's UDID), with a
binary Info.plist beside the app. The real `ps` and `lsof` measure them, the `nettop` stand-in
sums their socket bytes, and the `sample` stand-in reads their stacks with gdb. The web-content
process's CPU time is the test's (a test setting of the service), so that its busy and idle
states do not depend on the CPU a loaded machine gives it."""

import json
import os
import plistlib
import shutil
import signal
import socket
import subprocess
import time
import unittest

import harness
from simulated_devices import IOS, PHONE, host_pid, short_device_set, simdevice


def spinner():
    return os.path.join(os.path.dirname(harness.binary()), "kelmora-test-spinner")


def binary_info_plist(path, entries):
    """Writes `entries` as an XML plist and turns it into a binary one with plistutil."""
    xml = path + ".xml"
    with open(xml, "wb") as f:
        plistlib.dump(entries, f, fmt=plistlib.FMT_XML)
    subprocess.run(["plistutil", "-i", xml, "-o", path, "-f", "bin"], check=True, capture_output=True)
    os.remove(xml)
    with open(path, "rb") as f:
        assert f.read(6) == b"bplist"


class PerformanceTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.device_set = short_device_set(cls)
        cls.faults = os.path.join(cls.device_set, "sample.faults")
        # The CPU time the service reads for the processes named here: the web-content process's
        # spin uses a core in the service's eyes however little of one a loaded machine gives it.
        cls.cpu_times = os.path.join(cls.device_set, "cpu-times")
        os.makedirs(cls.cpu_times)
        cls.service = harness.start(cls, env={"KELMORA_DEVICE_SET": cls.device_set, "KELMORA_LOG": "warn",
                                              "KELMORA_SAMPLE_FAULTS": cls.faults,
                                              "KELMORA_TEST_PROCESS_CPU_DIR": cls.cpu_times})
        cls.udid = simdevice(cls.device_set, "create", "Perf Phone", PHONE, IOS)
        cls.device_log = os.path.join(cls.device_set, cls.udid, "data", "Library", "Logs", "system.ndjson")
        os.makedirs(os.path.dirname(cls.device_log), exist_ok=True)
        open(cls.device_log, "a").close()
        cls.addClassCleanup(lambda: host_pid(cls.device_set, cls.udid) and simdevice(cls.device_set, "shutdown", cls.udid))
        booted = cls.post(f"/api/simulators/{cls.udid}/boot")
        assert booted.status == 200, booted

        # A peer the app connects to and sends 1000 bytes.
        cls.listener = socket.create_server(("127.0.0.1", 0))
        cls.addClassCleanup(cls.listener.close)
        data = os.path.join(cls.device_set, cls.udid, "data", "Containers", "Bundle", "Application", "6A1D")
        app = os.path.join(data, "Demo.app")
        os.makedirs(os.path.join(app, "PlugIns", "Share.appex"))
        binary_info_plist(os.path.join(app, "Info.plist"),
                          {"CFBundleDisplayName": "Demo", "CFBundleIdentifier": "com.example.demo"})
        web = os.path.join(cls.device_set, cls.udid, "data", "Library", "WebKit", "com.apple.WebKit.WebContent")
        os.makedirs(os.path.dirname(web))
        for path in (os.path.join(app, "Demo"), os.path.join(app, "PlugIns", "Share.appex", "Share"), web):
            shutil.copy(spinner(), path)
        cls.app = cls.start([os.path.join(app, "Demo"), "--connect", str(cls.listener.getsockname()[1])])
        cls.peer, _ = cls.listener.accept()
        cls.addClassCleanup(cls.peer.close)
        cls.peer.sendall(b"x" * 1000)
        cls.extension = cls.start([os.path.join(app, "PlugIns", "Share.appex", "Share")])
        cls.web = cls.start([web, "--spin"])
        cls.web_spin = {"cpu": 0, "since": time.monotonic()}
        cls.write_web_cpu()
        # A host process that does not belong to the device.
        cls.stranger = cls.start([spinner()])

    @classmethod
    def write_web_cpu(cls):
        """Writes the web-content process's CPU time: a whole core since its spin began, while it spins."""
        spin = cls.web_spin
        if spin["since"] is not None:
            now = time.monotonic()
            spin["cpu"] += int((now - spin["since"]) * 1e9)
            spin["since"] = now
        path = os.path.join(cls.cpu_times, str(cls.web.pid))
        with open(path + ".new", "w") as f:
            f.write(str(spin["cpu"]))
        os.replace(path + ".new", path)

    @classmethod
    def post(cls, path):
        return cls.service.request("POST", path, headers={"Origin": cls.service.origin()}, timeout=90)

    @classmethod
    def start(cls, argv):
        proc = harness.popen(argv)
        cls.addClassCleanup(lambda: (proc.kill(), proc.wait()))
        return proc

    def get(self, path):
        reply = self.service.get(path, timeout=60)
        self.assertEqual(reply.status, 200, reply)
        return reply.json()

    def performance(self, pid):
        self.write_web_cpu()
        return self.get(f"/api/simulators/{self.udid}/processes/{pid}/performance")

    def test_processes_lists_the_device_apps_with_their_roles_and_names(self):
        body = self.get(f"/api/simulators/{self.udid}/processes")
        self.assertEqual(body["udid"], self.udid)
        mine = {p["pid"]: p for p in body["processes"]}
        self.assertNotIn(self.stranger.pid, mine)
        app, extension, web = mine[self.app.pid], mine[self.extension.pid], mine[self.web.pid]
        self.assertEqual((app["role"], app["process"], app["appName"], app["bundleIdentifier"]),
                         ("app", "Demo", "Demo", "com.example.demo"))
        # The extension inside the app takes the app's names; the web-content process has none.
        self.assertEqual((extension["role"], extension["appName"], extension["bundleIdentifier"]),
                         ("extension", "Demo", "com.example.demo"))
        self.assertEqual((web["role"], web["process"]), ("web-content", "com.apple.WebKit.WebContent"))
        self.assertNotIn("appName", web)
        self.assertEqual(app["parentPid"], os.getpid())
        self.assertIn("--connect", app["command"])
        self.assertEqual(list(app), sorted(app))

        # This service has no Android SDK: an Android id names no device.
        refused = self.service.get("/api/simulators/android:Pixel_8/processes")
        self.assertEqual(refused.status, 404, refused)
        self.assertTrue(refused.json()["error"].startswith("Unknown device android:Pixel_8. "), refused)

    def test_the_selected_app_reports_its_connection_and_memory(self):
        snapshot = self.get(f"/api/simulators/{self.udid}/performance?pid={self.app.pid}&windowMs=5000")
        self.assertEqual(snapshot["selectedPid"], self.app.pid)
        current = snapshot["current"]
        self.assertEqual(current["pid"], self.app.pid)
        self.assertGreaterEqual(current["networkConnectionCount"], 1)
        self.assertGreaterEqual(current["networkEstablishedConnectionCount"], 1)
        port = self.listener.getsockname()[1]
        self.assertTrue(any(e.startswith("TCP ") and e.endswith(f"->127.0.0.1:{port} (ESTABLISHED)")
                            for e in current["networkEndpoints"]), current["networkEndpoints"])
        self.assertGreaterEqual(current["networkReceivedBytes"], 1000)
        self.assertGreater(current["memoryResidentBytes"], 0)
        self.assertIsNotNone(current["diskReadBytes"])
        self.assertLessEqual(snapshot["sampledAt"], current["timestampMs"])
        # A process without sockets: lsof finds nothing, the counts are 0.
        quiet = self.performance(self.extension.pid)["current"]
        self.assertEqual((quiet["networkConnectionCount"], quiet["networkEndpoints"]), (0, []))

        # A pid that is not the device's: processes are listed, nothing is selected.
        stranger = self.get(f"/api/simulators/{self.udid}/performance?pid={self.stranger.pid}")
        self.assertNotIn("selectedPid", stranger)
        self.assertNotIn("current", stranger)
        self.assertEqual((stranger["history"], stranger["events"]), ([], []))

        for path, text in ((f"/api/simulators/{self.udid}/processes/abc/performance", "Invalid URL: Cannot parse `abc`"),
                           (f"/api/simulators/{self.udid}/performance?windowMs=1&windowMs=2",
                            "Failed to deserialize query string"),
                           (f"/api/simulators/{self.udid}/performance?windowMs=nan",
                            "Failed to deserialize query string")):
            reply = self.service.get(path)
            self.assertEqual(reply.status, 400, path)
            self.assertTrue(reply.body.decode().startswith(text), reply.body)

    def test_a_spinning_app_is_busy_then_responsive_then_quiet(self):
        """The web-content process spins until SIGUSR1 while the idle device shows no new frame."""
        deadline = time.monotonic() + 30
        while True:
            first = self.performance(self.web.pid)
            if first["current"]["hang"]["state"] != "unknown" or time.monotonic() > deadline:
                break
            time.sleep(0.2)
        self.assertEqual(first["current"]["hang"]["state"], "responsive", first["current"])
        # The frame sequence changes only with the screen: wait for a snapshot that sees it
        # unchanged for 5 s while the process keeps a core busy.
        while True:
            time.sleep(0.5)
            busy = self.performance(self.web.pid)["current"]
            if busy["hang"]["staleMs"] >= 5000 or time.monotonic() > deadline:
                break
        self.assertEqual(busy["hang"]["state"], "busy", busy)
        self.assertGreaterEqual(busy["cpuPercent"], 30.0)  # the busy threshold
        os.kill(self.web.pid, signal.SIGUSR1)
        self.web_spin["since"] = None
        time.sleep(0.3)
        self.performance(self.web.pid)  # the CPU time of the last spin goes into this sample
        time.sleep(0.3)
        stopped = self.performance(self.web.pid)["current"]
        self.assertLess(stopped["cpuPercent"], 5.0, stopped)
        if stopped["hang"]["staleMs"] < 8000:
            self.assertEqual(stopped["hang"]["state"], "responsive", stopped)
        while stopped["hang"]["staleMs"] < 8000 and time.monotonic() < deadline:
            time.sleep(0.5)
            stopped = self.performance(self.web.pid)["current"]
        self.assertEqual(stopped["hang"]["state"], "quiet", stopped)
        history = self.performance(self.web.pid)["history"]
        self.assertGreaterEqual(len(history), 4)
        self.assertEqual([s["timestampMs"] for s in history], sorted(s["timestampMs"] for s in history))

    def write_log_record(self, pid, process, message):
        """Appends one record to the device log, as the device's processes do."""
        ns = time.time_ns()
        record = {"timestamp": time.strftime("%Y-%m-%d %H:%M:%S", time.gmtime(ns // 10**9)) + ".000000+0000",
                  "machTimestamp": ns, "messageType": "Default", "processImagePath": process, "processID": pid,
                  "subsystem": "com.example.demo", "category": "lifecycle", "eventMessage": message,
                  "formatString": "%{public}s"}
        with open(self.device_log, "a") as f:
            f.write(json.dumps(record) + "\n")

    def test_termination_events_come_from_the_device_log(self):
        # The first snapshot with a current sample starts the device's log stream.
        self.assertEqual(self.performance(self.app.pid)["events"], [])
        self.write_log_record(self.app.pid, "/usr/libexec/runner", "Demo crashed with signal 11")
        self.write_log_record(1, "/Applications/Demo.app/Demo", "Process Terminated after a memory warning")
        self.write_log_record(self.app.pid, "/usr/libexec/runner", "user asked to quit")
        self.write_log_record(77, "/usr/libexec/other", "killed")
        deadline = time.monotonic() + 15
        while True:
            events = self.performance(self.app.pid)["events"]
            if len(events) >= 2 or time.monotonic() > deadline:
                break
            time.sleep(0.2)
        self.assertEqual([e["message"] for e in events],
                         ["Demo crashed with signal 11", "Process Terminated after a memory warning"])
        self.assertEqual(sorted(events[0]), ["category", "level", "message", "pid", "process", "subsystem", "timestamp"])
        self.assertEqual(events[0]["pid"], self.app.pid)

    def sample(self, pid, query="seconds=1"):
        return self.post(f"/api/simulators/{self.udid}/processes/{pid}/sample?{query}")

    def test_a_stack_sample_holds_the_process_frames(self):
        reply = self.sample(self.extension.pid)
        self.assertEqual(reply.status, 200, reply)
        body = reply.json()
        self.assertEqual(body["udid"], self.udid)
        report = body["sample"]
        self.assertEqual((report["pid"], report["seconds"], report["truncated"]), (self.extension.pid, 1, False))
        self.assertIn("demo_idle_loop", report["report"])
        self.assertIn("main", report["report"])
        tmp = os.path.join(self.service.dir, "tmp")
        self.assertEqual([n for n in os.listdir(tmp) if n.startswith("kelmora-sample")], [])

        refused = self.sample(self.stranger.pid)
        self.assertEqual((refused.status, refused.json()), (400, {
            "error": f"Process {self.stranger.pid} does not belong to simulator {self.udid}."}))
        android = self.sample(1, "")
        self.assertEqual(self.post("/api/simulators/android:Pixel/processes/1/sample").status, 404)
        self.assertEqual(android.status, 400)

    def test_stack_sample_faults(self):
        self.addCleanup(lambda: os.path.exists(self.faults) and os.remove(self.faults))
        cases = (("bytes=300000\n", 200, None), ("stderr=sample: cannot examine process\nstatus=3\n", 500,
                                                   {"error": "sample: cannot examine process"}),
                 ("status=4\n", 500, {"error": "sample exited with status exit status: 4"}))
        for faults, status, error in cases:
            with open(self.faults, "w") as f:
                f.write(faults)
            reply = self.sample(self.app.pid, "seconds=0")
            self.assertEqual(reply.status, status, reply)
            if error:
                self.assertEqual(reply.json(), error)
            else:
                report = reply.json()["sample"]
                self.assertEqual((report["seconds"], report["truncated"], len(report["report"])), (1, True, 262144))
        tmp = os.path.join(self.service.dir, "tmp")
        self.assertEqual([n for n in os.listdir(tmp) if n.startswith("kelmora-sample")], [])


if __name__ == "__main__":
    harness.main()
