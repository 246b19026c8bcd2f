/*
 * Exercises mutexes through the Win32 calls: repeated taking by one owner, hand-over to a waiting
 * thread, and lookup by name. Ownership belongs to a thread, not to a handle, so OtherThreadTakes
 * asks from a second thread whether a mutex is free; the owner itself would just take it once
 * more.
 */
#include <gtest/gtest.h>

#include <thread>

#include "Platform/LastError.h"
#include "Platform/Mutex.h"
#include "Platform/Sync.h"

namespace {

// Whether another thread can take the mutex at once (and gives it back when it did).
bool OtherThreadTakes(HANDLE mutex) {
    bool taken = false;
    std::thread other([&] {
        taken = WaitForSingleObject(mutex, 0) == WAIT_OBJECT_0;
        if (taken) {
            ReleaseMutex(mutex);
        }
    });
    // The join orders the write to taken before the read below.
    other.join();
    return taken;
}

TEST(Mutex, OneOwnerAtATimeWhoTakesItAsOftenAsItReleasesIt) {
    HANDLE mutex = CreateMutexW(nullptr, TRUE, nullptr);
    ASSERT_NE(nullptr, mutex);
    EXPECT_FALSE(OtherThreadTakes(mutex));
    // Created owned, so this makes the count 2: one release leaves it held, the second frees it.
    EXPECT_EQ(WAIT_OBJECT_0, WaitForSingleObject(mutex, 0));  // the owner again
    EXPECT_TRUE(ReleaseMutex(mutex));
    EXPECT_FALSE(OtherThreadTakes(mutex));
    EXPECT_TRUE(ReleaseMutex(mutex));
    EXPECT_TRUE(OtherThreadTakes(mutex));
    SetLastError(0);
    EXPECT_FALSE(ReleaseMutex(mutex));
    EXPECT_EQ(ERROR_NOT_OWNER, GetLastError());
    CloseHandle(mutex);
}

TEST(Mutex, AWaiterGetsItWhenTheOwnerReleasesIt) {
    HANDLE mutex = CreateMutexA(nullptr, TRUE, nullptr);
    DWORD result = WAIT_FAILED;
    std::thread waiter([&] {
        // A minute at most, so a lost wake-up fails the test and does not hang it.
        result = WaitForSingleObject(mutex, 60000);
        ReleaseMutex(mutex);
    });
    // May run before or after the waiter starts to wait; both must give WAIT_OBJECT_0.
    EXPECT_TRUE(ReleaseMutex(mutex));
    waiter.join();
    EXPECT_EQ(WAIT_OBJECT_0, result);
    CloseHandle(mutex);
}

TEST(Mutex, NamesAreSharedWhileAHandleIsOpen) {
    SetLastError(0);
    EXPECT_EQ(nullptr, OpenMutexA(MUTEX_ALL_ACCESS, FALSE, "Hx Test Mutex"));
    EXPECT_EQ(ERROR_FILE_NOT_FOUND, GetLastError());
    HANDLE first = CreateMutexA(nullptr, TRUE, "Hx Test Mutex");
    EXPECT_EQ(ERROR_SUCCESS, GetLastError());
    HANDLE second = CreateMutexW(nullptr, TRUE, u"Local\\Hx Test Mutex");
    EXPECT_EQ(ERROR_ALREADY_EXISTS, GetLastError());
    HANDLE opened = OpenMutexW(MUTEX_ALL_ACCESS, FALSE, u"Hx Test Mutex");
    ASSERT_NE(nullptr, opened);
    // The second create did not take it: the creator still owns it through every handle.
    EXPECT_FALSE(OtherThreadTakes(opened));
    // Undoes the ownership gained through first, as both handles name one mutex.
    EXPECT_TRUE(ReleaseMutex(second));
    EXPECT_TRUE(OtherThreadTakes(opened));
    CloseHandle(first);
    CloseHandle(second);
    CloseHandle(opened);
    SetLastError(0);
    EXPECT_EQ(nullptr, OpenMutexA(MUTEX_ALL_ACCESS, FALSE, "Hx Test Mutex"));
    EXPECT_EQ(ERROR_FILE_NOT_FOUND, GetLastError());
    EXPECT_EQ(nullptr, CreateMutexA(nullptr, FALSE, "Other\\Hx Test Mutex"));
    EXPECT_EQ(ERROR_PATH_NOT_FOUND, GetLastError());
}

}  // namespace
