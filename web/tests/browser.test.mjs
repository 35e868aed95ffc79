// The web application against a real `kavrin serve` in Debian's Chromium: first-run set-up,
// joining a second browser, the silent refresh and choosing a profile. Screenshots of each page
// at a desktop and a phone size go to SCREENSHOT_DIR for a reviewer.
import assert from "node:assert/strict";
import { execFileSync } from "node:child_process";
import { renameSync } from "node:fs";
import { join } from "node:path";
import { after, before, describe, test } from "node:test";
import { missing, photograph, startServerAndBrowser, waitSetUp } from "./harness.mjs";

const skip = await missing();
const ownerPassword = "correct horse 42";
// bcrypt of the PIN "1234" at the lowest cost, as the server stores PINs.
const kidsPIN = "$2b$04$wjSfjSVt9i6QApF5Bg5KY.UAbbcA7iukvUsTzpXJimCd72fKHYabG";

async function screenshots(page, name) {
  await photograph(page, name, { fullPage: true });
}

// Every console line of a page, to check that no secret is ever printed.
function consoleOf(page) {
  const lines = [];
  page.on("console", (m) => lines.push(m.text()));
  page.on("pageerror", (e) => lines.push(`pageerror: ${e.message}`));
  return lines;
}

async function storageOf(page) {
  return page.evaluate(() =>
    JSON.stringify({ local: { ...localStorage }, session: { ...sessionStorage } }),
  );
}

// Device tokens live only in cookies: the one thing kept in storage is the chosen profile, for
// the browser session, so a reload does not ask "Who's watching?" again.
function assertStorage(text) {
  const { local, session } = JSON.parse(text);
  assert.deepEqual(local, {});
  assert.deepEqual(Object.keys(session), ["kavrin.profile"]);
  assert.deepEqual(Object.keys(JSON.parse(session["kavrin.profile"])).sort(), [
    "id",
    "name",
    "token",
  ]);
}

describe("web application", { skip: skip || false }, () => {
  let server;
  let browser;
  const secrets = [ownerPassword];
  const consoles = [];

  before(async () => {
    ({ server, browser } = await startServerAndBrowser());
    secrets.push(server.token);
  });
  after(async () => {
    await browser?.close();
    await server?.stop();
  });

  test("a wrong or missing set-up token offers nothing but the link's sentence", async () => {
    const ctx = await browser.newContext();
    try {
      const page = await ctx.newPage();
      for (const path of ["/setup?token=not-the-token", "/setup", "/"]) {
        await page.goto(server.url + path);
        await page.getByText("Open the setup link printed when Kavrin started.").waitFor();
        assert.equal(await page.locator("input").count(), 0, path);
        assert.ok(!page.url().includes("token"), page.url());
      }
    } finally {
      await ctx.close();
    }
  });

  test("first-run set-up lands signed in as the owner's device", async () => {
    const ctx = await browser.newContext({ viewport: { width: 1280, height: 800 } });
    try {
      const page = await ctx.newPage();
      consoles.push(consoleOf(page));
      await page.goto(server.link);
      const name = page.getByLabel("Server name");
      await name.waitFor();
      // The token leaves the address bar as soon as it is read.
      assert.equal(new URL(page.url()).search, "");
      assert.notEqual(await name.inputValue(), "");
      // A reload, Back or Forward keeps set-up open for the tab's life.
      await page.reload();
      await name.waitFor();
      await page.goto("about:blank");
      await page.goBack();
      await name.waitFor();
      assert.equal(new URL(page.url()).search, "");
      await page.getByText("Running on Linux").waitFor();
      await page.getByText(/Port: set by ADDR=127\.0\.0\.1:/).waitFor();

      await name.fill("Family Room");
      await page.getByLabel("Your name").fill("Alice");
      await page.getByLabel("Password", { exact: true }).fill("short");
      await page.getByLabel("Password again").fill("shorter");
      await page.getByRole("button", { name: "Finish set-up" }).click();
      await page.getByText("The two passwords don't match.").waitFor();

      // The server's own length rule, shown at the password.
      await page.getByLabel("Password again").fill("short");
      await page.getByRole("button", { name: "Finish set-up" }).click();
      await page
        .locator('[data-field="password"]')
        .getByText("a password must be at least 8 characters")
        .waitFor();
      assert.equal(await name.inputValue(), "Family Room");
      assert.equal(await page.getByLabel("Your name").inputValue(), "Alice");

      // Folders that hold media are offered first; picking one proposes its kind.
      await page.getByRole("button", { name: "Add a folder…" }).click();
      const found = page.locator(".found");
      await found.getByText("3 videos").waitFor();
      await found.getByRole("button", { name: /Movies/ }).click();
      await page.getByRole("button", { name: "Add a folder…" }).click();
      await found.getByText("4 episodes").waitFor();
      await page.locator(".listing").getByRole("button", { name: "TV", exact: true }).click();
      await page.getByRole("button", { name: "Use “TV”" }).click();
      const libs = page.locator(".libraries li");
      await libs.nth(1).waitFor();
      assert.equal(await libs.nth(0).getByLabel("Library name").inputValue(), "Movies");
      assert.equal(await libs.nth(1).getByLabel("Kind").inputValue(), "shows");

      // PostgreSQL: the server's refusal of the address is shown at the database.
      await page.getByLabel("PostgreSQL").check();
      await page.getByLabel("Connection URL").fill("mysql://somewhere/kavrin");
      await page.getByRole("button", { name: "Test" }).click();
      await page
        .locator('[data-field="database"]')
        .getByText("enter a postgres:// connection URL")
        .waitFor();
      await page.getByLabel("Built in").check();

      await page.getByLabel("Password", { exact: true }).fill(ownerPassword);
      await page.getByLabel("Password again").fill(ownerPassword);
      await screenshots(page, "setup");

      // A folder that went away: the sentence names the library, every answer stays.
      const movies = join(server.home, "Movies");
      renameSync(movies, movies + ".away");
      await page.getByRole("button", { name: "Finish set-up" }).click();
      await page
        .locator('[data-field="libraries"]')
        .getByText("the folder for Movies can't be found")
        .waitFor();
      assert.equal(await page.getByLabel("Password", { exact: true }).inputValue(), ownerPassword);
      assert.equal(await libs.count(), 2);
      renameSync(movies + ".away", movies);

      await page.getByRole("button", { name: "Finish set-up" }).click();
      await page.getByRole("heading", { name: "Welcome, Alice" }).waitFor({ timeout: 30000 });
      assert.equal(new URL(page.url()).pathname, "/");

      const cookies = await ctx.cookies();
      const device = cookies.find((c) => c.name === "kavrin_device");
      const refresh = cookies.find((c) => c.name === "kavrin_refresh");
      assert.ok(device?.httpOnly && refresh?.httpOnly, JSON.stringify(cookies.map((c) => c.name)));
      secrets.push(device.value, refresh.value);
      assertStorage(await storageOf(page));
    } finally {
      await ctx.close();
    }
  });

  test("a second browser joins with the owner's password and refreshes silently", async () => {
    const ctx = await browser.newContext({ viewport: { width: 1280, height: 800 } });
    try {
      const page = await ctx.newPage();
      consoles.push(consoleOf(page));
      // The set-up link, once set-up is done, leads to the application.
      await page.goto(server.link);
      await page.getByRole("heading", { name: "Join Family Room" }).waitFor();
      assert.equal(new URL(page.url()).pathname + new URL(page.url()).search, "/");
      await screenshots(page, "join");

      await page.getByLabel("Password").fill("not the password");
      await page.getByRole("button", { name: "Join" }).click();
      await page.getByText("That password isn't right.").waitFor();

      await page.getByLabel("Password").fill(ownerPassword);
      await page.getByLabel("Name of this device").fill("Den laptop");
      await page.getByRole("button", { name: "Join" }).click();
      await page.getByRole("heading", { name: "Welcome, Alice" }).waitFor();
      await page.getByText("Den laptop").waitFor();
      const names = (await ctx.cookies()).map((c) => c.name).sort();
      assert.deepEqual(names, ["kavrin_device", "kavrin_refresh"]);
      for (const c of await ctx.cookies()) secrets.push(c.value);
      assertStorage(await storageOf(page));

      // The access cookie goes when its hour is over; the refresh cookie brings it back once.
      await ctx.clearCookies({ name: "kavrin_device" });
      const refreshes = [];
      page.on("request", (r) => {
        if (r.url().endsWith("/devices/refresh")) refreshes.push(r.url());
      });
      await page.reload();
      await page.getByRole("heading", { name: "Welcome, Alice" }).waitFor();
      assert.equal(refreshes.length, 1);
      assert.ok((await ctx.cookies()).some((c) => c.name === "kavrin_device"));
    } finally {
      await ctx.close();
    }
  });

  test("an admin lets a TV in with its pairing code on the link page", async () => {
    // The TV asks for a code and shows it; it needs no device of its own to do so.
    const started = await fetch(`${server.url}/kavrin/v1/devices/pair`, {
      method: "POST",
      headers: { "Content-Type": "application/json" },
      body: JSON.stringify({ name: "Living-room TV" }),
    });
    assert.equal(started.status, 201);
    const pairing = await started.json();
    assert.match(pairing.code, /^[A-HJKMNP-Z2-9]{3}-[A-HJKMNP-Z2-9]{3}$/);
    assert.ok(pairing.link.endsWith("/link"));
    const poll = () => fetch(`${server.url}/kavrin/v1/devices/pair/${pairing.poll}`);
    assert.equal((await poll()).status, 202);

    const ctx = await browser.newContext({ viewport: { width: 1280, height: 800 } });
    try {
      const page = await ctx.newPage();
      consoles.push(consoleOf(page));
      await page.goto(`${server.url}/link`);
      await page.getByRole("heading", { name: "Let a device in" }).waitFor();
      await screenshots(page, "link");

      await page.getByLabel("Code").fill("ZZZ-ZZZ");
      await page.getByLabel("Password").fill(ownerPassword);
      await page.getByRole("button", { name: "Let it in" }).click();
      await page.getByText("That code isn't right, or it has expired.").waitFor();

      // Typed as people type it: lower case, a space for the hyphen.
      await page.getByLabel("Code").fill(pairing.code.toLowerCase().replace("-", " "));
      await page.getByLabel("Password").fill(ownerPassword);
      await page.getByRole("button", { name: "Let it in" }).click();
      await page.getByText("Living-room TV can now use Kavrin.").waitFor();
      // The approving browser gets no device of its own.
      assert.deepEqual(await ctx.cookies(), []);
    } finally {
      await ctx.close();
    }

    const joined = await poll();
    assert.equal(joined.status, 200);
    const body = await joined.json();
    assert.equal(body.device.name, "Living-room TV");
    secrets.push(body.access_token, body.refresh_token);
    assert.equal((await poll()).status, 404);
  });

  test("choosing a profile: a PIN opens it, repeated wrong PINs meet the limiter", async () => {
    execFileSync("sqlite3", [
      join(server.dataDir, "kavrin.db"),
      `insert into users (name, role, pin_hash) values ('Kids', 'member', '${kidsPIN}')`,
    ]);
    const ctx = await browser.newContext({ viewport: { width: 1280, height: 800 } });
    try {
      const page = await ctx.newPage();
      consoles.push(consoleOf(page));
      await page.goto(server.url + "/");
      await page.getByLabel("Password").fill(ownerPassword);
      await page.getByRole("button", { name: "Join" }).click();
      await page.getByRole("heading", { name: "Who's watching?" }).waitFor();
      await page.getByRole("button", { name: "Alice" }).waitFor();
      await screenshots(page, "profiles");

      await page.getByRole("button", { name: /Kids/ }).click();
      const pin = page.getByLabel("Enter the PIN");
      await pin.waitFor();
      await screenshots(page, "pin");
      await pin.fill("1234");
      await page.getByRole("heading", { name: "Welcome, Kids" }).waitFor();

      await page.getByRole("button", { name: "Switch profile" }).click();
      await page.getByRole("button", { name: /Kids/ }).click();
      for (let i = 0; i < 4; i++) {
        await pin.fill("0000");
        await page.getByText("That PIN isn't right.").waitFor();
        await pin.waitFor({ state: "visible" });
        await page.waitForFunction(() => !document.querySelector("#pin")?.disabled);
      }
      await pin.fill("0000");
      await page.getByText("Too many wrong PINs. Try again in 30 seconds.").waitFor();
    } finally {
      await ctx.close();
    }
  });

  test("no secret is ever printed to the console", () => {
    for (const lines of consoles) {
      for (const line of lines) {
        for (const s of secrets)
          assert.ok(!line.includes(s), `console line holds a secret: ${line}`);
        assert.ok(!line.startsWith("pageerror"), line);
        assert.ok(!line.includes("Content Security Policy"), line);
      }
    }
  });
});

describe("a server that does not require devices", { skip: skip || false }, () => {
  let server;
  let browser;

  before(async () => {
    ({ server, browser } = await startServerAndBrowser({ env: { KAVRIN_REQUIRE_DEVICES: "0" } }));
    const res = await fetch(`${server.url}/kavrin/v1/setup/finish`, {
      method: "POST",
      headers: { "X-Kavrin-Setup-Token": server.token, "Content-Type": "application/json" },
      body: JSON.stringify({
        name: "Open House",
        owner: { name: "Olga", password: ownerPassword },
      }),
    });
    assert.equal(res.status, 200);
    // The set-up server's status says setup; the server's own status does not.
    await waitSetUp(server, 20000);
  });
  after(async () => {
    await browser?.close();
    await server?.stop();
  });

  test("a browser without a device goes straight to the profiles", async () => {
    const ctx = await browser.newContext();
    try {
      const page = await ctx.newPage();
      await page.goto(server.url + "/");
      await page.getByRole("heading", { name: "Welcome, Olga" }).waitFor();
      assert.equal(await page.getByRole("heading", { name: /^Join/ }).count(), 0);
    } finally {
      await ctx.close();
    }
  });
});
