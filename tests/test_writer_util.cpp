#include "test_writer_util.h"

#include <dirent.h>

#include <stdexcept>

namespace wtest {

using vtest::le16;
using vtest::le32;
using vtest::le64;

KeyStream::KeyStream(const char *pw) {
    set_password(pw);
    init_keys();
}

Bytes KeyStream::decrypt(const uint8_t *bytes, size_t length) {
    Bytes plain(length);
    for (size_t i = 0; i < length; ++i) {
        plain[i] = uint8_t(bytes[i] ^ decrypt_byte());
        update_keys(plain[i]);
    }
    return plain;
}

namespace {

void need(const Bytes &bytes, size_t at, size_t length) {
    if (at > bytes.size() || bytes.size() - at < length) throw std::out_of_range("record runs past the bytes");
}

// Reads the extra fields: a Unicode Path field, a ZIP64 field and an
// extended timestamp field, each where the header has one.
void parse_extra(const Bytes &b, size_t at, Header &h) {
    size_t end = at + h.extra_length;
    need(b, at, h.extra_length);
    while (at < end) {
        need(b, at, 4);
        uint16_t id = le16(b, at), size = le16(b, at + 2);
        if (end - at - 4 < size) throw std::runtime_error("extra field runs past its length");
        h.extra_ids.push_back(id);
        const uint8_t *data = b.data() + at + 4;
        if (id == 0x7075) {
            if (size < 5) throw std::runtime_error("short Unicode Path field");
            h.unicode_size = size;
            h.unicode_version = data[0];
            h.unicode_crc = le32(b, at + 5);
            h.unicode_name.assign(reinterpret_cast<const char *>(data + 5), size - 5);
        } else if (id == 0x5455) {
            h.timestamp.assign(data, data + size);
        } else if (id == 0x0001) {
            if (size % 8 != 0) throw std::runtime_error("ZIP64 field of odd size");
            h.zip64_size = size;
            for (size_t i = 0; i < size; i += 8) h.zip64.push_back(le64(b, at + 4 + i));
        }
        at += 4 + size;
    }
    h.end = end;
}

// The fields both headers have, in the same order, from version needed to
// extra field length.
void read_shared_fields(const Bytes &b, size_t at, Header &h) {
    h.needed = le16(b, at);
    h.flags = le16(b, at + 2);
    h.method = le16(b, at + 4);
    h.time = le16(b, at + 6);
    h.date = le16(b, at + 8);
    h.crc = le32(b, at + 10);
    h.csize = le32(b, at + 14);
    h.usize = le32(b, at + 18);
    h.name_length = le16(b, at + 22);
    h.extra_length = le16(b, at + 24);
}

}  // namespace

Header parse_local(const Bytes &b, size_t at) {
    need(b, at, 30);
    if (le32(b, at) != 0x04034b50) throw std::runtime_error("no local header at " + std::to_string(at));
    Header h;
    h.at = at;
    read_shared_fields(b, at + 4, h);
    need(b, at + 30, h.name_length);
    h.name.assign(b.begin() + long(at + 30), b.begin() + long(at + 30 + h.name_length));
    parse_extra(b, at + 30 + h.name_length, h);
    return h;
}

Header parse_central(const Bytes &b, size_t at) {
    need(b, at, 46);
    if (le32(b, at) != 0x02014b50) throw std::runtime_error("no central header at " + std::to_string(at));
    Header h;
    h.at = at;
    h.central = true;
    h.made_by = le16(b, at + 4);
    read_shared_fields(b, at + 6, h);
    h.comment_length = le16(b, at + 32);
    h.disk = le16(b, at + 34);
    h.internal_attr = le16(b, at + 36);
    h.external_attr = le32(b, at + 38);
    h.offset = le32(b, at + 42);
    need(b, at + 46, h.name_length);
    h.name.assign(b.begin() + long(at + 46), b.begin() + long(at + 46 + h.name_length));
    parse_extra(b, at + 46 + h.name_length, h);
    return h;
}

// ZIP64 values stand in the order uncompressed size, compressed size,
// offset, each only when its 32-bit field holds the marker.
uint64_t Header::full_usize() const { return usize == 0xFFFFFFFF ? zip64.at(0) : usize; }
uint64_t Header::full_csize() const {
    return csize == 0xFFFFFFFF ? zip64.at(usize == 0xFFFFFFFF ? 1 : 0) : csize;
}
uint64_t Header::full_offset() const {
    return offset == 0xFFFFFFFF ? zip64.at((usize == 0xFFFFFFFF) + (csize == 0xFFFFFFFF)) : offset;
}

EndRecords parse_end(const Bytes &b) {
    if (b.size() < 98) throw std::out_of_range("no room for the end records");
    EndRecords e;
    size_t z = b.size() - 98, l = z + 56, d = l + 20;
    if (le32(b, z) != 0x06064b50 || le32(b, l) != 0x07064b50 || le32(b, d) != 0x06054b50)
        throw std::runtime_error("end records not found");
    e.at = z;
    e.zip64_record_size = le64(b, z + 4);
    e.zip64_made_by = le16(b, z + 12);
    e.zip64_needed = le16(b, z + 14);
    if (le32(b, z + 16) != 0 || le32(b, z + 20) != 0) throw std::runtime_error("ZIP64 record names a disk");
    e.zip64_entries_disk = le64(b, z + 24);
    e.zip64_entries = le64(b, z + 32);
    e.zip64_dir_size = le64(b, z + 40);
    e.zip64_dir_offset = le64(b, z + 48);
    if (le32(b, l + 4) != 0) throw std::runtime_error("locator names a disk");
    e.locator_offset = le64(b, l + 8);
    e.locator_disks = le32(b, l + 16);
    if (le16(b, d + 4) != 0 || le16(b, d + 6) != 0) throw std::runtime_error("end record names a disk");
    e.entries_disk = le16(b, d + 8);
    e.entries = le16(b, d + 10);
    e.dir_size = le32(b, d + 12);
    e.dir_offset = le32(b, d + 16);
    e.comment_length = le16(b, d + 20);
    return e;
}

Archive parse_archive(const Bytes &b, uint64_t base) {
    Archive a;
    size_t at = 0;
    while (at + 4 <= b.size() && le32(b, at) == 0x04034b50) {
        Header h = parse_local(b, at);
        uint64_t length = h.full_csize();
        need(b, h.end, size_t(length));
        a.data.emplace_back(b.begin() + long(h.end), b.begin() + long(h.end + length));
        at = h.end + size_t(length);
        a.locals.push_back(h);
    }
    a.end = parse_end(b);
    if (a.end.zip64_dir_offset != base + at) throw std::runtime_error("central directory not where it is said to be");
    while (at < a.end.at) {
        Header h = parse_central(b, at);
        at = h.end;
        a.centrals.push_back(h);
    }
    if (at != a.end.at) throw std::runtime_error("central directory overruns the end records");
    return a;
}

std::string str(const Bytes &bytes) { return std::string(bytes.begin(), bytes.end()); }
Bytes bytes_of(const std::string &text) { return Bytes(text.begin(), text.end()); }

int open_fd_count() {
    DIR *dir = opendir("/proc/self/fd");
    if (dir == nullptr) throw std::runtime_error("cannot list /proc/self/fd");
    int count = 0;
    while (readdir(dir) != nullptr) ++count;
    closedir(dir);
    return count;
}

}  // namespace wtest
