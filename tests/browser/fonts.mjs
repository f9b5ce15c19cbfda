// The text faces in headless Chromium: a page in English fetches only the
// Basic Latin files of the faces its text uses; a peer named in Cyrillic,
// Greek, accented Latin and Chinese shows with the Cyrillic, Greek and
// rest-of-Latin subsets fetched and the Chinese from a system font; and on
// every page each text's weight is a face the console serves (none drawn by
// the browser's own synthesis). Every request that is not to the console is blocked.
//
//   node tests/browser/fonts.mjs <tarnvel-test binary>
import { mkdtempSync } from "node:fs";
import { tmpdir } from "node:os";
import { join, resolve } from "node:path";
import assert from "node:assert/strict";
import { browserTest, recordProblems } from "./harness.mjs";

const binary = resolve(process.argv[2]);
const work = mkdtempSync(join(tmpdir(), "tarnvel-fonts-"));

const name = "Дмитрий Ωμέγα Zoë 李明";
const peers = [{ ID: "p0000000000000000001", Name: name, Enabled: true, Address: "10.6.0.2",
  AllowedIPs: "10.6.0.2/32", PublicKey: "A".repeat(43) + "=" }];
const pages = ["/login", "/network", "/server", "/wgstatus", "/wglog", "/readme", `/peer/${peers[0].ID}`, "/peer"];

// The font files the page fetched, by name ("roboto-basic-latin-300-normal.woff2").
function fontFiles(page) {
  const files = new Set();
  page.on("response", (r) => {
    const m = /\/css\/fonts\/([^/?]+\.woff2)/.exec(r.url());
    if (m) files.add(m[1]);
  });
  return files;
}

// The family, weight and style of each text on the page that asks for Roboto,
// and whether a face of that weight and style is declared.
function unservedFaces(page) {
  return page.evaluate(() => {
    const served = new Set([...document.fonts].map((f) => `${f.family.replace(/"/g, "")} ${f.weight} ${f.style}`));
    const missing = new Set();
    const walk = document.createTreeWalker(document.body, NodeFilter.SHOW_TEXT);
    for (let n; (n = walk.nextNode());) {
      if (!n.textContent.trim() || !n.parentElement.getClientRects().length) continue;
      const s = getComputedStyle(n.parentElement);
      const family = s.fontFamily.split(",")[0].replace(/"/g, "").trim();
      if (!family.startsWith("Roboto")) continue;
      const face = `${family} ${s.fontWeight} ${s.fontStyle}`;
      if (!served.has(face)) missing.add(`${face}: ${n.textContent.trim().slice(0, 40)}`);
    }
    return [...missing];
  });
}

browserTest(work, async (t) => {
  const { origin } = await t.startConsole(binary, { AutoStart: false, WgInterface: "wg0", WgPeers: peers });
  const setup = await fetch(`${origin}/initialize`, {
    method: "POST", redirect: "manual",
    headers: { "Content-Type": "application/x-www-form-urlencoded" },
    body: "username=admin&password=pw&networkcidr=10.6.0.0%2F24",
  });
  assert.equal(setup.status, 303);
  const { context, page } = await t.launchBrowser(origin);
  const violations = [];
  recordProblems(page, violations);

  // A first view of the login page: the Basic Latin files of the three weights it uses.
  let files = fontFiles(page);
  await page.goto(`${origin}/login`, { waitUntil: "networkidle" });
  await page.evaluate(() => document.fonts.ready);
  const roboto = [...files].filter((f) => f.startsWith("roboto-")).sort();
  assert.deepEqual(roboto, ["roboto-basic-latin-300-normal.woff2", "roboto-basic-latin-400-normal.woff2",
    "roboto-basic-latin-500-normal.woff2"], "the login page fetches Basic Latin only");

  await page.fill("#username", "admin");
  await page.fill("#password", "pw");
  await Promise.all([page.waitForURL(`${origin}/network`), page.click("button[name=action][value=save]")]);

  // The peer's name: its scripts' subsets fetched, and every character drawn
  // from some font (Chinese from the system's, as Roboto has none).
  const fresh = await context.newPage();
  files = fontFiles(fresh);
  await fresh.goto(`${origin}/peer/${peers[0].ID}`, { waitUntil: "networkidle" });
  await fresh.evaluate(() => document.fonts.ready);
  assert.equal(await fresh.inputValue("#name"), name);
  for (const subset of ["cyrillic", "greek", "latin-rest"]) {
    assert.ok([...files].some((f) => f.startsWith(`roboto-${subset}-300-`)), `the ${subset} subset is fetched`);
  }
  await fresh.goto(`${origin}/network`, { waitUntil: "networkidle" });
  await fresh.evaluate(() => document.fonts.ready);
  const cdp = await context.newCDPSession(fresh);
  await cdp.send("DOM.enable");
  await cdp.send("CSS.enable");
  const { root } = await cdp.send("DOM.getDocument", { depth: -1 });
  // The first visible element whose own text is the name.
  assert.ok(await fresh.evaluate((text) => {
    const walk = document.createTreeWalker(document.body, NodeFilter.SHOW_TEXT);
    for (let n; (n = walk.nextNode());) {
      if (n.textContent.trim() === text && n.parentElement.getClientRects().length) {
        n.parentElement.setAttribute("data-font-probe", "");
        return true;
      }
    }
    return false;
  }, name), "the dashboard shows the name");
  const { nodeId } = await cdp.send("DOM.querySelector", { nodeId: root.nodeId, selector: "[data-font-probe]" });
  const { fonts: used } = await cdp.send("CSS.getPlatformFontsForNode", { nodeId });
  const glyphs = used.reduce((n, f) => n + f.glyphCount, 0);
  assert.equal(glyphs, [...name].length, `every character of the name is drawn: ${JSON.stringify(used)}`);
  assert.ok(used.some((f) => f.isCustomFont && f.familyName.startsWith("Roboto")), `Roboto draws the name: ${JSON.stringify(used)}`);
  assert.ok(used.some((f) => !f.isCustomFont), `a system font draws the Chinese: ${JSON.stringify(used)}`);
  await fresh.close();

  for (const path of pages) {
    await page.goto(origin + path, { waitUntil: "networkidle" });
    assert.deepEqual(await unservedFaces(page), [], `every text's face is served on ${path}`);
  }
  assert.deepEqual(violations, [], "no Content-Security-Policy violation, no script error");
});
