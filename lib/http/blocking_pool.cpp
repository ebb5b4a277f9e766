/*
 * Runs submitted jobs on detached worker threads that share one queue guarded by `mu_`. `spawn`
 * queues a job and then either wakes a waiting worker or starts a new thread, up to
 * `kMaxBlockingThreads`. Each worker takes jobs in queue order, runs them without the lock, and
 * exits after 10 seconds with nothing queued. `threads_` and `idle_` let `spawn` tell from counts
 * alone whether a new thread is needed.
 */
#include "lib/http/blocking_pool.h"

#include <chrono>
#include <condition_variable>
#include <deque>
#include <exception>
#include <mutex>
#include <thread>

#include "lib/base/log.h"

namespace http {
namespace {

class BlockingPool {
 public:
  void spawn(std::move_only_function<void()> job) {
    std::unique_lock l(mu_);
    jobs_.push_back(std::move(job));
    // With `idle_` at 2 and one job queued, a waiting worker will pick it up, so a notify is
    // enough.
    if (idle_ >= jobs_.size()) {  // an idle thread for every queued job
      l.unlock();
      cv_.notify_one();
      return;
    }
    // At the cap no thread starts, and the job waits in `jobs_` until a running worker comes back
    // for it.
    if (threads_ < kMaxBlockingThreads) {
      ++threads_;
      ++idle_;  // counted idle until it takes its first job
      l.unlock();
      std::thread([this] { worker(); }).detach();
    }
  }

 private:
  void worker() {
    std::unique_lock l(mu_);
    for (;;) {
      // The predicate form returns false only when the wait timed out with the queue still empty;
      // the thread then removes itself from both counts under the lock before exiting.
      if (!cv_.wait_for(l, std::chrono::seconds(10), [&] { return !jobs_.empty(); })) {
        --idle_;
        --threads_;
        return;
      }
      std::move_only_function<void()> job = std::move(jobs_.front());
      jobs_.pop_front();
      --idle_;
      // Unlocking while the job runs lets `spawn` and the other workers go on while this one
      // blocks.
      l.unlock();
      try {
        job();
      } catch (const std::exception& e) {
        base::log::error("http::blocking", "blocking job failed", {{"error", e.what()}});
      } catch (...) {
        base::log::error("http::blocking", "blocking job failed");
      }
      job = nullptr;  // release captures before counting idle again
      l.lock();
      ++idle_;
    }
  }

  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::move_only_function<void()>> jobs_;
  size_t threads_ = 0;
  size_t idle_ = 0;
};

BlockingPool& pool() {
  static BlockingPool* p = new BlockingPool();  // never destroyed: detached threads use it until exit
  return *p;
}

}  // namespace

void spawn_blocking(std::move_only_function<void()> job) { pool().spawn(std::move(job)); }

}  // namespace http
