// The Metro debugger front end through the service's Metro proxy in headless Chromium: the page
// opens a Metro target's front-end link, which the proxy serves sandboxed (an opaque origin).
// Its main module script and the scripts and styles it loads come from the same proxied Metro
// server and must load and run (the front end's start-up shows in the console). A fetch of
// another API route from that page must be refused.
//
// Usage: node metro_frontend.mjs PAGE_URL USER_DATA_DIR
import assert from 'node:assert/strict';
import { check, exitStatus, launchBrowser } from './page_checks.mjs';

const [pageUrl, userDataDir] = process.argv.slice(2);

const context = await launchBrowser(userDataDir);

try {
  const page = await context.newPage();
  const consoleLines = [];
  const frontEndLines = [];
  const failed = [];
  const scripts = new Map();
  page.on('console', (message) => {
    const line = `${message.type()}: ${message.text()}`;
    consoleLines.push(line);
    if ((message.location().url || '').includes('/debugger-frontend/')) frontEndLines.push(line);
  });
  page.on('pageerror', (error) => consoleLines.push(`pageerror: ${error.message}`));
  page.on('requestfailed', (request) => failed.push(`${request.url()}: ${request.failure()?.errorText}`));
  page.on('response', async (response) => {
    const type = response.request().resourceType();
    if (type === 'script' || type === 'stylesheet')
      scripts.set(response.url(), [response.status(), (await response.allHeaders())['access-control-allow-origin']]);
  });

  await check('the page and everything it loads come through the proxy', async () => {
    const navigation = await page.goto(pageUrl);
    assert.equal(navigation.status(), 200);
    assert.ok((await navigation.allHeaders())['content-security-policy'].startsWith('sandbox '));
    await page.waitForLoadState('networkidle', { timeout: 60000 });
    const main = [...scripts.keys()].find((url) => url.includes('/entrypoints/rn_fusebox/rn_fusebox.js'));
    assert.ok(main, `no main script among ${JSON.stringify([...scripts.keys()])}\n${consoleLines.join('\n')}`);
    // Module scripts are read in CORS mode: the opaque origin is allowed them.
    assert.equal(scripts.get(main)[1], 'null');
    for (const [url, [status]] of scripts) assert.equal(status, 200, url);
    assert.deepEqual(failed, []);
    assert.ok(!consoleLines.some((line) => line.includes('CORS')), consoleLines.join('\n'));
    console.log(`# ${scripts.size} scripts and style sheets loaded`);
  });

  await check('its main script runs: the console shows the front end starting', async () => {
    const deadline = Date.now() + 30000;
    while (frontEndLines.length === 0) {
      assert.ok(Date.now() < deadline, consoleLines.join('\n'));
      await page.waitForTimeout(100);
    }
    console.log(`# console: ${consoleLines.slice(0, 6).join(' | ')}`);
  });

  await check("the page has none of the service's same-origin rights", async () => {
    assert.equal(await page.evaluate(() => window.origin), 'null');
    const read = (url) => page.evaluate(async (target) => {
      try {
        const reply = await fetch(target);
        return `status ${reply.status}`;
      } catch (error) {
        return `refused: ${error.message}`;
      }
    }, url);
    const simulators = await read('/api/simulators');
    assert.ok(simulators.startsWith('refused'), simulators);
    // The page's own read of a proxied script is no script load: closed as well.
    const script = await read(new URL('entrypoints/rn_fusebox/rn_fusebox.js', pageUrl).href);
    assert.ok(script.startsWith('refused'), script);
  });
} finally {
  await context.close();
}
process.exit(exitStatus());
