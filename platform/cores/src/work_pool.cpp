#include "work_pool.h"

#include <pthread.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>
#include <vector>

namespace cores {

namespace {

constexpr char kThreadName[] = "cores-frames";

struct Job {
    const std::function<void(size_t)>* fn;
    size_t n;
    std::atomic<size_t> next{0};
    size_t done = 0;   // under the pool's lock
    size_t users = 0;  // pool threads working on it, under the pool's lock
};

class Pool {
public:
    Pool()
    {
        const unsigned hw = std::max(1u, std::thread::hardware_concurrency());
        threads_ = std::min(3u, hw > 1 ? hw / 2 : 0u);
        for (unsigned i = 0; i < threads_; ++i)
            std::thread([this] { loop(); }).detach();  // live as long as the process
    }

    void run(size_t n, const std::function<void(size_t)>& fn)
    {
        Job job;
        job.fn = &fn;
        job.n = n;
        {
            std::lock_guard<std::mutex> g(mu_);
            jobs_.push_back(&job);
        }
        // As many threads as there are pieces beside the caller's own: a
        // thread woken for nothing costs a switch in and out.
        for (size_t i = 1; i < n && i <= threads_; ++i)
            work_.notify_one();
        const size_t mine = drain(job);
        std::unique_lock<std::mutex> l(mu_);
        job.done += mine;
        jobs_.erase(std::find(jobs_.begin(), jobs_.end(), &job));
        done_.wait(l, [&] { return job.done == job.n && job.users == 0; });
    }

private:
    // Runs pieces of the job until none is left; the number run.
    static size_t drain(Job& job)
    {
        size_t ran = 0;
        for (size_t i = job.next.fetch_add(1); i < job.n; i = job.next.fetch_add(1)) {
            (*job.fn)(i);
            ++ran;
        }
        return ran;
    }

    void loop()
    {
        pthread_setname_np(pthread_self(), kThreadName);
        std::unique_lock<std::mutex> l(mu_);
        for (;;) {
            Job* job = nullptr;
            work_.wait(l, [&] {
                for (Job* j : jobs_)
                    if (j->next.load() < j->n) {
                        job = j;
                        return true;
                    }
                return false;
            });
            ++job->users;
            l.unlock();
            const size_t ran = drain(*job);
            l.lock();
            job->done += ran;
            --job->users;
            if (job->done == job->n && job->users == 0)
                done_.notify_all();
        }
    }

    unsigned threads_ = 0;
    std::mutex mu_;
    std::condition_variable work_, done_;
    std::deque<Job*> jobs_;  // jobs with pieces left
};

}  // namespace

void parallelFor(size_t n, const std::function<void(size_t)>& fn)
{
    if (n == 0)
        return;
    static Pool* pool = new Pool;  // never destroyed: its threads outlive main
    if (n == 1) {
        fn(0);
        return;
    }
    pool->run(n, fn);
}

}  // namespace cores
