"""GET /api/simulators/{udid}/logs on a running service with a booted simulated iPhone: the
first request starts the device's log-stream child; records the device writes afterwards (a
fixture written into the device log, and an app's own output) come back with each filter; the
stored history answers with backfill; a child killed from outside is reaped and the next
request starts a new one beside the old entries, 50 times over without a zombie or a leaked
descriptor; a record holding a byte that is not UTF-8 arrives with U+FFFD and the stream goes
on (fault switch of the simctl stand-in)."""

import json
import os
import signal
import time
import unittest
import urllib.parse

import harness
from simulated_devices import simctl, start_with_booted_phone

BUNDLE = "com.example.login"


def proc_stat(pid):
    """(state, ppid) of a process, or None once it is gone."""
    try:
        with open(f"/proc/{pid}/stat") as f:
            text = f.read()
    except OSError:
        return None
    fields = text[text.rindex(")") + 2:].split()
    return fields[0], int(fields[1])


class SimulatorLogsTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        start_with_booted_phone(cls, "Logs Phone", BUNDLE)
        cls.log_file = os.path.join(cls.device_set, cls.udid, "data", "Library", "Logs", "system.ndjson")
        cls.sequence = 0

    def tearDown(self):
        path = os.path.join(self.device_set, "simctl-faults.json")
        if os.path.exists(path):
            os.remove(path)

    # Helpers ------------------------------------------------------------------------------

    def logs(self, udid=None, **query):
        path = f"/api/simulators/{udid or self.udid}/logs"
        if query:
            path += "?" + urllib.parse.urlencode(query)
        return self.service.get(path)

    def entries(self, **query):
        reply = self.logs(**query)
        self.assertEqual(reply.status, 200, reply.body)
        return reply.json()["entries"]

    def write_record(self, message, level="Default", process="/usr/libexec/fixtured", subsystem="com.kelmora.fixture",
                     category="test", pid=4242):
        """Appends one record to the device log, as the device's processes do."""
        type(self).sequence += 1
        ns = time.time_ns()
        record = {"timestamp": time.strftime("%Y-%m-%d %H:%M:%S", time.gmtime(ns // 10**9)) + ".000000+0000",
                  "machTimestamp": ns, "messageType": level, "processImagePath": process, "processID": pid,
                  "subsystem": subsystem, "category": category, "eventMessage": message, "formatString": "%{public}s"}
        with open(self.log_file, "a") as f:
            f.write(json.dumps(record) + "\n")

    def log_children(self):
        """Pids of the service's log-stream children for the device."""
        found = []
        for pid, argv in harness.command_lines():
            stat = proc_stat(pid)
            if stat and stat[1] == self.service.pid and b"stream" in argv and self.udid.encode() in argv:
                found.append(pid)
        return found

    def running_child(self):
        """Starts the stream (a request) until exactly one child runs; returns its pid."""
        def started():
            self.entries(limit=1)
            children = self.log_children()
            return children[0] if len(children) == 1 else None
        return harness.wait_for(self, started)

    def following_child(self):
        """`running_child`, once that child follows the log: it starts at the log's end, so a
        record written before it got there is never streamed. Probe records are written until
        one comes back."""
        pid = self.running_child()
        probes = []

        def seen():
            answered = {e["message"] for e in self.entries(limit=1000, q="follow-probe")}
            if any(p in answered for p in probes):
                return True
            probes.append(f"follow-probe-{self.sequence}")
            self.write_record(probes[-1])
            return False
        harness.wait_for(self, seen)
        return pid

    def streamed(self, message, **query):
        """Waits until the entry with `message` is answered; returns it."""
        def found():
            return next((e for e in self.entries(limit=1000, **query) if e["message"] == message), None)
        return harness.wait_for(self, found)

    def kill_child(self, pid):
        os.kill(pid, signal.SIGKILL)
        harness.wait_for(self, lambda: proc_stat(pid) is None)  # reaped by the service, not a zombie

    def zombies(self):
        out = []
        for entry in os.listdir("/proc"):
            if entry.isdigit():
                stat = proc_stat(entry)
                if stat and stat[1] == self.service.pid and stat[0] == "Z":
                    out.append(int(entry))
        return out

    def descriptors(self):
        """The service's descriptors by kind, other than those whose number follows the request
        load: the event descriptors of its asynchronous runtime (eventfd, epoll, timerfd) and
        the sockets of connections."""
        found = []
        for fd in os.listdir(f"/proc/{self.service.pid}/fd"):
            try:
                target = os.readlink(f"/proc/{self.service.pid}/fd/{fd}")
            except OSError:
                continue
            if not target.startswith(("anon_inode:", "socket:")):
                found.append(target.split(":[")[0])  # "pipe", "socket" or a path
        return sorted(found)

    # Tests --------------------------------------------------------------------------------

    def test_records_come_back_with_each_filter(self):
        self.following_child()
        tag = f"filters-{self.sequence}"
        self.write_record(f"{tag} request failed", level="Error", process="/Applications/Demo.app/Demo", pid=100)
        self.write_record(f"{tag} icon tapped", level="Info", process="/System/Library/CoreServices/SpringBoard.app/SpringBoard",
                          subsystem="com.apple.springboard", category="Touch", pid=0)
        self.write_record(f"{tag} cache miss", level="Debug", process="/Applications/Demo.app/Demo", pid=100)
        self.write_record(f"{tag} assertion", level="Fault", process="/usr/libexec/backboardd", pid=7)
        self.write_record(f"{tag} plain", process="/usr/libexec/backboardd", pid=7)
        last = self.streamed(f"{tag} plain")
        self.assertEqual(last, {"timestamp": last["timestamp"], "level": "Default", "process": "backboardd", "pid": 7,
                                "subsystem": "com.kelmora.fixture", "category": "test", "message": f"{tag} plain"})

        def messages(**query):
            return [e["message"].removeprefix(tag + " ") for e in self.entries(q=tag, **query)]

        self.assertEqual(messages(), ["request failed", "icon tapped", "cache miss", "assertion", "plain"])
        self.assertEqual(messages(levels="Error"), ["request failed", "assertion"])
        self.assertEqual(messages(levels=" info, ,DEBUG"), ["icon tapped", "cache miss"])
        self.assertEqual(messages(levels="default"), ["plain"])
        self.assertEqual(messages(processes="demo, SpringBoard"), ["request failed", "icon tapped", "cache miss"])
        self.assertEqual(messages(limit=2), ["assertion", "plain"])
        self.assertEqual(messages(limit=0), ["plain"])
        self.assertEqual([e["message"] for e in self.entries(q="  COM.APPLE.SPRINGBOARD touch ")],
                         [f"{tag} icon tapped"])
        # seconds means nothing without backfill, even when it is not a number a clamp can take.
        self.assertEqual(messages(seconds="nan"), messages())

        # An app's own output, through the device's launcher.
        simctl(self.device_set, "launch", self.udid, BUNDLE)
        self.addCleanup(simctl, self.device_set, "terminate", self.udid, BUNDLE)
        app = harness.wait_for(self, lambda: [e for e in self.entries() if e["subsystem"] == BUNDLE])
        self.assertIsInstance(app[0]["pid"], int)
        self.assertGreater(app[0]["pid"], 0)
        self.assertTrue(app[0]["message"])

    def test_backfill_answers_from_the_stored_history(self):
        tag = f"history-{self.sequence}"
        self.write_record(f"{tag} old error", level="Error")
        self.write_record(f"{tag} old info", level="Info")
        entries = self.entries(backfill="true", seconds="600", q=tag)
        self.assertEqual([e["message"] for e in entries], [f"{tag} old error", f"{tag} old info"])
        self.assertEqual([e["message"] for e in self.entries(backfill="true", q=tag, levels="error")], [f"{tag} old error"])
        for bad in ("nan", "inf", "-inf"):
            reply = self.logs(backfill="true", seconds=bad)
            self.assertEqual(reply.status, 400, bad)
            self.assertEqual(reply.json(), {"error": "`seconds` must be a finite number."})

    def test_refusals_and_devices_without_a_stream(self):
        for query in ("limit=-1", "backfill=yes", "limit=1&limit=2", "seconds=ten"):
            reply = self.service.get(f"/api/simulators/{self.udid}/logs?{query}")
            self.assertEqual(reply.status, 400, query)
            self.assertTrue(reply.body.startswith(b"Failed to deserialize query string"), reply.body)
        reply = self.logs(udid="-help")
        self.assertEqual(reply.status, 400)
        self.assertIn("must not begin with", reply.json()["error"])
        # An id that names no device is answered 404, live or from the history: nothing starts.
        unknown = "00000000-0000-0000-0000-000000000000"
        for query in ({}, {"backfill": "true"}):
            with self.subTest(query=query):
                reply = self.logs(udid=unknown, **query)
                self.assertEqual((reply.status, reply.json()),
                                 (404, {"error": f"Unknown device {unknown}. Run `kelmora list` to see the available devices."}))
        harness.wait_for(self, lambda: not self.zombies())

    def test_a_killed_child_is_replaced_on_the_next_request_and_old_entries_stay(self):
        first = self.following_child()
        tag = f"restart-{self.sequence}"
        self.write_record(f"{tag} before")
        self.streamed(f"{tag} before")
        self.kill_child(first)
        second = self.following_child()
        self.assertNotEqual(second, first)
        self.assertIn(f"{tag} before", [e["message"] for e in self.entries(q=tag)])
        self.write_record(f"{tag} after")
        self.streamed(f"{tag} after")
        self.assertEqual([e["message"] for e in self.entries(q=tag)], [f"{tag} before", f"{tag} after"])

        # Fifty more ends: each child reaped, and its pipe closed.
        baseline = self.descriptors()
        for _ in range(50):
            self.kill_child(self.running_child())
        self.running_child()
        self.assertEqual(self.zombies(), [])
        # A reaped child's reader closes its pipe a moment after the reap.
        harness.wait_for(self, lambda: self.descriptors() == baseline)
        self.assertEqual([e["message"] for e in self.entries(q=tag)], [f"{tag} before", f"{tag} after"])

    def test_a_line_that_is_not_utf8_arrives_replaced_and_the_stream_goes_on(self):
        with open(os.path.join(self.device_set, "simctl-faults.json"), "w") as f:
            json.dump({"spawn log stream": {"badLines": True}}, f)
        for pid in self.log_children():
            self.kill_child(pid)
        self.running_child()
        bad = self.streamed("undecodable \ufffd byte")
        self.assertEqual((bad["process"], bad["level"], bad["subsystem"]),
                         ("kelmora-logsource", "Error", "com.kelmora.logfault"))
        self.following_child()
        tag = f"after-bad-{self.sequence}"
        self.write_record(f"{tag} still streaming")
        self.streamed(f"{tag} still streaming")
        # The lines before it (not JSON, broken JSON) added nothing.
        self.assertEqual([e for e in self.entries(limit=1000) if e["process"] == "unknown"], [])

    def test_a_child_that_exits_by_itself_is_started_again(self):
        with open(os.path.join(self.device_set, "simctl-faults.json"), "w") as f:
            json.dump({"spawn log stream": {"badLines": True, "exitAfterLines": 3}}, f)
        for pid in self.log_children():
            self.kill_child(pid)
        # Each child writes its three lines and ends; every request starts the next one.
        def count():
            return len([e for e in self.entries(limit=1000) if e["subsystem"] == "com.kelmora.logfault"])
        before = count()
        harness.wait_for(self, lambda: count() >= before + 2)
        harness.wait_for(self, lambda: not self.zombies())


if __name__ == "__main__":
    harness.main()
