// Test support for the program tests: one program run in a child process
// with its standard output on a chosen sink and its standard error in a
// temporary file.
//
// Children die with the test process (PR_SET_PDEATHSIG), so a run that never
// stops cannot outlive a test that timed out waiting for it.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace program_test {

// Where a child's standard output goes.
enum class Sink {
  kFile,      // a temporary file, read back afterwards
  kDevFull,   // /dev/full
  kClosed,    // descriptor 1 closed
  kNoReader,  // a pipe whose read end is closed, SIGPIPE ignored in the child
  kPipe,      // a pipe read by the test
  kNamed,     // a file the test names (opened for writing, not truncated)
};

inline const char* sink_name(Sink s) {
  switch (s) {
    case Sink::kFile: return "a file";
    case Sink::kDevFull: return "/dev/full";
    case Sink::kClosed: return "a closed descriptor";
    case Sink::kNoReader: return "a pipe without reader";
    case Sink::kPipe: return "a pipe";
    case Sink::kNamed: return "a named file";
  }
  return "?";
}

inline std::string read_fd_from_start(int fd) {
  std::string s;
  char buf[4096];
  off_t at = 0;
  ssize_t n;
  while ((n = ::pread(fd, buf, sizeof buf, at)) > 0) {
    s.append(buf, static_cast<size_t>(n));
    at += n;
  }
  return s;
}

inline std::string read_path(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// One child process running a program. With ignore_sigpipe (always for
// kNoReader) the child starts with SIGPIPE ignored, so a write to a pipe
// without reader fails with EPIPE instead of ending it by the signal. `env`
// ("NAME=value") is added to the test's own environment. For kNamed,
// standard output goes to the file `out_path`.
class Child {
 public:
  Child(const std::vector<std::string>& argv, Sink sink, bool ignore_sigpipe = false,
        const std::vector<std::string>& env = {}, const std::string& out_path = "") {
    out_file_ = std::tmpfile();
    err_file_ = std::tmpfile();
    int p[2] = {-1, -1};
    if (sink == Sink::kPipe || sink == Sink::kNoReader) {
      if (::pipe(p) != 0) return;
      if (sink == Sink::kNoReader) ::close(p[0]);  // no reader from the start
    }
    std::vector<char*> args;
    for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    std::vector<char*> envp;
    for (char** e = environ; *e; ++e) envp.push_back(*e);
    for (const std::string& e : env) envp.push_back(const_cast<char*>(e.c_str()));
    envp.push_back(nullptr);
    const int named = sink == Sink::kNamed ? ::open(out_path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644) : -1;
    const pid_t parent = ::getpid();
    std::fflush(nullptr);
    pid_ = ::fork();
    if (pid_ == 0) {
      // Child: only async-signal-safe calls until exec.
      ::prctl(PR_SET_PDEATHSIG, SIGKILL);
      if (::getppid() != parent) ::_exit(126);
      if (ignore_sigpipe || sink == Sink::kNoReader) ::signal(SIGPIPE, SIG_IGN);  // kept across exec
      int out = -1;
      switch (sink) {
        case Sink::kFile: out = ::fileno(out_file_); break;
        case Sink::kDevFull: out = ::open("/dev/full", O_WRONLY); break;
        case Sink::kClosed: break;
        case Sink::kNoReader:
          out = p[1];
          break;
        case Sink::kPipe:
          ::close(p[0]);
          out = p[1];
          break;
        case Sink::kNamed:
          out = named;
          break;
      }
      if (out >= 0 ? ::dup2(out, 1) < 0 : ::close(1) != 0) ::_exit(126);
      if (::dup2(::fileno(err_file_), 2) < 0) ::_exit(126);
      ::execve(args[0], args.data(), envp.data());
      ::_exit(127);
    }
    if (p[1] >= 0) ::close(p[1]);
    if (named >= 0) ::close(named);
    if (sink == Sink::kPipe) out_fd_ = p[0];
  }
  ~Child() {
    if (pid_ > 0 && !reaped_) {
      ::kill(pid_, SIGKILL);  // our own child, by its id
      wait();
    }
    close_pipe();
    if (out_file_) std::fclose(out_file_);
    if (err_file_) std::fclose(err_file_);
  }
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  bool started() const { return pid_ > 0 && out_file_ && err_file_; }

  // Reads the pipe (blocking) up to and including the first line equal to
  // `last`; returns what was read, or everything up to the end of the output.
  std::string read_through_line(const std::string& last) {
    std::string got;
    char c;
    while (::read(out_fd_, &c, 1) == 1) {
      got += c;
      if (c == '\n' && got.size() > last.size() &&
          got.compare(got.size() - last.size() - 1, last.size(), last) == 0 &&
          (got.size() == last.size() + 1 || got[got.size() - last.size() - 2] == '\n'))
        return got;
    }
    return got;
  }

  // Reads the pipe (blocking) up to and including the first place where
  // what was read ends with `text`; returns what was read, or everything up
  // to the end of the output.
  std::string read_through(const std::string& text) {
    std::string got;
    char c;
    while (::read(out_fd_, &c, 1) == 1) {
      got += c;
      if (got.size() >= text.size() && got.compare(got.size() - text.size(), text.size(), text) == 0) break;
    }
    return got;
  }

  // The rest of the pipe, up to the end of the output.
  std::string read_rest() {
    std::string got;
    char buf[4096];
    for (ssize_t n; (n = ::read(out_fd_, buf, sizeof buf)) > 0;) got.append(buf, static_cast<size_t>(n));
    return got;
  }

  // Sends the child a signal (our own child, by its id).
  void send(int signo) { ::kill(pid_, signo); }

  void close_pipe() {
    if (out_fd_ >= 0) ::close(out_fd_);
    out_fd_ = -1;
  }

  // True while the child has not ended.
  bool running() {
    int ws = 0;
    if (::waitpid(pid_, &ws, WNOHANG) != pid_) return true;
    record(ws);
    return false;
  }

  void wait() {
    if (reaped_) return;
    int ws = 0;
    while (::waitpid(pid_, &ws, 0) < 0 && errno == EINTR) {
    }
    record(ws);
  }

  // After wait(): -1 unless the child exited normally.
  int status() const { return exited_ ? status_ : -1; }
  // After wait(): the signal that ended the child, 0 if none did.
  int signal() const { return signal_; }
  std::string describe() const {
    return exited_ ? "exit status " + std::to_string(status_) : "killed by signal " + std::to_string(signal_);
  }
  std::string out() const { return read_fd_from_start(::fileno(out_file_)); }
  std::string err() const { return read_fd_from_start(::fileno(err_file_)); }

 private:
  void record(int ws) {
    reaped_ = true;
    exited_ = WIFEXITED(ws);
    status_ = exited_ ? WEXITSTATUS(ws) : -1;
    signal_ = WIFSIGNALED(ws) ? WTERMSIG(ws) : 0;
  }
  pid_t pid_ = -1;
  FILE* out_file_ = nullptr;
  FILE* err_file_ = nullptr;
  int out_fd_ = -1;
  bool reaped_ = false, exited_ = false;
  int status_ = -1, signal_ = 0;
};

}  // namespace program_test
