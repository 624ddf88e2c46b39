"""twincam-serve's WebRTC, with independent peers: aiortc as a WHEP client
(frames decoded, their stamps read), headless Chromium playing the page;
then bad offers, the client limit and sign-in."""
import asyncio
import os
import re
import shutil
import subprocess
import tempfile
import time
import urllib.error
import urllib.request

import pytest

aiortc = pytest.importorskip("aiortc", reason="apt-get install python3-aiortc")
try:  # a sanitized build's module cannot load here: the stamps go unread
    from twincam import sim
except ImportError:
    sim = None

import serve_support  # noqa: E402

OPENER = urllib.request.build_opener(urllib.request.ProxyHandler({}))


class Server:
    """The server on a free loopback port, stopped on leaving."""

    def __init__(self, *args, env=None):
        self.proc, ports = serve_support.start("--rtsp", "off", "--size", "320x240", *args, env=env)
        self.base = "http://127.0.0.1:%d" % ports["http"]

    def __enter__(self):
        return self

    def __exit__(self, *_):
        self.proc.terminate()
        assert self.proc.wait(20) == 0, "the server stops cleanly"

    def request(self, path, method="GET", body=None, headers=None):
        req = urllib.request.Request(self.base + path, data=body, method=method, headers=headers or {})
        try:
            with OPENER.open(req, timeout=15) as r:
                return r.status, dict(r.headers), r.read().decode()
        except urllib.error.HTTPError as e:
            return e.code, dict(e.headers), e.read().decode()

    def metric(self, name, camera):
        text = self.request("/metrics")[2]
        return float(re.search(r'^%s\{camera="%d"\} (\S+)$' % (name, camera), text, re.M).group(1))

    def offer(self, camera, sdp, headers=None):
        return self.request("/whep/%d" % camera, "POST", sdp.encode(),
                            {"Content-Type": "application/sdp", **(headers or {})})


async def watch(server, camera, frames, headers=None):
    """A WHEP session of camera: its frames' stamps (None: no stamp) and
    the session's location, ended with DELETE."""
    pc = aiortc.RTCPeerConnection()
    pc.addTransceiver("video", direction="recvonly")
    stamps, done = [], asyncio.Event()

    @pc.on("track")
    def on_track(track):
        async def read():
            while len(stamps) < frames:
                frame = await track.recv()
                stamps.append(sim.stamp(frame.to_ndarray(format="gray")) if sim else None)
            done.set()
        asyncio.ensure_future(read())

    await pc.setLocalDescription(await pc.createOffer())
    status, head, answer = await asyncio.to_thread(server.offer, camera, pc.localDescription.sdp, headers)
    assert status == 201, answer
    assert head["Content-Type"] == "application/sdp"
    await pc.setRemoteDescription(aiortc.RTCSessionDescription(answer, "answer"))
    await asyncio.wait_for(done.wait(), 30)
    await pc.close()
    return stamps, head["Location"]


def increasing(stamps, camera):
    """The camera's own stamps, checked to be its and in increasing order
    between outages (a camera reopened counts from 1 again)."""
    own = [s for s in stamps if s is not None]
    assert all(s[0] == camera for s in own), "frames of camera %d only" % camera
    runs = "".join("-" if s is None else "+" for s in stamps).split("-")
    at = 0
    for run in filter(None, runs):
        numbers = [s[1] for s in own[at:at + len(run)]]
        assert numbers == sorted(set(numbers)), "increasing, none twice"
        at += len(run)
    return own


def test_two_cameras_at_once_through_an_outage():
    # Camera 1 is unplugged for a second and a half: its session carries "no signal" and goes on.
    with Server(env={"TWINCAM_SIM_UNPLUG_1": "2+1.5"}) as server:
        async def both():
            return await asyncio.gather(watch(server, 0, 60), watch(server, 1, 150))
        (zero, loc0), (one, loc1) = asyncio.run(both())
        assert re.fullmatch(r"/whep/0/[0-9a-f]{32}", loc0) and loc1.startswith("/whep/1/")
        if sim:
            assert len(increasing(zero, 0)) == 60
            assert len(increasing(one, 1)) > 60 and None in one, "no signal between the camera's frames"
            assert one[-1] is not None, "the camera's own frames again after the outage"
        assert server.metric("twincam_webrtc_sessions", 0) == 1
        assert server.metric("twincam_webrtc_sent_bytes_total", 1) > 10000
        for loc in (loc0, loc1):
            assert server.request(loc, "DELETE")[0] == 200
            assert server.request(loc, "DELETE")[0] == 404
        assert server.metric("twincam_webrtc_sessions", 0) == server.metric("twincam_webrtc_sessions", 1) == 0
        assert server.request("/stats")[2].count('"webrtc_sessions":0') == 2


def test_bad_offers_the_limit_and_sign_in():
    htpasswd = shutil.which("htpasswd")
    if not htpasswd:
        pytest.skip("apt-get install apache2-utils")
    with tempfile.TemporaryDirectory() as d:
        users = os.path.join(d, "users")
        subprocess.run([htpasswd, "-B", "-b", "-c", users, "alice", "open sesame"], check=True, capture_output=True)
        alice = {"Authorization": "Basic YWxpY2U6b3BlbiBzZXNhbWU="}
        with Server("--auth-file", users, "--max-clients", "1") as server:
            vp8 = "v=0\r\no=- 1 1 IN IP4 0.0.0.0\r\ns=-\r\nt=0 0\r\nm=video 9 UDP/TLS/RTP/SAVPF 96\r\n" \
                  "c=IN IP4 0.0.0.0\r\na=rtpmap:96 VP8/90000\r\na=recvonly\r\n"
            assert server.offer(0, vp8)[0] == 401, "sign-in first"
            status, _, text = server.offer(0, vp8, alice)
            assert status == 400 and "H.264" in text
            assert server.offer(0, "hello", alice)[0] == 400
            status, _, text = server.request("/whep/0", "POST", vp8.encode(), {"Content-Type": "text/plain", **alice})
            assert status == 400 and "application/sdp" in text
            assert server.offer(7, vp8, alice)[0] == 404
            assert server.offer(0, "v=0\r\n" + "a=x\r\n" * 14000, alice)[0] == 413
            status, head, _ = server.request("/whep/0/abc", "PATCH", b"a=candidate", alice)
            assert status == 405 and head["Allow"] == "DELETE"
            # One session takes the one slot; the next offer gets 503 until it ends.
            stamps, loc = asyncio.run(watch(server, 0, 5, alice))
            assert server.offer(1, vp8, alice)[0] == 503
            assert server.request(loc, "DELETE", headers=alice)[0] == 200
            assert server.offer(1, vp8, alice)[0] == 400


def test_page_plays_every_camera_over_webrtc_in_chromium():
    browser = serve_support.chromium()
    with Server() as server:
        try:
            seen = serve_support.page_plays(browser, server.base + "/")
            assert seen == [["via WebRTC", 320, seen[0][2]], ["via WebRTC", 320, seen[1][2]]]
            assert min(s[2] for s in seen) >= 30, "frames decoded in the page"
            assert server.metric("twincam_webrtc_sessions", 0) == 1
        finally:
            browser.quit()
