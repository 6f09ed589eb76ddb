// Packing: from the options to the written program.
#ifndef KVX_TOOLS_PACKER_H
#define KVX_TOOLS_PACKER_H

#include "tools/options.h"

#include <ostream>

namespace kvxpack {

// Finds what the script needs and writes the program. Progress for -v goes
// to log. Throws PackError; nothing is left at the output path then.
void pack_program(const Options &options, std::ostream &log);

} // namespace kvxpack
#endif
