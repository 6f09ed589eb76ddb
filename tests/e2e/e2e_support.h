// Shared by the end-to-end tests: where the built programs are, and packing
// a test program with the archive writer.
#ifndef KVX_TESTS_E2E_SUPPORT_H
#define KVX_TESTS_E2E_SUPPORT_H

#include "archive/writer.h"
#include "tests/support/process.h"

#include <string>

namespace kvxtest {

const std::string &kvxrun_path();   // the built runtime
const std::string &kvxpack_path();  // the built packer
const std::string &perl_lib_dir();  // the interpreter's library tree

// Writes the runtime with w's archive appended to dir/name and returns its path.
std::string pack(const kvx::ArchiveWriter &w, const std::string &dir, const std::string &name = "prog");

// Adds the .pm file of a module from the library tree as a memory member
// (e.g. "strict.pm").
void add_lib_module(kvx::ArchiveWriter &w, const std::string &relpath, bool encrypt = true);

// Adds the .pm files that loading `modules` (names separated by blanks) from
// the library tree puts in %INC, and the shared objects of their compiled
// parts as DLL/auto/... members.
void add_library_modules(kvx::ArchiveWriter &w, const std::string &modules);

} // namespace kvxtest
#endif
