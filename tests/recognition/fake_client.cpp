/*
 * Implements the fake server's client object, its workflow-name collection, and the class factory
 * that creates clients. Each reads the one ServerState that Server() returns. Each call checks its
 * own failure switch in that state first, then reads or updates the workflows, the connected
 * server name or the advise bookkeeping there. A test therefore sets the state before the session
 * runs and inspects it afterwards. The client is its own connection point container and its own
 * single connection point; the factory is a static object reached through
 * GetFakeClientClassObject.
 */
#include "tests/recognition/fake_client.h"

#include "tests/recognition/fake_job.h"

namespace fakes {

namespace {

// One object behind four interfaces, deleted on its last release.
class Client final : public IRSClient,
                     public IConnectionPointContainer,
                     public IConnectionPoint,
                     public ISupportErrorInfo {
  public:
    // Counted in LiveObjects while alive; the destructor undoes it.
    Client() { ++LiveObjects(); }
    Client(const Client&) = delete;
    Client& operator=(const Client&) = delete;

    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID iid, void** object) override {
        // With noContainer set, the container entry holds nullptr instead of this object.
        return platform::ComQueryInterface(
            iid, object,
            {{IID_IRSClient, static_cast<IRSClient*>(this)},
             {IID_IConnectionPointContainer,
              Server().noContainer ? nullptr : static_cast<IConnectionPointContainer*>(this)},
             {IID_ISupportErrorInfo, static_cast<ISupportErrorInfo*>(this)}});
    }
    ULONG STDMETHODCALLTYPE AddRef() override { return refs_.Add(); }
    ULONG STDMETHODCALLTYPE Release() override {
        // The count is read before the delete, because the object is gone afterwards.
        const ULONG left = refs_.Drop();
        if (left == 0) {
            delete this;
        }
        return left;
    }
    HRESULT STDMETHODCALLTYPE InterfaceSupportsErrorInfo(REFIID iid) override {
        // Only IRSClient reports error information support, so failures on other interfaces raise
        // without it.
        return IsEqualGUID(iid, IID_IRSClient) ? S_OK : S_FALSE;
    }

    // The stubs fill slots 3 to 6 and 9 to 13; slots 7, 8, 14 and 15 are the implemented methods,
    // as the slot test expects.
    FAKE_SLOT(3)
    FAKE_SLOT(4)
    FAKE_SLOT(5)
    FAKE_SLOT(6)
    FAKE_SLOT(9)
    FAKE_SLOT(10)
    FAKE_SLOT(11)
    FAKE_SLOT(12)
    FAKE_SLOT(13)
    HRESULT STDMETHODCALLTYPE raw_Connect(BSTR serverName) override {
        // A failed connect carries error information through Fail; connectedTo is recorded only on
        // success.
        if (FAILED(Server().connectResult)) {
            return Fail(Server().connectResult, u"The server does not answer");
        }
        Server().connectedTo = platform::BstrText(serverName);
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE raw_GetWorkflows(IRSStringCollection** names) override {
        *names = nullptr;
        if (FAILED(Server().workflowsResult)) {
            // Unlike connect, this failure sets no error information.
            return Server().workflowsResult;
        }
        if (!Server().workflowsNull) {
            *names = new Names;
        }
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE raw_IsListening(BSTR workflow, VARIANT_BOOL* listening) override {
        if (FAILED(Server().isListeningResult)) {
            return Fail(Server().isListeningResult, u"Listening state unknown");
        }
        // Workflow names are compared exactly, case included.
        auto* entry = Find(workflow);
        if (entry == nullptr) {
            return Fail(E_INVALIDARG, u"No such workflow");
        }
        *listening = entry->second ? VARIANT_TRUE : VARIANT_FALSE;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE raw_SetListening(BSTR workflow, VARIANT_BOOL value) override {
        auto* entry = Find(workflow);
        // Only 0 and 1 are accepted as the value; any other value, or an unknown workflow, fails
        // with error information.
        if (entry == nullptr || (value != 0 && value != 1)) {
            return Fail(E_INVALIDARG, u"Bad listening request");
        }
        entry->second = value == 1;
        return S_OK;
    }

    HRESULT STDMETHODCALLTYPE EnumConnectionPoints(IEnumConnectionPoints**) override {
        return E_NOTIMPL;
    }
    HRESULT STDMETHODCALLTYPE FindConnectionPoint(REFIID iid, IConnectionPoint** point) override {
        *point = nullptr;
        // Only the IClientEvents point exists, and noConnectionPoint removes even that.
        if (Server().noConnectionPoint || !IsEqualGUID(iid, IID_IClientEvents)) {
            return CONNECT_E_NOCONNECTION;
        }
        *point = this;
        // The client itself is the point; the reference is the caller's.
        AddRef();
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE GetConnectionInterface(IID* iid) override {
        *iid = IID_IClientEvents;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE
    GetConnectionPointContainer(IConnectionPointContainer** container) override {
        *container = this;
        AddRef();
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE Advise(IUnknown* sink, DWORD* cookie) override {
        *cookie = 0;
        if (FAILED(Server().adviseResult)) {
            return Server().adviseResult;
        }
        if (Server().sink) {
            // Only one sink at a time.
            return CONNECT_E_ADVISELIMIT;
        }
        platform::ComPtr<IClientEvents> events;
        // The reference this query takes moves into the state and is held until Unadvise.
        if (FAILED(sink->QueryInterface(IID_IClientEvents, events.OutVoid()))) {
            return CONNECT_E_CANNOTCONNECT;
        }
        Server().sink = std::move(events);
        ++Server().advises;
        *cookie = Server().lastCookie = 0x5100 + static_cast<DWORD>(Server().advises);
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE Unadvise(DWORD cookie) override {
        // Every call is counted and its cookie recorded, failing ones too, so a test can check
        // what was passed.
        ++Server().unadvises;
        Server().unadvisedCookie = cookie;
        // Only the latest advise's cookie, while a sink is held, disconnects.
        if (cookie != Server().lastCookie || !Server().sink) {
            return CONNECT_E_NOCONNECTION;
        }
        Server().sink.Reset();
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE EnumConnections(IEnumConnections**) override { return E_NOTIMPL; }

  private:
    // The workflow names, read at the moment they are asked for.
    class Names final : public FakeObject<IRSStringCollection> {
      public:
        Names() : FakeObject(IID_IRSStringCollection) {}
        FAKE_SLOT(3)
        FAKE_SLOT(4)
        FAKE_SLOT(5)
        FAKE_SLOT(6)
        FAKE_SLOT(7)
        HRESULT STDMETHODCALLTYPE raw_GetCount(LONG* count) override {
            // The count is read from the live workflows at each call, so a change between GetCount
            // and GetItem shows.
            if (FAILED(Server().countResult)) {
                return Server().countResult;
            }
            *count = static_cast<LONG>(Server().workflows.size());
            return S_OK;
        }
        HRESULT STDMETHODCALLTYPE raw_GetItem(LONG index, BSTR* text) override {
            // The default of -1 matches no index.
            if (index == Server().failItemAt) {
                return Fail(DISP_E_BADINDEX, u"The list changed");
            }
            *text = platform::Bstr::FromText(
                        Server().workflows.at(static_cast<std::size_t>(index)).first)
                        .Detach();
            return S_OK;
        }
    };

    ~Client() { --LiveObjects(); }

    // Returns a pointer into Server().workflows; it stays valid only while the vector is not
    // resized.
    static std::pair<std::u16string, bool>* Find(BSTR workflow) {
        for (auto& entry : Server().workflows) {
            if (entry.first == platform::BstrText(workflow)) {
                return &entry;
            }
        }
        return nullptr;
    }

    platform::ComRefCount refs_;
};

// A static factory, never deleted.
class Factory final : public IClassFactory {
  public:
    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID iid, void** object) override {
        if (IsEqualGUID(iid, IID_IUnknown) || IsEqualGUID(iid, IID_IClassFactory)) {
            *object = static_cast<IClassFactory*>(this);
            // No reference is taken, because the count means nothing.
            return S_OK;
        }
        *object = nullptr;
        return E_NOINTERFACE;
    }
    // A static object: its count means nothing.
    ULONG STDMETHODCALLTYPE AddRef() override { return 2; }
    ULONG STDMETHODCALLTYPE Release() override { return 1; }
    HRESULT STDMETHODCALLTYPE CreateInstance(IUnknown* outer, REFIID iid, void** object) override {
        *object = nullptr;
        if (outer != nullptr) {
            // Aggregation is refused before any client is made.
            return CLASS_E_NOAGGREGATION;
        }
        if (FAILED(Server().createResult)) {
            return Server().createResult;
        }
        // Attach adopts the new client without adding a reference. That reference is dropped when
        // client leaves scope, so the caller keeps only the one QueryInterface gives, and a failed
        // query leaves nothing alive.
        const platform::ComPtr<Client> client = platform::ComPtr<Client>::Attach(new Client);
        return client->QueryInterface(iid, object);
    }
    HRESULT STDMETHODCALLTYPE LockServer(BOOL) override { return S_OK; }
};

}  // namespace

ServerState& Server() {
    // A function-local static: one state per process, made on first use.
    static ServerState state;
    return state;
}

IClassFactory* FakeFactory() {
    static Factory factory;
    return &factory;
}

HRESULT GetFakeClientClassObject(REFCLSID clsid, REFIID iid, void** object) {
    // Any other class id is refused and the out pointer cleared.
    if (!IsEqualGUID(clsid, CLSID_RSClient)) {
        *object = nullptr;
        return CLASS_E_CLASSNOTAVAILABLE;
    }
    return FakeFactory()->QueryInterface(iid, object);
}

}  // namespace fakes
