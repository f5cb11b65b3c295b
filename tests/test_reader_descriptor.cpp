// Entries with data descriptors (flag bit 3), of known and of unknown size,
// plain and encrypted; the password check at the encryption header; the
// quadratic-feeding and ZIP64 size mends. Every archive is read in every
// chunking, one byte per file_data call, in runs and names only.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "alloc_hooks.h"
#include "test_reader_util.h"
#include "zip_format.h"

using namespace rtest;
using namespace varkel::zipfmt;

namespace {

const Bytes kHello = bytes_of("hello");
const uint32_t kHelloCrc = vtest::crc32_of(kHello);
constexpr uint16_t kDD = kFlagDataDescriptor;
constexpr uint16_t kTime = 0xA5C3;  // its high byte is the check byte under flag bit 3

Outcome outcome(std::vector<EntryLog> entries, int32_t data = ZIP_OK, int32_t close = ZIP_OK) {
    return Outcome{std::move(entries), data, close};
}
Outcome failed(int32_t code, std::vector<EntryLog> entries = {}) { return outcome(std::move(entries), code, code); }
Outcome cut(std::vector<EntryLog> entries) { return outcome(std::move(entries), ZIP_OK, ZIP_ERR_TRUNCATED); }

// Known size: the true sizes in the local header, the CRC-32 left 0.
LocalEntry known(const std::string &name, const Bytes &data) {
    return LocalEntry(name, data).flags(kDD).crc(0);
}
// Unknown size: sizes and CRC-32 0 in the local header.
LocalEntry unknown(const std::string &name, const Bytes &data) {
    return LocalEntry(name, data).flags(kDD).crc(0).sizes(0, 0);
}
Bytes signed4(const Bytes &data) { return data_descriptor(vtest::crc32_of(data), data.size(), data.size()); }
Bytes first_bytes(const Bytes &b, size_t n) { return Bytes(b.begin(), b.begin() + long(n)); }

struct Case {
    Case(std::string w, Bytes a, Outcome e, std::optional<Outcome> n = std::nullopt, const char *p = nullptr)
        : what(std::move(w)), archive(std::move(a)), expected(std::move(e)), names_only(std::move(n)), password(p) {}
    std::string what;
    Bytes archive;
    Outcome expected;                   // one byte per call and in runs
    std::optional<Outcome> names_only;  // when it differs from the data-less expected
    const char *password;
};

void run_cases(const std::vector<Case> &cases) {
    for (const Case &c : cases)
        for (const Chunking &chunking : all_chunkings())
            for (Delivery delivery : kAllDeliveries) {
                Outcome want = c.expected;
                if (delivery == Delivery::NamesOnly) want = c.names_only.value_or(without_data(c.expected));
                EXPECT_EQ(read_archive(c.archive, chunking, c.password, delivery), want)
                    << c.what << ", " << chunking.label() << ", " << label(delivery);
            }
}

TEST(ReaderDescriptors, KnownSize) {
    const Bytes abc = bytes_of("abc");
    Bytes zip64_header = LocalEntry("z", kHello).flags(kDD).crc(0).sizes(kZip64Marker, kZip64Marker)
                             .extra(zip64_field({5, 5})).bytes();
    Bytes bad_crc = data_descriptor(kHelloCrc ^ 1, 5, 5);
    run_cases({
        {"signed, 4-byte sizes", cat({known("a", kHello).bytes(), signed4(kHello), central_directory()}),
         outcome({entry("a", kHello)})},
        {"without signature", cat({known("a", kHello).bytes(), data_descriptor(kHelloCrc, 5, 5, false),
                                   central_directory()}),
         outcome({entry("a", kHello)})},
        {"signed, 8-byte sizes after a ZIP64 field",
         cat({zip64_header, data_descriptor(kHelloCrc, 5, 5, true, true), central_directory()}),
         outcome({entry("z", kHello)})},
        {"8-byte sizes without signature",
         cat({zip64_header, data_descriptor(kHelloCrc, 5, 5, false, true), central_directory()}),
         outcome({entry("z", kHello)})},
        {"true CRC-32 in the header too",
         cat({known("a", kHello).crc(kHelloCrc).bytes(), signed4(kHello), central_directory()}),
         outcome({entry("a", kHello)})},
        {"two entries", cat({known("a", kHello).bytes(), signed4(kHello), known("b", abc).bytes(), signed4(abc),
                             central_directory()}),
         outcome({entry("a", kHello), entry("b", abc)})},
        {"descriptor CRC-32 differs from the data's", cat({known("a", kHello).bytes(), bad_crc, central_directory()}),
         failed(ZIP_ERR_CRC, {entry("a", kHello, ZIP_ERR_CRC)}), without_data(outcome({entry("a", kHello)}))},
        {"descriptor sizes differ", cat({known("a", kHello).bytes(), data_descriptor(kHelloCrc, 5, 6),
                                         central_directory()}),
         failed(ZIP_ERR_FORMAT, {entry("a", kHello, ZIP_ERR_FORMAT)})},
        {"header CRC-32 contradicts the descriptor",
         cat({known("a", kHello).crc(7).bytes(), signed4(kHello), central_directory()}),
         failed(ZIP_ERR_FORMAT, {entry("a", kHello, ZIP_ERR_FORMAT)})},
        {"input ends inside the descriptor", first_bytes(cat({known("a", kHello).bytes(), signed4(kHello)}), 48),
         cut({entry("a", kHello, ZIP_ERR_TRUNCATED)})},
    });
}

TEST(ReaderDescriptors, UnknownSize) {
    const Bytes data = vtest::pattern(700, 3);
    Bytes zip64_header = unknown("z", data).extra(zip64_field({0, 0})).bytes();
    // A false descriptor inside the data: the signature with a CRC-32 or a
    // size that does not fit, or fitting but followed by no record.
    Bytes part = bytes_of("abc");
    uint32_t part_crc = vtest::crc32_of(part);
    auto with_false = [&](const Bytes &fake) {
        Bytes body = cat({part, fake, bytes_of("tail")});
        return std::make_pair(cat({unknown("f", body).bytes(), signed4(body), central_directory()}), body);
    };
    auto wrong_crc = with_false(cat({data_descriptor(part_crc ^ 1, 3, 3), central_directory()}));
    auto wrong_size = with_false(cat({data_descriptor(part_crc, 4, 3), central_directory()}));
    auto no_record = with_false(cat({data_descriptor(part_crc, 3, 3), bytes_of("PK\x03")}));
    auto unsigned_fake = with_false(cat({data_descriptor(part_crc, 3, 3, false), central_directory()}));
    Bytes empty = cat({unknown("e", {}).bytes(), data_descriptor(0, 0, 0), central_directory()});
    run_cases({
        {"signed, 4-byte sizes", cat({unknown("u", data).bytes(), signed4(data), central_directory()}),
         outcome({unknown_size("u", data)})},
        {"8-byte sizes after a ZIP64 field",
         cat({zip64_header, data_descriptor(vtest::crc32_of(data), 700, 700, true, true), central_directory()}),
         outcome({unknown_size("z", data)})},
        {"followed by a local header", cat({unknown("u", data).bytes(), signed4(data), LocalEntry("b", kHello).bytes(),
                                            central_directory()}),
         outcome({unknown_size("u", data), entry("b", kHello)})},
        {"followed by an end record",
         cat({unknown("u", data).bytes(), signed4(data), Bytes{0x50, 0x4b, 0x05, 0x06}, Bytes(18, 0)}),
         outcome({unknown_size("u", data)})},
        {"false signature with another CRC-32", wrong_crc.first, outcome({unknown_size("f", wrong_crc.second)})},
        {"false signature with another size", wrong_size.first, outcome({unknown_size("f", wrong_size.second)})},
        {"fitting descriptor followed by no record", no_record.first, outcome({unknown_size("f", no_record.second)})},
        {"a descriptor without signature does not end the data", unsigned_fake.first,
         outcome({unknown_size("f", unsigned_fake.second)})},
        {"empty entry", empty, outcome({unknown_size("e", {})})},
        {"uncompressed size differs", cat({unknown("u", data).bytes(), data_descriptor(vtest::crc32_of(data), 700, 701),
                                           central_directory()}),
         failed(ZIP_ERR_FORMAT, {unknown_size("u", data, ZIP_ERR_FORMAT)})},
        {"uncompressed size in the header", cat({unknown("u", data).sizes(0, 700).bytes(), signed4(data),
                                                 central_directory()}),
         failed(ZIP_ERR_FORMAT)},
        {"no descriptor before the input ends", unknown("u", data).bytes(),
         cut({unknown_size("u", data, ZIP_ERR_TRUNCATED)})},
        {"the signature's first byte at the very end, then others", cat({unknown("u", data).bytes(), bytes_of("P\x09")}),
         cut({unknown_size("u", cat({data, bytes_of("P\x09")}), ZIP_ERR_TRUNCATED)})},
        {"another record's signature near the end is data",
         cat({unknown("u", data).bytes(), Bytes{0x50, 0x4b, 0x05, 0x06}, Bytes(18, 0)}),
         cut({unknown_size("u", cat({data, Bytes{0x50, 0x4b, 0x05, 0x06}, Bytes(18, 0)}), ZIP_ERR_TRUNCATED)})},
        {"input ends inside the descriptor", first_bytes(cat({unknown("u", data).bytes(), signed4(data),
                                                              central_directory()}),
                                                         30 + 1 + 700 + 10),
         cut({unknown_size("u", data, ZIP_ERR_TRUNCATED)})},
    });
}

// Encrypted entries under flag bit 3 check the password against the DOS
// time's high byte; an entry of unknown size counts its 12 header bytes in
// the descriptor's compressed size.
TEST(ReaderDescriptors, Encrypted) {
    const Bytes plain = vtest::pattern(300, 8);
    const uint32_t crc = vtest::crc32_of(plain);
    const uint8_t check = uint8_t(kTime >> 8);
    Bytes sealed = encrypt("pw", plain, check);
    Bytes known_entry = LocalEntry("k", sealed).flags(kDD | kFlagEncrypted).crc(0).time(kTime)
                            .sizes(uint32_t(sealed.size()), uint32_t(plain.size())).bytes();
    Bytes known_archive = cat({known_entry, data_descriptor(crc, sealed.size(), plain.size()), central_directory()});
    Bytes unknown_entry = LocalEntry("u", sealed).flags(kDD | kFlagEncrypted).crc(0).time(kTime).sizes(0, 0).bytes();
    Bytes unknown_archive =
        cat({unknown_entry, data_descriptor(crc, sealed.size(), plain.size()), central_directory()});
    Bytes wrong_check = LocalEntry("k", encrypt("pw", plain, check ^ 1)).flags(kDD | kFlagEncrypted).crc(0).time(kTime)
                            .sizes(uint32_t(sealed.size()), uint32_t(plain.size())).bytes();
    // Without flag bit 3 the check byte is the CRC-32's high byte.
    Bytes by_crc = cat({LocalEntry("c", encrypt("pw", plain, uint8_t(crc >> 24))).flags(kFlagEncrypted).crc(crc)
                            .sizes(uint32_t(sealed.size()), uint32_t(plain.size())).bytes(),
                        central_directory()});
    Bytes time_not_crc = cat({LocalEntry("c", encrypt("pw", plain, check)).flags(kFlagEncrypted).crc(crc).time(kTime)
                                  .sizes(uint32_t(sealed.size()), uint32_t(plain.size())).bytes(),
                              central_directory()});
    Outcome listed_known = outcome({entry("k", plain)});
    run_cases({
        {"known size", known_archive, outcome({entry("k", plain)}), std::nullopt, "pw"},
        {"unknown size", unknown_archive, outcome({unknown_size("u", plain)}), std::nullopt, "pw"},
        {"check byte from the CRC-32 without flag bit 3", by_crc, outcome({entry("c", plain)}), std::nullopt, "pw"},
        {"the DOS time does not check without flag bit 3", time_not_crc, failed(ZIP_ERR_PASSWORD),
         without_data(outcome({entry("c", plain)})), "pw"},
        {"check byte that differs", cat({wrong_check, data_descriptor(crc, sealed.size(), plain.size()),
                                         central_directory()}),
         failed(ZIP_ERR_PASSWORD), without_data(listed_known), "pw"},
        {"known size, wrong password", known_archive, failed(ZIP_ERR_PASSWORD), without_data(listed_known), "wrong"},
        {"unknown size, wrong password", unknown_archive, failed(ZIP_ERR_PASSWORD), failed(ZIP_ERR_PASSWORD),
         "wrong"},
        // Names only, data of a known size is stepped over without a
        // password; data of unknown size is not, since only its plain CRC-32
        // finds its end for certain.
        {"known size, no password", known_archive, failed(ZIP_ERR_PASSWORD), without_data(listed_known)},
        {"unknown size, no password", unknown_archive, failed(ZIP_ERR_PASSWORD), failed(ZIP_ERR_PASSWORD)},
    });
}

// Names of every length the field allows, and none with a NUL in it.
TEST(ReaderNames, LengthsAndNul) {
    std::string longest(65535, 'n');
    run_cases({
        {"65,535 bytes", cat({LocalEntry(longest, kHello).bytes(), central_directory()}),
         outcome({entry(longest, kHello)})},
        {"a NUL at the end", cat({LocalEntry(std::string("a\0", 2), kHello).bytes(), central_directory()}),
         failed(ZIP_ERR_FORMAT)},
    });
}

// An extra field of 65,535 bytes fed one byte per data() call: its block is
// allocated once, not on every call.
TEST(ReaderMends, ExtraFieldAllocatedOnceComplete) {
    Bytes archive = cat({LocalEntry("x", kHello).extra(extra_field(0xCAFE, Bytes(65531, 7))).bytes(),
                         central_directory()});
    Recorder reader;
    uint64_t before = varkel_support::alloc_attempts();
    EXPECT_EQ(read_with(reader, archive, kOneByte), outcome({entry("x", kHello)}));
    uint64_t per_chunk = archive.size();
    EXPECT_LE(varkel_support::alloc_attempts() - before, per_chunk + 4) << "one block per chunk, and a few more";
}

// An unencrypted entry's 64-bit sizes from its ZIP64 field must agree, as
// its 32-bit ones must.
TEST(ReaderMends, Zip64SizesCompared) {
    auto with_sizes = [](uint64_t compressed, uint64_t uncompressed) {
        return cat({LocalEntry("z", kHello).sizes(kZip64Marker, kZip64Marker)
                        .extra(zip64_field({uncompressed, compressed})).bytes(),
                    central_directory()});
    };
    run_cases({
        {"equal", with_sizes(5, 5), outcome({entry("z", kHello)})},
        {"compressed 1,000, uncompressed 5", with_sizes(1000, 5), failed(ZIP_ERR_FORMAT)},
        {"compressed 5, uncompressed 2^32 + 5", with_sizes(5, (uint64_t(1) << 32) + 5), failed(ZIP_ERR_FORMAT)},
    });
}

}  // namespace
