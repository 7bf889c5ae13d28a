// Load and unload of the library, and its log. The kernel loads the library
// with its first importer and calls DllInitialize, and calls DllUnload once
// no importer is left; a second DllInitialize (a second importer) does
// nothing.

#include "kernel/tolvadriver_dll/library_entry.h"

#include <cstdarg>

#include "kernel/tolvadriver_dll/doorbell_forwarding.h"
#include "kernel/tolvadriver_dll/drive_registry.h"
#include "kernel/tolvadriver_dll/mappings.h"
#include "kernel/tolvadriver_dll/page_pool.h"
#include "kernel/tolvadriver_dll/shared_memory.h"
#include "kernel/tolvadriver_dll/tolvadriver_dll.h"

namespace tolvadrv {

void Log(const char* format, ...) {
  DbgPrintEx(DPFLTR_IHVDRIVER_ID, DPFLTR_ERROR_LEVEL, "[TOLVA Error]");
  va_list args;
  va_start(args, format);
  vDbgPrintEx(DPFLTR_IHVDRIVER_ID, DPFLTR_ERROR_LEVEL, format, args);
  va_end(args);
}

namespace {

volatile LONG g_once = 0;

// Mappings into processes go first, before the memory behind them.
void ReleaseAll() {
  ReleaseAllMappings();
  FreeQueueBuffers();
  FreePagePools();
  FreePageSets();
}

}  // namespace
}  // namespace tolvadrv

using namespace tolvadrv;

TOLVA_API NTSTATUS DllInitialize(PUNICODE_STRING) {
  if (InterlockedCompareExchange(&g_once, 1, 0) != 0) return STATUS_SUCCESS;
  InitSharedMemory();
  InitRegistry();
  InitDoorbellForwarding();
  InitMappings();
  bool ok = AllocPageSets() && CreatePagePools(PoolDescription());
  if (!ok) {
    Log("tolva_alloc_page_resources failed\n");
  } else if (!(ok = AllocQueueBuffers())) {
    Log("tolva_alloc_queue_buffers failed\n");
  }
  if (!ok) {
    ReleaseAll();
    Log("Failed to initialize ShareMemory\n");
    InterlockedExchange(&g_once, 0);
    return STATUS_MEMORY_NOT_ALLOCATED;
  }
  return STATUS_SUCCESS;
}

TOLVA_API NTSTATUS DllUnload() {
  if (g_once == 0) return STATUS_SUCCESS;
  ReleaseAll();
  InterlockedExchange(&g_once, 0);
  return STATUS_SUCCESS;
}
