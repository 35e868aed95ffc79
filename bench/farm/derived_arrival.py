#!/usr/bin/env python3
"""When a new library's derived media arrive on a `kavrin serve` with its defaults.

A library of 14 files is generated in a staging folder: 11 films of 30 to 95 s (one of them
letterboxed) and a series of 3 episodes that share their first 30 s. The files are copied into
the media folder just before set-up, as a household copies its films and then sets the server up,
so their modification times are fresh. The server runs on its defaults (built-in coordinator and
local farm worker, no film-database key). The script then polls, for each file, when the
catalogue has its probe and when its play information first carries a trick-play sheet, chapter
cards, an intro marker (episodes) and when its hover clip answers (the farm makes one only of a
file of 90 s or more); at the end it prints one row per file, the seconds from set-up for each
kind, and the farm's steps by type and state.

It exits 1 when something had not arrived by the limit, or arrived after the target of 600 s.

Usage: bench/farm/derived_arrival.py [--quick] [kavrin binary] [limit seconds, default 900]
--quick: one film (95 s, long enough for its hover clip) without the series, a limit of 240 s, the
file dated half an hour back (copied in before set-up: the farm offers it to its derived media at
the set-up's scan, not at the library's look a minute later, which the fresh copy of the whole
run waits for). The intro markers are the whole run's only: they come at a pass of the server's
job planner, every 30 s, after the episodes' fingerprints (33 s or 61 s after set-up in two quick
runs a minute apart at the same load), so no run that waits for them ends surely within a minute.
"""
import json
import os
import shutil
import signal
import socket
import sqlite3
import subprocess
import sys
import tempfile
import time
import urllib.error
import urllib.request

from quick import ARGS, QUICK, takes  # bench/farm/quick.py

KAVRIN = os.path.realpath(ARGS[0] if ARGS else "build/src/kavrin/app/cmd/kavrin")
LIMIT = float(ARGS[1]) if len(ARGS) > 1 else (240.0 if QUICK else 900.0)
TARGET = 600.0
FILM_SECONDS = [95] if QUICK else [30, 36, 42, 49, 56, 62, 69, 75, 82, 88, 95]
SHARED = 30
# The farm makes a hover clip only of a file of 90 s or more ("too short for a preview"): the
# shorter ones are not waited for.
CLIP_SHORTEST = 90


def ffmpeg(*args):
    subprocess.run(["ffmpeg", "-hide_banner", "-loglevel", "error", "-y", *args], check=True)


def make_film(path, seconds, letterbox=False):
    # Three scenes of their own picture and tone, so chapters and clips have something to find.
    third = max(seconds // 3, 1)
    scenes = [f"testsrc2=size=320x180:rate=24000/1001:duration={third}",
              f"smptebars=size=320x180:rate=24000/1001:duration={third}",
              f"testsrc=size=320x180:rate=24000/1001:duration={seconds - 2 * third}"]
    filters, inputs = [], []
    for i, s in enumerate(scenes):
        inputs += ["-f", "lavfi", "-i", s]
    v = "".join(f"[{i}:v]" for i in range(3)) + "concat=n=3:v=1:a=0,trim=duration=" + str(seconds)
    if letterbox:
        v += ",scale=320:136,pad=320:180:0:22:black"
    filters.append(v + "[v]")
    inputs += ["-f", "lavfi", "-i",
               f"sine=frequency={300 + seconds * 3}:sample_rate=48000:duration={seconds}"]
    ffmpeg(*inputs, "-filter_complex", ";".join(filters), "-map", "[v]", "-map", "3:a",
           "-c:v", "libx264", "-preset", "ultrafast", "-g", "48", "-c:a", "aac", "-shortest", path)


def make_series(folder, staging):
    intro = os.path.join(staging, "intro.mkv")
    ffmpeg("-f", "lavfi", "-i", f"testsrc2=size=320x180:rate=24000/1001:duration={SHARED}",
           "-f", "lavfi", "-i",
           f"aevalsrc=0.4*sin(2*PI*(300+200*sin(2*PI*t/3))*t):s=48000:d={SHARED}",
           "-c:v", "libx264", "-preset", "ultrafast", "-g", "48", "-c:a", "aac", "-shortest", intro)
    for n in (1, 2, 3):
        body = os.path.join(staging, f"body{n}.mkv")
        wave = f"0.4*sin(2*PI*{440 + 170 * n}*t)*(0.5+0.5*sin(2*PI*{n + 1}*t))"
        ffmpeg("-f", "lavfi", "-i", f"smptebars=size=320x180:rate=24000/1001:duration={SHARED}",
               "-f", "lavfi", "-i", f"aevalsrc={wave}:s=48000:d={SHARED}",
               "-c:v", "libx264", "-preset", "ultrafast", "-g", "48", "-c:a", "aac", "-shortest",
               body)
        lst = os.path.join(staging, f"list{n}.txt")
        with open(lst, "w") as f:
            f.write(f"file '{intro}'\nfile '{body}'\n")
        ffmpeg("-f", "concat", "-safe", "0", "-i", lst, "-c", "copy",
               os.path.join(folder, f"Salt Coast - S01E0{n}.mkv"))


def free_port():
    s = socket.socket()
    s.bind(("127.0.0.1", 0))
    port = s.getsockname()[1]
    s.close()
    return port


def call(url, method="GET", body=None, headers=None):
    req = urllib.request.Request(url, method=method, data=body, headers=headers or {})
    try:
        with urllib.request.urlopen(req, timeout=10) as r:
            return r.status, r.read(), r.headers.get("Content-Type", "")
    except urllib.error.HTTPError as e:
        return e.code, e.read(), e.headers.get("Content-Type", "")
    except (urllib.error.URLError, OSError):
        return 0, b"", ""


def main():
    # Stopped, it still stops the server it started and removes its folder (below, at finally).
    signal.signal(signal.SIGTERM, lambda *_: sys.exit("stopped"))
    work = tempfile.mkdtemp(prefix="derived-")
    staging = os.path.join(work, "staging")
    media = os.path.join(work, "media")
    data = os.path.join(work, "data")
    os.makedirs(os.path.join(staging, "films"))
    os.makedirs(os.path.join(staging, "shows", "Salt Coast (2020)", "Season 01"))
    proc = None
    try:
        series = not QUICK
        seconds = {f"Salt Coast - S01E0{n}.mkv": 2 * SHARED for n in (1, 2, 3)} if series else {}
        for i, secs in enumerate(FILM_SECONDS):
            name = f"Film {chr(65 + i)} ({1990 + i})"
            seconds[name + ".mkv"] = secs
            d = os.path.join(staging, "films", name)
            os.makedirs(d)
            make_film(os.path.join(d, name + ".mkv"), secs, letterbox=(i == 4))
        if series:
            make_series(os.path.join(staging, "shows", "Salt Coast (2020)", "Season 01"), staging)
            for f in ("intro.mkv", "body1.mkv", "body2.mkv", "body3.mkv",
                      "list1.txt", "list2.txt", "list3.txt"):
                os.remove(os.path.join(staging, f))

        port = free_port()
        base = f"http://127.0.0.1:{port}"
        env = {"DATA_DIR": data, "HOME": work, "PATH": "/usr/bin:/bin",
               "KAVRIN_DISCOVERY": "off", "KAVRIN_REQUIRE_DEVICES": "0",
               "KAVRIN_UPDATE_CHECK": "0", "SALVERIN_LINK_ADDR": "127.0.0.1:0"}
        log = open(os.path.join(work, "serve.log"), "w")
        proc = subprocess.Popen([KAVRIN, "serve", "--headless", "--port", str(port)], env=env,
                                stdout=log, stderr=subprocess.STDOUT, start_new_session=True)
        for _ in range(400):
            if call(base + "/healthz")[0] == 200:
                break
            time.sleep(0.05)
        # Copied just before set-up: the files are as young as a household's fresh copy (with
        # --quick, as a copy made half an hour before).
        shutil.copytree(staging, media)
        if QUICK:
            before = time.time() - 1800
            for folder, _, names in os.walk(media):
                for n in names:
                    os.utime(os.path.join(folder, n), (before, before))
        token = open(os.path.join(data, "setup-token")).read().strip()
        libs = [{"name": "Films", "kind": "movies", "path": media.lstrip("/") + "/films"},
                {"name": "Shows", "kind": "shows", "path": media.lstrip("/") + "/shows"}]
        body = json.dumps({"name": "Bench", "owner": {"name": "Owner", "password": "bench pass 1"},
                           "libraries": libs}).encode()
        start = time.monotonic()
        st, raw, _ = call(base + "/kavrin/v1/setup/finish", "POST", body,
                          {"X-Kavrin-Setup-Token": token, "Content-Type": "application/json"})
        if st != 200:
            sys.exit(f"set-up failed: {st} {raw[:300]!r}")
        access = json.loads(raw)["access_token"]
        auth = {"Authorization": "Bearer " + access}
        for _ in range(600):
            if call(base + "/healthz")[0] == 204:
                break
            time.sleep(0.1)

        kinds = ["probe", "trickplay", "chapter_cards", "intro", "clip"] if series else [
            "probe", "trickplay", "chapter_cards", "clip"]
        seen = {}  # path -> kind -> seconds
        ids = {}
        db = os.path.join(data, "kavrin.db")
        total = len(seconds)
        episodes_need_intro = {"S01E02", "S01E03"}
        while time.monotonic() - start < LIMIT:
            now = time.monotonic() - start
            try:
                con = sqlite3.connect(f"file:{db}?mode=ro", uri=True, timeout=2)
                rows = con.execute("select id, path from media_files where probe is not null "
                                   "and retired_at is null").fetchall()
                con.close()
            except sqlite3.Error:
                rows = []
            for fid, path in rows:
                name = os.path.basename(path)
                ids[name] = fid
                seen.setdefault(name, {}).setdefault("probe", now)
            for name, fid in ids.items():
                got = seen[name]
                if not all(k in got for k in ("trickplay", "chapter_cards", "intro")):
                    st, raw, _ = call(f"{base}/kavrin/v1/files/{fid}/playback?caps=h264,aac",
                                      headers=auth)
                    if st == 200:
                        info = json.loads(raw)
                        for k in ("trickplay", "chapter_cards", "intro"):
                            if k in info:
                                got.setdefault(k, now)
                if "clip" not in got:
                    st, _, ctype = call(f"{base}/kavrin/v1/clips/{fid}.mp4", headers=auth)
                    if st == 200 and ctype.startswith("video/"):
                        got.setdefault("clip", now)
            done = len(ids) == total and all(
                "trickplay" in g and ("clip" in g or seconds.get(n, 0) < CLIP_SHORTEST) and
                (not any(e in n for e in episodes_need_intro) or "intro" in g)
                for n, g in seen.items())
            if done:
                break
            time.sleep(2)
        else:
            done = False

        print(f"{'file':40s} " + " ".join(f"{k:>13s}" for k in kinds))
        for name in sorted(seen):
            got = seen[name]
            print(f"{name[:40]:40s} " + " ".join(
                f"{got[k]:13.0f}" if k in got else f"{'-':>13s}" for k in kinds))
        last = {k: max((g[k] for g in seen.values() if k in g), default=None) for k in kinds}
        print("last arrival per kind (s): " + ", ".join(
            f"{k} {v:.0f}" if v is not None else f"{k} never" for k, v in last.items()))
        print(f"files probed: {len(ids)} of {total}; target {TARGET:.0f} s")
        try:
            con = sqlite3.connect(f"file:{os.path.join(data, 'salverin', 'salverin.db')}?mode=ro",
                                  uri=True, timeout=2)
            for step, state, n in con.execute("select step_type, state, count(*) from tasks "
                                              "group by step_type, state order by 1, 2"):
                print(f"farm steps: {step:32s} {state:12s} {n}")
            for step, err in con.execute("select step_type, error_msg from tasks where "
                                         "state = 'failed' limit 10"):
                print(f"failed: {step}: {err}")
            con.close()
        except sqlite3.Error as e:
            print(f"farm database unreadable: {e}")
        if not done:
            # Ran to its limit: what was asked for did not all arrive.
            print(f"not every file's derived media arrived within {LIMIT:.0f} s", file=sys.stderr)
            status = 1
        elif max(v for v in last.values() if v is not None) > TARGET:
            print(f"everything arrived, later than the target of {TARGET:.0f} s", file=sys.stderr)
            status = 1
        else:
            status = 0
    finally:
        if proc is not None:
            os.killpg(proc.pid, signal.SIGTERM)
            try:
                proc.wait(timeout=60)
            except subprocess.TimeoutExpired:
                os.killpg(proc.pid, signal.SIGKILL)
                proc.wait()
        if os.environ.get("KEEP_WORK"):
            print(f"work folder kept: {work}")
        else:
            shutil.rmtree(work, ignore_errors=True)
    return status


if __name__ == "__main__":
    takes("about 4 minutes (until every file's derived media arrived; the intro markers come last)",
          "about 25 seconds (22 s measured at a load average of 6: one film copied in before "
          "set-up, whose derived media the farm starts at once; no series, so no intro markers)")
    sys.exit(main())
