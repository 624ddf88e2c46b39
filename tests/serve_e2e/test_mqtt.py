"""twincam-serve telling a real mosquitto broker what it notices, as Home
Assistant reads it: state, snapshots and discovery; a broker that goes and
comes back, a server killed (its last will), a wrong password, and TLS."""
import json
import os
import shutil
import signal
import socket
import subprocess
import tempfile
import threading
import time
import urllib.request

import pytest

import serve_support

if not shutil.which("mosquitto") and not os.path.exists("/usr/sbin/mosquitto"):
    pytest.skip("scripts/deps.sh servers installs mosquitto", allow_module_level=True)
BROKER = shutil.which("mosquitto") or "/usr/sbin/mosquitto"
PREFIX = "twincam/test"
SECRET = "not-in-any-log"


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def broker(directory, port, lines=()):
    """mosquitto on 127.0.0.1:port, without persistence, with the config's extra lines."""
    conf = os.path.join(directory, "mosquitto-%d.conf" % port)
    with open(conf, "w") as f:
        f.write("listener %d 127.0.0.1\npersistence false\n" % port + "\n".join(lines) + "\n")
        # Started as root, mosquitto would become its own user, who cannot read the test's files.
        if os.geteuid() == 0:
            f.write("user root\n")
        if not any(l.startswith("password_file") for l in lines):
            f.write("allow_anonymous true\n")
    proc = subprocess.Popen([BROKER, "-c", conf], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    deadline = time.monotonic() + 10
    while time.monotonic() < deadline:
        try:
            socket.create_connection(("127.0.0.1", port), timeout=1).close()
            return proc
        except OSError:
            time.sleep(0.05)
    raise AssertionError("mosquitto did not start")


def listen(port, topic, seconds, extra=()):
    """What mosquitto_sub receives on topic within seconds: (retained, topic, payload bytes), in order."""
    out = subprocess.run(["mosquitto_sub", "-h", "127.0.0.1", "-p", str(port), "-t", topic, "-F", "%r %t %x",
                          "-W", str(seconds), *extra], capture_output=True, text=True).stdout
    got = []
    for line in out.splitlines():
        retained, name, payload = (line.split(" ", 2) + [""])[:3]
        got.append((retained == "1", name, bytes.fromhex(payload)))
    return got


def payloads(messages, topic):
    return [p.decode(errors="replace") for _, t, p in messages if t == topic]


def test_home_assistant_sees_motion_a_snapshot_and_its_entities():
    with tempfile.TemporaryDirectory() as d:
        port = free_port()
        mqtt = broker(d, port)
        env = {"TWINCAM_SIM_STAMP": "0", "TWINCAM_SIM_SOURCE_0": serve_support.footage(os.path.join(d, "c.mp4"), True),
               "TWINCAM_SIM_SOURCE_1": serve_support.footage(os.path.join(d, "s.mp4"), False)}
        heard = []
        sub = threading.Thread(target=lambda: heard.extend(listen(port, "#", 16)))
        sub.start()
        time.sleep(0.5)
        proc, ports = serve_support.start("--size", "320x180", "--rtsp", "off", "--webrtc", "off", "--onvif", "off",
                                          "--mqtt", "mqtt://127.0.0.1:%d" % port, "--mqtt-prefix", PREFIX, env=env)
        try:
            sub.join()
            assert payloads(heard, PREFIX + "/status") == ["online"]
            # The footage loops every 12 s: on a slow start the next crossing may begin within the window.
            assert payloads(heard, PREFIX + "/cam0/motion")[:3] == ["OFF", "ON", "OFF"], heard
            assert "ON" not in payloads(heard, PREFIX + "/cam1/motion")
            assert payloads(heard, PREFIX + "/cam1/camera") == ["up"]
            snapshots = [p for _, t, p in heard if t == PREFIX + "/cam0/snapshot"]
            assert snapshots and snapshots[0][:2] == b"\xff\xd8" and snapshots[0][-2:] == b"\xff\xd9"
            told = [json.loads(p) for p in payloads(heard, PREFIX + "/events")]
            assert [e["event"] for e in told if e.get("channel") == "cam0"][:2] == ["motion-start", "motion-end"]

            # The entities, as a new Home Assistant finds them: retained, with one device.
            configs = {t: json.loads(p) for r, t, p in listen(port, "homeassistant/#", 2) if r}
            assert len(configs) == 6, sorted(configs)
            motion = [c for c in configs.values() if c.get("device_class") == "motion"]
            connectivity = [c for c in configs.values() if c.get("device_class") == "connectivity"]
            images = [c for c in configs.values() if "image_topic" in c]
            assert len(motion) == len(connectivity) == len(images) == 2
            assert {c["state_topic"] for c in motion} == {PREFIX + "/cam0/motion", PREFIX + "/cam1/motion"}
            assert {c["availability_topic"] for c in configs.values()} == {PREFIX + "/status"}
            assert len({c["unique_id"] for c in configs.values()}) == 6
            devices = {json.dumps(c["device"], sort_keys=True) for c in configs.values()}
            assert len(devices) == 1
            device = json.loads(devices.pop())
            assert device["model"] == "twincam-serve" and device["configuration_url"].startswith("http://127.0.0.1:")
            stats = json.loads(urllib.request.urlopen("http://127.0.0.1:%d/stats" % ports["http"], timeout=10).read())
            assert stats["mqtt"] == {"broker": "mqtt://127.0.0.1:%d" % port, "connected": True}
        finally:
            proc.terminate()
            assert proc.wait(20) == 0
            assert payloads(listen(port, PREFIX + "/status", 2), PREFIX + "/status") == ["offline"]
            mqtt.terminate()
            mqtt.wait()


def test_the_broker_comes_back_to_the_whole_state_and_the_last_will_says_offline():
    with tempfile.TemporaryDirectory() as d:
        port = free_port()
        mqtt = broker(d, port)
        proc, ports = serve_support.start("--size", "320x240", "--rtsp", "off", "--webrtc", "off", "--onvif", "off",
                                          "--mqtt", "mqtt://127.0.0.1:%d" % port, "--mqtt-prefix", PREFIX,
                                          "--reopen-max", "2")
        viewer = urllib.request.urlopen("http://127.0.0.1:%d/stream/0" % ports["http"], timeout=10)
        try:
            assert payloads(listen(port, PREFIX + "/status", 3), PREFIX + "/status") == ["online"]
            mqtt.terminate()
            mqtt.wait()
            time.sleep(5)
            assert viewer.read(100000)
            mqtt = broker(d, port)  # knows nothing: no persistence
            # Told again on its own: a subscriber from the broker's start hears it all within 5 s.
            topics = {t for _, t, _ in listen(port, "#", 5)}
            assert PREFIX + "/status" in topics and PREFIX + "/cam0/motion" in topics and PREFIX + "/cam1/camera" in topics
            assert len([t for t in topics if t.startswith("homeassistant/")]) == 6
            assert viewer.read(100000), "the viewer played throughout"
            metrics = urllib.request.urlopen("http://127.0.0.1:%d/metrics" % ports["http"], timeout=10).read().decode()
            assert "twincam_mqtt_connected 1\n" in metrics and "twincam_mqtt_reconnects_total 1\n" in metrics

            proc.send_signal(signal.SIGKILL)
            proc.wait(10)
            # The broker notices the connection gone (keepalive or the closed socket) and tells the will.
            deadline = time.monotonic() + 60
            while time.monotonic() < deadline:
                if payloads(listen(port, PREFIX + "/status", 1), PREFIX + "/status") == ["offline"]:
                    break
            assert payloads(listen(port, PREFIX + "/status", 1), PREFIX + "/status") == ["offline"]
        finally:
            viewer.close()
            if proc.poll() is None:
                proc.kill()
            mqtt.terminate()
            mqtt.wait()


def test_a_wrong_password_is_one_line_and_mqtts_with_a_test_certificate_works():
    with tempfile.TemporaryDirectory() as d:
        def run(*args):
            subprocess.run(args, check=True, capture_output=True, cwd=d)
        run("mosquitto_passwd", "-b", "-c", "passwords", "cam", SECRET)
        run("openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "2", "-subj", "/CN=test CA",
            "-keyout", "ca.key", "-out", "ca.pem")
        run("openssl", "req", "-newkey", "rsa:2048", "-nodes", "-subj", "/CN=127.0.0.1", "-keyout", "server.key",
            "-out", "server.csr")
        with open(os.path.join(d, "san"), "w") as f:
            f.write("subjectAltName=IP:127.0.0.1\n")
        run("openssl", "x509", "-req", "-in", "server.csr", "-CA", "ca.pem", "-CAkey", "ca.key", "-CAcreateserial",
            "-days", "2", "-extfile", "san", "-out", "server.pem")
        plain, secure = free_port(), free_port()
        mqtt = broker(d, plain, ["password_file " + os.path.join(d, "passwords"), "allow_anonymous false",
                                 "listener %d 127.0.0.1" % secure, "cafile " + os.path.join(d, "ca.pem"),
                                 "certfile " + os.path.join(d, "server.pem"), "keyfile " + os.path.join(d, "server.key")])
        wrong, _ = serve_support.start("--size", "320x240", "--rtsp", "off", "--webrtc", "off", "--onvif", "off",
                                       "--mqtt", "mqtt://cam:wrong@127.0.0.1:%d" % plain, "--reopen-max", "1")
        proc, ports = serve_support.start("--size", "320x240", "--rtsp", "off", "--webrtc", "off", "--onvif", "off",
                                          "--mqtt", "mqtts://cam@127.0.0.1:%d" % secure, "--mqtt-prefix", PREFIX,
                                          "--mqtt-ca", os.path.join(d, "ca.pem"),
                                          env={"TWINCAM_MQTT_PASSWORD": SECRET})
        try:
            told = listen(secure, PREFIX + "/status", 3, ["-u", "cam", "-P", SECRET, "--cafile", os.path.join(d, "ca.pem")])
            assert payloads(told, PREFIX + "/status") == ["online"]
            time.sleep(4)  # several tries
            refusals = [l for l in serve_support.log(wrong).splitlines() if "refused the connection" in l]
            assert len(refusals) == 1, serve_support.log(wrong)
            assert "wrong user name or password" in refusals[0] or "not authorized" in refusals[0]
            assert urllib.request.urlopen("http://127.0.0.1:%d/stats" % ports["http"], timeout=10).status == 200
            base = "http://127.0.0.1:%d" % ports["http"]
            for page in ("/stats", "/metrics", "/"):
                assert SECRET not in urllib.request.urlopen(base + page, timeout=10).read().decode()
            assert SECRET not in serve_support.log(proc) and "wrong" not in serve_support.log(wrong).replace(
                "wrong user name", "")
        finally:
            for p in (wrong, proc):
                p.terminate()
                assert p.wait(20) == 0
            mqtt.terminate()
            mqtt.wait()


def test_a_broker_that_answers_garbage_or_never_reads_costs_nothing_else():
    # One that answers every connection with garbage, one that takes it and never reads.
    garbage, silent = socket.socket(), socket.socket()
    for s in (garbage, silent):
        s.bind(("127.0.0.1", 0))
        s.listen(16)
    held = []

    def serve_garbage():
        while True:
            try:
                conn, _ = garbage.accept()
            except OSError:
                return
            conn.sendall(os.urandom(4096))
            conn.close()

    def accept_silently():
        while True:
            try:
                held.append(silent.accept()[0])
            except OSError:
                return
    threading.Thread(target=serve_garbage, daemon=True).start()
    threading.Thread(target=accept_silently, daemon=True).start()
    procs = []
    try:
        for s in (garbage, silent):
            proc, ports = serve_support.start("--size", "320x240", "--rtsp", "off", "--webrtc", "off", "--onvif", "off",
                                              "--mqtt", "mqtt://127.0.0.1:%d" % s.getsockname()[1], "--reopen-max", "1")
            procs.append((proc, ports))
        viewers = [urllib.request.urlopen("http://127.0.0.1:%d/stream/0" % p["http"], timeout=10) for _, p in procs]
        time.sleep(4)
        for (proc, ports), viewer in zip(procs, viewers):
            assert viewer.read(100000), "frames go on"
            stats = json.loads(urllib.request.urlopen("http://127.0.0.1:%d/stats" % ports["http"], timeout=10).read())
            assert stats["mqtt"]["connected"] is False
            assert len(serve_support.log(proc).splitlines()) < 20, serve_support.log(proc)
            viewer.close()
    finally:
        for proc, _ in procs:
            proc.terminate()
            assert proc.wait(20) == 0
        garbage.close()
        silent.close()
        for conn in held:
            conn.close()
