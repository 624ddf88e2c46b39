"""What the benchmarks of twincam-serve share: starting it on free ports, its
CPU time and its figures."""
import json
import os
import re
import subprocess
import time
import urllib.request


def start(tool, args, env=None):
    """The server with args, listening on free loopback ports; returns the
    process and its ports by scheme ("http", and "rtsp" unless off; over
    TLS too)."""
    proc = subprocess.Popen([tool, "--listen", "127.0.0.1:0"] + args, stdout=subprocess.PIPE,
                            stderr=subprocess.DEVNULL, text=True, env=env)
    ports = {}
    rtsp = "off" not in args
    for line in proc.stdout:
        m = re.search(r"(http|rtsp)s?://127\.0\.0\.1:(\d+)/", line)
        if m:
            ports[m.group(1)] = int(m.group(2))
        if "http" in ports and ("rtsp" in ports or not rtsp):
            break
    return proc, ports


def cpu_seconds(proc):
    """User and system time the process has used so far."""
    with open("/proc/%d/stat" % proc.pid) as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


def play(url):
    """An RTSP client over TCP that takes every frame and decodes none."""
    return subprocess.Popen(["ffmpeg", "-v", "quiet", "-rtsp_transport", "tcp", "-i", url, "-c", "copy", "-f", "null",
                             "-"], stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)


def busy(proc, seconds):
    """The process's CPU in cores over seconds, once its encoders and clients
    have settled; it goes on running."""
    time.sleep(2)
    before, t0 = cpu_seconds(proc), time.monotonic()
    time.sleep(seconds)
    return (cpu_seconds(proc) - before) / (time.monotonic() - t0)


def stats(port):
    """The server's /stats."""
    with urllib.request.build_opener(urllib.request.ProxyHandler({})).open(
            "http://127.0.0.1:%d/stats" % port, timeout=10) as r:
        return json.load(r)


def cores(proc, seconds, players):
    """The server's CPU in cores over seconds once the players have settled;
    the players and the server stopped after."""
    used = busy(proc, seconds)
    for p in players:
        p.terminate()
        p.wait()
    proc.terminate()
    proc.wait()
    return used
