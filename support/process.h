// Child processes for tests: started in a process group of their own, so that a stuck child and
// every helper it started can be stopped together.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace talvo::test_support {

// Options for starting a child process.
struct SpawnOptions {
  std::string program{};            // looked up in PATH unless it contains a slash
  std::vector<std::string> args{};  // without argv[0]
  // "NAME=value" entries; nullopt gives the child this process's environment.
  std::optional<std::vector<std::string>> env{};
  std::filesystem::path stdout_path = "/dev/null";
  std::filesystem::path stderr_path = "/dev/null";
  std::filesystem::path cwd{};
  int inherited_fd = -1;  // passed to the child as `inherited_fd_target`
  int inherited_fd_target = -1;
};

// Starts a child with standard input from /dev/null, default signal handling and no blocked
// signals. Gives -1 and sets errno on failure.
pid_t spawn(const SpawnOptions& options);

// Waits up to `timeout` for `pid`; gives its wait status once it has ended.
std::optional<int> wait_for_exit(pid_t pid, std::chrono::milliseconds timeout);

// Stops a process group that we started: politely, then for good. Gives the leader's status.
int stop_group(pid_t pid);

}  // namespace talvo::test_support
