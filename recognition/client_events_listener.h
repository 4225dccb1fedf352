// The event sink that the session subscribes to the client object: every
// completed job becomes one SourceFileRecord per item in the pending-records
// queue, and the register writer is woken once per job.
#pragma once

#include <atomic>

#include "platform/com.h"
#include "recognition/rs_interface.h"

class CClientEventsListener final : public IClientEvents {
  public:
    CClientEventsListener() = default;
    CClientEventsListener(const CClientEventsListener&) = delete;
    CClientEventsListener& operator=(const CClientEventsListener&) = delete;

    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID iid, void** object) override;
    ULONG STDMETHODCALLTYPE AddRef() override;
    ULONG STDMETHODCALLTYPE Release() override;
    // Captures the job and wakes the register writer; never fails.
    HRESULT STDMETHODCALLTYPE raw_OnJobComplete(LONG reserved, IRSJob* job) override;

  private:
    ~CClientEventsListener() = default;  // only Release deletes

    std::atomic<LONG> m_lRefCount{0};
};
