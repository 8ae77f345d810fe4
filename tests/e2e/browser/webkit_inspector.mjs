// The WebKit inspector front end and its host shim in headless Chromium. Every page is the
// service's embed.html, which shows /webkit-inspector-ui/Main.html?ws=… in an iframe and keeps
// the messages the host posts to it (window.reports).
//
// Usage: node webkit_inspector.mjs SERVICE_ORIGIN FIXTURE_ORIGIN FIXTURE_WS FIXTURE_CONTROL USER_DATA_DIR
//   SERVICE_ORIGIN serves the real front end, FIXTURE_ORIGIN a fixture one (Main.js does nothing).
//   KELMORA_WEBKIT_INSPECTOR_WS       the "ws" value of the real front end's target socket
//   KELMORA_WEBKIT_INSPECTOR_CONTROL  that backend's control: POST /stop and /start make it go away
//                                     and come back on the same address, GET /received lists
//                                     [{connection, message}] in arrival order
//   KELMORA_WEBKIT_INSPECTOR_SCREENSHOT  where the connected inspector's screenshot goes
// Time in the pages runs on Playwright's clock: it flows as usual until the back-off check
// pauses it and moves it on by hand.
import assert from 'node:assert/strict';
import { check, exitStatus, launchBrowser } from './page_checks.mjs';

const [serviceOrigin, fixtureOrigin, fixtureWs, fixtureControl, userDataDir] = process.argv.slice(2);
const ws = process.env.KELMORA_WEBKIT_INSPECTOR_WS;
const control = process.env.KELMORA_WEBKIT_INSPECTOR_CONTROL;
const screenshotPath = process.env.KELMORA_WEBKIT_INSPECTOR_SCREENSHOT;
const SOCKET = 'kelmora:webkit-inspector:socket';
const HEALTH = 'kelmora:webkit-inspector:health';

// A failed attempt as the embedding page hears it.
const ATTEMPT = ['connecting', 'failed', 'reconnecting'];
const RECONNECTED = ['connecting', 'connected'];

const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

async function until(probe, what, timeoutMs = 30000) {
  const deadline = Date.now() + timeoutMs;
  for (;;) {
    const value = await probe();
    if (value) return value;
    if (Date.now() > deadline) throw new Error(`timed out waiting for ${what}`);
    await sleep(25);
  }
}

async function call(base, path, method = 'GET') {
  const response = await fetch(base + path, { method });
  assert.equal(response.status, 200, `${method} ${base}${path}`);
  return response.json();
}

// The embedding page with the inspector frame for `wsValue` (none: no "ws" in the query);
// `initScript` runs in every frame before the page's own scripts.
async function embed(context, origin, wsValue, initScript) {
  const page = await context.newPage();
  if (initScript) await page.addInitScript(initScript);
  const sockets = [];
  page.on('websocket', (socket) => sockets.push(socket.url()));
  const query = wsValue === undefined ? '' : `?ws=${encodeURIComponent(wsValue)}`;
  await page.goto(`${origin}/embed.html?src=${encodeURIComponent(`/webkit-inspector-ui/Main.html${query}`)}`);
  const frame = await until(() => page.frames().find((f) => f.url().includes('/webkit-inspector-ui/Main.html')),
                            'the inspector frame');
  await frame.waitForLoadState('load');
  let probes = 0;
  const view = {
    page, frame, sockets,
    reports: () => page.evaluate(() => window.reports),
    async socketStates(from = 0) {
      return (await view.reports()).slice(from).filter((r) => r && r.type === SOCKET).map((r) => r.state);
    },
    // Returns once everything the frame posted so far has reached the parent.
    async settle() {
      const n = ++probes;
      await frame.evaluate((n) => window.parent.postMessage({ type: 'probe', n }, '*'), n);
      await until(async () => (await view.reports()).some((r) => r && r.type === 'probe' && r.n === n), `probe ${n}`);
    },
    async waitForStates(from, expected, what) {
      try {
        await until(async () => (await view.socketStates(from)).length >= expected.length, what);
      } catch (error) {
        throw new Error(`${error.message}: ${JSON.stringify(await view.socketStates(from))}`);
      }
      await view.settle();
      assert.deepEqual(await view.socketStates(from), expected, what);
    },
    // Stops the clock (a moment ahead of the page's time, which earlier runs moved on).
    async pauseClock() {
      await context.clock.pauseAt((await frame.evaluate(() => Date.now())) + 1000);
    },
    // With the clock paused: a millisecond before `delay` the states since `from` are still
    // `expected`; at `delay` they go on with `then` (appended to `expected`).
    async waitOut(from, expected, delay, then) {
      await context.clock.runFor(delay - 1);
      await view.settle();
      assert.deepEqual(await view.socketStates(from), expected, `${delay - 1} ms into the ${delay} ms wait`);
      await context.clock.runFor(1);
      expected.push(...then);
      await view.waitForStates(from, expected, `after ${delay} ms`);
    },
  };
  return view;
}

const context = await launchBrowser(userDataDir, ['--window-size=1280,800']);
await context.clock.install();

try {
  // --- the host on its own, over the fixture front end ---------------------------------------

  await check('the host object answers as the front end expects of its native host', async () => {
    const view = await embed(context, fixtureOrigin);
    const seen = await view.frame.evaluate(() => {
      const host = InspectorFrontendHost;
      const thrown = (f) => { try { f(); return null; } catch (e) { return e.message; } };
      const ignored = ['closeWindow', 'bringToFront', 'showCertificate', 'setZoomFactor', 'setForcedAppearance',
        'requestDockSide', 'requestSetDockSide', 'setAttachedWindowHeight', 'setAttachedWindowWidth', 'setSheetRect',
        'startWindowDrag', 'moveWindowBy', 'save', 'revealFileExternally', 'setPath', 'beep', 'inspectInspector',
        'setAllowsInspectingInspector', 'logDiagnosticEvent', 'didShowExtensionTab', 'didHideExtensionTab',
        'didNavigateExtensionTab', 'inspectedPageDidNavigate', 'evaluateScriptInExtensionTab'];
      host.inspectedURLChanged('');
      const untitled = document.title;
      host.inspectedURLChanged('Inspected page');
      return {
        flags: [host.supportsShowCertificate, host.supportsDiagnosticLogging, host.supportsWebExtensions, host.isRemote,
          host.inspectionLevel, host.platformVersionName, host.localizedStringsURL],
        debuggableInfo: Object.entries(host.debuggableInfo),
        platform: host.platform,
        answers: ['canSave', 'canLoad', 'canPickColorFromScreen', 'supportsDockSide', 'isUnderTest', 'isBeingInspected',
          'engineeringSettingsAllowed', 'zoomFactor', 'userInterfaceLayoutDirection', 'getPath', 'getCurrentX',
          'getCurrentY'].map((name) => host[name]()),
        errors: [thrown(() => host.load()), thrown(() => host.pickColorFromScreen())],
        ignored: ignored.filter((name) => typeof host[name] !== 'function' || host[name](1, 2) !== undefined),
        titles: [untitled, document.title],
        rootClass: document.documentElement.classList.contains('kelmora-browser-host'),
        refreshLayers: localizedStrings['Refresh layers'],
        mainLoaded: window.fixtureMainLoaded,
        backendQueue: Array.isArray(window.__kelmoraInspectorBackendQueue),
      };
    });
    assert.deepEqual(seen.flags, [false, false, false, true, 1, '', null]);
    assert.deepEqual(seen.debuggableInfo, [['debuggableType', 'web-page'], ['targetPlatformName', 'iOS'],
      ['targetBuildVersion', undefined], ['targetProductVersion', undefined], ['targetIsSimulator', true]]);
    assert.equal(seen.platform, 'linux');
    assert.deepEqual(seen.answers, [false, false, false, false, false, false, false, 1, 'ltr', null, 0, 0]);
    assert.deepEqual(seen.errors, ['Loading local files is not supported in KelMora WebKit Inspector.',
      'Picking colors from screen is not supported in KelMora WebKit Inspector.']);
    assert.deepEqual(seen.ignored, []);
    assert.equal(seen.titles[1], 'Inspected page');
    assert.equal(seen.rootClass, true);
    assert.equal(seen.refreshLayers, 'Refresh layers');
    assert.equal(seen.mainLoaded, true);
    assert.equal(seen.backendQueue, true);
    // Without a "ws" value nothing connects and nothing is reported.
    await view.frame.evaluate(() => InspectorFrontendHost.connect());
    await view.settle();
    assert.deepEqual((await view.reports()).filter((r) => r.type !== 'probe'), []);
    assert.deepEqual(view.sockets, []);
    await view.page.close();
  });

  await check('Map and WeakMap get getOrInsert and getOrInsertComputed where they lack them', async () => {
    // Without the browser's own methods the host's stand in; one the browser has is kept.
    const { frame, page } = await embed(context, fixtureOrigin, undefined, () => {
      for (const prototype of [Map.prototype, WeakMap.prototype]) {
        delete prototype.getOrInsert;
        delete prototype.getOrInsertComputed;
      }
      WeakMap.prototype.getOrInsert = function browsersOwn() { return 'own'; };
    });
    const results = await frame.evaluate(() => {
      const map = new Map([['a', 1], ['u', undefined]]);
      const weak = new WeakMap();
      const key = {};
      return [map.getOrInsert('a', 2), map.getOrInsert('b', 3), map.get('b'), map.getOrInsert('u', 4),
        map.getOrInsertComputed('c', (k) => `${k}!`), map.getOrInsertComputed('a', () => 9),
        weak.getOrInsertComputed(key, () => 5), weak.getOrInsertComputed(key, () => 6), weak.getOrInsert(key, 7)];
    });
    assert.deepEqual(results, [1, 3, 3, 4, 'c!', 1, 5, 5, 'own']);
    await page.close();
  });

  await check('a ws value on another host is refused: nothing connects, the parent hears "disconnected"', async () => {
    const port = new URL(`ws://${fixtureWs}`).port;
    for (const value of [`localhost:${port}/socket`, `ws://10.9.8.7:${port}/socket`, 'ws://[::1]/socket']) {
      const before = (await call(fixtureControl, '/state')).connections;
      const view = await embed(context, fixtureOrigin, value);
      await view.frame.evaluate(() => {
        InspectorFrontendHost.connect();
        InspectorFrontendHost.sendMessageToBackend('{"id":1,"method":"Runtime.enable"}');
      });
      await view.waitForStates(0, ['disconnected'], `refusal of ${value}`);
      assert.deepEqual(view.sockets, [], value);
      assert.equal((await call(fixtureControl, '/state')).connections, before, value);
      await view.page.close();
    }
  });

  await check('a ws value without a scheme gets ws:// on an http page; ws:// is kept as given', async () => {
    for (const value of [fixtureWs, `ws://${fixtureWs}`]) {
      const view = await embed(context, fixtureOrigin, value);
      await view.frame.evaluate(() => InspectorFrontendHost.connect());
      await view.waitForStates(0, ['connecting', 'connected'], value);
      assert.deepEqual(view.sockets, [`ws://${fixtureWs}`], value);
      await view.page.close();
    }
  });

  await check('a bare path is taken on the page\'s own host', async () => {
    const view = await embed(context, fixtureOrigin, '/api/simulators/X/webkit/targets/00-1/socket');
    await view.frame.evaluate(() => InspectorFrontendHost.connect());
    await until(() => view.sockets.length > 0, 'a socket for the bare path');
    assert.equal(view.sockets[0], `ws://${new URL(fixtureOrigin).host}/api/simulators/X/webkit/targets/00-1/socket`);
    await view.page.close();
  });

  await check('backend messages wait for the front end to load and reach it in arrival order', async () => {
    const view = await embed(context, fixtureOrigin, fixtureWs);
    const { frame } = view;
    await frame.evaluate(() => {
      InspectorFrontendHost.connect();
      InspectorFrontendHost.sendMessageToBackend('{"id":1,"method":"Runtime.evaluate"}');
    });
    // The backend's greeting and the answer to 1, held while the front end has no backend.
    await until(() => frame.evaluate(() => window.__kelmoraInspectorBackendQueue.length === 2), 'two queued');
    await frame.evaluate(() => {
      window.dispatched = [];
      window.InspectorBackend = { dispatch: (message) => window.dispatched.push(JSON.parse(message)) };
      InspectorFrontendHost.sendMessageToBackend('{"id":2,"method":"Runtime.evaluate"}');
    });
    await until(() => frame.evaluate(() => window.__kelmoraInspectorBackendQueue.length === 3), 'three queued');
    assert.deepEqual(await frame.evaluate(() => window.dispatched), []);
    await frame.evaluate(() => InspectorFrontendHost.loaded());
    await frame.evaluate(() => InspectorFrontendHost.sendMessageToBackend('{"id":3,"method":"Runtime.evaluate"}'));
    await until(() => frame.evaluate(() => window.dispatched.length === 4), 'four dispatched');
    const order = await frame.evaluate(() => window.dispatched.map((m) => m.id ?? m.method));
    assert.deepEqual(order, ['Target.targetCreated', 1, 2, 3]);
    assert.equal(await frame.evaluate(() => window.__kelmoraInspectorBackendQueue.length), 0);

    await view.settle();
    const health = (await view.reports()).filter((r) => r && r.type === HEALTH);
    const loaded = health.find((r) => r.reason === 'frontend-loaded');
    assert.ok(loaded, JSON.stringify(health));
    assert.deepEqual(Object.keys(loaded), ['type', 'state', 'reason', 'backendMessageCount', 'frontendMessageCount',
      'connectedMs', 'loadedMs', 'lastBackendMessageAgeMs', 'lastFrontendMessageAgeMs', 'hasDocumentModel',
      'hasElementsTree', 'hasInspectorRuntime']);
    assert.equal(loaded.state, 'connected');
    assert.equal(loaded.backendMessageCount, 3);
    assert.equal(loaded.frontendMessageCount, 2);
    assert.deepEqual([loaded.hasDocumentModel, loaded.hasElementsTree, loaded.hasInspectorRuntime], [false, false, false]);
    await view.page.close();
  });

  await check('front-end messages wait while the socket is down: the newest 501, in order', async () => {
    const view = await embed(context, fixtureOrigin, fixtureWs);
    await view.frame.evaluate(() => InspectorFrontendHost.connect());
    await view.waitForStates(0, RECONNECTED, 'the first connection');
    const connection = (await call(fixtureControl, '/state')).connections;
    await view.pauseClock();
    let from = (await view.reports()).length;
    const expected = ['reconnecting'];
    await call(fixtureControl, '/stop', 'POST');
    await view.waitForStates(from, expected, 'the close');
    await view.waitOut(from, expected, 500, ATTEMPT);
    // The first message starts an attempt at once, in place of the one due after 750 ms.
    await view.frame.evaluate(() => {
      for (let id = 1000; id < 1600; ++id) InspectorFrontendHost.sendMessageToBackend(JSON.stringify({ id, method: 'Queued.message' }));
    });
    expected.push(...ATTEMPT);
    await view.waitForStates(from, expected, 'the attempt the first message starts');
    await call(fixtureControl, '/start', 'POST');
    await view.waitOut(from, expected, 1125, RECONNECTED);
    const flushed = async () => (await call(fixtureControl, '/received'))
      .filter((r) => r.connection > connection).map((r) => JSON.parse(r.message).id);
    await until(async () => (await flushed()).includes(1599), 'the flush');
    assert.deepEqual(await flushed(), Array.from({ length: 501 }, (_, i) => 1099 + i));

    // An open connection starts the delays over.
    from = (await view.reports()).length;
    expected.splice(0, expected.length, 'reconnecting');
    await call(fixtureControl, '/stop', 'POST');
    await view.waitForStates(from, expected, 'the second close');
    await call(fixtureControl, '/start', 'POST');
    await view.waitOut(from, expected, 500, RECONNECTED);
    await context.clock.resume();
    await view.page.close();
  });

  // --- the real front end --------------------------------------------------------------------

  const inspector = await embed(context, serviceOrigin, ws);
  const { frame } = inspector;

  await check('Main.html runs the front end with the host shim in place', async () => {
    await until(() => frame.evaluate(() => typeof WI === 'object' && WI.sharedApp instanceof WI.AppController &&
                                            WI.targetManager.targets.length > 0), 'the front end and its page target');
    const host = await frame.evaluate(() => ({
      isRemote: InspectorFrontendHost.isRemote,
      platformName: InspectorFrontendHost.debuggableInfo.targetPlatformName,
      ownHostFallback: WI.BrowserInspectorFrontendHost !== undefined,
      rootClass: document.documentElement.classList.contains('kelmora-browser-host'),
      refreshLayers: localizedStrings['Refresh layers'],
      debuggable: WI.sharedApp.debuggableType,
    }));
    assert.deepEqual(host, { isRemote: true, platformName: 'iOS', ownHostFallback: false, rootClass: true,
      refreshLayers: 'Refresh layers', debuggable: 'web-page' });
  });

  await check('the embedding page hears "connecting" then "connected", and the health of a loaded front end', async () => {
    await until(async () => (await inspector.socketStates()).includes('connected'), 'connected');
    assert.deepEqual((await inspector.socketStates()).slice(0, 2), ['connecting', 'connected']);
    const health = await until(async () => (await inspector.reports())
      .find((r) => r && r.type === HEALTH && r.hasInspectorRuntime && r.backendMessageCount > 0), 'a health report');
    assert.ok(['connected', 'ready', 'connecting'].includes(health.state), JSON.stringify(health));
  });

  await check('the inspector shows the page\'s elements: "ready" (screenshot)', async () => {
    const ready = await until(async () => (await inspector.reports())
      .find((r) => r && r.type === HEALTH && r.state === 'ready'), 'the ready state');
    assert.deepEqual([ready.hasDocumentModel, ready.hasElementsTree, ready.hasInspectorRuntime], [true, true, true]);
    await inspector.page.screenshot({ path: screenshotPath });
  });

  await check('Page.setShowRulers is answered by the host, directly and inside Target.sendMessageToTarget', async () => {
    await frame.evaluate(() => {
      window.testAnswers = [];
      const dispatch = InspectorBackend.dispatch;
      InspectorBackend.dispatch = function (message) {
        const text = typeof message === 'string' ? message : JSON.stringify(message);
        if (/"id\\?":(99|88)\d\d\d\b/.test(text)) return window.testAnswers.push(text);
        return dispatch.call(this, message);
      };
      InspectorFrontendHost.sendMessageToBackend(JSON.stringify({ id: 99001, method: 'Page.setShowRulers', params: { result: true } }));
      InspectorFrontendHost.sendMessageToBackend(JSON.stringify({ id: 99002, method: 'Target.sendMessageToTarget',
        params: { targetId: 'page-1', message: JSON.stringify({ id: 99003, method: 'Page.setShowRulers', params: { result: false } }) } }));
    });
    await until(() => frame.evaluate(() => window.testAnswers.length === 2), 'the local answers');
    assert.deepEqual(await frame.evaluate(() => window.testAnswers), [
      '{"id":99001,"result":{}}',
      '{"method":"Target.dispatchMessageFromTarget","params":{"targetId":"page-1","message":"{\\"id\\":99003,\\"result\\":{}}"}}',
    ]);
    const received = (await call(control, '/received')).map((r) => r.message);
    assert.deepEqual(received.filter((m) => m.includes('setShowRulers') || m.includes('9900')), []);
  });

  await check('with the socket gone it reconnects after 500, 750, 1125, 1688, 2532, then 3000 ms, queueing in order', async () => {
    await inspector.pauseClock();
    await inspector.settle();
    const from = (await inspector.reports()).length;
    const before = (await call(control, '/state')).connections;
    const expected = ['reconnecting'];
    await call(control, '/stop', 'POST');
    await inspector.waitForStates(from, expected, 'the close');
    for (const delay of [500, 750, 1125, 1688, 2532, 3000]) await inspector.waitOut(from, expected, delay, ATTEMPT);
    // Messages sent now wait; the first of them starts an attempt at once (in place of the one
    // due), which fails too, and the wait stays at its cap.
    await frame.evaluate(() => {
      for (const id of [88001, 88002, 88003])
        InspectorFrontendHost.sendMessageToBackend(JSON.stringify({ id, method: 'Runtime.evaluate', params: { expression: `${id}` } }));
    });
    expected.push(...ATTEMPT);
    await inspector.waitForStates(from, expected, 'the attempt a message starts');
    await call(control, '/start', 'POST');
    await inspector.waitOut(from, expected, 3000, RECONNECTED);
    const queued = async () => (await call(control, '/received'))
      .filter((r) => r.connection > before)
      .map((r) => JSON.parse(r.message).id)
      .filter((id) => id >= 88001 && id <= 88003);
    await until(async () => (await queued()).length === 3, 'the queued messages');
    assert.deepEqual(await queued(), [88001, 88002, 88003]);
    await context.clock.resume();
  });

} finally {
  await context.close();
}
process.exit(exitStatus());
