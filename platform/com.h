// COM as the recognition client and the stand-in use it, one source for both
// targets: Windows takes the real run time; Linux a small layer of our own
// (com_posix.h) with the same names, layouts and rules. Below, the few helpers
// that both sides share: an owning interface pointer, an owning BSTR, raising
// a COM error the way the run time's wrappers do, and the system's text for
// an HRESULT.
#pragma once

#if defined(_WIN32)
#include "platform/com_windows.h"
#else
#include "platform/com_posix.h"
#endif

#include <atomic>
#include <cstddef>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace platform {

// One interface an object hands out through ComQueryInterface; an entry
// whose pointer is null is not handed out.
struct ComInterface {
    const IID& iid;
    IUnknown* pointer;
};

// QueryInterface over an object's interfaces, IUnknown answering with the
// first; adds the reference it hands out.
HRESULT ComQueryInterface(REFIID iid, void** object,
                          std::initializer_list<ComInterface> interfaces);

// The reference count of an object that deletes itself; it starts at 1.
class ComRefCount {
  public:
    ULONG Add() { return ++refs_; }
    // The count left: the object deletes itself when it is 0.
    ULONG Drop() { return --refs_; }

  private:
    std::atomic<ULONG> refs_{1};
};

// An object of one interface that also tells callers its errors come with
// error information: the IUnknown and ISupportErrorInfo of the server's small
// objects.
template <class Interface>
class ComObject : public Interface, public ISupportErrorInfo {
  public:
    explicit ComObject(const IID& iid) : iid_(iid) {}
    ComObject(const ComObject&) = delete;
    ComObject& operator=(const ComObject&) = delete;

    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID iid, void** object) override {
        return ComQueryInterface(iid, object,
                                 {{iid_, static_cast<Interface*>(this)},
                                  {IID_ISupportErrorInfo, static_cast<ISupportErrorInfo*>(this)}});
    }
    ULONG STDMETHODCALLTYPE AddRef() override { return refs_.Add(); }
    ULONG STDMETHODCALLTYPE Release() override {
        const ULONG left = refs_.Drop();
        if (left == 0) {
            delete this;
        }
        return left;
    }
    HRESULT STDMETHODCALLTYPE InterfaceSupportsErrorInfo(REFIID iid) override {
        return IsEqualGUID(iid, iid_) ? S_OK : S_FALSE;
    }

  protected:
    virtual ~ComObject() = default;

  private:
    IID iid_;
    ComRefCount refs_;
};

// Owns one reference to an interface.
template <class T>
class ComPtr {
  public:
    ComPtr() = default;
    ComPtr(std::nullptr_t) {}
    // Takes over a reference the caller already owns.
    static ComPtr Attach(T* pointer) {
        ComPtr result;
        result.p_ = pointer;
        return result;
    }
    // Adds a reference of its own.
    static ComPtr Share(T* pointer) {
        if (pointer != nullptr) {
            pointer->AddRef();
        }
        return Attach(pointer);
    }
    ComPtr(const ComPtr& other) : p_(other.p_) {
        if (p_ != nullptr) {
            p_->AddRef();
        }
    }
    ComPtr(ComPtr&& other) noexcept : p_(std::exchange(other.p_, nullptr)) {}
    ComPtr& operator=(ComPtr other) noexcept {
        std::swap(p_, other.p_);
        return *this;
    }
    ~ComPtr() { Reset(); }

    void Reset() {
        if (T* old = std::exchange(p_, nullptr)) {
            old->Release();
        }
    }
    T* Get() const { return p_; }
    T* operator->() const { return p_; }
    explicit operator bool() const { return p_ != nullptr; }
    // For an out argument: releases what is held and hands out the slot.
    T** Out() {
        Reset();
        return &p_;
    }
    void** OutVoid() { return reinterpret_cast<void**>(Out()); }
    T* Detach() { return std::exchange(p_, nullptr); }

  private:
    T* p_ = nullptr;
};

// Owns one BSTR.
class Bstr {
  public:
    Bstr() = default;
    static Bstr Attach(BSTR text) {
        Bstr result;
        result.b_ = text;
        return result;
    }
    // A new BSTR holding the text; empty (null) when it cannot be allocated.
    static Bstr FromText(std::u16string_view text);
    Bstr(Bstr&& other) noexcept : b_(std::exchange(other.b_, nullptr)) {}
    Bstr& operator=(Bstr&& other) noexcept {
        if (this != &other) {
            Reset();
            b_ = std::exchange(other.b_, nullptr);
        }
        return *this;
    }
    Bstr(const Bstr&) = delete;
    Bstr& operator=(const Bstr&) = delete;
    ~Bstr() { Reset(); }

    void Reset() {
        if (BSTR old = std::exchange(b_, nullptr)) {
            SysFreeString(old);
        }
    }
    BSTR Get() const { return b_; }
    BSTR Detach() { return std::exchange(b_, nullptr); }
    BSTR* Out() {
        Reset();
        return &b_;
    }
    // The text up to its first terminator, as C code reads a wide string.
    std::u16string_view Text() const;

  private:
    BSTR b_ = nullptr;
};

// The text of a BSTR up to its first terminator; a null BSTR is empty text.
std::u16string_view BstrText(BSTR text);

// Raises a _com_error for a failed call, as the run time's wrappers do: the
// error carries the thread's error information when the object answers
// ISupportErrorInfo for the interface that was called.
[[noreturn]] void RaiseComError(HRESULT hr, IUnknown* object, const IID& iid);

// The system's message text for an HRESULT, its trailing line break removed;
// nullopt when the system has none.
std::optional<std::u16string> ComSystemMessage(HRESULT hr);

}  // namespace platform
