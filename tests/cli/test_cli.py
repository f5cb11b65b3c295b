#!/usr/bin/env python3
"""The varkel command from the outside: archives other tools accept, trees
that come back unchanged, hostile archives, passwords, messages and exit
statuses.

    VARKEL=build/varkel python3 tests/cli/test_cli.py [TestClass...]
"""
import hashlib
import io
import os
import pty
import re
import resource
import select
import shutil
import signal
import stat as stat_module
import struct
import subprocess
import sys
import tempfile
import time
import unittest
import zipfile
import zlib

VARKEL = os.path.abspath(os.environ.get("VARKEL", "build/varkel"))


# No archive here comes near this; a runaway writer is stopped by it long
# before it fills the disk.
FILE_SIZE_LIMIT = 1 << 30
SHELL_LIMIT = f"ulimit -f {FILE_SIZE_LIMIT // 1024}; "


def limit_files():
    resource.setrlimit(resource.RLIMIT_FSIZE, (FILE_SIZE_LIMIT, FILE_SIZE_LIMIT))


def run(args, stdin=None, cwd=None, preexec=limit_files):
    """Runs varkel with the arguments; stdout and stderr come back as bytes."""
    return subprocess.run([VARKEL] + args, input=stdin, cwd=cwd, capture_output=True,
                          preexec_fn=preexec, timeout=120)


def have(command):
    return shutil.which(command) is not None


def make_tree(root):
    """A tree with nested and empty directories, non-ASCII names, an empty
    file and a file larger than the writer's buffer."""
    files = {
        "a.txt": b"alpha\n",
        "zero": b"",
        "space name.txt": b"spaces\n",
        "gr\u00fc\u00dfe.txt": "\u00fcber\n".encode(),
        "\u65e5\u672c/\u30d5\u30a1\u30a4\u30eb.txt": "\u65e5\u672c\n".encode(),
        "sub/deeper/big.bin": bytes((i * 7919 + (i >> 8)) & 0xFF for i in range(200_000)),
        "sub/\u00c4/\u00f6.txt": b"umlaut\n",
    }
    os.makedirs(os.path.join(root, "empty"))
    for name, data in files.items():
        path = os.path.join(root, name)
        os.makedirs(os.path.dirname(path), exist_ok=True)
        with open(path, "wb") as f:
            f.write(data)
    return files


def tree_of(root):
    """{relative path: digest of the contents, or None for a directory}."""
    found = {}
    for dirpath, dirnames, filenames in os.walk(root):
        for d in dirnames:
            found[os.path.relpath(os.path.join(dirpath, d), root)] = None
        for f in filenames:
            with open(os.path.join(dirpath, f), "rb") as fh:
                found[os.path.relpath(os.path.join(dirpath, f), root)] = hashlib.sha256(fh.read()).hexdigest()
    return found


def local_header(name, data, flags=0, crc=None, size=None, dos_time=0, dos_date=0x21):
    crc = zlib.crc32(data) if crc is None else crc
    size = len(data) if size is None else size
    return struct.pack("<IHHHHHIIIHH", 0x04034B50, 20, flags, 0, dos_time, dos_date, crc, size, size,
                       len(name), 0) + name


def central_header(name, data, offset, made_by=0x0314, external=0o644 << 16):
    return struct.pack("<IHHHHHHIIIHHHHHII", 0x02014B50, made_by, 20, 0, 0, 0, 0x21, zlib.crc32(data),
                       len(data), len(data), len(name), 0, 0, 0, 0, external, offset) + name


def end_record(count, directory_size, directory_offset):
    return struct.pack("<IHHHHIIH", 0x06054B50, 0, 0, count, count, directory_size, directory_offset, 0)


def stored_zip(entries):
    """An archive of (raw name bytes, data[, Unix mode]) entries, stored,
    with no extras: names go in exactly as given, which no ZIP tool here
    would do. The mode is 0o100644 unless given."""
    body, directory = b"", b""
    for name, data, *mode in entries:
        directory += central_header(name, data, len(body), external=(mode[0] if mode else 0o100644) << 16)
        body += local_header(name, data) + data
    return body + directory + end_record(len(entries), len(directory), len(body))


class Unseekable(io.RawIOBase):
    """A write-only stream without tell or seek, as a pipe is to zipfile:
    it then writes data descriptors after sizes and CRC-32 left at 0."""

    def __init__(self):
        self.data = bytearray()

    def writable(self):
        return True

    def write(self, b):
        self.data += b
        return len(b)


def unseekable_zip(entries):
    out = Unseekable()
    with zipfile.ZipFile(out, "w", zipfile.ZIP_STORED) as z:
        for name, data in entries:
            z.writestr(name, data)
    return bytes(out.data)


# A directory path of 5,024 bytes, beyond PATH_MAX, and its components.
DEEP_PARTS = ["d" * 200] * 25
DEEP = "/".join(DEEP_PARTS)


def list_below(root, parts):
    """os.listdir of root/parts..., opened a component at a time, so that
    the path may be longer than PATH_MAX."""
    fd = os.open(root, os.O_RDONLY | os.O_DIRECTORY)
    try:
        for part in parts:
            inner = os.open(part, os.O_RDONLY | os.O_DIRECTORY, dir_fd=fd)
            os.close(fd)
            fd = inner
        return os.listdir(fd)
    finally:
        os.close(fd)


def damaged(archive, data):
    """The archive with the first byte of `data` in it flipped."""
    flipped = bytearray(archive)
    flipped[flipped.index(data)] ^= 0x20
    return bytes(flipped)


def smuggling_archive(crafted):
    """report.bin holds another archive, with evil.sh. Crafted, report.bin
    first holds some bytes and a false data descriptor that matches their
    CRC-32 and size, right before the inner archive's local header: a reader
    that trusts the first matching descriptor sees evil.sh as an entry."""
    inner = io.BytesIO()
    with zipfile.ZipFile(inner, "w", zipfile.ZIP_STORED) as z:
        z.writestr("evil.sh", "#!/bin/sh\necho evil\n")
    report = inner.getvalue()
    if crafted:
        prefix = b"quarterly report\n" * 3
        report = prefix + struct.pack("<IIII", 0x08074B50, zlib.crc32(prefix), len(prefix), len(prefix)) + report
    return unseekable_zip([("report.bin", report), ("readme.txt", b"read me\n")]), report


class CliTest(unittest.TestCase):
    def setUp(self):
        self.tmp = tempfile.mkdtemp(prefix="varkel-cli-")
        self.addCleanup(shutil.rmtree, self.tmp, True)

    def path(self, *parts):
        return os.path.join(self.tmp, *parts)

    def make_source(self):
        make_tree(self.path("tree"))
        return self.path("tree")

    def create(self, archive, *paths, extra=()):
        result = run(["create", *extra, archive, *paths], cwd=self.tmp)
        self.assertEqual(result.returncode, 0, result.stderr)
        return result

    def assertSameTree(self, a, b):
        self.assertEqual(tree_of(a), tree_of(b))

    def run_on_terminal(self, args, typed):
        """Runs varkel with a terminal as standard input, typing the lines;
        returns (exit status, everything the terminal showed)."""
        pid, master = pty.fork()
        if pid == 0:
            try:
                limit_files()
                os.chdir(self.tmp)
                os.execv(VARKEL, [VARKEL] + args)
            finally:
                os._exit(127)
        shown = b""

        def read_some():
            if not select.select([master], [], [], 60)[0]:
                os.kill(pid, signal.SIGKILL)
                raise AssertionError("no answer on the terminal: " + repr(shown))
            try:
                return os.read(master, 1024)
            except OSError:  # the other side is closed
                return b""

        answered = 0  # what had been shown when the last line was typed
        for line in typed:
            while not shown[answered:].endswith(b": "):
                shown += read_some()
            os.write(master, line + b"\n")
            answered = len(shown)
        while chunk := read_some():
            shown += chunk
        _, status = os.waitpid(pid, 0)
        os.close(master)
        return os.waitstatus_to_exitcode(status), shown

    def write(self, name, data):
        with open(self.path(name), "wb") as f:
            f.write(data)
        return self.path(name)

    def assertFails(self, result, *fragments):
        self.assertEqual(result.returncode, 1, result.stderr)
        for fragment in fragments:
            self.assertIn(fragment.encode(), result.stderr)


class CreateTests(CliTest):
    def test_other_tools_accept_the_archive_and_extract_the_tree(self):
        files = make_tree(self.path("tree"))
        self.create("out.zip", "tree")
        archive = self.path("out.zip")
        with zipfile.ZipFile(archive) as z:
            # zipfile reads the name field: UTF-8 (flag bit 11) where CP437 falls short.
            self.assertIsNone(z.testzip())
            names = z.namelist()
            contents = {n: z.read(n) for n in names if not n.endswith("/")}
        self.assertEqual(contents, {"tree/" + n: d for n, d in files.items()})
        # Sorted, each directory before what it holds.
        self.assertEqual(names[:4], ["tree/", "tree/a.txt", "tree/empty/", "tree/gr\u00fc\u00dfe.txt"])
        self.assertLess(names.index("tree/sub/"), names.index("tree/sub/deeper/big.bin"))
        if have("unzip"):
            self.assertEqual(subprocess.run(["unzip", "-tq", archive], capture_output=True).returncode, 0)
            subprocess.run(["unzip", "-q", archive, "-d", self.path("by-unzip")], check=True)
            self.assertSameTree(self.path("tree"), self.path("by-unzip", "tree"))
        if have("7zz"):
            self.assertEqual(subprocess.run(["7zz", "t", archive], capture_output=True).returncode, 0)
            subprocess.run(["7zz", "x", "-o" + self.path("by-7zz"), archive], capture_output=True, check=True)
            self.assertSameTree(self.path("tree"), self.path("by-7zz", "tree"))

    def test_archive_on_a_pipe_has_the_same_bytes(self):
        self.make_source()
        self.create("file.zip", "tree")
        piped = subprocess.run(SHELL_LIMIT + f"'{VARKEL}' create - tree | cat > pipe.zip", shell=True,
                               cwd=self.tmp, timeout=120)
        self.assertEqual(piped.returncode, 0)
        with open(self.path("file.zip"), "rb") as a, open(self.path("pipe.zip"), "rb") as b:
            self.assertEqual(a.read(), b.read())

    def test_entry_names_are_made_relative(self):
        self.make_source()
        result = self.create("out.zip", "./tree/a.txt", self.path("tree", "zero"), "tree//sub/./deeper")
        self.assertEqual(result.stderr.count(b"removing leading"), 1)
        with zipfile.ZipFile(self.path("out.zip")) as z:
            self.assertEqual(z.namelist(), ["tree/a.txt", self.path("tree", "zero").lstrip("/"),
                                            "tree/sub/deeper/", "tree/sub/deeper/big.bin"])

    def test_dotdot_is_refused_and_the_rest_stored(self):
        self.make_source()
        result = run(["create", "out.zip", "tree/../tree/a.txt", "tree/zero"], cwd=self.tmp)
        self.assertFails(result, "tree/../tree/a.txt", '".."')
        with zipfile.ZipFile(self.path("out.zip")) as z:
            self.assertEqual(z.namelist(), ["tree/zero"])

    def test_links_are_skipped_with_a_warning_and_q_silences_it(self):
        self.make_source()
        os.symlink("a.txt", self.path("tree", "link"))
        os.symlink(self.path("tree", "sub"), self.path("tree", "dirlink"))
        loud = self.create("loud.zip", "./tree", extra=["--skip-links"])
        self.assertIn(b"tree/link: skipped: symbolic link", loud.stderr)
        self.assertIn(b"tree/dirlink: skipped: symbolic link", loud.stderr)
        quiet = self.create("quiet.zip", "./tree", extra=["-q", "--skip-links"])
        self.assertEqual((quiet.stdout, quiet.stderr), (b"", b""))
        with zipfile.ZipFile(self.path("quiet.zip")) as z:
            self.assertFalse([n for n in z.namelist() if "link" in n])

    def test_unreadable_file_is_reported_and_the_archive_stays_valid(self):
        self.make_source()
        # Opens, but every read fails, for any user.
        result = run(["create", "out.zip", "tree/a.txt", "/proc/self/mem", "tree/zero"], cwd=self.tmp)
        self.assertFails(result, "varkel: /proc/self/mem: cannot read:")
        with zipfile.ZipFile(self.path("out.zip")) as z:
            self.assertIsNone(z.testzip())
            self.assertEqual(z.namelist(), ["tree/a.txt", "tree/zero"])

    def test_failed_write_keeps_the_old_archive_and_leaves_no_file(self):
        self.make_source()
        with open(self.path("out.zip"), "wb") as f:
            f.write(stored_zip([(b"old", b"old archive")]))

        def limit_file_size():
            signal.signal(signal.SIGXFSZ, signal.SIG_IGN)
            resource.setrlimit(resource.RLIMIT_FSIZE, (100_000, 100_000))

        result = run(["create", "out.zip", "tree"], cwd=self.tmp, preexec=limit_file_size)
        self.assertFails(result, "varkel: out.zip: cannot write the archive")
        with open(self.path("out.zip"), "rb") as f:
            self.assertEqual(f.read(), stored_zip([(b"old", b"old archive")]))
        self.assertEqual(sorted(os.listdir(self.tmp)), ["out.zip", "tree"])

    def test_replaces_an_existing_archive_when_complete(self):
        self.make_source()
        with open(self.path("out.zip"), "wb") as f:
            f.write(stored_zip([(b"old", b"old archive")]))
        os.chmod(self.path("out.zip"), 0o600)
        self.create("out.zip", "tree/a.txt")
        with zipfile.ZipFile(self.path("out.zip")) as z:
            self.assertEqual(z.namelist(), ["tree/a.txt"])
        self.assertEqual(sorted(os.listdir(self.tmp)), ["out.zip", "tree"])


class ReadTests(CliTest):
    def test_pipe_round_trip_recreates_the_tree(self):
        self.make_source()
        piped = subprocess.run(SHELL_LIMIT + f"'{VARKEL}' create - tree | '{VARKEL}' extract -d out -", shell=True,
                               cwd=self.tmp, capture_output=True, timeout=120)
        self.assertEqual(piped.returncode, 0, piped.stderr)
        self.assertSameTree(self.path("tree"), self.path("out", "tree"))

    def test_list_gives_sizes_and_names_in_archive_order(self):
        self.make_source()
        self.create("out.zip", "tree/sub", "tree/a.txt")
        expected = [(0, "tree/sub/"), (0, "tree/sub/deeper/"), (200000, "tree/sub/deeper/big.bin"),
                    (0, "tree/sub/\u00c4/"), (7, "tree/sub/\u00c4/\u00f6.txt"), (6, "tree/a.txt")]
        with open(self.path("out.zip"), "rb") as f:
            for args, stdin in ((["list", "out.zip"], None), (["list", "-"], f.read())):
                result = run(args, stdin=stdin, cwd=self.tmp)
                self.assertEqual(result.returncode, 0, result.stderr)
                listed = [line.split(None, 1) for line in result.stdout.decode().splitlines()]
                self.assertEqual([(int(s), n) for s, n in listed], expected)

    def test_test_names_the_entry_with_a_flipped_byte(self):
        self.make_source()
        self.create("out.zip", "tree")
        good = run(["test", "out.zip"], cwd=self.tmp)
        self.assertEqual(good.returncode, 0, good.stderr)
        self.assertIn(b"OK      tree/a.txt", good.stdout)
        with open(self.path("out.zip"), "rb") as f:
            data = bytearray(f.read())
        data[data.index(b"alpha\n") + 2] ^= 0x01
        bad = run(["test", "-"], stdin=bytes(data), cwd=self.tmp)
        self.assertEqual(bad.returncode, 1)
        self.assertIn(b"FAILED  tree/a.txt: CRC-32 mismatch", bad.stdout)
        self.assertIn(b"1 failed", bad.stdout)

    def test_truncated_archive_fails(self):
        self.make_source()
        self.create("out.zip", "tree")
        with open(self.path("out.zip"), "rb") as f:
            data = f.read()
        result = run(["test", "-q", "-"], stdin=data[:len(data) // 2], cwd=self.tmp)
        self.assertEqual(result.returncode, 1)
        self.assertIn(b": the archive ends inside this entry", result.stdout)
        self.assertNotIn(b"OK      ", result.stdout)

    def test_refusals_name_the_entry_and_the_reason(self):
        with zipfile.ZipFile(self.path("deflated.zip"), "w", zipfile.ZIP_DEFLATED) as z:
            z.writestr("packed.txt", "squeezed " * 100)
        data = b"described data"
        lying = (local_header(b"lying.txt", data, flags=8) + data +
                 struct.pack("<IIII", 0x08074B50, zlib.crc32(data), len(data) + 1, len(data) + 1))
        directory = central_header(b"lying.txt", data, 0)
        self.write("lying.zip", lying + directory + end_record(1, len(directory), len(lying)))
        self.write("long.zip", stored_zip([(b"n" * 300, b"long"), (b"short", b"fine")]))
        cases = [
            ("deflated.zip", ["test", "extract"],
             "packed.txt: compressed with deflate (method 8); varkel reads stored entries only"),
            ("lying.zip", ["list", "test", "extract"], "lying.txt: the data descriptor disagrees with the data"),
            ("long.zip", ["extract"], "varkel: " + "n" * 300 + ": cannot put it in place: File name too long"),
        ]
        for archive, commands, message in cases:
            for command in commands:
                with self.subTest(archive=archive, command=command):
                    args = [command, "-d", "x", archive] if command == "extract" else [command, archive]
                    result = run(args, cwd=self.tmp)
                    self.assertEqual(result.returncode, 1)
                    self.assertIn(message.encode(), result.stdout + result.stderr)
        self.assertEqual(os.listdir(self.path("x")), ["short"])

    def test_archive_without_entries(self):
        os.symlink("nowhere", self.path("link"))
        self.create("empty.zip", "link", extra=["-q", "--skip-links"])
        self.assertEqual(os.path.getsize(self.path("empty.zip")), 98)
        with open(self.path("empty.zip"), "rb") as f:
            empty = f.read()
        for command in ("list", "test"):
            result = run([command, "-q", "empty.zip"], cwd=self.tmp)
            self.assertEqual((result.returncode, result.stdout, result.stderr), (0, b"", b""))
            result = run([command, "-q", "-"], stdin=empty, cwd=self.tmp)
            self.assertEqual((result.returncode, result.stdout, result.stderr), (0, b"", b""))
        # Its signature and length alone do not make an archive.
        self.write("garbled.zip", empty[:4] + bytes(len(empty) - 4))
        for command in ("list", "test"):
            self.assertFails(run([command, "garbled.zip"], cwd=self.tmp), "varkel: garbled.zip: not a ZIP archive")
        # No more may follow, or it could hide entries that other tools find.
        with open(self.path("empty.zip"), "rb") as f:
            self.write("hiding.zip", f.read() + stored_zip([(b"hidden", b"x")]))
        for command in ("list", "test"):
            self.assertFails(run([command, "hiding.zip"], cwd=self.tmp), "varkel: hiding.zip: not a ZIP archive")


class ExtractTests(CliTest):
    def hostile_archive(self):
        with zipfile.ZipFile(self.path("evil.zip"), "w", zipfile.ZIP_STORED) as z:
            for name in ("../evil", "/abs", "ok/../../evil2", "link/escape", "good.txt", "dir//f"):
                z.writestr(name, "payload " + name)
        return self.path("evil.zip")

    def test_hostile_names_write_nothing_outside(self):
        archive = self.hostile_archive()
        target = self.path("inner", "target")
        os.makedirs(target)
        os.makedirs(self.path("outside"))
        os.symlink("../../outside", os.path.join(target, "link"))
        before = tree_of(self.tmp)
        result = run(["extract", "-d", target, archive], cwd=self.path("inner"))
        self.assertFails(result, "varkel: ../evil: refused", "varkel: /abs: refused",
                         "varkel: ok/../../evil2: refused", 'varkel: link/escape: refused: "link" is a symbolic link')
        after = tree_of(self.tmp)
        added = sorted(set(after) - set(before))
        self.assertEqual(added, ["inner/target/dir", "inner/target/dir/f", "inner/target/good.txt"])
        with open(os.path.join(target, "good.txt"), "rb") as f:
            self.assertEqual(f.read(), b"payload good.txt")
        self.assertFalse(os.path.exists("/abs") and open("/abs", "rb").read() == b"payload /abs")

    def test_existing_files_are_kept_unless_overwrite(self):
        archive = self.hostile_archive()
        os.makedirs(self.path("t"))
        with open(self.path("t", "good.txt"), "wb") as f:
            f.write(b"mine")
        kept = run(["extract", "-d", "t", archive], cwd=self.tmp)
        self.assertFails(kept, "varkel: good.txt: exists; not overwritten")
        with open(self.path("t", "good.txt"), "rb") as f:
            self.assertEqual(f.read(), b"mine")
        run(["extract", "-q", "--overwrite", "-d", "t", archive], cwd=self.tmp)
        with open(self.path("t", "good.txt"), "rb") as f:
            self.assertEqual(f.read(), b"payload good.txt")

    def test_existing_link_is_replaced_never_written_through(self):
        archive = self.hostile_archive()
        os.makedirs(self.path("t"))
        with open(self.path("victim"), "wb") as f:
            f.write(b"victim")
        os.symlink(self.path("victim"), self.path("t", "good.txt"))
        self.assertFails(run(["extract", "-d", "t", archive], cwd=self.tmp), "good.txt: exists")
        run(["extract", "-q", "--overwrite", "-d", "t", archive], cwd=self.tmp)
        with open(self.path("victim"), "rb") as f:
            self.assertEqual(f.read(), b"victim")
        self.assertFalse(os.path.islink(self.path("t", "good.txt")))

    def test_many_files_take_their_names_modes_and_times_in_archive_order(self):
        # Enough files for several threads to put them in place, in runs of
        # a directory broken by files at the top, a few of whose names exist;
        # under a low descriptor limit most of them wait under temporary names.
        names = [f"f{i:04d}" if i % 97 == 0 else f"d{i // 700}/f{i:04d}" for i in range(3000)]
        with zipfile.ZipFile(self.path("many.zip"), "w", zipfile.ZIP_STORED) as z:
            for i, name in enumerate(names):
                info = zipfile.ZipInfo(name, date_time=(2020, 1, 2, 3, 4, 2 * (i % 30)))
                info.create_system = 3
                info.external_attr = (0o100640 if i % 2 else 0o100600) << 16
                z.writestr(info, name.encode())
        taken = [7, 1500, 2999]
        umask = os.umask(0o022)
        os.umask(umask)
        for limit in (4096, 160):
            with self.subTest(descriptors=limit):
                target = self.path(f"t{limit}")
                for i in taken:
                    os.makedirs(os.path.dirname(os.path.join(target, names[i])), exist_ok=True)
                    self.write(f"t{limit}/{names[i]}", b"mine")
                result = subprocess.run(f"ulimit -n {limit}; '{VARKEL}' extract -v -d t{limit} many.zip", shell=True,
                                        cwd=self.tmp, capture_output=True, timeout=120)
                self.assertEqual(result.returncode, 1, result.stderr)
                self.assertEqual(result.stderr.decode().splitlines(),
                                 [f"varkel: {names[i]}: exists; not overwritten (give --overwrite to replace it)"
                                  for i in taken])
                self.assertEqual(result.stdout.decode().splitlines(),
                                 [name for i, name in enumerate(names) if i not in taken])
                for i, name in enumerate(names):
                    st = os.lstat(os.path.join(target, name))
                    with open(os.path.join(target, name), "rb") as f:
                        self.assertEqual(f.read(), b"mine" if i in taken else name.encode())
                    if i in taken:
                        continue
                    self.assertEqual(stat_module.S_IMODE(st.st_mode), (0o640 if i % 2 else 0o600) & ~umask, name)
                    self.assertEqual(st.st_mtime, time.mktime((2020, 1, 2, 3, 4, 2 * (i % 30), 0, 0, -1)), name)

    def test_damaged_entry_leaves_no_file(self):
        self.make_source()
        self.create("out.zip", "tree/a.txt", "tree/zero")
        with open(self.path("out.zip"), "rb") as f:
            data = bytearray(f.read())
        data[data.index(b"alpha\n")] ^= 0x20
        result = run(["extract", "-d", "x", "-"], stdin=bytes(data), cwd=self.tmp)
        self.assertFails(result, "varkel: tree/a.txt: CRC-32 mismatch: the data is damaged",
                         "varkel: -: nothing extracted")
        # Not even the entries before it, nor the directory made for them.
        self.assertEqual(tree_of(self.path("x")), {})
        truncated = run(["extract", "-d", "y", "-"], stdin=bytes(data[:40]), cwd=self.tmp)
        self.assertEqual(truncated.returncode, 1)
        self.assertEqual(tree_of(self.path("y")), {})

    def waiting_files(self, pid, parts):
        """The files extract holds before they take their names: named ones
        below x/parts, and unnamed ones (O_TMPFILE) among its descriptors."""
        try:
            named = [n for n in list_below(self.path("x"), parts) if n.startswith(".varkel-")]
        except FileNotFoundError:
            named = []
        unnamed = 0
        for fd in os.listdir(f"/proc/{pid}/fd"):
            try:
                st = os.stat(f"/proc/{pid}/fd/{fd}")
            except FileNotFoundError:
                continue
            unnamed += stat_module.S_ISREG(st.st_mode) and st.st_nlink == 0
        return len(named) + unnamed

    def test_interrupt_removes_every_temporary_file(self):
        # A finished entry waits for the central directory, unnamed or under
        # its temporary name (with --overwrite); the next one is cut off
        # while it is written. The removal walks the tree however deep it is.
        for where, extra in (("sub", []), ("sub", ["--overwrite"]), (DEEP, []), (DEEP, ["--overwrite"])):
            data = stored_zip([(where.encode() + b"/done.txt", b"finished\n"),
                               (where.encode() + b"/big.bin", bytes(4 << 20))])
            cut = data.index(b"/big.bin") + len("/big.bin") + (1 << 20)
            os.mkdir(self.path("x"))
            for signal_number in (signal.SIGINT, signal.SIGTERM, signal.SIGHUP):
                with self.subTest(depth=len(where), extra=extra, signal=signal_number):
                    child = subprocess.Popen([VARKEL, "extract", *extra, "-d", "x", "-"], stdin=subprocess.PIPE,
                                             cwd=self.tmp, stderr=subprocess.DEVNULL, preexec_fn=limit_files)
                    child.stdin.write(data[:cut])
                    child.stdin.flush()
                    deadline = time.monotonic() + 60
                    while self.waiting_files(child.pid, where.split("/")) < 2:
                        self.assertLess(time.monotonic(), deadline, "no temporary files appeared")
                        time.sleep(0.01)
                    child.send_signal(signal_number)
                    self.assertEqual(child.wait(60), -signal_number)
                    child.stdin.close()
                    self.assertEqual(os.listdir(self.path("x")), [])  # the directories made are gone too
            os.rmdir(self.path("x"))
        # A target directory made by extract goes too.
        child = subprocess.Popen([VARKEL, "extract", "-d", "made", "-"], stdin=subprocess.PIPE, cwd=self.tmp,
                                 stderr=subprocess.DEVNULL, preexec_fn=limit_files)
        child.stdin.write(data[:cut])
        child.stdin.flush()
        while not os.path.exists(self.path("made")):
            time.sleep(0.01)
        child.send_signal(signal.SIGTERM)
        self.assertEqual(child.wait(60), -signal.SIGTERM)
        child.stdin.close()
        self.assertFalse(os.path.exists(self.path("made")))

    def test_full_file_system_stops_at_the_first_failure(self):
        data = stored_zip([(b"small.txt", b"fits\n")] + [(b"big%d.bin" % i, bytes(300_000)) for i in range(5)])
        self.write("full.zip", data)
        os.mkdir(self.path("mnt"))
        script = (f"mount -t tmpfs -o size=256k none mnt && cd mnt && '{VARKEL}' extract ../full.zip; "
                  "status=$?; ls -A; exit $status")
        mounted = subprocess.run(["unshare", "-r", "-m", "sh", "-c", script], cwd=self.tmp, capture_output=True,
                                 timeout=120) if have("unshare") else None
        if mounted is not None and b"mount:" not in mounted.stderr and b"unshare:" not in mounted.stderr:
            result, left = mounted, mounted.stdout.split()
            why = b"No space left on device"
        else:  # no mount here: a file size limit fails the writes just as well
            def limit_file_size():
                signal.signal(signal.SIGXFSZ, signal.SIG_IGN)
                resource.setrlimit(resource.RLIMIT_FSIZE, (200_000, 200_000))
            result = run(["extract", "-d", "mnt", "full.zip"], cwd=self.tmp, preexec=limit_file_size)
            left = os.listdir(self.path("mnt"))
            why = b"File too large"
        self.assertEqual(result.returncode, 1)
        messages = result.stderr.splitlines()
        self.assertEqual(len(messages), 1, result.stderr)
        self.assertIn(b"cannot write: " + why + b"; extraction stops", messages[0])
        # The file finished before stays; nothing else, no temporary file.
        self.assertEqual(sorted(left), [b"small.txt"] if isinstance(left[0], bytes) else ["small.txt"])

    def test_times_and_modes_restored(self):
        infos = [("stamped.txt", 0o100644, 3), ("script.sh", 0o104755, 3), ("private", 0o100600, 3),
                 ("locked/", 0o40750, 3), ("dos.txt", 0, 0)]
        with zipfile.ZipFile(self.path("m.zip"), "w", zipfile.ZIP_STORED) as z:
            for name, mode, system in infos:
                info = zipfile.ZipInfo(name, date_time=(2001, 2, 3, 4, 5, 6))
                info.create_system = system
                info.external_attr = mode << 16 | (0x10 if name.endswith("/") else 0)
                z.writestr(info, b"" if name.endswith("/") else b"content of " + name.encode())

        def umask_027():
            limit_files()
            os.umask(0o027)

        result = run(["extract", "-d", "x", "m.zip"], cwd=self.tmp, preexec=umask_027)
        self.assertEqual(result.returncode, 0, result.stderr)
        modes = {name: os.stat(self.path("x", name)).st_mode & 0o7777 for name, _, _ in infos}
        self.assertEqual(modes, {"stamped.txt": 0o640, "script.sh": 0o750, "private": 0o600, "locked/": 0o750,
                                 "dos.txt": 0o640})
        self.assertEqual(os.stat(self.path("x", "stamped.txt")).st_mtime,
                         time.mktime((2001, 2, 3, 4, 5, 6, 0, 0, -1)))

    def test_modes_never_through_a_link(self):
        # A link that takes the place of a directory entry's name is left
        # alone, and so is what it points to.
        with zipfile.ZipFile(self.path("l.zip"), "w", zipfile.ZIP_STORED) as z:
            info = zipfile.ZipInfo("d/")
            info.create_system, info.external_attr = 3, 0o40700 << 16
            z.writestr(info, b"")
        os.makedirs(self.path("x"))
        os.mkdir(self.path("victim"))
        os.chmod(self.path("victim"), 0o755)
        os.symlink(self.path("victim"), self.path("x", "d"))
        result = run(["extract", "-d", "x", "l.zip"], cwd=self.tmp)
        self.assertFails(result, 'varkel: d/: refused: "d" is a symbolic link')
        self.assertEqual(os.stat(self.path("victim")).st_mode & 0o777, 0o755)


class PasswordTests(CliTest):
    def test_password_file_round_trip(self):
        self.make_source()
        with open(self.path("pw"), "w") as f:
            f.write("s3cret phrase\nsecond line is ignored\n")
        with open(self.path("wrong"), "w") as f:
            f.write("other")
        result = self.create("enc.zip", "tree", extra=["--encryption=zipcrypto", "--password-file", "pw"])
        self.assertNotIn(b"s3cret", result.stdout + result.stderr)
        with zipfile.ZipFile(self.path("enc.zip")) as z:
            self.assertTrue(all(i.flag_bits & 1 for i in z.infolist()))
            self.assertEqual(z.read("tree/a.txt", pwd=b"s3cret phrase"), b"alpha\n")
        if have("unzip"):
            ok = subprocess.run(["unzip", "-tq", "-P", "s3cret phrase", self.path("enc.zip")], capture_output=True)
            self.assertEqual(ok.returncode, 0)
        out = run(["extract", "-q", "--password-file", "pw", "-d", "x", "enc.zip"], cwd=self.tmp)
        self.assertEqual(out.returncode, 0, out.stderr)
        self.assertSameTree(self.path("tree"), self.path("x", "tree"))
        wrong = run(["test", "--password-file", "wrong", "enc.zip"], cwd=self.tmp)
        self.assertEqual(wrong.returncode, 1)
        self.assertIn(b"varkel: enc.zip: entry 1 (tree/): wrong password\n", wrong.stderr)
        wrong = run(["extract", "--password-file", "wrong", "-d", "y", "enc.zip"], cwd=self.tmp)
        self.assertFails(wrong, "wrong password", "varkel: enc.zip: nothing extracted")
        self.assertEqual(tree_of(self.path("y")), {})

    def test_missing_password_explains_how_to_give_one(self):
        self.make_source()
        with open(self.path("pw"), "w") as f:
            f.write("pw\n")
        self.create("enc.zip", "tree/a.txt", extra=["--encryption=zipcrypto", "--password-file", "pw"])
        listed = run(["list", "enc.zip"], stdin=b"", cwd=self.tmp)  # names are not encrypted
        self.assertEqual((listed.returncode, listed.stdout.split()), (0, [b"6", b"tree/a.txt"]), listed.stderr)
        for args in (["test", "enc.zip"], ["extract", "-d", "x", "enc.zip"]):
            result = run(args, stdin=b"", cwd=self.tmp)
            self.assertFails(result, "varkel: enc.zip: entry 1 (tree/a.txt): encrypted, and no password was given",
                             "--password-file FILE")
        no_tty = run(["create", "--encryption=zipcrypto", "x.zip", "tree"], stdin=b"pw\n", cwd=self.tmp)
        self.assertFails(no_tty, "not a terminal", "--password-file")
        self.assertFalse(os.path.exists(self.path("x.zip")))

    def test_aes_entries_are_named_in_listings_and_messages(self):
        self.make_source()
        self.write("pw", b"pw\n")
        made = run(["create", "-q", "-e", "--password-file", "pw", "aes.zip", "tree/a.txt"], cwd=self.tmp)
        if made.returncode != 0:
            self.skipTest("this build cannot write AES-256: " + made.stderr.decode())
        self.create("zc.zip", "tree/a.txt", extra=["-q", "--encryption=zipcrypto", "--password-file", "pw"])
        for archive, cipher in (("aes.zip", "AES-256"), ("zc.zip", "ZipCrypto")):
            listed = run(["list", "-l", archive], stdin=b"", cwd=self.tmp)
            self.assertEqual(listed.returncode, 0, listed.stderr)
            self.assertEqual(listed.stdout.decode().splitlines()[2].split()[4:], [cipher, "tree/a.txt"])
        self.assertFails(run(["test", "aes.zip"], stdin=b"", cwd=self.tmp),
                         "varkel: aes.zip: entry 1 (tree/a.txt): AES-encrypted, and no password was given")
        # A changed byte of the encrypted data fails its authentication code.
        damaged = bytearray(open(self.path("aes.zip"), "rb").read())
        data_at = 30 + len("tree/a.txt") + int.from_bytes(damaged[28:30], "little") + 18
        damaged[data_at] ^= 1
        self.write("damaged.zip", bytes(damaged))
        tested = run(["test", "--password-file", "pw", "damaged.zip"], cwd=self.tmp)
        self.assertEqual(tested.returncode, 1)
        self.assertIn(b"FAILED  tree/a.txt: authentication failed: the decrypted data is not what was stored\n",
                      tested.stdout)

    def test_prompt_without_echo_asks_twice_for_create(self):
        self.make_source()
        status, shown = self.run_on_terminal(["create", "-q", "--encryption=zipcrypto", "p.zip", "tree/a.txt"],
                                             [b"typed-pw", b"typed-pw"])
        self.assertEqual(status, 0, shown)
        self.assertIn(b"Password again: ", shown)
        self.assertNotIn(b"typed-pw", shown)
        with zipfile.ZipFile(self.path("p.zip")) as z:
            self.assertEqual(z.read("tree/a.txt", pwd=b"typed-pw"), b"alpha\n")
        status, shown = self.run_on_terminal(["create", "-q", "--encryption=zipcrypto", "q.zip", "tree/a.txt"],
                                             [b"one", b"two"])
        self.assertEqual(status, 1)
        self.assertIn(b"the two entries differ", shown)
        self.assertFalse(os.path.exists(self.path("q.zip")))


class ProgressTests(CliTest):
    def test_progress_only_on_a_terminal_and_not_with_q(self):
        self.make_source()
        status, shown = self.run_on_terminal(["create", "t.zip", "tree"], [])
        self.assertEqual(status, 0, shown)
        # create knows the total from its check of the operands
        self.assertRegex(shown, rb"\d+ entries, [\d.]+ KiB of [\d.]+ KiB \(100%\), [\d.]+ \S+/s")
        status, shown = self.run_on_terminal(["test", "-q", "t.zip"], [])
        self.assertEqual((status, shown), (0, b""))
        piped = self.create("p.zip", "tree")  # standard error is a pipe here
        self.assertEqual(piped.stderr, b"")
        for command in (["list", "t.zip"], ["test", "t.zip"], ["extract", "-d", "x", "t.zip"]):
            self.assertEqual(run(command, cwd=self.tmp).stderr, b"")

    def visible_lines(self, shown):
        """The lines a terminal would show at the end: of each, what follows
        the last return and clear."""
        lines = shown.replace(b"\r\n", b"\n").split(b"\n")
        return [line.split(b"\r")[-1].replace(b"\x1b[K", b"") for line in lines if line]

    def test_progress_is_cleared_before_output_on_the_same_terminal(self):
        self.make_source()
        self.create("t.zip", "tree")
        listing = run(["list", "t.zip"], cwd=self.tmp).stdout.splitlines()
        status, shown = self.run_on_terminal(["list", "t.zip"], [])
        self.assertEqual(status, 0, shown)
        self.assertIn(b"\x1b[K", shown)
        self.assertRegex(shown, rb"\(\d+%\), [\d.]+ \S+/s, \d+ s left")
        visible = self.visible_lines(shown)
        self.assertEqual(visible[:-1], listing)
        self.assertRegex(visible[-1], rb"^13 entries, [\d.]+ KiB of [\d.]+ KiB \(100%\), [\d.]+ \S+/s$")
        with open(self.path("one.zip"), "wb") as f:
            f.write(stored_zip([(b"only", b"x")]))
        status, shown = self.run_on_terminal(["test", "one.zip"], [])
        self.assertEqual(status, 0, shown)
        self.assertEqual(self.visible_lines(shown)[0], b"OK      only")
        self.assertRegex(self.visible_lines(shown)[1], rb"^1 entry, 1[\d.]* B of ")
        self.assertEqual(self.visible_lines(shown)[2], b"one.zip: 1 entry OK")



class NameTests(CliTest):
    # (raw name, as shown): control characters, DEL, invalid UTF-8, C1 and
    # the backslash escaped; printable UTF-8 as it is.
    HOSTILE = [
        (b"clear\x1b[2Jscreen", "clear\\x1B[2Jscreen"),
        (b"forged\n         6  line", "forged\\n         6  line"),
        (b"tab\there", "tab\\there"),
        (b"del\x7f", "del\\x7F"),
        (b"c1\xc2\x9bcsi", "c1\\xC2\\x9Bcsi"),
    ]
    # Name bytes that are not UTF-8 are CP437, as the format defines and as
    # Python's zipfile reads them.
    CREATED = [
        (b"bad\xff\xfeutf8", "bad\u00a0\u25a0utf8"),
        (b"back\\slash", "back\\\\slash"),
        (b"surrogate\xed\xa0\x80", "surrogate\u03c6\u00e1\u00c7"),
        (b"overlong\xc0\xaf", "overlong\u2514\u00bb"),
        (b"cut\xe2\x82", "cut\u0393\u00e9"),
        ("gr\u00fc\u00df".encode(), "gr\u00fc\u00df"),
    ]

    @staticmethod
    def utf8(raw):
        """The name as varkel gives it: the bytes when they are UTF-8, else CP437 decoded."""
        try:
            raw.decode("utf-8")
            return raw
        except UnicodeDecodeError:
            return raw.decode("cp437").encode("utf-8")

    def archive(self):
        entries = [(raw, b"data of " + raw) for raw, _ in self.HOSTILE + self.CREATED]
        return self.write("names.zip", stored_zip(entries))

    def test_list_and_test_show_names_escaped(self):
        self.archive()
        shown = [text for _, text in self.HOSTILE + self.CREATED]
        listed = run(["list", "names.zip"], cwd=self.tmp)
        self.assertEqual(listed.returncode, 0, listed.stderr)
        self.assertEqual([line.split(None, 1)[1] for line in listed.stdout.decode().splitlines()], shown)
        tested = run(["test", "names.zip"], cwd=self.tmp)
        self.assertEqual(tested.returncode, 0, tested.stderr)
        self.assertEqual(tested.stdout.decode().splitlines()[:-1], ["OK      " + text for text in shown])

    def test_list_null_gives_unescaped_names(self):
        self.archive()
        listed = run(["list", "-0", "names.zip"], cwd=self.tmp)
        self.assertEqual(listed.returncode, 0, listed.stderr)
        self.assertEqual(listed.stdout, b"".join(self.utf8(raw) + b"\0" for raw, _ in self.HOSTILE + self.CREATED))

    def test_extract_restores_every_name_and_escapes_it_in_messages(self):
        self.archive()
        result = run(["extract", "-v", "-d", "out", "names.zip"], cwd=self.tmp)
        self.assertEqual(result.returncode, 0, result.stderr)
        entries = self.HOSTILE + self.CREATED
        self.assertEqual(sorted(os.listdir(os.fsencode(self.path("out")))),
                         sorted(self.utf8(raw) for raw, _ in entries))
        for raw, _ in entries:
            with open(os.path.join(os.fsencode(self.path("out")), self.utf8(raw)), "rb") as f:
                self.assertEqual(f.read(), b"data of " + raw)
        # -v names each file, escaped as everywhere else.
        self.assertEqual(result.stdout.decode().splitlines(), [text for _, text in entries])

    def test_messages_escape_names(self):
        data = bytearray(stored_zip([(b"x\x1b]0;title\x07", b"payload")]))
        data[data.index(b"payload")] ^= 1
        self.write("bad.zip", bytes(data))
        tested = run(["test", "bad.zip"], cwd=self.tmp)
        self.assertEqual(tested.returncode, 1)
        self.assertIn(b"FAILED  x\\x1B]0;title\\x07: CRC-32 mismatch", tested.stdout)
        os.mkdir(self.path("odd\x1bdir"))
        self.write("odd\x1bdir/not.zip", b"junk")
        result = run(["test", "odd\x1bdir/not.zip"], cwd=self.tmp)
        self.assertFails(result, "varkel: odd\\x1Bdir/not.zip: not a ZIP archive")
        self.assertNotIn(b"\x1b", tested.stdout + tested.stderr + result.stdout + result.stderr)


class InteropTests(CliTest):
    """Stored archives of other tools, read whole by test and extract."""

    def check_reads_back(self, archive, source, extracted, extra=()):
        tested = run(["test", *extra, archive], cwd=self.tmp)
        self.assertEqual(tested.returncode, 0, tested.stdout + tested.stderr)
        self.assertNotIn(b"FAILED", tested.stdout)
        out = run(["extract", "-q", *extra, "-d", "out-" + os.path.basename(archive), archive], cwd=self.tmp)
        self.assertEqual(out.returncode, 0, out.stderr)
        self.assertSameTree(source, self.path("out-" + os.path.basename(archive), extracted))

    @unittest.skipUnless(have("bsdtar"), "bsdtar")
    def test_bsdtar_store(self):
        self.make_source()
        subprocess.run(["bsdtar", "-c", "--format", "zip", "--options", "zip:compression=store", "-f", "b.zip",
                        "tree"], cwd=self.tmp, check=True)
        self.check_reads_back("b.zip", self.path("tree"), "tree")

    @unittest.skipUnless(have("zip"), "zip")
    def test_zip_encrypted_and_zip_to_a_pipe(self):
        self.make_source()
        self.write("pw", b"zip secret\n")
        subprocess.run(["zip", "-q", "-0", "-r", "-e", "-P", "zip secret", "../e.zip", "."], cwd=self.path("tree"),
                       check=True)
        self.check_reads_back("e.zip", self.path("tree"), ".", extra=["--password-file", "pw"])
        subprocess.run("zip -q -0 -r - . | cat > ../p.zip", shell=True, cwd=self.path("tree"), check=True)
        self.check_reads_back("p.zip", self.path("tree"), ".")

    def test_python_zipfile_to_an_unseekable_stream(self):
        files = make_tree(self.path("tree"))
        self.write("u.zip", unseekable_zip(sorted(files.items()) + [("empty/", b"")]))
        with zipfile.ZipFile(self.path("u.zip")) as z:
            self.assertTrue(all(i.flag_bits & 8 for i in z.infolist()))
            names = z.namelist()
        self.check_reads_back("u.zip", self.path("tree"), ".")
        # Only the descriptor after the data gives the size; the listing
        # waits for it.
        listed = run(["list", "u.zip"], cwd=self.tmp)
        with zipfile.ZipFile(self.path("u.zip")) as z:
            sizes = [str(i.file_size) for i in z.infolist()]
        self.assertEqual([line.split(None, 1) for line in listed.stdout.decode().splitlines()],
                         [[size, name] for size, name in zip(sizes, names)])

    def test_smuggled_entry_never_passes(self):
        plain, report = smuggling_archive(crafted=False)
        self.write("plain.zip", plain)
        listed = run(["list", "plain.zip"], cwd=self.tmp)
        self.assertEqual(listed.returncode, 0, listed.stderr)
        names = [line.split(None, 1)[1] for line in listed.stdout.decode().splitlines()]
        with zipfile.ZipFile(self.path("plain.zip")) as z:
            self.assertEqual(names, z.namelist())
        if have("unzip"):
            by_unzip = subprocess.run(["unzip", "-Z1", self.path("plain.zip")], capture_output=True)
            self.assertEqual(names, by_unzip.stdout.decode().split())
        out = run(["extract", "-d", "plain", "plain.zip"], cwd=self.tmp)
        self.assertEqual(out.returncode, 0, out.stderr)
        self.assertEqual(tree_of(self.path("plain")), {"report.bin": hashlib.sha256(report).hexdigest(),
                                                       "readme.txt": hashlib.sha256(b"read me\n").hexdigest()})

        crafted, _ = smuggling_archive(crafted=True)
        self.write("crafted.zip", crafted)
        for args in (["list", "crafted.zip"], ["test", "crafted.zip"], ["extract", "-d", "x", "crafted.zip"]):
            with self.subTest(args=args):
                result = run(args, cwd=self.tmp)
                self.assertEqual(result.returncode, 1, result.stdout + result.stderr)
                self.assertIn(b"varkel: crafted.zip: ", result.stderr)
        self.assertEqual(tree_of(self.path("x")), {})

    def test_disagreeing_or_cut_central_directory_fails(self):
        self.make_source()
        self.create("out.zip", "tree")
        with open(self.path("out.zip"), "rb") as f:
            data = f.read()
        directory = data.index(b"PK\x01\x02")
        flipped = bytearray(data)
        flipped[directory + 16] ^= 1  # the first central header's CRC-32
        cases = [("cut.zip", data[:directory + 30], "before its central directory is complete"),
                 ("flipped.zip", bytes(flipped), "a central header describes its entry otherwise than its local header")]
        for name, archive, why in cases:
            self.write(name, archive)
            for args in (["test", name], ["extract", "-d", "x-" + name, name], ["list", name]):
                with self.subTest(args=args):
                    result = run(args, cwd=self.tmp)
                    self.assertFails(result, f"varkel: {name}: ", why)
            self.assertEqual(tree_of(self.path("x-" + name)), {})


class UsageTests(CliTest):
    def test_usage_errors_exit_2(self):
        cases = [
            ([], "COMMAND: missing"),
            (["frobnicate"], "frobnicate: unknown command"),
            (["fr\x1bob"], "fr\\x1Bob: unknown command"),
            (["create", "out.zip"], "PATH: missing"),
            (["list"], "ARCHIVE: missing"),
            (["create", "--bogus", "o.zip", "x"], "--bogus: unknown option"),
            (["create", "--overwrite", "o.zip", "x"], "--overwrite: option does not apply"),
            (["extract", "-d"], "-d: option needs an argument"),
            (["extract", "--directory"], "--directory: option needs an argument"),
            (["list", "-d", "x", "a.zip"], "-d: option does not apply to list"),
            (["test", "--overwrite=yes", "a.zip"], "--overwrite: unknown option"),
            (["test", "-0", "a.zip"], "-0: option does not apply to test"),
            (["list", "-qZ", "a.zip"], "-Z: unknown option"),
            (["list", "--quiet", "-Zq", "a.zip"], "-Z: unknown option"),
            (["-d", "x", "extract", "a.zip"], "-d: only -q and -v may come before the command"),
            (["-q"], "COMMAND: missing"),
            (["-qv", "frob"], "frob: unknown command"),
            (["test", "-l", "a.zip"], "-l: option does not apply to test"),
            (["list", "-l", "-0", "a.zip"], "--long: contradicts --null"),
            (["list", "-x"], "-x: option needs an argument"),
            (["extract", "-n", "--overwrite", "a.zip"], "--skip-existing: contradicts --overwrite"),
            (["extract", "-p", "-k", "a.zip"], "--keep-going: does not apply with -p"),
            (["extract", "--strip-components", "-1", "a.zip"], "--strip-components: needs a count of components"),
            (["extract", "--strip-components=2x", "a.zip"], "--strip-components: needs a count of components"),
            (["create", "-k", "o.zip", "x"], "-k: option does not apply to create"),
        ]
        for args, message in cases:
            with self.subTest(args=args):
                result = run(args, cwd=self.tmp)
                self.assertEqual(result.returncode, 2)
                self.assertIn(("varkel: " + message).encode(), result.stderr)

    def test_help_explains_links_and_passwords(self):
        result = run(["--help"])
        self.assertEqual(result.returncode, 0)
        for phrase in (b"-L, --follow-links", b"--password-file FILE",
                       b"never taken from the", b"--overwrite", b"-0, --null", b"-v, --verbose",
                       b"nothing takes its name before the whole archive"):
            self.assertIn(phrase, result.stdout)

    def test_command_help_is_that_commands_alone(self):
        cases = [
            ("create", ["--follow-links", "--skip-links", "--force", "--encrypt", "create: entry names"],
             ["--strip-components", "--exclude", "extract: names that", "MEMBER"]),
            ("list", ["--long", "--null", "--exclude", "MEMBERs after ARCHIVE"], ["--follow-links", "--overwrite"]),
            ("test", ["--exclude", "--decrypt"], ["--long", "--directory", "create: entry names"]),
            ("extract", ["--directory", "--to-stdout", "--strip-components", "--skip-existing", "--keep-going",
                         "nothing takes its name"], ["--long", "--null", "--follow-links", "create: entry names"]),
        ]
        for command, present, absent in cases:
            with self.subTest(command=command):
                result = run([command, "--help"])
                self.assertEqual((result.returncode, result.stderr), (0, b""))
                self.assertTrue(result.stdout.startswith(f"Usage: varkel [-q] [-v] {command} ".encode()))
                for text in present:
                    self.assertIn(text.encode(), result.stdout)
                for text in absent:
                    self.assertNotIn(text.encode(), result.stdout)
                self.assertLess(len(result.stdout), len(run(["--help"]).stdout))

    def test_quiet_and_verbose_may_come_before_the_command(self):
        self.write("one.zip", stored_zip([(b"only", b"x")]))
        self.write("junk", b"not an archive")
        cases = [
            (["-q", "test", "one.zip"], 0, b"", b""),
            (["--quiet", "test", "one.zip"], 0, b"", b""),
            (["-v", "test", "junk"], 1, b"junk: not sound; 0 entries read before the failure\n", b"varkel: junk: not a ZIP archive (it does not begin with an entry) "
                                             b"(ZIP_ERR_FORMAT)\n"),
            (["-qv", "extract", "-d", "x", "one.zip"], 0, b"only\n", b""),
        ]
        for args, status, stdout, stderr in cases:
            with self.subTest(args=args):
                result = run(args, cwd=self.tmp)
                self.assertEqual((result.returncode, result.stdout, result.stderr), (status, stdout, stderr))

    def test_version_is_the_library_version(self):
        header = os.path.join(os.path.dirname(__file__), "..", "..", "include", "varkel.h")
        with open(header) as f:
            version = re.search(r'#define VARKEL_VERSION "([^"]+)"', f.read()).group(1)
        for args in (["--version"], ["list", "--version"]):
            result = run(args)
            self.assertEqual((result.returncode, result.stdout), (0, f"varkel {version}\n".encode()))

    def test_missing_archive_is_only_that(self):
        for command in ("list", "test", "extract"):
            result = run([command, "missing.zip"], cwd=self.tmp)
            self.assertEqual((result.returncode, result.stdout), (1, b""))
            self.assertEqual(result.stderr, b"varkel: missing.zip: cannot open: No such file or directory\n")

    def test_errors_name_what_and_why(self):
        result = run(["create", "out.zip", "missing"], cwd=self.tmp)
        self.assertFails(result, "varkel: missing: No such file or directory")
        with open(self.path("junk"), "wb") as f:
            f.write(b"not an archive at all")
        result = run(["test", "junk"], cwd=self.tmp)
        self.assertFails(result, "varkel: junk: not a ZIP archive")
        self.assertNotIn(b"ZIP_ERR", result.stderr)
        result = run(["test", "-v", "junk"], cwd=self.tmp)
        self.assertFails(result, "varkel: junk: not a ZIP archive", "(ZIP_ERR_FORMAT)")


class MemberTests(CliTest):
    ENTRIES = [(b"a.txt", b"A"), (b"docs/b.txt", b"B"), (b"docs/c.md", b"C"), (b"top/x/y.txt", b"Y")]

    def setUp(self):
        super().setUp()
        self.write("m.zip", stored_zip(self.ENTRIES))

    def files_below(self, root):
        return sorted(name for name, digest in tree_of(root).items() if digest is not None)

    def test_members_and_excludes_choose_the_same_entries_in_every_command(self):
        cases = [
            (["*.txt"], ["a.txt", "docs/b.txt", "top/x/y.txt"]),  # '*' matches '/' too
            (["docs/*"], ["docs/b.txt", "docs/c.md"]),
            (["top/x/y.txt", "a.txt"], ["a.txt", "top/x/y.txt"]),  # archive order
            (["-x", "*.md", "--exclude", "top/*"], ["a.txt", "docs/b.txt"]),
            (["docs/*", "-x", "*.md"], ["docs/b.txt"]),
        ]
        for number, (args, chosen) in enumerate(cases):
            with self.subTest(args=args):
                listed = run(["list", "m.zip", *args], cwd=self.tmp)
                self.assertEqual(listed.returncode, 0, listed.stderr)
                self.assertEqual([line.split(None, 1)[1] for line in listed.stdout.decode().splitlines()], chosen)
                tested = run(["test", "m.zip", *args], cwd=self.tmp)
                self.assertEqual(tested.returncode, 0, tested.stderr)
                self.assertEqual(tested.stdout.decode().splitlines(),
                                 ["OK      " + name for name in chosen] + [f"m.zip: {len(chosen)} entries OK"
                                                                          if len(chosen) > 1 else
                                                                          "m.zip: 1 entry OK"])
                out = self.path(f"x{number}")
                extracted = run(["extract", "-d", out, "m.zip", *args], cwd=self.tmp)
                self.assertEqual(extracted.returncode, 0, extracted.stderr)
                self.assertEqual(self.files_below(out), chosen)

    def test_a_member_that_matches_nothing_is_named(self):
        for command in (["list"], ["test"], ["extract", "-d", "x"], ["extract", "-p"]):
            with self.subTest(command=command):
                result = run([*command, "m.zip", "a.txt", "nothing*"], cwd=self.tmp)
                self.assertFails(result, "varkel: nothing*: no entry matches")
        self.assertEqual(self.files_below(self.path("x")), ["a.txt"])

    def test_to_stdout_writes_the_chosen_data_in_archive_order(self):
        result = run(["extract", "-p", "m.zip", "docs/*", "a.txt"], cwd=self.tmp)
        self.assertEqual((result.returncode, result.stdout, result.stderr), (0, b"ABC", b""))
        self.assertEqual(os.listdir(self.tmp), ["m.zip"])
        self.write("bad.zip", damaged(stored_zip(self.ENTRIES), b"C"))
        result = run(["extract", "-p", "bad.zip"], cwd=self.tmp)
        self.assertFails(result, "varkel: docs/c.md: CRC-32 mismatch")
        self.assertEqual(result.stdout, b"ABc")  # written as read, before the check
        big = stored_zip([(b"big.bin", bytes(1 << 20)), (b"after", b"x")])
        with open("/dev/full", "wb") as full:
            result = subprocess.run([VARKEL, "extract", "-p", "-"], input=big, stdout=full, stderr=subprocess.PIPE)
        self.assertEqual((result.returncode, result.stderr),
                         (1, b"varkel: standard output: cannot write: No space left on device\n"))

    def test_strip_components(self):
        for count, files in (("1", ["b.txt", "c.md", "x/y.txt"]), ("2", ["y.txt"]), ("3", [])):
            with self.subTest(count=count):
                result = run(["extract", "--strip-components", count, "-d", "s" + count, "m.zip"], cwd=self.tmp)
                self.assertEqual(result.returncode, 0, result.stderr)
                self.assertEqual(self.files_below(self.path("s" + count)), files)

    def test_skip_existing_leaves_files_alone_says_how_many_and_succeeds(self):
        os.makedirs(self.path("t", "docs"))
        self.write("t/a.txt", b"mine")
        self.write("t/docs/b.txt", b"mine too")
        result = run(["extract", "-n", "-d", "t", "m.zip"], cwd=self.tmp)
        self.assertEqual((result.returncode, result.stderr),
                         (0, b"varkel: t: 2 files exist and left alone (--skip-existing)\n"))
        with open(self.path("t", "a.txt"), "rb") as f:
            self.assertEqual(f.read(), b"mine")
        self.assertEqual(self.files_below(self.path("t")), ["a.txt", "docs/b.txt", "docs/c.md", "top/x/y.txt"])
        again = run(["extract", "-q", "-n", "-d", "t", "m.zip"], cwd=self.tmp)
        self.assertEqual((again.returncode, again.stderr), (0, b""))

    @unittest.skipUnless(have("zip") and have("unzip"), "zip, unzip")
    def test_long_listing_in_unzip_columns_with_modes(self):
        os.makedirs(self.path("tree", "sub"))
        modes = {"a.txt": 0o644, "run.sh": 0o755, "sub": 0o750, "sub/secret": 0o600}
        for name in modes:
            if name != "sub":
                self.write("tree/" + name, name.encode() * 100)
        for name, mode in modes.items():  # even seconds, which the DOS time holds too
            os.chmod(self.path("tree", name), mode)
            os.utime(self.path("tree", name), (0, 1_000_000_000 + len(name) * 3600))
        subprocess.run(["zip", "-q", "-r", "-0", "../l.zip", "a.txt", "run.sh", "sub"], cwd=self.path("tree"),
                       check=True)
        ours = run(["list", "-l", "l.zip"], cwd=self.tmp)
        self.assertEqual(ours.returncode, 0, ours.stderr)
        theirs = subprocess.run(["unzip", "-l", "l.zip"], cwd=self.tmp, capture_output=True, check=True)
        ours_lines, their_lines = ours.stdout.decode().splitlines(), theirs.stdout.decode().splitlines()
        rows = [line.split(None, 5) for line in ours_lines[2:-2]]
        self.assertEqual([[r[0], r[1], r[2], r[5]] for r in rows],
                         [line.split(None, 3) for line in their_lines[3:-2]])
        self.assertEqual({r[5]: r[3] for r in rows}, {"a.txt": "-rw-r--r--", "run.sh": "-rwxr-xr-x",
                                                      "sub/": "drwxr-x---", "sub/secret": "-rw-------"})
        self.assertEqual({r[4] for r in rows}, {"-"})
        self.assertEqual(ours_lines[-1].split(), their_lines[-1].split())  # size and count of the totals
        # The columns stand where unzip puts them.
        self.assertEqual(ours_lines[2].index("a.txt") - ours_lines[2].index("-rw"), 23)
        self.assertEqual(ours_lines[2][:27], their_lines[3][:27])


class CompressedTests(CliTest):
    MESSAGE = "big.txt: compressed with deflate (method 8); varkel reads stored entries only"

    @unittest.skipUnless(have("zip") and have("unzip"), "zip, unzip")
    def test_compressed_entries_are_listed_named_and_stepped_over(self):
        self.write("big.txt", b"squeeze me " * 1000)
        self.write("small.bin", b"raw")
        subprocess.run(["zip", "-q", "mixed.zip", "big.txt"], cwd=self.tmp, check=True)
        subprocess.run(["zip", "-q", "-0", "mixed.zip", "small.bin"], cwd=self.tmp, check=True)
        listed = run(["list", "mixed.zip"], cwd=self.tmp)
        self.assertEqual((listed.returncode, listed.stderr), (0, b""))
        self.assertEqual(listed.stdout.decode().split(), ["11000", "big.txt", "3", "small.bin"])
        by_unzip = subprocess.run(["unzip", "-Z1", "mixed.zip"], cwd=self.tmp, capture_output=True, check=True)
        self.assertEqual(listed.stdout.decode().split()[1::2], by_unzip.stdout.decode().split())
        tested = run(["test", "mixed.zip"], cwd=self.tmp)
        self.assertEqual(tested.returncode, 1)
        self.assertEqual(tested.stdout.decode().splitlines(),
                         ["SKIPPED " + self.MESSAGE, "OK      small.bin",
                          "mixed.zip: 1 entry OK, 1 compressed entry not read"])
        extracted = run(["extract", "-d", "x", "mixed.zip"], cwd=self.tmp)
        self.assertEqual((extracted.returncode, extracted.stderr), (1, b"varkel: " + self.MESSAGE.encode() + b"\n"))
        self.assertEqual(list(tree_of(self.path("x"))), ["small.bin"])
        # From a pipe, zip gives no size before the data: the reading stops there.
        subprocess.run("zip -q - big.txt | cat > piped.zip", shell=True, cwd=self.tmp, check=True)
        for command in (["list"], ["test"], ["extract", "-d", "y"]):
            with self.subTest(command=command):
                self.assertFails(run([*command, "piped.zip"], cwd=self.tmp),
                                 "compressed with deflate (method 8); varkel reads stored entries only")
        self.assertFalse(os.path.exists(self.path("y")))

    @unittest.skipUnless(have("7zz"), "7zz")
    def test_aes_entries_are_named_as_such(self):
        self.write("big.txt", b"squeeze me " * 1000)
        subprocess.run(["7zz", "a", "-tzip", "-mem=AES256", "-psecret", "aes.zip", "big.txt"], cwd=self.tmp,
                       capture_output=True, check=True)
        for command in (["test"], ["extract", "-d", "x"]):
            with self.subTest(command=command):
                result = run([*command, "aes.zip"], cwd=self.tmp)
                self.assertEqual(result.returncode, 1)
                self.assertIn(b"encrypted with AES", result.stdout + result.stderr)


class RestoreTests(CliTest):
    LINK = 0o120777

    def test_link_entries_restored_only_inside_and_last(self):
        entries = [(b"target.txt", b"target"), (b"sub/", b"", 0o40755),
                   (b"good", b"target.txt", self.LINK), (b"sub/up", b"../target.txt", self.LINK),
                   (b"abs", b"/etc/passwd", self.LINK), (b"out", b"../outside", self.LINK),
                   (b"sub/out", b"../../outside", self.LINK), (b"climb", b"sub/../../outside", self.LINK),
                   (b"hollow", b"", self.LINK), (b"nul", b"a\0b", self.LINK), (b"long", b"a/" * 2048, self.LINK),
                   # a link and an entry below it: the entry is never written through the link
                   (b"lnk", b"sub", self.LINK), (b"lnk/evil", b"through the link")]
        self.write("links.zip", stored_zip(entries))
        result = run(["extract", "-d", "x", "links.zip"], cwd=self.tmp)
        self.assertFails(result,
                         "varkel: abs: refused: a symbolic link to an absolute path\n",
                         "varkel: out: refused: a symbolic link that leads outside the directory extracted to\n",
                         "varkel: sub/out: refused: a symbolic link that leads outside the directory extracted to\n",
                         'varkel: climb: refused: a symbolic link whose target has a ".." after a name\n',
                         "varkel: hollow: refused: a symbolic link with an empty target\n",
                         "varkel: nul: refused: a symbolic link whose target holds a NUL byte\n",
                         "varkel: long: refused: a symbolic link whose target is too long\n",
                         "varkel: lnk: exists; not overwritten")
        self.assertEqual(os.readlink(self.path("x", "good")), "target.txt")
        self.assertEqual(os.readlink(self.path("x", "sub", "up")), "../target.txt")
        for refused in ("abs", "out", "sub/out", "climb", "hollow", "nul", "long"):
            self.assertFalse(os.path.lexists(self.path("x", refused)), refused)
        self.assertFalse(os.path.islink(self.path("x", "lnk")))
        self.assertEqual(os.listdir(self.path("x", "sub")), ["up"])

    @unittest.skipUnless(have("zip"), "zip")
    def test_links_from_zip_and_from_create_come_back(self):
        os.makedirs(self.path("tree", "dir"))
        self.write("tree/dir/file", b"data")
        os.symlink("dir/file", self.path("tree", "to-file"))
        os.symlink("../dir", self.path("tree", "dir", "to-dir"))
        subprocess.run(["zip", "-q", "-r", "-0", "-y", "../by-zip.zip", "."], cwd=self.path("tree"), check=True)
        created = run(["create", "-q", "../by-varkel.zip", "."], cwd=self.path("tree"))
        self.assertEqual(created.returncode, 0, created.stderr)
        for archive in ("by-zip.zip", "by-varkel.zip"):
            with self.subTest(archive=archive):
                out = self.path("out-" + archive)
                result = run(["extract", "-d", out, archive], cwd=self.tmp)
                self.assertEqual(result.returncode, 0, result.stderr)
                self.assertEqual(os.readlink(os.path.join(out, "to-file")), "dir/file")
                self.assertEqual(os.readlink(os.path.join(out, "dir", "to-dir")), "../dir")

    def test_exact_times_across_time_zones(self):
        os.makedirs(self.path("tree", "d"))
        self.write("tree/d/f.txt", b"timed")
        stamps = {"d/f.txt": 1_000_000_001, "d": 1_000_000_003}  # odd seconds, which the DOS time cannot hold
        for name, stamp in stamps.items():
            os.utime(self.path("tree", name), (stamp, stamp))
        archives = {"varkel": ["create", "-q", "../t.zip", "d"]}
        created = subprocess.run([VARKEL, *archives["varkel"]], cwd=self.path("tree"), capture_output=True,
                                 env=dict(os.environ, TZ="UTC"))
        self.assertEqual(created.returncode, 0, created.stderr)
        names = ["t.zip"]
        if have("zip"):
            subprocess.run(["zip", "-q", "-r", "-0", "../z.zip", "d"], cwd=self.path("tree"), check=True,
                           env=dict(os.environ, TZ="UTC"))
            names.append("z.zip")
        for archive in names:
            with self.subTest(archive=archive):
                out = self.path("out-" + archive)
                result = subprocess.run([VARKEL, "extract", "-d", out, archive], cwd=self.tmp, capture_output=True,
                                        env=dict(os.environ, TZ="Asia/Tokyo"))
                self.assertEqual(result.returncode, 0, result.stderr)
                self.assertEqual({name: os.stat(os.path.join(out, name)).st_mtime for name in stamps}, stamps)

    def test_duplicate_name_is_named_as_a_duplicate(self):
        self.write("dup.zip", stored_zip([(b"same", b"first"), (b"other", b"x"), (b"same", b"second")]))
        result = run(["extract", "-d", "x", "dup.zip"], cwd=self.tmp)
        self.assertEqual(result.returncode, 1)
        self.assertEqual(result.stderr, b"varkel: same: a second entry of this name in the archive; not extracted\n")
        with open(self.path("x", "same"), "rb") as f:
            self.assertEqual(f.read(), b"first")
        self.assertEqual(sorted(os.listdir(self.path("x"))), ["other", "same"])

    def test_keep_going_writes_what_checks_out(self):
        entries = [(b"good1", b"one"), (b"bad", b"damaged"), (b"good2", b"two")]
        crc_flipped = damaged(stored_zip(entries), b"damaged")
        whole = stored_zip(entries)
        directory_flipped = bytearray(whole)
        directory_flipped[whole.index(b"PK\x01\x02") + 16] ^= 1
        unread = ("varkel: k.zip: --keep-going: the reading stopped before the central directory, which alone marks "
                  "a symbolic link; 1 entry was extracted as a regular file\n")
        cases = [
            (crc_flipped, ["good1"], "varkel: bad: CRC-32 mismatch: the data is damaged; not extracted\n", unread),
            (bytes(directory_flipped), ["bad", "good1", "good2"], "a central header describes its entry", None),
        ]
        for number, (archive, kept, why, note) in enumerate(cases):
            with self.subTest(kept=kept):
                self.write("k.zip", archive)
                plain = run(["extract", "-d", f"p{number}", "k.zip"], cwd=self.tmp)
                self.assertFails(plain, why, "varkel: k.zip: nothing extracted")
                self.assertFalse(os.path.exists(self.path(f"p{number}")))
                salvaged = run(["extract", "-k", "-d", f"k{number}", "k.zip"], cwd=self.tmp)
                self.assertFails(salvaged, why, f"varkel: k.zip: --keep-going: {len(kept)} entr")
                self.assertEqual(sorted(os.listdir(self.path(f"k{number}"))), kept)
                if note is None:
                    self.assertNotIn(b"regular file", salvaged.stderr)
                else:
                    self.assertIn(note.encode(), salvaged.stderr)


class LeftoverTests(CliTest):
    def test_failure_below_a_path_beyond_path_max_leaves_nothing(self):
        data = damaged(stored_zip([(DEEP.encode() + b"/ok.txt", b"fine"), (DEEP.encode() + b"/bad.txt", b"broken")]),
                       b"broken")
        result = run(["extract", "-d", "x", "-"], stdin=data, cwd=self.tmp)
        self.assertFails(result, "bad.txt: CRC-32 mismatch", "varkel: -: nothing extracted")
        self.assertEqual(os.listdir(self.tmp), [])  # not even the directory -d made
        os.mkdir(self.path("mine"))
        self.assertFails(run(["extract", "-d", "mine", "-"], stdin=data, cwd=self.tmp), "nothing extracted")
        self.assertEqual(os.listdir(self.path("mine")), [])  # one that was there stays

    def test_file_size_limit_is_an_error_that_cleans_up(self):
        data = stored_zip([(b"small.txt", b"fits\n"), (b"sub/big.bin", bytes(300_000))])
        self.write("limit.zip", data)
        # The shell's limit, with SIGXFSZ as the shell leaves it: it would end the process.
        result = subprocess.run(["sh", "-c", f"ulimit -f 100; exec '{VARKEL}' extract -d x limit.zip"],
                                cwd=self.tmp, capture_output=True, timeout=120)
        self.assertEqual(result.returncode, 1, result.stderr)
        self.assertIn(b"varkel: sub/big.bin: cannot write: File too large; extraction stops", result.stderr)
        self.assertEqual(tree_of(self.path("x")), {"small.txt": hashlib.sha256(b"fits\n").hexdigest(), "sub": None})


if __name__ == "__main__":
    unittest.main()
