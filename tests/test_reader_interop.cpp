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

std::ostream &operator<<(std::ostream &os, const Tool &t) { return os << t.name; }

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

// Archives these tools write to a file hold every size and CRC-32 in the
// local header: each entry comes out whole (directory entries as empty ones).
class AcceptedArchive : public testing::TestWithParam<Tool> {};

TEST_P(AcceptedArchive, EveryFileComesOutWhole) {
    if (!vtest::have_command(GetParam().command)) GTEST_SKIP() << GetParam().command << " is not installed";
    vtest::TempDir dir;
    Bytes zip = make_archive(dir, GetParam());
    for (const Chunking &chunking : {kWhole, kOneByte, Chunking{Chunking::Random, 0, 3}}) {
        Outcome got = read_archive(zip, chunking);
        EXPECT_EQ(got.data, ZIP_OK) << chunking.label();
        EXPECT_EQ(got.close, ZIP_OK) << chunking.label();
        std::map<std::string, int> seen;
        for (const EntryLog &e : got.entries) {
            ++seen[e.name];
            auto file = tree().find(e.name);
            ASSERT_NE(file, tree().end()) << "unexpected entry " << e;
            EXPECT_EQ(e, entry(e.name, file->second)) << chunking.label();
        }
        for (const auto &file : tree()) {
            if (file.first.back() != '/') {
                EXPECT_EQ(seen[file.first], 1) << file.first;
            }
        }
    }
}

const char kPythonStored[] =
    "python3 -c \"import sys, zipfile\n"
    "with zipfile.ZipFile('../out.zip', 'w', zipfile.ZIP_STORED) as z:\n"
    "    [z.write(p) for p in sys.argv[1:]]\" a.txt empty grüße.txt sub sub/b.bin";

INSTANTIATE_TEST_SUITE_P(
    Tools, AcceptedArchive,
    testing::Values(Tool{"InfoZip", "zip", "zip -q -0 -r ../out.zip a.txt empty grüße.txt sub"},
                    Tool{"PythonZipfile", "python3", kPythonStored},
                    Tool{"SevenZip", "7zz", "7zz a -tzip -mx0 ../out.zip a.txt empty grüße.txt sub >/dev/null"}),
    [](const testing::TestParamInfo<Tool> &info) { return std::string(info.param.name); });

// Archives with data descriptors (flag bit 3): the reader uses the local
// header's sizes and CRC-32 and expects no descriptor after the data.
struct DescriptorCase {
    Tool tool;
    const char *password;
    Outcome expected;
};

std::ostream &operator<<(std::ostream &os, const DescriptorCase &c) { return os << c.tool.name; }

class DescriptorArchive : public testing::TestWithParam<DescriptorCase> {};

TEST_P(DescriptorArchive, RefusedAsTheHeaderSays) {
    const DescriptorCase &c = GetParam();
    if (!vtest::have_command(c.tool.command)) GTEST_SKIP() << c.tool.command << " is not installed";
    vtest::TempDir dir;
    Bytes zip = make_archive(dir, c.tool);
    for (const Chunking &chunking : {kWhole, kOneByte})
        EXPECT_EQ(read_archive(zip, chunking, c.password), c.expected) << chunking.label();
}

Outcome failing(int32_t code, std::vector<EntryLog> entries) { return Outcome{std::move(entries), code, code}; }

const char kBsdtar[] = "bsdtar --format zip --options zip:compression=store -cf ../out.zip ";

INSTANTIATE_TEST_SUITE_P(
    Tools, DescriptorArchive,
    testing::Values(
        // The CRC-32 is left 0 in the local header: the data is delivered and
        // fails its check.
        DescriptorCase{{"BsdtarFile", "bsdtar", kBsdtar + std::string("a.txt")},
                       nullptr,
                       failing(ZIP_ERR_CRC, {entry("a.txt", "hello\n", ZIP_ERR_CRC)})},
        // Size and CRC-32 0 are true for an empty file; the descriptor after
        // it is no signature the reader knows.
        DescriptorCase{{"BsdtarEmptyFile", "bsdtar", kBsdtar + std::string("empty a.txt")},
                       nullptr,
                       failing(ZIP_ERR_FORMAT, {entry("empty", "")})},
        DescriptorCase{{"InfoZipToPipe", "zip", "zip -q -0 - a.txt | cat > ../out.zip"},
                       nullptr,
                       failing(ZIP_ERR_CRC, {entry("a.txt", "hello\n", ZIP_ERR_CRC)})},
        // Encrypted entries carry the true CRC-32 and sizes and a descriptor.
        DescriptorCase{{"InfoZipEncrypted", "zip", "zip -q -0 -e -P pw ../out.zip a.txt sub/b.bin"},
                       "pw",
                       failing(ZIP_ERR_FORMAT, {entry("a.txt", "hello\n")})},
        DescriptorCase{{"InfoZipEncryptedNoPassword", "zip", "zip -q -0 -e -P pw ../out.zip a.txt"},
                       nullptr,
                       failing(ZIP_ERR_PASSWORD, {})}),
    [](const testing::TestParamInfo<DescriptorCase> &info) { return std::string(info.param.tool.name); });

TEST(InfoZipEncrypted, WrongPasswordGarblesEveryByte) {
    if (!vtest::have_command("zip")) GTEST_SKIP() << "zip is not installed";
    vtest::TempDir dir;
    Bytes zip = make_archive(dir, {"", "zip", "zip -q -0 -e -P pw ../out.zip sub/b.bin"});
    Outcome got = read_archive(zip, kWhole, "wrong");
    EXPECT_EQ(got.data, ZIP_ERR_CRC);
    ASSERT_EQ(got.entries.size(), 1u);
    EXPECT_EQ(got.entries[0].data.size(), tree().at("sub/b.bin").size());
    EXPECT_NE(got.entries[0].data, tree().at("sub/b.bin"));
    EXPECT_EQ(got.entries[0].status, ZIP_ERR_CRC);
}

}  // namespace
