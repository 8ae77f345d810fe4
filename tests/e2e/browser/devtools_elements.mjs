// The Chrome DevTools front end in headless Chromium on an emulated target: the page opens
// inspector.html with "ws" naming the target socket of an app's in-app inspector agent, the
// front end speaks the DevTools protocol to the service's emulated endpoint, and its Elements
// panel must show the app's view tree.
//
// Usage: node devtools_elements.mjs PAGE_URL USER_DATA_DIR SCREENSHOT EXPECTED_NAME...
//   EXPECTED_NAME  node names (lower case) the Elements tree must show
import assert from 'node:assert/strict';
import { check, exitStatus, launchBrowser } from './page_checks.mjs';

const [pageUrl, userDataDir, screenshotPath, ...expectedNames] = process.argv.slice(2);

const context = await launchBrowser(userDataDir);

try {
  const page = await context.newPage();
  await page.setViewportSize({ width: 1400, height: 1000 });
  const methods = [];
  const errors = [];
  // What the page went through, printed when the front end never speaks: its errors, failed
  // loads and its sockets' lives.
  const events = [];
  page.on('pageerror', (error) => events.push(`page error: ${error.message}`));
  page.on('console', (message) => {
    if (message.type() === 'error') events.push(`console: ${message.text()}`);
  });
  page.on('requestfailed', (request) => events.push(`failed: ${request.url()} ${request.failure()?.errorText}`));
  page.on('response', (response) => {
    if (response.status() >= 400) events.push(`${response.status()}: ${response.url()}`);
  });
  page.on('websocket', (socket) => {
    events.push(`socket: ${socket.url()}`);
    socket.on('socketerror', (error) => events.push(`socket error: ${error}`));
    socket.on('close', () => events.push('socket closed'));
    socket.on('framesent', (frame) => {
      try {
        methods.push(JSON.parse(frame.payload).method);
      } catch {}
    });
    socket.on('framereceived', (frame) => {
      try {
        const message = JSON.parse(frame.payload);
        if (message.error) errors.push(message);
      } catch {}
    });
  });

  await check('the front end asks the emulated endpoint for the document', async () => {
    await page.goto(pageUrl);
    await page.waitForFunction(() => document.title !== '', null, { timeout: 60000 });
    const deadline = Date.now() + 60000;
    while (!methods.includes('DOM.getDocument')) {
      assert.ok(Date.now() < deadline, `no DOM.getDocument among ${JSON.stringify(methods)}; ${events.join('\n')}`);
      await page.waitForTimeout(100);
    }
    for (const method of ['Runtime.enable', 'DOM.enable', 'CSS.enable', 'Overlay.enable'])
      assert.ok(methods.includes(method), `${method} not sent: ${JSON.stringify([...new Set(methods)])}`);
  });

  // The tag names the Elements tree shows, read through the front end's shadow roots, once
  // all of `wanted` are among them.
  const shown = async (wanted) => {
    const handle = await page.waitForFunction(
      (names) => {
        const found = [];
        const visit = (root) => {
          for (const element of root.querySelectorAll('*')) {
            if (element.classList.contains('webkit-html-tag-name')) found.push(element.textContent);
            if (element.shadowRoot) visit(element.shadowRoot);
          }
        };
        visit(document);
        return names.every((name) => found.includes(name)) ? found : null;
      },
      wanted,
      { timeout: 60000, polling: 250 },
    );
    return handle.jsonValue();
  };

  await check("the Elements panel shows the app's root view and its children", async () => {
    const names = await shown(['rctrootview']);
    console.log(`# first shown: ${[...new Set(names)].join(' ')}`);
  });

  await check('expanding the tree fetches child nodes down to the leaves', async () => {
    // Each collapsed view in turn: select it and expand it, which asks for its children
    // (DOM.requestChildNodes, whose DOM.setChildNodes event carries them); the tree then
    // shows more tags. The front end takes the children only from an event that came before
    // the request's answer: sent after it, a view expands to nothing.
    const tags = () =>
      page.evaluate(() => {
        const visit = (root) => {
          let n = 0;
          for (const element of root.querySelectorAll('*')) {
            if (element.classList.contains('webkit-html-tag-name')) ++n;
            if (element.shadowRoot) n += visit(element.shadowRoot);
          }
          return n;
        };
        return visit(document);
      });
    const collapsed = page.locator('li.parent:not(.expanded) .webkit-html-tag-name');
    for (let round = 0; round < 100 && (await collapsed.count()) > 0; ++round) {
      const before = await tags();
      await collapsed.first().click();
      await page.keyboard.press('ArrowRight');
      const deadline = Date.now() + 20000;
      while ((await tags()) === before) {
        assert.ok(Date.now() < deadline, `expanding a view showed nothing new (round ${round})`);
        await page.waitForTimeout(50);
      }
    }
    const names = await shown(expectedNames);
    console.log(`# Elements tree tags: ${[...new Set(names)].join(' ')}`);
    assert.ok(methods.includes('DOM.requestChildNodes'), 'no DOM.requestChildNodes');
    // The whole tree from its root.
    await page.locator('.webkit-html-tag-name').filter({ hasText: /^rctrootview$/ }).first().click();
    await page.screenshot({ path: screenshotPath });
    assert.deepEqual(errors, [], 'no request failed');
  });
} finally {
  await context.close();
}
process.exit(exitStatus());
