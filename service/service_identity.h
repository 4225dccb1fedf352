// The service's fixed identities, as registered with the Service Control Manager.
#pragma once

#include <string_view>

inline constexpr std::u16string_view AGENT_SERVICE_NAME = u"ABBYYRSQuorvaneAgentService";
inline constexpr std::u16string_view AGENT_SERVICE_DISPLAY_NAME =
    u"ABBYY Recognition Server Quorvane Agent";
inline constexpr std::u16string_view AGENT_SERVICE_DESCRIPTION =
    u"Агент отслеживает все рапозноваемые документы системой ABBYY Recognition Server и "
    u"предоставляет к ним доступ поисковому ядру Quorvane.";
