// A file kept in numbered generations beside it (name.1 the newest, name.N
// the oldest), turned over by several processes in turn: a lock file beside
// it serialises them.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace platform {

// An exclusive lock on the file `path` + ".lock", across processes and
// threads, held while the object lives; the lock file is created if missing
// and left in place. Waits for a holder elsewhere.
class GenerationsLock {
  public:
    explicit GenerationsLock(std::u16string_view path);
    GenerationsLock(const GenerationsLock&) = delete;
    GenerationsLock& operator=(const GenerationsLock&) = delete;
    ~GenerationsLock();
    // False when the lock file could not be opened or locked: the caller goes
    // on without it.
    bool Held() const { return held_; }

  private:
#ifdef _WIN32
    void* handle_ = reinterpret_cast<void*>(-1);  // INVALID_HANDLE_VALUE
#else
    int fd_ = -1;
#endif
    bool held_ = false;
};

// Shifts the generations by one: name.N is removed, name.i becomes name.i+1,
// and name becomes name.1, so that name no longer exists. Works while other
// processes hold name open (Windows: they opened it with delete sharing).
// False when name could not be renamed; missing generations are skipped.
bool TurnOverGenerations(std::u16string_view path, std::uint32_t generations);

}  // namespace platform
