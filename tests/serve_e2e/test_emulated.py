"""The board's programs, built for it and run under emulation, as clients on
another machine see them: the server's RTSP decoded by ffprobe and ffmpeg,
a recorded segment that plays, a WHEP session in aiortc, the capture
tool's MP4. Each frame checked is its camera's, by the simulator's stamp.
Emulation is slow: 640x480 at 10 fps, a few seconds each."""
import asyncio
import glob
import os
import subprocess
import tempfile
import time
import urllib.error
import urllib.request

import pytest

import serve_support

SIZE, FPS, W, H = "640x480", "10", 640, 480
CAPTURE = os.environ.get("TWINCAM_CAPTURE_TOOL", "")


def frames_of(source, count, *options):
    """The stamps of the first count frames ffmpeg decodes from source."""
    raw = subprocess.run(["ffmpeg", "-v", "error", *options, "-i", source, "-frames:v", str(count),
                          "-fps_mode", "passthrough", "-f", "rawvideo", "-pix_fmt", "gray", "-s", f"{W}x{H}", "-"],
                         capture_output=True, timeout=120, check=True).stdout
    size = W * H
    return [serve_support.stamp(raw[i:i + size], W, H) for i in range(0, len(raw) - size + 1, size)]


def own(stamps, camera):
    """The camera's stamped frames, checked to be its own and in order."""
    seen = [s for s in stamps if s is not None]
    assert seen, "no stamped frame"
    assert all(c == camera for c, _ in seen), seen
    sequences = [n for _, n in seen]
    assert sequences == sorted(sequences), sequences
    return seen


@pytest.fixture
def server():
    with tempfile.TemporaryDirectory() as record:
        proc, ports = serve_support.start("--size", SIZE, "--fps", FPS, "--rtsp", "127.0.0.1:0", "--record", record,
                                          "--record-segment", "2", schemes=("http", "rtsp"))
        proc.record = record
        try:
            yield proc, ports
        finally:
            proc.terminate()
            assert proc.wait(timeout=30) == 0, serve_support.log(proc)


def test_rtsp_plays_each_camera_and_a_segment_is_recorded(server):
    proc, ports = server
    url = f"rtsp://127.0.0.1:{ports['rtsp']}/cam"
    probe = subprocess.run(["ffprobe", "-v", "error", "-rtsp_transport", "tcp", "-show_entries",
                            "stream=codec_name,width,height", "-of", "csv=p=0", url + "1"],
                           capture_output=True, text=True, timeout=120)
    assert probe.stdout.strip() == f"h264,{W},{H}", probe.stderr + serve_support.log(proc)
    for camera in (0, 1):
        own(frames_of(url + str(camera), 10, "-rtsp_transport", "tcp"), camera)
    # The RTSP clients kept the encoder going: the recorder's first segments are whole by now.
    segments = []
    for _ in range(60):
        segments = sorted(glob.glob(os.path.join(proc.record, "cam0", "[0-9]*.mp4")))
        if len(segments) >= 2:
            break
        time.sleep(0.5)
    assert len(segments) >= 2, serve_support.log(proc)
    own(frames_of(segments[0], 5), 0)


def test_a_whep_offer_from_aiortc_gets_the_cameras_frames(server):
    aiortc = pytest.importorskip("aiortc", reason="apt-get install python3-aiortc")
    proc, ports = server

    def offer(sdp):
        # The first session of a process loads webrtcbin's parts and makes its
        # certificate: seconds under emulation, past the 3 s an answer may take.
        for attempt in range(2):
            request = urllib.request.Request(f"http://127.0.0.1:{ports['http']}/whep/1", method="POST", data=sdp,
                                             headers={"Content-Type": "application/sdp"})
            try:
                return urllib.request.urlopen(request, timeout=60).read().decode()
            except urllib.error.HTTPError as refused:
                if refused.code != 503 or attempt > 0:
                    raise
        return ""

    async def watch():
        peer = aiortc.RTCPeerConnection()
        peer.addTransceiver("video", direction="recvonly")
        got, stamps = asyncio.Event(), []

        @peer.on("track")
        def on_track(track):
            async def read():
                while len(stamps) < 5:
                    frame = await track.recv()
                    gray = frame.to_ndarray(format="gray")
                    stamps.append(serve_support.stamp(gray.tobytes(), gray.shape[1], gray.shape[0]))
                got.set()
            asyncio.ensure_future(read())

        await peer.setLocalDescription(await peer.createOffer())
        answer = offer(peer.localDescription.sdp.encode())
        await peer.setRemoteDescription(aiortc.RTCSessionDescription(answer, "answer"))
        await asyncio.wait_for(got.wait(), 90)
        await peer.close()
        return stamps

    own(asyncio.run(watch()), 1)


@pytest.mark.skipif(not CAPTURE, reason="no capture tool in this build")
def test_the_capture_tool_writes_an_mp4_that_plays():
    with tempfile.TemporaryDirectory() as out:
        done = subprocess.run([*serve_support.EMULATOR, CAPTURE, "--camera", "0", "--frames", "20", "--fps", FPS,
                               "--size", SIZE, "--format", "mp4", "--output", out],
                              capture_output=True, text=True, timeout=300, env={**os.environ, "TWINCAM_SIM_PACE": "1"})
        assert done.returncode == 0, done.stdout + done.stderr
        stamps = own(frames_of(os.path.join(out, "cam0.mp4"), 20), 0)
        assert len(stamps) == 20
