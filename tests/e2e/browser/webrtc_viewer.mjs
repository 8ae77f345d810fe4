// Drives headless Chromium as a WebRTC viewer of one simulated device: offers, applies the
// answer, waits for decoded frames at the answer's size, sends a touch on "kelmora-control",
// then kills the browser outright. Prints one JSON line per step.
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
    const sent = await page.evaluate(async () => {
      const control = window.control;
      if (control.readyState !== 'open')
        await new Promise((resolve) => { control.onopen = resolve; setTimeout(resolve, 5000); });
      if (control.readyState !== 'open') return false;
      control.send(JSON.stringify({ type: 'touch', phase: 'began', x: 0.25, y: 0.75 }));
      control.send(JSON.stringify({ type: 'touch', phase: 'ended', x: 0.25, y: 0.75 }));
      return true;
    });
    say({ step: 'touch', sent });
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
