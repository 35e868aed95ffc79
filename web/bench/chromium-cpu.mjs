// Where the processor time of a browser suite goes: runs one suite of web/tests under Node's test
// runner as CTest does (screenshots included) and samples /proc twice a second for every process
// the suite starts, Chromium's split by its kind (browser, renderer, gpu-process, each utility).
// Prints the CPU seconds of each kind and a timeline of cores used per kind, so that a page that
// keeps Chromium busy while the test only waits shows up as a steady band between the bursts.
// Linux only. Usage, from web/:
//   KAVRIN_BIN=../build/src/kavrin/app/cmd/kavrin KAVRIN_TEST_MEDIA=../build/test-media \
//     taskset -c 5-8 node bench/chromium-cpu.mjs admin.test.mjs [seconds-per-line]
import { spawn } from "node:child_process";
import { mkdtempSync, readdirSync, readFileSync, rmSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";

const suite = process.argv[2];
const step = Number(process.argv[3] ?? 5);
if (!suite) {
  console.error("usage: node bench/chromium-cpu.mjs <suite file in tests/> [seconds-per-line]");
  process.exit(2);
}
const hz = 100; // USER_HZ on Linux

// Every process's parent, CPU ticks and kind.
function processes() {
  const out = new Map();
  for (const name of readdirSync("/proc")) {
    if (!/^\d+$/.test(name)) continue;
    try {
      const stat = readFileSync(`/proc/${name}/stat`, "utf8");
      const f = stat.slice(stat.lastIndexOf(")") + 2).split(" ");
      // Chromium rewrites its command line into one string with spaces.
      const cmd = readFileSync(`/proc/${name}/cmdline`, "utf8").replaceAll("\0", " ").trim();
      out.set(Number(name), { ppid: Number(f[1]), ticks: Number(f[11]) + Number(f[12]), cmd });
    } catch {
      // gone meanwhile
    }
  }
  return out;
}

function kind(cmd) {
  const exe = cmd.split(" ")[0].split("/").pop();
  if (!exe.startsWith("chrom")) return exe || "?";
  const type = /--type=(\S+)/.exec(cmd)?.[1];
  if (!type) return "chromium browser";
  const sub = /--utility-sub-type=(\S+)/.exec(cmd)?.[1];
  return `chromium ${type}${sub ? ":" + sub.split(".").pop() : ""}`;
}

const shots = mkdtempSync(join(tmpdir(), "kavrin-chromium-cpu-"));
const child = spawn(process.execPath, ["--test", join("tests", suite)], {
  stdio: ["ignore", "ignore", "inherit"],
  env: { ...process.env, SCREENSHOT_DIR: process.env.SCREENSHOT_DIR ?? shots },
});
const seen = new Map(); // pid → [kind, ticks]
const totals = new Map();
const lines = [];
const t0 = Date.now();
let line = new Map();
let lineStart = 0;
const sample = () => {
  const all = processes();
  const mine = [];
  const todo = [child.pid];
  while (todo.length) {
    const p = todo.pop();
    for (const [pid, info] of all) if (info.ppid === p) (mine.push(pid), todo.push(pid));
  }
  for (const pid of mine) {
    const { ticks, cmd } = all.get(pid);
    const k = kind(cmd);
    const d = ticks - (seen.get(pid)?.[1] ?? 0);
    seen.set(pid, [k, ticks]);
    totals.set(k, (totals.get(k) ?? 0) + d);
    line.set(k, (line.get(k) ?? 0) + d);
  }
  const t = (Date.now() - t0) / 1000;
  if (t - lineStart >= step) {
    lines.push([lineStart, t - lineStart, line]);
    line = new Map();
    lineStart = t;
  }
};
const timer = setInterval(sample, 500);
const code = await new Promise((r) => child.on("exit", (c) => r(c)));
clearInterval(timer);
rmSync(shots, { recursive: true, force: true });

const wall = (Date.now() - t0) / 1000;
const sorted = [...totals].sort((a, b) => b[1] - a[1]);
console.log(`${suite}: exit ${code}, ${wall.toFixed(1)} s`);
let chromium = 0;
for (const [k, v] of sorted) {
  console.log(`  ${k.padEnd(40)} ${(v / hz).toFixed(2).padStart(8)} CPU-s`);
  if (k.startsWith("chromium")) chromium += v / hz;
}
console.log(
  `  ${"chromium, all".padEnd(40)} ${chromium.toFixed(2).padStart(8)} CPU-s (${(chromium / wall).toFixed(2)} of a core)`,
);
const cols = sorted.slice(0, 6).map(([k]) => k);
console.log(
  `\ncores used per ${step} s:  ` + cols.map((k) => k.replace("chromium ", "")).join(" | "),
);
for (const [start, len, m] of lines)
  console.log(
    `${start.toFixed(0).padStart(5)} s  ` +
      cols.map((k) => ((m.get(k) ?? 0) / hz / len).toFixed(2).padStart(6)).join(" "),
  );
