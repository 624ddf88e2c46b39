"""Every H.264 access unit twincam-serve encodes says when its frame was
captured: the SEI read back, by the package's reader, from what an RTSP
client receives, from a recorded segment and from the capture tool's MP4,
names the camera and the sequence that the same frame's pixels carry, and
a UTC time just past; an RTSP receiver maps each frame's RTP time through
the sender reports to the same capture time."""
import glob
import os
import re
import socket
import struct
import subprocess
import tempfile
import threading
import time
import urllib.request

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


def built_tool(variable):
    """A program of ours the test environment names, or the test is skipped."""
    if not os.environ.get(variable):
        pytest.skip("%s: the program is not built" % variable)
    return os.environ[variable]


def test_the_capture_tools_mp4_says_it_too():
    tool = built_tool("TWINCAM_CAPTURE_TOOL")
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


NTP_TO_UNIX = 2208988800


class RtpOverRtsp:
    """A minimal RTSP client, as any RFC 3550 receiver reads: DESCRIBE, SETUP
    over TCP (interleaved channels 0 and 1), PLAY; then, for the seconds
    given, the video's access units by RTP time and the sender reports'
    pairs of NTP time (as Unix ns) and RTP time."""

    def __init__(self, url, seconds):
        self.units, self.reports, self.cseq = {}, [], 0
        host, port = url.split("/")[2].split(":")
        with socket.create_connection((host, int(port)), timeout=10) as self.sock:
            self.pending = b""
            sdp = self.ask("DESCRIBE", url, "Accept: application/sdp\r\n")
            control = re.search(r"m=video.*?a=control:(\S+)", sdp, re.S).group(1)
            track = control if control.startswith("rtsp://") else url.rstrip("/") + "/" + control
            self.ask("SETUP", track, "Transport: RTP/AVP/TCP;unicast;interleaved=0-1\r\n")
            self.ask("PLAY", url, "Range: npt=0-\r\n")
            deadline = time.monotonic() + seconds
            while time.monotonic() < deadline:
                channel, data = self.packet()
                (self.rtp if channel == 0 else self.rtcp)(data)

    def read(self, n):
        while len(self.pending) < n:
            chunk = self.sock.recv(65536)
            assert chunk, "the server closed the connection"
            self.pending += chunk
        data, self.pending = self.pending[:n], self.pending[n:]
        return data

    def ask(self, method, uri, headers):
        self.cseq += 1
        session = "Session: %s\r\n" % self.session if self.cseq > 2 else ""
        self.sock.sendall(("%s %s RTSP/1.0\r\nCSeq: %d\r\n%s%s\r\n" % (method, uri, self.cseq, session, headers)).encode())
        while b"\r\n\r\n" not in self.pending:
            self.pending += self.sock.recv(65536)
        head, self.pending = self.pending.split(b"\r\n\r\n", 1)
        head = head.decode()
        assert head.startswith("RTSP/1.0 200"), head
        length = re.search(r"Content-Length: *(\d+)", head, re.I)
        body = self.read(int(length.group(1))).decode() if length else ""
        found = re.search(r"Session: *([^;\r\n]+)", head, re.I)
        if found:
            self.session = found.group(1)
        return body

    def packet(self):
        dollar, channel, size = struct.unpack(">cBH", self.read(4))
        assert dollar == b"$", "interleaved data expected"
        return channel, self.read(size)

    def rtp(self, data):
        stamp, payload = struct.unpack(">I", data[4:8])[0], data[12 + 4 * (data[0] & 0x0F):]  # past the CSRCs
        units = self.units.setdefault(stamp, bytearray())
        kind = payload[0] & 0x1F
        if kind == 24:  # STAP-A: units each after its 16-bit size
            at = 1
            while at + 2 <= len(payload):
                size = struct.unpack(">H", payload[at:at + 2])[0]
                units += b"\x00\x00\x01" + payload[at + 2:at + 2 + size]
                at += 2 + size
        elif kind == 28:  # FU-A: the unit's header rebuilt at its start
            if payload[1] & 0x80:
                units += b"\x00\x00\x01" + bytes([payload[0] & 0xE0 | payload[1] & 0x1F])
            units += payload[2:]
        else:
            units += b"\x00\x00\x01" + payload

    def rtcp(self, data):
        at = 0
        while at + 4 <= len(data):
            kind, words = data[at + 1], struct.unpack(">H", data[at + 2:at + 4])[0]
            if kind == 200:  # a sender report
                seconds, fraction, stamp = struct.unpack(">IIII", data[at + 4:at + 20])[1:]
                ns = (seconds - NTP_TO_UNIX) * 10**9 + (fraction * 10**9 >> 32)
                self.reports.append((ns, stamp))
            at += 4 * (words + 1)


def ntp_synced_offsets(url, seconds):
    """GStreamer's rtspsrc synchronised to NTP, on a pipeline clock that is
    the real-time clock: each frame's running time plus the base time, less
    the capture time in its SEI, in ms, in order."""
    import gi
    gi.require_version("Gst", "1.0")
    from gi.repository import Gst
    Gst.init(None)
    pipeline = Gst.parse_launch(
        "rtspsrc location=%s protocols=tcp ntp-sync=true buffer-mode=none latency=300 ! rtph264depay ! h264parse ! "
        "video/x-h264,stream-format=byte-stream,alignment=au ! appsink name=sink sync=false" % url)
    clock = Gst.SystemClock.obtain()
    clock.set_property("clock-type", Gst.ClockType.REALTIME)
    pipeline.use_clock(clock)
    sink, offsets = pipeline.get_by_name("sink"), []
    pipeline.set_state(Gst.State.PLAYING)
    deadline = time.monotonic() + seconds
    while time.monotonic() < deadline:
        sample = sink.emit("try-pull-sample", Gst.SECOND)
        buffer = sample.get_buffer() if sample else None
        captures = sei.parse(buffer.extract_dup(0, buffer.get_size())) if buffer else None
        if captures:
            offsets.append((pipeline.get_base_time() + buffer.pts - captures[0][0].utc_ns) / 1e6)
    pipeline.set_state(Gst.State.NULL)
    return offsets


def test_rtp_time_mapped_through_the_sender_reports_is_the_capture_time():
    """On a machine whose cores are busy, every frame of the main and the sub
    stream: its RTP time, mapped to UTC by a sender report, is within a
    millisecond of the capture time its SEI gives; and rtspsrc synchronised
    to NTP plays each frame at its capture time, once a report has come."""
    load = [subprocess.Popen(["yes"], stdout=subprocess.DEVNULL) for _ in range(2)]
    proc, ports = serve_support.start("--rtsp", "127.0.0.1:0", "--size", "640x360", "--camera", "0", "--webrtc", "off",
                                      "--onvif", "off", schemes=("http", "rtsp"))
    try:
        url = "rtsp://127.0.0.1:%d/cam0" % ports["rtsp"]
        readers = {}
        threads = [threading.Thread(target=lambda u=u: readers.__setitem__(u, RtpOverRtsp(u, 12))) for u in (url, url + "/sub")]
        threads.append(threading.Thread(target=lambda: readers.__setitem__("rtspsrc", ntp_synced_offsets(url, 12))))
        for t in threads:
            t.start()
        for t in threads:
            t.join(60)
        for u in (url, url + "/sub"):
            reader = readers[u]
            assert reader.reports, "%s: no sender report in 12 s" % u
            checked = 0
            for stamp, units in reader.units.items():
                captures = sei.parse(bytes(units))
                if not captures:
                    continue  # a frame whose packets began before the first one read
                for ntp, at in reader.reports:
                    mapped = ntp + ((stamp - at + 2**31) % 2**32 - 2**31) * 10**9 // 90000
                    assert abs(mapped - captures[0][0].utc_ns) < 1e6, \
                        (u, "frame %d off by %.3f ms" % (captures[0][0].sequence, (mapped - captures[0][0].utc_ns) / 1e6))
                checked += 1
            assert checked > 100, (u, checked)
        # Before the first report the receiver can only guess from arrival.
        offsets = readers["rtspsrc"]
        synced = next((i for i, ms in enumerate(offsets) if abs(ms) < 1), len(offsets))
        assert len(offsets) - synced > 150 and max(abs(ms) for ms in offsets[synced:]) < 1, offsets
    finally:
        for p in load:
            p.kill()
        proc.terminate()
        assert proc.wait(20) == 0


def test_the_delay_tool_prints_each_seconds_delay_from_capture():
    tool = built_tool("TWINCAM_DELAY_TOOL")
    proc, ports = serve_support.start("--rtsp", "127.0.0.1:0", "--size", "%dx%d" % (WIDTH, HEIGHT), "--camera", "0",
                                      "--onvif", "off", schemes=("http", "rtsp"))
    try:
        rtsp, whep = "rtsp://127.0.0.1:%d/cam0" % ports["rtsp"], "http://127.0.0.1:%d/whep/0" % ports["http"]
        for url in (rtsp, whep):
            run = subprocess.run([tool, "--seconds", "4", url], capture_output=True, text=True, timeout=60)
            assert run.returncode == 0, run.stderr
            lines = re.findall(r"^received: median ([\d.]+) ms, p99 ([\d.]+) ms; decoded: median ([\d.]+) ms, "
                               r"p99 ([\d.]+) ms; (\d+) frames$", run.stdout, re.M)
            assert len(lines) >= 2, (url, run.stdout)
            for line in lines:
                received, received_p99, decoded, decoded_p99 = map(float, line[:4])
                assert 0 <= received <= received_p99 < 1000 and 0 <= decoded <= decoded_p99 < 1000, line
                assert received <= decoded + 1, "decoded after received: %s" % (line,)
            assert sum(int(line[4]) for line in lines) >= 30
        # The WHEP session ended with the tool.
        assert '"webrtc_sessions":0' in urllib.request.build_opener(urllib.request.ProxyHandler({})).open(
            "http://127.0.0.1:%d/stats" % ports["http"]).read().decode()
        # What it cannot read is said, with the exit that tells why.
        wrong = subprocess.run([tool, "ftp://127.0.0.1/cam0"], capture_output=True, text=True, timeout=30)
        assert wrong.returncode == 2 and "rtsp://" in wrong.stderr, wrong.stderr
        for gone in (rtsp + "9", whep + "9"):
            run = subprocess.run([tool, "--seconds", "10", gone], capture_output=True, text=True, timeout=60)
            assert run.returncode == 1 and run.stderr.startswith("twincam-delay: "), (gone, run.stderr)
    finally:
        proc.terminate()
        assert proc.wait(20) == 0
