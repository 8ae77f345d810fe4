"""The service record (~/.kelmora/service.json of a private HOME) names only a service that holds
its port, and the command line never ends a recorded service that answers. Runs, like the
lifecycle tests, as the init of PID and network namespaces of its own: a service the old road
would start takes the namespace's own default port."""

import http.server
import json
import os
import socket
import subprocess
import threading
import unittest

import harness
from service_lifecycle_test import Sandbox, enter_own_namespaces, healthy


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


class FlakyHealth(http.server.ThreadingHTTPServer):
    """A service whose first health answer fails and every later one succeeds; it lists no
    simulators."""

    daemon_threads = True

    def __init__(self, port):
        self.health = 0
        self.paths = []
        super().__init__(("127.0.0.1", port), FlakyHandler)


class FlakyHandler(http.server.BaseHTTPRequestHandler):
    def do_GET(self):
        self.server.paths.append(self.path)
        if self.path == "/api/health":
            self.server.health += 1
            status, body = (503, b"busy") if self.server.health == 1 else (200, b'{"ok":true}')
        else:
            status, body = 200, b'{"simulators":[]}'
        self.send_response(status)
        self.send_header("Content-Type", "application/json" if status == 200 else "text/plain")
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    def log_message(self, *args):
        pass


class ServiceRecordTest(unittest.TestCase):
    def setUp(self):
        self.box = Sandbox()
        self.addCleanup(self.box.remove)
        # Whatever a failed test started is ended.
        self.addCleanup(lambda: self.box.cli("kill", timeout=120))

    def run_service(self, port):
        process = harness.popen([harness.binary(), "service", "run", "--port", str(port), "--metadata-path",
                                 self.box.metadata_path], cwd=self.box.work, env=self.box.env,
                                stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
        self.addCleanup(lambda: (process.poll() is None and process.terminate(), process.wait(timeout=30)))
        return process

    def test_a_run_that_cannot_bind_leaves_the_record(self):
        port = free_port()
        first = self.run_service(port)
        harness.wait_for(self, lambda: healthy(port), timeout=30)
        harness.wait_for(self, lambda: os.path.exists(self.box.metadata_path))
        before = self.box.metadata()

        second = self.run_service(port)
        _, err = second.communicate(timeout=60)
        after = self.box.metadata()
        print(f"\nsecond `service run` on port {port}: exit {second.returncode}; record pid {before['pid']} -> "
              f"{after['pid']}, token kept {after['accessToken'] == before['accessToken']}", flush=True)
        self.assertEqual(second.returncode, 1, err)
        self.assertIn(f"bind HTTP listener on 127.0.0.1:{port}", err.decode())
        self.assertEqual(after, before)
        self.assertIsNone(first.poll())

        # Nothing recorded at all: a run that cannot bind writes none.
        first.terminate()
        first.wait(timeout=30)
        os.remove(self.box.metadata_path)
        with socket.socket() as holder:
            holder.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
            holder.bind(("127.0.0.1", port))
            holder.listen()
            third = self.run_service(port)
            third.communicate(timeout=60)
        self.assertEqual(third.returncode, 1)
        self.assertFalse(os.path.exists(self.box.metadata_path))

    def record_flaky_service(self):
        """A recorded service whose first health answer fails: of this executable, started with
        options no command asks for. Returns the service and the recorded process."""
        port = free_port()
        service = FlakyHealth(port)
        threading.Thread(target=service.serve_forever, daemon=True).start()
        self.addCleanup(service.server_close)
        self.addCleanup(service.shutdown)
        recorded = harness.popen(["sleep", "120"], start_new_session=True)
        self.addCleanup(lambda: (recorded.poll() is None and recorded.kill(), recorded.wait()))
        os.makedirs(os.path.dirname(self.box.metadata_path), mode=0o700, exist_ok=True)
        record = {"projectRoot": self.box.work, "pid": recorded.pid, "httpUrl": f"http://127.0.0.1:{port}",
                  "port": port, "bind": "127.0.0.1", "accessToken": "recorded-token",
                  "binaryPath": harness.binary(), "startedAt": 1}
        with open(os.open(self.box.metadata_path, os.O_WRONLY | os.O_CREAT, 0o600), "w") as f:
            json.dump(record, f)
        return service, recorded

    def assert_kept(self, what, done, service, recorded):
        print(f"\n{what} against a recorded service whose first health answer failed: exit "
              f"{done.returncode}, its health asked {service.health} times, recorded process "
              f"{'running' if recorded.poll() is None else 'ended'}, default port answering {healthy(4310)}",
              flush=True)
        self.assertEqual(done.returncode, 0, done.stderr)
        self.assertIsNone(recorded.poll(), "the recorded service was ended")
        self.assertFalse(healthy(4310), "a new service was started")
        self.assertEqual(self.box.metadata()["pid"], recorded.pid)

    def test_a_command_keeps_a_recorded_service_that_answers_again(self):
        service, recorded = self.record_flaky_service()
        done = self.box.cli("list", "--format", "json", timeout=120)
        self.assert_kept("`kelmora list`", done, service, recorded)
        self.assertEqual(json.loads(done.stdout), {"simulators": []})
        self.assertIn("/api/simulators", service.paths)

    def test_the_default_invocation_keeps_a_recorded_service_that_answers_again(self):
        service, recorded = self.record_flaky_service()
        done = self.box.cli(timeout=120)
        self.assert_kept("`kelmora`", done, service, recorded)
        self.assertIn("KelMora service is already running", done.stdout)

if __name__ == "__main__":
    enter_own_namespaces()
    harness.main(recorded_services=True)
