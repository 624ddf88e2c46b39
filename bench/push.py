"""twincam-serve's CPU (cores) with camera 0 at 1280x720 and 30 fps: one RTSP
client, then the same client and one push over each scheme (RTSP RECORD to
GStreamer's RTSP server, RTMP to nginx, SRT to ffmpeg), all from the one
encoder. Goal: the pushes add at most 15%. And the delay from a frame's
read to its leaving for each push's sender, as the server measures it.
Prints: cpu_viewer cpu_viewer_pushes rtsp_median rtsp_p99 rtmp_median rtmp_p99 srt_median srt_p99
Usage: push.py SERVE_TOOL SECONDS"""
import os
import subprocess
import sys
import tempfile

from served import busy, cores, play, start, stats

tool, seconds = sys.argv[1], float(sys.argv[2])
# The receivers the tests push to, as a central server would be.
os.environ.setdefault("TWINCAM_SERVE_TOOL", tool)
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests", "serve_e2e"))
from test_push import RtmpReceiver, RtspReceiver, SrtReceiver  # noqa: E402

ARGS = ["--camera", "0", "--rtsp", "127.0.0.1:0", "--size", "1280x720", "--fps", "30"]


def viewer_alone():
    proc, ports = start(tool, ARGS)
    return cores(proc, seconds, [play("rtsp://127.0.0.1:%d/cam0" % ports["rtsp"])])


def with_pushes(directory):
    receivers = [RtspReceiver(directory), RtmpReceiver(directory, "cam0"), SrtReceiver(directory)]
    for r in receivers:
        r.start()
    rtsp, rtmp, srt = receivers
    proc, ports = start(tool, ARGS + ["--push", "rtsp://127.0.0.1:%d/live" % rtsp.port,
                                      "--push", "rtmp://127.0.0.1:%d/live/cam0" % rtmp.port,
                                      "--push", "srt://127.0.0.1:%d?passphrase=%s" % (srt.port, SrtReceiver.PASSPHRASE)])
    viewer = play("rtsp://127.0.0.1:%d/cam0" % ports["rtsp"])
    used = busy(proc, seconds)
    pushes = {p["target"].split(":")[0]: p for p in stats(ports["http"])["cameras"][0]["pushes"]}
    viewer.terminate()
    viewer.wait()
    proc.terminate()
    proc.wait()
    for r in receivers:
        r.stop()
    delays = []
    for scheme in ("rtsp", "rtmp", "srt"):
        delays += [pushes[scheme]["sent_ms_median"], pushes[scheme]["sent_ms_p99"]]
    return used, delays


with tempfile.TemporaryDirectory() as d:
    alone = viewer_alone()
    together, delays = with_pushes(d)
print(" ".join("%.3f" % v for v in [alone, together] + delays))
