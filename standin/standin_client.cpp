// The stand-in's COM objects: the client object (client interface, connection
// point container and point, error information) and the job objects it hands
// to the sinks.
#include "standin/standin.h"

#include "platform/message_pump.h"
#include "platform/text.h"
#include "recognition/rs_interface.h"
#include "standin/sim_connection.h"

#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <new>
#include <string>
#include <vector>

namespace {

using platform::ComPtr;
using simproto::Text;

// The source name put on every error record that Fail creates.
constexpr char16_t kErrorSource[] = u"RecognitionServerStandIn";

// Sets the thread's error information and returns the failure, as a server
// object does for a failed call.
HRESULT Fail(HRESULT hr, const std::u16string& description) {
    ComPtr<ICreateErrorInfo> create;
    // When the error object cannot be created, the failure code is still returned, only without a
    // description for the caller.
    if (SUCCEEDED(CreateErrorInfo(create.Out()))) {
        std::u16string source = kErrorSource;
        std::u16string text = description;
        create->SetSource(const_cast<OLECHAR*>(platform::U16ToOle(source.c_str())));
        create->SetDescription(const_cast<OLECHAR*>(platform::U16ToOle(text.c_str())));
        ComPtr<IErrorInfo> info;
        create->QueryInterface(IID_IErrorInfo, info.OutVoid());
        SetErrorInfo(0, info.Get());
    }
    return hr;
}

// A missing text (nullopt) comes back as a null BSTR with S_OK; a present text goes through
// Bstr::FromText, and a null result from that is reported as E_OUTOFMEMORY. The out pointer is
// cleared first, so it is null on every path that does not succeed.
HRESULT CopyOut(const Text& text, BSTR* out) {
    if (out == nullptr) {
        return E_POINTER;
    }
    *out = nullptr;
    if (!text) {
        return S_OK;
    }
    *out = platform::Bstr::FromText(*text).Detach();
    return *out == nullptr ? E_OUTOFMEMORY : S_OK;
}

// Fills interface slot n with a method that only returns E_NOTIMPL, so each class below keeps the
// server's slot order while implementing just the slots it needs.
#define UNUSED_SLOT(n)                                 \
    HRESULT STDMETHODCALLTYPE raw_Slot##n() override { \
        return E_NOTIMPL;                              \
    }

// A fixed list of texts, copied in at construction; each GetItem hands out a fresh BSTR built from
// the stored text.
class Strings final : public platform::ComObject<IRSStringCollection> {
  public:
    explicit Strings(std::vector<Text> strings)
        : ComObject(IID_IRSStringCollection), strings_(std::move(strings)) {}
    UNUSED_SLOT(3)
    UNUSED_SLOT(4)
    UNUSED_SLOT(5)
    UNUSED_SLOT(6)
    UNUSED_SLOT(7)
    HRESULT STDMETHODCALLTYPE raw_GetCount(LONG* count) override {
        if (count == nullptr) {
            return E_POINTER;
        }
        *count = static_cast<LONG>(strings_.size());
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE raw_GetItem(LONG index, BSTR* text) override {
        // Index -1 fails the first test and index 3 of a three-entry list fails the second; both
        // report DISP_E_BADINDEX. The bounds check comes first, so a bad index with a null out
        // pointer reports DISP_E_BADINDEX, not E_POINTER.
        if (index < 0 || static_cast<std::size_t>(index) >= strings_.size()) {
            return Fail(DISP_E_BADINDEX, u"No string at that index");
        }
        return CopyOut(strings_[static_cast<std::size_t>(index)], text);
    }

  private:
    std::vector<Text> strings_;
};

// Owns its own copy of one protocol item, so it does not keep the whole job alive.
class JobItem final : public platform::ComObject<IRSJobItem> {
  public:
    explicit JobItem(simproto::JobItem item) : ComObject(IID_IRSJobItem), item_(std::move(item)) {}
    UNUSED_SLOT(3)
    UNUSED_SLOT(4)
    UNUSED_SLOT(5)
    UNUSED_SLOT(6)
    UNUSED_SLOT(8)
    UNUSED_SLOT(10)
    HRESULT STDMETHODCALLTYPE raw_GetSourceFile(BSTR* path) override {
        return CopyOut(item_.source, path);
    }
    HRESULT STDMETHODCALLTYPE raw_GetPassword(BSTR* password) override {
        return CopyOut(item_.password, password);
    }
    // Each call builds a new Strings holding a copy of the result list.
    HRESULT STDMETHODCALLTYPE raw_GetResultFiles(IRSStringCollection** paths) override {
        if (paths == nullptr) {
            return E_POINTER;
        }
        *paths = new (std::nothrow) Strings(item_.results);
        return *paths == nullptr ? E_OUTOFMEMORY : S_OK;
    }

  private:
    simproto::JobItem item_;
};

// Shares the decoded job read-only with the Job object and the other collections made from it.
class JobItems final : public platform::ComObject<IRSJobItems> {
  public:
    explicit JobItems(std::shared_ptr<const simproto::Job> job)
        : ComObject(IID_IRSJobItems), job_(std::move(job)) {}
    UNUSED_SLOT(3)
    UNUSED_SLOT(4)
    UNUSED_SLOT(5)
    UNUSED_SLOT(6)
    UNUSED_SLOT(7)
    HRESULT STDMETHODCALLTYPE raw_GetCount(LONG* count) override {
        if (count == nullptr) {
            return E_POINTER;
        }
        *count = static_cast<LONG>(job_->items.size());
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE raw_GetItem(LONG index, IRSJobItem** item) override {
        if (item == nullptr) {
            return E_POINTER;
        }
        *item = nullptr;
        // The out pointer is nulled before this check, so a bad index leaves the caller with null.
        if (index < 0 || static_cast<std::size_t>(index) >= job_->items.size()) {
            return Fail(DISP_E_BADINDEX, u"No job item at that index");
        }
        *item = new (std::nothrow) JobItem(job_->items[static_cast<std::size_t>(index)]);
        return *item == nullptr ? E_OUTOFMEMORY : S_OK;
    }

  private:
    std::shared_ptr<const simproto::Job> job_;
};

// The object a sink receives; several may stand over one decoded job, because RaiseJob makes one
// per sink.
class Job final : public platform::ComObject<IRSJob> {
  public:
    explicit Job(std::shared_ptr<const simproto::Job> job)
        : ComObject(IID_IRSJob), job_(std::move(job)) {}
    UNUSED_SLOT(3)
    UNUSED_SLOT(4)
    UNUSED_SLOT(5)
    UNUSED_SLOT(6)
    UNUSED_SLOT(7)
    UNUSED_SLOT(8)
    UNUSED_SLOT(9)
    UNUSED_SLOT(11)
    HRESULT STDMETHODCALLTYPE raw_GetFlag(VARIANT_BOOL* flag) override {
        if (flag == nullptr) {
            return E_POINTER;
        }
        *flag = job_->flag ? VARIANT_TRUE : VARIANT_FALSE;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE raw_GetItems(IRSJobItems** items) override {
        if (items == nullptr) {
            return E_POINTER;
        }
        *items = new (std::nothrow) JobItems(job_);
        return *items == nullptr ? E_OUTOFMEMORY : S_OK;
    }

  private:
    std::shared_ptr<const simproto::Job> job_;
};

// The client object. It lives in the apartment of the thread that created
// it; the connection's thread only ever posts jobs to the subscribing
// thread's queue, so every call into a sink is made on that thread.
class Client final : public IRSClient,
                     public IConnectionPointContainer,
                     public IConnectionPoint,
                     public ISupportErrorInfo {
  public:
    Client() = default;
    Client(const Client&) = delete;
    Client& operator=(const Client&) = delete;

    // IConnectionPoint is left out of this table, so the point is reached only through
    // FindConnectionPoint and never by QueryInterface on the client.
    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID iid, void** object) override {
        return platform::ComQueryInterface(
            iid, object,
            {{IID_IRSClient, static_cast<IRSClient*>(this)},
             {IID_IConnectionPointContainer, static_cast<IConnectionPointContainer*>(this)},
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
    // Only IRSClient calls promise error information, although Fail also sets it on the
    // connection-point and collection paths.
    HRESULT STDMETHODCALLTYPE InterfaceSupportsErrorInfo(REFIID iid) override {
        return IsEqualGUID(iid, IID_IRSClient) ? S_OK : S_FALSE;
    }

    UNUSED_SLOT(3)
    UNUSED_SLOT(4)
    UNUSED_SLOT(5)
    UNUSED_SLOT(6)
    UNUSED_SLOT(9)
    UNUSED_SLOT(10)
    UNUSED_SLOT(11)
    UNUSED_SLOT(12)
    UNUSED_SLOT(13)

    HRESULT STDMETHODCALLTYPE raw_Connect(BSTR serverName) override {
        const std::u16string name(platform::BstrText(serverName));
        // An address whose port is not a number from 1 to 65535, such as "host:0" or "host:70000",
        // fails here before any old connection is touched.
        const auto address = simproto::ParseAddress(name);
        if (!address) {
            return Fail(E_INVALIDARG, u"Not a server address: " + name);
        }
        // Closing the old connection before opening the new one means two connections never run at
        // once, and a failed Open leaves the client unconnected rather than on the old server.
        connection_.reset();
        connection_ = standin::SimConnection::Open(
            *address, [shared = shared_](simproto::Job job) { Deliver(shared, std::move(job)); });
        if (!connection_) {
            return Fail(HRESULT_FROM_WIN32(1225),  // ERROR_CONNECTION_REFUSED
                        u"Cannot reach the recognition server at " + name);
        }
        return S_OK;
    }

    HRESULT STDMETHODCALLTYPE raw_GetWorkflows(IRSStringCollection** names) override {
        if (names == nullptr) {
            return E_POINTER;
        }
        *names = nullptr;
        std::vector<std::string_view> words;
        std::string answer;
        if (const HRESULT hr = Ask("WORKFLOWS", answer, words); FAILED(hr)) {
            return hr;
        }
        std::vector<Text> list;
        // Word 0 is "OK"; every later word must decode, so "OK =Intake -" gives two entries,
        // "Intake" and an absent text returned as a null BSTR, while one bad word fails the whole
        // call.
        for (std::size_t i = 1; i < words.size(); ++i) {
            const auto name = simproto::DecodeText(words[i]);
            if (!name) {
                return Fail(E_UNEXPECTED, u"Bad answer from the recognition server");
            }
            list.push_back(*name);
        }
        *names = new (std::nothrow) Strings(std::move(list));
        return *names == nullptr ? E_OUTOFMEMORY : S_OK;
    }

    HRESULT STDMETHODCALLTYPE raw_IsListening(BSTR workflow, VARIANT_BOOL* listening) override {
        if (listening == nullptr) {
            return E_POINTER;
        }
        std::vector<std::string_view> words;
        std::string answer;
        const std::string request =
            "LISTENING " + simproto::EncodeText(std::u16string(platform::BstrText(workflow)));
        if (const HRESULT hr = Ask(request, answer, words); FAILED(hr)) {
            return hr;
        }
        // Any second word other than "1", including "0", reads as false; on failure *listening is
        // left as it was.
        if (words.size() != 2) {
            return Fail(E_UNEXPECTED, u"Bad answer from the recognition server");
        }
        *listening = words[1] == "1" ? VARIANT_TRUE : VARIANT_FALSE;
        return S_OK;
    }

    HRESULT STDMETHODCALLTYPE raw_SetListening(BSTR workflow, VARIANT_BOOL value) override {
        // Only 0 and 1 are accepted; any other value, for example -1, fails with E_INVALIDARG
        // before anything is sent.
        if (value != 0 && value != 1) {
            return Fail(E_INVALIDARG, u"Listening is set with 1 or 0");
        }
        std::vector<std::string_view> words;
        std::string answer;
        const std::string request =
            "LISTEN " + simproto::EncodeText(std::u16string(platform::BstrText(workflow))) +
            (value == 1 ? " 1" : " 0");
        // Success needs only the leading OK; the rest of the answer is ignored.
        return Ask(request, answer, words);
    }

    HRESULT STDMETHODCALLTYPE EnumConnectionPoints(IEnumConnectionPoints** points) override {
        if (points != nullptr) {
            *points = nullptr;
        }
        return E_NOTIMPL;
    }
    HRESULT STDMETHODCALLTYPE FindConnectionPoint(REFIID iid, IConnectionPoint** point) override {
        if (point == nullptr) {
            return E_POINTER;
        }
        *point = nullptr;
        // IClientEvents is the only event interface; the client object itself is its single
        // connection point.
        if (!IsEqualGUID(iid, IID_IClientEvents)) {
            return CONNECT_E_NOCONNECTION;
        }
        *point = static_cast<IConnectionPoint*>(this);
        // The returned pointer is a new reference, which the caller releases.
        AddRef();
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE GetConnectionInterface(IID* iid) override {
        if (iid == nullptr) {
            return E_POINTER;
        }
        *iid = IID_IClientEvents;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE
    GetConnectionPointContainer(IConnectionPointContainer** container) override {
        if (container == nullptr) {
            return E_POINTER;
        }
        *container = static_cast<IConnectionPointContainer*>(this);
        AddRef();
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE Advise(IUnknown* sink, DWORD* cookie) override {
        if (sink == nullptr || cookie == nullptr) {
            return E_POINTER;
        }
        *cookie = 0;
        ComPtr<IClientEvents> events;
        if (FAILED(sink->QueryInterface(IID_IClientEvents, events.OutVoid())) || !events) {
            return CONNECT_E_CANNOTCONNECT;
        }
        std::lock_guard guard(shared_->lock);
        // The first Advise opens the port on its own thread, and that thread then receives every
        // job for every sink, including sinks advised later from other threads, until the last
        // Unadvise closes it.
        if (!shared_->port) {
            // Jobs reach the sinks through the queue of the subscribing thread.
            shared_->port = platform::ThreadMessagePort::Open();
            if (!shared_->port) {
                return E_FAIL;
            }
        }
        // Cookies start at 1 and only grow, so 0, the value written on failure, is never a valid
        // cookie.
        const DWORD assigned = ++lastCookie_;
        shared_->sinks.emplace(assigned, std::move(events));
        *cookie = assigned;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE Unadvise(DWORD cookie) override {
        // The removed sink and port are moved out under the lock but released and closed after it,
        // so a sink's Release or the port's Close never runs while the lock is held.
        std::shared_ptr<platform::ThreadMessagePort> closing;
        ComPtr<IClientEvents> released;
        {
            std::lock_guard guard(shared_->lock);
            const auto found = shared_->sinks.find(cookie);
            if (found == shared_->sinks.end()) {
                return CONNECT_E_NOCONNECTION;
            }
            released = std::move(found->second);
            shared_->sinks.erase(found);
            if (shared_->sinks.empty()) {
                // With the port gone, Deliver drops jobs until another Advise opens a new one.
                closing = std::move(shared_->port);
            }
        }
        if (closing) {
            closing->Close();
        }
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE EnumConnections(IEnumConnections** connections) override {
        if (connections != nullptr) {
            *connections = nullptr;
        }
        return E_NOTIMPL;
    }

  private:
    // What the connection's thread shares with the object's thread.
    struct Shared {
        // Guards port and sinks against the connection's thread, which reads port in Deliver.
        std::mutex lock;
        // Null while nobody is subscribed.
        std::shared_ptr<platform::ThreadMessagePort> port;
        std::map<DWORD, ComPtr<IClientEvents>> sinks;  // touched on the owning thread only
    };

    ~Client() {
        // With the connection gone, no Deliver runs afterwards; jobs already queued find Shared
        // expired once this object's shared_ is released, and RaiseJob drops them.
        connection_.reset();  // no job arrives after this
        std::shared_ptr<platform::ThreadMessagePort> port;
        std::map<DWORD, ComPtr<IClientEvents>> sinks;
        {
            std::lock_guard guard(shared_->lock);
            port = std::move(shared_->port);
            // Swapping the sinks out lets them be released outside the lock, when this local map
            // goes out of scope.
            sinks.swap(shared_->sinks);
        }
        if (port) {
            port->Close();
        }
    }

    // On the connection's thread: queue the job for the subscribing thread.
    static void Deliver(const std::shared_ptr<Shared>& shared, simproto::Job job) {
        // The job is moved into shared storage before taking the lock, keeping the locked section
        // short.
        auto data = std::make_shared<const simproto::Job>(std::move(job));
        std::lock_guard guard(shared->lock);
        if (!shared->port) {
            return;  // nobody subscribed: the job is not for us
        }
        // The posted call holds only a weak_ptr, so a queued job never keeps Shared alive after
        // the client is gone.
        shared->port->Post([weak = std::weak_ptr<Shared>(shared), data] { RaiseJob(weak, data); });
    }

    // On the subscribing thread, while it dispatches its messages.
    static void RaiseJob(const std::weak_ptr<Shared>& weak,
                         const std::shared_ptr<const simproto::Job>& data) {
        // Fails when the client was destroyed after the job was posted.
        const auto shared = weak.lock();
        if (!shared) {
            return;
        }
        // Sinks are copied under the lock and called without it, so a sink may Advise or Unadvise
        // from inside OnJobComplete without deadlocking on the non-recursive mutex.
        std::vector<ComPtr<IClientEvents>> sinks;
        {
            std::lock_guard guard(shared->lock);
            for (const auto& [cookie, sink] : shared->sinks) {
                sinks.push_back(sink);
            }
        }
        for (const auto& sink : sinks) {
            auto* job = new (std::nothrow) Job(data);
            if (job == nullptr) {
                // When allocation fails, this sink and every sink after it miss the job.
                return;
            }
            sink->raw_OnJobComplete(0, job);
            // Drops the creation reference; a sink that wants the job after its call must take its
            // own reference.
            job->Release();
        }
    }

    // The words are views into answer, so the caller keeps both alive together.
    HRESULT Ask(const std::string& request, std::string& answer,
                std::vector<std::string_view>& words) {
        if (!connection_) {
            return Fail(E_UNEXPECTED, u"Not connected to the recognition server");
        }
        const auto reply = connection_->Request(request);
        if (!reply) {
            return Fail(HRESULT_FROM_WIN32(1236),  // ERROR_CONNECTION_ABORTED
                        u"The recognition server does not answer");
        }
        answer = *reply;
        words = simproto::SplitWords(answer);
        // "ERR =no%20such" gives "The recognition server refused: no such"; a bare "ERR", an
        // undecodable reason or an empty line gives "(no reason)".
        if (words.empty() || words[0] != "OK") {
            Text message;
            if (words.size() >= 2) {
                if (const auto decoded = simproto::DecodeText(words[1])) {
                    message = *decoded;
                }
            }
            return Fail(E_FAIL,
                        u"The recognition server refused: " + message.value_or(u"(no reason)"));
        }
        return S_OK;
    }

    platform::ComRefCount refs_;
    // Made with the object and shared with the connection's callback and, through weak_ptrs, with
    // queued jobs.
    std::shared_ptr<Shared> shared_ = std::make_shared<Shared>();
    // Null until Connect succeeds; Ask fails while it is null.
    std::unique_ptr<standin::SimConnection> connection_;
    DWORD lastCookie_ = 0;
};

// A single static factory; its reference counting does nothing because it is never deleted.
class Factory final : public IClassFactory {
  public:
    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID iid, void** object) override {
        if (object == nullptr) {
            return E_POINTER;
        }
        if (IsEqualGUID(iid, IID_IUnknown) || IsEqualGUID(iid, IID_IClassFactory)) {
            *object = static_cast<IClassFactory*>(this);
            return S_OK;
        }
        *object = nullptr;
        return E_NOINTERFACE;
    }
    // One static factory for the life of the module.
    ULONG STDMETHODCALLTYPE AddRef() override { return 2; }
    ULONG STDMETHODCALLTYPE Release() override { return 1; }
    HRESULT STDMETHODCALLTYPE CreateInstance(IUnknown* outer, REFIID iid, void** object) override {
        if (object == nullptr) {
            return E_POINTER;
        }
        *object = nullptr;
        if (outer != nullptr) {
            return CLASS_E_NOAGGREGATION;
        }
        auto* client = new (std::nothrow) Client;
        if (client == nullptr) {
            return E_OUTOFMEMORY;
        }
        // Dropping the creation reference after the query deletes the client when the query fails,
        // and otherwise leaves the caller's reference as its only one.
        const HRESULT hr = client->QueryInterface(iid, object);
        client->Release();
        return hr;
    }
    HRESULT STDMETHODCALLTYPE LockServer(BOOL) override { return S_OK; }
};

}  // namespace

HRESULT StandInGetClassObject(REFCLSID clsid, REFIID iid, void** object) {
    if (object == nullptr) {
        return E_POINTER;
    }
    *object = nullptr;
    if (!IsEqualGUID(clsid, CLSID_RSClient)) {
        return CLASS_E_CLASSNOTAVAILABLE;
    }
    // Built on the first call; the language makes that initialisation thread-safe.
    static Factory factory;
    return factory.QueryInterface(iid, object);
}
