// In-page helpers of the WebRTC viewers: once a page has them (`installFrameProbe`),
// `window.frameProbe(video)` waits for a decoded picture and returns shots of it and a counter of
// pixels whose brightness changed around a point; `window.channelOpen(channel)` waits up to 5 s
// for a data channel to open.
export async function installFrameProbe(page) {
  await page.evaluate(() => {
    const wait = (ms) => new Promise((r) => setTimeout(r, ms));
    window.frameProbe = async (video) => {
      for (let i = 0; i < 50 && !(video && video.videoWidth > 0 && video.readyState >= 2); i++) await wait(100);
      if (!video || video.videoWidth === 0) return null;
      const canvas = document.createElement('canvas');
      canvas.width = video.videoWidth;
      canvas.height = video.videoHeight;
      const ctx = canvas.getContext('2d', { willReadFrequently: true });
      const half = Math.round(0.06 * canvas.width);
      return {
        wait,
        boxPixels: (2 * half + 1) ** 2,
        shot: () => {
          ctx.drawImage(video, 0, 0, canvas.width, canvas.height);
          return ctx.getImageData(0, 0, canvas.width, canvas.height).data;
        },
        // Pixels around (x, y) (normalized) whose brightness moved by more than 40, or only
        // those that became brighter.
        changed: (before, after, x, y, { brighterOnly = false } = {}) => {
          const cx = Math.round(x * canvas.width), cy = Math.round(y * canvas.height);
          let n = 0;
          for (let py = cy - half; py <= cy + half; py++)
            for (let px = cx - half; px <= cx + half; px++) {
              const i = 4 * (py * canvas.width + px);
              const luma = (d) => (d[i] + d[i + 1] + d[i + 2]) / 3;
              const delta = luma(after) - luma(before);
              if ((brighterOnly ? delta : Math.abs(delta)) > 40) n++;
            }
          return n;
        },
      };
    };
    window.channelOpen = async (channel) => {
      if (channel.readyState !== 'open')
        await new Promise((resolve) => { channel.onopen = resolve; setTimeout(resolve, 5000); });
      return channel.readyState === 'open';
    };
  });
}
