// A web page as an inspector agent, in headless Chromium: the page opens a WebSocket to the
// service's /api/inspector/connect, announces a process with Inspector.ready and answers
// requests. Served by the service itself (its own origin) it is admitted and reachable through
// POST /api/inspector/request; served from another origin its WebSocket is refused and the hub
// never hears of it.
// Usage: node inspector_browser.mjs SERVICE_PORT TOKEN FOREIGN_PORT USER_DATA_DIR
import assert from 'node:assert/strict';
import { check, exitStatus, launchBrowser } from './browser/page_checks.mjs';

const [port, token, foreignPort, userDataDir] = process.argv.slice(2);

const context = await launchBrowser(userDataDir);

// Loads the agent page from `origin` for process `pid`; what its WebSocket did.
async function visit(origin, pid) {
  const page = await context.newPage();
  const socket = page.waitForEvent('websocket');
  await page.goto(`${origin}/?service=${port}&pid=${pid}`);
  assert.equal((await socket).url(), `ws://127.0.0.1:${port}/api/inspector/connect`);
  await page.waitForFunction(() => window.agentResult !== undefined, null, { timeout: 20000 });
  return { page, origin: await page.evaluate(() => location.origin), result: await page.evaluate(() => window.agentResult) };
}

// POST /api/inspector/request to the service, as another program on this machine would.
async function ask(pid, method) {
  const response = await fetch(`http://127.0.0.1:${port}/api/inspector/request`, {
    method: 'POST',
    headers: { 'content-type': 'application/json', 'x-kelmora-token': token },
    body: JSON.stringify({ processIdentifier: pid, method, params: null }),
  });
  return { status: response.status, body: await response.json() };
}


try {
  await check('a page of the service itself connects and is reachable as an agent', async () => {
    const seen = await visit(`http://127.0.0.1:${port}`, 4242);
    assert.equal(seen.origin, `http://127.0.0.1:${port}`);
    assert.deepEqual(seen.result, { opened: true });
    const answer = await ask(4242, 'Runtime.ping');
    assert.equal(answer.status, 200, JSON.stringify(answer.body));
    assert.deepEqual(answer.body, { result: { from: 'page', method: 'Runtime.ping' } });
    await seen.page.close();
  });

  await check('a page from another origin is refused and never registers', async () => {
    const seen = await visit(`http://127.0.0.1:${foreignPort}`, 4343);
    assert.equal(seen.origin, `http://127.0.0.1:${foreignPort}`);
    assert.equal(seen.result.opened, false, JSON.stringify(seen.result));
    const answer = await ask(4343, 'Runtime.ping');
    assert.equal(answer.status, 500, JSON.stringify(answer.body));
    assert.equal(answer.body.error, 'TesselWeaver inspector for process 4343 is not connected.');
    await seen.page.close();
  });
} finally {
  await context.close();
}
process.exit(exitStatus());
