// CSerialEngine: one serial device, its receive and send queues, up to three worker
// threads and the notifications they post to the owner.
//
// The engine is a plain struct-like object: its state is public so that the owner can set
// the options and the owner window, and read the receive queue's count and the port number,
// directly. The owner changes m_dwOptions, m_hOwnerWnd, m_idOwnerThread and
// m_dwRxThreshold only while the port is closed.
//
// Decisions where the design leaves room:
// - BlockBuffer::Append allocates any new block before it copies a byte, so an allocation
//   failure leaves the queue exactly as it was and passes std::bad_alloc out. Appending
//   more than the 32-bit byte count can hold fails the same way instead of wrapping.
// - BlockBuffer::Reserve computes the block size in size_t, so no length wraps; a block
//   that cannot be allocated fails with std::bad_alloc.
// - FillRxQueue commits a read only when it fits the reserved room (capacity minus end of
//   the tail block), so a device that reports more than was asked cannot push end past
//   the block.
// - The polled bodies (MonitorPolled, ReadPoll) read kUnknownCountReadSize (1023) when the
//   driver count cannot be read, instead of reserving room for 4 GiB. It is one less than
//   the minimum block size, so a reservation that receives nothing is reused by the next
//   pass instead of leaving a new empty block every 50 ms; 1023 bytes per 50 ms pass is
//   still faster than 115200 baud.
// - The drain wait of StopThreads under OPT_DRAIN_ON_CLOSE | OPT_TX_QUEUE ends when the
//   send queue is empty, when no live, running thread drains it (for example only the
//   read thread, or threads created suspended), or when the count has not gone down for
//   kDrainStallMs (the longest an overlapped chunk write may take). Close therefore
//   never hangs; bytes left in the queue stay there, as on any close.
// - Blocking-mode DrainTxQueue takes its chunk and writes it while holding m_drainOrder,
//   so when the polled monitor and the write thread both drain, chunks reach the line in
//   queue order. The send queue's own lock is still released before the write, so a
//   Write on the owner's thread never waits for the device.
// - Write wakes the overlapped monitor with a new event mask, which ends only a wait that
//   is already pending. So that bytes queued just before the monitor starts its wait are
//   not left until some unrelated event, the monitor, once its wait is pending, ends that
//   wait itself when the send queue holds bytes (it would drain them on an empty mask).
// - StopThreads aborts the workers' receive read (PURGE_RXABORT) before it waits for
//   them, so Close does not wait for a fill that a chatty line keeps going until the
//   500 ms total time-out. The bytes the read has taken are queued as a short read's
//   would be; reads that would start meanwhile leave the driver alone.
// - StopThreads terminates a thread that has not ended within the timeout and then waits
//   up to the timeout once more for it to end: termination takes effect at the thread's
//   next wait, and the device may be closed only after no worker uses it. A thread that
//   still has not ended makes StopThreads return false, as a failed termination does.
// - The thread entries catch std::bad_alloc from a queue and end the thread with exit
//   code 2 rather than ending the process.
// - SPN_RLSD is 1646.
// - A device that has gone (the comm layer fails a status query, read, write or comm
//   event wait with ERROR_BAD_COMMAND: a hang-up, an unplugged adapter) is reported once
//   per Open, by the worker thread that next finds it so, as SPN_ERROR with lParam
//   SPN_ERROR_DEVICE_GONE, after any SPN_RECEIVE for bytes read before it went. From then
//   on every worker sleeps on its own event until StopThreads, instead of polling a device
//   that can only fail; the owner is expected to Close. Without worker threads nothing is
//   posted: the owner sees the failures of its own Read and Write.
// - ReadDevice and WriteDevice count the bytes that moved before a failure, so a read cut
//   short by a hang-up still queues what arrived, and a Write that stops part-way returns
//   what reached the device.
// - m_pSpareBuffer, when an owner sets it, must come from new BYTE[]; Destroy deletes it.
// - A subclass that replaces a thread body or a notification must Close the port in its
//   own destructor: the base destructor's stop runs after the subclass is gone.
#pragma once

#include <array>
#include <atomic>
#include <cstddef>
#include <mutex>

#include "platform/win32/win32.h"

// Option flags (m_dwOptions).
inline constexpr DWORD OPT_MONITOR_THREAD = 0x0001;
inline constexpr DWORD OPT_OVERLAPPED = 0x0002;
inline constexpr DWORD OPT_RX_QUEUE = 0x0004;
inline constexpr DWORD OPT_TX_QUEUE = 0x0008;
inline constexpr DWORD OPT_READ_THREAD = 0x0010;
inline constexpr DWORD OPT_WRITE_THREAD = 0x0020;
inline constexpr DWORD OPT_START_SUSPENDED = 0x0040;
inline constexpr DWORD OPT_HIGH_PRIORITY = 0x0080;
inline constexpr DWORD OPT_FLUSH_ON_CLOSE = 0x0100;
inline constexpr DWORD OPT_DRAIN_ON_CLOSE = 0x0200;

// Notifications to the owner: wParam is m_nPort, lParam a line state or error word.
inline constexpr UINT SPN_RECEIVE = 1642;
inline constexpr UINT SPN_CTS = 1643;
inline constexpr UINT SPN_DSR = 1644;
inline constexpr UINT SPN_RING = 1645;
inline constexpr UINT SPN_RLSD = 1646;
inline constexpr UINT SPN_BREAK = 1647;
inline constexpr UINT SPN_TXEMPTY = 1648;
inline constexpr UINT SPN_ERROR = 1649;
inline constexpr UINT SPN_RXFLAG = 1650;
inline constexpr UINT SPN_SPARE1 = 1651;
inline constexpr UINT SPN_SPARE2 = 1652;
inline constexpr UINT SPN_SPARE3 = 1653;
inline constexpr UINT SPN_SPARE4 = 1654;
inline constexpr UINT SPN_SPARE5 = 1655;

// lParam bit of SPN_ERROR: the device has gone and the port must be closed. It lies above
// the CE_* line-error bits (0x0001 to 0x8000), so an owner tells it from a line error.
inline constexpr DWORD SPN_ERROR_DEVICE_GONE = 0x00010000;

class CSerialEngine {
public:
    // A byte queue of chained heap blocks with its own recursive lock. Append, Reserve,
    // Commit and Consume expect the caller to hold the lock (BufferLock); LockedSize
    // takes it itself.
    class BlockBuffer {
    public:
        // Header and data share one allocation; data follows the header directly.
        struct Block {
            DWORD begin;     // first byte not yet taken out
            DWORD end;       // one past the last byte put in
            DWORD capacity;  // data bytes of the block
            Block* next;

            BYTE* data() { return reinterpret_cast<BYTE*>(this + 1); }
            const BYTE* data() const { return reinterpret_cast<const BYTE*>(this + 1); }
            DWORD Queued() const { return end - begin; }
            DWORD FreeRoom() const { return capacity - end; }
        };

        BlockBuffer();
        virtual ~BlockBuffer();
        BlockBuffer(const BlockBuffer&) = delete;
        BlockBuffer& operator=(const BlockBuffer&) = delete;

        // Queues all length bytes and returns length; throws std::bad_alloc with the queue
        // unchanged when a needed block cannot be allocated.
        DWORD Append(const void* source, DWORD length);
        // Free room for at least length bytes at the tail: the tail's own room when it is
        // strictly larger than length, else a new block. Changes no count.
        BYTE* Reserve(DWORD length);
        // Counts count bytes written into the room that Reserve returned. False, and
        // nothing counted, when they do not fit the tail's free room.
        bool Commit(DWORD count);
        // Takes up to length bytes out into destination (discards them when it is null).
        DWORD Consume(void* destination, DWORD length);
        DWORD LockedSize() const;

        Block* m_pHead;
        Block* m_pTail;
        // Changed only under the lock; also read without it, for a recent value.
        std::atomic<DWORD> m_dwSize;
        DWORD m_dwMinBlockSize;
        mutable CRITICAL_SECTION m_csBuffer;

    private:
        void AddToSize(DWORD count);
        void TakeFromSize(DWORD count);
        Block* NewBlock(std::size_t capacity);
        static void FreeBlock(Block* block);
        void Link(Block* block);
    };

    // Holds one queue's lock for its scope; a null queue makes it do nothing.
    class BufferLock {
    public:
        // Inline: every queue operation of the engine takes it, most of them for a few bytes.
        explicit BufferLock(const BlockBuffer* buffer) : m_pBuffer(buffer) {
            if (m_pBuffer != nullptr) {
                EnterCriticalSection(&m_pBuffer->m_csBuffer);
            }
        }
        ~BufferLock() {
            if (m_pBuffer != nullptr) {
                LeaveCriticalSection(&m_pBuffer->m_csBuffer);
            }
        }
        BufferLock(const BufferLock&) = delete;
        BufferLock& operator=(const BufferLock&) = delete;

    private:
        const BlockBuffer* m_pBuffer;
    };

    static constexpr DWORD kDrainChunk = 1024;
    static constexpr DWORD kReadChunk = 1023;
    static constexpr DWORD kDriverQueueSize = 4096;
    static constexpr DWORD kUnknownCountReadSize = 1023;
    // The most the receive queue takes in while its owner has not read it.
    static constexpr DWORD kRxQueueLimit = 1024 * 1024;
    static constexpr DWORD kCloseTimeoutMs = 500;
    static constexpr DWORD kDrainStallMs = 10000 + kDrainChunk;
    static constexpr DWORD kDefaultEventMask = 0x1FD;
    static constexpr std::size_t kNameSize = 64;

    CSerialEngine();
    CSerialEngine(const CSerialEngine&) = delete;
    CSerialEngine& operator=(const CSerialEngine&) = delete;

    // Virtual operations, in virtual table order.
    virtual ~CSerialEngine();
    virtual void Close(DWORD timeout);
    virtual void Init();
    virtual void Destroy();
    virtual bool OpenDevice();
    virtual bool SetupDevice();
    virtual void Notify(UINT message, LPARAM lParam, bool post);
    virtual void NotifyReceive();
    virtual void NotifyDsr();
    virtual void NotifyCts();
    virtual void NotifyBreak();
    virtual void NotifyTxEmpty();
    virtual void NotifyError();
    virtual void NotifyRing();
    virtual void NotifyRlsd();
    virtual void NotifyRxFlag();
    virtual void NotifySpare1();
    virtual void NotifySpare4();
    virtual void NotifySpare2();
    virtual void NotifySpare3();
    virtual void NotifySpare5();
    virtual void HandleEvents(DWORD mask);
    virtual DWORD MonitorOverlapped();
    virtual DWORD MonitorPolled();
    virtual DWORD ReadPoll();
    virtual DWORD WriteDrain();

    // Port object. Parity is the platform's code (0 none, 1 odd, 2 even, 3 mark, 4 space).
    bool Open(const char* name, DWORD baud, BYTE parity);
    bool IsOpen() const { return m_hComm != INVALID_HANDLE_VALUE; }
    bool SetState(DWORD baud, BYTE parity);
    // The line settings last set, for the owner's thread.
    DWORD BaudRate() const { return m_dcb.BaudRate; }
    BYTE Parity() const { return m_dcb.Parity; }
    // The number that notifications carry as wParam.
    int PortNumber() const { return m_nPort; }
    // A device call has found the device gone since the open (its SPN_ERROR may still be on
    // its way).
    bool IsDeviceGone() const { return m_bDeviceGone; }
    // How a read of the open device ends: after intervalMs of silence between bytes, or
    // totalMs after it began (MAXDWORD and 0: at once, with what has arrived). Open sets
    // 100 ms and 500 ms (250 ms without OPT_OVERLAPPED); an owner may change them after.
    bool SetReadTimeouts(DWORD intervalMs, DWORD totalMs);
    // Drops what the driver and the receive queue hold, so that nothing received before
    // now is read after it.
    void DiscardReceived();

    // Worker threads.
    bool StartThreads();
    bool StopThreads(DWORD timeout);
    static unsigned MonitorThreadEntry(void* engine);
    static unsigned ReadThreadEntry(void* engine);
    static unsigned WriteThreadEntry(void* engine);

    // Data transfer.
    DWORD ReadDevice(void* buffer, DWORD count);
    DWORD WriteDevice(const void* buffer, DWORD count);
    DWORD FillRxQueue(DWORD count);
    DWORD DrainTxQueue();
    // buffer must hold at least kReadChunk bytes.
    DWORD Read(void* buffer);
    // Bytes waiting in the receive queue (OPT_RX_QUEUE).
    DWORD QueuedBytes() const { return m_rxQueue.LockedSize(); }
    // Whether received bytes are still to be handed over: in the receive queue, or in the
    // driver where no read has taken them yet; also true when the device cannot be asked
    // (it has gone, and the workers are yet to say so).
    bool InputPending();
    DWORD Write(const void* buffer, DWORD length);

    DWORD m_dwOptions;
    HANDLE m_hComm;
    std::atomic<int> m_nPort;  // Open sets it while a previous device's workers still post
    char m_szName[kNameSize];
    CRITICAL_SECTION m_csLock;
    DCB m_dcb;
    COMMTIMEOUTS m_timeouts;
    BYTE* m_pSpareBuffer;
    BlockBuffer m_rxQueue;
    BlockBuffer m_txQueue;
    DWORD m_dwReadCount;
    DWORD m_dwWriteCount;
    std::atomic<bool> m_bRunning;
    DWORD m_dwEventMask;
    HANDLE m_hMonitorThread;
    DWORD m_idMonitorThread;
    HANDLE m_hMonitorEvent;
    HANDLE m_hReadThread;
    DWORD m_idReadThread;
    HANDLE m_hReadEvent;
    HANDLE m_hWriteThread;
    DWORD m_idWriteThread;
    HANDLE m_hWriteEvent;
    std::atomic<HWND> m_hOwnerWnd;
    std::atomic<DWORD> m_idOwnerThread;
    std::atomic<DWORD> m_dwRxThreshold;
    // Set when a device call finds the device gone; cleared by Open.
    std::atomic<bool> m_bDeviceGone;
    OVERLAPPED m_ovRead;
    OVERLAPPED m_ovWrite;
    OVERLAPPED m_ovWait;

private:
    // Read size of the receive check for a driver count (MAXDWORD when unknown).
    using ReadSizeRule = DWORD (*)(DWORD count);
    static DWORD EventReadSize(DWORD count);
    static DWORD PolledReadSize(DWORD count);
    void CheckReceive(ReadSizeRule readSize);

    // After a failed device call: true, and remembered, when the device has gone.
    bool FailedAsGone();
    // A worker's check: true once the device has gone; the first worker to see it tells
    // the owner.
    bool DeviceGone();
    // Sleeps on a worker's event until StopThreads clears m_bRunning and sets it.
    void SleepUntilStopped(HANDLE event);

    // The three workers, in the order monitor, read, write: the option that selects each,
    // its entry, where its handle and id are kept, and its event.
    struct Worker {
        DWORD option;
        ThreadStartRoutine entry;
        HANDLE* handle;
        DWORD* id;
        HANDLE event;
    };
    std::array<Worker, 3> Workers();

    // Runs a body (through the virtual table) and ends the thread with its result.
    using ThreadBody = DWORD (CSerialEngine::*)();
    [[noreturn]] static void RunThreadBody(CSerialEngine* engine, ThreadBody body);

    bool DrainsOnEmptyMask() const;
    void CloseDevice(DWORD timeout);
    void WaitForTxDrain();
    bool SomeThreadDrains() const;
    static bool ThreadAlive(HANDLE thread);
    DWORD DrainOverlapped();
    DWORD DrainBlocking();

    // Keeps blocking-mode chunks in queue order when two threads drain.
    std::mutex m_drainOrder;
    std::atomic<bool> m_bGoneReported{false};
    // Held by a worker from a receive check through its SPN_RECEIVE, and by the device-gone
    // report, so that the report never overtakes a notification of bytes already read.
    std::mutex m_receiveOrder;
    // Set while StopThreads waits for the workers: their device reads end at once.
    std::atomic<bool> m_bAbortReads{false};
};
