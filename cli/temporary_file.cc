#include "temporary_file.h"

#include <fcntl.h>
#include <pthread.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "errno_text.h"
#include "png_io.h"

namespace sorvane::cli {
namespace {

// While a temporary file exists, an interrupt removes it before the process dies, so that not
// even Ctrl-C leaves one behind. The handler may only touch these two objects.
char pending_path[4096];
volatile std::sig_atomic_t pending = 0;

extern "C" void remove_pending_and_die(int signal_number) {
  if (pending) unlink(pending_path);
  std::signal(signal_number, SIG_DFL);
  std::raise(signal_number);
}

}  // namespace

temporary_file::temporary_file(const std::string& target, const std::string& name)
    : target_(target), name_(name) {
  // Same folder, so the rename cannot cross devices; a name of its own, as ".NAME.XXXXXX"
  // would be too long for a folder entry when NAME is near the limit.
  const std::size_t slash = target.rfind('/');
  path_ = target.substr(0, slash + 1) + ".sorvane-blend.XXXXXX";
  if (path_.size() >= sizeof pending_path) {
    throw png_failure("cannot write " + name + ": path too long");
  }
  arm_signals();
  // An interrupt between mkstemp and the handler learning the name would leave the file
  // behind: hold the signals back until the name is recorded.
  sigset_t interrupts, previous_mask;
  sigemptyset(&interrupts);
  for (const int number : interrupt_signals) sigaddset(&interrupts, number);
  pthread_sigmask(SIG_BLOCK, &interrupts, &previous_mask);
  const int fd = mkstemp(path_.data());
  const int saved_errno = errno;
  if (fd >= 0) {
    std::memcpy(pending_path, path_.c_str(), path_.size() + 1);
    pending = 1;
  }
  pthread_sigmask(SIG_SETMASK, &previous_mask, nullptr);
  if (fd < 0) {
    errno = saved_errno;
    const std::string reason = errno_text();
    disarm_signals();
    throw png_failure("cannot write " + name + ": " + reason);
  }
  // mkstemp makes the file private; give it the mode the target has, or a new file would get.
  struct stat existing;
  mode_t mode;
  if (stat(target.c_str(), &existing) == 0 && S_ISREG(existing.st_mode)) {
    mode = existing.st_mode & 07777;
  } else {
    const mode_t mask = umask(0);
    umask(mask);
    mode = 0666 & ~mask;
  }
  fchmod(fd, mode);
  file_ = fdopen(fd, "wb");
  if (file_ == nullptr) {
    const std::string reason = errno_text();
    close(fd);
    discard();
    throw png_failure("cannot write " + name + ": " + reason);
  }
}

void temporary_file::commit() {
  const bool flushed = std::fflush(file_) == 0 && fsync(fileno(file_)) == 0;
  std::string reason = flushed ? "" : errno_text();
  const bool closed = std::fclose(file_) == 0;
  file_ = nullptr;
  if (flushed && !closed) reason = errno_text();
  if (!flushed || !closed) {
    discard();
    throw png_failure("cannot write " + name_ + ": " + reason);
  }
  if (std::rename(path_.c_str(), target_.c_str()) != 0) {
    reason = errno_text();
    discard();
    throw png_failure("cannot write " + name_ + ": " + reason);
  }
  path_.clear();
  pending = 0;
  disarm_signals();
}

void temporary_file::discard() {
  if (file_ != nullptr) std::fclose(file_);
  file_ = nullptr;
  if (!path_.empty()) {
    unlink(path_.c_str());
    path_.clear();
    pending = 0;
    disarm_signals();
  }
}

void temporary_file::arm_signals() {
  for (std::size_t i = 0; i < std::size(interrupt_signals); ++i) {
    struct sigaction action {};
    action.sa_handler = remove_pending_and_die;
    sigemptyset(&action.sa_mask);
    sigaction(interrupt_signals[i], &action, &previous_[i]);
  }
  armed_ = true;
}

void temporary_file::disarm_signals() {
  if (!armed_) return;
  for (std::size_t i = 0; i < std::size(interrupt_signals); ++i) {
    sigaction(interrupt_signals[i], &previous_[i], nullptr);
  }
  armed_ = false;
}

}  // namespace sorvane::cli
