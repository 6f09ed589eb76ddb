/*
 * Provides the helpers the fuzz targets share: an in-memory file rewritten for each input and
 * reopened by path, conversion between an archive whose trailer and TOC are plain and one as the
 * runtime reads it, and NUL-splitting of raw input. Both conversions find the TOC through the
 * trailer, so plain_to_file reads the size before touching the trailer and file_to_plain only
 * after processing it.
 */
#include "fuzz/fuzz_support.h"

#include "archive/archive.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <sys/mman.h>
#include <unistd.h>

namespace kvxfuzz {

MemFile::MemFile() {
    fd_ = memfd_create("kvx-fuzz", 0);
    if (fd_ < 0) {
        std::perror("memfd_create");
        std::abort();
    }
    // Opening this path reaches the same memfd, so the reader can take the file by name like any
    // other.
    path_ = "/proc/self/fd/" + std::to_string(fd_);
}

void MemFile::set(const void *data, size_t size) {
    // Truncating first keeps a shorter input from leaving the previous input's tail behind; an
    // empty input skips the write.
    if (ftruncate(fd_, 0) != 0 || (size && pwrite(fd_, data, size, 0) != static_cast<ssize_t>(size))) {
        std::perror("memfd write");
        std::abort();
    }
}

namespace {

const size_t kTrailer = 256;

void encipher(std::string &s, size_t at, size_t n) {
    myencrypt(reinterpret_cast<unsigned char *>(&s[at]), static_cast<int>(n));
}

// The TOC size as the reader takes it from a plain trailer, or -1.
long long toc_size(const std::string &file) {
    std::string text(file.data() + file.size() - kTrailer, kTrailer);
    text.resize(std::strlen(text.c_str()));
    if (text.compare(0, 16, "NAME=KVX-V06.TOC") != 0) return -1;
    size_t s = text.find("SIZE=");
    if (s == std::string::npos) return -1;
    long long t = 0;
    bool any = false;
    // Parsing stops at the first non-digit or once the value reaches 2^40, which keeps the
    // multiply from overflowing.
    for (size_t i = s + 5; i < text.size() && text[i] >= '0' && text[i] <= '9' && t < (1LL << 40); ++i) {
        t = t * 10 + (text[i] - '0');
        any = true;
    }
    // A size larger than everything in front of the trailer would start the TOC before the file,
    // so it is refused.
    if (!any || t > static_cast<long long>(file.size() - kTrailer)) return -1;
    return t;
}

} // namespace

std::string plain_to_file(std::string file) {
    if (file.size() < kTrailer) return file;
    long long t = toc_size(file);
    // A size of zero leaves nothing to process but the trailer.
    if (t > 0) encipher(file, file.size() - kTrailer - static_cast<size_t>(t), static_cast<size_t>(t));
    encipher(file, file.size() - kTrailer, kTrailer);
    return file;
}

std::string file_to_plain(std::string file) {
    if (file.size() < kTrailer) return file;
    encipher(file, file.size() - kTrailer, kTrailer);
    long long t = toc_size(file);
    if (t > 0) encipher(file, file.size() - kTrailer - static_cast<size_t>(t), static_cast<size_t>(t));
    return file;
}

std::vector<std::string> split(const uint8_t *data, size_t size, char sep) {
    // Starting with one empty piece means the result is never empty, so parts[0] always exists;
    // "a\0\0b" splits into "a", "" and "b", and a trailing separator adds an empty last piece.
    std::vector<std::string> out(1);
    for (size_t i = 0; i < size; ++i) {
        if (static_cast<char>(data[i]) == sep)
            out.emplace_back();
        else
            out.back() += static_cast<char>(data[i]);
    }
    return out;
}

} // namespace kvxfuzz
