// SQLite on the simulated host: a program of this system opens its database by
// its Windows path ("C:\Program Files\Quorvex\conf\event.db"), as it would on
// Windows. The host's SQLite would take that for a relative file name, so this
// file registers, as the default, a file system layer that resolves Windows
// paths onto the machine's C: drive and hands everything else to the host's.
//
// Every file SQLite opens (database, journal, WAL) is named from the full path
// it asked for first, so resolving the full path is the only change needed.

#include <sqlite3.h>

#include <cstring>
#include <string_view>

#include "sim/machine/machine.h"
#include "sim/machine/paths.h"

namespace {

sqlite3_vfs g_vfs;
sqlite3_vfs* g_host = nullptr;

bool LooksLikeWindowsPath(std::string_view path) {
  if (path.size() >= 2 && path[1] == ':') return true;
  return path.find('\\') != std::string_view::npos;
}

int FullPathname(sqlite3_vfs*, const char* name, int out_size, char* out) {
  if (!LooksLikeWindowsPath(name)) return g_host->xFullPathname(g_host, name, out_size, out);
  sim::MappedPath mapped = sim::MapWindowsPath(name, sim::Machine::Current().drive_c());
  if (mapped.kind != sim::MappedPath::Kind::kFile) return SQLITE_CANTOPEN;
  std::string host = mapped.host.string();
  if (host.size() + 1 > static_cast<size_t>(out_size)) return SQLITE_CANTOPEN;
  std::memcpy(out, host.c_str(), host.size() + 1);
  return SQLITE_OK;
}

int Open(sqlite3_vfs*, sqlite3_filename name, sqlite3_file* file, int flags, int* out_flags) {
  return g_host->xOpen(g_host, name, file, flags, out_flags);
}
int Delete(sqlite3_vfs*, const char* name, int sync_dir) {
  return g_host->xDelete(g_host, name, sync_dir);
}
int Access(sqlite3_vfs*, const char* name, int flags, int* result) {
  return g_host->xAccess(g_host, name, flags, result);
}

struct Registration {
  Registration() {
    g_host = sqlite3_vfs_find(nullptr);
    if (g_host == nullptr) return;
    g_vfs = *g_host;  // every other call goes straight to the host's layer
    g_vfs.zName = "tolva-sim";
    g_vfs.pNext = nullptr;
    g_vfs.xOpen = Open;
    g_vfs.xDelete = Delete;
    g_vfs.xAccess = Access;
    g_vfs.xFullPathname = FullPathname;
    sqlite3_vfs_register(&g_vfs, /*makeDflt=*/1);
  }
};
const Registration g_registration;

}  // namespace
