"""twincam-serve's CPU (cores) with camera 0 at 1280x720 and 30 fps: one RTSP
client of the main stream, then one of the main and one of the sub stream
(640x360 at 15 fps, its own encoder, scaled from the same frames). Goal:
the sub stream adds at most 30%.
Prints: cpu_main cpu_main_sub
Usage: sub_stream.py SERVE_TOOL SECONDS"""
import sys

from served import cores, play, start

tool, seconds = sys.argv[1], float(sys.argv[2])


def measure(paths):
    proc, ports = start(tool, ["--camera", "0", "--rtsp", "127.0.0.1:0", "--size", "1280x720", "--fps", "30"])
    return cores(proc, seconds, [play("rtsp://127.0.0.1:%d%s" % (ports["rtsp"], p)) for p in paths])


print("%.3f %.3f" % (measure(["/cam0"]), measure(["/cam0", "/cam0/sub"])))
