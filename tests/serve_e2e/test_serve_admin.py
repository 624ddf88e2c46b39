"""Running twincam-serve as its users do: the README's server command with
the page in Chromium, an options file changed and reloaded under viewers
that stay, and log lines levelled for the journal and in words elsewhere."""
import os
import re
import shutil
import signal
import subprocess
import tempfile
import time
import urllib.error
import urllib.request

import pytest

import serve_support

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
OPENER = urllib.request.build_opener(urllib.request.ProxyHandler({}))
for tool in ("htpasswd", "ffmpeg"):
    if not shutil.which(tool):
        pytest.skip("apt-get install apache2-utils ffmpeg", allow_module_level=True)


def get(url, user=None, timeout=10):
    """The status of a GET, and its open response when it is 200 (None otherwise)."""
    req = urllib.request.Request(url)
    if user:
        import base64
        req.add_header("Authorization", "Basic " + base64.b64encode(user.encode()).decode())
    try:
        r = OPENER.open(req, timeout=timeout)
        return r.status, r
    except urllib.error.HTTPError as e:
        return e.code, None


def wait_for_log(proc, pattern, seconds=10):
    deadline = time.monotonic() + seconds
    while time.monotonic() < deadline:
        m = re.search(pattern, serve_support.log(proc), re.M)
        if m:
            return m
        time.sleep(0.1)
    raise AssertionError("no line like %r in:\n%s" % (pattern, serve_support.log(proc)))


def users(path, *pairs):
    if os.path.exists(path):
        os.unlink(path)
    for user, password in pairs:
        subprocess.run(["htpasswd", "-B", "-b", *([] if os.path.exists(path) else ["-c"]), path, user, password],
                       check=True, capture_output=True)


def write(path, text):
    with open(path + ".new", "w") as f:
        f.write(text)
    os.replace(path + ".new", path)


def test_the_readmes_server_command_plays_both_cameras_in_chromium():
    with open(os.path.join(ROOT, "README.md")) as f:
        command = re.search(r"^(scripts/serve\.sh)\b", f.read(), re.M).group(1)
    if os.path.realpath(serve_support.TOOL) != os.path.join(ROOT, "build/native/apps/serve/twincam-serve"):
        pytest.skip("the script builds and runs the native preset's server: run in that preset")
    browser = serve_support.chromium()
    # Free ports rather than 8080: extra arguments go to the server, as the README says.
    proc, ports = serve_support.start("--rtsp", "127.0.0.1:0", "--size", "320x240",
                                      command=[os.path.join(ROOT, command)], schemes=("http", "rtsp"))
    try:
        seen = serve_support.page_plays(browser, "http://127.0.0.1:%d/" % ports["http"])
        assert [s[:2] for s in seen] == [["via WebRTC", 320], ["via WebRTC", 320]]
        assert min(s[2] for s in seen) >= 30, "frames decoded in the page"
        rtsp = browser.execute_script("return [...document.querySelectorAll('#cameras .rtsp')].map(e => e.textContent);")
        url = "rtsp://127.0.0.1:%d/cam" % ports["rtsp"]
        assert rtsp == [t % (url, c) for c in (0, 1) for t in ("RTSP: %s%d", "RTSP sub: %s%d/sub")]
        onvif = browser.execute_script("return document.getElementById('onvif').textContent;")
        assert onvif == "ONVIF: http://127.0.0.1:%d/onvif/device_service" % ports["http"]
    finally:
        browser.quit()
        proc.terminate()
        assert proc.wait(20) == 0


def test_a_reload_applies_users_limits_and_level_while_viewers_stay():
    with tempfile.TemporaryDirectory() as d:
        conf, passwords = os.path.join(d, "serve.conf"), os.path.join(d, "users")
        users(passwords, ("alice", "sesame"))
        options = 'rtsp = "127.0.0.1:0"\nsize = "320x240"\nwebrtc = "off"\nauth-file = "%s"\n' % passwords
        write(conf, options + "max-clients = 2\n")
        proc, ports = serve_support.start("--config", conf, schemes=("http", "rtsp"), journal=True)
        base = "http://127.0.0.1:%d" % ports["http"]
        rtsp = "rtsp://alice:sesame@127.0.0.1:%d/cam1" % ports["rtsp"]
        try:
            # Viewers that must stay: MJPEG of camera 0, RTSP of camera 1 for 8 s of video.
            status, stream = get(base + "/stream/cam0", "alice:sesame")
            assert status == 200
            player = subprocess.Popen(["ffmpeg", "-v", "error", "-rtsp_transport", "tcp", "-i", rtsp, "-t", "8",
                                       "-f", "null", "-"], stderr=subprocess.PIPE, text=True)
            assert stream.read(20000)
            # Playing before the reload: alice's requests to set it up are over by then.
            for _ in range(200):
                if '"rtsp_clients":1' in get(base + "/stats", "alice:sesame")[1].read().decode():
                    break
                time.sleep(0.1)
            status, second = get(base + "/stream/cam1", "alice:sesame")
            assert status == 200, "two viewers under max-clients 2"
            second.close()
            # bob instead of alice, one viewer at most, an option that needs a restart, and only warnings.
            users(passwords, ("bob", "secret"))
            write(conf, options + 'max-clients = 1\nfps = 15\n')
            proc.send_signal(signal.SIGHUP)
            wait_for_log(proc, r"^<6>twincam-serve: SIGHUP: new limits from now on: 1 viewers")
            wait_for_log(proc, r"^<4>twincam-serve: warning: SIGHUP: --fps changed; it applies when the server "
                               r"starts again")
            assert get(base + "/stats", "bob:secret")[0] == 200
            assert get(base + "/stats", "alice:sesame")[0] == 401
            assert get(base + "/stream/cam1", "bob:secret")[0] == 503, "past the new limit"
            read = len(stream.read(20000))
            assert read == 20000, "the MJPEG viewer still receives"
            assert player.wait(30) == 0, player.stderr.read()
            # Options that do not parse change nothing; the level applies to the lines after it.
            write(conf, options + "max-clients = 1\nfps = 15\nbogus = 1\n")
            proc.send_signal(signal.SIGHUP)
            wait_for_log(proc, r"^<3>twincam-serve: error: SIGHUP: --config \S+, line \d+: unknown option bogus.*; nothing changed")
            write(conf, options + 'max-clients = 3\nlog-level = "warning"\n')
            proc.send_signal(signal.SIGHUP)
            for _ in range(100):
                status, third = get(base + "/stream/cam1", "bob:secret")
                if status == 200:
                    break
                time.sleep(0.1)
            assert status == 200, "the limit raised again"
            third.close()
            assert "3 viewers" not in serve_support.log(proc), "info lines held back under warning"
            stream.close()
        finally:
            proc.terminate()
            assert proc.wait(20) == 0
        # Each of the server's lines (a sanitizer's report at exit is not one) carries its priority.
        lines = [line for line in serve_support.log(proc).splitlines() if "twincam-serve: " in line]
        assert lines and all(re.match(r"<[346]>twincam-serve: ", line) for line in lines), lines


def test_log_lines_in_words_on_a_terminal_and_options_files_that_stop_the_start():
    with tempfile.TemporaryDirectory() as d:
        conf = os.path.join(d, "serve.conf")
        write(conf, 'rtsp = "off"\nsize = "320x240"\nmax-clients = 2\n')
        proc, ports = serve_support.start("--config", conf)
        try:
            write(conf, 'rtsp = "off"\nsize = "640x480"\nmax-clients = 2\n')
            proc.send_signal(signal.SIGHUP)
            wait_for_log(proc, r"^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z twincam-serve: warning: SIGHUP: --size changed")
        finally:
            proc.terminate()
            assert proc.wait(20) == 0
        assert not re.search(r"^<\d>", serve_support.log(proc), re.M)
        for text, said in (("bogus = 1\n", "bogus"), ("fps = 1000\n", "--fps"), ('listen = "8080"\n', "--listen"),
                           ('auth-file = "%s/none"\n' % d, "none")):
            write(conf, text)
            out = subprocess.run([*serve_support.EMULATOR, serve_support.TOOL, "--config", conf], capture_output=True,
                                 text=True, timeout=30)
            assert out.returncode == 2 and said in out.stderr, (text, out.stderr)
        out = subprocess.run([*serve_support.EMULATOR, serve_support.TOOL, "--config", d + "/missing.conf"],
                             capture_output=True, text=True, timeout=30)
        assert out.returncode == 2 and "missing.conf" in out.stderr


def kernel_clock_synchronized():
    """Whether the kernel's NTP discipline holds the clock, asked with adjtimex
    (read only): its state is not TIME_ERROR and STA_UNSYNC is clear."""
    import ctypes
    timex = ctypes.create_string_buffer(208)  # struct timex; status is the int after modes and four longs
    state = ctypes.CDLL(None, use_errno=True).adjtimex(timex)
    status = int.from_bytes(timex.raw[40:44], "little", signed=True)
    return state >= 0 and state != 5 and not status & 0x40


def test_the_clock_is_said_trusted_or_not_as_the_kernel_knows_it():
    proc, ports = serve_support.start("--rtsp", "off", "--webrtc", "off", "--size", "320x240")
    try:
        base = "http://127.0.0.1:%d" % ports["http"]
        synchronized = kernel_clock_synchronized()
        metrics = get(base + "/metrics")[1].read().decode()
        assert re.search(r"^twincam_clock_synchronized %d$" % synchronized, metrics, re.M), metrics
        assert ("twincam_clock_offset_seconds" in metrics) == synchronized
        stats = get(base + "/stats")[1].read().decode()
        assert ('"clock_synchronized":%s' % ("true" if synchronized else "false")) in stats, stats
        envelope = ('<?xml version="1.0"?><s:Envelope xmlns:s="http://www.w3.org/2003/05/soap-envelope"><s:Body>'
                    '<GetSystemDateAndTime xmlns="http://www.onvif.org/ver10/device/wsdl"/></s:Body></s:Envelope>')
        req = urllib.request.Request(base + "/onvif/device_service", data=envelope.encode(),
                                     headers={"Content-Type": "application/soap+xml"})
        answer = OPENER.open(req, timeout=10).read().decode()
        assert "<tt:DateTimeType>%s</tt:DateTimeType>" % ("NTP" if synchronized else "Manual") in answer, answer
        if not synchronized:
            wait_for_log(proc, r"warning: the system clock is not synchronized: .*run an NTP client")
        else:
            assert "not synchronized" not in serve_support.log(proc)
    finally:
        proc.terminate()
        assert proc.wait(20) == 0
