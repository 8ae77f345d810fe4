// Drives headless Chromium as a WebRTC viewer of one simulated device: offers, applies the
// answer, waits for decoded frames at the answer's size, sends a touch on "kelmora-control" and
// one on the control WebSocket and measures how the video's picture changed where each touch
// was (and at a spot no touch was), reports the video's statistics over HTTP and the telemetry
// data channel, then kills the browser outright. Prints one JSON line per step.
// Usage: node webrtc_viewer.mjs ORIGIN UDID USER_DATA_DIR
import { chromium } from 'playwright-core';
import { chromiumExecutable, chromiumWebRtcArgs } from './chromium_webrtc.mjs';
import { installFrameProbe } from './frame_probe.mjs';

const [origin, udid, userDataDir] = process.argv.slice(2);
const say = (value) => console.log(JSON.stringify(value));

const server = await chromium.launchServer({
  executablePath: chromiumExecutable,
  headless: true,
  args: chromiumWebRtcArgs,
});
const browser = await chromium.connect(server.wsEndpoint());
try {
  const page = await (await browser.newContext()).newPage();
  await page.goto(`${origin}/`);
  await installFrameProbe(page);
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
    window.telemetry = pc.createDataChannel('kelmora-telemetry');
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
      const probe = await window.frameProbe(video);
      if (!probe) return { sent: false, reason: 'no video' };
      const { wait, shot } = probe;
      // The marks are white: count only pixels that became brighter.
      const brighter = (before, after, x, y) => probe.changed(before, after, x, y, { brighterOnly: true });
      const before = shot();
      // A touch's ring shows while the finger is down and briefly after it lifts: keep, for each
      // spot, the most it brightened in any shot, and lift each finger only once its ring has been
      // seen (a loaded machine may draw later than the ring's fade after a quick tap).
      const marks = { dataChannel: 0, webSocket: 0, untouched: 0 };
      const sample = () => {
        const after = shot();
        marks.dataChannel = Math.max(marks.dataChannel, brighter(before, after, 0.25, 0.75));
        marks.webSocket = Math.max(marks.webSocket, brighter(before, after, 0.75, 0.5));
        marks.untouched = Math.max(marks.untouched, brighter(before, after, 0.25, 0.5));
      };
      const sampler = setInterval(sample, 20);
      if (!(await window.channelOpen(control))) {
        clearInterval(sampler);
        return { sent: false, reason: 'data channel not open' };
      }
      const untilSeen = async (mark) => {
        for (let i = 0; i < 250 && marks[mark] === 0; i++) {
          await wait(20);
          sample();
        }
      };
      control.send(JSON.stringify({ type: 'touch', phase: 'began', x: 0.25, y: 0.75 }));
      await untilSeen('dataChannel');
      control.send(JSON.stringify({ type: 'touch', phase: 'ended', x: 0.25, y: 0.75 }));
      const socket = new WebSocket(`ws://${location.host}/api/simulators/${encodeURIComponent(udid)}/control`);
      const ready = await new Promise((resolve) => {
        socket.onmessage = (event) => resolve(JSON.parse(event.data).type === 'ready');
        socket.onerror = () => resolve(false);
        setTimeout(() => resolve(false), 5000);
      });
      if (!ready) {
        clearInterval(sampler);
        return { sent: false, reason: 'control WebSocket not ready' };
      }
      socket.send(JSON.stringify({ type: 'touch', phase: 'began', x: 0.75, y: 0.5 }));
      await untilSeen('webSocket');
      socket.send(JSON.stringify({ type: 'touch', phase: 'ended', x: 0.75, y: 0.5 }));
      for (let i = 0; i < 25; i++) {
        await wait(20);
        sample();
      }
      clearInterval(sampler);
      marks.boxPixels = probe.boxPixels;
      socket.close();
      return { sent: true, ...marks };
    }, udid);
    say({ step: 'touch', ...touch });
    // Let the touch reach the device before the browser disappears.
    await new Promise((r) => setTimeout(r, 1500));
    // The video's real statistics, reported as a browser client does: over HTTP and over the
    // telemetry data channel.
    const stats = await page.evaluate(async (udid) => {
      const all = await window.pc.getStats();
      let inbound = null;
      for (const report of all.values())
        if (report.type === 'inbound-rtp' && report.kind === 'video') inbound = report;
      if (!inbound) return { sent: false, reason: 'no inbound video statistics' };
      const codec = inbound.codecId && all.get(inbound.codecId);
      const base = {
        udid, timestampMs: Date.now(), connectionId: 1, status: 'streaming',
        peerConnectionState: window.pc.connectionState, iceConnectionState: window.pc.iceConnectionState,
        userAgent: navigator.userAgent, visibilityState: document.visibilityState,
        codec: codec ? codec.mimeType : null, width: inbound.frameWidth, height: inbound.frameHeight,
        receivedPackets: inbound.packetsReceived, decodedFrames: inbound.framesDecoded,
        droppedFrames: inbound.framesDropped ?? 0, packetsLost: Math.max(0, inbound.packetsLost ?? 0),
        decodedFps: inbound.framesPerSecond ?? 0,
      };
      const post = { clientId: 'browser-test', kind: 'stream', ...base };
      const response = await fetch('/api/client-stream-stats', {
        method: 'POST', headers: { 'content-type': 'application/json' }, body: JSON.stringify(post),
      });
      const channel = { clientId: 'browser-test', kind: 'webrtc', ...base };
      const telemetry = window.telemetry;
      if (!(await window.channelOpen(telemetry))) return { sent: false, reason: 'telemetry channel not open' };
      telemetry.send(JSON.stringify({ type: 'clientStats', stats: channel }));
      // Nothing acknowledges a channel message: wait until the service lists it.
      let arrived = false;
      for (let i = 0; i < 50 && !arrived; i++) {
        const listing = await (await fetch('/api/client-stream-stats')).json();
        arrived = listing.clientStreams.some((r) => r.clientId === 'browser-test' && r.kind === 'webrtc');
        if (!arrived) await new Promise((r) => setTimeout(r, 100));
      }
      return { sent: true, status: response.status, arrived, posted: post, overChannel: channel };
    }, udid);
    say({ step: 'stats', ...stats });
  }
} finally {
  // An abrupt end: no close of the peer connection, no goodbye on the wire.
  const pid = server.process().pid;
  try { process.kill(-pid, 'SIGKILL'); } catch { server.process().kill('SIGKILL'); }
  say({ step: 'killed', at: Date.now() });
  process.exit(0);
}
