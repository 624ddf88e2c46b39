"""twincam-serve over TLS with real clients: curl over HTTPS, ffprobe over
RTSPS, openssl s_client seeing a certificate renewed by SIGHUP on both
ports; plain HTTP on the HTTPS port; certificates that stop the start."""
import datetime
import os
import re
import shutil
import signal
import subprocess
import tempfile
import time

import pytest

import serve_support
from serve_support import TOOL
for tool in ("openssl", "curl", "htpasswd"):
    if not shutil.which(tool):
        pytest.skip("apt-get install openssl curl apache2-utils", allow_module_level=True)


def make_pair(d, name, cn, days=30):
    """A self-signed certificate for 127.0.0.1 and its key, as the docs make one."""
    cert, key = os.path.join(d, name + ".crt"), os.path.join(d, name + ".key")
    subprocess.run(["openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes",
                    "-days", str(days), "-subj", "/CN=" + cn, "-addext", "subjectAltName=IP:127.0.0.1",
                    "-keyout", key, "-out", cert], check=True, capture_output=True)
    return cert, key


def expired_pair(d):
    """A certificate whose time ran out yesterday."""
    crypto = pytest.importorskip("cryptography.x509")
    from cryptography.hazmat.primitives import hashes, serialization
    from cryptography.hazmat.primitives.asymmetric import ec
    key = ec.generate_private_key(ec.SECP256R1())
    name = crypto.Name([crypto.NameAttribute(crypto.oid.NameOID.COMMON_NAME, "old")])
    now = datetime.datetime.now(datetime.timezone.utc)
    cert = (crypto.CertificateBuilder().subject_name(name).issuer_name(name).public_key(key.public_key())
            .serial_number(1).not_valid_before(now - datetime.timedelta(days=30))
            .not_valid_after(now - datetime.timedelta(days=1)).sign(key, hashes.SHA256()))
    paths = os.path.join(d, "old.crt"), os.path.join(d, "old.key")
    with open(paths[0], "wb") as f:
        f.write(cert.public_bytes(serialization.Encoding.PEM))
    with open(paths[1], "wb") as f:
        f.write(key.private_bytes(serialization.Encoding.PEM, serialization.PrivateFormat.PKCS8,
                                  serialization.NoEncryption()))
    return paths


def start(args):
    proc, ports = serve_support.start("--rtsp", "127.0.0.1:0", "--size", "320x240", "--webrtc", "off", *args,
                                      schemes=("https", "rtsps"))
    return proc, ports["https"], ports["rtsps"]


def subject(port):
    out = subprocess.run(["openssl", "s_client", "-connect", "127.0.0.1:%d" % port], input="", capture_output=True,
                         text=True, timeout=10).stdout
    return re.search(r"subject=CN ?= ?(\S+)", out).group(1)


def curl(*args):
    return subprocess.run(["curl", "-s", "--max-time", "5", *args], capture_output=True, timeout=20)


def test_https_and_rtsps_for_real_clients_and_a_renewal():
    with tempfile.TemporaryDirectory() as d:
        cert, key = make_pair(d, "server", "first")
        users = os.path.join(d, "users")
        subprocess.run(["htpasswd", "-B", "-b", "-c", users, "alice", "sesame"], check=True, capture_output=True)
        proc, https, rtsps = start(["--tls-cert", cert, "--tls-key", key, "--auth-file", users])
        try:
            base = "https://127.0.0.1:%d" % https
            ca = ["--cacert", cert]
            assert curl(*ca, "-o", "/dev/null", "-w", "%{http_code}", base + "/").stdout == b"401"
            signed = ca + ["-u", "alice:sesame"]
            assert b"/whep/" in curl(*signed, base + "/").stdout
            assert b"twincam_frames_read_total" in curl(*signed, base + "/metrics").stdout
            assert curl(*signed, base + "/snapshot/0.jpg").stdout[:2] == b"\xff\xd8"
            stream = curl(*signed, "--max-time", "2", base + "/stream/1").stdout
            assert stream.count(b"--frame") >= 20, "an MJPEG stream over TLS"
            t0 = time.monotonic()
            plain = curl("http://127.0.0.1:%d/" % https)
            assert plain.returncode != 0 and time.monotonic() - t0 < 2, "plain HTTP on the TLS port ends at once"
            probe = subprocess.run(["ffprobe", "-v", "error", "-show_entries", "stream=codec_name", "-of", "csv=p=0",
                                    "rtsps://alice:sesame@127.0.0.1:%d/cam0" % rtsps],
                                   capture_output=True, text=True, timeout=30)
            assert probe.stdout.strip() == "h264", probe.stderr
            # Renewed: new connections on both ports get the new pair; a broken one is not taken.
            new_cert, new_key = make_pair(d, "renewed", "second")
            shutil.copy(new_cert, cert)
            shutil.copy(new_key, key)
            proc.send_signal(signal.SIGHUP)
            time.sleep(0.5)
            assert subject(https) == subject(rtsps) == "second"
            with open(cert, "w") as f:
                f.write("not a certificate\n")
            proc.send_signal(signal.SIGHUP)
            time.sleep(0.5)
            assert subject(https) == "second"
        finally:
            proc.terminate()
            assert proc.wait(20) == 0
        assert "the certificate in use stays" in serve_support.log(proc)


def test_certificates_that_stop_the_start():
    with tempfile.TemporaryDirectory() as d:
        cert, key = make_pair(d, "good", "good")
        other_cert, other_key = make_pair(d, "other", "other")
        old_cert, old_key = expired_pair(d)
        garbage = os.path.join(d, "garbage.pem")
        with open(garbage, "w") as f:
            f.write("-----BEGIN CERTIFICATE-----\nnonsense\n-----END CERTIFICATE-----\n")
        cases = [
            ([os.path.join(d, "missing.crt"), key], "missing.crt: No such file or directory"),
            ([garbage, key], "garbage.pem: not a PEM certificate"),
            ([old_cert, old_key], "old.crt: expired on"),
            ([cert, other_key], "other.key: not the key of the certificate in"),
            ([cert, garbage], "garbage.pem: not a PEM private key"),
        ]
        for (c, k), message in cases:
            run = subprocess.run([TOOL, "--listen", "127.0.0.1:0", "--rtsp", "off", "--tls-cert", c, "--tls-key", k],
                                 capture_output=True, text=True, timeout=20)
            assert run.returncode == 2 and message in run.stderr, (message, run.stderr)
        alone = subprocess.run([TOOL, "--tls-cert", cert], capture_output=True, text=True, timeout=20)
        assert alone.returncode == 2 and "go together" in alone.stderr
