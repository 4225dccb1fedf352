/*
 * Helpers for COM code: a QueryInterface that works from a list of interface entries, conversion
 * between BSTR and UTF-16 text, and a function that throws a _com_error carrying the object's
 * error info when the object says it supports error info for that interface.
 */
#include "platform/com.h"

namespace platform {

HRESULT ComQueryInterface(REFIID iid, void** object,
                          std::initializer_list<ComInterface> interfaces) {
    if (object == nullptr) {
        return E_POINTER;
    }
    *object = nullptr;
    for (const ComInterface& entry : interfaces) {
        // The first entry also answers IID_IUnknown. Entries with a null pointer are skipped, and
        // a match is AddRef'd before it is handed out.
        const bool asked = IsEqualGUID(iid, entry.iid) ||
                           (&entry == interfaces.begin() && IsEqualGUID(iid, IID_IUnknown));
        if (asked && entry.pointer != nullptr) {
            entry.pointer->AddRef();
            *object = entry.pointer;
            return S_OK;
        }
    }
    return E_NOINTERFACE;
}

Bstr Bstr::FromText(std::u16string_view text) {
    // The explicit length keeps any embedded zero characters of the text.
    return Attach(SysAllocStringLen(U16ToOle(text.data()), static_cast<UINT>(text.size())));
}

std::u16string_view Bstr::Text() const {
    return BstrText(b_);
}

std::u16string_view BstrText(BSTR text) {
    if (text == nullptr) {
        return {};
    }
    return std::u16string_view(OleToU16(text));
}

void RaiseComError(HRESULT hr, IUnknown* object, const IID& iid) {
    ComPtr<IErrorInfo> info;
    if (object != nullptr) {
        ComPtr<ISupportErrorInfo> support;
        if (SUCCEEDED(object->QueryInterface(IID_ISupportErrorInfo, support.OutVoid())) &&
            support && support->InterfaceSupportsErrorInfo(iid) == S_OK) {
            // Error info is taken only when GetErrorInfo returns S_OK; otherwise the error is
            // thrown without it.
            if (GetErrorInfo(0, info.Out()) != S_OK) {
                info.Reset();
            }
        }
    }
    // The error takes over the reference.
    throw _com_error(hr, info.Detach(), false);
}

}  // namespace platform
