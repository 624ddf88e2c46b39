"""twincam-serve's WebRTC, with independent peers: aiortc as a WHEP client
(frames decoded, their stamps read), headless Chromium playing the page;
then bad offers, the client limit and sign-in."""
import asyncio
import os
import re
import shutil
import struct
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


async def watch(server, camera, frames, headers=None, edit=lambda sdp: sdp):
    """A WHEP session of camera, offered as edit makes it: its frames'
    stamps (None: no stamp), the session's location and the answer."""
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
    status, head, answer = await asyncio.to_thread(server.offer, camera, edit(pc.localDescription.sdp), headers)
    assert status == 201, answer
    assert head["Content-Type"] == "application/sdp"
    await pc.setRemoteDescription(aiortc.RTCSessionDescription(answer, "answer"))
    await asyncio.wait_for(done.wait(), 30)
    await pc.close()
    return stamps, head["Location"], answer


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
        (zero, loc0, _), (one, loc1, _) = asyncio.run(both())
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


CAPTURE_TIME = "http://www.webrtc.org/experiments/rtp-hdrext/abs-capture-time"
PLAYOUT_DELAY = "http://www.webrtc.org/experiments/rtp-hdrext/playout-delay"


def test_each_packet_carries_its_frames_capture_time_when_offered(monkeypatch):
    # aiortc knows neither extension: the offer names them, and its packets and frames are read on the way in.
    sent, seis = {}, {}
    parse, decode = aiortc.rtp.RtpPacket.parse, aiortc.codecs.h264.H264Decoder.decode
    sei = serve_support.sei_reader()

    def parsing(data, extensions_map=aiortc.rtp.HeaderExtensionsMap()):
        packet, at = parse(data, extensions_map), 12 + 4 * (data[0] & 0x0F)
        profile, words = struct.unpack_from(">HH", data, at) if data[0] & 0x10 else (0, 0)
        found = dict(aiortc.rtp.unpack_header_extensions(profile, data[at + 4:at + 4 + 4 * words]))
        sent.setdefault(packet.timestamp, []).append(found)
        return packet

    def decoding(self, frame):
        seis[frame.timestamp] = [c[0].utc_ns for c in sei.parse(frame.data)]
        return decode(self, frame)
    monkeypatch.setattr(aiortc.rtp.RtpPacket, "parse", staticmethod(parsing))
    monkeypatch.setattr(aiortc.codecs.h264.H264Decoder, "decode", decoding)
    monkeypatch.setattr(aiortc.rtcrtpreceiver.TimestampMapper, "map", lambda _, timestamp: timestamp)  # RTP's own
    lines = "a=mid:0\r\na=extmap:13 %s\r\na=extmap:5 %s\r\n" % (CAPTURE_TIME, PLAYOUT_DELAY)
    with Server() as server:
        _, _, answer = asyncio.run(watch(server, 0, 60, edit=lambda sdp: sdp.replace("a=mid:0\r\n", lines, 1)))
    assert "a=extmap:13 %s" % CAPTURE_TIME in answer and "a=extmap:5 %s" % PLAYOUT_DELAY in answer
    assert len(seis) >= 60
    for timestamp, captures in seis.items():
        assert len(captures) == 1, "one capture SEI in each frame"
        ntp = {p[13] for p in sent[timestamp]}
        assert len(ntp) == 1 and all(p[5] == bytes(3) for p in sent[timestamp]), "on every packet, played at once"
        seconds, fraction = struct.unpack(">II", ntp.pop())
        utc_ns = (seconds - 2208988800) * 10**9 + (fraction * 10**9 >> 32)
        assert abs(utc_ns - captures[0]) <= 1, "the frame's own capture, to the nanosecond"


# In Chromium: the extension asked for, each frame's SEI read through encoded
# transforms by RTP time, and the receiver's capture time for the frame
# last shown matched against it, 20 times; [ms from the extension, ms from
# the SEI] each, or the error.
CHROMIUM_CAPTURES = """
const done = arguments[0], sei = new Map(), pairs = [];
const uuid = '6d43a2f051b84b7e9c3a7477696e6361';
function captureMs(data) {  // the first capture SEI's UTC, in ms, or null
  for (let i = 0; i + 4 < data.length; i++) {
    if (data[i] || data[i + 1] || data[i + 2] !== 1 || (data[i + 3] & 0x1f) !== 6) continue;
    const rbsp = [];
    for (let j = i + 4; j < data.length && rbsp.length < 64; j++) {
      if (j >= i + 6 && data[j] === 3 && !data[j - 1] && !data[j - 2]) continue;
      rbsp.push(data[j]);
    }
    if (rbsp[0] !== 5 || rbsp.slice(2, 18).map(b => b.toString(16).padStart(2, '0')).join('') !== uuid) continue;
    return Number(new DataView(Uint8Array.from(rbsp).buffer).getBigInt64(2 + 18 + 18) / 1000000n);
  }
  return null;
}
(async () => {
  const pc = new RTCPeerConnection({encodedInsertableStreams: true});
  const t = pc.addTransceiver('video', {direction: 'recvonly'});
  t.setHeaderExtensionsToNegotiate(t.getHeaderExtensionsToNegotiate().map(
    e => e.uri.endsWith('/abs-capture-time') ? {uri: e.uri, direction: 'recvonly'} : e));
  const video = document.createElement('video');
  Object.assign(video, {muted: true, autoplay: true});
  document.body.appendChild(video);
  pc.ontrack = e => {
    const {readable, writable} = e.receiver.createEncodedStreams();
    readable.pipeThrough(new TransformStream({transform(frame, out) {
      const ms = captureMs(new Uint8Array(frame.data));
      if (ms !== null) sei.set(frame.getMetadata().rtpTimestamp, ms);
      out.enqueue(frame);
    }})).pipeTo(writable);
    video.srcObject = new MediaStream([e.track]);
  };
  await pc.setLocalDescription(await pc.createOffer());
  await new Promise(r => setTimeout(r, 500));
  const res = await fetch('/whep/0', {method: 'POST', headers: {'Content-Type': 'application/sdp'},
                                      body: pc.localDescription.sdp});
  const answer = await res.text();
  if (!answer.includes('abs-capture-time')) return done('the answer left the extension out: ' + answer);
  await pc.setRemoteDescription({type: 'answer', sdp: answer});
  for (let tries = 0; pairs.length < 20 && tries < 200; tries++) {
    await new Promise(r => setTimeout(r, 100));
    const [s] = pc.getReceivers()[0].getSynchronizationSources();
    if (s && s.captureTimestamp && sei.has(s.rtpTimestamp)) pairs.push([s.captureTimestamp - 2208988800000, sei.get(s.rtpTimestamp)]);
  }
  pc.close();
  done(pairs);
})().catch(e => done(String(e)));
"""


def test_chromium_gets_each_frames_capture_time_in_the_extension():
    browser = serve_support.chromium()
    with Server() as server:
        try:
            browser.get(server.base + "/stats")
            pairs = browser.execute_async_script(CHROMIUM_CAPTURES)
        finally:
            browser.quit()
    assert isinstance(pairs, list) and len(pairs) == 20, pairs
    assert all(abs(extension - sei) <= 1 for extension, sei in pairs), pairs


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
            stamps, loc, _ = asyncio.run(watch(server, 0, 5, alice))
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
            delays = serve_support.page_delays(browser)
            assert all(d is not None and 0 <= d <= 500 and fits for d, fits in delays), delays
            assert server.metric("twincam_webrtc_sessions", 0) == 1
        finally:
            browser.quit()
