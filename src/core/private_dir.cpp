#include "core/private_dir.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>

namespace zelk {

std::optional<std::string> unsafe_dir(const std::string& dir, std::string_view what) {
  struct stat link {
  }, target{};
  if (::lstat(dir.c_str(), &link) != 0 || ::stat(dir.c_str(), &target) != 0) return std::nullopt;
  if (!S_ISDIR(target.st_mode)) return std::nullopt;  // using it fails on its own
  const uid_t me = ::geteuid();
  for (const struct stat* st : {&link, &target}) {
    if (st->st_uid != me && st->st_uid != 0)
      return std::string(what) + " " + dir + " is owned by uid " + std::to_string(st->st_uid) +
             ", not by this server's user (uid " + std::to_string(me) + ") or root";
  }
  if ((target.st_mode & (S_IWGRP | S_IWOTH)) && !(target.st_mode & S_ISVTX)) {
    char mode[8];
    std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(target.st_mode & 07777));
    return std::string(what) + " " + dir + " can be written by other users (mode " + mode + ")";
  }
  return std::nullopt;
}

std::string os_error_text(int err) {
  char buf[256];
  const char* text = strerror_r(err, buf, sizeof buf);
  return std::string(text) + " (os error " + std::to_string(err) + ")";
}

}  // namespace zelk
