/*
 * Keeps a mutex-guarded list of jthreads, each paired with a flag it sets once its function
 * returns. Reap and StopAndJoin move tasks out under the lock, and the jthread destructors join
 * them after it is released.
 */
#include "base/task.h"

#include <system_error>

namespace vesk {

TaskGroup::~TaskGroup() { StopAndJoin(); }

Status TaskGroup::Start(std::function<void(std::stop_token)> fn) {
  // Shared with the thread so Reap and Running can read it; it turns true only after fn returns.
  auto done = std::make_shared<std::atomic<bool>>(false);
  try {
    std::jthread t([fn = std::move(fn), done](std::stop_token st) {
      fn(st);
      done->store(true);
    });
    std::lock_guard<std::mutex> lock(mu_);
    tasks_.push_back(Task{std::move(t), done});
  } catch (const std::system_error& e) {
    return Fail(Error::Sys("start task", e.code().value()));
  }
  return Ok();
}

void TaskGroup::Reap() {
  std::list<Task> finished;
  {
    std::lock_guard<std::mutex> lock(mu_);
    for (auto it = tasks_.begin(); it != tasks_.end();) {
      if (it->done->load()) {
        // it++ moves past the node before splice relinks it.
        finished.splice(finished.end(), tasks_, it++);
      } else {
        ++it;
      }
    }
  }
  // Joined outside the lock (the jthread destructor joins).
}

void TaskGroup::RequestStop() {
  std::lock_guard<std::mutex> lock(mu_);
  for (auto& t : tasks_) t.thread.request_stop();
}

void TaskGroup::StopAndJoin() {
  // Repeats because a task being joined may Start new ones into the emptied list.
  while (true) {
    std::list<Task> all;
    {
      std::lock_guard<std::mutex> lock(mu_);
      if (tasks_.empty()) return;
      all.swap(tasks_);
    }
    for (auto& t : all) t.thread.request_stop();
    all.clear();  // joins
  }
}

size_t TaskGroup::Size() {
  std::lock_guard<std::mutex> lock(mu_);
  return tasks_.size();
}

size_t TaskGroup::Running() {
  std::lock_guard<std::mutex> lock(mu_);
  size_t n = 0;
  for (auto& t : tasks_) n += t.done->load() ? 0 : 1;
  return n;
}

}  // namespace vesk
