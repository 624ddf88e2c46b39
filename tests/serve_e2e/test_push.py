"""twincam-serve pushing to real receivers the tests start on 127.0.0.1:
GStreamer's RTSP server taking RECORD, ffmpeg's own RTSP listener, nginx's
RTMP module and ffmpeg as an SRT listener. What each decodes carries the pushed camera's stamps, rising,
at the served rate; a receiver that goes away and comes back gets the push
again, a receiver that stops reading costs the server no memory, a wrong
password is one log line, and no secret shows anywhere."""
import json
import os
import re
import shutil
import signal
import socket
import subprocess
import tempfile
import time
import urllib.request

import pytest

import serve_support

HERE = os.path.dirname(os.path.abspath(__file__))
WIDTH, HEIGHT, FPS = 320, 240, 30
OPENER = urllib.request.build_opener(urllib.request.ProxyHandler({}))
RTMP_MODULE = "/usr/lib/nginx/modules/ngx_rtmp_module.so"
for tool in ("ffmpeg", "nginx"):
    if not shutil.which(tool):
        pytest.skip("scripts/deps.sh servers installs ffmpeg and nginx", allow_module_level=True)
if not os.path.exists(RTMP_MODULE):
    pytest.skip("scripts/deps.sh servers installs libnginx-mod-rtmp", allow_module_level=True)


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


class Receiver:
    """A receiver's processes; each run decodes what it gets to a file of 8-bit gray pictures of its own."""

    def __init__(self, directory, name):
        self.directory, self.name = directory, name
        self.port = free_port()
        self.procs, self.outputs = [], []

    def next_out(self):
        self.outputs.append(os.path.join(self.directory, "%s.%d.gray" % (self.name, len(self.outputs))))
        return self.outputs[-1]

    def spawn(self, *command):
        self.procs.append(subprocess.Popen(command, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True))
        return self.procs[-1]

    def stop(self):
        for p in self.procs:
            p.send_signal(signal.SIGCONT)
            p.terminate()
        for p in self.procs:
            try:
                p.wait(10)
            except subprocess.TimeoutExpired:
                p.kill()
                p.wait()
        self.procs = []

    def pause(self, paused):
        """Stops reading (its socket fills) or reads again."""
        for p in self.procs:
            p.send_signal(signal.SIGSTOP if paused else signal.SIGCONT)

    def frames(self, run=-1):
        """(camera, sequence) of every frame of a run, None where no stamp reads."""
        size = WIDTH * HEIGHT
        try:
            with open(self.outputs[run], "rb") as f:
                data = f.read()
        except (FileNotFoundError, IndexError):
            return []
        return [serve_support.stamp(data[i:i + size], WIDTH, HEIGHT) for i in range(0, len(data) - size + 1, size)]


class RtspReceiver(Receiver):
    def __init__(self, directory, user=None, password=None):
        super().__init__(directory, "rtsp")
        self.credentials = [user, password] if user else []

    def start(self):
        p = self.spawn("/usr/bin/python3", os.path.join(HERE, "push", "rtsp_receiver.py"), str(self.port),
                       self.next_out(), *self.credentials)
        assert p.stdout.readline().strip() == "ready"


class FfmpegRtspReceiver(Receiver):
    """ffmpeg's own RTSP listener (-rtsp_flags listen), taking one push per run."""

    def __init__(self, directory):
        super().__init__(directory, "ffmpeg-rtsp")

    def start(self):
        self.spawn("ffmpeg", "-v", "error", "-nostdin", "-rtsp_flags", "listen", "-i", "rtsp://127.0.0.1:%d/live" % self.port,
                   "-fps_mode", "passthrough", "-f", "rawvideo", "-pix_fmt", "gray", "-y", self.next_out())


class SrtReceiver(Receiver):
    PASSPHRASE = "srt-passphrase-0123"

    def __init__(self, directory):
        super().__init__(directory, "srt")

    def start(self):
        self.spawn("ffmpeg", "-v", "error", "-nostdin", "-probesize", "65536", "-analyzeduration", "500000", "-i",
                   "srt://127.0.0.1:%d?mode=listener&passphrase=%s" % (
            self.port, self.PASSPHRASE), "-fps_mode", "passthrough", "-f", "rawvideo", "-pix_fmt", "gray", "-y", self.next_out())


class RtmpReceiver(Receiver):
    """nginx taking the push, and a player reading it back from nginx."""

    def __init__(self, directory, stream):
        super().__init__(directory, "rtmp")
        self.stream = stream
        self.conf = os.path.join(directory, "nginx.conf")
        with open(self.conf, "w") as f:
            f.write("load_module %s;\ndaemon off;\nmaster_process off;\npid %s/nginx.pid;\nerror_log %s/nginx.log info;\n"
                    "events { worker_connections 64; }\nrtmp { server { listen 127.0.0.1:%d; application live "
                    "{ live on; record off; } } }\n" % (RTMP_MODULE, directory, directory, self.port))

    def start(self):
        self.spawn("nginx", "-p", self.directory, "-c", self.conf)
        deadline = time.monotonic() + 10
        while time.monotonic() < deadline:
            try:
                socket.create_connection(("127.0.0.1", self.port), timeout=1).close()
                break
            except OSError:
                time.sleep(0.05)
        self.spawn("ffmpeg", "-v", "error", "-nostdin", "-probesize", "32768", "-analyzeduration", "0", "-i",
                   "rtmp://127.0.0.1:%d/live/%s" % (self.port, self.stream), "-fps_mode", "passthrough", "-f", "rawvideo", "-pix_fmt", "gray",
                   "-y", self.next_out())


def stats(port):
    with OPENER.open("http://127.0.0.1:%d/stats" % port, timeout=10) as r:
        return json.loads(r.read())


def pushes(port):
    """Every push's figures, by its masked target."""
    return {p["target"]: dict(p, camera=c["id"]) for c in stats(port)["cameras"] for p in c["pushes"]}


def await_frames(receiver, camera, count, seconds=30):
    """The receiver's latest run once it has decoded count frames of the camera; what it has when time is up."""
    deadline = time.monotonic() + seconds
    while time.monotonic() < deadline:
        frames = [f for f in receiver.frames() if f is not None]
        if len(frames) >= count:
            return frames
        time.sleep(0.2)
    return [f for f in receiver.frames() if f is not None]


def rising(frames, camera):
    """Whether every frame is the camera's, each later than the one before."""
    return all(f[0] == camera for f in frames) and all(b[1] > a[1] for a, b in zip(frames, frames[1:]))


def secrets_hidden(proc, port, *secrets):
    with OPENER.open("http://127.0.0.1:%d/metrics" % port, timeout=10) as r:
        metrics = r.read().decode()
    shown = serve_support.log(proc) + json.dumps(stats(port)) + metrics
    return [s for s in secrets if s in shown]


def steps(frames):
    """The usual step between consecutive stamps: 1 for every frame the camera read, 2 for every other."""
    gaps = sorted(b[1] - a[1] for a, b in zip(frames, frames[1:]))
    return gaps[len(gaps) // 2] if gaps else None


# A constant 8 Mbit/s, padded: enough to fill a stalled receiver's socket buffers within seconds.
FLOOD = ("x264enc tune=zerolatency speed-preset=ultrafast pass=cbr bitrate=8000 key-int-max=30 "
         "option-string=nal-hrd=cbr:filler=1")


def serve(*pushes, encoder=None):
    args = ["--rtsp", "127.0.0.1:0", "--size", "%dx%d" % (WIDTH, HEIGHT), "--fps", str(FPS), "--webrtc", "off",
            "--reopen-max", "1", "--log-level", "debug"] + (["--encoder", encoder] if encoder else [])
    for p in pushes:
        args += ["--push", p]
    return serve_support.start(*args, schemes=("http", "rtsp"))


def test_each_scheme_delivers_the_cameras_stamps_and_resumes_when_its_receiver_returns():
    with tempfile.TemporaryDirectory() as d:
        rtsp, rtmp, srt = RtspReceiver(d, "board7", "rtsp-secret"), RtmpReceiver(d, "cam1"), SrtReceiver(d)
        listener = FfmpegRtspReceiver(d)
        # camera, and the step of its stream's stamps
        receivers = [(rtsp, 0, 1), (listener, 1, 1), (rtmp, 1, 1), (srt, 0, 2)]
        for r, _, _ in receivers:
            r.start()
        proc, ports = serve("0=rtsp://board7:rtsp-secret@127.0.0.1:%d/live" % rtsp.port,
                            "1=rtsp://127.0.0.1:%d/live" % listener.port,
                            "1=rtmp://127.0.0.1:%d/live/cam{camera}" % rtmp.port,
                            "0/sub=srt://127.0.0.1:%d?streamid=board7&passphrase=%s" % (srt.port, SrtReceiver.PASSPHRASE))
        viewer = subprocess.Popen(["ffmpeg", "-v", "error", "-nostdin", "-rtsp_transport", "tcp", "-i",
                                   "rtsp://127.0.0.1:%d/cam1" % ports["rtsp"], "-t", "25", "-f", "null", "-"],
                                  stderr=subprocess.PIPE, text=True)
        try:
            for r, camera, step in receivers:
                frames = await_frames(r, camera, 45)
                assert len(frames) >= 45 and rising(frames, camera), (r.name, frames[:5], frames[-5:],
                                                                      pushes(ports["http"]), serve_support.log(proc))
                assert steps(frames) == step, (r.name, "the served rate", steps(frames))

            for r, _, _ in receivers:
                r.stop()
            time.sleep(5)
            for r, _, _ in receivers:
                r.start()
            returned = time.monotonic()
            for r, camera, _ in receivers:
                frames = await_frames(r, camera, 1, seconds=20)
                assert frames and rising(frames, camera), (r.name, str(frames), pushes(ports["http"]), serve_support.log(proc))
                print(r.name, "resumed after %.1f s" % (time.monotonic() - returned))
            after = time.monotonic() - returned
            assert after < 3, "the pushes resumed %.1f s after their receivers returned" % after

            assert viewer.wait(60) == 0, viewer.stderr.read()
            camera = stats(ports["http"])["cameras"][1]
            assert camera["open"] and camera["state"] == "delivering"
            figures = pushes(ports["http"])
            assert all(p["reconnects"] >= 1 and p["sent_bytes"] > 0 for p in figures.values()), figures
            log = serve_support.log(proc)
            for target in figures:
                assert log.count("to %s failed" % target) == 1, (target, log)
                assert log.count("to %s is sending again" % target) == 1, (target, log)
            assert "rtsp://board7:***@127.0.0.1" in json.dumps(figures)
            assert secrets_hidden(proc, ports["http"], "rtsp-secret", SrtReceiver.PASSPHRASE) == []
        finally:
            viewer.kill()
            proc.terminate()
            code = proc.wait(20)
            print(serve_support.log(proc))
            for r, _, _ in receivers:
                r.stop()
        assert code == 0, serve_support.log(proc)


def test_a_receiver_that_stops_reading_costs_no_memory_and_a_wrong_password_is_one_line():
    with tempfile.TemporaryDirectory() as d:
        guarded, rtsp = RtspReceiver(d, "board7", "right"), RtspReceiver(os.path.join(d), None)
        rtsp.name = "rtsp-open"
        rtmp, srt, srt_guarded = RtmpReceiver(d, "cam0"), SrtReceiver(d), SrtReceiver(d)
        srt_guarded.name = "srt-guarded"
        receivers = [(rtsp, 0), (rtmp, 0), (srt, 1)]
        for r in (guarded, rtsp, rtmp, srt, srt_guarded):
            r.start()
        proc, ports = serve("0=rtsp://board7:wrong-password@127.0.0.1:%d/live" % guarded.port,
                            "0=rtsp://127.0.0.1:%d/live" % rtsp.port,
                            "0=rtmp://127.0.0.1:%d/live/cam0" % rtmp.port,
                            "1=srt://127.0.0.1:%d?passphrase=%s" % (srt.port, SrtReceiver.PASSPHRASE),
                            "1=srt://127.0.0.1:%d?passphrase=wrong-passphrase-99" % srt_guarded.port, encoder=FLOOD)
        try:
            for r, camera in receivers:
                assert len(await_frames(r, camera, 30)) >= 30, r.name
            before = stats(ports["http"])["rss_kib"]
            for r, _ in receivers:
                r.pause(True)
            time.sleep(10)
            halfway = stats(ports["http"])["rss_kib"]
            time.sleep(10)
            stalled = stats(ports["http"])["rss_kib"]
            figures = pushes(ports["http"])
            for r, _ in receivers:
                r.pause(False)
            print("resident %d KiB before, %d after 10 s of stalled receivers, %d after 20 s" % (before, halfway, stalled))
            # Each push holds at most its queue (2 s of this 8 Mbit/s stream) and its sender's buffers, which
            # come and go as a sender whose receiver no longer answers is torn down and tried again; what
            # 20 s of stream would take (20 MB a push) is never held. (A sanitized server keeps what it
            # frees in quarantine: its size says nothing of what is held.)
            assert serve_support.SANITIZED or stalled - before < len(receivers) * 4 * 1024, (before, halfway, stalled)
            dropped = {t: p["dropped_frames"] for t, p in figures.items() if "***" not in t}
            assert all(n > 0 for n in dropped.values()), dropped

            failing = figures["rtsp://board7:***@127.0.0.1:%d/live" % guarded.port]
            assert failing["state"] == "retrying" and failing["reconnects"] == 0, failing
            lines = [l for l in serve_support.log(proc).splitlines() if "rtsp://board7:***@" in l]
            assert len(lines) == 1 and re.search("401|[Uu]nauthori[sz]ed", lines[0]), lines
            refused = "srt://127.0.0.1:%d?passphrase=***" % srt_guarded.port
            lines = [l for l in serve_support.log(proc).splitlines() if refused in l]
            assert len(lines) == 1 and "refused the passphrase" in lines[0], lines
            assert secrets_hidden(proc, ports["http"], "wrong-password", SrtReceiver.PASSPHRASE, "wrong-passphrase-99") == []
        finally:
            proc.terminate()
            code = proc.wait(20)
            print(serve_support.log(proc))
            for r in (guarded, rtsp, rtmp, srt, srt_guarded):
                r.stop()
        assert code == 0, serve_support.log(proc)
