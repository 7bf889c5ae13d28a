/*
 * Turns one engine record of an export target into a newly allocated entity by copying its seven
 * fields one to one, without checks.
 */
#include "mgr/internal/raid/resource/export_target_store.h"

namespace tolvamgr::raid::resource {

entity::ExportTargetRef parseExportTarget(const quorvex::ManagedExportTarget& record) {
  auto et = std::make_shared<entity::ExportTargetEntity>();
  et->Uuid = record.UUID;
  et->Id = record.ETID;
  et->Iface = record.Interface;
  et->IfaceIp = record.IP;
  et->TransType = record.TransType;
  et->AddrFam = record.AddrFam;
  et->ServiceId = record.SrvcID;
  return et;
}

}  // namespace tolvamgr::raid::resource
