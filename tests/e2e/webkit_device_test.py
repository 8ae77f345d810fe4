"""The WebKit inspector proxy against a booted simulated device and the remote-inspector daemon its
host runs (platform/webinspector): the web view of the app in front is listed within the first
answer's wait, a WebSocket through the target socket carries inspector JSON to the page and its
answers back, an unrelated app quitting leaves the relay open, and the page's own app quitting
ends it (the daemon hears forwardDidClose)."""

import json
import tempfile
import time
import unittest

import harness
from simulated_devices import IOS, PHONE, short_device_set, simctl, simdevice, web_apps, webinspector_log
from websocket_client import WebSocketClient

READER = "com.example.reader"
WIKI = "com.example.wiki"
FIRST_TARGET_WAIT = 2.2


def launched_pid(output):
    """The pid `simctl launch` printed ("BUNDLE: PID")."""
    return int(output.strip().rsplit(":", 1)[1])


class WebKitDeviceTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.device_set = short_device_set(cls)
        cls.udid = simdevice(cls.device_set, "create", "Web Phone", PHONE, IOS)
        simdevice(cls.device_set, "boot", cls.udid)
        cls.addClassCleanup(lambda: simdevice(cls.device_set, "shutdown", cls.udid))
        apps = web_apps(tempfile.mkdtemp(prefix="apps-", dir=cls.device_set))
        for bundle in (READER, WIKI):
            simctl(cls.device_set, "install", cls.udid, apps[bundle])
        cls.service = harness.start(cls, env={"KELMORA_DEVICE_SET": cls.device_set, "KELMORA_LOG": "warn"})

    def targets(self):
        reply = harness.curl(["-H", f"x-kelmora-token: {self.service.token}",
                              self.service.url(f"/api/simulators/{self.udid}/webkit/targets")])
        self.assertEqual(reply.status, 200, reply)
        return json.loads(reply.body)

    def daemon_log(self):
        return webinspector_log(self.device_set, self.udid)

    def page_messages(self, client, until):
        """The page's messages (parsed) up to and including the first for which `until` holds."""
        messages = []
        while True:
            opcode, payload = client.recv()
            self.assertEqual(opcode, 1, (opcode, payload, messages))
            messages.append(json.loads(payload))
            if until(messages[-1]):
                return messages

    def round_trip(self, client, request_id, expression):
        client.send(json.dumps({"id": request_id, "method": "Runtime.evaluate", "params": {"expression": expression}}))
        [answer] = self.page_messages(client, lambda m: m.get("id") == request_id)
        return answer["result"]["result"]["value"]

    def test_a_web_view_is_listed_and_relayed_until_its_app_quits(self):
        reader_pid = launched_pid(simctl(self.device_set, "launch", self.udid, READER))
        app_id = f"PID:{reader_pid}"
        began = time.monotonic()
        answer = self.targets()
        self.assertLess(time.monotonic() - began, FIRST_TARGET_WAIT + 1.0)
        self.assertEqual(list(answer), ["udid", "socketPath", "targets", "warnings"])
        self.assertEqual(answer["socketPath"].rsplit("/", 2)[1:], [self.udid, "com.apple.webinspectord_sim.socket"])
        [target] = [t for t in answer["targets"] if t["title"] == "Release Notes"]
        target_id = app_id.encode().hex() + f"-{target['pageId']}"
        socket = f"/api/simulators/{self.udid}/webkit/targets/{target_id}/socket"
        self.assertEqual(list(target.items()), [
            ("id", target_id), ("appId", app_id), ("appName", "Reader"), ("appActive", True),
            ("pageActive", False), ("pageId", target["pageId"]), ("title", "Release Notes"),
            ("url", "https://example.com/notes"), ("kind", "app-web-content"),
            ("inspectorUrl", f"/webkit-inspector-ui/Main.html?ws=127.0.0.1:{self.service.port}{socket}"),
            ("webSocketUrl", socket)])

        client = WebSocketClient(self.service, socket)
        self.addCleanup(client.sock.close)
        self.assertEqual(client.status, 101)
        [created] = self.page_messages(client, lambda m: True)
        page = f"page-{target['pageId']}"
        self.assertEqual(created, {"method": "Target.targetCreated", "params": {"targetInfo": {
            "targetId": page, "type": "page", "isProvisional": False, "isPaused": False}}})
        # Wrapped as the front end sends it: the wrapper's answer, then the page's inside a dispatch.
        inner = json.dumps({"id": 2, "method": "Runtime.evaluate", "params": {"expression": "document.title"}})
        client.send(json.dumps({"id": 1, "method": "Target.sendMessageToTarget",
                                "params": {"targetId": page, "message": inner}}))
        wrapped = self.page_messages(client, lambda m: m.get("method") == "Target.dispatchMessageFromTarget")
        self.assertEqual(wrapped[0], {"id": 1, "result": {}})
        self.assertEqual(json.loads(wrapped[1]["params"]["message"])["result"]["result"]["value"], "Release Notes")
        self.assertEqual(self.round_trip(client, 3, "1+1"), 2)

        # Another app comes and goes (the service sees both); the relay stays.
        simctl(self.device_set, "launch", self.udid, WIKI)
        harness.wait_for(self, lambda: any(t["title"] == "Wiki" for t in self.targets()["targets"]), timeout=30)
        simctl(self.device_set, "terminate", self.udid, WIKI)
        harness.wait_for(self, lambda: not any(t["title"] == "Wiki" for t in self.targets()["targets"]), timeout=30)
        self.assertEqual(self.round_trip(client, 4, "document.URL"), "https://example.com/notes")

        # The page's own app quits: a close frame, and the page is given back.
        simctl(self.device_set, "terminate", self.udid, READER)
        opcode, _ = client.recv()
        self.assertEqual(opcode, 8)
        relay = [line["connection"] for line in self.daemon_log() if line.get("selector") == "_rpc_forwardSocketSetup:"]
        self.assertEqual(len(relay), 1)
        harness.wait_for(self, lambda: [line.get("id") for line in self.daemon_log()
                                        if line["connection"] == relay[0] and "id" in line] == [1, 3, 4]
                         and any(line["connection"] == relay[0] and line["selector"] == "_rpc_forwardDidClose:"
                                 for line in self.daemon_log()))


if __name__ == "__main__":
    harness.main()
