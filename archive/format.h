// Constants of the archive container, shared by the reader and the writer.
#ifndef KVX_ARCHIVE_FORMAT_H
#define KVX_ARCHIVE_FORMAT_H

#include <cstdint>
#include <string>

namespace kvx::format {

// Version-6 layout.
constexpr int kTrailerLength = 256;
constexpr char kTocPrefix[] = "NAME=KVX-V06.TOC";  // the version-6 test, at trailer byte 0
constexpr char kTag[] = "NAME=";                    // first 5 bytes of every TOC line
constexpr int kTagLength = 5;
constexpr char kNameEnd[] = ";SIZE=";               // ends the name
constexpr char kSizeField[] = "SIZE=";
constexpr char kEncField[] = "ENC=";
constexpr char kValueField[] = "VALUE=";
constexpr char kExecCommandRecord[] = "kvx_exec_command";

// Cipher unit of members extracted to disk, and the extraction block.
constexpr int32_t kExtractBlock = 1024000;

// Entry names hold at most this many bytes (the entry-name buffer is 1024).
constexpr int kMaxNameLength = 1023;
constexpr int kEntryNameBuffer = 1024;

// Legacy layout: the reader's line windows. A line that fits a window holds
// at most window - 2 characters in front of its CR LF.
constexpr int kHeaderWindow = 256;
constexpr int kNameWindow = 1024;
constexpr int kSizeWindow = 80;
constexpr int kSignatureLength = 22;

// Signature search.
constexpr int kSearchWindow = 51200;
constexpr int kWindowOverlap = 1000;

// Every offset and size is a signed 32-bit value.
constexpr int64_t kMaxFileSize = INT32_MAX;  // a file must be shorter than 2 GiB

// The legacy signature "dbload 1.0 signature\r\n". It is joined at run time
// from two pieces read through volatile pointers, so that no program holds
// its 22 bytes in one piece: the reader searches its own file from offset 0
// and would otherwise find the program's copy of it.
inline std::string legacy_signature() {
    static const char *volatile first = "dbload 1.0";
    static const char *volatile second = " signature\r\n";
    std::string s(first);
    s += second;
    return s;
}

} // namespace kvx::format
#endif
