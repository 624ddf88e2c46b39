"""WS-Discovery's answer time: from a Probe sent to the multicast group to
its ProbeMatches, in a network namespace of this process's own (as root;
nothing is sent on the machine's network). Prints: median_ms max_ms
(nothing where no namespace can be had).
Usage: discovery.py SERVE_TOOL PROBES"""
import ctypes
import statistics
import socket
import subprocess
import sys
import time

from served import start

tool, probes = sys.argv[1], int(sys.argv[2])
if ctypes.CDLL(None, use_errno=True).unshare(0x40000000) != 0:  # CLONE_NEWNET
    sys.exit(0)
for command in ("ip link set lo up", "ip link set lo multicast on", "ip route add 224.0.0.0/4 dev lo"):
    subprocess.run(command.split(), check=True)
proc, _ = start(tool, ["--rtsp", "off", "--webrtc", "off", "--size", "320x240"])
s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
s.settimeout(2)
times = []
for n in range(probes):
    probe = ('<Envelope xmlns="http://www.w3.org/2003/05/soap-envelope"><Header><MessageID '
             'xmlns="http://schemas.xmlsoap.org/ws/2004/08/addressing">urn:uuid:%d</MessageID></Header><Body>'
             '<Probe xmlns="http://schemas.xmlsoap.org/ws/2005/04/discovery"/></Body></Envelope>' % n).encode()
    t0 = time.monotonic()
    s.sendto(probe, ("239.255.255.250", 3702))
    try:
        while b"ProbeMatches" not in s.recv(65536):
            pass
        times.append((time.monotonic() - t0) * 1000)
    except socket.timeout:
        pass
    time.sleep(0.06)  # under the device's answer rate
proc.terminate()
proc.wait()
if times:
    print("%.2f %.2f %d" % (statistics.median(times), max(times), probes - len(times)))
