// What the Chromium page tests share: the browser, launched as the project runs it (headless,
// nothing fetched from outside), and named checks that print "ok" / "not ok" lines.
import { chromium } from 'playwright-core';

export function launchBrowser(userDataDir, extraArgs = []) {
  return chromium.launchPersistentContext(userDataDir, {
    executablePath: process.env.KELMORA_CHROMIUM || '/usr/bin/chromium',
    headless: true,
    args: [
      '--headless', '--no-sandbox', '--disable-gpu', '--disable-quic', '--no-first-run',
      '--disable-background-networking', '--disable-component-update', '--disable-sync',
      ...extraArgs,
    ],
  });
}

let failed = false;

export async function check(name, body) {
  try {
    await body();
    console.log(`ok - ${name}`);
  } catch (e) {
    failed = true;
    console.log(`not ok - ${name}\n${e.stack}`);
  }
}

//! 1 when a check failed, else 0.
export function exitStatus() {
  return failed ? 1 : 0;
}
