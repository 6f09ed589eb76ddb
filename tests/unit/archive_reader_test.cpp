// The archive reader over archives built here byte by byte from the format
// description (with an ARCFOUR of the test's own and the build's key
// settings), independent of the archive writer.
#include "archive/archive.h"
#include "launcher/messages.h"
#include "tests/support/process.h"

#include "kvx_keys.h"

#include <gtest/gtest.h>

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// ARCFOUR, written from its definition for the fixtures.
std::string arc4(const std::string &key, std::string data) {
    // The key must not be empty, because each key byte is chosen by i % key.size().
    unsigned char s[256];
    for (int i = 0; i < 256; ++i) s[i] = static_cast<unsigned char>(i);
    for (int i = 0, j = 0; i < 256; ++i) {
        j = (j + s[i] + static_cast<unsigned char>(key[i % key.size()])) % 256;
        std::swap(s[i], s[j]);
    }
    for (size_t n = 0, x = 0, y = 0; n < data.size(); ++n) {
        x = (x + 1) % 256;
        y = (y + s[x]) % 256;
        std::swap(s[x], s[y]);
        // Each data byte is XORed with the next keystream byte, so the same call both enciphers
        // and deciphers.
        data[n] = static_cast<char>(data[n] ^ s[(s[x] + s[y]) % 256]);
    }
    return data;
}

// One cipher unit as the build's runtime deciphers it.
std::string unit(const std::string &plain) {
    // With the cipher off, units are plain bytes, so every fixture is built the same way in both
    // builds.
    if (!KVX_CIPHER_ON) return plain;
    // The unit key is derived once per process, by enciphering KVX_KEY_MATERIAL under
    // KVX_KEY_SEED.
    static const std::string key = arc4(KVX_KEY_SEED, KVX_KEY_MATERIAL);
    return arc4(key, plain);
}

// front | member data | TOC (one unit) | 256-byte trailer (one unit).
std::string v6_archive(const std::string &front, const std::string &data, const std::string &toc,
                       const std::string &trailer_size = "") {
    // A non-empty trailer_size replaces the real table size, so a test can declare a wrong size
    // such as "100000" or "x". The table and the trailer are each one unit. Member data goes in
    // unchanged, so a test enciphers its own ENC=1 members.
    std::string trailer = "NAME=KVX-V06.TOC;SIZE=" + (trailer_size.empty() ? std::to_string(toc.size()) : trailer_size);
    trailer.resize(256, '\0');
    return front + data + unit(toc) + unit(trailer);
}

// This builds the first table line. Its member starts at offset 0 and spans the e bytes in front,
// which the tests pass as the front's length.
std::string runtime_line(size_t e) { return "NAME=KVX.RUNTIME;SIZE=" + std::to_string(e) + ";ENC=0\n"; }

// An entry holds the name, offset, size and cipher flag as findnextfile reports them. == compares
// all four fields.
struct Entry {
    std::string name;
    int32_t offset, size;
    int enc;
    bool operator==(const Entry &o) const {
        return name == o.name && offset == o.offset && size == o.size && enc == o.enc;
    }
};
// This lets gtest print entries when a vector comparison fails.
std::ostream &operator<<(std::ostream &os, const Entry &e) {
    return os << "{" << e.name << " @" << e.offset << " size " << e.size << " enc " << e.enc << "}";
}

// findfirst restarts the walk, and findnextfile returns null after the last entry. The -1 starting
// values show up in an Entry only if an output is left unset.
std::vector<Entry> walk(ArchiveHandle *h) {
    std::vector<Entry> out;
    kvxar_findfirst(h);
    int32_t offset = -1, size = -1;
    int enc = -1;
    while (const char *name = kvxar_findnextfile(h, &offset, &size, &enc)) out.push_back({name, offset, size, enc});
    return out;
}

// The buffer comes from kvxar_extract2buff and is released here with free. Exactly e.size bytes
// are copied out, so embedded NUL bytes are kept. `decipher` selects whether the unit cipher is
// applied.
std::string get(ArchiveHandle *h, const Entry &e, int decipher) {
    char *buf = kvxar_extract2buff(h, e.offset, e.size, decipher);
    std::string s(buf, static_cast<size_t>(e.size));
    std::free(buf);
    return s;
}

// The fixture's directory holds the archive files. Every handle from open() is closed in TearDown.
class Archives : public ::testing::Test {
protected:
    std::string dir = kvxtest::make_temp_dir("archive");
    std::vector<ArchiveHandle *> open_handles;

    void TearDown() override {
        for (ArchiveHandle *h : open_handles) kvxar_close(h);
        kvxtest::remove_tree(dir);
        // The debug string is cleared so that a trace setting from one test does not reach later
        // tests.
        kvx_debug_str[0] = '\0';
    }
    std::string file(const std::string &bytes, const std::string &name = "prog") {
        std::string path = dir + "/" + name;
        // Every fixture file is written executable, with mode 0755.
        kvxtest::write_file(path, bytes, 0755);
        return path;
    }
    ArchiveHandle *open(const std::string &bytes) {
        char err[512];
        // On failure the reason is in err. The test then fails with that reason and gets null
        // back, which callers check with ASSERT_NE.
        ArchiveHandle *h = kvxar_open_checked(file(bytes).c_str(), err, sizeof err);
        EXPECT_NE(h, nullptr) << err;
        if (h) open_handles.push_back(h);
        return h;
    }
};

// ---- version 6 ----------------------------------------------------------------

TEST_F(Archives, Version6TablesOfContents) {
    // The 100-byte front is what the runtime line of 100 bytes covers, and the first entry read
    // back must equal it.
    const std::string front(100, 'X');
    struct Case {
        const char *what;
        std::string toc;
        std::vector<Entry> entries;
    };
    // Offsets accumulate after the runtime's 100 bytes: a.pm starts at 100 and b.pm at 100 + 10 =
    // 110. A record line with SIZE=0 takes the current offset 110 without moving it, so b.pm still
    // starts at 110. A line without ENC is reported as enc 0.
    const Case cases[] = {
        {"running offsets from E",
         runtime_line(100) + "NAME=a.pm;SIZE=10;ENC=0\nNAME=b.pm;SIZE=20;ENC=1\n",
         {{"KVX.RUNTIME", 0, 100, 0}, {"a.pm", 100, 10, 0}, {"b.pm", 110, 20, 1}}},
        {"record between members",
         runtime_line(100) + "NAME=a.pm;SIZE=10;ENC=0\nNAME=kvx_exec_command;SIZE=0;VALUE=-w main.pl\n"
                             "NAME=b.pm;SIZE=20;ENC=1\n",
         {{"KVX.RUNTIME", 0, 100, 0}, {"a.pm", 100, 10, 0}, {"kvx_exec_command", 110, 0, 0}, {"b.pm", 110, 20, 1}}},
        {"last line without LF",
         runtime_line(100) + "NAME=a.pm;SIZE=10;ENC=0\nNAME=b.pm;SIZE=20;ENC=1",
         {{"KVX.RUNTIME", 0, 100, 0}, {"a.pm", 100, 10, 0}, {"b.pm", 110, 20, 1}}},
        {"no cipher flag, empty table",
         runtime_line(100) + "NAME=a.pm;SIZE=30\n",
         {{"KVX.RUNTIME", 0, 100, 0}, {"a.pm", 100, 30, 0}}},
    };
    // Member data is 10 plain 'a' bytes, then 20 'b' bytes enciphered as one unit to match b.pm's
    // ENC=1.
    const std::string data = std::string(10, 'a') + unit(std::string(20, 'b'));
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        ArchiveHandle *h = open(v6_archive(front, data, c.toc));
        ASSERT_NE(h, nullptr);
        EXPECT_EQ(h->version, 6);
        std::vector<Entry> got = walk(h);
        EXPECT_EQ(got, c.entries);
        EXPECT_EQ(get(h, got.front(), 0), front);
        // Only cases that end with b.pm read it back deciphered. In the "no cipher flag" case,
        // a.pm covers all 30 bytes instead.
        if (got.back().name == "b.pm") {
            EXPECT_EQ(get(h, got.back(), 1), std::string(20, 'b'));
        }
    }
}

TEST_F(Archives, RecordsAndRepeatedWalks) {
    // A record's value is everything after VALUE= up to the line end, spaces and '=' included. The
    // record "other" has an empty value, which differs from a missing record.
    const std::string toc = runtime_line(4) + "NAME=kvx_exec_command;SIZE=0;VALUE=-w main.pl x=1\n" +
                            "NAME=main.pl;SIZE=3;ENC=0\nNAME=other;SIZE=0;VALUE=\n";
    ArchiveHandle *h = open(v6_archive("EXEC", "abc", toc));
    ASSERT_NE(h, nullptr);

    const std::vector<Entry> first = walk(h);
    ASSERT_EQ(first.size(), 4u);
    char *value = kvxar_get_record(h, "kvx_exec_command");
    ASSERT_NE(value, nullptr);
    EXPECT_STREQ(value, "-w main.pl x=1");
    std::free(value);
    EXPECT_EQ(walk(h), first);  // the lookup between walks changes nothing

    value = kvxar_get_record(h, "other");
    ASSERT_NE(value, nullptr);
    EXPECT_STREQ(value, "");
    std::free(value);
    EXPECT_EQ(kvxar_get_record(h, "missing"), nullptr);
    EXPECT_EQ(kvxar_get_record(h, "main.pl"), nullptr);  // a member line carries no value
    // A lookup matches a whole name from just after NAME=, so the tail "RUNTIME" of "KVX.RUNTIME"
    // does not match.
    EXPECT_EQ(kvxar_get_record(h, "RUNTIME"), nullptr);  // must begin at the name
}

TEST_F(Archives, ExecCommandRecordMissing) {
    ArchiveHandle *h = open(v6_archive("EXEC", "", runtime_line(4)));
    ASSERT_NE(h, nullptr);
    EXPECT_EQ(kvxar_get_record(h, "kvx_exec_command"), nullptr);
}

TEST_F(Archives, FindAndArchTraces) {
    // The trace categories are set before opening so that the open itself is traced. The expected
    // text shows offsets printed as 8 hex digits.
    std::strcpy(kvx_debug_str, "find,arch");
    testing::internal::CaptureStdout();
    char err[512];
    ArchiveHandle *h = kvxar_open_checked(file(v6_archive("EXEC", "abc", runtime_line(4) + "NAME=m.pm;SIZE=3;ENC=1")).c_str(),
                                          err, sizeof err);
    ASSERT_NE(h, nullptr);
    walk(h);
    kvxar_close(h);
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              "DBG: kvxar_open\n"
              "DBG: FIND 00000000 filename=KVX.RUNTIME size=4 enc=0\n"
              "DBG: FIND 00000004 filename=m.pm size=3 enc=1\n"
              "DBG: kvxar_close\n");
}

// ---- legacy -------------------------------------------------------------------

std::string legacy_archive() {
    // The legacy layout is 300 bytes of program and a signature line, then two header lines and
    // the exec command, each CRLF-ended. Entries follow as a name line, a size line and the data.
    // A size of -5 marks an enciphered member of 5 bytes.
    return std::string(300, 'p') + "\r\n" + "dbload 1.0 signature\r\n" + "header one\r\nheader two\r\n-w main.pl\r\n" +
           "main.pl\r\n5\r\nprint" + "Secret.pm\r\n-5\r\n" + unit("1;\n#x") + "empty\r\n0\r\n" +
           "last.pm\r\n3\r\nEND";
}

TEST_F(Archives, LegacyEntriesAndRewoundWalks) {
    const std::string bytes = legacy_archive();
    ArchiveHandle *h = open(bytes);
    ASSERT_NE(h, nullptr);
    EXPECT_EQ(h->version, 0);
    EXPECT_STREQ(h->header1, "header one");
    EXPECT_STREQ(h->header2, "header two");
    // Pointer equality shows that a legacy archive answers the exec command record with the
    // handle's own string, not a copy.
    EXPECT_EQ(kvxar_get_record(h, "kvx_exec_command"), h->exec_command);
    EXPECT_STREQ(h->exec_command, "-w main.pl");
    EXPECT_EQ(kvxar_get_record(h, "kvx_exec"), nullptr);

    const int32_t main_at = static_cast<int32_t>(bytes.find("print"));
    // After main.pl's 5 bytes come "Secret.pm\r\n" (11 bytes) and "-5\r\n" (4 bytes), so Secret.pm
    // starts 5 + 15 bytes later. "empty\r\n0\r\n" adds 10 bytes, and last.pm's 3 bytes end the
    // file.
    const std::vector<Entry> expected = {{"main.pl", main_at, 5, 0},
                                         {"Secret.pm", main_at + 5 + 15, 5, 1},
                                         {"empty", main_at + 5 + 15 + 5 + 10, 0, 0},
                                         {"last.pm", static_cast<int32_t>(bytes.size()) - 3, 3, 0}};
    EXPECT_EQ(walk(h), expected);
    EXPECT_EQ(walk(h), expected);  // a second walk starts again at the first entry

    // Reading a member in the middle of a walk keeps the walk in step.
    kvxar_findfirst(h);
    int32_t offset, size;
    int enc;
    ASSERT_STREQ(kvxar_findnextfile(h, &offset, &size, &enc), "main.pl");
    ASSERT_STREQ(kvxar_findnextfile(h, &offset, &size, &enc), "Secret.pm");
    // Extracting moves the file position. The next name is still "empty", so the extraction did
    // not disturb the walk, and null output pointers are accepted.
    EXPECT_EQ(get(h, {"", offset, size, enc}, enc), "1;\n#x");
    EXPECT_STREQ(kvxar_findnextfile(h, nullptr, nullptr, nullptr), "empty");
}

// ---- reading members --------------------------------------------------------------

TEST_F(Archives, ExtractingMembers) {
    // big is one byte longer than a block, so its final byte forms a second unit of its own.
    const int block = 1024000;
    std::string big(block + 1, '\0');
    for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>(i * 13 + 1);
    // Extracted members are enciphered block by block.
    const std::string data = unit(big.substr(0, block)) + unit(big.substr(block)) + "keep";
    const std::string toc = runtime_line(4) + "NAME=DLL/big.so;SIZE=" + std::to_string(big.size()) +
                            ";ENC=1\nNAME=BUNDLE/zero;SIZE=0;ENC=1\nNAME=BUNDLE/kept;SIZE=4;ENC=0\n";
    ArchiveHandle *h = open(v6_archive("EXEC", data, toc));
    ASSERT_NE(h, nullptr);
    std::vector<Entry> e = walk(h);
    ASSERT_EQ(e.size(), 4u);

    const std::string out = dir + "/out";
    ASSERT_EQ(mkdir(out.c_str(), 0755), 0);
    // The file is written as out/big.so: the name passed here, not the member's DLL/ path.
    EXPECT_EQ(kvxar_extract_file(h, out.c_str(), "big.so", e[1].offset, e[1].size, 1), 0);
    EXPECT_EQ(kvxtest::read_file(out + "/big.so"), big);
    // After extraction the handle's descriptor sits just past the member's data.
    EXPECT_EQ(lseek(h->fd, 0, SEEK_CUR), e[1].offset + e[1].size);  // at the member's end

    EXPECT_EQ(kvxar_extract_file(h, out.c_str(), "zero", e[2].offset, e[2].size, 1), 0);
    EXPECT_TRUE(kvxtest::path_exists(out + "/zero"));
    EXPECT_EQ(kvxtest::read_file(out + "/zero"), "");

    kvxtest::write_file(out + "/kept", "mine");
    // An existing file is left untouched, so "mine" survives the extraction of "kept".
    EXPECT_EQ(kvxar_extract_file(h, out.c_str(), "kept", e[3].offset, e[3].size, 0), 0);
    EXPECT_EQ(kvxtest::read_file(out + "/kept"), "mine");

    // A zero-length extraction still returns an allocated buffer whose first byte is NUL.
    char *empty = kvxar_extract2buff(h, e[2].offset, 0, 1);
    ASSERT_NE(empty, nullptr);
    EXPECT_EQ(empty[0], '\0');
    std::free(empty);
}

TEST_F(Archives, ExtractingToAPathThatCannotBeMadeExits) {
    ArchiveHandle *h = open(v6_archive("EXEC", "data", runtime_line(4) + "NAME=DLL/a;SIZE=4;ENC=0\n"));
    ASSERT_NE(h, nullptr);
    const std::string missing = dir + "/no/such/dir";
    // EXPECT_EXIT runs each block in a child. stdout is pointed at stderr so the printed error can
    // be matched. A missing parent directory and an 1100-byte name must both end with exit code 1.
    EXPECT_EXIT(
        {
            dup2(2, 1);
            kvxar_extract_file(h, missing.c_str(), "a", 4, 4, 0);
        },
        testing::ExitedWithCode(1), "ERROR: Can't create .*/no/such/dir/a");
    const std::string long_name(1100, 'n');
    EXPECT_EXIT(
        {
            dup2(2, 1);
            kvxar_extract_file(h, dir.c_str(), long_name.c_str(), 4, 4, 0);
        },
        testing::ExitedWithCode(1), "ERROR: Can't create");
}

// ---- file functions -----------------------------------------------------------------

TEST_F(Archives, FindBytesInFile) {
    // The file is 120000 dots with the 22-byte pattern written at the case's offsets. The result
    // must be the lowest offset, and the position after a hit must be just past it. For a pattern
    // ending at the file's last byte, the test expects -1.
    const std::string pattern = "0123456789abcdefghijKL";  // 22 bytes
    const size_t size = 120000;
    struct Case {
        const char *what;
        std::vector<size_t> at;
        int32_t expected;
    };
    const Case cases[] = {
        {"across the first window boundary", {51190}, 51190},
        {"in the third window", {110000}, 110000},
        {"at offset 0", {0}, 0},
        {"first of two", {70000, 60000}, 60000},
        {"ending at the last byte of the file", {size - 22}, -1},
        {"nowhere", {}, -1},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        std::string bytes(size, '.');
        for (size_t at : c.at) bytes.replace(at, pattern.size(), pattern);
        int fd = ::open(file(bytes).c_str(), O_RDONLY);
        ASSERT_GE(fd, 0);
        EXPECT_EQ(FindBytesInFile(fd, pattern.data(), 22), c.expected);
        if (c.expected >= 0) {
            EXPECT_EQ(lseek(fd, 0, SEEK_CUR), c.expected + 22);
        }
        ::close(fd);
    }
}

TEST_F(Archives, ReadLineAndReadLong) {
    struct Case {
        std::string bytes;
        int window;
        int result;
        const char *line;  // null: not looked at
        off_t position;
    };
    // A CRLF ends the line, and a lone LF before it stays in the line ("abc\ndef" gives 7). With
    // no CRLF, the text up to an LF is taken ("abc\nd" gives 3, position 4). No line end, a NUL,
    // or a line longer than window − 2 characters returns 0 and leaves the position at 0. An empty
    // line also returns 0 but consumes its 2 bytes.
    const Case lines[] = {
        {"abc\r\ndef", 80, 3, "abc", 5},
        {"abc\ndef\r\n", 80, 7, "abc\ndef", 9},
        {"abc\nd", 80, 3, "abc", 4},
        {"abc", 80, 0, nullptr, 0},
        {"\r\nabc", 80, 0, "", 2},                   // an empty line is consumed
        {std::string("ab\0\r\n", 5), 80, 0, nullptr, 0},  // the search stops at a NUL
        {"abcdef\r\n", 4, 0, nullptr, 0},             // longer than the window
        {"ab\r\n", 4, 2, "ab", 4},                    // window - 2 characters fit
        {"", 80, 0, nullptr, 0},
    };
    for (const Case &c : lines) {
        SCOPED_TRACE(testing::PrintToString(c.bytes));
        int fd = ::open(file(c.bytes).c_str(), O_RDONLY);
        ASSERT_GE(fd, 0);
        std::vector<char> buf(static_cast<size_t>(c.window) + 8, '#');
        EXPECT_EQ(ReadLine(fd, buf.data(), c.window), c.result);
        if (c.line) {
            EXPECT_STREQ(buf.data(), c.line);
        }
        // The buffer is filled with '#' past the window, so any write beyond `window` bytes would
        // show here.
        EXPECT_EQ(buf[static_cast<size_t>(c.window)], '#');  // nothing past the window
        EXPECT_EQ(lseek(fd, 0, SEEK_CUR), c.position);
        ::close(fd);
    }

    // Expected values: leading spaces and '+' are accepted, and parsing stops at 'x'. Plain text
    // gives 0, and so does "5" with no line end. 99999999999 gives INT32_MAX, and -2147483648
    // gives -INT32_MAX.
    const std::pair<std::string, int32_t> numbers[] = {
        {"-42\r\n", -42}, {"hello\r\n", 0}, {"  +17x\r\n", 17}, {"5", 0},
        {"99999999999\r\n", INT32_MAX}, {"-2147483648\r\n", -INT32_MAX},
    };
    for (const auto &[bytes, value] : numbers) {
        int fd = ::open(file(bytes).c_str(), O_RDONLY);
        EXPECT_EQ(ReadLong(fd), value) << bytes;
        ::close(fd);
    }
}

// ---- no archive, damaged archives -------------------------------------------------------

TEST_F(Archives, FilesWithoutAnArchive) {
    // err starts non-empty to show it is cleared when a file holds no archive: an empty file, 255
    // bytes (shorter than a trailer), or 5000 bytes of junk.
    char err[512] = "x";
    std::string junk(5000, '\0');
    for (size_t i = 0; i < junk.size(); ++i) junk[i] = static_cast<char>(i * 31 + 7);
    for (const std::string &bytes : {std::string(), std::string(255, 'a'), junk}) {
        EXPECT_EQ(kvxar_open_checked(file(bytes).c_str(), err, sizeof err), nullptr);
        EXPECT_STREQ(err, "");
    }
    // In a child: myprintf's first call decides the web-server header once
    // per process, and other tests of this process look at that.
    const std::string missing = dir + "/missing";
    // The child exits 0 only if open failed with err left empty. The message goes to stdout, which
    // is redirected into the matched stderr.
    EXPECT_EXIT(
        {
            dup2(2, 1);
            ArchiveHandle *h = kvxar_open_checked(missing.c_str(), err, sizeof err);
            std::exit(h == nullptr && err[0] == '\0' ? 0 : 2);
        },
        testing::ExitedWithCode(0), "^Error: Can't open archive file .*/missing, errno=2\n$");
}

TEST_F(Archives, DamagedArchivesAreRejected) {
    const std::string front(100, 'X');
    const std::string rt = runtime_line(100);
    // Shorter files hold no archive at all.
    const std::string legacy_head = std::string(300, 'p') + "\r\ndbload 1.0 signature\r\n";
    // The long name line's offset is legacy_head plus "h1\r\nh2\r\ncmd\r\n" (13 bytes) plus
    // "a.pm\r\n1\r\nA" (10 bytes).
    const std::string long_name_at = std::to_string(legacy_head.size() + 13 + 10);
    struct Case {
        const char *what;
        std::string bytes;
        std::string message;  // a part of what err says
    };
    // Numbers in the messages: 132 = the 100-byte front + the 32-byte runtime line. The table of
    // the data-past-table case starts at 100 + 10 = 110. 100 + 2147483647 exceeds 32 bits. The
    // legacy data offset adds "a.pm\r\n2147483647\r\n" (18 bytes) to the header. 255 'c' plus CRLF
    // is 257 bytes, past the 256-byte limit.
    const Case cases[] = {
        {"table larger than the bytes in front of the trailer", v6_archive(front, "", rt, "100000"),
         "table of contents of 100000 bytes is larger than the 132 bytes in front of the trailer"},
        {"trailer without a size", v6_archive(front, "", rt, "x"), "trailer gives no table of contents size"},
        {"line without ;SIZE=", v6_archive(front, "0123456789", rt + "NAME=a.pm\n"), "line 2 of the table of contents has no"},
        {";SIZE= inside the tag", v6_archive(front, "", rt + "N;SIZE=0\n"), "line 2 of the table of contents has no"},
        {"empty line", v6_archive(front, "0123456789", rt + "\nNAME=a.pm;SIZE=10;ENC=0\n"), "line 2"},
        {"size not a number", v6_archive(front, "0123456789", rt + "NAME=a.pm;SIZE=1O;ENC=0\n"),
         "size of a.pm on line 2 is not a decimal number"},
        {"negative size", v6_archive(front, "", rt + "NAME=a.pm;SIZE=-5;ENC=0\n"), "size of a.pm on line 2"},
        {"size beyond 32 bits", v6_archive(front, "", rt + "NAME=a.pm;SIZE=99999999999;ENC=0\n"), "size of a.pm on line 2"},
        {"member data past the table", v6_archive(front, "0123456789", rt + "NAME=a.pm;SIZE=50;ENC=0\n"),
         "data of a.pm on line 2 (offset 100, 50 bytes) runs past the table of contents at 110"},
        {"runtime line past the table", v6_archive(front, "", runtime_line(101)), "data of KVX.RUNTIME on line 1"},
        {"offsets overflow", v6_archive(front, "", rt + "NAME=a.pm;SIZE=2147483647;ENC=0\n"),
         "data offsets overflow 32 bits at a.pm on line 2"},
        {"name of 1024 bytes", v6_archive(front, "", rt + "NAME=" + std::string(1024, 'n') + ";SIZE=0;ENC=0\n"),
         "name of 1024 bytes on line 2 is longer than 1023 bytes"},
        {"legacy header line too long", legacy_head + std::string(300, 'h') + "\r\nh2\r\ncmd\r\n",
         "header line 1 has no line end within 256 bytes"},
        {"legacy exec command too long", legacy_head + "h1\r\nh2\r\n" + std::string(255, 'c') + "\r\n",
         "header line 3 has no line end within 256 bytes"},
        {"legacy name line too long", legacy_head + "h1\r\nh2\r\ncmd\r\na.pm\r\n1\r\nA" + std::string(1100, 'n') + "\r\n0\r\n",
         "entry name line at offset " + long_name_at + " has no line end within 1024 bytes"},
        {"legacy size line too long", legacy_head + "h1\r\nh2\r\ncmd\r\na.pm\r\n" + std::string(100, '1') + "\r\n",
         "size line of a.pm has no line end within 80 bytes"},
        {"legacy data past the end of the file", legacy_head + "h1\r\nh2\r\ncmd\r\na.pm\r\n2147483647\r\nA",
         "data of a.pm (offset " + std::to_string(legacy_head.size() + 13 + 18) + ", 2147483647 bytes) runs past the end"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        char err[512] = "";
        // err starts empty, and each case looks only for a fragment of the reason inside it.
        ArchiveHandle *h = kvxar_open_checked(file(c.bytes).c_str(), err, sizeof err);
        EXPECT_EQ(h, nullptr);
        if (h) kvxar_close(h);
        EXPECT_NE(std::strstr(err, c.message.c_str()), nullptr) << "err: " << err;
    }
}

TEST_F(Archives, OpeningADamagedArchiveStops) {
    // kvxar_open, unlike the checked call, prints the damage and exits with code 1 instead of
    // returning null.
    const std::string path = file(v6_archive("EXEC", "", runtime_line(4) + "NAME=broken\n"));
    EXPECT_EXIT(
        {
            dup2(2, 1);
            kvxar_open(path.c_str());
        },
        testing::ExitedWithCode(1), "ERROR: Damaged archive in .*/prog: line 2 of the table of contents has no");
}

} // namespace
