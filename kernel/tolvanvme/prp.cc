/*
 * Turns a request's data into the physical page addresses an NVMe command carries. The three
 * builders differ only in where the addresses come from: a virtual address, an MDL or a ready
 * list. Each works out the first address and the page count, and Describe then fills both the
 * request and its submission entry.
 */
#include "kernel/tolvanvme/prp.h"

#include <cstring>

#include "kernel/tolvanvme/messages.h"

namespace tolvanvme {
namespace {

constexpr ULONG kPrpListTag = Tag("PRP2");

// A function giving the physical address of the data's page i (i >= 1).
template <typename PageOf>
bool Describe(Srbext* ctx, uint64_t prp1, uint32_t pages, PageOf page_of) {
  ctx->prp1 = prp1;
  ctx->prp2 = 0;
  ctx->prp_pages = pages;
  // Checked before the list is allocated, so the final test cannot fail while a list is owned.
  if (pages >= 2 && !prp1) return false;
  if (pages == 2) {
    ctx->prp2 = page_of(1);
  } else if (pages > 2) {
    if (pages - 1 > kPrpListEntries) return false;
    PVOID list = nullptr;
    if (StorPortAllocatePool(ctx->adapter, kPage, kPrpListTag, &list) != STOR_STATUS_SUCCESS ||
        !list) {
      Report("BuildPrp_Quorvex failed\n");
      return false;
    }
    memset(list, 0, kPage);
    auto* entries = static_cast<uint64_t*>(list);
    // Page 0 is in PRP1, so the list starts with page 1: 4 pages fill entries 0 to 2.
    for (uint32_t i = 1; i < pages; ++i) entries[i - 1] = page_of(i);
    ULONG length = 0;
    ctx->prp2 = static_cast<uint64_t>(
        StorPortGetPhysicalAddress(ctx->adapter, nullptr, list, &length).QuadPart);
    ctx->prp_list = entries;
    ctx->prp_list_owned = 1;
  }
  ctx->sqe.prp1 = ctx->prp1;
  ctx->sqe.prp2 = ctx->prp2;
  return ctx->prp1 != 0;
}

uint64_t PhysOf(TolvaNvmeHbaExt* a, const void* va) {
  ULONG length = 0;
  return static_cast<uint64_t>(
      StorPortGetPhysicalAddress(a, nullptr, const_cast<void*>(va), &length).QuadPart);
}

}  // namespace

bool prp_from_buffer(Srbext* ctx, void* va, uint32_t length) {
  ctx->data_va = va;
  auto* start = static_cast<uint8_t*>(va);
  uint32_t offset = static_cast<uint32_t>(reinterpret_cast<uintptr_t>(va) & (kPage - 1));
  // The offset in the first page counts too: 0x200 bytes from offset 0xF00 touch 2 pages. Zero
  // length still describes one page.
  uint32_t pages = length == 0 ? 1 : (offset + length + kPage - 1) / kPage;
  uint8_t* first_boundary = start - offset + kPage;
  return Describe(ctx, PhysOf(ctx->adapter, va), pages, [&](uint32_t i) {
    return PhysOf(ctx->adapter, first_boundary + uint64_t{i - 1} * kPage);
  });
}

bool prp_from_mdl(Srbext* ctx, PMDL mdl, uint32_t offset, uint32_t length) {
  PPFN_NUMBER pfns = MmGetMdlPfnArray(mdl);
  // With an MDL byte offset of 0x200 and offset 0x1000, start is 0x1200: page index 1, 0x200 bytes
  // into it.
  uint64_t start = uint64_t{MmGetMdlByteOffset(mdl)} + offset;
  uint64_t first = start / kPage;
  uint32_t in_page = static_cast<uint32_t>(start % kPage);
  uint64_t span =
      ADDRESS_AND_SIZE_TO_SPAN_PAGES(MmGetMdlVirtualAddress(mdl), MmGetMdlByteCount(mdl));
  uint32_t pages = (in_page + length + kPage - 1) / kPage;
  if (first + pages > span) return false;
  return Describe(ctx, uint64_t{pfns[first]} * kPage + in_page, pages,
                  [&](uint32_t i) { return uint64_t{pfns[first + i]} * kPage; });
}

bool prp_from_pages(Srbext* ctx, const uint64_t* pages, uint32_t bytes) {
  // The count assumes data that starts on a page boundary.
  uint32_t count = (bytes + kPage - 1) / kPage;
  if (count == 0) return false;
  return Describe(ctx, pages[0], count, [&](uint32_t i) { return pages[i]; });
}

}  // namespace tolvanvme
