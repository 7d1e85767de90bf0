// What both systems share: the recorded cause, its words and the long names. The POSIX
// checks of the node are in port_open_posix.cpp.
#include "platform/comm/port_open.h"

#include <atomic>
#include <cstring>
#include <map>
#include <mutex>
#include <optional>

#include "platform/comm/port_list.h"

namespace korvane::platform {
namespace {

// Per thread, like the last error it is compared with, so opens running in parallel do not
// overwrite each other's cause.
thread_local std::optional<PortOpenFailure> t_failure;

// Held for each access to the LongNames table; names may be registered, looked up and erased on
// different threads.
std::mutex g_namesMutex;
// A local static is built on first use, so the table exists even for a LongPortName made during
// static initialisation. Callers hold g_namesMutex.
std::map<std::string, std::string>& LongNames() {
    static std::map<std::string, std::string> names;
    return names;
}
// Atomic because the constructor takes its number before it locks the table; two threads still get
// different names.
std::atomic<unsigned> g_nextName{1};

// A relative name no one gives a real port, so it cannot stand for a file by chance.
constexpr char kLongNamePrefix[] = "\\\\.\\long-port-";

PortOpenFailure FromError(DWORD error) {
    PortOpenFailure failure;
    failure.error = error;
    switch (error) {
        case ERROR_FILE_NOT_FOUND:
            failure.cause = PortOpenCause::kNoSuchPort;
            break;
        case ERROR_BAD_COMMAND:
            failure.cause = PortOpenCause::kNoDevice;
            break;
        case ERROR_SHARING_VIOLATION:
            failure.cause = PortOpenCause::kInUse;
            break;
#if defined(_WIN32)
        // Windows opens a COM port for one program at a time and refuses the next with
        // access denied; a port that was never there is a missing path.
        case ERROR_ACCESS_DENIED:
            failure.cause = PortOpenCause::kInUse;
            break;
        case ERROR_PATH_NOT_FOUND:
            failure.cause = PortOpenCause::kNoSuchPort;
            break;
#endif
        case ERROR_INVALID_FUNCTION:
        case ERROR_NOT_SUPPORTED:
            failure.cause = PortOpenCause::kNotSerialPort;
            break;
        default:
            failure.cause = PortOpenCause::kFailed;
            break;
    }
    return failure;
}

}  // namespace

// Reads the last error before anything else can change it. The record is left in place, so asking
// twice gives the same answer.
PortOpenFailure LastPortOpenFailure() {
    const DWORD error = GetLastError();
    // A cause recorded for an earlier call that a later one has overtaken does not count.
    if (t_failure && t_failure->error == error)
        return *t_failure;
    return FromError(error);
}

std::string PortOpenFailureText(const PortOpenFailure& failure) {
    const std::string& detail = failure.detail;
    switch (failure.cause) {
        case PortOpenCause::kNoSuchPort:
            return "does not exist" + (detail.empty() ? "" : " (" + detail + ")") +
                   "; is the adapter plugged in?";
        case PortOpenCause::kStaleLink:
            return "the link is stale: its terminal now belongs to another program";
        case PortOpenCause::kNoPermission:
            if (!failure.group.empty())
                return "no permission: it is open to the " + failure.group +
                       " group; add your user to it (sudo adduser $USER " + failure.group +
                       ") and log in again";
            if (!failure.owner.empty())
                return "no permission: only its owner (" + failure.owner +
                       ") may open it, so joining a group would not help";
            return "no permission to reach it";
        case PortOpenCause::kInUse:
            return "busy: another program has it open" +
                   (failure.holder.empty() ? "" : " (" + failure.holder + ")");
        case PortOpenCause::kNotSerialPort:
            return "not a serial port" + (detail.empty() ? "" : " (" + detail + ")");
        case PortOpenCause::kDirectory:
            return "a directory, not a serial port";
        case PortOpenCause::kLinkLoop:
            return "its symbolic links lead round in a circle";
        case PortOpenCause::kNoDevice:
            return "no device answers behind it; is the adapter plugged in?";
        case PortOpenCause::kUntrustedFolder:
            return "its port directory is not private to this user" +
                   (detail.empty() ? "" : " (" + detail + ")");
        case PortOpenCause::kNetwork:
            return detail;
        case PortOpenCause::kFailed:
            break;
    }
    std::string text = "could not be opened (error " + std::to_string(failure.error);
    if (failure.errnum != 0)
        text += ": " + std::string(std::strerror(failure.errnum));
    text += ")";
    return detail.empty() ? text : text + ": " + detail;
}

// A path of 62 characters stays its own name; one of 63 moves into the table. The generated name
// is the 14-character prefix and a number, far below the limit.
LongPortName::LongPortName(std::string path) : m_name(std::move(path)) {
    if (m_name.size() <= kMaxPortPathLength)
        return;
    std::string name = kLongNamePrefix + std::to_string(g_nextName++);
    std::lock_guard lock(g_namesMutex);
    LongNames()[name] = std::move(m_name);
    m_name = std::move(name);
    m_registered = true;
}

// Once erased, the short name no longer leads to the path, so the object has to outlive each open
// that uses its name.
LongPortName::~LongPortName() {
    if (!m_registered)
        return;
    std::lock_guard lock(g_namesMutex);
    LongNames().erase(m_name);
}

namespace detail {

// The caller must also leave failure.error as the thread's last error, or LastPortOpenFailure will
// ignore the record.
void RecordPortOpenFailure(PortOpenFailure failure) {
    t_failure = std::move(failure);
}

// Needed before a new open: an old record with the same error code as the new failure would
// otherwise pass for its cause.
void ForgetPortOpenFailure() {
    t_failure.reset();
}

KeepPortOpenFailure::KeepPortOpenFailure() : m_kept(t_failure) {}

KeepPortOpenFailure::~KeepPortOpenFailure() {
    t_failure = std::move(m_kept);
}

std::string PathForPortName(const std::string& name) {
    // rfind from position 0 can match only at the start, so this is a prefix test that does not
    // search the rest of the name.
    if (name.rfind(kLongNamePrefix, 0) != 0)
        return name;
    std::lock_guard lock(g_namesMutex);
    const auto found = LongNames().find(name);
    // Returns a copy made under the lock, which stays valid if the LongPortName ends meanwhile. An
    // unregistered name is handed back unchanged.
    return found == LongNames().end() ? name : found->second;
}

PortOpenFailure MakePortOpenFailure(PortOpenCause cause, DWORD error, std::string detail) {
    PortOpenFailure failure;
    failure.cause = cause;
    failure.error = error;
    failure.detail = std::move(detail);
    return failure;
}

}  // namespace detail
}  // namespace korvane::platform
