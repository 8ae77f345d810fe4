// The WebKit inspector host in headless Chromium on a target socket whose page is gone: the
// page's sockets over a window of time, with the moment each was made.
//
// Usage: node webkit_reconnect.mjs PAGE_URL USER_DATA_DIR WINDOW_MS
//   prints one JSON line: {"sockets": [milliseconds since the first socket, ...]}
import { launchBrowser } from './page_checks.mjs';

const [pageUrl, userDataDir, windowMs] = process.argv.slice(2);
const context = await launchBrowser(userDataDir);
try {
  const page = await context.newPage();
  const made = [];
  page.on('websocket', () => made.push(Date.now()));
  // The moments are taken in the page, as each socket is made: the driver hears of a socket
  // later, by a varying lag that would shift one gap into the next.
  await page.addInitScript(() => {
    const Native = window.WebSocket;
    window.madeAt = [];
    window.WebSocket = class extends Native {
      constructor(...args) {
        super(...args);
        window.madeAt.push(performance.now());
      }
    };
  });
  await page.goto(pageUrl);
  const deadline = Date.now() + Number(windowMs);
  while (made.length === 0 || Date.now() < made[0] + Number(windowMs)) {
    if (Date.now() > deadline + 30000) break;
    await page.waitForTimeout(50);
  }
  const madeAt = await page.evaluate(() => window.madeAt);
  console.log(JSON.stringify({ sockets: madeAt.map((t) => Math.round(t - madeAt[0])) }));
} finally {
  await context.close();
}
