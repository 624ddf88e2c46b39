"""twincam-serve's CPU (cores) with camera 0 at 1280x720 and 30 fps: one RTSP
client; one RTSP client while recording; four RTSP clients while
recording. The camera's one H.264 encoder serves them all, so recording
beside a viewer should cost little more than the viewer alone.
Prints: cpu_rtsp1 cpu_rtsp1_rec cpu_rtsp4_rec
Usage: recording.py SERVE_TOOL SECONDS"""
import shutil
import sys
import tempfile

from served import cores, play, start

tool, seconds = sys.argv[1], float(sys.argv[2])


def measure(clients, record):
    rec = tempfile.mkdtemp(prefix="twincam-bench-rec-")
    args = ["--camera", "0", "--rtsp", "127.0.0.1:0", "--size", "1280x720", "--fps", "30"]
    proc, ports = start(tool, args + (["--record", rec] if record else []))
    used = cores(proc, seconds, [play("rtsp://127.0.0.1:%d/cam0" % ports["rtsp"]) for _ in range(clients)])
    shutil.rmtree(rec, ignore_errors=True)
    return used


print("%.3f %.3f %.3f" % (measure(1, False), measure(1, True), measure(4, True)))
