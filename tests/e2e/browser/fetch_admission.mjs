// Loads the fixture client in Chromium from the service, once under the service's own address
// and once under a foreign name that resolves to it, and checks what the page's fetch of
// /api/health gets. Usage: node fetch_admission.mjs PORT TOKEN USER_DATA_DIR
import assert from 'node:assert/strict';
import { check, exitStatus, launchBrowser } from './page_checks.mjs';

const [port, token, userDataDir] = process.argv.slice(2);
const own = `http://127.0.0.1:${port}`;
const foreign = `http://evil.test:${port}`;

const context = await launchBrowser(userDataDir, ['--host-resolver-rules=MAP evil.test 127.0.0.1']);

// Loads `origin`/ and waits for the page's own fetch; returns what the page and the wire saw.
async function visit(origin) {
  const page = await context.newPage();
  const sent = page.waitForRequest((r) => r.url() === `${origin}/api/health`);
  const navigation = await page.goto(`${origin}/`);
  const fetchRequest = await sent;
  await page.waitForFunction(() => window.healthResult !== undefined, null, { timeout: 20000 });
  const result = await page.evaluate(() => window.healthResult);
  return {
    pageStatus: navigation.status(),
    pageSetCookie: (await navigation.allHeaders())['set-cookie'],
    fetchCookie: (await fetchRequest.allHeaders())['cookie'],
    documentCookie: await page.evaluate(() => document.cookie),
    result,
  };
}


try {
  await check('the page served by the service is admitted through the cookie', async () => {
    const seen = await visit(own);
    assert.equal(seen.pageStatus, 200);
    assert.equal(seen.pageSetCookie, `kelmora_token=${token}; Path=/; HttpOnly; SameSite=Strict`);
    assert.equal(seen.fetchCookie, `kelmora_token=${token}`);
    assert.equal(seen.documentCookie, '', 'the cookie is HttpOnly');
    assert.equal(seen.result.status, 200, seen.result.body);
    assert.equal(JSON.parse(seen.result.body).ok, true);

    const [jar] = await context.cookies(own);
    assert.equal(jar.name, 'kelmora_token');
    assert.equal(jar.httpOnly, true);
    assert.equal(jar.sameSite, 'Strict');
  });

  await check('the same page under a foreign name gets no cookie and a 401', async () => {
    const seen = await visit(foreign);
    assert.equal(seen.pageStatus, 200);
    assert.equal(seen.pageSetCookie, undefined);
    assert.equal(seen.fetchCookie, undefined);
    assert.equal(seen.result.status, 401, seen.result.body);
    const body = JSON.parse(seen.result.body);
    assert.equal(body.ok, false);
    assert.equal(body.error, 'KelMora API access token is required.');
    assert.ok(!seen.result.body.includes(token));
    assert.deepEqual(await context.cookies(foreign), []);
  });
} finally {
  await context.close();
}
process.exit(exitStatus());
