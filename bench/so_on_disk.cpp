// so_on_disk PACKED RUNTIME LIBDIR OUTPUT
//
// Writes a copy of the packed program PACKED in which nothing is extracted at
// start-up: every DLL/ member is stored as KVXDLL/ instead (same bytes, same
// archive size, never touched at start-up), and "-ILIBDIR" goes in front of
// the exec command, so that DynaLoader loads the very same shared objects
// from LIBDIR (after the archive, program and work directories in the search
// list). Timing PACKED against OUTPUT isolates what extraction costs: making
// the work directory, deciphering and writing the shared objects, and
// deleting them at exit.
#include "archive/archive.h"
#include "archive/writer.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

int main(int argc, char **argv) {
    if (argc != 5) {
        std::fprintf(stderr, "usage: so_on_disk PACKED RUNTIME LIBDIR OUTPUT\n");
        return 2;
    }
    const char *packed = argv[1], *runtime = argv[2], *libdir = argv[3], *output = argv[4];
    char err[512] = "";
    ArchiveHandle *h = kvxar_open_checked(packed, err, sizeof err);
    if (!h || h->version != 6) {
        std::fprintf(stderr, "so_on_disk: %s: %s\n", packed, err[0] ? err : "no version-6 archive");
        return 1;
    }
    char *command = kvxar_get_record(h, "kvx_exec_command");
    if (!command) {
        std::fprintf(stderr, "so_on_disk: %s has no exec command\n", packed);
        return 1;
    }

    kvx::ArchiveWriter writer;
    int renamed = 0;
    int32_t offset = 0, size = 0;
    int enc = 0;
    bool first = true;  // the line that owns the runtime's own bytes
    kvxar_findfirst(h);
    while (const char *entry = kvxar_findnextfile(h, &offset, &size, &enc)) {
        std::string name = entry;
        if (first || name == "kvx_exec_command") {
            first = false;
            continue;
        }
        // The reader keeps one walk position: save it around the data read.
        char *saved_cursor = h->toc_cursor;
        int32_t saved_offset = h->data_offset;
        char *data = kvxar_extract2buff(h, offset, size, enc);
        h->toc_cursor = saved_cursor;
        h->data_offset = saved_offset;
        if (!data) {
            std::fprintf(stderr, "so_on_disk: cannot read %s\n", name.c_str());
            return 1;
        }
        if (name.compare(0, 4, "DLL/") == 0) {
            name = "KVX" + name;
            ++renamed;
        }
        writer.add_member(name, std::string(data, static_cast<size_t>(size)), enc != 0);
        std::free(data);
    }
    writer.set_exec_command(std::string("-I") + libdir + " " + command);
    std::free(command);
    kvxar_close(h);
    try {
        writer.write_program(runtime, output);
    } catch (const kvx::ArchiveError &e) {
        std::fprintf(stderr, "so_on_disk: %s\n", e.what());
        return 1;
    }
    std::printf("so_on_disk: %s: %d shared objects left to load from %s\n", output, renamed, libdir);
    return 0;
}
