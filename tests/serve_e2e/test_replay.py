"""Replay of what the server recorded, over RTSP as ONVIF's recorders ask
for it: a minimal client reading the replay header extension of every
packet, and GStreamer's rtspsrc in ONVIF mode; each checked against the
frames' own capture SEI."""
import os
import tempfile
import time

import pytest

import serve_support
from replay_client import NTP_TO_UNIX, ReplayClient, clock
from test_playback import wait_recorded

pytestmark = pytest.mark.skipif(not os.path.exists("/usr/bin/ffmpeg"), reason="ffmpeg is not installed")
sei = serve_support.sei_reader()

PERIOD = 1e9 / 30  # a frame, in ns


def capture(unit):
    """The capture UTC (ns) of an access unit's SEI, or None."""
    found = sei.parse(unit)
    return found[0][0].utc_ns if found else None


SLACK = 1e3  # ns: an NTP time read back, rounded
GOP = 2.5e9  # ns: the longest a key frame is before the asked instant


@pytest.fixture(scope="module")
def recorded():
    """A server that has recorded camera 0 for 8 s in 2 s segments, and goes on, playing to one client at most:
    its process, ports and first recorded instant."""
    with tempfile.TemporaryDirectory() as d:
        proc, ports = serve_support.start("--size", "320x240", "--camera", "0", "--webrtc", "off", "--onvif", "off",
                                          "--max-clients", "1",
                                          "--rtsp", "127.0.0.1:0", "--record", os.path.join(d, "rec"), "--record-segment",
                                          "2", schemes=("http", "rtsp"))
        try:
            start, _ = wait_recorded(ports["http"], "0", 8)
            yield proc, ports, start
        finally:
            proc.terminate()
            assert proc.wait(20) == 0, serve_support.log(proc)


def check_from(units, at, whole=True):
    """Units replayed from at: the key frame before it first (whole: the key frame itself, marked a
    clean point after a discontinuity); every packet's time its frame's SEI; every frame, in order."""
    captures = [capture(u) for _, u in units]
    first = units[0][0]
    if whole:
        assert 5 in [nal[0] & 0x1F for nal in units[0][1].split(b"\0\0\0\1") if nal], "an IDR picture begins it"
        assert first.clean and first.discont, "marked a clean point, after a discontinuity"
    assert at - GOP < captures[0] <= at, (captures[0] - at) / 1e6
    assert abs(next(c for c in captures if c > at - PERIOD / 2) - at) <= PERIOD, "the frame of that instant, within a frame"
    assert all(abs(p.ntp - c) <= SLACK for (p, _), c in zip(units, captures)), "each packet's capture time is its SEI's"
    sequences = [sei.parse(u)[0][0].sequence for _, u in units]
    assert sequences == list(range(sequences[0], sequences[0] + len(units))), "every frame, in order"
    return captures


def test_a_replay_from_an_instant_sends_what_was_recorded_with_each_frames_capture_time(recorded):
    _, ports, start = recorded
    at = start + 4 * 10**9 + 10**9 // 2  # between key frames (one a second)
    client = ReplayClient(ports["rtsp"], "/replay/cam0")
    try:
        status, headers, _ = client.start(Range="clock=%s-" % clock(at), Rate_Control="no")
        assert status == 200 and headers.get("rate-control") == "no", headers
        began = time.monotonic()
        units = client.frames(seconds=60)
        took = time.monotonic() - began
        assert client.ended, "the last packet says the recording ends there"
        captures = check_from(units, at)
        assert units[0][0].cseq == client.cseq & 0xFF, "packets name the PLAY they answer"
        assert captures[-1] >= start + 7 * 10**9, "to the end of what is recorded"
        assert took < (captures[-1] - captures[0]) / 1e9 / 2, "Rate-Control: no sends faster than real time"
        other = ReplayClient(ports["rtsp"], "/replay/cam0")
        try:
            assert other.start(Range="clock=%s-" % clock(at))[0] == 503, "a replay counts toward --max-clients"
        finally:
            other.close()
        status, _, _ = client.request("PLAY", Range="clock=%s-" % clock(start - 3600 * 10**9 * 24 * 365),
                                      Rate_Control="no")
        assert status == 200, "a range that begins before the recordings plays from their beginning"
        assert capture(client.frames(count=1)[0][1]) <= start + GOP
    finally:
        client.close()


def test_a_new_play_moves_the_replay_at_once_and_a_range_outside_the_recordings_is_refused(recorded):
    _, ports, start = recorded
    client = ReplayClient(ports["rtsp"], "/replay/cam0")
    try:
        assert client.start(Range="clock=%s-" % clock(start + 2 * 10**9))[0] == 200
        assert len(client.frames(count=10)) == 10, "paced, it plays"
        # Half a second past a key frame (one a second, from the first recorded instant).
        at = start + 5 * 10**9 + 10**9 // 2
        assert client.request("PLAY", Range="clock=%s-" % clock(at), Immediate="yes")[0] == 200
        # GStreamer's RTSP server may lose the first packets sent after a seek of a playing media:
        # the frames of the new PLAY come from the key frame before its instant, at most without it.
        moved = [u for u in client.frames(count=75) if u[0].cseq == client.cseq & 0xFF and capture(u[1])]
        check_from(moved[:30], at, whole=False)
        future = start + 3600 * 10**9
        assert client.request("PLAY", Range="clock=%s-" % clock(future))[0] == 457
        assert client.request("PLAY", Range="clock=%s-%s" % (clock(start - 20 * 10**9), clock(start - 10 * 10**9)))[0] == 457
        # A range with an end stops there: its last frame marked the stream's end.
        end = start + 3 * 10**9
        assert client.request("PLAY", Range="clock=%s-%s" % (clock(start + 10**9), clock(end)), Rate_Control="no")[0] == 200
        ranged = [u for u in client.frames(seconds=20) if u[0].cseq == client.cseq & 0xFF]
        assert client.ended and ranged, "the range's end ends the stream"
        assert end - 2 * PERIOD < capture(ranged[-1][1]) <= end, (capture(ranged[-1][1]) - end) / 1e6
    finally:
        client.close()


def test_rtspsrc_in_onvif_mode_replays_from_the_instant_to_the_end(recorded):
    gi = pytest.importorskip("gi")
    gi.require_version("Gst", "1.0")
    from gi.repository import Gst
    Gst.init(None)
    _, ports, start = recorded
    at = start + 3 * 10**9 + 2 * 10**7  # within a frame after a key frame
    pipeline = Gst.parse_launch(
        "rtspsrc location=rtsp://127.0.0.1:%d/replay/cam0 onvif-mode=true onvif-rate-control=false ! rtph264depay ! "
        "video/x-h264,stream-format=byte-stream,alignment=au ! appsink name=units sync=false" % ports["rtsp"])
    units = pipeline.get_by_name("units")
    pipeline.set_state(Gst.State.PLAYING)
    try:
        assert units.emit("try-pull-sample", 20 * Gst.SECOND) is not None, "it plays from the beginning"
        # Seeks count nanoseconds since 1900 in ONVIF mode, and ask for the clock range.
        assert pipeline.seek_simple(Gst.Format.TIME, Gst.SeekFlags.FLUSH, at + NTP_TO_UNIX * 10**9)
        began, got = time.monotonic(), []
        while True:
            sample = units.emit("try-pull-sample", 5 * Gst.SECOND)
            if sample is None:
                break
            buffer = sample.get_buffer()
            got.append((capture(buffer.extract_dup(0, buffer.get_size())), buffer.pts))
        took = time.monotonic() - began
    finally:
        pipeline.set_state(Gst.State.NULL)
    got = [g for g in got if g[0] is not None and g[0] > at - GOP]  # what came before the seek is gone
    assert abs(got[0][0] - at) <= PERIOD, "the first frame given is the one captured at the instant, within a frame"
    assert [c for c, _ in got] == sorted(c for c, _ in got) and got[-1][0] >= start + 7 * 10**9, "in order, to the end"
    assert took - 5 < (got[-1][0] - got[0][0]) / 1e9 / 2, "faster than real time"
