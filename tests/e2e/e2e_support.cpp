/*
 * Gives the end-to-end tests the paths of the built runtime, packer and library tree, taken from
 * compile-time macros, and helpers that fill an ArchiveWriter from that library tree.
 */
#include "tests/e2e/e2e_support.h"

#include <gtest/gtest.h>

namespace kvxtest {

// Each function-local static is built once, on the first call.
const std::string &kvxrun_path() {
    static const std::string p = KVX_RUN_PATH;
    return p;
}
const std::string &kvxpack_path() {
    static const std::string p = KVX_PACK_PATH;
    return p;
}
const std::string &perl_lib_dir() {
    static const std::string p = KVX_PERL_LIB_DIR;
    return p;
}

std::string pack(const kvx::ArchiveWriter &w, const std::string &dir, const std::string &name) {
    std::string out = dir + "/" + name;
    w.write_program(kvxrun_path(), out);
    return out;
}

void add_lib_module(kvx::ArchiveWriter &w, const std::string &relpath, bool encrypt) {
    w.add_file(relpath, perl_lib_dir() + "/" + relpath, encrypt);
}

void add_library_modules(kvx::ArchiveWriter &w, const std::string &modules) {
    // The runtime itself loads each module, turning Foo::Bar into Foo/Bar.pm, then prints every
    // %INC key sorted, one per line.
    RunResult r = run({kvxrun_path(), "-I", perl_lib_dir(), "-e",
                       "require $_ for map { s{::}{/}gr . '.pm' } split ' ', q(" + modules + ");"
                       "print qq($_\\n) for sort keys %INC"});
    ASSERT_EQ(r.status, 0) << r.err;
    size_t at = 0;
    for (size_t nl; (nl = r.out.find('\n', at)) != std::string::npos; at = nl + 1) {
        const std::string pm = r.out.substr(at, nl - at);
        add_lib_module(w, pm);
        const std::string stem = pm.substr(0, pm.size() - 3);
        // The stem's last part becomes the file name: "List/Util.pm" gives auto/List/Util/Util.so;
        // for "strict.pm" rfind returns npos, npos + 1 wraps to 0, giving auto/strict/strict.so.
        const std::string so = "auto/" + stem + "/" + stem.substr(stem.rfind('/') + 1) + ".so";
        if (path_exists(perl_lib_dir() + "/" + so)) w.add_file("DLL/" + so, perl_lib_dir() + "/" + so);
    }
}

} // namespace kvxtest
