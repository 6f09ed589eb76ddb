// The packer's command line.
#ifndef KVX_TOOLS_OPTIONS_H
#define KVX_TOOLS_OPTIONS_H

#include <string>
#include <vector>

namespace kvxpack {

struct BundledFile {
    std::string path; // the file on disk
    std::string name; // stored as BUNDLE/<name>
};

struct Options {
    enum class Action { Pack, List, Help, Version } action = Action::Pack;
    std::string script;
    std::string output;                   // empty: derived from the script's name
    std::string list_program;             // --list PROGRAM
    std::vector<std::string> modules;     // -M
    std::vector<std::string> include_dirs; // -I, in order
    std::vector<BundledFile> bundled;     // -a
    std::vector<std::string> interp_options; // --options, split at blanks
    bool run = false;                     // --run
    std::vector<std::string> run_args;    // after "--"
    bool plain = false;
    bool legacy = false;
    bool verbose = false;
    std::string runtime;                  // --runtime
    std::string perl_lib;                 // --perl-lib
};

// Parses argv[1..]. Throws UsageError naming the problem.
Options parse_options(int argc, char **argv);

// The text of --help.
const char *help_text();

} // namespace kvxpack
#endif
