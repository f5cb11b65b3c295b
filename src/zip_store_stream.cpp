// The flat interface: one writer per handle, its switches, and directory
// nodes that give the entries made beneath them their path prefix. A node keeps only its own
// name; the prefix is rebuilt from the parent links at every use, so a node
// stays valid however the tree grows.
#include <sys/stat.h>

#include <new>

#include "support.h"
#include "varkel.h"

struct zip_store_stream {
    varkel::VarkelZip *zip;
    zip_store_stream_dir *dirs_head;
    zip_store_stream_dir *dirs_tail;
    // The first ZIP_ERR_NOMEM or ZIP_ERR_WRITE of an add, latched as the
    // writer latches its own, so that one of this file's allocations failing
    // ends the archive as one of the writer's does.
    int32_t failure;
};

struct zip_store_stream_dir {
    zip_store_stream_dir *next;
    zip_store_stream_dir *parent;
    char *name;  // as given, followed by "/"
};

namespace {

// Joins the names of `node` and all its ancestors, outermost first, into
// *prefix (which the caller nulls). A null node leaves it null.
int32_t build_prefix(const zip_store_stream_dir *node, char **prefix) {
    for (; node != nullptr; node = node->parent) {
        char *longer = nullptr;
        cstr_asprintf(&longer, "%s%s", node->name, *prefix != nullptr ? *prefix : "");
        VK_FREE(*prefix);
        *prefix = longer;
        if (longer == nullptr) return ZIP_ERR_NOMEM;
    }
    return ZIP_OK;
}

// The entry name for `name` below `parent`: *entry_name is null when there is
// no prefix (the name is used as it is), else a new string.
int32_t build_entry_name(const zip_store_stream_dir *parent, const char *name, char **entry_name) {
    char *prefix = nullptr;
    int32_t rc = build_prefix(parent, &prefix);
    if (rc != ZIP_OK || prefix == nullptr) return rc;
    cstr_asprintf(entry_name, "%s%s", prefix, name);
    VK_FREE(prefix);
    return *entry_name != nullptr ? ZIP_OK : ZIP_ERR_NOMEM;
}

bool is_directory(const char *path) {
    struct stat64 st;
    return path != nullptr && stat64(path, &st) == 0 && S_ISDIR(st.st_mode);
}

// What an add meets before it starts: ZIP_ERR_FAILED without a handle, or
// the failure latched.
int32_t refusal(const zip_store_stream *handle) { return handle == nullptr ? ZIP_ERR_FAILED : handle->failure; }

int32_t latch(zip_store_stream *handle, int32_t rc) {
    if ((rc == ZIP_ERR_NOMEM || rc == ZIP_ERR_WRITE) && handle->failure == ZIP_OK) handle->failure = rc;
    return rc;
}

void append_node(zip_store_stream *handle, zip_store_stream_dir *node) {
    if (handle->dirs_head == nullptr) handle->dirs_head = node;
    else handle->dirs_tail->next = node;
    handle->dirs_tail = node;
}

// The directory entry and then its node; a node that cannot be made leaves
// the entry written and listed.
int32_t add_dir_entry(zip_store_stream *handle, zip_store_stream_dir **dir_out, zip_store_stream_dir *parent,
                      const char *name, const char *path) {
    if (!is_directory(path)) return ZIP_ERR_OPEN;
    char *entry_name = nullptr;
    int32_t rc = build_entry_name(parent, name, &entry_name);
    if (rc != ZIP_OK) return rc;
    rc = handle->zip->add_dir(path, entry_name != nullptr ? entry_name : name);
    VK_FREE(entry_name);
    if (rc != ZIP_OK) return rc;

    char *node_name = nullptr;
    cstr_asprintf(&node_name, "%s/", name);
    if (node_name == nullptr) return ZIP_ERR_NOMEM;
    zip_store_stream_dir *node =
        static_cast<zip_store_stream_dir *>(VK_CALLOC(1, sizeof(zip_store_stream_dir)));
    if (node == nullptr) {
        VK_FREE(node_name);
        return ZIP_ERR_NOMEM;
    }
    node->parent = parent;
    node->name = node_name;
    append_node(handle, node);
    *dir_out = node;
    return ZIP_OK;
}

}  // namespace

extern "C" {

zip_store_stream *zip_store_stream_start(FILE *fp) {
    zip_store_stream *handle = static_cast<zip_store_stream *>(VK_CALLOC(1, sizeof(zip_store_stream)));
    if (handle == nullptr) return nullptr;
    handle->zip = new (std::nothrow) varkel::VarkelZip(fp);
    if (handle->zip == nullptr) {
        VK_FREE(handle);
        return nullptr;
    }
    return handle;
}

int32_t zip_store_stream_add_dir(zip_store_stream *handle, zip_store_stream_dir **dir_out,
                                 zip_store_stream_dir *parent, const char *name, const char *path) {
    if (dir_out == nullptr) return ZIP_ERR_FAILED;
    *dir_out = nullptr;
    if (int32_t refused = refusal(handle)) return refused;
    if (name == nullptr) return ZIP_ERR_FAILED;
    return latch(handle, add_dir_entry(handle, dir_out, parent, name, path));
}

// Without a name the entry is named by its path alone, parent or not.
int32_t zip_store_stream_add_file(zip_store_stream *handle, zip_store_stream_dir *parent,
                                  const char *name, const char *path) {
    if (int32_t refused = refusal(handle)) return refused;
    if (name == nullptr) return latch(handle, handle->zip->add_file(path, nullptr));
    char *entry_name = nullptr;
    int32_t rc = build_entry_name(parent, name, &entry_name);
    if (rc == ZIP_OK) rc = handle->zip->add_file(path, entry_name != nullptr ? entry_name : name);
    VK_FREE(entry_name);
    return latch(handle, rc);
}

int32_t zip_store_stream_add_stream(zip_store_stream *handle, zip_store_stream_dir *parent, const char *name,
                                    FILE *source, int64_t mtime, uint32_t mode) {
    if (int32_t refused = refusal(handle)) return refused;
    if (name == nullptr) return ZIP_ERR_FAILED;
    char *entry_name = nullptr;
    int32_t rc = build_entry_name(parent, name, &entry_name);
    if (rc == ZIP_OK) rc = handle->zip->add_stream(source, entry_name != nullptr ? entry_name : name, mtime, mode);
    VK_FREE(entry_name);
    return latch(handle, rc);
}

int32_t zip_store_stream_set_password(zip_store_stream *handle, const char *password) {
    if (handle == nullptr) return ZIP_ERR_FAILED;
    return latch(handle, handle->zip->set_password(password));
}

int32_t zip_store_stream_set_encryption(zip_store_stream *handle, int32_t method) {
    return handle != nullptr ? handle->zip->set_encryption(method) : ZIP_ERR_FAILED;
}

int32_t zip_store_stream_set_store_modes(zip_store_stream *handle, int on) {
    if (handle == nullptr) return ZIP_ERR_FAILED;
    handle->zip->set_store_modes(on != 0);
    return ZIP_OK;
}

int32_t zip_store_stream_set_utf8_names(zip_store_stream *handle, int on) {
    if (handle == nullptr) return ZIP_ERR_FAILED;
    handle->zip->set_utf8_names(on != 0);
    return ZIP_OK;
}

int32_t zip_store_stream_set_exact_times(zip_store_stream *handle, int on) {
    if (handle == nullptr) return ZIP_ERR_FAILED;
    handle->zip->set_exact_times(on != 0);
    return ZIP_OK;
}

// After a latched failure the archive gets no central directory: the
// writer is destroyed without close().
int32_t zip_store_stream_end(zip_store_stream *handle) {
    if (handle == nullptr) return ZIP_ERR_FAILED;
    int32_t rc = handle->failure != ZIP_OK ? handle->failure : handle->zip->close();
    delete handle->zip;
    while (handle->dirs_head != nullptr) {
        zip_store_stream_dir *node = handle->dirs_head;
        handle->dirs_head = node->next;
        VK_FREE(node->name);
        VK_FREE(node);
    }
    VK_FREE(handle);
    return rc;
}

}  // extern "C"
