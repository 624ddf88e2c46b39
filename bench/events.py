"""From the first frame of a crossing to who hears of it: footage with a
box crossing it (made here, looped every 12 s), camera 0 at 320x180; for
each crossing, the seconds from the motion's time (its first frame that
moved) to its motion-start on /events and in a PullMessages answer.
Prints: median_events_s median_pull_s crossings
Usage: events.py SERVE_TOOL CROSSINGS"""
import http.client
import json
import os
import re
import statistics
import sys
import tempfile
import threading
import time
import urllib.request

from served import start

tool, crossings = sys.argv[1], int(sys.argv[2])
# The tests' footage, made as they make it.
os.environ.setdefault("TWINCAM_SERVE_TOOL", tool)
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests", "serve_e2e"))
import serve_support  # noqa: E402
ENVELOPE = ('<?xml version="1.0" encoding="UTF-8"?><s:Envelope xmlns:s="http://www.w3.org/2003/05/soap-envelope">'
            '<s:Body>%s</s:Body></s:Envelope>')
EVENTS = 'xmlns="http://www.onvif.org/ver10/events/wsdl"'


def soap(port, path, body):
    req = urllib.request.Request("http://127.0.0.1:%d%s" % (port, path), data=(ENVELOPE % body).encode(),
                                 headers={"Content-Type": "application/soap+xml"})
    return urllib.request.urlopen(req, timeout=90).read().decode()


def seconds(stamp):
    return time.mktime(time.strptime(stamp[:19], "%Y-%m-%dT%H:%M:%S")) - time.timezone + float(stamp[19:23])


def sse(port, out):
    conn = http.client.HTTPConnection("127.0.0.1", port, timeout=120)
    conn.request("GET", "/events")
    for raw in conn.getresponse():
        line = raw.decode()
        if line.startswith("data: ") and '"motion-start"' in line:
            out.append(time.time() - seconds(json.loads(line[6:])["time"]))


def pulls(port, out, until):
    made = soap(port, "/onvif/event_service", "<CreatePullPointSubscription %s/>" % EVENTS)
    path = re.search(r"<wsa:Address>http://[^/]+(/[^<]+)</wsa:Address>", made).group(1)
    while time.monotonic() < until:
        got = soap(port, path, "<PullMessages %s><Timeout>PT10S</Timeout><MessageLimit>50</MessageLimit></PullMessages>"
                   % EVENTS)
        for m in re.finditer(r'UtcTime="([^"]+)" PropertyOperation="Changed">.{0,200}?Name="State" Value="true"', got):
            out.append(time.time() - seconds(m.group(1)))


with tempfile.TemporaryDirectory() as d:
    env = {**os.environ, "TWINCAM_SIM_STAMP": "0", "TWINCAM_SIM_PACE": "1",
           "TWINCAM_SIM_SOURCE_0": serve_support.footage(os.path.join(d, "c.mp4"), True)}
    proc, ports = start(tool, ["--camera", "0", "--size", "320x180", "--rtsp", "off", "--webrtc", "off",
                               "--discovery", "off"], env=env)
    heard, pulled = [], []
    threading.Thread(target=sse, args=(ports["http"], heard), daemon=True).start()
    until = time.monotonic() + 12 * crossings + 2
    pulls(ports["http"], pulled, until)
    proc.terminate()
    proc.wait()
print("%.3f %.3f %d" % (statistics.median(heard) if heard else -1, statistics.median(pulled) if pulled else -1,
                        min(len(heard), len(pulled))))
