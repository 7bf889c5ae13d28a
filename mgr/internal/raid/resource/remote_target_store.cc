/*
 * Converts one engine record of a remote target into a new entity, flattening its map from NQN to
 * WWIDs into a list of pairs.
 */
#include "mgr/internal/raid/resource/remote_target_store.h"

#include <algorithm>
#include <string>
#include <vector>

namespace tolvamgr::raid::resource {

entity::RemoteTargetRef parseRemoteTarget(const quorvex::ManagedRemoteTarget& record) {
  auto rt = std::make_shared<entity::RemoteTargetEntity>();
  rt->Uuid = record.UUID;
  rt->Id = record.RTID;
  rt->TransType = record.TransType;
  rt->TransAddr = record.TransAddr;
  rt->AddrFam = record.AddrFam;
  rt->ServiceId = record.SrvcID;
  std::vector<std::string> nqns;
  for (const auto& [nqn, ns] : record.NQNNsWWIDs) nqns.push_back(nqn);
  std::sort(nqns.begin(), nqns.end());
  for (const std::string& nqn : nqns) {
    for (const std::string& wwid : record.NQNNsWWIDs.at(nqn).Wwids) {
      // An NQN without WWIDs adds no pair, and the WWIDs of one NQN keep the record's order.
      rt->NqnNsWwids.push_back({nqn, wwid});
    }
  }
  return rt;
}

}  // namespace tolvamgr::raid::resource
