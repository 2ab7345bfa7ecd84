/*
 * Starts children in process groups of their own and ends them as a group. The pid from spawn() is
 * also the group's id, so stop_group() can reach the child's helpers through the negated pid.
 * wait_for_exit() reaps the child once it reports its status, after which the system may reuse the
 * pid.
 */
#include "support/process.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <cerrno>
#include <thread>

extern char** environ;

namespace talvo::test_support {

using namespace std::chrono_literals;

pid_t spawn(const SpawnOptions& options) {
  std::vector<std::string> argv_storage{options.program};
  argv_storage.insert(argv_storage.end(), options.args.begin(), options.args.end());
  std::vector<char*> argv;
  // Pointers are taken only once the storage is complete, since growing it could move the strings.
  for (auto& arg : argv_storage) argv.push_back(arg.data());
  argv.push_back(nullptr);
  std::vector<std::string> env_storage = options.env.value_or(std::vector<std::string>{});
  std::vector<char*> envp;
  for (auto& entry : env_storage) envp.push_back(entry.data());
  envp.push_back(nullptr);
  // nullopt inherits this process's environment; an empty list gives the child an empty one.
  char** child_env = options.env ? envp.data() : environ;

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, options.stdout_path.c_str(),
                                   O_WRONLY | O_CREAT | O_TRUNC, 0644);
  posix_spawn_file_actions_addopen(&actions, 2, options.stderr_path.c_str(),
                                   O_WRONLY | O_CREAT | O_TRUNC, 0644);
  // Comes after the opens, so relative output paths still resolve against this process's
  // directory.
  if (!options.cwd.empty()) posix_spawn_file_actions_addchdir_np(&actions, options.cwd.c_str());
  if (options.inherited_fd >= 0) {
    // The duplicate loses close-on-exec, so an O_CLOEXEC descriptor survives into the program
    // under the target number.
    posix_spawn_file_actions_adddup2(&actions, options.inherited_fd, options.inherited_fd_target);
  }
  posix_spawnattr_t attributes;
  posix_spawnattr_init(&attributes);
  posix_spawnattr_setflags(&attributes,
                           POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  posix_spawnattr_setpgroup(&attributes, 0);
  sigset_t none;
  sigemptyset(&none);
  // Blocked and ignored signals would otherwise pass through exec to the child.
  posix_spawnattr_setsigmask(&attributes, &none);
  sigset_t defaults;
  sigemptyset(&defaults);
  sigaddset(&defaults, SIGPIPE);
  posix_spawnattr_setsigdefault(&attributes, &defaults);

  pid_t pid = -1;
  const int error = options.program.find('/') == std::string::npos
                        ? posix_spawnp(&pid, options.program.c_str(), &actions, &attributes,
                                       argv.data(), child_env)
                        : posix_spawn(&pid, options.program.c_str(), &actions, &attributes,
                                      argv.data(), child_env);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attributes);
  if (error != 0) {
    // posix_spawn returns its error; errno is set after the cleanup calls so they cannot overwrite
    // it.
    errno = error;
    return -1;
  }
  return pid;
}

std::optional<int> wait_for_exit(pid_t pid, std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    int status = 0;
    const pid_t done = waitpid(pid, &status, WNOHANG);
    // The raw wait status: exit code 3 arrives as 768.
    if (done == pid) return status;
    if (done < 0 && errno != EINTR) return 0;  // not our child any more
    // Checked after waitpid, so even a zero timeout polls once.
    if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
    std::this_thread::sleep_for(20ms);
  }
}

int stop_group(pid_t pid) {
  kill(-pid, SIGTERM);
  if (auto status = wait_for_exit(pid, 3s)) {
    kill(-pid, SIGKILL);  // helpers that outlived the leader
    return *status;
  }
  kill(-pid, SIGKILL);
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return status;
}

}  // namespace talvo::test_support
