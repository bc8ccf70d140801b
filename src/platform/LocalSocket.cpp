/*
 * Connects to a local Unix stream socket, checks a kept connection without waiting, and signals
 * the process that holds a connection's far end. For that last task, PeerInode asks the kernel's
 * socket diagnostics over netlink for the peer socket's inode. The /proc scan then takes each
 * process of the given group, opens a pidfd for it, looks for a "socket:[inode]" link under
 * /proc/<pid>/fd, and sends the signal through that pidfd.
 */
#include "platform/LocalSocket.h"

#include <dirent.h>
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <linux/sock_diag.h>
#include <linux/unix_diag.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>

#include <array>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>

#include "platform/EngineRecords.h"
#include "platform/PidFd.h"

namespace quorvel::platform {
namespace {

// The reply is read with one recv into a buffer of this size; anything beyond it is not read.
constexpr size_t kDiagAnswerBytes = 8192;

// fstat on a socket gives its inode, the number the diagnostics and the /proc fd links both use.
std::optional<ino_t> InodeOf(int fd) {
  struct stat info {};
  if (::fstat(fd, &info) != 0) return std::nullopt;
  return info.st_ino;
}

// The inode of the socket at the other end of fd, asked of the kernel's socket diagnostics
// (the request ss -x makes).
std::optional<uint32_t> PeerInode(int fd, int& error) {
  const std::optional<ino_t> own = InodeOf(fd);
  if (!own) {
    error = errno;
    return std::nullopt;
  }
  // Failure to open the diagnostics socket is reported as EOPNOTSUPP, not the socket call's errno.
  UniqueFd diag(::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG));
  if (!diag.Valid()) {
    error = EOPNOTSUPP;
    return std::nullopt;
  }
  struct {
    nlmsghdr header;
    unix_diag_req body;
  } request{};
  request.header.nlmsg_len = sizeof request;
  request.header.nlmsg_type = SOCK_DIAG_BY_FAMILY;
  request.header.nlmsg_flags = NLM_F_REQUEST;
  request.body.sdiag_family = AF_UNIX;
  // All state bits are set, so the socket is reported in any state; both cookie halves at
  // INET_DIAG_NOCOOKIE select it by inode alone.
  request.body.udiag_states = ~0u;
  request.body.udiag_ino = static_cast<uint32_t>(*own);
  request.body.udiag_show = UDIAG_SHOW_PEER;
  request.body.udiag_cookie[0] = INET_DIAG_NOCOOKIE;
  request.body.udiag_cookie[1] = INET_DIAG_NOCOOKIE;
  // An nl_pid of 0 addresses the kernel.
  sockaddr_nl kernel{};
  kernel.nl_family = AF_NETLINK;
  if (::sendto(diag.Get(), &request, sizeof request, 0, reinterpret_cast<sockaddr*>(&kernel), sizeof kernel) < 0) {
    error = EOPNOTSUPP;
    return std::nullopt;
  }
  alignas(nlmsghdr) std::array<char, kDiagAnswerBytes> answer{};
  ssize_t got;
  do {
    got = ::recv(diag.Get(), answer.data(), answer.size(), 0);
  } while (got < 0 && errno == EINTR);
  // Every exit below reports EOPNOTSUPP unless a peer is found, which resets the error to 0.
  error = EOPNOTSUPP;
  if (got <= 0) return std::nullopt;
  auto* message = reinterpret_cast<nlmsghdr*>(answer.data());
  auto length = static_cast<unsigned>(got);
  for (; NLMSG_OK(message, length); message = NLMSG_NEXT(message, length)) {
    if (message->nlmsg_type != SOCK_DIAG_BY_FAMILY) return std::nullopt;  // NLMSG_ERROR and the like
    auto* found = static_cast<unix_diag_msg*>(NLMSG_DATA(message));
    if (found->udiag_ino != *own) continue;
    // The attributes follow the unix_diag_msg; their length is what remains of the message after
    // it.
    int attributesLength = static_cast<int>(message->nlmsg_len - NLMSG_LENGTH(sizeof *found));
    for (auto* attribute = reinterpret_cast<rtattr*>(found + 1); RTA_OK(attribute, attributesLength);
         attribute = RTA_NEXT(attribute, attributesLength)) {
      if (attribute->rta_type != UNIX_DIAG_PEER || RTA_PAYLOAD(attribute) < sizeof(uint32_t)) continue;
      uint32_t peer = 0;
      // Copied out so the read does not depend on the alignment of the attribute data.
      std::memcpy(&peer, RTA_DATA(attribute), sizeof peer);
      error = 0;
      return peer;
    }
  }
  return std::nullopt;
}

bool IsNumber(const char* text) {
  if (*text == '\0') return false;
  for (; *text != '\0'; ++text)
    if (*text < '0' || *text > '9') return false;
  return true;
}

struct DirCloser {
  void operator()(DIR* dir) const { ::closedir(dir); }
};
using DirHandle = std::unique_ptr<DIR, DirCloser>;

// Whether one of the process's descriptors is the socket with this inode.
bool HoldsSocket(pid_t pid, uint32_t inode) {
  const std::string folder = "/proc/" + std::to_string(pid) + "/fd";
  DirHandle fds(::opendir(folder.c_str()));
  if (!fds) return false;
  const std::string wanted = "socket:[" + std::to_string(inode) + "]";
  // readlink adds no NUL, so the compare uses its returned length; a target cut at 64 bytes can
  // never equal wanted.
  std::array<char, 64> target{};
  while (dirent* entry = ::readdir(fds.get())) {
    if (!IsNumber(entry->d_name)) continue;
    const std::string link = folder + "/" + entry->d_name;
    // A descriptor closed, or a process gone, since readdir makes readlink fail, and the entry is
    // skipped.
    const ssize_t length = ::readlink(link.c_str(), target.data(), target.size());
    if (length > 0 && std::string_view(target.data(), static_cast<size_t>(length)) == wanted) return true;
  }
  return false;
}

}  // namespace

UniqueFd ConnectLocalStream(const std::string& path, int& error) {
  error = 0;
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  // An empty path is refused too, with the same ENAMETOOLONG.
  if (path.empty() || path.size() >= sizeof address.sun_path) {
    error = ENAMETOOLONG;
    return UniqueFd();
  }
  // copy writes no NUL; the zeroed address supplies it, since path.size() is below sizeof
  // sun_path.
  path.copy(address.sun_path, path.size());
  UniqueFd socket(::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
  if (!socket.Valid()) {
    error = errno;
    return UniqueFd();
  }
  // A Unix socket connects at once or not at all; it never answers EINPROGRESS.
  if (::connect(socket.Get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
    error = errno;
    return UniqueFd();
  }
  return socket;
}

bool IdleConnectionIntact(int fd) {
  // Any readiness means the connection is not intact: data, a hang-up, POLLRDHUP for a peer that
  // shut its writing side, or an error.
  pollfd watch{fd, POLLIN | POLLRDHUP, 0};
  // A zero timeout only samples the current state; a poll error also gives false.
  const int ready = ::poll(&watch, 1, 0);
  return ready == 0;
}

int SignalLocalSocketPeer(int fd, pid_t processGroup, int signal) {
  int error = 0;
  const std::optional<uint32_t> peer = PeerInode(fd, error);
  if (!peer) return error != 0 ? error : EOPNOTSUPP;
  DirHandle proc(::opendir("/proc"));
  if (!proc) return errno;
  while (dirent* entry = ::readdir(proc.get())) {
    if (!IsNumber(entry->d_name)) continue;
    // IsNumber has vetted the name, so atol reads the pid.
    const auto pid = static_cast<pid_t>(std::atol(entry->d_name));
    if (ProcessGroupOf(pid) != processGroup) continue;
    // Named for good before it is looked at, so the signal reaches the process that was checked.
    UniqueFd pidFd(PidFdOpen(pid));
    // A process that is gone or has no pidfd is skipped; the first holder of the peer inode is
    // signalled and the scan stops.
    if (!pidFd.Valid() || !HoldsSocket(pid, *peer)) continue;
    return PidFdSendSignal(pidFd.Get(), signal) == 0 ? 0 : errno;
  }
  return ESRCH;
}

}  // namespace quorvel::platform
