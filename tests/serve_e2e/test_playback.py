"""Playback by time: what the server recorded in 2 s segments, listed as
spans and cut across segments as one MP4, checked from the frames' own
capture SEI against the segments on disk; both cameras cut at one instant;
a segment cut by SIGKILL; retention; recording on motion; hostile
requests; and the page's timeline in headless Chromium."""
import datetime
import glob
import http.client
import json
import os
import signal
import struct
import subprocess
import tempfile
import threading
import time
import urllib.error
import urllib.parse
import urllib.request

import pytest

import serve_support

pytestmark = pytest.mark.skipif(not os.path.exists("/usr/bin/ffmpeg"), reason="ffmpeg is not installed")
sei = serve_support.sei_reader()

WIDTH, HEIGHT = 320, 240
PERIOD = 1e9 / 30  # a frame, in ns
SLACK = 3e6        # a capture time as the file has it: to the millisecond of its name, a burst restamped


def get(port, path, headers=None, timeout=60):
    request = urllib.request.Request("http://127.0.0.1:%d%s" % (port, path), headers=headers or {})
    try:
        with urllib.request.urlopen(request, timeout=timeout) as response:
            return response.status, dict(response.headers), response.read()
    except urllib.error.HTTPError as e:
        return e.code, dict(e.headers), e.read()


def rfc3339(ns):
    t = datetime.datetime.fromtimestamp(ns // 1000000 / 1000, datetime.timezone.utc)
    return t.strftime("%Y-%m-%dT%H:%M:%S.") + "%03dZ" % (ns // 1000000 % 1000)


def parse_time(text):
    t = datetime.datetime.strptime(text, "%Y-%m-%dT%H:%M:%S.%fZ").replace(tzinfo=datetime.timezone.utc)
    return int(t.timestamp() * 1000) * 1000000


def name_time(name):
    """A segment's start, from its file's name (2026-12-09T18-40-00.123Z.mp4)."""
    return parse_time(name[:11] + name[11:19].replace("-", ":") + name[19:24])


def wait_recorded(port, camera, seconds, timeout=60):
    """The recorded range once it holds seconds."""
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        status, _, body = get(port, "/playback/range?camera=" + camera)
        if status == 200:
            r = json.loads(body)
            if parse_time(r["end"]) - parse_time(r["start"]) >= seconds * 1e9:
                return parse_time(r["start"]), parse_time(r["end"])
        time.sleep(0.5)
    raise AssertionError("not %d s recorded of %s in %d s" % (seconds, camera, timeout))


def decoded(path, stream, directory):
    """The frames a player shows of one video stream (the edit list applied), as (camera, sequence), and
    every access unit's capture times, by sequence."""
    h264, gray = os.path.join(directory, "d.h264"), os.path.join(directory, "d.gray")
    # Apart: beside a stream copy, ffmpeg would decode the frames before the edit too.
    subprocess.run(["ffmpeg", "-v", "error", "-nostdin", "-i", path, "-map", "0:v:%d" % stream, "-c", "copy",
                    "-bsf:v", "h264_mp4toannexb", "-f", "h264", "-y", h264], check=True, timeout=120)
    subprocess.run(["ffmpeg", "-v", "error", "-nostdin", "-i", path, "-map", "0:v:%d" % stream, "-fps_mode", "passthrough",
                    "-f", "rawvideo", "-pix_fmt", "gray", "-y", gray], check=True, timeout=120)
    raw, size = open(gray, "rb").read(), WIDTH * HEIGHT
    shown = [tuple(serve_support.stamp(raw[i:i + size], WIDTH, HEIGHT)) for i in range(0, len(raw) - size + 1, size)]
    # A fragmented file's frames before the edit come out before time 0: decoded, not shown.
    times = subprocess.run(["ffprobe", "-v", "error", "-select_streams", "v:%d" % stream, "-show_entries", "frame=pts_time",
                            "-of", "csv=p=0", path], capture_output=True, text=True, check=True, timeout=120).stdout.split()
    early = sum(1 for t in times if float(t.strip(",")) < -1e-6)
    return shown[early:], {c[0].sequence: c[0].utc_ns for c in sei.parse(open(h264, "rb").read())}


def recorded_captures(folder, directory):
    """Every frame recorded in a camera's folder: sequence to capture time."""
    captures = {}
    for segment in sorted(glob.glob(os.path.join(folder, "2*.mp4"))):
        units = subprocess.run(["ffmpeg", "-v", "error", "-i", segment, "-c", "copy", "-bsf:v", "h264_mp4toannexb",
                                "-f", "h264", "-"], capture_output=True, check=True, timeout=60).stdout
        captures.update({c[0].sequence: c[0].utc_ns for c in sei.parse(units)})
    return captures


def check_cut(shown, captures, recorded, start, seconds):
    """The frames shown are exactly those recorded from start for seconds, in order, the first captured at start."""
    times = [captures[s] for _, s in shown]
    assert times == sorted(times) and len(set(times)) == len(times), "in order, none twice"
    assert abs(times[0] - start) <= PERIOD / 2 + SLACK, (times[0] - start) / 1e6
    inside = sorted(s for s, t in recorded.items() if start + PERIOD / 2 + SLACK <= t < start + seconds * 1e9 - SLACK)
    outside = {s for s, t in recorded.items() if t < start - PERIOD / 2 - SLACK or t >= start + seconds * 1e9 + SLACK}
    got = [s for _, s in shown]
    assert set(inside) <= set(got), "missing: %s" % sorted(set(inside) - set(got))
    assert not outside & set(got), "outside the span: %s" % sorted(outside & set(got))


def recording_server(d, *extra, segment="2"):
    """A server recording both cameras into d/rec in segments of the given seconds."""
    return serve_support.start("--size", "%dx%d" % (WIDTH, HEIGHT), "--rtsp", "off", "--webrtc", "off", "--onvif", "off",
                               "--record", os.path.join(d, "rec"), "--record-segment", segment, *extra)


def test_a_cut_across_segments_holds_exactly_the_frames_of_its_span():
    with tempfile.TemporaryDirectory() as d:
        rec = os.path.join(d, "rec")
        proc, ports = recording_server(d)
        port = ports["http"]
        try:
            first, last = wait_recorded(port, "cam0", 9)
            status, _, body = get(port, "/playback/list?camera=cam0")
            spans = json.loads(body)
            # Adjacent segments are one span (a frame late by more than a period at a boundary parts them).
            segments = [s for s in json.loads(get(port, "/recordings")[2])["segments"] if s["camera"] == 0]
            assert status == 200 and 1 <= len(spans) < len(segments), (spans, segments)
            assert abs(parse_time(spans[0]["start"]) - first) < 2e6
            # Inside one segment to inside another, at an instant no frame or segment starts on.
            start = first + int(2.7e9) + 11000000
            cut = "/playback/get?camera=cam0&start=%s&duration=4" % rfc3339(start)
            start = parse_time(rfc3339(start))
            recorded = recorded_captures(os.path.join(rec, "cam0"), d)
            for fmt in ("mp4", "fmp4"):
                status, headers, whole = get(port, cut + "&format=" + fmt)
                assert status == 200 and headers["Content-Type"] == "video/mp4", (status, whole[:200])
                assert int(headers["Content-Length"]) == len(whole)
                path = os.path.join(d, "cut." + fmt)
                open(path, "wb").write(whole)
                shown, captures = decoded(path, 0, d)
                check_cut(shown, captures, recorded, start, 4)
                played = subprocess.run(["ffmpeg", "-v", "error", "-i", path, "-f", "null", "-"], capture_output=True,
                                        text=True, timeout=60)
                # Decode times rise strictly in the file's own time base: ffmpeg's null output rounds them to
                # frame periods, where two frames read closer than one share a tick, and says so at error level.
                errors = [line for line in played.stderr.splitlines() if "non monotonically increasing dts" not in line]
                assert played.returncode == 0 and not errors, played.stderr
                dts = subprocess.run(["ffprobe", "-v", "error", "-select_streams", "v:0", "-show_entries", "packet=dts",
                                      "-of", "csv=p=0", path], capture_output=True, text=True, check=True, timeout=60)
                times = [int(t.split(",")[0]) for t in dts.stdout.split() if t.split(",")[0].isdigit()]
                assert times and all(b > a for a, b in zip(times, times[1:])), times
                # Any byte range is the same bytes as the whole.
                pieces = b""
                for a, b in ((0, 999), (1000, len(whole) // 2), (len(whole) // 2 + 1, len(whole) - 1)):
                    status, headers, body = get(port, cut + "&format=" + fmt, {"Range": "bytes=%d-%d" % (a, b)})
                    assert status == 206 and headers["Content-Range"] == "bytes %d-%d/%d" % (a, b, len(whole))
                    pieces += body
                assert pieces == whole
            # A segment's listed length is its frames': as ffprobe measures it.
            segments = json.loads(get(port, "/recordings")[2])["segments"]
            for s in segments[:3]:
                probed = subprocess.run(["ffprobe", "-v", "error", "-show_entries", "format=duration", "-of", "csv=p=0",
                                         os.path.join(rec, s["file"])], capture_output=True, text=True, check=True)
                assert abs(float(probed.stdout) - s["duration"]) < 0.002, (s, probed.stdout)
        finally:
            proc.terminate()
            assert proc.wait(20) == 0


def test_both_cameras_are_cut_at_one_capture_time():
    with tempfile.TemporaryDirectory() as d:
        proc, ports = recording_server(d)
        port = ports["http"]
        try:
            first = max(wait_recorded(port, camera, 6)[0] for camera in ("cam0", "cam1"))
            start = parse_time(rfc3339(first + int(1.5e9)))
            status, _, whole = get(port, "/playback/get?camera=cam0,cam1&start=%s&duration=3" % rfc3339(start))
            assert status == 200
            path = os.path.join(d, "both.mp4")
            open(path, "wb").write(whole)
            firsts = []
            for stream, camera in ((0, 0), (1, 1)):
                shown, captures = decoded(path, stream, d)
                assert shown and all(c == camera for c, _ in shown)
                firsts.append(captures[shown[0][1]])
                assert abs(firsts[-1] - start) <= PERIOD / 2 + SLACK
            assert abs(firsts[0] - firsts[1]) <= PERIOD + 2 * SLACK
        finally:
            proc.terminate()
            assert proc.wait(20) == 0


def boxes(data, at=0, end=None):
    """The boxes in data[at:end]: (offset, type, body offset, end offset)."""
    found, end = [], len(data) if end is None else end
    while at + 8 <= end:
        size, kind = struct.unpack(">I4s", data[at:at + 8])
        if size < 8 or at + size > end:
            break
        found.append((at, kind.decode("latin-1"), at + 8, at + size))
        at += size
    return found


def child(data, box, path):
    """The (body, end) of the box at path ("traf/tfdt") inside box."""
    for name in path.split("/"):
        box = next(b for b in boxes(data, box[2], box[3]) if b[1] == name)
    return box[2], box[3]


def test_each_fragment_says_when_its_first_frame_was_captured_and_whether_the_clock_was_trusted():
    with tempfile.TemporaryDirectory() as d:
        proc, ports = recording_server(d)
        try:
            wait_recorded(ports["http"], "cam0", 5)
            trusted = json.loads(get(ports["http"], "/stats")[2])["clock_synchronized"]
            listed = [s for s in json.loads(get(ports["http"], "/recordings")[2])["segments"] if s["camera"] == 0]
        finally:
            proc.terminate()
            assert proc.wait(20) == 0
        assert listed[0]["clock_synchronized"] is trusted
        for path in sorted(glob.glob(os.path.join(d, "rec", "cam0", "2*.mp4")))[:2]:  # whole, ended cleanly
            data = open(path, "rb").read()
            units = subprocess.run(["ffmpeg", "-v", "error", "-i", path, "-c", "copy", "-bsf:v", "h264_mp4toannexb",
                                    "-f", "h264", "-"], capture_output=True, check=True, timeout=60).stdout
            captures, first, top = [c[0].utc_ns for c in sei.parse(units)], 0, boxes(data)
            moofs = [i for i, b in enumerate(top) if b[1] == "moof"]
            assert len(moofs) >= 2 and top[-1][1] == "mfra"
            for i in moofs:
                prft, clock = top[i - 2], top[i - 1]
                assert prft[1] == "prft" and clock[1] == "uuid", top
                version, track, ntp, media = struct.unpack(">IIQQ", data[prft[2]:prft[3]])
                tfdt = child(data, top[i], "traf/tfdt")
                assert version >> 24 == 1 and track == 1 and media == int.from_bytes(data[tfdt[0] + 4:tfdt[1]], "big")
                utc = ((ntp >> 32) - 2208988800) * 10**9 + ((ntp & 0xFFFFFFFF) * 10**9 >> 32)
                assert abs(utc - captures[first]) <= SLACK, "fragment of sample %d: %.3f ms" % (first, (utc - captures[first]) / 1e6)
                assert data[clock[3] - 1] == trusted
                trun = child(data, top[i], "traf/trun")
                first += struct.unpack(">I", data[trun[0] + 4:trun[0] + 8])[0]
            # The muxer's index (its random access points) still points at moofs, the first among them.
            tfra = child(data, top[-1], "tfra")
            sizes, count = struct.unpack(">II", data[tfra[0] + 8:tfra[0] + 16])
            wide = data[tfra[0]] == 1
            entry = (16 if wide else 8) + sum((sizes >> shift & 3) + 1 for shift in (0, 2, 4))
            offsets = [struct.unpack(">Q" if wide else ">I", data[at + (8 if wide else 4):at + (16 if wide else 8)])[0]
                       for at in range(tfra[0] + 16, tfra[0] + 16 + count * entry, entry)]
            assert top[moofs[0]][0] in offsets and set(offsets) <= {top[j][0] for j in moofs}, (offsets, top)


def test_a_segment_cut_by_a_kill_still_plays_and_retention_takes_spans_away():
    with tempfile.TemporaryDirectory() as d:
        rec = os.path.join(d, "rec")
        proc, ports = recording_server(d, segment="4")
        try:
            _, last = wait_recorded(ports["http"], "cam0", 5)
            time.sleep(2.5)  # into the next segment, past its first fragment
        finally:
            proc.send_signal(signal.SIGKILL)
            proc.wait(20)
        newest = sorted(glob.glob(os.path.join(rec, "cam0", "2*.mp4")))[-1]
        # The segment after the last indexed one, being written, shows once a fragment of it is whole.
        assert name_time(os.path.basename(newest)) >= last - 1e9, (newest, last)
        proc, ports = recording_server(d, "--record-max-age", "8s", segment="4")
        port = ports["http"]
        try:
            spans = json.loads(get(port, "/playback/list?camera=cam0")[2])
            killed = name_time(os.path.basename(newest))
            assert any(parse_time(s["start"]) <= killed < parse_time(s["start"]) + s["duration"] * 1e9 for s in spans), spans
            status, _, whole = get(port, "/playback/get?camera=cam0&start=%s&duration=3" % rfc3339(killed))
            assert status == 200
            path = os.path.join(d, "killed.mp4")
            open(path, "wb").write(whole)
            shown, _ = decoded(path, 0, d)
            assert len(shown) >= 20, "its whole fragments play"
            # Past --record-max-age the oldest go, from the list too.
            deadline = time.monotonic() + 60
            while time.monotonic() < deadline:
                listed = json.loads(get(port, "/playback/list?camera=cam0")[2])
                if listed and parse_time(listed[0]["start"]) > killed:
                    break
                time.sleep(0.5)
            else:
                raise AssertionError("still listed: %s" % listed)
        finally:
            proc.terminate()
            assert proc.wait(20) == 0


def test_recording_on_motion_starts_before_a_crossing_and_ends_after_it():
    with tempfile.TemporaryDirectory() as d:
        env = {"TWINCAM_SIM_STAMP": "0", "TWINCAM_SIM_SOURCE_0": serve_support.footage(os.path.join(d, "cross.mp4"), True),
               "TWINCAM_SIM_SOURCE_1": serve_support.footage(os.path.join(d, "still.mp4"), False)}
        proc, ports = serve_support.start("--size", "320x180", "--rtsp", "off", "--webrtc", "off", "--onvif", "off",
                                          "--motion", "on", "--record", os.path.join(d, "rec"), "--record-segment", "2",
                                          "--record-when", "motion", "--record-pre", "2", "--record-post", "2", env=env)
        port = ports["http"]
        try:
            deadline = time.monotonic() + 90
            while time.monotonic() < deadline:
                events = json.loads(get(port, "/playback/events?camera=cam0")[2])
                kinds = [e["event"] for e in events]
                if "motion-end" in kinds and kinds.index("motion-end") > kinds.index("motion-start"):
                    break
                time.sleep(0.5)
            else:
                raise AssertionError("no motion seen: %s" % serve_support.log(proc))
            began = parse_time(events[kinds.index("motion-start")]["time"])
            ended = parse_time(events[kinds.index("motion-end")]["time"])
            # This motion's recording: the spans from before it to after it (a late frame may part it in two).
            deadline = time.monotonic() + 30  # its last segment completes
            while time.monotonic() < deadline:
                spans = json.loads(get(port, "/playback/list?camera=cam0&start=%s&end=%s"
                                       % (rfc3339(began - int(10e9)), rfc3339(ended + int(6e9))))[2])
                ends = [parse_time(s["start"]) + s["duration"] * 1e9 for s in spans]
                if spans and max(ends) >= ended + 1e9:
                    break
                time.sleep(0.5)
            start, end = parse_time(spans[0]["start"]), max(ends)
            # From a key frame (a second apart) at or before 2 s before, to 2 s after (a segment's key frame on).
            assert began - 3.5e9 <= start <= began - 1e9, (start - began) / 1e9
            assert ended + 1e9 <= end <= ended + 5e9, (end - ended) / 1e9
            assert get(port, "/playback/range?camera=cam1")[0] == 404, "the still camera records nothing"
        finally:
            proc.terminate()
            assert proc.wait(20) == 0


def test_hostile_requests_are_refused_and_a_viewer_plays_throughout():
    with tempfile.TemporaryDirectory() as d:
        proc, ports = recording_server(d, "--playback-max", "60")
        port = ports["http"]
        try:
            first, _ = wait_recorded(port, "cam0", 4)
            frames = []
            viewer = http.client.HTTPConnection("127.0.0.1", port, timeout=30)
            viewer.request("GET", "/stream/cam0")
            stream = viewer.getresponse()

            def watch():
                for line in stream:
                    if line.startswith(b"--"):
                        frames.append(time.monotonic())
            threading.Thread(target=watch, daemon=True).start()
            start = rfc3339(first)
            bad = ["camera=../../etc/passwd&start=%s&duration=1" % start, "camera=/etc/passwd&start=%s&duration=1" % start,
                   "camera=cam0&start=../../x&duration=1", "camera=cam0&start=%s&duration=/etc/passwd" % start,
                   "camera=cam0&start=%s&duration=1&format=../../x" % start, "camera=cam0&start=%s&duration=1e9" % start,
                   "camera=cam0&start=%s&duration=-1" % start, "camera=cam0&start=%s&duration=nan" % start,
                   "camera=cam0&start=2026-02-30T99:00:00Z&duration=1", "camera=cam0,cam0&start=%s&duration=1" % start,
                   "camera=cam7&start=%s&duration=1" % start, "camera=&start=%s&duration=1" % start, "",
                   "camera=cam0&start=1999-01-01T00:00:00Z&duration=5", "camera=cam0&start=%s" % start,
                   "camera=" + "x" * 5000]
            conn = http.client.HTTPConnection("127.0.0.1", port, timeout=30)
            for i in range(1000):
                route = ("/playback/get?", "/playback/list?", "/playback/range?", "/playback/events?")[i % 4]
                path = route + urllib.parse.quote(bad[i % len(bad)], safe="=&,")
                conn.request("GET", path)
                response = conn.getresponse()
                body = response.read()
                # None of them is a cut; some are a fair list, range or events.
                ok = (400, 404) if route == "/playback/get?" else (200, 400, 404)
                assert response.status in ok and b"root:" not in body, (path, response.status, body[:200])
            # A hundred cuts at once: each is served or refused for the house being full, nothing else.
            statuses = []

            def cut():
                try:
                    statuses.append(get(port, "/playback/get?camera=cam0&start=%s&duration=3" % start)[0])
                except (OSError, http.client.HTTPException):
                    statuses.append("closed")  # past the connections one address may hold
            threads = [threading.Thread(target=cut) for _ in range(100)]
            for t in threads:
                t.start()
            for t in threads:
                t.join(120)
            assert len(statuses) == 100 and set(statuses) <= {200, 503, "closed"} and 200 in statuses, statuses
            before = len(frames)
            time.sleep(2)
            assert len(frames) > before, "the viewer plays on"
            assert proc.poll() is None
        finally:
            proc.terminate()
            assert proc.wait(20) == 0


def test_the_pages_timeline_plays_from_the_clicked_instant():
    browser = serve_support.chromium()
    with tempfile.TemporaryDirectory() as d:
        proc, ports = recording_server(d)
        port = ports["http"]
        try:
            first, last = wait_recorded(port, "cam0", 8)
            browser.set_window_size(3840, 1000)  # a pixel of an hour's bar is about a second
            browser.get("http://127.0.0.1:%d/" % port)
            # An hour's view of cam0's timeline; the click lands in the recorded span.
            script = """
                const done = arguments[arguments.length - 1];
                const line = document.querySelector('.timeline[data-camera="cam0"]');
                line.querySelector('.zoom-hour').click();
                setTimeout(() => {
                  const bar = line.querySelector('.bar');
                  const r = bar.getBoundingClientRect();
                  const at = Number(arguments[0]);
                  const from = Number(bar.dataset.from), to = Number(bar.dataset.to);
                  const x = r.left + (at - from) / (to - from) * r.width;
                  bar.dispatchEvent(new MouseEvent('click', {clientX: x, clientY: r.top + r.height / 2, bubbles: true}));
                  const video = document.querySelector('#playback');
                  video.muted = true;
                  const t0 = Date.now();
                  (function wait() {
                    if (video.currentTime > 0.5 || Date.now() - t0 > 20000) done([video.currentSrc, video.currentTime, video.error && video.error.message, r.width]);
                    else setTimeout(wait, 100);
                  })();
                }, 1500);
            """
            browser.set_script_timeout(60)
            aim = first + (last - first) // 2
            src, played, error, width = browser.execute_async_script(script, str(aim // 1000000))
            assert played > 0.5 and not error, (src, played, error)
            asked = parse_time(urllib.parse.parse_qs(urllib.parse.urlparse(src).query)["start"][0])
            assert abs(asked - aim) <= 3600e9 / width + 1e6, "where it was clicked, to a pixel of an hour's bar"
            assert asked > first, "inside the recording, not snapped to its start"
            status, _, whole = get(port, urllib.parse.urlparse(src).path + "?" + urllib.parse.urlparse(src).query)
            path = os.path.join(d, "page.mp4")
            open(path, "wb").write(whole)
            shown, captures = decoded(path, 0, d)
            assert abs(captures[shown[0][1]] - asked) <= PERIOD / 2 + SLACK
            # The keyboard reaches it: on the focused bar, Home and a step on (most of an hour before anything was
            # recorded), then Enter, plays from the next recorded instant: the first.
            assert browser.execute_script("""
                const bar = document.querySelector('.timeline[data-camera="cam0"] .bar');
                bar.focus();
                document.querySelector('#playback').removeAttribute('src');
                for (const key of ['Home', 'ArrowRight', 'Enter']) bar.dispatchEvent(new KeyboardEvent('keydown', {key, bubbles: true}));
                return document.activeElement === bar && bar.tabIndex === 0 && bar.getAttribute('role') === 'slider';""")
            deadline = time.monotonic() + 10
            while "/playback/get" not in browser.execute_script("return document.querySelector('#playback').src"):
                assert time.monotonic() < deadline, "Enter did not play"
                time.sleep(0.1)
            keyed = browser.execute_script("return document.querySelector('#playback').src")
            assert abs(parse_time(urllib.parse.parse_qs(urllib.parse.urlparse(keyed).query)["start"][0]) - first) < 2e6
        finally:
            browser.quit()
            proc.terminate()
            assert proc.wait(20) == 0
