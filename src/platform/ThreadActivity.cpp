#include "platform/ThreadActivity.h"

#include <fcntl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <string_view>

#include "platform/UniqueFd.h"

namespace quorvel::platform {
namespace {

// "tid (name) S ..." fits in this; the state letter comes early in the line.
constexpr size_t kStatHeadBytes = 256;

}  // namespace

pid_t CurrentThreadId() {
  thread_local const pid_t id = static_cast<pid_t>(::syscall(SYS_gettid));
  return id;
}

std::optional<bool> IsThreadRunnable(pid_t threadId) {
  const std::string path = "/proc/self/task/" + std::to_string(threadId) + "/stat";
  UniqueFd file(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!file.Valid()) return std::nullopt;
  char head[kStatHeadBytes];
  ssize_t got = -1;
  do {
    got = ::read(file.Get(), head, sizeof(head));
  } while (got < 0 && errno == EINTR);
  if (got <= 0) return std::nullopt;
  // The thread's name may hold ")" and blanks: the state follows the last ") ".
  const std::string_view text(head, static_cast<size_t>(got));
  const size_t nameEnd = text.rfind(") ");
  if (nameEnd == std::string_view::npos || nameEnd + 2 >= text.size()) return std::nullopt;
  return text[nameEnd + 2] == 'R';
}

}  // namespace quorvel::platform
