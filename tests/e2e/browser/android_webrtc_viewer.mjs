// Drives headless Chromium as a WebRTC viewer of one simulated Android emulator: a first offer
// without a stream configuration and a second with one (each waits for a decoded picture and
// reports its size), then a touch on the second connection's "kelmora-control" channel, measuring
// how the picture changed where the touch was and at a spot no touch reached. Prints one JSON
// line per step.
// Usage: node android_webrtc_viewer.mjs ORIGIN UDID STREAM_CONFIG_JSON
import { chromium } from 'playwright-core';
import { chromiumExecutable, chromiumWebRtcArgs } from './chromium_webrtc.mjs';
import { installFrameProbe } from './frame_probe.mjs';

const [origin, udid, streamConfig] = process.argv.slice(2);
const say = (value) => console.log(JSON.stringify(value));

const browser = await chromium.launch({
  executablePath: chromiumExecutable,
  headless: true,
  args: chromiumWebRtcArgs,
});
try {
  const page = await (await browser.newContext()).newPage();
  await page.goto(`${origin}/`);
  await installFrameProbe(page);
  // One viewer: offer (with `config` as streamConfig when given), answer, first decoded picture.
  await page.evaluate(() => {
    window.watch = async (udid, config) => {
      const pc = new RTCPeerConnection({ iceServers: [] });
      const video = document.createElement('video');
      video.muted = true;
      video.autoplay = true;
      document.body.appendChild(video);
      pc.ontrack = (event) => {
        video.srcObject = event.streams[0] || new MediaStream([event.track]);
        video.play().catch(() => {});
      };
      pc.addTransceiver('video', { direction: 'recvonly' });
      const control = pc.createDataChannel('kelmora-control');
      await pc.setLocalDescription(await pc.createOffer());
      await new Promise((resolve) => {
        if (pc.iceGatheringState === 'complete') return resolve();
        pc.addEventListener('icegatheringstatechange', () => pc.iceGatheringState === 'complete' && resolve());
        setTimeout(resolve, 3000);
      });
      const offer = { type: 'offer', sdp: pc.localDescription.sdp, clientId: 'android-browser-test' };
      if (config) offer.streamConfig = config;
      const response = await fetch(`/api/simulators/${encodeURIComponent(udid)}/webrtc/offer`, {
        method: 'POST', headers: { 'content-type': 'application/json' }, body: JSON.stringify(offer),
      });
      const body = await response.json();
      if (response.status !== 200) return { status: response.status, body };
      await pc.setRemoteDescription({ type: 'answer', sdp: body.sdp });
      let decoded = null;
      for (let i = 0; i < 100 && !decoded; i++) {
        await new Promise((r) => setTimeout(r, 100));
        for (const report of (await pc.getStats()).values())
          // The decoded size can show in a later report than the first decoded frame's count.
          if (report.type === 'inbound-rtp' && report.kind === 'video' && report.framesDecoded > 0 && report.frameWidth)
            decoded = { framesDecoded: report.framesDecoded, width: report.frameWidth, height: report.frameHeight };
      }
      window.current = { pc, video, control };
      return { status: 200, video: body.video, decoded };
    };
  });
  say({ step: 'plain', ...(await page.evaluate((udid) => window.watch(udid, null), udid)) });
  const configured = await page.evaluate(([udid, config]) => window.watch(udid, config), [udid, JSON.parse(streamConfig)]);
  say({ step: 'configured', ...configured });
  if (configured.status === 200) {
    const touch = await page.evaluate(async () => {
      const { video, control } = window.current;
      const probe = await window.frameProbe(video);
      if (!probe) return { sent: false, reason: 'no video' };
      const { wait, shot, changed } = probe;
      const before = shot();
      if (!(await window.channelOpen(control))) return { sent: false, reason: 'data channel not open' };
      // The touch's ring shows while the finger is down: keep, for each spot, the most it changed
      // in any shot, and lift the finger only once the ring has been seen (a loaded machine may
      // draw later than the ring's fade after a quick tap).
      const marks = { touched: 0, untouched: 0 };
      let after = before;
      const sample = () => {
        after = shot();
        marks.touched = Math.max(marks.touched, changed(before, after, 0.3, 0.7));
        marks.untouched = Math.max(marks.untouched, changed(before, after, 0.7, 0.2));
      };
      control.send(JSON.stringify({ type: 'touch', phase: 'began', x: 0.3, y: 0.7 }));
      for (let i = 0; i < 250 && marks.touched === 0; i++) {
        await wait(20);
        sample();
      }
      control.send(JSON.stringify({ type: 'touch', phase: 'ended', x: 0.3, y: 0.7 }));
      for (let i = 0; i < 25; i++) {
        await wait(20);
        sample();
      }
      // Mean brightness of both shots, for the failure report.
      const mean = (d) => { let t = 0; for (let i = 0; i < d.length; i += 4) t += (d[i] + d[i + 1] + d[i + 2]) / 3; return t / (d.length / 4); };
      return { sent: true, ...marks, boxPixels: probe.boxPixels, meanBefore: mean(before), meanAfter: mean(after) };
    });
    say({ step: 'touch', ...touch });
  }
} finally {
  await browser.close().catch(() => {});
  say({ step: 'closed' });
}
