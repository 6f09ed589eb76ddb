// kvxrun on its own file: a damaged archive stops it with a message and
// status 1, a file with no archive runs as a plain interpreter.
#include "tests/e2e/e2e_support.h"

#include "archive/archive.h"

#include <gtest/gtest.h>

#include <string>

using namespace kvxtest;

namespace {

class ArchiveDamaged : public ::testing::Test {
protected:
    void SetUp() override { dir = make_temp_dir("damaged"); }
    void TearDown() override { remove_tree(dir); }
    std::string dir;
};

std::string enciphered(std::string s) {
    myencrypt(reinterpret_cast<unsigned char *>(s.data()), static_cast<int>(s.size()));
    return s;
}

TEST_F(ArchiveDamaged, DamagedProgramStopsWithStatusOne) {
    const std::string runtime = read_file(kvxrun_path());
    // The second line lacks ";SIZE=": no writer makes this, so it is damage.
    const std::string toc = "NAME=KVX.RUNTIME;SIZE=" + std::to_string(runtime.size()) + ";ENC=0\nNAME=main.pl\n";
    std::string trailer = "NAME=KVX-V06.TOC;SIZE=" + std::to_string(toc.size());
    trailer.resize(256, '\0');
    const std::string prog = dir + "/prog";
    write_file(prog, runtime + enciphered(toc) + enciphered(trailer), 0755);

    const std::string script = dir + "/t.pl";
    write_file(script, "print qq(ran\\n);\n");
    RunResult r = run({prog, script});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "ERROR: Damaged archive in " + prog + ": line 2 of the table of contents has no name and "
                     "\";SIZE=\" (NAME=main.pl)\n");
}

TEST_F(ArchiveDamaged, FileWithoutArchiveRunsStandAlone) {
    // The runtime never holds the legacy signature in one piece, or it
    // would find it in its own file.
    const std::string runtime = read_file(kvxrun_path());
    EXPECT_EQ(runtime.find(std::string("dbload 1.0") + " signature\r\n"), std::string::npos);

    const std::string script = dir + "/t.pl";
    write_file(script, "print qq(ran @ARGV\\n);\n");
    RunResult r = run({kvxrun_path(), script, "a"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "ran a\n");
}

} // namespace
