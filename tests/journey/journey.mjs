// The journey in the browser, run inside the server's network namespace by
// journey.sh on a fresh install: setup with the code from the log (which
// starts the tunnel), login, a
// peer made for a phone, its profile imported by wg-quick in the client
// namespace and pinged through, disabled and enabled, its QR code read back,
// deleted, the tunnel stopped, logout. A screenshot of every step goes to
// $SHOTS. With TARNVEL_HTTPS=1 the administrator turns HTTPS on from the
// server page right after the first login and goes on over HTTPS.
import { execFileSync } from "node:child_process";
import { readFileSync, writeFileSync } from "node:fs";
import { join } from "node:path";
import assert from "node:assert/strict";
import { launchBrowser, recordProblems, overHttps } from "../browser/harness.mjs";

const { CLIENT_NS, WORK, SHOTS, SERVER_PID } = process.env;
// The console as the administrator's laptop reaches it: by the server's
// network address, not from the machine itself.
const serverIP = "192.0.2.1";
const plainOrigin = `http://${serverIP}:8000`;
const httpsOrigin = `https://${serverIP}:8443`;
let origin = plainOrigin;

function sh(cmd, args, opts = {}) {
  return execFileSync(cmd, args, { encoding: "utf8", stdio: ["ignore", "pipe", "pipe"], ...opts });
}
// A command in the console's own namespaces (its private /run holds the
// wireguard-go control socket).
const inServer = (...args) => sh("nsenter", ["-t", SERVER_PID, "-m", "-n", ...args]);
const inClient = (...args) => sh("ip", ["netns", "exec", CLIENT_NS, ...args]);
function pings(address, tries) {
  for (let i = 0; i < tries; i++) {
    try { inClient("ping", "-c", "1", "-W", "1", address); return true; } catch { /* next */ }
  }
  return false;
}
const config = () => JSON.parse(readFileSync(join(WORK, "tarnvel.json"), "utf8"));

let step = 0;
async function shot(page, name) {
  await page.screenshot({ path: join(SHOTS, `${String(++step).padStart(2, "0")}-${name}.png`), fullPage: true });
}

async function submit(page, selector) {
  await Promise.all([page.waitForNavigation(), page.click(selector)]);
}

// The server page's switch: the answer shows the served certificate's
// fingerprint before the browser goes over, its link leads to the server page
// over HTTPS, which shows the same fingerprint, the session cookie turns
// Secure, and plain HTTP from this address is redirected while loopback is served.
async function turnHttpsOn(page, context) {
  await page.goto(origin + "/server");
  await page.check("#https-switch");
  await submit(page, "#https-apply");
  assert.equal(config().HttpsListen, "0.0.0.0:8443");
  const served = inServer("sh", "-c", `openssl s_client -connect ${serverIP}:8443 < /dev/null 2> /dev/null |
    openssl x509 -noout -fingerprint -sha256`).trim().replace(/^.*Fingerprint=/, "");
  assert.match(served, /^([0-9A-F]{2}:){31}[0-9A-F]{2}$/);
  assert.equal((await page.textContent("#https-fingerprint")).trim(), served);
  await shot(page, "https-turned-on");
  // The plain page's SameSite=Strict cookie stays behind (another scheme is
  // another site to the browser): the administrator logs in again, over HTTPS.
  await submit(page, "#https-continue");
  assert.equal(page.url(), httpsOrigin + "/login");
  await page.fill("#username", "admin");
  await page.fill("#password", "Journey pass 1");
  await submit(page, "button[name=action][value=save]");
  const landed = new URL(page.url());
  assert.equal(landed.origin + landed.pathname, httpsOrigin + "/server");
  assert.equal((await page.textContent("#https-fingerprint")).trim(), served);
  const session = (await context.cookies(httpsOrigin)).find((c) => c.name === "user-session");
  assert.ok(session?.secure, "the session cookie is Secure over HTTPS");
  const plain = (address) => inServer("curl", "-s", "-o", "/dev/null", "-w", "%{http_code} %{redirect_url}",
    `http://${address}:8000/network`).trim();
  assert.match(plain(serverIP), new RegExp(`^30[1278] ${httpsOrigin}/network$`));
  assert.match(plain("127.0.0.1"), /^303 /, "loopback is served over plain HTTP");
  await shot(page, "https-on");
  origin = httpsOrigin;
}

async function run() {
  const { context, page, blocked } = await launchBrowser(WORK, overHttps ? [plainOrigin, httpsOrigin] : origin);
  await page.setViewportSize({ width: 1280, height: 900 });
  const problems = [];
  recordProblems(page, problems);
  try {
    // 1. The first start made the file with the defaults and no tunnel yet.
    const fresh = config();
    assert.equal(fresh.HttpListen, "0.0.0.0:8000");
    assert.equal(fresh.AutoStart, true);
    assert.equal(fresh.WgInterface, "wg0");
    assert.equal(fresh.NetworkCIDR, "192.168.99.0/24");
    assert.equal(fresh.WgSelf?.ListenPort, "51820");
    assert.throws(() => inServer("ip", "link", "show", "dev", "wg0"), Error, "no wg0 before setup");

    // 2. A fresh console leads to setup: the account, the client network and
    // the name clients reach the server by (the address lookup found none).
    await page.goto(origin + "/");
    assert.equal(new URL(page.url()).pathname, "/initialize");
    assert.equal((await page.textContent("label[for=fqdn]")).trim(), "Public DNS Name or IP");
    assert.equal(await page.inputValue("#fqdn"), "");
    // The one-time setup code, read off the console's log as the page says.
    const code = readFileSync(join(WORK, "server.log"), "utf8").match(/Setup code: ([A-Z0-9]{4}-[A-Z0-9]{4})/);
    assert.ok(code, "the console logged a setup code");
    await page.fill("#setupcode", code[1]);
    await page.fill("#username", "admin");
    await page.fill("#password", "Journey pass 1");
    await page.fill("#networkcidr", "10.66.0.0/24");
    await page.fill("#fqdn", serverIP);
    await shot(page, "setup");
    await submit(page, "button[name=action][value=save]");
    assert.equal(new URL(page.url()).pathname, "/login");
    assert.equal(config().WgSelf.FQDN, serverIP);

    // 3. Login lands on the dashboard, the tunnel already running with the
    // server's new key, its port and the first address of the client network.
    await page.fill("#username", "admin");
    await page.fill("#password", "Journey pass 1");
    await submit(page, "button[name=action][value=save]");
    assert.equal(new URL(page.url()).pathname, "/network");
    assert.equal((await page.textContent("#tunnel-state")).trim(), "Running");
    assert.match(inServer("ip", "-o", "addr", "show", "dev", "wg0"), /inet 10\.66\.0\.1\//);
    assert.equal(inServer("wg", "show", "wg0", "listen-port").trim(), "51820");
    assert.equal(inServer("wg", "show", "wg0", "public-key").trim(), config().WgSelf.PublicKey);
    await shot(page, "dashboard-running");
    if (overHttps) {
      await turnHttpsOn(page, context);
      await page.goto(origin + "/network");  // back on the dashboard, now over HTTPS
    }

    // 4. A peer for the phone, with the proposed address and keys.
    await page.click("text=Add Peer Device");
    await page.waitForURL(/\/peer$/);
    await page.fill("#name", "Phone");
    await page.check("#persistentkeepalive");
    await shot(page, "peer-new");
    await submit(page, "button[name=action][value=save]");
    const peer = config().WgPeers.find((p) => p.Name === "Phone");
    assert.ok(peer, "the peer is in the file");
    assert.ok(inServer("wg", "show", "wg0", "peers").includes(peer.PublicKey), "the peer is on the device");
    await page.goto(origin + "/network");
    await page.click("#devices-table >> text=Phone");
    await page.waitForURL(new RegExp(`/peer/${peer.ID}$`));
    await shot(page, "peer-page");
    const [download] = await Promise.all([page.waitForEvent("download"), page.click("text=Download Profile")]);
    const profile = join(WORK, "phone.conf");
    await download.saveAs(profile);
    assert.match(readFileSync(profile, "utf8"), /^Endpoint = 192\.0\.2\.1:51820$/m, "the profile names the server");
    const qrSrc = await page.getAttribute("img[src$='.png']", "src");
    const qr = await page.request.get(origin + qrSrc);
    assert.equal(qr.status(), 200);
    writeFileSync(join(WORK, "phone.png"), await qr.body());

    // 5. The client imports the profile as it is and reaches the server.
    inClient("unshare", "-m", "--propagation", "private", "sh", "-c",
      `mount -t tmpfs tmpfs /run && mount -t tmpfs tmpfs /etc/wireguard &&
       PATH="${WORK}/clientbin:$PATH" wg-quick up "${profile}"`);
    assert.ok(pings("10.66.0.1", 10), "a ping through the tunnel");

    // 6. The dashboard shows the phone's traffic and a recent handshake.
    await page.goto(origin + "/network");
    const row = page.locator("#devices-table tr.peer", { hasText: "Phone" });
    const rx = (await row.locator("td.rx").textContent()).trim();
    const tx = (await row.locator("td.tx").textContent()).trim();
    const hs = (await row.locator("td.hs").textContent()).trim();
    assert.doesNotMatch(rx, /^0 B$/, `download ${rx}`);
    assert.doesNotMatch(tx, /^0 B$/, `upload ${tx}`);
    assert.equal(hs, "online", `handshake ${hs}`);
    assert.equal((await row.locator("td.hs .online-dot").count()), 1, "the online dot");
    await shot(page, "dashboard-traffic");

    // 7. Disabled, the phone is cut off; enabled again, it reaches the server.
    await page.goto(`${origin}/peer/${peer.ID}`);
    assert.equal((await page.textContent("#peer-status")).trim(), "online", "the peer page shows it online");
    await page.uncheck("#enabled");
    await submit(page, "button[name=action][value=save]");
    assert.ok(!pings("10.66.0.1", 3), "no ping while the peer is disabled");
    // A tunnel started again leaves the disabled peer off the device too.
    await page.goto(`${origin}/network`);
    await submit(page, "button[name=action][value=stop]");
    await submit(page, "button[name=action][value=start]");
    assert.equal((await page.textContent("#tunnel-state")).trim(), "Running");
    assert.ok(!inServer("wg", "show", "wg0", "peers").includes(peer.PublicKey), "a disabled peer is not on the device");
    assert.ok(!pings("10.66.0.1", 3), "no ping from a disabled peer after a restart");
    await shot(page, "peer-disabled");
    await page.goto(`${origin}/peer/${peer.ID}`);
    await page.check("#enabled");
    await submit(page, "button[name=action][value=save]");
    assert.ok(pings("10.66.0.1", 15), "a ping again once enabled");

    // 8. The QR code holds exactly the downloaded profile.
    const decoded = sh("zbarimg", ["-q", "--raw", "-Sbinary", join(WORK, "phone.png")]);
    assert.equal(decoded.replace(/\n$/, ""), readFileSync(profile, "utf8").replace(/\n$/, ""));

    // 9. Deleted: off the dashboard, out of the file, off the device.
    await page.goto(`${origin}/peer/${peer.ID}`);
    await page.click("button[data-bs-target='#delete-dialog']");
    await page.waitForSelector("#delete-dialog.show");
    await shot(page, "peer-delete");
    await submit(page, "#delete-dialog button[name=action][value=delete]");
    await page.goto(origin + "/network");
    assert.equal(await page.locator("#devices-table tr.peer", { hasText: "Phone" }).count(), 0);
    assert.ok(!config().WgPeers?.some((p) => p.ID === peer.ID), "gone from the file");
    assert.ok(!inServer("wg", "show", "wg0", "peers").includes(peer.PublicKey), "gone from wg show");

    // 10. Stopped: the interface is gone. Logged out: the dashboard wants a login.
    await submit(page, "button[name=action][value=stop]");
    await page.goto(origin + "/network");
    assert.equal((await page.textContent("#tunnel-state")).trim(), "Stopped");
    assert.throws(() => inServer("ip", "link", "show", "dev", "wg0"));
    await shot(page, "dashboard-stopped-again");
    await page.click("a.nav-link:has-text('Logout')");
    await page.goto(origin + "/network");
    assert.equal(new URL(page.url()).pathname, "/login");
    await shot(page, "logged-out");

    assert.deepEqual(problems, [], "no content-policy violation, no script error");
    console.log(`blocked requests: ${blocked.length}`);
    console.log("1 passed, 0 failed");
  } catch (err) {
    await shot(page, "failure").catch(() => {});
    throw err;
  } finally {
    await context.close();
  }
}

run().catch((err) => {
  console.error(err);
  console.log("0 passed, 1 failed");
  process.exit(1);
});
