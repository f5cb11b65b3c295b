#!/usr/bin/env python3
"""varkel create keeping its promises: operands checked before anything is
written, files that change or are swapped while they are stored, the archive
never inside itself, modes and names other tools honour, links, paths and
passwords.

    VARKEL=build/varkel python3 tests/cli/test_cli_create.py [TestClass...]
"""
import functools
import io
import os
import pty
import re
import select
import shutil
import signal
import stat
import struct
import subprocess
import sys
import termios
import tempfile
import unittest
import unittest.mock
import zipfile

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from test_cli import VARKEL, SHELL_LIMIT, CliTest, end_record, have, limit_files, run, stored_zip  # noqa: E402

SHIM_SOURCE = os.path.join(os.path.dirname(os.path.abspath(__file__)), "create_shim.c")

# In a cross build VARKEL is a script that starts the emulator, into whose
# guest a library of the host cannot be preloaded.
EMULATED = open(VARKEL, "rb").read(2) == b"#!"

# An archive that create may replace.
OLD_ARCHIVE = stored_zip([(b"old", b"old archive")])


@functools.lru_cache(maxsize=None)
def shim_library():
    """The preloaded shim (create_shim.c), built once per run."""
    out = os.path.join(tempfile.mkdtemp(prefix="varkel-shim-"), "create_shim.so")
    subprocess.run(["cc", "-shared", "-fPIC", "-O1", "-o", out, SHIM_SOURCE, "-ldl"], check=True)
    return out


def needs_shim(test):
    if EMULATED:
        return unittest.skip("the tool runs in an emulator, whose guest cannot preload a host library")(test)
    if not have("cc"):
        return unittest.skip("no C compiler to build the preloaded shim")(test)
    return test


def shim_environment(**settings):
    # A tool built with AddressSanitizer wants its runtime loaded first.
    asan = ":".join(filter(None, [os.environ.get("ASAN_OPTIONS"), "verify_asan_link_order=0"]))
    return dict(os.environ, LD_PRELOAD=shim_library(), ASAN_OPTIONS=asan,
                **{"SHIM_" + k: str(v) for k, v in settings.items()})


def run_with_shim(args, cwd, **settings):
    return subprocess.run([VARKEL] + args, cwd=cwd, env=shim_environment(**settings), capture_output=True,
                          preexec_fn=limit_files, timeout=120)


def other_readers_accept(test, archive, names):
    """unzip and 7zz test the archive; our reader tests and extracts it
    and finds exactly `names`."""
    tested = run(["test", archive])
    test.assertEqual(tested.returncode, 0, tested.stdout + tested.stderr)
    test.assertEqual([line.split(None, 1)[1] for line in tested.stdout.decode().splitlines()[:-1]], names)
    out = tempfile.mkdtemp(dir=os.path.dirname(archive))
    extracted = run(["extract", "-q", "-d", out, archive])
    test.assertEqual(extracted.returncode, 0, extracted.stderr)
    if have("unzip"):
        test.assertEqual(subprocess.run(["unzip", "-tq", archive], capture_output=True).returncode, 0)
    if have("7zz"):
        test.assertEqual(subprocess.run(["7zz", "t", archive], capture_output=True).returncode, 0)


def extra_fields(extra):
    """{header ID: data} of an extra field list."""
    fields = {}
    while len(extra) >= 4:
        tag, length = struct.unpack("<HH", extra[:4])
        fields[tag] = extra[4:4 + length]
        extra = extra[4 + length:]
    return fields


def extended_time(extra):
    """The modification time of an extended timestamp field (0x5455)."""
    field = extra_fields(extra)[0x5455]
    assert field[0] & 1, "no modification time in the field"
    return struct.unpack("<i", field[1:5])[0]


def write(path, data=b"", mode=None):
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "wb") as f:
        f.write(data)
    if mode is not None:
        os.chmod(path, mode)


def read(path):
    with open(path, "rb") as f:
        return f.read()


class CreateOperandTests(CliTest):
    def test_a_missing_operand_leaves_the_old_archive_untouched(self):
        self.make_source()
        self.create("good.zip", "tree")
        before = read(self.path("good.zip"))
        result = run(["create", "good.zip", "tree", "treee"], cwd=self.tmp)
        self.assertFails(result, "varkel: treee: No such file or directory")
        self.assertEqual(read(self.path("good.zip")), before)
        self.assertEqual(sorted(os.listdir(self.tmp)), ["good.zip", "tree"])

    @unittest.skipIf(os.geteuid() == 0, "permissions do not stop root")
    def test_unreadable_files_stop_nothing_but_the_exit_status(self):
        self.make_source()
        write(self.path("secret"), b"x", 0)
        self.assertFails(run(["create", "out.zip", "tree", "secret"], cwd=self.tmp),
                         "varkel: secret: cannot open: Permission denied")
        self.assertFalse(os.path.exists(self.path("out.zip")))
        os.chmod(self.path("tree", "a.txt"), 0)
        result = run(["create", "out.zip", "tree"], cwd=self.tmp)
        self.assertFails(result, "varkel: tree/a.txt: cannot open: Permission denied")
        with zipfile.ZipFile(self.path("out.zip")) as z:
            self.assertNotIn("tree/a.txt", z.namelist())
            self.assertIn("tree/zero", z.namelist())


class CreateChangeTests(CliTest):
    """A file that changes between the writer's two passes."""

    def make_changing(self):
        write(self.path("t", "a.txt"), b"first\n")
        write(self.path("t", "b.bin"), b"\0" * (1 << 20))  # beyond the writer's buffer: read twice
        write(self.path("t", "c.txt"), b"last\n")

    @needs_shim
    def test_a_changed_file_is_stored_again_or_left_out_without_a_trace(self):
        self.make_changing()
        cases = [  # changes, exit status, message, names stored
            (1, 0, "t/b.bin: changed while it was read; stored again", ["t/", "t/a.txt", "t/b.bin", "t/c.txt"]),
            (9, 1, "t/b.bin: changed while it was read, and again when stored a second time; left out",
             ["t/", "t/a.txt", "t/c.txt"]),
        ]
        for changes, status, message, names in cases:
            with self.subTest(changes=changes):
                archive = self.path(f"out{changes}.zip")
                result = run_with_shim(["create", archive, "t"], self.tmp, CHANGE=self.path("t", "b.bin"),
                                       CHANGES=changes)
                self.assertEqual(result.returncode, status, result.stderr)
                self.assertIn(message.encode(), result.stderr)
                other_readers_accept(self, archive, names)
                data = read(archive)
                self.assertEqual(data.count(b"PK\x03\x04"), len(names))  # no unlisted local record
                if "t/b.bin" in names:
                    with zipfile.ZipFile(archive) as z:
                        self.assertEqual(z.read("t/b.bin"), read(self.path("t", "b.bin")))

    @needs_shim
    def test_on_a_pipe_the_changed_entry_stays_and_streaming_readers_stop_there(self):
        self.make_changing()
        result = run_with_shim(["create", "-", "t"], self.tmp, CHANGE=self.path("t", "b.bin"))
        self.assertFails(result, "t/b.bin: changed while it was read; left out of the archive's directory",
                         "readers that stream the archive will stop at that entry")
        with open(self.path("piped.zip"), "wb") as f:
            f.write(result.stdout)
        with zipfile.ZipFile(self.path("piped.zip")) as z:
            self.assertEqual(z.namelist(), ["t/", "t/a.txt", "t/c.txt"])
        streamed = run(["test", "-"], stdin=result.stdout)
        self.assertEqual(streamed.returncode, 1)
        self.assertIn(b"OK      t/a.txt", streamed.stdout)
        self.assertNotIn(b"t/c.txt", streamed.stdout)

    @needs_shim
    def test_standard_output_on_a_file_is_cut_back_after_what_it_held(self):
        self.make_changing()
        with open(self.path("out.bin"), "wb") as f:
            f.write(b"held before")
            f.flush()
            result = subprocess.run([VARKEL, "create", "-", "t"], cwd=self.tmp, stdout=f, stderr=subprocess.PIPE,
                                    env=shim_environment(CHANGE=self.path("t", "b.bin")), timeout=120)
        self.assertEqual(result.returncode, 0, result.stderr)
        self.assertIn(b"t/b.bin: changed while it was read; stored again", result.stderr)
        data = read(self.path("out.bin"))
        self.assertTrue(data.startswith(b"held before"))
        with open(self.path("out.zip"), "wb") as f:
            f.write(data[len(b"held before"):])
        other_readers_accept(self, self.path("out.zip"), ["t/", "t/a.txt", "t/b.bin", "t/c.txt"])


    def deep_directory(self):
        """A directory more than 4,096 bytes below self.tmp, which no whole
        path can reach: (its path relative to self.tmp, a descriptor of it)."""
        fd = os.open(self.tmp, os.O_RDONLY | os.O_DIRECTORY)
        for _ in range(24):
            os.mkdir("d" * 200, dir_fd=fd)
            next_fd = os.open("d" * 200, os.O_RDONLY | os.O_DIRECTORY, dir_fd=fd)
            os.close(fd)
            fd = next_fd
        self.addCleanup(os.close, fd)
        return "/".join(["d" * 200] * 24), fd

    def write_at(self, dir_fd, name, data):
        fd = os.open(name, os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o644, dir_fd=dir_fd)
        os.write(fd, data)
        os.close(fd)

    def read_at(self, dir_fd, name):
        fd = os.open(name, os.O_RDONLY, dir_fd=dir_fd)
        data = os.read(fd, 1 << 24)
        os.close(fd)
        return data

    @needs_shim
    def test_a_signal_midway_leaves_the_old_archive_and_no_temporary_file(self):
        self.make_changing()
        deep, deep_fd = self.deep_directory()
        top_fd = os.open(self.tmp, os.O_RDONLY | os.O_DIRECTORY)
        self.addCleanup(os.close, top_fd)
        for where, fd, archive, others in (("here", top_fd, "out.zip", ["d" * 200, "out.zip", "t"]),
                                           ("deep", deep_fd, deep + "/out.zip", ["out.zip"])):
            self.write_at(fd, "out.zip", OLD_ARCHIVE)
            for signal_number in (signal.SIGINT, signal.SIGTERM, signal.SIGHUP):
                with self.subTest(where=where, signal=signal_number):
                    result = run_with_shim(["create", archive, "t"], self.tmp, CHANGE=self.path("t", "b.bin"),
                                           RAISE=int(signal_number))
                    self.assertEqual(result.returncode, -signal_number, result.stderr)
                    self.assertEqual(self.read_at(fd, "out.zip"), OLD_ARCHIVE)
                    self.assertEqual(sorted(os.listdir(fd)), others)

    def test_an_archive_below_a_path_longer_than_path_max(self):
        self.make_changing()
        deep, fd = self.deep_directory()
        self.assertEqual(run(["create", deep + "/out.zip", "t"], cwd=self.tmp).returncode, 0)
        self.assertEqual(os.listdir(fd), ["out.zip"])
        with zipfile.ZipFile(io.BytesIO(self.read_at(fd, "out.zip"))) as z:
            self.assertEqual(z.namelist(), ["t/", "t/a.txt", "t/b.bin", "t/c.txt"])

    def test_beyond_the_file_size_limit_the_old_archive_stays_and_nothing_is_left(self):
        # The shell's limit, with SIGXFSZ as the system sends it: create
        # ignores it, so the write fails, is reported and cleaned up after.
        self.make_changing()
        write(self.path("out.zip"), OLD_ARCHIVE)
        result = subprocess.run(f"ulimit -f 512; exec '{VARKEL}' create out.zip t", shell=True, cwd=self.tmp,
                                capture_output=True, timeout=120)
        self.assertFails(result, "varkel: out.zip: cannot write the archive: File too large")
        self.assertEqual(read(self.path("out.zip")), OLD_ARCHIVE)
        self.assertEqual(sorted(os.listdir(self.tmp)), ["out.zip", "t"])


class CreateRaceTests(CliTest):
    @needs_shim
    def test_a_file_swapped_for_a_link_at_the_open_is_not_followed(self):
        write(self.path("secret"), b"the secret\n")
        write(self.path("t", "a.txt"), b"a\n")
        cases = [  # options, what the stderr says, names stored
            ([], b"", ["t/", "t/a.txt", "t/victim"]),
            (["--skip-links"], b"t/victim: skipped: symbolic link", ["t/", "t/a.txt"]),
        ]
        for extra, message, names in cases:
            with self.subTest(extra=extra):
                write(self.path("t", "victim"), b"harmless\n")
                result = run_with_shim(["create", *extra, "out.zip", "t"], self.tmp, SWAP="victim",
                                       SECRET=self.path("secret"))
                self.assertTrue(os.path.islink(self.path("t", "victim")))  # the swap happened
                self.assertEqual(result.returncode, 0, result.stderr)
                self.assertIn(message, result.stderr)
                self.assertNotIn(b"the secret", read(self.path("out.zip")))
                with zipfile.ZipFile(self.path("out.zip")) as z:
                    self.assertEqual(z.namelist(), names)
                    if "t/victim" in names:  # stored as the link it has become
                        self.assertEqual(z.read("t/victim"), self.path("secret").encode())
                os.unlink(self.path("t", "victim"))


class CreateOutputTests(CliTest):
    def test_the_archive_is_never_stored_in_itself(self):
        self.make_source()
        self.create("tree/self.zip", "tree")
        second = self.create("tree/self.zip", "tree")
        self.assertEqual(second.stderr, b"varkel: tree/self.zip: skipped: the archive is not stored in itself\n")
        with zipfile.ZipFile(self.path("tree", "self.zip")) as z:
            self.assertFalse([n for n in z.namelist() if "self.zip" in n])

    def test_an_output_link_is_written_through(self):
        self.make_source()
        write(self.path("real", "target.zip"), OLD_ARCHIVE)
        os.symlink("real/target.zip", self.path("out.zip"))
        self.create("out.zip", "tree/a.txt")
        self.assertEqual(os.readlink(self.path("out.zip")), "real/target.zip")
        with zipfile.ZipFile(self.path("real", "target.zip")) as z:
            self.assertEqual(z.namelist(), ["tree/a.txt"])
        self.assertEqual(os.listdir(self.path("real")), ["target.zip"])
        os.symlink("nowhere.zip", self.path("dangling.zip"))
        os.symlink("loop.zip", self.path("loop.zip"))
        for archive, message in (("dangling.zip", "symbolic link to nothing there (No such file or directory)"),
                                 ("loop.zip", "symbolic link to nothing there (Too many levels of symbolic links)"),
                                 ("missing/out.zip", "cannot open its directory: No such file or directory")):
            self.assertFails(run(["create", archive, "tree"], cwd=self.tmp), f"varkel: {archive}: {message}")
        # What is not a regular file (a FIFO here, a device alike) is never
        # replaced by one, named or through a link.
        os.mkfifo(self.path("fifo.zip"))
        os.symlink("fifo.zip", self.path("to-fifo.zip"))
        for archive in ("fifo.zip", "to-fifo.zip"):
            self.assertFails(run(["create", archive, "tree"], cwd=self.tmp), "not a regular file, so not replaced")
        self.assertTrue(stat.S_ISFIFO(os.stat(self.path("fifo.zip")).st_mode))

    def test_only_an_empty_file_or_an_archive_is_replaced_without_force(self):
        self.make_source()
        empty_archive = run(["create", "-", "."], cwd=self.path("tree", "empty")).stdout
        self.assertTrue(empty_archive.startswith(b"PK\x06\x06"))  # no entries: the ZIP64 end record first
        cases = [  # what the file holds, whether create replaces it without --force
            (b"", True),
            (OLD_ARCHIVE, True),
            (b"PK\x07\x08" + OLD_ARCHIVE, True),   # one segment of a split archive
            (end_record(0, 0, 0), True),           # an archive without entries, as zip writes it
            (empty_archive, True),
            (b"notes, and the arguments swapped\n", False),
            (b"PK", False),
            (OLD_ARCHIVE[OLD_ARCHIVE.index(b"PK\x01\x02"):], False),  # a central header first
        ]
        for held, replaced in cases:
            for force in (False, True):
                with self.subTest(held=held[:8], force=force):
                    write(self.path("out.zip"), held)
                    result = run(["create", *(["--force"] if force else []), "out.zip", "tree/a.txt"], cwd=self.tmp)
                    if replaced or force:
                        self.assertEqual(result.returncode, 0, result.stderr)
                        with zipfile.ZipFile(self.path("out.zip")) as z:
                            self.assertEqual(z.namelist(), ["tree/a.txt"])
                    else:
                        self.assertFails(result, "varkel: out.zip: exists and is not a ZIP archive; not replaced "
                                                 "(give --force to replace it)")
                        self.assertEqual(read(self.path("out.zip")), held)
                    self.assertEqual(sorted(os.listdir(self.tmp)), ["out.zip", "tree"])

    @unittest.skipIf(os.geteuid() == 0, "permissions do not stop root")
    def test_a_file_that_cannot_be_read_is_not_replaced_without_force(self):
        self.make_source()
        write(self.path("out.zip"), b"secret", 0o200)
        self.assertFails(run(["create", "out.zip", "tree/a.txt"], cwd=self.tmp),
                         "varkel: out.zip: cannot read it to see whether it is a ZIP archive (Permission denied)")
        self.assertEqual(run(["create", "--force", "out.zip", "tree/a.txt"], cwd=self.tmp).returncode, 0)

    def test_messages_keep_their_place_among_output_lines(self):
        # Standard output is flushed before each message, so one pipe for
        # both streams shows them in the order they were written.
        with zipfile.ZipFile(self.path("mixed.zip"), "w") as z:
            z.writestr("a", "alpha", zipfile.ZIP_STORED)
            z.writestr("b", "bravo" * 100, zipfile.ZIP_DEFLATED)
        result = subprocess.run([VARKEL, "test", "mixed.zip"], cwd=self.tmp, stdout=subprocess.PIPE,
                                stderr=subprocess.STDOUT, timeout=120)
        lines = result.stdout.decode().splitlines()
        self.assertEqual(lines[0], "OK      a")
        self.assertTrue(lines[1].startswith("varkel: mixed.zip: ") and "method 8" in lines[1], lines)
        self.assertTrue(lines[-1].startswith("mixed.zip: "), lines)

    @needs_shim
    def test_progress_moves_inside_a_large_file(self):
        write(self.path("big.bin"), bytes(4 << 20))
        # Each write of the archive is slowed down, so that storing the one
        # file spans several redraws of the line.
        with unittest.mock.patch.dict(os.environ, shim_environment(SLOW=20000)):
            status, shown = self.run_on_terminal(["create", "out.zip", "big.bin"], [])
        self.assertEqual(status, 0, shown)
        inside = set(re.findall(rb"0 entries, [\d.]+ \S+ of 4\.0 MiB \((\d+)%\)", shown))
        self.assertGreaterEqual(len(inside - {b"0", b"100"}), 2, shown)
        self.assertIn(b"1 entry, 4.0 MiB of 4.0 MiB (100%)", shown)

    @needs_shim
    def test_the_archive_is_synced_before_and_after_the_rename(self):
        self.make_source()
        result = run_with_shim(["create", "out.zip", "tree/a.txt"], self.tmp, LOG=self.path("log"))
        self.assertEqual(result.returncode, 0, result.stderr)
        self.assertEqual(read(self.path("log")), b"fsync file\nrename\nfsync directory\n")


class CreateAttributeTests(CliTest):
    """Modes and names as Python's zipfile, unzip, 7zz and bsdtar restore them."""

    FILES = {  # name: mode
        "t/private.key": 0o600,
        "t/run.sh": 0o755,
        "t/caf\u00e9.txt": 0o644,       # CP437 holds it: stored in CP437
        "t/\u20ac uro.txt": 0o640,      # CP437 lacks the euro sign: stored in UTF-8
        "t/\u65e5\u672c/\u6587.txt": 0o644,
    }

    def make_files(self):
        for name, mode in self.FILES.items():
            write(self.path(name), name.encode(), mode)
        os.chmod(self.path("t", "\u65e5\u672c"), 0o750)

    def test_names_and_modes_come_back_from_every_reader(self):
        self.make_files()
        self.create("out.zip", "t")
        archive = self.path("out.zip")
        with zipfile.ZipFile(archive) as z:
            infos = {i.filename: i for i in z.infolist()}
        for name, mode in self.FILES.items():
            with self.subTest(name=name):
                info = infos[name]
                self.assertEqual(info.external_attr >> 16, stat.S_IFREG | mode)
                self.assertEqual(bool(info.flag_bits & 0x800), any(ord(c) > 0x7F and c != "\u00e9" for c in name))
        self.assertEqual(infos["t/\u65e5\u672c/"].external_attr >> 16, stat.S_IFDIR | 0o750)
        self.assertIn("t/\u65e5\u672c/", run(["list", archive]).stdout.decode())
        extractors = [("unzip", ["unzip", "-q", archive, "-d"]), ("bsdtar", ["bsdtar", "-xf", archive, "-C"]),
                      ("7zz", ["7zz", "x", "-bso0", archive, "-o"])]
        for tool, command in extractors:
            if not have(tool):
                continue
            with self.subTest(tool=tool):
                out = self.path("by-" + tool)
                os.makedirs(out)
                args = command[:-1] + [command[-1] + out] if tool == "7zz" else command + [out]
                subprocess.run(args, check=True, capture_output=True, preexec_fn=lambda: os.umask(0))
                for name, mode in self.FILES.items():
                    self.assertEqual(stat.S_IMODE(os.stat(os.path.join(out, name)).st_mode), mode, name)

    def test_exact_times_survive_odd_seconds_and_time_zones(self):
        times = {"t/odd.txt": 1_700_000_001, "t/even.txt": 1_700_000_002, "t/d/": 1_600_000_003, "t/": 1_500_000_005}
        write(self.path("t", "odd.txt"), b"odd")
        write(self.path("t", "even.txt"), b"even")
        os.makedirs(self.path("t", "d"))
        for name, seconds in times.items():
            os.utime(self.path(name), (seconds, seconds))
        result = subprocess.run([VARKEL, "create", "out.zip", "t"], cwd=self.tmp, env=dict(os.environ, TZ="UTC"),
                                capture_output=True, preexec_fn=limit_files, timeout=120)
        self.assertEqual(result.returncode, 0, result.stderr)
        with zipfile.ZipFile(self.path("out.zip")) as z:
            for info in z.infolist():
                with self.subTest(name=info.filename):
                    self.assertEqual(extended_time(info.extra), times[info.filename])  # the central header's
        if have("unzip"):
            # Extracted nine hours east, the times are the same instants.
            subprocess.run(["unzip", "-q", self.path("out.zip"), "-d", self.path("x")], check=True,
                           env=dict(os.environ, TZ="Asia/Tokyo"))
            for name, seconds in times.items():
                self.assertEqual(os.stat(self.path("x", name)).st_mtime, seconds, name)

    def test_a_name_that_is_not_utf8_is_skipped(self):
        write(self.path("t", "ok.txt"), b"ok")
        write(os.path.join(os.fsencode(self.path("t")), b"caf\xe9.txt"), b"latin-1")
        result = run(["create", "out.zip", "t"], cwd=self.tmp)
        self.assertFails(result, "varkel: t/caf\\xE9.txt: skipped: the name is not valid UTF-8")
        with zipfile.ZipFile(self.path("out.zip")) as z:
            self.assertEqual(z.namelist(), ["t/", "t/ok.txt"])


class CreatePathTests(CliTest):
    def test_leading_dotdot_is_stripped_with_one_note(self):
        self.make_source()
        os.makedirs(self.path("work"))
        result = run(["create", "../out.zip", "../tree/a.txt", "../../" + os.path.basename(self.tmp) + "/tree/sub"],
                     cwd=self.path("work"))
        self.assertEqual(result.returncode, 0, result.stderr)
        self.assertEqual(result.stderr.count(b'removing leading "../"'), 1)
        with zipfile.ZipFile(self.path("out.zip")) as z:
            self.assertEqual(z.namelist()[:3], ["tree/a.txt", os.path.basename(self.tmp) + "/tree/sub/",
                                                os.path.basename(self.tmp) + "/tree/sub/deeper/"])
        self.assertFails(run(["create", "x.zip", "tree/../tree/a.txt"], cwd=self.tmp), "refused")


    def test_the_note_names_only_what_was_removed(self):
        self.make_source()
        absolute = self.path("tree", "a.txt")
        cases = [  # operands, the note
            ([absolute], '"/"'),
            (["./tree/a.txt"], '"./"'),
            ([absolute, "./tree/zero"], '"/" and "./"'),
            ([absolute, "./tree/zero", "../" + os.path.basename(self.tmp) + "/tree/sub"], '"/", "./" and "../"'),
            (["tree/a.txt"], None),
        ]
        for operands, note in cases:
            with self.subTest(operands=operands):
                result = self.create("out.zip", *operands)
                expected = f"varkel: note: removing leading {note} from entry names\n" if note else ""
                self.assertEqual(result.stderr.decode(), expected)


class CreateLinkTests(CliTest):
    def make_links(self):
        write(self.path("t", "a.txt"), b"alpha\n")
        write(self.path("outside", "o.txt"), b"outside\n")
        os.symlink("a.txt", self.path("t", "file-link"))
        os.symlink("../outside", self.path("t", "dir-link"))
        os.symlink(".", self.path("t", "loop"))
        os.mkfifo(self.path("t", "fifo"))  # opening it would wait for a writer

    LINKS = {"t/dir-link": "../outside", "t/file-link": "a.txt", "t/loop": "."}

    def test_links_are_stored_as_links_and_pipes_skipped(self):
        self.make_links()
        result = self.create("out.zip", "t")
        self.assertEqual(result.stderr, b"varkel: t/fifo: skipped: not a regular file or directory\n")
        with zipfile.ZipFile(self.path("out.zip")) as z:
            self.assertEqual(z.namelist(), ["t/", "t/a.txt", "t/dir-link", "t/file-link", "t/loop"])
            for name, target in self.LINKS.items():
                info = z.getinfo(name)
                self.assertEqual(info.external_attr >> 16, stat.S_IFLNK | 0o777, name)
                self.assertEqual(z.read(name), target.encode(), name)
        if have("unzip"):
            listed = subprocess.run(["unzip", "-Z", self.path("out.zip")], capture_output=True, check=True).stdout
            self.assertEqual(sorted(line.split()[-1].decode() for line in listed.splitlines() if line[:1] == b"l"),
                             sorted(self.LINKS))
            subprocess.run(["unzip", "-q", self.path("out.zip"), "-d", self.path("x")], check=True)
            for name, target in self.LINKS.items():
                self.assertEqual(os.readlink(self.path("x", name)), target)
        # A link named on the command line is stored as a link too.
        self.create("one.zip", "t/dir-link")
        with zipfile.ZipFile(self.path("one.zip")) as z:
            self.assertEqual([(i.filename, i.external_attr >> 16) for i in z.infolist()],
                             [("t/dir-link", stat.S_IFLNK | 0o777)])

    @needs_shim
    def test_a_link_gone_before_it_is_read_is_reported(self):
        self.make_links()
        result = run_with_shim(["create", "out.zip", "t"], self.tmp, SWAP="file-link")
        self.assertFails(result, "varkel: t/file-link: cannot read the symbolic link: No such file or directory")
        with zipfile.ZipFile(self.path("out.zip")) as z:
            self.assertEqual(z.namelist(), ["t/", "t/a.txt", "t/dir-link", "t/loop"])

    def test_skip_links_skips_and_counts_them(self):
        self.make_links()
        result = self.create("out.zip", "t", extra=["--skip-links"])
        self.assertIn(b"varkel: t/loop: skipped: symbolic link (--skip-links; give -L to store what it points to)",
                      result.stderr)
        self.assertTrue(result.stderr.endswith(b"varkel: note: 3 symbolic links skipped\n"), result.stderr)
        with zipfile.ZipFile(self.path("out.zip")) as z:
            self.assertEqual(z.namelist(), ["t/", "t/a.txt"])
        both = run(["create", "-L", "--skip-links", "x.zip", "t"], cwd=self.tmp)
        self.assertEqual(both.returncode, 2)
        self.assertIn(b"varkel: --skip-links: does not go with -L, which stores what links point to", both.stderr)

    def test_L_stores_what_links_point_to_and_stops_at_a_loop(self):
        self.make_links()
        result = self.create("out.zip", "t", extra=["-L"])
        self.assertIn(b"varkel: t/loop: skipped: it leads back to a directory that holds it", result.stderr)
        with zipfile.ZipFile(self.path("out.zip")) as z:
            self.assertEqual(z.namelist(), ["t/", "t/a.txt", "t/dir-link/", "t/dir-link/o.txt", "t/file-link"])
            self.assertEqual(z.read("t/file-link"), b"alpha\n")
        dangling = self.path("t", "dangling")
        os.symlink("nowhere", dangling)
        self.assertFails(run(["create", "-L", "x.zip", "t"], cwd=self.tmp), "t/dangling: No such file")


@functools.lru_cache(maxsize=None)
def aes_in_build():
    """Whether the built tool writes AES-256 entries (the library's
    set_encryption(VARKEL_ENCRYPTION_AES256) succeeds), asked of the tool."""
    probe = tempfile.mkdtemp(prefix="varkel-aes-probe-")
    try:
        write(os.path.join(probe, "pw"), b"pw\n")
        write(os.path.join(probe, "f"), b"f")
        return run(["create", "-q", "-e", "--password-file", "pw", "p.zip", "f"], cwd=probe).returncode == 0
    finally:
        shutil.rmtree(probe, True)


NO_AES = "this build's library cannot write AES-256 yet (set_encryption(VARKEL_ENCRYPTION_AES256) fails)"


class CreatePasswordTests(CliTest):
    def setUp(self):
        super().setUp()
        self.make_source()
        write(self.path("pw"), b"s3cret\n")

    def test_an_empty_password_is_refused(self):
        write(self.path("empty-pw"), b"\n")
        for method in ("zipcrypto", "aes256"):
            with self.subTest(method=method):
                result = run(["create", "--encryption=" + method, "--password-file", "empty-pw", "enc.zip", "tree"],
                             cwd=self.tmp)
                message = "varkel: empty-pw: the password is empty" if method == "zipcrypto" or aes_in_build() \
                    else "cannot write AES-256"
                self.assertFails(result, message)
                self.assertFalse(os.path.exists(self.path("enc.zip")))

    def test_zipcrypto_is_the_traditional_cipher_with_one_warning(self):
        result = self.create("enc.zip", "tree", extra=["--encryption=zipcrypto", "--password-file", "pw"])
        self.assertEqual(result.stderr, b"varkel: --encryption=zipcrypto: the traditional cipher can be broken by "
                                        b"anyone who knows a few bytes of a file\n")
        with zipfile.ZipFile(self.path("enc.zip")) as z:
            self.assertEqual({(i.flag_bits & 1, i.compress_type) for i in z.infolist()}, {(1, 0)})
            self.assertEqual(z.read("tree/a.txt", pwd=b"s3cret"), b"alpha\n")
        unknown = run(["create", "--encryption=des", "x.zip", "tree"], cwd=self.tmp)
        self.assertEqual(unknown.returncode, 2)
        self.assertIn(b"varkel: --encryption=des: unknown method: give aes256 or zipcrypto", unknown.stderr)

    def test_e_writes_aes256_by_default(self):
        if not aes_in_build():
            self.skipTest(NO_AES)
        for extra in (["-e"], ["--encryption=aes256"]):
            with self.subTest(extra=extra):
                result = self.create("aes.zip", "tree", extra=extra + ["--password-file", "pw"])
                self.assertEqual(result.stderr, b"")
                with zipfile.ZipFile(self.path("aes.zip")) as z:
                    for info in z.infolist():
                        self.assertEqual((info.flag_bits & 1, info.compress_type), (1, 99), info.filename)
                        aes = extra_fields(info.extra)[0x9901]
                        version, vendor, strength, method = struct.unpack("<H2sBH", aes[:7])
                        self.assertEqual((version, vendor, strength, method), (2, b"AE", 3, 0))  # AE-2, AES-256, stored
                    with self.assertRaises(NotImplementedError):  # zipfile knows no AES
                        z.read("tree/a.txt", pwd=b"s3cret")
                if have("7zz"):
                    tested = subprocess.run(["7zz", "t", "-ps3cret", self.path("aes.zip")], capture_output=True)
                    self.assertEqual(tested.returncode, 0, tested.stdout)
                if have("unzip"):
                    tested = subprocess.run(["unzip", "-tq", "-P", "s3cret", self.path("aes.zip")], capture_output=True)
                    self.assertNotEqual(tested.returncode, 0, tested.stdout)
                out = run(["extract", "-q", "--password-file", "pw", "-d", "x", "aes.zip"], cwd=self.tmp)
                self.assertEqual(out.returncode, 0, out.stderr)
                self.assertSameTree(self.path("tree"), self.path("x", "tree"))
                shutil.rmtree(self.path("x"))

    def test_a_signal_at_the_prompt_turns_echo_back_on(self):
        pid, master = pty.fork()
        if pid == 0:
            try:
                os.chdir(self.tmp)
                os.execv(VARKEL, [VARKEL, "create", "--encryption=zipcrypto", "p.zip", "tree"])
            finally:
                os._exit(127)
        shown = b""
        while not shown.endswith(b"Password: "):
            self.assertTrue(select.select([master], [], [], 60)[0], shown)
            shown += os.read(master, 1024)
        self.assertFalse(termios.tcgetattr(master)[3] & termios.ECHO)  # off while asking
        os.kill(pid, signal.SIGTERM)
        _, status = os.waitpid(pid, 0)
        self.assertEqual(os.waitstatus_to_exitcode(status), -signal.SIGTERM)
        self.assertTrue(termios.tcgetattr(master)[3] & termios.ECHO)
        os.close(master)

    def test_e_without_aes_says_so_before_asking_anything(self):
        if aes_in_build():
            self.skipTest("this build writes AES-256")
        result = run(["create", "-e", "enc.zip", "tree"], stdin=b"", cwd=self.tmp)
        self.assertEqual(result.returncode, 1)
        self.assertEqual(result.stderr, b"varkel: --encrypt: this build of libvarkel cannot write AES-256; give "
                                        b"--encryption=zipcrypto for the traditional cipher, which is weak\n")
        self.assertFalse(os.path.exists(self.path("enc.zip")))


class CreateHelpTests(CliTest):
    def test_help_states_what_create_does(self):
        shown = run(["--help"]).stdout.decode()
        for phrase in ("-L, --follow-links", "an empty password is refused", "Every PATH is checked",
                       "is written through", "stored again, once"):
            self.assertIn(phrase, " ".join(shown.split()))


if __name__ == "__main__":
    unittest.main()
