"""The include-cycle check: the real tree passes, and the cycles it exists
to catch (two units, two folders) are caught."""
import os
import pathlib
import sys

sys.path.insert(0, os.path.dirname(__file__))
import include_cycles  # noqa: E402

APPS = pathlib.Path(__file__).resolve().parent.parent.parent / "apps"


def write(root, files):
    for name, text in files.items():
        path = root / name
        path.parent.mkdir(parents=True, exist_ok=True)
        path.write_text(text)


def test_the_programs_have_no_include_cycle():
    assert include_cycles.check(str(APPS)) == []


def test_cycles_between_units_and_between_folders_are_caught(tmp_path):
    # router.cpp takes the recordings, whose header takes the router: a unit cycle.
    write(tmp_path / "units", {
        "router.h": "", "router.cpp": '#include "router.h"\n#include "recordings.h"\n',
        "recordings.h": '#include "router.h"\n', "recordings.cpp": '#include "recordings.h"\n'})
    # http/ takes webrtc/'s header and webrtc/ takes http/'s: a folder cycle, though no file cycle.
    write(tmp_path / "folders", {
        "http/router.h": "", "http/router.cpp": '#include "webrtc_service.h"\n',
        "webrtc/webrtc_service.h": "", "webrtc/webrtc_server.cpp": '#include "router.h"\n'})
    units = include_cycles.check(str(tmp_path / "units"))
    folders = include_cycles.check(str(tmp_path / "folders"))
    assert len(units) == 1 and "recordings" in units[0] and "router" in units[0]
    assert len(folders) == 1 and folders[0].startswith("folders include each other") and "http" in folders[0]
    # Without the back edge both trees pass.
    (tmp_path / "units/recordings.h").write_text("")
    (tmp_path / "folders/webrtc/webrtc_server.cpp").write_text('#include "webrtc_service.h"\n')
    assert include_cycles.check(str(tmp_path / "units")) == []
    assert include_cycles.check(str(tmp_path / "folders")) == []
