"""The device chrome routes on a running service against the simulated platform's device-type
resources: the profile, the chrome image, button images and the screen mask of a composite
phone, a sliced phone, a watch with a screen mask and a tablet, checked by pixel probes."""

import unittest

import harness
import png_probe
from simulated_devices import IOS, WATCH_OS, short_device_set, simdevice

SE = "com.apple.CoreSimulator.SimDeviceType.iPhone-SE-3rd-generation"
PHONE15 = "com.apple.CoreSimulator.SimDeviceType.iPhone-15"
WATCH41 = "com.apple.CoreSimulator.SimDeviceType.Apple-Watch-Series-9-41mm"
WATCH45 = "com.apple.CoreSimulator.SimDeviceType.Apple-Watch-Series-9-45mm"
IPAD10 = "com.apple.CoreSimulator.SimDeviceType.iPad-10th-generation"

PROFILE_KEYS = ["totalWidth", "totalHeight", "screenX", "screenY", "screenWidth", "screenHeight", "contentX",
                "contentY", "contentWidth", "contentHeight", "cornerRadius", "hasScreenMask", "buttons"]

SILVER = (199, 201, 204, 255)
BODY = (41, 41, 46, 255)
CLEAR_ALPHA = 0


class DeviceChromeTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.device_set = short_device_set(cls)
        cls.service = harness.start(cls, env={"KELMORA_DEVICE_SET": cls.device_set, "KELMORA_LOG": "warn"})
        cls.se = simdevice(cls.device_set, "create", "Composite Phone", SE, IOS)
        cls.sliced = simdevice(cls.device_set, "create", "Sliced Phone", PHONE15, IOS)
        cls.watch = simdevice(cls.device_set, "create", "Masked Watch", WATCH41, WATCH_OS)
        cls.tablet = simdevice(cls.device_set, "create", "Padded Tablet", IPAD10, IOS)
        # Its mask is larger than the composite's black screen: the scan's bounds are rejected.
        cls.wide_watch = simdevice(cls.device_set, "create", "Unmatched Watch", WATCH45, WATCH_OS)

    def get(self, udid, tail, status=200):
        reply = self.service.get(f"/api/simulators/{udid}/{tail}")
        self.assertEqual(reply.status, status, reply)
        return reply

    def png(self, udid, tail):
        reply = self.get(udid, tail)
        self.assertEqual(reply.header("Content-Type"), "image/png")
        self.assertEqual(reply.header("Cache-Control"), "private, max-age=86400")
        return png_probe.read(reply.body)

    def profile(self, udid):
        profile = self.get(udid, "chrome-profile").json()
        self.assertEqual(list(profile), PROFILE_KEYS)
        return profile

    def assertPixel(self, image, unit, expected, tolerance=3):
        got = image.unit(*unit)
        self.assertTrue(all(abs(a - b) <= tolerance for a, b in zip(got, expected)), f"{unit}: {got} != {expected}")

    def assertClear(self, image, unit):
        self.assertEqual(image.unit(*unit)[3], CLEAR_ALPHA, unit)

    def assertOpaque(self, image, unit):
        self.assertEqual(image.unit(*unit)[3], 255, unit)

    def test_profiles_of_each_device_type(self):
        cases = [
            # udid, frame and screen numbers, button (name, x, y, width, height, onTop)
            (self.se, {"totalWidth": 438, "totalHeight": 867, "screenX": 33, "screenY": 100, "screenWidth": 375,
                       "screenHeight": 667, "contentX": 33, "cornerRadius": 0, "hasScreenMask": False},
             [("side-button", 433, 150, 4, 60, False), ("volume-up", 4, 180, 4, 40, False),
              ("volume-down", 4, 240, 4, 40, False), ("home", 198, 811, 45, 45, True)]),
            (self.sliced, {"totalWidth": 441, "totalHeight": 892, "screenX": 24, "screenY": 20, "screenWidth": 393,
                           "screenHeight": 852, "cornerRadius": 35, "hasScreenMask": False},
             [("side-button", 437, 200, 4, 100, False), ("action", 0, 150, 4, 30, False),
              ("volume-up", 0, 220, 4, 60, False), ("volume-down", 0, 300, 4, 60, False)]),
            (self.watch, {"totalWidth": 256, "totalHeight": 300, "screenX": 34, "screenY": 42, "screenWidth": 176,
                          "screenHeight": 215, "contentX": 38, "contentWidth": 168, "hasScreenMask": True},
             [("digital-crown", 240, 80, 16, 60, True), ("side-button", 236, 150, 12, 80, False)]),
            # No black-screen match: border rect, no padding inset, no side-button shift.
            (self.wide_watch, {"totalWidth": 256, "screenX": 34, "screenY": 42, "screenWidth": 176, "screenHeight": 215,
                               "contentWidth": 198 * 215 / 242, "contentHeight": 215,
                               "contentX": 34 + (176 - 198 * 215 / 242) / 2, "hasScreenMask": True},
             [("digital-crown", 240, 80, 16, 60, True), ("side-button", 240, 150, 12, 80, False)]),
            (self.tablet, {"totalWidth": 960, "totalHeight": 1320, "screenX": 70, "screenY": 70, "screenWidth": 820,
                           "screenHeight": 1180, "cornerRadius": 20, "hasScreenMask": False},
             [("top-button", 790, 4, 60, 6, False), ("volume-up", 950, 130, 6, 60, False),
              ("volume-down", 950, 210, 6, 60, False)]),
        ]
        for udid, numbers, buttons in cases:
            with self.subTest(udid=udid):
                profile = self.profile(udid)
                for key, value in numbers.items():
                    self.assertAlmostEqual(profile[key], value, places=3, msg=key)
                got = [(b["name"], b["x"], b["y"], b["width"], b["height"], b["onTop"]) for b in profile["buttons"]]
                self.assertEqual(got, buttons)

    def test_button_profile_keys(self):
        side, volume_up = self.profile(self.se)["buttons"][:2]
        self.assertEqual(side["label"], "Side Button")
        self.assertEqual((side["usagePage"], side["usage"]), (12, 48))
        self.assertEqual(side["rolloverOffset"], {"x": 1.0, "y": 150.0})
        self.assertEqual(volume_up["label"], "volume-up")
        self.assertEqual((volume_up["imageDownName"], volume_up["imageDownDrawMode"]), ("VolumeUpDown", "replace"))
        self.assertIsNone(side["imageDownName"])
        crown = self.profile(self.watch)["buttons"][0]
        self.assertEqual((crown["type"], crown["normalOffset"]), ("crown", {"x": 0.0, "y": 80.0}))

    def test_watch_content_is_fitted_inside_the_black_screen_and_rounded_by_the_mask(self):
        profile = self.profile(self.watch)
        self.assertAlmostEqual(profile["contentHeight"], 215 * 168 / 176, places=3)
        self.assertGreater(profile["cornerRadius"], 15)
        self.assertLess(profile["cornerRadius"], 30)

    def test_composite_phone_image(self):
        image = self.png(self.se, "chrome.png")
        self.assertEqual((image.width, image.height), (438 * 3, 867 * 3))
        self.assertClear(image, (33 + 187, 100 + 333))       # the screen opening
        self.assertPixel(image, (8 + 12, 50), BODY)          # the body
        self.assertPixel(image, (433 + 2, 180), SILVER)      # side button beside the body
        self.assertPixel(image, (3, 120), SILVER)            # the unnamed input is drawn
        self.assertPixel(image, (198 + 22, 811 + 22), (77, 77, 82, 255))  # home button over the body
        bare = self.png(self.se, "chrome.png?buttons=FALSE")
        self.assertEqual((bare.width, bare.height), (image.width, image.height))
        self.assertClear(bare, (433 + 2, 180))
        self.assertClear(bare, (3, 120))
        self.assertPixel(bare, (198 + 22, 811 + 22), BODY)
        with_zero = self.png(self.se, "chrome.png?buttons=0")
        self.assertPixel(with_zero, (433 + 2, 180), SILVER)

    def test_sliced_phone_image_has_slices_sensor_bar_and_opening(self):
        image = self.png(self.sliced, "chrome.png")
        self.assertEqual((image.width, image.height), (441 * 3, 892 * 3))
        for unit in [(4 + 10, 10), (4 + 10, 446), (4 + 420, 880)]:
            self.assertPixel(image, unit, BODY)
        self.assertPixel(image, (158 + 62, 20 + 15), (0, 0, 0, 255))  # sensor bar at the top of the screen
        self.assertClear(image, (24 + 196, 20 + 426))

    def test_watch_image_is_cleared_through_the_mask(self):
        image = self.png(self.watch, "chrome.png")
        self.assertEqual((image.width, image.height), (256 * 3, 300 * 3))
        self.assertClear(image, (38 + 84, 142))                 # content centre
        self.assertPixel(image, (38 + 1, 48), (0, 0, 0, 255))   # mask corner keeps the black screen
        self.assertPixel(image, (35, 142), (0, 0, 0, 255))      # black screen outside the content
        self.assertPixel(image, (242, 110), SILVER)             # crown, on top

    def test_tablet_image_rounds_the_opening(self):
        image = self.png(self.tablet, "chrome.png")
        self.assertEqual((image.width, image.height), (960 * 3, 1320 * 3))
        self.assertOpaque(image, (70, 70))          # inside the 20-unit corner
        self.assertClear(image, (70 + 25, 70))
        self.assertClear(image, (70 + 410, 70 + 590))
        self.assertClear(image, (5, 5))             # device padding

    def test_screen_masks(self):
        mask = self.png(self.watch, "screen-mask.png")
        self.assertEqual((mask.width, mask.height), (176, 215))
        self.assertEqual(mask.pixel(0, 0)[3], 0)
        self.assertEqual(mask.pixel(88, 107), (255, 255, 255, 255))
        # A phone's mask file is served although its profile says it has none.
        self.assertEqual(png_probe.read(self.get(self.sliced, "screen-mask.png").body).width, 393)
        reply = self.get(self.se, "screen-mask.png", status=500)
        self.assertEqual(reply.json(), {"error": "The device profile for iPhone SE (3rd generation) did not specify a framebuffer mask."})

    def test_button_names_and_the_down_fallback(self):
        red, silver = (230, 51, 51, 255), SILVER
        cases = [
            # path tail, expected colour, size in pixels
            ("chrome-button/volume-up", silver, (12, 120)),
            ("chrome-button/Volume-Up.png", silver, (12, 120)),
            ("chrome-button/volume-up?pressed=%20YES", red, (12, 120)),
            ("chrome-button/volume-up?pressed=maybe", silver, (12, 120)),
            ("chrome-button/volume-up-down", red, (12, 120)),          # no such button: volume-up pressed
            ("chrome-button/volume-up-down.png", red, (12, 120)),
            ("chrome-button/side-button-down", silver, (12, 180)),     # pressed without imageDown
        ]
        for tail, colour, size in cases:
            with self.subTest(tail=tail):
                image = self.png(self.se, tail)
                self.assertEqual((image.width, image.height), size)
                self.assertPixel(image, (0, 5), colour)
        # A button whose own name ends in -down is served as itself.
        self.assertEqual(self.png(self.tablet, "chrome-button/volume-down").height, 180)

    def test_failures(self):
        cases = [
            (self.se, "chrome-button/home-down?pressed=false", 500,
             "The device chrome did not expose a button named `home-down`."),
            (self.se, "chrome-button/Nothing.png", 500, "The device chrome did not expose a button named `Nothing`."),
            ("android:Pixel", "chrome.png", 404, "Unknown device android:Pixel. Android SDK binary not found at "),
            ("android:Pixel", "screen-mask.png", 404, "Unknown device android:Pixel. Android SDK binary not found at "),
        ]
        for udid, tail, status, text in cases:
            with self.subTest(tail=tail, udid=udid):
                self.assertTrue(self.get(udid, tail, status=status).json()["error"].startswith(text))
        self.assertEqual(self.get("-h", "chrome.png", status=400).status, 400)
        unknown = self.get("0000-unknown", "chrome-profile", status=404).json()["error"]
        self.assertEqual(unknown, "Unknown device 0000-unknown. Run `kelmora list` to see the available devices.")


if __name__ == "__main__":
    harness.main()
