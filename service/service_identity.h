// The service's fixed identities, as registered with the Service Control
// Manager, and the names under which it keeps its files.
#pragma once

#include <string_view>

#include "platform/product_identity.h"

inline constexpr std::u16string_view AGENT_SERVICE_NAME = u"ABBYYRSQuorvaneAgentService";
inline constexpr std::u16string_view AGENT_SERVICE_DISPLAY_NAME =
    u"ABBYY Recognition Server Quorvane Agent";
inline constexpr std::u16string_view AGENT_SERVICE_DESCRIPTION =
    u"Агент отслеживает все рапозноваемые документы системой ABBYY Recognition Server и "
    u"предоставляет к ним доступ поисковому ядру Quorvane.";

// The names the lower layers build the agent's paths from; the process entry
// sets them before anything else.
inline platform::ProductIdentity AgentProductIdentity() {
    return {
        .dataFolder = u"Quorvane ABBYY Recognition Server",
        .instanceMutex = u"Global\\ABBYYRSQuorvaneAgentServiceMutex",
        .instanceLock = u"ABBYYRSQuorvaneAgentService.lock",
        .keyFile = u"agent-protection.key",
        .logFile = u"ABBYYRSQuorvaneAgentService.log",
        .eventSource = std::u16string(AGENT_SERVICE_NAME),
    };
}
