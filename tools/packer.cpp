/*
 * Turns parsed options into a packed program. It first checks the script, the files to bundle and
 * the output path, then locates the runtime and library tree. It asks the interpreter, through
 * Scanner, what the script loads while compiling, optionally while running, and through lazy loads
 * repeated until no new module appears; these results collect in the inc and why maps. A Plan then
 * fixes the member list, where the first source recorded for a member wins. An ArchiveWriter
 * stores the members with an exec command and writes runtime plus archive to a temporary file that
 * is renamed onto the output only after the write succeeds.
 */
#include "tools/packer.h"

#include "archive/archive.h"
#include "archive/writer.h"
#include "tools/companions.h"
#include "tools/dep_scan.h"
#include "tools/errors.h"
#include "tools/locate.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <set>
#include <sstream>
#include <sys/stat.h>
#include <unistd.h>

namespace kvxpack {

namespace fs = std::filesystem;

namespace {

// Caps the lazy-load loop at eight load_files calls: when round 8 still finds new candidates, the
// loop stops without loading them.
const int kMaxLazyRounds = 8;

// "a/b/c.pl" gives "c.pl", a path without a slash comes back whole, and "a/b/" gives "".
std::string base_name(const std::string &path) {
    auto slash = path.find_last_of('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

// "c.pl" gives ".", "/c.pl" gives "/", and "a/b/c.pl" gives "a/b".
std::string dir_name(const std::string &path) {
    auto slash = path.find_last_of('/');
    if (slash == std::string::npos) return ".";
    return slash == 0 ? "/" : path.substr(0, slash);
}

// Reads the whole file as bytes; a file that cannot be opened yields an empty string rather than
// an error.
std::string read_text(const std::string &path) {
    std::ifstream f(path, std::ios::binary);
    std::stringstream ss;
    ss << f.rdbuf();
    return ss.str();
}

// A file that can be opened for reading, or a PackError naming it and what.
void require_readable_file(const std::string &path, const std::string &what) {
    // stat runs first so that a missing file reports stat's errno and a directory is refused; the
    // open then checks read permission.
    struct stat st;
    if (stat(path.c_str(), &st) != 0) throw PackError("cannot read " + what + " " + path + ": " + std::strerror(errno));
    if (!S_ISREG(st.st_mode)) throw PackError(what + " " + path + " is not a file");
    std::ifstream f(path, std::ios::binary);
    if (!f) throw PackError("cannot read " + what + " " + path + ": " + std::strerror(errno));
}

// An absolute, normalised directory path without a trailing slash, so that
// the paths the interpreter reports below it compare as text.
std::string absolute_dir(const std::string &dir) {
    // "lib/../lib/" relative to /w gives "/w/lib". lexically_normal keeps a trailing separator, so
    // the loop strips it, but never reduces "/" to "".
    std::string p = fs::absolute(dir).lexically_normal().string();
    while (p.size() > 1 && p.back() == '/') p.pop_back();
    return p;
}

// The member of the main script. Its name goes into the exec command, so it
// holds no blank and does not begin with "-"; under "script/" it cannot be
// the name of a module (Foo/Bar.pm style). A file the script requires
// under exactly that name is refused below.
std::string script_member_name(const std::string &script) {
    // Each byte outside letters, digits and ".", "_", "-", "+" becomes "_", so "my tool.pl" gives
    // "script/my_tool.pl".
    std::string base = base_name(script), clean;
    for (char c : base) {
        bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' ||
                  c == '_' || c == '-' || c == '+';
        clean += ok ? c : '_';
    }
    // An empty base name, as from a path ending in "/", falls back to main.pl.
    std::string name = "script/" + (clean.empty() ? std::string("main.pl") : clean);
    // A name that kvx::classify_member does not put in the Memory class is replaced by the fixed
    // fallback.
    if (kvx::classify_member(name) != kvx::MemberClass::Memory) name = "script/main.pl";
    return name;
}

// Strips the first matching extension, so "dir/tool.cgi" gives "tool" in the current directory. A
// bare ".pl" stays as it is, because the base must be longer than the extension.
std::string default_output(const std::string &script) {
    std::string base = base_name(script);
    for (const char *ext : {".pl", ".pm", ".cgi", ".plx"}) {
        size_t n = std::strlen(ext);
        if (base.size() > n && base.compare(base.size() - n, n, ext) == 0) {
            base.resize(base.size() - n);
            break;
        }
    }
    return base;
}

// Compares device and inode, so two spellings or hard links of one file match. It is false when
// either path does not exist.
bool same_file(const std::string &a, const std::string &b) {
    struct stat sa, sb;
    return stat(a.c_str(), &sa) == 0 && stat(b.c_str(), &sb) == 0 && sa.st_dev == sb.st_dev && sa.st_ino == sb.st_ino;
}

// bad throws, so the first failed check ends the call.
void check_bundle_name(const BundledFile &b) {
    const std::string &n = b.name;
    auto bad = [&](const std::string &why) { throw PackError("-a " + b.path + "=" + n + ": " + why); };
    if (n.empty()) bad("empty name");
    if (n[0] == '/') bad("the name must be relative");
    if (n.find('\n') != std::string::npos || n.find('\r') != std::string::npos) bad("line breaks in the name");
    std::stringstream parts(n);
    std::string part;
    // getline yields "" for "a//b", which the loop refuses. It yields no empty trailing part for
    // "a/", which is why the trailing slash is checked separately.
    while (std::getline(parts, part, '/'))
        if (part.empty() || part == "." || part == "..") bad("the name must not hold empty, \".\" or \"..\" parts");
    if (n.back() == '/') bad("the name must name a file");
}

// Keeps members in the order they were first added, with index_ mapping each member name to its
// slot in files_.
class Plan {
public:
    Plan(bool verbose, std::ostream &log) : verbose_(verbose), log_(log) {}

    // A repeated member is ignored, so the earlier source wins; only a differing path is logged,
    // and only under verbose.
    void add(const std::string &member, const std::string &path, const std::string &reason) {
        auto it = index_.find(member);
        if (it != index_.end()) {
            if (files_[it->second].path != path && verbose_)
                log_ << "kvxpack: keeping " << member << " from " << files_[it->second].path << ", not " << path
                     << "\n";
            return;
        }
        index_[member] = files_.size();
        files_.push_back({member, path, reason});
    }
    bool has(const std::string &member) const { return index_.count(member) != 0; }
    const std::vector<FileToPack> &files() const { return files_; }

private:
    bool verbose_;
    std::ostream &log_;
    std::vector<FileToPack> files_;
    std::map<std::string, size_t> index_;
};

// Removes the temporary output unless the program was moved into place.
class TempOutput {
public:
    // The temporary file sits beside the output, so the rename in commit stays within one
    // directory; "out/prog" gives "out/.prog.kvxpack-" followed by the pid.
    explicit TempOutput(const std::string &output)
        : path_(dir_name(output) + "/." + base_name(output) + ".kvxpack-" + std::to_string(getpid())) {}
    // Runs on every exit path, including exceptions, so an uncommitted temporary never outlives
    // the object.
    ~TempOutput() {
        if (!committed_) unlink(path_.c_str());
    }
    const std::string &path() const { return path_; }
    void commit(const std::string &output) {
        // On failure committed_ stays false and the destructor still removes the temporary.
        if (rename(path_.c_str(), output.c_str()) != 0)
            throw PackError("cannot write " + output + ": " + std::strerror(errno));
        committed_ = true;
    }

private:
    std::string path_;
    bool committed_ = false;
};

} // namespace

void pack_program(const Options &o, std::ostream &log) {
    auto say = [&](const std::string &s) {
        if (o.verbose) log << "kvxpack: " << s << "\n";
    };

    // Everything about the command line is checked before the scan runs.
    require_readable_file(o.script, "the script");
    // All command-line problems are raised here, before the costly interpreter runs.
    for (const auto &b : o.bundled) {
        require_readable_file(b.path, "the file to bundle (-a)");
        check_bundle_name(b);
    }
    const std::string output = o.output.empty() ? default_output(o.script) : o.output;
    {
        struct stat st;
        // A directory at the output path is refused, since the final rename onto it would fail
        // only after all the work was done.
        if (stat(output.c_str(), &st) == 0 && S_ISDIR(st.st_mode))
            throw PackError("cannot write " + output + ": it is a directory");
        if (same_file(output, o.script)) throw PackError("the output " + output + " is the script itself; use -o");
        const std::string dir = dir_name(output);
        // The directory must be writable because the temporary file is created there.
        if (access(dir.c_str(), W_OK) != 0)
            throw PackError("cannot write " + output + ": " + dir + ": " + std::strerror(errno));
    }

    const Installation inst = locate_installation(o.runtime, o.perl_lib);
    if (same_file(output, inst.runtime)) throw PackError("the output " + output + " is the runtime itself");
    {
        char err[512] = "";
        // A runtime that opens as an archive is refused. The error text is never used, since a
        // successful open is the case that fails.
        if (ArchiveHandle *h = kvxar_open_checked(inst.runtime.c_str(), err, sizeof err)) {
            kvxar_close(h);
            throw PackError("the runtime " + inst.runtime + " already holds an archive (a packed program?)");
        }
    }
    say("runtime " + inst.runtime + ", library tree " + inst.perl_lib);

    // The library tree comes first, then the -I directories in order; dirs.front() later tells
    // library files apart from the script's own.
    std::vector<std::string> dirs = {absolute_dir(inst.perl_lib)};
    for (const auto &d : o.include_dirs) {
        struct stat st;
        if (stat(d.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) throw PackError("-I " + d + ": no such directory");
        dirs.push_back(absolute_dir(d));
    }

    std::map<std::string, std::string> module_by_file; // -M Foo::Bar: "Foo/Bar.pm" => "Foo::Bar"
    for (const auto &m : o.modules) {
        // Only the part before "=" names the module, so "Foo::Bar=x" checks Foo::Bar; an empty
        // file name from module_file_name means an invalid name.
        const std::string name = m.substr(0, m.find('='));
        const std::string file = module_file_name(name);
        if (file.empty()) throw PackError("-M " + m + ": not a module name");
        if (find_in_dirs(file, dirs).empty()) {
            std::string where;
            for (const auto &d : dirs) where += (where.empty() ? "" : ", ") + d;
            throw PackError("module " + name + " not found (no " + file + " in " + where + ")");
        }
        module_by_file[file] = name;
    }

    // What the script loads, with why, in the order found.
    Scanner scanner(inst.runtime, dirs);
    std::map<std::string, std::string> inc, why;
    std::set<std::string> shared_objects;
    // The first path seen for an %INC key wins along with its reason; later scans never overwrite
    // it. Shared objects are a plain union.
    auto merge = [&](const ScanResult &r, const std::function<std::string(const std::string &)> &reason) {
        for (const auto &kv : r.inc) {
            if (inc.emplace(kv.first, kv.second).second) why[kv.first] = reason(kv.first);
        }
        shared_objects.insert(r.shared_objects.begin(), r.shared_objects.end());
    };

    say("compiling " + o.script + " to find the modules it loads");
    merge(scanner.compile_script(o.script, o.modules, o.interp_options), [&](const std::string &k) {
        auto m = module_by_file.find(k);
        return m != module_by_file.end() ? "-M " + m->second : std::string("loaded while compiling the script");
    });

    if (o.run) {
        say("running " + o.script + " (--run) to find the modules it loads at run time");
        int status = 0;
        ScanResult r = scanner.run_script(o.script, o.modules, o.interp_options, o.run_args, status);
        if (status != 0) log << "kvxpack: warning: the script ended with status " << status << " during --run\n";
        if (!r.complete)
            log << "kvxpack: warning: the script left without running its END blocks during --run (exec or "
                   "_exit?); what it loaded at run time may be missing\n";
        merge(r, [](const std::string &) { return std::string("loaded when the script ran (--run)"); });
    }

    // Lazily loaded files, then what they load, until nothing new comes.
    std::map<std::string, std::string> source_cache;
    std::set<std::string> attempted;
    LazyLoads lazy;
    for (int round = 0;; ++round) {
        // Each round rebuilds the sources from the script plus every .pm or .pl file in inc,
        // reading each path only once through source_cache.
        std::vector<std::string> sources = {read_text(o.script)};
        std::vector<std::string> own_sources = sources;
        for (const auto &kv : inc) {
            const std::string &k = kv.first;
            if (k.size() < 3 || (k.compare(k.size() - 3, 3, ".pm") != 0 && k.compare(k.size() - 3, 3, ".pl") != 0))
                continue;
            auto it = source_cache.find(kv.second);
            if (it == source_cache.end()) it = source_cache.emplace(kv.second, read_text(kv.second)).first;
            sources.push_back(it->second);
            // The prefix test includes the "/", so files under "/usr/lib2" are not taken as inside
            // "/usr/lib"; own_sources keeps only files outside the library tree.
            if (kv.second.compare(0, dirs.front().size() + 1, dirs.front() + "/") != 0) own_sources.push_back(it->second);
        }
        lazy = lazy_loads(inc, shared_objects, dirs, sources, own_sources);
        std::vector<std::string> fresh;
        for (const auto &kv : lazy.modules)
            if (!attempted.count(kv.first)) fresh.push_back(kv.first);
        if (fresh.empty()) break;
        if (round == kMaxLazyRounds) break;
        attempted.insert(fresh.begin(), fresh.end());
        // Passes every file attempted so far, not only the new ones. Files that fail to load stay
        // in attempted, so they are not offered again.
        ScanResult r = scanner.load_files(std::vector<std::string>(attempted.begin(), attempted.end()));
        for (const auto &f : r.failed) say("cannot load " + f.first + " (left out): " + f.second);
        merge(r, [&](const std::string &k) {
            auto l = lazy.modules.find(k);
            return l != lazy.modules.end() ? l->second : std::string("loaded by a lazily loaded file");
        });
    }

    // The archive's contents.
    Plan plan(o.verbose, log);
    const std::string script_member = script_member_name(o.script);
    // The script's member must not collide with a file it loads, since Plan would keep only one of
    // the two.
    if (inc.count(script_member))
        throw PackError("the script's member name " + script_member +
                        " is also the name of a file it loads; rename the script");
    plan.add(script_member, o.script, "the main script");
    for (const auto &kv : inc) {
        struct stat st;
        // %INC entries that are not regular files are skipped, and the skip is reported only under
        // verbose.
        if (stat(kv.second.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) {
            say("leaving out " + kv.first + ": its %INC entry " + kv.second + " is no file");
            continue;
        }
        require_readable_file(kv.second, "the module " + kv.first + ",");
        plan.add(kv.first, kv.second, why[kv.first]);
    }
    // lazy still holds the last round's result here, so its files are planned too.
    for (const auto &f : compiled_parts(inc, shared_objects, dirs)) plan.add(f.member, f.path, f.reason);
    for (const auto &f : lazy.files) plan.add(f.member, f.path, f.reason);
    for (const auto &b : o.bundled) {
        const std::string member = "BUNDLE/" + b.name;
        // Two -a options with the same name are refused instead of silently keeping the first.
        if (plan.has(member)) throw PackError("-a: " + b.name + " is bundled twice");
        plan.add(member, b.path, "bundled with -a (extracted to the work directory at start-up)");
    }

    // The third argument to add_file is true unless plain was asked for.
    kvx::ArchiveWriter writer(o.legacy ? kvx::Layout::Legacy : kvx::Layout::Version6);
    size_t extracted = 0;
    for (const auto &f : plan.files()) {
        try {
            writer.add_file(f.member, f.path, !o.plain);
        } catch (const kvx::ArchiveError &e) {
            throw PackError("cannot store " + f.member + " (from " + f.path + "): " + e.what());
        }
        // Members not classed as Memory are counted for the final report as extracted at start-up.
        if (kvx::classify_member(f.member) != kvx::MemberClass::Memory) ++extracted;
        say("+ " + f.member + " (" + f.path + "): " + f.reason);
    }
    std::string command;
    // Each interpreter option is followed by one blank, so {"-w", "-T"} with script/tool.pl gives
    // "-w -T script/tool.pl"; this is why the member name holds no blank.
    for (const auto &t : o.interp_options) command += t + " ";
    command += script_member;
    writer.set_exec_command(command);
    say("exec command: " + command);

    // The temporary is created only after planning succeeds, and commit runs only after
    // write_program returns.
    TempOutput temp(output);
    try {
        writer.write_program(inst.runtime, temp.path());
    } catch (const kvx::ArchiveError &e) {
        throw PackError("cannot write " + output + ": " + e.what());
    }
    temp.commit(output);
    say("wrote " + output + ": " + std::to_string(plan.files().size()) + " members, " + std::to_string(extracted) +
        " extracted at start-up" + (o.plain ? ", plain" : ", enciphered") + (o.legacy ? ", legacy layout" : ""));
}

} // namespace kvxpack
