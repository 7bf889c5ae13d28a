/*
 * Reports the versions of the tool, the engine and the kernel driver, and prints the engine's
 * request counters. The run functions fill an ordered JSON result and hand it, with a text
 * printer, to OutputCommandResult, which decides which of the two is shown. A failed call is
 * reported through the same function and then returned, so the caller gets the status that was
 * printed. The two constructors at the end tie each run function to its command.
 */
#include "ctl/subcmd/version/version.h"

#include <fmt/format.h>

#include "common/release_version.h"
#include "ctl/common/child_process.h"
#include "ctl/common/paths.h"
#include "ctl/tvoutput/result.h"
#include "ctl/tvutils/client.h"

namespace tolvactl {

namespace {

// Pads the label to 30 columns so that the values line up; a label longer than that is not cut.
std::string VersionLine(const std::string& label, const std::string& value) {
  return fmt::format("{:<30}{}\n", label, value);
}

Status RunVersion(Command& command, const Words&) {
  Json result;
  result["TolvaCtlVersion"] = TolvaCtlVersion();
  std::string server_version;
  std::string kernel_version;
  // An answering engine is asked over gRPC, in two calls because the driver's version comes from
  // the private service. Either failure ends the command without a partial result.
  if (CheckTolvaServer()) {
    TolvaAPIClient* client = GetAPIClient();
    tvapi::VersionReply version;
    Status status = FromGrpc(client->Public().Version(CallContext().get(), {}, &version));
    if (!status.ok()) {
      OutputCommandResult(command, status);
      return status;
    }
    tvapi::ExtendedVersionReply extended;
    status = FromGrpc(client->Private().ExtendedVersion(CallContext().get(), {}, &extended));
    if (!status.ok()) {
      OutputCommandResult(command, status);
      return status;
    }
    server_version = version.product_line() + " " + version.server_version();
    kernel_version = extended.kmod_version();
  } else {
    // Without a running engine its executable is run with -v and its output taken as the version.
    // The kernel driver's version then stays empty, in the JSON result as in the text.
    Status status = RunProgram(TolvaServerBin(), {"-v"}, &server_version);
    if (!status.ok()) {
      OutputCommandResult(command, status);
      return status;
    }
  }
  result["TolvaServerVersion"] = server_version;
  result["TolvaKernelDriverVersion"] = kernel_version;
  // The printer captures locals by reference, which holds because OutputCommandResult calls it, if
  // at all, before returning.
  OutputCommandResult(command, Status(), result, [&] {
    WriteStdout(VersionLine("tolvactl version:", result["TolvaCtlVersion"]) +
                VersionLine("tolva_server version:", server_version) +
                VersionLine("tolva kernel driver version:", kernel_version));
  });
  return Status();
}

Status RunTest(Command& command, const Words&) {
  Status status;
  TolvaAPIClient* client = ClientForCommand(command, &status);
  if (client == nullptr) return status;
  tvapi::TestReply reply;
  status = FromGrpc(client->Private().Test(CallContext().get(), {}, &reply));
  if (!status.ok()) {
    OutputCommandResult(command, status);
    return status;
  }
  Json result;
  result["TotalGpuSubCnt"] = reply.total_gpu_request();
  result["InflightGpuSubCnt"] = reply.inflight_gpu_request();
  result["TotalCpuSubCnt"] = reply.total_cpu_request();
  result["InflightCpuSubCnt"] = reply.inflight_cpu_request();
  OutputCommandResult(command, Status(), result, [&] {
    WriteStdout(VersionLine("total gpu request:", std::to_string(reply.total_gpu_request())) +
                VersionLine("total cpu request:", std::to_string(reply.total_cpu_request())) +
                VersionLine("inflight gpu request:", std::to_string(reply.inflight_gpu_request())) +
                VersionLine("inflight cpu request:", std::to_string(reply.inflight_cpu_request())));
  });
  return Status();
}

}  // namespace

std::string TolvaCtlVersion() {
  return std::string(tolva::ProductLine()) + " " + std::string(tolva::ReleaseVersionText());
}

std::unique_ptr<Command> NewVersionCmd() {
  auto command = std::make_unique<Command>("version");
  command->short_help = "Display the version information of the Quorvex™";
  command->long_help = command->short_help;
  command->run = RunVersion;
  return command;
}

std::unique_ptr<Command> NewTestCmd() {
  auto command = std::make_unique<Command>("test");
  command->short_help = "Print the test information";
  command->long_help = command->short_help;
  command->hidden = true;
  // The version command sets no check, while this one runs CommonCheck.
  command->check = CommonCheck;
  command->run = RunTest;
  return command;
}

}  // namespace tolvactl
