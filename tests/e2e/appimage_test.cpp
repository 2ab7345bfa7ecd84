// The single-file package ($TALVO_APPIMAGE) started in a minimal Debian system
// ($TALVO_MINIMAL_SYSTEM, made by scripts/minimal-system.sh) that has none of the libraries it
// carries: it shows its window, loads a page that reaches the bridge, answers "appimage" for its
// package kind, saves the settings, ends with status 0 when the page quits it, and leaves neither
// its mount point nor its unpacked folder in /tmp: mounted through FUSE with the web process in
// its sandbox, and unpacked into a temporary folder with the sandbox and where bubblewrap is
// missing. The system's own sound client library is hidden: mounted, the package plays a tone from
// the page into a stand-in sound server (PulseAudio with a null sink, recorded), and plays an MP4
// (H.264 and AAC), a WebM (VP9 and Opus) and an Ogg Vorbis file. Run by scripts/appimage.sh;
// skips without the variables.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "support/process.h"
#include "tests/e2e/harness.h"
#include "tests/e2e/page_driver.h"

namespace talvo::e2e {
namespace {

namespace fs = std::filesystem;

// Runs the program given after its four words in the minimal system, in this same process (so
// that the window's pid is the one started): a private mount namespace shows the system the
// devices, /tmp (with the X server's socket and the test's folders), the package file at its own
// path, and hides bubblewrap if asked, and the system's sound client library, should it have one.
constexpr char kEnterSystem[] = R"sh(
set -e
root=$1 image=$2 hide_bubblewrap=$3 hide_fuse=$4
shift 4
# The system becomes the root of this mount namespace (a chrooted process could not make the user
# namespaces the web process's sandbox is built from), with these mounts on it.
mount --bind "$root" "$root"
mount --rbind /dev "$root/dev"
mount -t proc proc "$root/proc"
mount --rbind /sys "$root/sys"
mount --rbind /tmp "$root/tmp"
here=$PWD
for path in "$here" "$image"; do
  case $path in
    /tmp/*) ;;
    *) if [ -d "$path" ]; then mkdir -p "$root$path"; else mkdir -p "$root${path%/*}"; : >>"$root$path"; fi
       mount --bind "$path" "$root$path" ;;
  esac
done
if [ "$hide_bubblewrap" = yes ]; then mount --bind /dev/null "$root/usr/bin/bwrap"; fi
if [ "$hide_fuse" = yes ]; then mount --bind /dev/null "$root/dev/fuse"; fi
cd "$root"
mkdir -p .host
pivot_root . .host
umount -l /.host
lib=/usr/lib/x86_64-linux-gnu
if [ -d "$lib/pulseaudio" ]; then mount -t tmpfs -o ro tmpfs "$lib/pulseaudio"; fi
for so in "$lib"/libpulse*.so*; do
  if [ -f "$so" ] && [ ! -L "$so" ]; then mount --bind /dev/null "$so"; fi
done
exec /bin/sh -c 'cd "$1" && shift && exec "$@"' sh "$here" "$@"
)sh";
constexpr char kNoFuse[] = "FUSE cannot mount the image here";
constexpr char kNoSandbox[] = "the web process runs without its sandbox";

struct Case {
  const char* what;
  std::vector<std::string> args;
  bool hide_bubblewrap;
  bool sound = false;      // plays and records sound and media
  bool hide_fuse = false;  // as in a container: the image is unpacked and kept
};

// Reports when loaded, starts a tone at once, plays each media file and reports how that went,
// and takes the bridge steps the test queues.
const std::string kMediaPage = R"html(<!doctype html>
<html><head><meta charset="utf-8"><title>media</title></head>
<body><script>
"use strict";
)html" + kPageDriver + R"html(
function tone() {
  const context = new AudioContext();
  const oscillator = context.createOscillator();
  oscillator.frequency.value = 440;
  oscillator.connect(context.destination);
  oscillator.start();
  setTimeout(() => report({ event: "tone", state: context.state }), 500);
}
function play(name, kind, type) {
  const element = document.createElement(kind);
  let reported = false;
  const done = (what) => {
    if (reported) return;
    reported = true;
    report(Object.assign({ event: "media", name, canPlay: element.canPlayType(type) }, what));
  };
  element.addEventListener("timeupdate", () => {
    if (element.currentTime > 0.3) done({ played: element.currentTime, width: element.videoWidth || 0 });
  });
  element.addEventListener("error", () => done({ error: element.error ? element.error.code + " " + element.error.message : "?" }));
  setTimeout(() => done({ error: "timed out in state " + element.readyState }), 20000);
  element.autoplay = true;
  element.src = "/media/" + name;
  document.body.append(element);
}
addEventListener("load", async () => {
  const internals = window.__BRIDGE_INTERNALS__;
  await report({ event: "loaded", bridge: !!internals && typeof internals.invoke === "function" });
  tone();
  play("h264-aac.mp4", "video", 'video/mp4; codecs="avc1.42E01E, mp4a.40.2"');
  play("vp9-opus.webm", "video", 'video/webm; codecs="vp9, opus"');
  play("vorbis.ogg", "audio", 'audio/ogg; codecs="vorbis"');
  drive(async (step) => Object.assign(await call(step.cmd, step.args), { step }), 100);
});
</script></body></html>
)html";

// The media files, made with the build system's GStreamer: {name, gst-launch-1.0 pipeline}.
struct MediaFile {
  const char* name;
  const char* pipeline;
};
constexpr MediaFile kMedia[] = {
    {"h264-aac.mp4",
     "videotestsrc num-buffers=60 ! video/x-raw,width=160,height=120,framerate=30/1 ! "
     "videoconvert ! openh264enc ! h264parse ! mp4mux faststart=true name=m ! filesink "
     "location=OUT audiotestsrc num-buffers=100 ! audioconvert ! voaacenc ! aacparse ! m."},
    {"vp9-opus.webm",
     "videotestsrc num-buffers=60 ! video/x-raw,width=160,height=120,framerate=30/1 ! "
     "videoconvert ! vp9enc deadline=1 ! webmmux name=m ! filesink location=OUT audiotestsrc "
     "num-buffers=100 ! audioconvert ! audioresample ! opusenc ! m."},
    {"vorbis.ogg",
     "audiotestsrc num-buffers=100 ! audioconvert ! vorbisenc ! oggmux ! filesink location=OUT"},
};

// The loudest sample of a recording (16-bit, little-endian).
int loudest_sample(const std::string& recording) {
  int loudest = 0;
  for (std::size_t at = 0; at + 1 < recording.size(); at += 2) {
    std::int16_t sample = 0;
    std::memcpy(&sample, recording.data() + at, 2);
    loudest = std::max(loudest, std::abs(static_cast<int>(sample)));
  }
  return loudest;
}

bool have_program(const char* name) {
  for (const char* dir : {"/usr/sbin", "/usr/bin", "/sbin", "/bin"}) {
    if (access((fs::path(dir) / name).c_str(), X_OK) == 0) return true;
  }
  return false;
}

class AppImageTest : public ShellTest, public testing::WithParamInterface<Case> {
 protected:
  void SetUp() override {
    const char* image = std::getenv("TALVO_APPIMAGE");
    const char* root = std::getenv("TALVO_MINIMAL_SYSTEM");
    if (image == nullptr || *image == '\0' || root == nullptr || *root == '\0') {
      GTEST_SKIP() << "TALVO_APPIMAGE and TALVO_MINIMAL_SYSTEM name no package and system "
                      "(scripts/appimage.sh sets them)";
    }
    if (geteuid() != 0) GTEST_SKIP() << "entering the minimal system needs root";
    for (const char* tool : {"unshare", "pivot_root", "mount"}) {
      if (!have_program(tool)) GTEST_SKIP() << tool << " is not installed";
    }
    image_ = image;
    root_ = root;
    // The system lacks what the package carries.
    for (const char* library : {"libgtk-3.so.0", "libwebkit2gtk-4.1.so.0", "libgstreamer-1.0.so.0",
                                "libjavascriptcoregtk-4.1.so.0"}) {
      ASSERT_FALSE(fs::exists(root_ / "usr/lib/x86_64-linux-gnu" / library))
          << library << " is installed in " << root_;
    }
    const int fuse = ::open("/dev/fuse", O_RDWR | O_CLOEXEC);
    fuse_ = fuse >= 0;
    if (fuse >= 0) ::close(fuse);
    setenv("TALVO_E2E_BINARY", image, 1);
    ShellTest::SetUp();
    if (GetParam().sound) {
      server_.serve_default({.body = kMediaPage});
      make_media();
    }
  }

  void make_media() {
    for (const char* tool : {"gst-launch-1.0"}) {
      ASSERT_TRUE(have_program(tool))
          << tool << " is not installed (scripts/setup.sh --test-tools)";
    }
    for (const MediaFile& media : kMedia) {
      const fs::path file = home_.root() / media.name;
      std::string pipeline = media.pipeline;
      pipeline.replace(pipeline.find("OUT"), 3, file.string());
      std::vector<std::string> args{"-q"};
      std::istringstream words(pipeline);
      for (std::string word; words >> word;) args.push_back(word);
      const pid_t pid = test_support::spawn({.program = "gst-launch-1.0", .args = args});
      ASSERT_GT(pid, 0);
      const auto status = test_support::wait_for_exit(pid, kStartTimeout);
      ASSERT_TRUE(status && WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << pipeline;
      auto bytes = read_file(file);
      ASSERT_TRUE(bytes && !bytes->empty()) << "gst-launch-1.0 made no " << file;
      server_.serve(std::string("/media/") + media.name,
                    {.content_type = "application/octet-stream", .body = std::move(*bytes)});
    }
  }

  // A stand-in sound server outside the system (it has no sound libraries) with one null sink,
  // on the socket the test home's XDG_RUNTIME_DIR names, and a recording of what reaches it.
  void start_sound_server() {
    for (const char* tool : {"pulseaudio", "pactl", "parec"}) {
      ASSERT_TRUE(have_program(tool))
          << tool << " is not installed (scripts/setup.sh --test-tools)";
    }
    std::vector<std::string> env{"PATH=/usr/bin:/bin"};
    for (const auto& [name, value] : home_.variables()) env.push_back(name + "=" + value);
    sound_server_ = test_support::spawn(
        {.program = "pulseaudio",
         .args = {"--daemonize=no", "--exit-idle-time=-1", "-n", "--use-pid-file=no",
                  "--load=module-null-sink sink_name=talvo_test",
                  "--load=module-native-protocol-unix auth-anonymous=1"},
         .env = env,
         .stderr_path = home_.root() / "pulseaudio.log"});
    ASSERT_GT(sound_server_, 0);
    const bool up = wait_until(
        [&] {
          const pid_t pid = test_support::spawn({.program = "pactl", .args = {"info"}, .env = env});
          const auto status = test_support::wait_for_exit(pid, kStateTimeout);
          return status && WIFEXITED(*status) && WEXITSTATUS(*status) == 0;
        },
        kStartTimeout);
    ASSERT_TRUE(up) << read_file(home_.root() / "pulseaudio.log").value_or("");
    recorder_ = test_support::spawn({.program = "parec",
                                     .args = {"--device=talvo_test.monitor", "--raw",
                                              "--format=s16le", "--channels=1", "--rate=8000"},
                                     .env = env,
                                     .stdout_path = recording(),
                                     .stderr_path = home_.root() / "parec.log"});
    ASSERT_GT(recorder_, 0);
  }
  fs::path recording() const { return home_.root() / "recording.raw"; }

  void TearDown() override {
    if (recorder_ > 0) test_support::stop_group(recorder_);
    if (sound_server_ > 0) test_support::stop_group(sound_server_);
  }

  pid_t sound_server_ = -1;
  pid_t recorder_ = -1;

  fs::path image_;
  fs::path root_;
  bool fuse_ = false;
};

// The package's mount points and unpacked folders in /tmp.
std::vector<std::string> package_folders() {
  std::vector<std::string> found;
  for (const auto& entry : fs::directory_iterator("/tmp")) {
    if (entry.path().filename().string().starts_with(".talvo-")) found.push_back(entry.path());
  }
  std::sort(found.begin(), found.end());
  return found;
}

Json step(TestServer& server, Shell& shell, const std::string& command,
          Json args = Json::object()) {
  server.queue_step(Json{{"cmd", command}, {"args", std::move(args)}});
  auto report = server.wait_for_report();
  if (!report) {
    ADD_FAILURE() << "no answer to " << command << "; stderr: " << shell.stderr_text();
    return Json{{"ok", nullptr}, {"value", nullptr}};
  }
  return *report;
}

TEST_P(AppImageTest, RunsWithoutTheLibrariesItCarries) {
  const Case& row = GetParam();
  const std::vector<std::string> before = package_folders();
  if (row.sound) start_sound_server();
  auto shell =
      start({.args = row.args,
             .wrapper = {"unshare", "--mount", "--propagation", "private", "--", "/bin/sh", "-c",
                         kEnterSystem, "sh", root_.string(), image_.string(),
                         row.hide_bubblewrap ? "yes" : "no", row.hide_fuse ? "yes" : "no"}});
  auto window = window_of(*shell);
  ASSERT_TRUE(window) << shell->stderr_text();
  auto loaded = wait_loaded();
  ASSERT_TRUE(loaded) << shell->stderr_text();
  EXPECT_EQ((*loaded)["bridge"], true);
  const std::string id = application_identifier();
  EXPECT_EQ(x11_->wm_class(*window), std::make_pair(id, id));

  if (row.sound) {
    std::map<std::string, Json> media;
    std::optional<Json> tone;
    server_.wait_for_report(
        [&](const Json& report) {
          if (report.value("event", "") == "media") media[report.value("name", "")] = report;
          if (report.value("event", "") == "tone") tone = report;
          return tone && media.size() == std::size(kMedia);
        },
        std::chrono::seconds(40));
    ASSERT_TRUE(tone) << shell->stderr_text();
    EXPECT_EQ((*tone)["state"], "running");
    for (const MediaFile& file : kMedia) {
      ASSERT_TRUE(media.contains(file.name)) << file.name << "; " << shell->stderr_text();
      const Json& played = media[file.name];
      EXPECT_TRUE(played.contains("played")) << played << "; " << shell->stderr_text();
      EXPECT_NE(played["canPlay"], "") << played;
      if (std::string(file.name).ends_with(".ogg")) continue;
      EXPECT_EQ(played.value("width", 0), 160) << played;
    }
    // What reaches the sound server is not silence (the recording comes in chunks).
    std::string recorded;
    wait_until(
        [&] {
          recorded = read_file(recording()).value_or("");
          return loudest_sample(recorded) > 1000;
        },
        kStartTimeout);
    EXPECT_GT(loudest_sample(recorded), 1000)
        << recorded.size() << " bytes recorded; " << shell->stderr_text()
        << read_file(home_.root() / "parec.log").value_or("")
        << read_file(home_.root() / "pulseaudio.log").value_or("");
  }

  const Json kind = step(server_, *shell, "plugin:app|bundle_type");
  EXPECT_EQ(kind["ok"], true) << kind;
  EXPECT_EQ(kind["value"], "appimage");
  const Json saved = step(server_, *shell, "save_settings",
                          Json{{"width", 1920}, {"height", 1080}, {"mode", "borderless"}});
  EXPECT_EQ(saved["ok"], true) << saved;
  EXPECT_EQ(home_.settings_text().value_or("<missing>"), settings_text(1920, 1080, "borderless"));

  server_.queue_step(Json{{"cmd", "quit_app"}, {"args", Json::object()}});
  const ExitResult result = shell->wait();
  EXPECT_TRUE(result.succeeded()) << result;
  const std::string errors = result.stderr_text;
  const bool extracting = !row.args.empty() && row.args.front() == "--appimage-extract-and-run";
  const bool mounts = fuse_ && !row.hide_fuse;
  // The mount's server removes its folder once every sandbox's mount namespace has let the mount
  // go, which on a loaded machine may take a while after the program itself has ended. Without
  // FUSE the unpacked tree is kept for the next start.
  const auto left = [&] {
    std::vector<std::string> now = package_folders();
    if (!extracting && !mounts) {
      std::erase_if(now, [&](const std::string& path) {
        return fs::path(path).filename().string().starts_with(".talvo-" +
                                                              std::to_string(::getuid()) + "-");
      });
    }
    return now;
  };
  EXPECT_TRUE(wait_until([&] { return left() == before; }, kStartTimeout))
      << testing::PrintToString(package_folders());

  if (!extracting) {
    // Mounted where FUSE works, unpacked (and saying so) where it does not.
    EXPECT_EQ(errors.find(kNoFuse) != std::string::npos, !mounts) << errors;
    if (!mounts) {
      // Unpacked once, kept for the next start, and said where.
      const std::string kept = "/tmp/.talvo-" + std::to_string(::getuid()) + "-";
      const auto said = errors.find("unpacked the image into " + kept);
      EXPECT_NE(said, std::string::npos) << errors;
      if (said != std::string::npos) {
        const auto start = errors.find(kept, said);
        const std::string tree = errors.substr(start, errors.find(' ', start) - start);
        EXPECT_TRUE(fs::is_directory(tree)) << tree;
        std::error_code ignored;
        fs::remove_all(tree, ignored);
      }
    }
  } else {
    EXPECT_EQ(errors.find(kNoFuse), std::string::npos) << errors;
  }
  const bool unconfined = errors.find(kNoSandbox) != std::string::npos;
  if (row.hide_bubblewrap) {
    EXPECT_TRUE(unconfined) << errors;
  } else if (unconfined) {
    GTEST_SKIP() << "this system refuses bubblewrap its namespaces, so the web process ran "
                    "unconfined: "
                 << errors;
  }
}

INSTANTIATE_TEST_SUITE_P(
    Package, AppImageTest,
    testing::Values(Case{"MountedAndSandboxed", {}, false, true},
                    Case{"UnpackedAndSandboxed", {"--appimage-extract-and-run"}, false},
                    Case{"UnpackedWithoutBubblewrap", {"--appimage-extract-and-run"}, true},
                    Case{"KeptUnpackedWithoutFuse", {}, false, false, true}),
    [](const auto& info) { return std::string(info.param.what); });

}  // namespace
}  // namespace talvo::e2e
