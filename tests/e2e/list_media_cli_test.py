"""`kelmora list`, `processes`, `stats`, `pasteboard`, `camera`, `logs`, `sample`, `screenshot`
and `record` as the built executable runs them: against the service and a booted simulated phone
for the roads through the real routes, and against a small canned service that records what it
was asked for the exact request forms and the output of answers the simulated platform does not
produce (the watch line, sample reports, missing members). Exit statuses 0, 1 (with the
"Error: ..." report and nothing on standard output) and 2 (refused by the parser)."""

import http.server
import json
import os
import re
import subprocess
import threading
import unittest

import harness
from simulated_devices import start_with_booted_phone

UDID = "0A1B2C3D-0000-4000-8000-00000000ABCD"
WATCH_LINE = re.compile(r"^\d\d:\d\d:\d\d pid=(\S+) process=(\S+) cpu=\S+ memory=.+ diskWrite=\S+( B/s)? "
                        r"netIn=.+ netOut=.+ connections=\S+ hang=\S+$")


def sorted_keys(pairs):
    keys = [k for k, _ in pairs]
    if keys != sorted(keys):
        raise AssertionError(f"keys out of order: {keys}")
    return dict(pairs)


class CannedService:
    """Answers each request with the first canned (method, path prefix) reply, or with the next of
    a list of replies (the last one repeats); records (method, path, body) of every request."""

    def __init__(self, testcase, replies, held=False):
        self.replies = replies
        self.requests = []
        self.headers = []  # the lower-cased headers of each request
        # A held service answers only once `release` is set.
        self.release = threading.Event()
        if not held:
            self.release.set()
        outer = self

        class Handler(http.server.BaseHTTPRequestHandler):
            def log_message(self, *args):
                pass

            def answer(self):
                length = int(self.headers.get("Content-Length") or 0)
                body = self.rfile.read(length) if length else b""
                outer.requests.append((self.command, self.path, json.loads(body) if body else None))
                outer.headers.append({k.lower(): v for k, v in self.headers.items()})
                outer.release.wait(120)
                for (method, prefix), reply in outer.replies.items():
                    if method == self.command and self.path.startswith(prefix):
                        if isinstance(reply, list):
                            reply = reply.pop(0) if len(reply) > 1 else reply[0]
                        status, payload = reply
                        data = payload if isinstance(payload, bytes) else json.dumps(payload).encode()
                        break
                else:
                    status, data = 404, b'{"error":"no canned reply"}'
                self.send_response(status)
                self.send_header("Content-Length", str(len(data)))
                self.end_headers()
                self.wfile.write(data)

            do_GET = do_POST = do_DELETE = answer

        self.server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        threading.Thread(target=self.server.serve_forever, daemon=True).start()
        testcase.addCleanup(self.server.server_close)
        testcase.addCleanup(self.server.shutdown)
        testcase.addCleanup(self.release.set)
        self.port = self.server.server_port
        self.url = f"http://127.0.0.1:{self.port}"


class ListMediaCliTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        start_with_booted_phone(cls, "Media Phone", "com.example.login")

    def setUp(self):
        self.work = os.path.join(self.service.dir, "cli", self.id().rsplit(".", 1)[-1])
        os.makedirs(self.work, exist_ok=True)

    def run_cli(self, *args, url=None, stdin=None, text=True, timeout=120):
        env = {"PATH": os.environ.get("PATH", "/usr/bin:/bin"), "HOME": self.work, "TMPDIR": self.work,
               "KELMORA_LOG": "warn", "KELMORA_DEVICE_SET": self.device_set,
               "KELMORA_SERVER_URL": url or self.service.url("/"), "KELMORA_ACCESS_TOKEN": self.service.token}
        done = subprocess.run([harness.binary(), *args], cwd=self.work, env=env, capture_output=True, text=text,
                              input=stdin, timeout=timeout)
        return done.returncode, done.stdout, done.stderr

    def ok(self, *args, **kwargs):
        status, out, err = self.run_cli(*args, **kwargs)
        self.assertEqual((status, err), (0, ""), args)
        return out

    def failure(self, *args, **kwargs):
        status, out, err = self.run_cli(*args, **kwargs)
        self.assertEqual((status, out), (1, ""), err)
        self.assertTrue(err.startswith("Error: ") and err.endswith("\n"), err)
        return err

    def usage(self, *args):
        status, out, err = self.run_cli(*args)
        self.assertEqual((status, out), (2, ""), err)
        self.assertTrue(err.startswith("error: "), err)

    # -- against the service and the simulated phone --

    def test_list_in_both_formats(self):
        out = self.ok("list")
        self.assertEqual(out.count("\n"), 1)
        compact = json.loads(out, object_pairs_hook=sorted_keys)
        self.assertEqual(out, json.dumps(compact, separators=(",", ":"), ensure_ascii=False) + "\n")
        allowed = {"udid", "name", "state", "isBooted", "isAvailable", "platform", "deviceTypeName", "runtimeName",
                   "displayStatus", "displayReady"}
        entry = next(e for e in compact["simulators"] if e["udid"] == self.udid)
        self.assertLessEqual(set(entry), allowed)
        self.assertEqual((entry["name"], entry["isBooted"]), ("Media Phone", True))

        out = self.ok("list", "--format", "json")
        pretty = json.loads(out, object_pairs_hook=sorted_keys)
        self.assertEqual(out, json.dumps(pretty, indent=2, ensure_ascii=False) + "\n")
        record = next(r for r in pretty["simulators"] if r["udid"] == self.udid)
        self.assertGreater(set(record), set(entry) - {"displayStatus", "displayReady"})
        served = self.service.get("/api/simulators").json()["simulators"]
        self.assertEqual(pretty["simulators"], served)
        self.usage("list", "--format", "yaml")

    def test_processes_and_stats(self):
        out = self.ok("processes", self.udid)
        processes = json.loads(out, object_pairs_hook=sorted_keys)
        self.assertEqual(out, json.dumps(processes, indent=2, ensure_ascii=False) + "\n")
        self.assertEqual(set(processes), set(self.service.get(f"/api/simulators/{self.udid}/processes").json()))
        stats = json.loads(self.ok("stats", "--device", self.udid), object_pairs_hook=sorted_keys)
        self.assertIsInstance(stats, dict)
        self.usage("stats", self.udid, "--pid", "x")
        self.usage("stats", self.udid, "--watch", "--interval", "nan")

    def test_pasteboard_round_trip(self):
        self.assertEqual(json.loads(self.ok("pasteboard", "set", self.udid, "  two words  ")),
                         {"action": "pasteboard-set", "ok": True, "udid": self.udid})
        self.assertEqual(json.loads(self.ok("pasteboard", "get", self.udid)), {"text": "two words", "udid": self.udid})
        path = os.path.join(self.work, "clip.txt")
        with open(path, "w") as f:
            f.write("from a file\n")
        self.ok("pasteboard", "set", self.udid, "--file", path)
        self.assertEqual(json.loads(self.ok("pasteboard", "get", "--device", self.udid))["text"], "from a file\n")
        self.ok("pasteboard", "set", self.udid, "--stdin", stdin="piped")
        self.assertEqual(json.loads(self.ok("pasteboard", "get", self.udid))["text"], "piped")

        self.assertEqual(self.failure("pasteboard", "set", self.udid, "--stdin", "--file", path),
                         "Error: Specify exactly one input source: text argument, --stdin, or --file.\n")
        self.usage("pasteboard", "set", "a", "b", "c")
        self.assertIn("missing.txt", self.failure("pasteboard", "set", self.udid, "--file", "missing.txt"))
        self.assertEqual(json.loads(self.ok("pasteboard", "get", self.udid))["text"], "piped")

    def test_screenshot_and_record_files(self):
        out = self.ok("screenshot", self.udid, "-o", "shots/deep/shot.png")
        self.assertEqual(json.loads(out, object_pairs_hook=sorted_keys),
                         {"action": "screenshot", "ok": True, "output": "shots/deep/shot.png", "udid": self.udid})
        with open(os.path.join(self.work, "shots/deep/shot.png"), "rb") as f:
            self.assertEqual(f.read(8), b"\x89PNG\r\n\x1a\n")
        status, png, err = self.run_cli("screenshot", self.udid, "--stdout", "-o", "unused.png", text=False)
        self.assertEqual((status, err, png[:8]), (0, b"", b"\x89PNG\r\n\x1a\n"))
        self.assertFalse(os.path.exists(os.path.join(self.work, "unused.png")))
        self.ok("screenshot", self.udid)
        self.assertTrue(any(re.fullmatch(rf"Simulator Screenshot - {self.udid} - \d+\.png", name)
                            for name in os.listdir(self.work)))

        out = self.ok("record", self.udid, "--seconds", "1", "-o", "clip.mp4")
        self.assertEqual(out, json.dumps({"action": "record", "ok": True, "output": "clip.mp4", "seconds": 1.0,
                                          "udid": self.udid}, indent=2) + "\n")
        self.assertGreater(os.path.getsize(os.path.join(self.work, "clip.mp4")), 0)

    def test_logs_and_camera_status(self):
        logs = json.loads(self.ok("logs", self.udid, "--seconds", "5", "--limit", "3"))
        self.assertEqual(list(logs), ["entries"])
        self.assertLessEqual(len(logs["entries"]), 3)
        status = json.loads(self.ok("camera", "status", self.udid), object_pairs_hook=sorted_keys)
        self.assertEqual(status, self.service.get(f"/api/simulators/{self.udid}/camera").json())
        self.assertIsInstance(json.loads(self.ok("camera", "sources")), (dict, list))
        self.usage("logs", self.udid, "--limit", "-1")

    def test_no_service_is_a_failure(self):
        closed = f"http://127.0.0.1:{harness.free_port()}"
        for args in (["list"], ["stats", UDID], ["screenshot", UDID, "-o", "never.png"], ["pasteboard", "get", UDID]):
            with self.subTest(args):
                err = self.failure(*args, url=closed)
                self.assertTrue(err.startswith(f"Error: connect to KelMora service at {closed}"), err)
        self.assertFalse(os.path.exists(os.path.join(self.work, "never.png")))

    # -- against a canned service --

    def test_canned_list_and_missing_members(self):
        canned = CannedService(self, {
            ("GET", "/api/simulators/" + UDID + "/pasteboard"): (200, {"text": 5}),
            ("GET", "/api/simulators/" + UDID + "/logs"): (200, {"other": 1}),
            ("GET", "/api/simulators"): (200, {"simulators": [
                {"udid": "A", "name": "X", "state": "Booted", "isBooted": True, "dataPath": "/p", "runtimeName": None,
                 "privateDisplay": {"displayReady": True, "displayStatus": "ready"}}, 7]}),
        })
        self.assertEqual(self.ok("list", url=canned.url),
                         '{"simulators":[{"displayReady":true,"displayStatus":"ready","isBooted":true,"name":"X",'
                         '"state":"Booted","udid":"A"},{}]}\n')
        self.assertEqual(self.ok("pasteboard", "get", UDID, url=canned.url),
                         json.dumps({"text": "", "udid": UDID}, indent=2) + "\n")
        self.assertEqual(json.loads(self.ok("logs", UDID, url=canned.url)), {"entries": []})
        self.assertEqual(canned.requests[-1][1], f"/api/simulators/{UDID}/logs?seconds=30&limit=200")
        self.ok("logs", UDID, "--seconds", "2.5", "--limit", "9", url=canned.url)
        self.assertEqual(canned.requests[-1][1], f"/api/simulators/{UDID}/logs?seconds=2.5&limit=9")

        empty = CannedService(self, {("GET", "/api/simulators"): (200, {})})
        self.assertEqual(self.ok("list", url=empty.url), '{"simulators":[]}\n')
        self.assertEqual(self.ok("list", "--format", "json", url=empty.url), '{\n  "simulators": []\n}\n')

    def test_canned_stats_watch_and_sample(self):
        performance = {"current": {"pid": 123, "cpuPercent": 5, "memoryFootprintBytes": 1048576,
                                   "diskWriteBytesPerSecond": 0.5, "hang": {"state": "responsive"}},
                       "processes": [{"pid": 123, "process": "MyApp"}], "selectedPid": 77}
        canned = CannedService(self, {
            ("POST", f"/api/simulators/{UDID}/processes/77/sample"): (200, {"sample": {"report": "frames"}}),
            ("POST", f"/api/simulators/{UDID}/processes/5/sample"): (200, {"sample": {"report": "done\n"}}),
            ("POST", f"/api/simulators/{UDID}/processes/6/sample"): (200, {"sample": {"report": 1}}),
            ("GET", f"/api/simulators/{UDID}/performance"): (200, performance),
        })
        self.ok("stats", UDID, "--pid", "42", url=canned.url)
        self.assertEqual(canned.requests[-1][1], f"/api/simulators/{UDID}/performance?windowMs=120000&pid=42")

        watching = CannedService(self, {("GET", "/"): [(200, performance), (200, performance), (503, b"gone")]})
        watch = subprocess.run([harness.binary(), "stats", UDID, "--watch", "--interval", "0.01"], cwd=self.work,
                               capture_output=True, text=True, timeout=60,
                               env={"PATH": os.environ.get("PATH", ""), "HOME": self.work,
                                    "KELMORA_SERVER_URL": watching.url, "KELMORA_LOG": "warn"})
        self.assertEqual((watch.returncode, watch.stderr), (1, "Error: KelMora service returned HTTP 503: gone\n"))
        lines = watch.stdout.splitlines()
        self.assertEqual(len(lines), 2)
        for line in lines:
            self.assertTrue(line.endswith(" pid=123 process=MyApp cpu=5.0% memory=1.0 MB diskWrite=0 B/s netIn=-- "
                                          "netOut=-- connections=-- hang=responsive"), line)
            self.assertTrue(WATCH_LINE.match(line), line)

        self.assertEqual(self.ok("sample", UDID, url=canned.url), "frames\n")
        self.assertEqual([r[1] for r in canned.requests[-2:]],
                         [f"/api/simulators/{UDID}/performance?windowMs=120000",
                          f"/api/simulators/{UDID}/processes/77/sample?seconds=3"])
        self.assertEqual(self.ok("sample", UDID, "--pid", "5", "--seconds", "0", url=canned.url), "done\n")
        self.assertEqual(canned.requests[-1][1], f"/api/simulators/{UDID}/processes/5/sample?seconds=1")
        out = self.ok("sample", UDID, "--pid", "6", "--seconds", "120", url=canned.url)
        self.assertEqual(json.loads(out), {"sample": {"report": 1}})
        self.assertEqual(canned.requests[-1][1], f"/api/simulators/{UDID}/processes/6/sample?seconds=30")

        bare = CannedService(self, {("GET", f"/api/simulators/{UDID}/performance"): (200, {"selectedPid": "77"})})
        self.assertEqual(self.failure("sample", UDID, url=bare.url),
                         "Error: No foreground simulator app process is available.\n")
        self.assertEqual(self.failure("stats", UDID, "--watch", url=bare.url),
                         "Error: No current performance sample is available.\n")

    def test_canned_camera_requests(self):
        canned = CannedService(self, {("POST", "/"): (200, {"ok": True}), ("DELETE", "/"): (200, {"stopped": True})})
        self.ok("camera", "start", UDID, "com.example.app", url=canned.url)
        self.ok("camera", "start", "com.example.app", "--device", UDID, "--webcam", " ", "--mirror", "on",
                url=canned.url)
        self.ok("camera", "switch", UDID, "--file", " /tmp/clip.mp4 ", url=canned.url)
        self.assertEqual(json.loads(self.ok("camera", "stop", UDID, url=canned.url)), {"stopped": True})
        camera = f"/api/simulators/{UDID}/camera"
        self.assertEqual(canned.requests, [
            ("POST", camera, {"bundleId": "com.example.app", "mirror": "auto",
                              "source": {"arg": None, "kind": "placeholder"}}),
            ("POST", camera, {"bundleId": "com.example.app", "mirror": "on",
                              "source": {"arg": None, "kind": "webcam"}}),
            ("POST", camera + "/source", {"mirror": None, "source": {"arg": "/tmp/clip.mp4", "kind": "video"}}),
            ("DELETE", camera, None)])
        self.assertEqual(self.failure("camera", "switch", UDID, "--file", "a.png", "--placeholder", url=canned.url),
                         "Error: Choose only one camera source: --file, --webcam, or --placeholder.\n")
        self.assertEqual(self.failure("camera", "start", "--device", UDID, url=canned.url),
                         "Error: camera start requires BUNDLE_ID.\n")
        self.assertEqual(len(canned.requests), 4)
        # A refusal is no connection failure: it is reported at once, not retried.
        refusing = CannedService(self, {("GET", "/"): (409, {"error": "busy"})})
        err = self.failure("camera", "status", UDID, url=refusing.url)
        self.assertTrue(err.startswith("Error: KelMora service returned HTTP 409"), err)
        self.assertEqual(len(refusing.requests), 1)


if __name__ == "__main__":
    harness.main()
