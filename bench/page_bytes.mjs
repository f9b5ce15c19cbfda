// Bytes over the wire and requests of a page view in headless Chromium: for
// each page, a first view with an empty cache, then a repeat view (another
// page in between, then the page again by normal navigation, as a user would),
// for one or more console binaries side by side. Runs outside CI, as root:
//   node bench/page_bytes.mjs build/tarnvel-test [binary-to-compare ...]
// Bytes are what Chromium received for each request, headers included (CDP
// Network.loadingFinished encodedDataLength); requests answered from the
// browser's cache are not counted. Every request not to the console fails.
import { chromium } from "playwright-core";
import { mkdtempSync, rmSync } from "node:fs";
import { tmpdir } from "node:os";
import { join, resolve } from "node:path";
import { startConsole } from "../tests/browser/harness.mjs";

const pages = ["/login", "/network", "/peer", "/wgstatus", "/readme"];
const binaries = process.argv.slice(2).map((b) => resolve(b));
if (binaries.length === 0) {
  console.error("usage: node bench/page_bytes.mjs <tarnvel binary> [binary-to-compare ...]");
  process.exit(2);
}

// Counts the requests that went over the wire from page and their bytes,
// until the returned function is called; it gives { bytes, requests }.
async function meter(context, page) {
  const cdp = await context.newCDPSession(page);
  const wire = new Map();  // requestId -> bytes received (0 until finished)
  cdp.on("Network.requestWillBeSent", (e) => { if (!e.request.url.startsWith("data:")) wire.set(e.requestId, 0); });
  cdp.on("Network.requestServedFromCache", (e) => wire.delete(e.requestId));
  cdp.on("Network.responseReceived", (e) => {
    if (e.response.fromDiskCache || e.response.fromPrefetchCache) wire.delete(e.requestId);
  });
  cdp.on("Network.loadingFinished", (e) => { if (wire.has(e.requestId)) wire.set(e.requestId, e.encodedDataLength); });
  await cdp.send("Network.enable");
  return async () => {
    await cdp.detach();
    return { bytes: [...wire.values()].reduce((a, b) => a + b, 0), requests: wire.size };
  };
}

async function view(context, page, url) {
  const done = await meter(context, page);
  await page.goto(url, { waitUntil: "networkidle" });
  await page.evaluate(() => document.fonts.ready);
  return done();
}

// The session cookies of a login through the form.
async function login(browser, origin) {
  const context = await browser.newContext();
  const page = await context.newPage();
  await page.goto(`${origin}/login`);
  await page.fill("#username", "admin");
  await page.fill("#password", "pw");
  await Promise.all([page.waitForURL(`${origin}/network`), page.click("button[name=action][value=save]")]);
  const cookies = await context.cookies();
  await context.close();
  return cookies;
}

async function measure(binary) {
  const work = mkdtempSync(join(tmpdir(), "tarnvel-page-bytes-"));
  let stop = async () => {};
  let browser;
  try {
    let origin;
    ({ origin, stop } = await startConsole(binary, work, { AutoStart: false }));
    const setup = await fetch(`${origin}/initialize`, {
      method: "POST", redirect: "manual",
      headers: { "Content-Type": "application/x-www-form-urlencoded" },
      body: "username=admin&password=pw&networkcidr=10.6.0.0%2F24",
    });
    if (setup.status !== 303) throw new Error(`setup answered ${setup.status}`);
    browser = await chromium.launch({
      executablePath: process.env.CHROMIUM || "/usr/bin/chromium",
      headless: true,
      chromiumSandbox: false,
      args: ["--disable-gpu", "--disable-quic", "--no-first-run", "--disable-background-networking",
             "--disable-component-update", "--disable-sync",
             "--host-resolver-rules=MAP * ~NOTFOUND, EXCLUDE 127.0.0.1"],
    });
    const cookies = await login(browser, origin);
    const rows = [];
    for (const path of pages) {
      // A fresh context per page: its own empty cache.
      const context = await browser.newContext();
      if (path !== "/login") await context.addCookies(cookies);
      const page = await context.newPage();
      const first = await view(context, page, origin + path);
      await page.goto("about:blank");
      const repeat = await view(context, page, origin + path);
      rows.push({ path, first, repeat });
      await context.close();
    }
    return rows;
  } finally {
    if (browser) await browser.close();
    await stop();
    rmSync(work, { recursive: true, force: true });
  }
}

const kb = (n) => (n / 1024).toFixed(1);
console.log(`${"binary".padEnd(44)} ${"page".padEnd(10)} ${"first KB".padStart(9)} ${"req".padStart(4)}` +
            ` ${"repeat KB".padStart(10)} ${"req".padStart(4)}`);
for (const binary of binaries) {
  for (const { path, first, repeat } of await measure(binary)) {
    console.log(`${binary.padEnd(44)} ${path.padEnd(10)} ${kb(first.bytes).padStart(9)} ` +
                `${String(first.requests).padStart(4)} ${kb(repeat.bytes).padStart(10)} ` +
                `${String(repeat.requests).padStart(4)}`);
  }
}
