// Writer of archives: appends an archive to a copy of a runtime executable.
// Shared by the packer and the tests.
#ifndef KVX_ARCHIVE_WRITER_H
#define KVX_ARCHIVE_WRITER_H

#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

namespace kvx {

// Refused input (a name the format cannot hold, a file too large, I/O errors).
class ArchiveError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

enum class Layout { Version6, Legacy };

// How a member's data is handed to the cipher, decided by its name.
enum class MemberClass {
    Skipped,   // "KVXDLL/": never touched at start-up
    Extracted, // "DLL/", "BUNDLE/": written to the work directory
    Image,     // contains ".xbm" or ".xpm": extracted, always enciphered
    Memory,    // everything else: read into memory by the interpreter
};
MemberClass classify_member(const std::string &name);

struct Member {
    std::string name;
    std::string data;      // contents (empty when source_path is set)
    std::string source_path; // when not empty, contents are read from this file at write time
    bool encrypt = true;   // the cipher flag (ENC=)
};

class ArchiveWriter {
public:
    explicit ArchiveWriter(Layout layout = Layout::Version6);

    // Adds a member with the given contents. Throws ArchiveError for a name
    // the format cannot hold.
    void add_member(const std::string &name, std::string data, bool encrypt = true);
    // Adds a member whose contents are read from a file when the archive is written.
    void add_file(const std::string &name, const std::string &path, bool encrypt = true);
    // The "kvx_exec_command" record (version 6) or header line 3 (legacy).
    void set_exec_command(const std::string &command);
    // A further named record (version 6 only).
    void add_record(const std::string &name, const std::string &value);

    // Copies the runtime executable to output, appends the archive, makes it
    // executable. Throws ArchiveError with a message naming what failed.
    void write_program(const std::string &runtime_path, const std::string &output_path) const;
    // The archive bytes that write_program appends after an executable of
    // executable_size bytes.
    std::string archive_bytes(std::int64_t executable_size) const;

    const std::vector<Member> &members() const { return members_; }
    Layout layout() const { return layout_; }

private:
    friend struct ArchiveEmitter;  // lays out the archive (writer.cpp)
    Layout layout_;
    std::vector<Member> members_;
    std::vector<std::pair<std::string, std::string>> records_;
    std::string exec_command_;
    bool have_exec_command_ = false;
};

} // namespace kvx
#endif
