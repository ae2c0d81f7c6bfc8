"""Trusting an engine's own certificate once: asked at a terminal, named by its
fingerprint elsewhere, pinned in the context, and never replaced silently."""
import hashlib
import json
import re
import ssl

import pexpect
import pytest

from conftest import Sim


def contexts(config_dir):
    path = config_dir / "config.json"
    return json.loads(path.read_text()) if path.exists() else None


def pinned(config_dir, name="default"):
    data = contexts(config_dir)
    return ((data or {}).get("contexts", {}).get(name) or {}).get("certificate")


def fingerprint(pem):
    digest = hashlib.sha256(ssl.PEM_cert_to_DER_cert(pem)).hexdigest().upper()
    return ":".join(digest[i:i + 2] for i in range(0, len(digest), 2))


def untrusted(url):
    """The start and end of the usual message, around the verifier's reason."""
    return (rf"{re.escape(url)} has a certificate this machine does not trust \([^)]+\) - "
            r"use --insecure if that is expected")


def finished(child):
    child.expect(pexpect.EOF)
    child.wait()
    return child.exitstatus


@pytest.fixture
def own_sim(tmp_path):
    """An HTTPS engine of this test's own, which it may restart with a new certificate."""
    engine = Sim(True, tmp_path / "own-sim").start()
    yield engine
    engine.stop()


def restart_with_a_new_certificate(engine):
    old = engine.cert
    port = engine.host_port[1]
    engine.stop()
    engine.start(listen=f"127.0.0.1:{port}")
    assert engine.cert != old


def creds(engine):
    return {"VORN_USER": "admin", "VORN_PASSWORD": engine.admin_password}


# ---- at a terminal -------------------------------------------------------------

def test_terminal_asks_before_the_password_no_then_yes(sim_tls, spawn_vorn, run_vorn, config_dir):
    url, fp = sim_tls.url, fingerprint(sim_tls.cert)

    child = spawn_vorn("login", "--url", url)
    child.expect(r"Trust this certificate for context default\? \[y/N\] ")
    shown = child.before
    assert f"{url} presents a certificate this machine does not trust (" in shown
    for label, value in [("Subject", "CN=localhost, O=vorn-sim"), ("Issuer", "CN=localhost, O=vorn-sim"),
                         ("Valid for", "localhost, 127.0.0.1"), ("SHA-256", fp)]:
        assert re.search(rf"^  {label} +{re.escape(value)}\r?$", shown, re.M), shown
    assert re.search(r"^  Valid from +\d{4}-\d\d-\d\d \d\d:\d\d\r?$", shown, re.M), shown
    assert re.search(r"^  Valid until +\d{4}-\d\d-\d\d \d\d:\d\d\r?$", shown, re.M), shown
    assert "Username" not in shown and "Password" not in shown
    child.sendline("n")
    child.expect("error: " + untrusted(url))
    assert finished(child) == 1
    assert "Username" not in child.logfile_read.text()
    assert pinned(config_dir) is None
    assert sim_tls.requests() == []  # nothing was sent, let alone a password

    child = spawn_vorn("login", "--url", url)
    child.expect(r"\[y/N\] ")
    child.sendline("yes")
    child.expect_exact(f"Pinned the certificate SHA256:{fp} for context default.")
    child.expect_exact("Username: ")
    child.sendline("admin")
    child.expect_exact("Password: ")
    child.sendline(sim_tls.admin_password)
    child.expect_exact(f"Signed in to {url} as admin (context default).")
    assert finished(child) == 0
    assert pinned(config_dir) == sim_tls.cert

    # From now on nothing needs --insecure, and nothing is asked again.
    status, out, err = run_vorn("vms", "ls", "-o", "json")
    assert status == 0, err
    status, _, err = run_vorn("login", env=creds(sim_tls))
    assert (status, err) == (0, f"Signed in to {url} as admin (context default).\n")


def test_context_add_at_a_terminal(sim_tls, spawn_vorn, run_vorn, config_dir):
    child = spawn_vorn("context", "add", "lab", sim_tls.url, "-y")  # -y does not answer this
    child.expect(r"Trust this certificate for context lab\? \[y/N\] ")
    child.sendline("")
    assert finished(child) == 1
    assert contexts(config_dir) is None  # no context was added

    child = spawn_vorn("context", "add", "lab", sim_tls.url)
    child.expect(r"\[y/N\] ")
    child.sendline("y")
    child.expect_exact(f"Added lab ({sim_tls.url}) and made it current.")
    assert finished(child) == 0
    assert pinned(config_dir, "lab") == sim_tls.cert
    status, _, err = run_vorn("login", env=creds(sim_tls))
    assert status == 0, err


# ---- without a terminal ----------------------------------------------------------

@pytest.mark.parametrize("command", [["login", "--url", "URL"], ["context", "add", "lab", "URL"]])
def test_without_a_terminal_the_fingerprint_is_the_way(sim_tls, run_vorn, config_dir, command):
    url, fp = sim_tls.url, fingerprint(sim_tls.cert)
    args = [url if a == "URL" else a for a in command]

    # Never trusted silently: not with -y, not with a password at hand.
    status, out, err = run_vorn(*args, "-y", input=f"admin\n{sim_tls.admin_password}\n")
    assert (status, out) == (1, "")
    assert re.fullmatch(f"error: {untrusted(url)}; it presented SHA256:{re.escape(fp)} - if that is your "
                        f"engine's certificate, pass --accept-certificate SHA256:{re.escape(fp)}\n", err), err
    assert contexts(config_dir) is None
    assert sim_tls.requests() == []

    other = fp[:-2] + ("00" if not fp.endswith("00") else "11")
    status, _, err = run_vorn(*args, "--accept-certificate", "SHA256:" + other, env=creds(sim_tls))
    assert (status, err) == (1, f"error: {url} presented the certificate SHA256:{fp}, not the one "
                                "--accept-certificate names - nothing was trusted\n")
    assert contexts(config_dir) is None

    # Colons and case do not matter.
    status, _, err = run_vorn(*args, "--accept-certificate", "sha256:" + fp.replace(":", "").lower(),
                              env=creds(sim_tls))
    assert status == 0, err
    name = "lab" if command[0] == "context" else "default"
    assert err.startswith(f"Pinned the certificate SHA256:{fp} for context {name}.\n")
    assert pinned(config_dir, name) == sim_tls.cert
    if command[0] == "context":
        status, _, err = run_vorn("login", env=creds(sim_tls))
        assert status == 0, err
    status, _, err = run_vorn("vms", "ls")
    assert status == 0, err


@pytest.mark.parametrize("args, message", [
    (["--accept-certificate", "SHA256:12:34"],
     '"SHA256:12:34" is not a SHA-256 fingerprint - give SHA256: and its 64 hex digits, as vorn shows them'),
    (["--accept-certificate", "SHA256:" + "ab" * 32, "--insecure"],
     "--accept-certificate checks the engine's certificate, which --insecure switches off - leave one of them out"),
])
def test_accept_certificate_refusals(sim_tls, run_vorn, config_dir, args, message):
    status, _, err = run_vorn("login", "--url", sim_tls.url, *args, env=creds(sim_tls))
    assert (status, err) == (1, f"error: {message}\n")
    assert contexts(config_dir) is None
    assert sim_tls.requests() == []


def test_insecure_signs_in_but_pins_nothing(sim_tls, run_vorn, config_dir):
    status, _, err = run_vorn("login", "--url", sim_tls.url, "--insecure", env=creds(sim_tls))
    assert status == 0, err
    assert pinned(config_dir) is None
    status, _, err = run_vorn("vms", "ls")
    assert status == 1 and re.fullmatch("error: " + untrusted(sim_tls.url) + "\n", err), err


def test_a_secret_is_not_asked_before_the_engine_is_reached(sim_tls, spawn_vorn, sign_in, config_dir):
    sign_in(sim_tls)
    data = contexts(config_dir)
    del data["contexts"]["default"]["certificate"]
    (config_dir / "config.json").write_text(json.dumps(data))
    child = spawn_vorn("users", "passwd", "alice")
    child.expect("error: " + untrusted(sim_tls.url))
    assert finished(child) == 1
    assert "password" not in child.logfile_read.text().lower().split("error:")[0]


def test_unreachable_engine_is_added_with_a_note(run_vorn, config_dir):
    status, _, err = run_vorn("context", "add", "later", "https://127.0.0.1:1")
    assert status == 0, err
    assert err.startswith("Added later (https://127.0.0.1:1) and made it current. Sign in with 'vorn login'.\n"
                          "Note: cannot reach https://127.0.0.1:1: ")
    assert err.endswith(" - its certificate is checked when you sign in.\n")
    status, _, err = run_vorn("login", env={"VORN_USER": "admin", "VORN_PASSWORD": "x"}, input="")
    assert status == 1 and err.startswith("error: cannot reach https://127.0.0.1:1: "), err


# ---- a certificate that changed ---------------------------------------------------

def test_a_new_certificate_is_not_taken_silently(own_sim, run_vorn, spawn_vorn, config_dir):
    url, old = own_sim.url, fingerprint(own_sim.cert)
    status, _, err = run_vorn("context", "add", "lab", url, "--accept-certificate", "SHA256:" + old)
    assert status == 0, err
    status, _, err = run_vorn("login", env=creds(own_sim))
    assert status == 0, err

    restart_with_a_new_certificate(own_sim)
    new = fingerprint(own_sim.cert)
    changed = (f"error: {url} presents a certificate other than the one pinned for context lab (pinned "
               f"SHA256:{old}, presented SHA256:{new}) - if the engine made a new one, 'vorn context trust lab' "
               "shows it and asks before replacing the pin\n")
    for args in (["vms", "ls"], ["login"], ["login", "-y", "--accept-certificate", "SHA256:" + new]):
        status, out, err = run_vorn(*args, env=creds(own_sim))
        assert (status, out, err) == (1, "", changed), args
    assert pinned(config_dir, "lab") != own_sim.cert

    status, _, err = run_vorn("context", "trust", "-y")
    assert (status, err) == (1, f"error: {url} presents SHA256:{new}, not the certificate pinned for context lab "
                                f"(SHA256:{old}) - not asking without a terminal; if that is your engine's "
                                f"certificate, pass --accept-certificate SHA256:{new}\n")

    child = spawn_vorn("context", "trust", "lab")
    child.expect(r"Replace the pinned certificate of context lab with this one\? \[y/N\] ")
    shown = child.before
    assert f"{url} presents a certificate other than the one pinned for context lab:" in shown
    assert re.search(rf"^  SHA-256 +{new}\r?$", shown, re.M), shown
    assert re.search(rf"^  Pinned now +{old}\r?$", shown, re.M), shown
    child.sendline("n")
    child.expect_exact("error: left alone")
    assert finished(child) == 1
    assert pinned(config_dir, "lab") != own_sim.cert

    child = spawn_vorn("context", "trust")
    child.expect(r"\[y/N\] ")
    child.sendline("y")
    child.expect_exact(f"Pinned the certificate SHA256:{new} for context lab.")
    assert finished(child) == 0
    assert pinned(config_dir, "lab") == own_sim.cert
    status, _, err = run_vorn("login", env=creds(own_sim))  # the restarted engine forgot the session
    assert status == 0, err
    status, _, err = run_vorn("vms", "ls")
    assert status == 0, err

    status, _, err = run_vorn("context", "trust", "lab")
    assert (status, err) == (0, f"{url} presents the certificate pinned for context lab (SHA256:{new}); "
                                "nothing to change.\n")


def test_trust_with_a_fingerprint_and_remove(own_sim, run_vorn, config_dir):
    url, old = own_sim.url, fingerprint(own_sim.cert)
    assert run_vorn("context", "add", "lab", url, "--accept-certificate", old)[0] == 0
    restart_with_a_new_certificate(own_sim)
    new = fingerprint(own_sim.cert)

    status, _, err = run_vorn("context", "trust", "lab", "--accept-certificate", "SHA256:" + old)
    assert (status, err) == (1, f"error: {url} presented the certificate SHA256:{new}, not the one "
                                "--accept-certificate names - nothing was trusted\n")
    status, _, err = run_vorn("context", "trust", "lab", "--accept-certificate", "SHA256:" + new)
    assert (status, err) == (0, f"Pinned the certificate SHA256:{new} for context lab.\n")
    assert pinned(config_dir, "lab") == own_sim.cert

    status, _, err = run_vorn("context", "trust", "--remove")
    assert (status, err) == (0, "Unpinned the certificate of context lab; its engine is checked the ordinary way "
                                "again.\n")
    assert pinned(config_dir, "lab") is None
    status, _, err = run_vorn("context", "trust", "--remove")
    assert (status, err) == (0, "Context lab has no pinned certificate.\n")
    status, _, err = run_vorn("context", "trust", "nosuch")
    assert (status, err) == (1, "error: no context named \"nosuch\" - see 'vorn context ls'\n")


# ---- where the pin shows -------------------------------------------------------

def test_context_ls_and_about_show_the_pin(sim_tls, run_vorn, sign_in, config_dir):
    sign_in(sim_tls, context="lab")
    data = contexts(config_dir)
    data["contexts"]["plain"] = {"url": "https://plain.example"}
    data["contexts"]["broken"] = {"url": "https://broken.example", "certificate": "not a certificate"}
    (config_dir / "config.json").write_text(json.dumps(data))
    fp = fingerprint(sim_tls.cert)

    status, out, err = run_vorn("context", "ls")
    assert status == 0, err
    lines = out.splitlines()
    assert lines[0].split()[-1] == "CERTIFICATE"
    # broken, lab, plain; a pin that does not parse is not used, and says so.
    assert [line.split()[-1] for line in lines[1:]] == ["unreadable", "pinned", "-"]
    status, out, err = run_vorn("context", "ls", "-o", "json")
    rows = {row["name"]: row for row in json.loads(out)}
    assert rows["lab"]["pinned_certificate"] == "SHA256:" + fp
    assert list(rows["lab"])[-1] == "pinned_certificate"
    assert "pinned_certificate" not in rows["plain"] and "pinned_certificate" not in rows["broken"]

    status, out, err = run_vorn("about")
    assert status == 0, err
    assert f"\nPinned certificate: SHA256:{fp}\n" in re.sub(r": +", ": ", out)
    status, out, err = run_vorn("about", "-o", "json")
    data = json.loads(out)
    assert data["pinned_certificate"] == "SHA256:" + fp and data["engine_reached"] is True
