/*
 * Maps Windows file attributes onto what a POSIX host can hold. ReadAttributes builds a mask from
 * stat and the hexadecimal text in the extended attribute, and WriteAttributes goes the other way
 * with chmod and setxattr. The directory and read-only bits come from stat, so kStored keeps both
 * out of the text.
 */
#include "sim/win32/file_attributes.h"

#include <sys/stat.h>
#include <sys/xattr.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>

namespace sim::win32 {
namespace {

constexpr const char* kXattr = "user.win.attrib";
constexpr DWORD kStored = FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM | FILE_ATTRIBUTE_ARCHIVE |
                          FILE_ATTRIBUTE_TEMPORARY | FILE_ATTRIBUTE_NOT_CONTENT_INDEXED |
                          FILE_ATTRIBUTE_OFFLINE;

}  // namespace

DWORD ReadAttributes(const std::filesystem::path& host) {
  struct stat st;
  if (::stat(host.c_str(), &st) != 0) return INVALID_FILE_ATTRIBUTES;
  DWORD attributes = 0;
  if (S_ISDIR(st.st_mode)) attributes |= FILE_ATTRIBUTE_DIRECTORY;
  if (!S_ISDIR(st.st_mode) && !(st.st_mode & S_IWUSR)) attributes |= FILE_ATTRIBUTE_READONLY;
  char text[16] = {};
  // One byte is held back so that the zeroed buffer still ends the string for strtoul; hidden plus
  // archive, 0x22, arrives as "22".
  ssize_t n = ::getxattr(host.c_str(), kXattr, text, sizeof text - 1);
  if (n > 0) {
    attributes |= static_cast<DWORD>(std::strtoul(text, nullptr, 16)) & kStored;
  } else if (!S_ISDIR(st.st_mode)) {
    attributes |= FILE_ATTRIBUTE_ARCHIVE;  // what a new file gets on Windows
  }
  return attributes == 0 ? FILE_ATTRIBUTE_NORMAL : attributes;
}

int WriteAttributes(const std::filesystem::path& host, DWORD attributes) {
  struct stat st;
  if (::stat(host.c_str(), &st) != 0) return errno;
  if (!S_ISDIR(st.st_mode)) {
    mode_t mode = st.st_mode & 07777;
    mode = (attributes & FILE_ATTRIBUTE_READONLY) ? (mode & ~(S_IWUSR | S_IWGRP | S_IWOTH))
                                                  : (mode | S_IWUSR);
    if (::chmod(host.c_str(), mode) != 0) return errno;
  }
  char text[16];
  // With no kept bit set this writes "0", which ReadAttributes can tell from an absent value,
  // where it would report archive for a file.
  std::snprintf(text, sizeof text, "%x", attributes & kStored);
  // File systems without extended attributes keep only the read-only bit.
  ::setxattr(host.c_str(), kXattr, text, std::char_traits<char>::length(text), 0);
  return 0;
}

}  // namespace sim::win32
