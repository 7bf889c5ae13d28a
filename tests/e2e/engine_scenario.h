// The frame of a scenario against a real engine process: a temporary
// simulated machine, the engine started as a console program on a free
// loopback port, and its public control API called over gRPC.

#ifndef TOLVA_TESTS_E2E_ENGINE_SCENARIO_H_
#define TOLVA_TESTS_E2E_ENGINE_SCENARIO_H_

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <grpcpp/grpcpp.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "sim/machine/test_machine.h"
#include "tests/e2e/console_engine.h"
#include "tests/e2e/loopback_port.h"
#include "tolvaapi_public_service.grpc.pb.h"

namespace tolva {

class EngineScenario : public testing::Test {
 protected:
  using Public = tvapi::TolvaAPIPublic::Stub;

  // Makes the machine and points this process, and the engine it starts, at it.
  void UseMachine(const sim::MachineSpec& spec) {
    machine_ = std::make_unique<sim::TestMachine>(spec);
    ::setenv("TOLVA_SIM_MACHINE", machine_->folder().c_str(), 1);
    std::filesystem::create_directories(Out());
  }

  // Doorbells through the kernel library's forwarding page: the simulated
  // machine maps no SSD register space into the engine.
  void ForwardDoorbells() {
    std::filesystem::create_directories(Install() / "conf");
    std::ofstream(Install() / "conf" / "tolvaserver.conf") << "[global]\nall_auto_dblfwd=true\n";
  }

  // A failed scenario keeps its machine, and shows the engine's log, for a look afterwards.
  void TearDown() override {
    channel_.reset();
    engine_.reset();
    if (HasFailure() && machine_) {
      std::cerr << "The machine stays in " << machine_->folder() << "\n" << Log();
      machine_->Keep();
    }
  }

  std::filesystem::path Out() const { return machine_->folder() / "out"; }
  std::filesystem::path Install() const {
    return machine_->folder() / "drive_c" / "Program Files" / "Quorvex";
  }
  std::string Log() const { return ReadText(Install() / "logs" / "tolva_server.log"); }

  // The machine's SSDs in machine order, as machine.json has them now.
  struct Ssd {
    std::string name;  // "nvme0"
    std::string nqn;
    std::filesystem::path backing;
  };
  std::vector<Ssd> Ssds() const {
    std::vector<Ssd> ssds;
    nlohmann::json state = nlohmann::json::parse(ReadText(machine_->folder() / "machine.json"));
    for (const auto& ssd : state["nvme"])
      ssds.push_back({"nvme" + std::to_string(ssd["index"].get<int>()), ssd["nqn"],
                      machine_->folder() / ssd["backing"].get<std::string>()});
    return ssds;
  }

  // Waits (bounded) until `done` holds.
  static bool Eventually(const std::function<bool()>& done) {
    auto give_up = std::chrono::steady_clock::now() + kPatience;
    while (!done()) {
      if (std::chrono::steady_clock::now() > give_up) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return true;
  }

  void StartEngine() {
    int port = loopback::FreePort();
    engine_ = std::make_unique<Engine>(Out(), port);
    const std::string listening = "Server listening on 127.0.0.1:" + std::to_string(port);
    ASSERT_TRUE(Eventually([&] { return Log().find(listening) != std::string::npos; })) << Log();
    channel_ = grpc::CreateChannel("127.0.0.1:" + std::to_string(port),
                                   grpc::InsecureChannelCredentials());
  }

  void StopEngine() {
    channel_.reset();
    EXPECT_EQ(engine_->Stop(), 0);
    engine_.reset();
  }

  template <typename Request, typename Reply>
  grpc::Status Call(grpc::Status (Public::*method)(grpc::ClientContext*, const Request&, Reply*),
                    const Request& request, Reply* reply) {
    Public stub(channel_);
    grpc::ClientContext context;
    context.set_deadline(std::chrono::system_clock::now() + kPatience);
    return (stub.*method)(&context, request, reply);
  }

  // The types of the engine's events.
  std::vector<uint64_t> EventCodes() {
    tvapi::EventListRequest request;
    request.set_endtime(UINT32_MAX);
    tvapi::EventListReply reply;
    EXPECT_TRUE(Call(&Public::EventList, request, &reply).ok());
    std::vector<uint64_t> codes;
    for (const auto& event : reply.event_list()) codes.push_back(event.event_type());
    return codes;
  }

  std::unique_ptr<sim::TestMachine> machine_;
  std::unique_ptr<Engine> engine_;
  std::shared_ptr<grpc::Channel> channel_;
};

}  // namespace tolva

#endif  // TOLVA_TESTS_E2E_ENGINE_SCENARIO_H_
