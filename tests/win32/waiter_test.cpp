// The waiter on the real message queue and the real clock.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "platform/win32/win32_platform.h"
#include "test_support.h"
#include "wait/CWaitNDispatch.h"

namespace {

using Clock = std::chrono::steady_clock;
using rd::CWaitNDispatch;
using rd::win32::Win32Platform;
using namespace rdtest;

long long MillisecondsSince(Clock::time_point start) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
}

// Posts a message to a window every period until stopped.
class Poster {
public:
    Poster(HWND hwnd, UINT message, std::chrono::milliseconds period, std::chrono::milliseconds delay = {})
        : thread_([=, this] {
              std::this_thread::sleep_for(delay);
              while (!stop_) {
                  ::PostMessageW(hwnd, message, 0, 0);
                  ++posted_;
                  if (period.count() == 0) return;
                  std::this_thread::sleep_for(period);
              }
          }) {}
    ~Poster() { Stop(); }
    void Stop() {
        stop_ = true;
        if (thread_.joinable()) thread_.join();
    }
    int posted() const { return posted_; }

private:
    std::atomic<bool> stop_{false};
    std::atomic<int> posted_{0};
    std::thread thread_;
};

void DrainQueue() {
    MSG msg;
    while (::PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE)) ::DispatchMessageW(&msg);
}

TEST(Waiter, MessagesEveryTenMillisecondsNeitherShortenNorLengthenTheWait) {
    Win32Platform platform;
    int dispatched = 0;
    TestWindow window(L"RdTestWaiter", L"waiter", [&](UINT message, WPARAM, LPARAM) {
        if (message == WM_APP) ++dispatched;
    });
    auto waiter = CWaitNDispatch::Create(platform);
    int timerEvents = 0;
    waiter->ConnectOnTimer([&] { ++timerEvents; });

    Poster poster(window.hwnd(), WM_APP, std::chrono::milliseconds(10));
    const auto start = Clock::now();
    waiter->Wait(1000);
    const long long elapsed = MillisecondsSince(start);
    poster.Stop();

    EXPECT_GE(elapsed, 950);
    EXPECT_LE(elapsed, 1600);
    // The queue was serviced during the wait, not only after it.
    EXPECT_GE(dispatched, 20);
    EXPECT_EQ(timerEvents, 1);
    DrainQueue();
}

TEST(Waiter, CancelFromAMessageHandlerEndsTheWaitAfterThatDispatch) {
    Win32Platform platform;
    auto waiter = CWaitNDispatch::Create(platform);
    Clock::time_point cancelled{};
    TestWindow window(L"RdTestCancel", L"cancel", [&](UINT message, WPARAM, LPARAM) {
        if (message == WM_APP + 1) {
            cancelled = Clock::now();
            waiter->Cancel();
        }
    });
    int timerEvents = 0;
    waiter->ConnectOnTimer([&] { ++timerEvents; });

    Poster poster(window.hwnd(), WM_APP + 1, std::chrono::milliseconds(0), std::chrono::milliseconds(300));
    const auto start = Clock::now();
    waiter->Wait(5000);
    const auto ended = Clock::now();
    poster.Stop();

    ASSERT_NE(cancelled, Clock::time_point{}) << "the message was not dispatched during the wait";
    EXPECT_GE(std::chrono::duration_cast<std::chrono::milliseconds>(cancelled - start).count(), 250);
    EXPECT_LE(std::chrono::duration_cast<std::chrono::milliseconds>(ended - cancelled).count(), 500);
    EXPECT_EQ(timerEvents, 1);
    EXPECT_EQ(waiter->IsWaiting(), rd::kFalse);
}

// The real system, but one short of handles: it gives no event.
class NoEventPlatform : public Win32Platform {
public:
    rd::KernelHandle CreateEventA(bool, bool) override {
        ++refused_;
        ::SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return 0;
    }
    int refused() const { return refused_; }

private:
    int refused_ = 0;
};

TEST(Waiter, WithNoEventTheWaitLastsItsTimeAndServicesTheQueue) {
    NoEventPlatform platform;
    int dispatched = 0;
    std::int32_t cancelRaised = 0;
    auto waiter = CWaitNDispatch::Create(platform);
    TestWindow window(L"RdTestNoEvent", L"no event", [&](UINT message, WPARAM, LPARAM) {
        if (message == WM_APP) ++dispatched;
        if (message == WM_APP + 1) {
            try {
                waiter->Cancel();
            } catch (const rd::Error& e) {
                cancelRaised = e.Number();
            }
        }
    });
    int timerEvents = 0;
    waiter->ConnectOnTimer([&] { ++timerEvents; });

    Poster poster(window.hwnd(), WM_APP, std::chrono::milliseconds(10));
    Poster cancel(window.hwnd(), WM_APP + 1, std::chrono::milliseconds(0), std::chrono::milliseconds(300));
    const auto start = Clock::now();
    waiter->Wait(1000);
    const long long elapsed = MillisecondsSince(start);
    poster.Stop();
    cancel.Stop();

    EXPECT_EQ(platform.refused(), 1);
    // Neither the messages nor the cancel it could not take shortened it.
    EXPECT_GE(elapsed, 950);
    EXPECT_LE(elapsed, 2500);
    EXPECT_GE(dispatched, 20);
    EXPECT_EQ(cancelRaised, static_cast<std::int32_t>(0x80070008u));
    EXPECT_EQ(timerEvents, 1);
    EXPECT_EQ(waiter->IsWaiting(), rd::kFalse);
    DrainQueue();
}

TEST(Waiter, WithNoEventAnEmptyQueueStillWaitsItsTime) {
    NoEventPlatform platform;
    auto waiter = CWaitNDispatch::Create(platform);
    DrainQueue();
    const auto start = Clock::now();
    waiter->Wait(500);
    const long long elapsed = MillisecondsSince(start);
    EXPECT_GE(elapsed, 450);
    EXPECT_LE(elapsed, 2000);
    EXPECT_EQ(platform.refused(), 1);
}

TEST(Waiter, FiftyWaitsLeaveNoEventOpen) {
    Win32Platform platform;
    auto waiter = CWaitNDispatch::Create(platform);
    waiter->Wait(20);  // whatever the first wait sets up once is not a leak
    const int before = OpenHandleCount();
    ASSERT_GT(before, 0);
    for (int i = 0; i < 50; ++i) waiter->Wait(20);
    EXPECT_EQ(OpenHandleCount(), before);
}

}  // namespace
