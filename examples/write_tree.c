/*
 * write_tree DIR > archive.zip
 *
 * Writes a stored ZIP archive of everything below DIR to standard output
 * through the flat C interface: each directory becomes a node whose name
 * prefixes the entries below it, so "DIR/docs/a.txt" is stored as "docs/a.txt".
 * Entries come in byte order within each directory; symbolic links, devices,
 * pipes and sockets are skipped with a note.
 */
#define _POSIX_C_SOURCE 200809L
#include <varkel.h>

#include <dirent.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>

static int select_entry(const struct dirent *entry) {
    return strcmp(entry->d_name, ".") != 0 && strcmp(entry->d_name, "..") != 0;
}

static int byte_order(const struct dirent **a, const struct dirent **b) {
    return strcmp((*a)->d_name, (*b)->d_name);
}

/* Adds what the directory at `path` holds below `node` (null: the top). */
static int32_t add_tree(zip_store_stream *zip, zip_store_stream_dir *node, const char *path) {
    struct dirent **entries;
    int count = scandir(path, &entries, select_entry, byte_order);
    if (count < 0) {
        perror(path);
        return ZIP_ERR_OPEN;
    }
    int32_t rc = ZIP_OK;
    for (int i = 0; i < count; i++) {
        const char *name = entries[i]->d_name;
        size_t length = strlen(path) + 1 + strlen(name) + 1;
        char *child = malloc(length);
        struct stat st;
        if (child == NULL) {
            rc = ZIP_ERR_NOMEM;
        } else {
            snprintf(child, length, "%s/%s", path, name);
            if (lstat(child, &st) != 0) {
                perror(child);
                rc = ZIP_ERR_OPEN;
            } else if (S_ISDIR(st.st_mode)) {
                zip_store_stream_dir *subdir = NULL;
                rc = zip_store_stream_add_dir(zip, &subdir, node, name, child);
                if (rc == ZIP_OK) rc = add_tree(zip, subdir, child);
            } else if (S_ISREG(st.st_mode)) {
                rc = zip_store_stream_add_file(zip, node, name, child);
            } else {
                fprintf(stderr, "write_tree: %s: not a file or directory, skipped\n", child);
            }
            if (rc != ZIP_OK) fprintf(stderr, "write_tree: %s: failed with result %d\n", child, (int)rc);
        }
        free(child);
        if (rc != ZIP_OK) break;
    }
    for (int i = 0; i < count; i++) free(entries[i]);
    free(entries);
    return rc;
}

int main(int argc, char **argv) {
    if (argc != 2) {
        fprintf(stderr, "usage: write_tree DIR > archive.zip\n");
        return 2;
    }
    zip_store_stream *zip = zip_store_stream_start(stdout);
    if (zip == NULL) {
        fprintf(stderr, "write_tree: out of memory\n");
        return 1;
    }
    int32_t rc = add_tree(zip, NULL, argv[1]);
    /* Always ended, so that the handle is freed; the archive is complete
     * (central directory included) only when both steps succeeded. */
    int32_t end_rc = zip_store_stream_end(zip);
    if (rc == ZIP_OK) rc = end_rc;
    if (fflush(stdout) != 0 && rc == ZIP_OK) rc = ZIP_ERR_WRITE;
    if (rc != ZIP_OK) fprintf(stderr, "write_tree: the archive is incomplete (result %d)\n", (int)rc);
    return rc == ZIP_OK ? 0 : 1;
}
