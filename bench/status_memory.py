#!/usr/bin/python3
"""Peak memory of `vorn status` against about 200 MB of answers.

A tiny engine on loopback answers the dashboard's requests; its VM list
(150 MB) and image list (56 MB) are made as they are sent, each with its
length declared as an engine declares it. `vorn status` runs under
/usr/bin/time -v, and its peak resident memory is printed beside the size
of the answers, RUNS times (3 by default).

    /usr/bin/python3 bench/status_memory.py [VORN]      (default: build/vorn)
    VMS=400000 IMAGES=0 RUNS=1 bench/status_memory.py  (other sizes)
"""
import json
import os
import re
import socket
import subprocess
import sys
import tempfile
import threading
import time

VORN = sys.argv[1] if len(sys.argv) > 1 else "build/vorn"
VMS = int(os.environ.get("VMS", 200_000))
IMAGES = int(os.environ.get("IMAGES", 100_000))
RUNS = int(os.environ.get("RUNS", 3))
NOW = int(time.time())


def padded(count, record, width):
    def make():
        def pieces():
            yield b"["
            for start in range(0, count, 1000):
                batch = [record(i).encode().ljust(width) for i in range(start, min(count, start + 1000))]
                yield (b"," if start else b"") + b",".join(batch)
            yield b"]"
        return 2 + count * width + max(count - 1, 0), pieces()
    return make


def whole(value):
    body = json.dumps(value).encode()
    return lambda: (len(body), [body])


def vm(i):
    return json.dumps({
        "uuid": "7e000000-0000-4000-8000-%012d" % i, "name": "vm-%06d" % i,
        "status": "running" if i % 4 == 0 else "shutoff", "system": "--" if i % 2 else "s1",
        "vcpu": 2, "memory": 1024, "updates": "1", "secupdates": "0",
        "needrestart": "1" if i % 100_000 == 7 else "0", "notes": "n" * 500})


def image(i):
    return json.dumps({
        "uuid": "1a000000-0000-4000-8000-%012d" % i, "name": "img-%06d" % i,
        "user": "common" if i % 10 == 9 else "owner1", "domains": "vm-%06d" % i, "type": "qcow2",
        "lvm": "0", "bschedule": "daily", "created": str(NOW - 30 * 86400),
        "btime": "" if i % 40_000 == 3 else str(NOW - 3600),
        "path": "/mnt/images/owner1/img-%06d.qcow2" % i, "appid": "",
        "realsize": 1 << 30, "virtualsize": 1 << 32, "notes": "n" * 200})


ANSWERS = {
    "/api/v1/systems": whole([{"uuid": "s1", "issystem": "1", "status": "running"}]),
    "/api/v1/servers": padded(VMS, vm, 760),
    "/api/v1/images": padded(IMAGES, image, 560),
    "/api/v1/networks": whole([{"user": "owner1", "status": "up"}]),
    "/api/v1/monitors": whole([]),
    "/api/v1/users/listids": whole([{"id": "admin", "privileges": "a"}]),
    "/api/v1/home/health": whole({}),
    "/api/v1/nodes": whole([{"status": "running", "cpucount": 2, "cpucores": 4}]),
}


def answer(conn):
    with conn:
        head = b""
        while b"\r\n\r\n" not in head:
            chunk = conn.recv(65536)
            if not chunk:
                return
            head += chunk
        length, pieces = ANSWERS[head.split(b" ", 2)[1].decode()]()
        try:
            conn.sendall(b"HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nConnection: close\r\n"
                         b"Content-Length: %d\r\n\r\n" % length)
            for piece in pieces:
                conn.sendall(piece)
        except OSError:
            pass


def serve(sock):
    while True:
        conn, _ = sock.accept()
        threading.Thread(target=answer, args=(conn,), daemon=True).start()


sock = socket.socket()
sock.bind(("127.0.0.1", 0))
sock.listen(16)
threading.Thread(target=serve, args=(sock,), daemon=True).start()
url = "http://127.0.0.1:%d" % sock.getsockname()[1]

config = tempfile.mkdtemp(prefix="vorn-status-memory.")
with open(os.path.join(config, "config.json"), "w") as f:
    json.dump({"current_context": "bench", "contexts": {"bench": {
        "url": url, "token": "bench", "username": "admin", "token_expires": NOW + 36000}}}, f)
os.chmod(os.path.join(config, "config.json"), 0o600)
env = {k: v for k, v in os.environ.items() if not k.startswith("VORN_")}
env["VORN_CONFIG_DIR"] = config

total = sum(make()[0] for make in ANSWERS.values())
print(f"vorn status against {total / 1e6:.0f} MB of answers ({VMS} VMs, {IMAGES} images):")
for _ in range(RUNS):
    run = subprocess.run(["/usr/bin/time", "-v", VORN, "status"], env=env, capture_output=True, text=True)
    if run.returncode != 0:
        sys.exit("vorn status failed: " + run.stderr[-2000:])
    peak = int(re.search(r"Maximum resident set size \(kbytes\): (\d+)", run.stderr).group(1))
    wall = re.search(r"Elapsed \(wall clock\) time \(h:mm:ss or m:ss\): (\S+)", run.stderr).group(1)
    print(f"  peak RSS {peak / 1024:.1f} MB, {wall} wall")
