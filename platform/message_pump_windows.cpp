/*
 * Gives each port a message-only window on the thread that opened it. Post queues a task and posts
 * one kTaskMessage to that window. The window procedure, reached through DispatchThreadMessages,
 * runs one queued task per message. The port pointer is kept in the window's GWLP_USERDATA, and
 * WaitThreadMessage waits on the thread's input queue.
 */
#include "platform/message_pump.h"

#include <windows.h>

#include <deque>
#include <mutex>
#include <utility>

namespace platform {

namespace {

constexpr UINT kTaskMessage = WM_APP + 0x51;
constexpr wchar_t kWindowClass[] = L"QuorvaneThreadMessagePort";

// The module that holds this code: the window class is registered under it,
// so that another module with its own copy of this file (the stand-in DLL
// beside the executable) registers a class of its own.
HINSTANCE ThisModule() {
    HMODULE module = nullptr;
    // The address of a function in this module identifies the module; the
    // unchanged-reference-count flag means no module handle has to be released.
    GetModuleHandleExW(
        GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
        reinterpret_cast<LPCWSTR>(&ThisModule), &module);
    return module;
}

// A message-only window of the owning thread: a posted message reaches its
// window procedure on that thread, during DispatchMessage.
class Port final : public ThreadMessagePort, public std::enable_shared_from_this<Port> {
  public:
    bool Create() {
        static std::once_flag registered;
        std::call_once(registered, [] {
            WNDCLASSEXW windowClass{};
            windowClass.cbSize = sizeof windowClass;
            windowClass.lpfnWndProc = &Port::WindowProc;
            windowClass.hInstance = ThisModule();
            windowClass.lpszClassName = kWindowClass;
            RegisterClassExW(&windowClass);
        });
        // HWND_MESSAGE makes a window that only receives messages; because it is created on this
        // thread, its messages are dispatched only here.
        window_ = CreateWindowExW(0, kWindowClass, L"", 0, 0, 0, 0, 0, HWND_MESSAGE, nullptr,
                                  ThisModule(), nullptr);
        if (window_ == nullptr) {
            return false;
        }
        SetWindowLongPtrW(window_, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(this));
        return true;
    }

    ~Port() override { Close(); }

    bool Post(std::function<void()> task) override {
        std::lock_guard guard(lock_);
        if (window_ == nullptr) {
            return false;
        }
        tasks_.push_back(std::move(task));
        // Posted while the lock is held, so the owner's RunOne cannot take the lock before the
        // task is queued. On failure, pop_back removes exactly the task just added, keeping one
        // message per task.
        if (!PostMessageW(window_, kTaskMessage, 0, 0)) {
            tasks_.pop_back();
            return false;
        }
        return true;
    }

    void Close() override {
        HWND window = nullptr;
        std::deque<std::function<void()>> dropped;
        {
            std::lock_guard guard(lock_);
            window = std::exchange(window_, nullptr);
            dropped.swap(tasks_);
        }
        if (window != nullptr) {
            SetWindowLongPtrW(window, GWLP_USERDATA, 0);
            DestroyWindow(window);
        }
    }

  private:
    static LRESULT CALLBACK WindowProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
        if (message == kTaskMessage) {
            auto* port = reinterpret_cast<Port*>(GetWindowLongPtrW(window, GWLP_USERDATA));
            if (port != nullptr) {
                // A task may close the port and drop the last other reference.
                const auto keep = port->weak_from_this().lock();
                if (keep) {
                    keep->RunOne();
                }
            }
            return 0;
        }
        return DefWindowProcW(window, message, wParam, lParam);
    }

    void RunOne() {
        std::function<void()> task;
        {
            std::lock_guard guard(lock_);
            // The task runs after the lock is released, so it may Post to or Close this same port.
            if (window_ == nullptr || tasks_.empty()) {
                return;
            }
            task = std::move(tasks_.front());
            tasks_.pop_front();
        }
        task();
    }

    std::mutex lock_;
    HWND window_ = nullptr;
    std::deque<std::function<void()>> tasks_;
};

}  // namespace

std::shared_ptr<ThreadMessagePort> ThreadMessagePort::Open() {
    auto port = std::make_shared<Port>();
    if (!port->Create()) {
        return nullptr;
    }
    return port;
}

void DispatchThreadMessages() {
    MSG message;
    // A null window filter takes the messages of every window of the thread, and thread messages
    // too.
    while (PeekMessageW(&message, nullptr, 0, 0, PM_REMOVE)) {
        DispatchMessageW(&message);
    }
}

bool WaitThreadMessage(std::chrono::milliseconds timeout) {
    MSG message;
    // A message already in the queue returns true at once. MWMO_INPUTAVAILABLE also wakes for
    // input that was seen but not removed. With no handles given, WAIT_OBJECT_0 means input
    // arrived.
    if (PeekMessageW(&message, nullptr, 0, 0, PM_NOREMOVE)) {
        return true;
    }
    const DWORD result = MsgWaitForMultipleObjectsEx(
        0, nullptr, static_cast<DWORD>(timeout.count()), QS_ALLINPUT, MWMO_INPUTAVAILABLE);
    return result == WAIT_OBJECT_0;
}

}  // namespace platform
