/*
 * Checks the COM layer the agent builds on: how a Bstr keeps its length and text, when
 * RaiseComError attaches the thread's error information, what CoCreateInstance needs before it
 * creates a class, where each called server method sits in its interface's table, and which
 * HRESULTs have system text. ErrorSource and SetThreadError set up each raise case: the thread's
 * error information is set just before the raise and drained afterwards. SlotOf reads a pointer to
 * a virtual member to get the table slot that the rows compare against fixed numbers.
 */
#include "platform/com.h"
#include "recognition/rs_interface.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <thread>

namespace {

using platform::Bstr;
using platform::ComPtr;

TEST(ComLayer, BstrKeepsItsLengthAndReadsAsATerminatedString) {
    const std::u16string text = u"D:\\Out\\Скан.pdf";
    const Bstr copy = Bstr::FromText(text);
    ASSERT_NE(copy.Get(), nullptr);
    // SysStringLen counts the stored UTF-16 units, so it equals the source's size, 15 for this
    // path.
    EXPECT_EQ(SysStringLen(copy.Get()), text.size());
    EXPECT_EQ(copy.Text(), text);

    const Bstr empty = Bstr::FromText(u"");
    // An empty text gives an empty BSTR, not a null one.
    ASSERT_NE(empty.Get(), nullptr) << "empty text is an empty BSTR, not a null one";
    EXPECT_EQ(SysStringLen(empty.Get()), 0u);
    // A null BSTR reads as empty text.
    EXPECT_TRUE(platform::BstrText(nullptr).empty());

    // C code reads a BSTR up to its first terminator.
    const Bstr embedded = Bstr::FromText(std::u16string(u"ab\0cd", 5));
    // The length keeps all five units, the embedded null among them, while Text stops at the first
    // terminator and gives "ab".
    EXPECT_EQ(SysStringLen(embedded.Get()), 5u);
    EXPECT_EQ(embedded.Text(), u"ab");
}

// An object that answers ISupportErrorInfo for one interface only.
class ErrorSource final : public ISupportErrorInfo {
  public:
    explicit ErrorSource(const IID& supported) : supported_(supported) {}
    // Answers only IUnknown and ISupportErrorInfo and takes a reference for the caller on success.
    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID iid, void** object) override {
        if (IsEqualGUID(iid, IID_IUnknown) || IsEqualGUID(iid, IID_ISupportErrorInfo)) {
            *object = static_cast<ISupportErrorInfo*>(this);
            AddRef();
            return S_OK;
        }
        *object = nullptr;
        return E_NOINTERFACE;
    }
    ULONG STDMETHODCALLTYPE AddRef() override { return ++refs_; }
    // Release never deletes, because the object lives on the stack; refs() lets the test check
    // that the count is back to 1.
    ULONG STDMETHODCALLTYPE Release() override { return --refs_; }
    HRESULT STDMETHODCALLTYPE InterfaceSupportsErrorInfo(REFIID iid) override {
        // S_FALSE for every interface but the one given at construction.
        return IsEqualGUID(iid, supported_) ? S_OK : S_FALSE;
    }
    ULONG refs() const { return refs_; }

  private:
    IID supported_;
    // Starts at 1, the stack owner's reference.
    std::atomic<ULONG> refs_{1};
};

// Makes error information with the given source and description the calling thread's, as a failing
// server call would. An ASSERT here ends only this helper, not the test.
void SetThreadError(const char16_t* source, const char16_t* description) {
    ComPtr<ICreateErrorInfo> create;
    ASSERT_EQ(CreateErrorInfo(create.Out()), S_OK);
    std::u16string s(source), d(description);
    // SetSource and SetDescription take a non-const pointer, hence the const_cast; s and d outlive
    // both calls.
    create->SetSource(const_cast<OLECHAR*>(platform::U16ToOle(s.c_str())));
    create->SetDescription(const_cast<OLECHAR*>(platform::U16ToOle(d.c_str())));
    ComPtr<IErrorInfo> info;
    ASSERT_EQ(create->QueryInterface(IID_IErrorInfo, info.OutVoid()), S_OK);
    // The reserved first argument must be 0.
    ASSERT_EQ(SetErrorInfo(0, info.Get()), S_OK);
}

// One raise case: whether an object is passed, whether it supports error information for
// IID_IRSClient, and whether the caught error should carry it.
struct RaiseCase {
    const char* name;
    bool objectGiven;
    bool interfaceSupported;
    bool expectInfo;
};

TEST(ComLayer, ARaisedErrorCarriesErrorInformationOnlyWhenTheObjectSupportsItForTheInterface) {
    const RaiseCase cases[] = {
        {"supported", true, true, true},
        {"other interface", true, false, false},
        {"no object", false, false, false},
    };
    for (const RaiseCase& c : cases) {
        SCOPED_TRACE(c.name);
        // IID_IRSJob is a different interface from the one the raise names, so
        // InterfaceSupportsErrorInfo answers S_FALSE.
        ErrorSource object(c.interfaceSupported ? IID_IRSClient : IID_IRSJob);
        SetThreadError(u"RS", u"Server said no");
        bool raised = false;
        try {
            platform::RaiseComError(E_FAIL, c.objectGiven ? &object : nullptr, IID_IRSClient);
        } catch (const _com_error& e) {
            raised = true;
            EXPECT_EQ(e.Error(), E_FAIL);
            // _com_error::ErrorInfo returns an added reference; Attach adopts it so that info
            // releases it.
            ComPtr<IErrorInfo> info = ComPtr<IErrorInfo>::Attach(e.ErrorInfo());
            ASSERT_EQ(static_cast<bool>(info), c.expectInfo);
            if (info) {
                Bstr source, description;
                info->GetSource(source.Out());
                info->GetDescription(description.Out());
                EXPECT_EQ(source.Text(), u"RS");
                EXPECT_EQ(description.Text(), u"Server said no");
            }
        }
        // RaiseComError must throw in every case, even with no object.
        EXPECT_TRUE(raised);
        // The raise's queries for ISupportErrorInfo add references; a count of 1 means each was
        // released.
        EXPECT_EQ(object.refs(), 1u) << "every reference the raise took is given back";
        ComPtr<IErrorInfo> left;
        // GetErrorInfo takes the thread's error information and clears it; left releases it at the
        // end of the iteration.
        GetErrorInfo(0, left.Out());  // the next case starts clean
    }
}

TEST(ComLayer, CreatingAClassNeedsAnApartmentAndARegisteredClass) {
    // A fresh thread keeps this test's apartment state apart from other tests.
    std::thread([] {
        ComPtr<IUnknown> object;
        EXPECT_EQ(CoCreateInstance(CLSID_RSClient, nullptr, CLSCTX_INPROC_SERVER, IID_IUnknown,
                                   object.OutVoid()),
                  CO_E_NOTINITIALIZED);
        ASSERT_TRUE(SUCCEEDED(CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED)));
        // A second initialization with the same model returns S_FALSE but still counts.
        EXPECT_EQ(CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED), S_FALSE);
        // A different model is refused and does not count.
        EXPECT_EQ(CoInitializeEx(nullptr, COINIT_MULTITHREADED), RPC_E_CHANGED_MODE);
        // A class id that nothing registers.
        const CLSID unknownClass = {
            0x5EB0C0DE, 0x0001, 0x0002, {0x03, 0x04, 0x05, 0x06, 0x07, 0x08, 0x09, 0x0A}};
        EXPECT_EQ(CoCreateInstance(unknownClass, nullptr, CLSCTX_INPROC_SERVER, IID_IUnknown,
                                   object.OutVoid()),
                  REGDB_E_CLASSNOTREG);
        EXPECT_FALSE(object);
        CoUninitialize();
        // Two calls balance the two counted initializations.
        CoUninitialize();
    }).join();
}

// The slot of a virtual method in its interface's function table. Both
// toolchains use the Itanium C++ ABI, where a pointer to a virtual member
// holds 1 plus the slot's byte offset in the table.
template <class Member>
std::size_t SlotOf(Member member) {
    // A pointer to member is two words: the function pointer, or 1 plus the table offset, followed
    // by the this adjustment.
    struct Representation {
        std::uintptr_t pointer;
        std::ptrdiff_t adjustment;
    };
    // Fails the build if the member pointer is not those two words.
    static_assert(sizeof(Member) == sizeof(Representation));
    Representation representation;
    std::memcpy(&representation, &member, sizeof representation);
    // For IUnknown::Release with 8-byte pointers, the offset is 16 and the stored value is 17, so
    // (17 - 1) / 8 = 2.
    return (representation.pointer - 1) / sizeof(void*);
}

// A slot that differs from the server's table would send a call to another method.
TEST(ServerInterfaces, EveryCalledMethodSitsInItsSlot) {
    const struct {
        const char* name;
        std::size_t slot;
        std::size_t expected;
    } rows[] = {
        {"IUnknown::Release", SlotOf(&IUnknown::Release), 2},
        {"client: connect", SlotOf(&IRSClient::raw_Connect), 7},
        {"client: workflows", SlotOf(&IRSClient::raw_GetWorkflows), 8},
        {"client: listening state", SlotOf(&IRSClient::raw_IsListening), 14},
        {"client: set listening", SlotOf(&IRSClient::raw_SetListening), 15},
        {"strings: count", SlotOf(&IRSStringCollection::raw_GetCount), 8},
        {"strings: item", SlotOf(&IRSStringCollection::raw_GetItem), 9},
        {"job: flag", SlotOf(&IRSJob::raw_GetFlag), 10},
        {"job: items", SlotOf(&IRSJob::raw_GetItems), 12},
        {"job items: count", SlotOf(&IRSJobItems::raw_GetCount), 8},
        {"job items: item", SlotOf(&IRSJobItems::raw_GetItem), 9},
        {"job item: source file", SlotOf(&IRSJobItem::raw_GetSourceFile), 7},
        {"job item: password", SlotOf(&IRSJobItem::raw_GetPassword), 9},
        {"job item: result files", SlotOf(&IRSJobItem::raw_GetResultFiles), 11},
        {"events: job complete", SlotOf(&IClientEvents::raw_OnJobComplete), 3},
        {"connection point: advise", SlotOf(&IConnectionPoint::Advise), 5},
        {"connection point: unadvise", SlotOf(&IConnectionPoint::Unadvise), 6},
        {"container: find", SlotOf(&IConnectionPointContainer::FindConnectionPoint), 4},
    };
    for (const auto& row : rows) {
        EXPECT_EQ(row.slot, row.expected) << row.name;
    }
}

TEST(ComLayer, SystemTextIsKnownForCommonCodesAndAbsentForPrivateOnes) {
    // These common codes must have system text with its line break trimmed.
    for (const HRESULT hr : {E_FAIL, E_OUTOFMEMORY}) {
        const auto text = platform::ComSystemMessage(hr);
        ASSERT_TRUE(text.has_value());
        ASSERT_FALSE(text->empty());
        EXPECT_NE(text->back(), u'\n') << "the trailing line break is removed";
    }
    // For these codes no text is found, so the result is nullopt, not an empty string.
    for (const std::uint32_t code : {0x80040205u, 0x8004FF77u}) {
        EXPECT_FALSE(platform::ComSystemMessage(static_cast<HRESULT>(code)).has_value());
    }
}

}  // namespace
