#!/usr/bin/env node
// A Metro-style DevTools endpoint for tests: a small `connect` server that mounts the real
// @react-native/dev-middleware (its /json/list, /debugger-frontend/ files and inspector
// WebSockets), a few bundler-like files, and a fake device connected to its
// "/inspector/device" WebSocket with one page that prefers the Fusebox front end.
//
//   node metro_peer.mjs [--host 127.0.0.1] [--port 0] [--device-name NAME] [--app BUNDLE_ID]
//
// The port is printed on stdout, alone on its line, once /json/list lists the device's page.
// The device answers Runtime.evaluate of small arithmetic such as "1+1" and {} to any other
// method, so that a debugger connected through the proxy gets real replies.
import http from "node:http";
import { parseArgs } from "node:util";

import connect from "connect";
import { createDevMiddleware } from "@react-native/dev-middleware";
import WebSocket from "ws";

const { values: options } = parseArgs({
  options: {
    host: { type: "string", default: "127.0.0.1" },
    port: { type: "string", default: "0" },
    "device-name": { type: "string", default: "KelMora Test Device" },
    app: { type: "string", default: "com.example.metro" },
  },
});

const quiet = { info() {}, warn() {}, error: (...args) => console.error(...args) };
// Never prepares or launches the standalone debugger shell (that would fetch a binary).
const noLauncher = {
  async launchDebuggerAppWindow() {},
  async launchDebuggerShell() {},
  async prepareDebuggerShell() {
    return { code: "not_implemented" };
  },
};

const server = http.createServer();
await new Promise((resolve) => server.listen(Number(options.port), options.host, resolve));
const port = server.address().port;
const hostForUrl = options.host.includes(":") ? `[${options.host}]` : options.host;
const origin = `http://${hostForUrl}:${port}`;

const { middleware, websocketEndpoints } = createDevMiddleware({
  serverBaseUrl: origin,
  logger: quiet,
  unstable_toolLauncher: noLauncher,
  unstable_experiments: { enableStandaloneFuseboxShell: false },
});

// Files as a bundler serves them, with absolute loopback URLs and front-end paths in them.
const bundle = [
  `//# sourceMappingURL=http://localhost:${port}/index.map?platform=ios`,
  `var devServer = "http://127.0.0.1:${port}";`,
  `var frontend = "/debugger-frontend/rn_fusebox.html";`,
  `var socket = "ws://localhost:${port}/inspector/debug";`,
  "",
].join("\n");
const app = connect()
  .use("/status", (req, res) => res.end("packager-status:running"))
  .use("/index.bundle", (req, res) => {
    res.setHeader("Content-Type", "application/javascript; charset=UTF-8");
    res.end(bundle);
  })
  .use("/echo", (req, res) => {
    const chunks = [];
    req.on("data", (c) => chunks.push(c));
    req.on("end", () => {
      res.setHeader("Content-Type", "application/json");
      res.end(JSON.stringify({ method: req.method, url: req.url, headers: req.headers, body: Buffer.concat(chunks).toString() }));
    });
  })
  .use(middleware);
server.on("request", app);
server.on("upgrade", (req, socket, head) => {
  const { pathname } = new URL(req.url, origin);
  const wss = websocketEndpoints[pathname];
  if (!wss) return socket.destroy();
  wss.handleUpgrade(req, socket, head, (ws) => wss.emit("connection", ws, req));
});

// The fake device.
const page = {
  id: "1",
  title: "Hermes React Native",
  app: options.app,
  vm: "Hermes",
  capabilities: { prefersFuseboxFrontend: true, nativePageReloads: true, nativeSourceCodeFetching: true },
};

function evaluate(expression) {
  if (!/^[\d\s+\-*/().]+$/.test(expression)) return { type: "string", value: expression };
  const numbers = Function(`"use strict"; return (${expression});`)();
  return { type: "number", value: numbers, description: String(numbers) };
}

function reply(request) {
  if (request.method === "Runtime.evaluate") return { id: request.id, result: { result: evaluate(String(request.params?.expression ?? "")) } };
  return { id: request.id, result: {} };
}

const device = new WebSocket(
  `ws://${hostForUrl}:${port}/inspector/device?device=kelmora-device&name=${encodeURIComponent(options["device-name"])}&app=${encodeURIComponent(options.app)}`,
);
device.on("message", (data) => {
  const message = JSON.parse(String(data));
  if (message.event === "getPages") return device.send(JSON.stringify({ event: "getPages", payload: [page] }));
  if (message.event === "wrappedEvent") {
    const request = JSON.parse(message.payload.wrappedEvent);
    if (request.id === undefined) return;
    device.send(JSON.stringify({ event: "wrappedEvent", payload: { pageId: message.payload.pageId, wrappedEvent: JSON.stringify(reply(request)) } }));
  }
});
device.on("error", (error) => {
  console.error("fake device:", error.message);
  process.exit(1);
});

// Ready once the page is listed (the middleware asks the device for its pages every second).
for (;;) {
  const listed = await fetch(`${origin}/json/list`).then((r) => r.json()).catch(() => []);
  if (listed.length > 0) break;
  await new Promise((resolve) => setTimeout(resolve, 50));
}
console.log(port);
