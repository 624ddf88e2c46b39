"""Every H.264 access unit twincam-serve encodes says when its frame was
captured: the SEI read back, by the package's reader, from what an RTSP
client receives and from a recorded segment, names the camera and the
sequence that the same frame's pixels carry, and a UTC time just past."""
import glob
import os
import runpy
import subprocess
import tempfile
import time
import types

import pytest

import serve_support

if not os.path.exists("/usr/bin/ffmpeg"):
    pytest.skip("apt-get install ffmpeg", allow_module_level=True)
try:  # the package's reader; a sanitized build's module cannot load here, the reader alone can
    from twincam import sei
except ImportError:
    sei = types.SimpleNamespace(**runpy.run_path(
        os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "python", "twincam", "sei.py"),
        run_name="twincam_sei"))

WIDTH, HEIGHT = 320, 240


def received(url, frames, directory):
    """The stream's access units as received, and the same frames' stamps as decoded."""
    h264, gray = os.path.join(directory, "s.h264"), os.path.join(directory, "s.gray")
    subprocess.run(["ffmpeg", "-v", "error", "-nostdin", "-rtsp_transport", "tcp", "-i", url, "-map", "0:v", "-c", "copy",
                    "-frames:v", str(frames), "-f", "h264", "-y", h264, "-map", "0:v", "-frames:v", str(frames), "-f",
                    "rawvideo", "-pix_fmt", "gray", "-y", gray], check=True, timeout=60)
    raw, size = open(gray, "rb").read(), WIDTH * HEIGHT
    return open(h264, "rb").read(), [serve_support.stamp(raw[i:i + size], WIDTH, HEIGHT)
                                     for i in range(0, len(raw) - size + 1, size)]


def test_each_frame_says_which_camera_captured_it_and_when():
    with tempfile.TemporaryDirectory() as d:
        proc, ports = serve_support.start("--rtsp", "127.0.0.1:0", "--size", "%dx%d" % (WIDTH, HEIGHT), "--webrtc", "off",
                                          "--record", os.path.join(d, "rec"), "--record-segment", "2",
                                          schemes=("http", "rtsp"))
        try:
            units, stamps = received("rtsp://127.0.0.1:%d/cam1" % ports["rtsp"], 30, d)
            captures = sei.parse(units)
            assert len(captures) == len(stamps) == 30, (len(captures), len(stamps))
            # The same frames: the SEI's camera and sequence are what the pixels say.
            assert [(c[0].camera, c[0].sequence) for c in captures] == [tuple(s) for s in stamps], (captures[:3], stamps[:3])
            utc = [c[0].utc_ns for c in captures]
            camera = [c[0].camera_ns for c in captures]
            assert utc == sorted(utc) and camera == sorted(camera)
            assert 0 <= time.time_ns() - utc[-1] < 10e9, "captured just before it was received"
            # A frame period apart on either clock (30 fps), whatever the delivery's own timing.
            gaps = sorted(b - a for a, b in zip(camera, camera[1:]))
            assert 20e6 < gaps[len(gaps) // 2] < 50e6, gaps

            deadline = time.monotonic() + 30
            while not glob.glob(os.path.join(d, "rec", "cam0", "*.mp4")) and time.monotonic() < deadline:
                time.sleep(0.2)
            segment = sorted(glob.glob(os.path.join(d, "rec", "cam0", "*.mp4")))[0]
            recorded = subprocess.run(["ffmpeg", "-v", "error", "-i", segment, "-c", "copy", "-bsf:v", "h264_mp4toannexb",
                                       "-f", "h264", "-"], capture_output=True, check=True, timeout=60).stdout
            captures = sei.parse(recorded)
            assert captures and all(len(c) == 1 and c[0].camera == 0 for c in captures)
            sequences = [c[0].sequence for c in captures]
            assert sequences == sorted(set(sequences)), "every frame once, in order"
        finally:
            proc.terminate()
            assert proc.wait(20) == 0
