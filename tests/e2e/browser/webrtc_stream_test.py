"""Headless Chromium watches a booted simulated device over WebRTC: the answer's video decodes
at the answer's size, a touch sent on the control data channel and one sent on the control
WebSocket reach the device and show their marks in the video's picture, the browser's real
stream statistics reach the metrics answer over HTTP and the telemetry channel, and killing the
browser outright ends the stream within 15 seconds, leaving the stream counters balanced. Runs in a private network namespace;
ICE uses loopback candidates only."""

import json
import os
import shutil
import subprocess
import sys
import tempfile
import time
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), ".."))
import harness  # noqa: E402
from simulated_devices import IOS, PHONE, short_device_set, simdevice  # noqa: E402

INDEX = b"<!doctype html><html><head><meta charset='utf-8'><title>viewer</title></head><body></body></html>"


def device_events(device_set, udid):
    for root, _dirs, files in os.walk(device_set):
        if "events.ndjson" in files and udid in root:
            with open(os.path.join(root, "events.ndjson")) as f:
                return [json.loads(line) for line in f if line.strip()]
    return []


class WebRtcStreamTest(unittest.TestCase):
    def start_stun_server(self):
        """A STUN server on loopback (coturn), so gathering completes at once and nothing
        reaches for a public server."""
        if shutil.which("turnserver") is None:
            return
        log_dir = tempfile.mkdtemp(prefix="kelmora-turn-")
        self.addCleanup(shutil.rmtree, log_dir, True)
        server = harness.popen(["turnserver", "-n", "--listening-ip=127.0.0.1", "--listening-port=3478",
                                "--no-tls", "--no-dtls", "--no-cli", "--stun-only", "--allow-loopback-peers",
                                f"--log-file={log_dir}/turn.log", "--simple-log"],
                               stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        self.addCleanup(server.wait)
        self.addCleanup(server.terminate)
        time.sleep(0.3)

    def test_chromium_watches_and_touches_a_simulated_device(self):
        harness.require_browser(self)

        device_set = short_device_set(self)
        self.start_stun_server()
        service = harness.start(self, client_files={"index.html": INDEX}, env={
            "KELMORA_DEVICE_SET": device_set,
            "KELMORA_LOG": "warn,kelmora::webrtc=info",
            # Nothing leaves the machine: no STUN server at all, loopback host candidates.
            "KELMORA_WEBRTC_ICE_SERVERS": "stun:127.0.0.1:3478",
            "KELMORA_WEBRTC_TEST_LOOPBACK_CANDIDATES": "1",
        })
        udid = simdevice(device_set, "create", "Viewer Phone", PHONE, IOS)
        simdevice(device_set, "boot", udid)
        self.addCleanup(lambda: simdevice(device_set, "shutdown", udid))

        profile, tmp = harness.browser_folder(self)
        steps, printed = harness.run_viewer("webrtc_viewer.mjs", service.origin(), udid, profile, home=service.home,
                                            tmp=tmp)
        context = printed + "\n" + service.describe()
        self.assertIn("offer", steps, context)
        offer = steps["offer"]
        self.assertEqual(offer["status"], 200, context)
        samples = offer["samples"]
        self.assertGreaterEqual(len(samples), 2, context)
        self.assertGreater(samples[-1]["framesDecoded"], samples[0]["framesDecoded"], context)
        # 4:2:0 pictures have even sides: an odd display side is coded one pixel wider.
        width, height = samples[-1]["width"], samples[-1]["height"]
        self.assertIn(width - offer["video"]["width"], (0, 1), context)
        self.assertIn(height - offer["video"]["height"], (0, 1), context)
        self.assertRegex(offer["answerSdp"], r"a=fmtp:\d+ level-asymmetry-allowed=1;packetization-mode=1;"
                                             r"profile-level-id=[0-9a-f]{6}\r\n")

        # The browser's real statistics, sent over HTTP and over the telemetry channel just before
        # the kill, are listed by the metrics answer with all their keys, sorted.
        stats = steps.get("stats", {})
        self.assertTrue(stats.get("sent"), context)
        self.assertEqual(stats["status"], 200, context)
        self.assertTrue(stats["arrived"], context)
        self.assertGreater(stats["posted"]["decodedFrames"], 0, context)
        metrics = service.get("/api/metrics").json()
        reports = {r["kind"]: r for r in metrics["client_streams"] if r["clientId"] == "browser-test"}
        for kind, sent in (("stream", stats["posted"]), ("webrtc", stats["overChannel"])):
            self.assertIn(kind, reports, json.dumps(metrics)[:3000])
            report = reports[kind]
            self.assertEqual(list(report), sorted(report))
            self.assertEqual(len(report), 51)
            self.assertEqual({key: report[key] for key in sent}, sent)

        self.assertIn("killed", steps, context)
        killed = steps["killed"]["at"] / 1000.0
        ended = None
        while time.time() < killed + 20:
            if b"WebRTC media stream ended for " + udid.encode() in service.stdout():
                ended = time.time()
                break
            time.sleep(0.25)
        self.assertIsNotNone(ended, service.describe())
        self.assertLess(ended - killed, 15, service.describe())
        print(f"first decoded frame {samples[0]['at']:.0f} ms after the offer; stream ended {ended - killed:.1f} s "
              "after the browser was killed")

        # One viewer came and went; what it was sent was encoded first.
        def counters_after_the_stream():
            answer = service.get("/api/metrics").json()
            return answer if answer["subscribers_disconnected"] >= 1 else None
        counters = harness.wait_for(self, counters_after_the_stream)
        context = json.dumps(counters)[:3000]
        self.assertEqual((counters["subscribers_connected"], counters["subscribers_disconnected"],
                          counters["active_streams"]), (1, 1, 0), context)
        self.assertGreater(counters["frames_sent"], 0, context)
        self.assertGreaterEqual(counters["frames_encoded"], counters["frames_sent"], context)
        self.assertGreaterEqual(counters["keyframes_encoded"], 1, context)
        self.assertGreaterEqual(counters["keyframe_requests"], 1, context)
        self.assertGreaterEqual(counters["stream_pipeline_resets"], 1, context)
        self.assertEqual((counters["max_send_queue_depth"], counters["latest_first_frame_ms"],
                          counters["avg_send_queue_depth"]), (0, 0, 1.0), context)
        encoders = {e["udid"]: e["encoder"] for e in counters["encoders"]}
        self.assertGreater(encoders.get(udid, {}).get("outputFrames", 0), 0, context)

        touch = steps.get("touch", {})
        self.assertTrue(touch.get("sent"), context)
        deadline = time.monotonic() + 10
        while time.monotonic() < deadline:
            ended = [(round(e["x"], 2), round(e["y"], 2)) for e in device_events(device_set, udid)
                     if e.get("type") == "touch" and e.get("phase") == "ended"]
            if len(ended) >= 2:
                break
            time.sleep(0.2)
        self.assertEqual(sorted(ended), [(0.25, 0.75), (0.75, 0.5)],
                         context + "\n" + json.dumps(device_events(device_set, udid))[:2000])
        # Each touch shows a white ring where it is; a spot no touch reached stays as it was.
        self.assertGreater(touch["dataChannel"], 0.03 * touch["boxPixels"], context)
        self.assertGreater(touch["webSocket"], 0.03 * touch["boxPixels"], context)
        self.assertLess(touch["untouched"], 0.005 * touch["boxPixels"], context)



if __name__ == "__main__":
    harness.main(netns=True)
