/*
 * Opens the file first and then judges the open descriptor, not the path, so the file checked is
 * the file later read. The first failed check gives the text returned.
 */
#include "ens_server/private_file.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

namespace ens_server {
namespace {

std::string Mode(mode_t mode) {
  char text[8];
  std::snprintf(text, sizeof text, "%04o", static_cast<unsigned>(mode & 07777));
  return text;
}

}  // namespace

std::string OpenPrivateFile(const std::string& path, common::UniqueFd& fd) {
  // Without O_NONBLOCK, opening a FIFO that has no writer would hang here, before the regular-file
  // check could turn it down.
  fd.Reset(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK));
  if (!fd.IsOpen()) return "cannot open it: " + std::string(std::strerror(errno));
  struct stat status {};
  if (::fstat(fd.Get(), &status) != 0) return "cannot stat it: " + std::string(std::strerror(errno));
  if (!S_ISREG(status.st_mode)) return "it is not a regular file";
  // Any group or other bit refuses it: 0640 fails, 0600 and 0400 pass.
  if ((status.st_mode & (S_IRWXG | S_IRWXO)) != 0)
    return "others than its owner may read or change it (mode " + Mode(status.st_mode) + "); chmod 600 it";
  return {};
}

}  // namespace ens_server
