// A temporary file beside the file it is to replace, renamed over it only once complete.
#ifndef SORVANE_CLI_TEMPORARY_FILE_H_
#define SORVANE_CLI_TEMPORARY_FILE_H_

#include <signal.h>

#include <csignal>
#include <cstdio>
#include <iterator>
#include <string>

namespace sorvane::cli {

inline constexpr int interrupt_signals[] = {SIGINT, SIGTERM, SIGHUP};

// Removed again unless committed. While one exists, an interrupt (SIGINT, SIGTERM, SIGHUP)
// removes it before the process dies, so that not even Ctrl-C leaves one behind; the process
// holds one at a time.
class temporary_file {
 public:
  // `target` is the file to replace; `name` is how messages call it. Throws png_failure.
  temporary_file(const std::string& target, const std::string& name);
  ~temporary_file() { discard(); }
  temporary_file(const temporary_file&) = delete;
  temporary_file& operator=(const temporary_file&) = delete;

  FILE* file() const { return file_; }

  // Flushes, syncs and closes the file, then renames it over the target. Throws png_failure.
  void commit();

 private:
  void discard();
  void arm_signals();
  void disarm_signals();

  std::string target_;
  std::string name_;
  std::string path_;
  FILE* file_ = nullptr;
  bool armed_ = false;
  struct sigaction previous_[std::size(interrupt_signals)]{};
};

}  // namespace sorvane::cli

#endif  // SORVANE_CLI_TEMPORARY_FILE_H_
