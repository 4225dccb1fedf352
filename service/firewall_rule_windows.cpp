// The rule in the Windows Firewall, through its policy object (INetFwPolicy2),
// as the system's own tools make one.
#include "service/firewall_rule.h"

#include "platform/com.h"
#include "service/control_failure_windows.h"
#include "service/service_identity.h"

#include <cstdio>
#include <netfw.h>
#include <string>
#include <windows.h>

namespace {

using platform::Bstr;
using platform::ComPtr;

// The classes of netfw.h, which the import libraries do not define.
constexpr CLSID kNetFwPolicy2 = {
    0xe2b3c97f, 0x6ae1, 0x41ac, {0x81, 0x7a, 0xf6, 0xf9, 0x21, 0x66, 0xd7, 0xdd}};
constexpr CLSID kNetFwRule = {
    0x2c5bc43e, 0x3369, 0x4c33, {0xab, 0x0c, 0xbe, 0x94, 0x69, 0x67, 0x7a, 0xf4}};

// Formats the code as eight upper-case hex digits after 0x, for example 0x80070005; those ten
// characters and the terminator fit the buffer.
ControlResult ComFailure(std::string_view what, HRESULT hr) {
    char code[16];
    std::snprintf(code, sizeof code, "0x%08lX", static_cast<unsigned long>(hr));
    return ControlFailure(what, hr, code);
}

// COM on this thread for as long as the object lives; a thread already in
// another apartment keeps it.
class ComApartment {
  public:
    // CoInitializeEx also returns S_FALSE when this thread already has a single-threaded
    // apartment; that counts as success and is balanced by CoUninitialize just like S_OK.
    ComApartment() : hr_(CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED)) {}
    ComApartment(const ComApartment&) = delete;
    ComApartment& operator=(const ComApartment&) = delete;
    // Only a successful initialisation is undone; RPC_E_CHANGED_MODE added no reference to
    // release.
    ~ComApartment() {
        if (SUCCEEDED(hr_)) {
            CoUninitialize();
        }
    }
    // RPC_E_CHANGED_MODE means the thread is already in a multithreaded apartment; COM still works
    // there, so the caller goes ahead in that apartment.
    bool usable() const { return SUCCEEDED(hr_) || hr_ == RPC_E_CHANGED_MODE; }
    HRESULT result() const { return hr_; }

  private:
    HRESULT hr_;
};

// The firewall's rules, or the failure to reach them.
ControlResult OpenRules(ComPtr<INetFwRules>& rules) {
    ComPtr<INetFwPolicy2> policy;
    // The policy object is created in-process; get_Rules then hands its rule collection to the
    // caller through rules.
    HRESULT hr = CoCreateInstance(kNetFwPolicy2, nullptr, CLSCTX_INPROC_SERVER,
                                  __uuidof(INetFwPolicy2), policy.OutVoid());
    if (FAILED(hr)) {
        return ComFailure("cannot reach the Windows Firewall", hr);
    }
    hr = policy->get_Rules(rules.Out());
    // A null collection returned with a success code still fails, reported with that success code.
    if (FAILED(hr) || !rules) {
        return ComFailure("cannot read the Windows Firewall's rules", hr);
    }
    return ControlResult::Success();
}

// Each property of the rule in turn; the first that cannot be set fails.
ControlResult DescribeRule(INetFwRule& rule, const FirewallRule& wanted,
                           std::u16string_view program, const Bstr& name) {
    // Each string becomes a BSTR here and stays alive until every put_ call below has run.
    const Bstr description = Bstr::FromText(u"Lets the search core reach the access port of the " +
                                            std::u16string(AGENT_SERVICE_DISPLAY_NAME) +
                                            u" from the addresses of AllowedClients.");
    const Bstr application = Bstr::FromText(program);
    const Bstr port = Bstr::FromText(platform::Utf8ToUtf16(std::to_string(wanted.port)));
    const Bstr remote = Bstr::FromText(wanted.remoteAddresses);
    // Every put_ call runs while the array is built, in the written order, whatever the earlier
    // ones returned; the loop then reports the first failure in that order.
    const std::pair<const char*, HRESULT> steps[] = {
        {"name", rule.put_Name(name.Get())},
        {"description", rule.put_Description(description.Get())},
        {"program", rule.put_ApplicationName(application.Get())},
        {"protocol", rule.put_Protocol(NET_FW_IP_PROTOCOL_TCP)},
        {"port", rule.put_LocalPorts(port.Get())},
        {"remote addresses", rule.put_RemoteAddresses(remote.Get())},
        {"direction", rule.put_Direction(NET_FW_RULE_DIR_IN)},
        {"action", rule.put_Action(NET_FW_ACTION_ALLOW)},
        {"profiles", rule.put_Profiles(NET_FW_PROFILE2_ALL)},
        {"state", rule.put_Enabled(VARIANT_TRUE)},
    };
    for (const auto& [what, hr] : steps) {
        if (FAILED(hr)) {
            return ComFailure(std::string("cannot set the firewall rule's ") + what, hr);
        }
    }
    return ControlResult::Success();
}

}  // namespace

ControlResult SetFirewallRule(const FirewallRule& wanted, std::u16string_view program) {
    // COM stays initialised until return, after every COM pointer below has been released, since
    // those are declared later and destroyed first.
    const ComApartment apartment;
    if (!apartment.usable()) {
        return ComFailure("cannot initialise COM", apartment.result());
    }
    ComPtr<INetFwRules> rules;
    if (ControlResult opened = OpenRules(rules); !opened) {
        return opened;
    }
    ComPtr<INetFwRule> rule;
    HRESULT hr = CoCreateInstance(kNetFwRule, nullptr, CLSCTX_INPROC_SERVER, __uuidof(INetFwRule),
                                  rule.OutVoid());
    if (FAILED(hr)) {
        return ComFailure("cannot make a firewall rule", hr);
    }
    // The new rule is fully described before anything is removed, so a property that cannot be set
    // leaves the existing rule untouched.
    const Bstr name = Bstr::FromText(AGENT_FIREWALL_RULE_NAME);
    if (ControlResult described = DescribeRule(*rule.Get(), wanted, program, name); !described) {
        return described;
    }
    // One rule of that name: the one from an earlier -install goes first (a
    // rule that is not there is nothing to remove).
    (void)rules->Remove(name.Get());
    hr = rules->Add(rule.Get());
    if (FAILED(hr)) {
        return ComFailure("cannot add the firewall rule", hr);
    }
    return ControlResult::Success();
}

ControlResult RemoveFirewallRule() {
    const ComApartment apartment;
    if (!apartment.usable()) {
        return ComFailure("cannot initialise COM", apartment.result());
    }
    ComPtr<INetFwRules> rules;
    if (ControlResult opened = OpenRules(rules); !opened) {
        return opened;
    }
    const Bstr name = Bstr::FromText(AGENT_FIREWALL_RULE_NAME);
    ComPtr<INetFwRule> existing;
    // Item fails when no rule has the name; that case, like a null result, counts as success, so
    // -uninstall also works where the rule was never added.
    if (FAILED(rules->Item(name.Get(), existing.Out())) || !existing) {
        return ControlResult::Success();
    }
    if (const HRESULT hr = rules->Remove(name.Get()); FAILED(hr)) {
        return ComFailure("cannot remove the firewall rule", hr);
    }
    return ControlResult::Success();
}
