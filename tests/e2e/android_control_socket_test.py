"""The control WebSocket of an Android emulator (GET /api/simulators/android:<avd>/control and
/input) on the simulated Android SDK: the greeting, then each message on the booted emulator
through its console (touches) and its device shell (keys, buttons, rotation, dark mode), with
refused and unreadable messages dropped while the connection goes on, and nothing sent back."""

import json
import math
import os
import re
import unittest

import android_emulator_test as android
import harness
from websocket_client import WebSocketClient

AVD = android.AVD
UDID = f"android:{AVD}"


class AndroidControlSocketTest(android.AndroidServiceCase):
    def shell(self, *words):
        done = self.adb("-s", "emulator-5554", "shell", *words)
        self.assertEqual(done.returncode, 0, done)
        return done.stdout

    def events(self, kind):
        path = os.path.join(self.avd_home, f"{AVD}.avd", "device", "events.ndjson")
        if not os.path.exists(path):
            return []
        with open(path) as f:
            return [e for e in (json.loads(line) for line in f if line.strip()) if e.get("type") == kind]

    def inputs(self):
        """The argument lists the device's `input` command received, in order."""
        with open(os.path.join(self.user_home, "kelmora", "calls.ndjson")) as f:
            return [c["argv"] for c in (json.loads(line) for line in f if line.strip()) if c["tool"] == "input"]

    def wait_input(self, argv, count=1):
        """Waits until `argv` reached `input` `count` times; the inputs then."""
        return harness.wait_for(self, lambda: (got := self.inputs()).count(argv) >= count and got)

    def orientation(self):
        return int(re.search(r"mCurrentOrientation=(\d)", self.shell("dumpsys", "display")).group(1))

    def open(self, route):
        client = WebSocketClient(self.service, f"/api/simulators/{UDID}/{route}")
        self.addCleanup(client.close)
        self.assertEqual(client.status, 101)
        self.assertEqual(client.recv(), (1, b'{"platform":"android-emulator","type":"ready","udid":"%s"}' % UDID.encode()))
        return client

    def send(self, client, message):
        client.send(json.dumps(message))

    def test_messages_drive_the_emulator(self):
        self.assertEqual(self.post(f"/api/simulators/{UDID}/boot").status, 200)
        width, height = map(int, re.search(r"(\d+)x(\d+)", self.shell("wm", "size")).groups())
        client = self.open("control")

        # Touches go to the console in display pixels: x 1.5 reaches the bridge and is clamped there.
        self.send(client, {"type": "touch", "phase": "began", "x": 1.5, "y": 0.5})
        self.send(client, {"type": "edgeTouch", "phase": "ended", "x": 0, "y": 1, "edge": "left"})
        mice = harness.wait_for(self, lambda: len(m := self.events("mouse")) >= 2 and m)
        self.assertEqual([(m["x"], m["y"], m["buttons"]) for m in mice],
                         [(width - 1, math.floor((height - 1) / 2 + 0.5), 1), (0, height - 1, 0)])

        # A key; a button edge "down" does nothing, "up" presses the button once.
        self.send(client, {"type": "key", "keyCode": 40})
        self.send(client, {"type": "button", "button": "home", "phase": "down"})
        self.send(client, {"type": "key", "keyCode": 41})
        got = self.wait_input(["keyevent", "111"])
        self.assertEqual(got, [["keyevent", "66"], ["keyevent", "111"]])
        self.send(client, {"type": "button", "button": "home", "phase": "up", "durationMs": 100})
        self.assertEqual(self.wait_input(["keyevent", "3"])[2:], [["keyevent", "3"]])

        # Rotation and dark mode, as the device reports them.
        self.assertEqual(self.orientation(), 0)
        self.send(client, {"type": "rotateRight"})
        harness.wait_for(self, lambda: self.orientation() == 1)
        self.assertIn("no", self.shell("cmd", "uimode", "night"))
        self.send(client, {"type": "toggleAppearance"})
        harness.wait_for(self, lambda: "yes" in self.shell("cmd", "uimode", "night"))

        # Refused and unreadable messages change nothing; the next message still runs.
        before = self.inputs()
        self.send(client, {"type": "crown", "delta": 1})
        self.send(client, {"type": "toggleSoftwareKeyboard"})
        client.send("not json")
        client.send(b"\xff\xfe", opcode=2)
        self.send(client, {"type": "button", "button": "home", "phase": "Up"})
        client.send(json.dumps({"type": "key", "keyCode": 42}).encode(), opcode=2)
        self.assertEqual(self.wait_input(["keyevent", "67"])[len(before):], [["keyevent", "67"]])
        self.assertEqual(self.orientation(), 1)
        self.assertEqual(len(self.events("mouse")), 2)

        # The same on the /input route; neither connection was sent anything but its greeting.
        other = self.open("input")
        self.send(other, {"type": "home"})
        self.wait_input(["keyevent", "3"], count=2)
        for socket in (client, other):
            socket.send(b"\x03\xe8", opcode=8)
            self.assertEqual(socket.recv()[0], 8)


if __name__ == "__main__":
    harness.main(netns=True, private_shm=True)
