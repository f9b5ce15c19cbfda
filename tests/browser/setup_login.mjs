// A first run in a real browser: headless Chromium driven by playwright-core
// asks for a console page, sets up the account, logs in and lands on the page
// it first asked for, then turns on the two-factor login (oathtool as the
// phone's app) and logs in with it. Every request that is not to the console
// is blocked.
//
//   node tests/browser/setup_login.mjs <tarnvel-test binary>
import { execFileSync } from "node:child_process";
import { mkdtempSync, readFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { join, resolve } from "node:path";
import assert from "node:assert/strict";
import { browserTest, recordProblems, footerApart, overHttps } from "./harness.mjs";

const binary = resolve(process.argv[2]);
const work = mkdtempSync(join(tmpdir(), "tarnvel-browser-"));

// The two-factor login as a new user turns it on: the QR code shows under
// the content policy, the app's code (oathtool) turns it on, and the next
// login asks for a later code (the console's clock moved on instead of
// waiting). Over plain HTTP only: HTTPS adds nothing to it but time.
async function turnOnTwoFactorAndLogIn(page, origin) {
  await page.goto(origin + "/server");
  await Promise.all([page.waitForURL(`${origin}/server/2fa`), page.click("#two-factor-link")]);
  const qrShown = await page.evaluate(() => {
    const img = document.getElementById("totp-qr");
    return img.complete && img.naturalWidth === 256;
  });
  assert.ok(qrShown, "the QR code shows");
  const secret = (await page.textContent("#totp-secret")).trim();
  const code = (shift) => execFileSync("oathtool",
    ["--totp", "-b", secret, "-N", `@${Math.floor(Date.now() / 1000) + shift}`], { encoding: "utf8" }).trim();
  await page.fill("#otp", code(0));
  await Promise.all([page.waitForSelector("#recovery-codes"), page.click("button[name=action][value=enable]")]);
  assert.equal(await page.locator("#recovery-codes li").count(), 10);
  await page.click("a.nav-link:has-text('Logout')");
  await page.goto(origin + "/login");
  await page.fill("#username", "admin");
  await page.fill("#password", "Correct Horse");
  await Promise.all([page.waitForSelector("#otp"), page.click("button[name=action][value=save]")]);
  const moved = await fetch(origin + "/test/clock", { method: "POST", body: new URLSearchParams({ shift: "30" }) });
  assert.equal(moved.status, 200);
  await page.fill("#otp", code(30));
  await Promise.all([page.waitForURL(`${origin}/network`), page.click("button[name=action][value=save]")]);
}

browserTest(work, async (t) => {
  const { origin } = await t.startConsole(binary, { AutoStart: false, NetworkCIDR: "192.168.99.0/24" });
  const { context, page, blocked } = await t.launchBrowser(origin);
  const failed = [];
  page.on("response", (r) => { if (r.status() >= 400 && !r.url().includes("/wgstatus")) failed.push(r.url()); });
  // The pages run under their Content-Security-Policy: any refusal is a fault.
  const violations = [];
  recordProblems(page, violations);

  // A console page asked for before anything exists leads to the login page.
  await page.goto(`${origin}/wgstatus?tab=peers`);
  assert.equal(new URL(page.url()).pathname, "/login");
  assert.equal(await page.title(), "Login");

  // First-run setup from the root, under the pages' content policy.
  const first = await page.goto(origin + "/");
  assert.match((await first.allHeaders())["content-security-policy"] || "", /script-src 'self'/);
  assert.equal(new URL(page.url()).pathname, "/initialize");
  assert.equal(await page.locator("h1", { hasText: "Initial Setup" }).count(), 1);
  assert.equal(await page.inputValue("#networkcidr"), "192.168.99.0/24");
  await page.fill("#username", "Admin");
  await page.fill("#password", "Correct Horse");
  await page.click("span[data-toggle-password=password]");
  assert.equal(await page.getAttribute("#password", "type"), "text");
  await page.fill("#networkcidr", " 10.6.0.0/24 ");
  await Promise.all([page.waitForURL(`${origin}/login`), page.click("button[name=action][value=save]")]);

  const cfg = JSON.parse(readFileSync(join(work, "tarnvel.json"), "utf8"));
  assert.equal(cfg.Username, "admin");
  assert.equal(cfg.NetworkCIDR, "10.6.0.0/24");
  // The IPv6 network offered beside the IPv4 one, and the server's pair in it.
  assert.match(cfg.NetworkCIDR6, /^fd[0-9a-f:]+::\/64$/);
  assert.equal(cfg.WgSelf.Address, `10.6.0.1, ${cfg.NetworkCIDR6.replace("::/64", "::1")}`);

  // Login sends the browser back to the page it first asked for.
  await page.fill("#username", "ADMIN");
  await page.fill("#password", "Correct Horse");
  await Promise.all([page.waitForURL(/\/wgstatus/), page.click("button[name=action][value=save]")]);
  const landed = new URL(page.url());
  assert.equal(landed.pathname + landed.search, "/wgstatus?tab=peers");
  const cookies = await context.cookies(origin);
  const session = cookies.find((c) => c.name === "user-session");
  assert.ok(session && session.httpOnly, "an HttpOnly session cookie");
    assert.equal(session.secure, origin.startsWith("https:"), "the session cookie is Secure over HTTPS only");

  // A link on another site comes without the SameSite=Strict session
  // cookie: the console asks for a login, and the browser's login survives.
  await page.route("http://other.example/**", (r) =>
    r.fulfill({ contentType: "text/html", body: `<a id="go" href="${origin}/peer/abc">console</a>` }));
  await page.goto("http://other.example/");
  await Promise.all([page.waitForURL(`${origin}/login`), page.click("#go")]);
  await page.goto(origin + "/network");
  assert.equal(new URL(page.url()).pathname, "/network", "still logged in after a link from another site");

  // The compiled-in Roboto is the page's font, and at phone widths the
  // footer's build stamp and maker notice do not run into each other.
  await page.evaluate(() => document.fonts.ready);
  const roboto = await page.evaluate(() =>
    [...document.fonts].some((f) => f.family.replace(/"/g, "") === "Roboto" && f.status === "loaded"));
  assert.ok(roboto, "the compiled-in Roboto is loaded");
  for (const width of [390, 320]) {
    await page.setViewportSize({ width, height: 700 });
    const { apart, parts } = await footerApart(page);
    assert.ok(apart, `footer parts overlap at ${width} px: ${JSON.stringify(parts)}`);
  }
  await page.setViewportSize({ width: 1280, height: 720 });

  if (!overHttps) await turnOnTwoFactorAndLogIn(page, origin);

  // Logged in, the layout offers Logout; logging out offers Login again.
  await page.goto(origin + "/login");
  assert.equal(await page.locator("a.nav-link", { hasText: "Logout" }).count(), 1);
  await page.click("a.nav-link:has-text('Logout')");
  await page.goto(origin + "/login");
  assert.equal(await page.locator("a.nav-link", { hasText: "Login" }).count(), 1);

  assert.deepEqual(failed, [], "every page file loads");
  assert.deepEqual(violations, [], "no Content-Security-Policy violation, no script error");

  console.log(`blocked requests: ${blocked.length}`);
});
