// What the browser tests share: a free loopback port, scripted host tools,
// the real console binary started in a work folder and stopped again, and
// Debian's Chromium launched headless.
import { chromium } from "playwright-core";
import { spawn } from "node:child_process";
import { writeFileSync, readFileSync, mkdirSync, chmodSync, openSync } from "node:fs";
import { createServer } from "node:net";
import { join } from "node:path";

export function freePort() {
  return new Promise((resolve) => {
    const srv = createServer().listen(0, "127.0.0.1", () => {
      const { port } = srv.address();
      srv.close(() => resolve(port));
    });
  });
}

// Host tools that must never touch the host: each name maps to the body of
// its shell script ($BIN is the tools' folder); a name without a body exits 0.
export function fakeTools(dir, scripts = {}) {
  mkdirSync(dir, { recursive: true });
  const names = ["ip", "wg", "curl", "journalctl", "resolvectl", "resolvconf", "sysctl"];
  for (const name of new Set([...names, ...Object.keys(scripts)])) {
    writeFileSync(join(dir, name), `#!/bin/sh\nBIN="${dir}"\n${scripts[name] ?? ""}\nexit 0\n`);
    chmodSync(join(dir, name), 0o755);
  }
}

// The binary in a private mount namespace where work/wireguard stands in for
// /etc/wireguard: key files and the reference configuration never reach the
// host. The shell execs into the binary, so signals reach it.
const privateWireguard = [
  "-m", "--propagation", "private", "sh", "-c",
  'mkdir -p wireguard && chmod 700 wireguard || exit 9; ' +
  'for i in 1 2 3 4 5; do mount --bind "$PWD/wireguard" /etc/wireguard && exec "$0"; sleep 0.2; done; exit 9',
];

// Starts binary in work (its tarnvel.json already written) with the fake
// tools of work/bin first on PATH; resolves once it listens.
export async function startConsole(binary, work) {
  const log = join(work, "console.log");
  writeFileSync(log, "");
  const out = openSync(log, "a");
  const server = spawn("/usr/bin/unshare", [...privateWireguard, binary], {
    cwd: work,
    env: { PATH: `${join(work, "bin")}:/usr/sbin:/usr/bin:/sbin:/bin` },
    stdio: ["ignore", out, out],
  });
  for (let i = 0; i < 200; i++) {
    if (readFileSync(log, "utf8").includes("Listening on")) return server;
    await new Promise((r) => setTimeout(r, 50));
  }
  server.kill("SIGTERM");
  throw new Error("the console never listened:\n" + readFileSync(log, "utf8"));
}

export async function stopConsole(server) {
  server.kill("SIGTERM");
  await new Promise((r) => (server.exitCode !== null ? r() : server.on("exit", r)));
}

export const chromiumOptions = {
  executablePath: process.env.CHROMIUM || "/usr/bin/chromium",
  headless: true,
  chromiumSandbox: false,
  args: ["--disable-gpu", "--disable-quic", "--no-first-run", "--disable-background-networking",
         "--disable-component-update", "--disable-sync"],
};

export const launchChromium = () => chromium.launch(chromiumOptions);

// Lets only requests to the console through; the others are listed in blocked.
export async function onlyConsole(context, origin, blocked = []) {
  await context.route("**/*", (route) => {
    const url = route.request().url();
    if (url.startsWith(origin + "/")) return route.continue();
    blocked.push(url);
    return route.abort("blockedbyclient");
  });
  return blocked;
}
