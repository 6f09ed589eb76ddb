// Helpers shared by the fuzz targets and the seed corpus generator.
#ifndef KVX_FUZZ_FUZZ_SUPPORT_H
#define KVX_FUZZ_FUZZ_SUPPORT_H

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace kvxfuzz {

// An anonymous in-memory file whose content is replaced per input; the
// reader opens it by path, as the runtime opens its own file.
class MemFile {
public:
    MemFile();
    void set(const void *data, size_t size);
    void set(const std::string &s) { set(s.data(), s.size()); }
    const std::string &path() const { return path_; }
    int fd() const { return fd_; }

private:
    int fd_;
    std::string path_;
};

// A version-6 archive is enciphered in two units: the trailer (last 256
// bytes) and the table of contents in front of it. Mutating ciphertext
// scrambles the text the reader sees, so the archive target also takes
// files whose two units are plain and enciphers them itself.
//
// plain_to_file: the trailer is plain; the TOC size is read from it.
// file_to_plain: the trailer is enciphered; it is deciphered first.
// Where the size does not fit the file, only the trailer is changed.
std::string plain_to_file(std::string file);
std::string file_to_plain(std::string file);

// Splits bytes at every `sep` byte.
std::vector<std::string> split(const uint8_t *data, size_t size, char sep);

} // namespace kvxfuzz
#endif
