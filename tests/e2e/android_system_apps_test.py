"""The system apps, the example APK and the log of an emulator of the simulated Android SDK,
driven through the command line and the service: the launcher's tiles and `launch` by package
open the system apps (real app processes with scenes to tap, read and go back from), the
package lists name them, the example APK beside the executable installs and runs, and logcat
(the logs route and `kelmora logs`) shows app starts, their output, URL opens and stops; the
first run of `make run`'s recipe (scripts/run-service) installs the example APK on the AVD it
creates."""

import json
import os
import re
import shutil
import subprocess
import tempfile
import unittest

import android_emulator_test as android
import harness

UDID = f"android:{android.AVD}"
SERIAL = "emulator-5554"
SYSTEM_APPS = {"com.android.settings": "Settings", "com.google.android.apps.photos": "Photos",
               "com.android.camera2": "Camera", "com.google.android.apps.maps": "Maps",
               "com.google.android.deskclock": "Clock", "com.android.contacts": "Contacts",
               "com.android.documentsui": "Files"}
EXAMPLE = "com.example.kelmora.notes"
# A threadtime line: date, time, pid, tid, priority, tag, message.
THREADTIME = re.compile(r"^\S+ \S+ +(\d+) +(\d+) ([VDIWEF]) (.*?) *: (.*)$")


def example_apk():
    build = os.path.dirname(os.path.dirname(harness.binary()))
    return os.path.join(build, "share", "kelmora", "examples", "ExampleNotes.apk")


class AndroidSystemAppsTest(android.AndroidServiceCase):

    def cli(self, *args):
        status, out, err = self.kelmora(*args)
        self.assertEqual(status, 0, (args, out, err))
        return out

    def shell(self, *words):
        done = self.adb("-s", SERIAL, "shell", *words)
        self.assertEqual(done.returncode, 0, (words, done.stdout, done.stderr))
        return done.stdout

    def packages(self, *options):
        return [line.removeprefix("package:") for line in self.shell("pm", "list", "packages", *options).splitlines()]

    def screen(self):
        """The labels of the front app's tree, as `describe` reads them."""
        tree = json.loads(self.cli("describe", UDID))
        nodes = []

        def walk(node):
            nodes.append(node)
            for child in node.get("children") or []:
                walk(child)
        for root in tree["roots"]:
            walk(root)
        return {n.get("AXLabel") for n in nodes if n.get("AXLabel")}

    def front_package(self):
        self.shell("uiautomator", "dump", "/sdcard/front.xml")
        xml = self.shell("cat", "/sdcard/front.xml")
        return xml.split('package="', 2)[1].split('"', 1)[0]

    def tap(self, label):
        self.cli("tap", UDID, "--label", label)

    def test_system_apps_open_by_package_and_by_tile(self):
        self.assertEqual(self.post(f"/api/simulators/{UDID}/boot").status, 200)
        system = self.packages("-s")
        for package in SYSTEM_APPS:
            self.assertIn(package, system)
        self.assertEqual(self.packages("-3"), [])
        self.assertEqual(self.packages(), system)

        # By package: Settings in front with a scene of its own, a real process.
        self.cli("launch", UDID, "com.android.settings")
        self.assertEqual(self.front_package(), "com.android.settings")
        labels = self.screen()
        for label in ("Settings", "Network & internet", "Display", "About emulated device"):
            self.assertIn(label, labels)
        # Its process runs under the bundle's path.
        launched = [line for line in self.shell("logcat", "-d").splitlines() if "Launched com.android.settings" in line]
        pid = launched[-1].split("(pid ")[1].rstrip(")")
        with open(f"/proc/{pid}/cmdline", "rb") as f:
            self.assertIn(b"/Settings.app/Settings", f.read())
        # Into a screen, read it, back to the first screen, then the back key to the launcher.
        self.tap("About emulated device")
        self.assertTrue({"Android version", "14", "Model"} <= self.screen())
        self.tap("Back")
        self.assertIn("Network & internet", self.screen())
        self.shell("input", "keyevent", "4")
        self.assertEqual(self.front_package(), "com.android.launcher3")

        # By the launcher's tile: every system app opens with its own screen.
        for package, name in SYSTEM_APPS.items():
            self.tap(name)
            self.assertEqual(self.front_package(), package, name)
            self.assertIn(name, self.screen(), name)
            self.shell("input", "keyevent", "3")
        # Chrome is the browser page; its package and its launcher activity open it as its tile does.
        self.tap("Chrome")
        self.assertEqual(self.front_package(), "com.android.chrome")
        for target in ("com.android.chrome", "com.android.chrome/com.google.android.apps.chrome.Main"):
            self.shell("input", "keyevent", "3")
            self.cli("launch", UDID, target)
            self.assertEqual(self.front_package(), "com.android.chrome", target)
        # A package that is not installed: what to do first, then the device's own words.
        status, out, err = self.kelmora("launch", UDID, "com.example.absent")
        self.assertEqual((status, out), (1, ""), err)
        self.assertIn("HTTP 404", err)
        self.assertIn(f"com.example.absent is not installed on this emulator: install it with "
                      f"`kelmora install {UDID} PATH.apk`. ", err)
        self.assertIn("unable to resolve Intent", err)

        # A tap inside a system app does what its scene says.
        self.cli("launch", UDID, "com.android.camera2")
        self.assertIn("Ready", self.screen())
        self.tap("Shutter")
        self.assertIn("Photo saved", self.screen())

    def test_example_apk_installs_and_runs(self):
        self.assertTrue(os.path.isfile(example_apk()), example_apk())
        self.assertEqual(self.post(f"/api/simulators/{UDID}/boot").status, 200)
        installed = self.post(f"/api/simulators/{UDID}/install", {"appPath": example_apk()})
        self.assertEqual(installed.status, 200, installed)
        self.assertEqual(self.packages("-3"), [EXAMPLE])
        self.cli("launch", UDID, EXAMPLE)
        self.assertIn("No notes yet", self.screen())
        self.tap("New note")
        self.tap("Title")
        self.cli("type", UDID, "Milk")
        self.assertIn("Milk", self.screen())
        self.tap("Save")
        self.assertIn("Note saved", self.screen())

    def test_logcat_records_starts_output_urls_and_stops(self):
        self.assertEqual(self.post(f"/api/simulators/{UDID}/boot").status, 200)
        self.assertEqual(self.post(f"/api/simulators/{UDID}/install", {"appPath": example_apk()}).status, 200)
        self.cli("launch", UDID, EXAMPLE)
        self.tap("New note")
        self.shell("input", "keyevent", "3")
        self.tap("Clock")
        self.cli("open-url", UDID, "https://example.com/logs")
        self.shell("am", "force-stop", EXAMPLE)

        emulator = self.emulator_record(android.AVD)["pid"]
        lines = self.shell("logcat", "-d").splitlines()

        def record(text):
            """(pid, priority, tag, message) of the first line holding `text`."""
            found = [THREADTIME.match(line) for line in lines if text in line]
            self.assertTrue(found and found[0], (text, lines))
            return found[0].group(1, 3, 4, 5)
        started = record(f"Launched {EXAMPLE}")
        self.assertEqual(started[:3], (str(emulator), "I", "ActivityManager"))
        app_pid = started[3].split("(pid ")[1].rstrip(")")
        self.assertEqual(record("Example Notes started")[:3], (app_pid, "I", EXAMPLE))
        self.assertEqual(record("Clock: 1 alarm scheduled")[2], "com.google.android.deskclock")
        self.assertEqual(record("Opened https://example.com/logs")[2], "ActivityManager")
        self.assertEqual(record(f"Force stopping {EXAMPLE}")[2], "ActivityManager")
        died = f"Process {EXAMPLE} (pid {app_pid}) has died"
        harness.wait_for(self, lambda: died in self.shell("logcat", "-d"), timeout=20)

        # The same records reach the logs route and `kelmora logs`, each with its level.
        entries = self.service.get(f"/api/simulators/{UDID}/logs?limit=1000").json()["entries"]
        messages = [e["message"] for e in entries]
        for text in (f"Launched {EXAMPLE}", "Example Notes started", "Opened https://example.com/logs",
                     f"Process {EXAMPLE} (pid {app_pid}) has died"):
            self.assertTrue(any(text in m for m in messages), (text, messages))
        self.assertEqual({e["level"] for e in entries if "Example Notes started" in e["message"]}, {"info"})
        cli = json.loads(self.cli("logs", UDID))["entries"]
        self.assertTrue(any("Example Notes started" in e["message"] for e in cli), cli)


class FirstRunTest(unittest.TestCase):
    def test_run_service_installs_the_example_apk_on_its_avd(self):
        home = tempfile.mkdtemp(prefix="kr-", dir="/tmp")
        self.addCleanup(shutil.rmtree, home, True)  # also ends the iPhone the first run boots
        root = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
        build = os.path.dirname(os.path.dirname(harness.binary()))
        env = {"PATH": os.environ.get("PATH", "/usr/bin:/bin"), "HOME": home, "TMPDIR": home,
               "KELMORA_BUILD_DIR": build, "KELMORA_LOG": "warn"}
        # The recipe up to the service, which then only shows its help.
        done = subprocess.run([os.path.join(root, "scripts", "run-service"), "--help"], env=env,
                              capture_output=True, text=True, timeout=120)
        self.assertEqual(done.returncode, 0, done)
        self.assertNotIn("could not install", done.stderr)
        sdk = os.path.join(build, "share", "kelmora", "platform", "Library", "Android", "sdk")
        user_home = os.path.join(home, ".local", "share", "kelmora", "simulated", "Android")
        android_env = {**env, "ANDROID_HOME": sdk, "ANDROID_USER_HOME": user_home,
                       "ANDROID_AVD_HOME": os.path.join(user_home, "avd")}
        adb = os.path.join(sdk, "platform-tools", "adb")
        run = lambda *args: subprocess.run(args, env=android_env, capture_output=True, text=True, timeout=60)  # noqa: E731
        self.assertEqual(run(adb, "devices").stdout, "List of devices attached\n\n")  # stopped again

        emulator = harness.popen([os.path.join(sdk, "emulator", "emulator"), "-avd", android.AVD, "-no-window"],
                                 env=android_env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        self.addCleanup(emulator.wait, 30)
        self.addCleanup(run, adb, "-e", "emu", "kill")
        self.assertEqual(run("timeout", "30", adb, "-e", "wait-for-device").returncode, 0)
        self.assertEqual(run(adb, "-e", "shell", "pm", "list", "packages", "-3").stdout, f"package:{EXAMPLE}\n")


if __name__ == "__main__":
    harness.main(netns=True, private_shm=True)
