// The reader's state machine on crafted archives: what it accepts, what it
// refuses with which code, the callbacks it makes, and how data() and close()
// answer. Every archive of the tables is read whole, byte by byte and in
// other chunkings, with the same outcome.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "alloc_hooks.h"
#include "test_reader_util.h"
#include "zip_format.h"

using namespace rtest;
using namespace varkel::zipfmt;

namespace {

const Bytes kHello = bytes_of("hello");
const Bytes kPattern = vtest::pattern(300, 9);

Outcome outcome(std::vector<EntryLog> entries, int32_t data = ZIP_OK, int32_t close = ZIP_OK) {
    return Outcome{std::move(entries), data, close};
}
Outcome refused(int32_t code, std::vector<EntryLog> entries = {}) { return outcome(std::move(entries), code, code); }

EntryLog begun_only(const std::string &name, uint64_t size) {
    EntryLog e;
    e.name = name;
    e.size = size;
    return e;
}

// An entry of `size` bytes of which only `data` was delivered.
EntryLog partial(const std::string &name, uint64_t size, const Bytes &data, int32_t status) {
    EntryLog e = entry(name, data, status);
    e.size = size;
    return e;
}
EntryLog partial(const std::string &name, uint64_t size, const std::string &data, int32_t status) {
    return partial(name, size, bytes_of(data), status);
}

Bytes first_bytes(const Bytes &b, size_t n) { return Bytes(b.begin(), b.begin() + long(n)); }

Bytes end_record() {
    Bytes out(kSignatureLength + kEndOfCentralDirLength - kSignatureLength, 0);
    put32(out.data(), kEndOfCentralDirSig);
    return out;
}

LocalEntry hello(const std::string &name = "a.txt") { return LocalEntry(name, kHello); }

Bytes with_extra(const Bytes &extra, const std::string &name = "gr__e.txt") {
    return cat({hello(name).extra(extra).bytes(), central_directory()});
}

struct Case {
    std::string what;
    Bytes archive;
    Outcome expected;
};

void run_cases(const std::vector<Case> &cases) {
    for (const Case &c : cases) {
        for (const Chunking &chunking : all_chunkings())
            for (Delivery delivery : {Delivery::Bytes, Delivery::Runs})
                EXPECT_EQ(read_archive(c.archive, chunking, nullptr, delivery), c.expected)
                    << c.what << ", " << chunking.label() << ", " << label(delivery);
    }
}

TEST(ReaderArchives, EntriesAndTheirEnd) {
    Bytes two = cat({hello().bytes(), LocalEntry("dir/b.bin", kPattern).bytes()});
    Bytes junk = vtest::pattern(100, 4);
    Bytes empty = LocalEntry("empty").bytes();
    run_cases({
        {"central directory ends the entries, the rest is discarded", cat({two, central_directory(), junk}),
         outcome({entry("a.txt", kHello), entry("dir/b.bin", kPattern)})},
        {"end record ends the entries", cat({two, end_record()}),
         outcome({entry("a.txt", kHello), entry("dir/b.bin", kPattern)})},
        {"size 0 with CRC-32 0", cat({empty, central_directory()}), outcome({entry("empty", "")})},
        {"size 0 with CRC-32 not 0", cat({LocalEntry("empty").crc(0x1234).bytes(), central_directory()}),
         refused(ZIP_ERR_CRC, {entry("empty", "", ZIP_ERR_CRC)})},
        {"data whose CRC-32 differs", cat({hello().crc(vtest::crc32_of(kHello) ^ 1).bytes(), central_directory()}),
         refused(ZIP_ERR_CRC, {entry("a.txt", kHello, ZIP_ERR_CRC)})},
        {"language encoding flag: the name is passed on as it is",
         cat({hello("grüße").flags(0x0800).bytes(), central_directory()}), outcome({entry("grüße", kHello)})},
        {"data descriptor flag with the true sizes, then a descriptor",
         cat({LocalEntry("dd", kHello).flags(kFlagDataDescriptor).bytes(),
              data_descriptor(vtest::crc32_of(kHello), 5, 5), central_directory()}),
         outcome({entry("dd", kHello)})},
    });
}

TEST(ReaderArchives, RefusedRecords) {
    Bytes a = hello().bytes();
    auto patched = [&](size_t at, uint16_t v) {
        Bytes b = cat({a, central_directory()});
        put16(b.data() + kLocal + at, v);
        return b;
    };
    run_cases({
        {"empty archive of the writer", write_archive({}), refused(ZIP_ERR_FORMAT)},
        {"bytes before the first local header", cat({Bytes{0}, a}), refused(ZIP_ERR_FORMAT)},
        {"ZIP64 end record after an entry", cat({a, first_bytes(write_archive({}), 56)}),
         refused(ZIP_ERR_FORMAT, {entry("a.txt", kHello)})},
        {"compression method 8", patched(local::kMethod, 8), refused(ZIP_ERR_FORMAT)},
        {"flag bit 2", patched(local::kFlags, 0x0004), refused(ZIP_ERR_FORMAT)},
        {"strong encryption flag", patched(local::kFlags, 0x0040), refused(ZIP_ERR_FORMAT)},
        {"masked local header flag", patched(local::kFlags, 0x2000), refused(ZIP_ERR_FORMAT)},
        {"sizes differ without encryption", cat({hello().sizes(5, 6).bytes(), central_directory()}),
         refused(ZIP_ERR_FORMAT)},
        {"encrypted without a password", patched(local::kFlags, kFlagEncrypted), refused(ZIP_ERR_PASSWORD)},
        {"name of 0 bytes", cat({LocalEntry("").bytes(), central_directory()}), refused(ZIP_ERR_FORMAT)},
        {"name with a NUL", cat({hello(std::string("safe.txt\0../../x", 17)).bytes(), central_directory()}),
         refused(ZIP_ERR_FORMAT)},
        {"name of 256 bytes", cat({hello(std::string(256, 'n')).bytes(), central_directory()}),
         outcome({entry(std::string(256, 'n'), kHello)})},
    });
}

TEST(ReaderArchives, ExtraFields) {
    const std::string utf8 = "grüße.txt";
    uint32_t header_crc = crc_of("gr__e.txt");
    Bytes foreign = extra_field(0x5455, {1, 2, 3, 4, 5});
    Bytes unicode_prefix_only = extra_field(kUnicodePathExtraId, {1, 0, 0, 0, 0});
    Bytes overlong = foreign;
    put16(overlong.data() + 2, 6);
    const std::string with_nul("safe.txt\0../../x", 17);
    run_cases({
        {"Unicode Path for the header name", with_extra(unicode_path_field(utf8, header_crc)),
         outcome({entry(utf8, kHello)})},
        {"Unicode Path with a NUL for the header name", with_extra(unicode_path_field(with_nul, header_crc)),
         refused(ZIP_ERR_FORMAT)},
        {"Unicode Path with a NUL for another name", with_extra(unicode_path_field(with_nul, crc_of("other"))),
         outcome({entry("gr__e.txt", kHello)})},
        {"Unicode Path for another name", with_extra(unicode_path_field(utf8, crc_of("other"))),
         outcome({entry("gr__e.txt", kHello)})},
        {"a second Unicode Path field, even one for the first one's name",
         with_extra(cat({unicode_path_field(utf8, header_crc), unicode_path_field("second", crc_of(utf8))})),
         refused(ZIP_ERR_FORMAT)},
        {"Unicode Path of version 2", with_extra(unicode_path_field(utf8, header_crc, 2)), refused(ZIP_ERR_FORMAT)},
        {"Unicode Path with 5 data bytes", with_extra(unicode_prefix_only), refused(ZIP_ERR_EXTRA)},
        {"foreign fields are skipped",
         with_extra(cat({foreign, extra_field(0xCAFE, {}), unicode_path_field(utf8, header_crc)})),
         outcome({entry(utf8, kHello)})},
        {"1 stray byte", with_extra(cat({foreign, Bytes(1, 0)})), refused(ZIP_ERR_EXTRA)},
        {"2 stray bytes", with_extra(cat({foreign, Bytes(2, 0)})), refused(ZIP_ERR_EXTRA)},
        {"3 stray bytes", with_extra(cat({foreign, Bytes(3, 0)})), refused(ZIP_ERR_EXTRA)},
        {"data size beyond the extra field", with_extra(overlong), refused(ZIP_ERR_EXTRA)},
    });
}

TEST(ReaderArchives, Zip64Sizes) {
    const uint64_t big = 0x100000003;
    Bytes abc = bytes_of("abc");
    auto zip64_entry = [&](const Bytes &field) {
        return LocalEntry("z", abc).sizes(kZip64Marker, kZip64Marker).extra(field).bytes();
    };
    run_cases({
        {"16-byte field announces a 64-bit size", zip64_entry(zip64_field({big, big})),
         outcome({partial("z", big, abc, ZIP_ERR_TRUNCATED)}, ZIP_OK, ZIP_ERR_TRUNCATED)},
        {"16-byte field with the true sizes", cat({zip64_entry(zip64_field({3, 3})), central_directory()}),
         outcome({entry("z", abc)})},
        {"the offset after both sizes is skipped", cat({zip64_entry(zip64_field({3, 3, 77})), central_directory()}),
         outcome({entry("z", abc)})},
        {"8-byte field when both sizes need one", zip64_entry(zip64_field({3})), refused(ZIP_ERR_EXTRA)},
        {"field too short for the first size", zip64_entry(extra_field(kZip64ExtraId, Bytes(7, 0))),
         refused(ZIP_ERR_EXTRA)},
        {"field ignored when no size is the marker",
         cat({LocalEntry("z", abc).extra(zip64_field({big, big})).bytes(), central_directory()}),
         outcome({entry("z", abc)})},
    });
    Bytes announced = zip64_entry(zip64_field({big, big}));
    EXPECT_EQ(read_archive(announced, kWhole).entries.at(0).size, big);
}

TEST(ReaderArchives, InputThatStopsEarly) {
    Bytes a = hello().bytes();
    Bytes with_field = LocalEntry("f", kHello).extra(extra_field(0xCAFE, {1, 2})).bytes();
    run_cases({
        {"no input", {}, outcome({}, ZIP_OK, ZIP_ERR_TRUNCATED)},
        {"inside the signature", first_bytes(a, 3), outcome({}, ZIP_OK, ZIP_ERR_TRUNCATED)},
        {"inside the local header", first_bytes(a, 10), outcome({}, ZIP_OK, ZIP_ERR_TRUNCATED)},
        {"right after the extra field", first_bytes(with_field, with_field.size() - kHello.size()),
         outcome({}, ZIP_OK, ZIP_ERR_TRUNCATED)},
        {"inside the data", first_bytes(a, a.size() - 2),
         outcome({partial("a.txt", 5, "hel", ZIP_ERR_TRUNCATED)}, ZIP_OK, ZIP_ERR_TRUNCATED)},
        {"between entries", a, outcome({entry("a.txt", kHello)}, ZIP_OK, ZIP_ERR_TRUNCATED)},
    });
}

// An entry's file_begin waits for the data() call after the one that ends
// its header: the states that take no input run only while input is queued.
TEST(ReaderCalls, EntryBeginsWithTheNextByteAfterItsHeader) {
    Bytes a = cat({hello().bytes(), central_directory()});
    size_t header = kSignatureLength + local::kLength + 5;
    Recorder reader;
    ASSERT_EQ(reader.data(a.data(), uint32_t(header)), ZIP_OK);
    EXPECT_TRUE(reader.entries.empty());
    ASSERT_EQ(reader.data(a.data() + header, 1), ZIP_OK);
    ASSERT_EQ(reader.entries.size(), 1u);
    EXPECT_EQ(reader.entries[0].data, bytes_of("h"));
    ASSERT_EQ(reader.data(a.data() + header + 1, uint32_t(a.size() - header - 1)), ZIP_OK);
    EXPECT_EQ(reader.current_state(), Recorder::kSkipAll);
    EXPECT_TRUE(reader.queue_empty());
    EXPECT_EQ(reader.close(), ZIP_OK);
}

TEST(ReaderCalls, CloseAnswers) {
    Bytes complete = cat({hello().bytes(), central_directory()});
    Bytes cut = first_bytes(complete, 37);
    Bytes bad = cat({hello().crc(0).bytes(), central_directory()});
    struct Case {
        const char *what;
        Bytes archive;
        int32_t first, later;
    } cases[] = {
        {"after the entries", complete, ZIP_OK, ZIP_ERR_FAILED},
        {"inside the data", cut, ZIP_ERR_TRUNCATED, ZIP_ERR_FAILED},
        {"after a failure", bad, ZIP_ERR_CRC, ZIP_ERR_CRC},
    };
    for (const Case &c : cases) {
        Recorder reader;
        feed(reader, c.archive, kWhole);
        EXPECT_EQ(reader.close(), c.first) << c.what;
        EXPECT_EQ(reader.close(), c.later) << c.what;
        EXPECT_EQ(reader.data(complete.data(), 4), c.later) << c.what;
        EXPECT_EQ(reader.data(nullptr, 0), c.later) << c.what;
        EXPECT_EQ(reader.current_state(), Recorder::kSkipAll);
        EXPECT_EQ(reader.faults, std::vector<std::string>{}) << c.what << ": one file_end per entry";
        EXPECT_FALSE(reader.entry_open());
    }
}

TEST(ReaderCalls, NullPointer) {
    Bytes a = cat({hello().bytes(), central_directory()});
    Recorder reader;
    EXPECT_EQ(reader.data(nullptr, 0), ZIP_OK);
    EXPECT_EQ(reader.data(nullptr, 3), ZIP_ERR_FAILED);
    EXPECT_EQ(reader.latched(), ZIP_OK) << "a null pointer is not latched";
    EXPECT_EQ(read_with(reader, a, kWhole), outcome({entry("a.txt", kHello)}));

    Recorder failed;
    EXPECT_EQ(failed.data(a.data(), 1), ZIP_OK);
    EXPECT_EQ(failed.data("x", 1), ZIP_OK);  // 'P' 'x': no signature
    EXPECT_EQ(failed.data(a.data(), 3), ZIP_ERR_FORMAT);
    EXPECT_EQ(failed.data(nullptr, 3), ZIP_ERR_FORMAT) << "the latched code comes first";
    EXPECT_EQ(failed.close(), ZIP_ERR_FORMAT);
}

// Refusals by each callback, with a positive answer (ZIP_ERR_FAILED) and a
// negative one (passed on unchanged); both are latched.
TEST(ReaderCalls, CallbackRefusals) {
    Bytes xyz = bytes_of("xyz");
    Bytes two = cat({hello().bytes(), LocalEntry("b", xyz).bytes(), central_directory()});
    Bytes bad_crc = cat({hello().crc(0).bytes(), central_directory()});
    struct Case {
        const char *what;
        const Bytes &archive;
        Recorder::Refusal refusal;
        Outcome expected;
    } cases[] = {
        {"file_begin answers 1", two, {Callback::Begin, 0, 0, 1}, refused(ZIP_ERR_FAILED, {begun_only("a.txt", 5)})},
        {"file_begin answers -100", two, {Callback::Begin, 1, 0, -100},
         refused(-100, {entry("a.txt", kHello), begun_only("b", 3)})},
        {"file_data answers 1", two, {Callback::Data, 0, 2, 1},
         refused(ZIP_ERR_FAILED, {partial("a.txt", 5, "hel", ZIP_ERR_FAILED)})},
        {"file_data answers -100", two, {Callback::Data, 1, 0, -100},
         refused(-100, {entry("a.txt", kHello), partial("b", 3, "x", -100)})},
        {"file_end(ZIP_OK) answers 1", two, {Callback::End, 0, 0, 1}, refused(ZIP_ERR_FAILED, {entry("a.txt", kHello)})},
        {"file_end(ZIP_OK) answers -100", two, {Callback::End, 1, 0, -100},
         refused(-100, {entry("a.txt", kHello), entry("b", xyz)})},
        {"file_end(ZIP_ERR_CRC) is not asked", bad_crc, {Callback::End, 0, 0, -100},
         refused(ZIP_ERR_CRC, {entry("a.txt", kHello, ZIP_ERR_CRC)})},
    };
    for (const Case &c : cases)
        for (const Chunking &chunking : {kWhole, kOneByte}) {
            Recorder reader;
            reader.refusal = c.refusal;
            EXPECT_EQ(read_with(reader, c.archive, chunking), c.expected) << c.what << ", " << chunking.label();
            EXPECT_EQ(reader.latched(), c.expected.data) << c.what;
        }
}

// data() and close() from inside any callback, also from the file_end that
// close() makes, are refused and leave the reading as it would have been.
TEST(ReaderCalls, ReentryFromCallbacksIsRefused) {
    Bytes complete = cat({hello().bytes(), LocalEntry("empty").bytes(), central_directory()});
    Bytes cut = first_bytes(complete, 37);  // inside the first entry's data
    for (const Bytes *archive : {&complete, &cut}) {
        Outcome plain = read_archive(*archive, kWhole);
        for (const Chunking &chunking : {kWhole, kOneByte}) {
            Recorder reader;
            std::vector<int32_t> answers;
            reader.hook = [&](Callback) {
                answers.push_back(reader.data(complete.data(), 8));
                answers.push_back(reader.data(nullptr, 0));
                answers.push_back(reader.close());
            };
            EXPECT_EQ(read_with(reader, *archive, chunking), plain) << chunking.label();
            EXPECT_FALSE(answers.empty());
            EXPECT_EQ(answers, std::vector<int32_t>(answers.size(), ZIP_ERR_FAILED));
        }
    }
}

// A password whose decryption of `header` ends in `check`, and one whose
// does not: the 1 in 256 that the check byte lets through, and the rest.
std::string password_where_check(const Bytes &header, uint8_t check, bool passes) {
    for (int i = 0;; ++i) {
        std::string candidate = "wrong" + std::to_string(i);
        if ((check_byte_under(candidate, header) == check) == passes) return candidate;
    }
}

TEST(ReaderEncryption, WriterEntryWithRightMissingAndWrongPassword) {
    const std::string secret = "attack at dawn";
    Bytes archive = write_archive({{"s.txt", bytes_of(secret)}}, "pw");
    Bytes plus11 = archive;
    put32(plus11.data() + kLocal + local::kCompressedSize, uint32_t(secret.size() + 11));
    size_t header_at = kLocal + local::kLength + vtest::le16(archive, kLocal + local::kNameLength) +
                       vtest::le16(archive, kLocal + local::kExtraLength);
    Bytes header(archive.begin() + long(header_at), archive.begin() + long(header_at + kEncryptionHeaderLength));
    uint8_t check = uint8_t(vtest::le32(archive, kLocal + local::kCrc32) >> 24);
    std::string refused_password = password_where_check(header, check, false);
    std::string passing_password = password_where_check(header, check, true);
    for (const Chunking &chunking : all_chunkings()) {
        EXPECT_EQ(read_archive(archive, chunking, "pw"), outcome({entry("s.txt", secret)})) << chunking.label();
        EXPECT_EQ(read_archive(archive, chunking), refused(ZIP_ERR_PASSWORD)) << chunking.label();
        EXPECT_EQ(read_archive(plus11, chunking, "pw"), refused(ZIP_ERR_FORMAT)) << chunking.label();
        EXPECT_EQ(read_archive(archive, chunking, refused_password.c_str()), refused(ZIP_ERR_PASSWORD))
            << chunking.label() << ": refused before file_begin";

        Outcome wrong = read_archive(archive, chunking, passing_password.c_str());
        EXPECT_EQ(wrong.data, ZIP_ERR_CRC);
        EXPECT_EQ(wrong.close, ZIP_ERR_CRC);
        ASSERT_EQ(wrong.entries.size(), 1u);
        EXPECT_EQ(wrong.entries[0].size, secret.size());
        EXPECT_EQ(wrong.entries[0].data.size(), secret.size()) << "every byte is delivered";
        EXPECT_NE(wrong.entries[0].data, bytes_of(secret));
        EXPECT_EQ(wrong.entries[0].status, ZIP_ERR_CRC);
    }
}

// The writer's encrypted entry rebuilt with both sizes in a ZIP64 field:
// the compressed size tested against the uncompressed one comes from there.
Bytes with_zip64_sizes(const Bytes &archive, uint64_t compressed, uint64_t announced = UINT64_MAX) {
    size_t name_length = vtest::le16(archive, kLocal + local::kNameLength);
    size_t extra_length = vtest::le16(archive, kLocal + local::kExtraLength);
    uint32_t size = vtest::le32(archive, kLocal + local::kUncompressedSize);
    uint64_t uncompressed = announced != UINT64_MAX ? announced : size;
    auto name_at = archive.begin() + long(kLocal + local::kLength);
    auto body_at = name_at + long(name_length + extra_length);
    return cat({LocalEntry(std::string(name_at, name_at + long(name_length)),
                           Bytes(body_at, body_at + long(size + kEncryptionHeaderLength)))
                    .flags(kFlagEncrypted)
                    .crc(vtest::le32(archive, kLocal + local::kCrc32))
                    .sizes(kZip64Marker, kZip64Marker)
                    .extra(zip64_field({uncompressed, compressed}))
                    .bytes(),
                central_directory()});
}

TEST(ReaderEncryption, SizesFromTheZip64Field) {
    const std::string secret = "attack at dawn";
    Bytes archive = write_archive({{"s", bytes_of(secret)}}, "pw");
    EXPECT_EQ(read_archive(with_zip64_sizes(archive, secret.size() + 12), kWhole, "pw"), outcome({entry("s", secret)}));
    EXPECT_EQ(read_archive(with_zip64_sizes(archive, secret.size() + 11), kWhole, "pw"), refused(ZIP_ERR_FORMAT));
    // A size just below 2^64 plus the 12 header bytes wraps around to 8.
    EXPECT_EQ(read_archive(with_zip64_sizes(archive, 8, 0xFFFFFFFFFFFFFFFCull), kWhole, "pw"),
              refused(ZIP_ERR_FORMAT));
    EXPECT_EQ(read_archive(with_zip64_sizes(archive, 11, 0xFFFFFFFFFFFFFFFFull - 1), kWhole, "pw"),
              refused(ZIP_ERR_FORMAT));
}

// An empty encrypted entry ends with its encryption header, in the data()
// call that brings it.
TEST(ReaderEncryption, EmptyEntryEndsWithItsHeader) {
    Bytes archive = write_archive({{"e", {}}}, "pw");
    size_t header_end = kLocal + local::kLength + vtest::le16(archive, kLocal + local::kNameLength) +
                        vtest::le16(archive, kLocal + local::kExtraLength) + kEncryptionHeaderLength;
    for (const Chunking &chunking : all_chunkings())
        EXPECT_EQ(read_archive(first_bytes(archive, header_end), chunking, "pw"),
                  outcome({entry("e", "")}, ZIP_OK, ZIP_ERR_TRUNCATED))
            << chunking.label();
}

// The password in force when a local header arrives decides for its entry.
TEST(ReaderEncryption, PasswordSetBetweenEntries) {
    Bytes archive = write_archive({{"a", bytes_of("1")}}, "pw");
    Recorder reader;
    EXPECT_EQ(reader.data(archive.data(), 3), ZIP_OK);
    EXPECT_EQ(reader.set_password("pw"), ZIP_OK);
    EXPECT_EQ(read_with(reader, Bytes(archive.begin() + 3, archive.end()), kWhole), outcome({entry("a", "1")}));
}

// Each allocation of the reader (chunk, name, extra field block, Unicode
// name; with the directory check, the check and its records) fails in turn,
// once and for good: ZIP_ERR_NOMEM, latched, every open entry ended once,
// and nothing left after the destructor.
TEST(ReaderAllocation, EachAllocationFails) {
    std::vector<SourceFile> files = {{"grüße.txt", kHello}, {"b", kPattern}};
    Bytes archive = write_archive(files);
    for (bool check : {false, true})
        for (const Chunking &chunking : {kWhole, Chunking{Chunking::Fixed, 7, 0}})
            for (bool sticky : {false, true}) {
                uint64_t k = 1;
                for (;; ++k) {
                    Outcome got;
                    uint32_t state;
                    {
                        Recorder reader;
                        reader.set_check_central_directory(check);
                        varkel_support::alloc_fail_at(k, sticky);
                        got = read_with(reader, archive, chunking);
                        state = reader.current_state();
                    }
                    bool hit = varkel_support::alloc_failure_hit();
                    varkel_support::alloc_fail_at(0);
                    EXPECT_EQ(varkel_support::alloc_live_blocks(), 0) << "allocation " << k;
                    if (!hit) {
                        EXPECT_EQ(got, outcome(expected_entries(files)));
                        break;
                    }
                    // The check's start() has no result: a record block it
                    // cannot allocate there shows as a failed check.
                    int32_t first = got.data == ZIP_OK ? got.close : got.data;
                    if (!(check && first == ZIP_ERR_FORMAT)) {
                        EXPECT_EQ(first, ZIP_ERR_NOMEM)
                            << "allocation " << k << ", " << chunking.label() << (check ? ", checked" : "");
                    }
                    EXPECT_EQ(got.close, first) << "allocation " << k;
                    EXPECT_EQ(state, Recorder::kSkipAll);
                    for (const EntryLog &e : got.entries) {
                        if (e.status != ZIP_OK) {
                            EXPECT_TRUE(e.status == ZIP_ERR_TRUNCATED || e.status == ZIP_ERR_NOMEM) << e;
                        }
                    }
                }
                EXPECT_GE(k, check ? 9u : 7u)
                    << "chunk, one name block kept from entry to entry, and extra block and Unicode name of each";
            }
}

}  // namespace
