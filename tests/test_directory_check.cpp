// The central directory check on its own: archives of our writer whose local
// records are walked here and whose directory and end records are fed in
// several chunkings, as written and with one field changed.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "test_reader_util.h"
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

}  // namespace
