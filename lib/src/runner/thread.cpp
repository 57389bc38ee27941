// SPDX-License-Identifier: MIT
#include "runner/thread.h"

#include "internal/text.h"

namespace statprobe::internal {

// Runs a stored callable on a pthread and keeps what it throws for whoever joins. The new thread
// works through this object's address, so the object must stay in place until join(), which does
// nothing when no thread is running.
Result<void> RunThread::start(std::function<void()> body) {
  body_ = std::move(body);
  pthread_attr_t attributes;
  pthread_attr_init(&attributes);
  pthread_attr_setstacksize(&attributes, kRunThreadStack);
  const int failed = ::pthread_create(&thread_, &attributes, &RunThread::enter, this);
  pthread_attr_destroy(&attributes);
  // pthread_create returns its error number rather than setting errno.
  if (failed != 0) return Error("cannot start a thread: " + systemReason(failed), ErrorKind::Local);
  running_ = true;
  return {};
}

void RunThread::join() {
  if (running_) ::pthread_join(thread_, nullptr);
  running_ = false;
}

void* RunThread::enter(void* self) {
  auto& thread = *static_cast<RunThread*>(self);
  try {
    thread.body_();
  } catch (...) {
    thread.failure_ = std::current_exception();
  }
  return nullptr;
}

}  // namespace statprobe::internal
