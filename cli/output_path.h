// Which file writing an output path replaces.
#ifndef SORVANE_CLI_OUTPUT_PATH_H_
#define SORVANE_CLI_OUTPUT_PATH_H_

#include <string>

namespace sorvane::cli {

// The file that writing `path` replaces: `path` itself, or the file a symbolic link leads to, so
// that the link survives; a dangling link leads to the file it names, which is made. Folders,
// devices and pipes are refused: the rename would replace the node itself (for root even
// /dev/null). Throws png_failure.
std::string replaced_file(const std::string& path);

}  // namespace sorvane::cli

#endif  // SORVANE_CLI_OUTPUT_PATH_H_
