// The host a browser tab gives the WebKit inspector front end in place of its native container:
// window.InspectorFrontendHost, carried over a WebSocket to the page's target socket (the query
// value "ws"), with socket and health reports to an embedding page. Runs once, before Main.js.
(function () {
  "use strict";

  const HEALTH_INTERVAL_MS = 1000;
  const BACKEND_GRACE_MS = 4500;
  const ELEMENTS_TREE_GRACE_MS = 9000;
  const FIRST_RECONNECT_DELAY_MS = 500;
  const RECONNECT_DELAY_CAP_MS = 3000;
  const RECONNECT_GROWTH = 1.5;
  // A message that arrives while more than this many wait drops the oldest first.
  const FRONTEND_QUEUE_LIMIT = 500;

  const SOCKET_REPORT = "kelmora:webkit-inspector:socket";
  const HEALTH_REPORT = "kelmora:webkit-inspector:health";
  const ELEMENTS_TREE_SELECTOR = [
    ".dom-tree-outline", ".dom-tree", ".tree-outline", ".tree-outline.dom", ".content-view.dom",
    ".content-view.elements", "[class*=\"dom-tree\"]",
  ].join(", ");
  const ELEMENTS_TREE_TEXT = /<\s*(?:html|head|body|doctype)\b|\b(?:html|body)\b/i;
  const FALLBACK_PROPERTY_NAMES = ["background", "color", "display", "font-family", "height", "margin", "width"];
  const IGNORED_CALLS = [
    "closeWindow", "bringToFront", "showCertificate", "setZoomFactor", "setForcedAppearance", "requestDockSide",
    "requestSetDockSide", "setAttachedWindowHeight", "setAttachedWindowWidth", "setSheetRect", "startWindowDrag",
    "moveWindowBy", "save", "revealFileExternally", "setPath", "beep", "inspectInspector",
    "setAllowsInspectingInspector", "logDiagnosticEvent", "didShowExtensionTab", "didHideExtensionTab",
    "didNavigateExtensionTab", "inspectedPageDidNavigate", "evaluateScriptInExtensionTab",
  ];

  document.documentElement.classList.add("kelmora-browser-host");

  const address = socketAddress();
  let socket = null;
  const frontendQueue = [];
  const backendQueue = [];
  window.__kelmoraInspectorBackendQueue = backendQueue;
  let backendMessageCount = 0;
  let frontendMessageCount = 0;
  let lastBackendMessageAt = null;
  let lastFrontendMessageAt = null;
  let connectedAt = null;
  let loadedAt = null;
  let reconnectDelay = FIRST_RECONNECT_DELAY_MS;
  let reconnectTimer = null;
  let healthTimer = null;
  let lastHealthSignature = null;
  let refusalReported = false;

  // The socket URL from the query value "ws": used as given with a ws:// or wss:// scheme, else
  // with the scheme that matches the page's. Only an address on the page's own host is taken.
  function socketAddress() {
    const value = new URLSearchParams(window.location.search).get("ws");
    if (!value) return { url: null, refused: false };
    // A bare path (a target list made without Origin or Host) is on the page's own host.
    const scheme = window.location.protocol === "https:" ? "wss://" : "ws://";
    const url = value.startsWith("ws://") || value.startsWith("wss://")
      ? value
      : scheme + (value.startsWith("/") ? window.location.host : "") + value;
    let host = null;
    try {
      host = new URL(url).hostname;
    } catch (error) {
      host = null;
    }
    if (host === null || host.toLowerCase() !== window.location.hostname.toLowerCase()) {
      console.warn("KelMora WebKit Inspector refused a socket address outside this page's host:", value);
      return { url: null, refused: true };
    }
    return { url, refused: false };
  }

  function frontEnd() {
    return window.WI;
  }

  function postToParent(message) {
    if (window.parent === window) return;
    try {
      window.parent.postMessage(message, "*");
    } catch (error) {
      // The embedding page is gone.
    }
  }

  function reportSocketState(state) {
    postToParent({ type: SOCKET_REPORT, state });
  }

  function socketIs(readyState) {
    return socket !== null && socket.readyState === readyState;
  }

  // --- the socket ---------------------------------------------------------------------------

  function connect() {
    if (address.url === null) {
      if (address.refused && !refusalReported) {
        refusalReported = true;
        reportSocketState("disconnected");
      }
      return;
    }
    if (socketIs(WebSocket.OPEN) || socketIs(WebSocket.CONNECTING)) return;
    if (reconnectTimer !== null) {
      window.clearTimeout(reconnectTimer);
      reconnectTimer = null;
    }
    reportSocketState("connecting");
    let opened;
    try {
      opened = new WebSocket(address.url);
    } catch (error) {
      console.error("KelMora WebKit Inspector socket error", error);
      reportSocketState("failed");
      scheduleReconnect();
      return;
    }
    socket = opened;
    opened.onmessage = (event) => {
      // Only a connection that carried a message counts as working: one that opens and then
      // fails at once keeps the delays growing.
      if (socket === opened) reconnectDelay = FIRST_RECONNECT_DELAY_MS;
      if (typeof event.data === "string") dispatchToBackend(event.data);
    };
    opened.onopen = () => {
      if (socket !== opened) return;
      connectedAt = Date.now();
      reportSocketState("connected");
      startHealthMonitor("socket-open");
      while (frontendQueue.length > 0) opened.send(frontendQueue.shift());
    };
    opened.onclose = () => {
      if (socket !== opened) return;
      socket = null;
      reportHealth("disconnected", "socket-close", elementsTreeVisible());
      scheduleReconnect();
    };
    opened.onerror = (event) => {
      if (socket === opened) {
        reportSocketState("failed");
        reportHealth("failed", "socket-error", elementsTreeVisible());
      }
      console.error("KelMora WebKit Inspector socket error", event);
    };
  }

  // 500, 750, 1125, 1688, 2532, then 3000 ms until a connection carries a message again.
  function scheduleReconnect() {
    if (reconnectTimer !== null) return;
    if (address.url === null) {
      reportSocketState("disconnected");
      return;
    }
    reportSocketState("reconnecting");
    const delay = reconnectDelay;
    reconnectDelay = Math.min(RECONNECT_DELAY_CAP_MS, Math.ceil(reconnectDelay * RECONNECT_GROWTH));
    reconnectTimer = window.setTimeout(() => {
      reconnectTimer = null;
      connect();
    }, delay);
  }

  // --- messages -----------------------------------------------------------------------------

  // Messages wait in the window queue until the front end can take them; once one waits, later
  // ones wait behind it, so the front end sees them in arrival order.
  function dispatchToBackend(message) {
    backendMessageCount += 1;
    lastBackendMessageAt = Date.now();
    const backend = window.InspectorBackend;
    if (backendQueue.length === 0 && backend && typeof backend.dispatch === "function") backend.dispatch(message);
    else backendQueue.push(message);
  }

  function drainBackendQueue() {
    const backend = window.InspectorBackend;
    if (!backend || typeof backend.dispatch !== "function") return;
    while (backendQueue.length > 0) {
      const message = backendQueue.shift();
      try {
        backend.dispatch(message);
      } catch (error) {
        console.error("KelMora WebKit Inspector could not dispatch a backend message", error);
      }
    }
  }

  function parseObject(text) {
    try {
      const value = JSON.parse(text);
      return value !== null && typeof value === "object" ? value : null;
    } catch (error) {
      return null;
    }
  }

  // The answer this host gives itself for the optional Page.setShowRulers, direct or wrapped in
  // Target.sendMessageToTarget; null for every other message.
  function localAnswer(message) {
    const request = parseObject(message);
    if (request === null) return null;
    if (request.method === "Page.setShowRulers") return JSON.stringify({ id: request.id, result: {} });
    if (request.method !== "Target.sendMessageToTarget") return null;
    const params = request.params;
    if (params === null || typeof params !== "object" || !("targetId" in params) || typeof params.message !== "string")
      return null;
    const inner = parseObject(params.message);
    if (inner === null || inner.method !== "Page.setShowRulers") return null;
    return JSON.stringify({
      method: "Target.dispatchMessageFromTarget",
      params: { targetId: params.targetId, message: JSON.stringify({ id: inner.id, result: {} }) },
    });
  }

  function sendMessageToBackend(message) {
    frontendMessageCount += 1;
    lastFrontendMessageAt = Date.now();
    const answer = localAnswer(message);
    if (answer !== null) {
      // After the caller returns, as an answer from the socket would come.
      Promise.resolve().then(() => dispatchToBackend(answer));
      return;
    }
    if (socketIs(WebSocket.OPEN)) {
      socket.send(message);
      return;
    }
    if (frontendQueue.length > FRONTEND_QUEUE_LIMIT) frontendQueue.shift();
    frontendQueue.push(message);
    connect();
  }

  // --- health -------------------------------------------------------------------------------

  function displayed(element) {
    if (element.hidden) return false;
    const style = window.getComputedStyle(element);
    return style.display !== "none" && style.visibility !== "hidden" && element.getClientRects().length > 0;
  }

  function elementsTreeVisible() {
    const texts = [];
    for (const element of document.querySelectorAll(ELEMENTS_TREE_SELECTOR)) {
      if (displayed(element)) texts.push(element.innerText || element.textContent || "");
    }
    return ELEMENTS_TREE_TEXT.test(texts.join("\n"));
  }

  function nonEmpty(collection) {
    if (!collection || typeof collection !== "object") return false;
    if (collection instanceof Map || collection instanceof Set) return collection.size > 0;
    if (Array.isArray(collection)) return collection.length > 0;
    return Object.keys(collection).length > 0;
  }

  function hasDocumentModel(wi) {
    const manager = wi && wi.domManager;
    if (!manager) return false;
    const documentNode = manager._document || manager.document;
    if (documentNode && typeof documentNode !== "function") return true;
    return nonEmpty(manager._documents) || nonEmpty(manager._idToDOMNode) || nonEmpty(manager._attributeLoadNodeIds);
  }

  function ageMs(time, now) {
    return time === null ? null : now - time;
  }

  // Posts the report when it differs from the last one (state, reason, tree, runtime and both
  // message counts up to 10).
  function reportHealth(state, reason, hasElementsTree) {
    const now = Date.now();
    const wi = frontEnd();
    const hasInspectorRuntime = wi !== undefined;
    const signature = JSON.stringify([
      state, reason, hasElementsTree, hasInspectorRuntime, Math.min(backendMessageCount, 10),
      Math.min(frontendMessageCount, 10),
    ]);
    if (signature === lastHealthSignature) return;
    lastHealthSignature = signature;
    postToParent({
      type: HEALTH_REPORT,
      state,
      reason,
      backendMessageCount,
      frontendMessageCount,
      connectedMs: connectedAt === null ? 0 : now - connectedAt,
      loadedMs: loadedAt === null ? 0 : now - loadedAt,
      lastBackendMessageAgeMs: ageMs(lastBackendMessageAt, now),
      lastFrontendMessageAgeMs: ageMs(lastFrontendMessageAt, now),
      hasDocumentModel: hasDocumentModel(wi),
      hasElementsTree,
      hasInspectorRuntime,
    });
  }

  function evaluateHealth(reason) {
    const now = Date.now();
    const tree = elementsTreeVisible();
    if (tree) return reportHealth("ready", reason || "elements-tree", tree);
    if (socketIs(WebSocket.CONNECTING)) return reportHealth("connecting", reason || "socket-connecting", tree);
    if (socketIs(WebSocket.OPEN)) {
      const silentSinceConnection = lastBackendMessageAt === null || lastBackendMessageAt < connectedAt;
      if (silentSinceConnection && now - connectedAt > BACKEND_GRACE_MS)
        return reportHealth("stalled", "no-backend-messages", tree);
      if (loadedAt !== null && now - Math.max(loadedAt, connectedAt) > ELEMENTS_TREE_GRACE_MS)
        return reportHealth("stalled", "no-elements-tree", tree);
      return reportHealth("connected", reason || "socket-open", tree);
    }
    return reportHealth(socket !== null ? "connecting" : "disconnected", reason || "socket-missing", tree);
  }

  function startHealthMonitor(reason) {
    if (healthTimer === null) healthTimer = window.setInterval(() => evaluateHealth("interval"), HEALTH_INTERVAL_MS);
    evaluateHealth(reason);
  }

  // --- fallbacks for the front end's version at hand ----------------------------------------

  function installPropertyNameCompletions(wi) {
    const manager = wi.cssManager;
    if (!manager || manager._propertyNameCompletions || manager.propertyNameCompletions) return;
    if (typeof wi.CSSPropertyNameCompletions !== "function") return;
    const keywords = (wi.CSSKeywordCompletions && wi.CSSKeywordCompletions._propertyKeywordMap) || {};
    const names = new Set(Object.keys(keywords));
    for (const name of FALLBACK_PROPERTY_NAMES) names.add(name);
    manager._propertyNameCompletions = new wi.CSSPropertyNameCompletions(Array.from(names, (name) => ({ name })));
  }

  // A page target that is replaced before its main frame exists must not wait for one.
  function patchMainFrameResourceTree(wi) {
    const manager = wi.networkManager;
    const prototype = manager ? Object.getPrototypeOf(manager) : wi.NetworkManager && wi.NetworkManager.prototype;
    if (!prototype || typeof prototype._processMainFrameResourceTreePayload !== "function") return;
    if (prototype.__kelmoraMainFrameResourceTreePatch) return;
    const original = prototype._processMainFrameResourceTreePayload;
    prototype._processMainFrameResourceTreePayload = function (...args) {
      if (this._transitioningPageTarget && !this._mainFrame) this._transitioningPageTarget = false;
      return original.apply(this, args);
    };
    prototype.__kelmoraMainFrameResourceTreePatch = true;
  }

  function installCompatibilityFallbacks(wi) {
    if (!wi) return;
    for (const install of [installPropertyNameCompletions, patchMainFrameResourceTree]) {
      try {
        install(wi);
      } catch (error) {
        console.warn("KelMora WebKit Inspector compatibility fallback failed", error);
      }
    }
  }

  // --- the host object ----------------------------------------------------------------------

  function writeClipboard(text) {
    const value = String(text);
    const clipboard = navigator.clipboard;
    if (clipboard && typeof clipboard.writeText === "function") {
      try {
        clipboard.writeText(value).catch(() => {});
      } catch (error) {
        // Refused: nothing to copy to.
      }
      return;
    }
    const area = document.createElement("textarea");
    area.value = value;
    area.setAttribute("readonly", "");
    area.style.cssText = "position: fixed; top: 0; left: 0; width: 1px; height: 1px; opacity: 0; pointer-events: none;";
    (document.body || document.documentElement).appendChild(area);
    area.select();
    try {
      document.execCommand("copy");
    } catch (error) {
      // Refused: nothing to copy to.
    }
    area.remove();
  }

  const host = {
    supportsShowCertificate: false,
    supportsDiagnosticLogging: false,
    supportsWebExtensions: false,
    isRemote: true,
    inspectionLevel: 1,
    debuggableInfo: {
      debuggableType: "web-page",
      targetPlatformName: "iOS",
      targetBuildVersion: undefined,
      targetProductVersion: undefined,
      targetIsSimulator: true,
    },
    get platform() {
      const match = /mac|win|linux/i.exec(navigator.platform || "");
      if (match === null) return "unknown";
      return { mac: "mac", win: "windows", linux: "linux" }[match[0].toLowerCase()];
    },
    platformVersionName: "",
    localizedStringsURL: null,
    connect() {
      connect();
    },
    loaded() {
      loadedAt = Date.now();
      const wi = frontEnd();
      if (wi && typeof wi.updateVisibilityState === "function") wi.updateVisibilityState(true);
      installCompatibilityFallbacks(wi);
      drainBackendQueue();
      startHealthMonitor("frontend-loaded");
    },
    sendMessageToBackend,
    copyText(text) {
      writeClipboard(text);
    },
    killText(text) {
      writeClipboard(text);
    },
    openURLExternally(url) {
      window.open(url, "_blank", "noopener");
    },
    inspectedURLChanged(title) {
      if (title) document.title = title;
    },
    reopen() {
      window.location.reload();
    },
    reset() {
      window.location.reload();
    },
    showContextMenu(event, items) {
      const wi = frontEnd();
      if (wi && typeof wi.SoftContextMenu === "function") new wi.SoftContextMenu(items).show(event);
    },
    dispatchEventAsContextMenuEvent(event) {
      const target = event && event.target;
      if (!target || typeof target.dispatchEvent !== "function") return;
      target.dispatchEvent(new MouseEvent("contextmenu", {
        bubbles: true,
        cancelable: true,
        view: window,
        screenX: event.screenX,
        screenY: event.screenY,
        clientX: event.clientX,
        clientY: event.clientY,
        ctrlKey: event.ctrlKey,
        shiftKey: event.shiftKey,
        altKey: event.altKey,
        metaKey: event.metaKey,
        button: 2,
        buttons: 2,
      }));
    },
    canSave() {
      return false;
    },
    canLoad() {
      return false;
    },
    canPickColorFromScreen() {
      return false;
    },
    supportsDockSide() {
      return false;
    },
    isUnderTest() {
      return false;
    },
    isBeingInspected() {
      return false;
    },
    engineeringSettingsAllowed() {
      return false;
    },
    load() {
      throw new Error("Loading local files is not supported in KelMora WebKit Inspector.");
    },
    pickColorFromScreen() {
      throw new Error("Picking colors from screen is not supported in KelMora WebKit Inspector.");
    },
    zoomFactor() {
      return 1;
    },
    userInterfaceLayoutDirection() {
      return "ltr";
    },
    getPath() {
      return null;
    },
    getCurrentX() {
      return 0;
    },
    getCurrentY() {
      return 0;
    },
    unbufferedLog(message) {
      console.log(message);
    },
  };
  for (const name of IGNORED_CALLS) host[name] = function () {};
  window.InspectorFrontendHost = host;

  // --- Map and WeakMap getOrInsert ----------------------------------------------------------

  function getOrInsert(key, value) {
    const stored = this.get(key);
    if (stored !== undefined) return stored;
    this.set(key, value);
    return value;
  }

  function getOrInsertComputed(key, callback) {
    const stored = this.get(key);
    if (stored !== undefined) return stored;
    const value = callback(key);
    this.set(key, value);
    return value;
  }

  for (const prototype of [Map.prototype, WeakMap.prototype]) {
    for (const [name, method] of [["getOrInsert", getOrInsert], ["getOrInsertComputed", getOrInsertComputed]]) {
      if (typeof prototype[name] !== "function")
        Object.defineProperty(prototype, name, { value: method, writable: true, configurable: true });
    }
  }
})();
