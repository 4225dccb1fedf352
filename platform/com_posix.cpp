/*
 * Provides on Linux the part of the COM run time the program uses. BSTRs are single heap blocks
 * with a length prefix. Each thread keeps its own apartment state: an init count, the mode set by
 * its first CoInitializeEx, and one reference to its current error information. A process-wide,
 * mutex-guarded table maps class GUIDs to class-object functions; ComRegisterInprocServer fills it
 * and CoCreateInstance reads it after checking that the thread is initialised. Errors travel
 * through CreateErrorInfo, then SetErrorInfo, then GetErrorInfo, and _com_error holds the
 * reference it is given.
 */
#include "platform/com.h"

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <new>

// Compares field by field; the eight Data4 bytes are compared as one block.
bool IsEqualGUID(REFGUID a, REFGUID b) {
    return a.Data1 == b.Data1 && a.Data2 == b.Data2 && a.Data3 == b.Data3 &&
           std::memcmp(a.Data4, b.Data4, sizeof a.Data4) == 0;
}

// A BSTR is preceded by its length in bytes and followed by a terminator, so
// that it also reads as a zero-terminated string.
BSTR SysAllocStringLen(const OLECHAR* text, UINT length) {
    // Widens to size_t before multiplying so a large UINT length cannot wrap; length 3 gives 6
    // bytes.
    const std::size_t bytes = static_cast<std::size_t>(length) * sizeof(OLECHAR);
    // The byte count must fit the 32-bit prefix that SysStringLen reads back; a larger request
    // returns null, the same result as a failed allocation.
    if (bytes > 0xFFFF'FFF0u) {
        return nullptr;
    }
    // One block holds a 4-byte prefix, the characters and one terminator: for length 3 that is 4 +
    // 6 + 2 = 12 bytes, with the characters at byte 4 and the terminator at byte 10.
    auto* block =
        static_cast<std::uint32_t*>(std::malloc(sizeof(std::uint32_t) + bytes + sizeof(OLECHAR)));
    if (block == nullptr) {
        return nullptr;
    }
    block[0] = static_cast<std::uint32_t>(bytes);
    // The BSTR handed out points just past the prefix, which is why SysFreeString and SysStringLen
    // step back one uint32.
    auto* chars = reinterpret_cast<OLECHAR*>(block + 1);
    if (text != nullptr) {
        std::memcpy(chars, text, bytes);
    } else {
        // A null text with a nonzero length gives that many zero characters for the caller to fill
        // in.
        std::memset(chars, 0, bytes);
    }
    // The terminator is written even if the text holds zeros of its own, so a C-style read stops
    // at the length at the latest.
    chars[length] = u'\0';
    return chars;
}

BSTR SysAllocString(const OLECHAR* text) {
    if (text == nullptr) {
        return nullptr;
    }
    // Counts up to the first terminator; an empty text gives a valid empty BSTR, which is not the
    // same as null.
    UINT length = 0;
    while (text[length] != u'\0') {
        ++length;
    }
    return SysAllocStringLen(text, length);
}

void SysFreeString(BSTR text) {
    if (text != nullptr) {
        // Frees from the start of the prefix, matching the malloc in SysAllocStringLen, so only
        // BSTRs made there may be passed in.
        std::free(reinterpret_cast<std::uint32_t*>(text) - 1);
    }
}

UINT SysStringLen(BSTR text) {
    if (text == nullptr) {
        return 0;
    }
    // The prefix counts bytes, so dividing by the character size turns 6 into 3; a null BSTR
    // counts as length 0.
    return reinterpret_cast<const std::uint32_t*>(text)[-1] / sizeof(OLECHAR);
}

namespace {

// initCount is the number of CoInitializeEx calls not yet balanced, and mode is the one set when
// the count rose from 0; errorInfo owns one reference.
struct Apartment {
    int initCount = 0;
    DWORD mode = 0;
    IErrorInfo* errorInfo = nullptr;  // the thread's current error information

    // Runs when the thread ends and drops the error information that no GetErrorInfo took.
    ~Apartment() {
        if (errorInfo != nullptr) {
            errorInfo->Release();
        }
    }
};

// Each thread gets its own apartment and its own error slot, so one thread's error information is
// never seen by another.
thread_local Apartment t_apartment;

struct ClassTable {
    std::mutex lock;
    std::map<std::string, platform::ComGetClassObject> classes;
};

// A function-local static, built on first use; every use takes its lock.
ClassTable& Classes() {
    static ClassTable table;
    return table;
}

// Uses the GUID's 16 raw bytes as the key; the struct is 4 + 2 + 2 + 8 bytes with no padding, so
// GUIDs that IsEqualGUID calls equal give equal keys.
std::string GuidKey(REFGUID guid) {
    return std::string(reinterpret_cast<const char*>(&guid), sizeof guid);
}

// Error information as CreateErrorInfo hands it out: written through
// ICreateErrorInfo, read through IErrorInfo.
class ErrorInfoObject final : public IErrorInfo, public ICreateErrorInfo {
  public:
    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID iid, void** object) override {
        return platform::ComQueryInterface(
            iid, object,
            {{IID_IErrorInfo, static_cast<IErrorInfo*>(this)},
             {IID_ICreateErrorInfo, static_cast<ICreateErrorInfo*>(this)}});
    }
    ULONG STDMETHODCALLTYPE AddRef() override { return refs_.Add(); }
    ULONG STDMETHODCALLTYPE Release() override {
        const ULONG left = refs_.Drop();
        if (left == 0) {
            delete this;
        }
        return left;
    }

    HRESULT STDMETHODCALLTYPE GetGUID(GUID* guid) override {
        if (guid == nullptr) {
            return E_INVALIDARG;
        }
        *guid = guid_;
        return S_OK;
    }
    // Each getter hands out a new BSTR that the caller frees; an empty field gives an empty,
    // non-null BSTR.
    HRESULT STDMETHODCALLTYPE GetSource(BSTR* text) override { return Copy(source_, text); }
    HRESULT STDMETHODCALLTYPE GetDescription(BSTR* text) override {
        return Copy(description_, text);
    }
    HRESULT STDMETHODCALLTYPE GetHelpFile(BSTR* text) override { return Copy(helpFile_, text); }
    HRESULT STDMETHODCALLTYPE GetHelpContext(DWORD* context) override {
        if (context == nullptr) {
            return E_INVALIDARG;
        }
        *context = helpContext_;
        return S_OK;
    }

    HRESULT STDMETHODCALLTYPE SetGUID(REFGUID guid) override {
        guid_ = guid;
        return S_OK;
    }
    // The setters copy the text, so the caller's buffer need not outlive the call; a null text
    // empties the field.
    HRESULT STDMETHODCALLTYPE SetSource(LPOLESTR text) override { return Store(text, source_); }
    HRESULT STDMETHODCALLTYPE SetDescription(LPOLESTR text) override {
        return Store(text, description_);
    }
    HRESULT STDMETHODCALLTYPE SetHelpFile(LPOLESTR text) override { return Store(text, helpFile_); }
    HRESULT STDMETHODCALLTYPE SetHelpContext(DWORD context) override {
        helpContext_ = context;
        return S_OK;
    }

  private:
    static HRESULT Copy(const std::u16string& from, BSTR* to) {
        if (to == nullptr) {
            return E_INVALIDARG;
        }
        *to = SysAllocStringLen(from.data(), static_cast<UINT>(from.size()));
        // If the allocation fails, *to is left null and the result is E_OUTOFMEMORY.
        return *to == nullptr ? E_OUTOFMEMORY : S_OK;
    }
    static HRESULT Store(LPOLESTR from, std::u16string& to) {
        // Building the string may throw bad_alloc; catching it makes the failure reach the caller
        // as an HRESULT instead of an exception.
        try {
            to = from == nullptr ? std::u16string() : std::u16string(from);
        } catch (const std::bad_alloc&) {
            return E_OUTOFMEMORY;
        }
        return S_OK;
    }

    // Starts at 1, which is the reference CreateErrorInfo hands to its caller.
    platform::ComRefCount refs_;
    GUID guid_{};
    std::u16string source_;
    std::u16string description_;
    std::u16string helpFile_;
    DWORD helpContext_ = 0;
};

}  // namespace

HRESULT CoInitializeEx(void* reserved, DWORD mode) {
    if (reserved != nullptr) {
        return E_INVALIDARG;
    }
    // A nested call in the same mode raises the count and returns S_FALSE. In another mode it
    // returns RPC_E_CHANGED_MODE and leaves the count alone: apartment, apartment, then
    // multithreaded ends with count 2.
    if (t_apartment.initCount > 0) {
        if (t_apartment.mode != mode) {
            return RPC_E_CHANGED_MODE;
        }
        ++t_apartment.initCount;
        return S_FALSE;
    }
    t_apartment.mode = mode;
    t_apartment.initCount = 1;
    return S_OK;
}

void CoUninitialize() {
    // Extra calls at 0 are ignored; the next CoInitializeEx from 0 sets the mode anew.
    if (t_apartment.initCount > 0) {
        --t_apartment.initCount;
    }
}

HRESULT CoCreateInstance(REFCLSID clsid, IUnknown* outer, DWORD context, REFIID iid,
                         void** object) {
    if (object == nullptr) {
        return E_POINTER;
    }
    *object = nullptr;
    if (t_apartment.initCount == 0) {
        return CO_E_NOTINITIALIZED;
    }
    // Only in-process classes exist here, so any other context finds no class.
    if ((context & CLSCTX_INPROC_SERVER) == 0) {
        return REGDB_E_CLASSNOTREG;
    }
    platform::ComGetClassObject getClassObject = nullptr;
    {
        auto& table = Classes();
        std::lock_guard guard(table.lock);
        const auto found = table.classes.find(GuidKey(clsid));
        if (found != table.classes.end()) {
            getClassObject = found->second;
        }
    }
    if (getClassObject == nullptr) {
        return REGDB_E_CLASSNOTREG;
    }
    platform::ComPtr<IClassFactory> factory;
    // OutVoid takes the reference that is handed out; the factory ComPtr releases it on return,
    // after CreateInstance has run.
    const HRESULT hr = getClassObject(clsid, IID_IClassFactory, factory.OutVoid());
    if (FAILED(hr)) {
        return hr;
    }
    // A success that still leaves the pointer null becomes E_UNEXPECTED instead of a call through
    // null.
    if (!factory) {
        return E_UNEXPECTED;
    }
    return factory->CreateInstance(outer, iid, object);
}

HRESULT SetErrorInfo(ULONG reserved, IErrorInfo* info) {
    if (reserved != 0) {
        return E_INVALIDARG;
    }
    if (info != nullptr) {
        // The new object gets its reference before the old one is released, so setting the same
        // object again never drops it to zero in between.
        info->AddRef();
    }
    if (IErrorInfo* old = std::exchange(t_apartment.errorInfo, info)) {
        old->Release();
    }
    return S_OK;
}

HRESULT GetErrorInfo(ULONG reserved, IErrorInfo** info) {
    if (info == nullptr || reserved != 0) {
        return E_INVALIDARG;
    }
    *info = std::exchange(t_apartment.errorInfo, nullptr);
    return *info == nullptr ? S_FALSE : S_OK;
}

HRESULT CreateErrorInfo(ICreateErrorInfo** info) {
    if (info == nullptr) {
        return E_INVALIDARG;
    }
    // With nothrow, a failed allocation gives E_OUTOFMEMORY and a null *info instead of an
    // exception.
    auto* object = new (std::nothrow) ErrorInfoObject;
    *info = object;
    return object == nullptr ? E_OUTOFMEMORY : S_OK;
}

_com_error::_com_error(HRESULT hr, IErrorInfo* perrinfo, bool fAddRef) noexcept
    : m_hresult(hr), m_perrinfo(perrinfo) {
    // With fAddRef false the error takes over the caller's reference; with true it adds one of its
    // own.
    if (m_perrinfo != nullptr && fAddRef) {
        m_perrinfo->AddRef();
    }
}

_com_error::_com_error(const _com_error& that) noexcept
    : m_hresult(that.m_hresult), m_perrinfo(that.m_perrinfo) {
    if (m_perrinfo != nullptr) {
        m_perrinfo->AddRef();
    }
}

_com_error& _com_error::operator=(const _com_error& that) noexcept {
    if (this != &that) {
        // Adds the reference before releasing, so two errors sharing one info object never release
        // it to zero.
        if (that.m_perrinfo != nullptr) {
            that.m_perrinfo->AddRef();
        }
        if (m_perrinfo != nullptr) {
            m_perrinfo->Release();
        }
        m_hresult = that.m_hresult;
        m_perrinfo = that.m_perrinfo;
    }
    return *this;
}

_com_error::~_com_error() {
    if (m_perrinfo != nullptr) {
        m_perrinfo->Release();
    }
}

IErrorInfo* _com_error::ErrorInfo() const noexcept {
    if (m_perrinfo != nullptr) {
        m_perrinfo->AddRef();
    }
    return m_perrinfo;
}

namespace platform {

void ComRegisterInprocServer(REFCLSID clsid, ComGetClassObject getClassObject) {
    auto& table = Classes();
    std::lock_guard guard(table.lock);
    // A null function removes the class; otherwise the entry is added or overwritten.
    if (getClassObject == nullptr) {
        table.classes.erase(GuidKey(clsid));
    } else {
        table.classes[GuidKey(clsid)] = getClassObject;
    }
}

// There is no system message table here: these are the texts Windows gives
// for the codes that this layer, the stand-in and the client meet.
std::optional<std::u16string> ComSystemMessage(HRESULT hr) {
    struct Entry {
        std::uint32_t hr;
        const char16_t* text;
    };
    static constexpr Entry kMessages[] = {
        {0x80004001, u"Not implemented"},
        {0x80004002, u"No such interface supported"},
        {0x80004003, u"Invalid pointer"},
        {0x80004004, u"Operation aborted"},
        {0x80004005, u"Unspecified error"},
        {0x8000FFFF, u"Catastrophic failure"},
        {0x8007000E, u"Not enough memory resources are available to complete this operation."},
        {0x80070057, u"The parameter is incorrect."},
        {0x80040110, u"Class does not support aggregation (or class object is remote)"},
        {0x80040111, u"ClassFactory cannot supply requested class"},
        {0x80040154, u"Class not registered"},
        {0x800401F0, u"CoInitialize has not been called."},
        {0x80010106, u"Cannot change thread mode after it is set."},
        {0x8002000B, u"Invalid index."},
        {0x800704C9, u"The remote computer refused the network connection."},
        {0x8007274D,
         u"No connection could be made because the target machine actively refused it."},
    };
    // A linear search; the entries are stored as uint32 and cast to HRESULT for the comparison,
    // and a code not listed gives nullopt.
    for (const Entry& entry : kMessages) {
        if (static_cast<HRESULT>(entry.hr) == hr) {
            return std::u16string(entry.text);
        }
    }
    return std::nullopt;
}

}  // namespace platform
