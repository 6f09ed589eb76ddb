// Appends an archive to a copy of a runtime executable, in the version-6 or
// the legacy layout, with the cipher units that the reader deciphers.
#include "archive/writer.h"

#include "archive/archive.h"
#include "archive/format.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace kvx {

namespace fmt = kvx::format;

namespace {

// The first TOC line owns the executable's bytes. Its name is in no class
// that start-up extraction acts on and is no script or module name.
constexpr char kRuntimeLine[] = "KVX.RUNTIME";
constexpr char kLegacyHeader1[] = "KVX archive";
constexpr char kLegacyHeader2[] = "layout=legacy";
constexpr int64_t kTwoGiB = int64_t(1) << 31;

bool starts_with(const std::string &s, const char *prefix) {
    return s.compare(0, std::strlen(prefix), prefix) == 0;
}
bool contains(const std::string &s, const char *part) {
    return s.find(part) != std::string::npos;
}

std::string shown(const std::string &name) {
    std::string s;
    for (char c : name.substr(0, 60)) {
        if (c == '\n') s += "\\n";
        else if (c == '\r') s += "\\r";
        else if (c == '\0') s += "\\0";
        else s += c;
    }
    if (name.size() > 60) s += "...";
    return "\"" + s + "\"";
}

[[noreturn]] void refuse(const std::string &what, const std::string &name, const std::string &problem) {
    throw ArchiveError(what + " " + shown(name) + ": " + problem);
}

// What every text in the archive must avoid: the TOC is LF-separated text
// without CR or NUL, and legacy lines end with CR LF.
void check_line_text(const std::string &what, const std::string &name, const std::string &text) {
    if (text.find('\n') != std::string::npos) refuse(what, name, "contains a line feed");
    if (text.find('\r') != std::string::npos) refuse(what, name, "contains a carriage return");
    if (text.find('\0') != std::string::npos) refuse(what, name, "contains a NUL byte");
}

void check_name(const std::string &what, const std::string &name, Layout layout, bool record) {
    if (name.empty()) throw ArchiveError(what + " name is empty");
    check_line_text(what, name, name);
    // Fields are found by searching the whole line, so a name must not hold one.
    if (contains(name, fmt::kSizeField)) refuse(what, name, "contains \"SIZE=\"");
    if (contains(name, fmt::kEncField)) refuse(what, name, "contains \"ENC=\"");
    if (record && contains(name, fmt::kValueField)) refuse(what, name, "contains \"VALUE=\"");
    const size_t longest = layout == Layout::Legacy ? fmt::kNameWindow - 2 : fmt::kMaxNameLength;
    if (name.size() > longest)
        refuse(what, name, "is " + std::to_string(name.size()) + " bytes long; at most " +
                               std::to_string(longest) + " fit");
    if (layout == Layout::Version6 && name == kRuntimeLine)
        refuse(what, name, "is the name of the line that owns the executable");
}

void check_size(const std::string &name, int64_t size) {
    if (size >= kTwoGiB)
        refuse("member", name, "has " + std::to_string(size) + " bytes; a member must be shorter than 2 GiB");
}

std::string io_error(const std::string &what, const std::string &path) {
    return what + " " + path + ": " + std::strerror(errno);
}

// Where the archive bytes go: a string, or a file descriptor.
class Sink {
public:
    virtual ~Sink() = default;
    virtual void put(const char *p, size_t n) = 0;
    void put(const std::string &s) { put(s.data(), s.size()); }
};

class StringSink : public Sink {
public:
    std::string out;
    void put(const char *p, size_t n) override { out.append(p, n); }
};

class FdSink : public Sink {
public:
    FdSink(int fd, std::string path) : fd_(fd), path_(std::move(path)) {}
    void put(const char *p, size_t n) override {
        while (n > 0) {
            ssize_t w = ::write(fd_, p, n);
            if (w < 0) {
                if (errno == EINTR) continue;
                throw ArchiveError(io_error("cannot write", path_));
            }
            p += w;
            n -= static_cast<size_t>(w);
        }
    }

private:
    int fd_;
    std::string path_;
};

class Fd {
public:
    explicit Fd(int fd = -1) : fd(fd) {}
    ~Fd() {
        if (fd >= 0) ::close(fd);
    }
    Fd(const Fd &) = delete;
    Fd &operator=(const Fd &) = delete;
    int fd;
};

long read_some(int fd, char *buf, size_t count) {
    size_t done = 0;
    while (done < count) {
        ssize_t n = ::read(fd, buf + done, count - done);
        if (n < 0) {
            if (errno == EINTR) continue;
            return -1;
        }
        if (n == 0) break;
        done += static_cast<size_t>(n);
    }
    return static_cast<long>(done);
}

// One entry as written: its size known before any byte is written.
struct Planned {
    const Member *member;
    int64_t size;
    bool flagged;      // the cipher flag written to the archive
    bool block_units;  // enciphered in blocks of 1,024,000 bytes, not as one unit
};

bool is_flagged(const Member &m) {
    return m.encrypt || classify_member(m.name) == MemberClass::Image;
}

// Members extracted to disk are deciphered block by block; everything else
// the reader deciphers in one piece. KVXDLL/ members are never extracted at
// start-up: the only way the reader reaches them is a lookup by name, which
// reads them into memory, so they are one unit.
bool uses_block_units(const Member &m) {
    MemberClass c = classify_member(m.name);
    return c == MemberClass::Extracted || c == MemberClass::Image;
}

// Writes one member's data, enciphered in the units the reader will use.
void emit_member(const Planned &p, Sink &sink) {
    const Member &m = *p.member;
    unsigned char state[258];
    bool cipher = p.flagged && kvx_cipher_unit_start(state);
    std::unique_ptr<char[]> buf(new char[fmt::kExtractBlock]);
    Fd in;
    if (!m.source_path.empty()) {
        in.fd = ::open(m.source_path.c_str(), O_RDONLY);
        if (in.fd < 0) throw ArchiveError(io_error("cannot read member \"" + m.name + "\" from", m.source_path));
    }
    int64_t done = 0;
    while (done < p.size) {
        size_t want = static_cast<size_t>(std::min<int64_t>(fmt::kExtractBlock, p.size - done));
        if (in.fd >= 0) {
            long got = read_some(in.fd, buf.get(), want);
            if (got < 0) throw ArchiveError(io_error("cannot read member \"" + m.name + "\" from", m.source_path));
            if (static_cast<size_t>(got) != want)
                throw ArchiveError("member \"" + m.name + "\": " + m.source_path + " changed while being written");
        } else {
            std::memcpy(buf.get(), m.data.data() + done, want);
        }
        if (cipher) {
            if (p.block_units && done > 0) kvx_cipher_unit_start(state);
            rc4(reinterpret_cast<unsigned char *>(buf.get()), static_cast<int>(want), state);
        }
        sink.put(buf.get(), want);
        done += static_cast<int64_t>(want);
    }
}

std::vector<Planned> plan(const std::vector<Member> &members) {
    std::vector<Planned> out;
    for (const Member &m : members) {
        int64_t size = static_cast<int64_t>(m.data.size());
        if (!m.source_path.empty()) {
            struct stat st;
            if (::stat(m.source_path.c_str(), &st) != 0)
                throw ArchiveError(io_error("cannot read member \"" + m.name + "\" from", m.source_path));
            if (!S_ISREG(st.st_mode))
                throw ArchiveError("member \"" + m.name + "\": " + m.source_path + " is not a regular file");
            size = st.st_size;
        }
        check_size(m.name, size);
        out.push_back({&m, size, is_flagged(m), uses_block_units(m)});
    }
    return out;
}

void check_total(int64_t total) {
    if (total >= kTwoGiB)
        throw ArchiveError("the program would have " + std::to_string(total) +
                           " bytes; it must be shorter than 2 GiB");
}

} // namespace

MemberClass classify_member(const std::string &name) {
    if (starts_with(name, "KVXDLL/")) return MemberClass::Skipped;
    if (starts_with(name, "DLL/") || starts_with(name, "BUNDLE/")) return MemberClass::Extracted;
    if (contains(name, ".xbm") || contains(name, ".xpm")) return MemberClass::Image;
    return MemberClass::Memory;
}

ArchiveWriter::ArchiveWriter(Layout layout) : layout_(layout) {}

void ArchiveWriter::add_member(const std::string &name, std::string data, bool encrypt) {
    check_name("member", name, layout_, false);
    check_size(name, static_cast<int64_t>(data.size()));
    members_.push_back(Member{name, std::move(data), std::string(), encrypt});
}

void ArchiveWriter::add_file(const std::string &name, const std::string &path, bool encrypt) {
    check_name("member", name, layout_, false);
    if (path.empty()) throw ArchiveError("member " + shown(name) + ": no file named");
    members_.push_back(Member{name, std::string(), path, encrypt});
}

void ArchiveWriter::set_exec_command(const std::string &command) {
    check_line_text("exec command", command, command);
    if (layout_ == Layout::Legacy && command.size() > fmt::kHeaderWindow - 2)
        refuse("exec command", command,
               "is " + std::to_string(command.size()) + " bytes long; a legacy header line holds at most " +
                   std::to_string(fmt::kHeaderWindow - 2));
    exec_command_ = command;
    have_exec_command_ = true;
}

void ArchiveWriter::add_record(const std::string &name, const std::string &value) {
    if (layout_ == Layout::Legacy)
        refuse("record", name, "the legacy layout holds no records besides the exec command");
    check_name("record", name, layout_, true);
    check_line_text("value of record", name, value);
    records_.emplace_back(name, value);
}

// Lays out the archive after an executable of a given size: the layout
// rules in one place for archive_bytes and write_program.
struct ArchiveEmitter {
    const ArchiveWriter &w;

    // Plans the members, checks the total size and returns the encoded TOC
    // (version 6) or nothing (legacy), before a byte is written.
    std::vector<Planned> prepare(int64_t executable_size, std::string *toc) const {
        std::vector<Planned> planned = plan(w.members_);
        int64_t total = executable_size;
        if (w.layout_ == Layout::Version6) {
            check_records();
            std::string t = std::string(fmt::kTag) + kRuntimeLine + fmt::kNameEnd +
                            std::to_string(executable_size) + ";" + fmt::kEncField + "0\n";
            if (w.have_exec_command_)
                t += std::string(fmt::kTag) + fmt::kExecCommandRecord + fmt::kNameEnd + "0;" + fmt::kValueField +
                     w.exec_command_ + "\n";
            for (const auto &r : w.records_)
                t += std::string(fmt::kTag) + r.first + fmt::kNameEnd + "0;" + fmt::kValueField + r.second + "\n";
            for (const Planned &p : planned) {
                t += std::string(fmt::kTag) + p.member->name + fmt::kNameEnd + std::to_string(p.size) + ";" +
                     fmt::kEncField + (p.flagged ? "1" : "0") + "\n";
                total += p.size;
            }
            total += static_cast<int64_t>(t.size()) + fmt::kTrailerLength;
            *toc = std::move(t);
        } else {
            total += fmt::kSignatureLength + std::strlen(kLegacyHeader1) + std::strlen(kLegacyHeader2) +
                     w.exec_command_.size() + 6;
            for (const Planned &p : planned)
                total += static_cast<int64_t>(p.member->name.size()) + 2 +
                         static_cast<int64_t>(legacy_size_line(p).size()) + p.size;
        }
        check_total(total);
        return planned;
    }

    // A record is found as the first line whose name begins with the
    // record's name, so no line in front of it may begin so.
    void check_records() const {
        std::vector<std::string> names{kRuntimeLine};
        std::vector<std::string> records;
        if (w.have_exec_command_) records.push_back(fmt::kExecCommandRecord);
        for (const auto &r : w.records_) records.push_back(r.first);
        for (const std::string &r : records) {
            for (const std::string &earlier : names)
                if (starts_with(earlier, r.c_str()))
                    refuse("record", r, "would be found at the earlier line " + shown(earlier));
            names.push_back(r);
        }
    }

    static std::string legacy_size_line(const Planned &p) {
        return (p.flagged && p.size > 0 ? "-" : "") + std::to_string(p.size) + "\r\n";
    }

    void emit(const std::vector<Planned> &planned, std::string &toc, Sink &sink) const {
        if (w.layout_ == Layout::Version6) {
            for (const Planned &p : planned) emit_member(p, sink);
            myencrypt(reinterpret_cast<unsigned char *>(toc.data()), static_cast<int>(toc.size()));
            sink.put(toc);
            std::string trailer = std::string(fmt::kTocPrefix) + fmt::kNameEnd + std::to_string(toc.size());
            trailer.resize(fmt::kTrailerLength, '\0');
            myencrypt(reinterpret_cast<unsigned char *>(trailer.data()), fmt::kTrailerLength);
            sink.put(trailer);
        } else {
            sink.put(fmt::legacy_signature());
            sink.put(std::string(kLegacyHeader1) + "\r\n" + kLegacyHeader2 + "\r\n" + w.exec_command_ + "\r\n");
            for (const Planned &p : planned) {
                sink.put(p.member->name + "\r\n" + legacy_size_line(p));
                emit_member(p, sink);
            }
        }
    }
};

std::string ArchiveWriter::archive_bytes(std::int64_t executable_size) const {
    ArchiveEmitter e{*this};
    std::string toc;
    std::vector<Planned> planned = e.prepare(executable_size, &toc);
    StringSink sink;
    e.emit(planned, toc, sink);
    return std::move(sink.out);
}

namespace {

// The runtime is written in pieces of this size (see copy_runtime).
constexpr long kRuntimeWrite = 32 * 1024;

// Copies the runtime into the sink; for the legacy layout it must not hold
// the signature, which the reader would take for the archive's start.
void copy_runtime(int in, const std::string &path, int64_t size, bool check_signature, Sink &sink) {
    const std::string signature = fmt::legacy_signature();
    std::unique_ptr<char[]> buf(new char[fmt::kExtractBlock]);
    std::string carry;  // the last bytes of the previous block, for a signature across blocks
    int64_t done = 0;
    while (done < size) {
        long got = read_some(in, buf.get(), static_cast<size_t>(std::min<int64_t>(fmt::kExtractBlock, size - done)));
        if (got < 0) throw ArchiveError(io_error("cannot read runtime", path));
        if (got == 0) throw ArchiveError("runtime " + path + " changed while being copied");
        if (check_signature) {
            std::string window = carry + std::string(buf.get(), static_cast<size_t>(got));
            if (window.find(signature) != std::string::npos)
                throw ArchiveError("runtime " + path +
                                   " holds the legacy signature; a legacy archive cannot be appended to it");
            carry = window.substr(window.size() > signature.size() ? window.size() - signature.size() + 1 : 0);
        }
        // In small pieces: the kernel caches a file in pieces as large as the
        // writes that made it and maps a whole cached piece at a page fault,
        // so a runtime written in 1 MB writes starts, while it stays cached,
        // with about 600 KiB more resident than it uses. Pieces of 32 KiB
        // keep that near what the interpreter itself maps; page-sized ones
        // make every start slower (more, smaller pieces to map).
        for (long at = 0; at < got; at += kRuntimeWrite)
            sink.put(buf.get() + at, static_cast<size_t>(std::min<long>(kRuntimeWrite, got - at)));
        done += got;
    }
}

std::string directory_of(const std::string &path) {
    size_t slash = path.rfind('/');
    if (slash == std::string::npos) return ".";
    if (slash == 0) return "/";
    return path.substr(0, slash);
}

} // namespace

void ArchiveWriter::write_program(const std::string &runtime_path, const std::string &output_path) const {
    Fd in(::open(runtime_path.c_str(), O_RDONLY));
    if (in.fd < 0) throw ArchiveError(io_error("cannot read runtime", runtime_path));
    struct stat st;
    if (::fstat(in.fd, &st) != 0 || !S_ISREG(st.st_mode))
        throw ArchiveError("runtime " + runtime_path + " is not a regular file");

    ArchiveEmitter e{*this};
    std::string toc;
    std::vector<Planned> planned = e.prepare(st.st_size, &toc);

    // Written beside the output and renamed over it, so that a failure
    // leaves no half-written program behind.
    std::string base = output_path.substr(output_path.rfind('/') == std::string::npos ? 0 : output_path.rfind('/') + 1);
    std::string temp = directory_of(output_path) + "/." + base + ".XXXXXX";
    Fd out(::mkstemp(temp.data()));
    if (out.fd < 0) throw ArchiveError(io_error("cannot create a file beside", output_path));
    try {
        FdSink sink(out.fd, output_path);
        copy_runtime(in.fd, runtime_path, st.st_size, layout_ == Layout::Legacy, sink);
        e.emit(planned, toc, sink);
        if (::fchmod(out.fd, 0755) != 0) throw ArchiveError(io_error("cannot make executable", output_path));
        int fd = out.fd;
        out.fd = -1;
        if (::close(fd) != 0) throw ArchiveError(io_error("cannot write", output_path));
        if (::rename(temp.c_str(), output_path.c_str()) != 0)
            throw ArchiveError(io_error("cannot create", output_path));
    } catch (...) {
        ::unlink(temp.c_str());
        throw;
    }
}

} // namespace kvx
