"""What the Python tests of twincam-serve share: starting it, paced, on free
loopback ports (through an emulator where it is built for another
processor), and reading the simulated cameras' stamps."""
import binascii
import os
import re
import shlex
import subprocess
import tempfile

TOOL = os.environ["TWINCAM_SERVE_TOOL"]
# The command that runs a program built for another processor, or nothing.
EMULATOR = shlex.split(os.environ.get("TWINCAM_EMULATOR", ""))


def start(*args, schemes=("http",), env=None):
    """The server with args, once it has printed an address for each scheme:
    the process and the ports by scheme. Its log goes to a file (a pipe
    nobody reads could fill and stall it), read with log(proc). A GLib or
    GStreamer critical ends it: the test fails on the server gone."""
    errors = tempfile.TemporaryFile("w+")
    proc = subprocess.Popen([*EMULATOR, TOOL, "--listen", "127.0.0.1:0", *args], stdout=subprocess.PIPE, stderr=errors,
                            text=True, env={**os.environ, "TWINCAM_SIM_PACE": "1", "G_DEBUG": "fatal-criticals", **(env or {})})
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
