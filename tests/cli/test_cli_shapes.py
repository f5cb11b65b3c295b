#!/usr/bin/env python3
"""Archive shapes through list, test and extract: every archive that another
reader reads another way is refused by each command with a message that
says what it refuses, and extract writes nothing; every archive that is
merely unusual reads as Python's zipfile reads it.

    VARKEL=build/varkel python3 tests/cli/test_cli_shapes.py [TestClass...]
"""
import os
import re
import shutil
import subprocess
import sys
import unittest
import zipfile

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import shapes  # noqa: E402
from test_cli import CliTest, have, run  # noqa: E402

COMMANDS = ("list", "test", "extract")


def python_names(path):
    with zipfile.ZipFile(path) as z:
        return z.namelist()


def unzip_names(path):
    """What unzip -Z1 lists, as UTF-8 text."""
    result = subprocess.run(["unzip", "-Z1", path], capture_output=True, timeout=60)
    return result.stdout.decode("utf-8", "replace").splitlines()


class ShapesTest(CliTest):
    def varkel(self, *args, stdin=None):
        return run(list(args), stdin=stdin, cwd=self.tmp)

    def command(self, command, archive, extra, from_pipe):
        """Runs one command on the archive, named or on standard input; extract
        goes below a directory that does not exist yet."""
        target = ["-d", "out"] if command == "extract" else []
        if not from_pipe:
            return self.varkel(command, *extra, *target, archive)
        with open(archive, "rb") as f:
            return self.varkel(command, *extra, *target, "-", stdin=f.read())

    def assertRefused(self, archive, fragment, extra=(), pipe_too=True):
        """Each command exits 1 and says fragment, in one message that does not
        hedge between two causes; extract leaves no file, no directory."""
        before = sorted(os.listdir(self.tmp))
        for from_pipe in (False, True) if pipe_too else (False,):
            for command in COMMANDS:
                with self.subTest(command=command, pipe=from_pipe):
                    result = self.command(command, archive, extra, from_pipe)
                    self.assertEqual(result.returncode, 1, result.stdout + result.stderr)
                    message = result.stderr.decode("utf-8", "replace")
                    self.assertIn(fragment, message)
                    self.assertTrue(message.startswith("varkel: "), message)
                    self.assertIsNone(re.search(r"\bor\b", message), message)
                    self.assertEqual(sorted(os.listdir(self.tmp)), before)

    def assertReadsAsPython(self, archive, password=None):
        """list gives Python's names, test passes and extract writes the bytes
        Python reads, under the names Python gives."""
        extra = []
        if password is not None:
            extra = ["--password-file", self.write("pw", password + b"\n")]
        with zipfile.ZipFile(archive) as z:
            expected = {info.filename: z.read(info, pwd=password) for info in z.infolist()}
        files = {name.encode(): data for name, data in expected.items() if not name.endswith("/")}
        for from_pipe in (False, True):
            with self.subTest(pipe=from_pipe):
                listed = self.command("list", archive, ["-0", *extra], from_pipe)
                self.assertEqual(listed.returncode, 0, listed.stderr)
                self.assertEqual(listed.stdout.split(b"\0")[:-1], [name.encode() for name in expected])
                tested = self.command("test", archive, extra, from_pipe)
                self.assertEqual(tested.returncode, 0, tested.stdout + tested.stderr)
                extracted = self.command("extract", archive, ["-q", *extra], from_pipe)
                self.assertEqual(extracted.returncode, 0, extracted.stderr)
                self.assertEqual(self.files_below(self.path("out")), files)
                shutil.rmtree(self.path("out"))

    def files_below(self, root):
        """{path relative to root, as bytes: contents} of every file below root."""
        found, root = {}, os.fsencode(root)
        for dirpath, _, filenames in os.walk(root):
            for name in filenames:
                with open(os.path.join(dirpath, name), "rb") as f:
                    found[os.path.relpath(os.path.join(dirpath, name), root)] = f.read()
        return found


class AmbiguousTests(ShapesTest):
    """Each archive, first shown to read another way in Python's zipfile or
    unzip, is refused."""

    def test_a_reader_from_the_back_finds_evil_sh(self):
        split = shapes.split_end_signature()
        false_end = split.rindex(shapes.END_SIG)
        self.assertEqual(split.index(shapes.END_SIG) + 20, false_end)  # inside the true end record
        locator = shapes.locator_before_plain_end()
        pointing = shapes.locator_pointing_into_a_comment()
        hidden_zip64_end = "a ZIP64 end record signature stands at offset {}, where no ZIP64 end record begins"
        # (what, archive, the readers that find evil.sh, what varkel says)
        cases = [
            ("end record signature over the comment length", split, [python_names, unzip_names],
             f"an end record signature stands at offset {false_end}, where no end record begins"),
            ("second ZIP64 end record in the first one's extensible data", shapes.nested_zip64_end(), [python_names],
             "the ZIP64 end record's size field says 100, not 44"),
            ("locator in the 20 bytes before a plain end record", locator, [python_names],
             hidden_zip64_end.format(locator.index(shapes.ZIP64_END_SIG))),
            ("locator pointing at a ZIP64 end record in a comment", pointing, [unzip_names],
             hidden_zip64_end.format(pointing.index(shapes.ZIP64_END_SIG))),
            ("central directory beginning inside the last entry's data", shapes.directory_inside_data(),
             [python_names, unzip_names], "after entry 1 (a.txt): the end record disagrees with the central directory"),
            ("ZIP64 central directory beginning inside the last entry's data", shapes.directory_inside_data(True),
             [python_names, unzip_names],
             "after entry 1 (a.txt): the ZIP64 end record disagrees with the central directory"),
        ]
        for what, archive, referees, fragment in cases:
            with self.subTest(what):
                path = self.write("shape.zip", archive)
                for referee in referees:
                    if referee is unzip_names and not have("unzip"):
                        continue
                    self.assertIn(shapes.EVIL_NAME.decode(), referee(path), referee.__name__)
                self.assertRefused(path, fragment)

    def test_choosing_members_passes_over_no_refusal(self):
        # The member chosen is read long before the end records; the
        # reading must still go on to them.
        path = self.write("split.zip", shapes.split_end_signature())
        for args in (["list", "-l"], ["list", "-0"], ["test", "-x", "*"], ["extract", "-n", "-d", "out"]):
            for members in ([], ["readme.txt"]):
                with self.subTest(args=args, members=members):
                    result = self.varkel(*args, path, *members)
                    self.assertEqual(result.returncode, 1, result.stdout + result.stderr)
                    self.assertIn(b"an end record signature stands at offset", result.stderr)
                    self.assertFalse(os.path.exists(self.path("out")))

    def test_two_zip64_fields_point_at_two_local_headers(self):
        archive, shown, hidden = shapes.two_zip64_fields()
        path = self.write("two.zip", archive)
        with zipfile.ZipFile(path) as z:
            self.assertEqual(z.read("a.txt"), hidden)  # the same CRC-32 as the data streamed
        self.assertRefused(path, "after entry 2 (a.txt): a central header holds two ZIP64 fields")
        # With the last field alone every reader agrees, and so does varkel.
        single = self.write("one.zip", shapes.zip64_fields_archive(shown, hidden, repeated=False))
        with zipfile.ZipFile(single) as z:
            self.assertEqual(z.read("a.txt"), shown)
        tested = self.varkel("test", single)
        self.assertEqual(tested.returncode, 0, tested.stdout + tested.stderr)

    def test_unicode_path_fields_that_name_the_entry_two_ways(self):
        if not have("unzip"):
            self.skipTest("unzip is not installed")
        _, first, second = shapes.CHAINED_NAMES
        apart = "a central header describes its entry otherwise than its local header"
        # (what, archive, the name unzip does not show but a streaming reader,
        # or one that chains the fields, would take; what varkel says)
        cases = [
            ("chained in both headers", shapes.unicode_path_chain(), second,
             "entry 1 (a.txt): its local header is refused"),
            ("chained in the central header", shapes.unicode_path_chain("central"), second,
             "after entry 1 (notes-utf8.txt): a central header holds two Unicode Path fields"),
            ("in the central header alone", shapes.unicode_path_apart(None, first), b"a.txt", apart),
            ("in the local header alone", shapes.unicode_path_apart(first, None), first, apart),
            ("for another name in the local header", shapes.unicode_path_apart(b"x.txt", first), b"x.txt", apart),
            # Under flag bit 11 the field is passed over: the flag in one
            # header alone names the entry two ways.
            ("flag bit 11 in the central header alone",
             shapes.unicode_path_apart(first, first, central_flags=shapes.FLAG_UTF8_NAME), first, apart),
            ("flag bit 11 in the local header alone",
             shapes.unicode_path_apart(first, first, local_flags=shapes.FLAG_UTF8_NAME), b"a.txt", apart),
        ]
        for what, archive, other, fragment in cases:
            with self.subTest(what):
                path = self.write("names.zip", archive)
                shown = unzip_names(path)
                self.assertEqual(len(shown), 1)
                self.assertNotEqual(shown, [other.decode()])
                self.assertRefused(path, fragment)


class PlacementTests(ShapesTest):
    """End record, ZIP64 end record and locator signatures placed after the
    entries, in plain and in ZIP64 archives: each one refused, at its offset;
    the same bytes with one letter changed, or inside an entry's data, read."""

    def placements(self):
        for zip64 in (False, True):
            for where in shapes.PLACEMENTS + (shapes.ZIP64_PLACEMENTS if zip64 else shapes.PLAIN_PLACEMENTS):
                yield zip64, where

    def test_every_placement_is_refused_at_its_offset(self):
        for zip64, where in self.placements():
            for what, signature in shapes.SIGNATURES.items():
                with self.subTest(where=where, zip64=zip64, signature=what):
                    archive, at = shapes.placed(signature, where, zip64)
                    article = "an" if what.startswith("end") else "a"
                    self.assertRefused(self.write("placed.zip", archive),
                                       f"{article} {what} signature stands at offset {at}", pipe_too=False)

    def test_harmless_bytes_there_and_signatures_in_data_read(self):
        cases = [(zip64, where, shapes.HARMLESS) for zip64, where in self.placements()]
        cases += [(zip64, "data", signature) for zip64 in (False, True) for signature in shapes.SIGNATURES.values()]
        for zip64, where, inserted in cases:
            with self.subTest(where=where, zip64=zip64, inserted=inserted):
                path = self.write("placed.zip", shapes.placed(inserted, where, zip64)[0])
                self.assertEqual(len(python_names(path)), 1)
                tested = self.varkel("test", path)
                self.assertEqual(tested.returncode, 0, tested.stdout + tested.stderr)


class UnusualTests(ShapesTest):
    """Stored archives of other tools, and names in CP437: read as Python
    reads them."""

    FILES = {"a.txt": b"split\n", "b.bin": bytes(range(256)) * 12, "e.txt": b""}

    def make_files(self):
        for name, data in self.FILES.items():
            self.write(name, data)
        return sorted(self.FILES)

    def tool(self, command):
        subprocess.run(command, shell=True, cwd=self.tmp, check=True, timeout=60)

    @unittest.skipUnless(have("zip"), "zip is not installed")
    def test_zip_split_into_one_segment(self):
        names = self.make_files()
        self.tool("zip -q -0 -s 1m s.zip " + " ".join(names))
        with open(self.path("s.zip"), "rb") as f:
            self.assertEqual(f.read(4), b"PK\x07\x08")
        self.assertReadsAsPython(self.path("s.zip"))

    @unittest.skipUnless(have("bsdtar"), "bsdtar is not installed")
    def test_bsdtar_to_a_pipe_padded_to_its_block(self):
        names = self.make_files()
        self.tool("bsdtar --format zip --options zip:compression=store -cf - " + " ".join(names) + " | cat > t.zip")
        with open(self.path("t.zip"), "rb") as f:
            padded = f.read()
        self.assertEqual(len(padded) % 10240, 0)
        self.assertTrue(padded.endswith(bytes(64)))
        self.assertReadsAsPython(self.path("t.zip"))
        # Anything but zeros there, or zeros beyond the block, is named and counted.
        end = padded.rindex(shapes.END_SIG) + shapes.END_FIXED
        cases = [
            (padded[:-1] + b"\x01", f"{len(padded) - end} bytes that are not zero padding follow the end record"),
            (padded + bytes(10240), f"{len(padded) + 10240 - end} zero bytes follow the end record, beyond the "
                                    "padding to a multiple of 10,240 bytes"),
        ]
        for archive, fragment in cases:
            with self.subTest(fragment):
                self.assertRefused(self.write("t.zip", archive), fragment, pipe_too=False)

    @unittest.skipUnless(have("zip"), "zip is not installed")
    def test_zip_encrypted_to_a_pipe(self):
        names = self.make_files()
        self.tool("zip -q -0 -e -P pw - " + " ".join(names) + " | cat > x.zip")
        with zipfile.ZipFile(self.path("x.zip")) as z:
            self.assertTrue(all(info.flag_bits & 9 == 9 for info in z.infolist()))
        self.assertReadsAsPython(self.path("x.zip"), password=b"pw")

    def test_cp437_names(self):
        path = self.write("cp437.zip", shapes.cp437_names())
        self.assertEqual(python_names(path)[:2], ["caf\u00e9.txt", "\u00c4\u00d6\u00dc/\u00df\u00a2.bin"])
        self.assertReadsAsPython(path)

    def test_names_that_decode_alike_are_one_name(self):
        path = self.write("alike.zip", shapes.names_alike())
        self.assertEqual(python_names(path), ["caf\u00e9.txt"] * 2)
        listed = self.varkel("list", "-0", path)
        self.assertEqual(listed.stdout, "caf\u00e9.txt\0".encode() * 2)
        result = self.varkel("extract", "-d", "out", path)
        self.assertEqual(result.returncode, 1)
        self.assertEqual(result.stderr,
                         "varkel: caf\u00e9.txt: a second entry of this name in the archive; not extracted\n".encode())
        self.assertEqual(self.files_below(self.path("out")), {"caf\u00e9.txt".encode(): b"first\n"})

    @unittest.skipUnless(have("zip") and have("unzip"), "zip or unzip is not installed")
    def test_utf8_names_without_flag_bit_11_read_as_unzip_reads_them(self):
        # zip stores the name's bytes as they are, without flag bit 11 or a
        # Unicode Path field. This zipfile takes them for CP437; unzip, and
        # varkel, since they are valid UTF-8, for UTF-8.
        name = "gr\u00fc\u00dfe \u65e5\u672c.txt"
        self.write(name, b"utf-8\n")
        subprocess.run(["zip", "-q", "-0", "u.zip", name], cwd=self.tmp, check=True, timeout=60,
                       env=dict(os.environ, LC_ALL="C.UTF-8"))
        path = self.path("u.zip")
        with zipfile.ZipFile(path) as z:
            self.assertEqual([i.flag_bits & shapes.FLAG_UTF8_NAME for i in z.infolist()], [0])
        self.assertEqual(unzip_names(path), [name])
        listed = self.varkel("list", "-0", path)
        self.assertEqual(listed.stdout, name.encode() + b"\0")
        extracted = self.varkel("extract", "-d", "out", path)
        self.assertEqual(extracted.returncode, 0, extracted.stderr)
        self.assertEqual(self.files_below(self.path("out")), {name.encode(): b"utf-8\n"})

    def test_unicode_path_field_under_flag_bit_11_is_passed_over(self):
        path = self.write("flagged.zip", shapes.unicode_path_under_utf8_flag())
        if have("unzip"):
            self.assertEqual(unzip_names(path), ["a.txt"])
        self.assertEqual(python_names(path), ["a.txt"])
        self.assertReadsAsPython(path)


if __name__ == "__main__":
    unittest.main()
