#include "lib/log/log.h"

#include <unistd.h>

#include <ctime>
#include <mutex>

namespace lib::log {
namespace {

std::mutex& Mutex() {
  static std::mutex m;
  return m;
}

std::function<void(std::string_view)>& Sink() {
  static std::function<void(std::string_view)> sink;
  return sink;
}

void WriteAll(int fd, std::string_view text) {
  while (!text.empty()) {
    ssize_t n = ::write(fd, text.data(), text.size());
    if (n <= 0) return;
    text.remove_prefix(static_cast<size_t>(n));
  }
}

}  // namespace

std::string Prefix() {
  std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  char buf[32];
  size_t n = std::strftime(buf, sizeof buf, "%Y/%m/%d %H:%M:%S ", &local);
  return std::string(buf, n);
}

void Print(std::string_view message) {
  std::string entry = Prefix();
  entry.append(message);
  if (entry.back() != '\n') entry.push_back('\n');
  std::lock_guard lock(Mutex());
  if (Sink()) {
    Sink()(entry);
  } else {
    WriteAll(STDERR_FILENO, entry);
  }
}

void SetSink(std::function<void(std::string_view)> sink) {
  std::lock_guard lock(Mutex());
  Sink() = std::move(sink);
}

}  // namespace lib::log
