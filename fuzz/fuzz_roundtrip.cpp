// Our writer, then our reader. The input describes a few entries (name,
// contents, directory or not, encrypted or not, from a file or from an open
// stream), a password, the writer's switches and a chunking; the entries are
// written to memory, read back, and must come out with the same UTF-8 names,
// sizes and bytes, and ZIP_OK everywhere. A name that is not valid UTF-8 must
// be refused with nothing written.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "alloc_hooks.h"
#include "fuzz_support.h"
#include "support.h"
#include "varkel.h"

namespace {

struct Entry {
    bool is_dir = false;
    bool encrypted = false;
    bool from_stream = false;  // add_stream on an fmemopen buffer
    std::string name;  // as given to the writer
    vfuzz::Bytes contents;
    // The name the reader reports: a directory's ends in "/".
    std::string expected_name() const {
        return is_dir && (name.empty() || name.back() != '/') ? name + "/" : name;
    }
    bool valid_name() const {
        std::string copy = name;
        return ConvertStringFromUTF8ToCP437_With_Fallback(&copy[0], '_') >= 0;
    }
};

// The writer with its byte count in reach.
class Writer : public varkel::VarkelZip {
public:
    using VarkelZip::VarkelZip;
    uint64_t written() const { return bytes_written; }
};

int32_t add_from_stream(varkel::VarkelZip &zip, const Entry &e) {
    static uint8_t empty;
    FILE *source = fmemopen(e.contents.empty() ? &empty : const_cast<uint8_t *>(e.contents.data()),
                            e.contents.size(), "rb");
    FUZZ_CHECK(source != nullptr);
    int32_t rc = zip.add_stream(source, e.name.c_str(), 1710510330, 0640);
    FUZZ_CHECK(std::fclose(source) == 0);
    return rc;
}

// Names are C strings: a NUL in the input becomes a digit.
std::string text_of(const vfuzz::Bytes &bytes) {
    std::string s(bytes.begin(), bytes.end());
    for (char &c : s)
        if (c == 0) c = '0';
    return s;
}

std::vector<Entry> parse_entries(vfuzz::Cursor &in, size_t count) {
    // At most 254 bytes, so that a directory's name with its slash still fits
    // the 255 bytes the reader takes.
    const size_t kMaxName = 254;
    const size_t kMaxContents = 8192;
    std::vector<Entry> entries(count);
    for (size_t i = 0; i < count; ++i) {
        Entry &e = entries[i];
        uint8_t flags = in.byte();
        e.is_dir = (flags & 1) != 0;
        e.encrypted = (flags & 2) != 0;
        e.from_stream = !e.is_dir && (flags & 4) != 0;
        e.name = text_of(in.take(1 + in.byte() % kMaxName));
        if (e.name.empty()) e.name = "entry" + std::to_string(i);
        if (!e.is_dir) e.contents = in.take(in.u16() % kMaxContents);
    }
    return entries;
}

void write_source(const std::string &path, const vfuzz::Bytes &contents) {
    FILE *f = std::fopen(path.c_str(), "wb");
    FUZZ_CHECK(f != nullptr);
    if (!contents.empty()) FUZZ_CHECK(std::fwrite(contents.data(), 1, contents.size(), f) == contents.size());
    FUZZ_CHECK(std::fclose(f) == 0);
}

// Writes the entries; those with names that are not UTF-8 are refused and
// taken out of `entries`.
vfuzz::Bytes write_archive(std::vector<Entry> &entries, const char *password, uint8_t switches) {
    const std::string &dir = vfuzz::scratch_dir();
    char *buffer = nullptr;
    size_t length = 0;
    FILE *out = open_memstream(&buffer, &length);
    FUZZ_CHECK(out != nullptr);
    std::vector<Entry> written;
    {
        Writer zip(out);
        zip.set_utf8_names((switches & 1) != 0);
        zip.set_store_modes((switches & 2) != 0);
        for (size_t i = 0; i < entries.size(); ++i) {
            const Entry &e = entries[i];
            FUZZ_CHECK(zip.set_password(e.encrypted ? password : nullptr) == ZIP_OK);
            const uint64_t before = zip.written();
            int32_t rc;
            if (e.is_dir) {
                rc = zip.add_dir(dir.c_str(), e.name.c_str());
            } else if (e.from_stream) {
                rc = add_from_stream(zip, e);
            } else {
                std::string path = dir + "/e" + std::to_string(i);
                write_source(path, e.contents);
                rc = zip.add_file(path.c_str(), e.name.c_str());
            }
            if (e.valid_name()) {
                FUZZ_CHECK(rc == ZIP_OK);
                written.push_back(e);
            } else {
                FUZZ_CHECK(rc == ZIP_ERR_FAILED && zip.written() == before);
            }
        }
        FUZZ_CHECK(zip.close() == ZIP_OK);
    }
    entries = written;
    FUZZ_CHECK(std::fclose(out) == 0);
    vfuzz::Bytes archive(buffer, buffer + length);
    std::free(buffer);
    return archive;
}

// With VARKEL_FUZZ_DUMP set to a directory, each archive written is kept
// there (this is how the reader's corpus gets archives of our writer).
void dump_archive(const vfuzz::Bytes &archive) {
    static unsigned serial = 0;
    const char *dir = std::getenv("VARKEL_FUZZ_DUMP");
    if (dir == nullptr) return;
    std::string path = std::string(dir) + "/varkel-" + std::to_string(serial++) + ".zip";
    write_source(path, archive);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    vfuzz::Cursor in(data, size);
    vfuzz::Chunking chunking = vfuzz::Chunking::from_byte(in.byte());
    size_t count = 1 + in.byte() % 4;
    uint8_t password_byte = in.byte();
    std::string password_text = text_of(in.take(password_byte & 15));
    const char *password = (password_byte & 0x80) != 0 ? nullptr : password_text.c_str();
    std::vector<Entry> entries = parse_entries(in, count);
    if (password == nullptr)
        for (Entry &e : entries) e.encrypted = false;

    varkel_support::alloc_reset();
    varkel_support::alloc_track_start();
    vfuzz::Bytes archive = write_archive(entries, password, uint8_t(password_byte >> 5));
    FUZZ_CHECK(varkel_support::alloc_live_blocks() == 0);
    dump_archive(archive);

    vfuzz::ReadOutcome read = vfuzz::read_checked(archive, chunking, password, vfuzz::Refusal());
    if (entries.empty()) {
        // Every name was refused: the archive without entries, which our
        // reader does not take.
        FUZZ_CHECK(archive.size() == 98 && read.first_failure == ZIP_ERR_FORMAT);
        varkel_support::alloc_reset();
        return 0;
    }
    FUZZ_CHECK(read.first_failure == ZIP_OK);
    FUZZ_CHECK(read.close == ZIP_OK);
    FUZZ_CHECK(read.entries.size() == entries.size());
    for (size_t i = 0; i < entries.size(); ++i) {
        const vfuzz::EntryLog &got = read.entries[i];
        FUZZ_CHECK(got.name == entries[i].expected_name());
        FUZZ_CHECK(got.size == entries[i].contents.size());
        FUZZ_CHECK(got.data == entries[i].contents);
        FUZZ_CHECK(got.begin_accepted && got.ended && got.status == ZIP_OK);
    }
    varkel_support::alloc_reset();
    return 0;
}
