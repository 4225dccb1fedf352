#include "recognition/client_events_listener.h"

#include "common/log/log.h"
#include "platform/local_time.h"
#include "platform/text.h"
#include "recognition/abby_rs.h"
#include "recognition/rs_calls.h"
#include "register/pending_records.h"
#include "register/writer_inbox.h"

#include <memory>
#include <new>
#include <string>
#include <string_view>

namespace {

using platform::ComPtr;

// The file name of a result path matches the record's source file: the name
// after the path's last backslash (one in the first position does not count)
// equals the whole source file, folding A to Z only.
bool NameMatchesSource(std::u16string_view path, std::u16string_view sourceFile) {
    for (std::size_t i = path.size(); i > 1; --i) {
        if (path[i - 1] == u'\\') {
            return platform::EqualsIgnoreAsciiCase(path.substr(i), sourceFile);
        }
    }
    return false;
}

void LogRefused(std::u16string_view what) {
    LogMessageW((u"CClientEventsListener::raw_OnJobComplete: " + std::u16string(what)).c_str(),
                LOG_ERROR);
}

// Builds the record of one job item; nullptr when the item is refused.
// Raises a COM error when the server fails a call.
std::unique_ptr<SourceFileRecord> CaptureItem(IRSJobItem* item, LONG index) {
    auto record = std::make_unique<SourceFileRecord>();
    record->stCaptureTime = platform::LocalNow();

    const platform::Bstr source = rs::SourceFile(item);
    record->szSourceFile = source.Text();
    if (!RecordTextFits(record->szSourceFile)) {
        // A path cut short would name another file: the item is refused whole.
        LogRefused(u"item " + platform::Utf8ToUtf16(std::to_string(index)) +
                   u" refused, its source file is longer than 2047 characters: " +
                   record->szSourceFile);
        return nullptr;
    }

    const platform::Bstr password = rs::Password(item);
    if (password.Get() != nullptr) {
        record->szPassword = password.Text();
        if (!RecordTextFits(record->szPassword)) {
            // The password itself is never logged.
            LogRefused(u"item " + platform::Utf8ToUtf16(std::to_string(index)) +
                       u" refused, the password of its source file is longer than 2047 "
                       u"characters: " +
                       record->szSourceFile);
            return nullptr;
        }
    }

    const ComPtr<IRSStringCollection> results = rs::ResultFiles(item);
    if (results) {
        for (LONG j = 0; j < rs::Count(results.Get()); ++j) {
            const platform::Bstr result = rs::Item(results.Get(), j);
            if (result.Get() == nullptr) {
                continue;
            }
            const std::u16string_view path = result.Text();
            if (!RecordTextFits(path)) {
                LogRefused(u"result file of " + record->szSourceFile +
                           u" refused, its path is longer than 2047 characters: " +
                           std::u16string(path));
                continue;
            }
            if (NameMatchesSource(path, record->szSourceFile)) {
                // The result that bears the source's name stands for the source.
                record->szSourceFile = path;
                continue;
            }
            try {
                record->pDestFiles.push_back(DestinationFileNode{std::u16string(path)});
            } catch (const std::bad_alloc&) {
                // Without memory for its node this result file is dropped.
            }
        }
    }
    return record;
}

void CaptureJob(IRSJob* job) {
    if (job == nullptr || rs::Flag(job)) {
        return;
    }
    const ComPtr<IRSJobItems> items = rs::Items(job);
    if (!items) {
        return;
    }
    for (LONG i = 0; i < rs::Count(items.Get()); ++i) {
        const ComPtr<IRSJobItem> item = rs::Item(items.Get(), i);
        if (!item) {
            continue;
        }
        std::unique_ptr<SourceFileRecord> record;
        try {
            record = CaptureItem(item.Get(), i);
        } catch (const std::bad_alloc&) {
            continue;  // without memory for its record the item is skipped
        }
        if (record) {
            RecognizedFilesAppend(std::move(record));
        }
    }
}

}  // namespace

HRESULT CClientEventsListener::QueryInterface(REFIID iid, void** object) {
    if (object == nullptr) {
        return E_POINTER;
    }
    if (IsEqualGUID(iid, IID_IUnknown) || IsEqualGUID(iid, IID_IClientEvents)) {
        *object = static_cast<IClientEvents*>(this);
        AddRef();
        return S_OK;
    }
    *object = nullptr;
    return E_NOINTERFACE;
}

ULONG CClientEventsListener::AddRef() {
    return static_cast<ULONG>(++m_lRefCount);
}

ULONG CClientEventsListener::Release() {
    const LONG left = --m_lRefCount;
    if (left == 0) {
        delete this;
        return 0;
    }
    return static_cast<ULONG>(left);
}

HRESULT CClientEventsListener::raw_OnJobComplete(LONG /*reserved*/, IRSJob* job) {
    LogMessage(0, "CClientEventsListener::raw_OnJobComplete", LOG_TRACE);
    // Nothing may leave this call into our sink: a failed server call ends
    // the capture, the records already queued stay, and the writer is still
    // woken for them.
    try {
        CaptureJob(job);
    } catch (const _com_error& e) {
        CAbbyRS::ReportComError(e);
    } catch (const std::bad_alloc&) {
        LogMessage(0, "CClientEventsListener::raw_OnJobComplete: out of memory", LOG_ERROR);
    }
    RegisterInbox().Wake();
    return S_OK;
}
