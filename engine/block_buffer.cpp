#include <algorithm>
#include <cstdint>
#include <cstring>
#include <limits>
#include <new>

#include "engine/serial_engine.h"

using BlockBuffer = CSerialEngine::BlockBuffer;

namespace {

// An emptied single block up to this many times the minimum size is kept for reuse.
constexpr DWORD kKeepFactor = 4;

// Copies count bytes. Runs of up to 16 bytes, as short replies and requests come, are
// copied in two overlapping moves of fixed size, which the compiler does inline; longer
// ones go to the library.
inline void CopyBytes(BYTE* to, const BYTE* from, DWORD count) {
    if (count >= 8 && count <= 16) {
        std::uint64_t head, tail;
        std::memcpy(&head, from, 8);
        std::memcpy(&tail, from + count - 8, 8);
        std::memcpy(to, &head, 8);
        std::memcpy(to + count - 8, &tail, 8);
    } else if (count >= 4 && count < 8) {
        std::uint32_t head, tail;
        std::memcpy(&head, from, 4);
        std::memcpy(&tail, from + count - 4, 4);
        std::memcpy(to, &head, 4);
        std::memcpy(to + count - 4, &tail, 4);
    } else if (count < 4) {
        for (DWORD i = 0; i < count; ++i) {
            to[i] = from[i];
        }
    } else {
        std::memcpy(to, from, count);
    }
}

}  // namespace

// The byte count changes only under the queue's lock, so a writer reads it relaxed and
// stores the new value with release: a plain store, no locked read-modify-write. Readers
// without the lock only need a recent value.
void BlockBuffer::AddToSize(DWORD count) {
    m_dwSize.store(m_dwSize.load(std::memory_order_relaxed) + count, std::memory_order_release);
}

void BlockBuffer::TakeFromSize(DWORD count) {
    m_dwSize.store(m_dwSize.load(std::memory_order_relaxed) - count, std::memory_order_release);
}

BlockBuffer::BlockBuffer()
    : m_pHead(nullptr), m_pTail(nullptr), m_dwSize(0), m_dwMinBlockSize(1024) {
    InitializeCriticalSection(&m_csBuffer);
}

BlockBuffer::~BlockBuffer() {
    while (m_pHead != nullptr) {
        Block* next = m_pHead->next;
        FreeBlock(m_pHead);
        m_pHead = next;
    }
    m_pTail = nullptr;
    DeleteCriticalSection(&m_csBuffer);
}

BlockBuffer::Block* BlockBuffer::NewBlock(std::size_t capacity) {
    capacity = std::max<std::size_t>(capacity, m_dwMinBlockSize);
    // The capacity field is 32-bit; size_t arithmetic below cannot wrap for such a value.
    if (capacity > std::numeric_limits<DWORD>::max()) {
        throw std::bad_alloc();
    }
    void* memory = ::operator new(sizeof(Block) + capacity);
    return new (memory) Block{0, 0, static_cast<DWORD>(capacity), nullptr};
}

void BlockBuffer::FreeBlock(Block* block) {
    block->~Block();
    ::operator delete(block);
}

void BlockBuffer::Link(Block* block) {
    if (m_pTail == nullptr) {
        m_pHead = block;
    } else {
        m_pTail->next = block;
    }
    m_pTail = block;
}

DWORD BlockBuffer::Append(const void* source, DWORD length) {
    const auto* bytes = static_cast<const BYTE*>(source);
    const DWORD room = m_pTail != nullptr ? m_pTail->FreeRoom() : 0;
    const DWORD intoTail = std::min(length, room);

    // Everything that can fail happens before the first byte moves.
    if (length > std::numeric_limits<DWORD>::max() - m_dwSize.load(std::memory_order_relaxed)) {
        throw std::bad_alloc();
    }
    Block* extra = intoTail < length ? NewBlock(length) : nullptr;

    if (intoTail != 0) {
        CopyBytes(m_pTail->data() + m_pTail->end, bytes, intoTail);
        m_pTail->end += intoTail;
    }
    if (extra != nullptr) {
        const DWORD rest = length - intoTail;
        std::memcpy(extra->data(), bytes + intoTail, rest);
        extra->end = rest;
        Link(extra);
    }
    AddToSize(length);
    return length;
}

BYTE* BlockBuffer::Reserve(DWORD length) {
    if (length == 0) {
        return m_pTail != nullptr ? m_pTail->data() + m_pTail->end : nullptr;
    }
    if (m_pTail != nullptr && m_pTail->FreeRoom() > length) {
        return m_pTail->data() + m_pTail->end;
    }
    Block* block = NewBlock(length);
    Link(block);
    return block->data();
}

bool BlockBuffer::Commit(DWORD count) {
    if (count == 0) {
        return true;
    }
    if (m_pTail == nullptr || count > m_pTail->FreeRoom()) {
        return false;
    }
    m_pTail->end += count;
    AddToSize(count);
    return true;
}

DWORD BlockBuffer::Consume(void* destination, DWORD length) {
    auto* out = static_cast<BYTE*>(destination);
    DWORD taken = 0;
    if (length == 0) {
        return 0;
    }
    while (taken < length && m_pHead != nullptr) {
        Block* head = m_pHead;
        const DWORD n = std::min(length - taken, head->Queued());
        if (out != nullptr && n != 0) {
            CopyBytes(out + taken, head->data() + head->begin, n);
        }
        if (n == head->Queued()) {
            if (head->next != nullptr || head->capacity > kKeepFactor * m_dwMinBlockSize) {
                m_pHead = head->next;
                if (m_pHead == nullptr) {
                    m_pTail = nullptr;
                }
                FreeBlock(head);
            } else {
                head->begin = 0;
                head->end = 0;
            }
        } else {
            head->begin += n;
        }
        taken += n;
        if (m_pHead == head && head->Queued() == 0) {
            break;  // the kept last block: nothing more to take
        }
    }
    TakeFromSize(taken);
    return taken;
}

DWORD BlockBuffer::LockedSize() const {
    BufferLock lock(this);
    return m_dwSize.load(std::memory_order_relaxed);
}
