// Headless Chromium watches one simulated device whose host stamps a frame number into every
// frame, and reads the number back from each presented frame (requestVideoFrameCallback, then a
// VideoFrame of the video). Prints one JSON object: {"frames": [[number, presentedMs,
// callbackMs, receivedMs], ...], "unreadable", "width", "height", "framesDecoded",
// "framesDropped", "redraw"}, times in Unix milliseconds (receivedMs: the frame's last packet).
//
// Headless Chromium draws on a 60 Hz clock while the page itself changes nothing: a decoded
// frame then waits for the next tick to be presented, and the frame callback, which runs once
// a tick, misses a frame whenever two land in one tick. With REDRAW (the default) the page
// changes a text node on every animation frame, so that the compositor, started with
// --disable-frame-rate-limit, draws back to back: each frame is presented as it is decoded and
// each reaches a callback. REDRAW=0 leaves Chromium on its clock.
// Usage: node g2g_viewer.mjs BASE_URL UDID TOKEN USER_DATA_DIR WARMUP_S MEASURE_S STREAM_CONFIG_JSON
import { createRequire } from 'node:module';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

const here = path.dirname(fileURLToPath(import.meta.url));
const require = createRequire(path.join(here, '..', '..', 'tests', 'e2e', 'package.json'));
const { chromium } = require('playwright-core');

const [base, udid, token, userDataDir, warmup, measure, streamConfig] = process.argv.slice(2);
const redraw = process.env.REDRAW !== '0';

const context = await chromium.launchPersistentContext(userDataDir, {
  executablePath: process.env.KELMORA_CHROMIUM || '/usr/bin/chromium',
  headless: true,
  args: [
    '--headless', '--no-sandbox', '--disable-gpu', '--disable-quic', '--no-first-run',
    '--disable-background-networking', '--disable-component-update', '--disable-sync',
    '--allow-loopback-in-peer-connection', '--disable-features=WebRtcHideLocalIpsWithMdns',
    '--autoplay-policy=no-user-gesture-required', '--disable-gpu-vsync', '--disable-frame-rate-limit',
  ],
});
try {
  const page = context.pages()[0] || await context.newPage();
  await page.setContent('<!doctype html><html><body><video autoplay muted playsinline></video></body></html>');
  const offer = await page.evaluate(async () => {
    const pc = new RTCPeerConnection({ iceServers: [] });
    window.pc = pc;
    pc.addTransceiver('video', { direction: 'recvonly' });
    pc.createDataChannel('kelmora-control');
    pc.ontrack = (event) => {
      const video = document.querySelector('video');
      video.srcObject = event.streams[0] || new MediaStream([event.track]);
      video.play().catch(() => {});
    };
    await pc.setLocalDescription(await pc.createOffer());
    await new Promise((resolve) => {
      if (pc.iceGatheringState === 'complete') return resolve();
      pc.addEventListener('icegatheringstatechange', () => pc.iceGatheringState === 'complete' && resolve());
      setTimeout(resolve, 3000);
    });
    return pc.localDescription.sdp;
  });
  const response = await fetch(`${base}/api/simulators/${encodeURIComponent(udid)}/webrtc/offer`, {
    method: 'POST',
    headers: { 'content-type': 'application/json', 'x-kelmora-token': token },
    body: JSON.stringify({ type: 'offer', sdp: offer, clientId: 'bench-g2g', streamConfig: JSON.parse(streamConfig) }),
  });
  const answer = await response.json();
  if (response.status !== 200) throw new Error(`offer answered ${response.status}: ${JSON.stringify(answer)}`);

  const result = await page.evaluate(async ({ sdp, warmupMs, measureMs, redraw }) => {
    await window.pc.setRemoteDescription({ type: 'answer', sdp });
    const video = document.querySelector('video');
    let drawing = redraw;
    if (redraw) {
      const ticker = document.body.appendChild(document.createElement('div'));
      let ticks = 0;
      const tick = () => {
        ticker.textContent = String(++ticks % 10);
        if (drawing) requestAnimationFrame(tick);
      };
      requestAnimationFrame(tick);
    }
    const frames = [];
    let unreadable = 0;
    let measuring = false;
    // The stamp: rows 1 and 2 of a grid of squares of width/20; columns 1..16 hold the bits,
    // row 2 their complement. Only the top strip of the frame is copied out, in its own pixel
    // format (drawing the whole frame into a canvas costs more than a frame interval here).
    const read = async () => {
      const frame = new VideoFrame(video);
      try {
        const width = frame.visibleRect.width & ~1, block = width / 20;
        const strip = Math.min(frame.visibleRect.height, 2 * Math.ceil(1.5 * block)) & ~1;
        const rect = { x: 0, y: 0, width, height: strip };
        const data = new Uint8Array(frame.allocationSize({ rect }));
        const layout = await frame.copyTo(data, { rect });
        const planar = /^(I4|NV)/.test(frame.format);
        const bit = (row, column) => {
          const x = Math.floor((column + 0.5) * block), y = Math.floor((row + 0.5) * block);
          if (planar) return data[layout[0].offset + y * layout[0].stride + x] > 128 ? 1 : 0;
          const i = layout[0].offset + y * layout[0].stride + 4 * x;
          return (data[i] + data[i + 1] + data[i + 2]) / 3 > 128 ? 1 : 0;
        };
        let number = 0;
        for (let column = 1; column <= 16; column++) {
          const b = bit(1, column);
          if (b === bit(2, column)) return -1;
          number = (number << 1) | b;
        }
        return number;
      } finally {
        frame.close();
      }
    };
    const pending = [];
    await new Promise((resolve) => {
      const started = performance.now();
      const onFrame = (now, meta) => {
        const elapsed = performance.now() - started;
        if (!measuring && elapsed >= warmupMs) measuring = true;
        if (measuring) {
          const presented = performance.timeOrigin + meta.presentationTime, called = performance.timeOrigin + now;
          const received = meta.receiveTime === undefined ? null : performance.timeOrigin + meta.receiveTime;
          pending.push(read().then((number) => {
            if (number < 0) unreadable++;
            else frames.push([number, presented, called, received]);
          }, () => { unreadable++; }));
        }
        if (elapsed >= warmupMs + measureMs) return resolve();
        video.requestVideoFrameCallback(onFrame);
      };
      video.requestVideoFrameCallback(onFrame);
      setTimeout(resolve, warmupMs + measureMs + 20000);
    });
    drawing = false;
    await Promise.all(pending);
    const stats = await window.pc.getStats();
    let inbound = {};
    for (const report of stats.values())
      if (report.type === 'inbound-rtp' && report.kind === 'video') inbound = report;
    return { frames, unreadable, width: video.videoWidth, height: video.videoHeight,
             framesDecoded: inbound.framesDecoded, framesDropped: inbound.framesDropped, redraw };
  }, { sdp: answer.sdp, warmupMs: Number(warmup) * 1000, measureMs: Number(measure) * 1000, redraw });
  console.log(JSON.stringify(result));
} finally {
  await context.close();
}
