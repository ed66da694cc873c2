// Tasks: std::jthread owned by a group that requests stop and joins on destruction.
// Nothing is ever detached.
//
// Thread-safety: Start, Reap and Size may be called from any thread.
#pragma once

#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <stop_token>
#include <thread>

#include "base/error.h"

namespace vesk {

class TaskGroup {
 public:
  TaskGroup() = default;
  TaskGroup(const TaskGroup&) = delete;
  TaskGroup& operator=(const TaskGroup&) = delete;
  ~TaskGroup();  // requests stop on every task, then joins them all

  // Starts `fn` on a new thread. Fails (without throwing) when no thread can be made.
  Status Start(std::function<void(std::stop_token)> fn);
  // Joins the tasks that have finished, freeing their threads' resources.
  void Reap();
  // Requests stop on every task.
  void RequestStop();
  // Requests stop and joins every task.
  void StopAndJoin();
  // Tasks started and not yet reaped.
  size_t Size();
  // Tasks still running.
  size_t Running();

 private:
  struct Task {
    std::jthread thread;
    std::shared_ptr<std::atomic<bool>> done;
  };
  std::mutex mu_;
  std::list<Task> tasks_;
};

}  // namespace vesk
