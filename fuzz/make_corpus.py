#!/usr/bin/env python3
"""Writes the seed corpus of the fuzz harnesses into fuzz/corpus/.

    fuzz/make_corpus.py BUILD_DIR

BUILD_DIR holds fuzz/fuzz_replay_roundtrip, which writes the archives of our
own writer. The reader's seeds are small archives of our writer and of the
other tools (zip, 7zz, bsdtar, Python's zipfile) and crafted records, each
behind the four bytes that choose chunking, password and refusal. Files found
by fuzzing (crashes) are kept: only the files this script names are
rewritten.
"""
import os
import shutil
import struct
import subprocess
import sys
import tempfile
import zipfile
import zlib

HERE = os.path.dirname(os.path.abspath(__file__))
CORPUS = os.path.join(HERE, "corpus")

# Reader input prefix: chunking, password with the reading mode, refusal
# (callback | answer << 2), refusal occurrence. Passwords: 0 none, 1 "",
# 2 "secret", 3 "wrong"; modes: delivery << 2 (0 bytes, 1 runs, 2 names
# only), 0x10 the central directory check, 0x20 names in UTF-8.
WHOLE, ONE_BYTE, SEVEN, RANDOM = 0, 1, 4, 7
PW_NONE, PW_SECRET, PW_WRONG = 0, 2, 3
BYTES, RUNS, NAMES_ONLY, CHECK, UTF8 = 0, 1 << 2, 2 << 2, 0x10, 0x20
REFUSE_NONE, REFUSE_BEGIN, REFUSE_DATA, REFUSE_END = 0, 1, 2, 3


def prefix(chunking=WHOLE, password=PW_NONE, refuse=REFUSE_NONE, answer=0, occurrence=0, mode=BYTES):
    return bytes([chunking, password | mode, refuse | answer << 2, occurrence])


def save(harness, name, data):
    assert len(data) < 65536, name
    path = os.path.join(CORPUS, harness, name)
    with open(path, "wb") as f:
        f.write(data)


# ---- Round trip: entry descriptions ----

def rt_entry(name, contents=b"", is_dir=False, encrypted=False, from_stream=False):
    out = bytes([int(is_dir) | int(encrypted) << 1 | int(from_stream) << 2, (len(name) - 1) % 254]) + name
    if not is_dir:
        out += struct.pack("<H", len(contents)) + contents
    return out


# Writer switches, in the password byte: UTF-8 names, modes.
UTF8_NAMES, STORE_MODES = 1, 2


def rt_input(chunking, password, entries, switches=0):
    pw = bytes([0x80 | switches << 5]) if password is None else bytes([len(password) | switches << 5]) + password
    return bytes([chunking, len(entries) - 1]) + pw + b"".join(entries)


def roundtrip_seeds():
    return {
        "one-file": rt_input(WHOLE, None, [rt_entry(b"a.txt", b"hello")]),
        "dir-file-encrypted": rt_input(ONE_BYTE, b"secret", [
            rt_entry(b"docs", is_dir=True),
            rt_entry(b"docs/a.txt", b"plain text\n"),
            rt_entry(b"docs/secret.bin", bytes(range(256)), encrypted=True),
        ]),
        "unicode-names": rt_input(SEVEN, None, [
            rt_entry("caf\u00e9/".encode(), is_dir=True),
            rt_entry("caf\u00e9/\u00fcber.txt".encode(), b"x" * 40),
            rt_entry("\u65e5\u672c\u8a9e.txt".encode(), b"not in CP437"),
        ]),
        "empty-and-malformed": rt_input(RANDOM | 3 << 3, b"", [
            rt_entry(b"empty", b"", encrypted=True),
            rt_entry(b"\xff\xfe\xc3(", b"bad UTF-8 name"),
            rt_entry(b"d/", is_dir=True, encrypted=True),
            rt_entry(b"big", bytes(i * 7 % 251 for i in range(3000))),
        ]),
        "streams-and-switches": rt_input(SEVEN, b"pw", [
            rt_entry("\u65e5/".encode(), is_dir=True),
            rt_entry("\u65e5/caf\u00e9.txt".encode(), b"from a stream", from_stream=True),
            rt_entry("\u65e5/\U0001f600".encode(), b"encrypted stream", encrypted=True, from_stream=True),
            rt_entry(b"caf\xe9.txt", b"Latin-1 name, refused", from_stream=True),
        ], switches=UTF8_NAMES | STORE_MODES),
    }


# ---- Reader: archives of other tools ----

def tool_archives(work):
    src = os.path.join(work, "src")
    os.makedirs(os.path.join(src, "d"))
    with open(os.path.join(src, "a.txt"), "wb") as f:
        f.write(b"hello, world\n")
    with open(os.path.join(src, "d", "b.bin"), "wb") as f:
        f.write(bytes(range(200)))
    out = {}

    def run(name, tool, *args):
        """Runs tool with the archive path in place of None among args."""
        if shutil.which(tool) is None:
            print("make_corpus: no", tool, "- skipping", name)
            return
        path = os.path.join(work, name + ".zip")
        subprocess.run([tool] + [path if a is None else a for a in args], cwd=src, check=True,
                       stdout=subprocess.DEVNULL)
        with open(path, "rb") as f:
            out[name] = f.read()

    run("infozip-stored", "zip", "-q0r", None, "a.txt", "d")
    run("infozip-encrypted", "zip", "-q0r", "-P", "secret", None, "a.txt", "d")
    run("infozip-deflated", "zip", "-q9", None, "a.txt")
    run("7zz-stored", "7zz", "a", "-tzip", "-mx0", None, "a.txt", "d")
    run("7zz-encrypted", "7zz", "a", "-tzip", "-mx0", "-psecret", None, "a.txt", "d")
    run("bsdtar-stored", "bsdtar", "--format", "zip", "--options", "zip:compression=store", "-cf", None,
        "a.txt", "d")
    # Info-ZIP writing to a pipe: data descriptors after each entry's data.
    if shutil.which("zip"):
        out["infozip-streamed"] = subprocess.run(["zip", "-q0", "-", "a.txt"], cwd=src, check=True,
                                                 stdout=subprocess.PIPE).stdout
    # Python writing to a pipe: flag bit 3, sizes 0, descriptors.
    out["python-unseekable"] = subprocess.run(
        [sys.executable, "-c", "import sys, zipfile\n"
         "with zipfile.ZipFile(sys.stdout.buffer, 'w', zipfile.ZIP_STORED) as z:\n"
         "    z.writestr('a.txt', b'hello from a pipe\\n'); z.writestr('d/', b''); z.writestr('e', b'')"],
        check=True, stdout=subprocess.PIPE).stdout
    path = os.path.join(work, "python.zip")
    with zipfile.ZipFile(path, "w", zipfile.ZIP_STORED) as z:
        z.writestr("a.txt", b"hello from python\n")
        z.writestr("d/", b"")
        z.writestr("d/\u00fcnicode.txt", b"utf-8 flag set")
    with open(path, "rb") as f:
        out["python-stored"] = f.read()
    return out


# ---- Reader: crafted records ----

def crc(b):
    return zlib.crc32(b) & 0xFFFFFFFF


def local(name, data=b"", flags=0, method=0, extra=b"", crc32=None, csize=None, usize=None, name_len=None):
    return (struct.pack("<IHHHHHIIIHH", 0x04034B50, 20, flags, method, 0, 0x21,
                        crc(data) if crc32 is None else crc32,
                        len(data) if csize is None else csize,
                        len(data) if usize is None else usize,
                        len(name) if name_len is None else name_len, len(extra))
            + name + extra + data)


def field(ident, data):
    return struct.pack("<HH", ident, len(data)) + data


def unicode_path(utf8, name_crc, version=1):
    return field(0x7075, bytes([version]) + struct.pack("<I", name_crc) + utf8)


def crc_step(key, byte):
    return ~zlib.crc32(bytes([byte]), ~key & 0xFFFFFFFF) & 0xFFFFFFFF


def encrypt(password, plain, check):
    """Traditional PKWARE encryption: a 12-byte header ending in `check`, then the data."""
    k0, k1, k2 = 0x12345678, 0x23456789, 0x34567890

    def update(b):
        nonlocal k0, k1, k2
        k0 = crc_step(k0, b)
        k1 = ((k1 + (k0 & 0xFF)) * 134775813 + 1) & 0xFFFFFFFF
        k2 = crc_step(k2, k1 >> 24)

    for b in password:
        update(b)
    out = bytearray()
    for b in bytes(range(7, 7 + 11)) + bytes([check]) + plain:
        t = (k2 & 0xFFFF) | 2
        out.append(b ^ (((t * (t ^ 1)) >> 8) & 0xFF))
        update(b)
    return bytes(out)


def descriptor(crc32, csize, usize, signed=True, wide=False):
    sizes = struct.pack("<QQ" if wide else "<II", csize, usize)
    return (struct.pack("<I", 0x08074B50) if signed else b"") + struct.pack("<I", crc32) + sizes


CENTRAL = struct.pack("<I", 0x02014B50) + bytes(42)
END = struct.pack("<IHHHHIIH", 0x06054B50, 0, 0, 0, 0, 0, 0, 0)


def crafted():
    body = b"stored data"
    u = "\u00e9t\u00e9.txt".encode()
    return {
        "two-entries": local(b"a", body) + local(b"b/") + CENTRAL,
        "end-record-only-after-entry": local(b"a", body) + END,
        "empty-entry-bad-crc": local(b"a", crc32=1) + CENTRAL,
        "crc-mismatch": local(b"a", body, crc32=0x12345678) + CENTRAL,
        "deflate-method": local(b"a", body, method=8) + CENTRAL,
        "refused-flags": local(b"a", body, flags=0x0040) + CENTRAL,
        "sizes-differ": local(b"a", body, csize=3) + CENTRAL,
        "name-255": local(b"n" * 255, body) + CENTRAL,
        "name-256": local(b"n" * 256, body) + CENTRAL,
        "name-0": local(b"", body) + CENTRAL,
        "unicode-path": local(b"_t_.txt", body, extra=unicode_path(u, crc(b"_t_.txt"))) + CENTRAL,
        "unicode-path-other-crc": local(b"x", body, extra=unicode_path(u, 7)) + CENTRAL,
        "unicode-path-version-2": local(b"x", body, extra=unicode_path(u, crc(b"x"), 2)) + CENTRAL,
        "unicode-path-size-5": local(b"x", body, extra=field(0x7075, b"\x01" + struct.pack("<I", crc(b"x")))),
        "extra-stray-bytes": local(b"x", body, extra=field(0xCAFE, b"ab") + b"\x01\x02") + CENTRAL,
        "extra-size-beyond": local(b"x", body, extra=struct.pack("<HH", 0xCAFE, 40) + b"abc") + CENTRAL,
        "zip64-both-sizes": local(b"z", body, csize=0xFFFFFFFF, usize=0xFFFFFFFF,
                                  extra=field(1, struct.pack("<QQ", len(body), len(body)))) + CENTRAL,
        "zip64-short": local(b"z", body, csize=0xFFFFFFFF, usize=0xFFFFFFFF,
                             extra=field(1, struct.pack("<Q", len(body)))) + CENTRAL,
        "data-descriptor-flag": local(b"a", body, flags=8) + struct.pack("<IIII", 0x08074B50, crc(body),
                                                                         len(body), len(body)),
        "encrypted-size-off-by-one": local(b"e", body, flags=1, csize=len(body) + 11) + CENTRAL,
        "zip64-end-first": struct.pack("<IQ", 0x06064B50, 44) + bytes(44),
        "truncated-in-data": local(b"a", body)[:-4],
        "big-extra-field": local(b"x", body, extra=field(0xCAFE, bytes(6000))) + CENTRAL,
        "name-nul": local(b"safe.txt\0../../x", body) + CENTRAL,
        "zip64-sizes-differ": local(b"z", body, csize=0xFFFFFFFF, usize=0xFFFFFFFF,
                                    extra=field(1, struct.pack("<QQ", len(body), 1000))) + CENTRAL,
    }


def descriptor_seeds():
    body = b"stored data, then a descriptor"
    c = crc(body)
    fake = b"abc" + descriptor(crc(b"abc"), 3, 3) + b"PK\x03\x04" + b"more"
    secret = encrypt(b"secret", body, 0xA5)
    return {
        "descriptor-known-signed": local(b"k", body, flags=8, crc32=0) + descriptor(c, len(body), len(body))
        + CENTRAL,
        "descriptor-known-unsigned": local(b"k", body, flags=8, crc32=0)
        + descriptor(c, len(body), len(body), signed=False) + local(b"b", b"x") + CENTRAL,
        "descriptor-known-zip64": local(b"z", body, flags=8, crc32=0, csize=0xFFFFFFFF, usize=0xFFFFFFFF,
                                        extra=field(1, struct.pack("<QQ", len(body), len(body))))
        + descriptor(c, len(body), len(body), wide=True) + CENTRAL,
        "descriptor-known-disagrees": local(b"k", body, flags=8, crc32=0) + descriptor(c, len(body), 1) + CENTRAL,
        "descriptor-unknown": local(b"u", body, flags=8, crc32=0, csize=0, usize=0)
        + descriptor(c, len(body), len(body)) + local(b"e", flags=8, crc32=0) + descriptor(0, 0, 0) + CENTRAL,
        "descriptor-unknown-zip64": local(b"u", body, flags=8, crc32=0, csize=0xFFFFFFFF, usize=0xFFFFFFFF,
                                          extra=field(1, struct.pack("<QQ", 0, 0)))
        + descriptor(c, len(body), len(body), wide=True) + END,
        "descriptor-unknown-false-signature": local(b"f", fake, flags=8, crc32=0, csize=0, usize=0)
        + descriptor(crc(fake), len(fake), len(fake)) + CENTRAL,
        "descriptor-unknown-truncated": local(b"u", body, flags=8, crc32=0, csize=0, usize=0)
        + descriptor(c, len(body), len(body))[:10],
        "descriptor-encrypted-known": local(b"s", secret, flags=9, crc32=0, usize=len(body))[:10]
        + struct.pack("<H", 0xA5C3) + local(b"s", secret, flags=9, crc32=0, usize=len(body))[12:]
        + descriptor(c, len(secret), len(body)) + CENTRAL,
        "descriptor-encrypted-unknown": local(b"s", secret, flags=9, crc32=0, csize=0, usize=0)[:10]
        + struct.pack("<H", 0xA5C3) + local(b"s", secret, flags=9, crc32=0, csize=0, usize=0)[12:]
        + descriptor(c, len(secret), len(body)) + CENTRAL,
    }


def shape_seeds(work):
    """Layouts that readers could read two ways, and unusual archives of other tools."""
    body = b"stored data"
    u = "\u00e9t\u00e9.txt".encode()
    stamp = field(0x5455, b"\x01" + struct.pack("<i", 1700000000))
    seeds = {
        "split-marker": struct.pack("<I", 0x08074B50) + local(b"a", body) + CENTRAL,
        "split-marker-then-central": struct.pack("<I", 0x08074B50) + CENTRAL,
        "unicode-path-chained": local(b"a", body, extra=unicode_path(b"b", crc(b"a")) + unicode_path(b"c", crc(b"b")))
        + CENTRAL,
        "unicode-path-flag-11": local(b"a", body, flags=0x800, extra=unicode_path(u, crc(b"a"))) + CENTRAL,
        "zip64-twice": local(b"z", body, csize=0xFFFFFFFF, usize=0xFFFFFFFF,
                             extra=field(1, struct.pack("<QQ", len(body), len(body))) * 2) + CENTRAL,
        "timestamp": local(b"t", body, extra=stamp) + local(b"t2", body, extra=stamp * 2) + CENTRAL,
        "cp437-name": local(b"caf\x82.txt", body) + local(b"\x80\xff", body, flags=0x800) + CENTRAL,
        "deflate-known-size": local(b"a", body) + local(b"p", b"\x4b\x04\x00", method=8, usize=1)
        + local(b"q", b"xy", method=8, flags=8, crc32=0, csize=0, usize=0) + CENTRAL,
        "encrypted-equal-sizes-pipe": local(b"s", encrypt(b"secret", body, 0), flags=9, crc32=0,
                                            csize=len(body), usize=len(body))
        + descriptor(crc(body), len(body) + 12, len(body)) + CENTRAL,
    }
    src = os.path.join(work, "shapes")
    os.makedirs(src)
    with open(os.path.join(src, "a.txt"), "wb") as f:
        f.write(b"hello, world\n")
    if shutil.which("zip"):
        seeds["infozip-encrypted-pipe"] = subprocess.run(["zip", "-q0e", "-P", "secret", "-", "a.txt"], cwd=src,
                                                         check=True, stdout=subprocess.PIPE).stdout
        subprocess.run(["zip", "-q0", "-s", "1m", "split.zip", "a.txt"], cwd=src, check=True)
        with open(os.path.join(src, "split.zip"), "rb") as f:
            seeds["infozip-split"] = f.read()
    return seeds


def save_shape_seeds(work):
    modes = [CHECK | UTF8, UTF8 | RUNS, CHECK | NAMES_ONLY, UTF8]
    for i, (name, data) in enumerate(sorted(shape_seeds(work).items())):
        pw = PW_SECRET if "encrypted" in name else PW_NONE
        save("reader", name, prefix([WHOLE, ONE_BYTE, SEVEN, RANDOM][i % 4], pw, mode=modes[i % 4]) + data)


def main():
    if len(sys.argv) != 2:
        sys.exit(__doc__)
    build = sys.argv[1]
    for h in ("reader", "roundtrip", "cp437"):
        os.makedirs(os.path.join(CORPUS, h), exist_ok=True)

    for name, data in roundtrip_seeds().items():
        save("roundtrip", name, data)

    with tempfile.TemporaryDirectory() as work:
        dump = os.path.join(work, "dump")
        os.makedirs(dump)
        replay = os.path.join(build, "fuzz", "fuzz_replay_roundtrip")
        subprocess.run([replay, os.path.join(CORPUS, "roundtrip")], check=True,
                       env=dict(os.environ, VARKEL_FUZZ_DUMP=dump), stderr=subprocess.DEVNULL)
        ours = {}
        for i, f in enumerate(sorted(os.listdir(dump))):
            with open(os.path.join(dump, f), "rb") as fh:
                ours["varkel-%d" % i] = fh.read()
        others = tool_archives(work)
        save_shape_seeds(work)

    # Our archives in several chunkings, with the right password, a wrong one,
    # none, and with refusals.
    variants = [prefix(), prefix(ONE_BYTE, PW_SECRET), prefix(RANDOM | 5 << 3, PW_WRONG, REFUSE_DATA, 5, 3),
                prefix(SEVEN, PW_NONE, REFUSE_END, 2, 0)]
    for i, (name, data) in enumerate(sorted(ours.items())):
        save("reader", name, variants[i % len(variants)] + data)
    for i, (name, data) in enumerate(sorted(others.items())):
        pw = PW_SECRET if "encrypted" in name else PW_NONE
        save("reader", name, prefix([WHOLE, ONE_BYTE, RANDOM][i % 3], pw) + data)
    for i, (name, data) in enumerate(sorted(crafted().items())):
        save("reader", name, prefix([WHOLE, ONE_BYTE, SEVEN, 2][i % 4]) + data)
    modes = [BYTES, RUNS, NAMES_ONLY, CHECK]
    for i, (name, data) in enumerate(sorted(descriptor_seeds().items())):
        pw = PW_SECRET if "encrypted" in name else PW_NONE
        save("reader", name, prefix([WHOLE, ONE_BYTE, SEVEN, RANDOM][i % 4], pw, mode=modes[i % 4]) + data)
    # Our archives with the directory check, names only without a password,
    # and in runs with a refusal in the middle of a run.
    first = sorted(ours.items())[min(2, len(ours) - 1)][1]
    save("reader", "varkel-checked", prefix(RANDOM | 2 << 3, PW_SECRET, mode=CHECK) + first)
    save("reader", "varkel-names-only", prefix(ONE_BYTE, PW_NONE, mode=NAMES_ONLY) + first)
    save("reader", "varkel-runs-refused", prefix(SEVEN, PW_SECRET, REFUSE_DATA, 5, 2, mode=RUNS) + first)
    save("reader", "refuse-begin", prefix(WHOLE, PW_NONE, REFUSE_BEGIN, 1, 1) + crafted()["two-entries"])
    # An encrypted entry whose 64-bit sizes match only through a sum that wraps.
    save("reader", "encrypted-zip64-size-wraps",
         prefix(WHOLE, PW_SECRET) + local(b"w", bytes(8), flags=1, csize=0xFFFFFFFF, usize=0xFFFFFFFF,
                                          extra=field(1, struct.pack("<QQ", 2**64 - 4, 8))) + CENTRAL)

    cp437 = {
        "ascii": b"plain/ascii name.txt",
        "cp437-letters": "\u00c7\u00fc\u00e9\u00e2 \u00bd\u00bc \u2591\u2592\u2593 \u03b1\u00df\u0393\u03c0".encode(),
        "outside-cp437": "\u65e5\u672c \u20ac \U0001F600 \u0100".encode(),
        "malformed": b"\xc3(\xa0\xa1\xe2\x28\xa1\xf0\x28\x8c\xbc\xf8\xa1\xa1\xa1\xa1\xfc\xa1\xa1\xa1\xa1\xa1",
        "overlong-and-surrogates": b"\xc0\xaf\xe0\x80\xaf\xed\xa0\x80\xed\xbf\xbf\xf4\x90\x80\x80",
        "truncated-sequences": b"a\xe2\x82b\xf0\x9f\x98c\xc3",
    }
    for name, data in cp437.items():
        save("cp437", name, data)


if __name__ == "__main__":
    main()
