"""The server notices: motion in footage the test makes (a still scene with
sensor-like noise and a slow brightness swing, the same with a bright object
crossing it for 2 s) and a camera unplugged for a while, as /events, hooks
and /metrics tell them."""
import http.client
import json
import os
import re
import signal
import socket
import subprocess
import tempfile
import threading
import time
import urllib.request

import pytest

import serve_support

pytestmark = pytest.mark.skipif(not os.path.exists("/usr/bin/ffmpeg"), reason="ffmpeg is not installed")

SIZE = "320x180"


class Events:
    """GET /events, read on a thread of its own: the state first, then each event."""

    def __init__(self, port):
        self.conn = http.client.HTTPConnection("127.0.0.1", port, timeout=60)
        self.conn.request("GET", "/events")
        self.response = self.conn.getresponse()
        assert self.response.status == 200
        assert self.response.getheader("Content-Type") == "text/event-stream"
        self.messages = []
        self.lock = threading.Lock()
        threading.Thread(target=self._read, daemon=True).start()

    def _read(self):
        kind = None
        for raw in self.response:
            line = raw.decode().rstrip("\n")
            if line.startswith("event: "):
                kind = line[7:]
            elif line.startswith("data: "):
                with self.lock:
                    self.messages.append((kind, json.loads(line[6:]), time.monotonic()))

    def wait(self, until, seconds):
        deadline = time.monotonic() + seconds
        while time.monotonic() < deadline:
            with self.lock:
                if until(self.messages):
                    return list(self.messages)
            time.sleep(0.1)
        with self.lock:
            raise AssertionError("not seen in %d s: %s" % (seconds, self.messages))


def edges(messages, channel):
    return [(kind, e) for kind, e, _ in messages if kind != "state" and e.get("channel") == channel]


def test_motion_and_a_lost_camera_reach_events_hooks_and_metrics():
    with tempfile.TemporaryDirectory() as d:
        said = os.path.join(d, "hooks.txt")
        line = 'echo "$TWINCAM_EVENT $TWINCAM_CHANNEL $TWINCAM_TIME $TWINCAM_SHARE" >> ' + said
        hooks = [arg for kind in ("motion-start", "motion-end", "camera-lost", "camera-back")
                 for arg in ("--hook", kind + "=" + line)]
        env = {"TWINCAM_SIM_STAMP": "0", "TWINCAM_SIM_SOURCE_0": serve_support.footage(os.path.join(d, "cross.mp4"), True),
               "TWINCAM_SIM_SOURCE_1": serve_support.footage(os.path.join(d, "still.mp4"), False), "TWINCAM_SIM_UNPLUG_1": "1+2"}
        proc, ports = serve_support.start("--size", SIZE, "--rtsp", "off", "--webrtc", "off", "--onvif", "off", *hooks,
                                          "--hook", "camera-lost=exec sleep 60", "--hook-timeout", "2", env=env)
        try:
            events = Events(ports["http"])
            seen = events.wait(lambda m: any(k == "motion-end" for k, _ in edges(m, "cam0")) and
                               any(k == "camera-back" for k, _ in edges(m, "cam1")), 40)
            kind, state, _ = seen[0]
            assert kind == "state" and set(state) == {"cam0", "cam1"}

            # One crossing: its start, then its end once the box has gone for the off delay (2 s).
            cam0 = edges(seen, "cam0")
            assert [k for k, _ in cam0[:2]] == ["motion-start", "motion-end"], cam0
            start, end = (time_of(e) for _, e in cam0[:2])
            assert 2.5 <= end - start <= 6, cam0
            assert cam0[0][1]["share"] >= 0.02
            # The still camera: lost and back, never moving.
            cam1 = edges(seen, "cam1")
            assert [k for k, _ in cam1] == ["camera-lost", "camera-back"], cam1
            assert "camera 1" in cam1[0][1]["reason"]

            metrics = urllib.request.urlopen("http://127.0.0.1:%d/metrics" % ports["http"], timeout=10).read().decode()
            assert re.search(r'^twincam_events_total\{kind="motion-start",channel="cam0"\} [1-9]', metrics, re.M)
            assert 'twincam_events_total{kind="camera-lost",channel="cam1"} 1\n' in metrics

            # The hooks said the same, at the same times; the one that hung was killed on time.
            expected = {(k, e["channel"], e["time"]) for k, e in cam0[:2] + cam1}
            deadline = time.monotonic() + 10
            while time.monotonic() < deadline:
                told = {tuple(l.split()[:3]) for l in open(said).read().splitlines()} if os.path.exists(said) else set()
                if expected <= told and "was killed" in serve_support.log(proc):
                    break
                time.sleep(0.2)
            assert expected <= told, (expected, told)
            assert "hook 'exec sleep 60' was killed: it ran past --hook-timeout" in serve_support.log(proc)
        finally:
            proc.terminate()
            proc.wait(timeout=10)


def test_a_mask_over_the_crossing_and_noise_alone_give_no_motion():
    with tempfile.TemporaryDirectory() as d:
        env = {"TWINCAM_SIM_STAMP": "0", "TWINCAM_SIM_SOURCE_0": serve_support.footage(os.path.join(d, "cross.mp4"), True),
               "TWINCAM_SIM_SOURCE_1": serve_support.footage(os.path.join(d, "still.mp4"), False)}
        # The box runs from 36% to 61% of the height.
        proc, ports = serve_support.start("--size", SIZE, "--rtsp", "off", "--webrtc", "off", "--onvif", "off",
                                          "--motion-mask", "0,30,100,40", env=env)
        try:
            events = Events(ports["http"])
            time.sleep(14)  # past a whole crossing
            with events.lock:
                moved = [m for m in events.messages if m[0] != "state"]
            assert moved == []
        finally:
            proc.terminate()
            proc.wait(timeout=10)


def time_of(event):
    """An event's RFC 3339 time in seconds since the epoch."""
    stamp = event["time"]
    assert re.fullmatch(r"\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z", stamp), stamp
    return time.mktime(time.strptime(stamp[:19], "%Y-%m-%dT%H:%M:%S")) + float(stamp[19:23])


def test_a_reload_that_turns_motion_off_ends_the_motions_on():
    with tempfile.TemporaryDirectory() as d:
        conf = os.path.join(d, "serve.conf")
        with open(conf, "w") as f:
            f.write('rtsp = "off"\nwebrtc = "off"\nonvif = "off"\nsize = "320x240"\nmotion = "on"\n')
        # The test pattern moves all the time: both cameras' motion is on.
        proc, ports = serve_support.start("--config", conf)
        try:
            events = Events(ports["http"])
            events.wait(lambda m: all(any(k == "motion-start" for k, _ in edges(m, c)) for c in ("cam0", "cam1")), 20)
            with open(conf, "w") as f:
                f.write('rtsp = "off"\nwebrtc = "off"\nonvif = "off"\nsize = "320x240"\nmotion = "off"\n')
            proc.send_signal(signal.SIGHUP)
            seen = events.wait(lambda m: all(any(k == "motion-end" for k, _ in edges(m, c)) for c in ("cam0", "cam1")), 10)
            time.sleep(2)
            with events.lock:
                after = events.messages[len(seen):]
            assert not [m for m in after if m[0] == "motion-start"], after
            assert "SIGHUP: motion detection is off" in serve_support.log(proc)
            assert "it applies when the server" not in serve_support.log(proc), "motion applies without a restart"
        finally:
            proc.terminate()
            proc.wait(timeout=10)


def test_a_completed_segment_and_a_push_that_fails_are_events_too():
    with tempfile.TemporaryDirectory() as d:
        said = os.path.join(d, "segments.txt")
        with socket.socket() as s:  # a port nobody listens on
            s.bind(("127.0.0.1", 0))
            nobody = s.getsockname()[1]
        proc, ports = serve_support.start(
            "--camera", "0", "--size", "320x240", "--rtsp", "off", "--webrtc", "off", "--onvif", "off", "--motion", "off",
            "--record", os.path.join(d, "rec"), "--record-segment", "1",
            "--push", "rtsp://user:secret@127.0.0.1:%d/x" % nobody,
            "--hook", 'segment-complete=echo "$TWINCAM_CHANNEL $TWINCAM_FILE" >> ' + said)
        try:
            events = Events(ports["http"])
            seen = events.wait(lambda m: sum(k == "segment-complete" for k, _, _ in m) >= 2 and
                               any(k == "push-down" for k, _, _ in m), 30)
            down = [e for k, e, _ in seen if k == "push-down"][0]
            assert down["channel"] == "cam0" and "secret" not in down["target"] and str(nobody) in down["target"]
            done = [e for k, e, _ in seen if k == "segment-complete"]
            assert all(e["channel"] == "cam0" and 0.5 < e["duration"] < 3 for e in done), done
            # Complete means there: under its own name, in the recordings' folder.
            assert all(os.path.isfile(e["file"]) and e["file"].startswith(os.path.join(d, "rec")) for e in done), done
            deadline = time.monotonic() + 10
            while time.monotonic() < deadline and not (os.path.exists(said) and open(said).read().count("cam0 ") >= 2):
                time.sleep(0.2)
            assert open(said).read().count("cam0 " + os.path.join(d, "rec")) >= 2
        finally:
            proc.terminate()
            proc.wait(timeout=10)
