// A VFS over the system's default one that, once armed, holds the next reads
// of any file SQLite opens through it until released: reads under way that
// take as long as a test wants, without timing. Installed as the default VFS
// for its lifetime, so every connection opened meanwhile goes through it.
#pragma once

#include <condition_variable>
#include <mutex>

struct sqlite3_vfs;

namespace accesstest {

class HeldReads {
  public:
    HeldReads();
    HeldReads(const HeldReads&) = delete;
    HeldReads& operator=(const HeldReads&) = delete;
    // Releases what it holds, then puts the system's VFS back.
    ~HeldReads();

    // The next `count` reads are held, each on its thread, until Release.
    void Arm(int count);
    // Waits until `count` reads are held; false after `seconds`.
    bool WaitHeld(int count, int seconds);
    void Release();

    // For the file wrapper: holds the calling thread while armed.
    void OnRead();

  private:
    std::mutex mutex_;
    std::condition_variable changed_;
    int toHold_ = 0;
    int held_ = 0;
    bool released_ = false;
};

}  // namespace accesstest
