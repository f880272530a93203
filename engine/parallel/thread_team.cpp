/*
 * Hands one job at a time to threads that sleep in between. run() publishes the job under the
 * mutex and raises generation_; the serve() loops wake, call it unlocked and count running_ down,
 * and the last one wakes run().
 */
#include "engine/parallel/thread_team.h"

#include <chrono>

namespace tubeflow {

ThreadTeam::ThreadTeam(int size) {
    try {
        for (int i = 0; i < size; ++i) threads_.emplace_back(&ThreadTeam::serve, this, i);
    } catch (...) {
        // No destructor runs for a constructor that throws, and destroying a joinable std::thread
        // ends the program.
        stopAll();
        throw;
    }
}

ThreadTeam::~ThreadTeam() { stopAll(); }

void ThreadTeam::stopAll() {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        quit_ = true;
    }
    wake_.notify_all();
    for (std::thread& thread : threads_) {
        if (thread.joinable()) thread.join();
    }
    threads_.clear();
}

void ThreadTeam::serve(int index) {
    unsigned long seen = 0;
    for (;;) {
        const std::function<void(int)>* job = nullptr;
        {
            std::unique_lock<std::mutex> lock(mutex_);
            // A thread that finishes early waits here until generation_ moves past seen, so it
            // cannot run the same job twice.
            wake_.wait(lock, [&] { return quit_ || generation_ != seen; });
            if (quit_) return;
            seen = generation_;
            job = job_;
        }
        (*job)(index);
        {
            std::lock_guard<std::mutex> lock(mutex_);
            if (--running_ == 0) done_.notify_all();
        }
    }
}

void ThreadTeam::run(const std::function<void(int)>& job, const std::function<void()>& idle) {
    std::unique_lock<std::mutex> lock(mutex_);
    job_ = &job;
    running_ = size();
    ++generation_;
    wake_.notify_all();
    while (running_ > 0) {
        if (idle) {
            done_.wait_for(lock, std::chrono::milliseconds(20), [&] { return running_ == 0; });
            if (running_ == 0) break;
            // Finishing threads need the mutex to count running_ down, so idle() runs without it.
            lock.unlock();
            idle();
            lock.lock();
        } else {
            done_.wait(lock, [&] { return running_ == 0; });
        }
    }
    job_ = nullptr;
}

}  // namespace tubeflow
