// The account service under load from a loopback client of its own: TCP,
// connections kept between requests, spread over eight loopback addresses so
// the per-client connection cap holds as it does on a team host.
//  - Registrations and sign-ins per second at 1 to 64 clients, against
//    libsodium's crypto_pwhash_str and crypto_pwhash_str_verify with the same
//    parameters on two threads (the service's two hash slots), and the 503s.
//  - GET /v1/me per second at 64 clients, against the same server answering
//    the same body on a route with no token and no database, in turns.
//  - GET /v1/me's 99th percentile at 256 clients.
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sodium.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "support/account_seed.hpp"
#include "support/account_service.hpp"

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// What a run of the load client saw.
struct Load {
  size_t answered = 0;
  size_t refused = 0;  // 503
  size_t other = 0;    // neither 2xx nor 503
  std::vector<double> latencies_ms;
};

// Connections on a few threads, each connection one request at a time (the
// next sent when the last is answered) until the time is up.
class LoadClient {
 public:
  // `request(connection, n)`: the bytes of that connection's n-th request.
  using Request = std::function<std::string(size_t connection, size_t n)>;
  // `answered(connection, status, body)`, on the client's threads.
  using Answered = std::function<void(size_t connection, int status, const std::string& body)>;

  LoadClient(uint16_t port, size_t connections, size_t threads) : port_(port), connections_(connections), threads_(threads) {}

  Load run(Clock::duration length, const Request& request, const Answered& answered = nullptr) {
    std::vector<Load> parts(threads_);
    std::vector<std::thread> workers;
    const auto until = Clock::now() + length;
    for (size_t t = 0; t < threads_; ++t) {
      workers.emplace_back([&, t] { parts[t] = drive(t, until, request, answered); });
    }
    for (auto& w : workers) w.join();
    Load all;
    for (auto& p : parts) {
      all.answered += p.answered;
      all.refused += p.refused;
      all.other += p.other;
      all.latencies_ms.insert(all.latencies_ms.end(), p.latencies_ms.begin(), p.latencies_ms.end());
    }
    return all;
  }

 private:
  struct Conn {
    size_t index = 0;
    int fd = -1;
    size_t sent = 0;
    std::string in;
    Clock::time_point asked;
  };

  int connect_from(size_t index) const {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    sockaddr_in from{}, to{};
    from.sin_family = to.sin_family = AF_INET;
    from.sin_addr.s_addr = htonl(0x7F000002 + static_cast<uint32_t>(index % 8));
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    to.sin_port = htons(port_);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&from), sizeof from) != 0 ||
        ::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) {
      ::close(fd);
      return -1;
    }
    return fd;
  }

  static bool send_all(int fd, const std::string& bytes) {
    size_t at = 0;
    while (at < bytes.size()) {
      ssize_t n = ::send(fd, bytes.data() + at, bytes.size() - at, MSG_NOSIGNAL);
      if (n <= 0) return false;
      at += static_cast<size_t>(n);
    }
    return true;
  }

  // One whole reply at the front of `in`: its status and body, and its length.
  static bool take_reply(std::string& in, int& status, std::string& body, bool& closes) {
    auto end = in.find("\r\n\r\n");
    if (end == std::string::npos) return false;
    size_t length = 0;
    auto cl = in.find("Content-Length: ");
    if (cl != std::string::npos && cl < end) length = std::stoul(in.substr(cl + 16));
    if (in.size() < end + 4 + length) return false;
    status = std::atoi(in.c_str() + 9);
    closes = in.substr(0, end).find("Connection: close") != std::string::npos;
    body = in.substr(end + 4, length);
    in.erase(0, end + 4 + length);
    return true;
  }

  Load drive(size_t thread, Clock::time_point until, const Request& request, const Answered& answered) {
    Load load;
    int ep = ::epoll_create1(EPOLL_CLOEXEC);
    std::vector<Conn> conns;
    for (size_t i = thread; i < connections_; i += threads_) conns.push_back({i, -1, 0, {}, {}});
    size_t open = 0;
    auto ask = [&](Conn& c) {
      if (c.fd < 0) {
        c.fd = connect_from(c.index);
        if (c.fd < 0) return false;
        epoll_event ev{};
        ev.events = EPOLLIN;
        ev.data.ptr = &c;
        ::epoll_ctl(ep, EPOLL_CTL_ADD, c.fd, &ev);
      }
      c.asked = Clock::now();
      return send_all(c.fd, request(c.index, c.sent++));
    };
    for (auto& c : conns) open += ask(c);
    epoll_event events[64];
    char chunk[16384];
    while (open > 0) {
      // Long enough for a reply queued behind every other client's hash.
      int n = ::epoll_wait(ep, events, 64, 60'000);
      if (n <= 0) break;
      for (int e = 0; e < n; ++e) {
        Conn& c = *static_cast<Conn*>(events[e].data.ptr);
        ssize_t got = ::recv(c.fd, chunk, sizeof chunk, 0);
        if (got <= 0) {
          ::close(std::exchange(c.fd, -1));
          --open;
          continue;
        }
        c.in.append(chunk, static_cast<size_t>(got));
        int status = 0;
        bool closes = false;
        std::string body;
        while (take_reply(c.in, status, body, closes)) {
          const auto now = Clock::now();
          load.latencies_ms.push_back(std::chrono::duration<double, std::milli>(now - c.asked).count());
          if (status / 100 == 2) {
            ++load.answered;
          } else if (status == 503) {
            ++load.refused;
          } else {
            ++load.other;
          }
          if (answered) answered(c.index, status, body);
          if (closes) {
            ::close(std::exchange(c.fd, -1));
            c.in.clear();
          }
          if (now >= until || !ask(c)) {
            if (c.fd >= 0) ::close(std::exchange(c.fd, -1));
            --open;
          }
        }
      }
    }
    for (auto& c : conns)
      if (c.fd >= 0) ::close(c.fd);
    ::close(ep);
    return load;
  }

  uint16_t port_;
  size_t connections_;
  size_t threads_;
};

std::string post(const std::string& path, const std::string& body) {
  return "POST " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\nContent-Length: " +
         std::to_string(body.size()) + "\r\n\r\n" + body;
}
std::string get(const std::string& path, const std::string& token = "") {
  return "GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\n" + (token.empty() ? "" : "Authorization: Bearer " + token + "\r\n") + "\r\n";
}

double percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, static_cast<size_t>(p * static_cast<double>(v.size() - 1) + 0.5))];
}

// Hashes (or verifications) per second on two threads, as the service's two slots run them.
double sodium_per_second(Clock::duration length, bool verify) {
  const char* password = "correct horse battery staple";
  char stored[crypto_pwhash_STRBYTES];
  if (crypto_pwhash_str(stored, password, std::strlen(password), crypto_pwhash_OPSLIMIT_INTERACTIVE,
                        crypto_pwhash_MEMLIMIT_INTERACTIVE) != 0) {
    return 0;
  }
  std::atomic<size_t> done{0};
  const auto start = Clock::now();
  const auto until = start + length;
  std::vector<std::thread> threads;
  for (int t = 0; t < 2; ++t) {
    threads.emplace_back([&] {
      char out[crypto_pwhash_STRBYTES];
      while (Clock::now() < until) {
        if (verify) {
          benchmark::DoNotOptimize(crypto_pwhash_str_verify(stored, password, std::strlen(password)));
        } else {
          benchmark::DoNotOptimize(crypto_pwhash_str(out, password, std::strlen(password),
                                                     crypto_pwhash_OPSLIMIT_INTERACTIVE,
                                                     crypto_pwhash_MEMLIMIT_INTERACTIVE));
        }
        ++done;
      }
    });
  }
  for (auto& t : threads) t.join();
  return static_cast<double>(done) / std::chrono::duration<double>(Clock::now() - start).count();
}

struct Served {
  std::unique_ptr<nelvo::testing::AccountService> service;
  uint16_t port = 0;
  nelvo::testing::SeededAccount user;
  explicit Served(std::function<void(nelvo::account::Router&)> extra = nullptr) {
    service = std::make_unique<nelvo::testing::AccountService>(nelvo::testing::AccountService::Options{
        .service_toml = "[speech]\nrecognizer = \"none\"\n", .extra_routes = std::move(extra)});
    auto bound = service->service().listen_tcp("127.0.0.1", 0, std::nullopt);
    if (bound) port = *bound;
    user = nelvo::testing::seed_account(service->service());
  }
};

void BM_AccountPasswordsUnderLoad(benchmark::State& state) {
  if (sodium_init() < 0) return state.SkipWithError("libsodium");
  Served s;
  if (!s.port) return state.SkipWithError("the service did not listen");
  const auto length = 3s;
  const std::string password = "correct horse battery staple";
  std::mutex m;
  std::vector<std::string> registered;
  size_t refused = 0;
  double register_ratio = 0, signin_ratio = 0, hash_64 = 0, verify_64 = 0;
  for (auto _ : state) {
    int turn = 0;
    for (size_t clients : {1, 4, 16, 64}) {
      LoadClient load(s.port, clients, std::min<size_t>(clients, 4));
      // The goal's row takes five rounds: the machine's own rate moves by up
      // to a fifth between rounds, while the service and the baseline beside
      // it in the same round move together.
      const int rounds = clients == 64 ? 5 : 1;
      std::vector<double> ours_reg, ours_in, base_hash, base_verify;
      for (int round = 0; round < rounds; ++round) {
        auto registration = [&](size_t c, size_t n) {
          return post("/v1/auth/register",
                      nlohmann::json{{"email", "load-" + std::to_string(clients) + "-" + std::to_string(round) + "-" +
                                                   std::to_string(c) + "-" + std::to_string(n) + "@example.com"},
                                     {"password", password}}
                          .dump());
        };
        auto keep = [&](size_t, int status, const std::string& body) {
          if (status != 201) return;
          std::lock_guard lock(m);
          registered.push_back(nlohmann::json::parse(body)["email"]);
        };
        auto sign_in = [&](size_t c, size_t n) {
          std::lock_guard lock(m);
          if (registered.empty()) return std::string("GET /v1/none HTTP/1.1\r\nHost: x\r\n\r\n");
          return post("/v1/auth/login",
                      nlohmann::json{{"email", registered[(c + n) % registered.size()]}, {"password", password}}.dump());
        };
        auto timed = [&](const LoadClient::Request& r, const LoadClient::Answered& a) {
          const auto start = Clock::now();
          Load l = load.run(length, r, a);
          refused += l.refused;
          return static_cast<double>(l.answered) / std::chrono::duration<double>(Clock::now() - start).count();
        };
        // The baseline and the service take turns going first.
        if (turn++ % 2 == 0) {
          ours_reg.push_back(timed(registration, keep));
          base_hash.push_back(sodium_per_second(length, false));
          base_verify.push_back(sodium_per_second(length, true));
          ours_in.push_back(timed(sign_in, nullptr));
        } else {
          base_hash.push_back(sodium_per_second(length, false));
          ours_reg.push_back(timed(registration, keep));
          ours_in.push_back(timed(sign_in, nullptr));
          base_verify.push_back(sodium_per_second(length, true));
        }
      }
      const std::string at = std::to_string(clients);
      state.counters["register_per_s_" + at] = percentile(ours_reg, 0.5);
      state.counters["sign_in_per_s_" + at] = percentile(ours_in, 0.5);
      state.counters["sodium_hash_per_s_" + at] = percentile(base_hash, 0.5);
      state.counters["sodium_verify_per_s_" + at] = percentile(base_verify, 0.5);
      if (clients == 64) {
        std::vector<double> reg_ratios, in_ratios;
        for (size_t r = 0; r < ours_reg.size(); ++r) {
          reg_ratios.push_back(ours_reg[r] > 0 ? base_hash[r] / ours_reg[r] : 1e9);
          in_ratios.push_back(ours_in[r] > 0 ? base_verify[r] / ours_in[r] : 1e9);
        }
        register_ratio = percentile(reg_ratios, 0.5);
        signin_ratio = percentile(in_ratios, 0.5);
        hash_64 = percentile(base_hash, 0.5);
        verify_64 = percentile(base_verify, 0.5);
      }
    }
  }
  // Times per operation, so that lower is better as in every row of the table:
  // the baseline's median time, and ours as that time times the median of the
  // rounds' own ratios, so the row's ratio compares each round with its pair.
  state.counters["sodium_hash_ms"] = 1000.0 / hash_64;
  state.counters["register_ms"] = 1000.0 / hash_64 * register_ratio;
  state.counters["sodium_verify_ms"] = 1000.0 / verify_64;
  state.counters["sign_in_ms"] = 1000.0 / verify_64 * signin_ratio;
  state.counters["refused_503"] = static_cast<double>(refused);
  state.counters["one"] = 1;
}
BENCHMARK(BM_AccountPasswordsUnderLoad)->Iterations(1)->Unit(benchmark::kSecond);

void BM_AccountMeAgainstAFixedBody(benchmark::State& state) {
  std::string fixed_body;
  Served s([&](nelvo::account::Router& router) {
    // Run as /v1/me is, by the quick routes' threads.
    router.add({"GET", "/bench/fixed", 0,
                [&](nelvo::account::Exchange& ex) { ex.reply({200, "application/json", fixed_body, {}}); },
                nelvo::account::HandlerKind::Account, false, true});
  });
  if (!s.port) return state.SkipWithError("the service did not listen");
  fixed_body = nlohmann::json{{"id", s.user.id}, {"email", s.user.id + "@example.com"}}.dump();
  const std::string me = get("/v1/me", s.user.token), fixed = get("/bench/fixed", s.user.token);
  LoadClient load(s.port, 64, 4);
  (void)load.run(500ms, [&](size_t, size_t) { return me; });  // warm-up
  size_t me_n = 0, fixed_n = 0, failed = 0;
  double me_s = 0, fixed_s = 0;
  for (auto _ : state) {
    // In turns: fixed, me, me, fixed.
    for (bool is_me : {false, true, true, false}) {
      const auto start = Clock::now();
      Load l = load.run(2s, [&](size_t, size_t) { return is_me ? me : fixed; });
      const double took = std::chrono::duration<double>(Clock::now() - start).count();
      failed += l.refused + l.other;
      (is_me ? me_n : fixed_n) += l.answered;
      (is_me ? me_s : fixed_s) += took;
    }
  }
  if (failed) state.SkipWithError("some requests were refused");
  const double me_rate = static_cast<double>(me_n) / me_s, fixed_rate = static_cast<double>(fixed_n) / fixed_s;
  state.counters["me_per_s"] = me_rate;
  state.counters["fixed_per_s"] = fixed_rate;
  state.counters["me_us"] = 1e6 / me_rate;
  state.counters["fixed_us"] = 1e6 / fixed_rate;
}
BENCHMARK(BM_AccountMeAgainstAFixedBody)->Iterations(1)->Unit(benchmark::kSecond);

void BM_AccountMeP99At256Clients(benchmark::State& state) {
  Served s;
  if (!s.port) return state.SkipWithError("the service did not listen");
  const std::string me = get("/v1/me", s.user.token);
  LoadClient load(s.port, 256, 4);
  (void)load.run(500ms, [&](size_t, size_t) { return me; });  // warm-up
  Load l;
  for (auto _ : state) l = load.run(3s, [&](size_t, size_t) { return me; });
  if (l.refused + l.other) state.SkipWithError("some requests were refused");
  state.counters["p50_ms"] = percentile(l.latencies_ms, 0.5);
  state.counters["p99_ms"] = percentile(l.latencies_ms, 0.99);
  state.counters["per_s"] = static_cast<double>(l.answered) / 3.0;
  state.counters["goal_ms"] = 10;
}
BENCHMARK(BM_AccountMeP99At256Clients)->Iterations(1)->Unit(benchmark::kSecond);

}  // namespace
