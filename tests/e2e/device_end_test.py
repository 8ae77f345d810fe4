"""A booted device whose device host dies (SIGKILL) under a live WebRTC viewer and an open control
WebSocket: the viewer's video stops, the socket is closed with 1001 and the reason, the service
logs the end once, and the refresh, offer and control routes then answer for the device exactly as
they answer for a device that was never booted. Runs in a private network namespace with the
scripted webrtcbin viewer; ICE uses loopback candidates only."""

import concurrent.futures
import contextlib
import json
import os
import signal
import struct
import subprocess
import threading
import unittest

import harness
from simulated_devices import IOS, PHONE, host_pid, short_device_set, simdevice
from websocket_client import WebSocketClient

REASON = b"The device is no longer running."



def remove_remains_of_killed_host(host):
    """Removes what a device host killed with SIGKILL leaves (`host` is its host.json): its
    sockets, each in a folder of the device's own, and its screen's shared memory."""
    for path in (host.get("socket"), host.get("inspectorSocket")):
        if path:
            with contextlib.suppress(OSError):
                os.remove(path)
                os.rmdir(os.path.dirname(path))
    if host.get("surface"):
        with contextlib.suppress(OSError):
            os.remove(os.path.join("/dev/shm", host["surface"].lstrip("/")))


class DeviceEndTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        harness.require_webrtc_peer(cls)
        cls.device_set = short_device_set(cls)
        cls.service = harness.start(cls, env={
            "KELMORA_DEVICE_SET": cls.device_set,
            # Frame lines tell when video is flowing to the viewer.
            "KELMORA_LOG": "info,kelmora::webrtc=trace",
            "KELMORA_WEBRTC_ICE_SERVERS": "stun:127.0.0.1:9",
            "KELMORA_WEBRTC_TEST_LOOPBACK_CANDIDATES": "1",
        })

    def log(self):
        return self.service.stdout().decode(errors="replace")

    def api(self, method, path, body=None):
        headers = {"x-kelmora-token": self.service.token, "Origin": self.service.origin()}
        if body is not None:
            headers["content-type"] = "application/json"
        return self.service.request(method, path, headers=headers,
                                    body=None if body is None else json.dumps(body).encode(), timeout=60)

    def control(self, udid):
        client = WebSocketClient(self.service, f"/api/simulators/{udid}/control")
        self.addCleanup(client.close)
        self.assertEqual(client.status, 101)
        return client

    def answers(self, udid, offer_sdp):
        """What refresh, an offer and a new control socket answer for `udid` (asked together, as a
        page does), with the id written as <udid>."""
        same = lambda data: data.replace(udid.encode(), b"<udid>").replace(b"Dying Phone", b"<name>").replace(
            b"Idle Phone", b"<name>")
        asks = {
            "refresh": lambda: self.api("POST", f"/api/simulators/{udid}/refresh"),
            "offer": lambda: self.api("POST", f"/api/simulators/{udid}/webrtc/offer", {"type": "offer", "sdp": offer_sdp}),
            "control": lambda: self.control(udid).recv(),
        }
        with concurrent.futures.ThreadPoolExecutor(len(asks)) as pool:
            got = {name: pool.submit(ask) for name, ask in asks.items()}
            got = {name: future.result() for name, future in got.items()}
        return {"refresh": (got["refresh"].status, same(got["refresh"].body)),
                "offer": (got["offer"].status, same(got["offer"].body)),
                "control": (got["control"][0], same(got["control"][1]))}

    def test_a_device_host_that_dies_ends_the_viewer_and_the_control_socket(self):
        udid = simdevice(self.device_set, "create", "Dying Phone", PHONE, IOS)
        idle = simdevice(self.device_set, "create", "Idle Phone", PHONE, IOS)
        simdevice(self.device_set, "boot", udid)
        self.addCleanup(lambda: simdevice(self.device_set, "shutdown", udid) if host_pid(self.device_set, udid) else None)
        offer_sdp = subprocess.run([harness.webrtc_peer(), "--base-url", self.service.origin(), "--udid", udid, "--print-offer"],
                                   capture_output=True, text=True, timeout=60).stdout
        self.assertIn("m=video", offer_sdp)
        never_booted = self.answers(idle, offer_sdp)
        self.assertNotEqual(never_booted["refresh"][0], 200, never_booted)

        socket = self.control(udid)
        opcode, greeting = socket.recv()
        self.assertEqual((opcode, json.loads(greeting)), (1, {"type": "ready", "udid": udid}))

        report = {}
        viewer = threading.Thread(target=lambda: report.update(json.loads(subprocess.run(
            [harness.webrtc_peer(), "--base-url", self.service.origin(), "--udid", udid,
             "--header", f"x-kelmora-token:{self.service.token}", "--receive-ms", "20000"],
            capture_output=True, text=True, timeout=90,
            preexec_fn=harness.ends_with_test()).stdout or "{}")))
        viewer.start()
        self.addCleanup(viewer.join)
        harness.wait_for(self, lambda: self.log().count(f"WebRTC frame for {udid}") >= 30, timeout=60)

        pid = host_pid(self.device_set, udid)
        self.assertTrue(pid)
        with open(os.path.join(self.device_set, udid, "host.json")) as f:
            host = json.load(f)
        os.kill(pid, signal.SIGKILL)
        self.addCleanup(remove_remains_of_killed_host, host)

        socket.sock.settimeout(15)
        opcode, payload = socket.recv()
        self.assertEqual((opcode, payload), (8, struct.pack("!H", 1001) + REASON), self.service.describe())

        viewer.join()
        context = json.dumps(report)[:2000] + "\n" + self.service.describe()
        self.assertEqual(report.get("httpStatus"), 200, context)
        self.assertGreater(report["framesDecoded"], 0, context)
        # Before, the last picture was sent again and again for the whole receive window (20 s);
        # now the video ends with the session: the service closes the viewer's connection, and the
        # viewer decodes no frame the service did not write before its stream closed. (When the
        # last frame decodes is not judged: a loaded viewer decodes its queue seconds later.)
        self.assertGreaterEqual(report["closedMs"], 0, context)
        log = self.log()
        self.assertIn(f"WebRTC media stream closing for {udid}: frame channel closed", log)
        written = log[:log.index(f"WebRTC media stream closing for {udid}: frame channel closed")]
        self.assertLessEqual(report["framesDecoded"], written.count(f"WebRTC frame for {udid}"), context)
        self.assertIn(f"WebRTC media stream ended for {udid}", log)
        self.assertEqual(log.count(f"Simulator {udid} is no longer running: its live session ends"), 1, log[-4000:])

        self.assertEqual(self.answers(udid, offer_sdp), never_booted)
        state = self.api("GET", f"/api/simulators/{udid}/state")
        self.assertEqual(state.status, 200, state)
        self.assertIn(b"Shutdown", state.body)


if __name__ == "__main__":
    harness.main(netns=True)
