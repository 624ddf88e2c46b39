"""A minimal RTSP client for replay, as ONVIF's recorders use it: over TCP,
interleaved, each RTP packet's replay header extension read; shared by the
replay tests and the replay benchmark."""
import datetime
import re
import socket
import struct
import time

NTP_TO_UNIX = 2208988800  # seconds from 1900 to 1970


def clock(ns):
    """An RTSP clock range's instant (UTC, to the millisecond)."""
    t = datetime.datetime.fromtimestamp(ns // 1000000 / 1000, datetime.timezone.utc)
    return t.strftime("%Y%m%dT%H%M%S.") + "%03dZ" % (ns // 1000000 % 1000)


class Packet:
    """An RTP packet's ONVIF replay extension: its capture time (ns since
    1970), clean-point (C), end (E) and discontinuity (D) flags, and the
    CSeq byte; with the packet's marker bit and payload."""

    def __init__(self, data):
        first, self.marker = data[0], bool(data[1] & 0x80)
        count, at = first & 0x0F, 12 + 4 * (first & 0x0F)
        self.ntp = None
        if first & 0x10:
            profile, words = struct.unpack(">HH", data[at:at + 4])
            if profile == 0xABAC and words >= 3:
                seconds, fraction, flags, self.cseq = struct.unpack(">IIBB", data[at + 4:at + 14])
                self.ntp = (seconds - NTP_TO_UNIX) * 10**9 + (fraction * 10**9 >> 32)
                self.clean, self.end, self.discont = bool(flags & 0x80), bool(flags & 0x40), bool(flags & 0x20)
            at += 4 + 4 * words
        self.payload = data[at:len(data) - (data[-1] if first & 0x20 else 0)]


class ReplayClient:
    """RTSP over TCP, interleaved, as small as ONVIF replay needs: each
    request's answer, then the packets of channel 0."""

    def __init__(self, port, path):
        self.url = "rtsp://127.0.0.1:%d%s" % (port, path)
        self.sock = socket.create_connection(("127.0.0.1", port), timeout=20)
        self.buffer, self.cseq, self.session = b"", 0, None

    def request(self, method, url=None, **headers):
        self.cseq += 1
        lines = ["%s %s RTSP/1.0" % (method, url or self.url), "CSeq: %d" % self.cseq, "Require: onvif-replay"]
        if self.session:
            lines.append("Session: " + self.session)
        lines += ["%s: %s" % (k.replace("_", "-"), v) for k, v in headers.items()]
        self.sock.sendall(("\r\n".join(lines) + "\r\n\r\n").encode())
        while True:
            kind, item = self.read()
            if kind == "answer":
                return item

    def read(self):
        """("answer", (status, headers, body)) or ("packet", (channel, bytes))."""
        while True:
            if self.buffer[:1] == b"$" and len(self.buffer) >= 4:
                size = struct.unpack(">H", self.buffer[2:4])[0]
                if len(self.buffer) >= 4 + size:
                    channel, data, self.buffer = self.buffer[1], self.buffer[4:4 + size], self.buffer[4 + size:]
                    return "packet", (channel, data)
            elif self.buffer[:4] == b"RTSP" and b"\r\n\r\n" in self.buffer:
                head, rest = self.buffer.split(b"\r\n\r\n", 1)
                lines = head.decode().split("\r\n")
                headers = {k.strip().lower(): v.strip() for k, v in (line.split(":", 1) for line in lines[1:])}
                size = int(headers.get("content-length", 0))
                if len(rest) >= size:
                    self.buffer = rest[size:]
                    if "session" in headers:
                        self.session = headers["session"].split(";")[0]
                    return "answer", (int(lines[0].split()[1]), headers, rest[:size])
            data = self.sock.recv(65536)
            if not data:
                raise EOFError("the server closed the connection")
            self.buffer += data

    def start(self, **play):
        """DESCRIBE, SETUP and PLAY (with play's headers): PLAY's answer."""
        status, _, sdp = self.request("DESCRIBE", Accept="application/sdp")
        assert status == 200, status
        control = re.search(rb"a=control:(\S+)", sdp.split(b"m=video", 1)[1]).group(1).decode()
        track = control if control.startswith("rtsp:") else self.url + "/" + control
        status, _, _ = self.request("SETUP", track, Transport="RTP/AVP/TCP;unicast;interleaved=0-1")
        assert status == 200, status
        return self.request("PLAY", **play)

    def frames(self, count=None, seconds=20):
        self.sock.settimeout(seconds)
        """Access units as they come, until count, the end flag, or seconds:
        each (the first packet's extension, its flags those of any of the
        unit's packets; the unit's Annex B bytes)."""
        units, unit, first, self.ended = [], b"", None, False
        deadline = time.monotonic() + seconds
        while time.monotonic() < deadline and (count is None or len(units) < count):
            kind, item = self.read()
            if kind != "packet" or item[0] != 0:
                continue
            packet = Packet(item[1])
            if first is None:
                first = packet
            elif packet.ntp is not None and first.ntp is not None:  # a unit's flags, from any of its packets
                first.clean, first.discont = first.clean or packet.clean, first.discont or packet.discont
            unit += depacketize(packet.payload)
            if packet.marker:
                units.append((first, unit))
                unit, first = b"", None
                if packet.ntp is not None and packet.end:
                    self.ended = True
                    break
        return units

    def close(self):
        self.sock.close()


def depacketize(payload):
    """H.264 RTP payload (single NAL, STAP-A, FU-A) to Annex B."""
    kind = payload[0] & 0x1F
    if kind == 24:
        out, at = b"", 1
        while at + 2 <= len(payload):
            size = struct.unpack(">H", payload[at:at + 2])[0]
            out += b"\0\0\0\1" + payload[at + 2:at + 2 + size]
            at += 2 + size
        return out
    if kind == 28:
        head = (payload[0] & 0xE0) | (payload[1] & 0x1F)
        return (b"\0\0\0\1" + bytes([head]) if payload[1] & 0x80 else b"") + payload[2:]
    return b"\0\0\0\1" + payload
