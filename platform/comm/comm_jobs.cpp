// The time-out jobs: how a read, a write and a comm event wait advance, step by step
// without blocking, and when each one ends by the handle's COMMTIMEOUTS (reads and
// writes) or by an event of the mask (waits). The file's registry (file_object.h) runs
// them and polls for them.
#include "platform/comm/comm_jobs.h"

#include <algorithm>
#include <cstdint>

namespace korvane::platform::detail {
namespace {

constexpr DWORD kLineEvents = EV_CTS | EV_DSR | EV_RLSD | EV_RING | EV_BREAK | EV_ERR;

// A read's rest between pieces (see ReadJob::Step). Below the shortest one a wake costs
// less than the timer; the longest stays well inside every time-out in use; and a rest
// gathers at most half of a terminal's 4 KiB input buffer.
constexpr auto kShortestRest = std::chrono::microseconds(500);
constexpr auto kLongestRest = std::chrono::milliseconds(10);
constexpr std::size_t kRestCharacters = 2048;
constexpr auto kRestSlack = std::chrono::milliseconds(1);

// The end of a total time-out of multiplier x count + constant ms; none when the sum lies
// beyond the clock's range (a product of two DWORDs can), which would wrap into the past.
Deadline TotalDeadline(DWORD multiplier, std::size_t count, DWORD constant) {
    const auto now = Clock::now();
    const long double ms = static_cast<long double>(multiplier) * count + constant;
    const auto room =
        std::chrono::duration_cast<std::chrono::milliseconds>(Clock::time_point::max() - now);
    if (ms >= static_cast<long double>(room.count()))
        return std::nullopt;
    return now + std::chrono::milliseconds(static_cast<std::int64_t>(ms));
}

class ReadJob : public Job {
public:
    ReadJob(FileObject& file, void* buffer, DWORD size, const COMMTIMEOUTS& t)
        : m_file(file),
          m_device(file.Device()),
          m_buffer(static_cast<std::uint8_t*>(buffer)),
          m_size(size) {
        if (!m_device.IsCommDevice())
            return;  // a plain file ignores comm time-outs
        const DWORD interval = t.ReadIntervalTimeout;
        const DWORD multiplier = t.ReadTotalTimeoutMultiplier;
        const DWORD constant = t.ReadTotalTimeoutConstant;
        if (interval == MAXDWORD && multiplier == 0 && constant == 0) {
            m_returnAtOnce = true;
        } else if (interval == MAXDWORD && multiplier == MAXDWORD && constant != 0 &&
                   constant != MAXDWORD) {
            m_returnOnFirstByte = true;
            m_total = TotalDeadline(0, 0, constant);
        } else {
            if (multiplier != 0 || constant != 0)
                m_total = TotalDeadline(multiplier, size, constant);
            m_interval = interval;
        }
    }

    StepResult Step(StepCause cause) override {
        const bool plain = !m_device.IsCommDevice();
        if (cause == StepCause::kOther && m_restUntil && Clock::now() < *m_restUntil)
            return Resting(*m_restUntil);  // woken early for nothing: rest on
        m_restUntil.reset();
        // Reads only while the driver may hold bytes: a short read has emptied it, so the
        // next read waits for poll() rather than fail with EAGAIN.
        bool mayRead = cause != StepCause::kOther;
        bool moved = false;
        const std::size_t doneBefore = m_done;
        // The first piece gathered since the handle's previous read took bytes.
        const Clock::time_point pieceSince = m_done > 0 ? m_lastByte : m_file.LastPiece();
        while (mayRead && m_done < m_size) {
            const std::size_t want = m_size - m_done;
            const Transfer t = m_device.Read(m_buffer + m_done, want);
            if (t.status == Transfer::Status::kWouldBlock)
                break;
            if (t.status == Transfer::Status::kFailed)
                return Finished(t.error);
            // A terminal that reads nothing after poll() said readable has hung up.
            if (t.status == Transfer::Status::kGone || (t.bytes == 0 && !plain)) {
                return Finished(ERROR_BAD_COMMAND);
            }
            if (t.bytes == 0)
                return Finished();  // end of a plain file
            m_done += t.bytes;
            m_lastByte = Clock::now();
            m_file.NotePiece(m_lastByte);
            moved = true;
            mayRead = t.bytes == want;
        }
        if (m_done == m_size || m_returnAtOnce || (m_returnOnFirstByte && m_done > 0)) {
            return Finished();
        }
        // Woken, yet nothing to read: make sure the wake was not a hang-up.
        if (cause == StepCause::kDeviceReady && !moved && m_device.IsGone())
            return Finished(ERROR_BAD_COMMAND);
        Deadline until = m_total;
        if (m_done > 0 && m_interval != 0) {
            const auto gap = m_lastByte + std::chrono::milliseconds(m_interval);
            if (!until || gap < *until)
                until = gap;
        }
        const auto now = Clock::now();
        if (until && now >= *until)
            return Finished();  // time-out: what arrived
        if (moved) {
            const Deadline rest = RestUntil(m_done - doneBefore, pieceSince, now);
            if (rest) {
                m_restUntil = until ? std::min(*until, *rest) : *rest;
                return Resting(*m_restUntil);
            }
        }
        return Waiting(until);
    }

    unsigned Interest() const override { return kPollInput; }
    DWORD Count() const override { return static_cast<DWORD>(m_done); }

private:
    // Bytes are coming: let more of them gather before reading again, as a UART gathers
    // them in its FIFO, rather than wake for every piece the driver passes on. The rest
    // lasts no longer than the line takes to bring the rest of the count, so on a line at
    // its set rate the read ends when it would have anyway; and it stays short next to the
    // interval time-out, which counts from the end of a rest that brought bytes. A piece
    // that came faster than the line brings bytes (a pseudo-terminal, an adapter that
    // buffers) says that the rest would only hold them up. None when there is no rest.
    Deadline RestUntil(std::size_t piece, Clock::time_point since, Clock::time_point now) {
        if (m_device.LineTime(piece) > 2 * (now - since) + kRestSlack)
            return std::nullopt;
        const std::size_t more = std::min(m_size - m_done, kRestCharacters);
        const auto lineTime = m_device.LineTime(more);
        if (lineTime == Clock::duration::zero())
            return std::nullopt;
        // A little past the line time, so that the read does not end a hair short of its
        // count and then wake once more for the last few bytes.
        auto rest = std::min<Clock::duration>(lineTime + kRestSlack, kLongestRest);
        if (m_interval != 0)
            rest = std::min<Clock::duration>(rest, std::chrono::milliseconds(m_interval) / 4);
        if (rest < kShortestRest)
            return std::nullopt;
        return now + rest;
    }

    FileObject& m_file;
    SerialDevice& m_device;
    std::uint8_t* const m_buffer;
    const std::size_t m_size;
    std::size_t m_done = 0;
    bool m_returnAtOnce = false;
    bool m_returnOnFirstByte = false;
    Deadline m_total;
    DWORD m_interval = 0;  // 0: no interval time-out
    Clock::time_point m_lastByte;
    Deadline m_restUntil;
};

class WriteJob : public Job {
public:
    WriteJob(FileObject& file, const void* data, DWORD size, const COMMTIMEOUTS& t)
        : m_file(file), m_data(static_cast<const std::uint8_t*>(data)), m_size(size) {
        const DWORD multiplier = t.WriteTotalTimeoutMultiplier;
        const DWORD constant = t.WriteTotalTimeoutConstant;
        if (file.Device().IsCommDevice() && (multiplier != 0 || constant != 0))
            m_total = TotalDeadline(multiplier, size, constant);
    }

    StepResult Step(StepCause cause) override {
        SerialDevice& device = m_file.Device();
        // As for reads: after a short write the next one waits for room.
        bool mayWrite = cause != StepCause::kOther;
        bool moved = false;
        while (mayWrite && m_done < m_size) {
            const std::size_t want = m_size - m_done;
            const Transfer t = device.Write(m_data + m_done, want);
            if (t.status == Transfer::Status::kWouldBlock)
                break;
            if (t.status == Transfer::Status::kFailed)
                return Finished(t.error);
            if (t.status == Transfer::Status::kGone)
                return Finished(ERROR_BAD_COMMAND);
            if (t.bytes == 0)
                break;
            m_done += t.bytes;
            moved = true;
            mayWrite = t.bytes == want;
        }
        if (m_done == m_size)
            return Finished();
        if (cause == StepCause::kDeviceReady && !moved && device.IsGone())
            return Finished(ERROR_BAD_COMMAND);
        if (m_total && Clock::now() >= *m_total)
            return Finished();  // time-out: the count so far
        return Waiting(m_total);
    }

    unsigned Interest() const override { return kPollOutput; }
    DWORD Count() const override { return static_cast<DWORD>(m_done); }
    void Done(DWORD) override {
        if (m_done > 0 && m_file.Device().IsCommDevice())
            m_file.NoteWritten();
    }

private:
    FileObject& m_file;
    const std::uint8_t* const m_data;
    const std::size_t m_size;
    std::size_t m_done = 0;
    Deadline m_total;
};

class WaitJob : public Job {
public:
    explicit WaitJob(FileObject& file) : m_file(file) {}

    void Begin(DWORD commMask) override {
        m_mask = commMask;
        m_file.Device().CommWaitPending(true);
    }

    StepResult Step(StepCause cause) override {
        SerialDevice& device = m_file.Device();
        DWORD events = 0;
        if (m_mask & EV_RXCHAR) {
            DWORD in = 0, out = 0;
            if (const DWORD error = device.QueueCounts(in, out); error != ERROR_SUCCESS) {
                return Finished(device.IsGone() ? ERROR_BAD_COMMAND : error);
            }
            if (in > 0)
                events |= EV_RXCHAR;
        }
        Deadline recheck;
        if ((m_mask & EV_TXEMPTY) && m_file.TakeTxEmpty(&recheck))
            events |= EV_TXEMPTY;
        DWORD line = 0;
        if (device.TakeLineEvents(line) == ERROR_SUCCESS)
            events |= line & m_mask;
        if (events != 0) {
            m_events = events;
            return Finished();
        }
        // Woken, yet nothing to report: make sure the wake was not a hang-up.
        if (cause == StepCause::kDeviceReady && device.IsGone())
            return Finished(ERROR_BAD_COMMAND);
        return Waiting(recheck);
    }

    unsigned Interest() const override {
        return ((m_mask & EV_RXCHAR) ? kPollInput : 0u) | ((m_mask & kLineEvents) ? kPollLine : 0u);
    }
    DWORD Events() const override { return m_events; }
    void Done(DWORD) override { m_file.Device().CommWaitPending(false); }

private:
    FileObject& m_file;
    DWORD m_mask = 0;
    DWORD m_events = 0;
};
}  // namespace

std::shared_ptr<Job> MakeReadJob(FileObject& file, void* buffer, DWORD size,
                                 const COMMTIMEOUTS& timeouts) {
    return std::make_shared<ReadJob>(file, buffer, size, timeouts);
}

std::shared_ptr<Job> MakeWriteJob(FileObject& file, const void* data, DWORD size,
                                  const COMMTIMEOUTS& timeouts) {
    return std::make_shared<WriteJob>(file, data, size, timeouts);
}

std::shared_ptr<Job> MakeWaitJob(FileObject& file) {
    return std::make_shared<WaitJob>(file);
}

}  // namespace korvane::platform::detail
