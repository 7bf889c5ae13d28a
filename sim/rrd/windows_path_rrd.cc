// librrd on the simulated host: a program of this system names its statistics files by their
// Windows paths ("C:\Program Files\...\rrd\CPU.rrd"), as it would on Windows. The host's librrd
// would take such a name for a relative file, so this layer stands in front of the library's
// entry points that take a file name, resolves Windows paths onto the machine's C: drive and
// hands the call on to the host's library. Host paths (tests pass them) go through unchanged.

#include <dlfcn.h>
#include <rrd.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "sim/machine/machine.h"
#include "sim/machine/paths.h"

namespace {

bool LooksLikeWindowsPath(std::string_view path) {
  if (path.size() >= 2 && path[1] == ':') return true;
  return path.find('\\') != std::string_view::npos;
}

// The host name of `path`; a path that does not name a file of the machine stays as given,
// so the library reports it missing.
std::string HostName(const char* path) {
  if (path == nullptr || !LooksLikeWindowsPath(path)) return path ? path : "";
  sim::MappedPath mapped = sim::MapWindowsPath(path, sim::Machine::Current().drive_c());
  if (mapped.kind != sim::MappedPath::Kind::kFile) return path;
  return mapped.host.string();
}

// The host library's entry point `name`, found behind this layer.
template <typename Fn>
Fn Next(const char* name) {
  void* symbol = dlsym(RTLD_NEXT, name);
  if (symbol == nullptr) {
    std::fprintf(stderr, "sim rrd: %s not found in the host's librrd\n", name);
    std::abort();
  }
  return reinterpret_cast<Fn>(symbol);
}

}  // namespace

extern "C" {

int rrd_create_r(const char* filename, unsigned long pdp_step, time_t last_up, int argc,
                 const char** argv) {
  static auto next =
      Next<int (*)(const char*, unsigned long, time_t, int, const char**)>("rrd_create_r");
  return next(HostName(filename).c_str(), pdp_step, last_up, argc, argv);
}

int rrd_update_r(const char* filename, const char* tmplt, int argc, const char** argv) {
  static auto next = Next<int (*)(const char*, const char*, int, const char**)>("rrd_update_r");
  return next(HostName(filename).c_str(), tmplt, argc, argv);
}

int rrd_fetch_r(const char* filename, const char* cf, time_t* start, time_t* end,
                unsigned long* step, unsigned long* ds_cnt, char*** ds_namv, rrd_value_t** data) {
  static auto next = Next<int (*)(const char*, const char*, time_t*, time_t*, unsigned long*,
                                  unsigned long*, char***, rrd_value_t**)>("rrd_fetch_r");
  return next(HostName(filename).c_str(), cf, start, end, step, ds_cnt, ds_namv, data);
}

rrd_info_t* rrd_info_r(const char* filename) {
  static auto next = Next<rrd_info_t* (*)(const char*)>("rrd_info_r");
  return next(HostName(filename).c_str());
}

}  // extern "C"
