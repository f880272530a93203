#pragma once
// A fixed team of worker threads, started once, that run one job after
// another: every thread calls the job with its own number, and run() returns
// when all have returned.

#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace tubeflow {

class ThreadTeam {
public:
    // Starts `size` threads; throws std::system_error when one cannot be
    // started (the ones started are ended first).
    explicit ThreadTeam(int size);
    ~ThreadTeam();
    ThreadTeam(const ThreadTeam&) = delete;
    ThreadTeam& operator=(const ThreadTeam&) = delete;

    int size() const { return static_cast<int>(threads_.size()); }

    // Calls job(0) .. job(size - 1), one on each thread, and waits for all.
    // `idle`, when given, is called on this thread about every 20 ms meanwhile.
    void run(const std::function<void(int)>& job, const std::function<void()>& idle = nullptr);

private:
    void serve(int index);
    void stopAll();

    std::vector<std::thread> threads_;
    std::mutex mutex_;
    std::condition_variable wake_;
    std::condition_variable done_;
    const std::function<void(int)>* job_ = nullptr;
    unsigned long generation_ = 0;
    int running_ = 0;
    bool quit_ = false;
};

}  // namespace tubeflow
