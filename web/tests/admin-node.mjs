// A second worker computer for the administration test, on this same computer: a worker's
// identity comes from /etc/machine-id, so the node runs in a mount namespace of its own where a
// machine id of its own is bound over that file, with its own data folder. Everything started
// here runs in that namespace, and stop() ends every process in it (the node starts its two
// workers in process groups of their own).
import { execFileSync, spawn } from "node:child_process";
import { randomBytes } from "node:crypto";
import { mkdirSync, readdirSync, readlinkSync, rmSync, writeFileSync } from "node:fs";
import { join } from "node:path";

// Why a mount namespace cannot be made here (not root, no CAP_SYS_ADMIN), or "".
export function namespaceRefused() {
  try {
    execFileSync("unshare", ["-m", "true"], { stdio: ["ignore", "ignore", "pipe"] });
    return "";
  } catch (e) {
    return `unshare -m is refused here: ${(e.stderr?.toString() || e.message).trim()}`;
  }
}

function namespaceOf(pid) {
  try {
    return readlinkSync(`/proc/${pid}/ns/mnt`);
  } catch {
    return "";
  }
}

// Every process of the mount namespace ns.
function inNamespace(ns) {
  const out = [];
  for (const name of readdirSync("/proc")) {
    if (/^\d+$/.test(name) && namespaceOf(name) === ns) out.push(Number(name));
  }
  return out;
}

const quote = (s) => `'${s.replaceAll("'", `'\\''`)}'`;

// Joins with the join key and the authority's hash from the page's command, then runs the node
// until stop(). dir is the node's own folder (removed by stop()).
export function startNode({ kavrin, dir, server, hash, token, name }) {
  mkdirSync(dir, { recursive: true });
  const machineId = join(dir, "machine-id");
  writeFileSync(machineId, randomBytes(16).toString("hex") + "\n");
  const env = {
    PATH: process.env.PATH ?? "/usr/bin:/bin",
    HOME: dir,
    DATA_DIR: join(dir, "data"),
    KAVRIN_JOIN_TOKEN: token,
  };
  const script = [
    `mount --bind ${quote(machineId)} /etc/machine-id`,
    `${quote(kavrin)} join --server ${quote(server)} --ca-hash ${quote(hash)} --name ${quote(name)} --no-service`,
    // The key has done its work: the node itself never sees it.
    `unset KAVRIN_JOIN_TOKEN`,
    `exec ${quote(kavrin)} node`,
  ].join(" && ");
  const proc = spawn("unshare", ["-m", "sh", "-c", script], {
    detached: true,
    stdio: ["ignore", "pipe", "pipe"],
    env,
  });
  let output = "";
  proc.stdout.on("data", (c) => (output += c));
  proc.stderr.on("data", (c) => (output += c));
  const own = namespaceOf(process.pid);
  let ns = "";
  // The namespace is the node's once unshare has made it (unshare then runs the shell in place).
  const remember = () => {
    const n = namespaceOf(proc.pid);
    if (n && n !== own) ns = n;
  };
  const kill = (signal) => {
    remember();
    const pids = ns ? inNamespace(ns) : [];
    if (!pids.includes(proc.pid) && proc.exitCode === null) pids.push(proc.pid);
    for (const pid of pids) {
      try {
        process.kill(pid, signal);
      } catch {
        // gone already
      }
    }
    try {
      process.kill(-proc.pid, signal);
    } catch {
      // gone already
    }
  };
  const watch = setInterval(remember, 200);
  // A test that dies before stop() still takes the node with it.
  const onExit = () => kill("SIGKILL");
  process.on("exit", onExit);
  return {
    output: () => output,
    running: () => proc.exitCode === null && proc.signalCode === null,
    async stop() {
      clearInterval(watch);
      remember();
      if (proc.exitCode === null && proc.signalCode === null) {
        const exited = new Promise((r) => proc.once("exit", r));
        kill("SIGTERM");
        const t = setTimeout(() => kill("SIGKILL"), 5000);
        await exited;
        clearTimeout(t);
      }
      // Whatever is left of the node's workers goes too.
      for (let i = 0; ns && i < 50 && inNamespace(ns).length; i++) {
        kill(i < 25 ? "SIGTERM" : "SIGKILL");
        await new Promise((r) => setTimeout(r, 100));
      }
      process.off("exit", onExit);
      rmSync(dir, { recursive: true, force: true });
    },
  };
}
