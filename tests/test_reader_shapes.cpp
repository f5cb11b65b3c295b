// Archive shapes that other readers read one way and a careless reader
// another, and unusual archives of other tools that must read exactly as
// those tools read them. Every case is read in every delivery mode and in
// every chunking of the reader tests.
#include <gtest/gtest.h>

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

void run_everywhere(const std::vector<Case> &cases, const char *password = nullptr) {
    for (const Case &c : cases)
        for (const Chunking &chunking : all_chunkings())
            expect_in_every_delivery(c.archive, chunking, password, c.expected, c.what);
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

}  // namespace
