// -install, -uninstall and ServiceFilePath against the Service Control Manager.
#include "common/config/config.h"
#include "platform/windows_text.h"
#include "service/service_identity.h"
#include "tests/support/test_support.h"

#include <gtest/gtest.h>

#include <memory>
#include <vector>
#include <windows.h>

namespace {

using platform::AsU16;
using testsupport::RunProcess;
using testsupport::TempDir;

struct ServiceConfig {
    bool installed = false;
    DWORD type = 0;
    DWORD startType = 0;
    DWORD errorControl = 0;
    std::u16string commandLine;
    std::u16string displayName;
    std::u16string description;
};

ServiceConfig QueryConfig() {
    ServiceConfig out;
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
        auto* config = reinterpret_cast<QUERY_SERVICE_CONFIGW*>(buffer.data());
        if (QueryServiceConfigW(service, config, needed, &needed)) {
            out.installed = true;
            out.type = config->dwServiceType;
            out.startType = config->dwStartType;
            out.errorControl = config->dwErrorControl;
            out.commandLine = AsU16(config->lpBinaryPathName);
            out.displayName = AsU16(config->lpDisplayName);
        }
        needed = 0;
        QueryServiceConfig2W(service, SERVICE_CONFIG_DESCRIPTION, nullptr, 0, &needed);
        std::vector<BYTE> descBuffer(needed);
        auto* description = reinterpret_cast<SERVICE_DESCRIPTIONW*>(descBuffer.data());
        if (needed != 0 &&
            QueryServiceConfig2W(service, SERVICE_CONFIG_DESCRIPTION, descBuffer.data(), needed,
                                 &needed) &&
            description->lpDescription != nullptr) {
            out.description = AsU16(description->lpDescription);
        }
        CloseServiceHandle(service);
    }
    CloseServiceHandle(manager);
    return out;
}

std::u16string ReadServiceFilePath() {
    std::u16string buffer(CONFIG_PATH_CAPACITY, u'\0');
    if (!ReadRegString(CONFIG_SERVICE_FILE_PATH, buffer)) {
        return {};
    }
    return buffer.c_str();
}

class ServiceInstall : public ::testing::Test {
  protected:
    void SetUp() override {
        Uninstall(testsupport::AgentExecutable());
        ASSERT_FALSE(QueryConfig().installed);
    }
    void TearDown() override { Uninstall(testsupport::AgentExecutable()); }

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
    const auto result = RunProcess(exe, {u"-INSTALL"});
    EXPECT_EQ(result.exitCode, 0);
    EXPECT_EQ(result.output, "");

    const ServiceConfig config = QueryConfig();
    ASSERT_TRUE(config.installed);
    EXPECT_EQ(config.type, static_cast<DWORD>(SERVICE_WIN32_OWN_PROCESS));
    EXPECT_EQ(config.startType, static_cast<DWORD>(SERVICE_AUTO_START));
    EXPECT_EQ(config.errorControl, static_cast<DWORD>(SERVICE_ERROR_NORMAL));
    EXPECT_EQ(config.commandLine, u"\"" + exe.u16string() + u"\"");
    EXPECT_EQ(config.displayName, AGENT_SERVICE_DISPLAY_NAME);
    EXPECT_EQ(config.description, AGENT_SERVICE_DESCRIPTION);
    EXPECT_EQ(ReadServiceFilePath(), exe.u16string());
}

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
        RunProcess(exe, {u"-install", step.second});
        const ServiceConfig config = QueryConfig();
        ASSERT_TRUE(config.installed);
        EXPECT_EQ(config.startType, step.startType);
        EXPECT_EQ(config.description, AGENT_SERVICE_DESCRIPTION);
    }
}

TEST_F(ServiceInstall, APathWithSpacesIsQuotedAndAReinstallFromThereMovesTheService) {
    // The executable copied into a folder whose name holds spaces, as under
    // Program Files.
    const auto folder = dir_.path() / "Program Files" / "Quorvane Agent";
    std::filesystem::create_directories(folder);
    const auto copy = folder / "ABBYYRSQuorvaneAgentService.exe";
    std::filesystem::copy_file(testsupport::AgentExecutable(), copy);

    RunProcess(testsupport::AgentExecutable(), {u"-install"});
    RunProcess(copy, {u"-install", u"-manual"});
    const ServiceConfig config = QueryConfig();
    ASSERT_TRUE(config.installed);
    EXPECT_EQ(config.commandLine, u"\"" + copy.u16string() + u"\"");
    EXPECT_EQ(config.startType, static_cast<DWORD>(SERVICE_DEMAND_START));
    EXPECT_EQ(ReadServiceFilePath(), copy.u16string());
    Uninstall(copy);
    EXPECT_FALSE(QueryConfig().installed);
}

TEST_F(ServiceInstall, UninstallRemovesTheRegistrationAndKeepsTheSettings) {
    const auto exe = testsupport::AgentExecutable();
    RunProcess(exe, {u"-install"});
    ASSERT_TRUE(QueryConfig().installed);
    const auto result = RunProcess(exe, {u"-uninstall"});
    EXPECT_EQ(result.exitCode, 0);
    EXPECT_EQ(result.output, "");
    EXPECT_FALSE(QueryConfig().installed);
    EXPECT_EQ(ReadServiceFilePath(), exe.u16string());
    // A second removal finds nothing and fails silently.
    const auto again = RunProcess(exe, {u"-uninstall"});
    EXPECT_EQ(again.exitCode, 0);
    EXPECT_EQ(again.output, "");
}

}  // namespace
