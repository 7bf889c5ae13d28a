// The management service's round-robin statistics files: where they live, how each is laid
// out (one 5 s step, eight average archives, the data sources of its kind), and the three
// things done with them: create when missing, append one sample, read averages back.
#ifndef TOLVA_MGR_INTERNAL_RRD_RRD_H_
#define TOLVA_MGR_INTERNAL_RRD_RRD_H_

#include <chrono>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "mgr/internal/common/errors.h"
#include "mgr/internal/rrd/data_store.h"
#include "mgr/internal/rrd/value_text.h"

namespace tolvamgr::rrd {

// "C:\Program Files\Quorvex Management Console\rrd\", with the closing separator.
std::string Folder();
// The folder + name + ".rrd".
std::string FilePath(const std::string& name);

// Makes the folder and the CPU and MEM files; harmless when they exist. A folder that cannot
// be made ends the process.
void InitRRD(TimePoint now = std::chrono::system_clock::now());

// Creates the file `name` with `stores` as its data sources, its start time `now`, unless a
// valid one exists. A file the library cannot read (left empty by an interrupted creation) is
// made again; every new file is written under a temporary name and renamed into place, so no
// reader ever sees a half-written one. A file that cannot be made ends the process.
void CreateRRD(const std::string& name, std::span<const DataStore> stores,
               TimePoint now = std::chrono::system_clock::now());

// Appends one sample time-stamped `now`, one value per data source. A missing file is logged
// and answered as a not-found error, so the caller can make it again; a library error is
// logged and answered. A value count that differs from the data sources ends the process.
common::Error UpdateRRD(const std::string& name, std::span<const DataStore> stores,
                        std::span<const Value> values,
                        TimePoint now = std::chrono::system_clock::now());

struct FetchAnswer {
  std::vector<std::string> names;
  // Row after row, one column per name, without the library's last row.
  std::vector<double> values;
  // The library's start and step (the requested ones after a failure).
  TimePoint start;
  std::chrono::seconds step{0};
  // Rows minus one: -1 after a failure.
  int64_t count = -1;
};

// Reads the values of `cf` between start and end at `step`; a failure is logged and gives an
// empty answer.
FetchAnswer FetchRRD(const std::string& name, const std::string& cf, TimePoint start,
                     std::chrono::seconds step, TimePoint end);

// The full paths of the files in the folder whose names begin with `prefix`, sorted; a failed
// listing is answered as an error.
common::Result<std::vector<std::string>> ListRRDFiles(const std::string& prefix);
// The same, with a failed listing logged and answered as no files.
std::vector<std::string> GetRRDFiles(const std::string& prefix);

}  // namespace tolvamgr::rrd

#endif  // TOLVA_MGR_INTERNAL_RRD_RRD_H_
