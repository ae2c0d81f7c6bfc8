#!/usr/bin/python3
"""Writes a vorn-sim state with N VMs (default 10000) to standard output."""
import json
import sys

n = int(sys.argv[1]) if len(sys.argv) > 1 else 10000
servers = []
for i in range(n):
    servers.append({
        "uuid": f"7e000000-0000-4000-8000-{i:012d}", "name": f"vm-{i:05d}", "user": "admin",
        "status": ("running", "shutoff", "paused")[i % 3], "vcpu": 1 + i % 8, "memory": 1024 * (1 + i % 16),
        "internalip": f"10.{i // 65536 % 256}.{i // 256 % 256}.{i % 256}", "macname": f"node-{i % 20}",
        "mac": f"52:54:00:00:{i % 20:02x}:01", "os": "debian", "system": "", "imagename": f"vm-{i:05d}.qcow2",
        "networkname1": "default", "autostart": "1", "created": 1700000000 + i, "notes": "",
    })
json.dump({"servers": servers}, sys.stdout)
