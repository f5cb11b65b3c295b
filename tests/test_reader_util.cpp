#include "test_reader_util.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <random>

#include "zip_format.h"

namespace rtest {

using namespace varkel::zipfmt;

std::ostream &operator<<(std::ostream &os, const EntryLog &e) {
    os << "{\"" << e.name << "\" size " << e.size << ", " << e.data.size() << " bytes (crc "
       << std::hex << vtest::crc32_of(e.data) << std::dec << "), end ";
    if (e.status) os << *e.status;
    else os << "none";
    return os << "}";
}

std::ostream &operator<<(std::ostream &os, const Outcome &o) {
    os << "data " << o.data << ", close " << o.close << ", entries [";
    for (const EntryLog &e : o.entries) os << e << " ";
    return os << "]";
}

EntryLog entry(const std::string &name, const Bytes &data, std::optional<int32_t> status) {
    EntryLog e;
    e.name = name;
    e.size = data.size();
    e.data = data;
    e.status = status;
    return e;
}

EntryLog entry(const std::string &name, const std::string &data, std::optional<int32_t> status) {
    return entry(name, bytes_of(data), status);
}

const char *label(Delivery delivery) {
    switch (delivery) {
    case Delivery::Bytes: return "byte by byte";
    case Delivery::Runs: return "in runs";
    case Delivery::NamesOnly: return "names only";
    }
    return "?";
}

void Recorder::use(Delivery delivery) {
    delivery_ = delivery;
    set_deliver_runs(delivery == Delivery::Runs);
    set_names_only(delivery == Delivery::NamesOnly);
}

int32_t Recorder::answer_for(Callback at, uint64_t byte, uint64_t length) const {
    if (refusal.at != at || refusal.entry + 1 != entries.size()) return 0;
    if (at == Callback::Data && (refusal.byte < byte || refusal.byte - byte >= length)) return 0;
    return refusal.answer;
}

int32_t Recorder::file_begin(const char *name, uint64_t size) {
    if (open_) faults.push_back("file_begin while an entry is open");
    EntryLog e;
    e.name = name;
    e.size = size;
    entries.push_back(e);
    if (hook) hook(Callback::Begin);
    int32_t answer = answer_for(Callback::Begin, 0, 0);
    open_ = answer == 0;
    return answer;
}

int32_t Recorder::file_data(const uint8_t *bytes, uint32_t length) {
    ++data_calls;
    if (!open_) faults.push_back("file_data outside an entry");
    if (delivery_ == Delivery::NamesOnly) faults.push_back("file_data names only");
    if (delivery_ == Delivery::Bytes && length != 1) faults.push_back("file_data with length " + std::to_string(length));
    if (length == 0) faults.push_back("file_data with length 0");
    if (entries.empty()) return 0;
    EntryLog &e = entries.back();
    uint64_t index = e.data.size();
    if (e.size != VARKEL_SIZE_UNKNOWN && index + length > e.size) faults.push_back("file_data beyond the size");
    e.data.insert(e.data.end(), bytes, bytes + length);
    if (hook) hook(Callback::Data);
    return answer_for(Callback::Data, index, length);
}

int32_t Recorder::file_end(int32_t status) {
    if (!open_) faults.push_back("file_end without an open entry");
    open_ = false;
    if (entries.empty()) return 0;
    entries.back().status = status;
    if (hook) hook(Callback::End);
    return answer_for(Callback::End, 0, 0);
}

std::string Chunking::label() const {
    switch (kind) {
    case Whole: return "whole";
    case Fixed: return std::to_string(size) + "-byte chunks";
    case Random: return "random chunks (seed " + std::to_string(seed) + ")";
    }
    return "?";
}

const std::vector<Chunking> &all_chunkings() {
    static const std::vector<Chunking> chunkings = {
        kWhole, kOneByte, {Chunking::Fixed, 7, 0}, {Chunking::Random, 0, 1}, {Chunking::Random, 0, 2}};
    return chunkings;
}

std::vector<size_t> chunk_sizes(const Chunking &chunking, size_t length) {
    std::vector<size_t> sizes;
    std::mt19937 rng(chunking.seed);
    for (size_t at = 0; at < length;) {
        size_t n = length - at;
        if (chunking.kind == Chunking::Fixed) n = chunking.size;
        if (chunking.kind == Chunking::Random) n = rng() % 16 == 0 ? 1 + rng() % 70000 : 1 + rng() % 600;
        if (n > length - at) n = length - at;
        sizes.push_back(n);
        at += n;
    }
    return sizes;
}

int32_t feed(varkel::VarkelUnzip &reader, const Bytes &bytes, const Chunking &chunking) {
    int32_t first = ZIP_OK;
    size_t at = 0;
    for (size_t n : chunk_sizes(chunking, bytes.size())) {
        int32_t rc = reader.data(bytes.data() + at, uint32_t(n));
        at += n;
        if (first == ZIP_OK) first = rc;
        else EXPECT_EQ(rc, first) << "a later data() call forgot the latched code";
    }
    return first;
}

Outcome read_archive(const Bytes &archive, const Chunking &chunking, const char *password, Delivery delivery,
                     const Switches &switches) {
    Recorder reader;
    reader.use(delivery);
    reader.set_skip_compressed(switches.skip_compressed);
    reader.set_utf8_names(switches.utf8_names);
    reader.set_check_central_directory(switches.check_directory);
    if (password != nullptr) {
        EXPECT_EQ(reader.set_password(password), ZIP_OK);
    }
    return read_with(reader, archive, chunking);
}

Outcome read_with(Recorder &reader, const Bytes &archive, const Chunking &chunking) {
    Outcome out;
    out.data = feed(reader, archive, chunking);
    out.close = reader.close();
    EXPECT_EQ(reader.faults, std::vector<std::string>{}) << chunking.label();
    EXPECT_FALSE(reader.entry_open()) << "close() left an entry without file_end";
    out.entries = reader.entries;
    return out;
}

Outcome without_data(Outcome o) {
    for (EntryLog &e : o.entries) {
        e.data.clear();
        if (e.status == ZIP_ERR_METHOD) e.status = ZIP_OK;
    }
    return o;
}

void expect_in_every_delivery(const Bytes &archive, const Chunking &chunking, const char *password,
                              const Outcome &expected, const std::string &what, const Switches &switches) {
    for (Delivery delivery : kAllDeliveries) {
        Outcome want = delivery == Delivery::NamesOnly ? without_data(expected) : expected;
        EXPECT_EQ(read_archive(archive, chunking, password, delivery, switches), want)
            << what << ", " << chunking.label() << ", " << label(delivery);
    }
}

Bytes LocalEntry::bytes() const {
    uint32_t size = uint32_t(data_.size());
    Bytes out(kSignatureLength + local::kLength);
    put32(out.data(), kLocalFileHeaderSig);
    FieldWriter(out.data() + kSignatureLength)
        .u16(20)  // version needed to extract
        .u16(flags_)
        .u16(method_)
        .u16(time_)
        .u16(kDosDateEpoch)
        .u32(crc_.value_or(vtest::crc32_of(data_)))
        .u32(compressed_.value_or(size))
        .u32(uncompressed_.value_or(size))
        .u16(name_length_.value_or(uint16_t(name_.size())))
        .u16(uint16_t(extra_.size()));
    return cat({out, bytes_of(name_), extra_, data_});
}

Bytes data_descriptor(uint32_t crc, uint64_t compressed, uint64_t uncompressed, bool with_signature, bool wide) {
    Bytes out(kSignatureLength + descriptor::kLength64);
    FieldWriter w(out.data());
    if (with_signature) w.u32(kDataDescriptorSig);
    w.u32(crc);
    if (wide) w.u64(compressed).u64(uncompressed);
    else w.u32(uint32_t(compressed)).u32(uint32_t(uncompressed));
    out.resize(w.length());
    return out;
}

namespace {
// The library's own cipher, through the base object's protected steps.
class Cipher : public varkel::Varkel {
public:
    explicit Cipher(const std::string &password) {
        set_password(password.c_str());
        init_keys();
    }
    uint8_t encrypt(uint8_t plain) {
        uint8_t c = plain ^ decrypt_byte();
        update_keys(plain);
        return c;
    }
    uint8_t decrypt(uint8_t c) {
        uint8_t plain = c ^ decrypt_byte();
        update_keys(plain);
        return plain;
    }
};
}  // namespace

Bytes encrypt(const std::string &password, const Bytes &plain, uint8_t check) {
    Cipher cipher(password);
    Bytes out;
    for (int i = 0; i < 11; ++i) out.push_back(cipher.encrypt(uint8_t(0x31 * i + 7)));
    out.push_back(cipher.encrypt(check));
    for (uint8_t b : plain) out.push_back(cipher.encrypt(b));
    return out;
}

uint8_t check_byte_under(const std::string &password, const Bytes &header) {
    Cipher cipher(password);
    uint8_t plain = 0;
    for (size_t i = 0; i < kEncryptionHeaderLength; ++i) plain = cipher.decrypt(header.at(i));
    return plain;
}

EntryLog unknown_size(const std::string &name, const Bytes &data, std::optional<int32_t> status) {
    EntryLog e = entry(name, data, status);
    e.size = VARKEL_SIZE_UNKNOWN;
    return e;
}

Bytes central_directory() {
    Bytes out(kSignatureLength + central::kLength, 0);
    put32(out.data(), kCentralHeaderSig);
    return out;
}

Bytes extra_field(uint16_t id, const Bytes &data) {
    Bytes out(kExtraHeaderLength);
    FieldWriter(out.data()).u16(id).u16(uint16_t(data.size()));
    return cat({out, data});
}

Bytes unicode_path_field(const std::string &utf8_name, uint32_t name_crc, uint8_t version) {
    Bytes prefix(kUnicodePathPrefixLength);
    FieldWriter(prefix.data()).u8(version).u32(name_crc);
    return extra_field(kUnicodePathExtraId, cat({prefix, bytes_of(utf8_name)}));
}

Bytes zip64_field(const std::vector<uint64_t> &values) {
    Bytes data(8 * values.size());
    for (size_t i = 0; i < values.size(); ++i) put64(data.data() + 8 * i, values[i]);
    return extra_field(kZip64ExtraId, data);
}

Bytes cat(const std::vector<Bytes> &parts) {
    Bytes out;
    for (const Bytes &p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}

Bytes bytes_of(const std::string &s) { return Bytes(s.begin(), s.end()); }

uint32_t crc_of(const std::string &s) { return vtest::crc32_of(s.data(), s.size()); }

Bytes write_archive(const std::vector<SourceFile> &files, const char *password,
                    const std::function<void(varkel::VarkelZip &)> &prepare, const AddFile &add) {
    vtest::TempDir dir;
    vtest::CaptureStream out;
    varkel::VarkelZip zip(out.fp());
    if (password != nullptr) {
        EXPECT_EQ(zip.set_password(password), ZIP_OK);
    }
    if (prepare) prepare(zip);
    for (size_t i = 0; i < files.size(); ++i) {
        std::string path = dir / std::to_string(i);
        if (files[i].is_dir()) {
            EXPECT_EQ(vtest::run("mkdir '" + path + "'"), 0);
            EXPECT_EQ(zip.add_dir(path.c_str(), files[i].name.c_str()), ZIP_OK) << files[i].name;
        } else {
            vtest::write_file(path, files[i].contents);
            int32_t rc = add ? add(zip, path, files[i]) : zip.add_file(path.c_str(), files[i].name.c_str());
            EXPECT_EQ(rc, ZIP_OK) << files[i].name;
        }
    }
    EXPECT_EQ(zip.close(), ZIP_OK);
    return out.bytes();
}

std::vector<EntryLog> expected_entries(const std::vector<SourceFile> &files) {
    std::vector<EntryLog> out;
    for (const SourceFile &f : files) out.push_back(entry(f.name, f.contents));
    return out;
}

}  // namespace rtest
