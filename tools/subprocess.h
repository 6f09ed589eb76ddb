// Running the interpreter from the packer: a child process with a chosen
// environment, its output either captured or passed through.
#ifndef KVX_TOOLS_SUBPROCESS_H
#define KVX_TOOLS_SUBPROCESS_H

#include <map>
#include <string>
#include <vector>

namespace kvxpack {

struct ChildResult {
    int status = -1; // exit status; -1 when ended by a signal
    int signal = 0;
    std::string out; // captured standard output (capture mode only)
    std::string err; // captured standard error (capture mode only)
};

struct ChildOptions {
    std::map<std::string, std::string> set_env;
    std::vector<std::string> unset_env;
    // true: stdin from /dev/null, stdout and stderr captured.
    // false: the child shares the packer's standard streams.
    bool capture = true;
};

// Runs argv[0] (a path, no PATH search). Throws PackError when the child
// cannot be started at all.
ChildResult run_child(const std::vector<std::string> &argv, const ChildOptions &opts);

} // namespace kvxpack
#endif
