// The dashboard and the other console pages in headless Chromium at 1280 and
// 390 pixels wide, in the system's light and dark settings: the devices as a
// table on the wide screen and as blocks on the narrow one, every icon drawn
// from the icon font, every text readable against its background (WCAG
// contrast), the QR code black on white, the footer's parts apart at 320
// pixels, the Start and Stop buttons against a scripted host, the menu's
// theme switch remembered from page to page, the system's setting applied
// without script, and a screenshot of every page in both themes at both
// widths kept in the build folder. Any Content-Security-Policy violation
// fails the test. Every request that is not to the console is blocked.
//
//   node tests/browser/dashboard.mjs <tarnvel-test binary> <screenshot folder>
import { writeFileSync, readFileSync, chmodSync, mkdtempSync } from "node:fs";
import { tmpdir } from "node:os";
import { join, resolve } from "node:path";
import { fileURLToPath } from "node:url";
import assert from "node:assert/strict";
import { browserTest, recordProblems, unrenderedIcons, footerApart, lowContrast, drawnDark }
  from "./harness.mjs";

const binary = resolve(process.argv[2]);
const shots = resolve(process.argv[3] || ".");
const work = mkdtempSync(join(tmpdir(), "tarnvel-dashboard-"));

// A scripted host: the network tests/support/test_network.sh made (this runs
// inside it), and a WireGuard interface made real by wireguard-go from
// "ip link add" to "ip link delete" (tests/support/scripted_ip.sh), on which
// the real wg acts. curl and journalctl answer the one call each is written
// for; any other call fails loudly.
const scriptedIp = fileURLToPath(new URL("../support/scripted_ip.sh", import.meta.url));
const onlyAnswer = (tool, call, answer) => `case "$*" in
  '${call}') ${answer};;
  *) echo "${tool}: the test's fake has no answer for: $*" >&2; exit 1;;
esac`;
const host = {
  ip: `. '${scriptedIp}'`,
  wg: `exec /usr/bin/wg "$@"`,
  curl: onlyAnswer("curl", "-4 -fsS '*'", "printf 203.0.113.7"),
  journalctl: onlyAnswer("journalctl", "-re -n 1024 -u tarnvel",
    "echo 'Dec 14 10:00:00 tarnvel[1]: <b>Start http server</b>'"),
};

const peers = [
  { ID: "p0000000000000000001", Name: "Alice's laptop", Enabled: true, Address: "10.6.0.2",
    AllowedIPs: "10.6.0.2/32", PublicKey: "A".repeat(43) + "=" },
  { ID: "p0000000000000000002", Name: "Bob's phone", Enabled: false, Address: "10.6.0.3",
    AllowedIPs: "10.6.0.3/32", PublicKey: "B".repeat(43) + "=" },
];

const pages = ["/network", "/server", "/wgstatus", "/wglog", "/readme", "/check", `/peer/${peers[0].ID}`];

// WCAG's least contrast for body text.
const minimumContrast = 4.5;

// Gives the fake tools of work/bin the scripted host's answers ($BIN is that folder).
function scriptHost(bin) {
  for (const [name, body] of Object.entries(host)) {
    writeFileSync(join(bin, name), `#!/bin/sh\nBIN="${bin}"\n${body}\n`);
    chmodSync(join(bin, name), 0o755);
  }
}

// The QR image is drawn black on white whatever the theme: its corner (the
// quiet zone) is opaque white where it lies on the page, and it is not filtered.
async function assertQrBlackOnWhite(page, where) {
  await page.waitForFunction(() => document.querySelector("#qr-code").complete);
  const qr = await page.locator("#qr-code").evaluate((img) => {
    const canvas = document.createElement("canvas");
    canvas.width = img.naturalWidth;
    canvas.height = img.naturalHeight;
    const ctx = canvas.getContext("2d");
    ctx.drawImage(img, 0, 0);
    const px = (x, y) => [...ctx.getImageData(x, y, 1, 1).data].join(",");
    const style = getComputedStyle(img);
    let dark = 0;
    const all = ctx.getImageData(0, 0, canvas.width, canvas.height).data;
    for (let i = 0; i < all.length; i += 4) if (all[i] < 64 && all[i + 3] === 255) dark++;
    return { corner: px(1, 1), dark, filter: style.filter, opacity: style.opacity, background: style.backgroundColor };
  });
  assert.equal(qr.corner, "255,255,255,255", `the QR code's quiet zone is white on ${where}`);
  assert.ok(qr.dark > 0, `the QR code has black modules on ${where}`);
  assert.equal(qr.filter, "none", `the QR code is not filtered on ${where}`);
  assert.equal(qr.opacity, "1", `the QR code is opaque on ${where}`);
}

// The colours the page's root takes for the names the dark theme sets.
function themeColours(page) {
  return page.evaluate(() => {
    const rule = [...document.styleSheets].filter((sheet) => /layout-local\.css/.test(sheet.href))
      .flatMap((sheet) => [...sheet.cssRules])
      .find((r) => r.selectorText === ':root[data-theme="dark"]');
    const root = getComputedStyle(document.documentElement);
    return Object.fromEntries([...rule.style].map((name) => [name, root.getPropertyValue(name).trim()]));
  });
}

browserTest(work, async (t) => {
  const { origin } = await t.startConsole(binary, { AutoStart: false, WgInterface: "wg0", WgPeers: peers });
  scriptHost(join(work, "bin"));
  // The account, made through first-run setup.
  const setup = await fetch(`${origin}/initialize`, {
    method: "POST", redirect: "manual",
    headers: { "Content-Type": "application/x-www-form-urlencoded" },
    body: "username=admin&password=pw&networkcidr=10.6.0.0%2F24&fqdn=vpn.example.org",
  });
  assert.equal(setup.status, 303);

  const { context, page } = await t.launchBrowser(origin);
  const violations = [];
  const failed = [];
  recordProblems(page, violations);
  // The one answer of 400 expected: the server form refusing a bad port.
  const refusal = (r) => r.status() === 400 && r.request().method() === "POST" && r.url() === `${origin}/server`;
  page.on("response", (r) => { if (r.status() >= 400 && !refusal(r)) failed.push(`${r.status()} ${r.url()}`); });

  await page.goto(`${origin}/login`);
  await page.fill("#username", "admin");
  await page.fill("#password", "pw");
  await Promise.all([page.waitForURL(`${origin}/network`), page.click("button[name=action][value=save]")]);

  const kinds = new Set();
  // Every page's text against its background, and the QR code where it is shown.
  const readable = async (where) => {
    const { low, kinds: seen } = await lowContrast(page, minimumContrast);
    assert.deepEqual(low, [], `text below ${minimumContrast}:1 on ${where}`);
    seen.forEach((k) => kinds.add(k));
    if (await page.locator("#qr-code").count()) await assertQrBlackOnWhite(page, where);
  };

  for (const theme of ["light", "dark"]) {
    await page.emulateMedia({ colorScheme: theme });
    for (const width of [1280, 390]) {
      await page.setViewportSize({ width, height: 900 });
      await page.goto(`${origin}/network`);
      assert.equal(await drawnDark(page), theme === "dark", `/network drawn ${theme}`);
      // The devices: the table on the wide screen, the blocks on the narrow one.
      const table = page.locator("#devices-table");
      const blocks = page.locator("#devices-blocks");
      assert.equal(await table.isVisible(), width === 1280, `table at ${width}`);
      assert.equal(await blocks.isVisible(), width === 390, `blocks at ${width}`);
      const shown = width === 1280 ? table : blocks;
      assert.equal(await shown.locator(".peer").count(), 2);
      assert.equal(await shown.locator(".peer.disabled").count(), 1);
      const grey = await shown.locator(".peer.disabled a").first().evaluate((a) => getComputedStyle(a).color);
      assert.equal(grey, theme === "light" ? "rgb(136, 136, 136)" : "rgb(153, 153, 153)", "a disabled peer is greyed");
      assert.match(await shown.locator(".peer").first().innerText(), /0 B[\s\S]*0 B[\s\S]*never/);

      // Start, then Stop, through the buttons.
      assert.equal((await page.locator("#tunnel-state").innerText()).trim(), "Stopped");
      await Promise.all([page.waitForLoadState("load"), page.click("button[name=action][value=start]")]);
      await page.waitForSelector("#tunnel-state:text('Running')");
      assert.equal(new URL(page.url()).pathname, "/network");
      await page.screenshot({ path: join(shots, `dashboard-running-${theme}-${width}.png`), fullPage: true });
      assert.deepEqual(await unrenderedIcons(page), [], `icons of /network at ${width}`);
      await readable(`/network running, ${theme}, ${width} px`);
      await Promise.all([page.waitForLoadState("load"), page.click("button[name=action][value=stop]")]);
      await page.waitForSelector("#tunnel-state:text('Stopped')");

      for (const path of pages) {
        // The self-check waits for the probes (a resolver without DNS, here): once per theme.
        if (path === "/check" && width !== 1280) continue;
        const resp = await page.goto(origin + path);
        assert.equal(resp.status(), 200, path);
        await page.waitForLoadState("load");
        const name = path === pages.at(-1) ? "peer" : path.slice(1);
        await page.screenshot({ path: join(shots, `${name}-${theme}-${width}.png`), fullPage: true });
        assert.deepEqual(await unrenderedIcons(page), [], `icons of ${path} at ${width}`);
        assert.equal(await drawnDark(page), theme === "dark", `${path} drawn ${theme}`);
        await readable(`${path}, ${theme}, ${width} px`);
      }
    }

    // A refused form's alert, readable too.
    await page.setViewportSize({ width: 1280, height: 900 });
    await page.goto(origin + "/server");
    await page.fill("#listenport", "99999");
    // The page already loaded counts as loaded: the answer is waited for by its alert.
    await page.click("button[name=action][value=save]");
    await page.waitForSelector(".alert-danger");
    assert.equal(await page.locator(".alert-danger").count(), 1, "a refused port is named");
    await page.screenshot({ path: join(shots, `server-refused-${theme}-1280.png`), fullPage: true });
    await readable(`/server refused, ${theme}`);

    // At 320 px the footer's build stamp and maker notice stand apart.
    await page.setViewportSize({ width: 320, height: 700 });
    for (const path of ["/network", "/readme"]) {
      await page.goto(origin + path);
      const { apart, parts } = await footerApart(page);
      assert.ok(apart, `footer parts overlap at 320 px on ${path}, ${theme}: ${JSON.stringify(parts)}`);
      await readable(`${path}, ${theme}, 320 px`);
    }
  }
  assert.deepEqual([...kinds].sort(), ["alert", "badge", "form-control", "table", "terminal"],
    "the contrast check saw badges, the code block, tables, forms and alerts");

  // The menu's switch pins a theme against the system's setting, remembered
  // from page to page; "As the system" follows the setting again. A pinned
  // dark theme is the system's dark theme to the last colour.
  await page.setViewportSize({ width: 1280, height: 900 });
  await page.emulateMedia({ colorScheme: "dark" });
  await page.goto(origin + "/network");
  const systemDark = await themeColours(page);
  assert.ok(Object.keys(systemDark).length > 20, JSON.stringify(systemDark));
  for (const [system, pinned] of [["light", "dark"], ["dark", "light"]]) {
    await page.emulateMedia({ colorScheme: system });
    await page.goto(origin + "/network");
    await page.click("#theme-menu");
    await page.click(`[data-theme-choice=${pinned}]`);
    assert.equal(await drawnDark(page), pinned === "dark", `pinned ${pinned} while the system is ${system}`);
    await page.goto(origin + "/wgstatus");
    assert.equal(await drawnDark(page), pinned === "dark", `${pinned} remembered on the next page`);
    if (pinned === "dark") assert.deepEqual(await themeColours(page), systemDark, "pinned dark is the system's dark");
    assert.equal(await page.getAttribute(`[data-theme-choice=${pinned}]`, "aria-pressed"), "true");
    await page.screenshot({ path: join(shots, `wgstatus-pinned-${pinned}-1280.png`) });
    await page.click("#theme-menu");
    await page.click("[data-theme-choice=auto]");
    assert.equal(await drawnDark(page), system === "dark", `back to the system's ${system}`);
    await page.goto(origin + "/readme");
    assert.equal(await drawnDark(page), system === "dark", `the system's ${system} remembered`);
  }

  // Without script the system's setting still applies, and no switch is offered.
  const cdp = await context.newCDPSession(page);
  await cdp.send("Emulation.setScriptExecutionDisabled", { value: true });
  for (const system of ["light", "dark"]) {
    await page.emulateMedia({ colorScheme: system });
    await page.goto(origin + "/network");
    assert.equal(await page.getAttribute("html", "data-theme"), null, "no script ran");
    assert.equal(await drawnDark(page), system === "dark", `without script, the system's ${system}`);
    assert.equal(await page.locator(".theme-switch").isVisible(), false, "no dead switch without script");
    await page.screenshot({ path: join(shots, `network-noscript-${system}-1280.png`) });
  }
  await cdp.send("Emulation.setScriptExecutionDisabled", { value: false });
  await page.emulateMedia({ colorScheme: "light" });

  // The server form saves through its Update button and leads back to the dashboard.
  await page.setViewportSize({ width: 1280, height: 900 });
  await page.goto(origin + "/server");
  await page.hover("label[for=fqdn] .bi-info-circle");
  await page.waitForSelector(".tooltip-inner br", { state: "attached" });  // the two-line hint
  await page.fill("#listenport", "");
  await Promise.all([page.waitForURL(`${origin}/network`), page.click("button[name=action][value=save]")]);
  const saved = JSON.parse(readFileSync(join(work, "tarnvel.json"), "utf8"));
  assert.equal(saved.WgSelf.ListenPort, "51820");
  assert.equal(saved.WgPeers.length, 2);
  // The reference file, written under the console's private /etc.
  const reference = readFileSync(join(work, "etc-upper", "wireguard", "wg0.conf"), "utf8");
  assert.match(reference, /ListenPort = 51820/);

  assert.deepEqual(violations, [], "no content-policy violation or script error");
  assert.deepEqual(failed, [], "every page and page file loads");
});
