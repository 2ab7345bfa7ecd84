// Whole-program start-up, memory and frame-pacing benchmark: starts the shipped shell, a bare
// WebKitGTK window and, when it is installed, a Chromium app window in turn, each with fresh HOME
// and XDG folders, on a private X server with a window manager, against a local HTTP server on
// 127.0.0.1:3001, an origin the shell grants its bridge to (run it in a network namespace of its
// own, or with the port free). Every page checks that it got a working WebGL context first; a
// start whose page has none fails the run.
//
// Scenarios:
//  - start: spawn to the page's first inline script reporting back, and the memory of the program
//    and all its helper processes two seconds later, while the page runs hot script: RSS by
//    process and by kind of mapping (the figure to compare with the bare programs) and PSS (the
//    one to compare with Chromium, measured with no other Chromium running);
//  - game: a game-like page that loads 40 images into WebGL textures, served with cache headers;
//    started twice with the same folders (cold, then warm disk cache): time to all assets loaded,
//    asset requests that reached the server, memory once loaded;
//  - pacing: a WebGL animation for ten seconds: the worst 1 % of requestAnimationFrame intervals,
//    also while the page emits 300 and 1,000 events a second to its own listener, and while the
//    window moves 60 times a second and the page hears of each move;
//  - events: the page emits a burst of events to its own listener at once: deliveries a second
//    and the time from an emit to its listener;
//  - packages (with --appimage and --deb): the start row for the AppImage, mounted by its own
//    runtime, against the Debian package's program (unpacked, on the system's libraries),
//    interleaved.
//
// Every start also times the window becoming visible: from the spawn to the moment the program's
// own top-level window (the one whose _NET_WM_PID is the spawned process) is viewable and five
// points of its content area show something other than the root window's sentinel colour, that
// is, the program has painted its window. The same definition holds for every program.
//
// It measures and prints; it passes or fails nothing.
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <arpa/inet.h>
#include <fcntl.h>
#include <gdk-pixbuf/gdk-pixbuf.h>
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
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "support/display.h"
#include "support/files.h"
#include "support/process.h"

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
  int runs = 7;    // measured starts per program and row
  int warmup = 1;  // starts per program and row before measuring, not counted
  int settle_ms = 2000;
  int end_settle_ms = 500;  // the same after a pacing or events page's final report
  bool window_manager = true;
  bool dmabuf_row = true;  // a start row with WEBKIT_DISABLE_DMABUF_RENDERER=1 for the engine
  bool bus_row = true;     // a start row with a private D-Bus session bus, as on a desktop
  std::set<std::string> scenarios{"start", "game", "pacing", "events"};
  std::string chromium{};  // empty: look for "chromium" on PATH
  bool no_chromium = false;
  int pacing_seconds = 10;
  std::vector<int> rates{0, 300, 1000};  // events a second the pacing page emits to itself
  int burst = 2000;                      // events the events page emits at once
  // Keep the driver's own session bus (run it under dbus-run-session) for every program and row,
  // instead of giving them none.
  bool session_bus = false;
  std::string csv{};
  // Other builds of the shell to measure beside this one, as LABEL=PATH (levers on and off).
  std::vector<std::pair<std::string, std::string>> other_shells{};
  // The packaged shell: the AppImage file and the .deb's program, for the packages row.
  std::string appimage{};
  std::string deb{};
};

void print_usage(const char* program) {
  std::printf(
      "usage: %s [--runs N] [--warmup N] [--settle-ms MS] [--no-wm] [--default-only] "
      "[--no-dmabuf-row] [--no-bus-row] [--session-bus] [--scenarios start,game,pacing,events] "
      "[--chromium PATH | --no-chromium] [--pacing-seconds S] [--rates R,R,...] [--burst N] "
      "[--also-shell LABEL=PATH] [--appimage FILE --deb PROGRAM] [--csv FILE]\n",
      program);
}

std::optional<Options> parse_options(int argc, char** argv) {
  Options options;
  for (int i = 1; i < argc; ++i) {
    std::string_view arg = argv[i];
    auto value = [&]() -> const char* { return i + 1 < argc ? argv[++i] : nullptr; };
    if (arg == "--runs" || arg == "--warmup" || arg == "--settle-ms" || arg == "--csv" ||
        arg == "--scenarios" || arg == "--chromium" || arg == "--pacing-seconds" ||
        arg == "--also-shell" || arg == "--rates" || arg == "--burst" || arg == "--appimage" ||
        arg == "--deb") {
      const char* text = value();
      if (text == nullptr) return std::nullopt;
      if (arg == "--appimage" || arg == "--deb") {
        (arg == "--deb" ? options.deb : options.appimage) = text;
        continue;
      }
      if (arg == "--csv") {
        options.csv = text;
        continue;
      }
      if (arg == "--chromium") {
        options.chromium = text;
        continue;
      }
      if (arg == "--also-shell") {
        const std::string_view pair = text;
        const auto equals = pair.find('=');
        if (equals == std::string_view::npos || equals == 0) return std::nullopt;
        options.other_shells.emplace_back(pair.substr(0, equals), pair.substr(equals + 1));
        continue;
      }
      if (arg == "--scenarios") {
        options.scenarios.clear();
        std::stringstream list{std::string(text)};
        for (std::string item; std::getline(list, item, ',');) {
          if (item != "start" && item != "game" && item != "pacing" && item != "events" &&
              item != "packages") {
            return std::nullopt;
          }
          options.scenarios.insert(item);
        }
        continue;
      }
      if (arg == "--rates") {
        options.rates.clear();
        std::stringstream list{std::string(text)};
        for (std::string item; std::getline(list, item, ',');) {
          const int rate = std::atoi(item.c_str());
          if (rate < 0 || rate > 10000) return std::nullopt;
          options.rates.push_back(rate);
        }
        continue;
      }
      const int number = std::atoi(text);
      if (number < 0) return std::nullopt;
      if (arg == "--runs") options.runs = std::max(1, number);
      if (arg == "--warmup") options.warmup = number;
      if (arg == "--settle-ms") options.settle_ms = number;
      if (arg == "--pacing-seconds") options.pacing_seconds = std::max(1, number);
      if (arg == "--burst") options.burst = std::max(1, number);
    } else if (arg == "--no-wm") {
      options.window_manager = false;
    } else if (arg == "--default-only") {
      options.dmabuf_row = false;
      options.bus_row = false;
    } else if (arg == "--no-dmabuf-row") {
      options.dmabuf_row = false;
    } else if (arg == "--no-bus-row") {
      options.bus_row = false;
    } else if (arg == "--session-bus") {
      options.session_bus = true;
    } else if (arg == "--no-chromium") {
      options.no_chromium = true;
    } else {
      return std::nullopt;
    }
  }
  return options;
}

std::optional<std::string> find_on_path(const std::string& name) {
  if (name.find('/') != std::string::npos) {
    return ::access(name.c_str(), X_OK) == 0 ? std::optional(name) : std::nullopt;
  }
  const char* path = std::getenv("PATH");
  std::stringstream dirs{std::string(path != nullptr ? path : "/usr/bin:/bin")};
  for (std::string dir; std::getline(dirs, dir, ':');) {
    const std::string candidate = dir + "/" + name;
    if (::access(candidate.c_str(), X_OK) == 0) return candidate;
  }
  return std::nullopt;
}
// ---------------------------------------------------------------------------------------------
// The pages. Every page's first inline script makes a WebGL context and reports whether it got
// one, together with its performance.now(); the game and pacing pages then report once more when
// their work is done, with their figures in the query.

std::string first_script(int run) {
  return "<script>(function(){var c=document.createElement('canvas');c.width=640;c.height=400;"
         "var gl=c.getContext('webgl');window.__canvas=c;window.__gl=gl;"
         "fetch('/report/" +
         std::to_string(run) +
         "?t='+performance.now()+'&webgl='+(gl?1:0),{cache:'no-store'});})();</script>\n";
}

std::string page_head(int run, const char* title) {
  return std::string("<!doctype html>\n<html><head><meta charset=\"utf-8\"><title>") + title +
         "</title>\n" + first_script(run) +
         "</head><body style=\"margin:0;background:#202020;color:#e0e0e0\">"
         "<p id=\"status\">Started.</p>\n";
}

constexpr const char* kGlHelpers = R"JS(
function program(gl, vs, fs) {
  function shader(type, text) {
    var s = gl.createShader(type); gl.shaderSource(s, text); gl.compileShader(s); return s;
  }
  var p = gl.createProgram();
  gl.attachShader(p, shader(gl.VERTEX_SHADER, vs));
  gl.attachShader(p, shader(gl.FRAGMENT_SHADER, fs));
  gl.linkProgram(p); gl.useProgram(p);
  var quad = gl.createBuffer();
  gl.bindBuffer(gl.ARRAY_BUFFER, quad);
  gl.bufferData(gl.ARRAY_BUFFER, new Float32Array([-1,-1, 1,-1, -1,1, 1,1]), gl.STATIC_DRAW);
  var at = gl.getAttribLocation(p, 'p');
  gl.enableVertexAttribArray(at); gl.vertexAttribPointer(at, 2, gl.FLOAT, false, 0, 0);
  return p;
}
function done(run, query) { fetch('/done/' + run + '?' + query, {cache: 'no-store'}); }
function quantile(values, f) {
  var s = values.slice().sort(function (a, b) { return a - b; });
  return s.length ? s[Math.min(s.length - 1, Math.floor(f * (s.length - 1)))] : -1;
}
document.body.appendChild(window.__canvas);
)JS";

// The page's events to its own listener: through the bridge's event API in the shell, through the
// engine's script message handler and one evaluate back in the bare program (--echo). Null in a
// browser, which has neither.
constexpr const char* kSelfEvents = R"JS(
var selfEvents = (function () {
  var api = window.__BRIDGE__;
  if (api) {
    return {
      listen: function (f) { return api.event.listen('bench-tick', f); },
      emit: function (payload) { api.event.emit('bench-tick', payload).catch(function () {}); }
    };
  }
  var handlers = window.webkit && window.webkit.messageHandlers;
  if (handlers && handlers.bench) {
    return {
      listen: function (f) { window.__bench_echo = f; return Promise.resolve(); },
      emit: function (payload) { handlers.bench.postMessage(payload); }
    };
  }
  return null;
})();
)JS";

constexpr int kGameAssets = 40;
constexpr int kAssetSide = 192;  // noise PNGs of about 110 KB each

std::string game_page(int run, int pair) {
  return page_head(run, "Game") + "<script>" + kGlHelpers + "var RUN=" + std::to_string(run) +
         ", PAIR=" + std::to_string(pair) + ", N=" + std::to_string(kGameAssets) + ";\n" +
         R"JS(
var gl = window.__gl, loaded = 0, failed = 0, textures = [];
var p = program(gl,
  'attribute vec2 p; varying vec2 uv; uniform vec2 o;' +
  'void main(){ uv = p * 0.5 + 0.5; gl_Position = vec4(p * 0.1 + o, 0.0, 1.0); }',
  'precision mediump float; varying vec2 uv; uniform sampler2D s;' +
  'void main(){ gl_FragColor = texture2D(s, uv); }');
var offset = gl.getUniformLocation(p, 'o');
function finish() {
  gl.clearColor(0.1, 0.1, 0.1, 1); gl.clear(gl.COLOR_BUFFER_BIT);
  textures.forEach(function (t, i) {
    gl.bindTexture(gl.TEXTURE_2D, t);
    gl.uniform2f(offset, -0.9 + (i % 8) * 0.225, 0.8 - Math.floor(i / 8) * 0.3);
    gl.drawArrays(gl.TRIANGLE_STRIP, 0, 4);
  });
  requestAnimationFrame(function () {
    done(RUN, 't=' + performance.now() + '&loaded=' + loaded + '&failed=' + failed);
  });
}
function settle() { if (loaded + failed === N) finish(); }
for (var i = 0; i < N; ++i) {
  var img = new Image();
  img.onload = function () {
    var t = gl.createTexture();
    gl.bindTexture(gl.TEXTURE_2D, t);
    gl.texImage2D(gl.TEXTURE_2D, 0, gl.RGBA, gl.RGBA, gl.UNSIGNED_BYTE, this);
    gl.texParameteri(gl.TEXTURE_2D, gl.TEXTURE_MIN_FILTER, gl.LINEAR);
    textures.push(t); loaded++; settle();
  };
  img.onerror = function () { failed++; settle(); };
  img.src = '/asset/' + PAIR + '/' + i + '.png';
}
</script></body></html>
)JS";
}

std::string pacing_page(int run, int seconds, int rate) {
  return page_head(run, "Pacing") + "<script>" + kGlHelpers + kSelfEvents +
         "var RUN=" + std::to_string(run) + ", SECONDS=" + std::to_string(seconds) +
         ", RATE=" + std::to_string(rate) + ";\n" + R"JS(
var gl = window.__gl, events = 0, measuring = false, finished = false;
// The page's own events: RATE a second, emitted from a 5 ms timer in the batches owed so far.
var emitted = 0, sentMeasured = 0, heardMeasured = 0, latencies = [];
function heardSelf(e) {
  if (!measuring) return;
  heardMeasured++;
  latencies.push(performance.now() - e.payload.t);
}
if (RATE > 0 && selfEvents) {
  selfEvents.listen(heardSelf).then(function () {
    var begin = performance.now();
    var timer = setInterval(function () {
      if (finished) { clearInterval(timer); return; }
      var now = performance.now();
      for (var owed = Math.floor((now - begin) * RATE / 1000) - emitted; owed > 0; --owed) {
        emitted++;
        if (measuring) sentMeasured++;
        selfEvents.emit({i: emitted, t: now});
      }
    }, 5);
  });
}
function heard() { events++; }
// The shell delivers its window events to a bridge listener; the bare program calls this global.
window.__bench_event = heard;
var bridge = window.__BRIDGE_INTERNALS__;
if (bridge) {
  bridge.invoke('plugin:event|listen', {event: 'bridge://move', target: {kind: 'Any'},
                                        handler: bridge.transformCallback(heard)})
      .catch(function () {});
}
var p = program(gl,
  'attribute vec2 p; uniform vec2 o; uniform float a;' +
  'void main(){ float c = cos(a), s = sin(a);' +
  ' gl_Position = vec4(mat2(c, -s, s, c) * p * 0.08 + o, 0.0, 1.0); }',
  'precision mediump float; uniform vec3 k; void main(){ gl_FragColor = vec4(k, 1.0); }');
var offset = gl.getUniformLocation(p, 'o'), angle = gl.getUniformLocation(p, 'a'),
    colour = gl.getUniformLocation(p, 'k');
var start = 0, last = 0, intervals = [];
function draw(t) {
  gl.clearColor(0.05, 0.05, 0.08, 1); gl.clear(gl.COLOR_BUFFER_BIT);
  for (var i = 0; i < 200; ++i) {
    gl.uniform2f(offset, Math.sin(t / 900 + i) * 0.9, Math.cos(t / 700 + i * 1.3) * 0.9);
    gl.uniform1f(angle, t / 300 + i);
    gl.uniform3f(colour, (i % 7) / 7, (i % 5) / 5, (i % 3) / 3);
    gl.drawArrays(gl.TRIANGLE_STRIP, 0, 4);
  }
}
function report() {
  finished = true;
  done(RUN, 'frames=' + intervals.length + '&p50=' + quantile(intervals, 0.5) +
            '&p99=' + quantile(intervals, 0.99) + '&max=' + quantile(intervals, 1) +
            '&events=' + events + '&sent=' + sentMeasured + '&heard=' + heardMeasured +
            '&lat50=' + quantile(latencies, 0.5) + '&lat99=' + quantile(latencies, 0.99));
}
function frame(t) {
  if (!start) start = t;
  // The first second is warm-up (shaders, first composites); the measured window follows.
  measuring = t - start > 1000;
  if (last && measuring) intervals.push(t - last);
  last = t;
  draw(t);
  if (t - start < 1000 + SECONDS * 1000) requestAnimationFrame(frame); else report();
}
requestAnimationFrame(frame);
</script></body></html>
)JS";
}

// The page's own events without a frame loop: first SERIAL one at a time, each emitted once the
// one before was heard (the mean time from an emit to its listener: the page clock is too coarse
// to time one), then BURST emitted at once (deliveries a second, from the first emit to the last
// delivery).
std::string events_page(int run, int burst) {
  return page_head(run, "Events") + "<script>" + kGlHelpers + kSelfEvents +
         "var RUN=" + std::to_string(run) + ", BURST=" + std::to_string(burst) + ";\n" + R"JS(
var SERIAL = 200, phase = 'serial', count = 0, serialStart = 0, trip = 0, burstStart = 0;
function finish(query) { done(RUN, query); }
function emitOne() { selfEvents.emit({i: count, t: performance.now()}); }
function heard(e) {
  var now = performance.now();
  if (phase === 'serial') {
    if (++count < SERIAL) { emitOne(); return; }
    trip = (now - serialStart) / SERIAL;
    phase = 'burst'; count = 0;
    setTimeout(function () {
      burstStart = performance.now();
      for (var i = 0; i < BURST; ++i) selfEvents.emit({i: i, t: burstStart});
    }, 200);
  } else if (++count === BURST) {
    var seconds = (now - burstStart) / 1000;
    finish('trip=' + trip + '&heard=' + count + '&rate=' + (count / seconds) + '&burst_ms=' + (seconds * 1000));
  }
}
if (!selfEvents) {
  finish('heard=-1');
} else {
  selfEvents.listen(heard).then(function () {
    setTimeout(function () { serialStart = performance.now(); emitOne(); }, 500);
  });
}
</script></body></html>
)JS";
}

// After its first script the start page keeps a game's kind of work going, every frame: a few
// milliseconds of number crunching over typed arrays and objects. Memory is sampled while it runs,
// so the engine's optimising compilers are awake in every program, as they are under a game; an
// idle page would show a share of the shell that a game never sees.
std::string start_page(int run) {
  return page_head(run, "Start-up") + R"JS(<script>
var bodies = [], N = 2000, grid = new Float64Array(64 * 64);
for (var i = 0; i < N; ++i) bodies.push({x: i % 97, y: i % 89, vx: (i % 7) - 3, vy: (i % 5) - 2});
function step() {
  for (var k = 0; k < 8; ++k) {
    grid.fill(0);
    for (var i = 0; i < N; ++i) {
      var b = bodies[i];
      b.x += b.vx * 0.1; b.y += b.vy * 0.1;
      if (b.x < 0 || b.x > 100) b.vx = -b.vx;
      if (b.y < 0 || b.y > 100) b.vy = -b.vy;
      grid[((b.x * 0.63) | 0) * 64 + ((b.y * 0.63) | 0)] += Math.sqrt(b.vx * b.vx + b.vy * b.vy);
    }
  }
  document.getElementById('status').textContent = 'Running ' + grid[0].toFixed(1);
  requestAnimationFrame(step);
}
requestAnimationFrame(step);
</script></body></html>
)JS";
}

// Incompressible images, so that the transfer and the decode are real work.
std::vector<std::string> make_assets() {
  std::vector<std::string> assets;
  std::mt19937 random(7);
  for (int i = 0; i < kGameAssets; ++i) {
    GdkPixbuf* pixbuf = gdk_pixbuf_new(GDK_COLORSPACE_RGB, TRUE, 8, kAssetSide, kAssetSide);
    guchar* pixels = gdk_pixbuf_get_pixels(pixbuf);
    const int stride = gdk_pixbuf_get_rowstride(pixbuf);
    for (int y = 0; y < kAssetSide; ++y) {
      for (int x = 0; x < kAssetSide * 4; ++x) {
        pixels[y * stride + x] = static_cast<guchar>(x % 4 == 3 ? 255 : random() & 0xff);
      }
    }
    gchar* buffer = nullptr;
    gsize size = 0;
    if (gdk_pixbuf_save_to_buffer(pixbuf, &buffer, &size, "png", nullptr, nullptr)) {
      assets.emplace_back(buffer, size);
      g_free(buffer);
    }
    g_object_unref(pixbuf);
  }
  return assets;
}

// ---------------------------------------------------------------------------------------------
// The local HTTP server: GET /page/ID, /game/ID?pair=P and /pace/ID?s=S answer the pages, GET
// /asset/P/N.png an image with cache headers, GET /report/ID and /done/ID record what the page
// reported; anything else is a 404. Each answer closes its connection. The server is polled from
// the driver's one loop, so that every arrival gets its time stamp the moment it is read.

struct Arrival {
  std::optional<Clock::time_point> page_request;
  std::optional<Clock::time_point> report;
  double page_clock_ms = -1;  // performance.now() in the page's first script
  int webgl = -1;             // whether the first script got a WebGL context
  std::optional<Clock::time_point> done;
  std::map<std::string, double> figures;  // what the second report carried
};

std::map<std::string, double> parse_query(const std::string& query) {
  std::map<std::string, double> fields;
  std::stringstream items(query);
  for (std::string item; std::getline(items, item, '&');) {
    const auto equals = item.find('=');
    if (equals == std::string::npos) continue;
    fields[item.substr(0, equals)] = std::atof(item.c_str() + equals + 1);
  }
  return fields;
}

class PageServer {
 public:
  PageServer() : assets_(make_assets()) {
    listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    const int reuse = 1;
    if (listener_ >= 0) ::setsockopt(listener_, SOL_SOCKET, SO_REUSEADDR, &reuse, sizeof reuse);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // The shell gives its bridge only to the origins it grants, 127.0.0.1:3001 among them, so
    // that the shell's pages carry the scripts they carry for a page developer.
    address.sin_port = htons(3001);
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
    for (auto& [fd, client] : clients_) ::close(fd);
    if (listener_ >= 0) ::close(listener_);
  }
  PageServer(const PageServer&) = delete;
  PageServer& operator=(const PageServer&) = delete;

  const std::string& error() const { return error_; }
  std::string origin() const { return "http://127.0.0.1:" + std::to_string(port_); }
  std::size_t asset_bytes() const {
    std::size_t total = 0;
    for (const auto& asset : assets_) total += asset.size();
    return total;
  }
  // Asset requests answered so far, over the whole run.
  long asset_requests() const { return asset_requests_; }

  void add_poll_entries(std::vector<pollfd>& entries) const {
    entries.push_back({listener_, POLLIN, 0});
    for (const auto& [fd, client] : clients_) {
      entries.push_back({fd, static_cast<short>(client.out.empty() ? POLLIN : POLLOUT), 0});
    }
  }

  // Accepts, reads and writes whatever is ready; called after every poll.
  void service() {
    for (;;) {
      const int client = ::accept4(listener_, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
      if (client < 0) break;
      clients_[client];
    }
    std::vector<int> finished;
    for (auto& [fd, client] : clients_) {
      if (client.out.empty()) {
        char chunk[4096];
        for (;;) {
          const ssize_t got = ::read(fd, chunk, sizeof chunk);
          if (got > 0) {
            client.in.append(chunk, static_cast<size_t>(got));
            continue;
          }
          if (got == 0 || (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)) {
            finished.push_back(fd);
          }
          break;
        }
        if (client.in.find("\r\n\r\n") != std::string::npos) client.out = answer(client.in);
      }
      while (!client.out.empty() && client.written < client.out.size()) {
        const ssize_t put =
            ::write(fd, client.out.data() + client.written, client.out.size() - client.written);
        if (put <= 0) {
          if (put < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) {
            finished.push_back(fd);
          }
          break;
        }
        client.written += static_cast<size_t>(put);
      }
      if (!client.out.empty() && client.written == client.out.size()) finished.push_back(fd);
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
  struct Client {
    std::string in;
    std::string out;
    std::size_t written = 0;
  };

  std::string answer(const std::string& request) {
    const auto now = Clock::now();
    std::istringstream line(request.substr(0, request.find("\r\n")));
    std::string method, target;
    line >> method >> target;
    std::string status = "404 Not Found";
    std::string type = "text/plain";
    std::string cache = "Cache-Control: no-store\r\n";
    std::string body = "not found\n";
    const std::string path = target.substr(0, target.find('?'));
    const std::string query =
        target.find('?') == std::string::npos ? "" : target.substr(target.find('?') + 1);
    auto run_of = [&](std::string_view prefix) -> std::optional<int> {
      if (!path.starts_with(prefix)) return std::nullopt;
      return std::atoi(path.c_str() + prefix.size());
    };
    auto html = [&](int run, std::string text) {
      auto& arrival = arrivals_[run];
      if (!arrival.page_request) arrival.page_request = now;
      status = "200 OK";
      type = "text/html; charset=utf-8";
      body = std::move(text);
    };
    const auto fields = parse_query(query);
    auto field = [&](const char* name, int otherwise) {
      return fields.contains(name) ? static_cast<int>(fields.at(name)) : otherwise;
    };
    if (method != "GET") {
      // Nothing but GET is served.
    } else if (auto run = run_of("/page/")) {
      html(*run, start_page(*run));
    } else if (auto game = run_of("/game/")) {
      html(*game, game_page(*game, field("pair", 0)));
    } else if (auto pace = run_of("/pace/")) {
      html(*pace, pacing_page(*pace, field("s", 10), field("rate", 0)));
    } else if (auto events = run_of("/events/")) {
      html(*events, events_page(*events, field("n", 2000)));
    } else if (path.starts_with("/asset/")) {
      const auto slash = path.rfind('/');
      const int index = std::atoi(path.c_str() + slash + 1);
      if (index >= 0 && index < static_cast<int>(assets_.size())) {
        ++asset_requests_;
        status = "200 OK";
        type = "image/png";
        cache =
            "Cache-Control: public, max-age=31536000, immutable\r\n"
            "Last-Modified: Mon, 01 Jun 2026 00:00:00 GMT\r\nETag: \"asset-" +
            std::to_string(index) + "\"\r\n";
        body = assets_[static_cast<size_t>(index)];
      }
    } else if (auto reported = run_of("/report/")) {
      auto& arrival = arrivals_[*reported];
      if (!arrival.report) {
        arrival.report = now;
        arrival.page_clock_ms = fields.contains("t") ? fields.at("t") : -1;
        arrival.webgl = field("webgl", -1);
      }
      status = "204 No Content";
      body.clear();
    } else if (auto finished = run_of("/done/")) {
      auto& arrival = arrivals_[*finished];
      if (!arrival.done) {
        arrival.done = now;
        arrival.figures = fields;
      }
      status = "204 No Content";
      body.clear();
    }
    return "HTTP/1.1 " + status + "\r\nContent-Type: " + type + "\r\n" + cache +
           "Connection: close\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" +
           body;
  }

  std::vector<std::string> assets_;
  int listener_ = -1;
  std::uint16_t port_ = 0;
  std::string error_;
  std::map<int, Client> clients_;
  std::map<int, Arrival> arrivals_;
  long asset_requests_ = 0;
};

// ---------------------------------------------------------------------------------------------
// Watching the X server for the program's window: the first top-level window mapped after the
// spawn (a window manager's frame, or the window itself without one).

class MapWatcher {
 public:
  explicit MapWatcher(const std::string& display_name) {
    display_ = XOpenDisplay(display_name.c_str());
    if (display_ == nullptr) return;
    // A program's window may go away between two requests about it; that is no reason to end.
    XSetErrorHandler(+[](Display*, XErrorEvent*) { return 0; });
    XSelectInput(display_, DefaultRootWindow(display_), SubstructureNotifyMask);
    // A colour no program paints: a content area that still shows it is not painted yet.
    XSetWindowBackground(display_, DefaultRootWindow(display_), kSentinel);
    XClearWindow(display_, DefaultRootWindow(display_));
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

  // Whether the top-level window of process `pid` is viewable and painted: five points of its
  // content area (the centre and the centres of its quarters), read from the screen, no longer
  // show the sentinel colour. A window that keeps no background of its own shows what lies below
  // it until its first paint, and a window that has one is filled with it by the X server: both
  // count once they differ from the root's colour.
  bool painted(pid_t pid) {
    if (!client_ || client_pid_ != pid) {
      client_pid_ = pid;
      client_ = client_of(pid);
      if (*client_ == 0) client_.reset();
      if (!client_) return false;
    }
    XWindowAttributes attributes{};
    if (XGetWindowAttributes(display_, *client_, &attributes) == 0 ||
        attributes.map_state != IsViewable || attributes.width < 4 || attributes.height < 4) {
      return false;
    }
    int left = 0, top = 0;
    Window child = 0;
    const Window root = DefaultRootWindow(display_);
    if (!XTranslateCoordinates(display_, *client_, root, 0, 0, &left, &top, &child)) return false;
    const int screen_width = DisplayWidth(display_, DefaultScreen(display_));
    const int screen_height = DisplayHeight(display_, DefaultScreen(display_));
    constexpr double kPoints[5][2] = {
        {0.5, 0.5}, {0.25, 0.25}, {0.75, 0.25}, {0.25, 0.75}, {0.75, 0.75}};
    for (const auto& point : kPoints) {
      const int x = left + static_cast<int>(point[0] * attributes.width);
      const int y = top + static_cast<int>(point[1] * attributes.height);
      if (x < 0 || y < 0 || x >= screen_width || y >= screen_height) return false;
      XImage* image = XGetImage(display_, root, x, y, 1, 1, AllPlanes, ZPixmap);
      if (image == nullptr) return false;
      const unsigned long pixel = XGetPixel(image, 0, 0) & 0xffffff;
      XDestroyImage(image);
      if (pixel == kSentinel) return false;
    }
    return true;
  }
  void forget_client() { client_.reset(); }

  // The top-level client window of process `pid` as the window manager lists it, or 0.
  unsigned long client_of(pid_t pid) {
    const Atom list = XInternAtom(display_, "_NET_CLIENT_LIST", False);
    const Atom wm_pid = XInternAtom(display_, "_NET_WM_PID", False);
    unsigned long found = 0;
    for (Window window : window_property(DefaultRootWindow(display_), list, XA_WINDOW)) {
      const auto owners = window_property(window, wm_pid, XA_CARDINAL);
      if (!owners.empty() && static_cast<pid_t>(owners.front()) == pid) found = window;
    }
    return found;
  }
  void move(unsigned long window, int x, int y) {
    XMoveWindow(display_, window, x, y);
    XFlush(display_);
  }

 private:
  std::vector<unsigned long> window_property(Window window, Atom property, Atom type) {
    std::vector<unsigned long> values;
    Atom actual = None;
    int format_bits = 0;
    unsigned long count = 0, remaining = 0;
    unsigned char* data = nullptr;
    if (XGetWindowProperty(display_, window, property, 0, 4096, False, type, &actual, &format_bits,
                           &count, &remaining, &data) == Success &&
        data != nullptr && format_bits == 32) {
      const auto* items = reinterpret_cast<const unsigned long*>(data);
      values.assign(items, items + count);
    }
    if (data != nullptr) XFree(data);
    return values;
  }

  static constexpr unsigned long kSentinel = 0xff00ff;

  Display* display_ = nullptr;
  std::optional<Clock::time_point> mapped_;
  std::optional<unsigned long> client_;
  pid_t client_pid_ = 0;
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
  std::map<std::string, double> rss_by_kind;  // MiB by the kind of mapping, see mapping_kind
};

// What a mapping holds, from its line in /proc/PID/smaps ("start-end perms offset dev inode
// [path]"): memory of the process's own ("anonymous": heap, stacks, the engine's JIT pools and
// garbage-collected heap), memory shared by name ("shared memory": memfd, /dev/shm, SysV), or a
// file's pages, executable ("code": libraries, mostly the engine) or not ("file data").
std::string mapping_kind(const std::string& heading) {
  std::istringstream fields(heading);
  std::string range, perms, offset, device, inode, path;
  fields >> range >> perms >> offset >> device >> inode;
  std::getline(fields >> std::ws, path);
  if (path.starts_with("/memfd:") || path.starts_with("/dev/shm/") || path.starts_with("/SYSV")) {
    return "shared memory";
  }
  if (inode == "0" || path.empty() || path.starts_with("[")) return "anonymous";
  return perms.find('x') != std::string::npos ? "code" : "file data";
}

std::optional<Memory> read_memory(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/smaps");
  if (!in) return std::nullopt;
  // Each mapping's heading line is followed by lines such as "Rss:   1234 kB"; a heading's first
  // field is an address range, which holds a '-', where a figure's is a key ending in ':'.
  Memory memory;
  std::string kind = "anonymous";
  for (std::string line; std::getline(in, line);) {
    std::istringstream fields(line);
    std::string key;
    if (!(fields >> key)) continue;
    if (!key.ends_with(':')) {
      kind = mapping_kind(line);
      continue;
    }
    long kib = 0;
    if (!(fields >> kib)) continue;
    const double mib = static_cast<double>(kib) / 1024.0;
    if (key == "Rss:") {
      memory.rss_mib += mib;
      memory.rss_by_kind[kind] += mib;
    }
    if (key == "Pss:") memory.pss_mib += mib;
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

enum class ProgramKind { kShell, kBare, kChromium };

struct Program {
  std::string label;
  std::string path;
  ProgramKind kind = ProgramKind::kShell;
  std::vector<std::string> flags{};  // the bare program's own flags
};

struct Sample {
  bool ok = false;
  std::string failure;
  double page_request_ms = 0;  // spawn to the start page's request at the server
  double mapped_ms = -1;       // spawn to the first top-level window mapped
  double visible_ms = -1;      // spawn to the program's own window viewable and painted
  double report_ms = 0;        // spawn to the first script's report at the server
  double page_clock_ms = 0;    // performance.now() when the first script ran
  double done_ms = -1;         // spawn to the page's second report (game and pacing pages)
  std::map<std::string, double> figures;
  long asset_requests = 0;  // asset requests that reached the server during this start
  double pss_mib = 0;
  double rss_mib = 0;
  int processes = 0;
  std::map<std::string, double> pss_by_role;
  std::map<std::string, double> rss_by_role;
  std::map<std::string, double> rss_by_kind;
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

std::unique_ptr<support::UserFolders> make_folders() {
  auto folders = std::make_unique<support::UserFolders>("talvo-startup-bench");
  fs::create_directories(folders->home());
  fs::create_directories(folders->config_home());
  fs::create_directories(folders->data_home());
  fs::create_directories(folders->cache_home());
  fs::create_directories(folders->runtime_dir());
  fs::permissions(folders->runtime_dir(), fs::perms::owner_all, fs::perm_options::replace);
  return folders;
}

// What one start loads and waits for.
struct Launch {
  std::function<std::string(int run)> path;  // the page's path and query on the local server
  bool wait_for_done = false;  // wait for the page's second report, not only its first
  std::vector<std::string> env{};
  bool events = false;  // move the window 60 times a second; the bare program hears of each move
  bool echo = false;    // the page emits events to itself; the bare program answers them
  support::UserFolders* folders = nullptr;  // reused folders (warm start); null: fresh ones
  std::chrono::seconds timeout = 30s;
  std::optional<int> settle_ms{};  // wait after the last report before sampling memory
};

class Runner {
 public:
  Runner(PageServer& server, MapWatcher& watcher, std::string display, int settle_ms)
      : server_(server), watcher_(watcher), display_(std::move(display)), settle_ms_(settle_ms) {}

  // Variables every start gets (a row's own come after them).
  void set_base_env(std::vector<std::string> env) { base_env_ = std::move(env); }

  Sample start(const Program& program, const Launch& launch) {
    const int run = next_run_++;
    const std::string url = server_.origin() + launch.path(run);
    std::unique_ptr<support::UserFolders> fresh;
    support::UserFolders* folders = launch.folders;
    if (folders == nullptr) {
      fresh = make_folders();
      folders = fresh.get();
    }
    std::vector<std::string> extra = base_env_;
    extra.insert(extra.end(), launch.env.begin(), launch.env.end());
    std::vector<std::string> args;
    switch (program.kind) {
      case ProgramKind::kShell:
        extra.push_back("TALVO_DESKTOP_URL=" + url);
        break;
      case ProgramKind::kBare:
        args = program.flags;
        if (launch.events) args.push_back("--events");
        if (launch.echo) args.push_back("--echo");
        args.push_back(url);
        break;
      case ProgramKind::kChromium:
        args = {"--app=" + url,
                "--user-data-dir=" + (folders->root() / "chromium-profile").string(),
                "--window-size=1280,800", "--no-first-run", "--no-default-browser-check",
                "--disable-background-networking", "--disable-component-update", "--disable-sync",
                "--password-store=basic",
                // WebGL through the software rasteriser, as on a machine without a GPU driver.
                "--enable-unsafe-swiftshader"};
        // Its sandbox refuses to start as root; players do not run it as root.
        if (::geteuid() == 0) args.push_back("--no-sandbox");
        break;
    }

    Sample sample;
    const long assets_before = server_.asset_requests();
    watcher_.reset();
    watcher_.forget_client();
    std::optional<Clock::time_point> visible;
    const auto spawned = Clock::now();
    const pid_t pid = support::spawn({.program = program.path,
                                      .args = args,
                                      .env = child_environment(*folders, display_, extra),
                                      .stderr_path = folders->root() / "stderr.log"});
    if (pid < 0) {
      sample.failure = std::string("cannot start: ") + std::strerror(errno);
      return sample;
    }

    const auto deadline = spawned + launch.timeout;
    std::optional<Clock::time_point> settle_until;
    std::optional<unsigned long> client;
    auto next_move = Clock::now();
    int moves = 0;
    while (!settle_until || Clock::now() < *settle_until) {
      if (Clock::now() >= deadline) {
        sample.failure = "no report within " + std::to_string(launch.timeout.count()) + " s";
        break;
      }
      if (support::wait_for_exit(pid, 0ms)) {
        sample.failure =
            "ended early; " +
            support::read_file(folders->root() / "stderr.log").value_or("").substr(0, 400);
        return sample;
      }
      pump(settle_until ? *settle_until : deadline);
      if (!visible && watcher_.painted(pid)) visible = Clock::now();
      const Arrival* arrival = server_.arrival(run);
      if (arrival != nullptr && arrival->report && arrival->webgl != 1) {
        sample.failure = "the page got no WebGL context";
        break;
      }
      if (launch.events && arrival != nullptr && arrival->report && !arrival->done) {
        // The window manager may list the window only after the page has started.
        if (!client || *client == 0) client = watcher_.client_of(pid);
        if (*client != 0 && Clock::now() >= next_move) {
          watcher_.move(*client, 100 + (moves++ % 2), 100);
          next_move += std::chrono::microseconds(1'000'000 / 60);
        }
      }
      const bool finished =
          arrival != nullptr && (launch.wait_for_done ? arrival->done : arrival->report);
      if (!settle_until && finished) {
        settle_until = (launch.wait_for_done ? *arrival->done : *arrival->report) +
                       std::chrono::milliseconds(launch.settle_ms.value_or(settle_ms_));
      }
    }

    if (sample.failure.empty()) {
      const Arrival& arrival = *server_.arrival(run);
      sample.page_request_ms =
          arrival.page_request ? milliseconds_between(spawned, *arrival.page_request) : -1;
      sample.report_ms = milliseconds_between(spawned, *arrival.report);
      sample.page_clock_ms = arrival.page_clock_ms;
      if (arrival.done) sample.done_ms = milliseconds_between(spawned, *arrival.done);
      sample.figures = arrival.figures;
      if (watcher_.mapped()) sample.mapped_ms = milliseconds_between(spawned, *watcher_.mapped());
      if (visible) sample.visible_ms = milliseconds_between(spawned, *visible);
      const auto tree = process_tree(pid);
      for (const auto& info : tree) {
        auto memory = read_memory(info.pid);
        if (!memory) continue;
        sample.pss_mib += memory->pss_mib;
        sample.rss_mib += memory->rss_mib;
        sample.pss_by_role[role_of(info, pid)] += memory->pss_mib;
        sample.rss_by_role[role_of(info, pid)] += memory->rss_mib;
        for (const auto& [kind, mib] : memory->rss_by_kind) sample.rss_by_kind[kind] += mib;
        ++sample.processes;
      }
      sample.ok = true;
    }
    stop(pid);
    sample.asset_requests = server_.asset_requests() - assets_before;
    return sample;
  }

 private:
  // Serves requests and watches the X server until `until`, or until something happened.
  void pump(Clock::time_point until) {
    std::vector<pollfd> entries;
    server_.add_poll_entries(entries);
    entries.push_back({watcher_.fd(), POLLIN, 0});
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now());
    const int timeout = static_cast<int>(std::clamp<long long>(left.count(), 0, 4));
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
  std::vector<std::string> base_env_;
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
  std::string set;  // which of a program's sample sets the figure comes from
  std::function<double(const Sample&)> field;
};

// One program's samples in one row, by set ("start", "cold", "warm", ...).
struct Column {
  std::string label;
  std::map<std::string, std::vector<Sample>> sets;
};

double role_pss(const Sample& s, const char* role) {
  return s.pss_by_role.contains(role) ? s.pss_by_role.at(role) : 0.0;
}
double role_rss(const Sample& s, const char* role) {
  return s.rss_by_role.contains(role) ? s.rss_by_role.at(role) : 0.0;
}
double kind_rss(const Sample& s, const char* kind) {
  return s.rss_by_kind.contains(kind) ? s.rss_by_kind.at(kind) : 0.0;
}
double figure(const Sample& s, const char* name) {
  return s.figures.contains(name) ? s.figures.at(name) : -1.0;
}

std::vector<Metric> start_metrics() {
  return {
      {"spawn to page request", "ms", "start", [](const Sample& s) { return s.page_request_ms; }},
      {"spawn to window visible (own window viewable and painted)", "ms", "start",
       [](const Sample& s) { return s.visible_ms; }},
      {"spawn to first top-level window mapped", "ms", "start",
       [](const Sample& s) { return s.mapped_ms; }},
      {"spawn to first script report", "ms", "start", [](const Sample& s) { return s.report_ms; }},
      {"page clock at first script", "ms", "start",
       [](const Sample& s) { return s.page_clock_ms; }},
      // Against the bare program: RSS, which does not move with what else maps the same
      // libraries at the moment. Against Chromium, which shares no engine with the others: PSS.
      {"RSS, all processes (against the bare program)", "MiB", "start",
       [](const Sample& s) { return s.rss_mib; }},
      {"  RSS program process", "MiB", "start",
       [](const Sample& s) { return role_rss(s, "program"); }},
      {"  RSS web process", "MiB", "start", [](const Sample& s) { return role_rss(s, "web"); }},
      {"  RSS network process", "MiB", "start",
       [](const Sample& s) { return role_rss(s, "network"); }},
      {"  RSS other helpers", "MiB", "start", [](const Sample& s) { return role_rss(s, "other"); }},
      {"  RSS anonymous", "MiB", "start", [](const Sample& s) { return kind_rss(s, "anonymous"); }},
      {"  RSS code (executable file pages)", "MiB", "start",
       [](const Sample& s) { return kind_rss(s, "code"); }},
      {"  RSS file data", "MiB", "start", [](const Sample& s) { return kind_rss(s, "file data"); }},
      {"  RSS shared memory", "MiB", "start",
       [](const Sample& s) { return kind_rss(s, "shared memory"); }},
      {"PSS, all processes (against Chromium)", "MiB", "start",
       [](const Sample& s) { return s.pss_mib; }},
      {"  PSS web process", "MiB", "start", [](const Sample& s) { return role_pss(s, "web"); }},
      {"processes", "", "start", [](const Sample& s) { return static_cast<double>(s.processes); }},
  };
}

std::vector<Metric> game_metrics() {
  return {
      {"spawn to all assets loaded, cold cache", "ms", "cold",
       [](const Sample& s) { return s.done_ms; }},
      {"spawn to all assets loaded, warm cache", "ms", "warm",
       [](const Sample& s) { return s.done_ms; }},
      {"asset requests at the server, cold", "", "cold",
       [](const Sample& s) { return static_cast<double>(s.asset_requests); }},
      {"asset requests at the server, warm", "", "warm",
       [](const Sample& s) { return static_cast<double>(s.asset_requests); }},
      {"assets loaded by the page, warm", "", "warm",
       [](const Sample& s) { return figure(s, "loaded"); }},
      {"PSS once loaded, cold", "MiB", "cold", [](const Sample& s) { return s.pss_mib; }},
      {"PSS once loaded, warm", "MiB", "warm", [](const Sample& s) { return s.pss_mib; }},
      {"  PSS web process, cold", "MiB", "cold",
       [](const Sample& s) { return role_pss(s, "web"); }},
      {"RSS once loaded, cold", "MiB", "cold", [](const Sample& s) { return s.rss_mib; }},
  };
}

std::vector<Metric> events_metrics() {
  return {
      {"emit to own listener, one at a time, mean of 200", "ms", "events",
       [](const Sample& s) { return figure(s, "trip"); }},
      {"deliveries a second, burst", "/s", "events",
       [](const Sample& s) { return figure(s, "rate"); }},
      {"burst, first emit to last delivery", "ms", "events",
       [](const Sample& s) { return figure(s, "burst_ms"); }},
      {"events heard of the burst", "", "events",
       [](const Sample& s) { return figure(s, "heard"); }},
  };
}

std::vector<Metric> pacing_metrics() {
  return {
      {"rAF interval, worst 1 % (99th percentile)", "ms", "pace",
       [](const Sample& s) { return figure(s, "p99"); }},
      {"rAF interval, median", "ms", "pace", [](const Sample& s) { return figure(s, "p50"); }},
      {"rAF interval, longest", "ms", "pace", [](const Sample& s) { return figure(s, "max"); }},
      {"frames in the measured window", "", "pace",
       [](const Sample& s) { return figure(s, "frames"); }},
      {"window events heard by the page", "", "pace",
       [](const Sample& s) { return figure(s, "events"); }},
      {"page events emitted in the measured window", "", "pace",
       [](const Sample& s) { return figure(s, "sent"); }},
      {"page events heard in the measured window", "", "pace",
       [](const Sample& s) { return figure(s, "heard"); }},
      {"emit to own listener, median", "ms", "pace",
       [](const Sample& s) { return figure(s, "lat50"); }},
      {"emit to own listener, 99th percentile", "ms", "pace",
       [](const Sample& s) { return figure(s, "lat99"); }},
      {"PSS at the end", "MiB", "pace", [](const Sample& s) { return s.pss_mib; }},
  };
}

void print_table(const std::string& title, const std::vector<Metric>& metrics,
                 const std::vector<Column>& columns) {
  std::printf("\n### %s\n\n| Measure |", title.c_str());
  for (const auto& c : columns) std::printf(" %s median (IQR; min-max) |", c.label.c_str());
  for (size_t i = 1; i < columns.size(); ++i) {
    std::printf(" %s / %s |", columns[0].label.c_str(), columns[i].label.c_str());
  }
  std::printf("\n|---|");
  for (size_t i = 0; i < columns.size() * 2 - 1; ++i) std::printf("---|");
  std::printf("\n");
  for (const auto& metric : metrics) {
    std::vector<std::vector<double>> values;
    for (const auto& c : columns) {
      auto it = c.sets.find(metric.set);
      values.push_back(it == c.sets.end() ? std::vector<double>{}
                                          : column(it->second, metric.field));
    }
    std::printf("| %s |", metric.name.c_str());
    for (const auto& v : values) {
      if (v.empty()) {
        std::printf(" n/a |");
        continue;
      }
      const Spread s = spread_of(v);
      std::printf(" %s %s (%s-%s; %s-%s) |", format("%.1f", s.median).c_str(), metric.unit.c_str(),
                  format("%.1f", s.low_quartile).c_str(), format("%.1f", s.high_quartile).c_str(),
                  format("%.1f", s.min).c_str(), format("%.1f", s.max).c_str());
    }
    for (size_t i = 1; i < values.size(); ++i) {
      if (values[0].empty() || values[i].empty() || spread_of(values[i]).median <= 0) {
        std::printf(" |");
      } else {
        std::printf(
            " %s |",
            format("%.2fx", spread_of(values[0]).median / spread_of(values[i]).median).c_str());
      }
    }
    std::printf("\n");
  }
  std::printf("\nStarts measured:");
  for (const auto& c : columns) {
    size_t total = 0, failed = 0;
    for (const auto& [set, samples] : c.sets) {
      total += samples.size();
      failed += static_cast<size_t>(
          std::count_if(samples.begin(), samples.end(), [](const Sample& s) { return !s.ok; }));
    }
    std::printf(" %s %zu (%zu failed);", c.label.c_str(), total, failed);
  }
  std::printf("\n");
  for (const auto& c : columns) {
    for (const auto& [set, samples] : c.sets) {
      for (const auto& sample : samples) {
        if (!sample.ok)
          std::printf("  failure (%s): %s\n", c.label.c_str(), sample.failure.c_str());
      }
    }
  }
  std::fflush(stdout);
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

  const Program shell{"shell", TALVO_DESKTOP_BINARY, ProgramKind::kShell};
  const Program bare{"baseline", BARE_WEBVIEW_BINARY, ProgramKind::kBare};
  const Program sandboxed{
      "sandboxed baseline", BARE_WEBVIEW_BINARY, ProgramKind::kBare, {"--sandbox"}};
  std::optional<Program> chromium;
  if (!options.no_chromium) {
    if (auto path = find_on_path(options.chromium.empty() ? "chromium" : options.chromium)) {
      chromium = Program{"Chromium", *path, ProgramKind::kChromium};
    } else if (!options.chromium.empty()) {
      std::fprintf(stderr, "cannot find %s\n", options.chromium.c_str());
      return 1;
    }
  }

  PageServer server;
  if (!server.error().empty()) {
    std::fprintf(stderr, "cannot listen on 127.0.0.1:3001: %s\n", server.error().c_str());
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
  const char* driver_bus = std::getenv("DBUS_SESSION_BUS_ADDRESS");
  if (options.session_bus) {
    if (driver_bus == nullptr || *driver_bus == '\0') {
      std::fprintf(stderr,
                   "--session-bus: no DBUS_SESSION_BUS_ADDRESS (run under dbus-run-session)\n");
      return 1;
    }
    runner.set_base_env({std::string("DBUS_SESSION_BUS_ADDRESS=") + driver_bus});
  }

  std::printf("# Start-up, memory and frame-pacing benchmark\n\nMachine: %s\n",
              machine_summary().c_str());
  std::printf(
      "Display: Xvfb %s%s; %d runs per program and row (after %d warm-up), interleaved; "
      "memory sampled %d ms after the page's last report; Chromium: %s; session bus: %s\n",
      xserver->display().c_str(), options.window_manager ? " with openbox" : " alone", options.runs,
      options.warmup, options.settle_ms, chromium ? chromium->path.c_str() : "not run",
      options.session_bus ? "the driver's, for every program and row" : "none but the bus row's");
  std::fflush(stdout);

  std::ofstream csv;
  if (!options.csv.empty()) {
    csv.open(options.csv);
    csv << "row,program,set,run,ok,page_request_ms,mapped_ms,visible_ms,report_ms,page_clock_ms,"
           "done_ms,asset_requests,pss_mib,rss_mib,processes,pss_program,pss_web,pss_network,p50,"
           "p99,max,frames,events,sent,heard,lat50,lat99,trip,rate\n";
  }
  bool webgl_missing = false;
  auto record = [&](const std::string& row, const Program& program, const std::string& set, int run,
                    const Sample& sample) {
    std::fprintf(stderr,
                 "%s %s %s #%d: %s visible %.0f ms, first script %.0f ms, done %.0f ms, PSS %.0f "
                 "MiB, p99 %.0f, lat50 %.1f, trip %.2f, rate %.0f\n",
                 row.c_str(), program.label.c_str(), set.c_str(), run,
                 sample.ok ? "ok" : sample.failure.c_str(), sample.visible_ms, sample.report_ms,
                 sample.done_ms, sample.pss_mib, figure(sample, "p99"), figure(sample, "lat50"),
                 figure(sample, "trip"), figure(sample, "rate"));
    if (sample.failure == "the page got no WebGL context") webgl_missing = true;
    if (!csv) return;
    csv << '"' << row << "\"," << program.label << ',' << set << ',' << run << ',' << sample.ok
        << ',' << sample.page_request_ms << ',' << sample.mapped_ms << ',' << sample.visible_ms
        << ',' << sample.report_ms << ',' << sample.page_clock_ms << ',' << sample.done_ms << ','
        << sample.asset_requests << ',' << sample.pss_mib << ',' << sample.rss_mib << ','
        << sample.processes << ',' << role_pss(sample, "program") << ',' << role_pss(sample, "web")
        << ',' << role_pss(sample, "network") << ',' << figure(sample, "p50") << ','
        << figure(sample, "p99") << ',' << figure(sample, "max") << ',' << figure(sample, "frames")
        << ',' << figure(sample, "events") << ',' << figure(sample, "sent") << ','
        << figure(sample, "heard") << ',' << figure(sample, "lat50") << ','
        << figure(sample, "lat99") << ',' << figure(sample, "trip") << ',' << figure(sample, "rate")
        << '\n';
  };

  // Runs `measure` for every program in `programs`, `options.runs` rounds after the warm-up
  // rounds, rotating which program goes first, and prints the row's table.
  using Measure = std::function<void(const Program&, Column&, bool counted, int round)>;
  auto run_row = [&](const std::string& title, const std::vector<Metric>& metrics,
                     const std::vector<const Program*>& programs, const Measure& measure) {
    std::vector<Column> columns;
    for (const auto* program : programs) columns.push_back({program->label, {}});
    for (int round = 0; round < options.warmup + options.runs; ++round) {
      const bool counted = round >= options.warmup;
      for (size_t turn = 0; turn < programs.size(); ++turn) {
        const size_t index = (turn + static_cast<size_t>(round)) % programs.size();
        measure(*programs[index], columns[index], counted, round - options.warmup);
      }
    }
    print_table(title, metrics, columns);
  };

  std::vector<Program> other_shells;
  for (const auto& [label, path] : options.other_shells) {
    other_shells.push_back({label, path, ProgramKind::kShell});
  }
  std::vector<const Program*> engines{&shell, &bare, &sandboxed};
  for (const auto& other : other_shells) engines.push_back(&other);
  std::vector<const Program*> everyone = engines;
  if (chromium) everyone.push_back(&*chromium);

  auto start_measure = [&](const std::string& row, std::vector<std::string> env) -> Measure {
    return [&, row, env](const Program& program, Column& column, bool counted, int round) {
      Launch launch{.path = [](int run) { return "/page/" + std::to_string(run); }, .env = env};
      Sample sample = runner.start(program, launch);
      if (!counted) return;
      record(row, program, "start", round, sample);
      column.sets["start"].push_back(std::move(sample));
    };
  };

  if (options.scenarios.contains("start")) {
    run_row("Start-up, WebGL page, default environment", start_metrics(), everyone,
            start_measure("start default", {}));
    if (options.dmabuf_row) {
      run_row("Start-up, WEBKIT_DISABLE_DMABUF_RENDERER=1 for the engine", start_metrics(), engines,
              start_measure("start dmabuf-off", {"WEBKIT_DISABLE_DMABUF_RENDERER=1"}));
    }
    // Without a session bus, the toolkit's application object tries to launch one on X11 and
    // fails; a desktop has one. This row gives the programs a private bus of their own.
    if (options.bus_row && !options.session_bus) {
      const fs::path socket = display_home.runtime_dir() / "bus";
      fs::create_directories(display_home.runtime_dir());
      const pid_t bus = support::spawn({.program = "dbus-daemon",
                                        .args = {"--session", "--nofork", "--nopidfile",
                                                 "--address=unix:path=" + socket.string()},
                                        .env = display_env,
                                        .stderr_path = display_home.root() / "dbus.log"});
      for (int i = 0; i < 200 && bus > 0 && !fs::exists(socket); ++i)
        std::this_thread::sleep_for(20ms);
      if (bus > 0 && fs::exists(socket)) {
        run_row(
            "Start-up, private session bus", start_metrics(), everyone,
            start_measure("start bus", {"DBUS_SESSION_BUS_ADDRESS=unix:path=" + socket.string()}));
      } else {
        std::fprintf(stderr, "no session bus row: dbus-daemon did not start\n");
      }
      if (bus > 0) support::stop_group(bus);
    }
  }

  if (!options.appimage.empty() && !options.deb.empty()) {
    const Program appimage{"AppImage", options.appimage, ProgramKind::kShell};
    const Program deb{".deb", options.deb, ProgramKind::kShell};
    run_row(
        "Start-up, the packages: the AppImage mounted by its runtime against the .deb's program",
        start_metrics(), {&appimage, &deb}, start_measure("start packages", {}));
  }

  if (options.scenarios.contains("game")) {
    int pair = 0;
    run_row("Game-like page: " + std::to_string(kGameAssets) + " textures, " +
                format("%.1f", static_cast<double>(server.asset_bytes()) / (1 << 20)) +
                " MiB of images with cache headers; cold, then warm start with the same folders",
            game_metrics(), everyone,
            [&](const Program& program, Column& column, bool counted, int round) {
              auto folders = make_folders();
              const int this_pair = pair++;
              auto path = [this_pair](int run) {
                return "/game/" + std::to_string(run) + "?pair=" + std::to_string(this_pair);
              };
              Sample cold = runner.start(
                  program, {.path = path, .wait_for_done = true, .folders = folders.get()});
              Sample warm = runner.start(
                  program, {.path = path, .wait_for_done = true, .folders = folders.get()});
              if (!counted) return;
              record("game", program, "cold", round, cold);
              record("game", program, "warm", round, warm);
              column.sets["cold"].push_back(std::move(cold));
              column.sets["warm"].push_back(std::move(warm));
            });
  }

  if (options.scenarios.contains("pacing")) {
    const std::chrono::seconds timeout(options.pacing_seconds + 30);
    auto pacing = [&](const std::string& row, bool events, int rate) -> Measure {
      return
          [&, row, events, rate](const Program& program, Column& column, bool counted, int round) {
            Launch launch{.path =
                              [&, rate](int run) {
                                return "/pace/" + std::to_string(run) +
                                       "?s=" + std::to_string(options.pacing_seconds) +
                                       "&rate=" + std::to_string(rate);
                              },
                          .wait_for_done = true,
                          .events = events,
                          .echo = rate > 0,
                          .timeout = timeout,
                          .settle_ms = options.end_settle_ms};
            Sample sample = runner.start(program, launch);
            if (!counted) return;
            record(row, program, "pace", round, sample);
            column.sets["pace"].push_back(std::move(sample));
          };
    };
    for (const int rate : options.rates) {
      if (rate == 0) {
        run_row("Frame pacing: WebGL animation, " + std::to_string(options.pacing_seconds) + " s",
                pacing_metrics(), everyone, pacing("pacing", false, 0));
      } else {
        // A browser has no bridge and no message handler to emit through: engines only.
        run_row("Frame pacing while the page emits " + std::to_string(rate) +
                    " events a second to its own listener",
                pacing_metrics(), engines,
                pacing("pacing emit " + std::to_string(rate), false, rate));
      }
    }
    run_row("Frame pacing while the window moves 60 times a second and the page hears each move",
            pacing_metrics(), engines, pacing("pacing with events", true, 0));
  }

  if (options.scenarios.contains("events")) {
    run_row("Page events to its own listener: " + std::to_string(200) +
                " one at a time, then a burst of " + std::to_string(options.burst),
            events_metrics(), engines,
            [&](const Program& program, Column& column, bool counted, int round) {
              Launch launch{.path =
                                [&](int run) {
                                  return "/events/" + std::to_string(run) +
                                         "?n=" + std::to_string(options.burst);
                                },
                            .wait_for_done = true,
                            .echo = true,
                            .settle_ms = options.end_settle_ms};
              Sample sample = runner.start(program, launch);
              if (!counted) return;
              record("events", program, "events", round, sample);
              column.sets["events"].push_back(std::move(sample));
            });
  }

  if (window_manager > 0) support::stop_group(window_manager);
  if (webgl_missing) {
    std::fprintf(stderr, "a program's page had no working WebGL context: the run failed\n");
    return 1;
  }
  return 0;
}
