"""twincam-serve's replay of its recordings over RTSP, beside a live viewer:
camera 0 at 1280x720 and 30 fps recorded in 2 s segments, one ffmpeg client
playing /cam0 live throughout. Replay start: the time from sending PLAY
(Range: clock=, paced) to the first whole frame, the median of five starts
at different instants. Full speed: Rate-Control: no from the first recorded
instant to the end, in frames a second.
Prints: start_median_ms frames_per_second
Usage: replay.py SERVE_TOOL SECONDS"""
import datetime
import json
import os
import statistics
import sys
import tempfile
import time
import urllib.request

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests", "serve_e2e"))
from replay_client import ReplayClient, clock  # noqa: E402
from served import play, start  # noqa: E402

tool, seconds = sys.argv[1], max(6, int(float(sys.argv[2])))


def utc_ns(text):
    t = datetime.datetime.strptime(text, "%Y-%m-%dT%H:%M:%S.%fZ").replace(tzinfo=datetime.timezone.utc)
    return int(t.timestamp() * 1000) * 1000000


def recorded_from(port):
    """The first recorded instant of camera 0 (ns) once `seconds` are recorded."""
    deadline = time.monotonic() + seconds * 3 + 30
    while time.monotonic() < deadline:
        try:
            with urllib.request.urlopen("http://127.0.0.1:%d/playback/range?camera=0" % port, timeout=5) as r:
                span = json.loads(r.read())
            if utc_ns(span["end"]) - utc_ns(span["start"]) >= seconds * 10**9:
                return utc_ns(span["start"])
        except OSError:
            pass
        time.sleep(0.5)
    raise SystemExit("not recorded in time")


with tempfile.TemporaryDirectory() as d:
    proc, ports = start(tool, ["--camera", "0", "--rtsp", "127.0.0.1:0", "--size", "1280x720", "--fps", "30",
                               "--record", d, "--record-segment", "2"])
    viewer = play("rtsp://127.0.0.1:%d/cam0" % ports["rtsp"])
    try:
        first = recorded_from(ports["http"])
        starts = []
        for i in range(5):
            client = ReplayClient(ports["rtsp"], "/replay/cam0")
            client.start(Range="clock=%s-" % clock(first + (i + 1) * 10**9 * seconds // 7))
            began = time.monotonic()
            client.frames(count=1)
            starts.append((time.monotonic() - began) * 1000)
            client.close()
        client = ReplayClient(ports["rtsp"], "/replay/cam0")
        client.start(Range="clock=%s-" % clock(first), Rate_Control="no")
        began = time.monotonic()
        frames = len(client.frames(seconds=seconds * 2))
        rate = frames / (time.monotonic() - began)
        client.close()
    finally:
        viewer.terminate()
        proc.terminate()
        proc.wait()
print("%.1f %.0f" % (statistics.median(starts), rate))
