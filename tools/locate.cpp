/*
 * Finds the runtime executable and the interpreter's library tree from the directory of the
 * packer's own executable: a non-empty override is used alone, otherwise the candidates are tried
 * in order. Each choice is then checked, the runtime for being executable and the library tree for
 * holding strict.pm.
 */
#include "tools/locate.h"

#include "tools/errors.h"

#include <climits>
#include <filesystem>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace kvxpack {

namespace {

// Purely lexical: "/b/tools/../launcher/kvxrun" becomes "/b/launcher/kvxrun" without touching the
// disk or resolving links.
std::string normal(const std::string &p) { return std::filesystem::path(p).lexically_normal().string(); }

bool is_file(const std::string &p) {
    struct stat st;
    return stat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

bool is_dir(const std::string &p) {
    struct stat st;
    return stat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

std::string own_directory() {
    char buf[PATH_MAX];
    // readlink does not NUL-terminate, so the returned length builds the string;
    // "/usr/bin/kvxpack" yields "/usr/bin".
    ssize_t n = readlink("/proc/self/exe", buf, sizeof buf - 1);
    if (n <= 0) throw PackError("cannot find the packer's own file (/proc/self/exe)");
    std::string exe(buf, static_cast<size_t>(n));
    return exe.substr(0, exe.find_last_of('/'));
}

// The first candidate that passes the test, or "".
std::string first_of(const std::vector<std::string> &candidates, bool (*test)(const std::string &)) {
    for (const auto &c : candidates)
        if (test(c)) return c;
    return "";
}

std::string join(const std::vector<std::string> &v) {
    std::string s;
    for (const auto &x : v) s += (s.empty() ? "" : ", ") + x;
    return s;
}

} // namespace

Installation locate_installation(const std::string &runtime_override, const std::string &perl_lib_override) {
    Installation inst;
    const std::string dir = own_directory();

    // Install layout: PREFIX/bin/{kvxpack,kvxrun}, PREFIX/lib/kvx/perl5.
    // Build layout: BUILD/tools/kvxpack, BUILD/launcher/kvxrun, and the
    // library tree where the interpreter was staged.
    const std::vector<std::string> runtimes = {dir + "/kvxrun", normal(dir + "/../launcher/kvxrun")};
    std::vector<std::string> libs = {normal(dir + "/../lib/kvx/perl5")};
#ifdef KVX_BUILD_PERL_LIB
    // The build tree is recognised by ../launcher/kvxrun being there; its library path is then
    // tried before the install one.
    if (is_file(dir + "/../launcher/kvxrun")) libs.insert(libs.begin(), KVX_BUILD_PERL_LIB);
#endif

    // A given override must exist and is never replaced by a candidate.
    if (!runtime_override.empty()) {
        if (!is_file(runtime_override)) throw PackError("--runtime " + runtime_override + ": no such file");
        inst.runtime = runtime_override;
    } else {
        inst.runtime = first_of(runtimes, is_file);
        if (inst.runtime.empty())
            throw PackError("cannot find the runtime kvxrun (looked for " + join(runtimes) + "); use --runtime FILE");
    }
    // Checked for an override too, since the runtime is both run for the scan and copied as the
    // program.
    if (access(inst.runtime.c_str(), X_OK) != 0) throw PackError("the runtime " + inst.runtime + " is not executable");

    if (!perl_lib_override.empty()) {
        if (!is_dir(perl_lib_override)) throw PackError("--perl-lib " + perl_lib_override + ": no such directory");
        inst.perl_lib = perl_lib_override;
    } else {
        inst.perl_lib = first_of(libs, is_dir);
        if (inst.perl_lib.empty())
            throw PackError("cannot find the interpreter's library tree (looked in " + join(libs) +
                            "); use --perl-lib DIR");
    }
    // strict.pm is the test that a directory really is an interpreter library tree.
    if (!is_file(inst.perl_lib + "/strict.pm"))
        throw PackError("the library tree " + inst.perl_lib + " holds no strict.pm: not an interpreter library tree");
    return inst;
}

} // namespace kvxpack
