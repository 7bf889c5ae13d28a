/*
 * Answers web requests about consistency checks by reading the check records or the drive-group
 * store anew on each call, shaping what comes back with the cc_views functions and handing it to
 * the respond helpers. Lists go through ListWithFilter, which applies the request's filter and
 * sorting, while single objects go through WithMetadata. The handler keeps no results between
 * calls, so the reads need no order among themselves.
 */
#include "mgr/api/web/raid/cc_read_handler.h"

#include <algorithm>
#include <utility>
#include <vector>

#include "mgr/api/web/common/respond/envelope.h"
#include "mgr/api/web/common/respond/list.h"
#include "mgr/api/web/raid/cc_views.h"

namespace tolvamgr::api::web::raid {

namespace {

namespace core = ::tolvamgr::common;

// Sorts by the number, so the candidate lists have DG-2 before DG-10, the reverse of the task
// table.
std::vector<entity::DriveGroupRef> ById(const usecases::DriveGroupUsecase& dgs) {
  return dgs.GetSortedList(
      [](const entity::DriveGroupRef& a, const entity::DriveGroupRef& b) { return a->Id < b->Id; });
}

}  // namespace

ConsistencyCheckReadHandler::ConsistencyCheckReadHandler(
    std::shared_ptr<usecases::ResourceOrchestrator> orch,
    std::shared_ptr<ConsistencyCheckRecords> records)
    : dgUsecase_(std::move(orch)), records_(std::move(records)) {}

void ConsistencyCheckReadHandler::GetCcTask(httpserver::HttpContext& ctx) {
  std::vector<ConsistencyCheckTask> rows = parseCheckTasks(records_->GetTasks());
  // By the text of the name, as the table has always listed them: DG-10 before DG-2.
  std::stable_sort(
      rows.begin(), rows.end(),
      [](const ConsistencyCheckTask& a, const ConsistencyCheckTask& b) { return a.DgId < b.DgId; });
  respond::ListWithFilter(ctx, rows, respond::VoidOptions{});
}

void ConsistencyCheckReadHandler::GetCcSetting(httpserver::HttpContext& ctx) {
  respond::WithMetadata(ctx, parseCcSetting(records_->GetSetting()));
}

void ConsistencyCheckReadHandler::AnswerCandidates(httpserver::HttpContext& ctx,
                                                   bool forExclusion) {
  std::vector<CcTaskDGCandidate> rows;
  for (const entity::DriveGroupRef& dg : ById(dgUsecase_)) {
    rows.push_back(parseCcCandidate(*dg, forExclusion));
  }
  respond::ListWithFilter(ctx, rows, respond::VoidOptions{});
}

void ConsistencyCheckReadHandler::GetCcManualTaskCandidates(httpserver::HttpContext& ctx) {
  AnswerCandidates(ctx, false);
}

void ConsistencyCheckReadHandler::GetCcExcludeDGCandidates(httpserver::HttpContext& ctx) {
  AnswerCandidates(ctx, true);
}

void ConsistencyCheckReadHandler::GetReport(httpserver::HttpContext& ctx) {
  // This record read returns a Result, so a failure is answered before the reports are touched.
  auto [reports, err] = records_->GetReports();
  if (err) {
    respond::Error(ctx, core::kGeneralErrorCode, err.Message());
    return;
  }
  std::vector<CcReport> rows;
  rows.reserve(reports.size());
  // The index counts the whole list before filtering, so a report keeps its id whichever filter
  // the request carries.
  for (size_t i = 0; i < reports.size(); ++i) rows.push_back(parseCcReport(reports[i], i));
  // Built by the same function as the options route, so a request may filter by just what that
  // route offers.
  respond::ListWithFilter(ctx, rows, getCcReportListFilterOptions(ById(dgUsecase_)));
}

void ConsistencyCheckReadHandler::CcReportListFilterOptions(httpserver::HttpContext& ctx) {
  respond::WithMetadata(ctx, getCcReportListFilterOptions(ById(dgUsecase_)));
}

}  // namespace tolvamgr::api::web::raid
