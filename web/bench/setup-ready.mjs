// How big the built application is, and how long a first-run set-up link takes to show a usable
// form in headless Chromium on loopback (from the start of navigation until the server-name field
// holds the server's suggestion and accepts typing). Prints each run and the median.
// Usage: KAVRIN_BIN=build/src/kavrin/app/cmd/kavrin node bench/setup-ready.mjs [runs]
import { readdirSync, readFileSync } from "node:fs";
import { join } from "node:path";
import { gzipSync } from "node:zlib";
import { launchBrowser, missing, startServer } from "../tests/harness.mjs";

const runs = Number(process.argv[2] ?? 15);
const assets = new URL("../../src/kavrin/api/webui/dist/assets/", import.meta.url).pathname;
for (const ext of [".js", ".css"]) {
  let raw = 0;
  let gz = 0;
  for (const f of readdirSync(assets).filter((n) => n.endsWith(ext))) {
    const b = readFileSync(join(assets, f));
    raw += b.length;
    gz += gzipSync(b, { level: 9 }).length;
  }
  console.log(
    `${ext.slice(1)}: ${(raw / 1024).toFixed(1)} KiB, ${(gz / 1024).toFixed(1)} KiB gzip`,
  );
}

const why = await missing();
if (why) {
  console.log(`setup-ready: skipped, ${why}`);
  process.exit(0);
}
const server = await startServer();
const browser = await launchBrowser();
try {
  const times = [];
  for (let i = 0; i < runs; i++) {
    // A fresh profile each time: nothing cached, as for a person opening the link.
    const ctx = await browser.newContext();
    const page = await ctx.newPage();
    await page.goto(server.link, { waitUntil: "commit" });
    await page.waitForFunction(() => {
      const el = document.getElementById("name");
      return el instanceof HTMLInputElement && el.value !== "" && !el.disabled;
    });
    const ms = await page.evaluate(() => performance.now());
    times.push(ms);
    console.log(`run ${i + 1}: ${ms.toFixed(0)} ms`);
    await ctx.close();
  }
  times.sort((a, b) => a - b);
  console.log(
    `setup form usable: median ${times[Math.floor(times.length / 2)].toFixed(0)} ms over ${runs} runs`,
  );
} finally {
  await browser.close();
  await server.stop();
}
