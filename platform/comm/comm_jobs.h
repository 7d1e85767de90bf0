// The jobs of reads, writes and comm event waits (comm_jobs.cpp).
#pragma once

#include <memory>

#include "platform/comm/file_object.h"

namespace korvane::platform::detail {

// A read into buffer, timed by the handle's read time-outs (a plain file ignores them).
std::shared_ptr<Job> MakeReadJob(FileObject& file, void* buffer, DWORD size,
                                 const COMMTIMEOUTS& timeouts);
// A write from data, timed by the write time-outs; a comm device's bytes make EV_TXEMPTY due.
std::shared_ptr<Job> MakeWriteJob(FileObject& file, const void* data, DWORD size,
                                  const COMMTIMEOUTS& timeouts);
// A comm event wait on the file's mask as it stands when the wait is registered.
std::shared_ptr<Job> MakeWaitJob(FileObject& file);

}  // namespace korvane::platform::detail
