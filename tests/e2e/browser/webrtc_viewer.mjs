// Drives headless Chromium as a WebRTC viewer of one simulated device: offers, applies the
// answer, waits for decoded frames at the answer's size, sends a touch on "kelmora-control" and
// one on the control WebSocket and measures how the video's picture changed where each touch
// was (and at a spot no touch was), then kills the browser outright. Prints one JSON line per
// step.
// Usage: node webrtc_viewer.mjs ORIGIN UDID USER_DATA_DIR
import { chromium } from 'playwright-core';

const [origin, udid, userDataDir] = process.argv.slice(2);
const say = (value) => console.log(JSON.stringify(value));

const server = await chromium.launchServer({
  executablePath: process.env.KELMORA_CHROMIUM || '/usr/bin/chromium',
  headless: true,
  args: [
    '--headless', '--no-sandbox', '--disable-gpu', '--disable-quic', '--no-first-run',
    '--disable-background-networking', '--disable-component-update', '--disable-sync',
    '--allow-loopback-in-peer-connection', '--disable-features=WebRtcHideLocalIpsWithMdns',
  ],
});
const browser = await chromium.connect(server.wsEndpoint());
try {
  const page = await (await browser.newContext()).newPage();
  await page.goto(`${origin}/`);
  const result = await page.evaluate(async (udid) => {
    const pc = new RTCPeerConnection({ iceServers: [] });
    window.pc = pc;
    pc.ontrack = (event) => {
      const video = document.createElement('video');
      video.muted = true;
      video.autoplay = true;
      video.srcObject = event.streams[0] || new MediaStream([event.track]);
      document.body.appendChild(video);
      window.video = video;
      video.play().catch(() => {});
    };
    pc.addTransceiver('video', { direction: 'recvonly' });
    const control = pc.createDataChannel('kelmora-control');
    pc.createDataChannel('kelmora-telemetry');
    window.control = control;
    await pc.setLocalDescription(await pc.createOffer());
    await new Promise((resolve) => {
      if (pc.iceGatheringState === 'complete') return resolve();
      pc.addEventListener('icegatheringstatechange', () => pc.iceGatheringState === 'complete' && resolve());
      setTimeout(resolve, 3000);
    });
    const started = performance.now();
    const response = await fetch(`/api/simulators/${encodeURIComponent(udid)}/webrtc/offer`, {
      method: 'POST',
      headers: { 'content-type': 'application/json' },
      body: JSON.stringify({ type: 'offer', sdp: pc.localDescription.sdp, clientId: 'browser-test' }),
    });
    const body = await response.json();
    if (response.status !== 200) return { status: response.status, body };
    await pc.setRemoteDescription({ type: 'answer', sdp: body.sdp });
    const samples = [];
    for (let i = 0; i < 100; i++) {
      await new Promise((r) => setTimeout(r, 100));
      const stats = await pc.getStats();
      for (const report of stats.values()) {
        if (report.type === 'inbound-rtp' && report.kind === 'video' && report.framesDecoded > 0)
          samples.push({ at: performance.now() - started, framesDecoded: report.framesDecoded,
                         width: report.frameWidth, height: report.frameHeight });
      }
      if (samples.length >= 2 && samples[samples.length - 1].framesDecoded - samples[0].framesDecoded >= 10) break;
    }
    return { status: 200, video: body.video, answerSdp: body.sdp, samples };
  }, udid);
  say({ step: 'offer', ...result });
  if (result.status === 200) {
    const touch = await page.evaluate(async (udid) => {
      const video = window.video, control = window.control;
      const wait = (ms) => new Promise((r) => setTimeout(r, ms));
      for (let i = 0; i < 50 && !(video && video.videoWidth > 0 && video.readyState >= 2); i++) await wait(100);
      if (!video || video.videoWidth === 0) return { sent: false, reason: 'no video' };
      const canvas = document.createElement('canvas');
      canvas.width = video.videoWidth;
      canvas.height = video.videoHeight;
      const ctx = canvas.getContext('2d', { willReadFrequently: true });
      const shot = () => {
        ctx.drawImage(video, 0, 0, canvas.width, canvas.height);
        return ctx.getImageData(0, 0, canvas.width, canvas.height).data;
      };
      // Pixels around (x, y) (normalized) that became clearly brighter: the marks are white.
      const brighter = (before, after, x, y) => {
        const half = Math.round(0.06 * canvas.width), cx = Math.round(x * canvas.width), cy = Math.round(y * canvas.height);
        let n = 0;
        for (let py = cy - half; py <= cy + half; py++)
          for (let px = cx - half; px <= cx + half; px++) {
            const i = 4 * (py * canvas.width + px);
            const luma = (d) => (d[i] + d[i + 1] + d[i + 2]) / 3;
            if (luma(after) - luma(before) > 40) n++;
          }
        return n;
      };
      const before = shot();
      if (control.readyState !== 'open')
        await new Promise((resolve) => { control.onopen = resolve; setTimeout(resolve, 5000); });
      if (control.readyState !== 'open') return { sent: false, reason: 'data channel not open' };
      control.send(JSON.stringify({ type: 'touch', phase: 'began', x: 0.25, y: 0.75 }));
      control.send(JSON.stringify({ type: 'touch', phase: 'ended', x: 0.25, y: 0.75 }));
      const socket = new WebSocket(`ws://${location.host}/api/simulators/${encodeURIComponent(udid)}/control`);
      const ready = await new Promise((resolve) => {
        socket.onmessage = (event) => resolve(JSON.parse(event.data).type === 'ready');
        socket.onerror = () => resolve(false);
        setTimeout(() => resolve(false), 5000);
      });
      if (!ready) return { sent: false, reason: 'control WebSocket not ready' };
      socket.send(JSON.stringify({ type: 'touch', phase: 'began', x: 0.75, y: 0.5 }));
      socket.send(JSON.stringify({ type: 'touch', phase: 'ended', x: 0.75, y: 0.5 }));
      const measure = (after) => ({ dataChannel: brighter(before, after, 0.25, 0.75),
                                    webSocket: brighter(before, after, 0.75, 0.5),
                                    untouched: brighter(before, after, 0.25, 0.5) });
      // Wait for both marks to show up, then let the picture settle before the last shot.
      for (let i = 0; i < 50; i++) {
        await wait(100);
        const seen = measure(shot());
        if (seen.dataChannel > 0 && seen.webSocket > 0) break;
      }
      await wait(500);
      const marks = { ...measure(shot()), boxPixels: (2 * Math.round(0.06 * canvas.width) + 1) ** 2 };
      socket.close();
      return { sent: true, ...marks };
    }, udid);
    say({ step: 'touch', ...touch });
    // Let the touch reach the device before the browser disappears.
    await new Promise((r) => setTimeout(r, 1500));
  }
} finally {
  // An abrupt end: no close of the peer connection, no goodbye on the wire.
  const pid = server.process().pid;
  try { process.kill(-pid, 'SIGKILL'); } catch { server.process().kill('SIGKILL'); }
  say({ step: 'killed', at: Date.now() });
  process.exit(0);
}
