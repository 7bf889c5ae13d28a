// PRP descriptions of a request's data: PRP1, PRP2 and, for more than two
// pages, one PRP list page of up to 512 physical page addresses that the
// request owns until it completes.

#ifndef TOLVA_KERNEL_TOLVANVME_PRP_H_
#define TOLVA_KERNEL_TOLVANVME_PRP_H_

#include <cstdint>

#include "kernel/tolvanvme/srbext.h"

namespace tolvanvme {

constexpr uint32_t kPrpListEntries = 512;
// Most pages one command may carry: one in PRP1, the rest in one list page.
constexpr uint32_t kMaxCommandPages = kPrpListEntries;

// Each builder fills ctx->prp1/prp2/prp_list/prp_pages and the entry's PRP
// fields; false (nothing owned) when the data cannot be described.
bool prp_from_buffer(Srbext* ctx, void* va, uint32_t length);
// `offset` bytes into the range the MDL describes.
bool prp_from_mdl(Srbext* ctx, PMDL mdl, uint32_t offset, uint32_t length);
bool prp_from_pages(Srbext* ctx, const uint64_t* pages, uint32_t bytes);

}  // namespace tolvanvme

#endif  // TOLVA_KERNEL_TOLVANVME_PRP_H_
