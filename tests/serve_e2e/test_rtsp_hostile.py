"""twincam-serve on a hostile network: an attacker on 127.0.0.2 holds idle
RTSP connections, trickles requests, sends garbage and an oversized head
while viewers on 127.0.0.1 play; the same and 2 MB header lines on a
machine whose cores are busy leave no thread spinning and a prompt stop; a
spray of wrong passwords is throttled on HTTP and RTSP while the right
password still works; a front end whose stop hangs is named, and the server
ends all the same."""
import base64
import os
import re
import shutil
import signal
import socket
import subprocess
import tempfile
import threading
import time

import pytest

import serve_support

if not shutil.which("ffmpeg") or not shutil.which("htpasswd"):
    pytest.skip("apt-get install ffmpeg apache2-utils", allow_module_level=True)


def start(*args, env=None):
    proc, ports = serve_support.start("--rtsp", "127.0.0.1:0", "--size", "320x240", "--camera", "0", "--webrtc", "off",
                                      *args, schemes=("http", "rtsp"), env=env)
    return proc, ports["http"], ports["rtsp"]


def connect(port, source="127.0.0.2", timeout=5):
    s = socket.socket()
    s.settimeout(timeout)
    s.bind((source, 0))
    s.connect(("127.0.0.1", port))
    return s


def ask(port, request, source):
    """One request from source; the status of its answer, 0 when none came."""
    with connect(port, source) as s:
        s.sendall(request.encode())
        try:
            m = re.match(rb"(?:RTSP|HTTP)/1\.[01] (\d+)", s.recv(4096))
        except OSError:
            return 0
        return int(m.group(1)) if m else 0


class Attacker:
    """From 127.0.0.2 until ended: idle connections kept at `idle` (more than
    one address may hold; those the server closes are opened again), with
    half_heads a third of them holding half a request head; and each of
    `senders` (called with the attacker) in a thread of its own."""

    def __init__(self, port, senders, idle=40, half_heads=False):
        self.port, self.stop, self.idle, self.count, self.half_heads = port, threading.Event(), [], idle, half_heads
        self.threads = [threading.Thread(target=self.hold, daemon=True)] + [
            threading.Thread(target=f, args=(self,), daemon=True) for f in senders]
        for t in self.threads:
            t.start()

    def hold(self):
        while not self.stop.is_set():
            self.idle = [s for s in self.idle if s.fileno() >= 0]
            for n in range(self.count - len(self.idle)):
                try:
                    s = connect(self.port, timeout=1)
                    if self.half_heads and n % 3 == 0:
                        s.send(b"OPTIONS rtsp://127.0.0.1/cam0 RTSP/1.0\r\nCSeq: 1\r\nUser-")
                    self.idle.append(s)
                except OSError:
                    break
            self.stop.wait(0.5)
            for s in list(self.idle):  # closed by the server: open another
                try:
                    s.setblocking(False)
                    if s.recv(1) == b"":
                        s.close()
                except BlockingIOError:
                    pass
                except OSError:
                    s.close()

    def end(self):
        self.stop.set()
        for t in self.threads:
            t.join()
        for s in self.idle:
            s.close()


def trickle(attacker):
    """A request head a byte at a time."""
    request = b"DESCRIBE rtsp://127.0.0.1/cam0 RTSP/1.0\r\nCSeq: 1\r\n" + b"X-Slow: y\r\n" * 100
    while not attacker.stop.is_set():
        try:
            with connect(attacker.port) as s:
                for byte in request:
                    if attacker.stop.wait(0.2):
                        return
                    s.send(bytes([byte]))
        except OSError:
            pass


def sending(payload, every, answered=False):
    """A sender of payload() on a connection of its own every so often,
    closed at once or once answered."""
    def send(attacker):
        while not attacker.stop.wait(every):
            try:
                with connect(attacker.port, timeout=1) as s:
                    s.sendall(payload())
                    if answered:
                        s.recv(100)
            except OSError:
                pass
    return send


def noise(most):
    return lambda: os.urandom(int.from_bytes(os.urandom(2), "big") % most + 1)


LONG_LINE = b"DESCRIBE rtsp://127.0.0.1/cam0 RTSP/1.0\r\nCSeq: 2\r\nX-Long: " + b"x" * (2 << 20) + b"\r\n\r\n"


def test_viewers_play_through_idle_trickling_garbage_and_oversized_heads():
    proc, _, rtsp = start("--head-timeout", "3")
    url = "rtsp://127.0.0.1:%d/cam0" % rtsp
    attacker = Attacker(rtsp, (trickle, sending(lambda: os.urandom(2000), 0.1, answered=True)))
    try:
        time.sleep(1)
        with tempfile.TemporaryDirectory() as d:
            raw = os.path.join(d, "out.gray")
            player = subprocess.Popen(["ffmpeg", "-v", "error", "-rtsp_transport", "tcp", "-i", url, "-t", "10",
                                       "-fps_mode", "passthrough", "-f", "rawvideo", "-pix_fmt", "gray", raw],
                                      stdin=subprocess.DEVNULL)
            # Oversized heads get 400 and are closed (from an address with room); short-lived viewers all start.
            with connect(rtsp, "127.0.0.3") as s:
                s.sendall(b"OPTIONS " + url.encode() + b" RTSP/1.0\r\nCSeq: 1\r\n" + b"X-Pad: " + b"a" * 40000)
                assert b" 400 " in s.recv(200), "an oversized head is refused"
            for _ in range(5):
                probe = subprocess.run(["ffprobe", "-v", "error", "-rtsp_transport", "tcp", "-show_entries",
                                        "stream=codec_name", "-of", "csv=p=0", url],
                                       capture_output=True, text=True, timeout=20)
                assert probe.stdout.strip() == "h264", probe.stderr
            assert player.wait(30) == 0
            frames = os.path.getsize(raw) // (320 * 240)
            assert frames >= 9 * 25, "the viewer played throughout: %d frames" % frames
    finally:
        attacker.end()
        proc.terminate()
        proc.wait(20)


def signing_in(directory):
    """The server, asking for alice's password ("sesame")."""
    users = os.path.join(directory, "users")
    subprocess.run(["htpasswd", "-B", "-b", "-c", users, "alice", "sesame"], check=True, capture_output=True)
    return start("--auth-file", users)


def test_a_password_spray_is_throttled_on_http_and_rtsp():
    with tempfile.TemporaryDirectory() as d:
        proc, http, rtsp = signing_in(d)
        try:
            def basic(password):
                return base64.b64encode(b"alice:" + password.encode()).decode()
            get = "GET /stats HTTP/1.1\r\nHost: x\r\nAuthorization: Basic %s\r\nConnection: close\r\n\r\n"
            spray = [ask(http, get % basic("guess%d" % n), "127.0.0.2") for n in range(12)]
            assert spray == [401] * 10 + [429] * 2
            assert ask(http, get % basic("sesame"), "127.0.0.2") == 429, "no check for a throttled address"
            describe = "DESCRIBE rtsp://127.0.0.1:%d/cam0 RTSP/1.0\r\nCSeq: 1\r\nAuthorization: Basic %%s\r\n\r\n" % rtsp
            assert ask(rtsp, describe % basic("sesame"), "127.0.0.2") == 503, "throttled on RTSP too"
            assert ask(http, get % basic("sesame"), "127.0.0.1") == 200
            spray = [ask(rtsp, describe % basic("guess%d" % n), "127.0.0.3") for n in range(12)]
            assert spray == [401] * 10 + [503] * 2
            probe = subprocess.run(["ffprobe", "-v", "error", "-show_entries", "stream=codec_name", "-of", "csv=p=0",
                                    "rtsp://alice:sesame@127.0.0.1:%d/cam0" % rtsp],
                                   capture_output=True, text=True, timeout=20)
            assert probe.stdout.strip() == "h264", probe.stderr
            # Credentials that passed before pass from a throttled address too.
            assert ask(http, get % basic("sesame"), "127.0.0.2") == 200
            metrics = ask_text(http, get.replace("/stats", "/metrics") % basic("sesame"))
            assert re.search(r"^twincam_auth_failures_total 20$", metrics, re.M)
            assert re.search(r"^twincam_auth_throttled_total [3-9]$", metrics, re.M)
        finally:
            proc.terminate()
            proc.wait(20)
        log = serve_support.log(proc)
        assert log.count("failed sign-ins from 127.0.0.2") == 1 and log.count("from 127.0.0.3") == 1


def test_rtsp_over_http_asks_for_sign_in_and_plays_the_main_and_sub_streams():
    # The HTTP tunnel (a GET and a POST tied by x-sessioncookie), on the RTSP port, as proxies let through.
    with tempfile.TemporaryDirectory() as d:
        proc, _, rtsp = signing_in(d)
        try:
            def play(credentials, path):
                return subprocess.run(["ffmpeg", "-v", "error", "-rtsp_transport", "http", "-i", "rtsp://%s127.0.0.1:%d/%s"
                                       % (credentials, rtsp, path), "-frames:v", "30", "-f", "null", "-"],
                                      capture_output=True, text=True, timeout=60)
            for path in ("cam0", "cam0/sub"):
                run = play("alice:sesame@", path)
                assert run.returncode == 0, (path, run.stderr)
            for credentials in ("", "alice:guess@"):
                run = play(credentials, "cam0")
                assert run.returncode != 0 and "401" in run.stderr, run.stderr
            # Counted by what arrives: rtspsrc's own PAUSE as it stops may find the tunnel already closing.
            units = os.path.join(d, "gst.h264")
            gst = subprocess.run(["gst-launch-1.0", "-q", "rtspsrc", "location=rtsph://alice:sesame@127.0.0.1:%d/cam0" % rtsp,
                                  "!", "rtph264depay", "!", "h264parse", "!", "video/x-h264,stream-format=byte-stream,alignment=au",
                                  "!", "identity", "eos-after=40", "!", "filesink", "location=" + units],
                                 capture_output=True, text=True, timeout=60)
            assert len(serve_support.sei_reader().parse(open(units, "rb").read())) >= 30, gst.stderr
        finally:
            proc.terminate()
            assert proc.wait(20) == 0


def ask_text(port, request):
    with connect(port, "127.0.0.1") as s:
        s.sendall(request.encode())
        data = b""
        while chunk := s.recv(65536):
            data += chunk
    return data.decode()


def cpu_seconds(pid):
    """The process's user and system time so far."""
    with open("/proc/%d/stat" % pid) as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


def cpu_over(pid, seconds):
    start = cpu_seconds(pid)
    time.sleep(seconds)
    return (cpu_seconds(pid) - start) / seconds


def test_an_attack_on_a_loaded_machine_leaves_no_busy_thread_and_a_prompt_stop():
    load = [subprocess.Popen(["yes"], stdout=subprocess.DEVNULL) for _ in range(2)]
    proc, _, rtsp = start()
    url = "rtsp://127.0.0.1:%d/cam0" % rtsp
    try:
        time.sleep(2)
        before = cpu_over(proc.pid, 2)
        # 300 idle connections, a third with half a head; six senders of random bytes and 2 MB header lines.
        attacker = Attacker(rtsp, [sending(noise(20000), 0.02)] * 2 + [sending(lambda: LONG_LINE, 0.02)] * 4, idle=300,
                            half_heads=True)
        with tempfile.TemporaryDirectory() as d:
            raw = os.path.join(d, "out.gray")
            player = subprocess.Popen(["ffmpeg", "-v", "error", "-rtsp_transport", "tcp", "-i", url, "-t", "15",
                                       "-fps_mode", "passthrough", "-f", "rawvideo", "-pix_fmt", "gray", raw],
                                      stdin=subprocess.DEVNULL)
            deadline, probes = time.monotonic() + 15, 0
            while time.monotonic() < deadline:
                probe = subprocess.run(["ffprobe", "-v", "error", "-rtsp_transport", "tcp", "-show_entries",
                                        "stream=codec_name", "-of", "csv=p=0", url],
                                       capture_output=True, text=True, timeout=30)
                assert probe.stdout.strip() == "h264", probe.stderr
                probes += 1
                time.sleep(0.5)
            attacker.end()
            assert player.wait(60) == 0
            # Whatever the load, a viewer that played throughout has more than a few seconds of frames.
            assert os.path.getsize(raw) // (320 * 240) >= 5 * 25
        time.sleep(2)
        after = cpu_over(proc.pid, 2)
        assert after < before + 0.3, "the server's CPU after the attack: %.2f cores, before: %.2f" % (after, before)
        proc.send_signal(signal.SIGINT)
        try:
            proc.wait(5)
        except subprocess.TimeoutExpired:
            raise AssertionError("SIGINT did not end the server within 5 s")
    finally:
        for p in load:
            p.kill()
            p.wait()
        proc.kill()
        proc.wait()
    log = serve_support.log(proc)
    assert "CRITICAL" not in log, log[-2000:]


def test_a_front_end_whose_stop_hangs_is_named_and_the_server_still_ends_within_5_s():
    proc, _, _ = start(env={"TWINCAM_SERVE_TEST_HANG_STOP": "RTSP"})
    time.sleep(1)
    proc.terminate()
    asked = time.monotonic()
    try:
        code = proc.wait(10)
    finally:
        proc.kill()
    assert time.monotonic() - asked < 5
    assert code == 1
    assert "the RTSP front end did not stop within 3 s" in serve_support.log(proc)
