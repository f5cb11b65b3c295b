// AES entries through our writer and reader: every size class in every
// chunking and delivery, the records as written, what a changed or cut entry
// gives, and archives exchanged with 7zz and bsdtar.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "test_reader_util.h"
#include "zip_aes.h"
#include "zip_format.h"

using namespace rtest;
using namespace varkel::zipfmt;

namespace {

#define REQUIRE_AES()                                                                  \
    do {                                                                               \
        if (!varkel::aes::available()) GTEST_SKIP() << "this build has no AES support"; \
    } while (0)

constexpr const char *kPassword = "correct horse";

// How the writer is given each file.
enum class Source { AddFile, AddStream, MemoryStream, Flat };
const char *label(Source s) {
    switch (s) {
    case Source::AddFile: return "add_file";
    case Source::AddStream: return "add_stream";
    case Source::MemoryStream: return "add_stream of memory";
    case Source::Flat: return "zip_store_stream_add_file";
    }
    return "?";
}

int32_t add_one(varkel::VarkelZip &zip, const std::string &path, const SourceFile &f, Source source) {
    if (source == Source::AddFile) return zip.add_file(path.c_str(), f.name.c_str());
    FILE *in = nullptr;
    Bytes copy = f.contents;
    if (source == Source::AddStream) in = fopen(path.c_str(), "rb");
    // A memory stream has no status: its size comes from reading it.
    else if (!copy.empty()) in = fmemopen(copy.data(), copy.size(), "rb");
    else in = fopen("/dev/null", "rb");
    if (in == nullptr) return ZIP_ERR_OPEN;
    int32_t rc = zip.add_stream(in, f.name.c_str(), 0, 0644);
    fclose(in);
    return rc;
}

// The same through the flat interface.
Bytes write_flat_aes_archive(const std::vector<SourceFile> &files, const char *password) {
    vtest::TempDir dir;
    vtest::CaptureStream out;
    zip_store_stream *handle = zip_store_stream_start(out.fp());
    EXPECT_EQ(zip_store_stream_set_password(handle, password), ZIP_OK);
    EXPECT_EQ(zip_store_stream_set_encryption(handle, VARKEL_ENCRYPTION_AES256), ZIP_OK);
    for (size_t i = 0; i < files.size(); ++i) {
        std::string path = dir / std::to_string(i);
        if (files[i].is_dir()) {
            EXPECT_EQ(vtest::run("mkdir '" + path + "'"), 0);
            zip_store_stream_dir *node = nullptr;
            std::string name = files[i].name.substr(0, files[i].name.size() - 1);
            EXPECT_EQ(zip_store_stream_add_dir(handle, &node, nullptr, name.c_str(), path.c_str()), ZIP_OK);
        } else {
            vtest::write_file(path, files[i].contents);
            EXPECT_EQ(zip_store_stream_add_file(handle, nullptr, files[i].name.c_str(), path.c_str()), ZIP_OK);
        }
    }
    EXPECT_EQ(zip_store_stream_end(handle), ZIP_OK);
    return out.bytes();
}

Bytes write_aes_archive(const std::vector<SourceFile> &files, const char *password = kPassword,
                        Source source = Source::AddFile) {
    if (source == Source::Flat) return write_flat_aes_archive(files, password);
    return rtest::write_archive(
        files, password, [](varkel::VarkelZip &zip) { EXPECT_EQ(zip.set_encryption(VARKEL_ENCRYPTION_AES256), ZIP_OK); },
        [source](varkel::VarkelZip &zip, const std::string &path, const SourceFile &f) {
            int32_t rc = add_one(zip, path, f, source);
            EXPECT_EQ(rc, ZIP_OK) << f.name << " by " << label(source);
            return rc;
        });
}

const std::vector<SourceFile> &size_classes() {
    static const std::vector<SourceFile> files = {
        {"empty", {}},
        {"one", {0x5A}},
        {"fifteen", vtest::pattern(15, 1)},
        {"sixteen", vtest::pattern(16, 2)},
        {"seventeen", vtest::pattern(17, 3)},
        {"dir/", {}},
        {"dir/64k.bin", vtest::pattern(0x10000, 4)},
    };
    return files;
}

TEST(AesEntries, RoundTripEverySizeInEveryChunkingAndDelivery) {
    REQUIRE_AES();
    for (Source source : {Source::AddFile, Source::AddStream, Source::MemoryStream, Source::Flat})
        for (const char *password : {kPassword, ""}) {
            Bytes archive = write_aes_archive(size_classes(), password, source);
            Outcome expected{expected_entries(size_classes()), ZIP_OK, ZIP_OK};
            for (const Chunking &chunking : all_chunkings())
                expect_in_every_delivery(archive, chunking, password, expected,
                                         std::string(label(source)) + ", password \"" + password + "\"");
        }
}

// With the central directory check on, the AES field of each local header
// must be that of its central header.
TEST(AesEntries, CentralDirectoryCheckComparesTheAesField) {
    REQUIRE_AES();
    const Bytes archive = write_aes_archive(size_classes());
    Outcome expected{expected_entries(size_classes()), ZIP_OK, ZIP_OK};
    Switches check;
    check.check_directory = true;
    for (const Chunking &chunking : all_chunkings())
        expect_in_every_delivery(archive, chunking, kPassword, expected, "checked", check);

    // The last AES field is a central header's: say AE-1 there.
    const Bytes field_head = {0x01, 0x99, 0x07, 0x00, 0x02, 0x00};
    auto at = std::find_end(archive.begin(), archive.end(), field_head.begin(), field_head.end());
    ASSERT_NE(at, archive.end());
    Bytes changed = archive;
    changed[size_t(at - archive.begin()) + 4] = 0x01;
    Outcome read = read_archive(changed, kWhole, kPassword, Delivery::Runs, check);
    EXPECT_EQ(read.close, ZIP_ERR_FORMAT);
}

// A memory stream beyond the buffer is read twice, as unencrypted ones are.
TEST(AesEntries, StreamWithoutStatusLargerThanTheBuffer) {
    REQUIRE_AES();
    std::vector<SourceFile> files = {{"big", vtest::pattern(200000, 5)}};
    Bytes archive = write_aes_archive(files, kPassword, Source::MemoryStream);
    EXPECT_EQ(read_archive(archive, Chunking{Chunking::Random, 0, 3}, kPassword, Delivery::Runs),
              (Outcome{expected_entries(files), ZIP_OK, ZIP_OK}));
}

// Names only, AES entries are listed without a password, and the accessors
// name the encryption and the method inside it.
TEST(AesEntries, NamesOnlyWithoutPasswordAndAccessors) {
    REQUIRE_AES();
    Bytes archive = write_aes_archive(size_classes());
    for (Delivery delivery : {Delivery::NamesOnly, Delivery::Bytes}) {
        Recorder reader;
        reader.use(delivery);
        if (delivery != Delivery::NamesOnly) {
            ASSERT_EQ(reader.set_password(kPassword), ZIP_OK);
        }
        std::vector<std::pair<int32_t, uint16_t>> seen;
        reader.hook = [&](Callback at) {
            if (at == Callback::Begin) seen.push_back({reader.entry_encryption(), reader.entry_method()});
        };
        Outcome o = read_with(reader, archive, kWhole);
        Outcome want{expected_entries(size_classes()), ZIP_OK, ZIP_OK};
        EXPECT_EQ(o, delivery == Delivery::NamesOnly ? without_data(want) : want);
        ASSERT_EQ(seen.size(), size_classes().size());
        for (auto &s : seen) EXPECT_EQ(s, std::make_pair(int32_t(VARKEL_ENCRYPTION_AES256), uint16_t(0)));
    }
}

// One AES-256 entry of 7zz ("known answer\n" under "secret"): what its own
// cipher made, read by ours; a build without AES refuses it by name and
// still lists it, and refuses to write AES.
const char kSevenZipArchive[] =
    "504b0304330001006300af6d6f5800000000290000000d00000007000b006b61742e7478740199070002004145030000"
    "bb4c92408ecc86f43b0266cacbc0e17d02954304cced42cbfcac04fc64a1702ad79d78991d08859a46504b01023f0333"
    "0001006300af6d6f5800000000290000000d00000007002f000000000000002080a481000000006b61742e7478740a00"
    "200000000000010018000079490bdf76da01000000000000000000000000000000000199070002004145030000504b05"
    "06000000000100010064000000590000000000";

Bytes from_hex(const char *text) {
    Bytes out;
    for (size_t i = 0; text[i] != 0 && text[i + 1] != 0; i += 2)
        out.push_back(uint8_t(std::stoul(std::string(text + i, 2), nullptr, 16)));
    return out;
}

TEST(AesEntries, ArchiveOfAnotherCipher) {
    const Bytes archive = from_hex(kSevenZipArchive);
    const Outcome known{{entry("kat.txt", "known answer\n")}, ZIP_OK, ZIP_OK};
    EXPECT_EQ(read_archive(archive, kWhole, nullptr, Delivery::NamesOnly), without_data(known));
    if (varkel::aes::available()) {
        for (const Chunking &chunking : all_chunkings())
            EXPECT_EQ(read_archive(archive, chunking, "secret"), known) << chunking.label();
        return;
    }
    Recorder reader;
    ASSERT_EQ(reader.set_password("secret"), ZIP_OK);
    EXPECT_EQ(read_with(reader, archive, kWhole), (Outcome{{}, ZIP_ERR_FAILED, ZIP_ERR_FAILED}));
    EXPECT_STREQ(reader.entry_name(), "kat.txt");
    EXPECT_EQ(reader.entry_encryption(), VARKEL_ENCRYPTION_AES256);
    vtest::CaptureStream out;
    varkel::VarkelZip zip(out.fp());
    EXPECT_EQ(zip.set_encryption(VARKEL_ENCRYPTION_AES256), ZIP_ERR_FAILED);
    EXPECT_EQ(zip.close(), ZIP_OK);
}

// Names only, a caller may step over an AES entry's data itself: what
// skippable_bytes() offers is the data alone, and the code after it is
// still read, so the next entry begins where it should.
TEST(AesEntries, NamesOnlySkipsTheDataAndReadsOn) {
    REQUIRE_AES();
    Bytes archive = write_aes_archive(size_classes());
    Recorder reader;
    reader.use(Delivery::NamesOnly);
    uint64_t skipped = 0;
    for (size_t at = 0; at < archive.size();) {
        ASSERT_EQ(reader.data(&archive[at], 1), ZIP_OK);
        ++at;
        uint64_t skippable = reader.skippable_bytes();
        if (skippable == 0) continue;
        ASSERT_EQ(reader.skip_bytes(skippable), ZIP_OK);
        at += size_t(skippable);
        skipped += skippable;
    }
    EXPECT_EQ(reader.close(), ZIP_OK);
    EXPECT_EQ(reader.entries.size(), size_classes().size());
    for (const EntryLog &e : reader.entries) EXPECT_EQ(e.status, std::optional<int32_t>(ZIP_OK)) << e.name;
    EXPECT_GT(skipped, 0x10000u - 64);
}

// ---- The records as written ----

struct Record {
    size_t at;  // of the signature
    uint16_t version, flags, method;
    uint32_t crc;
    uint64_t compressed, uncompressed;
    size_t name_length, extra_at, extra_length;
};

Record local_record(const Bytes &b, size_t at) {
    Record r{at, vtest::le16(b, at + 4), vtest::le16(b, at + 6), vtest::le16(b, at + 8), vtest::le32(b, at + 14),
             vtest::le32(b, at + 18), vtest::le32(b, at + 22), vtest::le16(b, at + 26), 0, vtest::le16(b, at + 28)};
    r.extra_at = at + 30 + r.name_length;
    return r;
}

// The data of the extra field `id` in [at, at + length), or nothing.
Bytes find_field(const Bytes &b, size_t at, size_t length, uint16_t id) {
    for (size_t p = at; p + 4 <= at + length; p += 4 + vtest::le16(b, p + 2))
        if (vtest::le16(b, p) == id) return Bytes(b.begin() + p + 4, b.begin() + p + 4 + vtest::le16(b, p + 2));
    return {};
}

// Method 99 and AE-2's CRC-32 of 0 in both headers, the field in both, and
// salt, verifier, data and code counted in the compressed size, which is
// where the next record begins.
TEST(AesEntries, RecordsAsWritten) {
    REQUIRE_AES();
    const Bytes ae2_field = {0x02, 0x00, 'A', 'E', 0x03, 0x00, 0x00};
    Bytes archive = write_aes_archive(size_classes());
    size_t at = 0;
    for (const SourceFile &f : size_classes()) {
        SCOPED_TRACE(f.name);
        ASSERT_EQ(vtest::le32(archive, at), kLocalFileHeaderSig);
        Record r = local_record(archive, at);
        EXPECT_EQ(r.version, 51);
        EXPECT_EQ(r.flags, kFlagEncrypted);
        EXPECT_EQ(r.method, 99);
        EXPECT_EQ(r.crc, 0u);
        EXPECT_EQ(r.uncompressed, f.contents.size());
        EXPECT_EQ(r.compressed, f.contents.size() + 16 + 2 + 10);
        EXPECT_EQ(find_field(archive, r.extra_at, r.extra_length, 0x9901), ae2_field);
        at = r.extra_at + r.extra_length + r.compressed;
    }
    for (const SourceFile &f : size_classes()) {
        SCOPED_TRACE("central " + f.name);
        ASSERT_EQ(vtest::le32(archive, at), kCentralHeaderSig);
        EXPECT_EQ(vtest::le16(archive, at + 6), 51);
        EXPECT_EQ(vtest::le16(archive, at + 10), 99);
        EXPECT_EQ(vtest::le32(archive, at + 16), 0u);
        EXPECT_EQ(vtest::le32(archive, at + 20), f.contents.size() + 28);
        size_t name = vtest::le16(archive, at + 28), extra = vtest::le16(archive, at + 30);
        EXPECT_EQ(find_field(archive, at + 46 + name, extra, 0x9901), ae2_field);
        at += 46 + name + extra + vtest::le16(archive, at + 32);
    }
}

// The choice: traditional (the default) or AES-256, nothing else; entries
// follow the choice made when they are added.
TEST(AesEntries, SetEncryption) {
    REQUIRE_AES();
    vtest::CaptureStream out;
    varkel::VarkelZip zip(out.fp());
    for (int32_t refused : {VARKEL_ENCRYPTION_NONE, VARKEL_ENCRYPTION_AES128, VARKEL_ENCRYPTION_AES192, 99})
        EXPECT_EQ(zip.set_encryption(refused), ZIP_ERR_FAILED) << refused;
    vtest::TempDir dir;
    vtest::write_file(dir / "f", bytes_of("data"));
    ASSERT_EQ(zip.set_password("pw"), ZIP_OK);
    ASSERT_EQ(zip.add_file((dir / "f").c_str(), "traditional"), ZIP_OK);
    ASSERT_EQ(zip.set_encryption(VARKEL_ENCRYPTION_AES256), ZIP_OK);
    ASSERT_EQ(zip.add_file((dir / "f").c_str(), "aes"), ZIP_OK);
    ASSERT_EQ(zip.set_encryption(VARKEL_ENCRYPTION_TRADITIONAL), ZIP_OK);
    ASSERT_EQ(zip.add_file((dir / "f").c_str(), "traditional again"), ZIP_OK);
    ASSERT_EQ(zip.close(), ZIP_OK);
    std::vector<uint16_t> methods;
    for (size_t at = 0; vtest::le32(out.bytes(), at) == kLocalFileHeaderSig;) {
        Record r = local_record(out.bytes(), at);
        methods.push_back(r.method);
        at = r.extra_at + r.extra_length + r.compressed;
    }
    EXPECT_EQ(methods, (std::vector<uint16_t>{0, 99, 0}));
    EXPECT_EQ(read_archive(out.bytes(), kWhole, "pw"),
              (Outcome{{entry("traditional", "data"), entry("aes", "data"), entry("traditional again", "data")},
                       ZIP_OK,
                       ZIP_OK}));
}

// The header's sizes come from the file's status, so a file whose status
// says otherwise than its bytes is refused, as one that changed is: a
// kernel file with a size of 0 that holds text.
TEST(AesEntries, SourceThatDisagreesWithItsStatus) {
    REQUIRE_AES();
    const char *path = "/proc/self/status";
    struct stat st;
    if (stat(path, &st) != 0 || st.st_size != 0) GTEST_SKIP() << path << " is not a file of size 0 here";
    vtest::CaptureStream out;
    varkel::VarkelZip zip(out.fp());
    ASSERT_EQ(zip.set_password("pw"), ZIP_OK);
    EXPECT_EQ(zip.add_file(path, "traditional"), ZIP_OK);  // read for its size first
    ASSERT_EQ(zip.set_encryption(VARKEL_ENCRYPTION_AES256), ZIP_OK);
    EXPECT_EQ(zip.add_file(path, "aes"), ZIP_ERR_CRC);
    EXPECT_EQ(zip.close(), ZIP_OK);
}

// Keys derived ahead on other threads: every entry reads back, no salt
// comes twice, and a new password or thread count takes effect from the
// next entry (the first 12 entries read with "a", the next is refused).
TEST(AesEntries, KeysDerivedAheadOnOtherThreads) {
    REQUIRE_AES();
    vtest::TempDir dir;
    vtest::CaptureStream out;
    varkel::VarkelZip zip(out.fp());
    ASSERT_EQ(zip.set_password("a"), ZIP_OK);
    ASSERT_EQ(zip.set_encryption(VARKEL_ENCRYPTION_AES256), ZIP_OK);
    zip.set_key_threads(3);
    std::vector<EntryLog> first;
    for (int i = 0; i < 24; ++i) {
        if (i == 6) zip.set_key_threads(16);
        if (i == 9) zip.set_key_threads(0);
        if (i == 10) zip.set_key_threads(2);
        if (i == 12) {
            ASSERT_EQ(zip.set_password("b"), ZIP_OK);
        }
        std::string name = "f" + std::to_string(i);
        Bytes data = vtest::pattern(size_t(i) * 37, uint32_t(i));
        vtest::write_file(dir / name, data);
        ASSERT_EQ(zip.add_file((dir / name).c_str(), name.c_str()), ZIP_OK);
        if (i < 12) first.push_back(entry(name, data));
    }
    ASSERT_EQ(zip.close(), ZIP_OK);
    EXPECT_EQ(read_archive(out.bytes(), Chunking{Chunking::Random, 0, 5}, "a"),
              (Outcome{first, ZIP_ERR_PASSWORD, ZIP_ERR_PASSWORD}));
    std::vector<Bytes> salts;
    for (size_t at = 0; vtest::le32(out.bytes(), at) == kLocalFileHeaderSig;) {
        Record r = local_record(out.bytes(), at);
        size_t salt_at = r.extra_at + r.extra_length;
        salts.emplace_back(out.bytes().begin() + salt_at, out.bytes().begin() + salt_at + 16);
        at = salt_at + r.compressed;
    }
    ASSERT_EQ(salts.size(), 24u);
    std::sort(salts.begin(), salts.end());
    EXPECT_EQ(std::adjacent_find(salts.begin(), salts.end()), salts.end()) << "a salt came twice";
}

// Keys derived ahead by the reader from the salts queued behind the current
// entry: the same story in every chunking, a wrong password still refused,
// and a salt changed in the queue (the third entry's) refused by its
// verifier rather than served keys derived for another salt.
TEST(AesEntries, ReaderKeysDerivedAhead) {
    REQUIRE_AES();
    std::vector<SourceFile> files;
    for (int i = 0; i < 30; ++i) files.push_back({"f" + std::to_string(i), vtest::pattern(size_t(i) * 13, uint32_t(i))});
    const Bytes archive = write_aes_archive(files);
    auto read_ahead = [](const Bytes &bytes, const Chunking &chunking, const char *password) {
        Recorder reader;
        reader.set_key_threads(4);
        EXPECT_EQ(reader.set_password(password), ZIP_OK);
        return read_with(reader, bytes, chunking);
    };
    for (const Chunking &chunking : all_chunkings())
        EXPECT_EQ(read_ahead(archive, chunking, kPassword), (Outcome{expected_entries(files), ZIP_OK, ZIP_OK}))
            << chunking.label();
    Outcome wrong = read_ahead(archive, kWhole, "wrong horse");
    EXPECT_TRUE(wrong.data == ZIP_ERR_PASSWORD || wrong.data == ZIP_ERR_CRC) << wrong;
    Bytes changed = archive;
    size_t at = 0;
    for (int i = 0; i < 2; ++i) {
        Record r = local_record(changed, at);
        at = r.extra_at + r.extra_length + r.compressed;
    }
    Record third = local_record(changed, at);
    changed[third.extra_at + third.extra_length] ^= 0x01;
    Outcome o = read_ahead(changed, kWhole, kPassword);
    ASSERT_GE(o.entries.size(), 2u);
    EXPECT_EQ(o.entries[1], expected_entries(files)[1]);
    EXPECT_TRUE(o.data == ZIP_ERR_PASSWORD || o.data == ZIP_ERR_CRC) << o;
}

// ---- Changed, cut and refused entries ----

// The archive of one AES entry of `data`, with the offsets of its parts.
struct OneEntry {
    Bytes archive;
    size_t data_at, code_at, end;
};
OneEntry one_entry(const Bytes &data) {
    OneEntry e;
    e.archive = write_aes_archive({{"f", data}});
    Record r = local_record(e.archive, 0);
    e.data_at = r.extra_at + r.extra_length + 18;
    e.code_at = e.data_at + data.size();
    e.end = e.code_at + 10;
    return e;
}

TEST(AesEntries, ChangedOrCutEntries) {
    REQUIRE_AES();
    const Bytes plain = vtest::pattern(1000, 7);
    const OneEntry e = one_entry(plain);
    Bytes garbled = plain;
    garbled[500] ^= 0x40;  // counter mode: a changed bit changes that bit alone
    auto changed = [&](size_t at, uint8_t bit) {
        Bytes b = e.archive;
        b[at] ^= bit;
        return b;
    };
    auto cut = [&](size_t length) { return Bytes(e.archive.begin(), e.archive.begin() + length); };
    auto ae1 = [&](uint32_t crc) {  // AE-1 keeps the CRC-32 in the local header
        Bytes b = e.archive;
        Record r = local_record(b, 0);
        size_t field = r.extra_at + r.extra_length - 11;  // the writer puts the 0x9901 field last
        EXPECT_EQ(vtest::le16(b, field), 0x9901);
        b[field + 4] = 1;  // vendor version
        put32(b.data() + 14, crc);
        return b;
    };
    EntryLog partial = entry("f", Bytes(plain.begin(), plain.begin() + 400), ZIP_ERR_TRUNCATED);
    partial.size = plain.size();
    struct Case {
        std::string what;
        Bytes archive;
        Outcome expected;
    } cases[] = {
        {"data byte changed", changed(e.data_at + 500, 0x40), {{entry("f", garbled, ZIP_ERR_CRC)}, ZIP_ERR_CRC, ZIP_ERR_CRC}},
        {"code byte changed", changed(e.code_at + 9, 0x01), {{entry("f", plain, ZIP_ERR_CRC)}, ZIP_ERR_CRC, ZIP_ERR_CRC}},
        {"cut in the data", cut(e.data_at + 400), {{partial}, ZIP_OK, ZIP_ERR_TRUNCATED}},
        {"cut in the code", cut(e.code_at + 5), {{entry("f", plain, ZIP_ERR_TRUNCATED)}, ZIP_OK, ZIP_ERR_TRUNCATED}},
        {"cut in the salt", cut(e.data_at - 10), {{}, ZIP_OK, ZIP_ERR_TRUNCATED}},
        {"AE-1, right CRC-32", ae1(vtest::crc32_of(plain)), {{entry("f", plain)}, ZIP_OK, ZIP_OK}},
        {"AE-1, wrong CRC-32", ae1(vtest::crc32_of(plain) ^ 1), {{entry("f", plain, ZIP_ERR_CRC)}, ZIP_ERR_CRC, ZIP_ERR_CRC}},
    };
    for (const Case &c : cases)
        for (const Chunking &chunking : all_chunkings())
            for (Delivery delivery : {Delivery::Bytes, Delivery::Runs})
                EXPECT_EQ(read_archive(c.archive, chunking, kPassword, delivery), c.expected)
                    << c.what << ", " << chunking.label() << ", " << rtest::label(delivery);
}

// A wrong password stops the reader at the verifier, before file_begin
// (or, one time in 65,536, at the code); none stops it at the header.
TEST(AesEntries, WrongOrNoPassword) {
    REQUIRE_AES();
    const OneEntry e = one_entry(vtest::pattern(100, 8));
    Outcome wrong = read_archive(e.archive, kWhole, "wrong horse");
    if (wrong.entries.empty()) {
        EXPECT_EQ(wrong, (Outcome{{}, ZIP_ERR_PASSWORD, ZIP_ERR_PASSWORD}));
    } else {
        EXPECT_EQ(wrong.data, ZIP_ERR_CRC);
    }
    Recorder reader;
    EXPECT_EQ(read_with(reader, e.archive, kOneByte), (Outcome{{}, ZIP_ERR_PASSWORD, ZIP_ERR_PASSWORD}));
    EXPECT_STREQ(reader.entry_name(), "f");  // refused by name
    EXPECT_EQ(reader.entry_encryption(), VARKEL_ENCRYPTION_AES256);
}

// With key threads the reader hashes each run of 32 KiB or more on another
// thread, 4 KiB ahead of the decryption. Entries just below, at and above
// that length and one of several times it at an odd length, fed whole, in
// the usual chunkings and in chunks whose runs straddle it, give what one
// thread gives; so do a changed byte late in a long entry (decrypted, and
// refused by the code) and a wrong password.
TEST(AesEntries, LongRunsHashedOnAnotherThread) {
    REQUIRE_AES();
    constexpr size_t kRun = 32 * 1024;
    const std::vector<SourceFile> files = {
        {"below", vtest::pattern(kRun - 1, 1)},
        {"at", vtest::pattern(kRun, 2)},
        {"above", vtest::pattern(kRun + 1, 3)},
        {"long", vtest::pattern(5 * kRun + 4093, 4)},
    };
    const Bytes archive = write_aes_archive(files);
    const Bytes plain = vtest::pattern(5 * kRun + 4093, 5);
    const OneEntry e = one_entry(plain);
    const size_t late = plain.size() - 3000;
    Bytes changed = e.archive, garbled = plain;
    changed[e.data_at + late] ^= 0x10;
    garbled[late] ^= 0x10;
    struct Case {
        const char *what;
        const Bytes &archive;
        Outcome expected;
    } cases[] = {
        {"sizes about the threshold", archive, {expected_entries(files), ZIP_OK, ZIP_OK}},
        {"a byte changed late", changed, {{entry("f", garbled, ZIP_ERR_CRC)}, ZIP_ERR_CRC, ZIP_ERR_CRC}},
    };
    std::vector<Chunking> chunkings = all_chunkings();
    for (size_t size : {kRun - 1, kRun, kRun + 1, size_t(100003)}) chunkings.push_back({Chunking::Fixed, size, 0});
    for (const Case &c : cases)
        for (const Chunking &chunking : chunkings)
            for (Delivery delivery : {Delivery::Bytes, Delivery::Runs}) {
                Recorder reader;
                reader.use(delivery);
                reader.set_key_threads(1);
                EXPECT_EQ(reader.set_password(kPassword), ZIP_OK);
                EXPECT_EQ(read_with(reader, c.archive, chunking), c.expected)
                    << c.what << ", " << chunking.label() << ", " << rtest::label(delivery);
            }
    // Runs that fill the hashing thread's ring (512 KiB), so that the reader
    // waits for room, and an entry ends while its last runs are hashed.
    const std::vector<SourceFile> longer = {{"a", vtest::pattern(3 * 512 * 1024 + 777, 6)},
                                            {"b", vtest::pattern(600 * 1024, 7)}};
    const Bytes longer_archive = write_aes_archive(longer);
    for (size_t size : {size_t(64 * 1024), size_t(100003), longer_archive.size()})
        for (Delivery delivery : {Delivery::Bytes, Delivery::Runs}) {
            Recorder reader;
            reader.use(delivery);
            reader.set_key_threads(1);
            EXPECT_EQ(reader.set_password(kPassword), ZIP_OK);
            Outcome expected{expected_entries(longer), ZIP_OK, ZIP_OK};
            EXPECT_EQ(read_with(reader, longer_archive, {Chunking::Fixed, size, 0}), expected)
                << size << ", " << rtest::label(delivery);
        }
    Recorder wrong;
    wrong.set_key_threads(1);
    EXPECT_EQ(wrong.set_password("wrong horse"), ZIP_OK);
    Outcome o = read_with(wrong, e.archive, kWhole);
    EXPECT_TRUE(o.data == ZIP_ERR_PASSWORD || o.data == ZIP_ERR_CRC) << o;
}

// Sizes the framing cannot have, an entry whose size only a descriptor
// would tell, and a field that is missing, repeated or unknown are refused
// before file_begin; the accessors name the entry refused.
TEST(AesEntries, RefusedHeaders) {
    REQUIRE_AES();
    const OneEntry e = one_entry(vtest::pattern(100, 9));
    const Record r = local_record(e.archive, 0);
    const size_t field = r.extra_at + r.extra_length - 11;
    auto with = [&](auto change) {
        Bytes b = e.archive;
        change(b);
        return b;
    };
    const Bytes deflated_inside = with([&](Bytes &b) { put16(b.data() + field + 9, 8); });
    struct Case {
        std::string what;
        Bytes archive;
        int32_t expected;
        bool named = true;  // refused once its name was read
    } cases[] = {
        {"compressed size one short", with([](Bytes &b) { put32(b.data() + 18, vtest::le32(b, 18) - 1); }),
         ZIP_ERR_FORMAT},
        {"size left to a descriptor",
         with([](Bytes &b) {
             put16(b.data() + 6, 0x0009);
             put32(b.data() + 18, 0);
             put32(b.data() + 22, 0);
         }),
         ZIP_ERR_FORMAT},
        {"field of another ID", with([&](Bytes &b) { put16(b.data() + field, 0x9902); }), ZIP_ERR_FORMAT},
        {"strength 4", with([&](Bytes &b) { b[field + 8] = 4; }), ZIP_ERR_FORMAT},
        {"method 99 unencrypted", with([](Bytes &b) { put16(b.data() + 6, 0); }), ZIP_ERR_FORMAT, false},
        {"deflated inside", deflated_inside, ZIP_ERR_FORMAT},
    };
    for (const Case &c : cases) {
        Recorder reader;
        ASSERT_EQ(reader.set_password(kPassword), ZIP_OK);
        Outcome o = read_with(reader, c.archive, kWhole);
        EXPECT_EQ(o, (Outcome{{}, c.expected, c.expected})) << c.what;
        if (c.named) {
            ASSERT_NE(reader.entry_name(), nullptr) << c.what;
            EXPECT_STREQ(reader.entry_name(), "f") << c.what;
        }
    }
    // Deflated inside, it is stepped over as other compressed entries are,
    // and named with the method inside.
    {
        Recorder reader;
        reader.set_skip_compressed(true);
        ASSERT_EQ(reader.set_password(kPassword), ZIP_OK);
        std::pair<int32_t, uint16_t> seen{};
        reader.hook = [&](Callback at) {
            if (at == Callback::Begin) seen = {reader.entry_encryption(), reader.entry_method()};
        };
        EntryLog stepped = entry("f", Bytes{}, ZIP_ERR_METHOD);
        stepped.size = 100;
        EXPECT_EQ(read_with(reader, deflated_inside, kOneByte), (Outcome{{stepped}, ZIP_OK, ZIP_OK}));
        EXPECT_EQ(seen, std::make_pair(int32_t(VARKEL_ENCRYPTION_AES256), uint16_t(8)));
    }
    // The entry of unknown size is named with its encryption.
    Recorder reader;
    ASSERT_EQ(reader.set_password(kPassword), ZIP_OK);
    read_with(reader, cases[1].archive, kWhole);
    EXPECT_EQ(reader.entry_encryption(), VARKEL_ENCRYPTION_AES256);
}

// ---- Other tools ----

// Runs `command` in `dir`; its exit status.
int run_in(const vtest::TempDir &dir, const std::string &command, std::string *output = nullptr) {
    return vtest::run("cd '" + dir.path() + "' && " + command, output);
}

std::map<std::string, Bytes> by_name(const Outcome &o) {
    std::map<std::string, Bytes> out;
    for (const EntryLog &e : o.entries) {
        EXPECT_EQ(e.status, std::optional<int32_t>(ZIP_OK)) << e.name;
        out[e.name] = e.data;
    }
    return out;
}

const std::map<std::string, Bytes> &tool_files() {
    static const std::map<std::string, Bytes> files = {
        {"empty", {}}, {"one", {0x41}}, {"seventeen", vtest::pattern(17, 1)}, {"big.bin", vtest::pattern(150000, 2)}};
    return files;
}

std::string file_list() {
    std::string names;
    for (auto &f : tool_files()) names += " '" + f.first + "'";
    return names;
}

// Archives of 7zz in each AES strength, and of bsdtar (which writes a data
// descriptor after the code), read by ours in every delivery.
TEST(AesInterop, OtherToolsArchivesReadByOurs) {
    REQUIRE_AES();
    struct Tool {
        std::string name, command;
    } tools[] = {
        {"7zz", "7zz a -tzip -mx0 -mem=AES128 -psecret out.zip" + file_list() + " >/dev/null"},
        {"7zz", "7zz a -tzip -mx0 -mem=AES192 -psecret out.zip" + file_list() + " >/dev/null"},
        {"7zz", "7zz a -tzip -mx0 -mem=AES256 -psecret out.zip" + file_list() + " >/dev/null"},
        {"bsdtar", "bsdtar -c -f out.zip --format zip --options zip:compression=store,zip:encryption=aes256 "
                   "--passphrase secret" + file_list() + " 2>&1"},
        {"bsdtar", "bsdtar -c -f out.zip --format zip --options zip:compression=store,zip:encryption=aes128 "
                   "--passphrase secret" + file_list() + " 2>&1"},
    };
    int ran = 0;
    for (const Tool &tool : tools) {
        SCOPED_TRACE(tool.command);
        if (!vtest::have_command(tool.name)) {
            std::printf("skipped: %s is not installed\n", tool.name.c_str());
            continue;
        }
        vtest::TempDir dir;
        for (auto &f : tool_files()) vtest::write_file(dir / f.first, f.second);
        std::string output;
        if (run_in(dir, tool.command, &output) != 0) {
            std::printf("skipped: %s writes no AES here: %s\n", tool.name.c_str(), output.c_str());
            continue;
        }
        Bytes archive = vtest::read_file(dir / "out.zip");
        ++ran;
        for (Delivery delivery : {Delivery::Bytes, Delivery::Runs})
            for (const Chunking &chunking : {kWhole, Chunking{Chunking::Random, 0, 11}}) {
                Outcome o = read_archive(archive, chunking, "secret", delivery);
                EXPECT_EQ(o.data, ZIP_OK);
                EXPECT_EQ(o.close, ZIP_OK);
                EXPECT_EQ(by_name(o), tool_files()) << chunking.label() << ", " << rtest::label(delivery);
            }
        Recorder ahead;  // keys derived ahead, where the sizes lead to the next header
        ahead.set_key_threads(3);
        ASSERT_EQ(ahead.set_password("secret"), ZIP_OK);
        EXPECT_EQ(by_name(read_with(ahead, archive, kWhole)), tool_files()) << "keys derived ahead";
        Outcome listed = read_archive(archive, kWhole, nullptr, Delivery::NamesOnly);
        EXPECT_EQ(listed.close, ZIP_OK);
        EXPECT_EQ(listed.entries.size(), tool_files().size());
        Outcome wrong = read_archive(archive, kWhole, "not secret");
        EXPECT_NE(wrong.data, ZIP_OK);
    }
    if (ran == 0) GTEST_SKIP() << "no tool here writes AES entries";
}

// Ours, read back by 7zz and bsdtar byte for byte; with a wrong password
// 7zz refuses them.
TEST(AesInterop, OursReadByOtherTools) {
    REQUIRE_AES();
    std::vector<SourceFile> files;
    for (auto &f : tool_files()) files.push_back({f.first, f.second});
    files.push_back({"dir/", {}});
    vtest::TempDir dir;
    vtest::write_file(dir / "ours.zip", write_aes_archive(files, "secret"));
    int ran = 0;
    if (vtest::have_command("7zz")) {
        ++ran;
        std::string output;
        EXPECT_EQ(run_in(dir, "7zz t -psecret ours.zip 2>&1", &output), 0) << output;
        EXPECT_NE(run_in(dir, "7zz t -pwrong ours.zip 2>&1", &output), 0) << output;
        for (auto &f : tool_files()) {
            EXPECT_EQ(run_in(dir, "7zz x -so -psecret ours.zip '" + f.first + "' > out.7zz 2>/dev/null"), 0);
            EXPECT_EQ(vtest::read_file(dir / "out.7zz"), f.second) << "7zz: " << f.first;
        }
    } else {
        std::printf("skipped: 7zz is not installed\n");
    }
    std::string probe;
    if (vtest::have_command("bsdtar") && run_in(dir, "bsdtar -t -f ours.zip 2>&1", &probe) == 0) {
        ++ran;
        for (auto &f : tool_files()) {
            std::string output;
            EXPECT_EQ(run_in(dir, "bsdtar -x -O --passphrase secret -f ours.zip '" + f.first + "' 2>&1 > out.bsdtar",
                             &output),
                      0)
                << output;
            EXPECT_EQ(vtest::read_file(dir / "out.bsdtar"), f.second) << "bsdtar: " << f.first;
        }
    } else {
        std::printf("skipped: no bsdtar that lists our archive: %s\n", probe.c_str());
    }
    if (ran == 0) GTEST_SKIP() << "no tool here reads AES entries";
}

}  // namespace
