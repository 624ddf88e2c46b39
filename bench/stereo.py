"""twincam-serve's stereo channel: both cameras 1280x720 at 30 fps, side by
side, one RTSP client of rtsp://.../stereo.
- The stereo channel's CPU (cores): the server with the client, less the
  server reading the same two cameras with no stereo channel; against
  GStreamer's x264 alone (the server's default encoder settings) on the
  same composed frames, paced at 30 fps. Pairing and composing should
  cost at most a tenth of the encoding.
- The pairs' skew, as the server measured it (median, p99, ms).
- Capture to receipt, from each access unit's capture SEI at an RTSP
  receiver (rtspsrc, no jitter buffer wait): median, p99 (ms), and the
  pictures per second it received.
Prints: cpu_stereo cpu_x264 skew_median skew_p99 delay_median delay_p99 fps
Usage: stereo.py SERVE_TOOL SECONDS"""
import os
import runpy
import subprocess
import sys
import tempfile
import threading
import time

import gi

gi.require_version("Gst", "1.0")
from gi.repository import Gst  # noqa: E402

from served import busy, cores, start, stats  # noqa: E402

sei = runpy.run_path(os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "python", "twincam", "sei.py"))
tool, seconds = sys.argv[1], float(sys.argv[2])
W, H = 1280, 720
CAMERAS = ["--size", "%dx%d" % (W, H), "--fps", "30", "--rtsp", "127.0.0.1:0"]
# The server's default encoder for a stereo stream: twice a camera's bitrate.
X264 = "x264enc tune=zerolatency speed-preset=ultrafast sliced-threads=false threads=1 bitrate=8000 key-int-max=30"


def percentile(values, p):
    values = sorted(values)
    return values[min(len(values) - 1, int(p * len(values)))] if values else 0.0


def receive(url, seconds):
    """Capture-to-receipt delays (ms) of the access units an RTSP receiver got."""
    Gst.init(None)
    pipeline = Gst.parse_launch("rtspsrc location=%s protocols=tcp latency=0 ! rtph264depay ! "
                                "video/x-h264,stream-format=byte-stream,alignment=au ! "
                                "appsink name=sink emit-signals=true sync=false" % url)
    delays = []

    def sample(sink):
        buffer = sink.emit("pull-sample").get_buffer()
        now = time.time_ns()
        ok, info = buffer.map(Gst.MapFlags.READ)
        if ok:
            for unit in sei["parse"](bytes(info.data)):
                delays.append((now - min(c.utc_ns for c in unit)) / 1e6)
            buffer.unmap(info)
        return Gst.FlowReturn.OK

    pipeline.get_by_name("sink").connect("new-sample", sample)
    pipeline.set_state(Gst.State.PLAYING)
    time.sleep(2)
    delays.clear()  # from when the stream has settled
    time.sleep(seconds)
    pipeline.set_state(Gst.State.NULL)
    return delays


def main():
    # The server with its stereo client (and the receiver reading the SEI), then with neither.
    proc, ports = start(tool, CAMERAS + ["--stereo", "side-by-side"])
    url = "rtsp://127.0.0.1:%d/stereo" % ports["rtsp"]
    frames = tempfile.NamedTemporaryFile(prefix="twincam-bench-stereo-", suffix=".nv12", delete=False).name
    subprocess.run(["ffmpeg", "-v", "quiet", "-rtsp_transport", "tcp", "-i", url, "-frames:v", "30", "-pix_fmt",
                    "nv12", "-f", "rawvideo", "-y", frames], timeout=60, check=True)
    delays = []
    receiver = threading.Thread(target=lambda: delays.extend(receive(url, seconds + 1)))
    receiver.start()
    with_stereo = busy(proc, seconds)
    stereo = [c for c in stats(ports["http"])["cameras"] if c["id"] == "stereo"][0]
    receiver.join()
    proc.terminate()
    proc.wait()
    reading, _ = start(tool, CAMERAS)
    cameras_alone = cores(reading, seconds, [])

    # GStreamer's x264 alone on the same frames, paced at 30 fps.
    x264 = subprocess.Popen(["gst-launch-1.0", "-q", "multifilesrc", "location=" + frames, "loop=true", "!",
                             "rawvideoparse", "width=%d" % (2 * W), "height=%d" % H, "format=nv12", "framerate=30/1",
                             "!", "clocksync", "!", *X264.split(), "!", "fakesink"],
                            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    x264_alone = cores(x264, seconds, [])
    os.unlink(frames)
    print("%.3f %.3f %.3f %.3f %.2f %.2f %.1f" % (
        with_stereo - cameras_alone, x264_alone, stereo["stereo_skew_ms_median"], stereo["stereo_skew_ms_p99"],
        percentile(delays, 0.5), percentile(delays, 0.99), len(delays) / (seconds + 1)))


main()
