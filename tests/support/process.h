// Running a program from a test: arguments, environment, working directory,
// captured output and exit status.
#ifndef KVX_TESTS_SUPPORT_PROCESS_H
#define KVX_TESTS_SUPPORT_PROCESS_H

#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace kvxtest {

struct RunOptions {
    // Environment of the child. When unset the child inherits the test's
    // environment, with `set_env` applied and `unset_env` removed.
    std::optional<std::map<std::string, std::string>> env;
    std::map<std::string, std::string> set_env;
    std::vector<std::string> unset_env;
    std::string cwd;           // empty: the test's directory
    std::string stdin_data;    // written to the child's standard input
    int timeout_seconds = 120; // the child is killed after this
    std::string argv0;         // when set, used as argv[0] instead of argv.front()
};

struct RunResult {
    int status = -1;        // exit status, or -1 when killed by a signal
    int signal = 0;         // the signal that ended it, if any
    bool timed_out = false;
    std::string out;        // standard output
    std::string err;        // standard error
};

// Runs argv[0] (a path; no PATH search) with the given arguments.
RunResult run(const std::vector<std::string> &argv, const RunOptions &opts = {});

// A fresh empty directory below the test temp dir; removed by the caller
// with remove_tree() or left for inspection.
std::string make_temp_dir(const std::string &tag);
void remove_tree(const std::string &path);
void write_file(const std::string &path, const std::string &data, int mode = 0644);
std::string read_file(const std::string &path);
bool path_exists(const std::string &path); // lstat succeeds
std::set<std::string> dir_entries(const std::string &dir); // names, without "." and ".."

} // namespace kvxtest
#endif
