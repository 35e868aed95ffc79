// A real `kavrin serve` on a fresh data folder and a free loopback port, and Debian's Chromium,
// for the browser tests and the start-up benchmark. Everything started here is stopped by stop(),
// and by the process's exit as a last resort.
import assert from "node:assert/strict";
import { spawn } from "node:child_process";
import { existsSync, mkdtempSync, mkdirSync, readFileSync, rmSync, writeFileSync } from "node:fs";
import { createRequire } from "node:module";
import { createServer } from "node:net";
import { tmpdir } from "node:os";
import { dirname, join } from "node:path";
import { fileURLToPath } from "node:url";

export const chromiumPath = process.env.CHROMIUM ?? "/usr/bin/chromium";
export const kavrinPath = process.env.KAVRIN_BIN ?? "";
// Where the suites' photographs of their pages go; none are taken without it.
export const screenshotDir = process.env.SCREENSHOT_DIR ?? "";
// The sizes every page is photographed at: a desktop, then a phone.
export const desktop = { width: 1280, height: 800 };
export const phone = { width: 390, height: 844 };

const running = new Set();
process.on("exit", () => {
  for (const p of running) {
    try {
      process.kill(-p.pid, "SIGKILL");
    } catch {
      // already gone
    }
  }
});

export async function missing() {
  try {
    await import("playwright-core");
  } catch {
    return "playwright-core is not installed (npm ci in web/)";
  }
  if (!kavrinPath || !existsSync(kavrinPath))
    return "KAVRIN_BIN does not name the built kavrin program";
  if (!existsSync(chromiumPath)) return `no Chromium at ${chromiumPath} (apt-get install chromium)`;
  return "";
}

// A port free now, below the range the system hands out for port 0 and outgoing connections:
// between this check and the server's own bind, another test's listener on port 0 or an
// outgoing connection could otherwise take it, and the server would fail to start.
export async function freePort() {
  for (let tries = 0; tries < 100; tries++) {
    const port = 20000 + Math.floor(Math.random() * 12000);
    if (await canListen(port)) return port;
  }
  throw new Error("no free loopback port between 20000 and 32000");
}

function canListen(port) {
  return new Promise((resolve) => {
    const s = createServer();
    s.once("error", () => resolve(false));
    s.listen(port, "127.0.0.1", () => s.close(() => resolve(true)));
  });
}

// Starts the stand-in HDHomeRun tuner (HDHOMERUN_STANDIN) with args; resolves to its base
// address and a stop function.
export function startTunerStandin(args = []) {
  const proc = spawn(process.env.HDHOMERUN_STANDIN ?? "", args, {
    stdio: ["ignore", "pipe", "inherit"],
  });
  return new Promise((resolve, reject) => {
    let out = "";
    proc.once("error", reject);
    proc.once("exit", (code) => reject(new Error(`the stand-in tuner ended with ${code}`)));
    proc.stdout.on("data", (c) => {
      out += c;
      const line = out.split("\n");
      if (line.length > 1) {
        proc.removeAllListeners("exit");
        const exited = new Promise((r) => proc.once("exit", r));
        resolve({
          url: line[0].trim(),
          stop: async () => {
            if (proc.exitCode === null && proc.signalCode === null) proc.kill("SIGTERM");
            await exited;
          },
        });
      }
    });
  });
}

// A home folder with a few films and episodes, as a household's computer might have.
export function makeHome(root) {
  const home = join(root, "home");
  const films = join(home, "Movies");
  const show = join(home, "TV", "Garden Life", "Season 1");
  mkdirSync(films, { recursive: true });
  mkdirSync(show, { recursive: true });
  mkdirSync(join(home, "Documents"), { recursive: true });
  for (const [i, y] of [
    [1, 2010],
    [2, 2014],
    [3, 2019],
  ]) {
    writeFileSync(join(films, `Film ${i} (${y}).mkv`), "x".repeat(1000));
  }
  for (const e of [1, 2, 3, 4])
    writeFileSync(join(show, `Garden Life S01E0${e}.mkv`), "x".repeat(500));
  return home;
}

// Starts `kavrin serve` in its own process group; resolves once the set-up link is printed. The
// server's folder is root when given (with the home folder in root/home, both left in place by
// stop()), else a fresh one with makeHome's files, removed by stop(). restart(away) stops the
// server, waits for away() (what is done while the server is away), and starts it again on the
// same port and data folder, resolving once it is in service; its signal stops the server
// (SIGKILL for a server that dies where it stands).
export async function startServer({
  env = {},
  root = null,
  stopGraceMs = 5000,
  program = kavrinPath,
} = {}) {
  const own = !root;
  root ??= mkdtempSync(join(tmpdir(), "kavrin-web-"));
  const home = own ? makeHome(root) : join(root, "home");
  const port = await freePort();
  const url = `http://127.0.0.1:${port}`;
  let proc = null;
  let output = "";
  const launch = () => {
    output = "";
    proc = spawn(program, ["serve"], {
      detached: true,
      stdio: ["ignore", "pipe", "pipe"],
      env: {
        PATH: process.env.PATH ?? "/usr/bin:/bin",
        DATA_DIR: join(root, "data"),
        HOME: home,
        ADDR: `127.0.0.1:${port}`,
        KAVRIN_DISCOVERY: "off",
        // The farm's session hub on a port of its own, so servers of parallel tests do not clash.
        SALVERIN_LINK_ADDR: "127.0.0.1:0",
        // No test reaches the release server; the updates suite turns checks on with its stand-in.
        KAVRIN_UPDATE_CHECK: "0",
        ...env,
      },
    });
    running.add(proc);
    const mine = proc;
    mine.stdout.on("data", (c) => (output += c));
    mine.stderr.on("data", (c) => (output += c));
    mine.exited = new Promise((r) => mine.once("exit", r));
  };
  const stopProcess = async (signal = "SIGTERM") => {
    const p = proc;
    if (p && p.exitCode === null && p.signalCode === null) {
      process.kill(-p.pid, signal);
      const t = setTimeout(() => {
        try {
          process.kill(-p.pid, "SIGKILL");
        } catch {
          // gone meanwhile
        }
      }, stopGraceMs);
      await p.exited;
      clearTimeout(t);
    }
    running.delete(p);
  };
  launch();
  const linkFound = new Promise((resolve, reject) => {
    const timer = setTimeout(
      () => reject(new Error(`no set-up link within 20 s:\n${output}`)),
      20000,
    );
    const look = () => {
      const m = /(https?:\/\/\S+\/setup\?token=[A-Za-z0-9_-]+)/.exec(output);
      if (m) {
        clearTimeout(timer);
        resolve(m[1]);
      }
    };
    proc.stdout.on("data", look);
    proc.stderr.on("data", look);
    proc.once("exit", (code) => {
      clearTimeout(timer);
      reject(new Error(`kavrin serve exited with ${code}:\n${output}`));
    });
  });
  const link = await linkFound;
  const token = new URL(link).searchParams.get("token");
  const server = {
    root,
    home,
    url,
    token,
    // The link as printed, pointed at the loopback address the test reaches.
    link: `${url}/setup?token=${token}`,
    dataDir: join(root, "data"),
    output: () => output,
    async restart(away = async () => {}, { signal = "SIGTERM" } = {}) {
      await stopProcess(signal);
      await away();
      launch();
      await waitSetUp(server, 60000).catch((e) => {
        throw new Error(`${e.message}:\n${output}`);
      });
    },
    async stop() {
      await stopProcess();
      if (own) rmSync(root, { recursive: true, force: true });
    },
  };
  return server;
}

// Chromium as chromium.sh starts it: without the address bar's popups, which a headless window
// never shows.
const chromiumLauncher = join(dirname(fileURLToPath(import.meta.url)), "chromium.sh");

export async function launchBrowser() {
  const { chromium } = await import("playwright-core");
  return chromium.launch({
    executablePath: chromiumLauncher,
    env: { ...process.env, CHROMIUM_BIN: chromiumPath },
    args: [
      "--headless",
      "--no-sandbox",
      "--disable-gpu",
      "--disable-background-networking",
      "--disable-component-update",
    ],
  });
}

// Finishes set-up from a page of the server (so that the page's browser is the owner's first
// device) with the answers of the set-up form; resolves to the reply's status.
export async function finishSetup(page, server, answers) {
  if (!page.url().startsWith(server.url)) await page.goto(server.url + "/");
  return page.evaluate(
    async ({ token, answers }) => {
      const r = await fetch("/kavrin/v1/setup/finish", {
        method: "POST",
        headers: { "Content-Type": "application/json", "X-Kavrin-Setup-Token": token },
        body: JSON.stringify(answers),
      });
      return r.status;
    },
    { token: server.token, answers },
  );
}

// Resolves once the server is back after set-up: its status no longer says set-up.
export async function waitSetUp(server, timeoutMs = 30000) {
  const until = Date.now() + timeoutMs;
  while (Date.now() < until) {
    const st = await fetch(`${server.url}/kavrin/v1/status`).catch(() => null);
    if (st && st.status === 200 && !(await st.json()).setup) return;
    await new Promise((r) => setTimeout(r, 100));
  }
  throw new Error("the server did not come back after set-up");
}

// A browser context on the server at the pages' usual size. ctx.pageErrors collects every
// uncaught error of its pages, ctx.refused every request their security policy refused.
export async function serverContext(browser, server) {
  const ctx = await browser.newContext({ viewport: { width: 1280, height: 800 } });
  ctx.kavrinURL = server.url;
  ctx.pageErrors = [];
  ctx.refused = [];
  ctx.on("page", (p) => {
    p.on("pageerror", (e) => ctx.pageErrors.push(`${p.url()}: ${e.message}`));
    p.on("console", (m) => {
      if (m.text().includes("Content Security Policy")) ctx.refused.push(m.text());
    });
  });
  return ctx;
}

// Photographs the page at the desktop and the phone size into SCREENSHOT_DIR as
// <name>-<width>x<height>.png, and leaves it at the desktop size.
export async function photograph(page, name, { fullPage = false } = {}) {
  if (!screenshotDir) return;
  mkdirSync(screenshotDir, { recursive: true });
  for (const size of [desktop, phone]) {
    await page.setViewportSize(size);
    await page.screenshot({
      path: join(screenshotDir, `${name}-${size.width}x${size.height}.png`),
      fullPage,
    });
  }
  await page.setViewportSize(desktop);
}

// Opens a page of the application at path as a profile, choosing the profile and unlocking it
// with its password where the page asks; resolves once `ready` (a locator, by default the
// Administration navigation) is shown.
export async function openAs(page, path, { password, profile = "Ada", ready = null } = {}) {
  await page.goto(page.context().kavrinURL + path);
  const field = page.getByLabel("Password");
  const who = page.getByRole("heading", { name: "Who's watching?" });
  ready ??= page.getByRole("navigation", { name: "Administration" });
  for (;;) {
    await Promise.race([field.waitFor(), who.waitFor(), ready.waitFor()]);
    if (await ready.isVisible()) return;
    if (await field.isVisible()) {
      await field.fill(password);
      await field.press("Enter");
      await field.waitFor({ state: "detached" });
    } else if (await who.isVisible()) {
      // The picker's own button: on a slow start the page behind it may already show others
      // that name the profile ("Add PIN of Ada"). A picker of one profile chooses it by itself
      // and may move on to the password while the click waits, so a click that does not happen
      // is looked at again.
      const clicked = await page
        .locator("button.person")
        .filter({ has: page.locator(".person-name", { hasText: new RegExp(`^${profile}$`) }) })
        .click({ timeout: 5000 })
        .then(
          () => true,
          () => false,
        );
      if (clicked) {
        await page
          .waitForFunction(
            () => !document.querySelector("h1")?.textContent?.includes("Who's watching?"),
            null,
            { timeout: 10000 },
          )
          .catch(() => {});
      }
    }
  }
}

// Adds a profile of that name from the People page the page is on, and waits for the page to say
// it is there.
export async function addProfile(page, name) {
  await page.getByLabel("New profile's name").fill(name);
  await page.getByRole("button", { name: "Add profile" }).click();
  await page.getByText(`${name} can now choose their profile.`).waitFor();
}

// Presses play where the browser refused to start on its own, then waits until the page's video
// is past seconds and playing; resolves to its position. With once, play is pressed only the
// first time the video is found paused, and a position past seconds is enough.
export async function playingPast(
  page,
  seconds,
  { timeoutMs = 60000, once = false, pollMs = 250 } = {},
) {
  const until = Date.now() + timeoutMs;
  let pressed = false;
  for (;;) {
    const s = await page.evaluate(() => {
      const v = document.querySelector("video");
      return v ? { t: v.currentTime, paused: v.paused, error: v.error?.code ?? 0 } : null;
    });
    assert.equal(s?.error ?? 0, 0, "media error");
    if (s && s.t > seconds && (once || !s.paused)) return s.t;
    if (s?.paused && !(once && pressed)) {
      pressed = true;
      await page.evaluate(() =>
        document
          .querySelector("video")
          ?.play()
          .catch(() => {}),
      );
    }
    if (Date.now() > until) assert.fail(`currentTime stayed at ${s?.t}`);
    await page.waitForTimeout(pollMs);
  }
}

// Fails where the page scrolls sideways on a phone; leaves it at the desktop size.
export async function fitsPhone(page, name) {
  await page.setViewportSize(phone);
  const wide = await page.evaluate(() => document.documentElement.scrollWidth);
  await page.setViewportSize(desktop);
  assert.ok(wide <= phone.width, `${name} is ${wide} px wide on a phone`);
}

let axeSource = "";
// Fails on axe-core's serious and critical findings on the page as it stands.
export async function accessible(page, name) {
  axeSource ||= readFileSync(createRequire(import.meta.url).resolve("axe-core/axe.min.js"), "utf8");
  await page.evaluate(axeSource);
  const found = await page.evaluate(async () => {
    const r = await globalThis.axe.run(document, { resultTypes: ["violations"] });
    return r.violations
      .filter((v) => v.impact === "serious" || v.impact === "critical")
      .map((v) => `${v.id}: ${v.nodes.map((n) => n.target.join(" ")).join(", ")}`);
  });
  assert.deepEqual(found, [], `${name}: ${found.join("\n")}`);
}

// A server (started with startServer's options) and Chromium started side by side; if either
// fails, the other is stopped.
export async function startServerAndBrowser(options = {}) {
  const [started, launched] = await Promise.allSettled([startServer(options), launchBrowser()]);
  if (started.status === "rejected" || launched.status === "rejected") {
    if (started.status === "fulfilled") await started.value.stop();
    if (launched.status === "fulfilled") await launched.value.close();
    throw started.reason ?? launched.reason;
  }
  return { server: started.value, browser: launched.value };
}

// The set-up most suites share: a server and Chromium started side by side, then media(root)
// to make the suite's files under the server's folder, and set-up finished from a page of a
// browser context on the server with answers(what media returned). Resolves once the server is
// back in normal service; close() stops the browser and the server. stopGraceMs is startServer's.
export async function household({
  answers,
  media = () => undefined,
  env = {},
  stopGraceMs,
  program,
} = {}) {
  const { server, browser } = await startServerAndBrowser({ env, stopGraceMs, program });
  const close = async () => {
    await browser.close().catch(() => {});
    await server.stop();
  };
  try {
    const made = media(server.root);
    const ctx = await serverContext(browser, server);
    const page = await ctx.newPage();
    const status = await finishSetup(page, server, answers(made));
    assert.equal(status, 200, "set-up finished");
    await page.close();
    await waitSetUp(server, 60000);
    return { server, browser, ctx, made, close };
  } catch (e) {
    await close();
    throw e;
  }
}
