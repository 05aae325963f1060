#pragma once
#include <cstddef>
#include <cstdint>
#include <string>

#include "time/file_bytes.h"

namespace velmor {

// A regular file read by offset for as long as its owner keeps it, through a descriptor lent by one process-wide
// pool. The pool holds at most pooled_descriptor_limit() descriptors whatever the number of files, closing the
// least recently used one when another is needed, so thousands of open kernels leave the process free to open
// files. A file whose descriptor was closed is reopened at its path on its next read, and must then still be the
// version of the file it was first opened as. An open (a file's first, or a reopen) that fails for want of a
// descriptor (EMFILE, ENFILE) gives up the pool's least recently used idle descriptor and tries again, until it
// succeeds or no idle descriptor is left, so a process whose other files fill its descriptor table can still read
// every pooled file one at a time.
struct PooledFile;

// Opens the regular file at `path` (open_regular_file: never blocks, refuses FIFOs, devices and directories) and
// enters its descriptor in the pool. Null when the file cannot be opened (also with no idle descriptor left to give
// up) or memory is exhausted; otherwise *identity (when given) is the version opened.
PooledFile* open_pooled_file(const std::string& path, FileIdentity* identity);
// Reads exactly `length` bytes at `offset`. False for a null file or buffer, a zero length, a range past the end,
// a failed read, and a path that no longer names the version first opened (another FileIdentity: renamed over,
// truncated, grown or rewritten) when the descriptor has to be reopened. A read through a
// descriptor that stayed open is not checked: a reader that must not mix two contents calls verify_pooled_file
// after its last read. Any number of threads may read one file at once.
bool read_pooled_file(PooledFile* file, std::uint64_t offset, void* buffer, std::uint64_t length);
// True when the file is still the version first opened: the identity of its descriptor (reopened at the path when
// the pool had closed it, which checks the identity too). Reads made before a true answer came from that version,
// unless a write through a shared mapping kept both times (see FileIdentity). False for a null file.
bool verify_pooled_file(PooledFile* file);
// Lends the file's descriptor to one caller for a run of reads (reopened as read_pooled_file does when the pool had
// closed it), so that the run pays the pool's lock once: the pool does not close it before
// return_pooled_descriptor. -1 for a null file or a path that no longer names the file first opened.
int borrow_pooled_descriptor(PooledFile* file);
void return_pooled_descriptor(PooledFile* file);
// open_regular_file for the readers that take a file whole or by row for one call (products inflated from gzip,
// catalogs, grids, the index, Earth-orientation text): when the open fails for want of a descriptor, the pool gives
// up idle descriptors as it does for its own opens, so descriptors the pool merely keeps never make a data file
// fail to open. The caller closes the descriptor.
int open_regular_file_making_room(const std::string& path, std::uint64_t* size, FileIdentity* identity = nullptr);
// Closes the file's descriptor when it holds one and frees the file. Null-safe; no read of it may be running.
void close_pooled_file(PooledFile* file);

// Most descriptors the pool keeps: 64, or a quarter of the soft RLIMIT_NOFILE when that is smaller (at least
// one). More are held only while that many reads run at once. The limit is read at the pool's first use, by
// refresh_pooled_descriptor_limit and when an open fails for want of a descriptor, never per open: a change of
// RLIMIT_NOFILE counts from the next of these.
std::size_t pooled_descriptor_limit();
// Reads RLIMIT_NOFILE again for the pool's limit, closing idle descriptors above a lowered one. Each runtime
// configuration calls it as it starts.
void refresh_pooled_descriptor_limit();
// Descriptors the pool holds now.
std::size_t pooled_descriptor_count();

}  // namespace velmor
