#pragma once
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdio>
#include <functional>
#include <ostream>
#include <string>
#include <vector>

#include "runtime/ephemeris_runtime.h"
#include "runtime/route_request.h"
#include "runtime/runtime_test_support.h"

// Answers of processes of their own, each forked to configure the runtime once, as each process of the module
// configures once: nothing one process learnt of the files helps the next.
namespace velmor::testing_support {

// One answer of a query, as a child process hands it back.
struct ProcessAnswer {
  StatusCode status = 0;
  double x = 0.0, y = 0.0, z = 0.0, vx = 0.0;
  friend bool operator==(const ProcessAnswer&, const ProcessAnswer&) = default;
};

inline void PrintTo(const ProcessAnswer& a, std::ostream* os) {
  *os << "status " << a.status;
  if (a.status == kStatusOk) *os << " at (" << a.x << ", " << a.y << ", " << a.z << ")";
}

// Forks a process that runs `configure` once and asks each request through the policy walk (runtime_query_state),
// and gathers its answers. False, with the reason in *failure, when the process could not be made, failed to
// configure, died or did not hand back every answer. Uses no test framework, so that a test's own processes may call
// it for processes of theirs.
inline bool run_answering_process(const std::function<bool()>& configure, const std::vector<RouteRequest>& requests,
                                  std::vector<ProcessAnswer>* answers, std::string* failure) {
  answers->assign(requests.size(), ProcessAnswer{});
  int pipe_fds[2];
  if (::pipe(pipe_fds) != 0) {
    *failure = "pipe: " + std::to_string(errno);
    return false;
  }
  std::fflush(nullptr);
  const pid_t child = ::fork();
  if (child == 0) {
    ::close(pipe_fds[0]);
    if (!configure()) ::_exit(3);
    for (std::size_t k = 0; k < requests.size(); ++k) {
      StateResult r;
      ProcessAnswer& a = (*answers)[k];
      a.status = runtime_query_state(requests[k], &r, nullptr);
      if (a.status == kStatusOk) a = {kStatusOk, r.state.position.x, r.state.position.y, r.state.position.z,
                                      r.state.velocity.x};
    }
    const auto size = static_cast<ssize_t>(answers->size() * sizeof(ProcessAnswer));
    ::_exit(::write(pipe_fds[1], answers->data(), static_cast<std::size_t>(size)) == size ? 0 : 4);
  }
  ::close(pipe_fds[1]);
  std::size_t done = 0;
  const std::size_t size = answers->size() * sizeof(ProcessAnswer);
  auto* bytes = reinterpret_cast<char*>(answers->data());
  while (child > 0 && done < size) {
    const ssize_t n = ::read(pipe_fds[0], bytes + done, size - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    done += static_cast<std::size_t>(n);
  }
  ::close(pipe_fds[0]);
  if (child < 0) {
    *failure = "fork: " + std::to_string(errno);
    return false;
  }
  int status = 0;
  pid_t waited;
  while ((waited = ::waitpid(child, &status, 0)) < 0 && errno == EINTR) {
  }
  if (waited != child || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    *failure = "the configuring process ended with " + std::to_string(status);
    return false;
  }
  if (done != size) {
    *failure = "the configuring process handed back " + std::to_string(done) + " of " + std::to_string(size) +
               " bytes";
    return false;
  }
  return true;
}

// run_answering_process as a test's expectation: a process that fails to configure, dies or hands back less fails
// the test.
inline std::vector<ProcessAnswer> answers_of_a_new_process(const std::function<bool()>& configure,
                                                           const std::vector<RouteRequest>& requests) {
  std::vector<ProcessAnswer> answers;
  std::string failure;
  EXPECT_TRUE(run_answering_process(configure, requests, &answers, &failure)) << failure;
  return answers;
}

// The answers of a new process that configures the runtime with `root` as its one source path (a directory named
// "data" goes through its index).
inline std::vector<ProcessAnswer> answers_of_a_new_process(const std::string& root,
                                                           const std::vector<RouteRequest>& requests) {
  return answers_of_a_new_process([&root] { return static_cast<bool>(configure_source_path_runtime(root)); },
                                  requests);
}

}  // namespace velmor::testing_support
