#include "tests/e2e/e2e_support.h"

namespace kvxtest {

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

} // namespace kvxtest
