// gtest_notification.h -- GoogleTest's thread start signal on Win32 events
//
// The cross compiler's win32 thread model has no std::mutex or
// std::condition_variable, which GoogleTest's own Notification is built on.
// Every translation unit of the e2e program and of its GoogleTest gets this
// header first (with GTEST_HAS_NOTIFICATION_ set), so GoogleTest takes this
// class in place of its own.
#pragma once

#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>

namespace testing {
namespace internal {

class Notification {
public:
    Notification() : event_(CreateEventA(nullptr, TRUE, FALSE, nullptr)) {}
    ~Notification()
    {
        if (event_) CloseHandle(event_);
    }
    Notification(const Notification&) = delete;
    Notification& operator=(const Notification&) = delete;

    void Notify() { SetEvent(event_); }
    void WaitForNotification() { WaitForSingleObject(event_, INFINITE); }

private:
    HANDLE event_;
};

} // namespace internal
} // namespace testing
