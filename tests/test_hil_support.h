// Pseudo-terminal pairs and tavrel-sim child processes for the serial-line tests.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "support/walks.h"

extern char **environ;

namespace hil {

// From power-on to connecting on channel 108; a scenario goes on from there.
inline const std::string &kConnectOn108 = walks::kConnectOn108;

// A pseudo-terminal pair; the slave is set raw at once, so nothing written
// before its user opens it is echoed or translated.
struct Pty {
  int master = -1;
  int slave = -1;
  std::string slave_path;

  Pty() {
    master = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (master < 0 || ::grantpt(master) != 0 || ::unlockpt(master) != 0) return;
    slave_path = ::ptsname(master);
    slave = ::open(slave_path.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
    termios t{};
    if (slave >= 0 && ::tcgetattr(slave, &t) == 0) {
      ::cfmakeraw(&t);
      ::tcsetattr(slave, TCSANOW, &t);
    }
  }
  ~Pty() {
    close_master();
    close_slave();
  }
  bool ok() const { return master >= 0 && slave >= 0; }
  void close_master() {
    if (master >= 0) ::close(master);
    master = -1;
  }
  void close_slave() {
    if (slave >= 0) ::close(slave);
    slave = -1;
  }
};

// A scratch folder, removed at the end.
struct TempDir {
  std::filesystem::path path;
  TempDir() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "tavrel_hil_XXXXXX").string();
    if (::mkdtemp(tmpl.data())) path = tmpl;
  }
  ~TempDir() {
    std::error_code ec;
    if (!path.empty()) std::filesystem::remove_all(path, ec);
  }
};

inline std::string read_file(const std::filesystem::path &p) {
  std::ifstream f(p, std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

// tavrel-sim as a child process, stdout and stderr to `log`; `fd3` (if not
// -1) becomes its descriptor 3.
class Child {
 public:
  Child(const std::vector<std::string> &args, const std::filesystem::path &log, int fd3 = -1) {
    std::vector<char *> argv;
    std::string prog = std::string(TAVREL_BINARY_DIR) + "/tavrel-sim";
    argv.push_back(prog.data());
    std::vector<std::string> copy = args;
    for (auto &a : copy) argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 1, log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_adddup2(&fa, 1, 2);
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    // dup2 onto itself would keep close-on-exec: move a descriptor 3 first.
    const int moved = fd3 == 3 ? ::fcntl(fd3, F_DUPFD_CLOEXEC, 10) : -1;
    if (fd3 >= 0) posix_spawn_file_actions_adddup2(&fa, moved >= 0 ? moved : fd3, 3);
    if (::posix_spawn(&pid_, prog.c_str(), &fa, nullptr, argv.data(), environ) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&fa);
    if (moved >= 0) ::close(moved);
  }
  ~Child() {
    if (pid_ > 0 && !status_) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  bool started() const { return pid_ > 0; }
  void signal(int sig) {
    if (pid_ > 0 && !status_) ::kill(pid_, sig);
  }
  // Exit status, or nullopt when it has not ended within `limit` (it is then killed).
  std::optional<int> wait(std::chrono::milliseconds limit) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (!status_) {
      int st = 0;
      const pid_t r = ::waitpid(pid_, &st, WNOHANG);
      if (r == pid_) {
        status_ = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
        break;
      }
      if (std::chrono::steady_clock::now() >= end) {
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, nullptr, 0);
        status_ = -1;
        return std::nullopt;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return status_;
  }

 private:
  pid_t pid_ = -1;
  std::optional<int> status_;
};

// Waits until `file` contains `text`; false after `limit`.
inline bool wait_for_text(const std::filesystem::path &file, const std::string &text, std::chrono::milliseconds limit) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (read_file(file).find(text) != std::string::npos) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return false;
}

// Starts tavrel-sim with `args` on a terminal of `rows` x `cols`: `slave` is
// its standard input, output and error, TERM=xterm its whole environment.
// Returns its pid, or -1.
inline pid_t spawn_on_terminal(int slave, std::vector<std::string> args, unsigned short rows, unsigned short cols) {
  winsize ws{};
  ws.ws_row = rows;
  ws.ws_col = cols;
  ::ioctl(slave, TIOCSWINSZ, &ws);
  args.insert(args.begin(), std::string(TAVREL_BINARY_DIR) + "/tavrel-sim");
  std::vector<char *> argv;
  for (auto &a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::string term = "TERM=xterm";
  char *envp[] = {term.data(), nullptr};
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  for (int fd = 0; fd < 3; ++fd) posix_spawn_file_actions_adddup2(&fa, slave, fd);
  pid_t pid = -1;
  if (::posix_spawn(&pid, argv[0], &fa, nullptr, argv.data(), envp) != 0) pid = -1;
  posix_spawn_file_actions_destroy(&fa);
  return pid;
}

}  // namespace hil
