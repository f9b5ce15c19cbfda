// A peer made in a real browser: headless Chromium driven by playwright-core
// creates a peer through the form, opens its page, sees the QR image load,
// downloads the profile through its link and compares it with the shown
// text, copies the text, shares the profile through a link opened in
// another tab, and deletes the peer through the dialog. Any breach
// of the pages' Content-Security-Policy fails the test; every request that is
// not to the console is blocked.
//
//   node tests/browser/peer.mjs <tarnvel-test binary>
import { mkdtempSync, readFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { join, resolve } from "node:path";
import assert from "node:assert/strict";
import { browserTest, recordProblems, unrenderedIcons } from "./harness.mjs";

const binary = resolve(process.argv[2]);
const work = mkdtempSync(join(tmpdir(), "tarnvel-browser-peer-"));

function storedConfig() {
  return JSON.parse(readFileSync(join(work, "tarnvel.json"), "utf8"));
}

browserTest(work, async (t) => {
  const { origin } = await t.startConsole(binary, { AutoStart: false });
  const { context, page, blocked } = await t.launchBrowser(origin);
  await context.grantPermissions(["clipboard-read", "clipboard-write"], { origin });
  const violations = [];
  const failed = [];
  const watch = (p) => {
    recordProblems(p, violations);
    p.on("response", (r) => { if (r.status() >= 400 && !r.url().endsWith("/network")) failed.push(r.url()); });
  };
  watch(page);
  context.on("page", watch);

  // The account, made through the setup form; then the login form.
  await page.goto(origin + "/initialize");
  await page.fill("#username", "admin");
  await page.fill("#password", "Correct Horse");
  await page.fill("#networkcidr", "10.6.0.0/24");
  await page.fill("#fqdn", "vpn.example.org");
  await Promise.all([page.waitForURL(`${origin}/login`), page.click("button[name=action][value=save]")]);
  await page.fill("#username", "admin");
  await page.fill("#password", "Correct Horse");
  await Promise.all([page.waitForURL(/\/network$/), page.click("button[name=action][value=save]")]);

  // A new peer through the form: the proposals are taken as they are.
  await page.goto(origin + "/peer");
  assert.equal(await page.title(), "Peer");
  assert.deepEqual(await unrenderedIcons(page), [], "icons of the new-peer page");
  // Setup's IPv6 network is on by default: the pair of each family.
  const network6 = storedConfig().NetworkCIDR6;
  assert.match(network6, /^fd[0-9a-f:]+::\/64$/);
  assert.equal(await page.inputValue("#address"), `10.6.0.2/32, ${network6.replace("::/64", "::2/128")}`);
  assert.equal(await page.isDisabled("button[data-bs-target='#delete-dialog']"), true);
  await page.fill("#name", "Bob's Laptop");
  await page.check("#persistentkeepalive");
  await Promise.all([page.waitForURL(/\/network$/), page.click("button[name=action][value=save]")]);
  const peers = storedConfig().WgPeers;
  assert.equal(peers.length, 1);
  assert.equal(peers[0].Name, "Bob's Laptop");
  assert.equal(peers[0].PersistentKeepalive, "25");

  // Its page: the QR image loads at its drawn size.
  await page.goto(`${origin}/peer/${peers[0].ID}`);
  assert.equal(await page.locator("h3", { hasText: "Device Configuration" }).count(), 1);
  await page.waitForFunction(() => document.querySelector("#qr-code").complete);
  assert.equal(await page.locator("#qr-code").evaluate((img) => img.naturalWidth), 320);
  const shown = await page.locator("#conf").textContent();
  assert.ok(shown.startsWith("[Interface] # Bob's Laptop\nPrivateKey = " + peers[0].PrivateKey + "\n"), shown);

  // The profile through its link (it opens a new tab that downloads).
  const download = new Promise((resolve) => {
    page.on("download", resolve);
    context.on("page", (p) => p.on("download", resolve));
  });
  assert.equal(await page.getAttribute("#download-profile", "href"), `/peer/${peers[0].ID}/file/bobs-laptop.conf`);
  await page.click("#download-profile");
  const file = await (await download).path();
  assert.equal(readFileSync(file, "utf8"), shown);

  // Copy text puts the same text on the clipboard and shows the check mark.
  await page.bringToFront();
  await page.click("button[data-copy-target=conf]");
  await page.waitForSelector("button[data-copy-target=conf] .bi-clipboard-check");
  assert.equal((await page.evaluate(() => navigator.clipboard.readText())).trim(), shown.trim());

  // A share link, made on the page and opened in another tab by its button:
  // the page, its QR image and its download come with the open's cookie.
  await page.selectOption("#share-lifetime", "10");
  await Promise.all([page.waitForURL(`${origin}/peer/${peers[0].ID}/share`), page.click("#share-make")]);
  const link = (await page.locator("#share-link").textContent()).trim();
  assert.ok(link.startsWith(origin + "/share/"), link);
  // The page that shows it still saves the peer, and a save that keeps the keys keeps the link.
  await Promise.all([page.waitForURL(/\/network$/), page.click("button[name=action][value=save]")]);
  const phone = await context.newPage();
  await phone.goto(link);
  assert.equal(await phone.locator("#qr-code").count(), 0);
  // Its no-referrer policy makes the button's form send "Origin: null": the
  // same-origin check takes the browser's Sec-Fetch-Site instead.
  await Promise.all([phone.waitForNavigation(), phone.click("#share-open")]);
  await phone.waitForFunction(() => document.querySelector("#qr-code")?.complete);
  assert.equal(await phone.locator("#qr-code").evaluate((img) => img.naturalWidth), 320);
  assert.deepEqual(await unrenderedIcons(phone), [], "icons of the share page");
  const [shared] = await Promise.all([phone.waitForEvent("download"), phone.click("#download-profile")]);
  assert.equal(readFileSync(await shared.path(), "utf8"), shown);
  await phone.close();
  // Revoked from the peer page, the link leaves its list.
  await page.goto(`${origin}/peer/${peers[0].ID}`);
  await Promise.all([page.waitForURL(`${origin}/peer/${peers[0].ID}`), page.click("#share-list button")]);
  assert.equal(await page.locator("#share-list").count(), 0);

  // Delete through the dialog.
  await page.click("button[data-bs-target='#delete-dialog']");
  await page.waitForSelector("#delete-dialog.show");
  await Promise.all([page.waitForURL(/\/network$/), page.click("#delete-dialog button[value=delete]")]);
  assert.equal(storedConfig().WgPeers.length, 0);

  assert.deepEqual(violations, [], "no Content-Security-Policy violation, no script error");
  assert.deepEqual(failed, [], "every page file loads");
  console.log(`blocked requests: ${blocked.length}`);
});
