#!/usr/bin/env python3
"""A transcode rule's run on a `kavrin serve` with its defaults, against plain ffmpeg.

N films (6 by default) of S seconds (20 by default), 1080p H.264 with AAC, in two sets (A and
B) are generated, the server is set up with them as its film library on its defaults (built-in
coordinator and local farm worker), and, once the farm is idle after the first probes and derived
media, a rule that converts set A to HEVC 10-bit is queued. Every ffmpeg and ffprobe the server
and its workers start goes through a wrapper that notes its arguments. The worker's own transcode
commands of that run are then run by hand twice at the concurrency the worker ran them with, and
last a second rule converts set B. The machine's speed drifts over minutes by more than the
target's margin, so the ratio is taken in that order (rule, by hand, by hand, rule): a drift
steady over the four moves both sides alike. The script reports each rule run's wall time (queued
to the last run finished, as its steps' own log lines give the end) and the CPU seconds of the server and everything it started meanwhile,
and the runs' figures as ratios to the reruns by hand. The decodes of each film's source and
result are counted too (by what started them), each step's time is shown from the steps' log
lines, and each run's wall is given against its own encodes' span as well, a figure the
machine's changing load does not move. Each farm encode's own wall and CPU seconds are held
against the same command by hand (the same CPU seconds with a longer wall is time spent waiting
for the processor), and the CPU seconds of the run's other programs (checks, derived media of the
results, probes) are given by kind.

With SPLIT=1 the script, run in a cpuset of cgroup v1 (as root), splits its processors in two
halves and runs the farm and the reruns by hand at the same time, each in a half: after the first
rule (on the first half, for the worker's commands), a second rule runs on the first half while
its commands are run by hand on the second, then the server moves to the second half and a third
rule runs there while the commands are run by hand on the first. Whatever the machine's speed does
meanwhile, it does to both sides; the halves' own speeds cancel out over the two rounds.

Usage: bench/farm/rule_run.py [--quick] [kavrin binary] [films] [seconds]
--quick: one film of 2 s per set.
Environment: KEEP_WORK=1 keeps the work folder; ONE_AT_A_TIME=0 skips the rerun one at a time
(a worker of one software slot needs none: its reruns by hand are one at a time already);
SPLIT=1 as above.
The films' count is per set. To keep the encodes to some processors, run the script in a cpuset
(a cgroup): x265 sets its own threads' processors, so `taskset` does not hold them.
"""
import json
import os
import resource
import shlex
import shutil
import signal
import socket
import sqlite3
import subprocess
import sys
import tempfile
import threading
import time
import urllib.error
import urllib.request

from quick import ARGS, QUICK, takes  # bench/farm/quick.py

KAVRIN = os.path.realpath(ARGS[0] if ARGS else "build/src/kavrin/app/cmd/kavrin")
FILMS = int(ARGS[1]) if len(ARGS) > 1 else (1 if QUICK else 6)
SECONDS = int(ARGS[2]) if len(ARGS) > 2 else (2 if QUICK else 20)
LIMIT = 1800
PASSWORD = "bench pass 1"
RULE = {"name": "To HEVC 10-bit", "enabled": True, "priority": 0, "rule": {
    "match": {"include_globs": ["Film A*/*"]},
    "transcode": {"container": "mkv", "video_codec": "hevc", "video_mode": "reencode",
                  "quality_mode": "crf", "crf": 26, "preset": "fast", "bit_depth": 10,
                  "hardware": "software"},
    "original": {"policy": "keep_backup"},
    "review": {"hold": False},
    "placement": {"mode": "in_place", "collision_policy": "skip"}}}


SPLIT = os.environ.get("SPLIT", "0") == "1"


def processors(text):
    """The processors of a cpuset's list ("0-3,8")."""
    out = []
    for part in text.strip().split(","):
        if part:
            a, _, b = part.partition("-")
            out += range(int(a), int(b or a) + 1)
    return out


def split_cpuset():
    """Two new cpusets under the script's own (cgroup v1), each with half of its processors."""
    rel = next(line.strip().split(":", 2)[2] for line in open("/proc/self/cgroup")
               if ":cpuset:" in line)
    root = "/sys/fs/cgroup/cpuset" + rel
    cpus = processors(open(os.path.join(root, "cpuset.cpus")).read())
    mems = open(os.path.join(root, "cpuset.mems")).read().strip()
    half = len(cpus) // 2
    if half < 2:
        sys.exit(f"SPLIT needs at least 4 processors in the cpuset, it has {len(cpus)}")
    out = []
    for name, part in (("one", cpus[:half]), ("two", cpus[half:2 * half])):
        path = os.path.join(root, f"rule-run-{os.getpid()}-{name}")
        os.mkdir(path)
        out.append(path)
        with open(os.path.join(path, "cpuset.cpus"), "w") as f:
            f.write(",".join(str(c) for c in part))
        with open(os.path.join(path, "cpuset.mems"), "w") as f:
            f.write(mems)
    return out


def enter(cgroup):
    """Puts the calling process into the cpuset (for a child, before it runs its program)."""
    with open(os.path.join(cgroup, "cgroup.procs"), "w") as f:
        f.write(str(os.getpid()))


def tree(pid):
    """A process and its descendants."""
    out, todo = [], [pid]
    while todo:
        p = todo.pop()
        out.append(p)
        try:
            for t in os.listdir(f"/proc/{p}/task"):
                with open(f"/proc/{p}/task/{t}/children") as f:
                    todo += [int(c) for c in f.read().split()]
        except OSError:
            pass
    return out


def move(pid, cgroup):
    """Moves a process and its descendants into the cpuset."""
    for p in tree(pid):
        try:
            with open(os.path.join(cgroup, "cgroup.procs"), "w") as f:
                f.write(str(p))
        except OSError:
            pass  # gone meanwhile


def ffmpeg(*args):
    subprocess.run(["ffmpeg", "-hide_banner", "-loglevel", "error", "-y", *args], check=True)


def free_port():
    s = socket.socket()
    s.bind(("127.0.0.1", 0))
    port = s.getsockname()[1]
    s.close()
    return port


def call(url, method="GET", body=None, headers=None):
    data = json.dumps(body).encode() if body is not None else None
    hdrs = dict(headers or {})
    if data is not None:
        hdrs["Content-Type"] = "application/json"
    req = urllib.request.Request(url, method=method, data=data, headers=hdrs)
    try:
        with urllib.request.urlopen(req, timeout=30) as r:
            raw = r.read()
            return r.status, json.loads(raw) if raw.startswith((b"{", b"[")) else raw
    except urllib.error.HTTPError as e:
        return e.code, e.read()
    except (urllib.error.URLError, OSError):
        return 0, b""


def wrapper(bindir, logdir, name):
    real = shutil.which(name)
    path = os.path.join(bindir, name)
    # One file of arguments (NUL-separated) per run; exec keeps the process the worker started.
    # An encode's own wall and CPU seconds are noted beside its arguments, to hold each one
    # against the same command run by hand.
    timed = f"{logdir}/time.$$" if name == "ffmpeg" else ""
    with open(path, "w") as f:
        f.write(f"#!/bin/sh\nprintf '%s\\0' \"$@\" > {logdir}/{name}.$$.$(date +%s%N)\n")
        if timed:
            f.write(f"case \" $* \" in *' libx265 '*) exec /usr/bin/time -o {timed} "
                    f"-f '%e %U %S' {real} \"$@\";; esac\n")
        f.write(f"exec {real} \"$@\"\n")
    os.chmod(path, 0o755)


def runs_of(logdir, name, since_ns=0, until_ns=None):
    """The arguments of each run of the program started at or after since_ns (and before
    until_ns), in order."""
    found = []
    for f in os.listdir(logdir):
        if f.startswith(name + "."):
            started = int(f.rsplit(".", 1)[1])
            if started >= since_ns and (until_ns is None or started < until_ns):
                found.append((started, f))
    out = []
    for _, f in sorted(found):
        with open(os.path.join(logdir, f), "rb") as fh:
            out.append([a.decode() for a in fh.read().split(b"\0")[:-1]])
    return out


def steal():
    """The processor time the machine's host gave to others (seconds, all processors), which a
    shared machine loses at moments of its own: the phases' figures are held against it."""
    with open("/proc/stat") as f:
        fields = f.readline().split()
    return int(fields[8]) / os.sysconf("SC_CLK_TCK") if len(fields) > 8 else 0.0


def cpu_tree(pid):
    """CPU seconds of a process and its descendants, with the children they have waited for."""
    tick = os.sysconf("SC_CLK_TCK")
    total, todo = 0.0, [pid]
    while todo:
        p = todo.pop()
        try:
            with open(f"/proc/{p}/stat") as f:
                fields = f.read().rsplit(")", 1)[1].split()
            total += sum(int(x) for x in fields[11:15]) / tick
            # Children started by any of the process's threads.
            for t in os.listdir(f"/proc/{p}/task"):
                with open(f"/proc/{p}/task/{t}/children") as f:
                    todo += [int(c) for c in f.read().split()]
        except (OSError, ValueError):
            pass
    return total


class Sampler:
    """Notes, every quarter second, the CPU seconds of each ffmpeg and ffprobe under a process,
    so that the CPU of the rule run's other programs can be told by kind. A run's last quarter
    second may be missed."""

    def __init__(self, root, logdir):
        self.root, self.logdir = root, logdir
        self.seen = {}  # (pid, start ticks) -> (program, CPU seconds)
        self.stop = threading.Event()
        self.thread = threading.Thread(target=self.loop, daemon=True)

    def loop(self):
        tick = os.sysconf("SC_CLK_TCK")
        while not self.stop.wait(0.25):
            todo = [self.root]
            while todo:
                p = todo.pop()
                try:
                    with open(f"/proc/{p}/stat") as f:
                        head, rest = f.read().rsplit(")", 1)
                    fields = rest.split()
                    comm = head.split("(", 1)[1]
                    if comm in ("ffmpeg", "ffprobe"):
                        self.seen[(p, fields[19])] = (comm, p,
                                                      (int(fields[11]) + int(fields[12])) / tick)
                    for t in os.listdir(f"/proc/{p}/task"):
                        with open(f"/proc/{p}/task/{t}/children") as f:
                            todo += [int(c) for c in f.read().split()]
                except (OSError, ValueError, IndexError):
                    pass

    def by_kind(self, since_ns, until_ns):
        """CPU seconds and runs by kind of the runs started at or after since_ns, before
        until_ns."""
        args_of = {}
        for f in os.listdir(self.logdir):
            name, _, rest = f.partition(".")
            if name in ("ffmpeg", "ffprobe") and rest:
                pid, started = rest.split(".")
                if since_ns <= int(started) < until_ns:
                    args_of[(name, int(pid))] = os.path.join(self.logdir, f)
        out = {}
        for comm, pid, cpu in self.seen.values():
            path = args_of.get((comm, pid))
            if path is None:
                continue
            with open(path, "rb") as fh:
                args = [a.decode() for a in fh.read().split(b"\0")[:-1]]
            kind = "probe" if comm == "ffprobe" else kind_of(args)
            cpu_sum, n = out.get(kind, (0.0, 0))
            out[kind] = (cpu_sum + cpu, n + 1)
        return out


def is_transcode(args):
    return "-c:v" in args and any(a in ("libx265", "hevc_vaapi", "hevc_qsv") for a in args) and \
        "null" not in args


def kind_of(args):
    """What an ffmpeg run is for, from its arguments."""
    text = " ".join(args)
    if is_transcode(args):
        return "transcode"
    if "ssim" in text or "libvmaf" in text:
        return "score"
    if "cropdetect" in text:
        return "crop detection"
    if "-f null" in text:
        return "verify decode"
    if "mjpeg" in text or "image2pipe" in text or "-frames:v" in text:
        return "frame grab"
    return "other"


def by_hand(commands, concurrency, outdir, source, cgroup=None, tag=""):
    """Runs the commands on the source, at most concurrency at once (in the cpuset, when one is
    given): wall and CPU seconds, and each command's own (wall, CPU seconds)."""
    pending = list(commands)
    running = {}
    each = []
    cpu = 0.0
    start = time.monotonic()
    n = 0
    try:
        while pending or running:
            while pending and len(running) < concurrency:
                args = list(pending.pop(0))
                n += 1
                # The worker read a copy of the film that is gone now; every film is the same clip.
                args[args.index("-i") + 1] = "file:" + source
                args[-1] = os.path.join(outdir, f"hand{tag}-{n}" + os.path.splitext(args[-1])[1])
                p = subprocess.Popen(["ffmpeg", *args], stdout=subprocess.DEVNULL,
                                     stderr=subprocess.DEVNULL, stdin=subprocess.DEVNULL,
                                     preexec_fn=(lambda: enter(cgroup)) if cgroup else None)
                running[p.pid] = (p, time.monotonic())
            # Only this call's own runs (another may wait for its own on another thread).
            pid, status, usage = wait_any(list(running))
            if pid in running:
                if status != 0:
                    sys.exit(f"a transcode rerun by hand failed ({status}): {shlex.join(args)}")
                _, began = running.pop(pid)
                cpu += usage.ru_utime + usage.ru_stime
                each.append((time.monotonic() - began, usage.ru_utime + usage.ru_stime))
    finally:
        # Stopped (a signal, a failed rerun): the reruns still going end with it.
        for p, _ in running.values():
            p.kill()
            p.wait()
    return time.monotonic() - start, cpu, each


def wait_any(pids):
    """Waits for the first of the processes to end: (pid, status, usage)."""
    while True:
        for pid in pids:
            got, status, usage = os.wait4(pid, os.WNOHANG)
            if got:
                return got, status, usage
        time.sleep(0.01)


def medians(pairs):
    """The median wall and the median CPU seconds of (wall, CPU seconds) pairs."""
    walls = sorted(w for w, _ in pairs)
    cpus = sorted(c for _, c in pairs)
    return walls[len(walls) // 2], cpus[len(cpus) // 2]


def farm_encodes(logdir, since_ns, until_ns):
    """The (wall, CPU seconds) of each encode the farm started between the two times, from the
    wrapper's notes."""
    started = {}
    for f in os.listdir(logdir):
        if f.startswith("ffmpeg."):
            _, pid, ns = f.split(".")
            started[pid] = int(ns)
    out = []
    for f in os.listdir(logdir):
        if f.startswith("time.") and since_ns <= started.get(f[5:], -1) < until_ns:
            with open(os.path.join(logdir, f)) as fh:
                fields = fh.read().split()
            try:
                wall, user, system = (float(x) for x in fields[-3:])
            except ValueError:
                continue  # a run that was killed notes its signal first
            out.append((wall, user + system))
    return out


def main():
    # A stopped benchmark stops the server it started too.
    signal.signal(signal.SIGTERM, lambda *_: sys.exit("stopped"))
    work = tempfile.mkdtemp(prefix="rule-run-")
    media, data = os.path.join(work, "media"), os.path.join(work, "data")
    bindir, logdir, hand = (os.path.join(work, d) for d in ("bin", "log", "hand"))
    for d in (media + "/films", bindir, logdir, hand):
        os.makedirs(d)
    proc = None
    halves = []  # with SPLIT, the two cpusets
    try:
        clip = os.path.join(work, "clip.mkv")
        ffmpeg("-f", "lavfi", "-i", f"testsrc2=size=1920x1080:rate=24:duration={SECONDS}",
               "-f", "lavfi", "-i", f"sine=frequency=440:duration={SECONDS}",
               "-c:v", "libx264", "-preset", "veryfast", "-g", "48", "-pix_fmt", "yuv420p",
               "-c:a", "aac", "-shortest", clip)
        sources = []
        sets = "ABC" if SPLIT else "AB"
        for i in range(len(sets) * FILMS):
            name = f"Film {sets[i // FILMS]}{i % FILMS + 1} ({1990 + i})"
            os.makedirs(os.path.join(media, "films", name))
            path = os.path.join(media, "films", name, name + ".mkv")
            shutil.copy(clip, path)
            sources.append(path)
        past = time.time() - 86400
        for p in sources:
            os.utime(p, (past, past))
        for name in ("ffmpeg", "ffprobe"):
            wrapper(bindir, logdir, name)

        port = free_port()
        base = f"http://127.0.0.1:{port}"
        # The counting wrappers come first on the path, so the server and its workers find them as
        # they find ffmpeg on a household's machine; a worker told which ffprobe to run would run
        # it for every probe instead of probing in its own probe child.
        env = {"DATA_DIR": data, "HOME": work, "PATH": f"{bindir}:/usr/bin:/bin",
               "KAVRIN_DISCOVERY": "off", "KAVRIN_UPDATE_CHECK": "0",
               "SALVERIN_LINK_ADDR": "127.0.0.1:0"}
        log = open(os.path.join(work, "serve.log"), "w")
        if SPLIT:
            halves += split_cpuset()
        proc = subprocess.Popen([KAVRIN, "serve", "--headless", "--port", str(port)], env=env,
                                stdout=log, stderr=subprocess.STDOUT, start_new_session=True,
                                preexec_fn=(lambda: enter(halves[0])) if SPLIT else None)
        for _ in range(600):
            if os.path.exists(os.path.join(data, "setup-token")) and \
                    call(base + "/healthz")[0] in (200, 204):
                break
            time.sleep(0.05)
        token = open(os.path.join(data, "setup-token")).read().strip()
        st, fin = call(base + "/kavrin/v1/setup/finish", "POST",
                       {"name": "Bench", "owner": {"name": "Owner", "password": PASSWORD},
                        "libraries": [{"name": "Films", "kind": "movies",
                                       "path": media.lstrip("/") + "/films"}]},
                       {"X-Kavrin-Setup-Token": token})
        if st != 200:
            sys.exit(f"set-up answered {st}: {fin!r}")
        auth = {"Authorization": "Bearer " + fin["access_token"]}
        # The server set-up starts answers again; the owner's profile is unlocked on the device
        # the set-up joined, as the web application does for an administrator's pages.
        for _ in range(600):
            st, unlocked = call(f"{base}/kavrin/v1/users/{fin['profile_id']}/unlock", "POST",
                                {"password": PASSWORD}, auth)
            # Until the server has taken over from the set-up, its answers say set-up is needed.
            if st not in (0, 503):
                break
            time.sleep(0.1)
        if st != 200:
            sys.exit(f"unlocking the owner answered {st}: {unlocked!r}")
        auth["X-Kavrin-Profile-Token"] = unlocked["token"]

        farm = os.path.join(data, "salverin", "salverin.db")

        def farm_rows(sql):
            try:
                con = sqlite3.connect(f"file:{farm}?mode=ro", uri=True, timeout=5)
                rows = con.execute(sql).fetchall()
                con.close()
                return rows
            except sqlite3.Error:
                return None

        deadline = time.monotonic() + LIMIT

        def wait_idle(probes):
            """Until at least that many probes succeeded and no step is left to do."""
            while time.monotonic() < deadline:
                busy = farm_rows("select count(*) from tasks where state in "
                                 "('pending', 'assigned', 'running')")
                probed = farm_rows("select count(*) from tasks where step_type = 'probe' and "
                                   "state = 'succeeded'")
                if busy and probed and busy[0][0] == 0 and probed[0][0] >= probes:
                    return
                if proc.poll() is not None:
                    sys.exit("the server exited")
                time.sleep(1)
            sys.exit("the farm did not become idle in time")

        # The films probed and every derived step done: the farm is idle before the rule.
        wait_idle(2 * FILMS)
        workers = farm_rows("select id, software_slots, hardware_slots, concurrency from workers")
        slots = max([w[1] for w in workers or []] or [1])
        print(f"films: {FILMS} x {SECONDS} s 1080p H.264 -> HEVC 10-bit per set; cores: "
              f"{os.cpu_count()}; farm workers (id, software slots, hardware slots, light slots): "
              f"{workers}")

        def rule_round(label, glob):
            """Creates and queues a rule on the films of the glob, waits for its runs and
            reports them; gives its figures."""
            rule = json.loads(json.dumps(RULE))
            rule["name"] += " " + label
            rule["rule"]["match"]["include_globs"] = [glob]
            since = time.time_ns()
            st, created = call(base + "/kavrin/v1/salverin/workflows", "POST", rule, auth)
            if st != 201:
                sys.exit(f"creating the rule answered {st}: {created!r}")
            wid = created["id"]
            cpu0 = cpu_tree(proc.pid)
            steal0 = steal()
            sampler = Sampler(proc.pid, logdir)
            sampler.thread.start()
            t0 = time.monotonic()
            queued_at = time.time()
            queued_all = False
            while time.monotonic() < deadline:
                if not queued_all:
                    call(f"{base}/kavrin/v1/salverin/workflows/{wid}/queue", "POST",
                         {"scope": "not_yet_run"}, auth)
                    time.sleep(1)
                runs = farm_rows(f"select state, count(*) from runs where workflow_id = '{wid}' "
                                 "group by state")
                states = dict(runs or [])
                queued_all = sum(states.values()) >= FILMS
                if queued_all and sum(n for s, n in states.items()
                                      if s in ("succeeded", "failed", "cancelled")) >= FILMS:
                    break
                time.sleep(0.5)
            wall = time.monotonic() - t0
            cpu = cpu_tree(proc.pid) - cpu0
            until = time.time_ns()
            sampler.stop.set()
            sampler.thread.join()
            print(f"rule run {label}: load average {open('/proc/loadavg').read().split()[:3]}, "
                  f"stolen by the host {steal() - steal0:.1f} processor-s")
            for step, state, n in farm_rows(
                    "select t.step_type, t.state, count(*) from tasks t join runs r on "
                    f"r.id = t.run_id where r.workflow_id = '{wid}' "
                    "group by 1, 2 order by 1, 2") or []:
                print(f"  steps: {step:24s} {state:10s} {n}")
            failed = farm_rows("select step_type, error_msg from tasks where state = 'failed' "
                               "limit 5") or []
            for step, err in failed:
                print(f"  failed: {step}: {err[:300]}")

            # Where the wall time went, from the steps' own log lines: each step from its claim
            # to its completion, the gaps between a run's steps, and the tail after the last
            # encode ended.
            lines = farm_rows("select t.run_id, t.step_type, l.ts, l.message from task_logs l "
                              "join tasks t on t.id = l.task_id join runs r on r.id = t.run_id "
                              f"where r.workflow_id = '{wid}' order by l.ts, l.id") or []
            spans = {}
            for run, step, ts, msg in lines:
                # A step's first line is its claim (the claim's own line may ride with a later
                # one).
                span = spans.setdefault((run, step), [ts / 1e9, None])
                if msg.startswith("completed ") or msg.startswith("failed"):
                    span[1] = ts / 1e9
            per_step, gaps, last_encode, last_end, first_encode = {}, [], 0.0, 0.0, None
            by_run = {}
            for (run, step), (a, b) in spans.items():
                if a is None or b is None:
                    continue
                per_step.setdefault(step, []).append(b - a)
                by_run.setdefault(run, []).append((a, b))
                if step == "transcode":
                    last_encode = max(last_encode, b)
                    first_encode = a if first_encode is None else min(first_encode, a)
                last_end = max(last_end, b)
            for steps in by_run.values():
                steps.sort()
                gaps += [max(0.0, steps[i + 1][0] - steps[i][1]) for i in range(len(steps) - 1)]
            for step, d in sorted(per_step.items()):
                d.sort()
                print(f"  step {step:16s} n {len(d):3d}  median {d[len(d) // 2]:6.2f} s  "
                      f"max {d[-1]:6.2f} s")
            if gaps:
                gaps.sort()
                print(f"  between a run's steps: median {gaps[len(gaps) // 2] * 1000:.0f} ms, "
                      f"max {gaps[-1] * 1000:.0f} ms")
            if last_encode:
                # The steps still running once the last encode ended, each with its own time
                # after it.
                tail = sorted((b - last_encode, step) for (run, step), (a, b) in spans.items()
                              if a is not None and b is not None and b > last_encode
                              and step != "transcode")
                print(f"  after the last encode ended: {last_end - last_encode:.2f} s ("
                      + ", ".join(f"{step} {t:.2f} s" for t, step in tail[-4:]) + ")")
            encodes_span = last_encode - first_encode if last_encode else 0.0
            # The rule's wall is from its queueing to its last step's end, as the steps' own log
            # lines give it: the polling above sees the end up to a second and a half late, which
            # one short film's run (--quick) would count as a third of its time.
            polled = wall
            if last_end > queued_at:
                wall = min(wall, last_end - queued_at)

            ff = runs_of(logdir, "ffmpeg", since, until)
            fp = runs_of(logdir, "ffprobe", since, until)
            transcodes = [a for a in ff if is_transcode(a)]
            kinds = {}
            for a in ff:
                kinds[kind_of(a)] = kinds.get(kind_of(a), 0) + 1
            print(f"  {wall:.1f} s wall ({polled:.1f} s polled), {cpu:.1f} CPU-s (server, "
                  "workers and their programs); "
                  f"ffmpeg runs {len(ff)} ({len(transcodes)} transcodes), ffprobe runs {len(fp)}")
            print("  ffmpeg runs per film while the rule ran (derived media of the results "
                  "included): " + ", ".join(f"{k} {n / FILMS:.1f}"
                                            for k, n in sorted(kinds.items())))
            print("  CPU seconds of the other programs while the rule ran, by kind: " + ", ".join(
                f"{k} {c:.0f} ({n} runs)"
                for k, (c, n) in sorted(sampler.by_kind(since, until).items())))
            if not transcodes:
                sys.exit("no transcode ran")
            if encodes_span > 0:
                print(f"  against its own encodes (first started to last ended, "
                      f"{encodes_span:.1f} s): {wall / encodes_span:.2f}x wall")
            return {"wall": wall, "cpu": cpu, "transcodes": transcodes,
                    "each": farm_encodes(logdir, since, until)}

        def hand_round(label, commands, cgroup=None):
            steal0 = steal()
            w, c, each = by_hand(commands, max(slots, 1), hand, clip, cgroup, label)
            print(f"by hand {label}, {slots} at a time (the worker's software slots): {w:.1f} s, "
                  f"{c:.1f} CPU-s; load average {open('/proc/loadavg').read().split()[:3]}, "
                  f"stolen by the host {steal() - steal0:.1f} processor-s")
            return {"wall": w, "cpu": c, "each": each}

        if SPLIT:
            # The first rule, alone on the first half, gives the worker's commands; then each
            # round runs a rule on one half while its commands run by hand on the other.
            first = rule_round("A (on the first half, alone)", "Film A*/*")
            rounds = []
            for label, glob, farm_half, hand_half in (("B", "Film B*/*", 0, 1),
                                                      ("C", "Film C*/*", 1, 0)):
                wait_idle(0)
                move(proc.pid, halves[farm_half])
                got = {}
                side = threading.Thread(target=lambda: got.update(
                    hand_round(f"{label} (on the {('first', 'second')[hand_half]} half)",
                               first["transcodes"], halves[hand_half])))
                side.start()
                rule = rule_round(f"{label} (on the {('first', 'second')[farm_half]} half)",
                                  glob)
                side.join()
                rounds.append((rule, got))
                print(f"  {label}: rule / by hand at the same time {rule['wall'] / got['wall']:.2f}x "
                      f"wall, {rule['cpu'] / got['cpu']:.2f}x CPU")
            wall = sum(r["wall"] for r, _ in rounds)
            cpu = sum(r["cpu"] for r, _ in rounds)
            same_wall = sum(h["wall"] for _, h in rounds)
            same_cpu = sum(h["cpu"] for _, h in rounds)
            fw, fc = medians([e for r, _ in rounds for e in r["each"]])
            hw, hc = medians([e for _, h in rounds for e in h["each"]])
            print(f"one encode (median): farm {fw:.1f} s wall, {fc:.1f} CPU-s; by hand at the "
                  f"same time {hw:.1f} s, {hc:.1f} CPU-s; ratio {fw / hw:.2f}x wall, "
                  f"{fc / hc:.2f}x CPU")
            print(f"ratio: rule runs / by hand at the same concurrency, side by side on halves "
                  f"of the processors {wall / same_wall:.2f}x wall (target <= 1.20), "
                  f"{cpu / same_cpu:.2f}x CPU")
            return

        # Each half begins with the farm idle: the derived media of a run's results are done.
        first = rule_round("A", "Film A*/*")
        wait_idle(0)
        hands = [hand_round(label, first["transcodes"]) for label in ("1", "2")]
        wait_idle(0)
        second = rule_round("B", "Film B*/*")
        one_wall = 0.0
        if slots <= 1:
            # The worker's one slot: the reruns by hand were already one at a time.
            one_wall = sum(h["wall"] for h in hands) / len(hands)
            print(f"by hand, one at a time: as by hand at the worker's one slot, {one_wall:.1f} s")
        elif os.environ.get("ONE_AT_A_TIME", "1") != "0":
            one_wall, one_cpu, _ = by_hand(first["transcodes"], 1, hand, clip)
            print(f"by hand, one at a time: {one_wall:.1f} s, {one_cpu:.1f} CPU-s")
        rules = [first, second]
        for label, r, h in (("A / by hand 1", first, hands[0]), ("B / by hand 2", second, hands[1])):
            print(f"  {label}: {r['wall'] / h['wall']:.2f}x wall, {r['cpu'] / h['cpu']:.2f}x CPU")
        # One encode against the same command by hand: the same CPU seconds with a longer wall
        # is time the encode waited for the processor; more CPU seconds is more work done.
        farm_each = first["each"] + second["each"]
        hand_each = hands[0]["each"] + hands[1]["each"]
        if farm_each and hand_each:
            fw, fc = medians(farm_each)
            hw, hc = medians(hand_each)
            print(f"one encode (median): farm {fw:.1f} s wall, {fc:.1f} CPU-s; by hand at the "
                  f"same concurrency {hw:.1f} s, {hc:.1f} CPU-s; ratio {fw / hw:.2f}x wall, "
                  f"{fc / hc:.2f}x CPU")
        wall = sum(r["wall"] for r in rules)
        cpu = sum(r["cpu"] for r in rules)
        same_wall = sum(h["wall"] for h in hands)
        same_cpu = sum(h["cpu"] for h in hands)
        sequential = f"; / one at a time {wall / 2 / one_wall:.2f}x wall" if one_wall else ""
        print(f"ratio: rule runs / by hand at the same concurrency (rule, by hand, by hand, rule) "
              f"{wall / same_wall:.2f}x wall (target <= 1.20), {cpu / same_cpu:.2f}x "
              f"CPU{sequential}")
    finally:
        if proc is not None:
            os.killpg(proc.pid, signal.SIGTERM)
            try:
                proc.wait(timeout=60)
            except subprocess.TimeoutExpired:
                os.killpg(proc.pid, signal.SIGKILL)
                proc.wait()
        for path in halves:
            # Emptied of processes once the server has stopped.
            for _ in range(50):
                try:
                    os.rmdir(path)
                    break
                except OSError:
                    time.sleep(0.1)
        if os.environ.get("KEEP_WORK"):
            print(f"work folder kept: {work}")
        else:
            shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    takes("20 minutes or more (six 20 s films a set, each set encoded by the farm and twice by hand)",
          "about 55 seconds: the farm's start-up work, then the encodes of one 2 s film a set")
    main()
