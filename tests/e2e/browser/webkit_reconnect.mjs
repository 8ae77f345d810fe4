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
  await page.goto(pageUrl);
  const deadline = Date.now() + Number(windowMs);
  while (made.length === 0 || Date.now() < made[0] + Number(windowMs)) {
    if (Date.now() > deadline + 30000) break;
    await page.waitForTimeout(50);
  }
  console.log(JSON.stringify({ sockets: made.map((t) => t - made[0]) }));
} finally {
  await context.close();
}
