// Administration → Updates in Debian's Chromium against a `kavrin serve` stamped 1.4.0: the page
// shows the running version, finds 1.5.0 on a loopback stand-in of the release server (an index,
// the release's SHA256SUMS signed with a key minisign makes for this run, and the program), shows
// its notes and the staging, warns before installing while someone watches, installs it with
// "Install now", and after the server's restart shows
// it running 1.5.0 with the outcome. The release is a copy of the program with another version
// stamp.
import assert from "node:assert/strict";
import { execFileSync } from "node:child_process";
import { createHash } from "node:crypto";
import {
  chmodSync,
  existsSync,
  mkdirSync,
  mkdtempSync,
  readFileSync,
  rmSync,
  writeFileSync,
} from "node:fs";
import { createServer } from "node:http";
import { tmpdir } from "node:os";
import { dirname, join } from "node:path";
import { after, before, describe, test } from "node:test";
import { household, kavrinPath, missing, openAs, photograph } from "./harness.mjs";

const password = "correct horse 42";

function hasMinisign() {
  try {
    execFileSync("minisign", ["-v"], { stdio: "ignore" });
    return true;
  } catch {
    return false;
  }
}
// The program's test build beside it, which trusts the key this run signs with.
const testBuild = join(dirname(kavrinPath), "kavrin-testbuild");

const skip =
  (await missing()) ||
  (hasMinisign() ? "" : "minisign is not installed") ||
  (existsSync(testBuild) ? "" : "the program's test build kavrin-testbuild is not built");

// A copy of the program whose version stamp says version.
function stamped(version) {
  const bin = readFileSync(testBuild);
  const marker = Buffer.from("KAVRIN-VERSION-STAMP:");
  const at = bin.indexOf(marker);
  assert.ok(at >= 0, "the program carries its version stamp");
  const stamp = Buffer.alloc(64 - marker.length);
  stamp.write(version);
  stamp.copy(bin, at + marker.length);
  return bin;
}

const asset = `kavrin_linux_${process.arch === "arm64" ? "arm64" : "amd64"}`;

describe("Administration → Updates", { skip: skip || false }, () => {
  let work, releases, base, h, keyText;

  before(async () => {
    work = mkdtempSync(join(tmpdir(), "kavrin-updates-"));
    mkdirSync(join(work, "bin"));
    const program = join(work, "bin", "kavrin");
    writeFileSync(program, stamped("1.4.0"));
    chmodSync(program, 0o755);
    execFileSync("minisign", ["-G", "-W", "-p", join(work, "k.pub"), "-s", join(work, "k.sec")], {
      stdio: "ignore",
    });
    keyText = readFileSync(join(work, "k.pub"), "utf8");

    const files = new Map();
    releases = createServer((req, res) => {
      const body = files.get(req.url);
      res.writeHead(body ? 200 : 404);
      res.end(body ?? "not found");
    });
    await new Promise((r) => releases.listen(0, "127.0.0.1", r));
    base = `http://127.0.0.1:${releases.address().port}`;
    const next = stamped("1.5.0");
    const sums = `${createHash("sha256").update(next).digest("hex")}  ${asset}\n`;
    writeFileSync(join(work, "SHA256SUMS"), sums);
    execFileSync("minisign", [
      "-S",
      "-s",
      join(work, "k.sec"),
      "-m",
      join(work, "SHA256SUMS"),
      "-t",
      "kavrin 1.5.0",
    ]);
    files.set(
      "/kavrin/releases.json",
      JSON.stringify({
        releases: [
          {
            version: "1.5.0",
            channel: "stable",
            published: "2026-12-01T10:00:00Z",
            manifest: `${base}/kavrin/1.5.0/release.json`,
            notes: {
              features: [{ title: "Films start faster" }],
              improvements: [],
              fixes: [{ ticket: "K-7", title: "Posters no longer flicker" }],
            },
          },
        ],
      }),
    );
    files.set("/kavrin/1.5.0/SHA256SUMS", sums);
    files.set("/kavrin/1.5.0/SHA256SUMS.minisig", readFileSync(join(work, "SHA256SUMS.minisig")));
    files.set(`/kavrin/1.5.0/${asset}`, next);

    h = await household({
      program,
      env: {
        KAVRIN_UPDATE_CHECK: "1",
        KAVRIN_INSTALL: "manual",
        KAVRIN_UPDATE_URL: `${base}/kavrin/releases.json`,
        KAVRIN_UPDATE_INSECURE: "1",
        KAVRIN_UPDATE_TEST_KEY: keyText,
      },
      answers: () => ({ name: "Den", owner: { name: "Ada", password }, libraries: [] }),
    });
  });

  after(async () => {
    await h?.close();
    await new Promise((r) => (releases ? releases.close(r) : r()));
    if (work) rmSync(work, { recursive: true, force: true });
  });

  test("finds, installs and comes back on the new version", async () => {
    const page = await h.ctx.newPage();
    await openAs(page, "/admin/updates", { password });
    await page.getByTestId("running").getByText("Running 1.4.0.").waitFor();
    await page.getByRole("button", { name: "Check now" }).click();
    await page.getByRole("heading", { name: "Kavrin 1.5.0" }).waitFor();
    await page.getByText("Films start faster").waitFor();
    await page.getByText("Posters no longer flicker").waitFor();
    await page.getByText("Downloaded and checked; ready to install.").waitFor({ timeout: 30000 });
    await photograph(page, "admin-updates-ready");

    // Installing by itself while idle is a preference the page keeps.
    const auto = page.getByLabel("Install updates by itself while nobody is watching");
    await auto.check();
    await page.getByText("Saved.").waitFor();
    await openAs(page, "/admin/updates", { password });
    await page.getByText("Downloaded and checked; ready to install.").waitFor();
    assert.ok(await auto.isChecked(), "the choice is kept");

    // While the server says someone is watching, "Install now" warns first and "Not now" leaves
    // the running build alone. (The status is the server's own, with the watcher added.)
    const status = "**/kavrin/v1/updates";
    await page.route(status, async (route) => {
      const real = await route.fetch();
      route.fulfill({ response: real, json: { ...(await real.json()), in_use: true } });
    });
    await page.getByRole("button", { name: "Install now" }).click();
    await page.getByText("Someone is watching or recording right now.").waitFor();
    await photograph(page, "admin-updates-in-use");
    await page.getByRole("button", { name: "Not now" }).click();
    await page.getByRole("button", { name: "Install now" }).waitFor();
    await page.unroute(status);
    const still = await fetch(`${h.server.url}/healthz`);
    assert.equal(still.headers.get("x-kavrin-version"), "1.4.0");

    await page.getByRole("button", { name: "Install now" }).click();
    await page.getByTestId("last-result").getByText("Updated from 1.4.0 to 1.5.0.").waitFor({
      timeout: 90000,
    });
    await page.getByTestId("running").getByText("Running 1.5.0.").waitFor();
    const health = await fetch(`${h.server.url}/healthz`);
    assert.equal(health.headers.get("x-kavrin-version"), "1.5.0");
    await photograph(page, "admin-updates-installed");
    assert.deepEqual(h.ctx.pageErrors, []);
    await page.close();
  });
});
