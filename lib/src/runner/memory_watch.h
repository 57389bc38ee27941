// SPDX-License-Identifier: MIT
// How a run on threads learns of the program's memory reserve, if it keeps
// one (the batch command's, src/common/memory_reserve.h): the library
// holds none and knows nothing of it. The default watch is a program
// without a reserve: nothing to refill, memory never ran short, and
// tearing down is just that.
#pragma once

namespace statprobe::internal {

class MemoryWatch {
 public:
  // A step of clean-up, by reference: making one allocates nothing.
  class Step {
   public:
    template <class Body>
    explicit Step(Body& body) : context_(&body), call_([](void* context) { (*static_cast<Body*>(context))(); }) {}
    void operator()() const { call_(context_); }

   private:
    void* context_;
    void (*call_)(void*);
  };

  virtual ~MemoryWatch() = default;
  // Holds the reserve again, if it was spent; the writer calls it every tick.
  virtual void Refill() noexcept {}
  // Whether an allocation has ever had to spend the reserve: the run's
  // watchdog (Writer) blames memory for a stuck run only then.
  virtual bool RanShort() const noexcept { return false; }
  // Runs the step where a failed allocation must not throw: tearing down an
  // event loop posts the destruction of what it held, from destructors.
  virtual void WithoutThrowing(Step step) noexcept { step(); }

  // The same for a lambda.
  template <class Body>
  void TearDown(Body&& body) noexcept {
    WithoutThrowing(Step(body));
  }
};

}  // namespace statprobe::internal
