/*
 * Moves bytes from writer to reader through a fixed ring guarded by one mutex. Both sides wait on
 * the same condition variable, and each change of size or closed state notifies it.
 */
#include "velk/base/byte_pipe.h"

#include <algorithm>
#include <cstring>

namespace velk {

BytePipe::BytePipe(std::size_t capacity)
    : capacity_(capacity == 0 ? 1 : capacity), ring_(capacity_) {}

bool BytePipe::write(std::span<const std::uint8_t> data, std::stop_token stop) {
  std::unique_lock lock(mutex_);
  while (true) {
    if (read_closed_ || write_closed_ || stop.stop_requested()) return false;
    if (data.empty()) return true;
    // With a stop request the wait returns the predicate's value, so one more piece may be copied
    // before the loop's check returns false. Pieces already copied stay readable.
    if (!changed_.wait(lock, stop, [&] { return size_ < capacity_ || read_closed_; })) return false;
    if (read_closed_) return false;
    // Copy what fits, in at most two pieces around the end of the ring.
    std::size_t n = std::min(data.size(), capacity_ - size_);
    // Capacity 8, head_ 6, size_ 1: tail is 7, so writing 3 bytes puts one at index 7 and two at 0
    // and 1.
    std::size_t tail = (head_ + size_) % capacity_;
    std::size_t first = std::min(n, capacity_ - tail);
    std::memcpy(ring_.data() + tail, data.data(), first);
    std::memcpy(ring_.data(), data.data() + first, n - first);
    size_ += n;
    data = data.subspan(n);
    changed_.notify_all();
  }
}

bool BytePipe::write(std::string_view text, std::stop_token stop) {
  return write(std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()), std::move(stop));
}

std::size_t BytePipe::read(std::span<std::uint8_t> out, std::stop_token stop) {
  if (out.empty()) return 0;
  std::unique_lock lock(mutex_);
  // Buffered bytes win over both a stop request and write_closed_, so the reader drains the ring
  // before it sees 0.
  if (!changed_.wait(lock, stop, [&] { return size_ > 0 || write_closed_ || read_closed_; })) return 0;
  if (read_closed_) return 0;
  std::size_t n = std::min(out.size(), size_);
  std::size_t first = std::min(n, capacity_ - head_);
  std::memcpy(out.data(), ring_.data() + head_, first);
  std::memcpy(out.data() + first, ring_.data(), n - first);
  head_ = (head_ + n) % capacity_;
  size_ -= n;
  changed_.notify_all();
  return n;
}

void BytePipe::close_write() {
  {
    std::lock_guard lock(mutex_);
    write_closed_ = true;
  }
  changed_.notify_all();
}

void BytePipe::close_read() {
  {
    std::lock_guard lock(mutex_);
    read_closed_ = true;
    size_ = 0;  // nobody will read these
  }
  changed_.notify_all();
}

bool BytePipe::write_closed() const {
  std::lock_guard lock(mutex_);
  return write_closed_;
}

}  // namespace velk
