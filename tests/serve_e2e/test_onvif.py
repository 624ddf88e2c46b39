"""twincam-serve as an ONVIF device, with the npm onvif client a recorder
would be: WS-Discovery in a network of the test's own, a recorder signed in
as a device user adding both cameras, their streams decoded by ffprobe and
ffmpeg over RTSP's Digest; tokens that are wrong, stale or replayed refused;
hostile SOAP answered with faults while a viewer plays; and a server with
an htpasswd file alone, which tells only the time."""
import base64
import ctypes
import datetime
import hashlib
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
BASIC = {"Authorization": "Basic " + base64.b64encode(b"nvr:open sesame").decode()}  # the device user, on HTTP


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


def device_users(directory, mode=0o600):
    path = os.path.join(directory, "device-users")
    with open(path, "w") as f:
        f.write("# recorders\nnvr:open sesame\n")
    os.chmod(path, mode)
    return path


def signed(body, password="open sesame", nonce=None, created=None):
    """A request with a WS-Security UsernameToken, as recorders send it."""
    nonce = nonce or os.urandom(16)
    created = created or datetime.datetime.now(datetime.timezone.utc)
    created = created.strftime("%Y-%m-%dT%H:%M:%S.000Z")
    digest = base64.b64encode(hashlib.sha1(nonce + created.encode() + password.encode()).digest()).decode()
    header = ('<s:Header><Security xmlns="http://docs.oasis-open.org/wss/2004/01/oasis-200401-wss-wssecurity-secext-1.0.xsd">'
              '<UsernameToken><Username>nvr</Username><Password Type="http://docs.oasis-open.org/wss/2004/01/'
              'oasis-200401-wss-username-token-profile-1.0#PasswordDigest">%s</Password><Nonce>%s</Nonce>'
              '<Created>%s</Created></UsernameToken></Security></s:Header>' % (digest, base64.b64encode(nonce).decode(), created))
    return (ENVELOPE % body).replace("<s:Body>", header + "<s:Body>").encode()


def describe(port, authorization=None):
    """The head of the answer to an RTSP DESCRIBE of camera 0."""
    url = "rtsp://127.0.0.1:%d/cam0" % port
    with socket.create_connection(("127.0.0.1", port), timeout=10) as s:
        s.sendall(("DESCRIBE %s RTSP/1.0\r\nCSeq: 1\r\n%s\r\n" % (
            url, "Authorization: %s\r\n" % authorization if authorization else "")).encode())
        return s.recv(65536).decode(errors="replace").split("\r\n\r\n")[0]


def digest(challenge, password, port):
    """The Authorization a client makes of a Digest challenge (RFC 2617, no qop)."""
    nonce = re.search(r'Digest realm="twincam", nonce="(\w+)"', challenge).group(1)
    url = "rtsp://127.0.0.1:%d/cam0" % port
    md5 = lambda text: hashlib.md5(text.encode()).hexdigest()
    response = md5("%s:%s:%s" % (md5("nvr:twincam:" + password), nonce, md5("DESCRIBE:" + url)))
    return 'Digest username="nvr", realm="twincam", nonce="%s", uri="%s", response="%s"' % (nonce, url, response)


def stamps(url, width, height):
    """The simulated stamps of a stream's first frames, decoded back to the camera's size."""
    raw = subprocess.run(["ffmpeg", "-v", "error", "-rtsp_transport", "tcp", "-i", url, "-frames:v", "5",
                          "-vf", "scale=%d:%d" % (width, height), "-fps_mode", "passthrough", "-f", "rawvideo", "-pix_fmt", "gray", "-"],
                         capture_output=True, timeout=30).stdout
    size = width * height
    return [serve_support.stamp(raw[i:i + size], width, height) for i in range(0, len(raw) - size + 1, size)]


def test_discovery_finds_the_board_and_a_recorder_adds_both_cameras_main_and_sub():
    own_network()
    watcher = announcements()
    users = tempfile.TemporaryDirectory()
    proc, ports = serve_support.start("--rtsp", "127.0.0.1:0", "--size", "640x480", "--device-users",
                                      device_users(users.name), schemes=("http", "rtsp"))
    try:
        assert heard(watcher, "Hello"), "a Hello at start"
        found = client("probe", 2000)
        xaddrs = "http://127.0.0.1:%d/onvif/device_service" % ports["http"]
        assert [d["xaddrs"] for d in found[:-1]] == [xaddrs], found
        assert found[0]["address"].startswith("urn:uuid:")
        assert "onvif://www.onvif.org/type/video_encoder" in found[0]["scopes"].split()

        connected = client("connect", "127.0.0.1", ports["http"], "nvr", "open sesame")
        profiles = connected["profiles"]
        assert connected["media2"] is True, "the profiles and their addresses below come by Media2"
        # A recorder's own profile, or deleting a fixed one, is a SOAP fault saying why, never a bare error.
        assert connected["created"].startswith("error: ONVIF SOAP Fault: the profiles are fixed"), connected
        assert connected["deleted"].startswith("error: ONVIF SOAP Fault: profile 'cam0_main' is fixed"), connected
        assert connected["http"] == "rtsp://127.0.0.1:%d/cam0" % ports["rtsp"], "tunnelled in HTTP on the RTSP port"
        assert [(p["token"], p["width"], p["height"], p["fps"]) for p in profiles] == [
            ("cam0_main", 640, 480, 30), ("cam0_sub", 480, 360, 15), ("cam1_main", 640, 480, 30), ("cam1_sub", 480, 360, 15)]
        for p in profiles:
            camera, sub = int(p["token"][3]), p["token"].endswith("_sub")
            assert p["stream"] == "rtsp://127.0.0.1:%d/cam%d%s" % (ports["rtsp"], camera, "/sub" if sub else "")
            # The recorder's credential, which ffmpeg proves by Digest (offered first).
            stream = p["stream"].replace("rtsp://", "rtsp://nvr:open%20sesame@")
            probe = subprocess.run(["ffprobe", "-v", "error", "-rtsp_transport", "tcp", "-select_streams", "v",
                                    "-read_intervals", "%+2", "-show_entries",
                                    "stream=codec_name,width,height:packet=pts_time", "-of", "json", stream],
                                   capture_output=True, text=True, timeout=30)
            found = json.loads(probe.stdout)
            s = found["streams"][0]
            assert (s["codec_name"], s["width"], s["height"]) == ("h264", p["width"], p["height"]), (p, probe)
            # The rate over two seconds of capture times: one time's jitter
            # under load moves it a little, never from 15 towards 30.
            times = [float(packet["pts_time"]) for packet in found["packets"] if "pts_time" in packet]
            rate = (len(times) - 1) / (times[-1] - times[0])
            assert abs(rate / p["fps"] - 1) < 0.1, (p, rate)
            seen = stamps(stream, 640, 480)
            assert seen and all(s is not None and s[0] == camera for s in seen), (p["token"], seen)
            with OPENER.open(urllib.request.Request(p["snapshot"], headers=BASIC), timeout=10) as r:
                jpeg = r.read()
            assert jpeg[:2] == b"\xff\xd8" and struct.pack(">HH", p["height"], p["width"]) in jpeg[:4000], p["snapshot"]
    finally:
        proc.terminate()
        assert proc.wait(20) == 0
        users.cleanup()
    assert heard(watcher, "Bye"), "a Bye at stop"
    assert "open sesame" not in serve_support.log(proc)


def test_device_users_are_refused_what_is_wrong_stale_or_replayed():
    with tempfile.TemporaryDirectory() as d:
        loose = subprocess.run([serve_support.TOOL, "--device-users", device_users(d, 0o640)], capture_output=True,
                               text=True, timeout=30)
        assert loose.returncode == 2 and os.path.join(d, "device-users") in loose.stderr, loose.stderr
        assert "mode 0640" in loose.stderr and "chmod 600" in loose.stderr, loose.stderr
        proc, ports = serve_support.start("--rtsp", "127.0.0.1:0", "--size", "320x240", "--webrtc", "off",
                                          "--device-users", device_users(d), schemes=("http", "rtsp"))
    port, profiles = ports["http"], "<GetProfiles %s/>" % MEDIA
    try:
        wrong = client("connect", "127.0.0.1", port, "nvr", "guess")
        assert "error" in wrong, wrong
        assert soap(port, signed(profiles), "/onvif/media_service")[0] == 200
        nonce = os.urandom(16)
        assert soap(port, signed(profiles, nonce=nonce), "/onvif/media_service")[0] == 200
        for name, body in [
                ("replayed nonce", signed(profiles, nonce=nonce)),
                ("stale", signed(profiles, created=datetime.datetime.now(datetime.timezone.utc) - datetime.timedelta(minutes=6))),
                ("wrong password", signed(profiles, password="guess"))]:
            status, text, _ = soap(port, body, "/onvif/media_service")
            assert status == 400 and "ter:NotAuthorized" in text, (name, status, text[:400])
        challenge = describe(ports["rtsp"])
        assert challenge.startswith("RTSP/1.0 401") and 'WWW-Authenticate: Basic realm="twincam"' in challenge
        assert describe(ports["rtsp"], digest(challenge, "open sesame", ports["rtsp"])).startswith("RTSP/1.0 200")
        assert describe(ports["rtsp"], digest(challenge, "guess", ports["rtsp"])).startswith("RTSP/1.0 401")
        refused = subprocess.run(["ffprobe", "-v", "error", "-rtsp_transport", "tcp",
                                  "rtsp://nvr:guess@127.0.0.1:%d/cam0" % ports["rtsp"]], capture_output=True, text=True,
                                 timeout=30)
        assert refused.returncode != 0 and "401" in refused.stderr, refused.stderr
        metrics = OPENER.open(urllib.request.Request("http://127.0.0.1:%d/metrics" % port, headers=BASIC),
                              timeout=10).read().decode()
        failures = float(re.search(r"^twincam_auth_failures_total (\S+)$", metrics, re.M).group(1))
        assert failures >= 6, "the recorder's, the replayed, the stale, the wrong and RTSP's two: %s" % failures
    finally:
        proc.terminate()
        assert proc.wait(20) == 0
    assert "open sesame" not in serve_support.log(proc) and "guess" not in serve_support.log(proc)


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
        for path in ("/onvif/recording_service", "/onvif/search_service", "/onvif/replay_service"):
            got, text, seconds = soap(port, xxe.encode(), path)
            assert got == 400 and "ter:WellFormed" in text and "root:" not in text and seconds < 5, (path, got, text[:300])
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
            deadline = time.monotonic() + 10  # said just after the addresses, which start() waited for
            while "recorders sign in with --device-users" not in serve_support.log(proc) and time.monotonic() < deadline:
                time.sleep(0.05)
            assert "recorders sign in with --device-users" in serve_support.log(proc)
            status, text, _ = soap(ports["http"], (ENVELOPE % ("<GetSystemDateAndTime %s/>" % DEVICE)).encode())
            assert status == 200 and re.search(r"<tt:Year>20\d\d</tt:Year>", text), text
            status, text, _ = soap(ports["http"], (ENVELOPE % ("<GetProfiles %s/>" % MEDIA)).encode(), "/onvif/media_service")
            assert status == 400 and "ter:NotAuthorized" in text
            assert soap(ports["http"], None, path="/stats", method="GET")[0] == 401, "the rest still asks"
        finally:
            proc.terminate()
            assert proc.wait(20) == 0


EVENTS = 'xmlns="http://www.onvif.org/ver10/events/wsdl"'
NOTIFICATION = 'xmlns="http://docs.oasis-open.org/wsn/b-2"'


class Consumer:
    """A basic notification consumer: every Notify POSTed to it, as text."""

    def __init__(self):
        import http.server
        import threading
        bodies = self.bodies = []

        class Handler(http.server.BaseHTTPRequestHandler):
            def do_POST(self):
                bodies.append(self.rfile.read(int(self.headers["Content-Length"])).decode())
                self.send_response(200)
                self.send_header("Content-Length", "0")
                self.end_headers()

            def log_message(self, *args):
                pass

        self.server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        self.url = "http://127.0.0.1:%d/notify" % self.server.server_address[1]
        threading.Thread(target=self.server.serve_forever, daemon=True).start()

    def states(self, topic, source):
        """The State values told for topic and source, in order."""
        told = []
        for body in self.bodies:
            for m in re.finditer(r"<wsnt:NotificationMessage>.*?</wsnt:NotificationMessage>", body, re.S):
                if topic in m.group(0) and 'Value="%s"' % source in m.group(0):
                    told.append(re.search(r'Name="State" Value="(\w+)"', m.group(0)).group(1))
        return told


def test_a_recorder_pulls_motion_and_signal_loss_and_a_consumer_is_notified():
    with tempfile.TemporaryDirectory() as d:
        env = {"TWINCAM_SIM_STAMP": "0", "TWINCAM_SIM_SOURCE_0": serve_support.footage(os.path.join(d, "c.mp4"), True),
               "TWINCAM_SIM_SOURCE_1": serve_support.footage(os.path.join(d, "s.mp4"), False),
               "TWINCAM_SIM_UNPLUG_1": "1+2"}
        proc, ports = serve_support.start("--size", "320x180", "--rtsp", "off", "--webrtc", "off", "--discovery", "off",
                                          env=env)
        port = ports["http"]
        consumer = Consumer()
        try:
            status, text, _ = soap(port, (ENVELOPE % ('<Subscribe %s><ConsumerReference><Address xmlns="http://www.w3.org/2005/08/addressing">%s</Address></ConsumerReference><InitialTerminationTime>PT1M</InitialTerminationTime></Subscribe>' % (NOTIFICATION, consumer.url))).encode(), "/onvif/event_service")
            assert status == 200 and "/onvif/subscription/" in text, text
            pulled = subprocess.run(["node", CLIENT, "events", "127.0.0.1", str(port), "14"], capture_output=True, text=True,
                                    timeout=60).stdout
            told = [json.loads(line) for line in pulled.splitlines()]
            assert not [t for t in told if "error" in t], told

            def of(topic, source, operation):
                return [t for t in told if t["topic"] == topic and t["source"].get("Source") == source and
                        t["operation"] == operation]
            # The state first, for both cameras and all three topics; then the edges.
            assert len([t for t in told if t["operation"] == "Initialized"]) == 6, told
            # The footage loops every 12 s: a slow start may see the next crossing begin.
            motion = of("tns1:VideoSource/MotionAlarm", "cam0", "Changed")
            assert [m["data"]["State"] for m in motion][:2] == [True, False], told
            # Told within moments of the frame that started it.
            start = datetime.datetime.strptime(motion[0]["time"], "%Y-%m-%dT%H:%M:%S.%fZ").replace(
                tzinfo=datetime.timezone.utc).timestamp()
            assert motion[0]["at"] - start < 1.5, motion[0]
            assert [m["data"]["State"] for m in of("tns1:VideoSource/SignalLoss", "cam1", "Changed")] == [True, False]
            assert not [m for m in of("tns1:VideoSource/MotionAlarm", "cam1", "Changed") if m["data"]["State"]]
            cells = [t for t in told if t["topic"] == "tns1:RuleEngine/CellMotionDetector/Motion" and
                     t["operation"] == "Changed"]
            assert [c["data"]["IsMotion"] for c in cells][:2] == [True, False]

            # The basic subscription's consumer heard the same, by Notify.
            assert consumer.states("tns1:VideoSource/MotionAlarm", "cam0")[:3] == ["false", "true", "false"]
            assert consumer.states("tns1:VideoSource/SignalLoss", "cam1") == ["false", "true", "false"]
        finally:
            consumer.server.shutdown()
            proc.terminate()
            assert proc.wait(20) == 0


def test_subscriptions_are_bounded_and_bad_event_requests_get_faults_while_a_viewer_plays():
    # No motion (the test pattern moves): nothing new comes but what the test does.
    proc, ports = serve_support.start("--size", "320x240", "--rtsp", "off", "--webrtc", "off", "--discovery", "off",
                                      "--onvif-subscriptions", "10", "--motion", "off")
    port = ports["http"]
    create = (ENVELOPE % ('<CreatePullPointSubscription %s><InitialTerminationTime>PT1M</InitialTerminationTime>'
                          '</CreatePullPointSubscription>' % EVENTS)).encode()
    try:
        viewer = urllib.request.urlopen("http://127.0.0.1:%d/stream/0" % port, timeout=10)
        made = [soap(port, create, "/onvif/event_service") for _ in range(50)]
        assert [m[0] for m in made].count(200) == 10
        assert all(m[0] == 500 and "ter:MaxSubscriptions" in m[1] for m in made if m[0] != 200)
        # None of them pulls; a pull with nothing new waits its timeout, then answers empty.
        address = re.search(r"<wsa:Address>http://[^/]+(/onvif/subscription/\d+)</wsa:Address>", made[0][1]).group(1)
        pull = (ENVELOPE % ('<PullMessages %s><Timeout>PT1S</Timeout><MessageLimit>100</MessageLimit></PullMessages>'
                            % EVENTS)).encode()
        status, text, _ = soap(port, pull, address)
        assert status == 200 and text.count("<wsnt:NotificationMessage>") == 6, text
        status, text, seconds = soap(port, pull, address)
        assert status == 200 and "<wsnt:NotificationMessage>" not in text and 0.8 < seconds < 5, (text, seconds)

        resident = json.loads(urllib.request.urlopen("http://127.0.0.1:%d/stats" % port, timeout=10).read())
        bad = [(ENVELOPE % ('<PullMessages %s><Timeout>forever</Timeout></PullMessages>' % EVENTS), address, 400),
               (ENVELOPE % ('<PullMessages %s><Timeout>PT1S</Timeout></PullMessages>' % EVENTS),
                "/onvif/subscription/9999", 400),
               (ENVELOPE % ('<Renew %s><TerminationTime>PT1M</TerminationTime></Renew>' % NOTIFICATION),
                "/onvif/subscription/x", 400),
               (ENVELOPE % ('<Subscribe %s><ConsumerReference><Address>ftp://x</Address></ConsumerReference>'
                            '</Subscribe>' % NOTIFICATION), "/onvif/event_service", 400),
               (ENVELOPE % ('<CreatePullPointSubscription %s><InitialTerminationTime>soon</InitialTerminationTime>'
                            '</CreatePullPointSubscription>' % EVENTS), "/onvif/event_service", 400),
               ("<s:Envelope><s:Body><PullMessages", address, 400)]
        started = time.monotonic()
        for i in range(1000):
            body, path, status = bad[i % len(bad)]
            got = soap(port, body.encode(), path)
            assert got[0] == status, (body, got[1][:300])
        assert time.monotonic() - started < 120
        after = json.loads(urllib.request.urlopen("http://127.0.0.1:%d/stats" % port, timeout=10).read())
        assert serve_support.SANITIZED or after["rss_kib"] < resident["rss_kib"] + 8192, (resident["rss_kib"],
                                                                                          after["rss_kib"])
        assert viewer.read(200000), "the viewer still plays"
        status, text, _ = soap(port, (ENVELOPE % ('<Unsubscribe %s/>' % NOTIFICATION)).encode(), address)
        assert status == 200 and "UnsubscribeResponse" in text
        assert soap(port, create, "/onvif/event_service")[0] == 200, "room for one more once one went"
        viewer.close()
    finally:
        proc.terminate()
        assert proc.wait(20) == 0


def test_the_stereo_channel_is_a_video_source_whose_profiles_play():
    proc, ports = serve_support.start("--rtsp", "127.0.0.1:0", "--size", "320x240", "--stereo", "side-by-side",
                                      schemes=("http", "rtsp"))
    try:
        profiles = client("connect", "127.0.0.1", ports["http"])["profiles"]
        stereo = [p for p in profiles if p["token"].startswith("stereo_")]
        assert [(p["token"], p["width"], p["height"]) for p in stereo][:1] == [("stereo_main", 640, 240)], profiles
        assert [p["token"] for p in stereo] == ["stereo_main", "stereo_sub"]
        for p in stereo:
            assert p["stream"] == "rtsp://127.0.0.1:%d/stereo%s" % (ports["rtsp"], "/sub" if p["token"].endswith("sub") else "")
            probe = subprocess.run(["ffprobe", "-v", "error", "-rtsp_transport", "tcp", "-show_entries", "stream=width,height",
                                    "-of", "csv=p=0", p["stream"]], capture_output=True, text=True, timeout=30)
            assert probe.stdout.strip() == "%d,%d" % (p["width"], p["height"]), (p, probe.stderr)
    finally:
        proc.terminate()
        assert proc.wait(20) == 0


def check_recording_searches(port):
    """FindRecordings finds both recordings, with their recorded span; searches are bounded and end."""
    find = '<FindRecordings xmlns="http://www.onvif.org/ver10/search/wsdl"><Scope/><KeepAliveTime>PT10S</KeepAliveTime></FindRecordings>'
    tokens = []
    for _ in range(16):
        status, text, _ = soap(port, (ENVELOPE % find).encode(), "/onvif/search_service")
        assert status == 200, text
        tokens.append(re.search(r"<tse:SearchToken>([^<]+)<", text).group(1))
    status, text, _ = soap(port, (ENVELOPE % find).encode(), "/onvif/search_service")
    assert status == 500 and "ter:ResourceProblem" in text, "searches are bounded"
    results = '<GetRecordingSearchResults xmlns="http://www.onvif.org/ver10/search/wsdl"><SearchToken>%s</SearchToken>' \
              '</GetRecordingSearchResults>'
    deadline, found = time.monotonic() + 30, []
    while len(found) < 2 and time.monotonic() < deadline:  # each camera's first segment complete
        time.sleep(0.5)
        status, text, _ = soap(port, (ENVELOPE % (results % tokens[0])).encode(), "/onvif/search_service")
        assert status == 200 and "<tt:SearchState>Completed</tt:SearchState>" in text, text
        found = re.findall(r"<tt:RecordingToken>(cam\d)</tt:RecordingToken>.*?<tt:EarliestRecording>([^<]+)<.*?"
                           r"<tt:LatestRecording>([^<]+)<", text)
    assert [f[0] for f in found] == ["cam0", "cam1"] and all(f[1] < f[2] for f in found), text
    end = '<EndSearch xmlns="http://www.onvif.org/ver10/search/wsdl"><SearchToken>%s</SearchToken></EndSearch>'
    for token in tokens:
        assert soap(port, (ENVELOPE % (end % token)).encode(), "/onvif/search_service")[0] == 200
    status, text, _ = soap(port, (ENVELOPE % (results % tokens[0])).encode(), "/onvif/search_service")
    assert status == 400 and "ter:InvalidToken" in text, "an ended search is gone"
    assert soap(port, (ENVELOPE % find).encode(), "/onvif/search_service")[0] == 200, "ended searches make room"


def check_event_search(port, since):
    """FindEvents finds camera 0's lost signal and its return among the events kept with the recordings."""
    find = ('<FindEvents xmlns="http://www.onvif.org/ver10/search/wsdl"><StartPoint>%s</StartPoint><Scope>'
            '<IncludedRecordings>cam0</IncludedRecordings></Scope><SearchFilter><TopicExpression>'
            'tns1:VideoSource/SignalLoss</TopicExpression></SearchFilter><IncludeStartState>false</IncludeStartState>'
            '<KeepAliveTime>PT10S</KeepAliveTime></FindEvents>') % since
    results = '<GetEventSearchResults xmlns="http://www.onvif.org/ver10/search/wsdl"><SearchToken>%s</SearchToken>' \
              '</GetEventSearchResults>'
    end = '<EndSearch xmlns="http://www.onvif.org/ver10/search/wsdl"><SearchToken>%s</SearchToken></EndSearch>'
    deadline, states, text = time.monotonic() + 40, [], ""
    while states != ["true", "false"] and time.monotonic() < deadline:
        time.sleep(0.5)
        status, text, _ = soap(port, (ENVELOPE % find).encode(), "/onvif/search_service")
        assert status == 200, text
        token = re.search(r"<tse:SearchToken>([^<]+)<", text).group(1)
        status, text, _ = soap(port, (ENVELOPE % (results % token)).encode(), "/onvif/search_service")
        assert status == 200 and "<tt:SearchState>Completed</tt:SearchState>" in text, text
        assert soap(port, (ENVELOPE % (end % token)).encode(), "/onvif/search_service")[0] == 200
        states = re.findall(r'Name="State" Value="(\w+)"', text)
    assert states == ["true", "false"], text
    assert re.findall(r"<tt:RecordingToken>(\w+)<", text) == ["cam0", "cam0"], text


def test_a_recorder_finds_the_recordings_the_board_keeps_and_their_jobs():
    since = time.strftime("%Y-%m-%dT%H:%M:%SZ", time.gmtime(time.time() - 60))
    with tempfile.TemporaryDirectory() as d:
        proc, ports = serve_support.start("--rtsp", "127.0.0.1:0", "--size", "320x240", "--record", d,
                                          "--record-segment", "2", schemes=("http", "rtsp"),
                                          env={"TWINCAM_SIM_UNPLUG_0": "3+2"})
        try:
            replay = "rtsp://127.0.0.1:%d/replay/" % ports["rtsp"]
            assert client("recordings", "127.0.0.1", ports["http"]) == [
                {"token": "cam0", "track": "video", "replay": replay + "cam0", "counted": 2},
                {"token": "cam1", "track": "video", "replay": replay + "cam1", "counted": 2}]
            job = '<GetRecordingJobState xmlns="http://www.onvif.org/ver10/recording/wsdl"><JobToken>%s</JobToken>' \
                  '</GetRecordingJobState>'
            deadline, text = time.monotonic() + 15, ""
            while "<tt:State>Active</tt:State>" not in text and time.monotonic() < deadline:
                time.sleep(0.5)
                status, text, _ = soap(ports["http"], (ENVELOPE % (job % "cam1_job")).encode())
            assert status == 200 and "<tt:RecordingToken>cam1</tt:RecordingToken><tt:State>Active</tt:State>" in text, text
            status, text, _ = soap(ports["http"], (ENVELOPE % (job % "cam7_job")).encode())
            assert status == 400 and "ter:NoRecordingJob" in text
            create = '<CreateRecording xmlns="http://www.onvif.org/ver10/recording/wsdl"/>'
            status, text, _ = soap(ports["http"], (ENVELOPE % create).encode())
            assert status == 500 and "ter:ActionNotSupported" in text, "what would change recording is not done"
            check_recording_searches(ports["http"])
            check_event_search(ports["http"], since)
        finally:
            proc.terminate()
            assert proc.wait(20) == 0
