// Reading the inputs and writing the outputs of zimg-mkimage.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "mkimage.h"

namespace mkimage {
namespace {

// Paths to remove when a signal ends the builder. Written before they are published; a removed entry
// is cleared, never freed, so the handler never reads freed memory.
constexpr int max_removals = 16;
std::atomic<char *> removals[max_removals];
bool handlers_installed = false;

void on_signal(int signal) {
  // Files first, then the folder that held them.
  for (int i = 0; i < max_removals; ++i)
    if (char *path = removals[i].load()) ::unlink(path);
  for (int i = 0; i < max_removals; ++i)
    if (char *path = removals[i].load()) ::rmdir(path);
  ::signal(signal, SIG_DFL);
  ::raise(signal);
}

void install_handlers() {
  if (handlers_installed) return;
  handlers_installed = true;
  for (int s : {SIGINT, SIGTERM, SIGHUP}) {
    struct sigaction action {};
    if (::sigaction(s, nullptr, &action) == 0 && action.sa_handler == SIG_IGN) continue;
    action = {};
    action.sa_handler = on_signal;
    sigemptyset(&action.sa_mask);
    (void)::sigaction(s, &action, nullptr);  // without it, only a signal would leave files behind
  }
}

void add_removal(const std::string &path) {
  install_handlers();
  char *copy = ::strdup(path.c_str());
  if (!copy) return;
  for (int i = 0; i < max_removals; ++i) {
    char *expected = nullptr;
    if (removals[i].compare_exchange_strong(expected, copy)) return;
  }
}

void drop_removal(const std::string &path) {
  for (int i = 0; i < max_removals; ++i) {
    char *p = removals[i].load();
    if (p && path == p) removals[i].store(nullptr);
  }
}

const char *kind_of(mode_t mode) {
  if (S_ISDIR(mode)) return "a directory";
  if (S_ISFIFO(mode)) return "a FIFO";
  if (S_ISCHR(mode)) return "a character device";
  if (S_ISBLK(mode)) return "a block device";
  if (S_ISSOCK(mode)) return "a socket";
  return "no regular file";
}

std::string folder_of(const std::string &path) {
  size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

std::string base_of(const std::string &path) {
  size_t slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

}  // namespace

bool check_regular_file(const std::string &path, const char *what) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0)
    return fail("cannot read %s %s: %s", what, path.c_str(), std::strerror(errno));
  if (!S_ISREG(st.st_mode))
    return fail("%s %s is not a regular file (it is %s)", what, path.c_str(), kind_of(st.st_mode));
  return true;
}

bool names_file(const std::string &path, const file_identity &identity) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && static_cast<uint64_t>(st.st_dev) == identity.device &&
         static_cast<uint64_t>(st.st_ino) == identity.inode;
}

bool read_regular_file(const std::string &path, uint64_t limit, bytes &out, const char *what,
                       file_identity *identity) {
  // Looked at before it is opened: opening a device may act on it. Opened
  // without blocking, and looked at again, for what was there in between.
  if (!check_regular_file(path, what)) return false;
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
  if (fd < 0) return fail("cannot read %s %s: %s", what, path.c_str(), std::strerror(errno));
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    int e = errno;
    ::close(fd);
    return fail("cannot read %s %s: %s", what, path.c_str(), std::strerror(e));
  }
  if (!S_ISREG(st.st_mode)) {
    ::close(fd);
    return fail("%s %s is not a regular file (it is %s)", what, path.c_str(), kind_of(st.st_mode));
  }
  if (static_cast<uint64_t>(st.st_size) > limit) {
    ::close(fd);
    return fail("%s %s is %lld bytes; at most %llu are possible", what, path.c_str(),
                static_cast<long long>(st.st_size), static_cast<unsigned long long>(limit));
  }
  if (identity) {
    identity->device = static_cast<uint64_t>(st.st_dev);
    identity->inode = static_cast<uint64_t>(st.st_ino);
  }
  out.clear();
  out.shrink_to_fit();
  out.resize(static_cast<size_t>(st.st_size));
  size_t done = 0;
  while (done < out.size()) {
    ssize_t n = ::read(fd, out.data() + done, out.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      int e = errno;
      ::close(fd);
      return fail("cannot read %s %s: %s", what, path.c_str(),
                  n == 0 ? "the file shrank while it was read" : std::strerror(e));
    }
    done += static_cast<size_t>(n);
  }
  ::close(fd);
  return true;
}

bool write_all(int fd, const uint8_t *data, size_t size, const std::string &path) {
  while (size > 0) {
    ssize_t n = ::write(fd, data, size);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return fail("cannot write %s: %s", path.c_str(), std::strerror(errno));
    if (n == 0) return fail("cannot write %s: %s", path.c_str(), std::strerror(ENOSPC));
    data += n;
    size -= static_cast<size_t>(n);
  }
  return true;
}

output_file::~output_file() {
  if (fd >= 0) ::close(fd);
  if (!temporary.empty()) {
    ::unlink(temporary.c_str());
    drop_removal(temporary);
  }
}

bool open_output(const std::string &requested, output_file &out) {
  out.target = requested;
  struct stat st {};
  mode_t mask = ::umask(0);
  ::umask(mask);
  mode_t mode = 0666 & ~mask;
  if (::stat(requested.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return fail("cannot write %s: %s", requested.c_str(), std::strerror(EISDIR));
    if (!S_ISREG(st.st_mode)) {
      out.in_place = true;
      out.fd = ::open(requested.c_str(), O_WRONLY | O_CLOEXEC | O_NOCTTY);
      if (out.fd < 0) return fail("cannot write %s: %s", requested.c_str(), std::strerror(errno));
      return true;
    }
    // Through a symbolic link the file it names is replaced, not the link.
    char real[PATH_MAX];
    if (::realpath(requested.c_str(), real)) out.target = real;
    mode = st.st_mode & 0777;
  }
  std::string folder = folder_of(out.target);
  std::string pattern = folder + "/." + base_of(out.target) + ".XXXXXX";
  out.fd = ::mkostemp(pattern.data(), O_CLOEXEC);
  if (out.fd < 0)
    return fail("cannot create a temporary file in %s for %s: %s", folder.c_str(), requested.c_str(),
                std::strerror(errno));
  out.temporary = pattern;
  add_removal(out.temporary);
  // mkostemp makes the file private; the image gets the mode that writing
  // the file in place would give: the old file's, or that of any new file.
  if (::fchmod(out.fd, mode) != 0)
    return fail("cannot set the mode of %s: %s", out.temporary.c_str(), std::strerror(errno));
  return true;
}

bool commit_output(output_file &out) {
  const std::string &shown = out.in_place ? out.target : out.temporary;
  // A device or FIFO written in place may not support fsync; a file must.
  if (::fsync(out.fd) != 0 && !(out.in_place && (errno == EINVAL || errno == EROFS)))
    return fail("cannot write %s: %s", shown.c_str(), std::strerror(errno));
  int fd = out.fd;
  out.fd = -1;
  if (::close(fd) != 0) return fail("cannot write %s: %s", shown.c_str(), std::strerror(errno));
  if (out.in_place) return true;
  if (::rename(out.temporary.c_str(), out.target.c_str()) != 0)
    return fail("cannot replace %s: %s", out.target.c_str(), std::strerror(errno));
  drop_removal(out.temporary);
  out.temporary.clear();
  // The rename itself reaches the disk with the folder.
  int dir = ::open(folder_of(out.target).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir >= 0) {
    (void)::fsync(dir);  // the image is in place; a folder that cannot be synced changes nothing
    ::close(dir);
  }
  return true;
}

temp_folder::~temp_folder() {
  for (const std::string &f : files) {
    ::unlink(f.c_str());
    drop_removal(f);
  }
  if (!path.empty()) {
    ::rmdir(path.c_str());
    drop_removal(path);
  }
}

bool make_temp_folder(temp_folder &folder) {
  const char *tmp = std::getenv("TMPDIR");
  std::string pattern = std::string(tmp && *tmp ? tmp : "/tmp") + "/zimg-mkimage.XXXXXX";
  if (!::mkdtemp(pattern.data()))
    return fail("cannot make a temporary folder in %s: %s", tmp && *tmp ? tmp : "/tmp",
                std::strerror(errno));
  folder.path = pattern;
  add_removal(folder.path);
  return true;
}

std::string temp_folder_file(temp_folder &folder, const char *name) {
  std::string path = folder.path + "/" + name;
  folder.files.push_back(path);
  add_removal(path);
  return path;
}

}  // namespace mkimage
