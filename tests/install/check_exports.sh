#!/usr/bin/env bash
# Fails when the shared library exports anything but the public interface,
# or when a public symbol is missing. Also checks the SONAME.
set -euo pipefail
lib=$1

soname=$(readelf -d "$lib" | sed -n 's/.*Library soname: \[\(.*\)\]/\1/p')
[ "$soname" = "libvarkel.so.0" ] || { echo "SONAME is '$soname', want libvarkel.so.0"; exit 1; }

# Defined dynamic symbols, demangled, without the version nodes of the linker.
symbols=$(nm -D --defined-only -C "$lib" | awk '{ $1 = ""; $2 = ""; sub(/^  /, ""); print }' | sort -u)

allowed='^(varkel::(Varkel|VarkelZip|VarkelUnzip)::|(vtable|typeinfo|typeinfo name) for varkel::(Varkel|VarkelZip|VarkelUnzip)$|zip_store_stream_(start|add_dir|add_file|add_stream|end|set_password|set_encryption|set_store_modes|set_utf8_names|set_exact_times)$|varkel_(version|result_text)$|varkel_reader_(new|free|data|close|set_password|set_check_central_directory|set_deliver_runs|set_names_only|set_utf8_names|set_skip_compressed|entry_name|entry_size|entry_method|entry_flags|entry_encryption|entry_mtime|entry_header_offset|entry_begun|entry_attributes|directory_failure)$)'
unexpected=$(printf '%s\n' "$symbols" | grep -Ev "$allowed" || true)
if [ -n "$unexpected" ]; then
    echo "exported but not public:"
    printf '  %s\n' "$unexpected"
    exit 1
fi

required=(
    "varkel::Varkel::set_password(char const*)"
    "varkel::Varkel::swap16(unsigned short)"
    "varkel::Varkel::swap32(unsigned int)"
    "varkel::Varkel::swap64(unsigned long"
    "varkel::VarkelZip::VarkelZip(_IO_FILE*)"
    "varkel::VarkelZip::add(bool, char const*, char const*)"
    "varkel::VarkelZip::add_file(char const*, char const*)"
    "varkel::VarkelZip::add_dir(char const*, char const*)"
    "varkel::VarkelZip::close()"
    "varkel::VarkelUnzip::VarkelUnzip()"
    "varkel::VarkelUnzip::data(void const*, unsigned int)"
    "varkel::VarkelUnzip::close()"
    "vtable for varkel::Varkel"
    "vtable for varkel::VarkelZip"
    "vtable for varkel::VarkelUnzip"
    "typeinfo for varkel::Varkel"
    "typeinfo for varkel::VarkelZip"
    "typeinfo for varkel::VarkelUnzip"
    "zip_store_stream_start"
    "zip_store_stream_add_dir"
    "zip_store_stream_add_file"
    "zip_store_stream_add_stream"
    "zip_store_stream_end"
    "varkel_version"
    "varkel::VarkelZip::add_stream(_IO_FILE*, char const*, long"
    "varkel::VarkelUnzip::set_check_central_directory(bool)"
    "varkel::VarkelUnzip::set_deliver_runs(bool)"
    "varkel::VarkelUnzip::set_names_only(bool)"
    "varkel::VarkelUnzip::entry_data_size() const"
    "varkel::VarkelZip::set_password(char const*)"
    "varkel_result_text"
    "zip_store_stream_set_password"
    "zip_store_stream_set_encryption"
    "zip_store_stream_set_store_modes"
    "zip_store_stream_set_utf8_names"
    "zip_store_stream_set_exact_times"
    "varkel_reader_new"
    "varkel_reader_free"
    "varkel_reader_data"
    "varkel_reader_close"
    "varkel_reader_set_password"
    "varkel_reader_set_check_central_directory"
    "varkel_reader_set_deliver_runs"
    "varkel_reader_set_names_only"
    "varkel_reader_set_utf8_names"
    "varkel_reader_set_skip_compressed"
    "varkel_reader_entry_name"
    "varkel_reader_entry_size"
    "varkel_reader_entry_method"
    "varkel_reader_entry_flags"
    "varkel_reader_entry_encryption"
    "varkel_reader_entry_mtime"
    "varkel_reader_entry_header_offset"
    "varkel_reader_entry_begun"
    "varkel_reader_entry_attributes"
    "varkel_reader_directory_failure"
)
missing=0
for symbol in "${required[@]}"; do
    if ! printf '%s\n' "$symbols" | grep -qF -- "$symbol"; then
        echo "public symbol missing: $symbol"
        missing=1
    fi
done
for class in Varkel VarkelZip VarkelUnzip; do
    printf '%s\n' "$symbols" | grep -q "^varkel::$class::~$class()" || { echo "destructor of $class missing"; missing=1; }
done
[ $missing -eq 0 ] || exit 1
echo "exports: $(printf '%s\n' "$symbols" | wc -l) public symbols, nothing else"
