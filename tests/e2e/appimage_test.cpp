// The single-file package ($TALVO_APPIMAGE) started in a minimal Debian system
// ($TALVO_MINIMAL_SYSTEM, made by scripts/minimal-system.sh) that has none of the libraries it
// carries: it shows its window, loads a page that reaches the bridge, answers "appimage" for its
// package kind, saves the settings, ends with status 0 when the page quits it, and leaves neither
// its mount point nor its unpacked folder in /tmp: mounted through FUSE with the web process in
// its sandbox, and unpacked into a temporary folder with the sandbox and where bubblewrap is
// missing. Run by scripts/appimage.sh; skips without the variables.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "tests/e2e/harness.h"

namespace talvo::e2e {
namespace {

namespace fs = std::filesystem;

// Runs the program given after its three words in the minimal system, in this same process (so
// that the window's pid is the one started): a private mount namespace shows the system the
// devices, /tmp (with the X server's socket and the test's folders), the package file at its own
// path, and hides bubblewrap if asked.
constexpr char kEnterSystem[] = R"sh(
set -e
root=$1 image=$2 hide_bubblewrap=$3
shift 3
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
cd "$root"
mkdir -p .host
pivot_root . .host
umount -l /.host
exec /bin/sh -c 'cd "$1" && shift && exec "$@"' sh "$here" "$@"
)sh";
constexpr char kNoFuse[] = "FUSE cannot mount the image here";
constexpr char kNoSandbox[] = "the web process runs without its sandbox";

struct Case {
  const char* what;
  std::vector<std::string> args;
  bool hide_bubblewrap;
};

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
  }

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
  auto shell = start({.args = row.args,
                      .wrapper = {"unshare", "--mount", "--propagation", "private", "--", "/bin/sh",
                                  "-c", kEnterSystem, "sh", root_.string(), image_.string(),
                                  row.hide_bubblewrap ? "yes" : "no"}});
  auto window = window_of(*shell);
  ASSERT_TRUE(window) << shell->stderr_text();
  auto loaded = wait_loaded();
  ASSERT_TRUE(loaded) << shell->stderr_text();
  EXPECT_EQ((*loaded)["bridge"], true);
  const std::string id = application_identifier();
  EXPECT_EQ(x11_->wm_class(*window), std::make_pair(id, id));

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
  // The mount's server removes its folder once every sandbox's mount namespace has let the mount
  // go, which on a loaded machine may take a while after the program itself has ended.
  EXPECT_TRUE(wait_until([&] { return package_folders() == before; }, kStartTimeout))
      << testing::PrintToString(package_folders());

  const std::string errors = result.stderr_text;
  const bool extracting = !row.args.empty() && row.args.front() == "--appimage-extract-and-run";
  if (!extracting) {
    // Mounted where FUSE works, unpacked (and saying so) where it does not.
    EXPECT_EQ(errors.find(kNoFuse) != std::string::npos, !fuse_) << errors;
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
    testing::Values(Case{"MountedAndSandboxed", {}, false},
                    Case{"UnpackedAndSandboxed", {"--appimage-extract-and-run"}, false},
                    Case{"UnpackedWithoutBubblewrap", {"--appimage-extract-and-run"}, true}),
    [](const auto& info) { return std::string(info.param.what); });

}  // namespace
}  // namespace talvo::e2e
