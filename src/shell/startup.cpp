/*
 * Runs the context factory on a dedicated pthread, because std::thread cannot set a stack size,
 * and turns any failure into an immediate exit with code 101.
 */
#include "shell/startup.h"

#include <pthread.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <exception>
#include <optional>

namespace quillmar::shell {
namespace {

struct ContextJob {
  const std::function<app::AppContext()>* factory;
  std::optional<app::AppContext> result;
};

void* run_context_job(void* arg) {
  auto* job = static_cast<ContextJob*>(arg);
  pthread_setname_np(pthread_self(), "build-context");
  try {
    // Exceptions are caught on the thread itself so none escapes it; an empty result is turned
    // into the fatal exit on the calling thread.
    job->result = (*job->factory)();
  } catch (...) {
    job->result.reset();
  }
  return nullptr;
}

}  // namespace

void fatal(const std::string& message) {
  std::fflush(stdout);
  std::fprintf(stderr, "%s\n", message.c_str());
  std::fflush(nullptr);
  // _exit skips atexit handlers and static destructors, so the stdio buffers are flushed by hand
  // first.
  _exit(kFatalExitCode);
}

app::AppContext build_context_on_thread(const std::function<app::AppContext()>& factory) {
  ContextJob job{&factory, std::nullopt};
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  int rc = pthread_attr_setstacksize(&attr, kContextThreadStack);
  pthread_t thread;
  if (rc == 0) rc = pthread_create(&thread, &attr, run_context_job, &job);
  pthread_attr_destroy(&attr);
  if (rc != 0)
    fatal(std::string("unable to create thread with 8MiB stack: ") + std::strerror(rc) + " (os error " +
          std::to_string(rc) + ")");
  // The join must come before `job` is read, since the thread writes into this stack frame's
  // `job`.
  pthread_join(thread, nullptr);
  if (!job.result) fatal(kContextFailure);
  return std::move(*job.result);
}

}  // namespace quillmar::shell
