// Start-up extraction: the members that must exist as files (shared
// libraries under DLL/, files under BUNDLE/, X bitmaps and pixmaps) are
// written into the work directory, and the work directory goes in front of
// PATH.
#include "hostfs/extract.h"

#include "hostfs/workdir.h"
#include "launcher/messages.h"
#include "launcher/vorla.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

enum class Rule { Skip, Dll, Bundle, Image, Stay };

bool starts_with(const char *s, const char *prefix) {
    return std::strncmp(s, prefix, std::strlen(prefix)) == 0;
}

// The first matching rule decides; the image test is a substring test.
Rule classify(const char *name) {
    if (starts_with(name, "KVXDLL/")) return Rule::Skip;
    if (starts_with(name, "DLL/")) return Rule::Dll;
    if (starts_with(name, "BUNDLE/")) return Rule::Bundle;
    if (std::strstr(name, ".xbm") || std::strstr(name, ".xpm")) return Rule::Image;
    return Rule::Stay;
}

// The name below the work directory that a member is written to.
const char *relative_name(const char *name, Rule rule) {
    if (rule == Rule::Dll) return name + 4;
    if (rule == Rule::Bundle) return name + 7;
    return name;
}

// Why a name must not be written below the work directory, or null when it
// is safe. Both separators count, since directory parts have '\' turned into
// '/' before they are created.
const char *unsafe_reason(const char *rel) {
    if (rel[0] == '\0') return "an empty file name";
    if (rel[0] == '/' || rel[0] == '\\') return "an absolute path";
    const char *component = rel;
    for (const char *p = rel;; ++p) {
        if (*p == '/' || *p == '\\' || *p == '\0') {
            if (p - component == 2 && component[0] == '.' && component[1] == '.')
                return "a \"..\" component";
            if (*p == '\0') {
                if (p == component) return "an empty file name";
                break;
            }
            component = p + 1;
        }
    }
    return nullptr;
}

[[noreturn]] void refuse(const char *member, const char *reason) {
    myprintf("ERROR: archive member %s has %s; it would not be written inside the work directory\n",
             member, reason);
    std::exit(1);
}

size_t extracted_capacity = 0;

void record_extracted(const std::string &path) {
    if (extracted_count == static_cast<int>(extracted_capacity)) {
        size_t grown = extracted_capacity ? extracted_capacity * 2 : 16;
        void *p = std::realloc(extracted_files, grown * sizeof(char *));
        if (!p) {
            myprintf("ERROR: out of memory recording %s\n", path.c_str());
            std::exit(1);
        }
        extracted_files = static_cast<char **>(p);
        extracted_capacity = grown;
    }
    char *copy = strdup(path.c_str());
    if (!copy) {
        myprintf("ERROR: out of memory recording %s\n", path.c_str());
        std::exit(1);
    }
    extracted_files[extracted_count++] = copy;
}

// Checks every member that would be written before anything is written, so
// that a bad archive leaves nothing behind.
void check_member_names(ArchiveHandle *h) {
    int32_t offset, size;
    int enc;
    kvxar_findfirst(h);
    while (const char *name = kvxar_findnextfile(h, &offset, &size, &enc)) {
        const Rule rule = classify(name);
        if (rule == Rule::Skip || rule == Rule::Stay) continue;
        if (const char *reason = unsafe_reason(relative_name(name, rule))) refuse(name, reason);
    }
}

} // namespace

extern "C" {

int ExtractFile(const char *name, ArchiveHandle *h, int32_t offset, int32_t size, int decipher) {
    if (const char *reason = unsafe_reason(name)) refuse(name, reason);
    // Creating the work directory can give it another name (when its name
    // is taken), so the path is built only after that: with the old name,
    // the file would go wherever the taken name leads.
    MakeTempDir();
    std::string full = GetTempDir();
    if (full.empty() || full.back() != '/') full += '/';
    full += name;
    const size_t cut = full.rfind('/');
    const std::string dir = full.substr(0, cut);
    const std::string file = full.substr(cut + 1);
    MakePath(dir.c_str());
    kvxar_extract_file(h, dir.c_str(), file.c_str(), offset, size, decipher);
    record_extracted(full);
    return 1;
}

void kvx_extract_startup_members(ArchiveHandle *h) {
    check_member_names(h);

    int32_t offset, size;
    int enc;
    kvxar_findfirst(h);
    while (const char *entry = kvxar_findnextfile(h, &offset, &size, &enc)) {
        // The reader hands out a shared name buffer; keep our own copy.
        const std::string name = entry;
        if (kvx_debug) std::printf("VORLA_Init: filename = %s\n", name.c_str());
        const Rule rule = classify(name.c_str());
        switch (rule) {
        case Rule::Dll:
        case Rule::Bundle:
            ExtractFile(relative_name(name.c_str(), rule), h, offset, size, enc);
            break;
        case Rule::Image:
            // Images go only to the top level or Tk/, and are always deciphered.
            MakeTkDir();
            kvxar_extract_file(h, GetTempDir(), name.c_str(), offset, size, 1);
            record_extracted(std::string(GetTempDir()) + "/" + name);
            break;
        case Rule::Skip:
        case Rule::Stay:
            break;
        }
    }
}

void kvx_prefix_path(void) {
    if (!work_dir_created) return;
    const char *old = std::getenv("PATH");
    std::string entry = std::string("PATH=") + GetTempDir();
    // An unset PATH becomes the work directory alone; an empty one keeps its
    // (empty) entry after the colon.
    if (old) {
        entry += ':';
        entry += old;
    }
    // putenv keeps the string: it belongs to the environment from now on.
    char *kept = strdup(entry.c_str());
    if (!kept) {
        myprintf("ERROR: out of memory setting PATH\n");
        std::exit(1);
    }
    putenv(kept);
}

} // extern "C"
