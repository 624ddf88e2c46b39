"""What the Python tests of twincam-serve share: starting it, paced, on free
loopback ports (through an emulator where it is built for another
processor), and reading the simulated cameras' stamps."""
import binascii
import os
import re
import shlex
import subprocess
import tempfile
import time

TOOL = os.environ["TWINCAM_SERVE_TOOL"]
# A sanitized server keeps what it frees a while (its quarantine): its memory is not measured.
with open(TOOL, "rb") as _tool:
    SANITIZED = b"__asan_init" in _tool.read()
# The command that runs a program built for another processor, or nothing.
EMULATOR = shlex.split(os.environ.get("TWINCAM_EMULATOR", ""))


def start(*args, schemes=("http",), env=None, journal=False, command=None):
    """The server with args, once it has printed an address for each scheme:
    the process and the ports by scheme. Its log goes to a file (a pipe
    nobody reads could fill and stall it), read with log(proc); with
    journal, that file is named as the journal's stream, as systemd does.
    A GLib or GStreamer critical ends it: the test fails on the server gone.
    command: what starts it, instead of the server itself."""
    errors = tempfile.TemporaryFile("w+")
    env = {**os.environ, "TWINCAM_SIM_PACE": "1", "G_DEBUG": "fatal-criticals", **(env or {})}
    env.pop("JOURNAL_STREAM", None)
    if journal:
        st = os.fstat(errors.fileno())
        env["JOURNAL_STREAM"] = "%d:%d" % (st.st_dev, st.st_ino)
    proc = subprocess.Popen([*(command or [*EMULATOR, TOOL]), "--listen", "127.0.0.1:0", *args], stdout=subprocess.PIPE,
                            stderr=errors, text=True, env=env)
    proc.log = errors
    ports = {}
    for line in proc.stdout:
        m = re.search(r"\b(\w+)://127\.0\.0\.1:(\d+)/$", line.strip())
        if m and m.group(1) in schemes:
            ports[m.group(1)] = int(m.group(2))
        if len(ports) == len(schemes):
            return proc, ports
    raise AssertionError("the server did not start: " + log(proc))


def log(proc):
    """What the server has written to its standard error."""
    proc.log.seek(0)
    return proc.log.read()


def stamp(gray, width, height):
    """(camera, sequence) of a simulated frame's stamp, from its luma, or
    None. The module reads it where it loads; this reads it where the
    module is built for another processor than the test's."""
    if width < 128:
        return None
    block = width // 64
    row = min(block, height) // 2
    bits = 0
    for i in range(64):
        v = gray[row * width + i * block + block // 2]
        if 64 < v < 192:
            return None
        bits = bits << 1 | (v >= 192)
    camera, sequence = (bits >> 48) & 0xFF, (bits >> 16) & 0xFFFFFFFF
    head = bytes([0xC5, camera]) + sequence.to_bytes(4, "big")
    if bits >> 56 != 0xC5 or binascii.crc_hqx(head, 0xFFFF) != bits & 0xFFFF:
        return None
    return camera, sequence


def chromium():
    """Headless Chromium through selenium, or the test skipped."""
    import pytest
    webdriver = pytest.importorskip("selenium.webdriver", reason="apt-get install python3-selenium")
    from selenium.webdriver.chrome.service import Service
    if not (os.access("/usr/bin/chromium", os.X_OK) and os.access("/usr/bin/chromedriver", os.X_OK)):
        pytest.skip("apt-get install chromium chromium-driver")
    options = webdriver.ChromeOptions()
    for arg in ("--headless=new", "--no-sandbox", "--disable-gpu", "--autoplay-policy=no-user-gesture-required"):
        options.add_argument(arg)
    options.binary_location = "/usr/bin/chromium"
    return webdriver.Chrome(service=Service("/usr/bin/chromedriver"), options=options)


def page_plays(browser, url, frames=30, ids=(0, 1)):
    """Opens the page and waits, up to 20 s, for each camera's video to
    decode frames: per camera [how it plays, width, frames decoded]."""
    browser.get(url)
    seen = None
    for _ in range(40):
        time.sleep(0.5)
        seen = browser.execute_script(
            "return arguments[0].map(id => { const v = document.getElementById('c' + id + '-video');"
            " return v && [document.getElementById('c' + id + '-via').textContent, v.videoWidth,"
            " v.getVideoPlaybackQuality().totalVideoFrames]; });", list(ids))
        if all(s and s[2] >= frames for s in seen):
            break
    return seen


def page_delays(browser, ids=(0, 1)):
    """Each stream box's capture-to-screen delay in ms as the page shows it
    (None if not within 10 s), and whether its video takes the picture's shape."""
    seen = None
    for _ in range(20):
        seen = browser.execute_script(
            "return arguments[0].map(id => { const v = document.getElementById('c' + id + '-video'),"
            " r = v.getBoundingClientRect(); return [document.getElementById('camera-' + id).dataset.delayMs,"
            " Math.abs(r.width / r.height - v.videoWidth / v.videoHeight) < 0.02]; });", list(ids))
        if all(s[0] is not None for s in seen):
            break
        time.sleep(0.5)
    return [[None if d is None else int(d), fits] for d, fits in seen]


def h264_frames(source, frames, directory, width, height, rtsp=True):
    """The access units of an RTSP stream (or an MP4 file) as received, and
    the same frames decoded, each its luma bytes. Raw video would otherwise be
    made constant-rate, a picture dropped or doubled wherever capture times
    jitter: each decoded picture must be one received frame."""
    h264, gray = os.path.join(directory, "s.h264"), os.path.join(directory, "s.gray")
    head = ["-rtsp_transport", "tcp"] if rtsp else []
    count = ["-frames:v", str(frames)] if frames else []
    subprocess.run(["ffmpeg", "-v", "error", "-nostdin", *head, "-i", source, "-map", "0:v", "-c", "copy", *count,
                    "-bsf:v", "h264_mp4toannexb", "-f", "h264", "-y", h264, "-map", "0:v", *count, "-fps_mode", "passthrough",
                    "-f", "rawvideo", "-pix_fmt", "gray", "-y", gray], check=True, timeout=60)
    raw, size = open(gray, "rb").read(), width * height
    return open(h264, "rb").read(), [raw[i:i + size] for i in range(0, len(raw) - size + 1, size)]


def sei_reader():
    """The package's capture SEI reader; where its module cannot load (a
    sanitized build), the reader's file alone."""
    try:
        from twincam import sei
        return sei
    except ImportError:
        import runpy
        import types
        return types.SimpleNamespace(**runpy.run_path(
            os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "python", "twincam", "sei.py"),
            run_name="twincam_sei"))


FOOTAGE = ("color=c=0x707070:s=320x180:r=30:d=12,geq=lum='p(X,Y)+20*X/W':cb=128:cr=128,noise=alls=10:allf=t,"
        "eq=brightness='0.05*sin(2*PI*t/10)':eval=frame")


def footage(path, crossing):
    """12 s of 320x180 footage at 30 fps that loop (for TWINCAM_SIM_SOURCE_*):
    sensor-like noise and the light swinging slowly; with crossing, a white
    box of a twentieth of the picture crosses it from 4 s to 6 s."""
    graph = FOOTAGE + ",format=yuv420p"
    if crossing:
        graph = (FOOTAGE + "[s];color=c=white:s=70x45:r=30[b];"
                 "[s][b]overlay=x='(t-4)*190-70':y=65:enable='between(t,4,6)':shortest=1,format=yuv420p")
    subprocess.run(["ffmpeg", "-v", "error", "-y", "-filter_complex", graph, "-c:v", "libx264", "-preset", "ultrafast",
                    "-qp", "18", path], check=True)
    return path
