// Archives written by other ZIP tools during the test run, read as far as the
// reader accepts them. A tool that is not installed skips its cases.
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "test_reader_util.h"

using namespace rtest;

namespace {

// The tree every tool archives; directories end with "/".
const std::map<std::string, Bytes> &tree() {
    static const std::map<std::string, Bytes> files = {
        {"a.txt", bytes_of("hello\n")},
        {"empty", {}},
        {"grüße.txt", bytes_of("UTF-8 name\n")},
        {"sub/", {}},
        {"sub/b.bin", vtest::pattern(3000, 5)},
    };
    return files;
}

struct Tool {
    const char *name;     // a test case name
    const char *command;  // the program that must be installed
    std::string script;   // run in the tree's directory; writes ../out.zip
};

// Builds the tree, runs the tool and returns its archive.
Bytes make_archive(const vtest::TempDir &dir, const Tool &tool) {
    std::string root = dir / "tree";
    EXPECT_EQ(vtest::run("mkdir -p '" + root + "/sub'"), 0);
    for (const auto &file : tree()) {
        if (file.first.back() != '/') vtest::write_file(root + "/" + file.first, file.second);
    }
    std::string output;
    int status = vtest::run("cd '" + root + "' && " + tool.script + " 2>&1", &output);
    EXPECT_EQ(status, 0) << tool.script << "\n" << output;
    return vtest::read_file(dir / "out.zip");
}

// Reads the tool's archive byte by byte, in runs and names only, in several
// chunkings: every file of the tree comes out whole (directories as empty
// entries), and the three ways of delivery tell the same story. A size may
// be unknown where the tool leaves it to a data descriptor.
void expect_tree(const Bytes &zip, const char *password, bool sizes_may_be_unknown) {
    for (const Chunking &chunking : {kWhole, kOneByte, Chunking{Chunking::Random, 0, 3}}) {
        Outcome got = read_archive(zip, chunking, password);
        EXPECT_EQ(got.data, ZIP_OK) << chunking.label();
        EXPECT_EQ(got.close, ZIP_OK) << chunking.label();
        std::map<std::string, int> seen;
        for (const EntryLog &e : got.entries) {
            ++seen[e.name];
            auto file = tree().find(e.name);
            ASSERT_NE(file, tree().end()) << "unexpected entry " << e;
            EntryLog want = entry(e.name, file->second);
            if (sizes_may_be_unknown && e.size == VARKEL_SIZE_UNKNOWN) want.size = VARKEL_SIZE_UNKNOWN;
            EXPECT_EQ(e, want) << chunking.label();
        }
        for (const auto &file : tree()) {
            if (file.first.back() != '/') {
                EXPECT_EQ(seen[file.first], 1) << file.first;
            }
        }
        EXPECT_EQ(read_archive(zip, chunking, password, Delivery::Runs), got) << chunking.label();
        EXPECT_EQ(read_archive(zip, chunking, password, Delivery::NamesOnly), without_data(got)) << chunking.label();
    }
}

struct ToolCase {
    Tool tool;
    const char *password;
    bool sizes_may_be_unknown;
};

std::ostream &operator<<(std::ostream &os, const ToolCase &c) { return os << c.tool.name; }

class ToolArchive : public testing::TestWithParam<ToolCase> {};

TEST_P(ToolArchive, EveryFileComesOutWhole) {
    const ToolCase &c = GetParam();
    if (!vtest::have_command(c.tool.command)) GTEST_SKIP() << c.tool.command << " is not installed";
    vtest::TempDir dir;
    expect_tree(make_archive(dir, c.tool), c.password, c.sizes_may_be_unknown);
}

const char kPythonStored[] =
    "python3 -c \"import sys, zipfile\n"
    "with zipfile.ZipFile('../out.zip', 'w', zipfile.ZIP_STORED) as z:\n"
    "    [z.write(p) for p in sys.argv[1:]]\" a.txt empty grüße.txt sub sub/b.bin";
// Writing to a pipe, zipfile cannot seek back: flag bit 3, CRC-32 and sizes 0
// in the local headers, a descriptor after each entry's data.
const char kPythonUnseekable[] =
    "python3 -c \"import sys, zipfile\n"
    "with zipfile.ZipFile(sys.stdout.buffer, 'w', zipfile.ZIP_STORED) as z:\n"
    "    [z.write(p) for p in sys.argv[1:]]\" a.txt empty grüße.txt sub sub/b.bin | cat > ../out.zip";
const char kBsdtar[] = "bsdtar --format zip --options zip:compression=store -cf ../out.zip a.txt empty grüße.txt sub";

INSTANTIATE_TEST_SUITE_P(
    Tools, ToolArchive,
    testing::Values(
        ToolCase{{"InfoZip", "zip", "zip -q -0 -r ../out.zip a.txt empty grüße.txt sub"}, nullptr, false},
        ToolCase{{"PythonZipfile", "python3", kPythonStored}, nullptr, false},
        ToolCase{{"SevenZip", "7zz", "7zz a -tzip -mx0 ../out.zip a.txt empty grüße.txt sub >/dev/null"}, nullptr,
                 false},
        ToolCase{{"SevenZipEncrypted", "7zz",
                  "7zz a -tzip -mx0 -ppw ../out.zip a.txt empty grüße.txt sub >/dev/null"},
                 "pw", false},
        // Flag bit 3 with the CRC-32 left 0 in the local header; empty files
        // with sizes 0 and a descriptor.
        ToolCase{{"Bsdtar", "bsdtar", kBsdtar}, nullptr, true},
        ToolCase{{"InfoZipToPipe", "zip", "zip -q -0 -r - a.txt empty grüße.txt sub | cat > ../out.zip"}, nullptr,
                 true},
        // Encrypted entries carry the true CRC-32 and sizes and a descriptor;
        // the password is checked against the DOS time.
        ToolCase{{"InfoZipEncrypted", "zip", "zip -q -0 -r -e -P pw ../out.zip a.txt empty grüße.txt sub"}, "pw",
                 false},
        ToolCase{{"PythonUnseekable", "python3", kPythonUnseekable}, nullptr, true}),
    [](const testing::TestParamInfo<ToolCase> &info) { return std::string(info.param.tool.name); });

// Without the password an encrypted archive is refused at its first entry;
// names only, it is listed all the same.
TEST(InfoZipEncrypted, NoPassword) {
    if (!vtest::have_command("zip")) GTEST_SKIP() << "zip is not installed";
    vtest::TempDir dir;
    Bytes zip = make_archive(dir, {"", "zip", "zip -q -0 -e -P pw ../out.zip a.txt sub/b.bin"});
    for (const Chunking &chunking : {kWhole, kOneByte}) {
        EXPECT_EQ(read_archive(zip, chunking), (Outcome{{}, ZIP_ERR_PASSWORD, ZIP_ERR_PASSWORD}));
        Outcome listed = read_archive(zip, chunking, nullptr, Delivery::NamesOnly);
        Outcome expected{{entry("a.txt", tree().at("a.txt")), entry("sub/b.bin", tree().at("sub/b.bin"))}, ZIP_OK,
                         ZIP_OK};
        EXPECT_EQ(listed, without_data(expected)) << chunking.label();
    }
}

// A wrong password is refused at the encryption header, before file_begin,
// unless it passes the check byte by chance (1 in 256).
TEST(InfoZipEncrypted, WrongPasswordIsRefused) {
    if (!vtest::have_command("zip")) GTEST_SKIP() << "zip is not installed";
    vtest::TempDir dir;
    Bytes zip = make_archive(dir, {"", "zip", "zip -q -0 -e -P pw ../out.zip sub/b.bin"});
    Outcome got = read_archive(zip, kWhole, "wrong");
    EXPECT_EQ(got, (Outcome{{}, ZIP_ERR_PASSWORD, ZIP_ERR_PASSWORD}));
}

}  // namespace
