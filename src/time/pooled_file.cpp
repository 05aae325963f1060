#include "time/pooled_file.h"

#include <sys/resource.h>
#include <unistd.h>

#include <cerrno>
#include <mutex>
#include <new>

namespace velmor {

// Most descriptors held however high the process's limit is: a handful of kernels serve any one query, and a
// reopen costs an open and an fstat.
constexpr std::size_t kMaxPooledDescriptors = 64;

struct PooledFile {
  std::string path;
  FileIdentity identity;
  // Guarded by the pool's mutex.
  int descriptor = -1;
  std::uint32_t readers = 0;  // reads using `descriptor` now: it is not closed under them
  PooledFile* newer = nullptr;  // the pool's list of files holding a descriptor, newest first
  PooledFile* older = nullptr;
};

namespace {

std::size_t read_descriptor_limit() {
  std::size_t limit = kMaxPooledDescriptors;
  struct rlimit rl;
  if (::getrlimit(RLIMIT_NOFILE, &rl) == 0 && rl.rlim_cur != RLIM_INFINITY) {
    const rlim_t quarter = rl.rlim_cur / 4;
    if (quarter < limit) limit = quarter < 1 ? 1 : static_cast<std::size_t>(quarter);
  }
  return limit;
}

struct DescriptorPool {
  std::mutex mutex;
  PooledFile* newest = nullptr;
  PooledFile* oldest = nullptr;
  std::size_t open = 0;
  // Read at the pool's first use, not for every descriptor entered: a getrlimit per entry cost as much as the
  // reads it served.
  std::size_t limit = read_descriptor_limit();
};

// Never destroyed: files are closed by the destructors of other statics (the runtime's registry) at exit, which may
// run after this one would.
DescriptorPool& descriptor_pool() {
  static DescriptorPool* pool = new DescriptorPool;
  return *pool;
}

// The list operations below run with the pool's mutex held.
void unlink_file(DescriptorPool* pool, PooledFile* f) {
  (f->newer != nullptr ? f->newer->older : pool->newest) = f->older;
  (f->older != nullptr ? f->older->newer : pool->oldest) = f->newer;
  f->newer = f->older = nullptr;
}

void push_newest(DescriptorPool* pool, PooledFile* f) {
  f->older = pool->newest;
  f->newer = nullptr;
  (pool->newest != nullptr ? pool->newest->newer : pool->oldest) = f;
  pool->newest = f;
}

void close_descriptor(DescriptorPool* pool, PooledFile* f) {
  unlink_file(pool, f);
  ::close(f->descriptor);
  f->descriptor = -1;
  --pool->open;
}

// Closes the least recently used descriptor no read is using; false when every descriptor is in use or none is open.
bool close_oldest_idle(DescriptorPool* pool) {
  for (PooledFile* f = pool->oldest; f != nullptr; f = f->newer) {
    if (f->readers == 0) {
      close_descriptor(pool, f);
      return true;
    }
  }
  return false;
}

// Closes the least recently used idle descriptors until at most `n` are open (or all are in use).
void shrink_to(DescriptorPool* pool, std::size_t n) {
  while (pool->open > n && close_oldest_idle(pool)) {
  }
}

// Enters `descriptor` as f's, making room for it first.
void enter_descriptor(DescriptorPool* pool, PooledFile* f, int descriptor) {
  shrink_to(pool, pool->limit - 1);
  f->descriptor = descriptor;
  push_newest(pool, f);
  ++pool->open;
}

// open_regular_file, run without the pool's lock. While the open fails for want of a descriptor (EMFILE: the
// process's table is full, perhaps under a limit lowered since the pool read it; ENFILE: the system's), the limit is
// read again and the least recently used idle descriptor of the pool given up for another try: descriptors the pool
// merely keeps must never be what makes a kernel fail to open. -1 once no idle descriptor is left.
int open_giving_up_idle(DescriptorPool* pool, const std::string& path, std::uint64_t* size, FileIdentity* identity) {
  for (;;) {
    const int fd = open_regular_file(path, size, identity);
    if (fd >= 0 || (errno != EMFILE && errno != ENFILE)) return fd;
    const std::size_t limit = read_descriptor_limit();
    const std::lock_guard<std::mutex> hold(pool->mutex);
    pool->limit = limit;
    if (!close_oldest_idle(pool)) return -1;
  }
}

// f's descriptor with a read counted on it, reopened when the pool had closed it; -1 when the path no longer names
// the file first opened.
int lend_descriptor(PooledFile* f) {
  DescriptorPool& pool = descriptor_pool();
  {
    const std::lock_guard<std::mutex> hold(pool.mutex);
    if (f->descriptor >= 0) {
      ++f->readers;
      unlink_file(&pool, f);
      push_newest(&pool, f);
      return f->descriptor;
    }
  }
  // Opened outside the lock: an open can be slow (a network file system), and other files' reads need not wait.
  std::uint64_t size = 0;
  FileIdentity now;
  const int fd = open_giving_up_idle(&pool, f->path, &size, &now);
  if (fd < 0) return -1;
  if (!(now == f->identity)) {
    ::close(fd);
    return -1;
  }
  const std::lock_guard<std::mutex> hold(pool.mutex);
  if (f->descriptor >= 0) {  // another read reopened it meanwhile
    ::close(fd);
    unlink_file(&pool, f);
    push_newest(&pool, f);
  } else {
    enter_descriptor(&pool, f, fd);
  }
  ++f->readers;
  return f->descriptor;
}

void return_descriptor(PooledFile* f) {
  DescriptorPool& pool = descriptor_pool();
  const std::lock_guard<std::mutex> hold(pool.mutex);
  --f->readers;
  // Over the limit only while every descriptor was in use when one more was needed.
  if (pool.open > pool.limit) shrink_to(&pool, pool.limit);
}

}  // namespace

PooledFile* open_pooled_file(const std::string& path, FileIdentity* identity) {
  DescriptorPool& pool = descriptor_pool();
  std::uint64_t size = 0;
  FileIdentity opened;
  const int fd = open_giving_up_idle(&pool, path, &size, &opened);
  if (fd < 0) return nullptr;
  PooledFile* f = new (std::nothrow) PooledFile;
  if (f == nullptr) {
    ::close(fd);
    return nullptr;
  }
  try {
    f->path = path;
  } catch (const std::bad_alloc&) {
    delete f;
    ::close(fd);
    return nullptr;
  }
  f->identity = opened;
  {
    const std::lock_guard<std::mutex> hold(pool.mutex);
    enter_descriptor(&pool, f, fd);
  }
  if (identity != nullptr) *identity = opened;
  return f;
}

bool read_pooled_file(PooledFile* file, std::uint64_t offset, void* buffer, std::uint64_t length) {
  if (file == nullptr || buffer == nullptr || length == 0) return false;
  const std::uint64_t size = file->identity.size;
  if (offset > size || size - offset < length) return false;
  const int fd = lend_descriptor(file);
  if (fd < 0) return false;
  const bool ok = read_file_range(fd, offset, buffer, length);
  return_descriptor(file);
  return ok;
}

bool verify_pooled_file(PooledFile* file) {
  if (file == nullptr) return false;
  const int fd = lend_descriptor(file);
  if (fd < 0) return false;
  FileIdentity now;
  const bool ok = read_file_identity(fd, &now) && now == file->identity;
  return_descriptor(file);
  return ok;
}

int borrow_pooled_descriptor(PooledFile* file) { return file == nullptr ? -1 : lend_descriptor(file); }

void return_pooled_descriptor(PooledFile* file) {
  if (file != nullptr) return_descriptor(file);
}

int open_regular_file_making_room(const std::string& path, std::uint64_t* size, FileIdentity* identity) {
  return open_giving_up_idle(&descriptor_pool(), path, size, identity);
}

void close_pooled_file(PooledFile* file) {
  if (file == nullptr) return;
  {
    DescriptorPool& pool = descriptor_pool();
    const std::lock_guard<std::mutex> hold(pool.mutex);
    if (file->descriptor >= 0) close_descriptor(&pool, file);
  }
  delete file;
}

void refresh_pooled_descriptor_limit() {
  const std::size_t limit = read_descriptor_limit();
  DescriptorPool& pool = descriptor_pool();
  const std::lock_guard<std::mutex> hold(pool.mutex);
  pool.limit = limit;
  shrink_to(&pool, limit);
}

std::size_t pooled_descriptor_limit() {
  DescriptorPool& pool = descriptor_pool();
  const std::lock_guard<std::mutex> hold(pool.mutex);
  return pool.limit;
}

std::size_t pooled_descriptor_count() {
  DescriptorPool& pool = descriptor_pool();
  const std::lock_guard<std::mutex> hold(pool.mutex);
  return pool.open;
}

}  // namespace velmor
