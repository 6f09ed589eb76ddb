#include "tools/companions.h"

#include "tools/dep_scan.h"

#include <cctype>
#include <dirent.h>
#include <regex>
#include <sys/stat.h>

namespace kvxpack {

namespace {

bool ends_with(const std::string &s, const std::string &suf) {
    return s.size() >= suf.size() && s.compare(s.size() - suf.size(), suf.size(), suf) == 0;
}

bool is_file(const std::string &p, off_t *size = nullptr) {
    struct stat st;
    if (stat(p.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
    if (size) *size = st.st_size;
    return true;
}

std::vector<std::string> list_dir(const std::string &dir) {
    std::vector<std::string> names;
    DIR *d = opendir(dir.c_str());
    if (!d) return names;
    while (dirent *e = readdir(d)) {
        std::string n = e->d_name;
        if (n != "." && n != "..") names.push_back(n);
    }
    closedir(d);
    return names;
}

// Every file below root/rel, as names relative to root.
void walk(const std::string &root, const std::string &rel, std::vector<std::string> &out) {
    for (const auto &n : list_dir(root + "/" + rel)) {
        std::string r = rel.empty() ? n : rel + "/" + n;
        struct stat st;
        if (stat((root + "/" + r).c_str(), &st) != 0) continue;
        if (S_ISDIR(st.st_mode))
            walk(root, r, out);
        else if (S_ISREG(st.st_mode))
            out.push_back(r);
    }
}

// A tree of data files beside the modules. Perl files in it are loaded
// with do/require, which the archive serves from memory; the other files
// are opened with open(), so they are extracted at start-up into the work
// directory, where code that searches @INC for them finds them.
void data_tree(const std::string &rel, const std::vector<std::string> &dirs, const std::string &reason,
               std::vector<FileToPack> &out) {
    for (const auto &d : dirs) {
        struct stat st;
        if (stat((d + "/" + rel).c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) continue;
        std::vector<std::string> files;
        walk(d, rel, files);
        for (const auto &f : files) {
            if (ends_with(f, ".pm")) continue; // modules come in through the scan when used
            out.push_back({ends_with(f, ".pl") ? f : "DLL/" + f, d + "/" + f, reason});
        }
        return;
    }
}

// Names that modules require lazily, keyed by the module that does it.
struct LazyRule {
    const char *loaded;                  // the %INC name that triggers the rule
    std::vector<const char *> loads;    // names as for require
    const char *why;
};

const std::vector<LazyRule> &lazy_rules() {
    static const std::vector<LazyRule> rules = {
        {"Config.pm", {"Config_heavy.pl", "Config_git.pl"}, "Config loads it on the first look-up of most keys"},
        {"Exporter.pm", {"Exporter/Heavy.pm", "Carp.pm"}, "Exporter loads it for tags, failures and warnings"},
        {"Carp.pm", {"Carp/Heavy.pm", "overloading.pm", "overload.pm"}, "Carp loads it when it formats arguments"},
        {"DynaLoader.pm", {"Carp.pm"}, "DynaLoader loads it to report errors"},
        {"XSLoader.pm", {"DynaLoader.pm", "Carp.pm"}, "XSLoader falls back to DynaLoader in a packed program"},
        {"Storable.pm", {"Fcntl.pm"}, "Storable loads it for locking"},
        {"PerlIO/encoding.pm", {"Encode.pm", "PerlIO.pm"}, "the :encoding layer uses it"},
        {"PerlIO/scalar.pm", {"PerlIO.pm"}, "the interpreter loads it to find a layer"},
        {"PerlIO/via.pm", {"PerlIO.pm"}, "the interpreter loads it to find a layer"},
        // Without an import list Math::BigInt picks its back end on first use.
        {"Math/BigInt.pm", {"Math/BigInt/Calc.pm"}, "Math::BigInt loads its default back end on first use"},
        {"Math/BigFloat.pm", {"Math/BigInt.pm"}, "Math::BigFloat computes with Math::BigInt"},
        // Encode finds the module of an encoding in Encode::Config and loads
        // it on the first use of that encoding.
        // The East Asian encodings (10 MB of shared objects) are added only
        // when the program names one of them, see below.
        {"Encode.pm",
         {"Encode/Config.pm", "Encode/Alias.pm", "Encode/Encoding.pm", "Encode/MIME/Name.pm", "Encode/Byte.pm",
          "Encode/Symbol.pm", "Encode/EBCDIC.pm", "Encode/Unicode.pm", "Encode/GSM0338.pm", "Encode/Unicode/UTF7.pm",
          "Encode/MIME/Header.pm"},
         "Encode loads encodings on first use"},
    };
    return rules;
}

// An open on a scalar reference, such as open(my $fh, '<', \$text). Only
// the text after each "open" is matched, which keeps the search cheap on
// large sources.
bool opens_scalar(const std::string &text) {
    static const std::regex call(R"(^open\s*\(?\s*(my\s+)?[$\w:]+\s*,\s*['"][^'"\n]*['"]\s*,\s*\\)");
    for (size_t at = text.find("open"); at != std::string::npos; at = text.find("open", at + 4)) {
        if (at > 0 && (std::isalnum(static_cast<unsigned char>(text[at - 1])) || text[at - 1] == '_')) continue;
        const std::string window = text.substr(at, 160);
        if (std::regex_search(window, call)) return true;
    }
    return false;
}

// Names and aliases of the encodings of Encode::CN, ::JP, ::KR and ::TW.
// "2022" counts only with the region after it (iso-2022-jp, 2022_KR): a
// year or a number in a name is no encoding.
bool names_east_asian_encoding(const std::vector<std::string> &texts) {
    static const std::regex names(
        R"((jis|euc[-_]?(jp|kr|cn|tw)|ujis|gb2312|gbk|gb12345|cp93[26]|cp949|cp950|big5|\bhz\b|ksc|ks_c|johab|)"
        R"(2022[-_]?(jp|kr|cn)|)"
        R"(mac(chinese|japanese|korean)|\buhc\b|iso-ir-165))",
        std::regex::icase);
    for (const auto &t : texts)
        if (std::regex_search(t, names)) return true;
    return false;
}

bool has_compiled_parts(const std::map<std::string, std::string> &inc, const std::set<std::string> &shared_objects,
                        const std::vector<std::string> &dirs) {
    return !shared_objects.empty() || !compiled_parts(inc, {}, dirs).empty();
}

} // namespace

LazyLoads lazy_loads(const std::map<std::string, std::string> &inc, const std::set<std::string> &shared_objects,
                     const std::vector<std::string> &dirs, const std::vector<std::string> &sources,
                     const std::vector<std::string> &own_sources) {
    LazyLoads out;
    auto want = [&](const std::string &name, const std::string &why) {
        if (inc.count(name) || out.modules.count(name)) return;
        if (find_in_dirs(name, dirs).empty()) return;
        out.modules[name] = why;
    };
    for (const auto &rule : lazy_rules()) {
        if (!inc.count(rule.loaded)) continue;
        for (const char *r : rule.loads) want(r, rule.why);
    }
    // Encode's East Asian encodings, when the program's own code names one
    // (Encode's own modules name them all, so they do not count).
    if (inc.count("Encode.pm") && names_east_asian_encoding(own_sources))
        for (const char *r : {"Encode/CN.pm", "Encode/JP.pm", "Encode/KR.pm", "Encode/TW.pm", "Encode/CN/HZ.pm",
                              "Encode/JP/JIS7.pm", "Encode/JP/H2Z.pm", "Encode/KR/2022_KR.pm",
                              "Encode/MIME/Header/ISO_2022_JP.pm"})
            want(r, "the program names an East Asian encoding, which Encode loads on first use");
    if (has_compiled_parts(inc, shared_objects, dirs))
        for (const char *r : {"XSLoader.pm", "DynaLoader.pm"})
            want(r, "DynaLoader loads compiled parts from the work directory");

    // I/O layers are loaded when a handle is opened with them.
    bool scalar = false, encoding = false, via = false;
    for (const auto &text : sources) {
        if (!encoding && text.find(":encoding(") != std::string::npos) encoding = true;
        if (!via && text.find(":via(") != std::string::npos) via = true;
        if (!scalar) scalar = opens_scalar(text);
    }
    if (scalar) want("PerlIO/scalar.pm", "an open on a scalar reference loads it");
    if (encoding) want("PerlIO/encoding.pm", "an :encoding() layer loads it");
    if (via) want("PerlIO/via.pm", "a :via() layer loads it");

    // Data files that Unicode modules read.
    if (inc.count("_charnames.pm")) {
        for (const char *f : {"unicore/Name.pl", "unicore/Name.pm"}) {
            std::string p = find_in_dirs(f, dirs);
            if (!p.empty() && !inc.count(f)) out.files.push_back({f, p, "charnames reads it to look up names"});
        }
    }
    if (inc.count("Unicode/UCD.pm")) data_tree("unicore", dirs, "Unicode::UCD reads the Unicode tables", out.files);
    if (inc.count("Unicode/Collate.pm"))
        data_tree("Unicode/Collate", dirs, "Unicode::Collate reads its collation tables", out.files);
    return out;
}

std::vector<FileToPack> compiled_parts(const std::map<std::string, std::string> &inc,
                                       const std::set<std::string> &shared_objects,
                                       const std::vector<std::string> &dirs) {
    std::vector<FileToPack> out;
    std::set<std::string> seen;
    auto add = [&](const std::string &member, const std::string &path, const std::string &why) {
        if (seen.insert(member).second) out.push_back({member, path, why});
    };
    for (const auto &kv : inc) {
        const std::string &name = kv.first, &path = kv.second;
        if (!ends_with(name, ".pm") || !ends_with(path, "/" + name)) continue;
        const std::string base = path.substr(0, path.size() - name.size()); // ends with '/'
        const std::string stem = name.substr(0, name.size() - 3);          // Foo/Bar
        const std::string leaf = stem.substr(stem.find_last_of('/') + 1);  // Bar
        const std::string auto_rel = "auto/" + stem;
        const std::string auto_dir = base + auto_rel;
        const std::string module = std::regex_replace(stem, std::regex("/"), "::");
        if (is_file(auto_dir + "/" + leaf + ".so")) {
            add("DLL/" + auto_rel + "/" + leaf + ".so", auto_dir + "/" + leaf + ".so", "compiled part of " + module);
            off_t bs_size = 0;
            if (is_file(auto_dir + "/" + leaf + ".bs", &bs_size) && bs_size > 0)
                add("DLL/" + auto_rel + "/" + leaf + ".bs", auto_dir + "/" + leaf + ".bs",
                    "bootstrap file of " + module + "'s compiled part");
        }
        for (const auto &f : list_dir(auto_dir)) {
            if (!(ends_with(f, ".al") || ends_with(f, ".ix"))) continue;
            if (!is_file(auto_dir + "/" + f)) continue;
            add(auto_rel + "/" + f, auto_dir + "/" + f, "AutoLoader file of " + module);
        }
    }
    for (const auto &so : shared_objects) {
        for (const auto &d : dirs) {
            const std::string prefix = d + "/auto/";
            if (so.compare(0, prefix.size(), prefix) == 0) {
                add("DLL/auto/" + so.substr(prefix.size()), so, "compiled part loaded while scanning");
                break;
            }
        }
    }
    return out;
}

} // namespace kvxpack
