// The start of the single-file package: this program, followed in the same file by a squashfs
// image of the application's tree. It finds the image where its own ELF file ends (after the
// section headers), serves it read-only through FUSE on a private mount point and runs the tree's
// AppRun there, in this very process, so that the program keeps the pid it was started with. A
// child process serves the mount and takes it down when the program has ended.
//
// Where FUSE cannot mount (no /dev/fuse, no fusermount3, a container), or when asked with
// --appimage-extract-and-run, the tree is unpacked into a private folder instead, run from there
// and removed once the program has ended. --appimage-extract unpacks it into ./squashfs-root.
//
// Some files of the tree hold the tree's own absolute path, which is only known when it is
// mounted or unpacked: the engine finds its helper processes at a path fixed in its library, and
// the image loaders' list names each loader by its path. The tree lists those places in
// .appdir-fields (lines "<offset> <length> <file>"); the runtime writes the tree's path there,
// padded with slashes to the field's length, while serving or unpacking the file.
#define _GNU_SOURCE
// First: its configuration header sets the POSIX level, which _GNU_SOURCE then raises.
#include "ll.h"

#include <elf.h>
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <signal.h>
#include <stdarg.h>
#include <stdbool.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#define FIELD_LIST ".appdir-fields"
#define MAX_FIELDS 64

static const char *g_name = "talvo-appimage";

struct field {
  char file[PATH_MAX];
  sqfs_inode_id inode;  // while serving: the file's inode in the image
  uint64_t offset;
  uint32_t length;
};

static struct field g_fields[MAX_FIELDS];
static size_t g_field_count;
// The tree's path as the program sees it, written into every field.
static char g_root[PATH_MAX];

static void complain(const char *format, ...) __attribute__((format(printf, 1, 2)));
static void complain(const char *format, ...) {
  va_list args;
  va_start(args, format);
  fprintf(stderr, "%s: ", g_name);
  vfprintf(stderr, format, args);
  fputc('\n', stderr);
  va_end(args);
}

// Where the image starts: the end of this ELF file, which its section headers close.
static bool image_offset(const char *self, uint64_t *offset) {
  int fd = open(self, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  Elf64_Ehdr header;
  bool ok = pread(fd, &header, sizeof header, 0) == (ssize_t)sizeof header &&
            memcmp(header.e_ident, ELFMAG, SELFMAG) == 0 && header.e_ident[EI_CLASS] == ELFCLASS64;
  close(fd);
  if (!ok) return false;
  *offset = header.e_shoff + (uint64_t)header.e_shentsize * header.e_shnum;
  return true;
}

// Writes the parts of the fields of `file` that fall into [start, start + size) of its bytes.
static void fill_fields(const struct field *only, const char *file, uint64_t start, size_t size,
                        char *bytes) {
  const size_t root_length = strlen(g_root);
  for (size_t i = 0; i < g_field_count; ++i) {
    const struct field *field = &g_fields[i];
    if (only != NULL ? field->inode != only->inode : strcmp(field->file, file) != 0) continue;
    for (uint32_t at = 0; at < field->length; ++at) {
      const uint64_t position = field->offset + at;
      if (position < start || position >= start + size) continue;
      bytes[position - start] = at < root_length ? g_root[at] : '/';
    }
  }
}

static bool parse_fields(char *text) {
  g_field_count = 0;
  for (char *line = strtok(text, "\n"); line != NULL; line = strtok(NULL, "\n")) {
    unsigned long long offset = 0;
    unsigned length = 0;
    int used = 0;
    if (sscanf(line, "%llu %u %n", &offset, &length, &used) != 2 || used == 0) return false;
    if (g_field_count == MAX_FIELDS) return false;
    struct field *field = &g_fields[g_field_count++];
    snprintf(field->file, sizeof field->file, "%s", line + used);
    field->offset = offset;
    field->length = length;
  }
  return true;
}

// Every field must take the path whole; a longer path would be cut off.
static bool root_fits(void) {
  for (size_t i = 0; i < g_field_count; ++i) {
    if (strlen(g_root) > g_fields[i].length) return false;
  }
  return true;
}

// ---------------------------------------------------------------------------------------------
// Reading the image.

static bool lookup(sqfs *fs, const char *path, sqfs_inode *inode, sqfs_inode_id *id) {
  *id = sqfs_inode_root(fs);
  if (sqfs_inode_get(fs, inode, *id) != SQFS_OK) return false;
  char copy[PATH_MAX];
  snprintf(copy, sizeof copy, "%s", path);
  for (char *part = strtok(copy, "/"); part != NULL; part = strtok(NULL, "/")) {
    sqfs_name name;
    sqfs_dir_entry entry;
    sqfs_dentry_init(&entry, name);
    bool found = false;
    if (sqfs_dir_lookup(fs, inode, part, strlen(part), &entry, &found) != SQFS_OK || !found)
      return false;
    *id = sqfs_dentry_inode(&entry);
    if (sqfs_inode_get(fs, inode, *id) != SQFS_OK) return false;
  }
  return true;
}

// The field list of the image, if it has one; false when it has one that cannot be read.
static bool load_fields(sqfs *fs) {
  sqfs_inode inode;
  sqfs_inode_id id;
  g_field_count = 0;
  if (!lookup(fs, FIELD_LIST, &inode, &id)) return true;
  if (!S_ISREG(sqfs_mode(inode.base.inode_type)) || inode.xtra.reg.file_size > 65536) return false;
  char text[65537];
  sqfs_off_t size = (sqfs_off_t)inode.xtra.reg.file_size;
  if (sqfs_read_range(fs, &inode, 0, &size, text) != SQFS_OK) return false;
  text[size] = '\0';
  if (!parse_fields(text)) return false;
  for (size_t i = 0; i < g_field_count; ++i) {
    sqfs_inode file;
    if (!lookup(fs, g_fields[i].file, &file, &g_fields[i].inode)) return false;
  }
  return true;
}

// ---------------------------------------------------------------------------------------------
// Unpacking.

static bool write_all(int fd, const char *bytes, size_t size) {
  while (size > 0) {
    ssize_t written = write(fd, bytes, size);
    if (written < 0 && errno == EINTR) continue;
    if (written <= 0) return false;
    bytes += written;
    size -= (size_t)written;
  }
  return true;
}

static bool unpack_file(sqfs *fs, sqfs_inode *inode, const char *relative, const char *target,
                        mode_t mode) {
  int fd = open(target, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, mode | S_IWUSR);
  if (fd < 0) return false;
  static char chunk[1 << 17];
  bool ok = true;
  for (uint64_t at = 0; ok && at < inode->xtra.reg.file_size;) {
    sqfs_off_t size = sizeof chunk;
    if (inode->xtra.reg.file_size - at < (uint64_t)size)
      size = (sqfs_off_t)(inode->xtra.reg.file_size - at);
    ok = sqfs_read_range(fs, inode, (sqfs_off_t)at, &size, chunk) == SQFS_OK && size > 0;
    if (!ok) break;
    fill_fields(NULL, relative, at, (size_t)size, chunk);
    ok = write_all(fd, chunk, (size_t)size);
    at += (uint64_t)size;
  }
  if (fchmod(fd, mode) != 0) ok = false;
  if (close(fd) != 0) ok = false;
  return ok;
}

// Unpacks the whole image into `destination`, which must exist and be empty.
static bool unpack(const char *image, uint64_t offset, const char *destination) {
  sqfs fs;
  if (sqfs_open_image(&fs, image, (size_t)offset) != SQFS_OK) return false;
  bool ok = load_fields(&fs);
  if (!ok) complain("the list of %s in the image cannot be read", FIELD_LIST);
  sqfs_traverse walk;
  if (ok && sqfs_traverse_open(&walk, &fs, sqfs_inode_root(&fs)) != SQFS_OK) ok = false;
  if (!ok) {
    sqfs_destroy(&fs);
    return false;
  }
  sqfs_err error = SQFS_OK;
  char target[PATH_MAX];
  while (ok && sqfs_traverse_next(&walk, &error)) {
    if (walk.dir_end) continue;
    sqfs_inode inode;
    if (sqfs_inode_get(&fs, &inode, walk.entry.inode) != SQFS_OK) {
      ok = false;
      break;
    }
    if (snprintf(target, sizeof target, "%s/%s", destination, walk.path) >= (int)sizeof target) {
      ok = false;
      break;
    }
    const mode_t kind = sqfs_mode(inode.base.inode_type);
    const mode_t mode = inode.base.mode & 07777 & ~(S_ISUID | S_ISGID);
    if (S_ISDIR(kind)) {
      ok = mkdir(target, 0700) == 0 && chmod(target, mode | S_IRWXU) == 0;
    } else if (S_ISREG(kind)) {
      ok = unpack_file(&fs, &inode, walk.path, target, mode);
    } else if (S_ISLNK(kind)) {
      char link[PATH_MAX];
      size_t size = sizeof link;
      ok = inode.xtra.symlink_size < sizeof link &&
           sqfs_readlink(&fs, &inode, link, &size) == SQFS_OK && symlink(link, target) == 0;
    }
    if (!ok) complain("cannot unpack %s: %s", walk.path, strerror(errno));
  }
  if (error != SQFS_OK) ok = false;
  sqfs_traverse_close(&walk);
  sqfs_destroy(&fs);
  return ok;
}

static void remove_tree(const char *path) {
  // The tree is this runtime's own private folder; rm handles what the program left in it.
  pid_t pid = fork();
  if (pid == 0) {
    execl("/bin/rm", "rm", "-rf", "--one-file-system", "--", path, (char *)NULL);
    _exit(127);
  }
  if (pid > 0) {
    while (waitpid(pid, NULL, 0) < 0 && errno == EINTR) {
    }
  }
}

// Removes a folder of this runtime (with what is in it, for an unpacked tree) once nothing holds
// it. The engine's sandboxes bind the folder into mount namespaces of their own, and while one of
// them lasts (its web process ends a moment after the program) the folder cannot go.
static void remove_when_free(const char *path, bool tree) {
  for (int attempt = 0; attempt < 200; ++attempt) {
    if (tree) {
      remove_tree(path);
    } else {
      rmdir(path);
    }
    struct stat info;
    if (lstat(path, &info) != 0 && errno == ENOENT) return;
    usleep(100 * 1000);
  }
  complain("%s could not be removed", path);
}

// ---------------------------------------------------------------------------------------------
// Serving the image through FUSE.

static bool served_with_fields(sqfs_ll *ll, fuse_ino_t ino, const struct field **which) {
  if (g_field_count == 0) return false;
  const sqfs_inode_id id = ll->ino_sqfs(ll, ino);
  for (size_t i = 0; i < g_field_count; ++i) {
    if (g_fields[i].inode == id) {
      *which = &g_fields[i];
      return true;
    }
  }
  return false;
}

static void read_with_fields(fuse_req_t req, fuse_ino_t ino, size_t size, off_t off,
                             struct fuse_file_info *fi) {
  sqfs_ll *ll = fuse_req_userdata(req);
  const struct field *field = NULL;
  if (!served_with_fields(ll, ino, &field)) {
    sqfs_ll_op_read(req, ino, size, off, fi);
    return;
  }
  sqfs_ll_i lli;
  if (sqfs_ll_iget(req, &lli, ino) != SQFS_OK) return;  // answered there
  char *bytes = malloc(size);
  if (bytes == NULL) {
    fuse_reply_err(req, ENOMEM);
    return;
  }
  sqfs_off_t got = (sqfs_off_t)size;
  if (sqfs_read_range(&ll->fs, &lli.inode, off, &got, bytes) != SQFS_OK) {
    fuse_reply_err(req, EIO);
  } else {
    fill_fields(field, "", (uint64_t)off, (size_t)got, bytes);
    fuse_reply_buf(req, bytes, (size_t)got);
  }
  free(bytes);
}

// Runs in the child: mounts, says so through `ready` (one byte: 1 mounted, 0 not), serves until
// the program ends, then unmounts.
static int serve(const char *image, uint64_t offset, const char *mount_point, int ready,
                 pid_t program) {
  prctl(PR_SET_PDEATHSIG, SIGTERM);
  char answer = 0;
  sqfs_ll *ll = getppid() == program ? sqfs_ll_open(image, (size_t)offset) : NULL;
  if (ll == NULL || !load_fields(&ll->fs)) {
    if (write(ready, &answer, 1) < 0) return 1;
    return 1;
  }
  struct fuse_lowlevel_ops ops = {
      .lookup = sqfs_ll_op_lookup,
      .forget = sqfs_ll_op_forget,
      .getattr = sqfs_ll_op_getattr,
      .readlink = sqfs_ll_op_readlink,
      .open = sqfs_ll_op_open,
      .read = read_with_fields,
      .release = sqfs_ll_op_release,
      .opendir = sqfs_ll_op_opendir,
      .readdir = sqfs_ll_op_readdir,
      .releasedir = sqfs_ll_op_releasedir,
      .statfs = stfs_ll_op_statfs,
      .getxattr = sqfs_ll_op_getxattr,
      .listxattr = sqfs_ll_op_listxattr,
  };
  char options[PATH_MAX + 64];
  snprintf(options, sizeof options, "ro,nodev,nosuid,subtype=talvo,fsname=%s", image);
  char *argv[] = {(char *)g_name, "-o", options, NULL};
  struct fuse_args args = FUSE_ARGS_INIT(3, argv);
  sqfs_ll_chan channel;
  // libfuse writes why a mount failed; the runtime says what it does instead.
  int saved_stderr = dup(STDERR_FILENO);
  int quiet = open("/dev/null", O_WRONLY | O_CLOEXEC);
  if (quiet >= 0) dup2(quiet, STDERR_FILENO);
  const bool mounted =
      sqfs_ll_mount(&channel, mount_point, &args, &ops, sizeof ops, ll) == SQFS_OK;
  if (saved_stderr >= 0) dup2(saved_stderr, STDERR_FILENO);
  if (!mounted || fuse_set_signal_handlers(channel.session) != 0) {
    if (write(ready, &answer, 1) < 0) return 1;
    return 1;
  }
  answer = 1;
  const bool told = write(ready, &answer, 1) == 1;
  close(ready);
  if (told && getppid() == program) fuse_session_loop(channel.session);
  fuse_remove_signal_handlers(channel.session);
  // The program may send its children a second SIGTERM as it ends; the mount still has to go.
  signal(SIGTERM, SIG_IGN);
  sqfs_ll_unmount(&channel, mount_point);
  remove_when_free(mount_point, false);
  return 0;
}

// Mounts the image on a new private folder; false (with the folder gone) when FUSE cannot.
static bool mount_image(const char *image, uint64_t offset, char *mount_point, size_t size) {
  snprintf(mount_point, size, "/tmp/.talvo-XXXXXX");
  if (mkdtemp(mount_point) == NULL) return false;
  int ends[2];
  if (pipe2(ends, O_CLOEXEC) != 0) {
    rmdir(mount_point);
    return false;
  }
  const pid_t program = getpid();
  pid_t server = fork();
  if (server == 0) {
    close(ends[0]);
    if (chdir("/") != 0) _exit(1);
    // Only the end of the program ends the mount, not a terminal's signals to its group.
    signal(SIGINT, SIG_IGN);
    signal(SIGHUP, SIG_IGN);
    _exit(serve(image, offset, mount_point, ends[1], program));
  }
  close(ends[1]);
  char answer = 0;
  ssize_t got;
  do got = read(ends[0], &answer, 1);
  while (got < 0 && errno == EINTR);
  close(ends[0]);
  if (server < 0 || got != 1 || answer != 1) {
    if (server > 0) waitpid(server, NULL, 0);
    rmdir(mount_point);
    return false;
  }
  return true;
}

// ---------------------------------------------------------------------------------------------

// Keeps a child that removes `tree` once this process (the program, after exec) has ended.
static bool remove_when_done(const char *tree) {
  const pid_t program = getpid();
  sigset_t blocked, previous;
  sigemptyset(&blocked);
  sigaddset(&blocked, SIGTERM);
  sigprocmask(SIG_BLOCK, &blocked, &previous);
  pid_t cleaner = fork();
  if (cleaner == 0) {
    prctl(PR_SET_PDEATHSIG, SIGTERM);
    signal(SIGINT, SIG_IGN);
    signal(SIGHUP, SIG_IGN);
    if (chdir("/") != 0) _exit(1);
    int signal_number = 0;
    if (getppid() == program) sigwait(&blocked, &signal_number);
    remove_when_free(tree, true);
    _exit(0);
  }
  sigprocmask(SIG_SETMASK, &previous, NULL);
  return cleaner > 0;
}

static int run_tree(const char *root, const char *image, int argc, char **argv) {
  char app_run[PATH_MAX + 8];
  snprintf(app_run, sizeof app_run, "%s/AppRun", root);
  setenv("APPIMAGE", image, 1);
  setenv("APPDIR", root, 1);
  setenv("ARGV0", argv[0], 1);
  char **args = calloc((size_t)argc + 1, sizeof *args);
  if (args == NULL) return 1;
  args[0] = app_run;
  for (int i = 1; i < argc; ++i) args[i] = argv[i];
  execv(app_run, args);
  complain("cannot run %s: %s", app_run, strerror(errno));
  return 1;
}

// Unpacks into a new private folder and runs from there; the folder goes when the program ends.
static int extract_and_run(const char *image, uint64_t offset, int argc, char **argv) {
  const char *temporary = "/tmp";
  snprintf(g_root, sizeof g_root, "%s/.talvo-XXXXXX", temporary);
  if (mkdtemp(g_root) == NULL) {
    complain("cannot make a folder in %s: %s", temporary, strerror(errno));
    return 1;
  }
  if (!unpack(image, offset, g_root)) {
    complain("cannot unpack the image into %s", g_root);
    remove_tree(g_root);
    return 1;
  }
  if (!remove_when_done(g_root)) {
    remove_tree(g_root);
    return 1;
  }
  return run_tree(g_root, image, argc, argv);
}

static int extract(const char *image, uint64_t offset) {
  char here[PATH_MAX];
  if (getcwd(here, sizeof here) == NULL) return 1;
  if (snprintf(g_root, sizeof g_root, "%s/squashfs-root", here) >= (int)sizeof g_root) return 1;
  if (mkdir(g_root, 0755) != 0) {
    complain("cannot make %s: %s", g_root, strerror(errno));
    return 1;
  }
  if (!unpack(image, offset, g_root)) {
    complain("cannot unpack the image into %s", g_root);
    return 1;
  }
  if (!root_fits()) {
    complain("%s is too long a path for the engine to find its helper processes there; "
             "move the folder to a path of at most %u characters and unpack again, or run the "
             "file itself",
             g_root, g_field_count ? g_fields[0].length : 0);
  }
  printf("%s\n", g_root);
  return 0;
}

int main(int argc, char **argv) {
  char image[PATH_MAX];
  ssize_t length = readlink("/proc/self/exe", image, sizeof image - 1);
  if (length <= 0) {
    complain("cannot find its own file: %s", strerror(errno));
    return 1;
  }
  image[length] = '\0';
  uint64_t offset = 0;
  if (!image_offset(image, &offset)) {
    complain("%s is not an ELF file it can read", image);
    return 1;
  }

  const char *option = argc > 1 ? argv[1] : "";
  if (strcmp(option, "--appimage-offset") == 0) {
    printf("%llu\n", (unsigned long long)offset);
    return 0;
  }
  if (strcmp(option, "--appimage-extract") == 0) return extract(image, offset);
  if (strcmp(option, "--appimage-extract-and-run") == 0) {
    argv[1] = argv[0];
    return extract_and_run(image, offset, argc - 1, argv + 1);
  }
  if (strcmp(option, "--appimage-help") == 0) {
    printf("Options of this file (anything else goes to the program):\n"
           "  --appimage-extract          unpack into ./squashfs-root\n"
           "  --appimage-extract-and-run  unpack into a temporary folder, run, remove it\n"
           "  --appimage-offset           print where the image starts in this file\n");
    return 0;
  }

  if (mount_image(image, offset, g_root, sizeof g_root)) return run_tree(g_root, image, argc, argv);
  complain("FUSE cannot mount the image here; unpacking it into a temporary folder instead");
  return extract_and_run(image, offset, argc, argv);
}
