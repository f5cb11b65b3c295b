#!/usr/bin/env python3
"""The varkel command from the outside: archives other tools accept, trees
that come back unchanged, hostile archives, passwords, messages and exit
statuses.

    VARKEL=build/varkel python3 tests/cli/test_cli.py [TestClass...]
"""
import hashlib
import os
import pty
import resource
import select
import shutil
import signal
import subprocess
import sys
import tempfile
import unittest
import zipfile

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
        loud = self.create("loud.zip", "./tree")
        self.assertIn(b"tree/link: skipped: symbolic link", loud.stderr)
        self.assertIn(b"tree/dirlink: skipped: symbolic link", loud.stderr)
        quiet = self.create("quiet.zip", "./tree", extra=["-q"])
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
            f.write(b"old archive")

        def limit_file_size():
            signal.signal(signal.SIGXFSZ, signal.SIG_IGN)
            resource.setrlimit(resource.RLIMIT_FSIZE, (100_000, 100_000))

        result = run(["create", "out.zip", "tree"], cwd=self.tmp, preexec=limit_file_size)
        self.assertFails(result, "varkel: out.zip: cannot write the archive")
        with open(self.path("out.zip"), "rb") as f:
            self.assertEqual(f.read(), b"old archive")
        self.assertEqual(sorted(os.listdir(self.tmp)), ["out.zip", "tree"])

    def test_replaces_an_existing_archive_when_complete(self):
        self.make_source()
        with open(self.path("out.zip"), "wb") as f:
            f.write(b"old archive")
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
        self.assertIn(b"ZIP_ERR_TRUNCATED", result.stdout)
        self.assertNotIn(b"OK      ", result.stdout)

    def test_archive_without_entries(self):
        os.symlink("nowhere", self.path("link"))
        self.create("empty.zip", "link", extra=["-q"])
        self.assertEqual(os.path.getsize(self.path("empty.zip")), 98)
        for command in ("list", "test"):
            result = run([command, "-q", "empty.zip"], cwd=self.tmp)
            self.assertEqual((result.returncode, result.stdout, result.stderr), (0, b"", b""))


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

    def test_damaged_entry_leaves_no_file(self):
        self.make_source()
        self.create("out.zip", "tree/a.txt", "tree/zero")
        with open(self.path("out.zip"), "rb") as f:
            data = bytearray(f.read())
        data[data.index(b"alpha\n")] ^= 0x20
        result = run(["extract", "-d", "x", "-"], stdin=bytes(data), cwd=self.tmp)
        self.assertFails(result, "varkel: tree/a.txt: CRC-32 mismatch")
        self.assertEqual(os.listdir(self.path("x", "tree")), [])
        truncated = run(["extract", "-d", "y", "-"], stdin=bytes(data[:40]), cwd=self.tmp)
        self.assertEqual(truncated.returncode, 1)
        self.assertEqual(tree_of(self.path("y")), {})


class PasswordTests(CliTest):
    def test_password_file_round_trip(self):
        self.make_source()
        with open(self.path("pw"), "w") as f:
            f.write("s3cret phrase\nsecond line is ignored\n")
        with open(self.path("wrong"), "w") as f:
            f.write("other")
        result = self.create("enc.zip", "tree", extra=["--encrypt", "--password-file", "pw"])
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
        self.assertIn(b"CRC-32 mismatch", wrong.stdout)

    def test_missing_password_explains_how_to_give_one(self):
        self.make_source()
        with open(self.path("pw"), "w") as f:
            f.write("pw\n")
        self.create("enc.zip", "tree/a.txt", extra=["--password-file", "pw"])
        for args in (["test", "enc.zip"], ["extract", "-d", "x", "enc.zip"], ["list", "enc.zip"]):
            result = run(args, stdin=b"", cwd=self.tmp)
            self.assertFails(result, "ZIP_ERR_PASSWORD", "--password-file FILE")
        no_tty = run(["create", "--encrypt", "x.zip", "tree"], stdin=b"pw\n", cwd=self.tmp)
        self.assertFails(no_tty, "not a terminal", "--password-file")
        self.assertFalse(os.path.exists(self.path("x.zip")))

    def test_prompt_without_echo_asks_twice_for_create(self):
        self.make_source()
        status, shown = self.run_on_terminal(["create", "-q", "--encrypt", "p.zip", "tree/a.txt"],
                                             [b"typed-pw", b"typed-pw"])
        self.assertEqual(status, 0, shown)
        self.assertIn(b"Password again: ", shown)
        self.assertNotIn(b"typed-pw", shown)
        with zipfile.ZipFile(self.path("p.zip")) as z:
            self.assertEqual(z.read("tree/a.txt", pwd=b"typed-pw"), b"alpha\n")
        status, shown = self.run_on_terminal(["create", "-q", "--encrypt", "q.zip", "tree/a.txt"],
                                             [b"one", b"two"])
        self.assertEqual(status, 1)
        self.assertIn(b"the two entries differ", shown)
        self.assertFalse(os.path.exists(self.path("q.zip")))


class ProgressTests(CliTest):
    def test_progress_only_on_a_terminal_and_not_with_q(self):
        self.make_source()
        status, shown = self.run_on_terminal(["create", "t.zip", "tree"], [])
        self.assertEqual(status, 0, shown)
        self.assertRegex(shown, rb"\d+ entries, [\d.]+ KiB, [\d.]+ \S+/s")
        status, shown = self.run_on_terminal(["test", "-q", "t.zip"], [])
        self.assertEqual((status, shown), (0, b""))
        piped = self.create("p.zip", "tree")  # standard error is a pipe here
        self.assertEqual(piped.stderr, b"")


class UsageTests(CliTest):
    def test_usage_errors_exit_2(self):
        cases = [
            ([], "COMMAND: missing"),
            (["frobnicate"], "frobnicate: unknown command"),
            (["create", "out.zip"], "PATH: missing"),
            (["list"], "ARCHIVE: missing"),
            (["list", "a.zip", "b.zip"], "b.zip: unexpected"),
            (["create", "--bogus", "o.zip", "x"], "--bogus: unknown option"),
            (["create", "--overwrite", "o.zip", "x"], "--overwrite: option does not apply"),
            (["extract", "-d"], "-d: option needs an argument"),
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
                       b"never taken from the", b"--overwrite"):
            self.assertIn(phrase, result.stdout)

    def test_errors_name_what_and_why(self):
        result = run(["list", "missing.zip"], cwd=self.tmp)
        self.assertFails(result, "varkel: missing.zip: cannot open: No such file or directory")
        result = run(["create", "out.zip", "missing"], cwd=self.tmp)
        self.assertFails(result, "varkel: missing: No such file or directory")
        with open(self.path("junk"), "wb") as f:
            f.write(b"not an archive at all")
        result = run(["test", "junk"], cwd=self.tmp)
        self.assertFails(result, "varkel: junk: ", "(ZIP_ERR_FORMAT)")


if __name__ == "__main__":
    unittest.main()
