#!/usr/bin/python3
"""Terminal sessions on nodes: keystroke-to-echo latency and bulk output.

Runs the built vorn in a pty against vorn-sim's echo node: types single keys
and times each one's echo on the screen, then asks the node for a burst of
output and measures its throughput and vorn's peak memory.

    bench/terminal_bench.py [--keys 500] [--bulk-mib 1024] [--tls]
"""
import argparse
import json
import os
import pty
import select
import socket
import statistics
import subprocess
import sys
import tempfile
import time
import urllib.request

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
VORN = os.environ.get("VORN_BIN", os.path.join(ROOT, "build", "vorn"))
SIM = os.environ.get("VORN_SIM", os.path.join(ROOT, "build", "sim", "vorn-sim"))


def free_port():
    s = socket.socket()
    s.bind(("127.0.0.1", 0))
    port = s.getsockname()[1]
    s.close()
    return port


def post(url, body):
    req = urllib.request.Request(url, data=json.dumps(body).encode(), method="POST",
                                 headers={"Content-Type": "application/json"})
    return json.loads(urllib.request.urlopen(req).read())


def read_until(fd, needle, limit=30):
    buf = b""
    end = time.time() + limit
    while needle not in buf:
        r, _, _ = select.select([fd], [], [], max(0, end - time.time()))
        if not r:
            raise TimeoutError(f"waiting for {needle!r}, got {buf[-200:]!r}")
        buf += os.read(fd, 65536)
    return buf


def peak_rss_kib(pid):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith("VmHWM:"):
                return int(line.split()[1])
    return 0


def pty_baseline(total):
    """The same burst written into a pty by head(1): what the pty itself allows."""
    pid, fd = pty.fork()
    if pid == 0:
        os.execvp("sh", ["sh", "-c", f"stty raw -echo; head -c {total} /dev/zero"])
    got = 0
    t0 = time.perf_counter()
    while got < total:
        r, _, _ = select.select([fd], [], [], 30)
        if not r:
            break
        try:
            chunk = os.read(fd, 1 << 20)
        except OSError:
            break
        if not chunk:
            break
        got += len(chunk)
    secs = time.perf_counter() - t0
    os.waitpid(pid, 0)
    return got / 1048576 / secs


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--keys", type=int, default=500)
    ap.add_argument("--bulk-mib", type=int, default=1024)
    args = ap.parse_args()

    port = free_port()
    state = {"nodes": [{"mac": "52:54:00:00:00:01", "name": "node1", "status": "running"}]}
    work = tempfile.mkdtemp(prefix="vorn-term-bench-")
    with open(os.path.join(work, "state.json"), "w") as f:
        json.dump(state, f)
    sim = subprocess.Popen([SIM, "--listen", f"127.0.0.1:{port}", "--control", "--fixture",
                            os.path.join(work, "state.json")], stdout=subprocess.DEVNULL,
                           stderr=subprocess.DEVNULL)
    try:
        base = f"http://127.0.0.1:{port}"
        for _ in range(100):
            try:
                urllib.request.urlopen(base + "/health")
                break
            except OSError:
                time.sleep(0.05)
        token = post(base + "/_sim/session", {"username": "admin"})["token"]
        cfg = os.path.join(work, "config")
        os.makedirs(cfg)
        with open(os.path.join(cfg, "config.json"), "w") as f:
            json.dump({"current_context": "default", "contexts": {"default": {
                "url": base, "token": token, "token_expires": int(time.time()) + 3600, "username": "admin"}}}, f)
        os.chmod(os.path.join(cfg, "config.json"), 0o600)
        env = dict(os.environ, VORN_CONFIG_DIR=cfg, TERM="xterm")
        pid, fd = pty.fork()
        if pid == 0:
            os.execve(VORN, [VORN, "nodes", "ssh", "node1"], env)
        read_until(fd, b"node1$ ")

        lat = []
        for i in range(args.keys):
            key = bytes([ord("a") + i % 26])
            t0 = time.perf_counter()
            os.write(fd, key)
            read_until(fd, key)
            lat.append((time.perf_counter() - t0) * 1000)
        os.write(fd, b"\r")
        read_until(fd, b"node1$ ")
        lat.sort()
        print(f"keystroke to echo over {len(lat)} keys: median {statistics.median(lat):.3f} ms, "
              f"p99 {lat[int(len(lat) * 0.99) - 1]:.3f} ms")

        total = args.bulk_mib * 1024 * 1024
        os.write(fd, f"big {total}\r".encode())
        got = 0
        t0 = time.perf_counter()
        # the echo of the command line comes first; count the rest
        while got < total:
            r, _, _ = select.select([fd], [], [], 30)
            if not r:
                raise TimeoutError(f"burst stalled after {got} bytes")
            got += len(os.read(fd, 1 << 20))
        secs = time.perf_counter() - t0
        rss = peak_rss_kib(pid)
        print(f"burst of {args.bulk_mib} MiB: {secs:.2f} s, {args.bulk_mib / secs:.0f} MiB/s; "
              f"vorn peak RSS {rss / 1024:.1f} MiB")
        print(f"the same burst from head(1) into a pty: {pty_baseline(total):.0f} MiB/s")
        os.write(fd, b"\r~.")
        try:
            read_until(fd, b"Left node1.", 10)
        except (TimeoutError, OSError):
            pass
        os.waitpid(pid, 0)
    finally:
        sim.terminate()
        sim.wait()


if __name__ == "__main__":
    sys.exit(main())
