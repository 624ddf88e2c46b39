"""The capture times twincam writes into every H.264 access unit it encodes
(RTSP, WebRTC, recordings, pushes, the capture tool's MP4): an SEI "user
data unregistered" message with the project's UUID. A receiver reads them
to learn when each frame was captured, which camera took it and its
sequence number, for glass-to-glass delay or to align streams:

    for captures in twincam.sei.parse(access_unit):
        for c in captures:
            print(c.camera, c.sequence, time.time_ns() - c.utc_ns)
"""
from __future__ import annotations

import struct
from dataclasses import dataclass
from typing import List, Tuple

UUID = bytes.fromhex("6d43a2f051b84b7e9c3a7477696e6361")
_ENTRY = struct.Struct(">BxQqq")


@dataclass(frozen=True)
class Capture:
    """One camera's frame: its id, sequence number, and read time on the
    camera clock (CLOCK_MONOTONIC of the board) and in UTC, in ns."""

    camera: int
    sequence: int
    camera_ns: int
    utc_ns: int


def _nal_units(data: bytes) -> List[bytes]:
    """The NAL units of an Annex B byte stream, start codes removed (no unit
    ends in a zero byte: what trails one belongs to the next start code)."""
    return [unit.rstrip(b"\x00") for unit in data.split(b"\x00\x00\x01")[1:]]


def _unescaped(nal: bytes) -> bytes:
    """The RBSP of a NAL unit: each emulation prevention byte (00 00 03) dropped."""
    return nal.replace(b"\x00\x00\x03", b"\x00\x00")


def _messages(rbsp: bytes) -> List[Tuple[int, bytes]]:
    """An SEI's messages as (payload type, payload)."""
    messages, at = [], 0
    while at < len(rbsp) and rbsp[at:] != b"\x80":
        kind = size = 0
        while at < len(rbsp) and rbsp[at] == 0xFF:
            kind, at = kind + 255, at + 1
        kind, at = kind + rbsp[at], at + 1
        while at < len(rbsp) and rbsp[at] == 0xFF:
            size, at = size + 255, at + 1
        if at >= len(rbsp):
            break
        size, at = size + rbsp[at], at + 1
        messages.append((kind, rbsp[at:at + size]))
        at += size
    return messages


def parse(data: bytes) -> List[Tuple[Capture, ...]]:
    """Every capture message in data (one access unit, or a whole Annex B
    stream), in order: for each, the captures it names, one per camera (two
    for a stereo frame). Other SEI and NAL units are passed over."""
    found: List[Tuple[Capture, ...]] = []
    for nal in _nal_units(bytes(data)):
        if not nal or nal[0] & 0x1F != 6:
            continue
        for kind, payload in _messages(_unescaped(nal[1:])):
            if kind != 5 or payload[:16] != UUID or len(payload) < 18 or payload[16] != 1:
                continue
            count = payload[17]
            entries = payload[18:18 + count * _ENTRY.size]
            if len(entries) == count * _ENTRY.size:
                found.append(tuple(Capture(*_ENTRY.unpack_from(entries, i * _ENTRY.size)) for i in range(count)))
    return found
