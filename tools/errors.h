// The packer's error: a message for the user, printed as "kvxpack: MESSAGE".
#ifndef KVX_TOOLS_ERRORS_H
#define KVX_TOOLS_ERRORS_H

#include <stdexcept>
#include <string>

namespace kvxpack {

class PackError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// A bad command line: the message is followed by a hint to --help.
class UsageError : public PackError {
public:
    using PackError::PackError;
};

} // namespace kvxpack
#endif
