// The ledger file's rules: where it may be, who may own it, how many names it may have, and the
// lock that keeps it to one store; opened and closed here with SQLite's connection to it.
#include <fcntl.h>
#include <sqlite3.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cassert>
#include <cerrno>
#include <filesystem>
#include <mutex>
#include <set>

#include "core/private_dir.hpp"
#include "core/socket_paths.hpp"
#include "usage/ledger.hpp"

namespace zelk::ledger {

namespace {

// Makes an existing companion of the ledger (SQLite's -wal or -shm) the owner's alone; the
// failure's text otherwise. One that does not exist yet is made by SQLite with the file's mode.
std::optional<std::string> make_private(const std::string& companion) {
  const int fd = ::open(companion.c_str(), O_RDWR | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY);
  if (fd < 0) {
    if (errno == ENOENT) return std::nullopt;
    if (errno == ELOOP) return companion + " is a symbolic link";
    return "cannot open " + companion + ": " + os_error_text(errno);
  }
  struct stat st {};
  std::optional<std::string> failure;
  if (::fstat(fd, &st) != 0)
    failure = "cannot read " + companion + ": " + os_error_text(errno);
  else if (!S_ISREG(st.st_mode) || st.st_uid != ::geteuid())
    failure = companion + " is not a file of this server's user";
  else if ((st.st_mode & 07777) != 0600 && ::fchmod(fd, 0600) != 0)
    failure = "cannot make " + companion + " private: " + os_error_text(errno);
  ::close(fd);
  return failure;
}

// The files the stores of this process hold, by device and inode. The flock below keeps a second
// process off a held file, but not a second store of this one: flock on another descriptor of
// the same process fails all the same, yet SQLite's own locks are POSIX record locks, which
// belong to the process, so the second store's SQLite would take them as its own, and closing
// its descriptor would drop the first store's. Two stores in one process on the same file (a
// server's restart within one test, a second server's refusal) are turned away here before the
// file is even opened.
std::mutex held_mutex;
std::set<std::pair<dev_t, ino_t>> held_files;

bool held(dev_t dev, ino_t ino) {
  std::lock_guard lock(held_mutex);
  return held_files.contains({dev, ino});
}

void hold(std::pair<dev_t, ino_t> file, bool on) {
  std::lock_guard lock(held_mutex);
  if (on)
    held_files.insert(file);
  else
    held_files.erase(file);
}

}  // namespace

std::optional<std::string> SqliteStore::attach() {
  assert(!db_ && fd_ < 0);
  // Whoever can write to the directory can swap the file for one of their own.
  namespace fs = std::filesystem;
  const fs::path parent = fs::path(path_).parent_path();
  const std::string dir = parent.empty() ? "." : parent.string();
  std::error_code ec;
  const bool made = fs::create_directories(dir, ec);
  if (ec) return "cannot create directory " + dir + ": " + os_error_text(ec.value());
  // One made here is the user's alone: with the umask's mode (0775 under umask 002) the check
  // below would refuse it at the next start.
  if (made) fs::permissions(dir, fs::perms::owner_all, ec);
  if (ec) return "cannot set the mode of " + dir + ": " + os_error_text(ec.value());
  if (!made)
    if (auto unsafe = unsafe_dir(dir, "directory")) return unsafe;

  // A file another store of this process holds is not even opened: closing this descriptor
  // would drop the POSIX locks SQLite holds on it there.
  struct stat before {};
  if (::lstat(path_.c_str(), &before) == 0 && held(before.st_dev, before.st_ino))
    return std::string("in use by another server (it holds the file's lock)");
  // The file is opened here, not followed through a link, and checked and locked as opened:
  // another user who made it first (in a shared directory such as /tmp) would decide what
  // budgets count, and a second name for it would let a second server use it too.
  fd_ = ::open(path_.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY, 0600);
  if (fd_ < 0) {
    if (errno == ELOOP)
      return std::string("is a symbolic link; the ledger must be the file itself");
    return os_error_text(errno);
  }
  struct stat st {};
  if (::fstat(fd_, &st) != 0) return os_error_text(errno);
  if (!S_ISREG(st.st_mode)) return std::string("not a regular file");
  const uid_t me = ::geteuid();
  if (st.st_uid != me)
    return "owned by uid " + std::to_string(st.st_uid) + ", not by this server's user (uid " +
           std::to_string(me) + ")";
  if (st.st_nlink != 1)
    return "has " + std::to_string(st.st_nlink) + " links; the ledger must have exactly one name";
  // SQLite's own locks are POSIX record locks, which closing any other descriptor of the file
  // drops: this descriptor is closed only after SQLite's. flock is apart from them.
  if (held(st.st_dev, st.st_ino)) {
    // Not ours to close either (see above): it stays open, and is held only once.
    fd_ = -1;
    return std::string("in use by another server (it holds the file's lock)");
  }
  if (::flock(fd_, LOCK_EX | LOCK_NB) != 0) {
    if (errno == EWOULDBLOCK)
      return std::string("in use by another server (it holds the file's lock)");
    return "cannot lock the file: " + os_error_text(errno);
  }
  file_ = std::pair(st.st_dev, st.st_ino);
  hold(*file_, true);
  // SQLite gives its -wal and -shm files the mode of the database file.
  if ((st.st_mode & 07777) != 0600 && ::fchmod(fd_, 0600) != 0)
    return "cannot make the file private: " + os_error_text(errno);
  for (const char* suffix : {"-wal", "-shm"})
    if (auto failure = make_private(path_ + suffix)) return failure;

  if (sqlite3_open_v2(path_.c_str(), &db_,
                      SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX | SQLITE_OPEN_NOFOLLOW,
                      nullptr) != SQLITE_OK)
    return std::string(db_ ? sqlite3_errmsg(db_) : "out of memory");
  // The directory is the user's, or sticky: the name still leads to the file locked above.
  struct stat named {};
  if (::lstat(path_.c_str(), &named) != 0 || named.st_dev != st.st_dev || named.st_ino != st.st_ino)
    return std::string("the file was replaced while it was opened");
  return prepare();
}

void SqliteStore::detach() {
  for (sqlite3_stmt** stmt :
       {&begin_, &commit_, &rollback_, &insert_, &update_, &count_, &delete_old_}) {
    sqlite3_finalize(*stmt);
    *stmt = nullptr;
  }
  if (db_) sqlite3_close(db_);
  db_ = nullptr;
  // Released last: another server may take the file only once every row is in it.
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
  if (file_) hold(*file_, false);
  file_.reset();
  rowids_.clear();
}

}  // namespace zelk::ledger
