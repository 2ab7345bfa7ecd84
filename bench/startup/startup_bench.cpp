// Whole-program start-up benchmark: starts the shipped shell and a bare WebKitGTK window in turn,
// each with fresh HOME and XDG folders, on a private X server with a window manager, against a
// local HTTP server on a loopback port the kernel picks. For every start it records the time from
// spawn to the page's first inline script reporting back, and the memory of the program and all
// its helper processes once the page has settled; then it prints medians and spreads per program
// and the ratio of the shell to the baseline.
//
// It measures and prints; it passes or fails nothing.
#include <X11/Xlib.h>
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "tests/support/display.h"
#include "tests/support/files.h"
#include "tests/support/process.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;
namespace support = talvo::test_support;

double milliseconds_between(Clock::time_point from, Clock::time_point to) {
  return std::chrono::duration<double, std::milli>(to - from).count();
}

// ---------------------------------------------------------------------------------------------
// Options.

struct Options {
  int runs = 10;   // measured starts per program and environment
  int warmup = 1;  // starts per program and environment before measuring, not counted
  int settle_ms = 1000;
  bool window_manager = true;
  bool dmabuf_row = true;  // a row with WEBKIT_DISABLE_DMABUF_RENDERER=1 for both
  bool bus_row = true;     // a row with a private D-Bus session bus for both, as on a desktop
  std::string csv{};
};

void print_usage(const char* program) {
  std::printf(
      "usage: %s [--runs N] [--warmup N] [--settle-ms MS] [--no-wm] [--default-only] "
      "[--no-bus-row] "
      "[--csv FILE]\n",
      program);
}

std::optional<Options> parse_options(int argc, char** argv) {
  Options options;
  for (int i = 1; i < argc; ++i) {
    std::string_view arg = argv[i];
    auto value = [&]() -> const char* { return i + 1 < argc ? argv[++i] : nullptr; };
    if (arg == "--runs" || arg == "--warmup" || arg == "--settle-ms" || arg == "--csv") {
      const char* text = value();
      if (text == nullptr) return std::nullopt;
      if (arg == "--csv") {
        options.csv = text;
        continue;
      }
      const int number = std::atoi(text);
      if (number < 0) return std::nullopt;
      if (arg == "--runs") options.runs = std::max(1, number);
      if (arg == "--warmup") options.warmup = number;
      if (arg == "--settle-ms") options.settle_ms = number;
    } else if (arg == "--no-wm") {
      options.window_manager = false;
    } else if (arg == "--default-only") {
      options.dmabuf_row = false;
      options.bus_row = false;
    } else if (arg == "--no-bus-row") {
      options.bus_row = false;
    } else {
      return std::nullopt;
    }
  }
  return options;
}

// ---------------------------------------------------------------------------------------------
// The local HTTP server: GET /page/ID answers the start page, GET /report/ID?t=MS records that
// the page's first script ran (and its performance.now()), anything else is a 404. Each answer
// closes its connection. The server is polled from the driver's one loop, so that every arrival
// gets its time stamp the moment it is read.

struct Arrival {
  std::optional<Clock::time_point> page_request;
  std::optional<Clock::time_point> report;
  double page_clock_ms = -1;  // performance.now() in the page's first script
};

class PageServer {
 public:
  PageServer() {
    listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = 0;  // the kernel picks a free port
    if (listener_ < 0 ||
        ::bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(listener_, 64) != 0) {
      error_ = std::strerror(errno);
      return;
    }
    socklen_t length = sizeof address;
    ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length);
    port_ = ntohs(address.sin_port);
  }
  ~PageServer() {
    for (auto& [fd, buffer] : clients_) ::close(fd);
    if (listener_ >= 0) ::close(listener_);
  }
  PageServer(const PageServer&) = delete;
  PageServer& operator=(const PageServer&) = delete;

  const std::string& error() const { return error_; }
  std::string page_url(int run) const {
    return "http://127.0.0.1:" + std::to_string(port_) + "/page/" + std::to_string(run);
  }

  void add_poll_entries(std::vector<pollfd>& entries) const {
    entries.push_back({listener_, POLLIN, 0});
    for (const auto& [fd, buffer] : clients_) entries.push_back({fd, POLLIN, 0});
  }

  // Accepts and answers whatever is ready; called after every poll.
  void service() {
    for (;;) {
      const int client = ::accept4(listener_, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
      if (client < 0) break;
      clients_[client];
    }
    std::vector<int> finished;
    for (auto& [fd, buffer] : clients_) {
      char chunk[4096];
      for (;;) {
        const ssize_t got = ::read(fd, chunk, sizeof chunk);
        if (got > 0) {
          buffer.append(chunk, static_cast<size_t>(got));
          continue;
        }
        if (got == 0 || (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)) {
          finished.push_back(fd);
        }
        break;
      }
      if (buffer.find("\r\n\r\n") != std::string::npos) {
        answer(fd, buffer);
        finished.push_back(fd);
      }
    }
    for (int fd : finished) {
      if (clients_.erase(fd) != 0) ::close(fd);
    }
  }

  const Arrival* arrival(int run) const {
    auto it = arrivals_.find(run);
    return it == arrivals_.end() ? nullptr : &it->second;
  }

 private:
  static std::string page_html(int run) {
    // The report is the page's first script; nothing else on the page loads anything.
    return "<!doctype html>\n<html><head><meta charset=\"utf-8\"><title>Start-up</title>\n"
           "<script>fetch(\"/report/" +
           std::to_string(run) +
           "?t=\" + performance.now(), {cache: \"no-store\"});</script>\n"
           "</head><body "
           "style=\"background:#202020;color:#e0e0e0\"><p>Started.</p></body></html>\n";
  }

  void answer(int fd, const std::string& request) {
    const auto now = Clock::now();
    std::istringstream line(request.substr(0, request.find("\r\n")));
    std::string method, target;
    line >> method >> target;
    std::string status = "404 Not Found";
    std::string type = "text/plain";
    std::string body = "not found\n";
    const std::string path = target.substr(0, target.find('?'));
    const std::string query =
        target.find('?') == std::string::npos ? "" : target.substr(target.find('?') + 1);
    auto run_of = [&](std::string_view prefix) -> std::optional<int> {
      if (!path.starts_with(prefix)) return std::nullopt;
      return std::atoi(path.c_str() + prefix.size());
    };
    if (auto run = run_of("/page/"); method == "GET" && run) {
      auto& arrival = arrivals_[*run];
      if (!arrival.page_request) arrival.page_request = now;
      status = "200 OK";
      type = "text/html; charset=utf-8";
      body = page_html(*run);
    } else if (auto reported = run_of("/report/"); method == "GET" && reported) {
      auto& arrival = arrivals_[*reported];
      if (!arrival.report) {
        arrival.report = now;
        if (query.starts_with("t=")) arrival.page_clock_ms = std::atof(query.c_str() + 2);
      }
      status = "204 No Content";
      body.clear();
    }
    std::string reply = "HTTP/1.1 " + status + "\r\nContent-Type: " + type +
                        "\r\nCache-Control: no-store\r\nConnection: close\r\nContent-Length: " +
                        std::to_string(body.size()) + "\r\n\r\n" + body;
    // The answers are small; a socket that cannot take one at once is dropped.
    (void)!::write(fd, reply.data(), reply.size());
  }

  int listener_ = -1;
  std::uint16_t port_ = 0;
  std::string error_;
  std::map<int, std::string> clients_;
  std::map<int, Arrival> arrivals_;
};

// ---------------------------------------------------------------------------------------------
// Watching the X server for the program's window: the first top-level window mapped after the
// spawn (a window manager's frame, or the window itself without one).

class MapWatcher {
 public:
  explicit MapWatcher(const std::string& display_name) {
    display_ = XOpenDisplay(display_name.c_str());
    if (display_ == nullptr) return;
    XSelectInput(display_, DefaultRootWindow(display_), SubstructureNotifyMask);
    XSync(display_, False);
  }
  ~MapWatcher() {
    if (display_ != nullptr) XCloseDisplay(display_);
  }
  MapWatcher(const MapWatcher&) = delete;
  MapWatcher& operator=(const MapWatcher&) = delete;

  bool ok() const { return display_ != nullptr; }
  int fd() const { return ConnectionNumber(display_); }

  // Forgets earlier maps; the next one counts.
  void reset() {
    drain();
    mapped_.reset();
  }
  void drain() {
    while (XPending(display_) > 0) {
      XEvent event;
      XNextEvent(display_, &event);
      if (event.type == MapNotify && !event.xmap.override_redirect && !mapped_) {
        mapped_ = Clock::now();
      }
    }
  }
  const std::optional<Clock::time_point>& mapped() const { return mapped_; }

 private:
  Display* display_ = nullptr;
  std::optional<Clock::time_point> mapped_;
};

// ---------------------------------------------------------------------------------------------
// Processes and their memory.

struct ProcessInfo {
  pid_t pid = 0;
  pid_t parent = 0;
  pid_t group = 0;
  char state = '?';
  std::string name;
};

std::optional<ProcessInfo> read_process(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string text;
  if (!std::getline(in, text)) return std::nullopt;
  // The name sits in parentheses and may hold spaces; the fields after it do not.
  const auto open = text.find('(');
  const auto close = text.rfind(')');
  if (open == std::string::npos || close == std::string::npos) return std::nullopt;
  ProcessInfo info;
  info.pid = pid;
  info.name = text.substr(open + 1, close - open - 1);
  std::istringstream rest(text.substr(close + 2));
  rest >> info.state >> info.parent >> info.group;
  return info;
}

std::vector<ProcessInfo> all_processes() {
  std::vector<ProcessInfo> found;
  for (const auto& entry : fs::directory_iterator("/proc")) {
    const std::string name = entry.path().filename().string();
    if (name.empty() || !std::all_of(name.begin(), name.end(), ::isdigit)) continue;
    if (auto info = read_process(std::stoi(name))) found.push_back(*info);
  }
  return found;
}

// The leader, every process descended from it, and every process still in its group (helpers
// that were handed to another parent).
std::vector<ProcessInfo> process_tree(pid_t leader) {
  const auto processes = all_processes();
  std::set<pid_t> members{leader};
  for (bool grew = true; grew;) {
    grew = false;
    for (const auto& info : processes) {
      if (members.contains(info.pid)) continue;
      if (members.contains(info.parent) || info.group == leader) {
        members.insert(info.pid);
        grew = true;
      }
    }
  }
  std::vector<ProcessInfo> tree;
  for (const auto& info : processes) {
    if (members.contains(info.pid) && info.state != 'Z') tree.push_back(info);
  }
  return tree;
}

struct Memory {
  double rss_mib = 0;
  double pss_mib = 0;
};

std::optional<Memory> read_memory(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/smaps_rollup");
  if (!in) return std::nullopt;
  // After the heading line of the summed mappings come lines such as "Pss:   1234 kB".
  Memory memory;
  for (std::string line; std::getline(in, line);) {
    std::istringstream fields(line);
    std::string key;
    long kib = 0;
    if (!(fields >> key >> kib)) continue;
    if (key == "Rss:") memory.rss_mib = static_cast<double>(kib) / 1024.0;
    if (key == "Pss:") memory.pss_mib = static_cast<double>(kib) / 1024.0;
  }
  return memory;
}

// The engine's helpers by their kernel names (the kernel keeps 15 bytes of a name).
std::string role_of(const ProcessInfo& info, pid_t leader) {
  if (info.pid == leader) return "program";
  if (info.name.starts_with("WebKitWebProces")) return "web";
  if (info.name.starts_with("WebKitNetworkPr")) return "network";
  if (info.name.starts_with("WebKitGPUProces")) return "gpu";
  return "other";  // sandbox launchers, proxies
}

bool process_gone(pid_t pid) {
  auto info = read_process(pid);
  return !info || info->state == 'Z' || info->state == 'X';
}

// ---------------------------------------------------------------------------------------------
// One start of one program.

struct Program {
  std::string label;
  std::string path;
  bool url_in_environment = false;  // the shell reads TALVO_DESKTOP_URL; the baseline its argument
};

struct Sample {
  bool ok = false;
  std::string failure;
  double page_request_ms = 0;  // spawn to the start page's request at the server
  double mapped_ms = -1;       // spawn to the first top-level window mapped
  double report_ms = 0;        // spawn to the first script's report at the server
  double page_clock_ms = 0;    // performance.now() when the first script ran
  double pss_mib = 0;
  double rss_mib = 0;
  int processes = 0;
  std::map<std::string, double> pss_by_role;
};

std::vector<std::string> child_environment(const support::UserFolders& folders,
                                           const std::string& display,
                                           const std::vector<std::string>& extra) {
  // This process's environment, minus everything that names the user's folders, displays, or a
  // variable a row sets itself.
  static const std::set<std::string, std::less<>> replaced{"HOME",
                                                           "XDG_CONFIG_HOME",
                                                           "XDG_DATA_HOME",
                                                           "XDG_CACHE_HOME",
                                                           "XDG_RUNTIME_DIR",
                                                           "XDG_STATE_HOME",
                                                           "DISPLAY",
                                                           "WAYLAND_DISPLAY",
                                                           "NO_AT_BRIDGE",
                                                           "TALVO_DESKTOP_URL",
                                                           "WEBKIT_DISABLE_DMABUF_RENDERER",
                                                           "DBUS_SESSION_BUS_ADDRESS"};
  std::vector<std::string> env;
  for (char** entry = environ; *entry != nullptr; ++entry) {
    std::string_view text = *entry;
    if (!replaced.contains(text.substr(0, text.find('=')))) env.emplace_back(text);
  }
  for (const auto& [name, value] : folders.variables()) env.push_back(name + "=" + value);
  env.push_back("DISPLAY=" + display);
  env.push_back("NO_AT_BRIDGE=1");
  env.insert(env.end(), extra.begin(), extra.end());
  return env;
}

class Runner {
 public:
  Runner(PageServer& server, MapWatcher& watcher, std::string display, int settle_ms)
      : server_(server), watcher_(watcher), display_(std::move(display)), settle_ms_(settle_ms) {}

  Sample start(const Program& program, const std::vector<std::string>& extra_env) {
    const int run = next_run_++;
    const std::string url = server_.page_url(run);
    support::UserFolders folders("talvo-startup-bench");
    fs::create_directories(folders.home());
    fs::create_directories(folders.config_home());
    fs::create_directories(folders.data_home());
    fs::create_directories(folders.cache_home());
    fs::create_directories(folders.runtime_dir());
    fs::permissions(folders.runtime_dir(), fs::perms::owner_all, fs::perm_options::replace);
    std::vector<std::string> extra = extra_env;
    if (program.url_in_environment) extra.push_back("TALVO_DESKTOP_URL=" + url);

    Sample sample;
    watcher_.reset();
    const auto spawned = Clock::now();
    const pid_t pid = support::spawn(
        {.program = program.path,
         .args = program.url_in_environment ? std::vector<std::string>{} : std::vector{url},
         .env = child_environment(folders, display_, extra),
         .stderr_path = folders.root() / "stderr.log"});
    if (pid < 0) {
      sample.failure = std::string("cannot start: ") + std::strerror(errno);
      return sample;
    }

    // Up to the report, then the settling time.
    const auto deadline = spawned + 30s;
    std::optional<Clock::time_point> settle_until;
    while (!settle_until || Clock::now() < *settle_until) {
      if (Clock::now() >= deadline) {
        sample.failure = "no report within 30 s";
        break;
      }
      if (support::wait_for_exit(pid, 0ms)) {
        sample.failure =
            "ended early; " +
            support::read_file(folders.root() / "stderr.log").value_or("").substr(0, 400);
        return sample;
      }
      pump(settle_until ? *settle_until : deadline);
      const Arrival* arrival = server_.arrival(run);
      if (!settle_until && arrival != nullptr && arrival->report) {
        settle_until = *arrival->report + std::chrono::milliseconds(settle_ms_);
      }
    }

    if (sample.failure.empty()) {
      const Arrival& arrival = *server_.arrival(run);
      sample.page_request_ms =
          arrival.page_request ? milliseconds_between(spawned, *arrival.page_request) : -1;
      sample.report_ms = milliseconds_between(spawned, *arrival.report);
      sample.page_clock_ms = arrival.page_clock_ms;
      if (watcher_.mapped()) sample.mapped_ms = milliseconds_between(spawned, *watcher_.mapped());
      const auto tree = process_tree(pid);
      for (const auto& info : tree) {
        auto memory = read_memory(info.pid);
        if (!memory) continue;
        sample.pss_mib += memory->pss_mib;
        sample.rss_mib += memory->rss_mib;
        sample.pss_by_role[role_of(info, pid)] += memory->pss_mib;
        ++sample.processes;
      }
      sample.ok = true;
    }
    stop(pid);
    return sample;
  }

 private:
  // Serves requests and watches the X server until `until`, or until something happened.
  void pump(Clock::time_point until) {
    std::vector<pollfd> entries;
    server_.add_poll_entries(entries);
    entries.push_back({watcher_.fd(), POLLIN, 0});
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now());
    const int timeout = static_cast<int>(std::clamp<long long>(left.count(), 0, 20));
    ::poll(entries.data(), entries.size(), timeout);
    watcher_.drain();
    server_.service();
  }

  // Ends the whole group, then waits until every helper of the run is gone, so that the next start
  // shares the machine with nothing left over.
  void stop(pid_t pid) {
    const auto tree = process_tree(pid);
    support::stop_group(pid);
    for (const auto& info : tree) ::kill(info.pid, SIGKILL);
    const auto deadline = Clock::now() + 10s;
    while (Clock::now() < deadline &&
           !std::all_of(tree.begin(), tree.end(),
                        [](const ProcessInfo& info) { return process_gone(info.pid); })) {
      pump(Clock::now() + 20ms);
    }
    // Let the X server and the window manager finish with the closed window.
    const auto quiet = Clock::now() + 300ms;
    while (Clock::now() < quiet) pump(quiet);
  }

  PageServer& server_;
  MapWatcher& watcher_;
  std::string display_;
  int settle_ms_;
  int next_run_ = 0;
};

// ---------------------------------------------------------------------------------------------
// Figures.

struct Spread {
  double median = 0, low_quartile = 0, high_quartile = 0, min = 0, max = 0;
};

Spread spread_of(std::vector<double> values) {
  Spread spread;
  if (values.empty()) return spread;
  std::sort(values.begin(), values.end());
  auto quantile = [&](double q) {
    const double at = q * static_cast<double>(values.size() - 1);
    const auto below = static_cast<size_t>(at);
    const size_t above = std::min(below + 1, values.size() - 1);
    return values[below] + (values[above] - values[below]) * (at - static_cast<double>(below));
  };
  spread.median = quantile(0.5);
  spread.low_quartile = quantile(0.25);
  spread.high_quartile = quantile(0.75);
  spread.min = values.front();
  spread.max = values.back();
  return spread;
}

std::vector<double> column(const std::vector<Sample>& samples,
                           const std::function<double(const Sample&)>& field) {
  std::vector<double> values;
  for (const auto& sample : samples) {
    if (sample.ok && field(sample) >= 0) values.push_back(field(sample));
  }
  return values;
}

std::string format(const char* pattern, double value) {
  char text[64];
  std::snprintf(text, sizeof text, pattern, value);
  return text;
}

struct Metric {
  std::string name;
  std::string unit;
  std::function<double(const Sample&)> field;
};

const std::vector<Metric>& metrics() {
  static const std::vector<Metric> list{
      {"spawn to page request", "ms", [](const Sample& s) { return s.page_request_ms; }},
      {"spawn to window mapped", "ms", [](const Sample& s) { return s.mapped_ms; }},
      {"spawn to first script report", "ms", [](const Sample& s) { return s.report_ms; }},
      {"page clock at first script", "ms", [](const Sample& s) { return s.page_clock_ms; }},
      {"PSS, all processes", "MiB", [](const Sample& s) { return s.pss_mib; }},
      {"RSS, all processes", "MiB", [](const Sample& s) { return s.rss_mib; }},
      {"  PSS program process", "MiB",
       [](const Sample& s) {
         return s.pss_by_role.contains("program") ? s.pss_by_role.at("program") : 0.0;
       }},
      {"  PSS web process", "MiB",
       [](const Sample& s) {
         return s.pss_by_role.contains("web") ? s.pss_by_role.at("web") : 0.0;
       }},
      {"  PSS network process", "MiB",
       [](const Sample& s) {
         return s.pss_by_role.contains("network") ? s.pss_by_role.at("network") : 0.0;
       }},
      {"  PSS GPU process", "MiB",
       [](const Sample& s) {
         return s.pss_by_role.contains("gpu") ? s.pss_by_role.at("gpu") : 0.0;
       }},
      {"  PSS other helpers", "MiB",
       [](const Sample& s) {
         return s.pss_by_role.contains("other") ? s.pss_by_role.at("other") : 0.0;
       }},
      {"processes", "", [](const Sample& s) { return static_cast<double>(s.processes); }},
  };
  return list;
}

void print_row_table(const std::string& row, const std::vector<Sample>& shell,
                     const std::vector<Sample>& bare) {
  std::printf("\n### %s\n\n", row.c_str());
  std::printf(
      "| Measure | Shell median (IQR; min-max) | Baseline median (IQR; min-max) | Ratio |\n");
  std::printf("|---|---|---|---|\n");
  for (const auto& metric : metrics()) {
    const auto a = column(shell, metric.field);
    const auto b = column(bare, metric.field);
    auto cell = [&](const std::vector<double>& values) -> std::string {
      if (values.empty()) return "n/a";
      const Spread s = spread_of(values);
      return format("%.1f", s.median) + " " + metric.unit + " (" + format("%.1f", s.low_quartile) +
             "-" + format("%.1f", s.high_quartile) + "; " + format("%.1f", s.min) + "-" +
             format("%.1f", s.max) + ")";
    };
    std::string ratio = "";
    if (!a.empty() && !b.empty() && spread_of(b).median > 0) {
      ratio = format("%.2fx", spread_of(a).median / spread_of(b).median);
    }
    std::printf("| %s | %s | %s | %s |\n", metric.name.c_str(), cell(a).c_str(), cell(b).c_str(),
                ratio.c_str());
  }
  auto failures = [](const std::vector<Sample>& samples) {
    return std::count_if(samples.begin(), samples.end(), [](const Sample& s) { return !s.ok; });
  };
  std::printf("\nStarts measured: shell %zu (%ld failed), baseline %zu (%ld failed)\n",
              shell.size(), static_cast<long>(failures(shell)), bare.size(),
              static_cast<long>(failures(bare)));
  for (const auto* samples : {&shell, &bare}) {
    for (const auto& sample : *samples) {
      if (!sample.ok) std::printf("  failure: %s\n", sample.failure.c_str());
    }
  }
}

std::string machine_summary() {
  utsname name{};
  ::uname(&name);
  long pages = ::sysconf(_SC_PHYS_PAGES);
  long page_size = ::sysconf(_SC_PAGESIZE);
  std::string cpu = "unknown";
  std::ifstream cpuinfo("/proc/cpuinfo");
  for (std::string line; std::getline(cpuinfo, line);) {
    if (line.starts_with("model name")) {
      cpu = line.substr(line.find(':') + 2);
      break;
    }
  }
  return std::to_string(std::thread::hardware_concurrency()) + " CPUs (" + cpu + "), " +
         format("%.1f", static_cast<double>(pages) * static_cast<double>(page_size) / (1 << 30)) +
         " GiB memory, " + name.sysname + " " + name.release;
}

}  // namespace

int main(int argc, char** argv) {
  auto parsed = parse_options(argc, argv);
  if (!parsed) {
    print_usage(argv[0]);
    return 2;
  }
  const Options options = *parsed;
  ::signal(SIGPIPE, SIG_IGN);

  const Program shell{"shell", TALVO_DESKTOP_BINARY, true};
  const Program bare{"baseline", BARE_WEBVIEW_BINARY, false};

  PageServer server;
  if (!server.error().empty()) {
    std::fprintf(stderr, "cannot listen on 127.0.0.1: %s\n", server.error().c_str());
    return 1;
  }

  support::UserFolders display_home("talvo-startup-display");
  fs::create_directories(display_home.home());
  std::vector<std::string> display_env{
      "PATH=" + std::string(std::getenv("PATH") ? std::getenv("PATH") : "/usr/bin:/bin"),
      "HOME=" + display_home.home().string()};
  auto xserver = support::XServer::start(
      {.width = 1920, .height = 1080, .env = display_env, .log = display_home.root() / "xvfb.log"});
  if (!xserver) {
    std::fprintf(stderr, "%s\n", xserver.error().c_str());
    return 1;
  }
  MapWatcher watcher(xserver->display());
  if (!watcher.ok()) {
    std::fprintf(stderr, "cannot open display %s\n", xserver->display().c_str());
    return 1;
  }

  pid_t window_manager = -1;
  if (options.window_manager) {
    display_env.push_back("DISPLAY=" + xserver->display());
    display_env.push_back("XDG_CONFIG_HOME=" + display_home.config_home().string());
    window_manager = support::spawn({.program = "openbox",
                                     .args = {"--sm-disable"},
                                     .env = display_env,
                                     .stderr_path = display_home.root() / "openbox.log"});
    // Ready once it has announced itself on the root window.
    Display* probe = XOpenDisplay(xserver->display().c_str());
    const Atom check = XInternAtom(probe, "_NET_SUPPORTING_WM_CHECK", False);
    bool ready = false;
    for (int i = 0; i < 200 && !ready; ++i) {
      Atom type = None;
      int format_bits = 0;
      unsigned long count = 0, remaining = 0;
      unsigned char* data = nullptr;
      ready =
          XGetWindowProperty(probe, DefaultRootWindow(probe), check, 0, 1, False, AnyPropertyType,
                             &type, &format_bits, &count, &remaining, &data) == Success &&
          count == 1;
      if (data != nullptr) XFree(data);
      if (!ready) std::this_thread::sleep_for(50ms);
    }
    XCloseDisplay(probe);
    if (!ready) {
      std::fprintf(stderr, "openbox did not start\n");
      return 1;
    }
  }

  Runner runner(server, watcher, xserver->display(), options.settle_ms);
  struct Row {
    std::string name;
    std::vector<std::string> env;
  };
  std::vector<Row> rows{{"Default environment", {}}};
  if (options.dmabuf_row) {
    rows.push_back(
        {"WEBKIT_DISABLE_DMABUF_RENDERER=1 for both", {"WEBKIT_DISABLE_DMABUF_RENDERER=1"}});
  }
  // Without a session bus, the toolkit's application object tries to launch one on X11 and fails;
  // a desktop has one. This row gives both programs a private bus of their own.
  pid_t bus = -1;
  if (options.bus_row) {
    const fs::path socket = display_home.runtime_dir() / "bus";
    fs::create_directories(display_home.runtime_dir());
    bus = support::spawn(
        {.program = "dbus-daemon",
         .args = {"--session", "--nofork", "--nopidfile", "--address=unix:path=" + socket.string()},
         .env = display_env,
         .stderr_path = display_home.root() / "dbus.log"});
    for (int i = 0; i < 200 && bus > 0 && !fs::exists(socket); ++i)
      std::this_thread::sleep_for(20ms);
    if (bus > 0 && fs::exists(socket)) {
      rows.push_back({"Private session bus for both",
                      {"DBUS_SESSION_BUS_ADDRESS=unix:path=" + socket.string()}});
    } else {
      std::fprintf(stderr, "no session bus row: dbus-daemon did not start\n");
    }
  }

  std::printf("# Start-up benchmark\n\nMachine: %s\n", machine_summary().c_str());
  std::printf(
      "Display: Xvfb %s%s; %d starts per program and row (after %d warm-up), alternating; "
      "memory sampled %d ms after the report\n",
      xserver->display().c_str(), options.window_manager ? " with openbox" : " alone", options.runs,
      options.warmup, options.settle_ms);
  std::fflush(stdout);

  std::ofstream csv;
  if (!options.csv.empty()) {
    csv.open(options.csv);
    csv << "row,program,run,ok,page_request_ms,mapped_ms,report_ms,page_clock_ms,pss_mib,rss_mib,"
           "processes,pss_program,pss_web,pss_network,pss_gpu,pss_other\n";
  }
  for (const auto& row : rows) {
    for (int i = 0; i < options.warmup; ++i) {
      (void)runner.start(shell, row.env);
      (void)runner.start(bare, row.env);
    }
    std::vector<Sample> shell_samples, bare_samples;
    for (int i = 0; i < options.runs; ++i) {
      // Alternate which program goes first, so that neither always follows the other.
      const bool shell_first = i % 2 == 0;
      for (int turn = 0; turn < 2; ++turn) {
        const bool is_shell = (turn == 0) == shell_first;
        Sample sample = runner.start(is_shell ? shell : bare, row.env);
        std::fprintf(stderr, "%s %s #%d: %s report %.0f ms, PSS %.0f MiB\n", row.name.c_str(),
                     is_shell ? "shell" : "baseline", i, sample.ok ? "ok" : sample.failure.c_str(),
                     sample.report_ms, sample.pss_mib);
        if (csv) {
          auto role = [&](const char* name) {
            return sample.pss_by_role.contains(name) ? sample.pss_by_role.at(name) : 0.0;
          };
          csv << '"' << row.name << "\"," << (is_shell ? "shell" : "baseline") << ',' << i << ','
              << sample.ok << ',' << sample.page_request_ms << ',' << sample.mapped_ms << ','
              << sample.report_ms << ',' << sample.page_clock_ms << ',' << sample.pss_mib << ','
              << sample.rss_mib << ',' << sample.processes << ',' << role("program") << ','
              << role("web") << ',' << role("network") << ',' << role("gpu") << ',' << role("other")
              << '\n';
        }
        (is_shell ? shell_samples : bare_samples).push_back(std::move(sample));
      }
    }
    print_row_table(row.name, shell_samples, bare_samples);
    std::fflush(stdout);
  }

  if (bus > 0) support::stop_group(bus);
  if (window_manager > 0) support::stop_group(window_manager);
  return 0;
}
