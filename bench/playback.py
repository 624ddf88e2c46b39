"""A cut of the recordings: camera 0 at 1280x720 and 30 fps recorded in 2 s
segments for SECONDS plus a few, then a cut of the first SECONDS fetched
five times (a progressive MP4): its time to the first byte and to the last,
and the server's CPU seconds per cut.
Prints: seconds ttfb_median_ms whole_median_ms cpu_s_per_cut megabytes
Usage: playback.py SERVE_TOOL SECONDS"""
import json
import statistics
import sys
import tempfile
import time
import urllib.request

from served import cpu_seconds, start

tool, seconds = sys.argv[1], int(sys.argv[2])
with tempfile.TemporaryDirectory() as d:
    proc, ports = start(tool, ["--size", "1280x720", "--rtsp", "off", "--webrtc", "off", "--onvif", "off",
                               "--record", d, "--record-segment", "2"],
                        env={"TWINCAM_SIM_PACE": "1", "PATH": "/usr/bin:/bin"})
    base = "http://127.0.0.1:%d" % ports["http"]
    try:
        deadline = time.monotonic() + seconds + 60
        while time.monotonic() < deadline:
            try:
                r = json.loads(urllib.request.urlopen(base + "/playback/range?camera=cam0", timeout=10).read())
                if time.mktime(time.strptime(r["end"][:19], "%Y-%m-%dT%H:%M:%S")) - \
                        time.mktime(time.strptime(r["start"][:19], "%Y-%m-%dT%H:%M:%S")) >= seconds + 1:
                    break
            except OSError:
                pass
            time.sleep(1)
        url = base + "/playback/get?camera=cam0&start=%s&duration=%d" % (r["start"], seconds)
        firsts, wholes, size = [], [], 0
        before = cpu_seconds(proc)
        for _ in range(5):
            t = time.monotonic()
            with urllib.request.urlopen(url, timeout=120) as response:
                response.read(1)
                firsts.append(time.monotonic() - t)
                size = 1 + len(response.read())
            wholes.append(time.monotonic() - t)
        cpu = (cpu_seconds(proc) - before) / 5
        print(seconds, "%.1f" % (statistics.median(firsts) * 1e3), "%.1f" % (statistics.median(wholes) * 1e3),
              "%.4f" % cpu, "%.1f" % (size / 1e6))
    finally:
        proc.terminate()
        proc.wait(20)
