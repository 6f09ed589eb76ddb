/*
 * Runs the runtime interpreter as a child with a small Perl module loaded through -M, which
 * appends a NUL-separated record of %INC, the shared objects DynaLoader loaded and any extra files
 * that failed to load; read_record turns that record into a ScanResult. The Scanner constructor
 * makes a private temporary directory and writes the module there, base_argv puts that directory
 * on the module path after the given directories, and the destructor removes it. compile_script,
 * run_script and load_files each unlink their own record file, run the child without the
 * interpreter's search variables, and then parse what was written. find_in_dirs and
 * module_file_name map names as for require to files.
 */
#include "tools/dep_scan.h"

#include "tools/errors.h"
#include "tools/subprocess.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <sys/stat.h>
#include <unistd.h>

namespace kvxpack {

namespace {

// Must match the package in kScannerSource and the file the constructor writes (Kvxpack_Scan.pm),
// which is also the %INC key the record leaves out.
const char kScannerName[] = "Kvxpack_Scan";

// The scanner loads no module of its own, so that %INC holds only what the
// script and its modules loaded. Its CHECK block was defined before the
// script's, so it runs last, at the very end of compilation; its END block
// likewise runs after the script's own. Settings come from the environment
// (names of files to load, one a line) and are removed from it at once.
const char kScannerSource[] = R"PERL(package Kvxpack_Scan;
my ($out) = ($ENV{KVXPACK_SCAN_OUT} || '') =~ /\A(.*)\z/s;
my @extra = grep { length } split /\n/, ($ENV{KVXPACK_SCAN_EXTRA} || '');
my $at_end = $ENV{KVXPACK_SCAN_RUN};
delete @ENV{qw(KVXPACK_SCAN_OUT KVXPACK_SCAN_EXTRA KVXPACK_SCAN_RUN)};

sub record {
    my @failed = @_;
    open(my $fh, '>>', $out) or die "kvxpack scanner: cannot write $out: $!\n";
    binmode $fh;
    for my $k (keys %INC) {
        my $v = $INC{$k};
        next if !defined $v || ref $v || $k eq 'Kvxpack_Scan.pm';
        print $fh "I\0$k\0$v\0";
    }
    for my $so (@DynaLoader::dl_shared_objects) {
        print $fh "S\0$so\0" if defined $so && !ref $so;
    }
    print $fh "F\0$_->[0]\0$_->[1]\0" for @failed;
    print $fh "E\0";
    close $fh;
}

CHECK {
    my @failed;
    for my $f (@extra) {
        my ($name) = $f =~ /\A(.*)\z/s;
        next if exists $INC{$name};
        local ($@, $!, $?);
        local $SIG{__WARN__} = sub {};
        my $ok = eval { local $SIG{__DIE__}; require $name; 1 };
        if (!$ok) {
            (my $why = $@) =~ s/\s+\z//;
            push @failed, [$name, $why];
        }
    }
    record(@failed);
}

END {
    local ($?, $!, $@);
    record() if $at_end;
}

1;
)PERL";

// stat follows symbolic links, so a link to a regular file counts; directories and missing paths
// give false.
bool is_file(const std::string &p) {
    struct stat st;
    return stat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// Strips trailing newlines, spaces and carriage returns but only leading newlines, e.g.
// "\n\nsyntax error \n" becomes "syntax error"; leading spaces are kept.
std::string trim(std::string s) {
    while (!s.empty() && (s.back() == '\n' || s.back() == ' ' || s.back() == '\r')) s.pop_back();
    size_t i = 0;
    while (i < s.size() && s[i] == '\n') ++i;
    return s.substr(i);
}

// The interpreter's module search settings must not leak into the scan:
// only the -I directories given here count.
ChildOptions scan_child_options(const std::string &record_path) {
    ChildOptions o;
    // The scanner's own variables are cleared too, so values in the packer's environment never
    // make a child load extra files or write at END; each caller that needs one adds it to
    // set_env.
    o.unset_env = {"PERL5LIB", "PERLLIB", "PERL5OPT", "PERL_USE_UNSAFE_INC", "PERL5DB", "KVXPACK_SCAN_EXTRA",
                   "KVXPACK_SCAN_RUN"};
    // The scanner opens this file with '>>', so each caller unlinks it first or the records of an
    // earlier scan would be read again.
    o.set_env["KVXPACK_SCAN_OUT"] = record_path;
    return o;
}

} // namespace

// Directories are tried in the order given, so with the library tree first it wins over an -I
// directory holding the same name; the name is joined as is, without normalisation.
std::string find_in_dirs(const std::string &relname, const std::vector<std::string> &dirs) {
    for (const auto &d : dirs) {
        std::string p = d + "/" + relname;
        if (is_file(p)) return p;
    }
    return {};
}

std::string module_file_name(const std::string &module) {
    // The first segment must start with a letter or underscore; later ones may start with a digit.
    // "Foo::Bar2" gives "Foo/Bar2.pm", while "Foo::", "::Foo" or "Foo-Bar" give "".
    static const std::regex name_re("[A-Za-z_][A-Za-z0-9_]*(::[A-Za-z0-9_]+)*");
    if (!std::regex_match(module, name_re)) return {};
    return std::regex_replace(module, std::regex("::"), "/") + ".pm";
}

Scanner::Scanner(std::string runtime, std::vector<std::string> module_dirs)
    : runtime_(std::move(runtime)), module_dirs_(std::move(module_dirs)) {
    // An unset or empty TMPDIR falls back to /tmp.
    const char *tmp = std::getenv("TMPDIR");
    std::string templ = std::string(tmp && *tmp ? tmp : "/tmp") + "/kvxpack-XXXXXX";
    // mkdtemp rewrites the XXXXXX in place, so it needs a writable NUL-terminated copy of the
    // template.
    std::vector<char> buf(templ.begin(), templ.end());
    buf.push_back('\0');
    if (!mkdtemp(buf.data()))
        throw PackError("cannot create a temporary directory in " + templ.substr(0, templ.rfind('/')) + ": " +
                        std::strerror(errno));
    // Absolute, so that a script that changes directory still finds it.
    temp_dir_ = std::filesystem::absolute(buf.data()).string();
    // The -MKvxpack_Scan added by base_argv finds this file through the -I of temp_dir_.
    std::ofstream f(temp_dir_ + "/" + kScannerName + ".pm", std::ios::binary);
    f << kScannerSource;
    // Flushing before the check reports a failed write here rather than when the stream is closed
    // at the end of the constructor.
    if (!f.flush()) throw PackError("cannot write the scanner module in " + temp_dir_);
}

Scanner::~Scanner() {
    // The error_code overload keeps the destructor from throwing; a directory that cannot be
    // removed is left behind silently.
    std::error_code ec;
    std::filesystem::remove_all(temp_dir_, ec);
}

// With runtime "/r/kvxrun" and dirs {"/lib", "/x"} this gives {"/r/kvxrun", "-I/lib", "-I/x",
// "-I<temp_dir_>", "-MKvxpack_Scan"}; callers append their -M modules and options after it, so the
// scanner is compiled before any of them.
std::vector<std::string> Scanner::base_argv() const {
    std::vector<std::string> argv = {runtime_};
    for (const auto &d : module_dirs_) argv.push_back("-I" + d);
    argv.push_back("-I" + temp_dir_);
    argv.push_back(std::string("-M") + kScannerName);
    return argv;
}

// A missing file reads as empty and gives complete false with no entries. Text after the last NUL
// is dropped as an unfinished field. For "I\0strict.pm\0/lib/strict.pm\0E\0" the fields are {"I",
// "strict.pm", "/lib/strict.pm", "E"}, giving one inc entry, complete and records 1. Entries from
// a second record overwrite those of the first under the same key, so the maps merge.
ScanResult Scanner::read_record(const std::string &path) const {
    ScanResult r;
    std::ifstream f(path, std::ios::binary);
    std::stringstream ss;
    ss << f.rdbuf();
    const std::string data = ss.str();
    std::vector<std::string> fields;
    size_t start = 0;
    for (size_t i = 0; i < data.size(); ++i) {
        if (data[i] == '\0') {
            fields.push_back(data.substr(start, i - start));
            start = i + 1;
        }
    }
    // ScanResult starts with complete true, so it is cleared here and set again only when an "E"
    // is seen.
    r.complete = false;
    for (size_t i = 0; i < fields.size();) {
        const std::string &type = fields[i];
        if (type == "I" && i + 2 < fields.size()) {
            r.inc[fields[i + 1]] = fields[i + 2];
            i += 3;
        } else if (type == "S" && i + 1 < fields.size()) {
            r.shared_objects.insert(fields[i + 1]);
            i += 2;
        } else if (type == "F" && i + 2 < fields.size()) {
            r.failed[fields[i + 1]] = fields[i + 2];
            i += 3;
        } else if (type == "E") {
            r.complete = true;
            ++r.records;
            i += 1;
        } else {
            // An unknown tag or an entry cut short stops the parse, keeping what was read so far.
            break;
        }
    }
    return r;
}

ScanResult Scanner::compile_script(const std::string &script, const std::vector<std::string> &modules,
                                   const std::vector<std::string> &interp_options) const {
    const std::string record = temp_dir_ + "/compile.rec";
    unlink(record.c_str());
    std::vector<std::string> argv = base_argv();
    for (const auto &m : modules) argv.push_back("-M" + m);
    argv.insert(argv.end(), interp_options.begin(), interp_options.end());
    argv.push_back("-c");
    argv.push_back(script);
    ChildResult c = run_child(argv, scan_child_options(record));
    if (c.status != 0) {
        std::string msg = trim(c.err);
        // Matches the interpreter's message for a missing file: for "Can't locate Foo/Bar.pm in
        // @INC" the head names "the module Foo::Bar (Foo/Bar.pm)", while a name not ending in .pm
        // is quoted as it is.
        static const std::regex missing("Can't locate (\\S+) in @INC");
        std::smatch m;
        std::string head;
        if (std::regex_search(msg, m, missing)) {
            std::string dirs;
            for (const auto &d : module_dirs_) dirs += (dirs.empty() ? "" : ", ") + d;
            std::string file = m[1].str(), what = file;
            if (file.size() > 3 && file.compare(file.size() - 3, 3, ".pm") == 0)
                what = "the module " + std::regex_replace(file.substr(0, file.size() - 3), std::regex("/"), "::") +
                       " (" + file + ")";
            head = script + " needs " + what + ", which is in none of the module directories (" + dirs +
                   "); add its directory with -I DIR";
        } else {
            head = script + " does not compile";
        }
        if (c.signal) head += " (the interpreter ended with signal " + std::to_string(c.signal) + ")";
        throw PackError(head + (msg.empty() ? std::string() : ":\n" + msg));
    }
    ScanResult r = read_record(record);
    // A zero status without an "E" means the CHECK block that writes the record never ran, for
    // instance because the script exited in a BEGIN block.
    if (!r.complete)
        throw PackError("the dependency scan of " + script +
                        " produced no record (does the script exit during compilation?)" +
                        (c.err.empty() ? std::string() : ":\n" + trim(c.err)));
    return r;
}

ScanResult Scanner::run_script(const std::string &script, const std::vector<std::string> &modules,
                               const std::vector<std::string> &interp_options, const std::vector<std::string> &args,
                               int &exit_status) const {
    const std::string record = temp_dir_ + "/run.rec";
    unlink(record.c_str());
    std::vector<std::string> argv = base_argv();
    for (const auto &m : modules) argv.push_back("-M" + m);
    argv.insert(argv.end(), interp_options.begin(), interp_options.end());
    argv.push_back(script);
    argv.insert(argv.end(), args.begin(), args.end());
    ChildOptions o = scan_child_options(record);
    o.set_env["KVXPACK_SCAN_RUN"] = "1";
    // Output is not captured, so the script talks to the packer's terminal directly.
    o.capture = false;
    ChildResult c = run_child(argv, o);
    // A signal is folded into a status above 128 as shells do: signal 9 gives 137.
    exit_status = c.signal ? 128 + c.signal : c.status;
    // The record is written at the end of compilation and again at the end
    // of the run; without the second the script left by exec or _exit.
    ScanResult r = read_record(record);
    // Only one record (from CHECK) means END never ran; inc still holds what was loaded by then,
    // so callers can use it while knowing it is partial.
    r.complete = r.records >= 2;
    return r;
}

// "-c -e 1" compiles an empty program; the scanner's CHECK block then requires each listed name
// not yet in %INC and records each failure as an "F" entry instead of dying, so a file that fails
// to load does not throw here.
ScanResult Scanner::load_files(const std::vector<std::string> &files) const {
    const std::string record = temp_dir_ + "/extra.rec";
    unlink(record.c_str());
    std::vector<std::string> argv = base_argv();
    argv.push_back("-c");
    argv.push_back("-e");
    argv.push_back("1");
    std::string list;
    for (const auto &f : files) list += f + "\n";
    ChildOptions o = scan_child_options(record);
    // One name a line; the scanner drops empty lines.
    o.set_env["KVXPACK_SCAN_EXTRA"] = list;
    ChildResult c = run_child(argv, o);
    ScanResult r = read_record(record);
    if (c.status != 0 || !r.complete)
        throw PackError("loading the lazily used files (" + list.substr(0, list.size() - 1) + ") failed:\n" +
                        trim(c.err));
    return r;
}

} // namespace kvxpack
