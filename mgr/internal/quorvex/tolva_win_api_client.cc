/*
 * Carries manager operations to the engine's public service and turns the replies into the
 * manager's records. The methods share one ConnectionWrapper, api_, and follow one path: fill a
 * request, Invoke it under the caller's token, hand back an error, then read the reply. A call can
 * succeed and still carry a refusal in its reply, so physical-drive creation and the three deletes
 * look there as well. Refused virtual-drive deletes and failed drive-group edits become a
 * TolvaError, whose status callers compare. Operations the engine does not offer answer without a
 * call.
 */
#include "mgr/internal/quorvex/tolva_win_api_client.h"

#include <ctime>
#include <regex>

#include "mgr/internal/common/wrapped_error.h"
#include "mgr/internal/log/logger.h"
#include "mgr/internal/log/printf.h"
#include "mgr/internal/quorvex/connection_wrapper.h"
#include "mgr/internal/quorvex/tolva_error.h"
#include "tolvaapi_public_service.grpc.pb.h"

namespace tolvamgr::quorvex {

namespace {

using Stub = tvapi::TolvaAPIPublic::Stub;

// The one answer for operations the engine does not offer; methods that give a value pair it with
// 0.
Error NotSupported() {
  return common::NewError(kNotSupported);
}

// Appends the ids to a repeated protobuf field in the given order, repeats kept. The field is
// unsigned, so ids must not be negative: -1 would go out as 4294967295.
template <typename Field>
void AddIds(const std::vector<int>& ids, Field* field) {
  for (int id : ids) field->Add(static_cast<uint32_t>(id));
}

// A refused virtual-drive delete: a busy drive is the one refusal callers act on.
Error WrapVdDeleteError(const std::string& message) {
  // Compiled once, on the first refusal, and kept for later ones. The search accepts other text
  // around the phrase, but the phrase itself has to match exactly, case included.
  static const std::regex kBusy(R"(VD(\d+) is busy)");
  std::smatch match;
  if (std::regex_search(message, match, kBusy)) {
    // The captured number goes into the new text: "VD3 is busy" becomes "failed to delete: VD(3)
    // is in use" with status 10.
    return TolvaError(kTolvaErrVdInUse,
                      log::Sprintf("failed to delete: VD(%s) is in use", match[1].str()));
  }
  return TolvaError(kTolvaErrUnrecognized,
                    log::Sprintf("FIXME: unrecognized error from tolvaserver: %s", message));
}

// Any failed drive-group edit, transport failures included: callers tell the missing kernel
// option from everything else.
Error WrapDgEditError(const Error& err) {
  std::string text = err.Message();
  // The option is recognised by the engine's wording alone. If that wording changes, the same
  // failure falls through to status 18.
  if (text.find("Does kernel param 'allow_spdk_bdev' enabled") != std::string::npos) {
    return TolvaError(kTolvaErrNeedSpdkBdev, "Should enable 'allow_spdk_bdev' in kernel option");
  }
  // The engine's own text is kept in the message, since status 18 says nothing about the cause.
  return TolvaError(kTolvaErrUnrecognized,
                    log::Sprintf("FIXME: unrecognized error from tolvaserver: %s", text));
}

class TolvaWinAPIClient : public TolvaAPIClient {
 public:
  explicit TolvaWinAPIClient(std::shared_ptr<grpc::Channel> conn) : api_(std::move(conn)) {}

  // Success of the call is the whole answer; the reply is not read.
  Error Ping(const Context& ctx) override {
    tvapi::PingRequest request;
    request.set_seed(0);
    tvapi::PingReply reply;
    return api_.Invoke(ctx, &Stub::Ping, request, &reply);
  }

  Result<Status> GetStatus(const Context& ctx) override {
    tvapi::ServiceStatusReply reply;
    if (Error err = api_.Invoke(ctx, &Stub::ServiceStatus, tvapi::ServiceStatusRequest(), &reply))
      return {{}, err};
    // The three values are placed by position, so their order has to follow the fields of Status.
    return {Status{reply.service_ready(), reply.need_reboot(), reply.controller_available()}, {}};
  }

  Result<std::string> GetVersion(const Context& ctx) override {
    tvapi::VersionReply reply;
    if (Error err = Version(ctx, &reply)) return {{}, err};
    return {reply.server_version(), {}};
  }

  Result<int32_t> GetGPUType(const Context& ctx) override {
    tvapi::VersionReply reply;
    // Unlike the other getters, a failure here gives a marker value, 99999, and not zero, so a
    // caller that looks at the value alone does not take 0 for a reported type. The call's error
    // goes into the new one twice, as text and as the wrapped cause.
    if (Error err = Version(ctx, &reply)) {
      log::Errorf("[QUORVEX] error while VersionRequest: %v", err);
      return {kUnknownGPUType,
              common::Wrap(log::Sprintf("error while VersionRequest: %w", err), err)};
    }
    return {reply.gpu_type(), {}};
  }

  Result<EngineUUID> GetUUID(const Context& ctx) override {
    tvapi::VersionReply reply;
    if (Error err = Version(ctx, &reply)) return {{}, err};
    return {EngineUUID{reply.uuid_low(), reply.uuid_high()}, {}};
  }

  Result<std::map<std::string, EventJSONEntity>> GetEventTypes(const Context& ctx) override {
    tvapi::EventJsonReply reply;
    if (Error err = api_.Invoke(ctx, &Stub::EventJson, tvapi::EventJsonRequest(), &reply))
      return {{}, err};
    std::map<std::string, EventJSONEntity> types;
    // The protobuf map has no fixed order; copying into a std::map leaves the types sorted by
    // name.
    for (const auto& [name, entry] : reply.eventjson_map()) {
      types[name] = EventJSONEntity{
          entry.code(), entry.severity(), {entry.messages().begin(), entry.messages().end()}};
    }
    return {std::move(types), {}};
  }

  Result<std::vector<EventInfo>> GetEvents(const Context& ctx, uint64_t start_time) override {
    tvapi::EventListRequest request;
    request.set_starttime(start_time);
    // The range ends at this host's clock in whole seconds, so a start_time ahead of that clock
    // asks for a range that ends before it begins.
    request.set_endtime(static_cast<uint64_t>(std::time(nullptr)));
    // Severity is not narrowed here; a caller that wants fewer events has to filter the result.
    request.set_severity(tvapi::EVS_ALL);
    tvapi::EventListReply reply;
    if (Error err = api_.Invoke(ctx, &Stub::EventList, request, &reply)) {
      log::Debugf("[RAID] get event list failed with msg: %s", err.Message());
      return {{}, err};
    }
    std::vector<EventInfo> events;
    events.reserve(reply.event_list_size());
    for (const auto& e : reply.event_list()) {
      // Filled by position, so the order has to match EventInfo. The keys are copied out because
      // the reply is destroyed when the method returns.
      events.push_back(EventInfo{e.id(),
                                 e.epoch(),
                                 static_cast<int32_t>(e.severity()),
                                 e.message_version(),
                                 e.event_type(),
                                 {e.event_keys().begin(), e.event_keys().end()}});
    }
    return {std::move(events), {}};
  }

  Result<std::vector<NVMeDrive>> GetNVMeDrives(const Context& ctx) override {
    tvapi::NVMeDriveListReply reply;
    if (Error err = api_.Invoke(ctx, &Stub::NVMeDriveList, tvapi::NVMeDriveListRequest(), &reply))
      return {{}, err};
    std::vector<NVMeDrive> drives;
    drives.reserve(reply.nvme_drives_size());
    for (const auto& d : reply.nvme_drives()) {
      NVMeDrive drive;
      drive.Nqn = d.nqn();
      drive.SlotID = d.slot_id();
      drive.Vendor = d.vendor();
      drive.Model = d.model();
      drive.Serial = d.serial();
      drive.FwRev = d.fw_rev();
      // Passed on as the engine gave it, with no change of unit.
      drive.Capacity = d.capacity();
      drive.DevPath = d.dev_path();
      drive.Nsid = d.nsid();
      drive.Address = d.address();
      drive.NumaNode = d.numa_node();
      drives.push_back(std::move(drive));
    }
    return {std::move(drives), {}};
  }

  // This platform's engine lists no SCSI devices.
  Result<std::vector<SCSIDrive>> GetSCSiDrives(const Context&) override { return {{}, {}}; }

  // The engine takes a list of devices and answers one result for each, but this method sends a
  // single device and reads the first result. It can fail in three ways: the call fails, the reply
  // holds no result, or the result carries a non-zero code.
  Result<uint64_t> CreatePhysicalDrive(const Context& ctx, const std::string& device,
                                       bool doorbell_forward, uint64_t restricted_size) override {
    tvapi::PhysicalDriveCreateRequest request;
    request.add_nvme_devs(device);
    request.set_door_bell_forward(doorbell_forward);
    request.set_restricted_size(restricted_size);
    tvapi::PhysicalDriveCreateReply reply;
    if (Error err = api_.Invoke(ctx, &Stub::PhysicalDriveCreate, request, &reply)) return {0, err};
    // This check has to come before pds(0), since indexing an empty repeated field is invalid.
    if (reply.pds().empty()) {
      log::Errorf("[RAID] no result from server, please check.");
      return {0, common::NewError("[RAID] no result from server, please check.")};
    }
    const auto& first = reply.pds(0);
    // The call succeeded but the drive was refused; the engine's text becomes the message of an
    // internal manager error.
    if (first.code() != 0) return {0, common::MgrError(common::ErrInternal, first.error_message())};
    return {first.pd_uuid(), {}};
  }

  Error ReplacePhysicalDrive(const Context& ctx, int pd_id,
                             const std::string& new_device) override {
    tvapi::PhysicalDriveReplaceRequest request;
    request.set_old_pd_id(pd_id);
    request.set_new_dev(new_device);
    tvapi::PhysicalDriveReplaceReply reply;
    // The call's own result is the answer. The reply is not read, unlike that of
    // DeletePhysicalDrive.
    return api_.Invoke(ctx, &Stub::PhysicalDriveReplace, request, &reply);
  }

  Error EditPhysicalDrive(const Context& ctx, int id, const std::string& attr,
                          const std::string& value) override {
    tvapi::PhysicalDriveEditRequest request;
    request.set_pd_id(id);
    request.set_attr(attr);
    request.set_val(value);
    tvapi::PhysicalDriveEditReply reply;
    return api_.Invoke(ctx, &Stub::PhysicalDriveEdit, request, &reply);
  }

  Error DeletePhysicalDrive(const Context& ctx, int id) override {
    tvapi::PhysicalDriveDeleteRequest request;
    request.add_pd_ids(static_cast<uint32_t>(id));
    request.set_replace(false);
    tvapi::PhysicalDriveDeleteReply reply;
    if (Error err = api_.Invoke(ctx, &Stub::PhysicalDriveDelete, request, &reply)) return err;
    // A refused drive is listed in the reply of a successful call. One id was sent, so the first
    // entry is the one that matters.
    if (!reply.failed_pds().empty()) return common::NewError(reply.failed_pds(0).error_message());
    return {};
  }

  Result<uint64_t> CreateDriveGroup(const Context& ctx, const std::vector<int>& pd_ids,
                                    common::DriveGroupMode mode,
                                    common::DriveGroupInitType init_type, uint64_t, int,
                                    bool) override {
    tvapi::DriveGroupCreateRequest request;
    AddIds(pd_ids, request.mutable_pd_ids());
    // A plain cast with no table between, so the manager's enum and the engine's must keep equal
    // numbers. The same holds for the init type and for the consistency-check enums below.
    request.set_mode(static_cast<tvapi::DriveGroupMode>(mode));
    request.set_init_type(static_cast<tvapi::DriveGroupInitType>(init_type));
    tvapi::DriveGroupCreateReply reply;
    if (Error err = api_.Invoke(ctx, &Stub::DriveGroupCreate, request, &reply)) return {0, err};
    return {reply.dg_uuid(), {}};
  }

  Error EditDriveGroup(const Context& ctx, int id, const std::string& attr,
                       const std::string& value) override {
    tvapi::DriveGroupEditRequest request;
    request.set_dg_id(id);
    request.set_attr(attr);
    request.set_val(value);
    tvapi::DriveGroupEditReply reply;
    // Only the text of the error is carried over; the manager error's own code does not reach the
    // caller.
    if (Error err = api_.Invoke(ctx, &Stub::DriveGroupEdit, request, &reply))
      return WrapDgEditError(err);
    return {};
  }

  Error DeleteDriveGroup(const Context& ctx, int id) override {
    tvapi::DriveGroupDeleteRequest request;
    request.add_dg_ids(static_cast<uint32_t>(id));
    tvapi::DriveGroupDeleteReply reply;
    if (Error err = api_.Invoke(ctx, &Stub::DriveGroupDelete, request, &reply)) return err;
    // Without this check a group the engine refused to delete would be reported as deleted.
    if (!reply.failed_dgs().empty())
      return common::MgrError(common::ErrInternal, reply.failed_dgs(0).error_message());
    return {};
  }

  Result<uint64_t> CreateVirtualDrive(const Context& ctx, int dg_id, uint64_t size,
                                      const std::string&) override {
    tvapi::VirtualDriveCreateRequest request;
    request.set_dg_id(dg_id);
    request.set_size(size);
    // A size of 0 asks for all free space: it sends size 0 with all_size true, while 4096 sends
    // 4096 with all_size false.
    request.set_all_size(size == 0);
    tvapi::VirtualDriveCreateReply reply;
    if (Error err = api_.Invoke(ctx, &Stub::VirtualDriveCreate, request, &reply)) return {0, err};
    return {reply.vd_uuid(), {}};
  }

  // The unnamed arguments, the cache drive's two ids and the indirection unit, are not sent; an
  // edit is one attribute with its new value.
  Error EditVirtualDrive(const Context& ctx, int dg_id, int vd_id, int, int, uint32_t, bool force,
                         const std::string& attr, const std::string& value) override {
    tvapi::VirtualDriveEditRequest request;
    request.set_dg_id(dg_id);
    request.set_vd_id(vd_id);
    request.set_attr(attr);
    request.set_value(value);
    request.set_force(force);
    tvapi::VirtualDriveEditReply reply;
    return api_.Invoke(ctx, &Stub::VirtualDriveEdit, request, &reply);
  }

  Error DeleteVirtualDrive(const Context& ctx, int dg_id, int vd_id, bool force) override {
    tvapi::VirtualDriveDeleteRequest request;
    request.set_dg_id(static_cast<uint32_t>(dg_id));
    request.add_vd_ids(static_cast<uint32_t>(vd_id));
    request.set_force(force);
    tvapi::VirtualDriveDeleteReply reply;
    // A failed call goes back unchanged as a manager error. Only a refusal listed in the reply is
    // turned into a TolvaError, so status 10 can come from the second check alone.
    if (Error err = api_.Invoke(ctx, &Stub::VirtualDriveDelete, request, &reply)) return err;
    if (!reply.failed_vds().empty()) return WrapVdDeleteError(reply.failed_vds(0).error_message());
    return {};
  }

  Error SetCcSchedule(const Context& ctx, common::ConsistencyCheckScheduleMode mode,
                      uint64_t epoch) override {
    tvapi::CCSetScheduleModeRequest request;
    request.set_mode(static_cast<tvapi::CCScheduleMode>(mode));
    request.set_base_epoch(epoch);
    tvapi::Void reply;
    return api_.Invoke(ctx, &Stub::CCSetScheduleMode, request, &reply);
  }

  Error SetCcPolicy(const Context& ctx, common::ConsistencyCheckPolicy policy) override {
    tvapi::CCSetPolicyRequest request;
    request.set_policy(static_cast<tvapi::CCPolicy>(policy));
    tvapi::Void reply;
    return api_.Invoke(ctx, &Stub::CCSetPolicy, request, &reply);
  }

  Error StartCcManualTask(const Context& ctx, const std::vector<int>& dg_ids,
                          common::ConsistencyCheckPolicy policy) override {
    tvapi::CCStartManualTaskRequest request;
    // An empty list is sent as an empty field, and what that means is left to the engine.
    AddIds(dg_ids, request.mutable_dg_ids());
    request.set_policy(static_cast<tvapi::CCPolicy>(policy));
    tvapi::Void reply;
    return api_.Invoke(ctx, &Stub::CCStartManualTask, request, &reply);
  }

  Error StopCcCurrentTask(const Context& ctx) override {
    tvapi::Void reply;
    return api_.Invoke(ctx, &Stub::CCStopCurrentTask, tvapi::Void(), &reply);
  }

  Error SetCcExcludedDGs(const Context& ctx, const std::vector<int>& dg_ids) override {
    tvapi::CCSetExcludedDGsRequest request;
    // The request carries just the ids given here; nothing is merged with an earlier list on this
    // side.
    AddIds(dg_ids, request.mutable_dg_ids());
    tvapi::Void reply;
    return api_.Invoke(ctx, &Stub::CCSetExcludedDGs, request, &reply);
  }

  // The engine answers only when it holds an LED configuration; what it holds is not asked.
  Result<bool> HasLedConf(const Context& ctx) override {
    tvapi::ConfigDescribeRequest request;
    request.set_type(tvapi::CT_LED);
    tvapi::ConfigDescribeReply reply;
    // A lost connection gives false as well as an absent configuration, so the error has to be
    // read to tell them apart.
    if (Error err = api_.Invoke(ctx, &Stub::ConfigDescribe, request, &reply)) return {false, err};
    return {true, {}};
  }

  // Answers success without a call, where the operations further down answer "not supported".
  Error DisconnectRemoteTarget(const Context&, int) override { return {}; }
  // Does nothing: api_ stays as it is, so the client is not shut by this.
  void Close() override {}

  // From here to ImportMDDrive the arguments go unused. The token is not looked at either, so a
  // cancelled one still gets "not supported".
  Error StartCopyback(const Context&, int, int, bool) override { return NotSupported(); }
  Error StopCopyback(const Context&, int) override { return NotSupported(); }
  Error ExportVirtualDrive(const Context&, int, int, const std::vector<int>&) override {
    return NotSupported();
  }
  Error UnexportVirtualDrive(const Context&, int, int, const std::vector<int>&) override {
    return NotSupported();
  }
  Error AddVirtualDriveCache(const Context&, int, int, int, int, uint32_t) override {
    return NotSupported();
  }
  Error RemoveVirtualDriveCache(const Context&, int, int, bool) override { return NotSupported(); }
  Error ReplaceController(const Context&, int) override { return NotSupported(); }
  Error DeleteController(const Context&, int) override { return NotSupported(); }
  Error EnableController(const Context&, int) override { return NotSupported(); }
  Error DisableController(const Context&, int, bool) override { return NotSupported(); }
  Result<uint64_t> CreateExportTarget(const Context&, const std::string&, const std::string&,
                                      common::ETTransType, common::ETAddrFam,
                                      const std::string&) override {
    return {0, NotSupported()};
  }
  Error DeleteExportTarget(const Context&, int, bool) override { return NotSupported(); }
  Result<uint64_t> ConnectRemoteTarget(const Context&, common::RTTransType, const std::string&,
                                       common::RTAddrFam, const std::string&) override {
    return {0, NotSupported()};
  }
  Result<uint64_t> ImportMDDrive(const Context&, const std::string&, const std::string&) override {
    return {0, NotSupported()};
  }

 private:
  // One reply holds the server version, the GPU type and the uuid halves, so three getters share
  // this call. Nothing is cached: each getter asks the engine again.
  Error Version(const Context& ctx, tvapi::VersionReply* reply) {
    return api_.Invoke(ctx, &Stub::Version, tvapi::VersionRequest(), reply);
  }

  ConnectionWrapper<Stub> api_;
};

}  // namespace

// The class is local to this source, so callers get their client here and see only the interface.
std::shared_ptr<TolvaAPIClient> NewTolvaAPIClient(std::shared_ptr<grpc::Channel> conn) {
  return std::make_shared<TolvaWinAPIClient>(std::move(conn));
}

}  // namespace tolvamgr::quorvex
