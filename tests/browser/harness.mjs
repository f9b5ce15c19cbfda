// What the browser tests share: the console binary started in a work folder
// on a free loopback port with its host tools faked (with TARNVEL_HTTPS=1 in
// the environment, served over HTTPS as well on another free port, which is
// then the origin the tests use), in a mount namespace
// whose /etc is an overlay kept in that folder (so nothing it writes under
// /etc reaches the host) and /run is private, and headless Chromium with every request that is
// not to the console blocked.
import { chromium } from "playwright-core";
import { spawn, spawnSync } from "node:child_process";
import { writeFileSync, readFileSync, readdirSync, mkdirSync, chmodSync, openSync, closeSync, rmSync } from "node:fs";
import { createServer, connect } from "node:net";
import { join } from "node:path";

export function freePort() {
  return new Promise((resolve) => {
    const srv = createServer().listen(0, "127.0.0.1", () => {
      const { port } = srv.address();
      srv.close(() => resolve(port));
    });
  });
}

// Host tools that must never touch the host: each fails every call loudly,
// as a tool would that cannot do what it is asked. A test gives a tool the
// answers it expects.
function fakeTools(dir) {
  mkdirSync(dir);
  for (const tool of ["ip", "wg", "curl", "journalctl", "resolvectl", "resolvconf"]) {
    writeFileSync(join(dir, tool),
      `#!/bin/sh\necho "${tool}: the test's fake has no answer for: $*" >&2\nexit 1\n`);
    chmodSync(join(dir, tool), 0o755);
  }
}

// Removes the WireGuard links a scripted ip made (bin/<name>.daemon), so that
// their wireguard-go ends.
function removeScriptedLinks(bin) {
  for (const file of readdirSync(bin).filter((f) => f.endsWith(".daemon"))) {
    spawnSync("/usr/sbin/ip", ["link", "delete", "dev", file.slice(0, -".daemon".length)], { stdio: "ignore" });
  }
}

// Whether the tests run over HTTPS (TARNVEL_HTTPS=1).
export const overHttps = process.env.TARNVEL_HTTPS === "1";

// Waits until something accepts connections on 127.0.0.1:port.
async function waitPort(port, log) {
  for (let i = 0; i < 200; i++) {
    const open = await new Promise((resolve) => {
      const s = connect(port, "127.0.0.1", () => { s.destroy(); resolve(true); });
      s.on("error", () => resolve(false));
    });
    if (open) return;
    await new Promise((r) => setTimeout(r, 50));
  }
  throw new Error(`nothing listens on ${port}:\n` + readFileSync(log, "utf8"));
}

async function waitListening(log) {
  for (let i = 0; i < 200; i++) {
    if (readFileSync(log, "utf8").includes("Listening on")) return;
    await new Promise((r) => setTimeout(r, 50));
  }
  throw new Error("the console never listened:\n" + readFileSync(log, "utf8"));
}

// Starts binary in work with config (HttpListen set to a free port, and
// HttpsListen to another one over HTTPS) and waits until it listens. Returns
// { origin, server, stop }.
export async function startConsole(binary, work, config) {
  const port = await freePort();
  const httpsPort = overHttps ? await freePort() : 0;
  const origin = overHttps ? `https://127.0.0.1:${httpsPort}` : `http://127.0.0.1:${port}`;
  fakeTools(join(work, "bin"));
  const listen = { HttpListen: `127.0.0.1:${port}`, ...(overHttps ? { HttpsListen: `127.0.0.1:${httpsPort}` } : {}) };
  writeFileSync(join(work, "tarnvel.json"), JSON.stringify({ ...config, ...listen }));
  const log = join(work, "console.log");
  writeFileSync(log, "");
  const upper = join(work, "etc-upper"), scratch = join(work, "etc-work");
  mkdirSync(upper);
  mkdirSync(scratch);
  const script = `mount -t overlay overlay -o lowerdir=/etc,upperdir=${upper},workdir=${scratch} /etc` +
    ` && mkdir -p -m 0700 /etc/wireguard && mount -t tmpfs tmpfs /run && exec "$0"`;
  const out = openSync(log, "a");
  const server = spawn("/usr/bin/unshare", ["--mount", "--propagation", "private", "/bin/sh", "-c", script, binary], {
    cwd: work,
    env: { PATH: `${join(work, "bin")}:/usr/sbin:/usr/bin:/sbin:/bin` },
    stdio: ["ignore", out, out],
  });
  closeSync(out);
  const stop = async () => {
    server.kill("SIGTERM");
    await new Promise((r) => (server.exitCode !== null ? r() : server.on("exit", r)));
    removeScriptedLinks(join(work, "bin"));
  };
  try {
    await waitListening(log);
    if (overHttps) {
      await waitPort(httpsPort, log);
      // The test's own requests (fetch) go to this console only: they accept its certificate.
      process.env.NODE_TLS_REJECT_UNAUTHORIZED = "0";
    }
  } catch (err) {
    await stop();
    throw err;
  }
  return { origin, server, stop };
}

// Headless Chromium with a profile in work; requests beyond the origins (one,
// or a list) are aborted and counted in the returned blocked list. With an
// https origin, this test context accepts the certificate the console made.
export async function launchBrowser(work, origins) {
  const allowed = [origins].flat();
  const context = await chromium.launchPersistentContext(join(work, "profile"), {
    executablePath: process.env.CHROMIUM || "/usr/bin/chromium",
    headless: true,
    chromiumSandbox: false,
    acceptDownloads: true,
    ignoreHTTPSErrors: allowed.some((o) => o.startsWith("https:")),
    args: ["--disable-gpu", "--disable-quic", "--no-first-run", "--disable-background-networking",
           "--disable-component-update", "--disable-sync"],
  });
  const blocked = [];
  await context.route("**/*", (route) => {
    const url = route.request().url();
    if (allowed.some((o) => url.startsWith(o + "/"))) return route.continue();
    blocked.push(url);
    return route.abort("blockedbyclient");
  });
  const page = context.pages()[0] || (await context.newPage());
  return { context, page, blocked };
}

// Runs one browser test to its end. body(t) gets t.startConsole(binary,
// config) and t.launchBrowser(origin), which take work as their folder; what
// they opened is closed, the console stopped and work removed however body
// ends. Prints "1 passed, 0 failed", or the error and "0 passed, 1 failed"
// with a failed exit.
export function browserTest(work, body) {
  let context = null;
  let stop = async () => {};
  const t = {
    async startConsole(binary, config) {
      const started = await startConsole(binary, work, config);
      stop = started.stop;
      return started;
    },
    async launchBrowser(origin) {
      const launched = await launchBrowser(work, origin);
      context = launched.context;
      return launched;
    },
  };
  const run = async () => {
    try {
      await body(t);
      console.log("1 passed, 0 failed");
    } finally {
      if (context) await context.close();
      await stop();
      rmSync(work, { recursive: true, force: true });
    }
  };
  run().catch((err) => {
    console.error(err);
    console.log("0 passed, 1 failed");
    process.exit(1);
  });
}

// Records on page every Content-Security-Policy refusal and script error into
// problems: the pages must run under their policy without either.
export function recordProblems(page, problems) {
  page.on("console", (m) => { if (m.text().includes("Content Security Policy")) problems.push(m.text()); });
  page.on("pageerror", (e) => problems.push("script error: " + e.message));
}

// The icons on page (elements of class "bi") whose glyph does not come from the
// icon font, each named by its classes; ["the icon font did not load"] when it
// fails to load. A glyph counts as drawn when it leaves ink on a canvas and
// differs from the same character in a generic font, which is what a glyph
// missing from the font would fall back to.
export function unrenderedIcons(page) {
  return page.evaluate(async () => {
    const icons = [...document.querySelectorAll(".bi")].map((el) => ({
      name: el.className,
      glyph: getComputedStyle(el, "::before").content.replace(/^"(.*)"$/u, "$1"),
    }));
    if (!icons.length) return [];
    const font = "24px bootstrap-icons";
    try {
      await document.fonts.load(font, icons.map((i) => i.glyph).join(""));
    } catch {
      return ["the icon font did not load"];
    }
    const faces = [...document.fonts].filter((f) => f.family.replace(/"/g, "") === "bootstrap-icons");
    if (!faces.length || faces.some((f) => f.status !== "loaded")) return ["the icon font did not load"];
    const canvas = document.createElement("canvas");
    canvas.width = canvas.height = 40;
    const ctx = canvas.getContext("2d", { willReadFrequently: true });
    const ink = (f, text) => {
      ctx.clearRect(0, 0, 40, 40);
      ctx.font = f;
      ctx.textBaseline = "top";
      ctx.fillText(text, 4, 4);
      return ctx.getImageData(0, 0, 40, 40).data.filter((_, i) => i % 4 === 3).join(",");
    };
    return icons.filter(({ glyph }) => {
      if (!glyph || glyph === "none") return true;
      const drawn = ink(font, glyph);
      return !/[1-9]/.test(drawn) || drawn === ink("24px monospace", glyph);
    }).map((i) => i.name);
  });
}

// The footer's two parts (build stamp and maker notice) as rectangles, and
// whether they stand apart: at phone widths they must not run into each other.
export async function footerApart(page) {
  const [a, b] = await page.$$eval("footer small", (els) => els.map((e) => {
    const r = e.getBoundingClientRect();
    return { left: r.left, right: r.right, top: r.top, bottom: r.bottom };
  }));
  const apart = a.right <= b.left || b.right <= a.left || a.bottom <= b.top || b.bottom <= a.top;
  return { apart, parts: [a, b] };
}

// The WCAG contrast of every piece of visible text on page against what lies
// behind it (the background colours of its ancestors laid over white): returns
// { low, kinds }, low naming each text under minimum (3 for large text, as
// WCAG allows) and kinds the classes of note among the checked elements
// (badge, terminal, table, form-control, alert), so a caller can tell what
// was looked at. Greyed-out records (class disabled) and disabled controls
// are left out: they are meant to recede.
export function lowContrast(page, minimum) {
  return page.evaluate((minimum) => {
    const parse = (text) => {
      const n = (text.match(/[\d.]+/g) || []).map(Number);
      return { r: n[0], g: n[1], b: n[2], a: n.length > 3 ? n[3] : 1 };
    };
    const over = (top, under) => ({
      r: top.r * top.a + under.r * (1 - top.a),
      g: top.g * top.a + under.g * (1 - top.a),
      b: top.b * top.a + under.b * (1 - top.a),
      a: 1,
    });
    const luminance = ({ r, g, b }) => {
      const lin = (v) => ((v /= 255) <= 0.03928 ? v / 12.92 : ((v + 0.055) / 1.055) ** 2.4);
      return 0.2126 * lin(r) + 0.7152 * lin(g) + 0.0722 * lin(b);
    };
    const ratio = (x, y) => {
      const [hi, lo] = [luminance(x), luminance(y)].sort((p, q) => q - p);
      return (hi + 0.05) / (lo + 0.05);
    };
    const behind = (el) => {
      const chain = [];
      for (let e = el; e; e = e.parentElement) chain.unshift(parse(getComputedStyle(e).backgroundColor));
      return chain.reduce((under, top) => over(top, under), { r: 255, g: 255, b: 255, a: 1 });
    };
    const hasText = (el) => [...el.childNodes].some((n) => n.nodeType === Node.TEXT_NODE && n.textContent.trim());
    const notable = ["badge", "terminal", "table", "form-control", "alert"];
    const kinds = new Set();
    const low = [];
    for (const el of document.body.querySelectorAll("*")) {
      const field = el.matches("input:not([type=checkbox]):not([type=radio]):not([type=hidden]), textarea");
      if (!field && !hasText(el)) continue;
      if (!el.checkVisibility({ checkOpacity: true, checkVisibilityCSS: true })) continue;
      if (el.closest(".disabled, :disabled, .visually-hidden")) continue;
      const style = getComputedStyle(el);
      const back = behind(el);
      const fore = over(parse(style.color), back);
      const size = parseFloat(style.fontSize);
      const large = size >= 24 || (size >= 18.66 && Number(style.fontWeight) >= 700);
      const got = ratio(fore, back);
      for (const k of notable) if (el.closest("." + k + ", " + k)) kinds.add(k);
      if (got < (large ? Math.min(3, minimum) : minimum)) {
        const text = (field ? el.value : el.textContent).trim().replace(/\s+/g, " ").slice(0, 40);
        low.push(`${el.tagName.toLowerCase()}.${[...el.classList].join(".")} "${text}": ${got.toFixed(2)} ` +
          `(${style.color} on rgb(${Math.round(back.r)}, ${Math.round(back.g)}, ${Math.round(back.b)}))`);
      }
    }
    return { low, kinds: [...kinds] };
  }, minimum);
}

// Whether page is drawn dark: the body's background is darker than mid-grey.
export function drawnDark(page) {
  return page.evaluate(() => {
    const n = getComputedStyle(document.body).backgroundColor.match(/[\d.]+/g).map(Number);
    return 0.2126 * n[0] + 0.7152 * n[1] + 0.0722 * n[2] < 128;
  });
}
