// Archive shapes that other readers read one way and a careless reader
// another, and unusual archives of other tools that must read exactly as
// those tools read them. Every case is read in every delivery mode and in
// every chunking of the reader tests.
#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <optional>
#include <string>
#include <vector>

#include "test_reader_util.h"
#include "zip_format.h"

using namespace rtest;
using namespace varkel::zipfmt;

namespace {

const Bytes kHello = bytes_of("hello");

Outcome outcome(std::vector<EntryLog> entries, int32_t data = ZIP_OK, int32_t close = ZIP_OK) {
    return Outcome{std::move(entries), data, close};
}
Outcome refused(int32_t code, std::vector<EntryLog> entries = {}) { return outcome(std::move(entries), code, code); }

struct Case {
    std::string what;
    Bytes archive;
    Outcome expected;  // as one byte per call tells it
};

void run_everywhere(const std::vector<Case> &cases, const char *password = nullptr, const Switches &switches = {}) {
    for (const Case &c : cases)
        for (const Chunking &chunking : all_chunkings())
            expect_in_every_delivery(c.archive, chunking, password, c.expected, c.what, switches);
}

// A member of a whole archive: its local record (see LocalEntry) and a
// central header that says the same.
struct Member {
    Member(std::string name_field, Bytes stored, uint16_t flag_bits = 0, uint16_t method_field = 0,
           Bytes extra_field = {}, uint32_t uncompressed_size = 0)
        : name(std::move(name_field)), data(std::move(stored)), flags(flag_bits), method(method_field),
          extra(std::move(extra_field)), uncompressed(uncompressed_size) {}
    std::string name;  // the name field's bytes
    Bytes data;        // as stored
    uint16_t flags;
    uint16_t method;
    Bytes extra;            // in both headers, unless central_extra is set
    uint32_t uncompressed;  // for a compressed member; else the data's size
    std::optional<Bytes> central_extra;
};

Bytes central_header(const Member &m, uint32_t offset) {
    uint32_t size = uint32_t(m.data.size());
    Bytes h(kSignatureLength + central::kLength);
    FieldWriter(h.data())
        .u32(kCentralHeaderSig)
        .u16(0x031E)  // Unix, 3.0
        .u16(20)
        .u16(m.flags)
        .u16(m.method)
        .u16(0)
        .u16(kDosDateEpoch)
        .u32(vtest::crc32_of(m.data))
        .u32(size)
        .u32(m.method != 0 ? m.uncompressed : size)
        .u16(uint16_t(m.name.size()))
        .u16(uint16_t(m.central_extra.value_or(m.extra).size()))
        .u16(0)
        .u16(0)
        .u16(0)
        .u32(0)
        .u32(offset);
    return cat({h, bytes_of(m.name), m.central_extra.value_or(m.extra)});
}

// Local records, central directory and end record; offsets count `prefix`.
Bytes whole_archive(const std::vector<Member> &members, const Bytes &prefix = {}) {
    Bytes locals = prefix, central;
    for (const Member &m : members) {
        uint32_t offset = uint32_t(locals.size());
        LocalEntry local(m.name, m.data);
        local.flags(m.flags).method(m.method).extra(m.extra);
        if (m.method != 0) local.sizes(uint32_t(m.data.size()), m.uncompressed);
        locals = cat({locals, local.bytes()});
        central = cat({central, central_header(m, offset)});
    }
    Bytes end(kEndOfCentralDirLength);
    FieldWriter(end.data())
        .u32(kEndOfCentralDirSig)
        .u16(0)
        .u16(0)
        .u16(uint16_t(members.size()))
        .u16(uint16_t(members.size()))
        .u32(uint32_t(central.size()))
        .u32(uint32_t(locals.size()))
        .u16(0);
    return cat({locals, central, end});
}

// The names Python's zipfile gives the archive's members, as UTF-8, one a
// line; empty when Python is missing.
std::vector<std::string> python_names(const Bytes &archive) {
    vtest::TempDir dir;
    vtest::write_file(dir / "a.zip", archive);
    std::string out;
    int status = vtest::run("python3 -c 'import sys, zipfile\n"
                            "for n in zipfile.ZipFile(sys.argv[1]).namelist(): "
                            "sys.stdout.buffer.write(n.encode() + b\"\\n\")' '" + dir / "a.zip" + "'",
                            &out);
    EXPECT_EQ(status, 0) << out;
    std::vector<std::string> names;
    for (size_t at = 0, end; (end = out.find('\n', at)) != std::string::npos; at = end + 1)
        names.push_back(out.substr(at, end - at));
    return names;
}


// One entry "hello" named `name` with `extra`, then the central directory.
Bytes hello_with(const Bytes &extra, const std::string &name = "a.txt", uint16_t flags = 0) {
    return cat({LocalEntry(name, kHello).flags(flags).extra(extra).bytes(), central_directory()});
}

Bytes timestamp_field(int32_t mtime) {
    Bytes data(kTimestampMtimeLength);
    FieldWriter(data.data()).u8(kTimestampHasMtime).u32(uint32_t(mtime));
    return extra_field(kExtendedTimestampId, data);
}

TEST(ReaderShapes, RepeatedFieldsAndUnicodePath) {
    const uint32_t raw_crc = crc_of("a.txt");
    Bytes abc = bytes_of("abc");
    auto zip64_entry = [&](const Bytes &extra) {
        return cat({LocalEntry("z", abc).sizes(kZip64Marker, kZip64Marker).extra(extra).bytes(), central_directory()});
    };
    run_everywhere({
        // Each field compared with what the one before made of the name
        // would chain into a third name; other tools show the first one's.
        {"Unicode Path fields chained through each other's names",
         hello_with(cat({unicode_path_field("notes-utf8.txt", raw_crc),
                         unicode_path_field(".bashrc", crc_of("notes-utf8.txt"))})),
         refused(ZIP_ERR_FORMAT)},
        {"two Unicode Path fields for the same name",
         hello_with(cat({unicode_path_field("b.txt", raw_crc), unicode_path_field("b.txt", raw_crc)})),
         refused(ZIP_ERR_FORMAT)},
        {"a Unicode Path field for another name, then one for this one",
         hello_with(cat({unicode_path_field("x", crc_of("other")), unicode_path_field("b.txt", raw_crc)})),
         refused(ZIP_ERR_FORMAT)},
        {"flag bit 11: the name field is UTF-8 already, a Unicode Path field is passed over",
         hello_with(unicode_path_field("b.txt", raw_crc), "a.txt", kFlagUtf8Name), outcome({entry("a.txt", kHello)})},
        {"flag bit 11 passes over even a Unicode Path field of version 2",
         hello_with(unicode_path_field("b.txt", raw_crc, 2), "a.txt", kFlagUtf8Name),
         outcome({entry("a.txt", kHello)})},
        {"two ZIP64 fields", zip64_entry(cat({zip64_field({3, 3}), zip64_field({3, 3})})), refused(ZIP_ERR_FORMAT)},
        {"two ZIP64 fields where no size needs one", hello_with(cat({zip64_field({5, 5}), zip64_field({9, 9})})),
         refused(ZIP_ERR_FORMAT)},
        {"two extended timestamps", hello_with(cat({timestamp_field(1), timestamp_field(2)})),
         refused(ZIP_ERR_FORMAT)},
        {"one of each, among foreign fields",
         zip64_entry(cat({extra_field(0xCAFE, {1}), zip64_field({3, 3}), unicode_path_field("zé", crc_of("z")),
                          timestamp_field(7), extra_field(0xCAFE, {2})})),
         outcome({entry("zé", abc)})},
    });
}

// With set_utf8_names, every name file_begin receives is UTF-8; a name
// field without flag bit 11 and without a Unicode Path field that is not
// UTF-8 is CP437, and reads as Python reads it. The directory check compares
// the same names.
TEST(ReaderNames, Utf8NamesAgreeWithPython) {
    const std::vector<Member> members = {
        {"plain.txt", bytes_of("a")},
        {"caf\x82.txt", bytes_of("b")},
        {"\x8e\x99\x9a/\xe1\xdb\xfb.bin", bytes_of("c")},
        {"grüße.txt", bytes_of("d"), kFlagUtf8Name},
        {"\x80\xff", {}},
    };
    Bytes archive = whole_archive(members);
    std::vector<std::string> python = python_names(archive);
    ASSERT_EQ(python.size(), members.size());
    EXPECT_EQ(python[1], "café.txt");
    std::vector<EntryLog> expected;
    for (size_t i = 0; i < members.size(); ++i) expected.push_back(entry(python[i], members[i].data));
    for (bool check : {false, true}) {
        Switches switches;
        switches.utf8_names = true;
        switches.check_directory = check;
        for (const Chunking &chunking : all_chunkings())
            expect_in_every_delivery(archive, chunking, nullptr, outcome(expected),
                                     check ? "with the directory check" : "", switches);
    }
    // Off, the name field comes as it is.
    Outcome raw = read_archive(archive, kWhole);
    EXPECT_EQ(raw.entries.at(1).name, "caf\x82.txt");
}

TEST(ReaderNames, Utf8NameChoices) {
    const std::string cp437 = "caf\x82";
    const std::string utf8 = "grüße";
    Switches utf8_names;
    utf8_names.utf8_names = true;
    run_everywhere(
        {
            // Other tools would read these bytes as CP437; they are plainly
            // UTF-8, and UTF-8 is what a caller gets.
            {"UTF-8 without flag bit 11", hello_with({}, utf8), outcome({entry(utf8, kHello)})},
            {"a Unicode Path name beats the CP437 reading",
             hello_with(unicode_path_field("caf\xc3\xa9!", crc_of(cp437)), cp437), outcome({entry("caf\xc3\xa9!", kHello)})},
            {"a Unicode Path field for another name leaves the CP437 reading",
             hello_with(unicode_path_field("x", crc_of("other")), cp437), outcome({entry("caf\xc3\xa9", kHello)})},
            {"flag bit 11 on a name that is not UTF-8", hello_with({}, cp437, kFlagUtf8Name), refused(ZIP_ERR_FORMAT)},
            {"a Unicode Path name that is not UTF-8", hello_with(unicode_path_field(cp437, crc_of("a.txt"))),
             refused(ZIP_ERR_FORMAT)},
        },
        nullptr, utf8_names);
}

// Each accessor's answer inside file_begin and after the reading failed.
struct EntryView {
    std::string name;
    uint16_t method, flags;
    int32_t encryption;
    uint64_t offset;
    bool begun;
    bool operator==(const EntryView &o) const {
        return name == o.name && method == o.method && flags == o.flags && encryption == o.encryption &&
               offset == o.offset && begun == o.begun;
    }
};
std::ostream &operator<<(std::ostream &os, const EntryView &v) {
    return os << "{" << v.name << ", method " << v.method << ", flags " << v.flags << ", encryption "
              << v.encryption << ", offset " << v.offset << ", begun " << v.begun << "}";
}
EntryView view_of(const varkel::VarkelUnzip &r) {
    return {r.entry_name() != nullptr ? r.entry_name() : "(null)", r.entry_method(), r.entry_flags(),
            r.entry_encryption(), r.entry_header_offset(), r.entry_begun()};
}

TEST(ReaderEntries, AccessorsNameTheEntryAlsoWhenItIsRefused) {
    Bytes first = LocalEntry("first", kHello).bytes();
    const uint64_t second = first.size();
    auto after = [&](const LocalEntry &e) { return cat({first, e.bytes(), central_directory()}); };
    struct Case {
        const char *what;
        Bytes archive;
        int32_t result;
        EntryView at_begin;  // of the last entry begun
        EntryView at_end;    // after close()
    } cases[] = {
        {"stored entries", after(LocalEntry("b.txt", kHello)), ZIP_OK, {"b.txt", 0, 0, 0, second, true},
         {"b.txt", 0, 0, 0, second, true}},
        {"CRC-32 mismatch", after(LocalEntry("bad", kHello).crc(1)), ZIP_ERR_CRC, {"bad", 0, 0, 0, second, true},
         {"bad", 0, 0, 0, second, true}},
        {"compressed", after(LocalEntry("packed", kHello).method(8).flags(kFlagUtf8Name)), ZIP_ERR_FORMAT,
         {"first", 0, 0, 0, 0, true}, {"packed", 8, kFlagUtf8Name, 0, second, false}},
        {"encrypted without a password", after(LocalEntry("secret", kHello).flags(kFlagEncrypted)),
         ZIP_ERR_PASSWORD, {"first", 0, 0, 0, 0, true},
         {"secret", 0, kFlagEncrypted, VARKEL_ENCRYPTION_TRADITIONAL, second, false}},
        {"name of 0 bytes", after(LocalEntry("")), ZIP_ERR_FORMAT, {"first", 0, 0, 0, 0, true},
         {"(null)", 0, 0, 0, second, false}},
    };
    for (const Case &c : cases) {
        for (const Chunking &chunking : {kWhole, kOneByte}) {
            Recorder reader;
            EntryView at_begin{};
            reader.hook = [&](Callback at) {
                if (at == Callback::Begin) at_begin = view_of(reader);
            };
            Outcome o = read_with(reader, c.archive, chunking);
            EXPECT_EQ(o.data, c.result) << c.what;
            EXPECT_EQ(at_begin, c.at_begin) << c.what << ", " << chunking.label();
            EXPECT_EQ(view_of(reader), c.at_end) << c.what << ", " << chunking.label();
        }
    }
    Recorder fresh;
    EXPECT_EQ(view_of(fresh), (EntryView{"(null)", 0, 0, 0, 0, false}));
}

// The extended timestamp's UTC seconds where the local header has them,
// else the DOS time as local time (here in UTC), or VARKEL_TIME_UNKNOWN.
TEST(ReaderEntries, ModificationTime) {
    const char *tz = std::getenv("TZ");
    std::string saved = tz != nullptr ? tz : "";
    setenv("TZ", "UTC0", 1);
    tzset();
    auto dos = [](int year, int month, int day, int hour, int minute, int second) {
        return std::pair<uint16_t, uint16_t>(uint16_t((year - 1980) << 9 | month << 5 | day),
                                             uint16_t(hour << 11 | minute << 5 | second / 2));
    };
    Bytes no_mtime_bit = extra_field(kExtendedTimestampId, {0x02, 1, 2, 3, 4});
    Bytes cut_short = extra_field(kExtendedTimestampId, {kTimestampHasMtime, 1, 2, 3});
    struct Case {
        const char *what;
        std::pair<uint16_t, uint16_t> date_time;
        Bytes extra;
        int64_t expected;
    } cases[] = {
        {"DOS time", dos(2020, 1, 2, 3, 4, 6), {}, 1577934246},
        {"29 February of a leap year", dos(2024, 2, 29, 23, 59, 58), {}, 1709251198},
        {"extended timestamp", dos(2020, 1, 2, 3, 4, 6), timestamp_field(1700000001), 1700000001},
        {"extended timestamp before 1970", dos(2020, 1, 2, 3, 4, 6), timestamp_field(-86400), -86400},
        {"extended timestamp without its modification time", dos(2020, 1, 2, 3, 4, 6), no_mtime_bit, 1577934246},
        {"extended timestamp too short", dos(2020, 1, 2, 3, 4, 6), cut_short, 1577934246},
        {"date 0", {0, 0}, {}, VARKEL_TIME_UNKNOWN},
        {"29 February of another year", dos(2023, 2, 29, 0, 0, 0), {}, VARKEL_TIME_UNKNOWN},
        {"31 April", dos(2023, 4, 31, 0, 0, 0), {}, VARKEL_TIME_UNKNOWN},
        {"month 13", dos(2023, 13, 1, 0, 0, 0), {}, VARKEL_TIME_UNKNOWN},
        {"hour 24", dos(2023, 1, 1, 24, 0, 0), {}, VARKEL_TIME_UNKNOWN},
        {"minute 60", dos(2023, 1, 1, 0, 60, 0), {}, VARKEL_TIME_UNKNOWN},
        {"second 60", dos(2023, 1, 1, 0, 0, 60), {}, VARKEL_TIME_UNKNOWN},
    };
    for (const Case &c : cases) {
        Bytes archive = cat({LocalEntry("t", kHello).time(c.date_time.second).extra(c.extra).bytes(),
                             central_directory()});
        put16(archive.data() + kLocal + local::kModDate, c.date_time.first);
        Recorder reader;
        int64_t seen = 0;
        reader.hook = [&](Callback at) {
            if (at == Callback::Begin) seen = reader.entry_mtime();
        };
        read_with(reader, archive, kWhole);
        EXPECT_EQ(seen, c.expected) << c.what;
    }
    if (tz != nullptr) setenv("TZ", saved.c_str(), 1);
    else unsetenv("TZ");
    tzset();
}

// The converter that remembers an hour gives what mktime gives for every
// second, in order and again, also through hours in which the offset from
// UTC changes (a daylight saving switch of an hour, and Lord Howe Island's of
// 30 minutes), and for minutes and seconds no hour has.
TEST(ReaderEntries, RememberedHourConvertsAsMktime) {
    const char *tz = std::getenv("TZ");
    std::string saved = tz != nullptr ? tz : "";
    struct Case {
        const char *zone;
        int year, month, day, hour;
    } cases[] = {
        {"UTC0", 2020, 1, 2, 3},
        {"Europe/Berlin", 2024, 3, 31, 2},        // skipped
        {"Europe/Berlin", 2024, 10, 27, 2},       // twice
        {"Australia/Lord_Howe", 2024, 4, 7, 1},   // its second half twice
        {"Australia/Lord_Howe", 2024, 10, 6, 2},  // its first half skipped
        {"Asia/Kolkata", 2107, 12, 31, 23},       // the last DOS hour
    };
    for (const Case &c : cases) {
        setenv("TZ", c.zone, 1);
        tzset();
        uint16_t date = uint16_t((c.year - 1980) << 9 | c.month << 5 | c.day);
        DosHourCache hour = {0, 0};
        for (int round = 0; round < 2; ++round)
            for (int minute = 0; minute < 64; ++minute)
                for (int half_second : {0, 17, 29, 30, 31}) {
                    uint16_t time = uint16_t(c.hour << 11 | minute << 5 | half_second);
                    ASSERT_EQ(hour.convert(date, time), dos_local_time(date, time))
                        << c.zone << " " << c.hour << ":" << minute << ":" << half_second * 2;
                }
    }
    if (tz != nullptr) setenv("TZ", saved.c_str(), 1);
    else unsetenv("TZ");
    tzset();
}

// Compressed entries are stepped over, never decompressed: with
// set_skip_compressed they end with ZIP_ERR_METHOD and reading goes on;
// names only, they are listed; without either, they are refused.
TEST(ReaderCompressed, SteppedOverListedOrRefused) {
    const Bytes deflated = {0x4b, 0x4c, 0x4a, 0x06, 0x00};  // any bytes: never looked at
    Bytes a = LocalEntry("a", kHello).bytes(), c = LocalEntry("c", bytes_of("see")).bytes();
    auto packed = [&](uint16_t method = 8) { return LocalEntry("packed", deflated).method(method).sizes(5, 300); };
    auto partial_end = [](const std::string &name, uint64_t size, int32_t status) {
        EntryLog e = entry(name, Bytes{}, status);
        e.size = size;
        return e;
    };
    auto stepped = [&](const std::string &name, uint64_t size) { return partial_end(name, size, ZIP_ERR_METHOD); };
    auto around = [&](const Bytes &middle) { return cat({a, middle, c, central_directory()}); };
    const std::vector<EntryLog> all = {entry("a", kHello), stepped("packed", 300), entry("c", "see")};
    Bytes descriptor = data_descriptor(0x12345678, 5, 300);
    Switches skip;
    skip.skip_compressed = true;
    run_everywhere(
        {
            {"deflated", around(packed().bytes()), outcome(all)},
            {"AES (method 99)", around(packed(99).bytes()), outcome(all)},
            {"after an entry of unknown size",
             cat({LocalEntry("u", kHello).flags(kFlagDataDescriptor).sizes(0, 0).crc(0).bytes(),
                  data_descriptor(vtest::crc32_of(kHello), 5, 5), packed().bytes(), central_directory()}),
             outcome({unknown_size("u", kHello), stepped("packed", 300)})},
            {"encrypted, without a password", around(packed().flags(kFlagEncrypted).bytes()), outcome(all)},
            {"under flag bit 3 with its sizes, then its descriptor",
             around(cat({packed().flags(kFlagDataDescriptor).crc(0x12345678).bytes(), descriptor})), outcome(all)},
            {"under flag bit 3 with its sizes, then a descriptor that disagrees",
             around(cat({packed().flags(kFlagDataDescriptor).crc(0x12345678).bytes(), data_descriptor(0x12345678, 6, 300)})),
             refused(ZIP_ERR_FORMAT, {entry("a", kHello), partial_end("packed", 300, ZIP_ERR_FORMAT)})},
            // Where the data ends, only decompressing it could tell.
            {"under flag bit 3 without its sizes",
             around(cat({packed().flags(kFlagDataDescriptor).sizes(0, 0).bytes(), descriptor})),
             refused(ZIP_ERR_METHOD, {entry("a", kHello)})},
        },
        nullptr, skip);
}

// The caller may step over a compressed entry's data itself, as over data
// that names-only reading steps over.
TEST(ReaderCompressed, CallerStepsOverTheData) {
    Bytes a = LocalEntry("a", kHello).bytes(), c = LocalEntry("c", bytes_of("see")).bytes();
    Bytes packed = LocalEntry("packed", vtest::pattern(100, 3)).method(8).sizes(100, 900).bytes();
    size_t data_start = a.size() + packed.size() - 100;
    Bytes archive = cat({a, packed, c, central_directory()});
    Recorder reader;
    reader.set_skip_compressed(true);
    ASSERT_EQ(reader.data(archive.data(), uint32_t(data_start + 1)), ZIP_OK);
    ASSERT_EQ(reader.skippable_bytes(), 99u);
    EXPECT_EQ(reader.skip_bytes(100), ZIP_ERR_FAILED);
    ASSERT_EQ(reader.skip_bytes(99), ZIP_OK);
    ASSERT_EQ(reader.data(archive.data() + data_start + 100, uint32_t(archive.size() - data_start - 100)), ZIP_OK);
    EXPECT_EQ(reader.close(), ZIP_OK);
    EntryLog stepped = entry("packed", Bytes{}, ZIP_ERR_METHOD);
    stepped.size = 900;
    EXPECT_EQ(reader.entries, (std::vector<EntryLog>{entry("a", kHello), stepped, entry("c", "see")}));
}

TEST(ReaderCompressed, WithoutTheSwitchRefusedButListedNamesOnly) {
    Bytes archive = cat({LocalEntry("a", kHello).bytes(), LocalEntry("packed", {1, 2, 3}).method(8).sizes(3, 9).bytes(),
                         central_directory()});
    for (const Chunking &chunking : all_chunkings()) {
        for (Delivery delivery : {Delivery::Bytes, Delivery::Runs})
            EXPECT_EQ(read_archive(archive, chunking, nullptr, delivery), refused(ZIP_ERR_FORMAT, {entry("a", kHello)}))
                << chunking.label();
        EntryLog packed = entry("packed", Bytes{});
        packed.size = 9;
        EXPECT_EQ(read_archive(archive, chunking, nullptr, Delivery::NamesOnly),
                  without_data(outcome({entry("a", kHello), packed})))
            << chunking.label();
    }
}

// Info-ZIP's zip at test time: a deflated member between stored ones is
// stepped over, and listed under the name Python gives it; written to a
// pipe, its size follows it and the reading stops there.
TEST(ReaderCompressed, InfoZipArchives) {
    if (!vtest::have_command("zip")) GTEST_SKIP() << "zip is not installed";
    vtest::TempDir dir;
    vtest::write_file(dir / "a.txt", "stored\n");
    vtest::write_file(dir / "big.txt", std::string(5000, 'z'));
    vtest::write_file(dir / "c.txt", "x");
    ASSERT_EQ(vtest::run("cd '" + dir.path() + "' && zip -q -n a.txt:c.txt file.zip a.txt big.txt c.txt && "
                         "zip -q -n a.txt - a.txt big.txt | cat > pipe.zip"),
              0);
    Bytes file = vtest::read_file(dir / "file.zip"), pipe = vtest::read_file(dir / "pipe.zip");
    EntryLog big = entry("big.txt", Bytes{}, ZIP_ERR_METHOD);
    big.size = 5000;
    Switches skip;
    skip.skip_compressed = true;
    for (const Chunking &chunking : all_chunkings()) {
        expect_in_every_delivery(file, chunking, nullptr,
                                 outcome({entry("a.txt", "stored\n"), big, entry("c.txt", "x")}), "zip", skip);
        expect_in_every_delivery(pipe, chunking, nullptr, refused(ZIP_ERR_METHOD, {entry("a.txt", "stored\n")}),
                                 "zip to a pipe", skip);
    }
    EXPECT_EQ(python_names(file), (std::vector<std::string>{"a.txt", "big.txt", "c.txt"}));
    Recorder reader;
    reader.set_skip_compressed(true);
    read_with(reader, pipe, kWhole);
    EXPECT_EQ(reader.entry_method(), 8);
    EXPECT_STREQ(reader.entry_name(), "big.txt");
    EXPECT_FALSE(reader.entry_begun());
}

// The directory check reads central headers' fields as the reader reads
// local ones.
TEST(ReaderShapes, CentralHeadersReadTheSameWay) {
    const uint32_t raw_crc = crc_of("a.txt");
    Bytes unicode_b = unicode_path_field("b.txt", raw_crc);
    auto central_only = [](Member m, Bytes extra) {
        m.central_extra = std::move(extra);
        return m;
    };
    Switches check;
    check.check_directory = true;
    const Outcome read = outcome({entry("a.txt", kHello)});
    const Outcome disagrees = outcome({entry("a.txt", kHello)}, ZIP_ERR_FORMAT, ZIP_ERR_FORMAT);
    run_everywhere(
        {
            {"flag bit 11 and a Unicode Path field in both headers",
             whole_archive({{"a.txt", kHello, kFlagUtf8Name, 0, unicode_b}}), read},
            {"a second ZIP64 field in the central header",
             whole_archive({central_only({"a.txt", kHello}, cat({zip64_field({5}), zip64_field({5})}))}), disagrees},
            {"a second Unicode Path field in the central header",
             whole_archive({central_only({"a.txt", kHello}, cat({unicode_path_field("a.txt", raw_crc),
                                                                  unicode_path_field("a.txt", raw_crc)}))}),
             disagrees},
            {"a second extended timestamp in the central header",
             whole_archive({central_only({"a.txt", kHello}, cat({timestamp_field(1), timestamp_field(1)}))}),
             disagrees},
        },
        nullptr, check);
}

// One segment of a split archive begins with the spanning marker, and its
// offsets count it; nothing else may begin with those bytes.
TEST(ReaderShapes, SplitArchiveMarker) {
    Bytes marker(kSignatureLength);
    put32(marker.data(), kSpanningMarkerSig);
    Bytes a = LocalEntry("a", kHello).bytes();
    const std::vector<Member> members = {{"a", kHello}, {"b", bytes_of("bee")}};
    Switches check;
    check.check_directory = true;
    run_everywhere({{"a segment, its directory checked", whole_archive(members, marker),
                     outcome({entry("a", kHello), entry("b", "bee")})}},
                   nullptr, check);
    run_everywhere({
        {"a marker and a local header", cat({marker, a, central_directory()}), outcome({entry("a", kHello)})},
        {"a marker and a central header", cat({marker, central_directory()}), refused(ZIP_ERR_FORMAT)},
        {"two markers", cat({marker, marker, a, central_directory()}), refused(ZIP_ERR_FORMAT)},
        {"a marker and other bytes", cat({marker, Bytes(30, 0)}), refused(ZIP_ERR_FORMAT)},
        {"a marker after an entry", cat({a, marker, a, central_directory()}),
         refused(ZIP_ERR_FORMAT, {entry("a", kHello)})},
        {"a marker alone", marker, outcome({}, ZIP_OK, ZIP_ERR_TRUNCATED)},
    });
    Recorder reader;
    reader.hook = [&](Callback at) {
        if (at == Callback::Begin) {
            EXPECT_EQ(reader.entry_header_offset(), kSignatureLength);
        }
    };
    read_with(reader, cat({marker, a, central_directory()}), kWhole);

    if (!vtest::have_command("zip")) GTEST_SKIP() << "zip is not installed";
    vtest::TempDir dir;
    vtest::write_file(dir / "a.txt", "split\n");
    vtest::write_file(dir / "b.bin", vtest::pattern(3000, 2));
    ASSERT_EQ(vtest::run("cd '" + dir.path() + "' && zip -q -0 -s 1m s.zip a.txt b.bin"), 0);
    Bytes split = vtest::read_file(dir / "s.zip");
    ASSERT_EQ(get32(split.data()), kSpanningMarkerSig);
    EXPECT_EQ(python_names(split), (std::vector<std::string>{"a.txt", "b.bin"}));
    for (const Chunking &chunking : all_chunkings())
        expect_in_every_delivery(split, chunking, nullptr,
                                 outcome({entry("a.txt", "split\n"), entry("b.bin", vtest::pattern(3000, 2))}),
                                 "zip -s", check);
}

// zip -e writing to a pipe gives both sizes without the 12-byte encryption
// header in the local header; its descriptor has the true ones, and must.
TEST(ReaderShapes, EncryptedToAPipe) {
    const uint16_t time = 0x053c;
    Bytes stored = encrypt("pw", kHello, uint8_t(time >> 8));
    uint32_t crc = vtest::crc32_of(kHello);
    auto piped = [&](uint32_t header_crc, const Bytes &descriptor, uint16_t flags = kFlagEncrypted | kFlagDataDescriptor) {
        return cat({LocalEntry("p", stored).flags(flags).sizes(5, 5).time(time).crc(header_crc).bytes(), descriptor,
                    central_directory()});
    };
    Bytes right = data_descriptor(crc, 17, 5);
    run_everywhere(
        {
            {"the header's crc-32 holds the DOS time, as zip writes it", piped(uint32_t(time) << 16, right),
             outcome({entry("p", kHello)})},
            {"the header's crc-32 is 0", piped(0, right), outcome({entry("p", kHello)})},
            {"the header's crc-32 is another value", piped(0x12340000, right),
             refused(ZIP_ERR_FORMAT, {entry("p", kHello, ZIP_ERR_FORMAT)})},
            {"a descriptor without the encryption header", piped(0, data_descriptor(crc, 5, 5)),
             refused(ZIP_ERR_FORMAT, {entry("p", kHello, ZIP_ERR_FORMAT)})},
            {"equal sizes without flag bit 3", piped(crc, {}, kFlagEncrypted), refused(ZIP_ERR_FORMAT)},
        },
        "pw");

    if (!vtest::have_command("zip")) GTEST_SKIP() << "zip is not installed";
    vtest::TempDir dir;
    vtest::write_file(dir / "f.txt", "hello world\n");
    vtest::write_file(dir / "e.txt", "");
    vtest::write_file(dir / "b.bin", vtest::pattern(5000, 8));
    ASSERT_EQ(vtest::run("cd '" + dir.path() + "' && zip -q -0 -e -P pw - f.txt e.txt b.bin | cat > x.zip"), 0);
    Bytes archive = vtest::read_file(dir / "x.zip");
    EntryLog empty = entry("e.txt", Bytes{});
    empty.size = VARKEL_SIZE_UNKNOWN;  // both its sizes are 0: only the descriptor tells
    Outcome expected = outcome({entry("f.txt", "hello world\n"), empty, entry("b.bin", vtest::pattern(5000, 8))});
    Switches check;
    check.check_directory = true;
    for (const Chunking &chunking : all_chunkings())
        expect_in_every_delivery(archive, chunking, "pw", expected, "zip -0 -e to a pipe", check);
}

}  // namespace
