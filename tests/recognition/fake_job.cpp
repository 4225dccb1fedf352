/*
 * Builds the fake job's object tree from a JobPlan: the job hands out an item collection, and each
 * item hands out its source, password and result-file collection. Every object is a FakeObject, so
 * it counts in LiveObjects until its last release. Each getter builds a fresh object or BSTR that
 * the caller owns. Fail sets the thread's error information before it returns a failure, as a
 * failing server object would.
 */
#include "tests/recognition/fake_job.h"

namespace fakes {

namespace {

BSTR Copy(const Text& text) {
    // A nullopt text becomes a null BSTR; Detach passes ownership to the caller.
    return text ? platform::Bstr::FromText(*text).Detach() : nullptr;
}

class Strings final : public FakeObject<IRSStringCollection> {
  public:
    explicit Strings(std::vector<Text> strings)
        : FakeObject(IID_IRSStringCollection), strings_(std::move(strings)) {}
    FAKE_SLOT(3)
    FAKE_SLOT(4)
    FAKE_SLOT(5)
    FAKE_SLOT(6)
    FAKE_SLOT(7)
    HRESULT STDMETHODCALLTYPE raw_GetCount(LONG* count) override {
        *count = static_cast<LONG>(strings_.size());
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE raw_GetItem(LONG index, BSTR* text) override {
        // Negative and too-large indices both get DISP_E_BADINDEX, without error information.
        if (index < 0 || static_cast<std::size_t>(index) >= strings_.size()) {
            return DISP_E_BADINDEX;
        }
        *text = Copy(strings_[static_cast<std::size_t>(index)]);
        return S_OK;
    }

  private:
    std::vector<Text> strings_;
};

class Item final : public FakeObject<IRSJobItem> {
  public:
    explicit Item(ItemPlan plan) : FakeObject(IID_IRSJobItem), plan_(std::move(plan)) {}
    // The stubs leave slots 7, 9 and 11 to the methods below.
    FAKE_SLOT(3)
    FAKE_SLOT(4)
    FAKE_SLOT(5)
    FAKE_SLOT(6)
    FAKE_SLOT(8)
    FAKE_SLOT(10)
    HRESULT STDMETHODCALLTYPE raw_GetSourceFile(BSTR* path) override {
        *path = Copy(plan_.source);
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE raw_GetPassword(BSTR* password) override {
        *password = Copy(plan_.password);
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE raw_GetResultFiles(IRSStringCollection** paths) override {
        *paths = nullptr;
        // failResultFiles wins over any results in the plan.
        if (plan_.failResultFiles) {
            return Fail(E_FAIL, u"Result files are not available");
        }
        // With no results the call succeeds with a null collection, which differs from an empty
        // one.
        if (plan_.results) {
            *paths = MakeStrings(*plan_.results);
        }
        return S_OK;
    }

  private:
    ItemPlan plan_;
};

class Items final : public FakeObject<IRSJobItems> {
  public:
    explicit Items(std::vector<std::optional<ItemPlan>> items)
        : FakeObject(IID_IRSJobItems), items_(std::move(items)) {}
    FAKE_SLOT(3)
    FAKE_SLOT(4)
    FAKE_SLOT(5)
    FAKE_SLOT(6)
    FAKE_SLOT(7)
    HRESULT STDMETHODCALLTYPE raw_GetCount(LONG* count) override {
        *count = static_cast<LONG>(items_.size());
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE raw_GetItem(LONG index, IRSJobItem** item) override {
        if (index < 0 || static_cast<std::size_t>(index) >= items_.size()) {
            return DISP_E_BADINDEX;
        }
        const auto& plan = items_[static_cast<std::size_t>(index)];
        *item = plan ? new Item(*plan) : nullptr;
        return S_OK;
    }

  private:
    std::vector<std::optional<ItemPlan>> items_;
};

class Job final : public FakeObject<IRSJob> {
  public:
    explicit Job(JobPlan plan) : FakeObject(IID_IRSJob), plan_(std::move(plan)) {}
    FAKE_SLOT(3)
    FAKE_SLOT(4)
    FAKE_SLOT(5)
    FAKE_SLOT(6)
    FAKE_SLOT(7)
    FAKE_SLOT(8)
    FAKE_SLOT(9)
    FAKE_SLOT(11)
    HRESULT STDMETHODCALLTYPE raw_GetFlag(VARIANT_BOOL* flag) override {
        *flag = plan_.flag ? VARIANT_TRUE : VARIANT_FALSE;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE raw_GetItems(IRSJobItems** items) override {
        *items = plan_.noItemsCollection ? nullptr : new Items(plan_.items);
        return S_OK;
    }

  private:
    JobPlan plan_;
};

}  // namespace

std::atomic<int>& LiveObjects() {
    // One counter shared by every fake, the client included.
    static std::atomic<int> live{0};
    return live;
}

HRESULT Fail(HRESULT hr, const char16_t* description) {
    platform::ComPtr<ICreateErrorInfo> create;
    // If CreateErrorInfo fails, hr is still returned, only without error information.
    if (SUCCEEDED(CreateErrorInfo(create.Out()))) {
        std::u16string source = u"FakeRecognitionServer";
        std::u16string text = description;
        create->SetSource(const_cast<OLECHAR*>(platform::U16ToOle(source.c_str())));
        create->SetDescription(const_cast<OLECHAR*>(platform::U16ToOle(text.c_str())));
        platform::ComPtr<IErrorInfo> info;
        create->QueryInterface(IID_IErrorInfo, info.OutVoid());
        SetErrorInfo(0, info.Get());
    }
    return hr;
}

IRSJob* MakeJob(const JobPlan& plan) {
    // The job keeps its own copy of the plan.
    return new Job(plan);
}

IRSStringCollection* MakeStrings(const std::vector<Text>& strings) {
    return new Strings(strings);
}

}  // namespace fakes
