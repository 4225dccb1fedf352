// Calls into the recognition server that raise a COM error (_com_error) on
// failure, carrying the HRESULT and, when the object supplies it, its error
// information. Out values come back owned.
#pragma once

#include "platform/com.h"
#include "recognition/rs_interface.h"

namespace rs {

// Every wrapper passes its HRESULT here; a failure raises with the object and interface id, so the
// error can carry that object's error information.
inline void Check(HRESULT hr, IUnknown* object, const IID& iid) {
    if (FAILED(hr)) {
        platform::RaiseComError(hr, object, iid);
    }
}

inline void Connect(IRSClient* client, BSTR serverName) {
    Check(client->raw_Connect(serverName), client, IID_IRSClient);
}

// A success that yields no collection returns an empty ComPtr without raising.
inline platform::ComPtr<IRSStringCollection> Workflows(IRSClient* client) {
    platform::ComPtr<IRSStringCollection> names;
    Check(client->raw_GetWorkflows(names.Out()), client, IID_IRSClient);
    return names;
}

inline bool IsListening(IRSClient* client, BSTR workflow) {
    VARIANT_BOOL listening = 0;
    Check(client->raw_IsListening(workflow, &listening), client, IID_IRSClient);
    // Any nonzero VARIANT_BOOL counts as true, not only VARIANT_TRUE.
    return listening != 0;
}

inline void SetListening(IRSClient* client, BSTR workflow, bool on) {
    // on is passed as 1 and off as 0.
    Check(client->raw_SetListening(workflow, on ? 1 : 0), client, IID_IRSClient);
}

inline LONG Count(IRSStringCollection* strings) {
    LONG count = 0;
    Check(strings->raw_GetCount(&count), strings, IID_IRSStringCollection);
    return count;
}

// The index goes to the server unchecked; an out-of-range index fails there and raises. The
// returned Bstr owns the string.
inline platform::Bstr Item(IRSStringCollection* strings, LONG index) {
    platform::Bstr text;
    Check(strings->raw_GetItem(index, text.Out()), strings, IID_IRSStringCollection);
    return text;
}

// A set flag makes CaptureJob skip the whole job.
inline bool Flag(IRSJob* job) {
    VARIANT_BOOL flag = 0;
    Check(job->raw_GetFlag(&flag), job, IID_IRSJob);
    return flag != 0;
}

inline platform::ComPtr<IRSJobItems> Items(IRSJob* job) {
    platform::ComPtr<IRSJobItems> items;
    Check(job->raw_GetItems(items.Out()), job, IID_IRSJob);
    return items;
}

// Called on each loop test in CaptureJob, so a failing count ends that capture with an error.
inline LONG Count(IRSJobItems* items) {
    LONG count = 0;
    Check(items->raw_GetCount(&count), items, IID_IRSJobItems);
    return count;
}

inline platform::ComPtr<IRSJobItem> Item(IRSJobItems* items, LONG index) {
    platform::ComPtr<IRSJobItem> item;
    Check(items->raw_GetItem(index, item.Out()), items, IID_IRSJobItems);
    return item;
}

inline platform::Bstr SourceFile(IRSJobItem* item) {
    platform::Bstr path;
    Check(item->raw_GetSourceFile(path.Out()), item, IID_IRSJobItem);
    return path;
}

// A success may still leave the password null; CaptureItem tests Get() for that.
inline platform::Bstr Password(IRSJobItem* item) {
    platform::Bstr password;
    Check(item->raw_GetPassword(password.Out()), item, IID_IRSJobItem);
    return password;
}

// An empty ComPtr on success means the item has no result files.
inline platform::ComPtr<IRSStringCollection> ResultFiles(IRSJobItem* item) {
    platform::ComPtr<IRSStringCollection> paths;
    Check(item->raw_GetResultFiles(paths.Out()), item, IID_IRSJobItem);
    return paths;
}

}  // namespace rs
