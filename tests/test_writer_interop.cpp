// Archives of the writer opened by ZIP tools nobody here wrote: each tool
// tests every entry and extracts it, and what comes out must be the source.
// LargeArchive writes a real archive beyond 4 GiB and runs only under the
// `large` label.
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "test_util.h"
#include "varkel.h"

using vtest::Bytes;

namespace {

struct Entry {
    std::string name;      // UTF-8; a directory's ends in "/"
    Bytes contents;        // of a file
    const char *password;  // set while the entry is added; null: plain
    bool check_contents = true;  // false for entries too large to compare in memory
    uint32_t mode = 0;           // permission bits to give the source and to find after extracting; 0: none
    bool from_stream = false;    // added with add_stream from the open source
    bool dir() const { return !name.empty() && name.back() == '/'; }
};

// Reads each entry back with Python's zipfile: testzip() finds no fault, the
// names are the CP437 names (Python ignores the Unicode Path field) or, with
// UTF-8 names on, the names themselves, each file reads as its source, and
// the modes stand in the external attributes.
const char kPythonCheck[] = R"PY(
import json, sys, zipfile
manifest = json.load(open(sys.argv[1], encoding="utf-8"))
def cp437(name):
    out = ""
    for ch in name:
        try:
            ch.encode("cp437")
            out += ch
        except UnicodeEncodeError:
            out += "_"
    return out
with zipfile.ZipFile(sys.argv[2]) as z:
    if manifest["password"] is not None:
        z.setpassword(manifest["password"].encode())
    bad = z.testzip()
    if bad is not None:
        sys.exit("testzip: bad entry " + bad)
    names = z.namelist()
    expected = [e["name"] if manifest["utf8"] else cp437(e["name"]) for e in manifest["entries"]]
    if names != expected:
        sys.exit("names differ: %r" % names[:20])
    for e, info in zip(manifest["entries"], z.infolist()):
        if e["mode"] and info.external_attr >> 16 != e["mode"]:
            sys.exit("mode of %s: %o" % (info.filename, info.external_attr >> 16))
    for e, n in zip(manifest["entries"], names):
        if e["source"] is not None:
            with open(e["source"], "rb") as f:
                if z.read(n) != f.read():
                    sys.exit("contents differ: " + n)
print("OK")
)PY";

std::string json_string(const std::string &s) {
    std::string out = "\"";
    for (char ch : s) {
        if (ch == '"' || ch == '\\') out += '\\';
        out += ch;
    }
    return out + "\"";
}

std::string shell_quoted(const std::string &s) { return "'" + s + "'"; }

std::string as_string(const Bytes &bytes) { return std::string(bytes.begin(), bytes.end()); }

class ToolCheck {
public:
    ToolCheck(const vtest::TempDir &dir, std::vector<Entry> entries, bool switches = false)
        : dir_(dir), entries_(std::move(entries)), switches_(switches) {}

    // Writes the sources that are not there yet and the archive.
    void build() {
        ASSERT_EQ(mkdir((dir_ / "src").c_str(), 0755), 0);
        FILE *fp = fopen(archive().c_str(), "wb");
        ASSERT_NE(fp, nullptr);
        varkel::VarkelZip zip(fp);
        zip.set_utf8_names(switches_);
        zip.set_store_modes(switches_);
        for (size_t i = 0; i < entries_.size(); ++i) {
            const Entry &e = entries_[i];
            ASSERT_EQ(zip.set_password(e.password), ZIP_OK);
            if (e.dir()) {
                std::string path = dir_ / "src";
                if (e.mode != 0) {
                    path = dir_ / ("src/d" + std::to_string(i));
                    ASSERT_EQ(mkdir(path.c_str(), mode_t(e.mode)), 0);
                    ASSERT_EQ(chmod(path.c_str(), mode_t(e.mode)), 0);
                }
                ASSERT_EQ(zip.add_dir(path.c_str(), e.name.c_str()), ZIP_OK) << e.name;
            } else {
                if (sources_.size() <= i) sources_.resize(i + 1);
                if (sources_[i].empty()) {
                    sources_[i] = dir_ / ("src/" + std::to_string(i));
                    vtest::write_file(sources_[i], e.contents);
                }
                if (e.mode != 0) {
                    ASSERT_EQ(chmod(sources_[i].c_str(), mode_t(e.mode)), 0);
                }
                if (e.from_stream) {
                    FILE *source = fopen(sources_[i].c_str(), "rb");
                    ASSERT_NE(source, nullptr);
                    EXPECT_EQ(zip.add_stream(source, e.name.c_str(), 1710510330, e.mode), ZIP_OK) << e.name;
                    fclose(source);
                } else {
                    ASSERT_EQ(zip.add_file(sources_[i].c_str(), e.name.c_str()), ZIP_OK) << e.name;
                }
            }
        }
        ASSERT_EQ(zip.close(), ZIP_OK);
        ASSERT_EQ(fclose(fp), 0);
    }
    // Lets an entry be added from an existing file instead of its contents.
    void use_source(size_t index, const std::string &path) {
        if (sources_.size() <= index) sources_.resize(index + 1);
        sources_[index] = path;
    }

    std::string archive() const { return dir_ / "a.zip"; }

    void unzip_test(const char *password) const {
        std::string out;
        EXPECT_EQ(tool("unzip -t " + pw("-P ", password) + shell_quoted(archive()), &out), 0) << out;
        EXPECT_NE(out.find("No errors detected"), std::string::npos) << out;
    }
    void sevenzip_test(const char *password) const {
        std::string out;
        EXPECT_EQ(tool("7zz t " + pw("-p", password) + shell_quoted(archive()), &out), 0) << out;
        EXPECT_NE(out.find("Everything is Ok"), std::string::npos) << out;
    }
    void python_check(const char *password) const {
        std::string script = dir_ / "check.py", manifest = dir_ / "manifest.json";
        vtest::write_file(script, std::string(kPythonCheck));
        std::string m = "{\"password\": " + (password ? json_string(password) : "null") +
                        ", \"utf8\": " + (switches_ ? "true" : "false") + ", \"entries\": [";
        for (size_t i = 0; i < entries_.size(); ++i) {
            const Entry &e = entries_[i];
            bool compare = !e.dir() && e.check_contents;
            uint32_t mode = e.mode == 0 ? 0 : (e.dir() ? 0040000 : 0100000) | e.mode;
            m += (i ? ", " : "") + std::string("{\"name\": ") + json_string(e.name) +
                 ", \"source\": " + (compare ? json_string(sources_[i]) : "null") +
                 ", \"mode\": " + std::to_string(mode) + "}";
        }
        vtest::write_file(manifest, m + "]}");
        std::string out;
        EXPECT_EQ(tool("python3 " + shell_quoted(script) + " " + shell_quoted(manifest) + " " + shell_quoted(archive()), &out), 0)
            << out;
    }
    // bsdtar lists the UTF-8 names in the order of adding.
    void bsdtar_list() const {
        std::string out, expected;
        for (const Entry &e : entries_) expected += e.name + "\n";
        EXPECT_EQ(tool("bsdtar -tf " + shell_quoted(archive()), &out), 0) << out;
        EXPECT_TRUE(out == expected) << out.substr(0, 2000);
    }
    // 7zz lists the UTF-8 names (directories without their slash).
    void sevenzip_lists_names() const {
        std::string out, expected;
        for (const Entry &e : entries_) expected += "Path = " + (e.dir() ? e.name.substr(0, e.name.size() - 1) : e.name) + "\n";
        EXPECT_EQ(tool("7zz l -slt -ba " + shell_quoted(archive()), &out), 0) << out;
        std::string paths;
        for (size_t at = 0; at < out.size();) {
            size_t end = out.find('\n', at);
            if (end == std::string::npos) end = out.size();
            if (out.compare(at, 7, "Path = ") == 0) paths += out.substr(at, end - at) + "\n";
            at = end + 1;
        }
        EXPECT_EQ(paths, expected);
    }
    void unzip_lists_utf8_names() const {
        std::string out;
        EXPECT_EQ(tool("unzip -l " + shell_quoted(archive()), &out), 0) << out;
        for (const Entry &e : entries_) EXPECT_NE(out.find(e.name), std::string::npos) << e.name << "\n" << out;
    }

    // Extracts with `command` (which gets the output directory appended where
    // {} stands) and compares the tree with the sources.
    void extract_and_compare(const std::string &label, const std::string &command) const {
        std::string target = dir_ / ("out-" + label);
        ASSERT_EQ(mkdir(target.c_str(), 0755), 0);
        std::string cmd = command;
        cmd.replace(cmd.find("{}"), 2, shell_quoted(target));
        std::string out;
        ASSERT_EQ(tool(cmd, &out), 0) << cmd << "\n" << out;
        size_t mismatches = 0;
        for (size_t i = 0; i < entries_.size() && mismatches < 5; ++i) {
            const Entry &e = entries_[i];
            std::string path = target + "/" + e.name;
            struct stat st;
            if (stat(path.c_str(), &st) != 0) {
                ADD_FAILURE() << label << ": " << e.name << " not extracted";
                ++mismatches;
            } else if (e.dir() != S_ISDIR(st.st_mode)) {
                ADD_FAILURE() << label << ": " << e.name << " has the wrong type";
                ++mismatches;
            } else if (!e.dir() && vtest::read_file(path) != vtest::read_file(sources_[i])) {
                ADD_FAILURE() << label << ": " << e.name << " differs from its source";
                ++mismatches;
            } else if (e.mode != 0 && (st.st_mode & 07777) != e.mode) {
                ADD_FAILURE() << label << ": " << e.name << " has mode " << std::oct << (st.st_mode & 07777);
                ++mismatches;
            }
        }
    }

    // Extracts every file to standard output with `command`: the bytes must
    // be the sources one after the other, in the order of adding.
    void extract_to_pipe_and_compare(const std::string &label, const std::string &command) const {
        std::string out, expected;
        for (size_t i = 0; i < entries_.size(); ++i)
            if (!entries_[i].dir()) expected += as_string(vtest::read_file(sources_[i]));
        ASSERT_EQ(vtest::run("LC_ALL=C.UTF-8 " + command + " </dev/null", &out), 0) << command;
        EXPECT_EQ(out.size(), expected.size()) << label;
        EXPECT_TRUE(out == expected) << label << ": extracted bytes differ from the sources";
    }

    // Every tool over the archive; `password` is the one the tools get.
    // `to_disk` extracts into directories, else through a pipe (for many
    // entries, where creating and removing the files would take most of the
    // time).
    void all_tools(const char *password, bool to_disk) const {
        unzip_test(password);
        sevenzip_test(password);
        bsdtar_list();
        const std::string zip = shell_quoted(archive());
        // Python refuses an empty password, bsdtar too.
        const bool empty_password = password != nullptr && *password == 0;
        const std::string bsdtar_pass = password != nullptr ? "--passphrase " + shell_quoted(password) + " " : "";
        if (to_disk) {
            extract_and_compare("unzip", "unzip -q -o " + pw("-P ", password) + zip + " -d {}");
            extract_and_compare("7zz", "7zz x -y " + pw("-p", password) + "-o{} " + zip);
            if (!empty_password) extract_and_compare("bsdtar", "bsdtar -xf " + zip + " " + bsdtar_pass + "-C {}");
        } else {
            extract_to_pipe_and_compare("unzip", "unzip -p " + pw("-P ", password) + zip);
            extract_to_pipe_and_compare("7zz", "7zz x -so " + pw("-p", password) + zip);
            if (!empty_password) extract_to_pipe_and_compare("bsdtar", "bsdtar -xOf " + zip + " " + bsdtar_pass);
        }
        if (!empty_password) python_check(password);
    }

private:
    static std::string pw(const char *option, const char *password) {
        return password != nullptr ? std::string(option) + shell_quoted(password) + " " : "";
    }
    static int tool(const std::string &command, std::string *out) {
        return vtest::run("LC_ALL=C.UTF-8 " + command + " </dev/null 2>&1", out);
    }

    const vtest::TempDir &dir_;
    std::vector<Entry> entries_;
    bool switches_;  // modes and UTF-8 names on
    std::vector<std::string> sources_;
};

bool tools_present(std::string *missing) {
    for (const char *tool : {"unzip", "7zz", "bsdtar", "python3"})
        if (!vtest::have_command(tool)) *missing += std::string(" ") + tool;
    return missing->empty();
}

struct Kind {
    const char *label;
    std::vector<Entry> entries;
    const char *password;  // what the tools are given
    bool switches = false;  // modes and UTF-8 names on
};

Kind tree() {
    return {"tree",
            {{"top/", {}, nullptr},
             {"top/a.txt", vtest::pattern(10, 1), nullptr},
             {"top/empty", {}, nullptr},
             {"top/sub/", {}, nullptr},
             {"top/sub/deeper/", {}, nullptr},
             {"top/sub/deeper/c.bin", vtest::pattern(5000, 2), nullptr},
             {"top/sub/x10000", vtest::pattern(0x10000, 3), nullptr},
             {"top/sub/x10001", vtest::pattern(0x10001, 4), nullptr},
             {"loose", vtest::pattern(1, 5), nullptr}},
            nullptr};
}

Kind names() {
    return {"names",
            {{"\xC3\xA9 \xC3\xBC \xC3\xB1/", {}, nullptr},                                   // é ü ñ/
             {"\xC3\xA9 \xC3\xBC \xC3\xB1/Gr\xC3\xB6\xC3\x9F" "e.txt", vtest::pattern(7, 1), nullptr},  // Größe
             {"\xE6\x97\xA5\xE6\x9C\xAC.txt", vtest::pattern(8, 2), nullptr},                // 日本
             {"\xF0\x9F\x98\x80.bin", vtest::pattern(9, 3), nullptr},                         // emoji
             {"dir \xC3\xA9/\xE6\x97\xA5\xE6\x9C\xAC \xF0\x9F\x98\x80.txt", vtest::pattern(10, 4), nullptr}},
            nullptr};
}

Kind encrypted() {
    return {"encrypted",
            {{"plain.txt", vtest::pattern(100, 1), nullptr},
             {"locked.bin", vtest::pattern(0x10001, 2), "secret"},
             {"locked/", {}, "secret"},
             {"locked/empty", {}, "secret"},
             {"locked/\xC3\xA9t\xC3\xA9.txt", vtest::pattern(300, 3), "secret"},
             {"again.txt", vtest::pattern(50, 4), nullptr}},
            "secret"};
}

Kind empty_password() {
    return {"empty_password",
            {{"e.txt", vtest::pattern(100, 1), ""}, {"e0", {}, ""}, {"p.txt", vtest::pattern(20, 2), nullptr}},
            ""};
}

// Modes and UTF-8 names on: every tool restores the modes and shows the
// names, those that CP437 holds (in CP437 with a Unicode Path field) and
// the others (in UTF-8 with flag bit 11).
Kind modes_and_utf8_names() {
    Entry stream{"\xF0\x9F\x98\x80 stream.bin", vtest::pattern(0x10001, 6), nullptr};
    stream.mode = 0600;
    stream.from_stream = true;
    Kind k{"modes_and_utf8_names",
           {{"private.key", vtest::pattern(40, 1), nullptr},
            {"run.sh", vtest::pattern(50, 2), nullptr},
            {"shared/", {}, nullptr},
            {"shared/\xE6\x97\xA5\xE6\x9C\xAC.txt", vtest::pattern(60, 3), nullptr},  // 日本
            {"shared/caf\xC3\xA9.txt", vtest::pattern(70, 4), nullptr},                 // café
            {"locked \xE6\x97\xA5.bin", vtest::pattern(80, 5), "secret"},
            stream},
           "secret",
           true};
    const uint32_t modes[] = {0600, 0755, 0750, 0640, 0644, 0600};
    for (size_t i = 0; i < 6; ++i) k.entries[i].mode = modes[i];
    return k;
}

// More entries than the 16-bit counts hold, from a few sources.
Kind many() {
    Kind k{"many", {}, nullptr};
    const size_t count = 65537;
    k.entries.reserve(count + 1);
    k.entries.push_back({"d/", {}, nullptr});
    char name[16];
    for (size_t i = 0; i < count; ++i) {
        snprintf(name, sizeof name, "d/%05zx", i);
        k.entries.push_back({name, vtest::pattern(i % 64, uint32_t(i % 64)), nullptr});
    }
    return k;
}

class Interop : public testing::TestWithParam<Kind (*)()> {};

TEST_P(Interop, ToolsAcceptAndExtract) {
    std::string missing;
    ASSERT_TRUE(tools_present(&missing)) << "missing:" << missing << " (scripts/setup.sh installs them)";
    Kind kind = GetParam()();
    vtest::TempDir dir;
    ToolCheck check(dir, kind.entries, kind.switches);
    if (std::string(kind.label) == "many") {
        // one source per distinct contents
        for (size_t i = 1; i < kind.entries.size(); ++i)
            if (i > 64) check.use_source(i, dir / ("src/" + std::to_string((i - 1) % 64 + 1)));
    }
    ASSERT_NO_FATAL_FAILURE(check.build());
    const bool many = std::string(kind.label) == "many";
    check.all_tools(kind.password, !many);
    if (!many) check.unzip_lists_utf8_names();
    if (kind.switches) check.sevenzip_lists_names();
}

INSTANTIATE_TEST_SUITE_P(, Interop, testing::Values(&tree, &names, &encrypted, &empty_password, &modes_and_utf8_names, &many),
                         [](const testing::TestParamInfo<Kind (*)()> &info) {
                             return std::string(info.param().label);
                         });

// Exact times and a link entry, as the tools read them: zipinfo shows each
// entry's time to the second in the reader's own time zone (from the
// extended timestamp field: the DOS time would show the writer's wall
// clock, rounded to even seconds), Python finds the field with the time in
// both headers, unzip and bsdtar restore the times and the link.
const char kPythonTimes[] = R"PY(
import struct, sys, zipfile
want = {n: int(t) for n, t in (a.split("=") for a in sys.argv[2:])}
def timestamp(extra):
    at = 0
    while at + 4 <= len(extra):
        hid, size = struct.unpack_from("<HH", extra, at)
        if hid == 0x5455:
            return extra[at + 4:at + 4 + size]
        at += 4 + size
    return None
raw = open(sys.argv[1], "rb").read()
with zipfile.ZipFile(sys.argv[1]) as z:
    for info in z.infolist():
        at = info.header_offset
        n, e = struct.unpack_from("<HH", raw, at + 26)
        local = raw[at + 30 + n:at + 30 + n + e]
        field = struct.pack("<BI", 1, want[info.filename])
        if timestamp(info.extra) != field or timestamp(local) != field:
            sys.exit("%s: %r %r" % (info.filename, timestamp(info.extra), timestamp(local)))
    link = z.getinfo("link")
    if link.external_attr >> 16 != 0o120777 or z.read(link) != b"f.txt":
        sys.exit("link: %o %r" % (link.external_attr >> 16, z.read(link)))
print("OK")
)PY";

TEST(ExactTimesAndLinks, ToolsReadThem) {
    for (const char *tool : {"unzip", "zipinfo", "bsdtar", "python3"})
        ASSERT_TRUE(vtest::have_command(tool)) << tool << " missing (scripts/setup.sh installs it)";
    const int64_t kFile = 1710510331;  // 2024-03-15 13:45:31 UTC, odd seconds
    const int64_t kDir = 1700000001;   // 2023-11-14 22:13:21 UTC
    const int64_t kStream = 946684799; // 1999-12-31 23:59:59 UTC
    vtest::TempDir dir;
    const std::string file = dir / "f.txt", sub = dir / "d", archive = dir / "a.zip";
    vtest::write_file(file, "exact\n");
    vtest::set_mtime(file, kFile);
    ASSERT_EQ(mkdir(sub.c_str(), 0755), 0);
    vtest::set_mtime(sub, kDir);
    FILE *fp = fopen(archive.c_str(), "wb");
    ASSERT_NE(fp, nullptr);
    {
        varkel::VarkelZip zip(fp);
        zip.set_exact_times(true);
        zip.set_store_modes(true);
        ASSERT_EQ(zip.add_file(file.c_str(), "f.txt"), ZIP_OK);
        ASSERT_EQ(zip.add_dir(sub.c_str(), "d"), ZIP_OK);
        char text[] = "stream", target[] = "f.txt";
        FILE *source = fmemopen(text, 6, "rb");
        ASSERT_EQ(zip.add_stream(source, "d/s.txt", kStream, 0644), ZIP_OK);
        fclose(source);
        source = fmemopen(target, 5, "rb");
        ASSERT_EQ(zip.add_stream(source, "link", kFile, 0120777), ZIP_OK);
        fclose(source);
        ASSERT_EQ(zip.close(), ZIP_OK);
    }
    ASSERT_EQ(fclose(fp), 0);

    std::string out;
    ASSERT_EQ(vtest::run("TZ=Asia/Tokyo zipinfo -T '" + archive + "' 2>&1", &out), 0) << out;
    for (const char *line : {" 20240315.224531 f.txt", " 20231115.071321 d/", " 20000101.085959 d/s.txt",
                             " 20240315.224531 link"})
        EXPECT_NE(out.find(line), std::string::npos) << line << "\n" << out;
    EXPECT_NE(out.find("lrwxrwxrwx"), std::string::npos) << out;

    std::string script = dir / "times.py";
    vtest::write_file(script, std::string(kPythonTimes));
    EXPECT_EQ(vtest::run("python3 '" + script + "' '" + archive + "' f.txt=" + std::to_string(kFile) +
                             " d/=" + std::to_string(kDir) + " d/s.txt=" + std::to_string(kStream) +
                             " link=" + std::to_string(kFile) + " 2>&1",
                         &out),
              0)
        << out;

    for (const std::string tool : {"unzip", "bsdtar"}) {
        SCOPED_TRACE(tool);
        const std::string target = dir / ("out-" + tool);
        ASSERT_EQ(mkdir(target.c_str(), 0755), 0);
        const std::string command = tool == "unzip" ? "unzip -q '" + archive + "' -d '" + target + "'"
                                                    : "bsdtar -xf '" + archive + "' -C '" + target + "'";
        ASSERT_EQ(vtest::run("TZ=Asia/Tokyo " + command + " 2>&1", &out), 0) << out;
        struct stat st;
        ASSERT_EQ(stat((target + "/f.txt").c_str(), &st), 0);
        EXPECT_EQ(st.st_mtime, kFile);
        ASSERT_EQ(stat((target + "/d/s.txt").c_str(), &st), 0);
        EXPECT_EQ(st.st_mtime, kStream);
        char link[64] = {};
        ASSERT_EQ(readlink((target + "/link").c_str(), link, sizeof link - 1), 5);
        EXPECT_STREQ(link, "f.txt");
    }
}

// A real archive beyond 4 GiB: a sparse source larger than 4 GiB with
// pattern bytes at both ends, then entries whose local headers start beyond
// 4 GiB, one of them encrypted.
TEST(LargeArchive, BeyondFourGiB) {
    std::string missing;
    ASSERT_TRUE(tools_present(&missing)) << "missing:" << missing;
    vtest::TempDir dir;
    const uint64_t big_size = 0x100000000ull + 0x12345;
    const uint64_t needed = big_size + (uint64_t(256) << 20);
    struct statvfs fs;
    ASSERT_EQ(statvfs(dir.path().c_str(), &fs), 0);
    const uint64_t available = uint64_t(fs.f_bavail) * fs.f_frsize;
    if (available < needed)
        GTEST_SKIP() << "needs " << needed << " bytes free in " << dir.path() << ", has " << available;

    std::vector<Entry> entries = {{"first.txt", vtest::pattern(100, 1), nullptr},
                                  {"big.bin", {}, nullptr, false},
                                  {"after.txt", vtest::pattern(1000, 2), nullptr},
                                  {"after/", {}, nullptr},
                                  {"after/locked.bin", vtest::pattern(0x10001, 3), "pw"}};
    ToolCheck check(dir, entries);
    std::string big = dir / "big.src";
    {
        int fd = open(big.c_str(), O_CREAT | O_WRONLY | O_TRUNC, 0644);
        ASSERT_GE(fd, 0);
        const Bytes ends = vtest::pattern(4096, 9);
        ASSERT_EQ(pwrite(fd, ends.data(), ends.size(), 0), ssize_t(ends.size()));
        ASSERT_EQ(pwrite(fd, ends.data(), ends.size(), off_t(big_size - ends.size())), ssize_t(ends.size()));
        ASSERT_EQ(close(fd), 0);
    }
    check.use_source(1, big);
    ASSERT_NO_FATAL_FAILURE(check.build());
    struct stat st;
    ASSERT_EQ(stat(check.archive().c_str(), &st), 0);
    EXPECT_GT(uint64_t(st.st_size), 0x100000000ull);
    check.unzip_test("pw");
    check.sevenzip_test("pw");
    check.python_check("pw");
}

}  // namespace
