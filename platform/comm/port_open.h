// Why a port did not open, told to the program that asked in terms it can act on.
//
// CreateFileA can only report a Win32 error code, which folds many causes into one (a
// directory, a missing permission and a port held by another program are all "access
// denied"). The device open therefore records the cause it found for the calling thread,
// and LastPortOpenFailure hands it on after ResolvePort or CSerialEngine::Open has failed.
// The dialog and korvane-cli each turn it into their own words.
#pragma once

#if !defined(_WIN32)
#include <sys/stat.h>
#include <sys/types.h>
#endif

#include <optional>
#include <string>
#include <variant>

#include "platform/comm/port_directory.h"
#include "platform/win32/win32.h"

namespace korvane::platform {

enum class PortOpenCause {
    kNoSuchPort,       // nothing by that name (an adapter unplugged, a simulator ended)
    kStaleLink,        // a link whose terminal has since gone to another program
    kNoPermission,     // the user may not open it: see group and owner
    kInUse,            // another program has it open: see holder
    kNotSerialPort,    // a file, FIFO, socket, or a device that is not a serial port
    kDirectory,        // a directory
    kLinkLoop,         // symbolic links that lead round in a circle
    kNoDevice,         // the name is there but no device answers behind it
    kUntrustedFolder,  // the port directory is not the user's alone: see detail
    kNetwork,          // a network port's server cannot be reached or refused a setting: detail
    kFailed,           // anything else: see error
};

struct PortOpenFailure {
    PortOpenCause cause = PortOpenCause::kFailed;
    DWORD error = ERROR_SUCCESS;  // the Win32 error the open reported
    int errnum = 0;               // the system's errno behind it, where there was one
    // kInUse: the programs that hold the port, "socat (pid 4711)", as far as /proc tells
    // (empty when it cannot: another user's processes are hidden from us).
    std::string holder;
    // kNoPermission: the node's owner, and the group whose members may open it; group is
    // empty when only the owner may, so joining a group would not help.
    std::string owner;
    std::string group;
    // A short English phrase with particulars: which check failed, the folder's fault.
    std::string detail;
};

// Why the last port open on this thread failed: call it after ResolvePort returned nothing
// or CSerialEngine::Open returned false. When the device open recorded no cause (a device
// that opened but refused to be set up, a device factory of the tests), the cause follows
// from GetLastError().
PortOpenFailure LastPortOpenFailure();

// The failure in English, with what to do about it where something can be done, for
// programs whose texts are English: "busy: another program has it open (socat (pid 4711))".
// It reads after "port NAME: ".
std::string PortOpenFailureText(const PortOpenFailure& failure);

// A name of at most kMaxPortPathLength characters (port_list.h) under which the engine,
// whose port-name field is that short, opens a longer path, such as a link in
// /dev/serial/by-id. The open goes to the path itself, with every check a short name gets,
// for as long as this object lives. A path that fits is its own name.
class LongPortName {
public:
    explicit LongPortName(std::string path);
    ~LongPortName();
    LongPortName(const LongPortName&) = delete;
    LongPortName& operator=(const LongPortName&) = delete;

    const std::string& name() const { return m_name; }

private:
    std::string m_name;
    bool m_registered = false;
};

namespace detail {

// The device open's side: the cause of this thread's open that failed now, or none.
void RecordPortOpenFailure(PortOpenFailure failure);
void ForgetPortOpenFailure();
// Keeps this thread's recorded failure as it was across a look-up that records its own.
class KeepPortOpenFailure {
public:
    KeepPortOpenFailure();
    ~KeepPortOpenFailure();
    KeepPortOpenFailure(const KeepPortOpenFailure&) = delete;
    KeepPortOpenFailure& operator=(const KeepPortOpenFailure&) = delete;

private:
    std::optional<PortOpenFailure> m_kept;
};
PortOpenFailure MakePortOpenFailure(PortOpenCause cause, DWORD error, std::string detail = {});
PortOpenFailure PortOpenFailureFromErrno(int errnum);
// The path registered under a LongPortName's name, or the name itself.
std::string PathForPortName(const std::string& name);

#if !defined(_WIN32)
// A path walked once, without opening anything for I/O: its folder (the port directory
// through the descriptor its checks were made on), the last name looked at without
// following it, and an O_PATH descriptor on what that name leads to.
struct PortNode {
    UniqueFd folder;
    std::string name;
    UniqueFd fd;          // O_PATH, on st's node
    struct stat link {};  // the last name's own (a link, or the node itself)
    struct stat st {};    // what it leads to
};
std::variant<PortNode, PortOpenFailure> LookUpPortNode(const std::string& path);
// Why the node cannot be a port, or nullopt: only a terminal that is a port (not reached
// through a stale link), and a plain file when plainFile is set, pass.
std::optional<PortOpenFailure> JudgePortNode(const PortNode& node, bool plainFile);

// Fills in who may open the node, and who holds it.
void NotePermission(PortOpenFailure& failure, const struct stat& node);
void NoteHolders(PortOpenFailure& failure, const struct stat& node);
#endif

}  // namespace detail

}  // namespace korvane::platform
