// The archive writer, read back with the archive reader: both layouts, with
// the cipher on and off, and the input that the format cannot hold.
#include "archive/archive.h"
#include "archive/writer.h"
#include "tests/support/process.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

using kvx::ArchiveError;
using kvx::ArchiveWriter;
using kvx::Layout;

// Builds n bytes from the index and seed, byte i being (i * 131 + seed) >> 3 cut to a char, so
// equal arguments give equal contents and different seeds differ; for seed 7, byte 0 is 7 >> 3 = 0
// and byte 1 is 138 >> 3 = 17.
std::string pattern(size_t n, int seed) {
    std::string s(n, '\0');
    for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>((i * 131 + static_cast<size_t>(seed)) >> 3);
    return s;
}

// Lists the names in dir other than "." and "..", in the order readdir yields them; callers
// compare a count or a single name, so that order does not matter.
std::vector<std::string> dir_entries(const std::string &dir) {
    std::vector<std::string> names;
    DIR *d = opendir(dir.c_str());
    while (dirent *e = readdir(d))
        if (std::strcmp(e->d_name, ".") != 0 && std::strcmp(e->d_name, "..") != 0) names.push_back(e->d_name);
    closedir(d);
    return names;
}

// One walk entry as kvxar_findnextfile reports it: the name, where the data starts, its length,
// and the cipher flag.
struct Entry {
    std::string name;
    int32_t offset, size;
    int enc;
};

// Restarts the walk with kvxar_findfirst, then collects entries until kvxar_findnextfile returns
// null; each name is copied into the Entry at once.
std::vector<Entry> walk(ArchiveHandle *h) {
    std::vector<Entry> out;
    kvxar_findfirst(h);
    int32_t offset, size;
    int enc;
    while (const char *name = kvxar_findnextfile(h, &offset, &size, &enc)) out.push_back({name, offset, size, enc});
    return out;
}

// Every test gets a fresh temporary directory holding a 5000-byte executable "runtime"; that
// length comes back below as the KVX.RUNTIME size and as the argument to archive_bytes.
class WriterTest : public ::testing::Test {
protected:
    std::string dir = kvxtest::make_temp_dir("writer");
    std::string runtime = dir + "/runtime";
    void SetUp() override { kvxtest::write_file(runtime, pattern(5000, 1), 0755); }
    void TearDown() override { kvxtest::remove_tree(dir); }
};

struct RoundTrip {
    Layout layout;
    bool cipher;
};

// Runs each test once per RoundTrip value, for each layout with the cipher on and off.
class WriterRoundTrip : public WriterTest, public ::testing::WithParamInterface<RoundTrip> {};

TEST_P(WriterRoundTrip, ReaderSeesWhatWasWritten) {
    const RoundTrip param = GetParam();
    // The enciphered case only makes sense when the build has the cipher, so it is skipped
    // otherwise.
    if (param.cipher && !kvx_cipher_is_on()) GTEST_SKIP() << "built with the cipher off";
    // Writer and reader both follow the switch; turned off for this test only.
    struct SwitchGuard {
        // The destructor puts slot 1 back when the test leaves by any path, failed ASSERTs
        // included, so later tests see the switch unchanged; copying slot 0 into slot 1 is how
        // this test turns the cipher off.
        const char *saved = kvx_cipher_switch[1];
        ~SwitchGuard() { kvx_cipher_switch[1] = saved; }
    } guard;
    if (!param.cipher) kvx_cipher_switch[1] = kvx_cipher_switch[0];

    // One member as it should read back; extracted picks the check: true goes through
    // kvxar_extract_file to disk, false through kvxar_extract2buff into memory.
    struct Expected {
        std::string name, data;
        int enc;
        bool extracted;
    };
    // A member of 1024001 bytes, added from a file with add_file rather than from memory.
    const std::string big = pattern(1024001, 7);
    kvxtest::write_file(dir + "/big.so", big);
    // Listed in the order the members are added, which is the order the walk must return them; enc
    // is the flag the table should show, so the image added with the flag off still expects 1.
    const std::vector<Expected> expected = {
        {"main.pl", "print 1; # the main script\n", 1, false},
        {"lib/Plain.pm", "package Plain; 1;\n", 0, false},
        {"DLL/auto/Big/Big.so", big, 1, true},
        {"icons/x.xpm", "/* XPM image */", 1, true},  // images are always enciphered
        {"KVXDLL/k.so", pattern(3000, 3), 1, false},
        {"empty.pm", "", 1, false},
    };
    ArchiveWriter w(param.layout);
    w.set_exec_command("-w main.pl");
    // Only Version6 takes extra records; the legacy layout refuses them, as the refusal test
    // checks.
    if (param.layout == Layout::Version6) w.add_record("app_version", "1.2 x=y");
    w.add_member("main.pl", expected[0].data);
    w.add_member("lib/Plain.pm", expected[1].data, false);
    w.add_file("DLL/auto/Big/Big.so", dir + "/big.so");
    w.add_member("icons/x.xpm", expected[3].data, false);
    w.add_member("KVXDLL/k.so", expected[4].data);
    w.add_member("empty.pm", "");

    const std::string out = dir + "/prog";
    w.write_program(runtime, out);
    struct stat st;
    ASSERT_EQ(stat(out.c_str(), &st), 0);
    // The program gets permission bits 0755.
    EXPECT_EQ(st.st_mode & 07777, 0755u);
    const std::string bytes = kvxtest::read_file(out);
    // The program must be exactly the runtime's bytes followed by the archive built for a
    // 5000-byte runtime.
    EXPECT_EQ(bytes, kvxtest::read_file(runtime) + w.archive_bytes(5000));
    EXPECT_EQ(dir_entries(dir).size(), 3u);  // runtime, big.so, prog: no temp file left
    // Enciphered text is not found in the file when the cipher is on.
    EXPECT_EQ(bytes.find("the main script") != std::string::npos, !param.cipher);
    // A member added with the cipher flag off is stored as clear text in every case.
    EXPECT_NE(bytes.find("package Plain;"), std::string::npos);

    char err[512];
    // On failure kvxar_open_checked leaves its reason in err, shown with the failed assertion.
    ArchiveHandle *h = kvxar_open_checked(out.c_str(), err, sizeof err);
    ASSERT_NE(h, nullptr) << err;
    std::vector<Entry> entries = walk(h);
    // The exec command is kept as a record named kvx_exec_command and read back by that name.
    char *command = kvxar_get_record(h, "kvx_exec_command");
    ASSERT_NE(command, nullptr);
    EXPECT_STREQ(command, "-w main.pl");

    if (param.layout == Layout::Version6) {
        std::free(command);
        EXPECT_EQ(h->version, 6);
        // The Version6 table is plain text, one line per entry: KVX.RUNTIME for the executable at
        // offset 0, then the exec command and app_version as SIZE=0 lines with a VALUE=, then each
        // member with its size and cipher flag; the exact text is compared, so the order of lines
        // and fields counts.
        std::string toc = "NAME=KVX.RUNTIME;SIZE=5000;ENC=0\n"
                          "NAME=kvx_exec_command;SIZE=0;VALUE=-w main.pl\n"
                          "NAME=app_version;SIZE=0;VALUE=1.2 x=y\n";
        for (const Expected &e : expected)
            toc += "NAME=" + e.name + ";SIZE=" + std::to_string(e.data.size()) + ";ENC=" + std::to_string(e.enc) + "\n";
        EXPECT_EQ(std::string(h->toc, static_cast<size_t>(h->toc_length)), toc);
        char *value = kvxar_get_record(h, "app_version");
        EXPECT_STREQ(value, "1.2 x=y");
        std::free(value);
        // The walk lists the three leading lines too, so they are checked and dropped before the
        // member checks shared with the legacy layout.
        ASSERT_EQ(entries.size(), expected.size() + 3);
        EXPECT_EQ(entries[0].name, "KVX.RUNTIME");
        EXPECT_EQ(entries[0].offset, 0);
        EXPECT_EQ(entries[0].size, 5000);
        entries.erase(entries.begin(), entries.begin() + 3);
    } else {
        // The legacy layout reports version 0, and its walk yields only the members.
        EXPECT_EQ(h->version, 0);
    }
    ASSERT_EQ(entries.size(), expected.size());
    const std::string outdir = dir + "/x";
    ASSERT_EQ(mkdir(outdir.c_str(), 0755), 0);
    for (size_t i = 0; i < expected.size(); ++i) {
        const Expected &e = expected[i];
        SCOPED_TRACE(e.name);
        EXPECT_EQ(entries[i].name, e.name);
        EXPECT_EQ(entries[i].size, static_cast<int32_t>(e.data.size()));
        // An empty member added enciphered shows flag 0 in the legacy layout but keeps 1 in
        // Version6.
        EXPECT_EQ(entries[i].enc, e.data.empty() && param.layout == Layout::Legacy ? 0 : e.enc);
        if (e.extracted) {
            const std::string file = "f" + std::to_string(i);
            // Each file gets its own name, f plus the index, in the fresh directory x; the last
            // argument 1 asks for deciphering.
            EXPECT_EQ(kvxar_extract_file(h, outdir.c_str(), file.c_str(), entries[i].offset, entries[i].size, 1), 0);
            // Comparing with == keeps a mismatch of the megabyte member from being printed in
            // full.
            EXPECT_EQ(kvxtest::read_file(outdir + "/" + file) == e.data, true);
        } else {
            char *buf = kvxar_extract2buff(h, entries[i].offset, entries[i].size, entries[i].enc);
            EXPECT_EQ(std::string(buf, e.data.size()) == e.data, true);
            std::free(buf);
        }
    }
    kvxar_close(h);
}

INSTANTIATE_TEST_SUITE_P(Layouts, WriterRoundTrip,
                         ::testing::Values(RoundTrip{Layout::Version6, true}, RoundTrip{Layout::Version6, false},
                                           RoundTrip{Layout::Legacy, true}, RoundTrip{Layout::Legacy, false}),
                         [](const auto &info) {
                             // Names each instance from its layout and cipher setting, such as
                             // "Version6CipherOff".
                             return std::string(info.param.layout == Layout::Version6 ? "Version6" : "Legacy") +
                                    (info.param.cipher ? "CipherOn" : "CipherOff");
                         });

// Each case runs on a fresh writer of its layout and must throw ArchiveError with a message
// containing the given text; one that returns normally is reported as "not refused". The limits
// shown are 1023 name bytes in Version6 and 1022 in legacy, and 254 exec command bytes in legacy.
TEST_F(WriterTest, RefusesWhatTheFormatCannotHold) {
    struct Case {
        const char *what;
        Layout layout;
        std::function<void(ArchiveWriter &)> act;
        const char *message;
    };
    const Case cases[] = {
        {"empty name", Layout::Version6, [](ArchiveWriter &w) { w.add_member("", "x"); }, "member name is empty"},
        {"SIZE= in a name", Layout::Version6, [](ArchiveWriter &w) { w.add_member("aSIZE=1", "x"); },
         "member \"aSIZE=1\": contains \"SIZE=\""},
        {"ENC= in a name", Layout::Legacy, [](ArchiveWriter &w) { w.add_member("ENC=1.pm", "x"); },
         "member \"ENC=1.pm\": contains \"ENC=\""},
        {"LF in a name", Layout::Version6, [](ArchiveWriter &w) { w.add_member("a\nb", "x"); },
         "member \"a\\nb\": contains a line feed"},
        {"NUL in a name", Layout::Version6, [](ArchiveWriter &w) { w.add_member(std::string("a\0b", 3), "x"); },
         "contains a NUL byte"},
        {"CR in a legacy name", Layout::Legacy, [](ArchiveWriter &w) { w.add_member("a\rb", "x"); },
         "contains a carriage return"},
        {"name of 1024 bytes", Layout::Version6,
         [](ArchiveWriter &w) { w.add_member(std::string(1024, 'n'), "x"); }, "is 1024 bytes long; at most 1023 fit"},
        {"legacy name of 1023 bytes", Layout::Legacy,
         [](ArchiveWriter &w) { w.add_member(std::string(1023, 'n'), "x"); }, "is 1023 bytes long; at most 1022 fit"},
        {"the runtime line's name", Layout::Version6, [](ArchiveWriter &w) { w.add_member("KVX.RUNTIME", "x"); },
         "is the name of the line that owns the executable"},
        {"VALUE= in a record name", Layout::Version6, [](ArchiveWriter &w) { w.add_record("aVALUE=", "x"); },
         "record \"aVALUE=\": contains \"VALUE=\""},
        {"LF in a record value", Layout::Version6, [](ArchiveWriter &w) { w.add_record("r", "a\nb"); },
         "value of record \"r\": contains a line feed"},
        {"record in a legacy archive", Layout::Legacy, [](ArchiveWriter &w) { w.add_record("r", "v"); },
         "holds no records besides the exec command"},
        {"LF in the exec command", Layout::Version6, [](ArchiveWriter &w) { w.set_exec_command("main.pl\n"); },
         "exec command \"main.pl\\n\": contains a line feed"},
        {"legacy exec command of 255 bytes", Layout::Legacy,
         [](ArchiveWriter &w) { w.set_exec_command(std::string(255, 'c')); }, "holds at most 254"},
        {"record shadowed by an earlier line", Layout::Version6,
         [](ArchiveWriter &w) {
             // Shadowing is only checked when the archive bytes are built, so archive_bytes is
             // called; "KVX" is refused because it is the start of the earlier line "KVX.RUNTIME".
             w.add_record("KVX", "v");
             w.archive_bytes(100);
         },
         "record \"KVX\": would be found at the earlier line \"KVX.RUNTIME\""},
        {"record shadowed by an earlier record", Layout::Version6,
         [](ArchiveWriter &w) {
             // Here "kvx_exec" is the start of the earlier record "kvx_exec_command".
             w.set_exec_command("main.pl");
             w.add_record("kvx_exec", "v");
             w.archive_bytes(100);
         },
         "would be found at the earlier line \"kvx_exec_command\""},
        {"member file missing", Layout::Version6,
         [](ArchiveWriter &w) {
             // add_file does not read the file, so the missing path is only found when
             // archive_bytes runs.
             w.add_file("a.pm", "/nonexistent/a.pm");
             w.archive_bytes(100);
         },
         "cannot read member \"a.pm\" from /nonexistent/a.pm"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        ArchiveWriter w(c.layout);
        try {
            c.act(w);
            ADD_FAILURE() << "not refused";
        } catch (const ArchiveError &e) {
            EXPECT_NE(std::strstr(e.what(), c.message), nullptr) << e.what();
        }
    }
}

TEST_F(WriterTest, RefusesTwoGibibytes) {
    // Makes a file of the given size with ftruncate, so a gigabyte-sized member needs almost no
    // disk space.
    auto sparse = [&](const std::string &name, off_t size) {
        std::string path = dir + "/" + name;
        int fd = ::open(path.c_str(), O_CREAT | O_WRONLY | O_TRUNC, 0644);
        EXPECT_EQ(ftruncate(fd, size), 0);
        ::close(fd);
        return path;
    };
    const std::string out = dir + "/prog";
    {
        ArchiveWriter w;
        // 2^31 bytes is one more than the largest int32_t, the type of the sizes the walk reports.
        w.add_file("DLL/huge.so", sparse("huge", off_t(1) << 31));
        EXPECT_THROW(
            try { w.write_program(runtime, out); } catch (const ArchiveError &e) {
                EXPECT_NE(std::strstr(e.what(), "member \"DLL/huge.so\": has 2147483648 bytes"), nullptr) << e.what();
                throw;
            },
            ArchiveError);
    }
    {
        ArchiveWriter w(Layout::Legacy);
        // Two members of 2^30 bytes each fit one by one, but the legacy archive as a whole reaches
        // 2 GiB and is refused.
        w.add_file("DLL/a.so", sparse("a", off_t(1) << 30));
        w.add_file("DLL/b.so", sparse("b", off_t(1) << 30));
        EXPECT_THROW(
            try { w.write_program(runtime, out); } catch (const ArchiveError &e) {
                EXPECT_NE(std::strstr(e.what(), "must be shorter than 2 GiB"), nullptr) << e.what();
                throw;
            },
            ArchiveError);
    }
    // Neither refused write leaves an output file behind.
    EXPECT_FALSE(kvxtest::path_exists(out));
}

TEST_F(WriterTest, LegacyRuntimeMustNotHoldTheSignature) {
    // The legacy signature text sits 60000 bytes into the runtime, between two runs of pattern
    // bytes.
    kvxtest::write_file(runtime, pattern(60000, 2) + "dbload 1.0 signature\r\n" + pattern(2000, 5));
    const std::string out = dir + "/prog";
    ArchiveWriter legacy(Layout::Legacy);
    legacy.add_member("main.pl", "1;");
    EXPECT_THROW(legacy.write_program(runtime, out), ArchiveError);
    // The refused legacy write leaves only the runtime in the directory.
    EXPECT_EQ(dir_entries(dir), std::vector<std::string>{"runtime"});  // nothing left behind

    // The same runtime is accepted when written with the default layout.
    ArchiveWriter v6;
    v6.add_member("main.pl", "1;");
    v6.write_program(runtime, out);
    EXPECT_TRUE(kvxtest::path_exists(out));
}

} // namespace
