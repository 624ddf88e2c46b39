"""twincam-serve's CPU (cores) with camera 0 at 1280x720 and 30 fps and no
client: with motion detection off, then on (at its default 10 frames a
second); the difference is what motion costs a camera.
Prints: cpu_off cpu_on
Usage: motion.py SERVE_TOOL SECONDS"""
import sys

from served import cores, start

tool, seconds = sys.argv[1], float(sys.argv[2])


def measure(motion):
    args = ["--camera", "0", "--size", "1280x720", "--fps", "30", "--rtsp", "off", "--webrtc", "off", "--onvif", "off",
            "--motion", motion]
    proc, _ = start(tool, args)
    return cores(proc, seconds, [])


print("%.4f %.4f" % (measure("off"), measure("on")))
