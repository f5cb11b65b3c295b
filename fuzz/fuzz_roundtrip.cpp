// Our writer, then our reader. The input describes a few entries (name,
// contents, directory or not, encrypted or not), a password and a chunking;
// the entries are written from files to memory, read back, and must come out
// with the same UTF-8 names, sizes and bytes, and ZIP_OK everywhere.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "alloc_hooks.h"
#include "fuzz_support.h"

namespace {

struct Entry {
    bool is_dir = false;
    bool encrypted = false;
    std::string name;  // as given to the writer
    vfuzz::Bytes contents;
    // The name the reader reports: a directory's ends in "/".
    std::string expected_name() const {
        return is_dir && (name.empty() || name.back() != '/') ? name + "/" : name;
    }
};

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

vfuzz::Bytes write_archive(const std::vector<Entry> &entries, const char *password) {
    const std::string &dir = vfuzz::scratch_dir();
    char *buffer = nullptr;
    size_t length = 0;
    FILE *out = open_memstream(&buffer, &length);
    FUZZ_CHECK(out != nullptr);
    {
        varkel::VarkelZip zip(out);
        for (size_t i = 0; i < entries.size(); ++i) {
            const Entry &e = entries[i];
            FUZZ_CHECK(zip.set_password(e.encrypted ? password : nullptr) == ZIP_OK);
            if (e.is_dir) {
                FUZZ_CHECK(zip.add_dir(dir.c_str(), e.name.c_str()) == ZIP_OK);
            } else {
                std::string path = dir + "/e" + std::to_string(i);
                write_source(path, e.contents);
                FUZZ_CHECK(zip.add_file(path.c_str(), e.name.c_str()) == ZIP_OK);
            }
        }
        FUZZ_CHECK(zip.close() == ZIP_OK);
    }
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
    vfuzz::Bytes archive = write_archive(entries, password);
    FUZZ_CHECK(varkel_support::alloc_live_blocks() == 0);
    dump_archive(archive);

    vfuzz::ReadOutcome read = vfuzz::read_checked(archive, chunking, password, vfuzz::Refusal());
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
