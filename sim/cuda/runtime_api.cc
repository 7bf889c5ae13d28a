// The CUDA runtime over the simulated GPU. Every entry point first takes its
// injected fault, if any; failures also become the thread's last error.

#include <sys/mman.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "cuda/cuda_runtime_api.h"
#include "sim/cuda/sim_gpu.h"

using sim::cuda::DeviceInfo;
using sim::cuda::DeviceMemory;
using sim::cuda::SimGpu;

namespace {

using sim::cuda::Gpu;

// The name is made once per call site: most names are too long to be kept
// inside a string, and the engine makes thousands of calls at start.
#define TAKE_FAULT(api)                                  \
  static const std::string fault_api_{api};              \
  if (int fault_ = Gpu().TakeFault(fault_api_)) {        \
    return Gpu().Fail(static_cast<cudaError_t>(fault_)); \
  }

// Null when the current ordinal names no device, so callers test the result before use.
DeviceInfo* Current() {
  return Gpu().Device(Gpu().CurrentDevice());
}

// Turns a device address into the host bytes behind it, or null unless all of [p, + length) lies
// in one range. With a range of 4096 bytes at A, A + 100 and length 8 give host + 100, while
// length 4000 would end at 4100 and gives null. A plain host address gives null as well, which
// Copy relies on to tell the two sides apart.
uint8_t* DevicePointer(const void* p, size_t length) {
  auto r = Gpu().memory().Find(reinterpret_cast<uint64_t>(p), length);
  if (!r) return nullptr;
  return r->host + (reinterpret_cast<uint64_t>(p) - r->device);
}

// Host view of one side of a copy; null when the address is not of the kind
// the copy's direction says.
uint8_t* Side(const void* p, size_t length, bool device) {
  // A host address passes through unchanged, so a null one stays null and Copy refuses it just
  // like a failed translation.
  if (device) return DevicePointer(p, length);
  return const_cast<uint8_t*>(static_cast<const uint8_t*>(p));
}

// Device memory is host memory that the first store to each page faults in;
// a large copy makes the whole pages it overwrites resident in one call (a
// device's memory always is) instead of taking a fault for each.
void MakeResident(uint8_t* at, size_t count) {
  constexpr uintptr_t kPage = 4096;
  constexpr size_t kLargeCopy = size_t{64} << 10;
  // Below 64 KiB the copy's own stores bring the pages in.
  if (count < kLargeCopy) return;
  // The start is rounded up and the end down, leaving only pages the copy covers entirely; madvise
  // also needs an aligned start. For 64 KiB at 0x1200 this gives 0x2000 to 0x11000, 15 pages, and
  // the two partly covered pages at the edges fault in when stored to.
  uintptr_t first = (reinterpret_cast<uintptr_t>(at) + kPage - 1) & ~(kPage - 1);
  uintptr_t end = (reinterpret_cast<uintptr_t>(at) + count) & ~(kPage - 1);
  // The result is ignored on purpose of correctness: populating changes no contents, and if the
  // kernel does not know this advice the stores that follow fault the pages in one by one.
  if (first < end) madvise(reinterpret_cast<void*>(first), end - first, MADV_POPULATE_WRITE);
}

// A copy engine moves a large block faster than one processor stores it, and
// most of a copy into fresh device memory is the host taking its pages: a
// large copy between ranges apart is split among a few threads, each making
// its part resident and copying it.
void CopyIntoDevice(uint8_t* d, const uint8_t* s, size_t count) {
  constexpr size_t kSplitCopy = size_t{1} << 20;
  constexpr size_t kPiece = size_t{1} << 12;
  auto dst = reinterpret_cast<uintptr_t>(d), src = reinterpret_cast<uintptr_t>(s);
  // Ranges that merely touch count as apart. Overlapping ones must not be split, because one
  // thread could overwrite source bytes that another has yet to read; they take the memmove path.
  bool apart = dst + count <= src || src + count <= dst;
  // hardware_concurrency may return 0 when the number is unknown; that is raised to 1 and so means
  // no helpers.
  unsigned threads = std::min(4u, std::max(1u, std::thread::hardware_concurrency()));
  if (count < kSplitCopy || !apart || threads == 1) {
    MakeResident(d, count);
    std::memmove(d, s, count);
    return;
  }
  // Rounded up to a multiple of 4 KiB. For 1 MiB and four threads a part is 256 KiB: helpers take
  // offsets 256, 512 and 768 KiB, and this thread takes 0. With one byte more the division still
  // gives 256 KiB, and a fourth helper copies the last byte.
  size_t part = (count / threads + kPiece - 1) / kPiece * kPiece;
  // The pieces do not overlap, so the threads need no locking among themselves. The pointers are
  // captured by value.
  auto copy = [d, s](size_t at, size_t n) {
    MakeResident(d + at, n);
    std::memcpy(d + at, s + at, n);
  };
  // A jthread joins when destroyed, so leaving the function waits for every helper. The caller may
  // therefore reuse or free both buffers as soon as the copy returns.
  std::vector<std::jthread> helpers;
  // Starts at the second piece; the first is left for this thread to copy while the helpers run.
  for (size_t at = part; at < count; at += part) {
    try {
      helpers.emplace_back(copy, at, std::min(part, count - at));
    } catch (const std::system_error&) {
      copy(at, count - at);  // no helper for the rest: this thread copies it
      // The call above covered everything from `at` to the end, so going on would copy those
      // pieces again.
      break;
    }
  }
  copy(0, std::min(part, count));
}

// Does the copy at once on the thread that runs it: cudaMemcpy calls it directly, CopyOn from
// queued work. It only returns its error; making it the thread's last error is left to the entry
// points.
cudaError_t Copy(void* dst, const void* src, size_t count, cudaMemcpyKind kind) {
  // Comes before all other checks, so an empty copy succeeds whatever its addresses or direction.
  if (count == 0) return cudaSuccess;
  bool dst_device, src_device;
  switch (kind) {
    case cudaMemcpyHostToHost:
      dst_device = src_device = false;
      break;
    case cudaMemcpyHostToDevice:
      dst_device = true, src_device = false;
      break;
    case cudaMemcpyDeviceToHost:
      dst_device = false, src_device = true;
      break;
    case cudaMemcpyDeviceToDevice:
      dst_device = src_device = true;
      break;
    case cudaMemcpyDefault:
      // With no direction given, each side is looked up by itself: it is device memory if one
      // range holds all `count` bytes, otherwise it is taken as a host address.
      dst_device = DevicePointer(dst, count) != nullptr;
      src_device = DevicePointer(src, count) != nullptr;
      break;
    default:
      return cudaErrorInvalidMemcpyDirection;
  }
  uint8_t* d = Side(dst, count, dst_device);
  uint8_t* s = Side(src, count, src_device);
  // Reached by a device address that no single range holds in full, and by a null host pointer.
  if (!d || !s) return cudaErrorInvalidValue;
  // Only stores into device memory can gain from populating pages and splitting. A copy to the
  // host is a plain memmove, which also allows overlap.
  if (dst_device) {
    CopyIntoDevice(d, s, count);
  } else {
    std::memmove(d, s, count);
  }
  return cudaSuccess;
}

cudaError_t CopyOn(cudaStream_t stream, void* dst, const void* src, size_t count,
                   cudaMemcpyKind kind) {
  // Checked when queued, so a bad address fails the call itself.
  if (kind == cudaMemcpyHostToDevice && count && !DevicePointer(dst, count))
    return cudaErrorInvalidValue;
  // The test of `count` lets an empty copy through, as Copy does. The other directions are not
  // checked here, so their errors arise only when the queued copy runs.
  if (kind == cudaMemcpyDeviceToHost && count && !DevicePointer(src, count))
    return cudaErrorInvalidValue;
  // The lambda keeps the pointers, not the bytes, so both buffers must stay valid until the stream
  // has run the copy. Copy translates the addresses again at that time.
  return Gpu().Submit(stream, [=] { return Copy(dst, src, count, kind); });
}

// The device view of [offset, + count) of a variable, or an error.
cudaError_t SymbolRange(const void* symbol, size_t count, size_t offset, uint8_t** out) {
  const sim::cuda::Variable* v = Gpu().FindVariable(symbol);
  if (!v) return cudaErrorInvalidSymbol;
  // The offset is tested first because the subtraction is unsigned and would wrap. For a variable
  // of 100 bytes, offset 120 fails at once, offset 90 with count 20 fails as 20 > 10, and offset
  // 100 with count 0 passes. What is stored in `out` is a device address, to be translated before
  // it is dereferenced.
  if (offset > v->size || count > v->size - offset) return cudaErrorInvalidValue;
  *out = reinterpret_cast<uint8_t*>(v->device + offset);
  return cudaSuccess;
}

}  // namespace

extern "C" {

// Returns string literals, so the text stays valid and the caller must not free it.
const char* cudaGetErrorString(cudaError_t error) {
  switch (error) {
    case cudaSuccess:
      return "no error";
    case cudaErrorInvalidValue:
      return "invalid argument";
    case cudaErrorMemoryAllocation:
      return "out of memory";
    case cudaErrorInitializationError:
      return "initialization error";
    case cudaErrorLaunchFailure:
      return "unspecified launch failure";
    case cudaErrorInvalidConfiguration:
      return "invalid configuration argument";
    case cudaErrorInvalidSymbol:
      return "invalid device symbol";
    case cudaErrorInvalidDevicePointer:
      return "invalid device pointer";
    case cudaErrorInvalidMemcpyDirection:
      return "invalid copy direction for memcpy";
    case cudaErrorNoDevice:
      return "no CUDA-capable device is detected";
    case cudaErrorInvalidDevice:
      return "invalid device ordinal";
    case cudaErrorIllegalAddress:
      return "an illegal memory access was encountered";
    case cudaErrorLaunchOutOfResources:
      return "too many resources requested for launch";
    case cudaErrorHostMemoryAlreadyRegistered:
      return "part or all of the requested memory range is already mapped";
    case cudaErrorHostMemoryNotRegistered:
      return "pointer does not correspond to a registered memory region";
    case cudaErrorInvalidResourceHandle:
      return "invalid resource handle";
    case cudaErrorNotReady:
      return "device not ready";
    case cudaErrorInvalidDeviceFunction:
      return "invalid device function";
    default:
      return "unknown error";
  }
}

// Names fewer codes than cudaGetErrorString describes: cudaErrorNotReady, for one, has a text
// there but comes out here as cudaErrorUnknown.
const char* cudaGetErrorName(cudaError_t error) {
  switch (error) {
    case cudaSuccess:
      return "cudaSuccess";
    case cudaErrorInvalidValue:
      return "cudaErrorInvalidValue";
    case cudaErrorMemoryAllocation:
      return "cudaErrorMemoryAllocation";
    case cudaErrorIllegalAddress:
      return "cudaErrorIllegalAddress";
    case cudaErrorInvalidSymbol:
      return "cudaErrorInvalidSymbol";
    case cudaErrorInvalidDevice:
      return "cudaErrorInvalidDevice";
    case cudaErrorLaunchOutOfResources:
      return "cudaErrorLaunchOutOfResources";
    default:
      return "cudaErrorUnknown";
  }
}

cudaError_t cudaGetLastError() {
  cudaError_t e = Gpu().LastError();
  // LastError gives a reference, so this assignment clears the stored error: a second call in a
  // row returns cudaSuccess.
  Gpu().LastError() = cudaSuccess;
  return e;
}

// Leaves the error in place for cudaGetLastError to collect.
cudaError_t cudaPeekAtLastError() {
  return Gpu().LastError();
}

cudaError_t cudaGetDeviceCount(int* count) {
  TAKE_FAULT("cudaGetDeviceCount");
  *count = Gpu().DeviceCount();
  // The count is stored even when it is 0, together with the error.
  return *count ? cudaSuccess : Gpu().Fail(cudaErrorNoDevice);
}

cudaError_t cudaSetDevice(int device) {
  TAKE_FAULT("cudaSetDevice");
  // Checked before the ordinal is stored, so a bad one leaves the previous selection in force.
  if (!Gpu().Device(device)) return Gpu().Fail(cudaErrorInvalidDevice);
  Gpu().CurrentDevice() = device;
  return cudaSuccess;
}

// Takes no injected fault, so a test cannot make this call fail.
cudaError_t cudaGetDevice(int* device) {
  *device = Gpu().CurrentDevice();
  return cudaSuccess;
}

cudaError_t cudaSetDeviceFlags(unsigned int flags) {
  TAKE_FAULT("cudaSetDeviceFlags");
  DeviceInfo* d = Current();
  if (!d) return Gpu().Fail(cudaErrorInvalidDevice);
  d->flags = flags;
  return cudaSuccess;
}

cudaError_t cudaGetDeviceProperties(cudaDeviceProp* prop, int device) {
  TAKE_FAULT("cudaGetDeviceProperties");
  DeviceInfo* d = Gpu().Device(device);
  if (!d) return Gpu().Fail(cudaErrorInvalidDevice);
  // Clears the whole struct first, so properties not filled in below read as 0 instead of leftover
  // bytes.
  std::memset(prop, 0, sizeof(*prop));
  std::snprintf(prop->name, sizeof(prop->name), "%s", d->name.c_str());
  std::memcpy(prop->uuid.bytes, d->uuid_bytes, 16);
  prop->totalGlobalMem = d->memory_bytes;
  prop->sharedMemPerBlock = d->shared_per_block;
  prop->sharedMemPerBlockOptin = d->shared_per_block_optin;
  // The same limit that cudaLaunchKernel enforces and cudaFuncGetAttributes reports; the three
  // must change together.
  prop->maxThreadsPerBlock = 1024;
  prop->major = d->major;
  prop->minor = d->minor;
  prop->multiProcessorCount = d->sm_count;
  prop->pciDomainID = static_cast<int>(d->pci_domain);
  prop->pciBusID = static_cast<int>(d->pci_bus);
  prop->pciDeviceID = static_cast<int>(d->pci_device);
  return cudaSuccess;
}

cudaError_t cudaDeviceGetAttribute(int* value, cudaDeviceAttr attr, int device) {
  TAKE_FAULT("cudaDeviceGetAttribute");
  DeviceInfo* d = Gpu().Device(device);
  if (!d) return Gpu().Fail(cudaErrorInvalidDevice);
  switch (attr) {
    case cudaDevAttrMaxSharedMemoryPerBlock:
      *value = static_cast<int>(d->shared_per_block);
      break;
    case cudaDevAttrMaxSharedMemoryPerBlockOptin:
      *value = static_cast<int>(d->shared_per_block_optin);
      break;
    case cudaDevAttrMultiProcessorCount:
      *value = d->sm_count;
      break;
    default:
      // An attribute not listed leaves `value` unwritten.
      return Gpu().Fail(cudaErrorInvalidValue);
  }
  return cudaSuccess;
}

cudaError_t cudaDeviceGetLimit(size_t* value, cudaLimit limit) {
  TAKE_FAULT("cudaDeviceGetLimit");
  DeviceInfo* d = Current();
  // The stack size is the only limit kept. Having no current device is reported with the same code
  // as an unknown limit.
  if (!d || limit != cudaLimitStackSize) return Gpu().Fail(cudaErrorInvalidValue);
  *value = d->stack_size;
  return cudaSuccess;
}

cudaError_t cudaDeviceSetLimit(cudaLimit limit, size_t value) {
  TAKE_FAULT("cudaDeviceSetLimit");
  DeviceInfo* d = Current();
  if (!d || limit != cudaLimitStackSize) return Gpu().Fail(cudaErrorInvalidValue);
  d->stack_size = value;
  return cudaSuccess;
}

cudaError_t cudaDriverGetVersion(int* version) {
  TAKE_FAULT("cudaDriverGetVersion");
  // The version is taken from device 0, whichever device is current; without devices it is 0 and
  // the call still succeeds.
  DeviceInfo* d = Gpu().Device(0);
  *version = d ? d->driver_version : 0;
  return cudaSuccess;
}

cudaError_t cudaDeviceSynchronize() {
  TAKE_FAULT("cudaDeviceSynchronize");
  cudaError_t e = Gpu().SynchronizeAll();
  // Success skips Fail, so an earlier error stays stored until cudaGetLastError takes it. The
  // entry points below end in the same way.
  return e == cudaSuccess ? e : Gpu().Fail(e);
}

cudaError_t cudaMalloc(void** device_ptr, size_t size) {
  TAKE_FAULT("cudaMalloc");
  // Unlike cuMemAlloc, a size of zero is not turned away here but handed to Allocate.
  uint64_t at = Gpu().memory().Allocate(size, DeviceMemory::Kind::kAllocation);
  if (!at) return Gpu().Fail(cudaErrorMemoryAllocation);
  *device_ptr = reinterpret_cast<void*>(at);
  return cudaSuccess;
}

cudaError_t cudaFree(void* device_ptr) {
  TAKE_FAULT("cudaFree");
  // Freeing null does nothing and is no error, as with free.
  if (!device_ptr) return cudaSuccess;
  if (!Gpu().memory().Free(reinterpret_cast<uint64_t>(device_ptr), DeviceMemory::Kind::kAllocation))
    return Gpu().Fail(cudaErrorInvalidDevicePointer);
  return cudaSuccess;
}

cudaError_t cudaMemset(void* device_ptr, int value, size_t count) {
  TAKE_FAULT("cudaMemset");
  // The bytes are written through the host view before the call returns; no stream is involved.
  uint8_t* d = DevicePointer(device_ptr, count);
  if (!d) return Gpu().Fail(cudaErrorInvalidValue);
  std::memset(d, value, count);
  return cudaSuccess;
}

cudaError_t cudaMemcpy(void* dst, const void* src, size_t count, cudaMemcpyKind kind) {
  TAKE_FAULT("cudaMemcpy");
  // Copies on the calling thread without queueing, and does not itself wait for work queued on
  // streams.
  cudaError_t e = Copy(dst, src, count, kind);
  return e == cudaSuccess ? e : Gpu().Fail(e);
}

cudaError_t cudaMemcpyAsync(void* dst, const void* src, size_t count, cudaMemcpyKind kind,
                            cudaStream_t stream) {
  TAKE_FAULT("cudaMemcpyAsync");
  cudaError_t e = CopyOn(stream, dst, src, count, kind);
  return e == cudaSuccess ? e : Gpu().Fail(e);
}

cudaError_t cudaHostRegister(void* ptr, size_t size, unsigned int flags) {
  TAKE_FAULT("cudaHostRegister");
  if (!ptr || size == 0) return Gpu().Fail(cudaErrorInvalidValue);
  // An address that already lies in a device range is not host memory. This has to be ruled out
  // first, since a refusal by RegisterHost is reported as an existing registration.
  if (DevicePointer(ptr, 1)) return Gpu().Fail(cudaErrorInvalidValue);
  if (!Gpu().memory().RegisterHost(ptr, size, flags))
    return Gpu().Fail(cudaErrorHostMemoryAlreadyRegistered);
  return cudaSuccess;
}

cudaError_t cudaHostUnregister(void* ptr) {
  TAKE_FAULT("cudaHostUnregister");
  if (!Gpu().memory().UnregisterHost(ptr)) return Gpu().Fail(cudaErrorHostMemoryNotRegistered);
  return cudaSuccess;
}

cudaError_t cudaHostGetDevicePointer(void** device_ptr, void* host_ptr, unsigned int flags) {
  TAKE_FAULT("cudaHostGetDevicePointer");
  // Any address inside a registered range will do, and its offset is carried over: the range's
  // host start + 0x40 becomes its device start + 0x40.
  auto r = Gpu().memory().FindHost(host_ptr);
  // Registration alone is not enough; the range must have been registered with the mapped flag.
  if (!r || !(r->flags & cudaHostRegisterMapped)) return Gpu().Fail(cudaErrorInvalidValue);
  *device_ptr = reinterpret_cast<void*>(r->device + (static_cast<uint8_t*>(host_ptr) - r->host));
  return cudaSuccess;
}

cudaError_t cudaGetSymbolAddress(void** device_ptr, const void* symbol) {
  TAKE_FAULT("cudaGetSymbolAddress");
  uint8_t* at = nullptr;
  // With a count and offset of 0 the bounds test passes for a variable of any size, so only an
  // unknown symbol fails.
  cudaError_t e = SymbolRange(symbol, 0, 0, &at);
  if (e != cudaSuccess) return Gpu().Fail(e);
  *device_ptr = at;
  return cudaSuccess;
}

cudaError_t cudaGetSymbolSize(size_t* size, const void* symbol) {
  const sim::cuda::Variable* v = Gpu().FindVariable(symbol);
  if (!v) return Gpu().Fail(cudaErrorInvalidSymbol);
  *size = v->size;
  return cudaSuccess;
}

cudaError_t cudaMemcpyToSymbol(const void* symbol, const void* src, size_t count, size_t offset,
                               cudaMemcpyKind kind) {
  TAKE_FAULT("cudaMemcpyToSymbol");
  uint8_t* at = nullptr;
  cudaError_t e = SymbolRange(symbol, count, offset, &at);
  // The symbol's side is a device address that Copy translates. With cudaMemcpyDefault the source
  // may be in host or device memory, as Copy looks it up.
  if (e == cudaSuccess)
    e = Copy(at, src, count, kind == cudaMemcpyDefault ? kind : cudaMemcpyHostToDevice);
  return e == cudaSuccess ? e : Gpu().Fail(e);
}

cudaError_t cudaMemcpyFromSymbol(void* dst, const void* symbol, size_t count, size_t offset,
                                 cudaMemcpyKind kind) {
  TAKE_FAULT("cudaMemcpyFromSymbol");
  uint8_t* at = nullptr;
  cudaError_t e = SymbolRange(symbol, count, offset, &at);
  // The mirror of cudaMemcpyToSymbol: the symbol is the source, and cudaMemcpyDefault lets the
  // destination be on either side.
  if (e == cudaSuccess)
    e = Copy(dst, at, count, kind == cudaMemcpyDefault ? kind : cudaMemcpyDeviceToHost);
  return e == cudaSuccess ? e : Gpu().Fail(e);
}

cudaError_t cudaMemcpyToSymbolAsync(const void* symbol, const void* src, size_t count,
                                    size_t offset, cudaMemcpyKind kind, cudaStream_t stream) {
  TAKE_FAULT("cudaMemcpyToSymbolAsync");
  uint8_t* at = nullptr;
  cudaError_t e = SymbolRange(symbol, count, offset, &at);
  // The symbol and its bounds are checked before anything is queued, so those errors come from
  // this call and not from the stream.
  if (e == cudaSuccess) e = CopyOn(stream, at, src, count, cudaMemcpyHostToDevice);
  return e == cudaSuccess ? e : Gpu().Fail(e);
}

cudaError_t cudaMemcpyFromSymbolAsync(void* dst, const void* symbol, size_t count, size_t offset,
                                      cudaMemcpyKind kind, cudaStream_t stream) {
  TAKE_FAULT("cudaMemcpyFromSymbolAsync");
  uint8_t* at = nullptr;
  cudaError_t e = SymbolRange(symbol, count, offset, &at);
  if (e == cudaSuccess) e = CopyOn(stream, dst, at, count, cudaMemcpyDeviceToHost);
  return e == cudaSuccess ? e : Gpu().Fail(e);
}

cudaError_t cudaStreamCreate(cudaStream_t* stream) {
  TAKE_FAULT("cudaStreamCreate");
  *stream = Gpu().CreateStream();
  return cudaSuccess;
}

cudaError_t cudaStreamDestroy(cudaStream_t stream) {
  TAKE_FAULT("cudaStreamDestroy");
  if (!Gpu().DestroyStream(stream)) return Gpu().Fail(cudaErrorInvalidResourceHandle);
  return cudaSuccess;
}

cudaError_t cudaStreamSynchronize(cudaStream_t stream) {
  TAKE_FAULT("cudaStreamSynchronize");
  // The null handle, the default stream, is reported as finished without a look-up.
  if (!stream) return cudaSuccess;
  sim::cuda::Stream* s = Gpu().FindStream(stream);
  if (!s) return Gpu().Fail(cudaErrorInvalidResourceHandle);
  cudaError_t e = s->Synchronize();
  return e == cudaSuccess ? e : Gpu().Fail(e);
}

cudaError_t cudaStreamQuery(cudaStream_t stream) {
  TAKE_FAULT("cudaStreamQuery");
  if (!stream) return cudaSuccess;
  sim::cuda::Stream* s = Gpu().FindStream(stream);
  if (!s) return Gpu().Fail(cudaErrorInvalidResourceHandle);
  // Not being ready is an answer and not a failure, so it bypasses Fail and polling leaves no last
  // error behind.
  return s->Idle() ? cudaSuccess : cudaErrorNotReady;
}

cudaError_t cudaLaunchKernel(const void* func, dim3 grid, dim3 block, void** args,
                             size_t shared_mem, cudaStream_t stream) {
  TAKE_FAULT("cudaLaunchKernel");
  sim::cuda::Kernel* k = Gpu().FindKernel(func);
  if (!k) return Gpu().Fail(cudaErrorInvalidDeviceFunction);
  uint64_t threads = uint64_t{block.x} * block.y * block.z;
  // Widened to 64 bits before multiplying: a grid of 65536 x 65536 x 1 would wrap to 0 in 32 bits
  // and be refused as empty.
  uint64_t blocks = uint64_t{grid.x} * grid.y * grid.z;
  // A zero in any dimension makes its product 0. A block of 32 x 32 x 1 is exactly 1024 threads
  // and passes; 1025 x 1 x 1 does not.
  if (threads == 0 || threads > 1024 || blocks == 0)
    return Gpu().Fail(cudaErrorInvalidConfiguration);
  // The kernel's allowance must be raised with cudaFuncSetAttribute before a launch that asks for
  // more.
  if (shared_mem > static_cast<size_t>(k->max_dynamic_shared))
    return Gpu().Fail(cudaErrorInvalidValue);
  // A null stream is allowed; any other handle must belong to a known stream before Launch sees
  // it.
  if (stream && !Gpu().FindStream(stream)) return Gpu().Fail(cudaErrorInvalidResourceHandle);
  cudaError_t e = Gpu().Launch(k, grid, block, args, shared_mem, stream);
  return e == cudaSuccess ? e : Gpu().Fail(e);
}

cudaError_t cudaFuncSetAttribute(const void* func, cudaFuncAttribute attr, int value) {
  TAKE_FAULT("cudaFuncSetAttribute");
  sim::cuda::Kernel* k = Gpu().FindKernel(func);
  DeviceInfo* d = Current();
  // The device is needed as well as the kernel, because its opt-in limit bounds the shared memory
  // below.
  if (!k || !d) return Gpu().Fail(cudaErrorInvalidDeviceFunction);
  switch (attr) {
    case cudaFuncAttributeMaxDynamicSharedMemorySize:
      // Static and dynamic shared memory count against one limit: if it is 65536 and the kernel
      // has 4096 static bytes, 61440 is the largest value accepted. Negative values are caught
      // first, since the cast would turn them into huge ones.
      if (value < 0 || static_cast<size_t>(value) + k->static_shared > d->shared_per_block_optin)
        return Gpu().Fail(cudaErrorInvalidValue);
      k->max_dynamic_shared = value;
      return cudaSuccess;
    case cudaFuncAttributePreferredSharedMemoryCarveout:
      // A percentage from 0 to 100, or -1, which in CUDA leaves the choice to the driver.
      if (value < -1 || value > 100) return Gpu().Fail(cudaErrorInvalidValue);
      k->carveout = value;
      return cudaSuccess;
  }
  // The switch has no default, so an attribute it does not list ends up here with the kernel
  // unchanged.
  return Gpu().Fail(cudaErrorInvalidValue);
}

cudaError_t cudaFuncGetAttributes(cudaFuncAttributes* attr, const void* func) {
  TAKE_FAULT("cudaFuncGetAttributes");
  sim::cuda::Kernel* k = Gpu().FindKernel(func);
  if (!k) return Gpu().Fail(cudaErrorInvalidDeviceFunction);
  std::memset(attr, 0, sizeof(*attr));
  attr->sharedSizeBytes = k->static_shared;
  attr->maxThreadsPerBlock = 1024;
  // Reports the allowance as cudaFuncSetAttribute last stored it, which is also the one
  // cudaLaunchKernel checks against.
  attr->maxDynamicSharedSizeBytes = k->max_dynamic_shared;
  attr->preferredShmemCarveout = k->carveout;
  return cudaSuccess;
}

}  // extern "C"

// The library's sources are compiled together: the macro is this file's own.
#undef TAKE_FAULT
