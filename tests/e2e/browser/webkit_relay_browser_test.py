"""The WebKit inspector front end in headless Chromium through the service's real relay: the
checks of webkit_inspector.mjs with the target socket of a booted simulated device's web view
(Reader's "Release Notes", answered by the device host's remote-inspector daemon). The page comes
from the relaying service's own origin. The backend control the checks drive is this service:
stop ends it (SIGTERM), start runs it again on the same port with the same device set, token and
home, and the messages received are those the daemon logged (webinspector.ndjson), numbered by
the relay connection that carried them. Runs in a private network namespace.

KELMORA_WEBKIT_INSPECTOR_SCREENSHOT names where the connected inspector's screenshot goes."""

import concurrent.futures
import json
import os
import signal
import sys
import tempfile
import threading
import unittest
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), ".."))
import harness  # noqa: E402
import webkit_inspector_test  # noqa: E402
from simulated_devices import IOS, PHONE, short_device_set, simctl, simdevice, web_apps, webinspector_log  # noqa: E402

READER = "com.example.reader"


class RelayControl:
    """The control of webkit_inspector.mjs over a relaying service and its device's daemon log."""

    def __init__(self, testcase, device_set, udid):
        self.testcase = testcase
        self.device = (device_set, udid)
        self.port = harness.free_port()
        self.env = {"KELMORA_DEVICE_SET": device_set, "KELMORA_LOG": "warn"}
        # A service dies with the thread that starts it (harness.ends_with_test), and each request
        # to the control has a thread that ends with it: the restarts come from one thread that
        # ends at clean-up, after the services it started.
        self.starter = concurrent.futures.ThreadPoolExecutor(1)
        testcase.addCleanup(self.starter.shutdown)
        self.service = self._start()
        home = self.service.home
        self.env.update(HOME=home, XDG_DATA_HOME=os.path.join(home, ".local", "share"))
        self.lock = threading.Lock()

    def _start(self):
        service = harness.Service(port=self.port, env=self.env, client_files={"embed.html": webkit_inspector_test.EMBED})
        self.testcase.addCleanup(service.close)
        return service.wait_healthy()

    def stop(self):
        with self.lock:
            self.service.signal(signal.SIGTERM)
            status = self.service.wait_exit(60)
            if status != 0:
                raise AssertionError(f"the service ended with {status}\n{self.service.describe()}")

    def start(self):
        with self.lock:
            self.service = self.starter.submit(self._start).result()

    def _lines(self):
        return webinspector_log(*self.device)

    def relay_connections(self, lines):
        """The daemon connections that set up a page socket, in order."""
        return [line["connection"] for line in lines if line.get("selector") == "_rpc_forwardSocketSetup:"]

    def state(self):
        return {"connections": len(self.relay_connections(self._lines()))}

    def received(self):
        lines = self._lines()
        number = {connection: n for n, connection in enumerate(self.relay_connections(lines), 1)}
        return [{"connection": number[line["connection"]],
                 "message": json.dumps({k: line[k] for k in ("id", "method") if k in line})}
                for line in lines if line.get("selector") == "_rpc_forwardSocketData:" and line["connection"] in number]

    def serve(self):
        """Serves the control on loopback; returns its base URL."""
        control = self

        class Handler(BaseHTTPRequestHandler):
            def log_message(self, *args):
                pass

            def _answer(self, value):
                body = json.dumps(value).encode()
                self.send_response(200)
                self.send_header("Content-Type", "application/json")
                self.send_header("Content-Length", str(len(body)))
                self.end_headers()
                self.wfile.write(body)

            def do_GET(self):
                if self.path == "/state":
                    return self._answer(control.state())
                if self.path == "/received":
                    return self._answer(control.received())
                self.send_error(404)

            def do_POST(self):
                actions = {"/stop": control.stop, "/start": control.start}
                if self.path not in actions:
                    return self.send_error(404)
                actions[self.path]()
                self._answer({})

        server = ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        threading.Thread(target=server.serve_forever, daemon=True).start()
        self.testcase.addCleanup(server.server_close)
        self.testcase.addCleanup(server.shutdown)
        return f"http://127.0.0.1:{server.server_address[1]}"


class WebKitRelayBrowserTest(unittest.TestCase):
    def test_front_end_through_the_relay_in_chromium(self):
        harness.require_browser(self)
        device_set = short_device_set(self)
        udid = simdevice(device_set, "create", "Web Phone", PHONE, IOS)
        simdevice(device_set, "boot", udid)
        self.addCleanup(lambda: simdevice(device_set, "shutdown", udid))
        apps = web_apps(tempfile.mkdtemp(prefix="apps-", dir=device_set))
        simctl(device_set, "install", udid, apps[READER])
        simctl(device_set, "launch", udid, READER)

        control = RelayControl(self, device_set, udid)
        service = control.service
        path = f"/api/simulators/{udid}/webkit/targets"
        headers = {"x-kelmora-token": service.token}
        [target] = harness.wait_for(self, lambda: [t for t in service.get(path, headers=headers).json()["targets"]
                                                   if t["title"] == "Release Notes"], timeout=30)
        ws = f"127.0.0.1:{control.port}{target['webSocketUrl']}"
        webkit_inspector_test.run_front_end_checks(self, service, ws, control.serve(),
                                                   os.environ.get("KELMORA_WEBKIT_INSPECTOR_SCREENSHOT"))


if __name__ == "__main__":
    harness.main(netns=True)
