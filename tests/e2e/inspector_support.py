"""In-app inspector agents for the e2e tests: a booted simulated iPhone with the Profile fixture
app, launched through the `xcrun simctl` stand-in with the agent's launch settings passed as
SIMCTL_CHILD_KELMORA_INSPECTOR* (kelmora-simapp then runs its test inspector agent), and the
service's inspector routes with the access token."""

import json
import os
import subprocess
import time

import harness
from simulated_devices import IOS, accessibility_apps, short_device_set, simdevice

SE = "com.apple.CoreSimulator.SimDeviceType.iPhone-SE-3rd-generation"
PROFILE = "com.example.profile"
FIRST_PORT, LAST_PORT = 47370, 47402


def xcrun():
    build = os.path.dirname(os.path.dirname(harness.binary()))
    return os.path.join(build, "share", "kelmora", "platform", "usr", "bin", "xcrun")


class Simulator:
    """A booted device of its own device set (shut down at clean-up) with the fixture apps."""

    def __init__(self, testcase, device_set=None, name="Inspector Phone"):
        self.device_set = device_set or short_device_set(testcase)
        self.udid = simdevice(self.device_set, "create", name, SE, IOS)
        simdevice(self.device_set, "boot", self.udid)
        cleanup = testcase.addClassCleanup if isinstance(testcase, type) else testcase.addCleanup
        cleanup(lambda: simdevice(self.device_set, "shutdown", self.udid))
        self.apps = accessibility_apps(os.path.join(self.device_set, "apps-" + self.udid[:8]))
        self.simctl("install", self.udid, self.apps[PROFILE])

    def simctl(self, *args, env=None):
        environment = {k: v for k, v in os.environ.items()
                       if not k.startswith("KELMORA_") and not k.startswith("SIMCTL_CHILD_")}
        environment["KELMORA_DEVICE_SET"] = self.device_set
        environment.update(env or {})
        done = subprocess.run([xcrun(), "simctl", *args], capture_output=True, text=True, env=environment, timeout=60)
        if done.returncode != 0:
            raise AssertionError(f"simctl {args}: {done.stderr}")
        return done.stdout

    def launch(self, mode=None, service=None, framework="react-native", behaviour="normal", bundle=PROFILE, **settings):
        """Launches `bundle` (ending a running process of it first) with an agent of `mode`
        ("websocket" and "poll" go to `service`); returns the app's pid. Further settings are
        KELMORA_INSPECTOR_<NAME> values, e.g. port=47390."""
        self.terminate(bundle)
        env = {}
        if mode:
            env = {"SIMCTL_CHILD_KELMORA_INSPECTOR": mode, "SIMCTL_CHILD_KELMORA_INSPECTOR_FRAMEWORK": framework,
                   "SIMCTL_CHILD_KELMORA_INSPECTOR_BEHAVIOUR": behaviour}
            if mode == "websocket":
                env["SIMCTL_CHILD_KELMORA_INSPECTOR_URL"] = service.url("/api/inspector/connect").replace("http:", "ws:", 1)
            elif mode == "poll":
                env["SIMCTL_CHILD_KELMORA_INSPECTOR_URL"] = service.url("")
            for name, value in settings.items():
                env["SIMCTL_CHILD_KELMORA_INSPECTOR_" + name.upper()] = str(value)
        out = self.simctl("launch", self.udid, bundle, env=env)
        return int(out.split()[-1])

    def terminate(self, bundle=PROFILE):
        """Ends the app's process, if it runs, and waits until it is gone."""
        pid = self.running().get(bundle)
        if pid is None:
            return
        try:
            self.simctl("terminate", self.udid, bundle)
        except AssertionError:
            return
        deadline = time.monotonic() + 15
        while harness.process_runs(pid):
            if time.monotonic() > deadline:
                raise AssertionError(f"app {pid} did not end")
            time.sleep(0.02)

    def running(self):
        try:
            with open(os.path.join(self.device_set, self.udid, "data", "Library", "KelMora", "state.json")) as f:
                return json.load(f).get("running", {})
        except OSError:
            return {}

    def log(self):
        """The device log's records, oldest first."""
        path = os.path.join(self.device_set, self.udid, "data", "Library", "Logs", "system.ndjson")
        with open(path) as f:
            return [json.loads(line) for line in f if line.strip()]

    def agent_port(self, pid, timeout=15):
        """The port the line agent of `pid` says it listens on."""
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            for record in self.log():
                message = record.get("eventMessage", "")
                if record.get("processID") == pid and message.startswith("Inspector agent listening on 127.0.0.1:"):
                    return int(message.rsplit(":", 1)[1])
            time.sleep(0.02)
        raise AssertionError(f"the agent of {pid} never listened")


def api(service, method, path, body=None, token=True, headers=None, timeout=30):
    """One request to `service` with its access token (unless `token` is False)."""
    headers = dict(headers or {})
    if token:
        headers["x-kelmora-token"] = token if isinstance(token, str) else service.token
    data = None
    if body is not None:
        headers["Content-Type"] = "application/json"
        data = body if isinstance(body, bytes) else json.dumps(body).encode()
    return service.request(method, path, headers=headers, body=data, timeout=timeout)


def proxy(service, udid, method, params=None, timeout=30):
    """POST /api/simulators/{udid}/inspector/request."""
    body = {"method": method}
    if params is not None:
        body["params"] = params
    return api(service, "POST", f"/api/simulators/{udid}/inspector/request", body, timeout=timeout)


def direct(service, pid, method, params=None, token=True):
    """POST /api/inspector/request for the agent of `pid` on `service`."""
    return api(service, "POST", "/api/inspector/request", {"processIdentifier": pid, "method": method, "params": params},
               token=token)


def tree(service, udid, query):
    return api(service, "GET", f"/api/simulators/{udid}/accessibility-tree?{query}", timeout=60)


def wait_for_agent(testcase, service, udid, pid, timeout=30):
    """Waits until the simulator's inspector request reaches the agent of `pid`; returns that
    first answer."""
    deadline = time.monotonic() + timeout
    last = None
    while time.monotonic() < deadline:
        last = proxy(service, udid, "Inspector.getInfo")
        if last.status == 200 and last.json()["result"].get("processIdentifier") == pid:
            return last.json()
        time.sleep(0.05)
    testcase.fail(f"the agent of {pid} was not found: {last!r}")


def walk(node):
    yield node
    for child in node.get("children") or []:
        yield from walk(child)
