#pragma once
// A bounded in-memory pipe between one writer thread and one reader thread.
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <span>
#include <stop_token>
#include <string_view>
#include <vector>

namespace velk {

class BytePipe {
 public:
  explicit BytePipe(std::size_t capacity = 65536);

  // Blocks while the pipe is full. false if the reader closed or stop was requested
  // (the bytes are then dropped).
  bool write(std::span<const std::uint8_t> data, std::stop_token stop = {});
  bool write(std::string_view text, std::stop_token stop = {});
  // Blocks until at least one byte or the end. Returns bytes read; 0 = end
  // (writer closed and drained) or reader-side stop.
  std::size_t read(std::span<std::uint8_t> out, std::stop_token stop = {});

  void close_write();  // end of data
  void close_read();   // reader gone: writers fail from now on
  bool write_closed() const;
  std::size_t capacity() const { return capacity_; }

 private:
  const std::size_t capacity_;
  mutable std::mutex mutex_;
  std::condition_variable_any changed_;
  std::vector<std::uint8_t> ring_;  // capacity_ bytes; size_ of them from head_ on are data
  std::size_t head_ = 0, size_ = 0;
  bool write_closed_ = false, read_closed_ = false;
};

}  // namespace velk
