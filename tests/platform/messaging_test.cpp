// Window messages through the registry, thread messages, and the queue receiver.
#include <atomic>
#include <future>
#include <map>
#include <thread>
#include <vector>

#include "platform/win32/queue_receiver.h"
#include "platform_test_support.h"

namespace korvane::platform::test {
namespace {

// A window served by the test's own thread; unregistered at the end of the scope.
struct TestWindow {
    // The receiver can be built without a handler, for tests that only read messages or only need
    // a handle.
    explicit TestWindow(QueueReceiver::Handler handler = nullptr)
        : receiver(std::make_shared<QueueReceiver>(std::move(handler))),
          window(RegisterWindow(receiver)) {}
    // This also runs after a test has unregistered the window itself, so the same handle can be
    // passed to UnregisterWindow twice.
    ~TestWindow() { UnregisterWindow(window); }
    // Must stay declared before window: members are initialised in declaration order, and
    // RegisterWindow needs the finished receiver.
    std::shared_ptr<QueueReceiver> receiver;
    HWND window;
};

TEST(Messaging, PostsFromWorkerThreadsArriveInOrderPerSender) {
    TestWindow target;
    ASSERT_TRUE(IsWindow(target.window));
    constexpr int kSenders = 4, kEach = 200;
    std::vector<std::thread> senders;
    for (int s = 0; s < kSenders; ++s) {
        senders.emplace_back([&, s] {
            for (int i = 0; i < kEach; ++i) {
                // The sender's number travels twice, in the message number and in lParam, and
                // wParam carries its running count, so the reader can check each message on its
                // own.
                EXPECT_TRUE(PostMessageA(target.window, WM_USER + s, i, s));
            }
        });
    }
    // The next wParam due from each sender, starting at 0 on first use. Senders may interleave
    // freely; only a gap, repeat or swap within one sender fails.
    std::map<int, int> next;
    for (int received = 0; received < kSenders * kEach; ++received) {
        const auto message = target.receiver->WaitMessage(5000);
        ASSERT_TRUE(message) << "after " << received;
        const int sender = static_cast<int>(message->lParam);
        EXPECT_EQ(message->message, static_cast<UINT>(WM_USER + sender));
        EXPECT_EQ(static_cast<int>(message->wParam), next[sender]++);
    }
    for (auto& sender : senders)
        sender.join();
    // All 4 * 200 = 800 posts have been taken, so a wait of zero must find nothing.
    EXPECT_FALSE(target.receiver->WaitMessage(0));
}

TEST(Messaging, SendBlocksUntilTheReceiverThreadHandlesIt) {
    std::atomic<DWORD> handledOn{0};
    TestWindow target([&](UINT message, WPARAM wParam, LPARAM) -> LRESULT {
        handledOn = GetCurrentThreadId();
        return static_cast<LRESULT>(message + wParam);
    });
    auto sender =
        std::async(std::launch::async, [&] { return SendMessageA(target.window, WM_USER, 5, 0); });
    // This thread serves the window but has not waited for messages yet, so the send has to be
    // still blocked after 200 ms.
    EXPECT_EQ(sender.wait_for(std::chrono::milliseconds(200)), std::future_status::timeout)
        << "returned before the receiver ran";
    // The handler runs inside this wait, on this thread, which is what releases the sender with
    // WM_USER + 5.
    ASSERT_TRUE(target.receiver->WaitMessage(5000));
    ASSERT_EQ(sender.wait_for(std::chrono::seconds(5)), std::future_status::ready);
    EXPECT_EQ(sender.get(), static_cast<LRESULT>(WM_USER + 5));
    EXPECT_EQ(handledOn.load(), GetCurrentThreadId());

    EXPECT_EQ(SendMessageA(target.window, WM_USER, 1, 0), static_cast<LRESULT>(WM_USER + 1))
        << "on the receiver's own thread the send is handled at once";
    EXPECT_EQ(target.receiver->PendingCount(), 0u);
}

TEST(Messaging, ReceiverThatGoesAwayUnblocksTheSenderAndDropsItsMessages) {
    for (const bool closeReceiver : {false, true}) {
        SCOPED_TRACE(closeReceiver ? "receiver closed" : "window unregistered");
        // The handler's 99 marks a handled send, so the 0 expected below shows that the handler's
        // answer never reached the sender.
        TestWindow target([](UINT, WPARAM, LPARAM) -> LRESULT { return 99; });
        ASSERT_TRUE(PostMessageA(target.window, WM_USER, 0, 0));
        auto sender = std::async(std::launch::async,
                                 [&] { return SendMessageA(target.window, WM_USER, 0, 0); });
        // The send must already be waiting when the receiver goes away; otherwise the test would
        // only cover sending to a window that is gone.
        EXPECT_EQ(sender.wait_for(std::chrono::milliseconds(100)), std::future_status::timeout);
        if (closeReceiver) {
            target.receiver->Close();
        } else {
            UnregisterWindow(target.window);
        }
        ASSERT_EQ(sender.wait_for(std::chrono::seconds(5)), std::future_status::ready);
        EXPECT_EQ(sender.get(), 0);
        // Both the post and the abandoned send must have left the queue.
        EXPECT_TRUE(target.receiver->DispatchPending().empty()) << "nothing left to dispatch";
    }
}

TEST(Messaging, GoneWindowFailsQuietly) {
    HWND window;
    {
        TestWindow target;
        window = target.window;
    }
    EXPECT_FALSE(IsWindow(window));
    EXPECT_FALSE(IsWindow(nullptr));
    EXPECT_FALSE(PostMessageA(window, WM_USER, 0, 0));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_WINDOW_HANDLE);
    EXPECT_EQ(SendMessageA(window, WM_USER, 0, 0), 0);
}

TEST(ThreadMessages, QueueExistsOnceTheThreadHasPeekedAndGoesWithIt) {
    std::promise<DWORD> idPromise;
    std::promise<void> peeked, stop;
    // Filled by the thread and read here only after join, so it needs no lock.
    std::vector<MSG> received;
    std::thread thread([&] {
        const DWORD id = GetCurrentThreadId();
        idPromise.set_value(id);
        // Despite its name, stop lets the thread go on to its first peek. Holding it here keeps
        // the thread alive but without a queue while the first post is tried.
        stop.get_future().wait();  // until the first post has been tried
        MSG msg{};
        // This peek creates the queue. It finds nothing, as the refused post was not kept for
        // later.
        EXPECT_FALSE(PeekMessageA(&msg, nullptr, 0, 0, PM_NOREMOVE));
        peeked.set_value();
        // Ends after three messages, or when one fails to come within 5 seconds, so join cannot
        // hang on a lost post.
        while (received.size() < 3 && WaitThreadMessage(&msg, 5000))
            received.push_back(msg);
    });
    const DWORD id = idPromise.get_future().get();
    EXPECT_FALSE(PostThreadMessageA(id, WM_USER, 0, 0)) << "no queue before the first peek";
    EXPECT_EQ(GetLastError(), ERROR_INVALID_THREAD_ID);
    stop.set_value();
    // Posting before the peek is done could still fail for want of a queue.
    peeked.get_future().wait();
    for (WPARAM i = 0; i < 3; ++i)
        EXPECT_TRUE(PostThreadMessageA(id, WM_USER + 1, i, 0));
    thread.join();
    ASSERT_EQ(received.size(), 3u);
    for (WPARAM i = 0; i < 3; ++i) {
        EXPECT_EQ(received[i].message, static_cast<UINT>(WM_USER + 1));
        EXPECT_EQ(received[i].wParam, i);
        EXPECT_EQ(received[i].hwnd, nullptr);
    }
    EXPECT_FALSE(PostThreadMessageA(id, WM_USER, 0, 0)) << "the thread has ended";
    EXPECT_EQ(GetLastError(), ERROR_INVALID_THREAD_ID);
}

TEST(ThreadMessages, PeekFiltersByRangeAndKeepsWithoutRemove) {
    MSG msg{};
    PeekMessageA(&msg, nullptr, 0, 0, PM_NOREMOVE);  // make the queue
    const DWORD self = GetCurrentThreadId();
    ASSERT_TRUE(PostThreadMessageA(self, 100, 1, 0));
    ASSERT_TRUE(PostThreadMessageA(self, 200, 2, 0));
    // The range skips 100 although it was posted first, and the message found stays queued for the
    // next call.
    ASSERT_TRUE(PeekMessageA(&msg, nullptr, 150, 250, PM_NOREMOVE));
    EXPECT_EQ(msg.message, 200u);
    ASSERT_TRUE(PeekMessageA(&msg, nullptr, 150, 250, PM_REMOVE));
    EXPECT_FALSE(PeekMessageA(&msg, nullptr, 150, 250, PM_REMOVE));
    // A range of 0 to 0 means no filter, so the 100 passed over so far comes out now.
    ASSERT_TRUE(PeekMessageA(&msg, nullptr, 0, 0, PM_REMOVE));
    EXPECT_EQ(msg.message, 100u);
    EXPECT_FALSE(PeekMessageA(&msg, nullptr, 0, 0, PM_REMOVE));
}

}  // namespace
}  // namespace korvane::platform::test
