// The central directory check on its own: archives of our writer whose local
// records are walked here and whose directory and end records are fed in
// several chunkings, as written and with one field changed.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "test_reader_util.h"
#include "varkel.h"
#include "zip_directory.h"
#include "zip_format.h"

namespace {

using rtest::Bytes;
using rtest::SourceFile;
using namespace varkel::zipfmt;

struct CheckDeleter {
    void operator()(varkel::DirectoryCheck *c) const { varkel::DirectoryCheck::destroy(c); }
};
using CheckPtr = std::unique_ptr<varkel::DirectoryCheck, CheckDeleter>;

// An archive of our writer split where its entries end.
struct Split {
    Bytes archive;
    size_t directory = 0;  // offset of the first central header (or end record)
};

// Tells the check about every local record of one of our archives, the way
// the reader does, and returns where the records end.
size_t add_local_records(varkel::DirectoryCheck &check, const Bytes &a) {
    size_t at = 0;
    while (vtest::le32(a, at) == kLocalFileHeaderSig) {
        const uint8_t *h = a.data() + at + kSignatureLength;
        size_t name_length = get16(h + local::kNameLength);
        size_t extra_length = get16(h + local::kExtraLength);
        const uint8_t *name = h + local::kLength;
        const uint8_t *extra = name + name_length;
        uint64_t uncompressed = get32(h + local::kUncompressedSize);
        uint64_t compressed = get32(h + local::kCompressedSize);
        std::string delivered(reinterpret_cast<const char *>(name), name_length);
        for (size_t e = 0; e < extra_length;) {
            uint16_t id = get16(extra + e), size = get16(extra + e + 2);
            const uint8_t *data = extra + e + kExtraHeaderLength;
            if (id == kUnicodePathExtraId)
                delivered.assign(reinterpret_cast<const char *>(data) + kUnicodePathPrefixLength,
                                 size - kUnicodePathPrefixLength);
            if (id == kZip64ExtraId) {
                if (uncompressed == kZip64Marker) uncompressed = get64(data), data += 8;
                if (compressed == kZip64Marker) compressed = get64(data);
            }
            e += kExtraHeaderLength + size;
        }
        varkel::EntryFacts facts = {};
        facts.local_header_offset = at;
        facts.name_field = name;
        facts.name_field_length = name_length;
        facts.name = reinterpret_cast<const uint8_t *>(delivered.data());
        facts.name_length = delivered.size();
        facts.flags = get16(h + local::kFlags);
        facts.method = get16(h + local::kMethod);
        facts.crc32 = get32(h + local::kCrc32);
        facts.compressed_size = compressed;
        facts.uncompressed_size = uncompressed;
        check.add_entry(facts);
        at += kSignatureLength + local::kLength + name_length + extra_length + compressed;
    }
    return at;
}

// The check's verdict on an archive fed from its directory on in chunks of
// `chunk` bytes (0: all at once): the first failure of feed(), else finish().
int32_t verdict(const Bytes &archive, size_t chunk) {
    CheckPtr check(varkel::DirectoryCheck::create());
    size_t at = add_local_records(*check, archive);
    EXPECT_EQ(ZIP_OK, check->start(at, vtest::le32(archive, at)));
    at += kSignatureLength;
    while (at < archive.size()) {
        size_t take = chunk == 0 ? archive.size() - at : std::min(chunk, archive.size() - at);
        int32_t rc = check->feed(archive.data() + at, take);
        if (rc != ZIP_OK) return rc;
        at += take;
    }
    return check->finish();
}

const std::vector<SourceFile> kFiles = {
    {"docs/", {}}, {"docs/readme.txt", rtest::bytes_of("hello, world\n")}, {"caf\xC3\xA9.txt", vtest::pattern(3000)},
    {"empty", {}}};

const size_t kChunks[] = {0, 1, 7};

TEST(DirectoryCheck, AgreesWithOurOwnArchivesInEveryChunking) {
    for (const char *password : {static_cast<const char *>(nullptr), "secret"}) {
        Bytes archive = rtest::write_archive(kFiles, password);
        for (size_t chunk : kChunks) EXPECT_EQ(ZIP_OK, verdict(archive, chunk)) << "chunk " << chunk;
    }
}

TEST(DirectoryCheck, AnArchiveWithoutEntriesIsItsEndRecord) {
    Bytes end(kEndOfCentralDirLength, 0);
    put32(end.data(), kEndOfCentralDirSig);
    for (size_t chunk : kChunks) EXPECT_EQ(ZIP_OK, verdict(end, chunk));
    const char comment[] = "made by hand";
    end.at(end.size() - 2) = sizeof comment - 1;
    end.insert(end.end(), comment, comment + sizeof comment - 1);
    for (size_t chunk : kChunks) EXPECT_EQ(ZIP_OK, verdict(end, chunk)) << "with a comment";
}

// Offsets counted back from the end of one of our archives: the end record,
// and before it the locator and the ZIP64 end record.
size_t end_field(const Bytes &a, size_t field) { return a.size() - end_record::kLength + field; }
size_t locator_field(const Bytes &a, size_t field) {
    return a.size() - kEndOfCentralDirLength - zip64_locator::kLength + field;
}
size_t zip64_end_field(const Bytes &a, size_t field) {
    return a.size() - kEndOfCentralDirLength - kZip64LocatorLength - zip64_end::kLength + kSignatureLength + field;
}

// The first central header's fixed part, after its signature.
size_t central_field(const Split &s, size_t field) { return s.directory + kSignatureLength + field; }

Split split(Bytes archive) {
    Split s;
    s.archive = std::move(archive);
    CheckPtr check(varkel::DirectoryCheck::create());
    s.directory = add_local_records(*check, s.archive);
    return s;
}

void bump8(Bytes &a, size_t at) { a.at(at) ^= 0x01; }

TEST(DirectoryCheck, RefusesAnyFieldThatDisagrees) {
    struct Case {
        const char *what;
        std::function<void(Split &)> change;
        int32_t expected;
    };
    const Case cases[] = {
        {"crc-32", [](Split &s) { bump8(s.archive, central_field(s, central::kCrc32)); }, ZIP_ERR_FORMAT},
        {"compressed size", [](Split &s) { bump8(s.archive, central_field(s, central::kCompressedSize)); },
         ZIP_ERR_FORMAT},
        {"uncompressed size", [](Split &s) { bump8(s.archive, central_field(s, central::kUncompressedSize)); },
         ZIP_ERR_FORMAT},
        {"local header offset", [](Split &s) { bump8(s.archive, central_field(s, central::kLocalHeaderOffset)); },
         ZIP_ERR_FORMAT},
        {"method", [](Split &s) { s.archive.at(central_field(s, central::kMethod)) = 8; }, ZIP_ERR_FORMAT},
        {"encryption flag", [](Split &s) { bump8(s.archive, central_field(s, central::kFlags)); }, ZIP_ERR_FORMAT},
        {"name byte", [](Split &s) { s.archive.at(central_field(s, central::kLength)) ^= 0x20; }, ZIP_ERR_FORMAT},
        {"Unicode Path name byte",
         [](Split &s) {
             size_t name_length = get16(s.archive.data() + central_field(s, central::kNameLength));
             s.archive.at(central_field(s, central::kLength) + name_length + kUnicodePathHeadLength) ^= 0x20;
         },
         ZIP_ERR_FORMAT},
        {"end record count", [](Split &s) { bump8(s.archive, end_field(s.archive, end_record::kEntriesTotal)); },
         ZIP_ERR_FORMAT},
        {"end record directory size",
         [](Split &s) { bump8(s.archive, end_field(s.archive, end_record::kDirectorySize)); }, ZIP_ERR_FORMAT},
        {"end record directory offset",
         [](Split &s) { bump8(s.archive, end_field(s.archive, end_record::kDirectoryOffset)); }, ZIP_ERR_FORMAT},
        {"ZIP64 count", [](Split &s) { bump8(s.archive, zip64_end_field(s.archive, zip64_end::kEntriesTotal)); },
         ZIP_ERR_FORMAT},
        {"ZIP64 directory offset",
         [](Split &s) { bump8(s.archive, zip64_end_field(s.archive, zip64_end::kDirectoryOffset)); },
         ZIP_ERR_FORMAT},
        {"locator offset",
         [](Split &s) { bump8(s.archive, locator_field(s.archive, zip64_locator::kEndRecordOffset)); },
         ZIP_ERR_FORMAT},
        {"a byte after the end record", [](Split &s) { s.archive.push_back('x'); }, ZIP_ERR_FORMAT},
        {"an end record signature in the comment",
         [](Split &s) {
             const uint8_t comment[] = {'a', 0x50, 0x4b, 0x05, 0x06, 'b'};
             s.archive.at(end_field(s.archive, end_record::kCommentLength)) = sizeof comment;
             s.archive.insert(s.archive.end(), comment, comment + sizeof comment);
         },
         ZIP_ERR_FORMAT},
        {"a comment longer than the input",
         [](Split &s) { s.archive.at(end_field(s.archive, end_record::kCommentLength)) = 1; }, ZIP_ERR_TRUNCATED},
        {"input cut inside the directory", [](Split &s) { s.archive.resize(s.directory + 30); }, ZIP_ERR_TRUNCATED},
        {"input cut inside the end record", [](Split &s) { s.archive.pop_back(); }, ZIP_ERR_TRUNCATED},
    };
    for (const Case &c : cases) {
        Split s = split(rtest::write_archive(kFiles));
        c.change(s);
        for (size_t chunk : kChunks) EXPECT_EQ(c.expected, verdict(s.archive, chunk)) << c.what << ", chunk " << chunk;
    }
}

// The streamed entries and the directory must be the same set: a directory
// with a header missing, or one header twice, does not agree.
TEST(DirectoryCheck, RefusesADirectoryOfOtherEntries) {
    Split s = split(rtest::write_archive(kFiles));
    const Bytes &a = s.archive;
    auto header_length = [&](size_t at) {
        const uint8_t *h = a.data() + at + kSignatureLength;
        return kSignatureLength + central::kLength + get16(h + central::kNameLength) + get16(h + central::kExtraLength);
    };
    auto at = [](Bytes &b, size_t offset) { return b.begin() + long(offset); };
    size_t first = header_length(s.directory), second = header_length(s.directory + first);

    Bytes missing = a;
    missing.erase(at(missing, s.directory), at(missing, s.directory + first));
    Bytes twice = a;
    twice.erase(at(twice, s.directory + first), at(twice, s.directory + first + second));
    twice.insert(at(twice, s.directory + first), a.begin() + long(s.directory), a.begin() + long(s.directory + first));
    for (size_t chunk : kChunks) {
        EXPECT_EQ(ZIP_ERR_FORMAT, verdict(missing, chunk)) << "missing, chunk " << chunk;
        EXPECT_EQ(ZIP_ERR_FORMAT, verdict(twice, chunk)) << "twice, chunk " << chunk;
    }
}

// ---- The rule, through the reader ----

using rtest::Chunking;
using rtest::Delivery;

struct Checked {
    int32_t verdict;      // the first failure of data() or close()
    std::string failure;  // directory_failure(), "" for null
};

Checked read_checked(const Bytes &archive, const Chunking &chunking, Delivery delivery = Delivery::Bytes) {
    rtest::Recorder reader;
    reader.use(delivery);
    reader.set_check_central_directory(true);
    rtest::Outcome o = rtest::read_with(reader, archive, chunking);
    const char *why = reader.directory_failure();
    return {o.data != ZIP_OK ? o.data : o.close, why != nullptr ? why : ""};
}

bool mentions(const Checked &c, const std::string &words) { return c.failure.find(words) != std::string::npos; }

// An archive taken apart into what the end records are computed from.
struct Parts {
    Bytes locals;                 // the local records
    std::vector<Bytes> centrals;  // each central header, signature to comment
    bool zip64 = true;            // the ZIP64 end record and its locator
    Bytes zip64_extensible;       // after the ZIP64 end record's 44 bytes
    Bytes comment;                // the end record's
    uint16_t comment_length_field = 0;  // 0: the comment's length
};

size_t central_length(const Bytes &a, size_t at) {
    const uint8_t *h = a.data() + at + kSignatureLength;
    return kSignatureLength + central::kLength + get16(h + central::kNameLength) + get16(h + central::kExtraLength) +
           get16(h + central::kCommentLength);
}

Parts parts_of(const Bytes &archive) {
    Parts p;
    size_t at = split(archive).directory;
    p.locals.assign(archive.begin(), archive.begin() + long(at));
    while (vtest::le32(archive, at) == kCentralHeaderSig) {
        size_t length = central_length(archive, at);
        p.centrals.emplace_back(archive.begin() + long(at), archive.begin() + long(at + length));
        at += length;
    }
    return p;
}

// The locals, the centrals and end records that agree with them.
Bytes assemble(const Parts &p) {
    Bytes directory = rtest::cat(p.centrals);
    uint64_t offset = p.locals.size(), size = directory.size(), count = p.centrals.size();
    Bytes end;
    if (p.zip64) {
        Bytes record(zip64_end::kLength + kZip64LocatorLength);
        FieldWriter w(record.data());
        w.u32(kZip64EndOfCentralDirSig).u64(zip64_end::kRecordSize + p.zip64_extensible.size());
        w.u16(kVersionMadeBy).u16(kVersionNeeded).u32(0).u32(0).u64(count).u64(count).u64(size).u64(offset);
        Bytes locator(kZip64LocatorLength);
        FieldWriter(locator.data()).u32(kZip64LocatorSig).u32(0).u64(offset + size).u32(1);
        record.resize(zip64_end::kLength);
        end = rtest::cat({record, p.zip64_extensible, locator});
    }
    Bytes record(kEndOfCentralDirLength);
    uint16_t comment_length = p.comment_length_field != 0 ? p.comment_length_field : uint16_t(p.comment.size());
    FieldWriter(record.data())
        .u32(kEndOfCentralDirSig)
        .u16(0)
        .u16(0)
        .u16(uint16_t(count))
        .u16(uint16_t(count))
        .u32(uint32_t(size))
        .u32(uint32_t(offset))
        .u16(comment_length);
    return rtest::cat({p.locals, directory, end, record, p.comment});
}

// A central header with `field` appended to its extra field, or `comment`
// given to it.
Bytes with_extra(Bytes h, const Bytes &field) {
    const uint8_t *f = h.data() + kSignatureLength;
    size_t end =
        kSignatureLength + central::kLength + get16(f + central::kNameLength) + get16(f + central::kExtraLength);
    put16(h.data() + kSignatureLength + central::kExtraLength,
          uint16_t(get16(f + central::kExtraLength) + field.size()));
    h.insert(h.begin() + long(end), field.begin(), field.end());
    return h;
}
Bytes with_comment(Bytes h, const Bytes &comment) {
    put16(h.data() + kSignatureLength + central::kCommentLength, uint16_t(comment.size()));
    h.insert(h.end(), comment.begin(), comment.end());
    return h;
}

const std::vector<SourceFile> kSmall = {{"a.txt", rtest::bytes_of("alpha\n")}, {"d/", {}}};
const uint32_t kEndSignatures[] = {kEndOfCentralDirSig, kZip64EndOfCentralDirSig, kZip64LocatorSig};

// Refused in every delivery and chunking, with words that name the cause.
void expect_refused(const Bytes &archive, const char *words, const std::string &what) {
    for (const Chunking &chunking : rtest::all_chunkings())
        for (Delivery delivery : rtest::kAllDeliveries) {
            Checked c = read_checked(archive, chunking, delivery);
            EXPECT_EQ(ZIP_ERR_FORMAT, c.verdict) << what << ", " << chunking.label() << ", " << label(delivery);
            EXPECT_TRUE(mentions(c, words)) << what << ": \"" << c.failure << "\", " << chunking.label();
        }
}

// Where the bytes are free, in comments and an unknown extra field, only the
// rule can refuse a signature; elsewhere a field it spoils may be refused
// first. No place after the entries takes one, but the true records.
TEST(DirectoryRule, NoEndRecordSignatureButAtTheTrueRecords) {
    for (bool zip64 : {true, false}) {
        Parts p = parts_of(rtest::write_archive(kSmall));
        const Bytes free_extra(8, 'x'), free_comment(24, 'c');
        p.centrals[0] = with_extra(p.centrals[0], rtest::extra_field(0xCAFE, free_extra));
        p.centrals[1] = with_comment(p.centrals[1], free_comment);
        p.comment = rtest::bytes_of("end comment.");
        p.zip64 = zip64;
        Bytes a = assemble(p);
        size_t directory = p.locals.size();
        ASSERT_EQ(ZIP_OK, read_checked(a, rtest::kWhole).verdict) << "zip64 " << zip64;

        // The free ranges: the unknown field's data, the last central
        // header's comment (which holds the 20 bytes before a plain end
        // record), the end record's comment.
        size_t extra_data = directory + p.centrals[0].size() - free_extra.size();
        size_t central_comment = directory + p.centrals[0].size() + p.centrals[1].size() - free_comment.size();
        size_t end_comment = a.size() - p.comment.size();
        auto is_free = [&](size_t at) {
            auto within = [at](size_t start, size_t length) { return at >= start && at + 4 <= start + length; };
            return within(extra_data, free_extra.size()) || within(central_comment, free_comment.size()) ||
                   within(end_comment, p.comment.size());
        };
        for (uint32_t signature : kEndSignatures)
            for (size_t at = directory + kSignatureLength; at + 4 <= a.size(); ++at) {
                if (vtest::le32(a, at) == signature) continue;  // the true record
                Bytes b = a;
                put32(b.data() + at, signature);
                for (const Chunking &chunking : rtest::all_chunkings()) {
                    Checked c = read_checked(b, chunking);
                    std::string where = "zip64 " + std::to_string(zip64) + ", signature " + std::to_string(signature) +
                                        " at " + std::to_string(at) + ", " + chunking.label();
                    EXPECT_EQ(ZIP_ERR_FORMAT, c.verdict) << where;
                    if (is_free(at)) {
                        EXPECT_TRUE(mentions(c, "signature stands at offset " + std::to_string(at)))
                            << where << ": " << c.failure;
                    }
                }
            }
    }
}

// The crafted archives that other readers, searching from the back, read
// otherwise than the stream.
TEST(DirectoryRule, AmbiguousShapesAreRefused) {
    const Parts base = parts_of(rtest::write_archive(kSmall));
    {
        // The end record's comment length is 0x4B50 ("PK") and its comment
        // begins 05 06: an end record signature 20 bytes into the true one.
        Parts p = base;
        p.comment = Bytes(0x4B50, 'c');
        p.comment[0] = 0x05;
        p.comment[1] = 0x06;
        expect_refused(assemble(p), "an end record signature stands at offset", "comment length spells PK");
    }
    {
        // Two ZIP64 fields in one central header: the first points
        // elsewhere, the last at the true local header.
        Parts p = base;
        Bytes &h = p.centrals[0];
        put32(h.data() + kSignatureLength + central::kLocalHeaderOffset, kZip64Marker);
        p.centrals[0] = with_extra(with_extra(h, rtest::zip64_field({1234})), rtest::zip64_field({0}));
        expect_refused(assemble(p), "two ZIP64 fields", "two ZIP64 fields");
    }
    {
        // A second ZIP64 end record as the first one's extensible data,
        // right before the locator.
        Parts p = base;
        Bytes whole = assemble(p);
        size_t record = whole.size() - kEndOfCentralDirLength - kZip64LocatorLength - zip64_end::kLength;
        p.zip64_extensible.assign(whole.begin() + long(record), whole.begin() + long(record + zip64_end::kLength));
        expect_refused(assemble(p), "size field says 100, not 44", "ZIP64 end record inside another");
    }
    {
        // A locator in the 20 bytes before a plain end record, inside the
        // last central header's comment.
        Parts p = base;
        p.zip64 = false;
        Bytes locator(kZip64LocatorLength);
        FieldWriter(locator.data()).u32(kZip64LocatorSig).u32(0).u64(0).u32(1);
        p.centrals.back() = with_comment(p.centrals.back(), locator);
        expect_refused(assemble(p), "a ZIP64 locator signature stands at offset", "locator before a plain end record");
    }
    {
        // Two Unicode Path fields, the second for the name the first gave.
        Parts p = base;
        Bytes &h = p.centrals[0];
        uint32_t upath_crc = rtest::crc_of("alpha.txt");
        p.centrals[0] = with_extra(h, rtest::unicode_path_field(".bashrc", upath_crc));
        expect_refused(assemble(p), "two Unicode Path fields", "two Unicode Path fields");
    }
}

// Zeros may pad the input to the next multiple of 10,240 bytes, as a tar
// writer pads a pipe's output; nothing else may follow the end record.
TEST(DirectoryRule, ZeroPaddingToTheBlockAndNothingElse) {
    Bytes archive = rtest::write_archive(kSmall);
    size_t to_block = 10240 - archive.size() % 10240;
    struct Case {
        const char *what;
        Bytes after;
        int32_t verdict;
        std::string words;
    };
    Bytes stray = Bytes(to_block, 0);
    stray[to_block / 2] = 'x';
    const Case cases[] = {
        {"zeros to the block", Bytes(to_block, 0), ZIP_OK, ""},
        {"fewer zeros", Bytes(to_block / 2, 0), ZIP_OK, ""},
        {"a zero past the block", Bytes(to_block + 1, 0), ZIP_ERR_FORMAT,
         std::to_string(to_block + 1) + " zero bytes follow the end record"},
        {"a byte among the zeros", stray, ZIP_ERR_FORMAT,
         std::to_string(to_block) + " bytes that are not zero padding"},
        {"an end record after the zeros", rtest::cat({Bytes(16, 0), Bytes(archive.end() - 22, archive.end())}),
         ZIP_ERR_FORMAT, "38 bytes that are not zero padding"},
    };
    for (const Case &c : cases)
        for (const Chunking &chunking : rtest::all_chunkings()) {
            Checked got = read_checked(rtest::cat({archive, c.after}), chunking);
            EXPECT_EQ(c.verdict, got.verdict) << c.what << ", " << chunking.label();
            EXPECT_TRUE(mentions(got, c.words)) << c.what << ": " << got.failure;
        }
}

// The sums miss nothing that the count and the end records cannot see: two
// headers of the same length, the first listed twice and the second not at
// all, leave every size and count right.
TEST(DirectoryRule, AHeaderDoubledWhileAnotherIsMissing) {
    Parts p = parts_of(rtest::write_archive({{"a.txt", rtest::bytes_of("1\n")}, {"b.txt", rtest::bytes_of("2\n")}}));
    ASSERT_EQ(p.centrals[0].size(), p.centrals[1].size());
    Parts doubled = p;
    doubled.centrals[1] = p.centrals[0];
    expect_refused(assemble(doubled), "the central directory lists an entry that was not streamed", "doubled");
    Parts renamed = p;  // each header names the other's entry
    for (size_t i = 0; i < 2; ++i)
        for (size_t at = 0; at + 5 <= renamed.centrals[i].size(); ++at)
            if (std::memcmp(renamed.centrals[i].data() + at, i == 0 ? "a.txt" : "b.txt", 5) == 0)
                renamed.centrals[i][at] = i == 0 ? 'b' : 'a';
    expect_refused(assemble(renamed), "a central header describes its entry otherwise", "names swapped");
    Parts swapped = p;
    std::swap(swapped.centrals[0], swapped.centrals[1]);
    for (const Chunking &chunking : rtest::all_chunkings())
        EXPECT_EQ(ZIP_OK, read_checked(assemble(swapped), chunking).verdict)
            << "in another order, " << chunking.label();
}


// Each refusal names its one cause, in the words the tool prints.
TEST(DirectoryRule, EveryRefusalNamesItsCause) {
    const Parts base = parts_of(rtest::write_archive(kSmall));
    auto central = [](Parts &p, size_t field) { return p.centrals[0].data() + kSignatureLength + field; };
    // The assembled archive with one bit of an end record's field changed.
    auto flipped = [](size_t (*field)(const Bytes &, size_t), size_t at) {
        return [field, at](Parts p) {
            Bytes a = assemble(p);
            a[field(a, at)] ^= 1;
            return a;
        };
    };
    struct Case {
        const char *what;
        std::function<Bytes(Parts)> make;
        int32_t verdict;
        const char *words;
    };
    const Case cases[] = {
        {"a header missing", [](Parts p) { p.centrals.pop_back(); return assemble(p); }, ZIP_ERR_FORMAT,
         "the number of central headers (1) differs from the number of streamed entries (2)"},
        {"another CRC-32",
         [&](Parts p) { central(p, central::kCrc32)[0] ^= 1; return assemble(p); }, ZIP_ERR_FORMAT,
         "a central header describes its entry otherwise than its local header"},
        {"another disk",
         [&](Parts p) { put16(central(p, central::kDiskNumberStart), 2); return assemble(p); }, ZIP_ERR_FORMAT,
         "a central header places its entry on disk 2"},
        {"a NUL in the name", [&](Parts p) { central(p, central::kLength)[0] = 0; return assemble(p); },
         ZIP_ERR_FORMAT, "a central header's name holds a NUL byte"},
        {"the end record's count", flipped(end_field, end_record::kEntriesTotal), ZIP_ERR_FORMAT,
         "the end record disagrees with the central directory"},
        {"the locator's offset", flipped(locator_field, zip64_locator::kEndRecordOffset), ZIP_ERR_FORMAT,
         "the ZIP64 locator does not point at the ZIP64 end record"},
        {"the ZIP64 end record's offset", flipped(zip64_end_field, zip64_end::kDirectoryOffset), ZIP_ERR_FORMAT,
         "the ZIP64 end record disagrees with the central directory"},
        {"a data descriptor among the headers",
         [](Parts p) {
             put32(p.centrals[1].data(), kDataDescriptorSig);
             return assemble(p);
         },
         ZIP_ERR_FORMAT, "begin no record"},
        {"cut inside the directory",
         [](Parts p) {
             Bytes a = assemble(p);
             a.resize(p.locals.size() + 30);
             return a;
         },
         ZIP_ERR_TRUNCATED, "the input ends inside the central directory"},
        {"cut inside the end record",
         [](Parts p) {
             Bytes a = assemble(p);
             a.pop_back();
             return a;
         },
         ZIP_ERR_TRUNCATED, "the input ends inside the end records"},
        {"cut inside the comment",
         [](Parts p) {
             p.comment = rtest::bytes_of("comment");
             Bytes a = assemble(p);
             a.pop_back();
             return a;
         },
         ZIP_ERR_TRUNCATED, "the input ends inside the end record's comment"},
    };
    for (const Case &c : cases)
        for (const Chunking &chunking : {rtest::kWhole, rtest::kOneByte}) {
            Checked got = read_checked(c.make(base), chunking);
            EXPECT_EQ(c.verdict, got.verdict) << c.what << ", " << chunking.label();
            EXPECT_TRUE(mentions(got, c.words)) << c.what << ": " << got.failure;
        }
}

// A Unicode Path field is passed over where flag bit 11 says the name field
// is UTF-8 already, in the local and the central header alike; a header
// whose bit 11 the other lacks names the entry otherwise.
TEST(DirectoryRule, UnicodePathUnderFlagBit11) {
    Bytes archive = rtest::write_archive({{"a.txt", rtest::bytes_of("alpha\n")}});
    size_t directory = split(archive).directory;
    // The Unicode Path fields, after each name field, say "b.txt"; their
    // CRC-32 still belongs to the name field "a.txt".
    std::vector<size_t> names;
    for (size_t at = 0; at + 5 <= archive.size(); ++at)
        if (std::memcmp(archive.data() + at, "a.txt", 5) == 0) names.push_back(at);
    ASSERT_EQ(4u, names.size());
    archive[names[1]] = archive[names[3]] = 'b';
    const size_t local_flags = rtest::kLocal + local::kFlags;
    const size_t central_flags = central_field({archive, directory}, central::kFlags);
    struct Case {
        const char *what;
        bool local_bit, central_bit;
        int32_t verdict;
        const char *name;
    };
    const Case cases[] = {
        {"neither", false, false, ZIP_OK, "b.txt"},
        {"both", true, true, ZIP_OK, "a.txt"},
        {"the central header alone", false, true, ZIP_ERR_FORMAT, "b.txt"},
        {"the local header alone", true, false, ZIP_ERR_FORMAT, "a.txt"},
    };
    for (const Case &c : cases) {
        Bytes a = archive;
        if (c.local_bit) a[local_flags + 1] |= kFlagUtf8Name >> 8;
        if (c.central_bit) a[central_flags + 1] |= kFlagUtf8Name >> 8;
        for (const Chunking &chunking : rtest::all_chunkings()) {
            rtest::Recorder reader;
            reader.set_check_central_directory(true);
            rtest::Outcome o = rtest::read_with(reader, a, chunking);
            ASSERT_EQ(1u, o.entries.size()) << c.what;
            EXPECT_EQ(c.name, o.entries[0].name) << c.what;
            EXPECT_EQ(c.verdict, o.close) << c.what << ", " << chunking.label();
        }
    }
}

// bsdtar writing to a pipe pads its output with zeros to a 10,240-byte block.
TEST(DirectoryRule, BsdtarToAPipe) {
    if (!vtest::have_command("bsdtar")) GTEST_SKIP() << "bsdtar is not installed";
    vtest::TempDir dir;
    vtest::write_file(dir / "a.txt", rtest::bytes_of("hello\n"));
    std::string output;
    ASSERT_EQ(0, vtest::run("cd '" + dir.path() +
                                "' && bsdtar --format zip --options zip:compression=store -cf - a.txt | cat > out.zip",
                            &output))
        << output;
    Bytes archive = vtest::read_file(dir / "out.zip");
    ASSERT_EQ(0u, archive.size() % 10240);
    for (const Chunking &chunking : rtest::all_chunkings())
        for (Delivery delivery : rtest::kAllDeliveries)
            EXPECT_EQ(ZIP_OK, read_checked(archive, chunking, delivery).verdict) << chunking.label();
}

// zip -s writes a split archive of one segment when everything fits: it
// begins with the spanning marker, which its offsets count.
TEST(DirectoryRule, OneSegmentOfASplitArchive) {
    if (!vtest::have_command("zip")) GTEST_SKIP() << "zip is not installed";
    vtest::TempDir dir;
    vtest::write_file(dir / "a.txt", rtest::bytes_of("hello\n"));
    vtest::write_file(dir / "b.bin", vtest::pattern(3000));
    std::string output;
    ASSERT_EQ(0, vtest::run("cd '" + dir.path() + "' && zip -q -0 -s 10m out.zip a.txt b.bin", &output)) << output;
    Bytes archive = vtest::read_file(dir / "out.zip");
    ASSERT_EQ(kDataDescriptorSig, vtest::le32(archive, 0)) << "no spanning marker";
    for (const Chunking &chunking : rtest::all_chunkings())
        for (Delivery delivery : rtest::kAllDeliveries) {
            rtest::Recorder reader;
            reader.use(delivery);
            reader.set_check_central_directory(true);
            rtest::Outcome o = rtest::read_with(reader, archive, chunking);
            EXPECT_EQ(ZIP_OK, o.close) << chunking.label() << ", " << label(delivery) << ": "
                                       << (reader.directory_failure() ? reader.directory_failure() : "");
            ASSERT_EQ(2u, o.entries.size());
            EXPECT_EQ("b.bin", o.entries[1].name);
        }
    // Cut after the marker, the offsets are off by its 4 bytes.
    Bytes unmarked(archive.begin() + 4, archive.end());
    EXPECT_EQ(ZIP_ERR_FORMAT, read_checked(unmarked, rtest::kWhole).verdict);
}

// ---- The central callback ----

struct Handed {
    uint64_t header_offset;
    std::string name;
    uint16_t version_made_by, flags, method;
    uint32_t external_attributes, crc32;
    uint64_t compressed_size, uncompressed_size;
    int64_t mtime;
};

// A reader that keeps what the central callback hands over, and what
// file_begin saw of each entry.
struct Collector : rtest::Recorder {
    std::vector<Handed> handed;
    std::vector<uint64_t> begun_at;
    std::vector<int64_t> begun_mtime;
    int32_t answer = 0;
    int32_t reentry = ZIP_OK;
    Collector() {
        set_check_central_directory(true);
        set_central_callback(
            [](void *user, const varkel_central_entry *e) {
                Collector &c = *static_cast<Collector *>(user);
                c.handed.push_back({e->header_offset, e->name, e->version_made_by, e->flags, e->method,
                                    e->external_attributes, e->crc32, e->compressed_size, e->uncompressed_size,
                                    e->mtime});
                c.reentry = c.close();
                return c.answer;
            },
            this);
        hook = [this](rtest::Callback at) {
            if (at != rtest::Callback::Begin) return;
            begun_at.push_back(entry_header_offset());
            begun_mtime.push_back(entry_mtime());
        };
    }
};

TEST(CentralCallback, HandsOverEachHeaderAsItIsRead) {
    for (const char *password : {static_cast<const char *>(nullptr), "pw"}) {
        Bytes archive = rtest::write_archive(kFiles, password);
        for (const Chunking &chunking : rtest::all_chunkings()) {
            Collector c;
            if (password != nullptr) {
                ASSERT_EQ(ZIP_OK, c.set_password(password));
            }
            rtest::Outcome o = rtest::read_with(c, archive, chunking);
            ASSERT_EQ(ZIP_OK, o.close) << chunking.label();
            ASSERT_EQ(kFiles.size(), c.handed.size());
            for (size_t i = 0; i < kFiles.size(); ++i) {
                const Handed &h = c.handed[i];
                const SourceFile &f = kFiles[i];
                uint64_t stored = f.contents.size() + (password != nullptr ? kEncryptionHeaderLength : 0);
                EXPECT_EQ(c.begun_at[i], h.header_offset) << f.name;
                EXPECT_EQ(f.name, h.name);
                EXPECT_EQ(kVersionMadeBy, h.version_made_by);
                EXPECT_EQ(stored != f.contents.size(), (h.flags & kFlagEncrypted) != 0) << f.name;
                EXPECT_EQ(kMethodStored, h.method);
                EXPECT_EQ(f.is_dir() ? kExternalAttrDirectory : kExternalAttrFile, h.external_attributes);
                EXPECT_EQ(vtest::crc32_of(f.contents), h.crc32) << f.name;
                EXPECT_EQ(stored, h.compressed_size) << f.name;
                EXPECT_EQ(f.contents.size(), h.uncompressed_size) << f.name;
                EXPECT_EQ(c.begun_mtime[i], h.mtime) << f.name;
            }
            EXPECT_EQ(ZIP_ERR_FAILED, c.reentry) << "close() inside the callback";
        }
    }
}

// The extended timestamp field of a central header gives the time; without
// one the DOS time counts, as local time.
TEST(CentralCallback, TimeFromTheExtendedTimestamp) {
    Parts p = parts_of(rtest::write_archive(kSmall));
    Bytes stamp(5);
    FieldWriter(stamp.data()).u8(0x01).u32(1700000000);
    p.centrals[0] = with_extra(p.centrals[0], rtest::extra_field(0x5455, stamp));
    Collector c;
    ASSERT_EQ(ZIP_OK, rtest::read_with(c, assemble(p), rtest::kWhole).close);
    ASSERT_EQ(2u, c.handed.size());
    EXPECT_EQ(1700000000, c.handed[0].mtime);
    EXPECT_EQ(c.begun_mtime[1], c.handed[1].mtime);
}

// With the Unicode Path fields spoilt, the name is the CP437 name field:
// the callback gives it as file_begin does, raw or, under set_utf8_names,
// decoded.
TEST(CentralCallback, TheNameAsFileBeginReceivesIt) {
    Bytes archive = rtest::write_archive({{"caf\xC3\xA9.txt", rtest::bytes_of("x")}});
    const uint8_t unicode_path[] = {uint8_t(kUnicodePathExtraId), uint8_t(kUnicodePathExtraId >> 8)};
    size_t spoilt = 0;
    for (size_t at = 0; at + kUnicodePathHeadLength <= archive.size(); ++at)
        if (std::memcmp(archive.data() + at, unicode_path, 2) == 0 && archive[at + kExtraHeaderLength] == 1) {
            archive[at + kExtraHeaderLength + 1] ^= 0xFF;  // its name CRC-32
            ++spoilt;
        }
    ASSERT_EQ(2u, spoilt);
    for (bool utf8 : {false, true}) {
        Collector c;
        c.set_utf8_names(utf8);
        rtest::Outcome o = rtest::read_with(c, archive, rtest::kWhole);
        ASSERT_EQ(ZIP_OK, o.close) << c.directory_failure();
        ASSERT_EQ(1u, c.handed.size());
        EXPECT_EQ(utf8 ? "caf\xC3\xA9.txt" : "caf\x82.txt", c.handed[0].name);
        EXPECT_EQ(o.entries[0].name, c.handed[0].name);
    }
}

// A refusal stops the reader as a callback's does; the check itself refused
// nothing.
TEST(CentralCallback, ARefusalStopsTheReader) {
    Bytes archive = rtest::write_archive(kSmall);
    for (int32_t answer : {-42, 1}) {
        Collector c;
        c.answer = answer;
        rtest::Outcome o = rtest::read_with(c, archive, rtest::kWhole);
        int32_t want = answer < 0 ? answer : ZIP_ERR_FAILED;
        EXPECT_EQ(want, o.data);
        EXPECT_EQ(want, o.close);
        EXPECT_EQ(1u, c.handed.size());
        EXPECT_EQ(nullptr, c.directory_failure());
    }
}

}  // namespace
