/*
 * Walks argv once, sorting each word into an option, a positional word or, after "--", an argument
 * for --run; then checks the combinations and picks the action. Repeated -M, -I, -a and --options
 * accumulate, while a repeated -o, --output, --runtime or --perl-lib keeps the last value. Help
 * and version return before any check on the rest, and --list excludes a script.
 */
#include "tools/options.h"

#include "tools/errors.h"

#include <cstring>

namespace kvxpack {

namespace {

// A string shorter than the prefix compares unequal, so the result is false.
bool starts_with(const std::string &s, const char *prefix) {
    return s.compare(0, std::strlen(prefix), prefix) == 0;
}

// "data/x.csv" gives "x.csv"; a name without a slash is returned whole.
std::string base_name(const std::string &path) {
    auto slash = path.find_last_of('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

// Splits at the first '=': "data/x.csv=in.csv" gives path "data/x.csv" and name "in.csv",
// "data/x.csv" gives name "x.csv", and "=in.csv" is rejected for its empty path.
BundledFile parse_bundle(const std::string &arg) {
    BundledFile b;
    auto eq = arg.find('=');
    b.path = arg.substr(0, eq);
    b.name = eq == std::string::npos ? base_name(b.path) : arg.substr(eq + 1);
    if (b.path.empty()) throw UsageError("-a " + arg + ": no file named");
    return b;
}

// "-w -Mstrict" → {"-w", "-Mstrict"}. The runtime splits the exec command
// at spaces and takes the first token without a leading "-" as the script,
// so every option token must begin with "-" and carry its value attached.
std::vector<std::string> split_interp_options(const std::string &text) {
    // Splits only at spaces and tabs, with no quoting: "-w  -Mstrict" gives {"-w", "-Mstrict"} and
    // empty text gives no tokens.
    std::vector<std::string> tokens;
    size_t i = 0;
    while (i < text.size()) {
        while (i < text.size() && (text[i] == ' ' || text[i] == '\t')) ++i;
        size_t start = i;
        while (i < text.size() && text[i] != ' ' && text[i] != '\t') ++i;
        if (i > start) tokens.push_back(text.substr(start, i - start));
    }
    for (const auto &t : tokens) {
        // Tokens are never empty, so t[0] is in range; a lone "-" or "--" is refused.
        if (t[0] != '-' || t == "-" || t == "--")
            throw UsageError("--options: \"" + t +
                             "\" is not an interpreter option (values must be attached, e.g. -Idir, -Mmod=a,b)");
        // The "-kvx_" prefix belongs to the launcher.
        if (starts_with(t, "-kvx_"))
            throw UsageError("--options: \"" + t + "\" is a launcher option, which the packed program ignores");
        // Any token starting with -e or -E is refused, attached code included, such as "-eprint".
        if (t == "-e" || t == "-E" || starts_with(t, "-e") || starts_with(t, "-E"))
            throw UsageError("--options: \"" + t + "\" would replace the script");
        // Tokens are split only at spaces and tabs, so a line break would otherwise survive inside
        // one.
        if (t.find('\n') != std::string::npos || t.find('\r') != std::string::npos)
            throw UsageError("--options: line breaks are not allowed");
    }
    return tokens;
}

} // namespace

Options parse_options(int argc, char **argv) {
    Options o;
    std::vector<std::string> positional;
    bool have_list = false;
    bool after_dashes = false;
    bool output_given = false;
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        // Once "--" is seen, every word goes to run_args, even one that looks like an option.
        if (after_dashes) {
            o.run_args.push_back(a);
            continue;
        }
        // The value of an option: "--name=value", "-Xvalue" or the next word.
        auto value = [&](const char *name, size_t attached_at) -> std::string {
            if (a.size() > attached_at) return a.substr(attached_at);
            if (i + 1 >= argc) throw UsageError(std::string(name) + " needs a value");
            return argv[++i];
        };
        // "--output=x" gives "x", "--output x" takes the next word, and "--output=" gives "",
        // which the output check below rejects.
        auto long_value = [&](const char *name) -> std::string {
            size_t n = std::strlen(name);
            if (a.size() > n && a[n] == '=') return a.substr(n + 1);
            if (i + 1 >= argc) throw UsageError(std::string(name) + " needs a value");
            return argv[++i];
        };
        // Matches only the exact name or name=value, so "--listing" is not --list and falls
        // through to the unknown-option error.
        auto is_long = [&](const char *name) {
            size_t n = std::strlen(name);
            return a.compare(0, n, name) == 0 && (a.size() == n || a[n] == '=');
        };

        if (a == "--") {
            after_dashes = true;
        } else if (a == "-h" || a == "--help") {
            o.action = Options::Action::Help;
        } else if (a == "--version") {
            o.action = Options::Action::Version;
        } else if (a == "-v" || a == "--verbose") {
            o.verbose = true;
        } else if (a == "--run") {
            o.run = true;
        } else if (a == "--plain") {
            o.plain = true;
        } else if (a == "--legacy") {
            o.legacy = true;
        } else if (is_long("--list")) {
            o.list_program = long_value("--list");
            have_list = true;
        } else if (is_long("--output")) {
            o.output = long_value("--output");
            output_given = true;
        } else if (is_long("--options")) {
            auto more = split_interp_options(long_value("--options"));
            o.interp_options.insert(o.interp_options.end(), more.begin(), more.end());
        } else if (is_long("--runtime")) {
            o.runtime = long_value("--runtime");
        } else if (is_long("--perl-lib")) {
            o.perl_lib = long_value("--perl-lib");
        } else if (starts_with(a, "-o")) {
            o.output = value("-o", 2);
            output_given = true;
        } else if (starts_with(a, "-M")) {
            o.modules.push_back(value("-M", 2));
        } else if (starts_with(a, "-I")) {
            o.include_dirs.push_back(value("-I", 2));
        } else if (starts_with(a, "-a")) {
            o.bundled.push_back(parse_bundle(value("-a", 2)));
        } else if (a.size() > 1 && a[0] == '-') {
            throw UsageError("unknown option " + a);
        } else {
            positional.push_back(a);
        }
    }
    // Help and version skip the checks below, so they work without a script.
    if (o.action == Options::Action::Help || o.action == Options::Action::Version) return o;
    // --list takes precedence over packing, and any script given with it is an error.
    if (have_list) {
        if (!positional.empty()) throw UsageError("--list takes one program and no script");
        if (o.list_program.empty()) throw UsageError("--list needs a program");
        o.action = Options::Action::List;
        return o;
    }
    if (positional.empty()) throw UsageError("no script given");
    if (positional.size() > 1) throw UsageError("more than one script given: " + positional[0] + ", " + positional[1]);
    o.script = positional[0];
    // Arguments after "--" would be lost without --run, since only run_script passes them on.
    if (!o.run_args.empty() && !o.run) throw UsageError("arguments after \"--\" are only used with --run");
    // Catches an explicitly empty output such as "-o ''" or "--output=", which the default naming
    // would otherwise hide.
    if (output_given && o.output.empty()) throw UsageError("-o needs a file name");
    return o;
}

// Returns a string literal with static storage; the caller owns nothing and frees nothing.
const char *help_text() {
    return R"(Usage: kvxpack [options] SCRIPT [-o OUTPUT] [--run [-- ARGS]]
       kvxpack --list PROGRAM

Packs a Perl script, the modules it uses and the shared objects of their
compiled parts into one executable: a copy of kvxrun with an archive appended.

Options:
  -o, --output FILE   the program to write (default: the script's name
                      without its .pl/.pm/.cgi extension, in the current
                      directory)
  -M MODULE           also pack MODULE and what it loads (repeatable)
  -I DIR              look for modules in DIR too, after the interpreter's own
                      library tree (repeatable; DIR must hold modules of the
                      same interpreter version)
  -a FILE[=NAME]      bundle FILE as NAME (default: its base name); it is
                      extracted to the program's work directory at start-up
  --run               also run the script once (with ARGS after "--") and pack
                      what it loaded at run time
  --options "OPTS"    interpreter options for the packed program, e.g. "-w";
                      values must be attached (-Idir, -Mmod=a,b)
  --plain             store the members plain (default: enciphered)
  --legacy            write the legacy archive layout
  --runtime FILE      the runtime to copy (default: kvxrun beside kvxpack)
  --perl-lib DIR      the interpreter's library tree (default: the one
                      installed or built with kvxrun)
  --list PROGRAM      print what a packed program holds: one line per entry
                      (name, class, size, cipher flag, data offset) and the
                      exec command
  -v, --verbose       say what is added and why
  -h, --help          this text
  --version           the version

Finding modules: kvxpack compiles the script (perl -c, which runs BEGIN and
CHECK blocks, so every use, and every require or do that happens during
compilation) with kvxrun, the library tree and each -I DIR on the module
path, and packs every file then in %INC under its %INC name. For each module
with a compiled part it adds auto/.../X.so (extracted at start-up), a
non-empty .bs file, and AutoLoader .ix/.al files. It adds files that modules
load lazily and a compile cannot see: Config_heavy.pl with Config,
XSLoader/DynaLoader with any compiled part, Exporter::Heavy, Carp's helpers,
the encodings of Encode (the East Asian ones of Encode::CN, ::JP, ::KR and
::TW only when the script or a module of its own names one of them; else
add -M Encode::JP and so on), unicore tables for charnames and Unicode::UCD,
Unicode::Collate's tables, PerlIO::scalar/encoding/via when the sources use
in-memory or layered opens.

What it cannot see: modules loaded at run time under computed names
(require $name, eval "use $x"), code in INIT blocks, modules loaded only
inside threads, and data files that code opens with open(). Add them with
-M MODULE, by running the script once with --run, or with -a for files.

In the packed program the bundled files are in the work directory, which is
the first entry of $ENV{PATH} (and the third entry of @INC unless the script
changes @INC, for instance with "use lib").
)";
}

} // namespace kvxpack
