// The start of the single-file package: this program, followed in the same file by a squashfs
// image of the application's tree. It finds the image where its own ELF file ends (after the
// section headers), serves it read-only through FUSE on a private mount point and runs the tree's
// AppRun there, in this very process, so that the program keeps the pid it was started with. A
// child process serves the mount and takes it down when the program has ended.
//
// Where FUSE cannot mount (no /dev/fuse, no fusermount3, a container), the tree is unpacked once
// per image into a private folder that later starts of the same image reuse, and trees of other
// images are removed. --appimage-extract-and-run unpacks into a folder of this run only, removed
// once the program has ended; --appimage-extract unpacks it into ./squashfs-root.
//
// The folders are made in /tmp, else in $XDG_RUNTIME_DIR, else in $TMPDIR (an unpacked tree needs
// one where programs may run). Each is locked (flock on the folder) by the process that outlives
// the program (the mount's server, or a keeper), so that a later start can tell the folders of a
// killed run from those in use and removes them: dead mounts lazily unmounted, trees deleted.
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
#include <dirent.h>
#include <sys/file.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <time.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#define FIELD_LIST ".appdir-fields"
#define DATA_CACHE_BLOCKS 16
#define FRAGMENT_CACHE_BLOCKS 16
#define READ_AHEAD_BYTES (1u << 20)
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
// What unpacking wrote, in bytes.
static uint64_t g_unpacked_bytes;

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

// The longest tree path every field takes whole: a path is never written cut off.
static size_t longest_root(void) {
  size_t longest = PATH_MAX - 1;
  for (size_t i = 0; i < g_field_count; ++i) {
    if (g_fields[i].length < longest) longest = g_fields[i].length;
  }
  return longest;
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
  g_unpacked_bytes += inode->xtra.reg.file_size;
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

// ---------------------------------------------------------------------------------------------
// Private folders.

#define FOLDER_PREFIX ".talvo-"
#define REASONS_SIZE 1024

// Where the runtime's folders may go, in order; `label` names the place in messages.
struct place {
  const char *label;
  const char *path;  // NULL when the variable is unset
};

static size_t places(struct place out[3]) {
  out[0] = (struct place){"/tmp", "/tmp"};
  out[1] = (struct place){"$XDG_RUNTIME_DIR", getenv("XDG_RUNTIME_DIR")};
  out[2] = (struct place){"$TMPDIR", getenv("TMPDIR")};
  return 3;
}

static void add_reason(char *reasons, const struct place *place, const char *why) {
  const size_t used = strlen(reasons);
  const bool named = place->path != NULL && strcmp(place->label, place->path) != 0;
  snprintf(reasons + used, REASONS_SIZE - used, "%s%s%s%s%s: %s", used ? "; " : "", place->label,
           named ? " (" : "", named ? place->path : "", named ? ")" : "", why);
}

// Whether `place` can hold a folder named `name` (or a mkdtemp pattern of that length); says why
// not into `reasons`.
static bool place_usable(const struct place *place, size_t name_length, bool run_programs,
                         char *reasons) {
  if (place->path == NULL || place->path[0] == '\0') {
    add_reason(reasons, place, "not set");
    return false;
  }
  if (place->path[0] != '/') {
    add_reason(reasons, place, "not an absolute path");
    return false;
  }
  if (strlen(place->path) + 1 + name_length > longest_root()) {
    char why[128];
    snprintf(why, sizeof why, "too long a path (a folder in it must be at most %zu characters)",
             longest_root());
    add_reason(reasons, place, why);
    return false;
  }
  struct statvfs system;
  if (statvfs(place->path, &system) != 0) {
    add_reason(reasons, place, strerror(errno));
    return false;
  }
  if (system.f_flag & ST_RDONLY) {
    add_reason(reasons, place, strerror(EROFS));
    return false;
  }
  if (run_programs && (system.f_flag & ST_NOEXEC)) {
    add_reason(reasons, place, "mounted noexec, so no program can run from it");
    return false;
  }
  return true;
}

// Locks the folder `path` (exclusively, waiting for a sweep that holds it) and checks that it is
// still the folder at that path; -1 when it went.
static int lock_folder(const char *path, int how) {
  int fd = open(path, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return -1;
  struct stat locked, named;
  while (flock(fd, how) != 0) {
    if (errno != EINTR) {
      close(fd);
      return -1;
    }
  }
  if (fstat(fd, &locked) != 0 || lstat(path, &named) != 0 || locked.st_ino != named.st_ino ||
      locked.st_dev != named.st_dev || locked.st_nlink == 0) {
    close(fd);
    return -1;
  }
  return fd;
}

// Makes a new private folder "<place>/.talvo-XXXXXX" in the first place that can hold it, locked
// through *lock. False with the reasons for every place otherwise.
static bool make_private_folder(bool run_programs, char *path, size_t size, int *lock,
                                char *reasons) {
  struct place list[3];
  const size_t count = places(list);
  reasons[0] = '\0';
  const char pattern[] = FOLDER_PREFIX "XXXXXX";
  for (size_t i = 0; i < count; ++i) {
    if (!place_usable(&list[i], strlen(pattern), run_programs, reasons)) continue;
    for (int attempt = 0; attempt < 8; ++attempt) {
      snprintf(path, size, "%s/%s", list[i].path, pattern);
      if (mkdtemp(path) == NULL) break;
      // A sweep of another start may take an unlocked new folder for a stale one.
      *lock = lock_folder(path, LOCK_EX);
      if (*lock >= 0) return true;
    }
    add_reason(reasons, &list[i], strerror(errno));
  }
  return false;
}

static void run_and_wait(const char *program, char *const argv[]) {
  pid_t pid = fork();
  if (pid == 0) {
    int quiet = open("/dev/null", O_WRONLY | O_CLOEXEC);
    if (quiet >= 0) dup2(quiet, STDERR_FILENO);
    execvp(program, argv);
    _exit(127);
  }
  if (pid > 0) {
    while (waitpid(pid, NULL, 0) < 0 && errno == EINTR) {
    }
  }
}

static void remove_tree(const char *path) {
  // The tree is this runtime's own private folder; rm handles what the program left in it.
  char *argv[] = {"rm", "-rf", "--one-file-system", "--", (char *)path, NULL};
  run_and_wait("/bin/rm", argv);
}

// Detaches a mount whose server has gone.
static void unmount_lazily(const char *path) {
  if (umount2(path, MNT_DETACH) == 0) return;
  char *argv[] = {"fusermount3", "-u", "-z", "-q", "--", (char *)path, NULL};
  run_and_wait("fusermount3", argv);
}

// Removes the player's own folders that a killed run left in every place: mounts whose server is
// gone, and folders nobody holds locked any more. The unpacked trees kept for later starts
// (".talvo-<uid>-<hash>") go only when `keep` names the one to keep.
static void sweep_stale_folders(const char *keep) {
  struct place list[3];
  const size_t count = places(list);
  for (size_t i = 0; i < count; ++i) {
    if (list[i].path == NULL || list[i].path[0] != '/') continue;
    bool seen = false;
    for (size_t j = 0; j < i; ++j) seen |= list[j].path && strcmp(list[j].path, list[i].path) == 0;
    if (seen) continue;
    struct stat place;
    DIR *folder = opendir(list[i].path);
    if (folder == NULL) continue;
    if (fstat(dirfd(folder), &place) != 0) {
      closedir(folder);
      continue;
    }
    for (struct dirent *entry; (entry = readdir(folder)) != NULL;) {
      if (strncmp(entry->d_name, FOLDER_PREFIX, strlen(FOLDER_PREFIX)) != 0) continue;
      const bool kept_tree = strchr(entry->d_name + strlen(FOLDER_PREFIX), '-') != NULL;
      if (kept_tree && (keep == NULL || strcmp(entry->d_name, keep) == 0)) continue;
      char path[PATH_MAX];
      if (snprintf(path, sizeof path, "%s/%s", list[i].path, entry->d_name) >= (int)sizeof path)
        continue;
      struct stat info;
      if (lstat(path, &info) != 0) {
        // A mount whose server was killed answers nothing but this.
        if (errno == ENOTCONN) {
          unmount_lazily(path);
          if (lstat(path, &info) == 0 && info.st_uid == getuid()) rmdir(path);
        }
        continue;
      }
      // Another user's, or a mount still served (its own file system).
      if (!S_ISDIR(info.st_mode) || info.st_uid != getuid() || info.st_dev != place.st_dev)
        continue;
      int fd = open(path, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
      if (fd < 0) continue;
      if (flock(fd, LOCK_EX | LOCK_NB) == 0) remove_tree(path);
      close(fd);
    }
    closedir(folder);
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

// Larger reads ahead: each request costs a round trip through the kernel, and start-up maps
// libraries of tens of MiB.
static void init_connection(void *userdata, struct fuse_conn_info *connection) {
  (void)userdata;
  connection->max_readahead = READ_AHEAD_BYTES;
}

// Runs in the child: mounts, says so through `ready` (one byte: 1 mounted, 0 not), serves until
// the program ends, then unmounts. The folder goes on every way out, also when the program is
// killed while this starts (SIGTERM stays blocked until the handlers that end the loop are set).
static int serve(const char *image, uint64_t offset, const char *mount_point, int ready,
                 pid_t program) {
  signal(SIGPIPE, SIG_IGN);
  prctl(PR_SET_PDEATHSIG, SIGTERM);
  char answer = 0;
  sqfs_ll *ll = getppid() == program ? sqfs_ll_open(image, (size_t)offset) : NULL;
  if (ll == NULL || !load_fields(&ll->fs)) {
    if (write(ready, &answer, 1) < 0) answer = 0;
    rmdir(mount_point);
    return 1;
  }
  // squashfuse keeps one data block and three fragment blocks; start-up reads the libraries in
  // an order that would decompress most blocks many times over.
  sqfs_cache_destroy(&ll->fs.data_cache);
  sqfs_cache_destroy(&ll->fs.frag_cache);
  if (sqfs_block_cache_init(&ll->fs.data_cache, DATA_CACHE_BLOCKS) != SQFS_OK ||
      sqfs_block_cache_init(&ll->fs.frag_cache, FRAGMENT_CACHE_BLOCKS) != SQFS_OK) {
    if (write(ready, &answer, 1) < 0) answer = 0;
    rmdir(mount_point);
    return 1;
  }
  struct fuse_lowlevel_ops ops = {
      .init = init_connection,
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
  // The image's path stays out of the options: its name could add options of its own.
  // auto_unmount: the mount goes with this server, however it ends. It needs fusermount3, which
  // root may lack (a later start's sweep then takes a dead mount down).
  char *options[] = {"ro,nodev,nosuid,auto_unmount,subtype=talvo,fsname=talvo",
                     "ro,nodev,nosuid,subtype=talvo,fsname=talvo"};
  sqfs_ll_chan channel;
  // libfuse writes why a mount failed; the runtime says what it does instead.
  int saved_stderr = dup(STDERR_FILENO);
  int quiet = open("/dev/null", O_WRONLY | O_CLOEXEC);
  if (quiet >= 0) dup2(quiet, STDERR_FILENO);
  bool mounted = false;
  for (int i = 0; i < (getuid() == 0 ? 2 : 1) && !mounted; ++i) {
    char *argv[] = {(char *)g_name, "-o", options[i], NULL};
    struct fuse_args args = FUSE_ARGS_INIT(3, argv);
    mounted = sqfs_ll_mount(&channel, mount_point, &args, &ops, sizeof ops, ll) == SQFS_OK;
  }
  if (saved_stderr >= 0) dup2(saved_stderr, STDERR_FILENO);
  if (!mounted || fuse_set_signal_handlers(channel.session) != 0) {
    if (mounted) sqfs_ll_unmount(&channel, mount_point);
    if (write(ready, &answer, 1) < 0) answer = 0;
    rmdir(mount_point);
    return 1;
  }
  sigset_t terminate;
  sigemptyset(&terminate);
  sigaddset(&terminate, SIGTERM);
  sigprocmask(SIG_UNBLOCK, &terminate, NULL);
  answer = 1;
  const bool told = write(ready, &answer, 1) == 1;
  close(ready);
  if (told && getppid() == program) fuse_session_loop(channel.session);
  // The program may send its children a second SIGTERM as it ends; the mount still has to go.
  signal(SIGTERM, SIG_IGN);
  fuse_remove_signal_handlers(channel.session);
  signal(SIGTERM, SIG_IGN);
  sqfs_ll_unmount(&channel, mount_point);
  remove_when_free(mount_point, false);
  return 0;
}

enum mounted { MOUNTED, NO_FUSE, NO_FOLDER };

// Mounts the image on a new private folder (its path in g_root).
static enum mounted mount_image(const char *image, uint64_t offset, char *reasons) {
  int lock = -1;
  if (!make_private_folder(false, g_root, sizeof g_root, &lock, reasons)) return NO_FOLDER;
  int ends[2];
  if (pipe2(ends, O_CLOEXEC) != 0) {
    rmdir(g_root);
    close(lock);
    return NO_FUSE;
  }
  const pid_t program = getpid();
  sigset_t blocked, previous;
  sigemptyset(&blocked);
  sigaddset(&blocked, SIGTERM);
  sigprocmask(SIG_BLOCK, &blocked, &previous);
  pid_t server = fork();
  if (server == 0) {
    // The server holds the folder's lock (on the folder under the mount) while it lives.
    close(ends[0]);
    if (chdir("/") != 0) _exit(1);
    // Only the end of the program ends the mount, not a terminal's signals to its group.
    signal(SIGINT, SIG_IGN);
    signal(SIGHUP, SIG_IGN);
    _exit(serve(image, offset, g_root, ends[1], program));
  }
  sigprocmask(SIG_SETMASK, &previous, NULL);
  close(lock);
  close(ends[1]);
  char answer = 0;
  ssize_t got;
  do got = read(ends[0], &answer, 1);
  while (got < 0 && errno == EINTR);
  close(ends[0]);
  if (server < 0 || got != 1 || answer != 1) {
    if (server > 0) waitpid(server, NULL, 0);
    rmdir(g_root);
    return NO_FUSE;
  }
  return MOUNTED;
}

// ---------------------------------------------------------------------------------------------

// Keeps a child that holds `lock` (the tree's) until this process (the program, after exec) has
// ended, then removes `tree` if one is given.
static bool keep_until_done(int lock, const char *tree) {
  const pid_t program = getpid();
  sigset_t blocked, previous;
  sigemptyset(&blocked);
  sigaddset(&blocked, SIGTERM);
  sigprocmask(SIG_BLOCK, &blocked, &previous);
  pid_t keeper = fork();
  if (keeper == 0) {
    prctl(PR_SET_PDEATHSIG, SIGTERM);
    signal(SIGINT, SIG_IGN);
    signal(SIGHUP, SIG_IGN);
    if (chdir("/") != 0) _exit(1);
    int signal_number = 0;
    if (getppid() == program) sigwait(&blocked, &signal_number);
    if (tree != NULL) remove_when_free(tree, true);
    close(lock);
    _exit(0);
  }
  sigprocmask(SIG_SETMASK, &previous, NULL);
  return keeper > 0;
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
  char reasons[REASONS_SIZE];
  int lock = -1;
  if (!make_private_folder(true, g_root, sizeof g_root, &lock, reasons)) {
    complain("no folder to unpack the image into: %s", reasons);
    return 1;
  }
  // From here on the keeper removes the folder when this process ends, unpacked or not.
  if (!keep_until_done(lock, g_root)) {
    remove_tree(g_root);
    return 1;
  }
  close(lock);
  if (!unpack(image, offset, g_root)) {
    complain("cannot unpack the image into %s", g_root);
    return 1;
  }
  return run_tree(g_root, image, argc, argv);
}

// A name for the image's unpacked tree that changes with its contents: the user, and a hash of
// the image's tables (each file's size and place in the image is in them).
static bool tree_name(const char *image, uint64_t offset, char *name, size_t size) {
  sqfs fs;
  if (sqfs_open_image(&fs, image, (size_t)offset) != SQFS_OK) return false;
  const uint64_t start = fs.sb.inode_table_start, end = fs.sb.bytes_used;
  uint64_t hash = 1469598103934665603ULL;
  bool ok = start < end;
  static unsigned char chunk[1 << 16];
  for (uint64_t at = start; ok && at < end;) {
    const size_t want = end - at < sizeof chunk ? (size_t)(end - at) : sizeof chunk;
    const ssize_t got = pread(fs.fd, chunk, want, (off_t)(offset + at));
    if (got <= 0) {
      ok = false;
      break;
    }
    for (ssize_t i = 0; i < got; ++i) hash = (hash ^ chunk[i]) * 1099511628211ULL;
    at += (uint64_t)got;
  }
  hash ^= end;
  sqfs_destroy(&fs);
  snprintf(name, size, FOLDER_PREFIX "%u-%012llx", (unsigned)getuid(),
           (unsigned long long)(hash & 0xffffffffffffULL));
  return ok;
}

// Whether `path` is a tree this user made: a folder of theirs that no one else may change.
static bool own_private_folder(const char *path) {
  struct stat info;
  return lstat(path, &info) == 0 && S_ISDIR(info.st_mode) && info.st_uid == getuid() &&
         (info.st_mode & 077) == 0;
}

// Where FUSE cannot mount: runs from the image's unpacked tree, unpacking it once per image (and
// saying where, and how large) for later starts to reuse.
static int run_unpacked(const char *image, uint64_t offset, int argc, char **argv) {
  char name[64];
  if (!tree_name(image, offset, name, sizeof name)) {
    complain("cannot read the image");
    return 1;
  }
  sweep_stale_folders(name);
  struct place list[3];
  const size_t count = places(list);
  char reasons[REASONS_SIZE] = "";
  for (size_t i = 0; i < count; ++i) {
    if (!place_usable(&list[i], strlen(name), true, reasons)) continue;
    snprintf(g_root, sizeof g_root, "%s/%s", list[i].path, name);
    if (access(g_root, F_OK) == 0 && !own_private_folder(g_root)) {
      add_reason(reasons, &list[i], "its tree's name is taken by a folder of someone else");
      continue;
    }
    // A tree kept from an earlier start: shared, so that a sweep leaves it while this runs.
    int lock = own_private_folder(g_root) ? lock_folder(g_root, LOCK_SH) : -1;
    if (lock < 0) {
      char fresh[PATH_MAX];
      int fresh_lock = -1;
      snprintf(fresh, sizeof fresh, "%s/" FOLDER_PREFIX "XXXXXX", list[i].path);
      if (mkdtemp(fresh) == NULL || (fresh_lock = lock_folder(fresh, LOCK_EX)) < 0) {
        add_reason(reasons, &list[i], strerror(errno));
        continue;
      }
      g_unpacked_bytes = 0;
      // The fields name the tree's lasting path, which it takes once it is whole.
      if (!unpack(image, offset, fresh)) {
        complain("cannot unpack the image into %s", fresh);
        remove_tree(fresh);
        return 1;
      }
      if (rename(fresh, g_root) == 0) {
        flock(fresh_lock, LOCK_SH);
        lock = fresh_lock;
        complain("unpacked the image into %s (%.0f MiB), which later starts of this version use",
                 g_root, (double)g_unpacked_bytes / (1024.0 * 1024.0));
      } else {
        // Another start of the same image was quicker.
        remove_tree(fresh);
        close(fresh_lock);
        lock = own_private_folder(g_root) ? lock_folder(g_root, LOCK_SH) : -1;
        if (lock < 0) {
          add_reason(reasons, &list[i], strerror(errno));
          continue;
        }
      }
    }
    if (!keep_until_done(lock, NULL)) return 1;
    close(lock);
    return run_tree(g_root, image, argc, argv);
  }
  complain("no folder to unpack the image into: %s", reasons);
  return 1;
}

static int extract(const char *image, uint64_t offset) {
  char here[PATH_MAX];
  if (getcwd(here, sizeof here) == NULL) return 1;
  if (snprintf(g_root, sizeof g_root, "%s/squashfs-root", here) >= (int)sizeof g_root) return 1;
  // The tree's path goes whole into its fields, or nothing is written.
  if (strlen(g_root) > longest_root()) {
    complain("%s is too long a path for the engine to find its helper processes there (at most "
             "%zu characters); unpack in a folder with a shorter path, or run the file itself",
             g_root, longest_root());
    return 1;
  }
  if (mkdir(g_root, 0755) != 0) {
    complain("cannot make %s: %s", g_root, strerror(errno));
    return 1;
  }
  if (!unpack(image, offset, g_root)) {
    complain("cannot unpack the image into %s", g_root);
    return 1;
  }
  printf("%s\n", g_root);
  return 0;
}

// Reads the image's list of fields (needed before any folder is chosen).
static bool read_fields(const char *image, uint64_t offset) {
  sqfs fs;
  if (sqfs_open_image(&fs, image, (size_t)offset) != SQFS_OK) return false;
  const bool ok = load_fields(&fs);
  sqfs_destroy(&fs);
  return ok;
}

// Why FUSE cannot be used here, as far as can be told without trying.
static const char *fuse_missing(void) {
  if (access("/dev/fuse", F_OK) != 0) return "there is no /dev/fuse";
  int fd = open("/dev/fuse", O_RDWR | O_CLOEXEC);
  if (fd < 0) return "/dev/fuse cannot be opened";
  close(fd);
  return NULL;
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
  if (strcmp(option, "--appimage-help") == 0) {
    printf("Options of this file (anything else goes to the program):\n"
           "  --appimage-extract          unpack into ./squashfs-root\n"
           "  --appimage-extract-and-run  unpack into a temporary folder, run, remove it\n"
           "  --appimage-offset           print where the image starts in this file\n");
    return 0;
  }
  if (!read_fields(image, offset)) {
    complain("the list of %s in the image cannot be read", FIELD_LIST);
    return 1;
  }
  if (strcmp(option, "--appimage-extract") == 0) return extract(image, offset);
  if (strcmp(option, "--appimage-extract-and-run") == 0) {
    sweep_stale_folders(NULL);
    argv[1] = argv[0];
    return extract_and_run(image, offset, argc - 1, argv + 1);
  }

  sweep_stale_folders(NULL);
  char reasons[REASONS_SIZE];
  const char *missing = fuse_missing();
  switch (missing ? NO_FUSE : mount_image(image, offset, reasons)) {
    case MOUNTED:
      return run_tree(g_root, image, argc, argv);
    case NO_FOLDER:
      complain("no folder to mount the image on: %s", reasons);
      return 1;
    case NO_FUSE:
      break;
  }
  complain("FUSE cannot mount the image here%s%s; unpacking it instead", missing ? ": " : "",
           missing ? missing : "");
  return run_unpacked(image, offset, argc, argv);
}
