/*
 * Creates the statistics files in one folder, appends samples to them, reads ranges back and lists
 * them by prefix. InitRRD makes the folder, so it has to run before other files are created.
 * CreateRRD claims a name with an empty file, then has the real one built under a temporary name
 * and renamed over the claim. Creation failures go to log::Fatalf, UpdateRRD returns its library
 * errors, and FetchRRD just logs them.
 */
#include "mgr/internal/rrd/rrd.h"

#include <windows.h>

#include <algorithm>
#include <atomic>

#include "mgr/internal/common/records.h"
#include "mgr/internal/common/win_files.h"
#include "mgr/internal/log/logger.h"
#include "mgr/internal/rrd/binding.h"

namespace tolvamgr::rrd {
namespace {

using std::chrono::seconds;

constexpr seconds kStep{5};

std::wstring Wide(const std::string& text) {
  // The length -1 makes the count include the terminating zero: "ab" gives 3 and a string of 2. A
  // failed conversion gives 0 and an empty text 1, and both end as an empty string.
  int n = MultiByteToWideChar(CP_UTF8, 0, text.c_str(), -1, nullptr, 0);
  std::wstring wide(n > 0 ? n - 1 : 0, L'\0');
  if (n > 1) MultiByteToWideChar(CP_UTF8, 0, text.c_str(), -1, wide.data(), n);
  return wide;
}

// Counts like Wide, with the terminating zero left out of the string's size.
std::string Utf8(const wchar_t* text) {
  int n = WideCharToMultiByte(CP_UTF8, 0, text, -1, nullptr, 0, nullptr, nullptr);
  std::string narrow(n > 0 ? n - 1 : 0, '\0');
  if (n > 1) WideCharToMultiByte(CP_UTF8, 0, text, -1, narrow.data(), n, nullptr, nullptr);
  return narrow;
}

// A folder of that name counts as existing too, and a query that fails for whatever reason counts
// as missing.
bool FileExists(const std::string& path) {
  return GetFileAttributesA(path.c_str()) != INVALID_FILE_ATTRIBUTES;
}

// The size of an existing file, or -1 when it cannot be opened.
int64_t FileSize(const std::string& path) {
  // Sharing both reads and writes lets this open succeed beside others that have the file open for
  // writing.
  HANDLE h = CreateFileA(path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                         OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) return -1;
  LARGE_INTEGER size{};
  BOOL ok = GetFileSizeEx(h, &size);
  CloseHandle(h);
  return ok ? size.QuadPart : -1;
}

// Why an existing file cannot serve, or none.
common::Error Invalid(const std::string& path) {
  int64_t size = FileSize(path);
  // An empty file is what a claimed name holds until the finished file replaces it. A size of -1
  // is not caught here but goes on to Info, whose verdict then decides.
  if (size == 0) return common::NewError("the file is empty");
  return Info(path);
}

// A name in the folder that no listing by prefix matches and no other writer uses.
std::string TemporaryPath(const std::string& name) {
  // The process id keeps processes apart and the counter keeps calls within one apart, as in
  // ".CPU.1234.0.tmp".
  static std::atomic<uint64_t> counter{0};
  return Folder() + "." + name + "." + std::to_string(GetCurrentProcessId()) + "." +
         std::to_string(counter.fetch_add(1)) + ".tmp";
}

// Writes the file under a temporary name and renames it over `path`.
common::Error WriteInPlace(const std::string& name, const std::string& path,
                           std::span<const DataStore> stores, TimePoint now) {
  Creator creator;
  creator.filename = TemporaryPath(name);
  creator.start = now;
  creator.step = kStep;
  creator.args = ArchiveTexts();
  // The order of the stores becomes the column order of the file, which later samples must follow.
  for (const DataStore& ds : stores) creator.args.push_back(DataSourceText(ds));
  if (common::Error err = creator.Create()) {
    DeleteFileA(creator.filename.c_str());
    return err;
  }
  // The file is complete before it takes its final name, and both names lie in the same folder, so
  // this is a plain rename.
  if (!MoveFileExA(creator.filename.c_str(), path.c_str(), MOVEFILE_REPLACE_EXISTING)) {
    // Read before the delete, which could overwrite the thread's last error.
    DWORD code = GetLastError();
    DeleteFileA(creator.filename.c_str());
    return common::WindowsError("rename " + creator.filename, code);
  }
  return {};
}

}  // namespace

std::string Folder() {
  return std::string(common::InstallDir) + "\\rrd\\";
}

std::string FilePath(const std::string& name) {
  return Folder() + name + ".rrd";
}

void InitRRD(TimePoint now) {
  log::Infof("[RRD] Initializing RRD folder ...");
  // The trailing backslash is cut off before the path is handed over.
  if (common::Error err = common::CreateFolders(Folder().substr(0, Folder().size() - 1))) {
    log::Fatalf("[RRD] Directory cannot be created:%s", err.Message());
  }
  CreateRRD("CPU", GetCPUStat(), now);
  CreateRRD("MEM", GetMemStat(), now);
}

void CreateRRD(const std::string& name, std::span<const DataStore> stores, TimePoint now) {
  const std::string path = FilePath(name);
  // The exclusive create claims the name: of two creators only one writes the file.
  HANDLE h = CreateFileA(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL,
                         nullptr);
  if (h == INVALID_HANDLE_VALUE) {
    DWORD code = GetLastError();
    if (code != ERROR_FILE_EXISTS && code != ERROR_ALREADY_EXISTS) {
      log::Fatalf("[RRD] Create RRD %s fail, err: %s", name,
                  common::WindowsError("create " + path, code).Message());
    }
    common::Error invalid = Invalid(path);
    // A file that can be read is left untouched, so its samples survive a restart; one that cannot
    // is replaced below.
    if (!invalid) return;
    log::Warnf("[RRD] RRD %s file is invalid, create it again: %s", name, invalid.Message());
  } else {
    // The claim was opened without sharing, so the rename could not replace the file while this
    // handle is open.
    CloseHandle(h);
  }
  if (common::Error err = WriteInPlace(name, path, stores, now)) {
    log::Fatalf("[RRD] Create RRD %s fail, err: %s", name, err.Message());
  }
  log::Infof("[RRD] Create RRD file %s", name);
}

common::Error UpdateRRD(const std::string& name, std::span<const DataStore> stores,
                        std::span<const Value> values, TimePoint now) {
  const std::string path = FilePath(name);
  if (!FileExists(path)) {
    log::Errorf("[RRD] RRD %s file is not existed", name);
    return common::MgrError(common::ErrNotFound, "RRD " + name + " file is not existed");
  }
  // The update names no sources, so values are matched to columns by position alone. The stores
  // serve just for this count check.
  if (stores.size() != values.size()) {
    log::Fatalf("[RRD] update RRD %s failed, item is not matched", name);
  }
  Updater updater(path);
  if (common::Error err = updater.Update({JoinSample(now, values)})) {
    log::Errorf("[RRD] update RRD %s failed, err: %s", name, err.Message());
    return err;
  }
  return {};
}

FetchAnswer FetchRRD(const std::string& name, const std::string& cf, TimePoint start, seconds step,
                     TimePoint end) {
  const std::string path = FilePath(name);
  // A missing file is logged but does not end the call; the fetch below still runs.
  if (!FileExists(path)) {
    log::Errorf("FIXME: We should ensure rrd file created before calling this");
    log::Errorf("[RRD] RRD %s file is not existed", name);
  }
  common::Error err;
  FetchResult result = Fetch(path, cf, start, end, step, &err);
  if (err) log::Errorf("[RRD] fetch RRD %s failed, err: %s", name, err.Message());

  FetchAnswer answer;
  answer.names = result.DsNames;
  size_t n = result.ValueCount();
  // Leaves out the last row: 5 rows of 2 sources give n = 10, of which 8 values are kept. The
  // comparison prevents the unsigned subtraction from wrapping when names came without values.
  size_t kept = n >= result.DsNames.size() ? n - result.DsNames.size() : 0;
  if (result.values != nullptr) answer.values.assign(result.values, result.values + kept);
  result.FreeValues();
  answer.start = result.Start;
  answer.step = result.Step;
  // Matches the dropped row, so 5 rows count as 4. After a failed fetch RowCnt is 0, which makes
  // this -1, with no names or values beside it.
  answer.count = result.RowCnt - 1;
  return answer;
}

common::Result<std::vector<std::string>> ListRRDFiles(const std::string& prefix) {
  common::Result<std::vector<std::string>> found;
  WIN32_FIND_DATAW entry;
  HANDLE h = FindFirstFileW(Wide(Folder() + prefix + "*").c_str(), &entry);
  if (h == INVALID_HANDLE_VALUE) {
    DWORD code = GetLastError();
    // No match is an empty listing, not a failure.
    if (code != ERROR_FILE_NOT_FOUND) found.err = common::WindowsError("list " + Folder(), code);
    return found;
  }
  do {
    // In a do-while loop, continue jumps to the condition, so the search still moves on to the
    // next entry.
    if (entry.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) continue;
    found.value.push_back(Folder() + Utf8(entry.cFileName));
  } while (FindNextFileW(h, &entry));
  FindClose(h);
  // Sorting makes the result independent of the order in which the file system lists entries.
  std::sort(found.value.begin(), found.value.end());
  return found;
}

// A failed listing is logged and looks like an empty one to the caller; ListRRDFiles tells the two
// apart.
std::vector<std::string> GetRRDFiles(const std::string& prefix) {
  auto [files, err] = ListRRDFiles(prefix);
  if (err) {
    log::Errorf("[RRD] glob rrd files in rrd dir failed");
    return {};
  }
  return files;
}

}  // namespace tolvamgr::rrd
