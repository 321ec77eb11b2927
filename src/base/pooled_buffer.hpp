#pragma once
// Text buffers lent for one request and kept between requests.

#include <string>

namespace base {

// A buffer borrowed for one request. Buffers are kept between requests, so
// that steady traffic on a large file does not map and fault in fresh pages
// every time; how many are kept follows the number of CPUs the process may use,
// not of threads, so idle threads hold none.
class PooledBuffer {
 public:
  PooledBuffer();
  // The text is kept, not cleared: a file read into a buffer of its size
  // again then needs no zero filling of the buffer first.
  ~PooledBuffer();
  PooledBuffer(const PooledBuffer&) = delete;
  PooledBuffer& operator=(const PooledBuffer&) = delete;

  // Holds what an earlier borrower left: clear it before appending.
  std::string& text() { return text_; }
  const std::string& text() const { return text_; }

 private:
  std::string text_;
};

}  // namespace base
