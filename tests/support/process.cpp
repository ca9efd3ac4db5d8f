/*
 * Runs a program as a child process and collects its output, with helpers that start the service
 * this way. Process::start forks with a pipe for each output stream, and a reader thread appends
 * what arrives to shared strings under a mutex, waking the callers that wait for a text or for the
 * end. wait_exit reaps the child and keeps its status, which the destructor and kill consult
 * before they signal the pid. The service helpers build the environment, start the binary, wait
 * for its listening line and only then look up the port it was given.
 */
#include "process.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <set>
#include <sstream>
#include <stdexcept>

namespace corvane::testing {

// Kept on the heap because the reader thread holds its address, which must not change when the
// Process is moved. The mutex guards out, err and closed; exit is used without it, so wait_exit
// and kill on one Process belong to one thread at a time.
struct Process::State {
  pid_t pid = -1;
  std::optional<ExitStatus> exit;
  mutable std::mutex mutex;
  mutable std::condition_variable changed;
  std::string out;
  std::string err;
  bool closed = false;  // both pipes reached end of file
  std::thread reader;

  void read_pipes(int out_fd, int err_fd);
};

Process Process::start(const std::string& program, const std::vector<std::string>& args,
                       const std::vector<std::string>& env) {
  int out_pipe[2];
  int err_pipe[2];
  // Close-on-exec keeps these descriptors out of the executed programs: a write end held by
  // another child would delay end of file here. The copies made by dup2 do not carry the flag, so
  // the child keeps its output streams.
  if (::pipe2(out_pipe, O_CLOEXEC) != 0 || ::pipe2(err_pipe, O_CLOEXEC) != 0) {
    throw std::runtime_error("pipe failed");
  }

  std::vector<std::string> environment = env;
  for (const char* name : {"ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS", "TSAN_OPTIONS"}) {
    if (const char* value = std::getenv(name)) environment.push_back(std::string(name) + "=" + value);
  }
  // Both arrays point into strings owned by program, args and environment, which must stay
  // unchanged until execve, and both end with a null pointer. They are built before the fork
  // because the child of a threaded process should not allocate memory.
  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(program.c_str()));
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  std::vector<char*> envp;
  for (const auto& e : environment) envp.push_back(const_cast<char*>(e.c_str()));
  envp.push_back(nullptr);

  const pid_t pid = ::fork();
  if (pid < 0) throw std::runtime_error("fork failed");
  // execve returns only on failure, so 127 reports a program that could not be started, and _exit
  // skips the exit handlers inherited from the test. The parent then closes its write ends, or the
  // reader would never see end of file.
  if (pid == 0) {
    ::dup2(out_pipe[1], STDOUT_FILENO);
    ::dup2(err_pipe[1], STDERR_FILENO);
    ::execve(program.c_str(), argv.data(), envp.data());
    ::_exit(127);
  }
  ::close(out_pipe[1]);
  ::close(err_pipe[1]);

  auto state = std::make_unique<State>();
  state->pid = pid;
  state->reader = std::thread(&State::read_pipes, state.get(), out_pipe[0], err_pipe[0]);
  return Process(std::move(state));
}

// Runs on the reader thread, which owns both read ends, until each pipe has ended.
void Process::State::read_pipes(int out_fd, int err_fd) {
  pollfd fds[2] = {{out_fd, POLLIN, 0}, {err_fd, POLLIN, 0}};
  int open = 2;
  char chunk[4096];
  while (open > 0) {
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    for (auto& fd : fds) {
      // A hang-up sets revents too, although only POLLIN was asked for, so the end of a pipe is
      // noticed here.
      if (fd.fd < 0 || fd.revents == 0) continue;
      const ssize_t n = ::read(fd.fd, chunk, sizeof chunk);
      if (n <= 0) {
        ::close(fd.fd);
        // poll skips negative descriptors, so a finished pipe no longer wakes the loop while the
        // other is still read.
        fd.fd = -1;
        --open;
        continue;
      }
      std::lock_guard lock(mutex);
      (fd.fd == out_fd ? out : err).append(chunk, static_cast<std::size_t>(n));
      changed.notify_all();
    }
  }
  // Also reached when poll fails, so that waiters are released either way.
  std::lock_guard lock(mutex);
  closed = true;
  changed.notify_all();
}

Process::Process(std::unique_ptr<State> state) : state_(std::move(state)) {}
Process::Process(Process&&) noexcept = default;
Process& Process::operator=(Process&&) noexcept = default;

Process::~Process() {
  // A moved-from Process has no state and nothing to end.
  if (!state_) return;
  // After the kill, wait_exit reaps the child so that no zombie stays. The reader is joined last,
  // since it ends with the pipes and a thread must not be destroyed while joinable.
  if (!state_->exit) {
    ::kill(state_->pid, SIGKILL);
    wait_exit(10s);
  }
  if (state_->reader.joinable()) state_->reader.join();
}

pid_t Process::pid() const noexcept {
  return state_->pid;
}

std::string Process::out() const {
  std::lock_guard lock(state_->mutex);
  return state_->out;
}

std::string Process::err() const {
  std::lock_guard lock(state_->mutex);
  return state_->err;
}

// Searches everything captured so far, so a text written before the call counts at once. The wait
// also ends when the pipes close; the second search, still under the lock, tells a match from that
// end.
bool Process::wait_for_out(std::string_view text, std::chrono::milliseconds timeout) const {
  std::unique_lock lock(state_->mutex);
  return state_->changed.wait_for(lock, timeout, [&] {
    return state_->out.find(text) != std::string::npos || state_->closed;
  }) && state_->out.find(text) != std::string::npos;
}

bool Process::wait_for_err(std::string_view text, std::chrono::milliseconds timeout) const {
  std::unique_lock lock(state_->mutex);
  return state_->changed.wait_for(lock, timeout, [&] {
    return state_->err.find(text) != std::string::npos || state_->closed;
  }) && state_->err.find(text) != std::string::npos;
}

std::optional<ExitStatus> Process::wait_exit(std::chrono::milliseconds timeout) {
  // A child can be reaped only once, so later calls answer from the stored status.
  if (state_->exit) return state_->exit;
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    int status = 0;
    const pid_t done = ::waitpid(state_->pid, &status, WNOHANG);
    if (done == state_->pid) {
      ExitStatus exit;
      // An exit with status 3 gives code 3 and signal 0; a death by SIGKILL leaves code at -1 and
      // sets signal to 9.
      if (WIFEXITED(status)) exit.code = WEXITSTATUS(status);
      if (WIFSIGNALED(status)) exit.signal = WTERMSIG(status);
      state_->exit = exit;
      // The pipes close with the process; take the rest of its output before answering.
      std::unique_lock lock(state_->mutex);
      // Bounded, because a descendant of the child may still hold the pipes open.
      state_->changed.wait_for(lock, 5s, [&] { return state_->closed; });
      return exit;
    }
    if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
    std::this_thread::sleep_for(10ms);
  }
}

void Process::kill(int signal) {
  // Once the child is reaped, its pid may belong to another process.
  if (!state_->exit) ::kill(state_->pid, signal);
}

std::vector<std::string> service_env(
    std::initializer_list<std::pair<std::string, std::optional<std::string>>> extra) {
  std::vector<std::pair<std::string, std::optional<std::string>>> vars = {
      {"CVN_AUTH_SECRET", "test-secret"},
      {"CVN_AUTH_USERNAME", "admin"},
      {"CVN_AUTH_PASSWORD", "test-password"}};
  if (const char* path = std::getenv("PATH")) vars.emplace_back("PATH", path);
  // The test Redis when scripts/test runs one, under a key prefix of this start alone.
  if (const char* redis = std::getenv("CORVANE_TEST_REDIS_URI")) {
    static std::atomic<int> starts{0};
    vars.emplace_back("CVN_REDIS_URI", redis);
    // The pid separates test programs and the counter separates calls within one: the second call
    // in process 412 gets "test-412-2".
    vars.emplace_back("CVN_REDIS_DB", "test-" + std::to_string(::getpid()) + "-" + std::to_string(++starts));
  }
  for (const auto& [name, value] : extra) {
    bool replaced = false;
    for (auto& var : vars) {
      if (var.first == name) {
        // A nullopt stored here drops the default, as the loop below leaves out variables without
        // a value.
        var.second = value;
        replaced = true;
      }
    }
    if (!replaced) vars.emplace_back(name, value);
  }
  std::vector<std::string> env;
  for (const auto& [name, value] : vars) {
    if (value) env.push_back(name + "=" + *value);
  }
  return env;
}

Process start_service(const std::vector<std::string>& env, const std::vector<std::string>& args) {
  return Process::start(CORVANE_BINARY, args, env);
}

unsigned short free_port() {
  // Below the kernel's range for outgoing connections (32768 up), where a client of any test
  // may take the port between our look and the service's bind, and at random, so that tests
  // run at once seldom look at the same port.
  thread_local std::mt19937 random{std::random_device{}()};
  std::uniform_int_distribution<int> ports(10000, 32000);
  for (int tries = 0; tries < 1000; ++tries) {
    const auto port = static_cast<unsigned short>(ports(random));
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(port);
    // bind fails on a port in use, so success shows it free; the socket is closed at once to leave
    // the port to the caller.
    const bool bound = ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    ::close(fd);
    if (bound) return port;
  }
  throw std::runtime_error("no free port");
}

namespace {

// The port `pid` listens on: one of its sockets among the listening ones of its /proc net/tcp.
std::optional<unsigned short> listening_port(pid_t pid) {
  const std::string folder = "/proc/" + std::to_string(pid);
  std::set<std::string> inodes;
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator(folder + "/fd", ec)) {
    const std::string target = std::filesystem::read_symlink(entry.path(), ec).string();
    // In "socket:[12345]" the number starts at offset 8 and is 14 - 9 = 5 characters long. A
    // descriptor closed before its link is read sets ec and is passed over.
    if (!ec && target.starts_with("socket:[")) inodes.insert(target.substr(8, target.size() - 9));
  }
  // This table covers the whole network namespace, hence the match by inode.
  std::ifstream tcp(folder + "/net/tcp");
  std::string line;
  std::getline(tcp, line);  // the heading
  while (std::getline(tcp, line)) {
    std::istringstream fields(line);
    std::string slot, local, remote, state, queues, timer, retransmits, uid, timeout, inode;
    fields >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid >> timeout >> inode;
    if (state == "0A" && inodes.contains(inode)) {
      // State 0A is LISTEN. The local address is hexadecimal: "0100007F:1F90" gives port 8080.
      return static_cast<unsigned short>(std::stoul(local.substr(local.find(':') + 1), nullptr, 16));
    }
  }
  return std::nullopt;
}

}  // namespace

RunningService start_listening_service(
    std::initializer_list<std::pair<std::string, std::optional<std::string>>> extra) {
  auto env = service_env(extra);
  // Without a port of the test's own, the system picks one at the bind: a port looked up as
  // free beforehand may be taken by another test run at the same time.
  for (const std::string setting : {"CVN_LOG=info", "CVN_HTTP_PORT=0"}) {
    // The name keeps its "=", so a longer variable name with the same beginning does not count as
    // given.
    const auto name = setting.substr(0, setting.find('=') + 1);
    const bool given =
        std::any_of(env.begin(), env.end(), [&](const std::string& e) { return e.starts_with(name); });
    if (!given) env.push_back(setting);
  }
  unsigned short configured = 0;
  for (const auto& e : env) {
    // 14 is the length of "CVN_HTTP_PORT=".
    if (e.starts_with("CVN_HTTP_PORT=")) configured = static_cast<unsigned short>(std::atoi(e.c_str() + 14));
  }
  RunningService service{start_service(env), configured};
  if (!service.process.wait_for_out("HTTP Server listening on", 20s)) {
    // ADD_FAILURE does not end the test, so the caller still receives a service, with the
    // configured port or 0.
    ADD_FAILURE() << "the service did not start listening\nstdout:\n"
                  << service.process.out() << "\nstderr:\n"
                  << service.process.err();
    return service;
  }
  // With port 0 the kernel chose at the bind, so the number can be read only now that the socket
  // listens.
  if (configured == 0) {
    const auto bound = listening_port(service.process.pid());
    if (!bound) ADD_FAILURE() << "the service listens on no port that /proc shows";
    service.port = bound.value_or(0);
  }
  return service;
}

}  // namespace corvane::testing
