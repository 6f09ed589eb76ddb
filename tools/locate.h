// Where the runtime and the interpreter's library tree are: beside the
// packer when installed, in the build tree when run from there.
#ifndef KVX_TOOLS_LOCATE_H
#define KVX_TOOLS_LOCATE_H

#include <string>

namespace kvxpack {

struct Installation {
    std::string runtime;  // kvxrun
    std::string perl_lib; // the interpreter's library tree
};

// Overrides win when not empty. Throws PackError naming what is missing and
// where it was looked for.
Installation locate_installation(const std::string &runtime_override, const std::string &perl_lib_override);

} // namespace kvxpack
#endif
