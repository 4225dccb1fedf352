// -install, -uninstall and ServiceFilePath against the Service Control Manager.
#include "common/config/config.h"
#include "platform/event_log.h"
#include "service/service_control.h"
#include "platform/windows_text.h"
#include "service/service_identity.h"
#include "tests/support/test_support.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cwchar>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>
#include <windows.h>

namespace {

using platform::AsU16;
using testsupport::RunProcess;
using testsupport::TempDir;

// What the Service Control Manager reports about the agent's service. The defaults stay when the
// service or a query is missing, and installed turns true only after QueryServiceConfigW succeeds.
struct ServiceConfig {
    bool installed = false;
    DWORD type = 0;
    DWORD startType = 0;
    DWORD errorControl = 0;
    std::u16string commandLine;
    std::u16string displayName;
    std::u16string description;
    std::u16string dependencies;  // names separated by '|'
    DWORD resetPeriod = 0;
    // Copied out of the query buffer so the actions outlive it.
    std::vector<SC_ACTION> actions;
    bool failureActionsOnNonCrash = true;  // as read, where the manager has the setting
    std::optional<bool> delayedAutoStart;  // where the manager has the setting
    // Stays 0 when the preshutdown query fails.
    DWORD preshutdownTimeout = 0;
};

// QueryServiceConfig2W for one level into a buffer of the size it asks for.
template <typename Info>
bool QueryConfig2(SC_HANDLE service, DWORD level, std::vector<BYTE>& buffer) {
    // The first call, with no buffer, only learns the size the data needs. The second call fetches
    // the data into a buffer of that size.
    DWORD needed = 0;
    QueryServiceConfig2W(service, level, nullptr, 0, &needed);
    // Taking at least sizeof(Info) keeps the cast in the caller inside the buffer, even when the
    // probe reports 0. assign also re-zeroes the one buffer that every level reuses.
    buffer.assign(std::max<std::size_t>(needed, sizeof(Info)), 0);
    return QueryServiceConfig2W(service, level, buffer.data(), static_cast<DWORD>(buffer.size()),
                                &needed) != FALSE;
}

void ReadRecoveryAndShutdown(SC_HANDLE service, ServiceConfig& out) {
    std::vector<BYTE> buffer;
    if (QueryConfig2<SERVICE_FAILURE_ACTIONSW>(service, SERVICE_CONFIG_FAILURE_ACTIONS, buffer)) {
        // lpsaActions points into this same buffer, so the actions are copied before the next
        // query overwrites it.
        const auto* failure = reinterpret_cast<const SERVICE_FAILURE_ACTIONSW*>(buffer.data());
        out.resetPeriod = failure->dwResetPeriod;
        // A null pointer means no actions are set, and out.actions stays empty.
        if (failure->lpsaActions != nullptr) {
            out.actions.assign(failure->lpsaActions, failure->lpsaActions + failure->cActions);
        }
    }
    if (QueryConfig2<SERVICE_FAILURE_ACTIONS_FLAG>(service, SERVICE_CONFIG_FAILURE_ACTIONS_FLAG,
                                                   buffer)) {
        out.failureActionsOnNonCrash =
            reinterpret_cast<const SERVICE_FAILURE_ACTIONS_FLAG*>(buffer.data())
                ->fFailureActionsOnNonCrashFailures != FALSE;
    }
    // delayedAutoStart is set only when this query succeeds. Otherwise it stays nullopt, which
    // ExpectRecoveryAndShutdown reads as "not kept".
    if (QueryConfig2<SERVICE_DELAYED_AUTO_START_INFO>(
            service, SERVICE_CONFIG_DELAYED_AUTO_START_INFO, buffer)) {
        out.delayedAutoStart =
            reinterpret_cast<const SERVICE_DELAYED_AUTO_START_INFO*>(buffer.data())
                ->fDelayedAutostart != FALSE;
    }
    if (QueryConfig2<SERVICE_PRESHUTDOWN_INFO>(service, SERVICE_CONFIG_PRESHUTDOWN_INFO, buffer)) {
        out.preshutdownTimeout =
            reinterpret_cast<const SERVICE_PRESHUTDOWN_INFO*>(buffer.data())->dwPreshutdownTimeout;
    }
}

ServiceConfig QueryConfig() {
    ServiceConfig out;
    // Connect access is enough to open the service for querying. If the manager cannot be opened,
    // the result keeps installed false.
    SC_HANDLE manager = OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CONNECT);
    if (manager == nullptr) {
        return out;
    }
    const std::u16string name(AGENT_SERVICE_NAME);
    SC_HANDLE service = OpenServiceW(manager, platform::AsWide(name.c_str()), SERVICE_QUERY_CONFIG);
    if (service != nullptr) {
        DWORD needed = 0;
        QueryServiceConfigW(service, nullptr, 0, &needed);
        std::vector<BYTE> buffer(needed);
        // The strings config points at live in the buffer, so each one is converted to a u16string
        // before the buffer goes away.
        auto* config = reinterpret_cast<QUERY_SERVICE_CONFIGW*>(buffer.data());
        if (QueryServiceConfigW(service, config, needed, &needed)) {
            out.installed = true;
            out.type = config->dwServiceType;
            out.startType = config->dwStartType;
            out.errorControl = config->dwErrorControl;
            out.commandLine = AsU16(config->lpBinaryPathName);
            out.displayName = AsU16(config->lpDisplayName);
            // lpDependencies is a list of NUL-terminated names that ends with an empty name. Each
            // step skips a name and its NUL. "RpcSs\0\0" yields "RpcSs"; two names yield "A|B".
            for (const wchar_t* dependency = config->lpDependencies;
                 dependency != nullptr && *dependency != L'\0';
                 dependency += std::wcslen(dependency) + 1) {
                if (!out.dependencies.empty()) {
                    out.dependencies += u'|';
                }
                out.dependencies += AsU16(dependency);
            }
        }
        // This runs even when the main query failed, because each level is queried on its own.
        ReadRecoveryAndShutdown(service, out);
        needed = 0;
        QueryServiceConfig2W(service, SERVICE_CONFIG_DESCRIPTION, nullptr, 0, &needed);
        std::vector<BYTE> descBuffer(needed);
        auto* description = reinterpret_cast<SERVICE_DESCRIPTIONW*>(descBuffer.data());
        // A needed of 0 means the probe failed, and the description pointer is null when none is
        // set. Either way, description stays empty.
        if (needed != 0 &&
            QueryServiceConfig2W(service, SERVICE_CONFIG_DESCRIPTION, descBuffer.data(), needed,
                                 &needed) &&
            description->lpDescription != nullptr) {
            out.description = AsU16(description->lpDescription);
        }
        // The service handle is closed before the manager handle it was opened from.
        CloseServiceHandle(service);
    }
    CloseServiceHandle(manager);
    return out;
}

std::u16string ReadServiceFilePath() {
    std::u16string buffer(CONFIG_PATH_CAPACITY, u'\0');
    // An unreadable value comes back as an empty string, which the tests read as "no path
    // recorded".
    if (!ReadRegString(CONFIG_SERVICE_FILE_PATH, buffer)) {
        return {};
    }
    // Copying through c_str() cuts the string at the first NUL, dropping the padding of the
    // capacity-sized buffer.
    return buffer.c_str();
}

// Restart after a minute, three times, the count reset after a day, also for
// a non-zero exit code; the dependency on the RPC service; delayed start for
// the automatic mode; a preshutdown time-out that covers the stop sequence.
// Wine's manager keeps neither failure actions nor dependencies (it takes
// the calls and answers with nothing): there only what it keeps is checked.
bool RunningUnderWine() {
    const HMODULE ntdll = GetModuleHandleW(L"ntdll.dll");
    // Looks up Wine's own version export in ntdll. Windows' ntdll has no such export.
    return ntdll != nullptr && GetProcAddress(ntdll, "wine_get_version") != nullptr;
}

// Under Wine, dependencies, actions and delayed start are checked only when the manager reports
// them. failureActionsOnNonCrash defaults to true, so its check also passes where the flag query
// fails. The preshutdown time-out is checked everywhere.
void ExpectRecoveryAndShutdown(const ServiceConfig& config, bool automatic) {
    const bool wine = RunningUnderWine();
    if (!wine || !config.dependencies.empty()) {
        EXPECT_EQ(config.dependencies, u"RpcSs");
    }
    if (wine && config.actions.empty()) {
        EXPECT_EQ(config.resetPeriod, 0u);
    } else {
        EXPECT_EQ(config.resetPeriod, 86400u);
        // On a wrong count, ASSERT returns from this helper, which skips the per-action checks
        // below.
        ASSERT_EQ(config.actions.size(), 3u);
    }
    for (const SC_ACTION& action : config.actions) {
        EXPECT_EQ(action.Type, SC_ACTION_RESTART);
        EXPECT_EQ(action.Delay, 60000u);
    }
    EXPECT_TRUE(config.failureActionsOnNonCrash);
    if (!wine || config.delayedAutoStart.has_value()) {
        // Delayed start must be on for automatic start and off for demand start.
        EXPECT_EQ(config.delayedAutoStart, automatic);
    }
    EXPECT_EQ(config.preshutdownTimeout, AGENT_PRESHUTDOWN_TIMEOUT_MS);
}

class ServiceInstall : public ::testing::Test {
  protected:
    // Removing any registration left from an earlier run makes each test start from "not
    // installed".
    void SetUp() override {
        Uninstall(testsupport::AgentExecutable());
        ASSERT_FALSE(QueryConfig().installed);
    }
    void TearDown() override { Uninstall(testsupport::AgentExecutable()); }

    // Removal must exit 0 quietly even when nothing is installed, since SetUp runs it before any
    // install.
    static void Uninstall(const std::filesystem::path& exe) {
        const auto result = RunProcess(exe, {u"-uninstall"});
        EXPECT_EQ(result.exitCode, 0);
        EXPECT_EQ(result.output, "");
    }

    TempDir dir_;
    testsupport::ScopedConfigStore store_{dir_.path() / "store"};
};

TEST_F(ServiceInstall, InstallRegistersTheServiceAsTheManagerReportsIt) {
    const auto exe = testsupport::AgentExecutable();
    // The upper-case option must be accepted, and with no second argument the start type is
    // automatic.
    const auto result = RunProcess(exe, {u"-INSTALL"});
    EXPECT_EQ(result.exitCode, 0);
    EXPECT_EQ(result.output, "");

    const ServiceConfig config = QueryConfig();
    ASSERT_TRUE(config.installed);
    EXPECT_EQ(config.type, static_cast<DWORD>(SERVICE_WIN32_OWN_PROCESS));
    EXPECT_EQ(config.startType, static_cast<DWORD>(SERVICE_AUTO_START));
    EXPECT_EQ(config.errorControl, static_cast<DWORD>(SERVICE_ERROR_NORMAL));
    // The manager's command line is the executable path in quotes, even when it has no spaces.
    // ServiceFilePath holds the bare path.
    EXPECT_EQ(config.commandLine, u"\"" + exe.u16string() + u"\"");
    EXPECT_EQ(config.displayName, AGENT_SERVICE_DISPLAY_NAME);
    EXPECT_EQ(config.description, AGENT_SERVICE_DESCRIPTION);
    EXPECT_EQ(ReadServiceFilePath(), exe.u16string());
    ExpectRecoveryAndShutdown(config, true);
    EXPECT_TRUE(platform::EventSourceInstalled(AGENT_SERVICE_NAME));
}

// Only the first step installs fresh. The other two run over an existing registration and must
// update it in place.
TEST_F(ServiceInstall, SecondArgumentChoosesTheStartTypeAndAReinstallUpdates) {
    const auto exe = testsupport::AgentExecutable();
    struct Step {
        std::u16string second;
        DWORD startType;
    };
    const Step steps[] = {
        {u"-Demand", SERVICE_DEMAND_START},
        {u"-whatever", SERVICE_AUTO_START},
        {u"-MANUAL", SERVICE_DEMAND_START},
    };
    for (const auto& step : steps) {
        SCOPED_TRACE(platform::AsWide(step.second.c_str()));
        // The exit code is not checked here; the state read back from the manager decides.
        RunProcess(exe, {u"-install", step.second});
        const ServiceConfig config = QueryConfig();
        ASSERT_TRUE(config.installed);
        EXPECT_EQ(config.startType, step.startType);
        EXPECT_EQ(config.description, AGENT_SERVICE_DESCRIPTION);
        ExpectRecoveryAndShutdown(config, step.startType == SERVICE_AUTO_START);
    }
}

TEST_F(ServiceInstall, AnUpdateRestoresRecoveryThatWasChangedSinceTheFirstInstall) {
    const auto exe = testsupport::AgentExecutable();
    ASSERT_EQ(RunProcess(exe, {u"-install"}).exitCode, 0);
    {
        // An administrator (or an older version) left the service without
        // recovery, without its dependency and with no delayed start.
        SC_HANDLE manager = OpenSCManagerW(nullptr, nullptr, SC_MANAGER_ALL_ACCESS);
        ASSERT_NE(manager, nullptr);
        const std::u16string name(AGENT_SERVICE_NAME);
        SC_HANDLE service =
            OpenServiceW(manager, platform::AsWide(name.c_str()), SERVICE_CHANGE_CONFIG);
        ASSERT_NE(service, nullptr);
        // Turns off failure actions for non-crash exits and delayed start, so the reinstall has
        // something to restore.
        SERVICE_FAILURE_ACTIONS_FLAG off{FALSE};
        SERVICE_DELAYED_AUTO_START_INFO immediate{FALSE};
        const bool flagSet =
            ChangeServiceConfig2W(service, SERVICE_CONFIG_FAILURE_ACTIONS_FLAG, &off) != FALSE;
        const bool delaySet = ChangeServiceConfig2W(service, SERVICE_CONFIG_DELAYED_AUTO_START_INFO,
                                                    &immediate) != FALSE;
        // GTEST_SKIP returns from the test, so both handles are closed first.
        if (RunningUnderWine() && !flagSet) {
            CloseServiceHandle(service);
            CloseServiceHandle(manager);
            GTEST_SKIP() << "this manager keeps no failure-actions flag to change";
        }
        EXPECT_TRUE(flagSet);
        EXPECT_TRUE(delaySet);
        // L"\0" is an empty dependency list, which clears RpcSs. SERVICE_NO_CHANGE and the null
        // arguments leave everything else as it is.
        EXPECT_TRUE(ChangeServiceConfigW(service, SERVICE_NO_CHANGE, SERVICE_NO_CHANGE,
                                         SERVICE_NO_CHANGE, nullptr, nullptr, nullptr, L"\0",
                                         nullptr, nullptr, nullptr));
        CloseServiceHandle(service);
        CloseServiceHandle(manager);
    }
    // This confirms the change took effect. Without it, the final check could pass without proving
    // the reinstall restored anything.
    ASSERT_FALSE(QueryConfig().failureActionsOnNonCrash);
    ASSERT_EQ(RunProcess(exe, {u"-install"}).exitCode, 0);
    ExpectRecoveryAndShutdown(QueryConfig(), true);
}

TEST_F(ServiceInstall, APathWithSpacesIsQuotedAndAReinstallFromThereMovesTheService) {
    // The executable copied into a folder whose name holds spaces, as under
    // Program Files.
    const auto folder = dir_.path() / "Program Files" / "Quorvane Agent";
    std::filesystem::create_directories(folder);
    const auto copy = folder / "ABBYYRSQuorvaneAgentService.exe";
    std::filesystem::copy_file(testsupport::AgentExecutable(), copy);

    // Installing first from the original and then from the copy shows that a reinstall moves both
    // the command line and ServiceFilePath to the new location.
    RunProcess(testsupport::AgentExecutable(), {u"-install"});
    RunProcess(copy, {u"-install", u"-manual"});
    const ServiceConfig config = QueryConfig();
    ASSERT_TRUE(config.installed);
    EXPECT_EQ(config.commandLine, u"\"" + copy.u16string() + u"\"");
    EXPECT_EQ(config.startType, static_cast<DWORD>(SERVICE_DEMAND_START));
    EXPECT_EQ(ReadServiceFilePath(), copy.u16string());
    // Removal run from the copy must remove the service that the copy registered.
    Uninstall(copy);
    EXPECT_FALSE(QueryConfig().installed);
}

TEST_F(ServiceInstall, UninstallRemovesTheRegistrationAndServiceFilePathAndKeepsTheSettings) {
    const auto exe = testsupport::AgentExecutable();
    // A setting written before install, so the test can show that removal leaves settings alone.
    ASSERT_TRUE(WriteRegString(u"10.0.0.7", CONFIG_ALLOWED_CLIENTS));
    RunProcess(exe, {u"-install"});
    ASSERT_TRUE(QueryConfig().installed);
    ASSERT_EQ(ReadServiceFilePath(), exe.u16string());
    const auto errors = dir_.path() / "errors.txt";
    const auto result = RunProcess(exe, {u"-uninstall"}, errors);
    EXPECT_EQ(result.exitCode, 0);
    EXPECT_EQ(result.output, "");
    // Wine's firewall takes the rule and its removal: no warning.
    EXPECT_EQ(result.errors, "");
    EXPECT_FALSE(QueryConfig().installed);
    EXPECT_FALSE(platform::EventSourceInstalled(AGENT_SERVICE_NAME));
    // No path is left naming a program that is no longer registered.
    EXPECT_EQ(ReadServiceFilePath(), u"");
    EXPECT_EQ(ReadRegText(CONFIG_ALLOWED_CLIENTS), u"10.0.0.7");
    // A second removal finds nothing to remove: done, quietly.
    const auto again = RunProcess(exe, {u"-uninstall"});
    EXPECT_EQ(again.exitCode, 0);
    EXPECT_EQ(again.output, "");
    // Returns true here only because the value survived the removal; the setting is also cleaned
    // up.
    EXPECT_TRUE(DeleteConfigValue(CONFIG_ALLOWED_CLIENTS));
}

// The rule -install asks the firewall for follows the settings as they stand;
// a firewall that cannot be reached fails no installation. (Wine's firewall
// takes every rule and keeps none: only the log shows what was asked.)
TEST_F(ServiceInstall, InstallAsksTheFirewallForTheRuleOfTheSettingsAndOnlyWarnsWhenItCannot) {
    const auto exe = testsupport::AgentExecutable();
    const auto logPath = dir_.path() / "agent.log";
    ASSERT_TRUE(WriteRegString(logPath.u16string(), CONFIG_LOG_FILE_PATH));
    // The rule made is logged at the information level.
    const std::uint32_t port = 6123;
    const std::uint32_t level = 1;
    // The DWORD settings are written as the four raw bytes of a uint32.
    ASSERT_TRUE(WriteConfigValue(CONFIG_NETWORK_PORT, ConfigType::Dword,
                                 std::as_bytes(std::span(&port, 1))));
    ASSERT_TRUE(
        WriteConfigValue(CONFIG_LOG_LEVEL, ConfigType::Dword, std::as_bytes(std::span(&level, 1))));
    struct Case {
        std::u16string_view allowedClients;
        std::optional<std::uint32_t> firewallRule;
        std::string_view logLine;
    };
    const Case cases[] = {
        {u"127.0.0.1, 10.0.0.7", std::nullopt,
         "-install: the firewall rule lets in TCP port 6123 from 10.0.0.7.\r\n"},
        {u"10.0.0.7", 0, "-install: no firewall rule for the access port: FirewallRule is 0.\r\n"},
        {u"127.0.0.1", 1,
         "-install: no firewall rule for the access port: AllowedClients admits local clients "
         "only.\r\n"},
    };
    const auto errors = dir_.path() / "errors.txt";
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.logLine));
        ASSERT_TRUE(WriteRegString(c.allowedClients, CONFIG_ALLOWED_CLIENTS));
        if (c.firewallRule) {
            ASSERT_TRUE(WriteConfigValue(CONFIG_FIREWALL_RULE, ConfigType::Dword,
                                         std::as_bytes(std::span(&*c.firewallRule, 1))));
        }
        // The same errors file is reused on every run. An empty result.errors means install gave
        // no warning.
        const auto result = RunProcess(exe, {u"-install"}, errors);
        EXPECT_EQ(result.exitCode, 0);
        EXPECT_EQ(result.errors, "");
        EXPECT_NE(testsupport::ReadFileBytes(logPath).find(c.logLine), std::string::npos)
            << testsupport::ReadFileBytes(logPath);
    }
    if (RunningUnderWine()) {
        // The firewall's object cannot be made when its library is disabled.
        ASSERT_TRUE(WriteRegString(u"10.0.0.7", CONFIG_ALLOWED_CLIENTS));
        ASSERT_TRUE(DeleteConfigValue(CONFIG_FIREWALL_RULE));
        constexpr wchar_t kOverrides[] = L"Software\\Wine\\DllOverrides";
        constexpr wchar_t kDisabled[] = L"disabled";
        // sizeof kDisabled counts the closing NUL, as REG_SZ sizes must.
        ASSERT_EQ(RegSetKeyValueW(HKEY_CURRENT_USER, kOverrides, L"hnetcfg", REG_SZ, kDisabled,
                                  sizeof kDisabled),
                  ERROR_SUCCESS);
        const auto result = RunProcess(exe, {u"-install"}, errors);
        // The override is removed right after the run, before any check, so it is gone whatever
        // the checks find.
        RegDeleteKeyValueW(HKEY_CURRENT_USER, kOverrides, L"hnetcfg");
        EXPECT_EQ(result.exitCode, 0);
        EXPECT_TRUE(
            result.errors.starts_with("-install: the firewall rule for TCP port 6123 from "
                                      "10.0.0.7 cannot be made: cannot reach the Windows "
                                      "Firewall: "))
            << result.errors;
        // A firewall that cannot be reached gives a warning, but the installation still succeeds.
        EXPECT_TRUE(QueryConfig().installed);
    }
    for (const auto name :
         {CONFIG_ALLOWED_CLIENTS, CONFIG_FIREWALL_RULE, CONFIG_NETWORK_PORT, CONFIG_LOG_LEVEL}) {
        // Each value must have been present, so its deletion reports true.
        EXPECT_TRUE(DeleteConfigValue(name));
    }
}

// With nothing installed, start and stop must exit 1, print nothing to output, and name both the
// Windows error code and the log path.
TEST_F(ServiceInstall, StartAndStopOfAServiceThatIsNotInstalledFailWithTheReasonAndTheLog) {
    const auto logPath = dir_.path() / "agent.log";
    ASSERT_TRUE(WriteRegString(logPath.u16string(), CONFIG_LOG_FILE_PATH));
    for (const std::u16string option : {u"-start", u"-stop"}) {
        SCOPED_TRACE(platform::AsWide(option.c_str()));
        const auto errors = dir_.path() / "errors.txt";
        const auto result = RunProcess(testsupport::AgentExecutable(), {option}, errors);
        EXPECT_EQ(result.exitCode, 1);
        EXPECT_EQ(result.output, "");
        // ERROR_SERVICE_DOES_NOT_EXIST, with the log's path.
        EXPECT_NE(result.errors.find("(1060)"), std::string::npos) << result.errors;
        EXPECT_NE(result.errors.find(logPath.string()), std::string::npos) << result.errors;
    }
}

}  // namespace
