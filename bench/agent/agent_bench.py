#!/usr/bin/env python3
"""Benchmarks of the running agent against mssql-emu and kiv-local on loopback.

  bench/agent/agent_bench.py upload [--build build] [--size-mib 2048] [--rounds 2] [--perf FILE]
      One backup set of SIZE_MIB recorded in mssql-emu (EMU RECORD BACKUP of a file this script
      writes), harvested and uploaded by the agent in OnlyUpload mode with a host (so the agent
      takes no backups itself). Measured from the log line "find backup file meta,start to upload
      file:" to "update manifest success：orv_backup_meta.csv" (seen by polling the log every 10 ms, as
      the log's times are whole seconds): wall time, the agent's CPU seconds
      (utime+stime of /proc/<pid>/stat) and its peak memory (VmHWM). Reference in the same run:
      `curl -T` of the same file to the same kiv-local (started with --no-auth), before and after
      each agent round. The server-side join of the parts (the complete request) is shown apart,
      from the kiv-local request log.

  bench/agent/agent_bench.py idle [--build build] [--seconds 300]
      The agent running with nothing to do (OnlyUpload with a host, no backup history): CPU seconds
      used over the given time, per minute, and its memory. Reference: the same figures of the
      mssql-emu and kiv-local processes it talks to, over the same time.

Files of the stand-ins and the payload go to /dev/shm when it is writable (the machine's memory),
so that disk write-back does not blur the figures. Prints figures only; never fails on a figure.
"""
import argparse
import json
import os
import re
import secrets
import shutil
import signal
import subprocess
import sys
import tempfile
import time
from datetime import datetime

CLK_TCK = os.sysconf("SC_CLK_TCK")
TASK = "bench-agent"
BUCKET = "orv-mssql-backup-" + TASK
AK, SK, REGION = "BENCHAGENTAK", "bench-agent-secret", "bench-1"
LOGIN = "agent"
START_LINE = "find backup file meta,start to upload file:"
END_LINE = "update manifest success：orv_backup_meta.csv"


def cpu_seconds(pid):
    """utime + stime of a process, in seconds."""
    with open(f"/proc/{pid}/stat") as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / CLK_TCK


def status_kib(pid, key):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith(key + ":"):
                return int(line.split()[1])
    return 0


def iso_time(text):
    """Seconds since the epoch of a kiv-local request-log time ("2025-04-02T14:44:05.123Z")."""
    return datetime.strptime(text.replace("Z", "+0000"), "%Y-%m-%dT%H:%M:%S.%f%z").timestamp()


class Bench:
    def __init__(self, build):
        self.build = os.path.abspath(build)
        for exe in ("orv-mssql-tool", "kiv-local", "mssql-emu"):
            if not os.access(os.path.join(self.build, exe), os.X_OK):
                sys.exit(f"missing {self.build}/{exe} (cmake --build {build} --target orv-mssql-tool kiv-local mssql-emu)")
        if not shutil.which("tsql"):
            sys.exit("missing tsql (freetds-bin)")
        self.work = tempfile.mkdtemp(prefix="orv-agent-bench-")
        shm = "/dev/shm"
        self.mem = tempfile.mkdtemp(prefix="orv-agent-bench-", dir=shm) if os.access(shm, os.W_OK) else self.work
        self.procs = []
        self.password = secrets.token_urlsafe(18)
        self.env = dict(os.environ, TZ="UTC0")
        self.bak = os.path.join(self.mem, "bak")
        self.agent_dir = os.path.join(self.work, "agent")
        os.makedirs(self.bak)
        os.makedirs(self.agent_dir)
        self.request_log = os.path.join(self.work, "requests.log")

    def close(self):
        for p in reversed(self.procs):
            if p.poll() is None:
                p.send_signal(signal.SIGTERM)
                try:
                    p.wait(5)
                except subprocess.TimeoutExpired:
                    p.kill()
                    p.wait()
        shutil.rmtree(self.work, ignore_errors=True)
        if self.mem != self.work:
            shutil.rmtree(self.mem, ignore_errors=True)

    def _serve(self, name, args):
        out = open(os.path.join(self.work, name + ".out"), "w+")
        err = open(os.path.join(self.work, name + ".err"), "w")
        p = subprocess.Popen([os.path.join(self.build, name)] + args, stdout=out, stderr=err, env=self.env)
        self.procs.append(p)
        for _ in range(400):
            out.seek(0)
            m = re.match(r"listening on 127\.0\.0\.1:(\d+)", out.readline())
            if m:
                return p, int(m.group(1))
            if p.poll() is not None:
                break
            time.sleep(0.025)
        sys.exit(f"{name} did not start: " + open(err.name).read())

    def start_servers(self, backup_bytes):
        kdata = os.path.join(self.mem, "kiv")
        self.kiv, self.kiv_port = self._serve("kiv-local", [
            "--listen", "127.0.0.1:0", "--data-dir", kdata, "--ak", AK, "--sk", SK, "--region", REGION,
            "--bucket", BUCKET, "--request-log", self.request_log, "--no-auth"])
        seed = os.path.join(self.work, "seed.json")
        with open(seed, "w") as f:
            json.dump({"backup_bytes": backup_bytes, "backup_seconds": 0,
                       "databases": [{"name": "db1", "recovery_model": 1}]}, f)
        self.emu, self.emu_port = self._serve("mssql-emu", [
            "--listen", "127.0.0.1:0", "--login", LOGIN, "--password", self.password,
            "--state", os.path.join(self.work, "emu"), "--seed", seed])

    def emu_sql(self, sql):
        r = subprocess.run(["tsql", "-H", "127.0.0.1", "-p", str(self.emu_port), "-U", LOGIN, "-P", self.password],
                           input=sql + "\ngo\nexit\n", capture_output=True, text=True, env=self.env)
        if r.returncode != 0 or "Msg " in r.stdout + r.stderr:
            sys.exit("emu statement failed: " + sql[:200] + "\n" + r.stdout[-2000:] + r.stderr[-2000:])
        return r.stdout

    def start_agent(self):
        params = {"biz": "OnlyUpload", "ak": AK, "sk": SK, "taskId": TASK,
                  "kivEndpoint": f"http://127.0.0.1:{self.kiv_port}", "region": REGION,
                  "host": "127.0.0.1", "port": self.emu_port, "username": LOGIN, "password": self.password,
                  "backupStartDate": "2020-01-01 00:00:00", "backupDBList": "db1", "logBackupInterval": 1,
                  "localBackupFileDir": self.bak}
        with open(os.path.join(self.agent_dir, "startParam.json"), "w") as f:
            json.dump(params, f)
        self.agent_out = open(os.path.join(self.work, "agent.out"), "w")
        self.agent = subprocess.Popen([os.path.join(self.build, "orv-mssql-tool")], cwd=self.agent_dir,
                                      stdout=self.agent_out, stderr=subprocess.STDOUT, env=self.env)
        self.procs.append(self.agent)
        self.log_path = os.path.join(self.agent_dir, "orvBackupAgent.log")
        self.log_pos = 0
        self.pending = []
        # Started once the first harvest and upload passes have run.
        self.wait_line("agent start", 30)
        time.sleep(3)

    def new_log_lines(self):
        try:
            with open(self.log_path, "rb") as f:
                f.seek(self.log_pos)
                data = f.read()
        except FileNotFoundError:
            return []
        end = data.rfind(b"\n") + 1
        self.log_pos += end
        return data[:end].decode("utf-8", "replace").splitlines()

    def wait_line(self, needle, limit, poll=0.01):
        deadline = time.monotonic() + limit
        while time.monotonic() < deadline:
            self.pending += self.new_log_lines()
            while self.pending:
                line = self.pending.pop(0)
                if needle in line:
                    self.seen = time.monotonic()
                    return line
            if self.agent.poll() is not None:
                sys.exit(f"agent ended with status {self.agent.returncode}:\n" + open(self.agent_out.name).read()[-3000:])
            time.sleep(poll)
        sys.exit(f"no '{needle}' in the agent log within {limit} s:\n" + open(self.log_path).read()[-3000:])

    def delete_object(self, key):
        subprocess.run(["curl", "-sS", "-o", "/dev/null", "-X", "DELETE",
                        f"http://127.0.0.1:{self.kiv_port}/{BUCKET}/{key}"], check=False)
        self.last_delete = time.monotonic()

    def curl_put(self, path, key, settle):
        # The agent starts its upload a while after the last object was deleted (it finds the set on
        # its own schedule), by when a virtual machine may have handed the freed memory back to its
        # host and must fault it in again, which costs far more than reusing it. The reference
        # starts as long after the last delete as the agent did, so that both write into memory in
        # the same state.
        time.sleep(max(0.0, settle - (time.monotonic() - self.last_delete)))
        t0 = time.monotonic()
        p = subprocess.Popen(["curl", "-sS", "-f", "-o", "/dev/null", "-T", path,
                              f"http://127.0.0.1:{self.kiv_port}/{BUCKET}/{key}"])
        _, status, ru = os.wait4(p.pid, 0)
        wall = time.monotonic() - t0
        if status != 0:
            sys.exit("curl -T failed")
        self.delete_object(key)
        return wall, ru.ru_utime + ru.ru_stime, ru.ru_maxrss

    def join_seconds(self, key):
        """From the answer to the last part to the answer to the complete request of an object."""
        last_part = complete = None
        with open(self.request_log) as f:
            for line in f:
                r = json.loads(line)
                if not r["path"].endswith("/" + key):
                    continue
                if r["op"] == "part":
                    last_part = iso_time(r["time"])
                elif r["op"] == "complete":
                    complete = iso_time(r["time"])
        if last_part is None or complete is None:
            return None
        return complete - last_part


def make_payload(path, mib):
    block = os.urandom(16 << 20)
    with open(path, "wb") as f:
        left = mib << 20
        while left > 0:
            n = min(left, len(block))
            f.write(block[:n])
            left -= n


def run_upload(args):
    b = Bench(args.build)
    try:
        size = args.size_mib << 20
        gib = size / (1 << 30)
        b.start_servers(size)
        payload = os.path.join(b.bak, "payload.bin")
        make_payload(payload, args.size_mib)
        b.start_agent()
        hwm_idle = status_kib(b.agent.pid, "VmHWM")
        print(f"payload {args.size_mib} MiB in {b.bak}; kiv-local data in {b.mem}; agent idle VmHWM {hwm_idle / 1024:.1f} MiB")
        curl_walls = []
        rows = []
        b.last_delete = time.monotonic()
        gap = 10.0  # the agent's delay after the last delete, until one was measured
        for r in range(1, args.rounds + 1):
            cw, ccpu, crss = b.curl_put(payload, "curl.bak", gap)
            curl_walls.append(cw)
            print(f"round {r}: curl -T {cw:.2f} s (cpu {ccpu:.2f} s, rss {crss / 1024:.1f} MiB)")
            name = f"db1_bench{r}_FULL.bak"
            os.link(payload, os.path.join(b.bak, name))
            b.emu_sql(f"EMU RECORD BACKUP DATABASE db1 TO DISK = '{os.path.join(b.bak, name)}' SIZE {size}")
            b.wait_line(START_LINE + name, 60)
            cpu0, t_start = cpu_seconds(b.agent.pid), b.seen
            gap = t_start - b.last_delete
            perf = None
            if args.perf:
                perf = subprocess.Popen(["perf", "record", "-q", "-F", "499", "-g", "-p", str(b.agent.pid),
                                         "-o", f"{args.perf}.{r}"], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
            b.wait_line("Start Upload file:" + name, 60)
            t_up_start = b.seen
            b.wait_line("Upload success, file:" + name, 600)
            t_up_end = b.seen
            b.wait_line(END_LINE, 60)
            cpu1, t_end = cpu_seconds(b.agent.pid), b.seen
            hwm = status_kib(b.agent.pid, "VmHWM")
            if perf:
                perf.send_signal(signal.SIGINT)
                perf.wait()
                print(f"round {r}: perf profile of the agent in {args.perf}.{r} (perf report -i {args.perf}.{r})")
            wall = t_end - t_start
            upload = t_up_end - t_up_start
            # The 2-second size-stability watch before every upload, on its own line.
            watch = t_up_start - t_start
            join = b.join_seconds(name)
            # Deleted before the reference runs, so that curl finds as much free memory as the agent did.
            b.delete_object(name)
            cw2, _, _ = b.curl_put(payload, "curl.bak", gap)
            curl_walls.append(cw2)
            ref = min(cw, cw2)
            rows.append((wall, upload, join, cpu1 - cpu0, hwm, ref, watch))
            join_text = f"{join:.2f} s" if join is not None else "n/a"
            print(f"round {r}: agent {wall:.2f} s from '{START_LINE}' to the local manifest "
                  f"(size-stability watch {watch:.2f} s and uploader {upload:.2f} s of it, server-side join {join_text}), "
                  f"cpu {cpu1 - cpu0:.2f} s, VmHWM {hwm / 1024:.1f} MiB; started {gap:.1f} s after the last delete; "
                  f"curl -T after it {cw2:.2f} s")
            os.unlink(os.path.join(b.bak, name))
        wall, upload, join, cpu, _, ref, watch = min(rows, key=lambda x: x[0])
        hwm = max(x[4] for x in rows)
        join = join or 0.0
        print(f"best agent round: {wall:.2f} s end to end, of it uploader {upload:.2f} s, the size-stability watch "
              f"{watch:.2f} s and other local steps {wall - upload - watch:.2f} s; server-side join {join:.2f} s")
        print(f"reference curl -T (best of the two around that round): {ref:.2f} s ({args.size_mib / ref:.0f} MiB/s)")
        print(f"wall ratio agent / curl: {wall / ref:.3f} end to end; without the size-stability watch "
              f"{(wall - watch) / ref:.3f} (goal <= 1.2); uploader alone {upload / ref:.3f}; "
              f"uploader without the server-side join {(upload - join) / ref:.3f}")
        # Writing 2 GiB into freshly freed memory costs a virtual machine a varying amount, which
        # touches both sides alike; the best and the median of all runs show it apart.
        walls = sorted(x[0] for x in rows)
        curls = sorted(curl_walls)
        med = lambda v: (v[(len(v) - 1) // 2] + v[len(v) // 2]) / 2
        print(f"all rounds: agent {', '.join(f'{x:.2f}' for x in walls)} s; curl -T {', '.join(f'{x:.2f}' for x in curls)} s")
        print(f"best against best: {walls[0] / curls[0]:.3f}; median against median: {med(walls) / med(curls):.3f}")
        print(f"agent CPU per GiB: {cpu / gib:.3f} s; agent peak memory (VmHWM) {hwm / 1024:.1f} MiB (goal < 64), "
              f"idle before the upload {hwm_idle / 1024:.1f} MiB")
    finally:
        b.close()


def run_idle(args):
    b = Bench(args.build)
    try:
        b.start_servers(1 << 20)
        b.start_agent()
        pids = {"agent": b.agent.pid, "mssql-emu": b.emu.pid, "kiv-local": b.kiv.pid}
        c0 = {k: cpu_seconds(p) for k, p in pids.items()}
        t0 = time.monotonic()
        print(f"agent idle (OnlyUpload with a host, no backup history) for {args.seconds} s ...", flush=True)
        time.sleep(args.seconds)
        el = time.monotonic() - t0
        if b.agent.poll() is not None:
            sys.exit(f"agent ended with status {b.agent.returncode}")
        c1 = {k: cpu_seconds(p) for k, p in pids.items()}
        minutes = el / 60
        a = c1["agent"] - c0["agent"]
        print(f"over {el:.0f} s: agent cpu {a:.2f} s = {a / minutes:.3f} s per idle minute (goal < 0.2); "
              f"VmHWM {status_kib(b.agent.pid, 'VmHWM') / 1024:.1f} MiB, VmRSS {status_kib(b.agent.pid, 'VmRSS') / 1024:.1f} MiB, "
              f"threads {status_kib(b.agent.pid, 'Threads')}")
        for k in ("mssql-emu", "kiv-local"):
            d = c1[k] - c0[k]
            print(f"reference, same span: {k} cpu {d:.2f} s = {d / minutes:.3f} s per minute")
        log = open(b.log_path).read()
        print(f"agent log: {len(log.splitlines())} lines, {len(log.encode())} bytes in total; its last lines:")
        for line in log.splitlines()[-5:]:
            print("  " + line)
    finally:
        b.close()


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    sub = ap.add_subparsers(dest="cmd", required=True)
    up = sub.add_parser("upload")
    up.add_argument("--build", default="build")
    up.add_argument("--size-mib", type=int, default=2048)
    up.add_argument("--rounds", type=int, default=2)
    up.add_argument("--perf", metavar="FILE", help="also record a perf profile of the agent during each upload "
                    "(FILE.<round>); the profiler's own load makes that round's figures slower")
    idle = sub.add_parser("idle")
    idle.add_argument("--build", default="build")
    idle.add_argument("--seconds", type=float, default=300)
    args = ap.parse_args()
    (run_upload if args.cmd == "upload" else run_idle)(args)


if __name__ == "__main__":
    main()
