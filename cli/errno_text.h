// The text of errno, for the messages of failed reads and writes.
#ifndef SORVANE_CLI_ERRNO_TEXT_H_
#define SORVANE_CLI_ERRNO_TEXT_H_

#include <cerrno>
#include <cstring>
#include <string>

namespace sorvane::cli {

inline std::string errno_text() { return std::strerror(errno); }

}  // namespace sorvane::cli

#endif  // SORVANE_CLI_ERRNO_TEXT_H_
