/* A TCP server on 127.0.0.1 owned by another user, for tests of the loopback
 * owner check: started as root, it becomes `uid` before it makes its socket,
 * prints "port N" on standard error, then for each connection reads what
 * arrives until the client closes and prints "connection K: N bytes". With
 * --answer it answers the first request head with a small HTTP reply; with
 * --accept-after FIFO it accepts one connection for each byte read from FIFO
 * (connections wait in the queue meanwhile).
 *
 *   foreign-listener UID [--answer] [--accept-after FIFO]
 */
#include <arpa/inet.h>
#include <fcntl.h>
#include <grp.h>
#include <netinet/in.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

int main(int argc, char** argv) {
  if (argc < 2) return 2;
  uid_t uid = (uid_t)strtoul(argv[1], NULL, 10);
  int answer = 0;
  const char* fifo = NULL;
  for (int i = 2; i < argc; ++i) {
    if (strcmp(argv[i], "--answer") == 0) answer = 1;
    if (strcmp(argv[i], "--accept-after") == 0 && i + 1 < argc) fifo = argv[++i];
  }
  if (setgroups(0, NULL) != 0 || setgid(uid) != 0 || setuid(uid) != 0) {
    perror("foreign-listener: setuid");
    return 1;
  }
  int listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  struct sockaddr_in address;
  memset(&address, 0, sizeof address);
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  if (listener < 0 || bind(listener, (struct sockaddr*)&address, sizeof address) != 0 || listen(listener, 8) != 0 ||
      getsockname(listener, (struct sockaddr*)&address, &length) != 0) {
    perror("foreign-listener: listen");
    return 1;
  }
  fprintf(stderr, "port %d\n", ntohs(address.sin_port));
  int gate = fifo ? open(fifo, O_RDONLY) : -1;
  for (int k = 1;; ++k) {
    char go;
    if (gate >= 0 && read(gate, &go, 1) != 1) {
      close(gate);
      gate = -1;
    }
    int fd = accept(listener, NULL, NULL);
    if (fd < 0) return 1;
    char buffer[4096];
    char head[8192];
    size_t head_length = 0;
    long total = 0;
    int answered = !answer;
    for (;;) {
      ssize_t n = read(fd, buffer, sizeof buffer);
      if (n <= 0) break;
      total += n;
      if (!answered) {
        size_t room = sizeof head - 1 - head_length;
        size_t take = (size_t)n < room ? (size_t)n : room;
        memcpy(head + head_length, buffer, take);
        head_length += take;
        head[head_length] = 0;
        if (strstr(head, "\r\n\r\n")) {
          static const char reply[] = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\nConnection: close\r\n\r\nok";
          if (write(fd, reply, sizeof reply - 1) < 0) break;
          answered = 1;
          shutdown(fd, SHUT_WR);
        }
      }
    }
    fprintf(stderr, "connection %d: %ld bytes\n", k, total);
    close(fd);
  }
}
