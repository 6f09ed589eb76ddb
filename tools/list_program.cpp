/*
 * Opens a packed program's archive, prints one tab-separated line per table-of-contents entry with
 * a label from the member's class, then the layout and the exec command record.
 */
#include "tools/list_program.h"

#include "archive/archive.h"
#include "archive/writer.h"
#include "tools/errors.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <sys/stat.h>

namespace kvxpack {

namespace {

// Entries with this name are labelled "record" rather than classified.
const char kExecCommandRecord[] = "kvx_exec_command";

// Members classified as Memory, and any value the switch does not name, are labelled "memory".
const char *class_name(const std::string &name) {
    switch (kvx::classify_member(name)) {
    case kvx::MemberClass::Skipped: return "skipped";
    case kvx::MemberClass::Extracted: return "extracted";
    case kvx::MemberClass::Image: return "image";
    case kvx::MemberClass::Memory: break;
    }
    return "memory";
}

} // namespace

void list_program(const std::string &program, std::ostream &out) {
    struct stat st;
    if (stat(program.c_str(), &st) != 0) throw PackError("cannot read " + program + ": " + std::strerror(errno));
    if (!S_ISREG(st.st_mode)) throw PackError(program + " is not a file");

    char err[512] = "";
    // err stays empty when the file holds no archive at all and is filled when one is found but
    // damaged, which picks between the two messages below.
    ArchiveHandle *h = kvxar_open_checked(program.c_str(), err, sizeof err);
    if (!h) {
        if (err[0]) throw PackError(program + ": damaged archive: " + err);
        throw PackError(program + " holds no archive (not a packed program)");
    }
    // Only version 6 counts as the current layout; every other version is listed as legacy.
    const bool legacy = h->version != 6;

    out << "NAME\tCLASS\tSIZE\tENC\tOFFSET\n";
    kvxar_findfirst(h);
    int32_t offset = 0, size = 0;
    int enc = 0;
    bool first = true;
    // kvxar_findfirst restarts the walk; each call fills offset, size and enc for the next entry,
    // and any non-zero enc is printed as 1.
    while (const char *name = kvxar_findnextfile(h, &offset, &size, &enc)) {
        std::string n = name;
        const char *cls;
        // A version-6 table of contents begins with the line that owns the
        // runtime's own bytes.
        if (first && !legacy)
            cls = "runtime";
        else if (n == kExecCommandRecord)
            cls = "record";
        else
            cls = class_name(n);
        first = false;
        out << n << '\t' << cls << '\t' << size << '\t' << (enc ? 1 : 0) << '\t' << offset << '\n';
    }

    char *command = kvxar_get_record(h, kExecCommandRecord);
    out << "layout: " << (legacy ? "legacy" : "version 6") << '\n';
    out << "exec command: " << (command ? command : "(none)") << '\n';
    // A version-6 record is the caller's copy; a legacy one belongs to the handle.
    if (command && !legacy) std::free(command);
    kvxar_close(h);
}

} // namespace kvxpack
