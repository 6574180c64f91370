// The standard-error and rotating file sinks of the log back end.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
#include <system_error>
#include <vector>

#include "velk/shell/log.h"

namespace velk::shell {

namespace {

// Writes all of `data`, riding out short writes and signals.
bool write_all(int fd, std::string_view data, std::uint64_t* written = nullptr) {
  // A later failure does not undo the count in `written`: it holds the bytes that did go out,
  // which keeps FileSink's size_ right after a partial write.
  while (!data.empty()) {
    const ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    if (written) *written += static_cast<std::uint64_t>(n);
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

// "YYYY-MM-DD_HH-MM-SS.mmm" in UTC: sorts like the time it names and is safe
// in a file name on every platform.
std::string rotation_stamp() {
  using namespace std::chrono;
  // Cut to milliseconds first, so the subseconds below are a count from 0 to 999 and fit three
  // digits.
  const auto now = floor<milliseconds>(system_clock::now());
  const auto day = floor<days>(now);
  const year_month_day ymd{day};
  const hh_mm_ss hms{now - day};
  char text[32];
  std::snprintf(text, sizeof text, "%04d-%02u-%02u_%02d-%02d-%02d.%03d", static_cast<int>(ymd.year()),
                static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()),
                static_cast<int>(hms.hours().count()), static_cast<int>(hms.minutes().count()),
                static_cast<int>(hms.seconds().count()),
                static_cast<int>(hms.subseconds().count()));
  return text;
}

// 10 for the date, 1 for the underscore, 12 for the time. parse_rotated cuts names at this length,
// so it must change together with the format in rotation_stamp.
constexpr std::size_t stamp_size = 23;  // "YYYY-MM-DD_HH-MM-SS.mmm"

// A rotated file's place in time: its stamp, then the collision counter.
struct RotatedName {
  std::string stamp;
  // 0 stands for a name without a counter, the first one made in its millisecond.
  unsigned counter = 0;
  std::filesystem::path path;
};

// Decides what prune_locked may delete, so a name must fit the pattern completely. With stem
// "app", "app_2024-03-07_09-05-02.041-2.log" gives that stamp and counter 2, while the live
// "app.log" fails at the underscore.
std::optional<RotatedName> parse_rotated(const std::filesystem::path& path, std::string_view stem) {
  const std::string name = path.filename().string();
  std::string_view rest = name;
  if (!rest.starts_with(stem)) return std::nullopt;
  rest.remove_prefix(stem.size());
  if (!rest.starts_with('_') || !rest.ends_with(".log")) return std::nullopt;
  rest.remove_prefix(1);
  rest.remove_suffix(4);
  if (rest.size() < stamp_size) return std::nullopt;
  RotatedName out{std::string(rest.substr(0, stamp_size)), 0, path};
  for (std::size_t i = 0; i < stamp_size; ++i) {
    const char c = out.stamp[i];
    const bool digit = c >= '0' && c <= '9';
    // The separator due at this position, or 0 where a digit belongs. Only the layout is checked,
    // not whether the date exists.
    const char expected = i == 4 || i == 7 ? '-' : i == 10 ? '_' : i == 13 || i == 16 ? '-' : i == 19 ? '.' : 0;
    if (expected ? c != expected : !digit) return std::nullopt;
  }
  rest.remove_prefix(stamp_size);
  if (!rest.empty()) {
    if (!rest.starts_with('-') || rest.size() == 1) return std::nullopt;
    rest.remove_prefix(1);
    const auto [end, ec] = std::from_chars(rest.data(), rest.data() + rest.size(), out.counter);
    // Digits must fill the rest of the name, so "-2x" and a counter too large for unsigned are
    // both refused.
    if (ec != std::errc{} || end != rest.data() + rest.size()) return std::nullopt;
  }
  return out;
}

}  // namespace

void StderrSink::write(std::string_view line) {
  std::string buffer;
  buffer.reserve(line.size() + 1);
  buffer.append(line);
  // The newline is joined on before writing, so a record normally goes out in one call; the lock
  // keeps records from different threads apart.
  buffer.push_back('\n');
  std::lock_guard lock(mutex_);
  write_all(fd_, buffer);
}

FileSink::FileSink(std::filesystem::path folder, std::string stem, std::uint64_t max_bytes,
                   std::size_t keep)
    : folder_(std::move(folder)), stem_(std::move(stem)), max_bytes_(max_bytes), keep_(keep) {}

FileSink::~FileSink() {
  if (fd_ >= 0) ::close(fd_);
}

std::filesystem::path FileSink::current_path() const { return folder_ / (stem_ + ".log"); }

// Speaks once per sink, so a full disk does not produce a message for each record. It writes
// straight to standard error, because going through log() would lead back to this sink while its
// mutex is held.
void FileSink::report_locked(std::string_view what, int error) {
  if (reported_) return;
  reported_ = true;
  std::string message = "rivuzov log: ";
  message += what;
  message += ' ';
  message += current_path().string();
  message += ": ";
  message += std::strerror(error);
  message += '\n';
  write_all(2, message);
}

// Needs mutex_ held, like the other _locked methods. A failure leaves fd_ at -1, so the next
// record tries again.
bool FileSink::open_locked() {
  if (fd_ >= 0) return true;
  std::error_code ec;
  if (!std::filesystem::is_directory(folder_, ec)) {
    // True only when a folder was really created, so the mode of an existing one is left alone.
    if (std::filesystem::create_directories(folder_, ec)) {
      ::chmod(folder_.c_str(), 0700);
    } else if (ec) {
      report_locked("cannot create the folder of", ec.value());
      return false;
    }
  }
  // O_NOFOLLOW refuses a symbolic link in place of the log file, and O_APPEND puts each write at
  // the current end. The owner-only mode applies just when the file is created.
  const int fd = ::open(current_path().c_str(),
                        O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) {
    report_locked("cannot open", errno);
    return false;
  }
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    // Saved before close(), which may change errno.
    const int error = errno ? errno : EINVAL;
    ::close(fd);
    report_locked("cannot use", error);
    return false;
  }
  fd_ = fd;
  // Starts from the size on disk, so records of earlier runs count towards the limit.
  size_ = static_cast<std::uint64_t>(st.st_size);
  return true;
}

// Expects an open file and leaves none open; the caller must call open_locked() again before
// writing.
void FileSink::rotate_locked() {
  ::close(fd_);
  fd_ = -1;
  const std::string stamp = rotation_stamp();
  std::filesystem::path target;
  std::error_code ec;
  // Rotations within one millisecond get "-1", "-2" and so on. A free name is needed because
  // rename would replace an existing file; symlink_status makes a dangling link count as taken.
  for (unsigned counter = 0;; ++counter) {
    std::string name = stem_ + "_" + stamp;
    if (counter > 0) name += "-" + std::to_string(counter);
    name += ".log";
    target = folder_ / name;
    if (!std::filesystem::exists(std::filesystem::symlink_status(target, ec))) break;
  }
  std::filesystem::rename(current_path(), target, ec);
  if (ec) {
    // Without a rename the old file would grow without bound; start it over
    // instead, the lesser loss.
    report_locked("cannot rotate", ec.value());
    std::filesystem::remove(current_path(), ec);
  }
  prune_locked();
}

void FileSink::prune_locked() {
  std::vector<RotatedName> rotated;
  std::error_code ec;
  for (std::filesystem::directory_iterator it(folder_, ec), end; !ec && it != end; it.increment(ec)) {
    if (auto name = parse_rotated(it->path(), stem_)) rotated.push_back(std::move(*name));
  }
  if (rotated.size() <= keep_) return;
  std::sort(rotated.begin(), rotated.end(), [](const RotatedName& a, const RotatedName& b) {
    // Fixed-width stamps sort as text in time order. Counters are compared as numbers, since as
    // text "10" would come before "2".
    return a.stamp != b.stamp ? a.stamp < b.stamp : a.counter < b.counter;
  });
  // Removes the oldest files: with 5 found and keep_ 3, indexes 0 and 1 go. The live file is not
  // among them, and one that cannot be removed does not stop the rest.
  for (std::size_t i = 0; i + keep_ < rotated.size(); ++i) {
    std::filesystem::remove(rotated[i].path, ec);
  }
}

void FileSink::write(std::string_view line) {
  std::string buffer;
  buffer.reserve(line.size() + 1);
  buffer.append(line);
  buffer.push_back('\n');
  std::lock_guard lock(mutex_);
  if (!open_locked()) return;
  // With a limit of 100 and 90 bytes written, a 10-byte record still fits and an 11-byte one
  // rotates. An empty file takes a record of any length, as rotating could not make room for it.
  if (size_ > 0 && size_ + buffer.size() > max_bytes_) {
    rotate_locked();
    if (!open_locked()) return;
  }
  if (!write_all(fd_, buffer, &size_)) report_locked("cannot write", errno);
}

}  // namespace velk::shell
