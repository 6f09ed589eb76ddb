// --list: what a packed program holds.
#ifndef KVX_TOOLS_LIST_PROGRAM_H
#define KVX_TOOLS_LIST_PROGRAM_H

#include <ostream>
#include <string>

namespace kvxpack {

// Prints a header line and one tab-separated line per entry (name, class,
// size, cipher flag, data offset), then the layout and the exec command.
// Throws PackError for a file without an archive or with a damaged one.
void list_program(const std::string &program, std::ostream &out);

} // namespace kvxpack
#endif
