// A job as the recognition server hands it to the sink, built from plain
// data: every object counts its references and every one still alive is
// counted, so that a test sees what the sink left unreleased.
#pragma once

#include "platform/com.h"
#include "recognition/rs_interface.h"

#include <atomic>
#include <optional>
#include <string>
#include <vector>

namespace fakes {

// Objects alive now.
std::atomic<int>& LiveObjects();

// The server's usual answers for reference counting, interface look-up and
// error information, for an object of one interface.
template <class Interface>
class FakeObject : public platform::ComObject<Interface> {
  public:
    explicit FakeObject(const IID& iid) : platform::ComObject<Interface>(iid) { ++LiveObjects(); }

  protected:
    ~FakeObject() override { --LiveObjects(); }
};

// Sets the thread's error information, as a failing server object does, and
// returns the failure.
HRESULT Fail(HRESULT hr, const char16_t* description);

// Slots the agent never calls.
#define FAKE_SLOT(n)                                   \
    HRESULT STDMETHODCALLTYPE raw_Slot##n() override { \
        return E_NOTIMPL;                              \
    }

using Text = std::optional<std::u16string>;  // nullopt: a null BSTR

struct ItemPlan {
    Text source;
    Text password;
    std::optional<std::vector<Text>> results;  // nullopt: no collection at all
    bool failResultFiles = false;              // the result-files call fails
};

struct JobPlan {
    bool flag = false;
    bool noItemsCollection = false;
    // nullopt entries: the collection hands out no item at that index.
    std::vector<std::optional<ItemPlan>> items;
};

// A new job (one reference, the caller's).
IRSJob* MakeJob(const JobPlan& plan);
// A new string collection (one reference, the caller's).
IRSStringCollection* MakeStrings(const std::vector<Text>& strings);

}  // namespace fakes
