// Test support: real descriptors whose writes fail, each with its own errno.
//
//   /dev/full                              ENOSPC
//   a descriptor that has been closed      EBADF
//   a pipe whose read end is closed        EPIPE  (SIGPIPE ignored meanwhile)
//   a file past the process's size limit   EFBIG  (SIGXFSZ ignored meanwhile)
//
// An Unwritable holds its descriptor, and any signal or limit it changed,
// until it goes out of scope. The size limit applies to every regular file
// the process writes beyond that many bytes, so keep its scope short.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

enum class Refusal { kDevFull, kClosed, kNoReader, kSizeLimit };

class Unwritable {
 public:
  // For kSizeLimit, the file takes `accepted` bytes before it refuses.
  explicit Unwritable(Refusal how, rlim_t accepted = 0) : how_(how) {
    switch (how) {
      case Refusal::kDevFull:
        fd_ = ::open("/dev/full", O_WRONLY);
        break;
      case Refusal::kClosed: {
        // A number far above those that the test's own files will be given,
        // so that no file opened later takes it.
        const int null_fd = ::open("/dev/null", O_WRONLY);
        fd_ = ::fcntl(null_fd, F_DUPFD, 512);
        ::close(null_fd);
        ::close(fd_);
        break;
      }
      case Refusal::kNoReader: {
        int p[2];
        if (::pipe(p) == 0) {
          ::close(p[0]);
          fd_ = p[1];
        }
        old_signal_ = ::signal(SIGPIPE, SIG_IGN);
        break;
      }
      case Refusal::kSizeLimit: {
        file_ = std::tmpfile();
        fd_ = file_ ? ::fileno(file_) : -1;
        ::getrlimit(RLIMIT_FSIZE, &old_limit_);
        rlimit lim = old_limit_;
        lim.rlim_cur = accepted;
        ::setrlimit(RLIMIT_FSIZE, &lim);
        old_signal_ = ::signal(SIGXFSZ, SIG_IGN);
        break;
      }
    }
  }
  ~Unwritable() {
    lift();
    if (stream_ && stream_ != file_) std::fclose(stream_);  // its own copy of the descriptor
    if (file_)
      std::fclose(file_);
    else if (fd_ >= 0 && how_ != Refusal::kClosed)
      ::close(fd_);
    if (how_ == Refusal::kNoReader) ::signal(SIGPIPE, old_signal_);  // no writer is left
  }
  Unwritable(const Unwritable&) = delete;
  Unwritable& operator=(const Unwritable&) = delete;

  int fd() const { return fd_; }

  // A line-buffered stream that writes to the descriptor (made on first use;
  // null for a closed descriptor). Owned here.
  FILE* line_stream() {
    if (!stream_) {
      stream_ = file_ ? file_ : ::fdopen(::dup(fd_), "w");
      if (stream_) std::setvbuf(stream_, nullptr, _IOLBF, BUFSIZ);
    }
    return stream_;
  }

  int expected_errno() const {
    switch (how_) {
      case Refusal::kDevFull: return ENOSPC;
      case Refusal::kClosed: return EBADF;
      case Refusal::kNoReader: return EPIPE;
      case Refusal::kSizeLimit: return EFBIG;
    }
    return 0;
  }
  static const char* name(Refusal how) {
    switch (how) {
      case Refusal::kDevFull: return "/dev/full";
      case Refusal::kClosed: return "closed descriptor";
      case Refusal::kNoReader: return "pipe without reader";
      case Refusal::kSizeLimit: return "file past its size limit";
    }
    return "?";
  }

  // Lifts the size limit (and restores SIGXFSZ) ahead of the destructor, so
  // that the test can write its own files again; the descriptor stays.
  void lift() {
    if (how_ != Refusal::kSizeLimit || lifted_) return;
    lifted_ = true;
    ::setrlimit(RLIMIT_FSIZE, &old_limit_);
    ::signal(SIGXFSZ, old_signal_);
  }

 private:
  Refusal how_;
  int fd_ = -1;
  FILE* file_ = nullptr;
  FILE* stream_ = nullptr;
  rlimit old_limit_{};
  sighandler_t old_signal_ = SIG_DFL;
  bool lifted_ = false;
};
