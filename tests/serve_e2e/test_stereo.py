"""twincam-serve's stereo channel, as independent clients see it: ffmpeg
over RTSP and on a recorded segment, aiortc over WHEP, Chromium on the
page. Each picture holds camera 0's frame and camera 1's, read from their
pixels' stamps, and its SEI names both captures; a camera unplugged shows
"no signal" in its half while the other half goes on."""
import asyncio
import glob
import json
import os
import socket
import subprocess
import tempfile
import time
import urllib.request

import pytest

import serve_support

if not os.path.exists("/usr/bin/ffmpeg"):
    pytest.skip("apt-get install ffmpeg", allow_module_level=True)
sei = serve_support.sei_reader()

W, H = 320, 240
HALF_PERIOD_NS = 1e9 / 30 / 2
OPENER = urllib.request.build_opener(urllib.request.ProxyHandler({}))


def halves(gray, beside):
    """The stamps of camera 0's half and camera 1's half of a stereo picture."""
    if beside:
        left = b"".join(gray[r * 2 * W:r * 2 * W + W] for r in range(H))
        right = b"".join(gray[r * 2 * W + W:(r + 1) * 2 * W] for r in range(H))
    else:
        left, right = gray[:W * H], gray[W * H:]
    return serve_support.stamp(left, W, H), serve_support.stamp(right, W, H)


def rising(values):
    return all(a < b for a, b in zip(values, values[1:]))


def check_pairs(units, grays, beside):
    """Every picture is a pair: the stamps of its halves are the SEI's two
    captures, within half a frame period; each camera's rise, none repeated."""
    captures = sei.parse(units)
    assert len(captures) == len(grays) > 0, (len(captures), len(grays))
    for capture, gray in zip(captures, grays):
        stamps = halves(gray, beside)
        assert [(c.camera, c.sequence) for c in capture] == list(stamps), (capture, stamps)
        assert abs(capture[0].camera_ns - capture[1].camera_ns) <= HALF_PERIOD_NS, capture
    for camera in (0, 1):
        assert rising([c[camera].sequence for c in captures]), "camera %d's frames in order, none twice" % camera
    gaps = sorted(b[0].camera_ns - a[0].camera_ns for a, b in zip(captures, captures[1:]))
    assert 20e6 < gaps[len(gaps) // 2] < 50e6, "30 pictures a second: %s" % gaps


def segments(directory, least, timeout=40):
    """The stereo segments recorded, once `least` of them are closed."""
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        found = sorted(glob.glob(os.path.join(directory, "stereo", "*.mp4")))
        if len(found) > least:
            return found[:least]
        time.sleep(0.2)
    raise AssertionError("no stereo segment within %d s" % timeout)


def get(port, path):
    with OPENER.open("http://127.0.0.1:%d%s" % (port, path), timeout=15) as r:
        body = r.read()
        return body.decode() if r.headers["Content-Type"] != "image/jpeg" else body


def test_rtsp_and_recordings_carry_both_cameras_frames_paired():
    with tempfile.TemporaryDirectory() as d:
        rec = os.path.join(d, "rec")
        proc, ports = serve_support.start("--rtsp", "127.0.0.1:0", "--size", "%dx%d" % (W, H), "--webrtc", "off",
                                          "--stereo", "side-by-side", "--record", rec, "--record-segment", "2",
                                          schemes=("http", "rtsp"))
        try:
            url = "rtsp://127.0.0.1:%d/stereo" % ports["rtsp"]
            units, grays = serve_support.h264_frames(url, 60, d, 2 * W, H)
            check_pairs(units, grays, True)
            units, grays = serve_support.h264_frames(segments(rec, 1)[0], 0, d, 2 * W, H, rtsp=False)
            check_pairs(units, grays, True)

            stats = [c for c in json.loads(get(ports["http"], "/stats"))["cameras"] if c["id"] == "stereo"][0]
            assert stats["stereo_pairs"] >= 60 and stats["rtsp_url"] == url
            assert 0 <= stats["stereo_skew_ms_median"] <= 1000 / 60
            listed = json.loads(get(ports["http"], "/recordings"))["segments"]
            assert any(s["camera"] == "stereo" and s["file"].startswith("stereo/") for s in listed)
            metrics = get(ports["http"], "/metrics")
            for line in ('twincam_stereo_unpaired_total{camera="1"}', "twincam_stereo_skew_seconds_count",
                         'twincam_delivery_delay_seconds_count{camera="stereo",front_end="rtsp"}',
                         'twincam_delivery_delay_seconds_count{camera="stereo",front_end="recorder"}'):
                assert "\n" + line + " " in metrics, line
            assert get(ports["http"], "/snapshot/stereo.jpg") and "\ntwincam_stereo_pairs_total " in metrics
        finally:
            proc.terminate()
            assert proc.wait(20) == 0


async def whep_until_back(port, beside):
    """A WHEP viewer of the stereo stream, until camera 1's half has gone to
    "no signal" and come back: the halves' stamps seen meanwhile, and the
    cameras of each access unit's capture SEI as it arrived."""
    import aiortc
    import aiortc.codecs.h264 as h264
    cameras, decode = [], h264.H264Decoder.decode

    def reading_sei(self, encoded):
        cameras.extend(tuple(c.camera for c in unit) for unit in sei.parse(encoded.data))
        return decode(self, encoded)

    h264.H264Decoder.decode = reading_sei
    pc = aiortc.RTCPeerConnection()
    pc.addTransceiver("video", direction="recvonly")
    seen, done = [], asyncio.Event()

    @pc.on("track")
    def on_track(track):
        async def read():
            while not done.is_set():
                frame = await track.recv()
                gray = frame.to_ndarray(format="gray")
                seen.append(halves(gray.tobytes(), beside))
                one = [s[1] for s in seen]
                if None in one and one[-1] is not None and one[-1][0] == 1 and one.index(None) > 0:
                    done.set()
        asyncio.ensure_future(read())

    await pc.setLocalDescription(await pc.createOffer())
    request = urllib.request.Request("http://127.0.0.1:%d/whep/stereo" % port, pc.localDescription.sdp.encode(),
                                     {"Content-Type": "application/sdp"}, method="POST")
    answer = await asyncio.to_thread(lambda: OPENER.open(request, timeout=15).read().decode())
    await pc.setRemoteDescription(aiortc.RTCSessionDescription(answer, "answer"))
    try:
        await asyncio.wait_for(done.wait(), 40)
    finally:
        await pc.close()
        h264.H264Decoder.decode = decode
    return seen, cameras


def test_a_camera_unplugged_shows_no_signal_in_its_half_and_the_other_goes_on():
    pytest.importorskip("aiortc", reason="apt-get install python3-aiortc")
    with tempfile.TemporaryDirectory() as d:
        rec = os.path.join(d, "rec")
        proc, ports = serve_support.start("--rtsp", "127.0.0.1:0", "--size", "%dx%d" % (W, H), "--stereo", "top-bottom",
                                          "--record", rec, "--record-segment", "2", schemes=("http", "rtsp"),
                                          env={"TWINCAM_SIM_UNPLUG_1": "4+3"})
        try:
            # An RTSP client and a WebRTC viewer across the outage, side by side.
            rtsp = subprocess.Popen(["ffmpeg", "-v", "error", "-nostdin", "-rtsp_transport", "tcp", "-i",
                                     "rtsp://127.0.0.1:%d/stereo" % ports["rtsp"], "-frames:v", "330", "-fps_mode", "passthrough", "-f", "rawvideo",
                                     "-pix_fmt", "gray", "-y", os.path.join(d, "s.gray")])
            viewed, cameras = asyncio.run(whep_until_back(ports["http"], False))
            # WebRTC keeps the SEI: both cameras' captures, camera 0's alone while camera 1 is down.
            assert (0, 1) in cameras and (0,) in cameras and set(cameras) <= {(0, 1), (0,)}, set(cameras)
            assert rtsp.wait(60) == 0
            raw = open(os.path.join(d, "s.gray"), "rb").read()
            for seen in ([halves(raw[i:i + 2 * W * H], False) for i in range(0, len(raw), 2 * W * H)], viewed):
                zero, one = [s[0] for s in seen], [s[1] for s in seen]
                assert None not in zero and all(s[0] == 0 for s in zero), "camera 0's half never stops"
                assert rising([s[1] for s in zero]), "nor repeats a frame"
                assert None in one, "camera 1's half shows no signal"
                back = one[one.index(None):]
                assert back[-1] is not None and back[-1][0] == 1, "and camera 1 again after it"
            # The recording went on: camera 0's frames in it leave no gap the length of the outage.
            recorded = []
            for segment in segments(rec, 5):
                units, _ = serve_support.h264_frames(segment, 0, d, W, 2 * H, rtsp=False)
                recorded += [c[0].sequence for c in sei.parse(units)]
            assert rising(recorded) and max(b - a for a, b in zip(recorded, recorded[1:])) < 45, recorded
        finally:
            proc.terminate()
            assert proc.wait(20) == 0


def test_the_page_plays_the_stereo_stream_in_chromium():
    browser = serve_support.chromium()
    proc, ports = serve_support.start("--rtsp", "off", "--size", "%dx%d" % (W, H), "--stereo", "side-by-side")
    try:
        seen = serve_support.page_plays(browser, "http://127.0.0.1:%d/" % ports["http"], ids=("stereo",))
        assert seen[0] and seen[0][1] == 2 * W and seen[0][2] >= 30, seen
        [(delay, fits)] = serve_support.page_delays(browser, ids=("stereo",))
        assert delay is not None and 0 <= delay <= 500 and fits, "the pair's shape, not a letterbox"
    finally:
        browser.quit()
        proc.terminate()
        assert proc.wait(20) == 0


def test_a_push_of_the_stereo_channel_reaches_an_rtsp_receiver_as_pairs():
    receiver = os.path.join(os.path.dirname(os.path.abspath(__file__)), "push", "rtsp_receiver.py")
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        port = s.getsockname()[1]
    with tempfile.TemporaryDirectory() as d:
        out = os.path.join(d, "pairs.gray")
        taking = subprocess.Popen(["/usr/bin/python3", receiver, str(port), out], stdout=subprocess.PIPE, text=True)
        proc = None
        try:
            assert taking.stdout.readline().strip() == "ready"
            proc, _ = serve_support.start("--rtsp", "off", "--size", "%dx%d" % (W, H), "--stereo", "side-by-side",
                                          "--push", "stereo=rtsp://127.0.0.1:%d/live" % port)
            deadline, pictures = time.monotonic() + 30, []
            while len(pictures) < 30 and time.monotonic() < deadline:
                time.sleep(0.5)
                data = open(out, "rb").read() if os.path.exists(out) else b""
                pictures = [data[i:i + 2 * W * H] for i in range(0, len(data) - 2 * W * H + 1, 2 * W * H)]
            pairs = [halves(p, True) for p in pictures[1:]]
            assert len(pairs) >= 29 and all(a and b and a[0] == 0 and b[0] == 1 for a, b in pairs), pairs[:3]
        finally:
            if proc:
                proc.terminate()
                assert proc.wait(20) == 0
            taking.terminate()
            taking.wait(10)
