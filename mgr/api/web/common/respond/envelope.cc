/*
 * Builds the web answers in one place: the helpers encode their payload, EnvelopeAnswer wraps it
 * in a ReturnFormat, and the result goes out through a single Reply. The tables behind Describe
 * fix the JSON names and are built once, on first use.
 */
#include "mgr/api/web/common/respond/envelope.h"

namespace tolvamgr::api::web::respond {

const RecordInfo& ReturnFormat::Describe() {
  static const RecordInfo info = Record<ReturnFormat>("respond.ReturnFormat")
                                     .Field(&ReturnFormat::Code, "code")
                                     .Field(&ReturnFormat::Data, "data")
                                     .Field(&ReturnFormat::Metadata, "metadata")
                                     .Build();
  return info;
}

const RecordInfo& ReturnErrorMetadata::Describe() {
  static const RecordInfo info = Record<ReturnErrorMetadata>("respond.ReturnErrorMetadata")
                                     .Field(&ReturnErrorMetadata::ErrMsg, "err_msg")
                                     .Build();
  return info;
}

const RecordInfo& TaskId::Describe() {
  static const RecordInfo info =
      Record<TaskId>("respond.TaskId").Field(&TaskId::Id, "task_id").Build();
  return info;
}

Answer EnvelopeAnswer(StatusCode code, Json data, Json metadata) {
  ReturnFormat envelope{code, std::move(data), std::move(metadata)};
  return Answer{kHTTPOk, kJSONContentType, EncodeBody(Encode(envelope))};
}

void NoContent(Exchange& ex) {
  ex.Reply(EnvelopeAnswer(0, nullptr, nullptr));
}

void Error(Exchange& ex, StatusCode code, const std::string& message) {
  // An empty message still gives {"err_msg":""}, so the metadata of a failure is an object and not
  // null.
  ex.Reply(EnvelopeAnswer(code, nullptr, Encode(ReturnErrorMetadata{message})));
}

void Submitted(Exchange& ex, int64_t taskId) {
  ex.Reply(EnvelopeAnswer(1, Encode(TaskId{taskId}), nullptr));
}

void SubmittedList(Exchange& ex, const std::vector<int64_t>& taskIds) {
  // Each id gets its own object, so {3, 1} becomes [{"task_id":3},{"task_id":1}]; order and
  // duplicates are kept.
  std::vector<TaskId> ids;
  ids.reserve(taskIds.size());
  for (int64_t id : taskIds) ids.push_back(TaskId{id});
  ex.Reply(EnvelopeAnswer(1, Encode(ids), nullptr));
}

namespace detail {

// WithMetadata calls this for a null data pointer and must not go on to encode it, hence the
// [[noreturn]] declaration.
void FatalDataType() {
  log::Fatalf("[Web Formatter] data type should be struct or map");
}

}  // namespace detail

}  // namespace tolvamgr::api::web::respond
