/*
 * Follows an output path through its symbolic links to the file behind them, then checks that its
 * folder allows entries to be added. Errors quote the caller's path, not the resolved one.
 */
#include "output_path.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "errno_text.h"
#include "png_io.h"

namespace sorvane::cli {

std::string replaced_file(const std::string& path) {
  std::string target = path;
  for (int hops = 0;; ++hops) {
    struct stat link;
    if (lstat(target.c_str(), &link) != 0 || !S_ISLNK(link.st_mode)) break;
    // Ends link loops: 40 links are followed, a 41st throws.
    if (hops == 40) throw png_failure("cannot write " + path + ": " + std::strerror(ELOOP));
    // readlink truncates silently, so the spare byte makes a completely full buffer mean the link
    // grew after lstat. A reported size of 0 gets 256 bytes.
    std::string next(std::size_t(link.st_size > 0 ? link.st_size : 255) + 1, '\0');
    const ssize_t length = readlink(target.c_str(), next.data(), next.size());
    if (length < 0) throw png_failure("cannot write " + path + ": " + errno_text());
    if (std::size_t(length) == next.size()) {
      throw png_failure("cannot write " + path + ": link changed while read");
    }
    next.resize(std::size_t(length));
    // A relative link is read from the link's own folder.
    const std::size_t slash = target.rfind('/');
    if (!next.starts_with('/') && slash != std::string::npos) {
      // Link out/a.png holding b.png becomes out/b.png.
      next = target.substr(0, slash + 1) + next;
    }
    target = next;
  }
  struct stat info;
  if (stat(target.c_str(), &info) != 0) return target;  // a new file
  if (S_ISDIR(info.st_mode))
    throw png_failure("cannot write " + path + ": " + std::strerror(EISDIR));
  if (!S_ISREG(info.st_mode)) throw png_failure("cannot write " + path + ": not a regular file");
  return target;
}

void png_check_writable(const std::string& path) {
  const std::string target = replaced_file(path);
  const std::size_t slash = target.rfind('/');
  // Keeping the slash makes /a.png yield / rather than an empty folder.
  const std::string folder = slash == std::string::npos ? "." : target.substr(0, slash + 1);
  struct stat info;
  if (stat(folder.c_str(), &info) != 0 || access(folder.c_str(), W_OK | X_OK) != 0) {
    throw png_failure("cannot write " + path + ": " + errno_text());
  }
}

}  // namespace sorvane::cli
