"""twincam-serve as an ONVIF device, with the npm onvif client a recorder
would be: WS-Discovery in a network of the test's own, the profiles of both
cameras and their streams decoded by ffprobe and ffmpeg; hostile SOAP
answered with faults while a viewer plays; and a server with a password,
which tells only the time."""
import ctypes
import json
import os
import re
import shutil
import socket
import struct
import subprocess
import tempfile
import time
import urllib.error
import urllib.request

import pytest

import serve_support

CLIENT = os.path.join(os.path.dirname(os.path.abspath(__file__)), "onvif", "client.js")
OPENER = urllib.request.build_opener(urllib.request.ProxyHandler({}))
if not os.path.exists(os.path.join(os.path.dirname(CLIENT), "node_modules", "onvif")) or not shutil.which("node"):
    pytest.skip("scripts/deps.sh onvif installs the npm onvif client", allow_module_level=True)
if not shutil.which("ffprobe"):
    pytest.skip("apt-get install ffmpeg", allow_module_level=True)

ENVELOPE = ('<?xml version="1.0" encoding="UTF-8"?><s:Envelope xmlns:s="http://www.w3.org/2003/05/soap-envelope">'
            '<s:Body>%s</s:Body></s:Envelope>')
DEVICE = 'xmlns="http://www.onvif.org/ver10/device/wsdl"'
MEDIA = 'xmlns="http://www.onvif.org/ver10/media/wsdl"'


def client(*args):
    out = subprocess.run(["node", CLIENT, *map(str, args)], capture_output=True, text=True, timeout=30)
    return json.loads(out.stdout)


def soap(port, body, path="/onvif/device_service", method="POST"):
    """Status and body of a request to the device, and the seconds it took."""
    start = time.monotonic()
    req = urllib.request.Request("http://127.0.0.1:%d%s" % (port, path), data=body, method=method,
                                 headers={"Content-Type": "application/soap+xml"})
    try:
        with OPENER.open(req, timeout=10) as r:
            return r.status, r.read().decode(), time.monotonic() - start
    except urllib.error.HTTPError as e:
        return e.code, e.read().decode(), time.monotonic() - start


def oversized(port, size):
    """The head of the answer to a POST of size bytes, which is refused before it is read."""
    with socket.create_connection(("127.0.0.1", port), timeout=10) as s:
        s.sendall(b"POST /onvif/device_service HTTP/1.1\r\nHost: x\r\nContent-Type: application/soap+xml\r\n"
                  b"Content-Length: %d\r\n\r\n" % size)
        head = s.recv(4096)  # the server does not wait for the body to refuse it
        try:
            for _ in range(size // 65536):
                s.sendall(b"<" * 65536)
        except OSError:
            pass  # closed after its answer
        return head


def own_network():
    """This test's process in a network namespace of its own, its loopback
    up and taking multicast, as a board's network would."""
    if ctypes.CDLL(None, use_errno=True).unshare(0x40000000) != 0:  # CLONE_NEWNET
        pytest.skip("no network namespace here (unshare -n needs root): " + os.strerror(ctypes.get_errno()))
    for command in ("ip link set lo up", "ip link set lo multicast on", "ip route add 224.0.0.0/4 dev lo"):
        subprocess.run(command.split(), check=True)


def announcements():
    """A socket in the discovery group on loopback, as another device would be."""
    s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    s.bind(("", 3702))
    s.setsockopt(socket.IPPROTO_IP, socket.IP_ADD_MEMBERSHIP,
                 struct.pack("4s4s", socket.inet_aton("239.255.255.250"), socket.inet_aton("127.0.0.1")))
    s.settimeout(0.2)
    return s


def heard(s, what, seconds=5):
    deadline = time.monotonic() + seconds
    while time.monotonic() < deadline:
        try:
            if ("<d:%s>" % what).encode() in s.recv(65536):
                return True
        except socket.timeout:
            pass
    return False


def stamps(url, width, height):
    """The simulated stamps of a stream's first frames, decoded back to the camera's size."""
    raw = subprocess.run(["ffmpeg", "-v", "error", "-rtsp_transport", "tcp", "-i", url, "-frames:v", "5",
                          "-vf", "scale=%d:%d" % (width, height), "-f", "rawvideo", "-pix_fmt", "gray", "-"],
                         capture_output=True, timeout=30).stdout
    size = width * height
    return [serve_support.stamp(raw[i:i + size], width, height) for i in range(0, len(raw) - size + 1, size)]


def test_discovery_finds_the_board_and_a_recorder_adds_both_cameras_main_and_sub():
    own_network()
    watcher = announcements()
    proc, ports = serve_support.start("--rtsp", "127.0.0.1:0", "--size", "640x480", schemes=("http", "rtsp"))
    try:
        assert heard(watcher, "Hello"), "a Hello at start"
        found = client("probe", 2000)
        xaddrs = "http://127.0.0.1:%d/onvif/device_service" % ports["http"]
        assert [d["xaddrs"] for d in found[:-1]] == [xaddrs], found
        assert found[0]["address"].startswith("urn:uuid:")
        assert "onvif://www.onvif.org/type/video_encoder" in found[0]["scopes"].split()

        profiles = client("connect", "127.0.0.1", ports["http"])["profiles"]
        assert [(p["token"], p["width"], p["height"], p["fps"]) for p in profiles] == [
            ("cam0_main", 640, 480, 30), ("cam0_sub", 480, 360, 15), ("cam1_main", 640, 480, 30), ("cam1_sub", 480, 360, 15)]
        for p in profiles:
            camera, sub = int(p["token"][3]), p["token"].endswith("_sub")
            assert p["stream"] == "rtsp://127.0.0.1:%d/cam%d%s" % (ports["rtsp"], camera, "/sub" if sub else "")
            probe = subprocess.run(["ffprobe", "-v", "error", "-rtsp_transport", "tcp", "-show_entries",
                                    "stream=codec_name,width,height,r_frame_rate", "-of", "csv=p=0", p["stream"]],
                                   capture_output=True, text=True, timeout=30).stdout
            assert probe.strip() == "h264,%d,%d,%d/1" % (p["width"], p["height"], p["fps"]), (p, probe)
            seen = stamps(p["stream"], 640, 480)
            assert seen and all(s is not None and s[0] == camera for s in seen), (p["token"], seen)
            with OPENER.open(p["snapshot"], timeout=10) as r:
                jpeg = r.read()
            assert jpeg[:2] == b"\xff\xd8" and struct.pack(">HH", p["height"], p["width"]) in jpeg[:4000], p["snapshot"]
    finally:
        proc.terminate()
        assert proc.wait(20) == 0
    assert heard(watcher, "Bye"), "a Bye at stop"


def test_hostile_soap_gets_faults_in_bounded_time_while_a_viewer_plays():
    proc, ports = serve_support.start("--rtsp", "127.0.0.1:0", "--size", "320x240", "--webrtc", "off",
                                      schemes=("http", "rtsp"))
    port = ports["http"]
    viewer = subprocess.Popen(["ffmpeg", "-v", "error", "-rtsp_transport", "tcp", "-i",
                               "rtsp://127.0.0.1:%d/cam0" % ports["rtsp"], "-t", "8", "-f", "null", "-"],
                              stderr=subprocess.PIPE, text=True)
    laughs = ('<?xml version="1.0"?><!DOCTYPE l [<!ENTITY a "aaaaaaaaaa">' +
              "".join('<!ENTITY %s "%s">' % (chr(98 + i), ("&%s;" % chr(97 + i)) * 10) for i in range(9)) + ']>' +
              ENVELOPE.split("?>", 1)[1] % ('<GetProfile %s><ProfileToken>&j;</ProfileToken></GetProfile>' % MEDIA))
    xxe = ('<?xml version="1.0"?><!DOCTYPE s [<!ENTITY x SYSTEM "file:///etc/passwd">]>' +
           ENVELOPE.split("?>", 1)[1] % ('<GetProfile %s><ProfileToken>&x;</ProfileToken></GetProfile>' % MEDIA))
    cases = [
        ("malformed", b"<s:Envelope><s:Body><GetProfiles", 400, "ter:WellFormed"),
        ("external entity", xxe.encode(), 400, "ter:WellFormed"),
        ("nested entities", laughs.encode(), 400, "ter:WellFormed"),
        ("unknown operation", (ENVELOPE % ("<Reboot %s/>" % DEVICE)).encode(), 500, "ter:ActionNotSupported"),
        ("a setter", (ENVELOPE % ("<SetHostname %s><Name>x</Name></SetHostname>" % DEVICE)).encode(), 500,
         "ter:ActionNotSupported"),
        ("no such profile", (ENVELOPE % ("<GetProfile %s><ProfileToken>cam7_main</ProfileToken></GetProfile>" % MEDIA)).encode(),
         400, "ter:NoProfile"),
    ]
    try:
        for name, body, status, code in cases:
            got, text, seconds = soap(port, body)
            assert got == status and code in text, (name, got, text[:300])
            assert seconds < 5, (name, seconds)
            assert "root:" not in text, name
        assert oversized(port, 10 << 20).startswith(b"HTTP/1.1 413"), "ten megabytes"
        assert soap(port, None, method="GET")[0] == 405
        assert soap(port, b"x", path="/onvif/other")[0] == 404
        assert viewer.wait(30) == 0, viewer.stderr.read()
        status, text, _ = soap(port, (ENVELOPE % ("<GetDeviceInformation %s/>" % DEVICE)).encode())
        assert status == 200 and "<tds:Model>twincam-serve</tds:Model>" in text, "still answering"
    finally:
        viewer.kill()
        proc.terminate()
        assert proc.wait(20) == 0


def test_with_a_password_the_device_tells_only_the_time():
    if not shutil.which("htpasswd"):
        pytest.skip("apt-get install apache2-utils")
    with tempfile.TemporaryDirectory() as d:
        users = os.path.join(d, "users")
        subprocess.run(["htpasswd", "-B", "-b", "-c", users, "alice", "sesame"], check=True, capture_output=True)
        proc, ports = serve_support.start("--rtsp", "off", "--size", "320x240", "--auth-file", users)
        try:
            status, text, _ = soap(ports["http"], (ENVELOPE % ("<GetSystemDateAndTime %s/>" % DEVICE)).encode())
            assert status == 200 and re.search(r"<tt:Year>20\d\d</tt:Year>", text), text
            status, text, _ = soap(ports["http"], (ENVELOPE % ("<GetProfiles %s/>" % MEDIA)).encode(), "/onvif/media_service")
            assert status == 400 and "ter:NotAuthorized" in text
            assert soap(ports["http"], None, path="/stats", method="GET")[0] == 401, "the rest still asks"
        finally:
            proc.terminate()
            assert proc.wait(20) == 0
