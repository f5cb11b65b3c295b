// The reader for C callers: a handle holding a VarkelUnzip whose three
// callbacks call the caller's function pointers with the caller's pointer.
// Every function checks its handle, so that a null one (a failed
// varkel_reader_new) gives ZIP_ERR_FAILED rather than a crash.
#include <new>

#include "varkel.h"

namespace {

class CallbackReader final : public varkel::VarkelUnzip {
public:
    CallbackReader(varkel_begin_fn begin, varkel_data_fn data, varkel_end_fn end, void *user)
        : begin_(begin), data_(data), end_(end), user_(user) {}

    // A callback the caller left null goes on.
    int32_t file_begin(const char *name, uint64_t size) override {
        return begin_ != nullptr ? begin_(user_, name, size) : 0;
    }
    int32_t file_data(const uint8_t *bytes, uint32_t length) override {
        return data_ != nullptr ? data_(user_, bytes, length) : 0;
    }
    int32_t file_end(int32_t status) override { return end_ != nullptr ? end_(user_, status) : 0; }

private:
    varkel_begin_fn begin_;
    varkel_data_fn data_;
    varkel_end_fn end_;
    void *user_;
};

}  // namespace

struct varkel_reader {
    CallbackReader reader;
};

namespace {

// Stores what `get` reads from the handle's reader at *out: ZIP_ERR_FAILED
// for a null handle or a null `out`.
template <typename T, typename Get>
int32_t read_entry(const varkel_reader *handle, T *out, Get get) {
    if (handle == nullptr || out == nullptr) return ZIP_ERR_FAILED;
    *out = get(handle->reader);
    return ZIP_OK;
}

// Sets a switch through `set`: ZIP_ERR_FAILED for a null handle.
template <typename Set>
int32_t set_switch(varkel_reader *handle, Set set) {
    if (handle == nullptr) return ZIP_ERR_FAILED;
    set(handle->reader);
    return ZIP_OK;
}

}  // namespace

extern "C" {

varkel_reader *varkel_reader_new(varkel_begin_fn begin, varkel_data_fn data, varkel_end_fn end, void *user) {
    return new (std::nothrow) varkel_reader{CallbackReader(begin, data, end, user)};
}

void varkel_reader_free(varkel_reader *handle) { delete handle; }

int32_t varkel_reader_data(varkel_reader *handle, const void *bytes, uint32_t length) {
    return handle != nullptr ? handle->reader.data(bytes, length) : ZIP_ERR_FAILED;
}

int32_t varkel_reader_close(varkel_reader *handle) {
    return handle != nullptr ? handle->reader.close() : ZIP_ERR_FAILED;
}

int32_t varkel_reader_set_password(varkel_reader *handle, const char *password) {
    return handle != nullptr ? handle->reader.set_password(password) : ZIP_ERR_FAILED;
}

int32_t varkel_reader_set_check_central_directory(varkel_reader *handle, int on) {
    return set_switch(handle, [on](CallbackReader &r) { r.set_check_central_directory(on != 0); });
}
int32_t varkel_reader_set_deliver_runs(varkel_reader *handle, int on) {
    return set_switch(handle, [on](CallbackReader &r) { r.set_deliver_runs(on != 0); });
}
int32_t varkel_reader_set_names_only(varkel_reader *handle, int on) {
    return set_switch(handle, [on](CallbackReader &r) { r.set_names_only(on != 0); });
}
int32_t varkel_reader_set_utf8_names(varkel_reader *handle, int on) {
    return set_switch(handle, [on](CallbackReader &r) { r.set_utf8_names(on != 0); });
}
int32_t varkel_reader_set_skip_compressed(varkel_reader *handle, int on) {
    return set_switch(handle, [on](CallbackReader &r) { r.set_skip_compressed(on != 0); });
}

int32_t varkel_reader_entry_name(const varkel_reader *handle, const char **name) {
    return read_entry(handle, name, [](const CallbackReader &r) { return r.entry_name(); });
}
int32_t varkel_reader_entry_size(const varkel_reader *handle, uint64_t *size) {
    return read_entry(handle, size, [](const CallbackReader &r) { return r.entry_data_size(); });
}
int32_t varkel_reader_entry_method(const varkel_reader *handle, uint16_t *method) {
    return read_entry(handle, method, [](const CallbackReader &r) { return r.entry_method(); });
}
int32_t varkel_reader_entry_flags(const varkel_reader *handle, uint16_t *flags) {
    return read_entry(handle, flags, [](const CallbackReader &r) { return r.entry_flags(); });
}
int32_t varkel_reader_entry_encryption(const varkel_reader *handle, int32_t *encryption) {
    return read_entry(handle, encryption, [](const CallbackReader &r) { return r.entry_encryption(); });
}
int32_t varkel_reader_entry_mtime(const varkel_reader *handle, int64_t *mtime) {
    return read_entry(handle, mtime, [](const CallbackReader &r) { return r.entry_mtime(); });
}
int32_t varkel_reader_entry_header_offset(const varkel_reader *handle, uint64_t *offset) {
    return read_entry(handle, offset, [](const CallbackReader &r) { return r.entry_header_offset(); });
}
int32_t varkel_reader_entry_begun(const varkel_reader *handle, int *begun) {
    return read_entry(handle, begun, [](const CallbackReader &r) { return r.entry_begun() ? 1 : 0; });
}
int32_t varkel_reader_directory_failure(const varkel_reader *handle, const char **text) {
    return read_entry(handle, text, [](const CallbackReader &r) { return r.directory_failure(); });
}

int32_t varkel_reader_entry_attributes(const varkel_reader *handle, uint64_t index, uint16_t *version_made_by,
                                       uint32_t *external_attributes) {
    if (handle == nullptr) return ZIP_ERR_FAILED;
    return handle->reader.entry_attributes(index, version_made_by, external_attributes);
}

}  // extern "C"
