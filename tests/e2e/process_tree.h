// The shell's processes as the system lists them: its descendants, what each one runs and the
// namespaces it lives in, read from /proc.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

namespace talvo::e2e {

// The short command name of a process ("WebKitWebProces": the kernel keeps 15 bytes).
inline std::string process_name(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/comm");
  std::string name;
  std::getline(in, name);
  return name;
}

inline std::optional<pid_t> parent_of(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // The name in parentheses may hold spaces; the fields after its closing one are plain.
  const auto close = text.rfind(')');
  if (close == std::string::npos) return std::nullopt;
  std::istringstream rest(text.substr(close + 1));
  std::string state;
  pid_t parent = 0;
  if (!(rest >> state >> parent)) return std::nullopt;
  return parent;
}

// Every living descendant of `root`, each with its chain of ancestors up to `root`.
inline std::map<pid_t, std::vector<pid_t>> descendants(pid_t root) {
  std::map<pid_t, pid_t> parents;
  for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
    const std::string name = entry.path().filename();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    const pid_t pid = std::stoi(name);
    if (auto parent = parent_of(pid)) parents[pid] = *parent;
  }
  std::map<pid_t, std::vector<pid_t>> found;
  for (const auto& [pid, parent] : parents) {
    std::vector<pid_t> chain;
    for (pid_t up = parent; up > 1; up = parents.contains(up) ? parents[up] : 0) {
      if (up == root) {
        found[pid] = chain;
        break;
      }
      chain.push_back(up);
    }
  }
  return found;
}

// The shell's web processes (the engine's page processes), newest last.
inline std::vector<pid_t> web_processes(pid_t shell) {
  std::vector<pid_t> found;
  for (const auto& [pid, chain] : descendants(shell)) {
    if (process_name(pid) == "WebKitWebProces") found.push_back(pid);
  }
  return found;
}

// "mnt:[4026531841]" and the like: equal for processes in the same namespace.
inline std::string namespace_of(pid_t pid, const char* kind) {
  std::error_code error;
  auto target =
      std::filesystem::read_symlink("/proc/" + std::to_string(pid) + "/ns/" + kind, error);
  return error ? std::string() : target.string();
}

// The process's ids from its own pid namespace outward: more than one when it is nested.
inline std::vector<std::string> namespace_pids(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(in, line);) {
    if (!line.starts_with("NSpid:")) continue;
    std::istringstream fields(line.substr(6));
    std::vector<std::string> ids;
    for (std::string id; fields >> id;) ids.push_back(id);
    return ids;
  }
  return {};
}

}  // namespace talvo::e2e
