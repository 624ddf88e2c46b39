"""twincam-serve's RTSP delay from capture, camera 0 at 1280x720 and 30 fps:
twincam-delay reads the main stream over TCP on loopback and says, each
second, when frames were received and decoded after their capture.
Prints: received_median_ms received_p99_ms decoded_median_ms decoded_p99_ms
(medians of its seconds' figures, and the largest p99)
Usage: rtsp_delay.py SERVE_TOOL DELAY_TOOL SECONDS"""
import re
import statistics
import subprocess
import sys

from served import start

tool, delay, seconds = sys.argv[1], sys.argv[2], int(float(sys.argv[3]))
proc, ports = start(tool, ["--camera", "0", "--rtsp", "127.0.0.1:0", "--size", "1280x720", "--fps", "30"])
try:
    out = subprocess.run([delay, "rtsp://127.0.0.1:%d/cam0" % ports["rtsp"], "--seconds", str(seconds + 1)],
                         capture_output=True, text=True, timeout=seconds + 30).stdout
finally:
    proc.terminate()
    proc.wait()
numbers = r"median (\S+) ms, p99 (\S+) ms"
rows = [tuple(map(float, m.groups())) for m in re.finditer("received: %s; decoded: %s" % (numbers, numbers), out)][1:]
print("%.1f %.1f %.1f %.1f" % (statistics.median(r[0] for r in rows), max(r[1] for r in rows),
                               statistics.median(r[2] for r in rows), max(r[3] for r in rows)))
