#include "pooled_buffer.hpp"

#include <mutex>
#include <vector>

#include "usable_cpus.hpp"

namespace base {

namespace {

// The buffers are process-wide like the memory they stand for: any request
// may take one that another gave back.
struct Pool {
  const size_t kept = 2 * UsableCpus();
  std::mutex mu;
  std::vector<std::string> buffers;  // guarded by mu
};

Pool& ThePool() {
  // Never destroyed: requests may still run while the process exits.
  static Pool* pool = new Pool;
  return *pool;
}

}  // namespace

PooledBuffer::PooledBuffer() {
  Pool& pool = ThePool();
  std::lock_guard lock(pool.mu);
  if (!pool.buffers.empty()) {
    text_ = std::move(pool.buffers.back());
    pool.buffers.pop_back();
  }
}

PooledBuffer::~PooledBuffer() {
  Pool& pool = ThePool();
  std::lock_guard lock(pool.mu);
  if (pool.buffers.size() < pool.kept) pool.buffers.push_back(std::move(text_));
}

}  // namespace base
