/*
 * Checks the engine's receive and send style block queue without a port: which blocks it holds
 * after a sequence of operations, what it keeps when an allocation fails, and how its lock
 * behaves. A replaced operator new lets a test fail one chosen allocation. The helpers walk the
 * blocks from head to tail and take no lock, so they suit a queue used by one thread. Fixed
 * sequences with known block shapes come first, and a seeded random run then compares the queue
 * with a std::deque after each step.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <new>
#include <random>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "engine/serial_engine.h"

// Lets a test make the next allocation fail, to see what a queue holds afterwards.
namespace {
// Per thread, so an allocation in another thread neither uses up the flag nor fails because of it.
thread_local bool g_failNextAllocation = false;
}

// Replaces the global operator new for the whole test program, including the library's default
// new[], which forwards here. Allocation is normal unless the flag is set on the calling thread.
void* operator new(std::size_t size) {
    if (g_failNextAllocation) {
        // Cleared before the throw, so exactly one allocation fails and whatever handles the
        // exception can allocate again.
        g_failNextAllocation = false;
        throw std::bad_alloc();
    }
    // malloc(0) may return null, which would look like a failure here, while operator new must
    // return a non-null pointer even for size 0. Hence the one byte.
    if (void* memory = std::malloc(size == 0 ? 1 : size)) {
        return memory;
    }
    throw std::bad_alloc();
}
// The replacement pair matches; GCC's check sees only the free() behind a new-expression.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
void operator delete(void* memory) noexcept {
    std::free(memory);
}
// The compiler may call this sized form instead of the plain one, so it too must hand the memory
// back to free(), matching the malloc() above.
void operator delete(void* memory, std::size_t) noexcept {
    std::free(memory);
}
#pragma GCC diagnostic pop

namespace {

using BlockBuffer = CSerialEngine::BlockBuffer;
using Block = BlockBuffer::Block;

// (capacity, queued bytes) of each block, head first.
using Shape = std::vector<std::pair<DWORD, DWORD>>;

// Blocks without queued bytes are listed too, so a kept empty block shows as {1024, 0} and differs
// from a queue without blocks.
Shape ShapeOf(const BlockBuffer& queue) {
    Shape shape;
    for (const Block* b = queue.m_pHead; b != nullptr; b = b->next) {
        shape.emplace_back(b->capacity, b->Queued());
    }
    return shape;
}

// Joins the bytes from begin to end of each block. Bytes already consumed, before begin, and
// unused or merely reserved room, after end, are left out.
std::vector<BYTE> ContentsOf(const BlockBuffer& queue) {
    std::vector<BYTE> bytes;
    for (const Block* b = queue.m_pHead; b != nullptr; b = b->next) {
        bytes.insert(bytes.end(), b->data() + b->begin, b->data() + b->end);
    }
    return bytes;
}

// The structural invariants; returns a description of the first one broken.
std::string BrokenInvariant(const BlockBuffer& queue) {
    // An empty queue has both pointers null and a filled one has neither null. One without the
    // other would send an append to a block that the head does not lead to.
    if ((queue.m_pHead == nullptr) != (queue.m_pTail == nullptr)) {
        return "head and tail disagree";
    }
    DWORD sum = 0;
    const Block* last = nullptr;
    for (const Block* b = queue.m_pHead; b != nullptr; b = b->next) {
        // Checked before the block's count enters the sum, so that a block with crossed positions
        // is reported as such and not as a wrong total.
        if (b->begin > b->end || b->end > b->capacity) {
            return "begin <= end <= capacity broken";
        }
        if (b->capacity < queue.m_dwMinBlockSize) {
            return "block below the minimum size";
        }
        sum += b->Queued();
        last = b;
    }
    // For a queue without blocks the loop leaves last null, which must then equal the null tail.
    if (last != queue.m_pTail) {
        return "tail is not the last block";
    }
    if (sum != queue.m_dwSize) {
        return "m_dwSize is not the sum of the blocks";
    }
    // The shapes expected in the table below rest on this minimum, so a change of it is reported
    // by name.
    if (queue.m_dwMinBlockSize != 1024) {
        return "minimum block size changed";
    }
    return {};
}

// Gives repeatable bytes that differ by 7 from one to the next, modulo 256: seed 1 yields 1, 8,
// 15. As 7 is odd, the sequence repeats only after 256 bytes, so lost or shifted bytes show up.
std::vector<BYTE> Pattern(DWORD length, BYTE seed) {
    std::vector<BYTE> bytes(length);
    for (DWORD i = 0; i < length; ++i) {
        bytes[i] = static_cast<BYTE>(seed + i * 7);
    }
    return bytes;
}

// One step of a table case. The meaning of n depends on the kind: bytes to append or consume, room
// to reserve, or bytes to commit.
struct Op {
    enum Kind { Append, Reserve, Commit, Consume } kind;
    DWORD n;
};

// The operations run in order on a new queue. The shape is compared after the last one, while the
// invariants are checked after each.
struct ShapeCase {
    const char* name;
    std::vector<Op> ops;
    DWORD lastResult;  // of the last op: bytes for Append/Consume, 1 if Reserve/Commit gave room
    Shape shape;
};

// Turns the different results into one number, so the table can state them in one column. Appended
// bytes come from a fixed pattern, as the table compares sizes and not contents.
DWORD Apply(BlockBuffer& queue, const Op& op) {
    switch (op.kind) {
        case Op::Append: {
            const auto bytes = Pattern(op.n, 1);
            return queue.Append(bytes.data(), op.n);
        }
        case Op::Reserve:
            return queue.Reserve(op.n) != nullptr ? 1 : 0;
        case Op::Commit:
            return queue.Commit(op.n) ? 1 : 0;
        case Op::Consume:
            // A null target makes Consume drop the bytes, yet it still returns how many it took.
            return queue.Consume(nullptr, op.n);
    }
    return 0;
}

TEST(BlockBuffer, BlockShapesAfterOperations) {
    using enum Op::Kind;
    // Two cases traced: 994 bytes leave 30 free, so an append of 2000 puts 30 in the tail and 1970
    // in a new block whose capacity is still 2000. After 1000 bytes, 24 are free, so reserving 800
    // adds a second block of 1024. Consuming 1500 then takes 1000 and 500, frees the head and
    // leaves 300.
    const ShapeCase cases[] = {
        {"small append takes a minimum block", {{Append, 10}}, 10, {{1024, 10}}},
        {"large append takes a block of its own length", {{Append, 3000}}, 3000, {{3000, 3000}}},
        {"append fills the tail, rest in a minimum block",
         {{Append, 994}, {Append, 100}},
         100,
         {{1024, 1024}, {1024, 70}}},
        {"new block sized by the whole length, not the remainder",
         {{Append, 994}, {Append, 2000}},
         2000,
         {{1024, 1024}, {2000, 1970}}},
        {"emptied minimum block is kept", {{Append, 500}, {Consume, 500}}, 500, {{1024, 0}}},
        {"emptied 4096 block is kept", {{Append, 4096}, {Consume, 4096}}, 4096, {{4096, 0}}},
        {"emptied 4097 block is freed", {{Append, 4097}, {Consume, 4097}}, 4097, {}},
        {"emptied 5000 block is freed", {{Append, 5000}, {Consume, 5000}}, 5000, {}},
        {"consume spans blocks and frees the emptied head",
         {{Append, 1000}, {Reserve, 800}, {Commit, 800}, {Consume, 1500}},
         1500,
         {{1024, 300}}},
        {"consume more than queued returns what there was",
         {{Append, 10}, {Append, 2000}, {Consume, 5000}},
         2010,
         {{2000, 0}}},
        {"consume 0 changes nothing, even with an empty head",
         {{Append, 100}, {Consume, 100}, {Reserve, 2000}, {Commit, 5}, {Consume, 0}},
         0,
         {{1024, 0}, {2000, 5}}},
        {"consume passes and frees an empty head block",
         {{Append, 100}, {Consume, 100}, {Reserve, 2000}, {Commit, 5}, {Consume, 10}},
         5,
         {{2000, 0}}},
        {"reserve with exactly the length free makes a new block",
         {{Append, 924}, {Reserve, 100}},
         1,
         {{1024, 924}, {1024, 0}}},
        {"reserve with one more than the length free uses the tail",
         {{Append, 923}, {Reserve, 100}},
         1,
         {{1024, 923}}},
        {"large reserve makes a block of its length", {{Reserve, 5000}}, 1, {{5000, 0}}},
        {"reserve 0 on an empty queue gives no room", {{Reserve, 0}}, 0, {}},
        {"an unused reservation becomes the tail; the former tail's room stays unused",
         {{Append, 1020}, {Reserve, 10}, {Append, 6}},
         6,
         {{1024, 1020}, {1024, 6}}},
        {"commit beyond the tail's free room is refused",
         {{Append, 1000}, {Commit, 25}},
         0,
         {{1024, 1000}}},
        {"commit without a block is refused", {{Commit, 1}}, 0, {}},
    };
    for (const ShapeCase& c : cases) {
        SCOPED_TRACE(c.name);
        BlockBuffer queue;
        DWORD result = 0;
        for (const Op& op : c.ops) {
            // Overwritten by each step, so the comparison after the loop sees the result of the
            // last operation.
            result = Apply(queue, op);
            ASSERT_EQ(BrokenInvariant(queue), "");
        }
        EXPECT_EQ(result, c.lastResult);
        EXPECT_EQ(ShapeOf(queue), c.shape);
    }
}

// A drained small block is reused in place, which spares an allocation when traffic comes and goes
// in short bursts. The test shows this by the block's address staying the same.
TEST(BlockBuffer, KeptBlockIsRefilledWithoutAllocating) {
    BlockBuffer queue;
    const auto bytes = Pattern(1024, 3);
    queue.Append(bytes.data(), 300);
    const Block* kept = queue.m_pHead;
    EXPECT_EQ(queue.Consume(nullptr, 300), 300u);
    ASSERT_EQ(queue.m_pHead, kept);
    // Both positions must return to 0. If they stayed at 300, the block would have 724 bytes free,
    // and the append of 1024 below would need a second block.
    EXPECT_EQ(kept->begin, 0u);
    EXPECT_EQ(kept->end, 0u);

    queue.Append(bytes.data(), 1024);
    EXPECT_EQ(queue.m_pHead, kept);
    EXPECT_EQ(queue.m_pTail, kept);
    EXPECT_EQ(ContentsOf(queue), bytes);
}

TEST(BlockBuffer, ReserveReturnsTheTailWritePositionAndCommitQueuesIt) {
    BlockBuffer queue;
    const auto head = Pattern(10, 9);
    queue.Append(head.data(), 10);
    BYTE* room = queue.Reserve(20);
    ASSERT_EQ(room, queue.m_pTail->data() + 10);
    // Reserved room does not count as queued until Commit, so a reader cannot take bytes that have
    // not been written yet.
    EXPECT_EQ(queue.m_dwSize, 10u);
    const auto tail = Pattern(20, 77);
    std::memcpy(room, tail.data(), 20);
    ASSERT_TRUE(queue.Commit(20));

    // One read takes the appended and the committed bytes together, which shows that they lie in
    // order without a gap.
    std::vector<BYTE> out(30);
    EXPECT_EQ(queue.Consume(out.data(), 30), 30u);
    std::vector<BYTE> expected = head;
    expected.insert(expected.end(), tail.begin(), tail.end());
    EXPECT_EQ(out, expected);
}

// An append of 100 would put 24 bytes in the tail and 76 in a new block. Getting that block must
// come before the copy, or a failure would leave 24 bytes of a message queued.
TEST(BlockBuffer, FailedAllocationInAppendLeavesTheQueueAsItWas) {
    BlockBuffer queue;
    const auto bytes = Pattern(2000, 5);
    queue.Append(bytes.data(), 1000);  // 24 bytes of free room left in the tail
    const Shape before = ShapeOf(queue);
    const auto contents = ContentsOf(queue);

    // Set after the pattern and the two snapshots have been made, since their own allocations
    // would otherwise use up the flag.
    g_failNextAllocation = true;
    EXPECT_THROW(queue.Append(bytes.data(), 100), std::bad_alloc);
    // If Append had not allocated, the flag would still be set and would hit the next allocation
    // in the checks below.
    g_failNextAllocation = false;
    EXPECT_EQ(ShapeOf(queue), before);
    EXPECT_EQ(ContentsOf(queue), contents);
    EXPECT_EQ(BrokenInvariant(queue), "");

    // The same append succeeds afterwards.
    EXPECT_EQ(queue.Append(bytes.data(), 100), 100u);
    EXPECT_EQ(queue.m_dwSize, 1100u);
}

// The count is a DWORD: 16 + (4294967295 - 8) is 4294967303, which would wrap to 7. The append
// must be refused and the 16 queued bytes kept.
TEST(BlockBuffer, AppendBeyondThe32BitCountFailsWithoutWrapping) {
    BlockBuffer queue;
    const auto bytes = Pattern(16, 1);
    queue.Append(bytes.data(), 16);
    // The source is never read: the check comes before any copy.
    EXPECT_THROW(queue.Append(bytes.data(), MAXDWORD - 8), std::bad_alloc);
    EXPECT_EQ(ShapeOf(queue), (Shape{{1024, 16}}));
    EXPECT_EQ(queue.m_dwSize, 16u);
}

TEST(BlockBuffer, LockedSizeWorksWithAndWithoutTheLockHeld) {
    BlockBuffer queue;
    const auto bytes = Pattern(5, 0);
    queue.Append(bytes.data(), 5);
    EXPECT_EQ(queue.LockedSize(), 5u);
    CSerialEngine::BufferLock lock(&queue);
    EXPECT_EQ(queue.LockedSize(), 5u);  // the lock is recursive
    // Both the constructor and the destructor must accept a null queue, where there is nothing to
    // lock or release.
    CSerialEngine::BufferLock none(nullptr);
}

TEST(BlockBuffer, BufferLockReleasesWhenAnExceptionPasses) {
    BlockBuffer queue;
    try {
        CSerialEngine::BufferLock lock(&queue);
        g_failNextAllocation = true;
        // The queue has no block yet, so this must allocate, and the exception leaves the scope
        // while the lock is held.
        queue.Reserve(5000);
    } catch (const std::bad_alloc&) {
    }
    // Cleared before the thread is started, because creating a std::thread can allocate as well.
    g_failNextAllocation = false;
    // Another thread can take the lock: it was released on the way out.
    bool taken = false;
    std::thread other([&] {
        // Tried from a second thread because the mutex is recursive: the thread that owned it
        // could take it again even if it had never been released.
        taken = queue.m_csBuffer.mutex.try_lock();
        if (taken)
            queue.m_csBuffer.mutex.unlock();
    });
    other.join();
    EXPECT_TRUE(taken);
    EXPECT_EQ(ShapeOf(queue), Shape{});
}

// Long random runs against a std::deque model: contents and invariants after every step.
TEST(BlockBuffer, RandomOperationsMatchADequeModel) {
    // Fixed seeds make a failing run repeatable, and the trace names the seed.
    for (unsigned seed : {1u, 2u, 3u, 4u}) {
        SCOPED_TRACE("seed " + std::to_string(seed));
        std::mt19937 rng(seed);
        // Lengths around the interesting sizes: tiny, near the minimum block, near 4096.
        std::discrete_distribution<int> lengthClass({4, 3, 2, 1});
        // The weights 4, 3, 2 and 1 make 40 percent of the lengths tiny and 30 percent near the
        // 1024 minimum. Another 20 percent lie around 4096, and the rest range from 0 to 12000.
        auto randomLength = [&] {
            switch (lengthClass(rng)) {
                case 0:
                    return std::uniform_int_distribution<DWORD>(1, 64)(rng);
                case 1:
                    return std::uniform_int_distribution<DWORD>(900, 1100)(rng);
                case 2:
                    return std::uniform_int_distribution<DWORD>(3000, 5200)(rng);
                default:
                    return std::uniform_int_distribution<DWORD>(0, 12000)(rng);
            }
        };
        std::uniform_int_distribution<int> action(0, 9);
        std::uniform_int_distribution<int> byte(0, 255);

        BlockBuffer queue;
        std::deque<BYTE> model;
        for (int step = 0; step < 3000; ++step) {
            // Keep the queue a few blocks long, so that every step sees block boundaries.
            const int a = model.size() > 20000 ? 6 + action(rng) % 4 : action(rng);
            // Actions 0 to 3 append, 4 and 5 reserve and commit, and 6 to 9 consume. Above 20000
            // queued bytes the choice is mapped to 6 to 9, so the queue shrinks until it is back
            // under that limit.
            if (a < 4) {
                const DWORD n = std::max<DWORD>(1, randomLength());
                std::vector<BYTE> bytes(n);
                for (auto& b : bytes)
                    b = static_cast<BYTE>(byte(rng));
                ASSERT_EQ(queue.Append(bytes.data(), n), n);
                model.insert(model.end(), bytes.begin(), bytes.end());
            } else if (a < 6) {
                // At least 1, because a reservation of 0 on an empty queue gives null, and the
                // check below expects room.
                const DWORD n = std::max<DWORD>(1, randomLength());
                BYTE* room = queue.Reserve(n);
                ASSERT_NE(room, nullptr);
                ASSERT_EQ(room, queue.m_pTail->data() + queue.m_pTail->end);
                ASSERT_GE(queue.m_pTail->FreeRoom(), n);
                // A device read gives anything from nothing to the whole room.
                const DWORD got = std::uniform_int_distribution<DWORD>(0, n)(rng);
                // The model receives just the bytes that are committed. When got is less than n,
                // the rest of the room must not appear in the queue, and got may be 0.
                for (DWORD i = 0; i < got; ++i) {
                    room[i] = static_cast<BYTE>(byte(rng));
                    model.push_back(room[i]);
                }
                ASSERT_TRUE(queue.Commit(got));
            } else {
                // May be 0, in which case nothing is taken. May also exceed what is queued, in
                // which case the result is the queued count.
                const DWORD n = randomLength();
                const bool discard = a == 9;
                std::vector<BYTE> out(n);
                const DWORD taken = queue.Consume(discard ? nullptr : out.data(), n);
                const DWORD expected = std::min<DWORD>(n, static_cast<DWORD>(model.size()));
                ASSERT_EQ(taken, expected);
                if (!discard) {
                    ASSERT_TRUE(std::equal(out.begin(), out.begin() + taken, model.begin()));
                }
                // Asked for more than there was, Consume passes every block: at most one
                // empty block of up to 4096 bytes stays.
                if (n > model.size()) {
                    const Shape shape = ShapeOf(queue);
                    ASSERT_LE(shape.size(), 1u);
                    if (!shape.empty()) {
                        // The same limit as in the table, where an emptied block of 4096 is kept
                        // and one of 4097 is freed.
                        ASSERT_LE(shape[0].first, 4096u);
                    }
                }
                // Done last, because the checks above still need the model as it was before the
                // bytes were taken.
                model.erase(model.begin(), model.begin() + taken);
            }
            ASSERT_EQ(BrokenInvariant(queue), "") << "step " << step;
            ASSERT_EQ(queue.m_dwSize, model.size());
            const auto contents = ContentsOf(queue);
            // With both ends given, std::equal compares the lengths too, so missing or surplus
            // bytes at the end fail as well.
            ASSERT_TRUE(std::equal(contents.begin(), contents.end(), model.begin(), model.end()))
                << "step " << step;
        }
    }
}

}  // namespace
