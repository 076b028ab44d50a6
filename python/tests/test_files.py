"""Paths as the file system gives them, inputs that are not regular files,
and saving whole or not at all."""

import os
import pathlib
import subprocess
import sys

import numpy as np
import pytest

import quellix
from conftest import NIOX_GOOD

SAVE_FORMATS = ("json", "csv", "dm3", "dm4")


class BytesPath:
    """An os.PathLike that gives bytes."""

    def __init__(self, path):
        self.path = os.fsencode(path)

    def __fspath__(self):
        return self.path


def test_a_name_that_is_not_utf8_is_taken_as_the_file_system_gives_it(tmp_path):
    folder = os.fsencode(tmp_path) + b"/Schicht_\xdc"
    os.mkdir(folder)
    name = folder + b"/Probe_\xff.msa"
    with open(name, "wb") as f:
        f.write(NIOX_GOOD.read_bytes())
    expected = quellix.read_emsa(NIOX_GOOD)
    # bytes, a surrogate-escaped str, a Path of it and a PathLike of bytes
    for path in (name, os.fsdecode(name), pathlib.Path(os.fsdecode(name)), BytesPath(name)):
        spectrum = quellix.load(path)
        np.testing.assert_array_equal(spectrum.data, expected.data)
        assert spectrum.path == os.fsdecode(name)
    result = quellix.niox(spectrum, thickness_nm=50)
    assert result.results["file"] == os.fsdecode(name)
    for ext in SAVE_FORMATS:
        saved = folder + b"/Kopie_\xe9." + ext.encode()
        spectrum.save(saved)
        if ext != "csv":
            np.testing.assert_array_equal(quellix.load(BytesPath(saved)).data, expected.data)
    os.rename(name, folder + b"/s_\xe41.msa")
    lines = []
    quellix.session().close()
    with quellix.Session(result_sink=lines.append):
        profile = quellix.read_series(folder, os.fsdecode(b"s_\xe4"), "msa", 1, 2, 1.0, "nm")
    np.testing.assert_array_equal(profile.data[0], expected.data)
    assert os.fsdecode(folder + b"/s_\xe42.msa") in "".join(lines)  # the FAIL line

    with pytest.raises(FileNotFoundError) as missing:
        quellix.read_emsa(folder + b"/fehlt_\xff.msa")
    assert missing.value.filename == os.fsdecode(folder + b"/fehlt_\xff.msa")
    with open(folder + b"/kaputt_\xff.msa", "wb") as f:
        f.write(b"#FORMAT : EMSA/MAS Spectral Data File\n#NPOINTS : 2048.5\n")
    with pytest.raises(quellix.ScriptError, match="kaputt_\udcff"):
        quellix.read_emsa(folder + b"/kaputt_\xff.msa")
    with pytest.raises(OSError, match="Schicht_"):
        spectrum.save(folder + b"/fehlt_\xff/s.json")


@pytest.mark.parametrize("ext", ["json", "dm4", "msa"])
def test_a_folder_is_an_IsADirectoryError(ext, tmp_path):
    (tmp_path / f"x.{ext}").mkdir()
    with pytest.raises(IsADirectoryError, match=f"x.{ext}"):
        quellix.load(tmp_path / f"x.{ext}")


@pytest.mark.skipif(os.geteuid() == 0, reason="root may read any file")
@pytest.mark.parametrize("ext", ["json", "dm4", "msa"])
def test_a_file_that_may_not_be_read_is_a_PermissionError(ext, tmp_path):
    path = tmp_path / f"x.{ext}"
    path.write_bytes(b"")
    path.chmod(0)
    with pytest.raises(PermissionError, match=f"x.{ext}"):
        quellix.load(path)


# A FIFO would block an opening reader until a writer comes: in a process
# of its own, so that a hang fails the test instead of stopping the run.
FIFO_SCRIPT = """
import os, sys
import quellix
for name, call in (("f.json", quellix.load), ("f.dm4", quellix.load),
                   ("f.msa", quellix.load), ("f.msa", quellix.read_emsa)):
    path = os.path.join(sys.argv[1], name)
    try:
        call(path)
        print(name, "read")
    except OSError as e:
        print(name, type(e).__name__, "not a regular file" in str(e), e.filename == path)
    except Exception as e:
        print(name, type(e).__name__, e)
"""


def test_a_fifo_is_refused_before_it_is_opened(tmp_path):
    for name in ("f.json", "f.dm4", "f.msa"):
        os.mkfifo(tmp_path / name)
    try:
        run = subprocess.run([sys.executable, "-c", FIFO_SCRIPT, str(tmp_path)],
                             capture_output=True, text=True, timeout=60)
    except subprocess.TimeoutExpired:
        pytest.fail("reading a FIFO blocked")
    assert run.stdout.splitlines() == [f"{n} OSError True True" for n in
                                       ("f.json", "f.dm4", "f.msa", "f.msa")], run.stderr


# A file size limit stands in for a full disk: writes past it fail with
# EFBIG (SIGXFSZ ignored), as they would with ENOSPC.
FULL_DISK_SCRIPT = """
import os, resource, signal, sys
import quellix
folder = sys.argv[1]
spectrum = quellix.load(sys.argv[2])
signal.signal(signal.SIGXFSZ, signal.SIG_IGN)
resource.setrlimit(resource.RLIMIT_FSIZE, (4096, resource.RLIM_INFINITY))
for ext in ("json", "csv", "dm3", "dm4"):
    try:
        spectrum.save(os.path.join(folder, "old." + ext))
        print(ext, "written")
    except OSError as e:
        print(ext, type(e).__name__, "old." + ext in str(e))
"""


def test_save_on_a_full_disk_leaves_the_old_file(tmp_path):
    old = {ext: f"the old {ext} file".encode() for ext in SAVE_FORMATS}
    for ext, content in old.items():
        (tmp_path / f"old.{ext}").write_bytes(content)
    run = subprocess.run([sys.executable, "-c", FULL_DISK_SCRIPT, str(tmp_path), str(NIOX_GOOD)],
                         capture_output=True, text=True, timeout=120)
    assert run.stdout.splitlines() == [f"{ext} OSError True" for ext in SAVE_FORMATS], run.stderr
    assert {p.name: p.read_bytes() for p in tmp_path.iterdir()} == {
        f"old.{ext}": content for ext, content in old.items()}

