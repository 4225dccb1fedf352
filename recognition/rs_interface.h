// The recognition server's client object as the agent reaches it: its class,
// and its interfaces declared by slot in their function tables (0 to 2 are
// IUnknown's). Slots the agent never calls are kept as placeholders so that
// every slot it does call sits where the server has it. Each method returns
// an HRESULT, negative on failure; BSTRs and interface pointers handed out
// are the caller's to free or release, once.
#pragma once

#include "platform/com.h"

// Every identifier of the server has the form {nnnnnnnn-C677-11D8-B5AA-005056C00008}.
#define RS_SERVER_GUID(first)                              \
    {                                                      \
        first, 0xC677, 0x11D8, {                           \
            0xB5, 0xAA, 0x00, 0x50, 0x56, 0xC0, 0x00, 0x08 \
        }                                                  \
    }

inline constexpr CLSID CLSID_RSClient = RS_SERVER_GUID(0x474E5401);
inline constexpr IID IID_IRSClient = RS_SERVER_GUID(0x474E5301);
inline constexpr IID IID_IRSStringCollection = RS_SERVER_GUID(0x474E5302);
inline constexpr IID IID_IRSJob = RS_SERVER_GUID(0x474E5303);
inline constexpr IID IID_IRSJobItems = RS_SERVER_GUID(0x474E5305);
inline constexpr IID IID_IRSJobItem = RS_SERVER_GUID(0x474E5315);
inline constexpr IID IID_IClientEvents = RS_SERVER_GUID(0x474E5316);

#undef RS_SERVER_GUID

// A collection of strings (workflow names, result file paths).
struct IRSStringCollection : IUnknown {
    virtual HRESULT STDMETHODCALLTYPE raw_Slot3() = 0;
    virtual HRESULT STDMETHODCALLTYPE raw_Slot4() = 0;
    virtual HRESULT STDMETHODCALLTYPE raw_Slot5() = 0;
    virtual HRESULT STDMETHODCALLTYPE raw_Slot6() = 0;
    virtual HRESULT STDMETHODCALLTYPE raw_Slot7() = 0;
    virtual HRESULT STDMETHODCALLTYPE raw_GetCount(LONG* count) = 0;            // 8
    virtual HRESULT STDMETHODCALLTYPE raw_GetItem(LONG index, BSTR* text) = 0;  // 9
};

// One document of a completed job.
struct IRSJobItem : IUnknown {
    virtual HRESULT STDMETHODCALLTYPE raw_Slot3() = 0;
    virtual HRESULT STDMETHODCALLTYPE raw_Slot4() = 0;
    virtual HRESULT STDMETHODCALLTYPE raw_Slot5() = 0;
    virtual HRESULT STDMETHODCALLTYPE raw_Slot6() = 0;
    virtual HRESULT STDMETHODCALLTYPE raw_GetSourceFile(BSTR* path) = 0;  // 7
    virtual HRESULT STDMETHODCALLTYPE raw_Slot8() = 0;
    virtual HRESULT STDMETHODCALLTYPE raw_GetPassword(BSTR* password) = 0;  // 9, may be null
    virtual HRESULT STDMETHODCALLTYPE raw_Slot10() = 0;
    virtual HRESULT STDMETHODCALLTYPE raw_GetResultFiles(IRSStringCollection** paths) = 0;  // 11
};

// The documents of a completed job.
struct IRSJobItems : IUnknown {
    virtual HRESULT STDMETHODCALLTYPE raw_Slot3() = 0;
    virtual HRESULT STDMETHODCALLTYPE raw_Slot4() = 0;
    virtual HRESULT STDMETHODCALLTYPE raw_Slot5() = 0;
    virtual HRESULT STDMETHODCALLTYPE raw_Slot6() = 0;
    virtual HRESULT STDMETHODCALLTYPE raw_Slot7() = 0;
    virtual HRESULT STDMETHODCALLTYPE raw_GetCount(LONG* count) = 0;                   // 8
    virtual HRESULT STDMETHODCALLTYPE raw_GetItem(LONG index, IRSJobItem** item) = 0;  // 9
};

// A completed job.
struct IRSJob : IUnknown {
    virtual HRESULT STDMETHODCALLTYPE raw_Slot3() = 0;
    virtual HRESULT STDMETHODCALLTYPE raw_Slot4() = 0;
    virtual HRESULT STDMETHODCALLTYPE raw_Slot5() = 0;
    virtual HRESULT STDMETHODCALLTYPE raw_Slot6() = 0;
    virtual HRESULT STDMETHODCALLTYPE raw_Slot7() = 0;
    virtual HRESULT STDMETHODCALLTYPE raw_Slot8() = 0;
    virtual HRESULT STDMETHODCALLTYPE raw_Slot9() = 0;
    // 0: the agent captures the job; non-zero: it ignores it.
    virtual HRESULT STDMETHODCALLTYPE raw_GetFlag(VARIANT_BOOL* flag) = 0;  // 10
    virtual HRESULT STDMETHODCALLTYPE raw_Slot11() = 0;
    virtual HRESULT STDMETHODCALLTYPE raw_GetItems(IRSJobItems** items) = 0;  // 12
};

// The client object's own interface.
struct IRSClient : IUnknown {
    virtual HRESULT STDMETHODCALLTYPE raw_Slot3() = 0;
    virtual HRESULT STDMETHODCALLTYPE raw_Slot4() = 0;
    virtual HRESULT STDMETHODCALLTYPE raw_Slot5() = 0;
    virtual HRESULT STDMETHODCALLTYPE raw_Slot6() = 0;
    virtual HRESULT STDMETHODCALLTYPE raw_Connect(BSTR serverName) = 0;                   // 7
    virtual HRESULT STDMETHODCALLTYPE raw_GetWorkflows(IRSStringCollection** names) = 0;  // 8
    virtual HRESULT STDMETHODCALLTYPE raw_Slot9() = 0;
    virtual HRESULT STDMETHODCALLTYPE raw_Slot10() = 0;
    virtual HRESULT STDMETHODCALLTYPE raw_Slot11() = 0;
    virtual HRESULT STDMETHODCALLTYPE raw_Slot12() = 0;
    virtual HRESULT STDMETHODCALLTYPE raw_Slot13() = 0;
    virtual HRESULT STDMETHODCALLTYPE raw_IsListening(BSTR workflow,
                                                      VARIANT_BOOL* listening) = 0;  // 14
    // value: 1 to start listening, 0 to stop.
    virtual HRESULT STDMETHODCALLTYPE raw_SetListening(BSTR workflow,
                                                       VARIANT_BOOL value) = 0;  // 15
};

// The events the client object raises; implemented by the agent.
struct IClientEvents : IUnknown {
    // Once per completed job of a workflow being listened to, on the thread
    // that subscribed, while it dispatches its messages. The job pointer is
    // valid during the call only; the first argument means nothing to us.
    virtual HRESULT STDMETHODCALLTYPE raw_OnJobComplete(LONG reserved, IRSJob* job) = 0;  // 3
};
