#include "fuzz_support.h"

#include <ftw.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "alloc_hooks.h"
#include "support.h"
#include "zip_format.h"

namespace vfuzz {

using namespace varkel::zipfmt;

void check_failed(const char *file, int line, const char *condition) {
    std::fprintf(stderr, "%s:%d: check failed: %s\n", file, line, condition);
    std::abort();
}

Bytes Cursor::take(size_t count) {
    size_t n = std::min(count, size_ - at_);
    Bytes out(data_ + at_, data_ + at_ + n);
    at_ += n;
    return out;
}

bool Chunking::whole() const { return (selector & 7) == 0; }

std::vector<size_t> Chunking::sizes(size_t length) const {
    static const size_t kFixed[] = {0, 1, 2, 3, 7, 29, 512};
    unsigned mode = selector & 7;
    uint32_t state = 0x9E3779B9u * (uint32_t(selector >> 3) + 1);
    std::vector<size_t> out;
    for (size_t at = 0; at < length;) {
        size_t n;
        if (mode == 0) {
            n = length;
        } else if (mode < 7) {
            n = kFixed[mode];
        } else {
            state = state * 1103515245u + 12345u;
            uint32_t r = state >> 8;
            n = r % 16 == 0 ? 1 + r % 5000 : 1 + r % 40;
        }
        n = std::min(n, length - at);
        out.push_back(n);
        at += n;
    }
    return out;
}

Refusal Refusal::from_bytes(uint8_t how, uint8_t occurrence) {
    static const int32_t kAnswers[] = {1, 2, ZIP_ERR_FAILED, ZIP_ERR_FORMAT, ZIP_ERR_PASSWORD, -100, INT32_MIN,
                                       INT32_MAX};
    Refusal r;
    r.at = Callback(how & 3);
    r.answer = kAnswers[(how >> 2) & 7];
    r.occurrence = occurrence;
    return r;
}

int32_t stop_code(int32_t answer) { return answer > 0 ? ZIP_ERR_FAILED : answer; }

bool CheckedReader::refuses(Refusal::Callback at, uint32_t *count) {
    uint32_t index = (*count)++;
    return refusal_.at == at && refusal_.occurrence == index;
}

CheckedReader::CheckedReader(Refusal refusal, ReadMode mode) : refusal_(refusal), mode_(mode) {
    set_deliver_runs(mode.delivery == ReadMode::Runs);
    set_names_only(mode.delivery == ReadMode::NamesOnly);
    set_check_central_directory(mode.check_directory);
    set_utf8_names(mode.utf8_names);
    set_skip_compressed(true);
}

int32_t CheckedReader::file_begin(const char *name, uint64_t size) {
    FUZZ_CHECK(!silent_ && !end_due_ && !open_ && !closing_);
    FUZZ_CHECK(name != nullptr);
    if (mode_.utf8_names) FUZZ_CHECK(IsValidUTF8String(name));
    FUZZ_CHECK(entry_begun() && entry_name() == name);
    // A compressed entry is stepped over: no file_data comes for it.
    compressed_ = entry_method() != 0;
    EntryLog e;
    e.name = name;
    e.size = size;
    entries_.push_back(e);
    if (refuses(Refusal::Begin, &begins_)) {
        silent_ = true;
        stop_ = stop_code(refusal_.answer);
        return refusal_.answer;
    }
    open_ = true;
    entries_.back().begin_accepted = true;
    return 0;
}

int32_t CheckedReader::file_data(const uint8_t *bytes, uint32_t length) {
    FUZZ_CHECK(open_ && !silent_ && !end_due_ && !closing_);
    FUZZ_CHECK(mode_.delivery != ReadMode::NamesOnly && !compressed_);
    FUZZ_CHECK(bytes != nullptr && length >= 1);
    if (mode_.delivery == ReadMode::Bytes) FUZZ_CHECK(length == 1);
    EntryLog &e = entries_.back();
    FUZZ_CHECK(e.size == VARKEL_SIZE_UNKNOWN || e.size - e.data.size() >= length);
    e.data.insert(e.data.end(), bytes, bytes + length);
    if (refuses(Refusal::Data, &bytes_)) {
        end_due_ = true;
        stop_ = stop_code(refusal_.answer);
        return refusal_.answer;
    }
    return 0;
}

// A refusal is returned for every status, but only one of ZIP_OK may take
// effect; the reader ignores the others.
int32_t CheckedReader::file_end(int32_t status) {
    FUZZ_CHECK(open_);
    open_ = false;
    EntryLog &e = entries_.back();
    e.ended = true;
    e.status = status;
    bool refusing = refuses(Refusal::End, &ends_);
    int32_t answer = refusing ? refusal_.answer : 0;
    if (end_due_) {
        FUZZ_CHECK(status == stop_);
        end_due_ = false;
        silent_ = true;
        return answer;
    }
    FUZZ_CHECK(!silent_);
    // A compressed entry stepped over: its refusal is ignored, and reading
    // goes on.
    if (status == ZIP_ERR_METHOD) {
        FUZZ_CHECK(mode_.delivery != ReadMode::NamesOnly && compressed_ && !closing_);
        return answer;
    }
    if (closing_) {
        FUZZ_CHECK(status == ZIP_ERR_TRUNCATED);
        // All data may have come when the input ends inside a descriptor.
        FUZZ_CHECK(e.size == VARKEL_SIZE_UNKNOWN || e.data.size() <= e.size);
        silent_ = true;
        return answer;
    }
    // A descriptor that disagrees ends its entry with ZIP_ERR_FORMAT.
    FUZZ_CHECK(status == ZIP_OK || status == ZIP_ERR_CRC || status == ZIP_ERR_FORMAT);
    if (mode_.delivery != ReadMode::NamesOnly && !compressed_ && e.size != VARKEL_SIZE_UNKNOWN)
        FUZZ_CHECK(e.data.size() == e.size);
    if (status != ZIP_OK) {
        silent_ = true;
    } else if (refusing) {
        silent_ = true;
        stop_ = stop_code(answer);
    }
    return answer;
}

namespace {

// The most the reader may hold between two calls: its name (or a Unicode
// Path name, which lies inside an extra field), the password, and queued
// chunks whose untaken bytes fall short of the record it waits for, plus the
// last chunk when a failure kept it. Every record the reader takes follows a
// local header signature in the input, so the longest name and extra field
// after one bound the records.
size_t memory_bound(const Bytes &archive, const std::vector<size_t> &chunks, const char *password) {
    size_t record = kSignatureLength + local::kLength, name = 1;
    const size_t header_end = kSignatureLength + local::kLength;
    for (size_t i = 0; i + header_end <= archive.size(); ++i) {
        if (get32(archive.data() + i) != kLocalFileHeaderSig) continue;
        size_t name_length = get16(archive.data() + i + kSignatureLength + local::kNameLength);
        size_t extra_length = get16(archive.data() + i + kSignatureLength + local::kExtraLength);
        record = std::max({record, name_length, extra_length});
        // The name field, and what replaces it: a Unicode Path name from
        // the extra field, or the name decoded from CP437.
        name = std::max(name, (name_length + 1) * (1 + CP437_UTF8_MAX_GROWTH) + extra_length);
    }
    size_t largest = 1, smallest = SIZE_MAX;
    for (size_t n : chunks) {
        largest = std::max(largest, n);
        smallest = std::min(smallest, n);
    }
    if (smallest == SIZE_MAX) smallest = 1;
    const size_t kPerChunk = 64;  // a chunk's own record, generously
    size_t chunk_count = record / smallest + 3;
    size_t password_size = password != nullptr ? std::strlen(password) + 1 : 0;
    return password_size + name + record + 2 * largest + chunk_count * kPerChunk;
}

// A failure from data(): a refusal's stop code, or one of the codes the
// input can cause.
void check_failure(const CheckedReader &reader, int32_t rc) {
    if (reader.stopped_with() != 0) {
        FUZZ_CHECK(rc == reader.stopped_with());
        return;
    }
    FUZZ_CHECK(rc == ZIP_ERR_FORMAT || rc == ZIP_ERR_EXTRA || rc == ZIP_ERR_CRC || rc == ZIP_ERR_PASSWORD ||
               rc == ZIP_ERR_METHOD);
    if (rc == ZIP_ERR_CRC) {
        FUZZ_CHECK(!reader.entries().empty());
        const EntryLog &last = reader.entries().back();
        FUZZ_CHECK(last.ended && last.status == ZIP_ERR_CRC);
    }
}

}  // namespace

ReadOutcome read_checked(const Bytes &archive, const Chunking &chunking, const char *password,
                         const Refusal &refusal, ReadMode mode) {
    ReadOutcome out;
    std::vector<size_t> chunks = chunking.sizes(archive.size());
    // The directory check keeps a few dozen bytes per entry (in a table that
    // doubles, from 64 entries), within a small multiple of the input's
    // length, and one central record at a time, whose block it sizes from
    // the record's three 16-bit lengths.
    const size_t kLongestCentralRecord = central::kLength + 3 * size_t(kMax16);
    size_t bound = memory_bound(archive, chunks, password) +
                   (mode.check_directory ? 8192 + kLongestCentralRecord + 6 * archive.size() : 0);
    {
        CheckedReader reader(refusal, mode);
        if (password != nullptr) FUZZ_CHECK(reader.set_password(password) == ZIP_OK);
        size_t at = 0;
        for (size_t n : chunks) {
            int32_t rc = reader.data(archive.data() + at, uint32_t(n));
            at += n;
            if (out.first_failure != ZIP_OK) {
                FUZZ_CHECK(rc == out.first_failure);
            } else if (rc != ZIP_OK) {
                check_failure(reader, rc);
                out.first_failure = rc;
            }
            // A failure ends an open entry at once, unless queueing failed.
            if (out.first_failure != ZIP_OK) FUZZ_CHECK(!reader.entry_open());
            FUZZ_CHECK(varkel_support::alloc_live_bytes() <= bound);
        }

        reader.set_closing(true);
        out.close = reader.close();
        reader.set_closing(false);
        if (out.first_failure != ZIP_OK) FUZZ_CHECK(out.close == out.first_failure);
        else if (mode.check_directory)
            FUZZ_CHECK(out.close == ZIP_OK || out.close == ZIP_ERR_TRUNCATED || out.close == ZIP_ERR_FORMAT);
        else FUZZ_CHECK(out.close == ZIP_OK || out.close == ZIP_ERR_TRUNCATED);
        FUZZ_CHECK(!reader.entry_open());
        FUZZ_CHECK(varkel_support::alloc_live_bytes() <= bound);

        // Closed: everything after returns the latched code: the failure,
        // the directory check's verdict, or ZIP_ERR_FAILED.
        int32_t latched = out.first_failure != ZIP_OK ? out.first_failure : ZIP_ERR_FAILED;
        uint8_t more = 0x50;
        int32_t after = reader.data(&more, 1);
        if (out.first_failure == ZIP_OK && mode.check_directory && after == out.close && out.close != ZIP_OK)
            latched = after;
        FUZZ_CHECK(after == latched);
        reader.set_closing(true);
        FUZZ_CHECK(reader.close() == latched);

        for (const EntryLog &e : reader.entries()) {
            FUZZ_CHECK(e.ended == e.begin_accepted);
            if (out.close == ZIP_OK) FUZZ_CHECK(e.status == ZIP_OK || e.status == ZIP_ERR_METHOD);
        }
        out.entries = reader.entries();
    }
    FUZZ_CHECK(varkel_support::alloc_live_blocks() == 0);
    return out;
}

void check_same_story(const ReadOutcome &bytes, const ReadOutcome &other, ReadMode mode) {
    if (mode.check_directory) {
        // The same entries; a failure the directory adds comes once they ended.
        FUZZ_CHECK(other.entries == bytes.entries);
        if (other.first_failure != bytes.first_failure) {
            FUZZ_CHECK(bytes.first_failure == ZIP_OK);
            FUZZ_CHECK(other.first_failure == ZIP_ERR_FORMAT || other.first_failure == ZIP_ERR_EXTRA);
        }
        if (other.close != bytes.close) FUZZ_CHECK(bytes.close == ZIP_OK);
        return;
    }
    if (mode.delivery == ReadMode::Runs) {
        FUZZ_CHECK(other.entries == bytes.entries);
        FUZZ_CHECK(other.first_failure == bytes.first_failure);
        FUZZ_CHECK(other.close == bytes.close);
        return;
    }
    // Names only: the entries without their data. Past a CRC-32 mismatch or a
    // refused password, which only the data shows, it may read on.
    bool may_read_on = bytes.first_failure == ZIP_ERR_CRC || bytes.first_failure == ZIP_ERR_PASSWORD;
    FUZZ_CHECK(other.entries.size() >= bytes.entries.size());
    if (!may_read_on) FUZZ_CHECK(other.entries.size() == bytes.entries.size());
    for (size_t i = 0; i < bytes.entries.size(); ++i) {
        const EntryLog &b = bytes.entries[i], &n = other.entries[i];
        FUZZ_CHECK(n.name == b.name && n.size == b.size && n.data.empty());
        FUZZ_CHECK(n.begin_accepted == b.begin_accepted);
        bool last = i + 1 == bytes.entries.size();
        // Names only, a compressed entry ends as any other.
        bool compressed = b.status == ZIP_ERR_METHOD && n.status == ZIP_OK;
        if (!(may_read_on && last)) FUZZ_CHECK(n.ended == b.ended && (n.status == b.status || compressed));
    }
    if (!may_read_on) {
        FUZZ_CHECK(other.first_failure == bytes.first_failure);
        FUZZ_CHECK(other.close == bytes.close);
    }
}

namespace {

std::string g_scratch;

int remove_entry(const char *path, const struct stat *, int, struct FTW *) { return ::remove(path); }

void remove_scratch() {
    if (!g_scratch.empty()) nftw(g_scratch.c_str(), remove_entry, 16, FTW_DEPTH | FTW_PHYS);
}

}  // namespace

const std::string &scratch_dir() {
    if (g_scratch.empty()) {
        std::string base = access("/dev/shm", W_OK) == 0 ? "/dev/shm" : "/tmp";
        std::string templ = base + "/varkel-fuzz-XXXXXX";
        std::vector<char> buf(templ.begin(), templ.end());
        buf.push_back(0);
        FUZZ_CHECK(mkdtemp(buf.data()) != nullptr);
        g_scratch = buf.data();
        std::atexit(remove_scratch);
    }
    return g_scratch;
}

}  // namespace vfuzz
