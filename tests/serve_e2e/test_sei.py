"""Every H.264 access unit twincam-serve encodes says when its frame was
captured: the SEI read back, by the package's reader, from what an RTSP
client receives, from a recorded segment and from the capture tool's MP4,
names the camera and the sequence that the same frame's pixels carry, and
a UTC time just past."""
import glob
import os
import subprocess
import tempfile
import time

import pytest

import serve_support

if not os.path.exists("/usr/bin/ffmpeg"):
    pytest.skip("apt-get install ffmpeg", allow_module_level=True)
sei = serve_support.sei_reader()

WIDTH, HEIGHT = 320, 240


def received(url, frames, directory):
    """The stream's access units as received, and the same frames' stamps as decoded."""
    units, gray = serve_support.h264_frames(url, frames, directory, WIDTH, HEIGHT)
    return units, [serve_support.stamp(g, WIDTH, HEIGHT) for g in gray]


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


def test_the_capture_tools_mp4_says_it_too():
    tool = os.environ.get("TWINCAM_CAPTURE_TOOL")
    if not tool:
        pytest.skip("the capture tool is not built")
    with tempfile.TemporaryDirectory() as d:
        subprocess.run([tool, "--camera", "0", "--camera", "1", "--format", "mp4", "--frames", "20", "--size",
                        "%dx%d" % (WIDTH, HEIGHT), "--output", d],
                       check=True, capture_output=True, timeout=60)
        for camera in (0, 1):
            units, gray = serve_support.h264_frames(os.path.join(d, "cam%d.mp4" % camera), 0, d, WIDTH, HEIGHT, rtsp=False)
            captures = sei.parse(units)
            assert len(captures) == len(gray) == 20
            assert [(c[0].camera, c[0].sequence) for c in captures] == \
                [tuple(serve_support.stamp(g, WIDTH, HEIGHT)) for g in gray]
            assert 0 <= time.time_ns() - captures[-1][0].utc_ns < 60e9
