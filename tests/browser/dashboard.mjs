// The dashboard and the other console pages in headless Chromium at 1280 and
// 390 pixels wide: the devices as a table on the wide screen and as blocks on
// the narrow one, every icon drawn from the icon font, the Start and Stop
// buttons against a scripted host, and a screenshot of every page at both
// widths kept in the build folder. Any Content-Security-Policy violation
// fails the test. Every request that is not to the console is blocked.
//
//   node tests/browser/dashboard.mjs <tarnvel-test binary> <screenshot folder>
import { writeFileSync, readFileSync, chmodSync, mkdtempSync, rmSync } from "node:fs";
import { tmpdir } from "node:os";
import { join, resolve } from "node:path";
import { fileURLToPath } from "node:url";
import assert from "node:assert/strict";
import { startConsole, launchBrowser, recordProblems, unrenderedIcons } from "./harness.mjs";

const binary = resolve(process.argv[2]);
const shots = resolve(process.argv[3] || ".");
const work = mkdtempSync(join(tmpdir(), "tarnvel-dashboard-"));

// A scripted host: the network tests/support/test_network.sh made (this runs
// inside it), and a WireGuard interface made real by wireguard-go from
// "ip link add" to "ip link delete" (tests/support/scripted_ip.sh).
const scriptedIp = fileURLToPath(new URL("../support/scripted_ip.sh", import.meta.url));
const host = {
  ip: `. '${scriptedIp}'`,
  wg: `if [ "$1" = show ]; then
  [ -S "/var/run/wireguard/$2.sock" ] || exit 1
  printf 'interface: %s\\n  listening port: 51820\\n' "$2"
fi`,
  curl: "printf 203.0.113.7",
  journalctl: "echo 'Dec 14 10:00:00 tarnvel[1]: <b>Start http server</b>'",
};

const peers = [
  { ID: "p0000000000000000001", Name: "Alice's laptop", Enabled: true, Address: "10.6.0.2",
    AllowedIPs: "10.6.0.2/32", PublicKey: "A".repeat(43) + "=" },
  { ID: "p0000000000000000002", Name: "Bob's phone", Enabled: false, Address: "10.6.0.3",
    AllowedIPs: "10.6.0.3/32", PublicKey: "B".repeat(43) + "=" },
];

const pages = ["/network", "/server", "/wgstatus", "/wglog", "/readme"];

// Gives the fake tools of work/bin the scripted host's answers ($BIN is that folder).
function scriptHost(bin) {
  for (const [name, body] of Object.entries(host)) {
    writeFileSync(join(bin, name), `#!/bin/sh\nBIN="${bin}"\n${body}\nexit 0\n`);
    chmodSync(join(bin, name), 0o755);
  }
}

async function run() {
  let origin, context, page;
  let stop = async () => {};
  try {
    ({ origin, stop } = await startConsole(binary, work, { AutoStart: false, WgInterface: "wg0", WgPeers: peers }));
    scriptHost(join(work, "bin"));
    // The account, made through first-run setup.
    const setup = await fetch(`${origin}/initialize`, {
      method: "POST", redirect: "manual",
      headers: { "Content-Type": "application/x-www-form-urlencoded" },
      body: "username=admin&password=pw&networkcidr=10.6.0.0%2F24",
    });
    assert.equal(setup.status, 303);

    ({ context, page } = await launchBrowser(work, origin));
    const violations = [];
    const failed = [];
    recordProblems(page, violations);
    page.on("response", (r) => { if (r.status() >= 400) failed.push(`${r.status()} ${r.url()}`); });

    await page.goto(`${origin}/login`);
    await page.fill("#username", "admin");
    await page.fill("#password", "pw");
    await Promise.all([page.waitForURL(`${origin}/network`), page.click("button[name=action][value=save]")]);

    for (const width of [1280, 390]) {
      await page.setViewportSize({ width, height: 900 });
      await page.goto(`${origin}/network`);
      // The devices: the table on the wide screen, the blocks on the narrow one.
      const table = page.locator("#devices-table");
      const blocks = page.locator("#devices-blocks");
      assert.equal(await table.isVisible(), width === 1280, `table at ${width}`);
      assert.equal(await blocks.isVisible(), width === 390, `blocks at ${width}`);
      const shown = width === 1280 ? table : blocks;
      assert.equal(await shown.locator(".peer").count(), 2);
      assert.equal(await shown.locator(".peer.disabled").count(), 1);
      const grey = await shown.locator(".peer.disabled a").first().evaluate((a) => getComputedStyle(a).color);
      assert.equal(grey, "rgb(136, 136, 136)", "a disabled peer is greyed");
      assert.match(await shown.locator(".peer").first().innerText(), /0 B[\s\S]*0 B[\s\S]*never/);

      // Start, then Stop, through the buttons.
      assert.equal((await page.locator("#tunnel-state").innerText()).trim(), "Stopped");
      await Promise.all([page.waitForLoadState("load"), page.click("button[name=action][value=start]")]);
      await page.waitForSelector("#tunnel-state:text('Running')");
      assert.equal(new URL(page.url()).pathname, "/network");
      await page.screenshot({ path: join(shots, `dashboard-running-${width}.png`), fullPage: true });
      assert.deepEqual(await unrenderedIcons(page), [], `icons of /network at ${width}`);
      await Promise.all([page.waitForLoadState("load"), page.click("button[name=action][value=stop]")]);
      await page.waitForSelector("#tunnel-state:text('Stopped')");

      for (const path of pages) {
        const resp = await page.goto(origin + path);
        assert.equal(resp.status(), 200, path);
        await page.waitForLoadState("load");
        await page.screenshot({ path: join(shots, `${path.slice(1)}-${width}.png`), fullPage: true });
        assert.deepEqual(await unrenderedIcons(page), [], `icons of ${path} at ${width}`);
      }
    }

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
    console.log("1 passed, 0 failed");
  } finally {
    if (context) await context.close();
    await stop();
    rmSync(work, { recursive: true, force: true });
  }
}

run().catch((err) => {
  console.error(err);
  console.log("0 passed, 1 failed");
  process.exit(1);
});
