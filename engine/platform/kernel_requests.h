// One wrapper per kernel control request: each fills its payload, sends it
// over the channel, logs a failure and returns 0 (or the requested value) on
// success and -5 on failure unless stated otherwise.

#ifndef TOLVA_ENGINE_PLATFORM_KERNEL_REQUESTS_H_
#define TOLVA_ENGINE_PLATFORM_KERNEL_REQUESTS_H_

#include <cstdint>
#include <memory>
#include <string>

#include "engine/platform/kernel_channel.h"

using KernelChannel = std::shared_ptr<TolvaHandle>;

// Multiplying by 4 leaves the two low bits zero, and the high word is 4: function 0x918 gives
// 0x40000 + 0x2460 = 0x42460. The result is laid out like a Windows control code, but it travels
// inside the envelope, while DeviceIoControl gets one fixed code for all requests.
constexpr uint32_t KernelRequestCode(uint32_t function) { return 0x40000u + function * 4u; }
constexpr uint32_t IOCTL_GET_DMA_POOL = KernelRequestCode(0x900);
constexpr uint32_t IOCTL_MAP_ADDRESS = KernelRequestCode(0x901);
constexpr uint32_t IOCTL_UNMAP_ADDRESS = KernelRequestCode(0x902);
constexpr uint32_t IOCTL_GET_PREALLOC = KernelRequestCode(0x903);
constexpr uint32_t IOCTL_QUERY_PCI_NVME = KernelRequestCode(0x904);
constexpr uint32_t IOCTL_PCI_NVME_DEALLOC = KernelRequestCode(0x905);
constexpr uint32_t IOCTL_PCI_NVME_RESET = KernelRequestCode(0x906);
constexpr uint32_t IOCTL_ALLOC_ID = KernelRequestCode(0x907);
constexpr uint32_t IOCTL_FREE_ID = KernelRequestCode(0x908);
constexpr uint32_t IOCTL_BLK_CREATE = KernelRequestCode(0x909);
constexpr uint32_t IOCTL_BLK_DESTROY = KernelRequestCode(0x90A);
constexpr uint32_t IOCTL_BLK_RESET = KernelRequestCode(0x90B);
constexpr uint32_t IOCTL_DG_CREATE = KernelRequestCode(0x90C);
constexpr uint32_t IOCTL_DG_DESTROY = KernelRequestCode(0x90D);
constexpr uint32_t IOCTL_VD_CREATE = KernelRequestCode(0x90E);
constexpr uint32_t IOCTL_VD_DESTROY = KernelRequestCode(0x90F);
// The function numbers have gaps (0x90F is followed by 0x911), so each is written out; renumbering
// one would send a different request to the driver.
constexpr uint32_t IOCTL_VD_RESUME = KernelRequestCode(0x911);
constexpr uint32_t IOCTL_GET_CPU_NR = KernelRequestCode(0x913);
constexpr uint32_t IOCTL_DG_RESET = KernelRequestCode(0x915);
constexpr uint32_t IOCTL_DBLFW_SETUP = KernelRequestCode(0x916);
constexpr uint32_t IOCTL_DBLFW_CLEAR = KernelRequestCode(0x917);
constexpr uint32_t IOCTL_GET_VERSION = KernelRequestCode(0x918);
constexpr uint32_t IOCTL_FORCEKMEM_SET = KernelRequestCode(0x919);
constexpr uint32_t IOCTL_PCI_INTERNAL_IO = KernelRequestCode(0x91B);
constexpr uint32_t IOCTL_OPAL_SECURITY_SEND = KernelRequestCode(0x91D);
constexpr uint32_t IOCTL_OPAL_SECURITY_RECV = KernelRequestCode(0x91E);
constexpr uint32_t IOCTL_SET_PD_DG_ID = KernelRequestCode(0x91F);
constexpr uint32_t IOCTL_PCI_NVME_CTRLER_DISABLE = KernelRequestCode(0x920);
constexpr uint32_t IOCTL_DG_RESUME = KernelRequestCode(0x921);
constexpr uint32_t IOCTL_GET_TEST_INFO = KernelRequestCode(0x922);
constexpr uint32_t IOCTL_PCI_CONFIG_READ = KernelRequestCode(0xD13);
constexpr uint32_t IOCTL_PCI_CONFIG_WRITE = KernelRequestCode(0xD14);

// The sizes from here on are in bytes and are sent as payload or output lengths, so they must
// match the driver's layouts. A caller's buffer must hold at least this much, since the wrappers
// receive bare pointers.
constexpr uint32_t kDmaPoolRecordSize = 4264;
// As 64-bit words this is 5480 entries.
constexpr uint32_t kPreallocTableSize = 43840;
constexpr uint32_t kDriveQueryRecordSize = 384;
// Eight bytes of numbers and a 768-byte name.
constexpr uint32_t kBlockDriveRecordSize = 776;
constexpr uint32_t kDriveGroupRecordSize = 160;
constexpr uint32_t kVirtualDriveRecordSize = 392;
constexpr uint32_t kDriveGroupResumeRecordSize = 140;
// Four 32-bit fields (16 bytes) and three 64-bit fields (24 bytes).
constexpr uint32_t kInternalIoHeaderSize = 40;
// A name of this full length has no closing zero in the field, so it cannot be read as a plain C
// string.
constexpr uint32_t kNqnFieldSize = 223;

// Fills `record` on success. Bases inside it are indexed by node number, so entries of absent
// nodes are zero.
int ioctl_get_dma_pool(const KernelChannel& channel, void* record);  // 4264 bytes
// Gives the mapped address, or null on failure. Each mapping has to be released with
// ioctl_unmap_address, using the same address and length.
void* ioctl_map_address(const KernelChannel& channel, uint64_t physical_address, uint64_t length);
// Has no result: a failure appears in the log alone.
void ioctl_unmap_address(const KernelChannel& channel, uint64_t physical_address, void* mapped, uint64_t length);
// The first 64-bit word of the filled table is an address that ioctl_map_address accepts for 4096
// bytes.
int ioctl_get_prealloc(const KernelChannel& channel, void* table);  // 43840 bytes
// 384-byte record with the NQN at 76; -12 when the drive is not registered.
int ioctl_query_pci_nvme(const KernelChannel& channel, void* record);
int ioctl_pci_nvme_dealloc(const KernelChannel& channel, uint32_t kernel_id);
int ioctl_pci_nvme_reset(const KernelChannel& channel, uint32_t drive_group, uint32_t kernel_id);
// Gives the new id, and id 0 is a valid one, so test for a negative result and not for zero. The
// id stays taken until ioctl_free_id.
int ioctl_alloc_id(const KernelChannel& channel);
// Freeing an id that is not taken is refused and gives -5.
int ioctl_free_id(const KernelChannel& channel, uint32_t kernel_id);
// 776-byte record whose name holds a device path; the path is replaced by
// the device's PDO name (`pdo_name_of`, negative on failure) before sending.
int ioctl_blk_create(const KernelChannel& channel, void* record, int (*pdo_name_of)(const std::string& path,
                                                                                      std::string* name));
int ioctl_blk_destroy(const KernelChannel& channel, uint32_t kernel_id);
// The group comes before the id, as in ioctl_pci_nvme_reset; both are plain numbers, so the
// compiler does not catch a swap.
int ioctl_blk_reset(const KernelChannel& channel, uint32_t drive_group, uint32_t kernel_id);
int ioctl_dg_create(const KernelChannel& channel, const void* record);  // 160 bytes
int ioctl_dg_destroy(const KernelChannel& channel, uint32_t drive_group);
// The driver's answer overwrites `record`.
int ioctl_vd_create(const KernelChannel& channel, void* record);  // 392 bytes
int ioctl_vd_destroy(const KernelChannel& channel, uint32_t vd_number);
// `vd_number` holds the group in its high half and the drive in its low half: group 1, drive 2 is
// 1 << 16 | 2 = 65538. ioctl_vd_destroy takes the same form.
int ioctl_vd_resume(const KernelChannel& channel, uint32_t vd_number, uint32_t ready);
// Gives the processor count, or -5.
int ioctl_get_cpu_nr(const KernelChannel& channel);
int ioctl_dg_reset(const KernelChannel& channel, uint32_t drive_group);
int ioctl_dblfw_setup(const KernelChannel& channel, const void* record);  // 12 bytes
int ioctl_dblfw_clear(const KernelChannel& channel, uint32_t kernel_id);
// `text` is replaced on success and left alone on failure; at most 64 characters are taken.
int ioctl_get_version(const KernelChannel& channel, std::string* text);
// The name is cut after 223 bytes without an error, so two names that differ later on are the same
// drive to the driver.
int ioctl_forcekmem_set(const KernelChannel& channel, const std::string& nqn);
// 40-byte header {pd id, kernel id, type, 0, buffer, offset, length}; a
// write (type 1) sends the buffer's bytes behind it, a read receives them.
int ioctl_pci_internal_io(const KernelChannel& channel, const void* header);
int ioctl_set_pd_dg_id(const KernelChannel& channel, const std::string& nqn, uint32_t drive_group);
int ioctl_pci_nvme_ctrler_disable(const KernelChannel& channel, uint32_t kernel_id);
int ioctl_dg_resume(const KernelChannel& channel, const void* record);  // 140 bytes
// Needs room for four values, 16 bytes; the array size in the declaration is not enforced by the
// language.
int ioctl_get_test_info(const KernelChannel& channel, uint32_t values[4]);

#endif  // TOLVA_ENGINE_PLATFORM_KERNEL_REQUESTS_H_
