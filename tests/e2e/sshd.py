"""A real OpenSSH server on loopback, and a signed downloads tree, for tests.

`ssh_server` (module scope) starts /usr/sbin/sshd on a free loopback port
with throw-away host and user keys and its own configuration. It lets root in
by key, and makes an ordinary account with password-less sudo that it removes
again afterwards. `ssh_server.bin` holds an `ssh` that adds `-F` with the
server's client configuration: put it first on PATH. The destinations are
"root@vorn-test" and f"{ssh_server.user}@vorn-test".

`downloads` (module scope) serves a directory over HTTP on loopback;
`sign_release` writes SHA256SUMS and its raw Ed25519 signature for files of a
release directory with a given private key.
"""

import functools
import http.server
import os
import secrets
import shutil
import socket
import subprocess
import tempfile
import threading
import time
from pathlib import Path

import pytest

SSHD = "/usr/sbin/sshd"
HOST_ALIAS = "vorn-test"


def _free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def _wait_port(port, proc, timeout=10):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        if proc.poll() is not None:
            return False
        try:
            with socket.create_connection(("127.0.0.1", port), timeout=1):
                return True
        except OSError:
            time.sleep(0.05)
    return False


class SshServer:
    def __init__(self, root):
        self.dir = Path(root)
        self.user = "vorne2e" + secrets.token_hex(3)
        self.port = _free_port()
        self.bin = self.dir / "bin"
        self.proc = None
        self.made_run_dir = False
        self.sudoers = Path("/etc/sudoers.d") / f"vorn-e2e-{self.user}"

    def _keygen(self, name):
        path = self.dir / name
        subprocess.run(["ssh-keygen", "-q", "-t", "ed25519", "-N", "", "-C", name, "-f", str(path)], check=True)
        return path

    def start(self):
        host_key = self._keygen("host_key")
        user_key = self._keygen("user_key")
        keys = self.dir / "authorized"
        keys.mkdir()
        pub = (self.dir / "user_key.pub").read_text()
        for who in ("root", self.user):
            (keys / who).write_text(pub)
            os.chmod(keys / who, 0o644)

        subprocess.run(["useradd", "-m", "-s", "/bin/sh", self.user], check=True)
        # "*": no password, but not a locked account, which sshd would refuse.
        subprocess.run(["usermod", "-p", "*", self.user], check=True)
        self.sudoers.write_text(f"{self.user} ALL=(ALL) NOPASSWD:ALL\n")
        os.chmod(self.sudoers, 0o440)

        config = self.dir / "sshd_config"
        config.write_text(
            f"Port {self.port}\nListenAddress 127.0.0.1\nHostKey {host_key}\n"
            f"PidFile {self.dir / 'sshd.pid'}\nAuthorizedKeysFile {keys}/%u\n"
            "StrictModes no\nUsePAM no\nPasswordAuthentication no\nKbdInteractiveAuthentication no\n"
            f"PermitRootLogin prohibit-password\nAllowUsers root {self.user}\nLogLevel ERROR\n")
        if not Path("/run/sshd").exists():
            os.makedirs("/run/sshd", mode=0o755)
            self.made_run_dir = True
        self.log = open(self.dir / "sshd.log", "wb")
        self.proc = subprocess.Popen([SSHD, "-D", "-e", "-f", str(config)], stdout=self.log,
                                     stderr=subprocess.STDOUT, stdin=subprocess.DEVNULL)
        if not _wait_port(self.port, self.proc):
            raise RuntimeError("sshd did not start: " + (self.dir / "sshd.log").read_text())

        host_pub = (self.dir / "host_key.pub").read_text().split()
        (self.dir / "known_hosts").write_text(f"[127.0.0.1]:{self.port} {host_pub[0]} {host_pub[1]}\n")
        client = self.dir / "ssh_config"
        client.write_text(
            f"Host {HOST_ALIAS}\n  HostName 127.0.0.1\n  Port {self.port}\n"
            f"Host *\n  IdentityFile {user_key}\n  IdentitiesOnly yes\n"
            f"  UserKnownHostsFile {self.dir / 'known_hosts'}\n  StrictHostKeyChecking yes\n"
            "  BatchMode yes\n  ConnectTimeout 10\n")
        self.bin.mkdir()
        wrapper = self.bin / "ssh"
        wrapper.write_text(f'#!/bin/sh\nexec /usr/bin/ssh -F {client} "$@"\n')
        os.chmod(wrapper, 0o755)
        return self

    def env_path(self):
        return f"{self.bin}:{os.environ.get('PATH', '/usr/bin:/bin')}"

    def stop(self):
        if self.proc and self.proc.poll() is None:
            self.proc.terminate()
            try:
                self.proc.wait(timeout=10)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()
        if getattr(self, "log", None):
            self.log.close()
        subprocess.run(["userdel", "-r", "-f", self.user], stderr=subprocess.DEVNULL)
        self.sudoers.unlink(missing_ok=True)
        if self.made_run_dir:
            shutil.rmtree("/run/sshd", ignore_errors=True)


def ssh_available():
    return os.geteuid() == 0 and Path(SSHD).exists() and shutil.which("sudo") and shutil.which("useradd")


@pytest.fixture(scope="module")
def ssh_server():
    if not ssh_available():
        pytest.skip("needs root, openssh-server and sudo (scripts/install-deps.sh)")
    root = tempfile.mkdtemp(prefix="vorn-sshd-")
    os.chmod(root, 0o755)  # the ordinary account reads its keys and the state here
    server = SshServer(root)
    try:
        yield server.start()
    finally:
        server.stop()
        shutil.rmtree(root, ignore_errors=True)


class _Quiet(http.server.SimpleHTTPRequestHandler):
    def log_message(self, *args):
        pass


class Downloads:
    def __init__(self, root):
        self.root = Path(root)
        handler = functools.partial(_Quiet, directory=str(self.root))
        self.server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), handler)
        self.thread = threading.Thread(target=self.server.serve_forever, daemon=True)
        self.thread.start()
        self.base = f"http://127.0.0.1:{self.server.server_address[1]}/downloads"
        (self.root / "downloads").mkdir(parents=True, exist_ok=True)

    def dir(self, *parts):
        path = self.root.joinpath("downloads", *parts)
        path.mkdir(parents=True, exist_ok=True)
        return path

    def stop(self):
        self.server.shutdown()
        self.server.server_close()


@pytest.fixture(scope="module")
def downloads(tmp_path_factory):
    served = Downloads(tmp_path_factory.mktemp("downloads"))
    yield served
    served.stop()


def sign_release(directory, key, names, sums_text=None):
    """Writes SHA256SUMS for `names` in `directory` and its signature."""
    import hashlib
    directory = Path(directory)
    if sums_text is None:
        sums_text = "".join(
            f"{hashlib.sha256((directory / n).read_bytes()).hexdigest()}  {n}\n" for n in names)
    (directory / "SHA256SUMS").write_text(sums_text)
    subprocess.run(["openssl", "pkeyutl", "-sign", "-rawin", "-inkey", str(key),
                    "-in", str(directory / "SHA256SUMS"), "-out", str(directory / "SHA256SUMS.sig")],
                   check=True)
