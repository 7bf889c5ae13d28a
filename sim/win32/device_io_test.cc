/*
 * Runs the device calls through the Windows API against a test machine with one fake device, whose
 * control code decides whether a request succeeds, fails or stays pending. The fixture's factory
 * hands out one shared TestDevice, so a test can reach the parked requests through
 * `device_->pending` and complete them itself, often from another thread. Requests are not taken
 * off that list, which is why tests index it in the order of issue. The last two tests cover
 * opening by path and device notifications sent to a window.
 */
#include <dbt.h>
#include <windows.h>

#include <gtest/gtest.h>

#include <cstring>
#include <thread>

#include "sim/machine/device_events.h"
#include "sim/machine/device_object.h"
#include "sim/machine/machine_builder.h"
#include "sim/machine/test_machine.h"

namespace {

constexpr DWORD kEcho = 0x100;  // completes at once with the input reversed
constexpr DWORD kFail = 0x104;  // completes at once with ERROR_GEN_FAILURE
constexpr DWORD kPend = 0x108;  // stays pending until the test completes it
// Serves as the interface path the fixture registers, the name OpenDevice opens and a target for
// an injected fault, so the three have to agree.
constexpr const char* kLink = "\\\\?\\root#test#0000#{2accfe60-c130-11d2-b082-00a0c91efb8b}";

class TestDevice : public sim::DeviceObject {
 public:
  // Runs on the thread that issued the request, inside the API call. Completing here therefore
  // makes an overlapped call return its result at once.
  void Dispatch(const sim::DeviceRequestPtr& r) override {
    // Reads and writes stay pending, as kPend.
    uint32_t code = r->kind() == sim::DeviceRequest::Kind::kControl ? r->control_code() : kPend;
    switch (code) {
      case kEcho: {
        std::vector<uint8_t> in(r->input().begin(), r->input().end());
        std::reverse(in.begin(), in.end());
        // The answer is cut to the output size: 3 bytes in and 8 of room give 3, while an empty
        // input gives a success with 0 bytes.
        size_t n = std::min(in.size(), r->output().size());
        if (n) std::memcpy(r->output().data(), in.data(), n);
        r->Complete(0, n);
        break;
      }
      case kFail:
        r->Complete(ERROR_GEN_FAILURE, 0);
        break;
      case kPend: {
        // Marked before it joins the list, since a thread polling the list may complete the
        // request as soon as it appears there.
        r->MarkPending();
        std::lock_guard<std::mutex> guard(mu);
        pending.push_back(r);
        break;
      }
      default:
        r->Complete(ERROR_INVALID_FUNCTION, 0);
    }
  }
  // Guards `pending` while a second thread polls it during a blocking call. The overlapped tests
  // read the list without it, because the issuing call has returned by then.
  std::mutex mu;
  std::vector<sim::DeviceRequestPtr> pending;
};

class DeviceIo : public ::testing::Test {
 protected:
  void SetUp() override {
    sim::Device d;
    d.instance_id = "ROOT\\TEST\\0000";
    d.class_guid = sim::kClassScsiAdapter;
    d.interfaces.push_back({sim::kInterfaceStoragePort, kLink, true});
    // The machine entry only describes the device and its interface; the object that answers
    // requests comes from the factory below.
    t_.machine().AddDevice(d);
    device_ = std::make_shared<TestDevice>();
    sim::DeviceObjects::Instance().AddFactory(
        [this](const sim::Device& dev,
               const sim::DeviceInterface*) -> std::shared_ptr<sim::DeviceObject> {
          // Other devices get no object from this factory.
          if (dev.instance_id == "ROOT\\TEST\\0000") return device_;
          return nullptr;
        });
  }

  HANDLE OpenDevice(DWORD flags) {
    return CreateFileA(kLink, GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                       nullptr, OPEN_EXISTING, flags, nullptr);
  }

  sim::TestMachine t_;
  std::shared_ptr<TestDevice> device_;
};

TEST_F(DeviceIo, OverlappedRequestsCompleteAtOnceOrLater) {
  HANDLE h = OpenDevice(FILE_FLAG_OVERLAPPED);
  ASSERT_NE(h, INVALID_HANDLE_VALUE);
  // Auto-reset: a successful wait uses up the signal, which the waits below depend on.
  HANDLE event = CreateEventW(nullptr, FALSE, FALSE, nullptr);
  OVERLAPPED ov{};
  ov.hEvent = event;
  char in[] = "abc", out[8] = {};
  DWORD n = 0;

  // At once, with success: TRUE, the answer and a signalled event.
  ASSERT_TRUE(DeviceIoControl(h, kEcho, in, 3, out, sizeof out, &n, &ov));
  EXPECT_EQ(std::string(out, n), "cba");
  EXPECT_EQ(WaitForSingleObject(event, 0), WAIT_OBJECT_0);

  // At once, with an error.
  EXPECT_FALSE(DeviceIoControl(h, kFail, nullptr, 0, nullptr, 0, &n, &ov));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_GEN_FAILURE));

  // Pending, then success.
  std::memset(out, 0, sizeof out);
  // No count pointer is passed here; the byte count comes later from the record.
  EXPECT_FALSE(DeviceIoControl(h, kPend, in, 3, out, sizeof out, nullptr, &ov));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_IO_PENDING));
  EXPECT_FALSE(HasOverlappedIoCompleted(&ov));
  EXPECT_FALSE(GetOverlappedResult(h, &ov, &n, FALSE));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_IO_INCOMPLETE));
  // Nothing has waited on the event since the kFail request, so this also checks that starting a
  // new request leaves it unsignalled.
  EXPECT_EQ(WaitForSingleObject(event, 0), static_cast<DWORD>(WAIT_TIMEOUT));
  std::thread([&] {
    sim::DeviceRequestPtr r = device_->pending.at(0);
    // Goes into the request's own output; `out` receives it when Complete runs the callback.
    std::memcpy(r->output().data(), "later", 5);
    r->Complete(0, 5);
  }).join();
  ASSERT_TRUE(GetOverlappedResult(h, &ov, &n, TRUE));
  EXPECT_EQ(std::string(out, n), "later");

  // Pending, then failure.
  EXPECT_FALSE(DeviceIoControl(h, kPend, nullptr, 0, nullptr, 0, nullptr, &ov));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_IO_PENDING));
  // Index 1, because the completed first request is still in the list.
  std::thread([&] { device_->pending.at(1)->Complete(ERROR_DEVICE_NOT_CONNECTED, 0); }).join();
  EXPECT_EQ(WaitForSingleObject(event, INFINITE), WAIT_OBJECT_0);
  // The wait above has used up the auto-reset signal, so this call has to go by the record.
  // Waiting on the event again would never return.
  EXPECT_FALSE(GetOverlappedResult(h, &ov, &n, TRUE));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_DEVICE_NOT_CONNECTED));
  CloseHandle(event);
  CloseHandle(h);
}

// The request holds the event it was issued with: closing the handle the
// record names does not keep the completion from signalling it.
TEST_F(DeviceIo, APendingRequestSignalsItsEventAfterTheHandleIsClosed) {
  HANDLE h = OpenDevice(FILE_FLAG_OVERLAPPED);
  ASSERT_NE(h, INVALID_HANDLE_VALUE);
  HANDLE event = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  HANDLE same = nullptr;
  // A second handle to the same event object, so the test can still observe the signal once
  // `event` is closed.
  ASSERT_TRUE(DuplicateHandle(GetCurrentProcess(), event, GetCurrentProcess(), &same, 0, FALSE,
                              DUPLICATE_SAME_ACCESS));
  OVERLAPPED ov{};
  ov.hEvent = event;
  EXPECT_FALSE(DeviceIoControl(h, kPend, nullptr, 0, nullptr, 0, nullptr, &ov));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_IO_PENDING));
  // From here on the record names a closed handle, and the completion has to use the event object
  // it took when the request was issued.
  CloseHandle(event);
  std::thread([&] { device_->pending.at(0)->Complete(0, 0); }).join();
  EXPECT_EQ(WaitForSingleObject(same, 0), WAIT_OBJECT_0);
  EXPECT_TRUE(HasOverlappedIoCompleted(&ov));
  CloseHandle(same);
  CloseHandle(h);
}

TEST_F(DeviceIo, SynchronousHandlesWaitForPendingRequests) {
  HANDLE h = OpenDevice(0);
  ASSERT_NE(h, INVALID_HANDLE_VALUE);
  char out[8] = {};
  DWORD n = 0;
  // Has to start before the control is issued, as that call blocks this thread until someone
  // completes the request.
  std::thread completer([&] {
    for (;;) {
      std::lock_guard<std::mutex> guard(device_->mu);
      if (!device_->pending.empty()) {
        std::memcpy(device_->pending[0]->output().data(), "ok", 2);
        // Runs with `mu` held, which works because the request's callback does not take that lock.
        device_->pending[0]->Complete(0, 2);
        return;
      }
    }
  });
  ASSERT_TRUE(DeviceIoControl(h, kPend, nullptr, 0, out, sizeof out, &n, nullptr));
  completer.join();
  EXPECT_EQ(std::string(out, n), "ok");
  // A code the device does not know; its error reaches the caller through the same waiting path.
  EXPECT_FALSE(DeviceIoControl(h, 0x999, nullptr, 0, nullptr, 0, &n, nullptr));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_FUNCTION));
  CloseHandle(h);
}

// A read fills, and a write is taken from, the caller's own buffer, which
// the caller keeps until completion; a control works on copies, so its
// caller may reuse its buffers at once.
TEST_F(DeviceIo, ReadsAndWritesUseTheCallersBufferControlsACopy) {
  HANDLE h = OpenDevice(FILE_FLAG_OVERLAPPED);
  ASSERT_NE(h, INVALID_HANDLE_VALUE);
  OVERLAPPED ov{};
  ov.hEvent = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  char data[4096] = "written", buffer[512] = {}, in[] = "abc", out[8] = {};
  DWORD n = 0;

  EXPECT_FALSE(WriteFile(h, data, sizeof data, nullptr, &ov));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_IO_PENDING));
  sim::DeviceRequestPtr write = device_->pending.at(0);
  // An equal address, not just equal content, shows that the write was not copied.
  EXPECT_EQ(write->input().data(), reinterpret_cast<const uint8_t*>(data));
  EXPECT_EQ(write->input().size(), sizeof data);
  EXPECT_TRUE(write->output().empty());
  write->Complete(0, sizeof data);
  ASSERT_TRUE(GetOverlappedResult(h, &ov, &n, TRUE));
  EXPECT_EQ(n, sizeof data);

  // Changed only after the write has completed, since the record belongs to a request while it is
  // pending. OffsetHigh is 0, so the device should see 1024.
  ov.Offset = 1024;
  EXPECT_FALSE(ReadFile(h, buffer, sizeof buffer, nullptr, &ov));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_IO_PENDING));
  sim::DeviceRequestPtr read = device_->pending.at(1);
  EXPECT_EQ(read->output().data(), reinterpret_cast<uint8_t*>(buffer));
  EXPECT_EQ(read->output().size(), sizeof buffer);
  EXPECT_EQ(read->offset(), 1024u);
  // Writes straight into `buffer` through the request's span; nothing is copied at completion.
  std::thread([&] {
    std::memcpy(read->output().data(), "later", 5);
    read->Complete(0, 5);
  }).join();
  ASSERT_TRUE(GetOverlappedResult(h, &ov, &n, TRUE));
  EXPECT_EQ(std::string(buffer, n), "later");

  EXPECT_FALSE(DeviceIoControl(h, kPend, in, 3, out, sizeof out, nullptr, &ov));
  sim::DeviceRequestPtr control = device_->pending.at(2);
  std::memcpy(in, "xyz", 3);  // the request keeps what was issued
  EXPECT_EQ(std::string(control->input().begin(), control->input().end()), "abc");
  // Different addresses show that the control has an output of its own, so `out` stays zero until
  // Complete.
  EXPECT_NE(control->output().data(), reinterpret_cast<uint8_t*>(out));
  std::memcpy(control->output().data(), "copy", 4);
  EXPECT_EQ(out[0], 0);  // copied back only at completion
  control->Complete(0, 4);
  ASSERT_TRUE(GetOverlappedResult(h, &ov, &n, TRUE));
  EXPECT_EQ(std::string(out, n), "copy");
  CloseHandle(ov.hEvent);
  CloseHandle(h);

  // A synchronous read returns once the device, on another thread, has
  // filled the buffer and completed.
  h = OpenDevice(0);
  ASSERT_NE(h, INVALID_HANDLE_VALUE);
  std::thread completer([&] {
    for (;;) {
      std::lock_guard<std::mutex> guard(device_->mu);
      // The write, the read and the control above remain listed as 0 to 2, so the synchronous read
      // is the fourth entry, index 3.
      if (device_->pending.size() > 3) {
        std::memcpy(device_->pending[3]->output().data(), "sync", 4);
        device_->pending[3]->Complete(0, 4);
        return;
      }
    }
  });
  ASSERT_TRUE(ReadFile(h, buffer, sizeof buffer, &n, nullptr));
  completer.join();
  EXPECT_EQ(std::string(buffer, n), "sync");
  CloseHandle(h);
}

TEST_F(DeviceIo, InjectedFaultsFailOrPendThenFail) {
  // The two faults name one device in two ways, by instance id and by interface path, and both
  // have to match. This one pends and then fails; the next fails at once. Each serves a single
  // call.
  t_.machine().AddFault({"DeviceIoControl", "ROOT\\TEST\\0000", kEcho, ERROR_IO_DEVICE, true, 1});
  t_.machine().AddFault({"DeviceIoControl", kLink, kEcho, ERROR_GEN_FAILURE, false, 1});
  HANDLE h = OpenDevice(FILE_FLAG_OVERLAPPED);
  OVERLAPPED ov{};
  ov.hEvent = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  char out[4];
  DWORD n;
  // The fake device does not see this request: IssueDeviceRequest marks it pending and completes
  // it with the fault's error before returning.
  EXPECT_FALSE(DeviceIoControl(h, kEcho, nullptr, 0, out, 4, nullptr, &ov));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_IO_PENDING));
  EXPECT_FALSE(GetOverlappedResult(h, &ov, &n, TRUE));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_IO_DEVICE));
  // This fault does not pend, so the error comes straight from the call, without ERROR_IO_PENDING
  // in between.
  EXPECT_FALSE(DeviceIoControl(h, kEcho, nullptr, 0, out, 4, nullptr, &ov));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_GEN_FAILURE));
  // With no input the echo succeeds with 0 bytes, which shows the request reached the device
  // again.
  EXPECT_TRUE(DeviceIoControl(h, kEcho, nullptr, 0, out, 4, &n, &ov));  // both used up
  CloseHandle(ov.hEvent);
  CloseHandle(h);
}

TEST_F(DeviceIo, PathsThatReachNoDeviceObject) {
  // Drops the factory added in SetUp, so the machine still lists the device but no object stands
  // behind it.
  sim::DeviceObjects::Instance().Clear();
  EXPECT_EQ(OpenDevice(0), INVALID_HANDLE_VALUE);  // no driver in this process
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_FILE_NOT_FOUND));
  t_.machine().SetInterfaceActive(kLink, false);
  // An object is available again, so the failure below can only come from the inactive interface.
  sim::DeviceObjects::Instance().Register("ROOT\\TEST\\0000", device_);
  EXPECT_EQ(OpenDevice(0), INVALID_HANDLE_VALUE);  // inactive interface
  // Registered in mixed case and opened in upper case: the lookup of such names has to ignore
  // case.
  sim::DeviceObjects::Instance().RegisterName("PhysicalDrive7", device_);
  HANDLE h =
      CreateFileW(L"\\\\.\\PHYSICALDRIVE7", GENERIC_READ, 0, nullptr, OPEN_EXISTING, 0, nullptr);
  EXPECT_NE(h, INVALID_HANDLE_VALUE);
  CloseHandle(h);
}

// A hidden window with a message loop receives the interface arrival of a
// disk and the custom event raised on the device behind a handle.
LRESULT CALLBACK RecordingProc(HWND hwnd, UINT msg, WPARAM wp, LPARAM lp);
// Global because a window procedure gets no pointer to the fixture. The test resets it before it
// creates the window.
struct Seen {
  std::vector<std::pair<WPARAM, std::wstring>> interfaces;
  std::vector<std::vector<uint8_t>> custom;
} seen;

LRESULT CALLBACK RecordingProc(HWND hwnd, UINT msg, WPARAM wp, LPARAM lp) {
  if (msg == WM_DESTROY) {
    PostQuitMessage(0);
    return 0;
  }
  if (msg != WM_DEVICECHANGE) return DefWindowProcW(hwnd, msg, wp, lp);
  auto* hdr = reinterpret_cast<DEV_BROADCAST_HDR*>(lp);
  if (hdr->dbch_devicetype == DBT_DEVTYP_DEVICEINTERFACE) {
    // The name is copied into a string, so nothing in `seen` points into the message's data.
    seen.interfaces.emplace_back(wp,
                                 reinterpret_cast<DEV_BROADCAST_DEVICEINTERFACE_W*>(lp)->dbcc_name);
  } else if (hdr->dbch_devicetype == DBT_DEVTYP_HANDLE && wp == DBT_CUSTOMEVENT) {
    auto* h = reinterpret_cast<DEV_BROADCAST_HANDLE*>(lp);
    // The payload length is whatever `dbch_size` counts beyond the fixed fields: a size of that
    // offset plus 7 gives 7. At most 8 bytes are kept.
    size_t n = h->dbch_size - offsetof(DEV_BROADCAST_HANDLE, dbch_data);
    seen.custom.emplace_back(h->dbch_data, h->dbch_data + std::min<size_t>(n, 8));
    // The binary form of the GUID that the test below publishes as text.
    GUID expected = {0x9D2104EF, 0x8E64, 0x4B61, {0xB1, 0xBE, 0x8A, 0x0A, 0x7E, 0xD8, 0x52, 0x39}};
    EXPECT_TRUE(IsEqualGUID(h->dbch_eventguid, expected));
  }
  return TRUE;
}

TEST_F(DeviceIo, DeviceNotificationsReachAHiddenWindow) {
  seen = Seen{};
  // Stays open through the test, because the second registration names the device by this handle.
  HANDLE device = OpenDevice(FILE_FLAG_OVERLAPPED);
  ASSERT_NE(device, INVALID_HANDLE_VALUE);
  WNDCLASSEXW wc{};
  wc.cbSize = sizeof wc;
  wc.lpfnWndProc = RecordingProc;
  wc.lpszClassName = L"DeviceIoTestWindow";
  ASSERT_NE(RegisterClassExW(&wc), 0);
  // Created without the visible style and with no size, so it is never shown but still has a
  // message queue to receive notices.
  HWND hwnd = CreateWindowExW(0, L"DeviceIoTestWindow", L"DeviceIoTestWindow", 0, 0, 0, 0, 0,
                              nullptr, nullptr, nullptr, nullptr);
  ASSERT_NE(hwnd, nullptr);
  DEV_BROADCAST_DEVICEINTERFACE_W filter{};
  filter.dbcc_size = sizeof filter;
  filter.dbcc_devicetype = DBT_DEVTYP_DEVICEINTERFACE;
  // Limits the first registration to a single interface class, the one the disk added below
  // exposes.
  filter.dbcc_classguid = {
      0x53F56307, 0xB6BF, 0x11D0, {0x94, 0xF2, 0x00, 0xA0, 0xC9, 0x1E, 0xFB, 0x8B}};
  HDEVNOTIFY disks = RegisterDeviceNotificationW(hwnd, &filter, DEVICE_NOTIFY_WINDOW_HANDLE);
  ASSERT_NE(disks, nullptr);
  DEV_BROADCAST_HANDLE by_handle{};
  by_handle.dbch_size = sizeof by_handle;
  by_handle.dbch_devicetype = DBT_DEVTYP_HANDLE;
  by_handle.dbch_handle = device;
  HDEVNOTIFY custom = RegisterDeviceNotificationW(hwnd, &by_handle, DEVICE_NOTIFY_WINDOW_HANDLE);
  ASSERT_NE(custom, nullptr);

  sim::Device disk;
  disk.instance_id = "SCSI\\DISK&VEN_TOLVA&PROD_VIRTUAL_DRIVE\\1&0";
  disk.class_guid = sim::kClassDiskDrive;
  disk.interfaces.push_back(
      {sim::kInterfaceDisk, "\\\\?\\scsi#disk&ven_tolva&prod_virtual_drive#1&0#{53f56307}", true});
  t_.machine().AddDevice(disk);
  sim::DeviceEvents::Instance().PollMachine();
  // The instance id is in lower case here and in upper case in SetUp, so the event arrives only if
  // ids are matched without regard to case.
  sim::DeviceEvents::Instance().Publish(sim::MakeCustomEvent(
      "root\\test\\0000", "{9D2104EF-8E64-4B61-B1BE-8A0A7ED85239}", {1, 0, 0, 0, 'n', 'q', 0}));
  // Comes before the marker is posted: a notice queued behind WM_USER would be missed, as the loop
  // stops there.
  sim::DeviceEvents::Instance().Drain();
  PostMessageW(hwnd, WM_USER, 0, 0);  // the loop ends after the queued notices
  MSG msg;
  while (GetMessageW(&msg, nullptr, 0, 0)) {
    if (msg.message == WM_USER) break;
    DispatchMessageW(&msg);
  }
  ASSERT_EQ(seen.interfaces.size(), 1u);
  EXPECT_EQ(seen.interfaces[0].first, static_cast<WPARAM>(DBT_DEVICEARRIVAL));
  EXPECT_EQ(seen.interfaces[0].second,
            L"\\\\?\\scsi#disk&ven_tolva&prod_virtual_drive#1&0#{53f56307}");
  ASSERT_EQ(seen.custom.size(), 1u);
  // The payload starts with 1 and three zeros, so index 4 holds the 'n'.
  EXPECT_EQ(seen.custom[0][0], 1);
  EXPECT_EQ(seen.custom[0][4], 'n');

  // Both registrations go before the window and the device handle they refer to.
  EXPECT_TRUE(UnregisterDeviceNotification(custom));
  EXPECT_TRUE(UnregisterDeviceNotification(disks));
  DestroyWindow(hwnd);
  // DestroyWindow runs RecordingProc before it returns, so the quit message is already posted and
  // this call does not block. It also takes that message off the thread's queue, where a later
  // message loop would meet it.
  EXPECT_FALSE(GetMessageW(&msg, nullptr, 0, 0));  // WM_DESTROY posted the quit message
  // Works only once the last window of the class is gone.
  UnregisterClassW(L"DeviceIoTestWindow", nullptr);
  CloseHandle(device);
}

}  // namespace
