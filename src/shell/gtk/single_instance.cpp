#include "shell/gtk/single_instance.hpp"

#include <glib-unix.h>
#include <glib.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstring>
#include <nlohmann/json.hpp>

#include "base/log.hpp"

namespace nelvo::shell::gtk {
namespace {
constexpr const char* kTarget = "nelvo_lib::shell";
using Json = nlohmann::json;

// Abstract sockets have no file permissions: only our own user counts.
bool same_user(int fd) {
  ucred cred{};
  socklen_t size = sizeof cred;
  return getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &size) == 0 && cred.uid == getuid();
}

// The other side writes one short line; read it with a deadline.
std::string read_line(int fd) {
  std::string line;
  char buf[4096];
  pollfd p{fd, POLLIN, 0};
  while (line.size() < 65536 && line.find('\n') == std::string::npos && poll(&p, 1, 2000) > 0) {
    ssize_t n = read(fd, buf, sizeof buf);
    if (n <= 0) break;
    line.append(buf, static_cast<size_t>(n));
  }
  return line.substr(0, line.find('\n'));
}

}  // namespace

bool InstanceGuard::acquire(const std::string& name, const std::vector<std::string>& argv,
                            std::function<void(std::vector<std::string>)> on_hand_over) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::string short_name = name.substr(0, sizeof(addr.sun_path) - 2);
  std::memcpy(addr.sun_path + 1, short_name.data(), short_name.size());
  auto len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + short_name.size());
  int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return true;
  if (bind(fd, reinterpret_cast<sockaddr*>(&addr), len) == 0 && listen(fd, 8) == 0) {
    fd_ = fd;
    on_hand_over_ = std::move(on_hand_over);
    source_ = g_unix_fd_add(
        fd, G_IO_IN,
        [](gint listen_fd, GIOCondition, gpointer self) -> gboolean {
          auto* guard = static_cast<InstanceGuard*>(self);
          int client = accept4(listen_fd, nullptr, nullptr, SOCK_CLOEXEC);
          if (client < 0) return G_SOURCE_CONTINUE;
          if (!same_user(client)) {
            LOG_WARN(kTarget, "shell: refused a hand-over from another user");
            close(client);
            return G_SOURCE_CONTINUE;
          }
          Json args = Json::parse(read_line(client), nullptr, false);
          // A peer that already gave up must not end this process with SIGPIPE.
          (void)!send(client, "ok\n", 3, MSG_NOSIGNAL);
          close(client);
          std::vector<std::string> list;
          if (args.is_array()) {
            for (const auto& a : args) {
              if (a.is_string()) list.push_back(a.get<std::string>());
            }
          }
          if (guard->on_hand_over_) guard->on_hand_over_(std::move(list));
          return G_SOURCE_CONTINUE;
        },
        this);
    return true;
  }
  int bind_error = errno;
  close(fd);
  if (bind_error != EADDRINUSE) return true;
  fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0 || connect(fd, reinterpret_cast<sockaddr*>(&addr), len) != 0 || !same_user(fd)) {
    LOG_WARN(kTarget, "shell: the single-instance guard is held by something else; starting anyway");
    if (fd >= 0) close(fd);
    return true;
  }
  std::string line = Json(argv).dump(-1, ' ', false, Json::error_handler_t::replace) + "\n";
  (void)!send(fd, line.data(), line.size(), MSG_NOSIGNAL);
  (void)read_line(fd);
  close(fd);
  LOG_INFO(kTarget, "shell: handed over to the running instance");
  return false;
}

void InstanceGuard::release() {
  if (source_) g_source_remove(source_);
  source_ = 0;
  if (fd_ >= 0) close(fd_);
  fd_ = -1;
}

}  // namespace nelvo::shell::gtk
