// Start-up extraction from an archive written with the archive writer.
// Each case runs in a child process: the work directory is named once per
// process, and refusals end the process.
#include "archive/archive.h"
#include "archive/writer.h"
#include "hostfs/extract.h"
#include "hostfs/workdir.h"
#include "launcher/messages.h"
#include "launcher/vorla.h"
#include "tests/support/process.h"
#include "tests/unit/hostfs_child.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace fs = std::filesystem;

namespace {

// One member to pack; encrypt is the cipher flag passed to add_member.
struct M {
    std::string name;
    bool encrypt = true;
};

class Extraction : public ::testing::Test {
protected:
    void SetUp() override {
        base_ = kvxtest::make_temp_dir("extract");
        // The runtime is never run; only its bytes come before the archive.
        kvxtest::write_file(base_ + "/runtime", "#!not a real runtime\n", 0755);
    }
    void TearDown() override { kvxtest::remove_tree(base_); }

    static std::string data_of(const std::string &name) { return "contents of " + name; }

    // Packs the members (each holding data_of(name)), runs the extraction
    // pass with PATH as given (null: unset) and reports, with the work
    // directory shown as "W": each recorded path, then PATH.
    kvxtest::ChildResult extract(const std::vector<M> &members, const char *path = "/usr/bin:/bin",
                                 bool debug = false) {
        // Every archive also holds main.pl and the exec command, so the walk always sees those
        // entries before the listed members.
        kvx::ArchiveWriter w;
        w.set_exec_command("main.pl");
        w.add_member("main.pl", "print 1;\n");
        for (const M &m : members) w.add_member(m.name, data_of(m.name), m.encrypt);
        const std::string program = base_ + "/program";
        // An earlier case's program is removed before write_program builds the new one.
        fs::remove(program);
        w.write_program(base_ + "/runtime", program);
        return kvxtest::run_in_child([&] {
            // KVXDIR is set to base_ in the child, which puts the work directory at
            // base_/kvxtmp-<pid>, as work_dir builds it.
            setenv("KVXDIR", base_.c_str(), 1);
            if (path) setenv("PATH", path, 1);
            else unsetenv("PATH");
            kvx_debug = debug;
            arch = kvxar_open(program.c_str());
            // Status 9 marks an archive that would not open, apart from the status 1 of a refusal.
            if (!arch) return 9;
            kvx_extract_startup_members(arch);
            kvx_prefix_path();
            const std::string wd = GetTempDir();
            auto shown = [&](std::string s) {
                // Replaces each occurrence of the work directory with "W", so the output does not
                // depend on the child's pid.
                for (size_t p; (p = s.find(wd)) != std::string::npos;) s.replace(p, wd.size(), "W");
                return s;
            };
            for (int i = 0; i < extracted_count; ++i) std::printf("%s\n", shown(extracted_files[i]).c_str());
            const char *now = std::getenv("PATH");
            std::printf("PATH=%s\n", now ? shown(now).c_str() : "(unset)");
            return 0;
        });
    }
    // The work directory of the child with this pid.
    std::string work_dir(pid_t pid) const { return base_ + "/kvxtmp-" + std::to_string(pid); }

    std::string base_;
};

// DLL/ and BUNDLE/ lose their prefix, Tk/ keeps its path, and any name containing the
// case-sensitive ".xpm" is extracted where it stands; KVXDLL/, xDLL/ and lib/ members stay in the
// archive, and when nothing is extracted no work directory is made and PATH is unchanged.
TEST_F(Extraction, MembersGoWhereTheirClassSays) {
    struct {
        M member;
        const char *file; // below W; null: not extracted
    } cases[] = {
        {{"DLL/auto/Foo/Foo.so"}, "auto/Foo/Foo.so"},
        {{"DLL/libx.so", false}, "libx.so"},
        {{"BUNDLE/readme.txt"}, "readme.txt"},
        {{"BUNDLE/data/a.cfg"}, "data/a.cfg"},
        {{"Tk/x.xbm"}, "Tk/x.xbm"},
        {{"logo.xpm"}, "logo.xpm"},
        {{"a.xpm.txt"}, "a.xpm.txt"},    // substring test, not the ending
        {{"DLL/x.xpm", false}, "x.xpm"}, // DLL/ rule, its own cipher flag
        {{"LOGO.XPM"}, nullptr},
        {{"KVXDLL/foo.so"}, nullptr},
        {{"KVXDLL/foo.xpm"}, nullptr},
        {{"xDLL/y"}, nullptr},
        {{"lib/Foo.pm"}, nullptr},
    };
    for (auto &c : cases) {
        SCOPED_TRACE(c.member.name);
        auto r = extract({c.member});
        ASSERT_EQ(r.status, 0) << r.out;
        const std::string w = work_dir(r.pid);
        if (c.file) {
            EXPECT_EQ(r.out, "W/" + std::string(c.file) + "\nPATH=W:/usr/bin:/bin\n");
            EXPECT_EQ(kvxtest::read_file(w + "/" + c.file), data_of(c.member.name));
        } else {
            EXPECT_EQ(r.out, "PATH=/usr/bin:/bin\n");
            EXPECT_FALSE(fs::exists(w)) << "nothing extracted, so no work directory";
        }
        // Each child has a new pid and so its own work directory, removed after each case.
        fs::remove_all(w);
    }
}

TEST_F(Extraction, ImagesAreDecipheredWhateverTheirFlag) {
    // The writer enciphers image data even with the flag off, so only an
    // extraction that always deciphers gets the contents back.
    ASSERT_TRUE(kvx_cipher_is_on());
    // The image is added with the cipher flag off, yet must come back as its clear contents.
    auto r = extract({{"Tk/plain.xbm", false}});
    ASSERT_EQ(r.status, 0) << r.out;
    EXPECT_EQ(kvxtest::read_file(work_dir(r.pid) + "/Tk/plain.xbm"), data_of("Tk/plain.xbm"));
}

TEST_F(Extraction, ImageOutsideTopLevelAndTkEndsWithTheCreateError) {
    // DLL/first.so is extracted first, so the work directory exists; creating images/x.xpm then
    // fails, and the child exits with status 1 and the create error.
    auto r = extract({{"DLL/first.so"}, {"images/x.xpm"}});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "ERROR: Can't create " + work_dir(r.pid) + "/images/x.xpm\n");
}

// Names with "..", an empty or absolute component, a backslash, or nothing after the final slash
// end the child with status 1; the work directory is never created even though DLL/first.so comes
// first, and nothing reaches base_/evil.
TEST_F(Extraction, UnsafeNamesAreRefusedBeforeAnythingIsWritten) {
    const char *names[] = {
        "DLL/../evil.so", "BUNDLE/a/../../evil", "DLL//etc/evil", "BUNDLE/\\evil",
        "DLL/a\\..\\..\\evil/x.so", "../evil.xpm", "Tk/../../evil.xbm", "/tmp/evil.xpm",
        "DLL/", "BUNDLE/auto/",
    };
    for (const char *name : names) {
        SCOPED_TRACE(name);
        auto r = extract({{"DLL/first.so"}, {name}});
        EXPECT_EQ(r.status, 1);
        EXPECT_NE(r.out.find(std::string("ERROR: archive member ") + name + " has "), std::string::npos) << r.out;
        EXPECT_FALSE(fs::exists(work_dir(r.pid)));
        EXPECT_EQ(fs::directory_entry(base_ + "/evil").exists(), false);
    }
}

TEST_F(Extraction, RecordsEveryPathInOrderAndGrowsWithoutLimit) {
    std::vector<M> members = {{"DLL/a/b.so"}, {"BUNDLE/a/b.so"}, {"logo.xpm"}};
    // 43 members in all, each to be extracted and recorded.
    for (int i = 0; i < 40; ++i) members.push_back({"DLL/many/m" + std::to_string(i) + ".so"});
    auto r = extract(members);
    ASSERT_EQ(r.status, 0) << r.out;
    // The second member leads to the same file: not rewritten, recorded twice.
    std::string expected = "W/a/b.so\nW/a/b.so\nW/logo.xpm\n";
    for (int i = 0; i < 40; ++i) expected += "W/many/m" + std::to_string(i) + ".so\n";
    EXPECT_EQ(r.out, expected + "PATH=W:/usr/bin:/bin\n");
    EXPECT_EQ(kvxtest::read_file(work_dir(r.pid) + "/a/b.so"), data_of("DLL/a/b.so"));
}

// The work directory goes in front of PATH with a colon; an empty PATH becomes "W:" and an unset
// one becomes just "W".
TEST_F(Extraction, PathGetsTheWorkDirectoryInFront) {
    struct {
        const char *before; // null: unset
        const char *after;
    } cases[] = {
        {"/usr/bin:/bin", "W:/usr/bin:/bin"},
        {"", "W:"},
        {nullptr, "W"}, // no trailing colon
    };
    for (auto &c : cases) {
        auto r = extract({{"DLL/x.so"}}, c.before);
        EXPECT_EQ(r.out, "W/x.so\nPATH=" + std::string(c.after) + "\n");
        fs::remove_all(work_dir(r.pid));
    }
}

TEST_F(Extraction, DebugTracesEveryMemberName) {
    // With kvx_debug on, each walk entry is traced before the work directory is named and made,
    // then the usual report follows.
    auto r = extract({{"KVXDLL/k.so"}, {"DLL/d.so"}}, "/bin", true);
    ASSERT_EQ(r.status, 0) << r.out;
    const std::string w = work_dir(r.pid);
    // Every entry of the walk is named, records and skipped members included.
    EXPECT_EQ(r.out, "VORLA_Init: filename = KVX.RUNTIME\n"
                     "VORLA_Init: filename = kvx_exec_command\n"
                     "VORLA_Init: filename = main.pl\n"
                     "VORLA_Init: filename = KVXDLL/k.so\n"
                     "VORLA_Init: filename = DLL/d.so\n"
                     "GetTempDir: returning " + w + "\n"
                     "VORLA_Init: mkdir " + w + "\n"
                     "W/d.so\nPATH=W:/bin\n");
}

} // namespace
