// Packed programs damaged in every region of both archive layouts: each one
// stops with its message and status 1, runs in stand-alone mode where no
// archive is left to find, or runs normally where the damage is harmless.
// Never a crash, a hang, or a file outside the work directory (each run has
// a private KVXDIR, and its test directory must hold nothing new after it).
#include "tests/e2e/e2e_support.h"

#include "archive/archive.h"

#include <gtest/gtest.h>

#include <dirent.h>
#include <sys/stat.h>

#include <cstring>
#include <functional>
#include <set>
#include <string>

using namespace kvxtest;

namespace {

// The packed script; a Packed row passes only when the program prints exactly "packed\n". Its 20
// bytes (sizeof counts the closing NUL, hence the minus one below) are main.pl's size in the table
// of contents.
const char kMain[] = "print qq(packed\\n);\n";
const char kData[] = "bundled data\n";

// Takes s by value and runs myencrypt over that copy. The fixture uses it both to encipher and to
// decipher the table of contents and the trailer, so it relies on myencrypt undoing itself when
// applied twice.
std::string ciphered(std::string s) {
    myencrypt(reinterpret_cast<unsigned char *>(s.data()), static_cast<int>(s.size()));
    return s;
}

// Only the first match is replaced. When from is absent, ASSERT_NE returns from this function with
// s untouched and marks the test failed, so a row whose fixture text no longer matches does not
// quietly run an intact program.
void replace_once(std::string &s, const std::string &from, const std::string &to) {
    size_t at = s.find(from);
    ASSERT_NE(at, std::string::npos) << "fixture lacks " << from;
    s.replace(at, from.size(), to);
}

// A version-6 program taken apart into its regions, the TOC and trailer
// deciphered, so that a row can damage one of them and put it back together.
struct V6 {
    // exe is the runtime, data the member data in front of the table of contents, toc the
    // deciphered table text.
    std::string exe, data, toc;
    std::string trailer;  // empty: the one that gives the TOC's size
    std::string sized_trailer() const { return "NAME=KVX-V06.TOC;SIZE=" + std::to_string(toc.size()); }
    // The trailer text is NUL-padded, or cut, to exactly 256 bytes before enciphering, since the
    // layout keeps it in the last 256 bytes; an empty trailer is regenerated from toc's current
    // length.
    std::string bytes() const {
        std::string t = trailer.empty() ? sized_trailer() : trailer;
        t.resize(256, '\0');
        return exe + data + ciphered(toc) + ciphered(t);
    }
};

class Fixture {
public:
    // Both layouts get the same two members in the same order, data.txt before main.pl, which rows
    // depend on: "\nNAME=main.pl" exists only because main.pl follows another line, and main.pl is
    // the last member.
    Fixture() : runtime_(read_file(kvxrun_path())) {
        for (kvx::Layout layout : {kvx::Layout::Version6, kvx::Layout::Legacy}) {
            kvx::ArchiveWriter w(layout);
            w.add_member("BUNDLE/data.txt", kData, true);
            w.add_member("main.pl", kMain, true);
            w.set_exec_command("main.pl");
            (layout == kvx::Layout::Version6 ? v6_archive_ : legacy_archive_) =
                w.archive_bytes(static_cast<int64_t>(runtime_.size()));
        }
        // The trailer is the last 256 bytes; deciphered, its text ends at the first NUL, so
        // resizing to strlen drops the padding. stoul reads the digits after "SIZE=" as T, e.g.
        // SIZE=60 gives t = 60 and the TOC is the 60 bytes before the trailer.
        const std::string &a = v6_archive_;
        v6_.exe = runtime_;
        v6_.trailer = ciphered(a.substr(a.size() - 256));
        v6_.trailer.resize(std::strlen(v6_.trailer.c_str()));
        const size_t t = std::stoul(v6_.trailer.substr(v6_.trailer.find("SIZE=") + 5));
        v6_.toc = ciphered(a.substr(a.size() - 256 - t, t));
        v6_.data = a.substr(0, a.size() - 256 - t);
        // Confirms the writer's trailer is exactly what sized_trailer makes, so bytes() on an
        // unedited V6 rebuilds the same program; clearing it then gives every edited TOC a
        // matching T.
        EXPECT_EQ(v6_.trailer, v6_.sized_trailer());
        v6_.trailer.clear();
    }
    const std::string &runtime() const { return runtime_; }
    // Returns a copy, so each row edits its own V6 and the fixture stays intact for later rows.
    V6 v6() const { return v6_; }
    std::string v6_program() const { return runtime_ + v6_archive_; }
    std::string legacy_program() const { return runtime_ + legacy_archive_; }
    // The legacy program with its archive part edited.
    std::string legacy_with(const std::string &from, const std::string &to) const {
        std::string a = legacy_archive_;
        replace_once(a, from, to);
        return runtime_ + a;
    }

private:
    std::string runtime_, v6_archive_, legacy_archive_;
    V6 v6_;
};

enum class Outcome {
    Packed,      // runs the packed script
    UserScript,  // no archive: the interpreter runs the user's script
    Damaged,     // "ERROR: Damaged archive in PROG: ..." and status 1
    Refused,     // a member that would leave the work directory; status 1
};

// detail is searched for in the output of Damaged and Refused rows; an empty detail is always
// found, so those rows check only the message's fixed parts.
struct Row {
    const char *name;
    std::function<std::string(const Fixture &)> program;
    Outcome outcome;
    const char *detail;  // part of the message
};

// The trailer stays empty, so T follows the edited TOC: replacing SIZE=13; with SIZE=-13;
// lengthens the TOC by one byte and T by one too, leaving only the edited field wrong.
V6 edited_toc(const Fixture &f, const std::string &from, const std::string &to) {
    V6 v = f.v6();
    replace_once(v.toc, from, to);
    return v;
}

// substr clamps, so an n beyond the end returns s whole.
std::string cut(const std::string &s, size_t n) { return s.substr(0, n); }

// kData is 13 bytes, giving "NAME=BUNDLE/data.txt;SIZE=13;", the writer's line for the data
// member.
const std::string kDataLine = "NAME=BUNDLE/data.txt;SIZE=" + std::to_string(sizeof kData - 1) + ";";
// The name and size lines the legacy writer emits for the data member; replace_once asserts they
// are present as written.
const std::string kLegacyData = "BUNDLE/data.txt\r\n-" + std::to_string(sizeof kData - 1) + "\r\n";

std::vector<Row> rows() {
    // 20 for kMain; the lambda below captures it by value because the returned rows outlive this
    // call.
    const size_t main_size = sizeof kMain - 1;
    return {
        {"v6 intact", [](const Fixture &f) { return f.v6_program(); }, Outcome::Packed, ""},
        {"legacy intact", [](const Fixture &f) { return f.legacy_program(); }, Outcome::Packed, ""},

        // Cuts at and inside each region of the version-6 layout: the last 256
        // bytes no longer decipher to a trailer and hold no signature.
        {"v6 cut after the executable",
         [](const Fixture &f) { return cut(f.v6_program(), f.runtime().size()); }, Outcome::UserScript, ""},
        {"v6 cut inside member data",
         [](const Fixture &f) { return cut(f.v6_program(), f.runtime().size() + 3); }, Outcome::UserScript, ""},
        {"v6 cut after member data",
         [](const Fixture &f) { V6 v = f.v6(); return v.exe + v.data; }, Outcome::UserScript, ""},
        {"v6 cut inside the table of contents",
         [](const Fixture &f) { V6 v = f.v6(); return cut(v.bytes(), (v.exe + v.data).size() + v.toc.size() / 2); },
         Outcome::UserScript, ""},
        {"v6 cut after the table of contents",
         [](const Fixture &f) { V6 v = f.v6(); return cut(v.bytes(), v.bytes().size() - 256); },
         Outcome::UserScript, ""},
        {"v6 cut inside the trailer",
         [](const Fixture &f) { std::string s = f.v6_program(); return cut(s, s.size() - 1); },
         Outcome::UserScript, ""},

        // The trailer.
        {"bytes after the trailer", [](const Fixture &f) { return f.v6_program() + "junk"; }, Outcome::UserScript,
         ""},
        {"garbage after the trailer text's NUL",
         [](const Fixture &f) {
             // The trailer text stops at the NUL, so the bogus SIZE after it is never read and the
             // correct size in front of it keeps the program intact.
             V6 v = f.v6();
             v.trailer = v.sized_trailer() + std::string(1, '\0') + "SIZE=999999;junk";
             return v.bytes();
         },
         Outcome::Packed, ""},
        {"trailer without a size",
         [](const Fixture &f) { V6 v = f.v6(); v.trailer = "NAME=KVX-V06.TOC;SIZE=;x"; return v.bytes(); },
         Outcome::Damaged, "size"},
        {"T larger than the file",
         [](const Fixture &f) {
             // v.bytes() runs while trailer is still empty, so T equals the length of the intact
             // program, more than all the bytes in front of the trailer.
             V6 v = f.v6();
             v.trailer = "NAME=KVX-V06.TOC;SIZE=" + std::to_string(v.bytes().size());
             return v.bytes();
         },
         Outcome::Damaged, "larger than"},
        {"T one byte too large",
         [](const Fixture &f) {
             // One more than the TOC, so the table would start one byte inside the member data.
             V6 v = f.v6();
             v.trailer = "NAME=KVX-V06.TOC;SIZE=" + std::to_string(v.toc.size() + 1);
             return v.bytes();
         },
         Outcome::Damaged, "table of contents"},
        {"T of 99999999999",
         [](const Fixture &f) { V6 v = f.v6(); v.trailer = "NAME=KVX-V06.TOC;SIZE=99999999999"; return v.bytes(); },
         Outcome::Damaged, ""},

        // Sizes in the table of contents.
        {"negative size",
         [](const Fixture &f) { return edited_toc(f, kDataLine, "NAME=BUNDLE/data.txt;SIZE=-13;").bytes(); },
         Outcome::Damaged, "not a decimal number"},
        {"size beyond 32 bits",
         [](const Fixture &f) { return edited_toc(f, kDataLine, "NAME=BUNDLE/data.txt;SIZE=99999999999;").bytes(); },
         Outcome::Damaged, "not a decimal number"},
        {"size that is no number",
         [](const Fixture &f) { return edited_toc(f, kDataLine, "NAME=BUNDLE/data.txt;SIZE=x13;").bytes(); },
         Outcome::Damaged, "not a decimal number"},
        {"largest size: data past the table of contents",
         [](const Fixture &f) { return edited_toc(f, kDataLine, "NAME=BUNDLE/data.txt;SIZE=2147483647;").bytes(); },
         Outcome::Damaged, "BUNDLE/data.txt"},
        {"last member one byte past the table of contents",
         [main_size](const Fixture &f) {
             // main.pl is the last member, so a size one above its 20 bytes makes its data overlap
             // the table's first byte.
             const std::string line = "NAME=main.pl;SIZE=" + std::to_string(main_size) + ";";
             return edited_toc(f, line, "NAME=main.pl;SIZE=" + std::to_string(main_size + 1) + ";").bytes();
         },
         Outcome::Damaged, "runs past the table of contents"},

        // Names and lines in the table of contents.
        {"name with a NUL byte",
         [](const Fixture &f) {
             // The explicit length 25 keeps the embedded NUL, where a plain C string would end the
             // name; the part after it climbs upward, yet the expected outcome is Damaged, not
             // Refused.
             return edited_toc(f, "NAME=BUNDLE/data.txt", std::string("NAME=BUNDLE/data\0/../../x", 25)).bytes();
         },
         Outcome::Damaged, "NUL"},
        {"name with a line feed",
         [](const Fixture &f) { return edited_toc(f, "NAME=BUNDLE/data.txt", "NAME=BUNDLE/da\nta.txt").bytes(); },
         Outcome::Damaged, "line 3"},
        {"empty line", [](const Fixture &f) { return edited_toc(f, "\nNAME=main.pl", "\n\nNAME=main.pl").bytes(); },
         Outcome::Damaged, ""},
        {"name longer than 1023 bytes",
         [](const Fixture &f) {
             // Replaces main.pl's name with 1100 bytes, past the 1023-byte limit the row name
             // gives.
             return edited_toc(f, "NAME=main.pl;", "NAME=" + std::string(1100, 'm') + ";").bytes();
         },
         Outcome::Damaged, "longer than"},

        // Member names that climb out of the work directory.
        {"DLL/ name with ..",
         [](const Fixture &f) {
             return edited_toc(f, "NAME=BUNDLE/data.txt", "NAME=DLL/../../escape.txt").bytes();
         },
         Outcome::Refused, "\"..\""},
        {"BUNDLE/ name that is absolute",
         [](const Fixture &f) { return edited_toc(f, "NAME=BUNDLE/data.txt", "NAME=BUNDLE//tmp/kvx-abs.txt").bytes(); },
         Outcome::Refused, "absolute"},
        {"image with backslashed ..",
         [](const Fixture &f) { return edited_toc(f, "NAME=BUNDLE/data.txt", "NAME=Tk\\..\\..\\esc.xbm").bytes(); },
         Outcome::Refused, "\"..\""},
        {"legacy name with ..",
         [](const Fixture &f) { return f.legacy_with("BUNDLE/data.txt\r\n", "BUNDLE/../../escape.txt\r\n"); },
         Outcome::Refused, "\"..\""},

        // The legacy layout: cuts, windows and sizes.
        {"legacy cut after the executable",
         [](const Fixture &f) { return cut(f.legacy_program(), f.runtime().size()); }, Outcome::UserScript, ""},
        {"legacy cut inside the last member's data",
         [](const Fixture &f) { std::string s = f.legacy_program(); return cut(s, s.size() - 3); },
         Outcome::Damaged, "past the end"},
        {"legacy header line longer than its window",
         [](const Fixture &f) { return f.legacy_with("\r\nmain.pl\r\n", "\r\n" + std::string(300, 'h') + "main.pl\r\n"); },
         Outcome::Damaged, "header line 3"},
        {"legacy name line longer than its window",
         [](const Fixture &f) { return f.legacy_with("BUNDLE/data.txt\r\n", std::string(1100, 'n') + "\r\n"); },
         Outcome::Damaged, "name line"},
        {"legacy size line longer than its window",
         [](const Fixture &f) { return f.legacy_with(kLegacyData, "BUNDLE/data.txt\r\n" + std::string(100, ' ') + "-13\r\n"); },
         Outcome::Damaged, "size line"},
        {"legacy size past the end",
         [](const Fixture &f) { return f.legacy_with(kLegacyData, "BUNDLE/data.txt\r\n2147483647\r\n"); },
         Outcome::Damaged, "past the end"},
        {"legacy smallest negative size",
         [](const Fixture &f) { return f.legacy_with(kLegacyData, "BUNDLE/data.txt\r\n-2147483648\r\n"); },
         Outcome::Damaged, ""},
    };
}

// All rows run in sequence inside one test; each gets a fresh directory holding kvx (its KVXDIR),
// the program, and t.pl, passed as the program's first argument, which UserScript rows expect the
// interpreter to run.
TEST(DamagedPrograms, EachGivesItsMessageOrRunsAndWritesNothingOutside) {
    const Fixture f;
    for (const Row &row : rows()) {
        SCOPED_TRACE(row.name);
        const std::string dir = make_temp_dir("damaged-prog");
        const std::string kvxdir = dir + "/kvx";
        // A failing ASSERT here stops the whole loop, not just this row, since every row runs
        // inside one test.
        ASSERT_EQ(mkdir(kvxdir.c_str(), 0755), 0);
        const std::string prog = dir + "/prog";
        write_file(prog, row.program(f), 0755);
        const std::string script = dir + "/t.pl";
        write_file(script, "print qq(user script\\n);\n");

        RunOptions opts;
        opts.set_env["KVXDIR"] = kvxdir;
        // A hang shows up as timed_out instead of blocking the suite.
        opts.timeout_seconds = 60;
        RunResult r = run({prog, script}, opts);

        EXPECT_FALSE(r.timed_out);
        EXPECT_EQ(r.signal, 0);
        // Strings that sanitizer builds write to standard error when they find memory or
        // undefined-behaviour errors.
        EXPECT_EQ(r.err.find("Sanitizer"), std::string::npos) << r.err;
        EXPECT_EQ(r.err.find("runtime error"), std::string::npos) << r.err;
        switch (row.outcome) {
        case Outcome::Packed:
            EXPECT_EQ(r.status, 0) << r.out << r.err;
            EXPECT_EQ(r.out, "packed\n");
            break;
        case Outcome::UserScript:
            EXPECT_EQ(r.status, 0) << r.out << r.err;
            EXPECT_EQ(r.out, "user script\n");
            break;
        case Outcome::Damaged: {
            EXPECT_EQ(r.status, 1);
            // Messages go to standard output and begin with the program's path as it was run.
            const std::string head = "ERROR: Damaged archive in " + prog + ": ";
            EXPECT_EQ(r.out.compare(0, head.size(), head), 0) << r.out;
            EXPECT_NE(r.out.find(row.detail), std::string::npos) << r.out;
            // find gives the first newline's position; it equals the last index only when the
            // message is one line ending in a newline.
            EXPECT_EQ(r.out.find('\n'), r.out.size() - 1) << "one line: " << r.out;
            break;
        }
        case Outcome::Refused:
            EXPECT_EQ(r.status, 1);
            // 22 is the length of "ERROR: archive member ".
            EXPECT_EQ(r.out.compare(0, 22, "ERROR: archive member "), 0) << r.out;
            EXPECT_NE(r.out.find(row.detail), std::string::npos) << r.out;
            EXPECT_NE(r.out.find("would not be written inside the work directory"), std::string::npos) << r.out;
            break;
        }
        // Nothing new beside the program, and no work directory left over.
        EXPECT_EQ(dir_entries(dir), (std::set<std::string>{"kvx", "prog", "t.pl"}));
        // The work directory under KVXDIR must be gone even when the program stopped with status
        // 1.
        EXPECT_TRUE(dir_entries(kvxdir).empty());
        // Checked after every row, since the absolute-name row aims at this path outside the test
        // directory.
        EXPECT_FALSE(path_exists("/tmp/kvx-abs.txt"));
        remove_tree(dir);
    }
}

} // namespace
