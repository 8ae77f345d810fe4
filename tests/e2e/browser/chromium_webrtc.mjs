// How the browser tests start headless Chromium as a WebRTC viewer on loopback.
export const chromiumExecutable = process.env.KELMORA_CHROMIUM || '/usr/bin/chromium';
export const chromiumWebRtcArgs = [
  '--headless', '--no-sandbox', '--disable-gpu', '--disable-quic', '--no-first-run',
  '--disable-background-networking', '--disable-component-update', '--disable-sync',
  '--allow-loopback-in-peer-connection', '--disable-features=WebRtcHideLocalIpsWithMdns',
];
