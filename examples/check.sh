#!/usr/bin/env bash
# Runs the example programs in BIN_DIR and checks what they write:
# write_tree's archive of a small tree, listed by list_stream (and its C form,
# list_stream_c, fed in small chunks too) and by unzip; write_memory's
# archive, listed by both and tested by unzip; and a damaged archive, which
# both must reject.
#   examples/check.sh BIN_DIR
set -euo pipefail
bin=$1
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

fail() { echo "examples: $*" >&2; exit 1; }
listers=(list_stream list_stream_c)

# expect_listing ARCHIVE WANT: each lister prints WANT for ARCHIVE, also when
# standard input comes through a pipe in chunks of 1,000 bytes.
expect_listing() {
    local lister
    for lister in "${listers[@]}"; do
        "$bin/$lister" < "$1" > "$work/got.list" || fail "$lister rejects ${1##*/}"
        diff -u "$2" "$work/got.list" || fail "$lister lists the wrong entries of ${1##*/}"
        dd if="$1" bs=1000 status=none | "$bin/$lister" > "$work/got.list" ||
            fail "$lister rejects ${1##*/} from a pipe"
        diff -u "$2" "$work/got.list" || fail "$lister lists the wrong entries of ${1##*/} from a pipe"
    done
}

# A tree with a nested directory, an empty file and a file of 70,000 bytes
# (more than one read of list_stream's buffer).
mkdir -p "$work/tree/docs/empty-dir"
printf 'hello\n' > "$work/tree/a.txt"
: > "$work/tree/docs/empty.txt"
head -c 70000 /dev/zero | tr '\0' 'x' > "$work/tree/docs/big.txt"

"$bin/write_tree" "$work/tree" > "$work/tree.zip"
cat > "$work/tree.want" <<'LIST'
           6  a.txt
           0  docs/
       70000  docs/big.txt
           0  docs/empty-dir/
           0  docs/empty.txt
LIST
expect_listing "$work/tree.zip" "$work/tree.want"
if command -v unzip > /dev/null; then
    unzip -tq "$work/tree.zip" > /dev/null || fail "unzip -t rejects write_tree's archive"
fi

"$bin/write_memory" > "$work/memory.zip" || fail "write_memory failed"
cat > "$work/memory.want" <<'LIST'
          37  README.txt
         756  data/squares.csv
          21  bin/hello.sh
LIST
expect_listing "$work/memory.zip" "$work/memory.want"
if command -v unzip > /dev/null; then
    unzip -tq "$work/memory.zip" > /dev/null || fail "unzip -t rejects write_memory's archive"
    unzip -Z "$work/memory.zip" | grep '^-rwxr-xr-x.*bin/hello.sh$' > /dev/null ||
        fail "write_memory's bin/hello.sh lost its mode 0755"
    [ "$(unzip -p "$work/memory.zip" bin/hello.sh)" = $'#!/bin/sh\necho hello' ] ||
        fail "write_memory's bin/hello.sh holds the wrong bytes"
fi

# One byte of a.txt's data changed: its CRC-32 no longer matches.
cp "$work/tree.zip" "$work/damaged.zip"
offset=$(grep -abo 'hello' "$work/damaged.zip" | head -n 1 | cut -d: -f1)
printf 'j' | dd of="$work/damaged.zip" bs=1 seek="$offset" conv=notrunc status=none
for lister in "${listers[@]}"; do
    if "$bin/$lister" < "$work/damaged.zip" > /dev/null 2> "$work/damaged.err"; then
        fail "$lister accepted an entry whose CRC-32 does not match"
    fi
    grep -q "^$lister: a.txt: damaged" "$work/damaged.err" || fail "$lister did not name the damaged entry"
done

echo "examples: write_tree, list_stream, list_stream_c and write_memory ran and agree with unzip"
