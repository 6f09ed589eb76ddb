// Executable location with arbitrary argv[0] and PATH (set, empty or
// unset), from a current directory that holds a few candidates. Lengths are
// bounded so that every result fits the launcher's 1024-byte buffers; a
// result that does not fit ends the process by design (tested elsewhere).
//
// Input: flag byte (bit 0: PATH unset), argv[0], NUL, PATH.
#include "fuzz/fuzz_support.h"
#include "hostfs/exe_location.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include <sys/stat.h>
#include <unistd.h>

namespace {

std::string work;

[[noreturn]] void fail(const char *what, const std::string &argv0, const char *got) {
    std::fprintf(stderr, "exe_location_fuzz: %s: argv0=\"%s\" result=\"%s\"\n", what, argv0.c_str(), got);
    std::abort();
}

void remove_work() {
    std::string cmd = "rm -rf '" + work + "'";
    if (std::system(cmd.c_str()) != 0) std::fprintf(stderr, "could not remove %s\n", work.c_str());
}

void touch(const std::string &path) {
    FILE *f = std::fopen(path.c_str(), "w");
    if (f) std::fclose(f);
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
    // fuzz/run points TMPDIR into the build and empties it: libFuzzer does
    // not always run atexit handlers when it stops.
    const char *tmp = std::getenv("TMPDIR");
    std::string tmpl = std::string(tmp && *tmp ? tmp : "/tmp") + "/kvx-fuzz-exe-XXXXXX";
    if (!mkdtemp(&tmpl[0])) std::abort();
    work = tmpl;
    mkdir((work + "/bin").c_str(), 0755);
    mkdir((work + "/sub").c_str(), 0755);
    touch(work + "/app");
    touch(work + "/bin/tool");
    touch(work + "/sub/app");
    if (chdir(work.c_str()) != 0) std::abort();
    std::atexit(remove_work);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size < 1) return 0;
    auto parts = kvxfuzz::split(data + 1, size - 1, '\0');
    std::string argv0 = parts[0].substr(0, 300);
    std::string path = parts.size() > 1 ? parts[1].substr(0, 700) : "";
    if (data[0] & 1)
        unsetenv("PATH");
    else
        setenv("PATH", path.c_str(), 1);

    char dst[1024];
    std::memset(dst, 'x', sizeof dst);
    char *r = MyGetModuleFileName(argv0.c_str(), dst, sizeof dst);
    if (r != dst) fail("no result", argv0, "");
    if (!std::memchr(dst, '\0', sizeof dst)) fail("unterminated", argv0, "");
    const std::string got = dst;

    const bool has_sep = argv0.find_first_of("/\\") != std::string::npos;
    if (!argv0.empty() && (argv0[0] == '/' || argv0[0] == '\\')) {
        if (got != argv0) fail("absolute name changed", argv0, dst);
    } else if (has_sep) {
        std::string rest = argv0.compare(0, 2, "./") == 0 ? argv0.substr(2) : argv0;
        if (got != work + "/" + rest) fail("relative name", argv0, dst);
    } else {
        const std::string tail = "/" + argv0;
        if (got.size() < tail.size() || got.compare(got.size() - tail.size(), tail.size(), tail) != 0)
            fail("bare name not at the end", argv0, dst);
        if (got != "./" + argv0 && !FileExists(dst)) fail("search result does not exist", argv0, dst);
    }

    char dir[1024];
    char *cut = GetProgramDir(argv0.c_str(), dir, sizeof dir);
    if (cut) {
        if (*cut != '\0' || got.compare(0, std::strlen(dir), dir) != 0) fail("program dir", argv0, dir);
    } else if (got.find_first_of("/\\") != std::string::npos) {
        fail("program dir missing", argv0, dir);
    }
    return 0;
}
