// The reader's switches: data in runs, names only with skip_bytes, and the
// central directory check, over archives of our writer, crafted ones and
// Python's zipfile writing to a pipe.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "test_reader_util.h"
#include "zip_format.h"

using namespace rtest;
using namespace varkel::zipfmt;

namespace {

const std::vector<SourceFile> &files() {
    static const std::vector<SourceFile> f = {
        {"a.txt", bytes_of("alpha\n")}, {"dir/", {}}, {"dir/big.bin", vtest::pattern(70000, 6)}, {"empty", {}}};
    return f;
}

// A refusal inside a run refuses all of it: the run was delivered, file_end
// gets the stop code, and nothing follows. Runs never cross a chunk.
TEST(ReaderRuns, RefusalInTheMiddleOfARun) {
    Bytes archive = write_archive(files());
    for (const Chunking &chunking : all_chunkings()) {
        Recorder reader;
        reader.use(Delivery::Runs);
        reader.refusal = {Callback::Data, 2, 1000, -100};
        Outcome got = read_with(reader, archive, chunking);
        EXPECT_EQ(got.data, -100) << chunking.label();
        EXPECT_EQ(got.close, -100);
        ASSERT_EQ(got.entries.size(), 3u);
        const EntryLog &e = got.entries[2];
        EXPECT_EQ(e.status, -100);
        ASSERT_GT(e.data.size(), 1000u) << "the refused run was delivered";
        const Bytes &big = files()[2].contents;
        EXPECT_TRUE(std::equal(e.data.begin(), e.data.end(), big.begin()));
    }
}

TEST(ReaderRuns, EachRunLiesWithinOneChunk) {
    Bytes archive = write_archive(files(), "pw");
    for (const Chunking &chunking : all_chunkings()) {
        Recorder reader;
        reader.use(Delivery::Runs);
        ASSERT_EQ(reader.set_password("pw"), ZIP_OK);
        EXPECT_EQ(read_with(reader, archive, chunking), (Outcome{expected_entries(files()), ZIP_OK, ZIP_OK}));
        EXPECT_LE(reader.data_calls, chunk_sizes(chunking, archive.size()).size() + files().size())
            << chunking.label();
    }
}

// Names only, an encrypted archive is listed without its password.
TEST(ReaderNamesOnly, EncryptedEntriesListedWithoutPassword) {
    Bytes archive = write_archive(files(), "pw");
    Outcome expected = without_data({expected_entries(files()), ZIP_OK, ZIP_OK});
    for (const Chunking &chunking : all_chunkings())
        EXPECT_EQ(read_archive(archive, chunking, nullptr, Delivery::NamesOnly), expected) << chunking.label();
}

// A caller that steps over what skippable_bytes() offers, as `varkel list`
// does with lseek, sees the same entries; the reader takes only headers.
void expect_skipping_lists(const Bytes &archive, const Outcome &expected, size_t chunk, uint64_t *fed) {
    Recorder reader;
    reader.use(Delivery::NamesOnly);
    *fed = 0;
    int32_t rc = ZIP_OK;
    for (size_t at = 0; at < archive.size() && rc == ZIP_OK;) {
        size_t n = std::min(chunk, archive.size() - at);
        rc = reader.data(archive.data() + at, uint32_t(n));
        at += n;
        *fed += n;
        uint64_t skip = std::min<uint64_t>(reader.skippable_bytes(), archive.size() - at);
        if (rc == ZIP_OK && skip != 0) {
            rc = reader.skip_bytes(skip);
            at += skip;
        }
    }
    Outcome got{reader.entries, rc, reader.close()};
    EXPECT_EQ(got, expected) << chunk << "-byte chunks";
    EXPECT_EQ(reader.faults, std::vector<std::string>{});
}

TEST(ReaderNamesOnly, SkipBytesStepsOverData) {
    Bytes plain = write_archive(files());
    Bytes encrypted = write_archive(files(), "pw");
    Bytes descriptor = cat({LocalEntry("d", vtest::pattern(5000, 2)).flags(kFlagDataDescriptor).crc(0).bytes(),
                            data_descriptor(vtest::crc32_of(vtest::pattern(5000, 2)), 5000, 5000),
                            central_directory()});
    Outcome expected = without_data({expected_entries(files()), ZIP_OK, ZIP_OK});
    for (const Bytes *archive : {&plain, &encrypted})
        for (size_t chunk : {1, 100, 4096}) {
            uint64_t fed = 0;
            expect_skipping_lists(*archive, expected, chunk, &fed);
            EXPECT_LT(fed, archive->size() - 60000) << "the big entry's data was not fed";
        }
    uint64_t fed = 0;
    expect_skipping_lists(descriptor, without_data({{entry("d", vtest::pattern(5000, 2))}, ZIP_OK, ZIP_OK}), 64,
                          &fed);
    EXPECT_LT(fed, 200u);
}

TEST(ReaderNamesOnly, SkipBytesRefusesWhatItWasNotOffered) {
    Bytes archive = write_archive(files());
    Recorder reader;
    ASSERT_EQ(reader.data(archive.data(), 40), ZIP_OK);
    EXPECT_EQ(reader.skippable_bytes(), 0u) << "delivering data is not skippable";
    EXPECT_EQ(reader.skip_bytes(1), ZIP_ERR_FAILED);
    EXPECT_EQ(reader.latched(), ZIP_OK);

    Recorder lister;
    lister.use(Delivery::NamesOnly);
    ASSERT_EQ(lister.data(archive.data(), 100), ZIP_OK);
    uint64_t offered = lister.skippable_bytes();
    EXPECT_EQ(lister.skip_bytes(offered + 1), ZIP_ERR_FAILED);
    EXPECT_EQ(lister.latched(), ZIP_OK);
    EXPECT_EQ(lister.skip_bytes(0), ZIP_OK);
}

// The switches shape the machine's state: once reading has begun they stay.
TEST(ReaderSwitches, IgnoredOnceReadingHasBegun) {
    Bytes archive = write_archive(files());
    Recorder reader;
    ASSERT_EQ(reader.data(archive.data(), 10), ZIP_OK);
    reader.set_names_only(true);
    reader.set_deliver_runs(true);
    reader.set_check_central_directory(true);
    EXPECT_EQ(read_with(reader, Bytes(archive.begin() + 10, archive.end()), kWhole),
              (Outcome{expected_entries(files()), ZIP_OK, ZIP_OK}));
    uint16_t made_by;
    uint32_t external;
    EXPECT_EQ(reader.entry_attributes(0, &made_by, &external), ZIP_ERR_FAILED) << "no check was made";
}

TEST(ReaderAccessors, DosTimeAndDate) {
    Bytes archive = cat({LocalEntry("t", bytes_of("x")).time(0x6B2D).bytes(), central_directory()});
    Recorder reader;
    uint16_t time = 0, date = 0;
    reader.hook = [&](Callback at) {
        if (at == Callback::Begin) time = reader.entry_dos_time(), date = reader.entry_dos_date();
    };
    read_with(reader, archive, kWhole);
    EXPECT_EQ(time, 0x6B2D);
    EXPECT_EQ(date, kDosDateEpoch);
}

// ---- The central directory check ----

Outcome read_checked(const Bytes &archive, const Chunking &chunking, Delivery delivery = Delivery::Bytes,
                     const char *password = nullptr) {
    Recorder reader;
    reader.use(delivery);
    reader.set_check_central_directory(true);
    if (password != nullptr) {
        EXPECT_EQ(reader.set_password(password), ZIP_OK);
    }
    return read_with(reader, archive, chunking);
}

size_t first_central_header(const Bytes &archive) {
    for (size_t at = 0; at + 4 <= archive.size(); ++at)
        if (vtest::le32(archive, at) == kCentralHeaderSig) return at;
    return archive.size();
}

// The verdict on an archive: the first failure, from data() or close().
int32_t verdict(const Outcome &o) { return o.data != ZIP_OK ? o.data : o.close; }

TEST(ReaderDirectoryCheck, AgreeingArchiveInEveryMode) {
    for (const char *password : {static_cast<const char *>(nullptr), "pw"}) {
        Bytes archive = write_archive(files(), password);
        Outcome expected{expected_entries(files()), ZIP_OK, ZIP_OK};
        for (const Chunking &chunking : all_chunkings())
            for (Delivery delivery : kAllDeliveries) {
                Outcome want = delivery == Delivery::NamesOnly ? without_data(expected) : expected;
                EXPECT_EQ(read_checked(archive, chunking, delivery, password), want)
                    << chunking.label() << ", " << label(delivery);
            }
    }
}

// Without a table of the entries, the attributes are there while the
// central callback has the header: for that header's index alone.
TEST(ReaderDirectoryCheck, AttributesInsideTheCentralCallback) {
    Bytes archive = write_archive(files());
    Recorder reader;
    struct Seen {
        Recorder *reader = nullptr;
        uint64_t index = 0;
        std::vector<uint32_t> external;
        bool other_index_refused = true;
    } seen;
    seen.reader = &reader;
    reader.set_check_central_directory(true);
    reader.set_central_callback(
        [](void *user, const varkel_central_entry *) {
            Seen &s = *static_cast<Seen *>(user);
            uint16_t made_by = 0;
            uint32_t external = 0;
            if (s.reader->entry_attributes(s.index, &made_by, &external) == ZIP_OK && made_by == kVersionMadeBy)
                s.external.push_back(external);
            if (s.reader->entry_attributes(s.index + 1, &made_by, &external) != ZIP_ERR_FAILED)
                s.other_index_refused = false;
            ++s.index;
            return 0;
        },
        &seen);
    feed(reader, archive, kWhole);
    ASSERT_EQ(reader.close(), ZIP_OK);
    EXPECT_EQ(seen.external, (std::vector<uint32_t>{kExternalAttrFile, kExternalAttrDirectory, kExternalAttrFile,
                                                    kExternalAttrFile}));
    EXPECT_TRUE(seen.other_index_refused);
    uint16_t made_by;
    uint32_t external;
    EXPECT_EQ(reader.entry_attributes(0, &made_by, &external), ZIP_ERR_FAILED) << "after close";

    Recorder unchecked;
    feed(unchecked, archive, kWhole);
    ASSERT_EQ(unchecked.close(), ZIP_OK);
    EXPECT_EQ(unchecked.entry_attributes(0, &made_by, &external), ZIP_ERR_FAILED);
}

TEST(ReaderDirectoryCheck, Disagreements) {
    Bytes archive = write_archive(files());
    size_t central = first_central_header(archive);
    size_t end = archive.size() - kEndOfCentralDirLength;
    auto patched = [&](size_t at, uint8_t delta) {
        Bytes b = archive;
        b.at(at) = uint8_t(b.at(at) + delta);
        return b;
    };
    struct Case {
        const char *what;
        Bytes archive;
        int32_t verdict;
    } cases[] = {
        {"entry count of the end record",
         patched(end + kSignatureLength + end_record::kEntriesTotal, 1), ZIP_ERR_FORMAT},
        {"a name", patched(central + kSignatureLength + central::kLength, 1), ZIP_ERR_FORMAT},
        {"a local header offset", patched(central + kSignatureLength + central::kLocalHeaderOffset, 1),
         ZIP_ERR_FORMAT},
        {"a CRC-32", patched(central + kSignatureLength + central::kCrc32, 1), ZIP_ERR_FORMAT},
        {"a central header missing", cat({Bytes(archive.begin(), archive.begin() + long(central)),
                                          Bytes(archive.begin() + long(central + kSignatureLength + central::kLength +
                                                                       vtest::le16(archive, central + 4 + 24) +
                                                                       vtest::le16(archive, central + 4 + 26)),
                                                archive.end())}),
         ZIP_ERR_FORMAT},
        {"input ends inside the directory", Bytes(archive.begin(), archive.begin() + long(central + 30)),
         ZIP_ERR_TRUNCATED},
    };
    for (const Case &c : cases)
        for (const Chunking &chunking : {kWhole, kOneByte, Chunking{Chunking::Random, 0, 9}}) {
            Outcome got = read_checked(c.archive, chunking);
            EXPECT_EQ(verdict(got), c.verdict) << c.what << ", " << chunking.label();
            EXPECT_EQ(got.entries.size(), files().size()) << c.what;
            // Off, the entries alone count: the caller may stop at the directory.
            EXPECT_EQ(read_archive(c.archive, chunking), (Outcome{expected_entries(files()), ZIP_OK, ZIP_OK}))
                << c.what;
        }
}

// Python's zipfile writing to a pipe: flag bit 3 and descriptors. The first
// entry holds another archive (with descriptors of its own).
Bytes python_unseekable(const vtest::TempDir &dir, const std::string &script) {
    std::string output;
    int status = vtest::run("cd '" + dir.path() + "' && python3 -c \"" + script + "\" | cat > out.zip 2>&1", &output);
    EXPECT_EQ(status, 0) << output;
    return vtest::read_file(dir / "out.zip");
}

const char kInnerAndOuter[] =
    "import io, sys, zipfile\n"
    "inner = io.BytesIO()\n"
    "with zipfile.ZipFile(inner, 'w', zipfile.ZIP_STORED) as z:\n"
    "    z.writestr('evil.sh', b'#!/bin/sh\\\\necho owned\\\\n')\n"
    "outer = zipfile.ZipFile(sys.stdout.buffer, 'w', zipfile.ZIP_STORED)\n"
    "outer.writestr('report.bin', PAYLOAD)\n"
    "outer.writestr('readme.txt', b'read me\\\\n')\n"
    "outer.close()\n";

std::string with_payload(const std::string &payload) {
    std::string script = kInnerAndOuter;
    script.replace(script.find("PAYLOAD"), 7, payload);
    return script;
}

TEST(ReaderDirectoryCheck, ArchiveInsideAnEntryIsData) {
    if (!vtest::have_command("python3")) GTEST_SKIP() << "python3 is not installed";
    vtest::TempDir dir;
    Bytes archive = python_unseekable(dir, with_payload("inner.getvalue()"));
    for (const Chunking &chunking : {kWhole, kOneByte, Chunking{Chunking::Random, 0, 5}})
        for (Delivery delivery : kAllDeliveries) {
            Outcome got = read_checked(archive, chunking, delivery);
            EXPECT_EQ(got.data, ZIP_OK);
            EXPECT_EQ(got.close, ZIP_OK);
            ASSERT_EQ(got.entries.size(), 2u) << chunking.label() << ", " << label(delivery);
            EXPECT_EQ(got.entries[0].name, "report.bin");
            EXPECT_EQ(got.entries[0].status, ZIP_OK);
            EXPECT_EQ(got.entries[1].name, "readme.txt");
            if (delivery != Delivery::NamesOnly) {
                EXPECT_EQ(got.entries[1].data, bytes_of("read me\n"));
            }
        }
}

// The first entry's data holds a descriptor that fits the bytes before it,
// followed by an inner archive: streamed, the entry ends there and evil.sh
// follows, which the central directory does not list.
TEST(ReaderDirectoryCheck, FalseDescriptorSmugglesAnEntry) {
    if (!vtest::have_command("python3")) GTEST_SKIP() << "python3 is not installed";
    vtest::TempDir dir;
    Bytes archive = python_unseekable(
        dir, with_payload("b'cover' + b'PK\\\\x07\\\\x08' + (zipfile.crc32(b'cover')).to_bytes(4, 'little')"
                          " + (5).to_bytes(4, 'little') * 2 + inner.getvalue()"));
    for (const Chunking &chunking : {kWhole, kOneByte, Chunking{Chunking::Random, 0, 5}}) {
        Outcome off = read_archive(archive, chunking);
        ASSERT_GE(off.entries.size(), 2u);
        EXPECT_EQ(off.entries[1].name, "evil.sh") << "what a stream alone shows";
        for (Delivery delivery : kAllDeliveries) {
            Outcome got = read_checked(archive, chunking, delivery);
            EXPECT_EQ(got.close, ZIP_ERR_FORMAT) << chunking.label() << ", " << label(delivery);
        }
    }
}

}  // namespace
