// Finding the files a script loads: the runtime, in stand-alone mode, runs
// the script (compile only, or for real with --run) with a small scanner
// module that records %INC and the shared objects loaded.
#ifndef KVX_TOOLS_DEP_SCAN_H
#define KVX_TOOLS_DEP_SCAN_H

#include <map>
#include <set>
#include <string>
#include <vector>

namespace kvxpack {

struct ScanResult {
    std::map<std::string, std::string> inc; // %INC: name as required => file it came from
    std::set<std::string> shared_objects;   // files of compiled parts that were loaded
    std::map<std::string, std::string> failed; // extra file => why it did not load
    bool complete = true;                   // false: the run ended before the record was written
    int records = 0;                        // how many times the scanner wrote its record
};

class Scanner {
public:
    // module_dirs: the library tree first, then each -I DIR. Writes the
    // scanner module into a private temporary directory.
    Scanner(std::string runtime, std::vector<std::string> module_dirs);
    ~Scanner();
    Scanner(const Scanner &) = delete;
    Scanner &operator=(const Scanner &) = delete;

    // perl -c SCRIPT: what is loaded by the end of compilation. Throws
    // PackError with the interpreter's message when the script does not
    // compile.
    ScanResult compile_script(const std::string &script, const std::vector<std::string> &modules,
                              const std::vector<std::string> &interp_options) const;
    // Runs the script with args (sharing the packer's terminal): what is
    // loaded by the end of the run. exit_status receives the script's status.
    ScanResult run_script(const std::string &script, const std::vector<std::string> &modules,
                          const std::vector<std::string> &interp_options, const std::vector<std::string> &args,
                          int &exit_status) const;
    // Loads each of files (names as for require) and what they load.
    ScanResult load_files(const std::vector<std::string> &files) const;

private:
    std::vector<std::string> base_argv() const;
    ScanResult read_record(const std::string &path) const;

    std::string runtime_;
    std::vector<std::string> module_dirs_;
    std::string temp_dir_;
};

// Where a name as for require (e.g. "Foo/Bar.pm") is found in dirs; empty
// when it is in none of them.
std::string find_in_dirs(const std::string &relname, const std::vector<std::string> &dirs);

// "Foo::Bar" → "Foo/Bar.pm"; empty for text that is not a module name.
std::string module_file_name(const std::string &module);

} // namespace kvxpack
#endif
