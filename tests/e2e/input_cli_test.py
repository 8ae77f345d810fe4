"""`kelmora key`, `key-sequence`, `key-combo`, `type`, `button`, `crown`, `dismiss-keyboard`, `home`,
`app-switcher`, `rotate-left` and `rotate-right` as the built executable runs them against a
simulated phone: through the service when one is named, in this process otherwise (the device
host's event log shows the keys either way), the acknowledgement printed, and the refusals."""

import json
import os
import socket
import subprocess
import time
import unittest

import harness
from simulated_devices import device_events, start_with_booted_phone

MODIFIER_KEYS = range(224, 232)
# A Home press that starts within this of the last Home release is a double press (App Switcher).
DOUBLE_PRESS_NS = 400_000_000


def pretty(value):
    return json.dumps(value, indent=2) + "\n"


class InputCliTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        start_with_booted_phone(cls, "Keys Phone", "com.example.login")

    def setUp(self):
        self.work = os.path.join(self.service.dir, "cli")
        os.makedirs(self.work, exist_ok=True)

    def kelmora(self, *args, through_service=True, stdin=None, server_url=None):
        env = {"PATH": os.environ.get("PATH", "/usr/bin:/bin"), "HOME": self.work, "TMPDIR": self.work,
               "KELMORA_LOG": "warn", "KELMORA_DEVICE_SET": self.device_set}
        if through_service:
            env.update(KELMORA_SERVER_URL=server_url or self.service.url("/"), KELMORA_ACCESS_TOKEN=self.service.token)
        done = subprocess.run([harness.binary(), *args], cwd=self.work, env=env, capture_output=True, text=True,
                              input=stdin, timeout=120)
        return done.returncode, done.stdout, done.stderr

    def ok(self, action, *args, **kwargs):
        status, out, err = self.kelmora(action, self.udid, *args, **kwargs)
        self.assertEqual((status, err), (0, ""), out)
        self.assertEqual(out, pretty({"action": action, "ok": True, "udid": self.udid}))

    def events_after(self, run):
        before = len(device_events(self.device_set, self.udid))
        run()
        return device_events(self.device_set, self.udid)[before:]

    def close_double_press_window(self):
        """Waits out the double-press window of the last Home release, so the next press stands alone."""
        ups = [e["timeNs"] for e in device_events(self.device_set, self.udid, "hid")
               if e["usage"] == 64 and e["operation"] == "up"]
        if ups:
            time.sleep(max(0, ups[-1] + DOUBLE_PRESS_NS - time.monotonic_ns()) / 1e9)

    def presses(self, run):
        """(usage, held modifier keys) of every non-modifier key pressed down while `run` ran."""
        return [(e["keyCode"], sorted(e.get("modifiers", []))) for e in self.events_after(run)
                if e["type"] == "key" and e["direction"] == "down" and e["keyCode"] not in MODIFIER_KEYS]

    def test_key_commands_press_the_same_keys_on_either_road(self):
        cases = [
            (("key", "enter"), [(40, [])]),
            (("key", "40"), [(40, [])]),
            (("key", "a", "--modifiers", "9"), [(4, [225, 227])]),
            (("key-sequence", "--keycodes", "a, b ,c"), [(4, []), (5, []), (6, [])]),
            (("key-sequence", "--keys", "tab", "--delay-ms", "0"), [(43, [])]),
            (("key-combo", "--modifiers", "cmd,shift", "--key", "z"), [(29, [225, 227])]),
            (("dismiss-keyboard",), [(41, [])]),
        ]
        for through_service in (True, False):
            for (action, *args), expected in cases:
                with self.subTest(action=action, args=args, through_service=through_service):
                    got = self.presses(lambda: self.ok(action, *args, through_service=through_service))
                    self.assertEqual([(k, sorted(set(m))) for k, m in got], expected)

    def test_a_key_hold_goes_in_process_even_with_a_service(self):
        events = self.events_after(lambda: self.ok("key", "a", "--duration-ms", "200"))
        keys = [e for e in events if e["type"] == "key"]
        self.assertEqual([(e["keyCode"], e["direction"]) for e in keys], [(4, "down"), (4, "up")])
        self.assertGreaterEqual(keys[1]["timeNs"] - keys[0]["timeNs"], 200_000_000)

    def test_a_failure_on_the_service_road_says_what_the_command_was_doing(self):
        with socket.socket() as s:
            s.bind(("127.0.0.1", 0))
            dead = f"http://127.0.0.1:{s.getsockname()[1]}"
        for args, doing in [(("key", "a"), f"send key a to {self.udid}"),
                            (("button", "lock"), f"press button lock on {self.udid}"),
                            (("home",), f"home on {self.udid}")]:
            with self.subTest(args=args):
                status, out, err = self.kelmora(args[0], self.udid, *args[1:], server_url=dead)
                self.assertEqual((status, out), (1, ""), err)
                head = f"Error: {doing}\n\nCaused by:\n    0: connect to KelMora service at {dead}\n    1: "
                self.assertTrue(err.startswith(head), err)
                self.assertEqual(err.count("\n"), 5, err)

    def test_a_named_service_carries_every_press_but_holds_and_typing(self):
        with socket.socket() as s:
            s.bind(("127.0.0.1", 0))
            dead = f"http://127.0.0.1:{s.getsockname()[1]}"
        for args, through_service in [(("key", "a"), True), (("key", "a", "--duration-ms", "20"), False),
                                      (("key-sequence", "--keys", "a"), True), (("button", "lock"), True),
                                      (("crown",), True), (("home",), True), (("type", "a"), False)]:
            with self.subTest(args=args):
                status, out, err = self.kelmora(args[0], self.udid, *args[1:], server_url=dead)
                if through_service:
                    self.assertEqual((status, out), (1, ""), err)
                    self.assertTrue(err.startswith("Error: "), err)
                else:
                    self.assertEqual((status, err), (0, ""), out)

    def test_type_goes_in_process_and_shifts_what_needs_it(self):
        # Even with a service named, an iOS device is typed into from this process.
        self.assertEqual(self.presses(lambda: self.ok("type", "Hi!", "--delay-ms", "0")),
                         [(11, [225]), (12, []), (30, [225])])
        path = os.path.join(self.work, "text.txt")
        with open(path, "w") as f:
            f.write("ok\n")
        self.assertEqual(self.presses(lambda: self.ok("type", "--file", path, through_service=False)),
                         [(18, []), (14, []), (40, [])])
        self.assertEqual(self.presses(lambda: self.ok("type", "--stdin", stdin="a b")),
                         [(4, []), (44, []), (5, [])])

    def test_a_positional_text_is_typed_as_written(self):
        # Leading and trailing spaces are typed; a text of only spaces is a text. Of two values
        # the first is the device, trimmed.
        cases = [
            ((" C ",), [(44, []), (6, [225]), (44, [])]),
            (("  ",), [(44, []), (44, [])]),
        ]
        for args, expected in cases:
            with self.subTest(args=args):
                self.assertEqual(self.presses(lambda: self.ok("type", *args, "--delay-ms", "0")), expected)
        status, out, err = self.kelmora("type", f" {self.udid} ", " a", "--delay-ms", "0")
        self.assertEqual((status, err), (0, ""), out)

    def test_hardware_commands_reach_the_device_on_either_road(self):
        cases = [
            (("home",), {("home", None)}),
            # Two presses: the first shows Home, the second, within the window, App Switcher.
            (("app-switcher",), {("home", None), ("appSwitcher", None)}),
            (("button", "lock"), {("button", 3)}),
            (("rotate-left",), {("orientation", 3)}),
            (("rotate-right",), {("orientation", 4)}),
        ]
        for through_service in (True, False):
            for (action, *args), expected in cases:
                with self.subTest(action=action, through_service=through_service):
                    self.close_double_press_window()
                    events = self.events_after(lambda: self.ok(action, *args, through_service=through_service))
                    self.assertEqual({(e["type"], e.get("code")) for e in events
                                      if e["type"] not in ("service", "hid", "notification")}, expected)
        # The phone has no Digital Crown: the native layer refuses, whichever road is taken.
        status, out, err = self.kelmora("crown", self.udid, through_service=False)
        self.assertEqual((status, out), (1, ""), err)
        self.assertTrue(err.startswith("Error: "), err)

    def test_refusals(self):
        u = self.udid
        cases = [
            (("key", u, "nope"), 1, "Error: Unsupported key `nope`."),
            (("key",), 1, "Error: key requires KEY."),
            (("key-sequence", u, "--keycodes", " , "), 1, "Error: Key sequence must include at least one key."),
            (("key-combo", u, "--modifiers", "cmd+shift", "--key", "z"), 1, "Error: Unsupported modifier `cmd+shift`."),
            (("type", "--device", u), 1, "Error: Specify exactly one input source: text argument, --stdin, or --file."),
            (("type", u, "h\u00e9llo"), 1,
             "Error: Unsupported character for HID typing: '\u00e9' (character 2 of the text); nothing was typed."),
            (("button",), 1, "Error: button requires BUTTON."),
            (("key", u, "--modifiers", "x", "a"), 2, None),
        ]
        for args, status, message in cases:
            with self.subTest(args=args):
                done = []
                pressed = self.presses(lambda: done.extend(self.kelmora(*args)))
                self.assertEqual(tuple(done[:2]), (status, ""), done[2])
                if message:
                    self.assertEqual(done[2], message + "\n")
                # A text that cannot be typed whole is not typed at all.
                self.assertEqual(pressed, [])


if __name__ == "__main__":
    harness.main()
